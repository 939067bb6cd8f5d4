#pragma once
// Shared pieces of the client's tests: a recording sleeper in place of real waits and a
// fixture with a fake gateway and a client pointed at it.

#include <algorithm>
#include <chrono>
#include <memory>
#include <mutex>
#include <vector>

#include <gtest/gtest.h>

#include "orvane/orvane.h"
#include "testing/fake_gateway.h"

namespace orvane::testutil {

using namespace std::chrono_literals;

// A frozen clock and a sleeper that records each wait and returns at once (or with the
// token's error when it has fired).
class FakeTime {
 public:
  Timing Seam() {
    return Timing{[this] { return now_; },
                  [this](const base::Token& tok, base::Clock::duration d) -> base::Error {
                    if (tok.Done()) return tok.Err();
                    std::lock_guard lk(mu_);
                    sleeps_.push_back(d);
                    return {};
                  }};
  }
  std::vector<base::Clock::duration> Sleeps() const {
    std::lock_guard lk(mu_);
    return sleeps_;
  }
  // The waits in whole seconds, for readable comparisons.
  std::vector<double> Seconds() const {
    std::vector<double> out;
    for (auto d : Sleeps()) out.push_back(std::chrono::duration<double>(d).count());
    return out;
  }
  void Clear() {
    std::lock_guard lk(mu_);
    sleeps_.clear();
  }

 private:
  base::Clock::time_point now_ = base::Clock::now();
  mutable std::mutex mu_;
  std::vector<base::Clock::duration> sleeps_;
};

class GatewayTest : public ::testing::Test {
 protected:
  // Starts the gateway with opts and a client with pacing off and the recording sleeper.
  void StartGateway(testkit::Options opts = {}) {
    auto gw = testkit::FakeGateway::Start(std::move(opts));
    ASSERT_TRUE(gw.has_value()) << gw.error().Message();
    gw_ = std::move(*gw);
    client_ = New(gw_->BaseURL(), "test-key");
    client_->SetRPM(0);
    client_->SetTimingForTesting(time_.Seam());
  }
  void SetUp() override { StartGateway(); }

  // Paths the gateway saw, in order, for the pattern.
  std::vector<std::string> Paths(std::string_view pattern = "*") const {
    std::vector<std::string> out;
    for (const auto& r : gw_->Journal(pattern)) out.push_back(r.Path);
    return out;
  }

  std::unique_ptr<testkit::FakeGateway> gw_;
  FakeTime time_;
  std::shared_ptr<Client> client_;
  base::Token tok_;
};

}  // namespace orvane::testutil
