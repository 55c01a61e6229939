// The host's clock, time zone and time synchronisation, through systemd's
// `timedatectl`.
#pragma once

#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "core/proc/host.hpp"

namespace systemclock {

struct Status {
  std::string Timezone;
  bool NTP = false;
  bool NTPSynchronized = false;
  std::string Time;  // TimeUSec exactly as the program prints it
};

// A failed run: "timedatectl <word>: <error>: <output>".
struct Error : std::runtime_error {
  using std::runtime_error::runtime_error;
};

class Clock {
 public:
  explicit Clock(proc::Runner run = proc::RunHost) : run_(std::move(run)) {}

  Status Get() const;
  std::vector<std::string> Timezones() const;
  bool ValidTimezone(std::string_view tz) const;
  void SetTimezone(const std::string& tz) const;
  void SetNTP(bool enabled) const;
  void SetTime(const std::string& datetime) const;

 private:
  std::string run(const std::string& word, std::vector<std::string> args) const;
  proc::Runner run_;
};

// "YYYY-MM-DD HH:MM:SS" naming a real calendar date and time.
bool ValidDateTime(std::string_view s);

}  // namespace systemclock
