/*
 * Tests the hub against a real store opened in a temporary directory, with events arriving through
 * direct publishing, store writes and log calls. Most cases publish on the test's own thread,
 * where offers and notify functions finish before the call returns, so the queues can be checked
 * at once without waiting. Threads appear where a blocking Receive or concurrent publishing is the
 * subject. There, unsubscribing is what normally lets a reader leave its loop, so it has to come
 * before the join.
 */
#include "events/events.h"

#include <atomic>
#include <chrono>
#include <cmath>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/cancel.h"
#include "base/log.h"
#include "store/store.h"
#include "store/test_fixture.h"
#include "testing/eventually.h"

namespace events {
namespace {

using namespace std::chrono_literals;
using store::testfix::MustOpen;
using store::testfix::Raw;
using testkit::TempDir;

// What a queue holds now, as "type/project" strings.
std::vector<std::string> drain(Queue& q) {
  // Empties the queue as it reads, so a second call shows just what was published in between.
  std::vector<std::string> out;
  while (EventPtr ev = q.TryReceive()) out.push_back(ev->Type + "/" + ev->ProjectID);
  return out;
}

class HubTest : public ::testing::Test {
 protected:
  void SetUp() override {
    path_ = dir_.File("kestrun.db");
    st_ = MustOpen(path_);
    // A fatal failure here leaves SetUp before the null store is dereferenced below.
    ASSERT_TRUE(st_);
    hub_ = NewHub(*st_);
  }
  TempDir dir_;
  std::string path_;
  std::unique_ptr<store::Store> st_;
  // Declared after the store so that it is destroyed first: the hub holds a plain pointer to the
  // store.
  std::unique_ptr<Hub> hub_;
};

TEST_F(HubTest, ProjectFilter) {
  auto a = hub_->Subscribe("prj_a");
  auto b = hub_->Subscribe("prj_b");
  auto all = hub_->Subscribe("");
  hub_->Publish("episode", "prj_a", nlohmann::json{{"n", 1}});
  hub_->Publish("shot", "prj_b", nlohmann::json{{"n", 2}});
  // An event without a project passes the filter of every subscriber, so this and the next one
  // reach a and b as well as all.
  hub_->Publish("stats", "", nlohmann::json{{"n", 3}});
  hub_->Publish("hit", "", nlohmann::json{{"n", 4}});

  EXPECT_EQ(drain(*a.Events), (std::vector<std::string>{"episode/prj_a", "stats/", "hit/"}));
  EXPECT_EQ(drain(*b.Events), (std::vector<std::string>{"shot/prj_b", "stats/", "hit/"}));
  EXPECT_EQ(drain(*all.Events), (std::vector<std::string>{"episode/prj_a", "shot/prj_b", "stats/", "hit/"}));
}

TEST_F(HubTest, StoreChangesArePublishedWithTheirRecords) {
  auto sub = hub_->Subscribe("");
  store::Project p;
  p.ID = "prj_1";
  p.Title = "<雨夜>";
  ASSERT_FALSE(st_->PutProject(p).err);
  store::Shot s;
  s.ID = "sh_1";
  s.ProjectID = "prj_1";
  ASSERT_FALSE(st_->PutShot(s).err);
  store::Hit h;
  h.ID = "hit_1";
  ASSERT_FALSE(st_->PutHit(h).err);
  ASSERT_FALSE(st_->UpdateProject("prj_1", [](store::Project& x) { x.Status = "running"; }).err);

  EventPtr ev = sub.Events->TryReceive();
  ASSERT_TRUE(ev);
  EXPECT_EQ(ev->Type, "project");
  EXPECT_EQ(ev->ProjectID, "prj_1");
  // As matches the exact stored type. The store's callback unpacks the record variant first, so
  // the payload holds a Project itself, and asking for a Shot gives nullptr.
  const store::Project* got = ev->Data.As<store::Project>();
  ASSERT_NE(got, nullptr);
  EXPECT_EQ(got->Title, "<雨夜>");
  EXPECT_EQ(ev->Data.As<store::Shot>(), nullptr);
  auto json = Encode(*ev);
  ASSERT_TRUE(json.has_value());
  EXPECT_TRUE(json->starts_with(R"({"type":"project","project_id":"prj_1","data":{"id":"prj_1")")) << *json;
  // The writer escapes the angle brackets but leaves the Chinese characters as they are.
  EXPECT_NE(json->find(R"(\u003c雨夜\u003e)"), std::string::npos);

  // The first project event was taken above, so three remain; the update comes last, as a second
  // event of kind project.
  EXPECT_EQ(drain(*sub.Events), (std::vector<std::string>{"shot/prj_1", "hit/", "project/prj_1"}));

  // Deletes publish nothing.
  ASSERT_FALSE(st_->DeleteShot("sh_1"));
  ASSERT_FALSE(st_->DeleteProject("prj_1"));
  EXPECT_EQ(sub.Events->Size(), 0u);
}

TEST_F(HubTest, FullQueueKeepsTheFirst256AndSparesOthers) {
  auto idle = hub_->Subscribe("");
  auto busy = hub_->Subscribe("prj_a");
  std::vector<int64_t> got;
  // Receive gets a token that nothing cancels, so the loop ends when busy is unsubscribed below
  // and its queue is drained.
  std::thread reader([&] {
    for (;;) {
      auto ev = busy.Events->Receive({});
      if (!ev) {
        EXPECT_TRUE(base::Is(ev.error(), ErrClosed));
        return;
      }
      got.push_back((*ev)->Data.As<nlohmann::json>()->at("i").get<int64_t>());
    }
  });
  for (int i = 0; i < 300; ++i) {
    hub_->Publish("log", "prj_a", nlohmann::json{{"i", i}});
    // The busy reader keeps up: wait until it has taken this one.
    ASSERT_TRUE(testkit::Eventually([&] { return busy.Events->Size() == 0; }));
  }
  busy.Unsubscribe();
  // The join must come before got is read, since the reader thread fills it without a lock.
  reader.join();
  ASSERT_EQ(got.size(), 300u);
  for (int i = 0; i < 300; ++i) ASSERT_EQ(got[i], i);

  // Nobody reads idle, so it holds events 0 to 255, and the 44 from 256 to 299 were dropped for it
  // alone.
  ASSERT_EQ(idle.Events->Size(), Queue::kCapacity);
  for (int i = 0; i < 256; ++i) {
    EventPtr ev = idle.Events->TryReceive();
    ASSERT_TRUE(ev);
    ASSERT_EQ(ev->Data.As<nlohmann::json>()->at("i"), i);
  }
  EXPECT_EQ(idle.Events->TryReceive(), nullptr);
  // Still subscribed: room again means events again.
  hub_->Publish("stats", "", nlohmann::json::object());
  EXPECT_EQ(idle.Events->Size(), 1u);
}

// The queue is bounded in bytes too: large events fill it sooner, one of any size fits an
// empty queue, and a subscriber that keeps reading still receives every one.
TEST_F(HubTest, FullQueueByBytesKeepsWhatFits) {
  auto idle = hub_->Subscribe("");
  auto busy = hub_->Subscribe("");
  const std::string big(64 * 1024, 'x');
  // each is the size of the latest event, taken from busy's copy, and fit and bytes replay the
  // queue's own rule to predict what idle keeps.
  size_t each = 0, fit = 0, bytes = 0, got = 0;
  for (int i = 0; i < 40; ++i) {
    hub_->Publish("log", "prj_a", nlohmann::json{{"i", i}, {"s", big}});
    while (EventPtr ev = busy.Events->TryReceive()) {
      ASSERT_EQ(ev->Data.As<nlohmann::json>()->at("i"), got++);
      each = Bytes(*ev);
    }
    // With these sizes 15 events fit: ten of 65558 bytes and five of 65559 make 983375, and a
    // sixteenth would bring 1048934, past the bound of 1048576.
    if (bytes + each <= Queue::kByteCapacity) {
      bytes += each;
      ++fit;
    }
  }
  EXPECT_EQ(got, 40u);
  ASSERT_GT(fit, 1u);
  ASSERT_LT(fit, 40u);
  EXPECT_EQ(idle.Events->Size(), fit);
  EXPECT_EQ(idle.Events->SizeBytes(), bytes);
  EXPECT_LE(idle.Events->SizeBytes(), Queue::kByteCapacity);
  for (size_t i = 0; i < fit; ++i) ASSERT_EQ(idle.Events->TryReceive()->Data.As<nlohmann::json>()->at("i"), i);
  EXPECT_EQ(idle.Events->SizeBytes(), 0u);

  // Its text alone is past the byte bound, yet idle is empty and takes it; the small event after
  // it is then refused although 255 places are free.
  hub_->Publish("log", "", nlohmann::json{{"s", std::string(Queue::kByteCapacity + 1, 'y')}});
  hub_->Publish("log", "", nlohmann::json{{"i", 1}});
  EXPECT_EQ(idle.Events->Size(), 1u) << "an event past the bound fits an empty queue alone";
  (void)idle.Events->TryReceive();
  // Taking the large event brought the byte count back to 0, so a small one fits again.
  hub_->Publish("log", "", nlohmann::json{{"i", 2}});
  EXPECT_EQ(idle.Events->Size(), 1u);
}

// What readers make of a published event is made once and shared; an event no hub
// published gets its own each time.
TEST_F(HubTest, SharedIsMadeOncePerPublishedEvent) {
  auto a = hub_->Subscribe("");
  auto b = hub_->Subscribe("");
  hub_->Publish("stats", "", nlohmann::json{{"n", 1}});
  EventPtr ea = a.Events->TryReceive(), eb = b.Events->TryReceive();
  ASSERT_TRUE(ea && eb);
  int made = 0;
  auto make = [&] { return std::to_string(++made); };
  auto x = Shared<std::string>(*ea, make);
  auto y = Shared<std::string>(*eb, make);
  // Compares the pointers, not the strings: both subscribers hold the same event and so get the
  // very same object.
  EXPECT_EQ(x, y);
  EXPECT_EQ(made, 1);
  // A second kind of value (the stream's owner lookup beside its framed bytes) is kept too.
  int looked = 0;
  auto lookUp = [&] { return ++looked; };
  // The first slot already holds a string, so the int goes to the second slot, and the second
  // subscriber finds it there.
  EXPECT_EQ(Shared<int>(*ea, lookUp), Shared<int>(*eb, lookUp));
  EXPECT_EQ(looked, 1);
  EXPECT_EQ(*Shared<std::string>(*eb, make), "1") << "the first kind is still the one made";
  // Built by hand, so kept is null and each Shared call runs make again, which moves the counter
  // from 1 to 2 and then 3.
  Event own{"stats", "", Payload::Of(nlohmann::json{{"n", 1}})};
  EXPECT_EQ(*Shared<std::string>(own, make), "2");
  EXPECT_EQ(*Shared<std::string>(own, make), "3");
}

TEST_F(HubTest, UnsubscribeEndsTheStreamOnce) {
  auto sub = hub_->Subscribe("");
  auto other = hub_->Subscribe("");
  int notified = 0;
  sub.Events->SetNotify([&] { ++notified; });
  hub_->Publish("stats", "", nlohmann::json{});
  EXPECT_EQ(notified, 1);

  sub.Unsubscribe();
  // The subscriber has already been removed, so this neither closes the queue nor notifies again.
  sub.Unsubscribe();
  EXPECT_EQ(notified, 2);  // once for the event, once for the end
  EXPECT_TRUE(sub.Events->Closed());
  hub_->Publish("stats", "", nlohmann::json{});
  EXPECT_EQ(notified, 2);

  // What was queued before the end is still read, then the end.
  auto first = sub.Events->Receive({});
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ((*first)->Type, "stats");
  auto end = sub.Events->Receive({});
  ASSERT_FALSE(end.has_value());
  EXPECT_TRUE(base::Is(end.error(), ErrClosed));

  // The other subscriber got both events, including the one published after sub had ended.
  EXPECT_EQ(other.Events->Size(), 2u);
  other.Unsubscribe();
}

TEST_F(HubTest, BlockingReceiveEndsOnCancelOrUnsubscribe) {
  auto sub = hub_->Subscribe("");
  base::CancelSource src;
  // Starts as a success holding a null event, so the check for an error passes only if Receive has
  // written its own result.
  base::Result<EventPtr> got = nullptr;
  std::thread t([&] { got = sub.Events->Receive(src.token()); });
  // May run before or after the thread begins to wait; the test expects the same error either way.
  src.Cancel();
  t.join();
  ASSERT_FALSE(got.has_value());
  EXPECT_TRUE(base::Is(got.error(), base::ErrCanceled));

  std::thread t2([&] { got = sub.Events->Receive({}); });
  sub.Unsubscribe();
  t2.join();
  ASSERT_FALSE(got.has_value());
  // got still held the cancel error from the first half, so finding ErrClosed shows that the
  // second Receive replaced it.
  EXPECT_TRUE(base::Is(got.error(), ErrClosed));
}

TEST_F(HubTest, NotifyRunsOutsideTheLocks) {
  // The callback takes the hub's exclusive lock and the queue's own lock: it would hang if
  // either were held around it. A full queue queues nothing; the first event it loses
  // notifies once, so the reader learns it is no longer complete, and later ones nobody.
  auto sub = hub_->Subscribe("prj_a");
  std::vector<std::string> seen;
  int calls = 0;
  sub.Events->SetNotify([&] {
    ++calls;
    // Needs the hub's exclusive lock, while the drain that follows needs the queue's mutex.
    hub_->Subscribe("prj_x").Unsubscribe();
    while (EventPtr ev = sub.Events->TryReceive()) seen.push_back(ev->Type);
  });
  hub_->Publish("episode", "prj_a", nlohmann::json{});
  hub_->Publish("episode", "prj_b", nlohmann::json{});
  hub_->Log("prj_a", "info", "system", "开始");
  EXPECT_EQ(seen, (std::vector<std::string>{"episode", "log"}));

  // Without this the draining callback would empty the queue at every event and it could not fill
  // up.
  sub.Events->SetNotify(nullptr);
  // Each event counts 9 bytes, 4 for null and 5 for stats, or 2304 in all, so the count limit is
  // what fills the queue here.
  for (size_t i = 0; i < Queue::kCapacity; ++i) hub_->Publish("stats", "", nlohmann::json{});
  int before = calls;
  // This callback counts without draining, so the queue stays full for the two losses below.
  sub.Events->SetNotify([&] { ++calls; });
  EXPECT_FALSE(sub.Events->Dropped());
  hub_->Publish("stats", "", nlohmann::json{});
  EXPECT_EQ(calls, before + 1);
  EXPECT_TRUE(sub.Events->Dropped());
  hub_->Publish("stats", "", nlohmann::json{});
  EXPECT_EQ(calls, before + 1);
  EXPECT_EQ(sub.Events->Size(), Queue::kCapacity);
  // Making room again does not reset the flag, which is what the last check relies on.
  while (sub.Events->TryReceive()) {
  }
  EXPECT_TRUE(sub.Events->Dropped()) << "it stays told";
}

TEST_F(HubTest, LogStoresAndPublishes) {
  auto sub = hub_->Subscribe("prj_a");
  hub_->Log("prj_a", "success", "script", "剧本完成", nlohmann::json{{"model", "m1"}, {"episode", 2}});
  hub_->Log("prj_a", "info", "system", "无数据");

  EventPtr ev = sub.Events->TryReceive();
  ASSERT_TRUE(ev);
  EXPECT_EQ(ev->Type, "log");
  EXPECT_EQ(ev->ProjectID, "prj_a");
  // The payload holds the LogEvent itself, so its fields can be read without parsing JSON; the
  // pointer stays valid while ev is held.
  const auto* line = ev->Data.As<store::LogEvent>();
  ASSERT_NE(line, nullptr);
  EXPECT_GT(line->Seq, 0);
  EXPECT_GT(line->TS, 0);
  EXPECT_EQ(line->Level, "success");
  EXPECT_EQ(line->Topic, "script");
  EXPECT_EQ(line->Message, "剧本完成");
  EXPECT_EQ(line->Data, (nlohmann::json{{"model", "m1"}, {"episode", 2}}));

  auto stored = st_->Events("prj_a", 10);
  ASSERT_TRUE(stored.has_value());
  ASSERT_EQ(stored->size(), 2u);
  // Equality with the stored line, Seq and TS included, shows that the line was published after
  // the store had numbered it.
  EXPECT_EQ(stored->front(), *line);
  EventPtr second = sub.Events->TryReceive();
  ASSERT_TRUE(second);
  auto json = Encode(*second);
  ASSERT_TRUE(json.has_value());
  // A line without data carries no "data" key of its own.
  EXPECT_TRUE(json->ends_with(R"("topic":"system","message":"无数据"}})")) << *json;
}

TEST_F(HubTest, LogStillPublishesWhenTheDatabaseRefuses) {
  Raw raw(path_);
  // Makes writes to the events table fail while the store stays open, so Log takes its error path.
  raw.Refuse("events");
  auto sub = hub_->Subscribe("prj_a");
  std::vector<std::string> lines;
  std::mutex mu;
  auto prev = base::SetLogSinkForTesting([&](std::string_view l) {
    std::lock_guard g(mu);
    lines.emplace_back(l);
  });
  hub_->Log("prj_a", "warn", "video", "降级");
  // Put back before the assertions: the sink refers to lines and mu, and a fatal failure would
  // leave the test with it still installed.
  base::SetLogSinkForTesting(prev);

  ASSERT_EQ(lines.size(), 1u);
  EXPECT_TRUE(lines[0].starts_with("[hub] persist event: ")) << lines[0];
  EXPECT_NE(lines[0].find("refused"), std::string::npos) << lines[0];
  EventPtr ev = sub.Events->TryReceive();
  ASSERT_TRUE(ev);
  const auto* line = ev->Data.As<store::LogEvent>();
  ASSERT_NE(line, nullptr);
  // The subscriber still gets the whole line, with 0 in place of a stored number.
  EXPECT_EQ(line->Seq, 0);
  EXPECT_EQ(line->Message, "降级");
}

TEST(EventJSON, Shapes) {
  // want is compared as exact text, so the cases also fix the key order and the absence of spaces;
  // project_id is left out when empty, while missing data is written as null.
  struct Case {
    const char* name;
    Event ev;
    const char* want;  // nullptr: an encoding error
  };
  const Case cases[] = {
      {"stats without project", Event{"stats", "", Payload::Of(nlohmann::json{{"live", false}})},
       R"({"type":"stats","data":{"live":false}})"},
      {"no value", Event{"log", "prj_a", Payload()}, R"({"type":"log","project_id":"prj_a","data":null})"},
      {"escaping", Event{"hit", "", Payload::Of(std::string("a&b"))}, R"({"type":"hit","data":"a\u0026b"})"},
      {"unencodable number", Event{"stats", "", Payload::Of(std::nan(""))}, nullptr},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    auto got = Encode(tc.ev);
    if (!tc.want) {
      // NaN has no JSON form, so the payload's encoding fails and Encode passes that error on
      // instead of partial text.
      EXPECT_FALSE(got.has_value());
      continue;
    }
    ASSERT_TRUE(got.has_value()) << got.error().Message();
    EXPECT_EQ(*got, tc.want);
  }
}

TEST_F(HubTest, ConcurrentPublishersKeepTheirOwnOrder) {
  // Publishers, readers and churning subscriptions at once. A reader may miss events when
  // it falls behind, but what it gets from one publisher comes in publishing order.
  constexpr int kPublishers = 4, kEach = 2000;
  std::atomic<bool> stop = false;
  std::vector<std::thread> readers;
  std::vector<Subscription> subs;
  // The first reader sees all publishers; the other two see just publishers 1 and 3, since odd
  // numbers publish to prj_1.
  for (int r = 0; r < 3; ++r) subs.push_back(hub_->Subscribe(r == 0 ? "" : "prj_1"));
  std::atomic<int> orderFaults = 0;
  for (auto& s : subs) {
    // q is copied into the thread, so the queue lives as long as its reader does.
    readers.emplace_back([&, q = s.Events] {
      std::map<int, int> last;
      for (;;) {
        auto ev = q->Receive({});
        if (!ev) return;
        const auto& j = *(*ev)->Data.As<nlohmann::json>();
        int p = j["p"], i = j["i"];
        auto it = last.find(p);
        // Drops may leave gaps, such as 4 and then 9, but numbers from one publisher must rise; an
        // equal one would be a duplicate and counts as a fault too.
        if (it != last.end() && i <= it->second) ++orderFaults;
        last[p] = i;
      }
    });
  }
  // Adds and removes subscribers while events are being offered, so the list changes between
  // publishes, under the exclusive lock.
  std::thread churn([&] {
    while (!stop) hub_->Subscribe("prj_1").Unsubscribe();
  });
  std::vector<std::thread> pubs;
  for (int p = 0; p < kPublishers; ++p) {
    pubs.emplace_back([&, p] {
      for (int i = 0; i < kEach; ++i) hub_->Publish("shot", p % 2 ? "prj_1" : "prj_2", nlohmann::json{{"p", p}, {"i", i}});
    });
  }
  for (auto& t : pubs) t.join();
  stop = true;
  churn.join();
  // Comes after the publishers are done and before the readers are joined: closing the queues lets
  // each reader drain what is left and return, and without it the joins would wait forever.
  for (auto& s : subs) s.Unsubscribe();
  for (auto& t : readers) t.join();
  EXPECT_EQ(orderFaults.load(), 0);
}

}  // namespace
}  // namespace events
