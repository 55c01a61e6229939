// The fleet's shared rules: name patterns, the alert thresholds with their
// ranges, the thresholds in force, and which actions an agent may run.
#pragma once

#include <re2/re2.h>

#include <array>
#include <chrono>
#include <map>
#include <string>
#include <string_view>

#include "store/store.hpp"

namespace fleet {

// Whole-value patterns (use patterns::Matches), compiled once.
const RE2& NameRe();        // a server name as typed: 2-40 of a-z 0-9, inner hyphens
const RE2& DeviceNameRe();  // the device part of a customer's device: 2-30
const RE2& StoredNameRe();  // a stored server name, optionally "account." in front
const RE2& TagRe();         // a tag: 2-30 of a-z 0-9 _ -, letter or digit at both ends
const RE2& UnitRe();        // a systemd service unit

struct Setting {
  std::string_view Name;
  double Default;
  double Min;
  double Max;
  bool Allows(double v) const { return v >= Min && v <= Max; }
};

// The five thresholds, in the order they are listed.
inline constexpr std::array<Setting, 5> Settings{{
    {"offline_minutes", 5, 2, 1440},
    {"disk_pct", 90, 50, 100},
    {"mem_pct", 95, 50, 100},
    {"load_per_cpu", 4, 0.5, 100},
    {"cert_days", 14, 1, 90},
}};

// The thresholds in force: always exactly the five names.
using ThresholdMap = std::map<std::string, double, std::less<>>;

// Global values over the defaults. Database errors are thrown unchanged.
ThresholdMap Thresholds(store::Db& db);
// One account's values over the global ones; an empty id gives the global map.
ThresholdMap ThresholdsFor(store::Db& db, std::string_view accountID);
// ThresholdsFor every account that has values of its own, over `global`, in
// one read; an account not in the map has the global values.
std::map<std::string, ThresholdMap, std::less<>> AccountThresholds(store::Db& db, const ThresholdMap& global);

// How long before `now` the moment `then` was, in whole seconds of both: the
// stored times have none below the second, so the present's fraction is
// dropped too, and a report exactly at a limit is at the limit, not past it.
inline std::chrono::seconds wholeSecondsSince(store::Time then, store::Time now) {
  using std::chrono::floor, std::chrono::seconds;
  return floor<seconds>(now) - floor<seconds>(then);
}

// Whether the action with this parameter may be queued for an agent.
bool ValidAction(std::string_view action, std::string_view parameter);

}  // namespace fleet
