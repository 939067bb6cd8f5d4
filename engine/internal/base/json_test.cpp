/*
 * Tests the JSON encoder and decoder through two sample structs whose field tables say which
 * members are written, left out when empty, or kept out of JSON. The encoding tests compare output
 * with literal text. The decoding tests either state the expected result or feed one text to both
 * the direct decoder and the parse-then-read path and demand the same outcome. That comparison
 * lives in one helper, which a hand-written table and a loop of random edits both feed. Repeated
 * keys and bodies with trailing text have tests of their own, because there the direct decoder is
 * meant to differ or a different entry point is used.
 */
#include "base/json.h"

#include <cmath>
#include <limits>
#include <map>
#include <vector>

#include <gtest/gtest.h>

#include "base/num.h"

namespace base {
namespace {

struct Inner {
  std::string Path;
  double Cost = 0;
  bool operator==(const Inner&) const = default;
};
// The unnamed pointer only carries the type, so the table can be had without an object. Both
// entries are Omit, so a member at its zero value leaves no key behind.
inline constexpr auto JsonFields(const Inner*) {
  using namespace json;
  return std::tuple{Omit("path", &Inner::Path), Omit("cost", &Inner::Cost)};
}

struct Rec {
  std::string ID;
  std::string Owner;
  int64_t N = 0;
  bool Flag = false;
  double Money = 0;
  // A List tells unset from set but empty: a default one encodes as null under Field, while
  // List::Empty() encodes as []. Fixes has the same type but sits under Omit, where both states
  // vanish from the output.
  List<std::string> Tags;
  List<std::string> Fixes;
  std::optional<Inner> Media;
  nlohmann::json Data;
  // Its table entry has no key name, so a "secret" key in the input is treated like an unknown one
  // and the member keeps its value.
  std::string Secret;
  std::map<std::string, Inner> ByName;
  std::vector<int> Counts;
  List<Inner> Parts;
  // Defaulted so that a member added later is compared too; expectLikeDocument relies on this to
  // notice a field that only one of the two read paths fills.
  bool operator==(const Rec&) const = default;
};
// The order of entries is part of the tested behaviour. Keys are written in this order, and when
// several fields are faulty the first in this table is the one named: {"tags":"a","n":"x"} reports
// n although tags comes first in the text.
inline constexpr auto JsonFields(const Rec*) {
  using namespace json;
  return std::tuple{Field("id", &Rec::ID),       Omit("owner", &Rec::Owner),    Field("n", &Rec::N),
                    Omit("flag", &Rec::Flag),    Field("money", &Rec::Money),   Field("tags", &Rec::Tags),
                    Omit("fixes", &Rec::Fixes),  Omit("media", &Rec::Media),    Omit("data", &Rec::Data),
                    Never(&Rec::Secret),         Omit("by_name", &Rec::ByName), Omit("counts", &Rec::Counts),
                    Omit("parts", &Rec::Parts)};
}

TEST(Json, WritesRecordRules) {
  Rec r;
  r.ID = "a<b>&c";
  r.Secret = "hidden";
  EXPECT_EQ(*json::Encode(r), R"({"id":"a\u003cb\u003e\u0026c","n":0,"money":0,"tags":null})");
  r.Tags = List<std::string>::Empty();
  r.Fixes = List<std::string>::Empty();  // omitted when empty, set or not
  EXPECT_EQ(*json::Encode(r), R"({"id":"a\u003cb\u003e\u0026c","n":0,"money":0,"tags":[]})");
  r.Owner = "u1";
  r.Flag = true;
  // A whole double is written without a fraction, so this gives 46 and not 46.0.
  r.Money = 46;
  r.N = -3;
  r.Tags.push_back("甜宠");
  r.Media = Inner{"projects/p/x.png", 0.12};
  r.Data = nlohmann::json{{"model", "m"}};
  EXPECT_EQ(*json::Encode(r),
            R"({"id":"a\u003cb\u003e\u0026c","owner":"u1","n":-3,"flag":true,"money":46,"tags":["甜宠"],)"
            R"("media":{"path":"projects/p/x.png","cost":0.12},"data":{"model":"m"}})");
}

TEST(Json, NumbersAndStrings) {
  // Rows sit on both sides of the switch between plain and exponent form: 0.000001 stays plain
  // while 1e-7 does not, and its exponent has no padding zero. One third pins the digits needed to
  // read the same double back.
  struct {
    double in;
    const char* want;
  } nums[] = {{46, "46"}, {0.1, "0.1"}, {1.0 / 3, "0.3333333333333333"}, {-2.5, "-2.5"},
              {1e21, "1e+21"}, {1e-7, "1e-7"}, {123456789012, "123456789012"}, {0.000001, "0.000001"}};
  for (const auto& n : nums) {
    std::string out;
    ASSERT_TRUE(json::AppendNumber(out, n.in));
    EXPECT_EQ(out, n.want);
  }
  struct Quote {
    std::string_view in, want;
  };
  // Escapes at the start, inside and at the end of runs of plain text, invalid and cut-off
  // sequences, and the two line separators.
  const Quote quotes[] = {
      {"ok\n\"\\\x01\xff\u2028巢", R"("ok\n\"\\\u0001\ufffd\u2028巢")"},
      {"", R"("")"},
      {"巢芽", R"("巢芽")"},
      {"<巢>&芽\t", R"("\u003c巢\u003e\u0026芽\t")"},
      {"a\u2029b\x7f\rc", "\"a\\u2029b\x7f\\rc\""},
      {"巢\xe5\xb7", R"("巢\ufffd\ufffd")"},
      {"\xf0\x9f\x98\x80x\"", "\"\xf0\x9f\x98\x80x\\\"\""},
  };
  for (const auto& q : quotes) {
    // Starting from a non-empty string shows that AppendQuoted adds to what is there and does not
    // overwrite it.
    std::string s = "=";
    json::AppendQuoted(s, q.in);
    EXPECT_EQ(s, "=" + std::string(q.want)) << q.in;
  }
}

// JSON has no spelling for infinity or NaN, so Encode hands back an error for the whole record
// instead of writing a substitute.
TEST(Json, NonFiniteIsAnEncodingError) {
  Rec r;
  r.Money = std::numeric_limits<double>::infinity();
  EXPECT_FALSE(json::Encode(r).has_value());
  r.Money = std::nan("");
  EXPECT_FALSE(json::Encode(r).has_value());
}

TEST(Json, ReadsLeniently) {
  auto r = json::Decode<Rec>(R"({"id":"x","unknown":[1,2],"n":5,"tags":null,"fixes":[],"media":{"path":"p"},"secret":"s"})");
  ASSERT_TRUE(r.has_value()) << r.error().Message();
  EXPECT_EQ(r->ID, "x");
  EXPECT_EQ(r->N, 5);
  // Null leaves the list unset, whereas [] marks it as set. The difference in Fixes does not
  // survive the round trip below, since Encode drops an empty Omit list, so only the path is
  // compared there.
  EXPECT_FALSE(r->Tags.IsSet());
  EXPECT_TRUE(r->Fixes.IsSet());
  ASSERT_TRUE(r->Media.has_value());
  EXPECT_EQ(r->Media->Path, "p");
  EXPECT_EQ(r->Secret, "");  // never read
  // Round trip.
  auto again = json::Decode<Rec>(*json::Encode(*r));
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(again->Media->Path, "p");
  // Bad documents and wrong types are errors, not exceptions.
  EXPECT_FALSE(json::Decode<Rec>("{broken").has_value());
  EXPECT_FALSE(json::Decode<Rec>(R"({"n":"five"})").has_value());
  // What counts is the value and not the spelling: 1.5 has a fraction and is refused, while 2.0 is
  // a whole number and is accepted for an integer field.
  EXPECT_FALSE(json::Decode<Rec>(R"({"n":1.5})").has_value());
  EXPECT_TRUE(json::Decode<Rec>(R"({"n":2.0})").has_value());
  // The number is 2^63, one more than int64_t can hold. The message starts with the key of the
  // field at fault.
  EXPECT_EQ(json::Decode<Rec>(R"({"n":9223372036854775808})").error().Message(),
            "n: json: number 9223372036854775808 overflows an integer");
  EXPECT_FALSE(json::Decode<Rec>("\"\xff\"").has_value());
}

// Decoding reads straight from the text; parsing into a document first and reading that
// is the reference. For texts without a repeated key both must accept the same texts, fill
// the same values and, on a fault, give the same error.
void expectLikeDocument(std::string_view text) {
  SCOPED_TRACE(testing::Message() << "text: " << text);
  Rec fast;
  fast.ID = "preset";  // absent keys and nulls keep what was there
  // Copied after the preset, so both paths start from the same record and a key that one of them
  // wrongly resets shows up as a difference.
  Rec slow = fast;
  Error fastErr = json::DecodeInto(text, fast);
  Error slowErr;
  if (auto j = json::Parse(text)) {
    slowErr = json::Read(*j, slow);
  } else {
    slowErr = j.error();
  }
  // Both must agree on success before anything else is compared; the message shown is that of
  // whichever side failed. After a shared failure only the messages are compared, as the records
  // may be partly filled.
  ASSERT_EQ(static_cast<bool>(fastErr), static_cast<bool>(slowErr)) << (fastErr ? fastErr : slowErr).Message();
  if (fastErr) {
    EXPECT_EQ(fastErr.Message(), slowErr.Message());
  } else {
    EXPECT_EQ(fast, slow);
  }
}

TEST(Json, DecodesLikeTheDocumentReader) {
  const char* docs[] = {
      // Documents as a whole.
      "{}", "null", " \t\n{}\r ", "\xEF\xBB\xBF{\"id\":\"bom\"}", "\xEF\xBB{}", "", " ", "[]", "\"x\"", "1",
      "{\"id\":\"x\"} x", "{\"id\":\"x\"}}", "{\"id\":\"x\",}", "{,}", "{\"id\" \"x\"}", "{\"id\":}", "{\"id\"",
      "{\"id\":\"x\"", "{'id':1}", "{\"id\":\"x\"}/*c*/",
      // Strings, escapes and UTF-8.
      R"({"id":"a\"b\\c\/d\b\f\n\r\t"})", R"({"id":"\u00e9\u5DE2\ud83d\ude00"})", R"({"id":"\ud83d"})",
      R"({"id":"\ude00"})", R"({"id":"\ud83dx"})", R"({"id":"\ud83d\u0041"})", R"({"id":"\u12"})", R"({"id":"\x"})",
      R"({"id":"\u0000"})", "{\"id\":\"a\x01\"}", "{\"id\":\"a\x7f\"}", "{\"id\":\"\xff\"}", "{\"id\":\"\xc0\x80\"}",
      "{\"id\":\"\xc2\"}", "{\"id\":\"\xe0\x80\x80\"}", "{\"id\":\"\xed\xa0\x80\"}", "{\"id\":\"\xf4\x90\x80\x80\"}",
      "{\"id\":\"\xf5\x80\x80\x80\"}", "{\"id\":\"\xf0\x9f\x98\x80\xef\xbf\xbd巢\"}", R"({"id":"\ufffd"})",
      R"({"\u0069d":"escaped key"})", "{\"i\xff" "d\":1}", R"({"id":null})", R"({"id":5})",
      // Integers.
      R"({"n":0})", R"({"n":-0})", R"({"n":01})", R"({"n":-})", R"({"n":1.})", R"({"n":.5})", R"({"n":1e})",
      R"({"n":1e+})", R"({"n":2.0})", R"({"n":1.5})", R"({"n":1E2})", R"({"n":-2e-0})", R"({"n":9223372036854775807})",
      R"({"n":9223372036854775808})", R"({"n":-9223372036854775808})", R"({"n":-9223372036854775809})",
      R"({"n":18446744073709551616})", R"({"n":1e19})", R"({"n":-1e19})", R"({"n":+1})", R"({"n":true})",
      R"({"n":"5"})", R"({"n":null})", R"({"n":Infinity})", R"({"n":NaN})", R"({"n":-01})",
      // Floating point.
      R"({"money":1e400})", R"({"money":-1e400})", R"({"money":1e-400})", R"({"money":4e-320})",
      R"({"money":18446744073709551616})", R"({"money":-5})", R"({"money":0.1})", R"({"money":"x"})",
      R"({"money":123456789.123456789e-3})",
      // Booleans.
      R"({"flag":true})", R"({"flag":false})", R"({"flag":tru})", R"({"flag":truex})", R"({"flag":1})",
      R"({"flag":null})", R"({"flag":nul})",
      // Lists, vectors, optional parts, maps.
      R"({"tags":null})", R"({"tags":[]})", R"({"tags":[ "a" , "b" ]})", R"({"tags":["a",1]})", R"({"tags":[,]})",
      R"({"tags":["a",]})", R"({"tags":"a"})", R"({"tags":["a" "b"]})", R"({"tags":[null]})",
      R"({"media":null})", R"({"media":{}})", R"({"media":{"path":"p","cost":1}})", R"({"media":[]})",
      R"({"media":{"path":1}})", R"({"by_name":{"k":{"path":"p"},"j":null}})", R"({"by_name":[]})",
      R"({"by_name":{"k":{"path":"p"},"k":{"cost":2}}})", R"({"by_name":null})", R"({"counts":[1,2,3]})",
      R"({"counts":[1.5]})", R"({"counts":null})", R"({"counts":{}})", R"({"parts":[{"path":"a"},null,{}]})",
      R"({"parts":[{"path":2}]})",
      // Generic data, unknown and never-read keys.
      R"({"data":{"a":[1,{"b":null}],"z":"\u00e9"}})", R"({"data":[1,2})", R"({"data":1.5})", R"({"data":null})",
      R"({"zzz":[[[[{"a":[1,2,{"b":"c"}]}]]]],"id":"x"})", R"({"zzz":[1,2,,],"id":"x"})", R"({"zzz":{"a" 1}})",
      R"({"zzz":{"a":1,}})", R"({"secret":"s","":"empty key"})", R"({"id":"a","id":"b"})",
      // Several faults: the first in field-table order, list order and key order is named.
      R"({"tags":"a","n":"x"})", R"({"parts":[{"path":1},{"path":true}]})",
      R"({"by_name":{"z":{"path":1},"a":{"path":true}}})", R"({"media":{"cost":"c","path":2},"tags":[1]})",
      R"({"n":1,"owner":"o","flag":true,"money":2.5,"tags":["t"],"fixes":[],"id":"out of order"})",
  };
  for (const char* d : docs) expectLikeDocument(d);
  // A raw NUL byte is in no JSON text, and what follows it is never ignored.
  using namespace std::string_literals;
  // The s suffix keeps the length, so the text goes on past the NUL; a plain char pointer would
  // end there and hide the case.
  for (const std::string& d : {"{\"id\":\"x\"}\0 }"s, "{\"id\":\"x\"}\0"s, "{\"id\":\"a\0b\"}"s, "{\0\"id\":\"x\"}"s}) {
    expectLikeDocument(d);
    // Agreement alone would also hold if both paths accepted the text, so each is checked for
    // refusing it.
    EXPECT_FALSE(json::Decode<Rec>(d).has_value());
    EXPECT_FALSE(json::Parse(d).has_value());
  }
  // Deep nesting under a key that nothing reads, once closed and once cut off. Code that called
  // itself for each bracket would need 20000 frames here.
  expectLikeDocument("{\"zzz\":" + std::string(20000, '[') + std::string(20000, ']') + "}");
  expectLikeDocument("{\"zzz\":" + std::string(20000, '[') + "}");
}

