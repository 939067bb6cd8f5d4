/*
 * Walks UTF-8 text one code point at a time. Decoding goes through DecodeRune, which turns a
 * malformed byte into kReplacement with size 1, so counting, sanitising, cutting to n code points
 * and trimming agree on what one character is. The loops drop size bytes per step and end because
 * a non-empty input consumes at least one. Byte cuts look only at the continuation bits. Functions
 * that return a string_view point into the caller's text, which must outlive the result.
 */
#include "base/utf8.h"

namespace base::utf8 {

// The lead byte fixes the length, its own payload bits and the range allowed for the second byte;
// each later byte adds six bits. For E5 B7 A2 the value goes 0x05, 0x177, 0x5DE2 and is returned
// with size 3.
Rune DecodeRune(std::string_view s) {
  if (s.empty()) return {kReplacement, 0};
  auto b = [&](size_t i) { return static_cast<unsigned char>(s[i]); };
  unsigned char c0 = b(0);
  if (c0 < 0x80) return {c0, 1};
  size_t need;
  char32_t r;
  unsigned char lo = 0x80, hi = 0xBF;  // allowed range of the second byte
  // C0 and C1 could only start overlong two-byte forms, so they fall to the last branch as bad
  // bytes, as do stray continuation bytes and F5 and above.
  if (c0 >= 0xC2 && c0 <= 0xDF) {
    need = 1;
    r = c0 & 0x1F;
  } else if (c0 >= 0xE0 && c0 <= 0xEF) {
    need = 2;
    r = c0 & 0x0F;
    if (c0 == 0xE0) lo = 0xA0;  // overlong
    if (c0 == 0xED) hi = 0x9F;  // surrogates
  } else if (c0 >= 0xF0 && c0 <= 0xF4) {
    need = 3;
    r = c0 & 0x07;
    if (c0 == 0xF0) lo = 0x90;
    // Keeps the result at or below 0x10FFFF; the 0x90 floor for F0 rejects overlong four-byte
    // forms.
    if (c0 == 0xF4) hi = 0x8F;
  } else {
    return {kReplacement, 1};
  }
  if (s.size() < need + 1) return {kReplacement, 1};
  unsigned char c1 = b(1);
  if (c1 < lo || c1 > hi) return {kReplacement, 1};
  r = (r << 6) | (c1 & 0x3F);
  for (size_t i = 2; i <= need; ++i) {
    unsigned char c = b(i);
    if (c < 0x80 || c > 0xBF) return {kReplacement, 1};
    r = (r << 6) | (c & 0x3F);
  }
  return {r, need + 1};
}

Rune DecodeLastRune(std::string_view s) {
  if (s.empty()) return {kReplacement, 0};
  size_t end = s.size();
  size_t lim = end >= 4 ? end - 4 : 0;
  size_t start = end - 1;
  while (start > lim && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80) --start;
  Rune r = DecodeRune(s.substr(start));
  // The sequence found must finish exactly at the end of s. In E5 B7 the walk back reaches E5,
  // which decodes as one bad byte, so only the last byte is reported, with size 1.
  if (start + r.size != end) return {kReplacement, 1};
  return r;
}

void Append(std::string& out, char32_t r) {
  if (r > 0x10FFFF || (r >= 0xD800 && r <= 0xDFFF)) r = kReplacement;
  if (r < 0x80) {
    out.push_back(static_cast<char>(r));
  } else if (r < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (r >> 6)));
    out.push_back(static_cast<char>(0x80 | (r & 0x3F)));
  } else if (r < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (r >> 12)));
    out.push_back(static_cast<char>(0x80 | ((r >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (r & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (r >> 18)));
    out.push_back(static_cast<char>(0x80 | ((r >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((r >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (r & 0x3F)));
  }
}

std::string Encode(char32_t r) {
  std::string s;
  Append(s, r);
  return s;
}

std::u32string Decode(std::string_view s) {
  std::u32string out;
  out.reserve(s.size());
  while (!s.empty()) {
    Rune r = DecodeRune(s);
    out.push_back(r.r);
    s.remove_prefix(r.size);
  }
  return out;
}

std::string Encode(std::u32string_view s) {
  std::string out;
  out.reserve(s.size());
  for (char32_t r : s) Append(out, r);
  return out;
}

bool Valid(std::string_view s) {
  while (!s.empty()) {
    Rune r = DecodeRune(s);
    // The size tells a bad byte from a genuine U+FFFD in the text, which is three bytes long and
    // valid.
    if (r.r == kReplacement && r.size == 1) return false;
    s.remove_prefix(r.size);
  }
  return true;
}

namespace {
// Copies up to n code points of s, writing U+FFFD for each bad byte.
std::string copySanitized(std::string_view s, size_t n) {
  std::string out;
  out.reserve(s.size() < 64 ? s.size() : 64);
  for (size_t i = 0; i < n && !s.empty(); ++i) {
    Rune r = DecodeRune(s);
    if (r.r == kReplacement && r.size == 1) {
      Append(out, kReplacement);
    } else {
      out.append(s.substr(0, r.size));
    }
    s.remove_prefix(r.size);
  }
  return out;
}
}  // namespace

std::string Sanitize(std::string_view s) {
  if (Valid(s)) return std::string(s);
  // s.size() is a sufficient limit, since every step consumes at least one byte.
  return copySanitized(s, s.size());
}

size_t Count(std::string_view s) {
  size_t n = 0;
  while (!s.empty()) {
    s.remove_prefix(DecodeRune(s).size);
    ++n;
  }
  return n;
}

std::string Head(std::string_view s, size_t n) { return copySanitized(s, n); }

std::string Ellipsize(std::string_view s, size_t n) {
  // Text that fits is returned as it is, bad bytes included; only the shortened form is sanitised.
  if (Count(s) <= n) return std::string(s);
  return Head(s, n) + "…";
}

std::string_view CutBytes(std::string_view s, size_t maxBytes) {
  if (s.size() <= maxBytes) return s;
  // s[end] is the first byte left out, and is in range because s is longer than maxBytes. If it is
  // a continuation byte, the cut is inside a character.
  size_t end = maxBytes;
  // Step back over at most three continuation bytes to the character's start.
  for (int i = 0; i < 3 && end > 0 && (static_cast<unsigned char>(s[end]) & 0xC0) == 0x80; ++i) --end;
  return s.substr(0, end);
}

std::string_view TailBytes(std::string_view s, size_t maxBytes) {
  if (s.size() <= maxBytes) return s;
  size_t start = s.size() - maxBytes;
  // Moves forward instead, dropping the rest of a split character: for the 7 bytes of "a巢芽" and a
  // limit of 5, start goes from 2 to 4.
  for (int i = 0; i < 3 && start < s.size() && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80; ++i) ++start;
  return s.substr(start);
}

bool IsSpace(char32_t r) {
  switch (r) {
    case '\t': case '\n': case '\v': case '\f': case '\r': case ' ':
    case 0x85: case 0xA0: case 0x1680: case 0x2028: case 0x2029: case 0x202F:
    case 0x205F: case 0x3000:
      return true;
    default:
      return r >= 0x2000 && r <= 0x200A;
  }
}

namespace {
template <class Pred>
std::string_view trimLeftIf(std::string_view s, Pred p) {
  while (!s.empty()) {
    Rune r = DecodeRune(s);
    if (!p(r.r)) break;
    s.remove_prefix(r.size);
  }
  return s;
}
template <class Pred>
std::string_view trimRightIf(std::string_view s, Pred p) {
  while (!s.empty()) {
    Rune r = DecodeLastRune(s);
    if (!p(r.r)) break;
    s.remove_suffix(r.size);
  }
  return s;
}
}  // namespace

std::string_view TrimLeftSpace(std::string_view s) { return trimLeftIf(s, IsSpace); }
std::string_view TrimRightSpace(std::string_view s) { return trimRightIf(s, IsSpace); }
std::string_view TrimSpace(std::string_view s) { return TrimRightSpace(TrimLeftSpace(s)); }

std::string_view TrimLeft(std::string_view s, std::u32string_view set) {
  return trimLeftIf(s, [&](char32_t r) { return set.find(r) != std::u32string_view::npos; });
}
std::string_view TrimRight(std::string_view s, std::u32string_view set) {
  return trimRightIf(s, [&](char32_t r) { return set.find(r) != std::u32string_view::npos; });
}
std::string_view Trim(std::string_view s, std::u32string_view set) { return TrimRight(TrimLeft(s, set), set); }

std::string ToLowerASCII(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    // Bytes of multi-byte characters are 0x80 or higher, never in this range, so they stay
    // unchanged.
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

std::string ToUpperASCII(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return out;
}

bool EqualFoldASCII(std::string_view a, std::string_view b) {
  return a.size() == b.size() && ToLowerASCII(a) == ToLowerASCII(b);
}

}  // namespace base::utf8
