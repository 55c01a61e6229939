// Second-factor codes of one secret, as a person types them into the
// program under test. The check takes a code of its step or of the steps
// either side, and every step of an identity once: each code here is of a
// later step than the one before, and still good for at least `room` after
// it is made, whatever the second of its step the clock is at. The earliest
// unused step that stays good that long is taken; when none is left, the
// next step is waited for. (Link core_totp.)
#pragma once

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <string>
#include <thread>

#include "core/totp/totp.hpp"

namespace testing_support {

class TotpCodes {
 public:
  explicit TotpCodes(std::string secret = "", std::chrono::seconds room = std::chrono::seconds(30))
      : secret_(std::move(secret)), room_(room) {}

  std::string next() {
    for (;;) {
      const auto t = totp::Clock::now();
      const int64_t now = totp::StepAt(t);
      for (int64_t step = std::max(last_ + 1, now - 1); step <= now + 1; ++step)
        if (goodUntil(step) - t >= room_) {
          last_ = step;
          return totp::code(secret_, static_cast<uint64_t>(step));
        }
      std::this_thread::sleep_until(startOf(now + 1));
    }
  }
  // A code good for the coming `room` that uses no step, for a check that
  // stores none (the enabling of a second factor).
  std::string unrecorded() const {
    return totp::code(secret_, static_cast<uint64_t>(totp::StepAt(totp::Clock::now()) + 1));
  }
  bool empty() const { return secret_.empty(); }

 private:
  static totp::Clock::time_point startOf(int64_t step) {
    return totp::Clock::time_point(std::chrono::seconds(step * totp::stepSeconds));
  }
  // A code of `step` is taken until the step after it ends.
  static totp::Clock::time_point goodUntil(int64_t step) { return startOf(step + 2); }

  std::string secret_;
  std::chrono::seconds room_;
  int64_t last_ = 0;
};

}  // namespace testing_support