// The document keeps only the last value of a repeated key; the decoder reads each in turn.
TEST(Json, ReadsEveryValueOfARepeatedKey) {
  // 150 characters, well past the 40 that an error message quotes before it cuts the key with an
  // ellipsis.
  const std::string longKey(50 * 3, 'k');
  struct {
    std::string in;
    std::string wantErr;  // "" for success
    // This and the tags are compared only when no error is expected, so the 0 and {} in the error
    // rows are fillers.
    int64_t wantN;
    std::vector<std::string> wantTags;
  } cases[] = {
      {R"({"n":1,"n":2})", "", 2, {}},
      {R"({"n":3,"n":null})", "", 3, {}},  // a later null keeps the earlier value
      {R"({"tags":["a"],"tags":["b","c"]})", "", 0, {"b", "c"}},
      {R"({"secret":1,"secret":{}, "zzz":[],"zzz":"x"})", "", 0, {}},  // keys nothing reads
      {R"({"n":"x","n":5})", R"(json: key "n" given more than once)", 0, {}},
      {R"({"media":{"path":1},"media":{"path":"p"}})", R"(json: key "media" given more than once)", 0, {}},
      {R"({"parts":[{"path":"a","path":[],"path":"b"}]})", R"(json: key "path" given more than once)", 0, {}},
      {R"({"by_name":{"k":{"cost":"x"},"k":{}}})", R"(json: key "k" given more than once)", 0, {}},
      {R"({"by_name":{")" + longKey + R"(":1,")" + longKey + R"(":{}}})",
       R"(json: key ")" + longKey.substr(0, 40) + R"(…" given more than once)", 0, {}},
      // A fault of a last value comes first.
      {R"({"n":5,"n":"x"})", "n: json: cannot read string as integer", 0, {}},
      {R"({"n":"x","n":5,"tags":"a"})", "tags: json: cannot read string as array", 0, {}},
      {R"({"n":"x","n":[true]})", "n: json: cannot read array as integer", 0, {}},
  };
  for (const auto& c : cases) {
    Rec r;
    Error err = json::DecodeInto(c.in, r);
    if (c.wantErr.empty()) {
      ASSERT_FALSE(err) << c.in << ": " << err.Message();
      EXPECT_EQ(r.N, c.wantN) << c.in;
      EXPECT_EQ(r.Tags.Items(), c.wantTags) << c.in;
    } else {
      ASSERT_TRUE(err) << c.in;
      EXPECT_EQ(err.Message(), c.wantErr) << c.in;
    }
  }
}

