// What the alert commands show and change: the alerts evaluation opened and
// the global values of the five thresholds.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "fleet/rules.hpp"
#include "fleet/servers.hpp"

namespace fleet {

inline constexpr int defaultAlertLimit = 100, maxAlertLimit = 500;

struct AlertQuery {
  bool openOnly = false;
  std::string server;  // exact name; empty for every server
  int limit = defaultAlertLimit;  // outside 1..500: the default
};

// Newest first, within the scope; `text` has one line per alert.
Listed listAlerts(store::Db& db, const AlertQuery& q, const Scope& scope);

// One item per threshold, in the order of `Settings`, with the value in
// force (the global one, or the account's with an account id), the built-in
// default and the allowed range. "db_error"/"query_failed" on a failed read.
std::vector<json> thresholdItems(store::Db& db, std::string_view accountID = "");

// A number as a person types it: decimal digits with an optional sign,
// fraction and exponent. No hexadecimal, no infinity, no "nan".
std::optional<double> parseDecimal(std::string_view s);

// The threshold of that exact name, or "validation_error"/"invalid_setting".
const Setting& settingNamed(std::string_view name);
// `value` read as a number within the threshold's range (bounds included),
// or "validation_error"/"invalid_setting_value" naming the range.
double checkedValue(const Setting& setting, std::string_view value);

// `alert setSetting`: an empty value restores the default. The name and
// the value are checked before `open` is called for the connection.
struct SetResult {
  json item;
  std::string text;
};
SetResult setThreshold(const std::function<store::Db()>& open, std::string_view name, std::string_view value,
                       const Audit& audit);

}  // namespace fleet