// A request body: only its first value is read, and a syntax fault says where it is,
// quoting the text from there only up to an excerpt.
TEST(Json, DecodesTheFirstValueOfABody) {
  Rec r;
  ASSERT_FALSE(json::DecodeFirst(R"({"n":1} {"n":2} and then anything)", r));
  EXPECT_EQ(r.N, 1);
  // DecodeInto takes the whole text as one document, so the second value that DecodeFirst ignores
  // is an error here.
  EXPECT_TRUE(json::DecodeInto(R"({"n":1} {"n":2})", r));

  struct {
    std::string in, want;
  } faults[] = {
      {"{", "json: invalid document at line 1, column 2: unexpected end of input"},
      {R"({"id":")" + std::string(5000, 'x'), "json: invalid document at line 1, column 5008: unexpected end of input"},
      {R"({"id":)" + std::string(5000, 'x'), "json: invalid document at line 1, column 7, at '" + std::string(40, 'x') + "…'"},
      {"{\n  \"n\": 1,\n  \"id\": tru\n}", "json: invalid document at line 3, column 9, at 'tru\n}'"},
      {"{\"巢芽\":\"a\x01\"}", "json: invalid document at line 1, column 9, at '\x01\"}'"},
      {R"({"id":"\ud83d"})", R"(json: invalid document at line 1, column 8, at '\ud83d"}')"},
      // Faults of a value read as they do in a whole text.
      {R"({"n":"x","n":5})", R"(json: key "n" given more than once)"},
      {R"({"tags":"a"} x)", "tags: json: cannot read string as array"},
  };
  // The record is shared by all rows, and by the checks above, because only the messages matter
  // here.
  for (const auto& f : faults) EXPECT_EQ(json::DecodeFirst(f.in, r).Message(), f.want) << f.in;
}

// Random damage to a rich document: whatever the reference makes of it, so must the decoder.
TEST(Json, DamagedDocumentsDecodeLikeTheDocumentReader) {
  const std::string good =
      R"({"id":"巢\u00e9\n","owner":"u","n":-12,"flag":true,"money":1.5e3,"tags":["a","b"],"fixes":[],)"
      R"("media":{"path":"p","cost":0.2},"data":{"k":[1,true,null,"s"]},"by_name":{"x":{"path":"q"}},)"
      R"("counts":[1,2],"parts":[{"path":"r"}],"unknown":{"deep":[1,[2,{"a":"b"}]]}})";
  expectLikeDocument(good);
  // Mostly characters that mean something in JSON, so that an edit tends to change the structure,
  // plus a few raw bytes that can break UTF-8.
  const char pool[] = "{}[]\":,\\ 0123456789eE.-+untfals/\xff\xc3\xa9\x01";
  // Seeded from a fixed text rather than the clock, so the damage does not depend on when the test
  // runs.
  Rand r(HashFnv1a64("json-damage"));
  for (int i = 0; i < 3000; ++i) {
    std::string d = good;
    // Makes one to three edits, each replacing, deleting or inserting one byte. At most three
    // bytes can go, so the text never becomes empty and the range for the position stays above
    // zero.
    for (int k = 0, n = 1 + static_cast<int>(r.Intn(3)); k < n; ++k) {
      size_t at = static_cast<size_t>(r.Intn(static_cast<int64_t>(d.size())));
      // The minus one leaves out the terminating NUL of the array; NUL bytes have their own cases
      // above.
      char c = pool[r.Intn(sizeof pool - 1)];
      switch (r.Intn(3)) {
        case 0: d[at] = c; break;
        case 1: d.erase(at, 1); break;
        default: d.insert(d.begin() + static_cast<std::ptrdiff_t>(at), c);
      }
    }
    expectLikeDocument(d);
    // Stops at the first damaged text that differs, so that one fault does not fill the log with
    // thousands of reports.
    if (HasFailure()) return;
  }
}

}  // namespace
}  // namespace base
