#include "fleet/rules.hpp"

#include "core/patterns/patterns.hpp"

namespace fleet {

#define TAV_FLEET_PATTERN(name, re)            \
  const RE2& name() {                          \
    static const RE2 compiled(re, RE2::Quiet); \
    return compiled;                           \
  }

TAV_FLEET_PATTERN(NameRe, "^[a-z0-9][a-z0-9-]{0,38}[a-z0-9]$")
TAV_FLEET_PATTERN(DeviceNameRe, "^[a-z0-9][a-z0-9-]{0,28}[a-z0-9]$")
TAV_FLEET_PATTERN(StoredNameRe, "^(?:[a-z0-9]{2,32}\\.)?[a-z0-9][a-z0-9-]{0,38}[a-z0-9]$")
TAV_FLEET_PATTERN(TagRe, "^[a-z0-9][a-z0-9_-]{0,28}[a-z0-9]$")
TAV_FLEET_PATTERN(UnitRe, "^[A-Za-z0-9@_.:-]{1,70}\\.service$")

#undef TAV_FLEET_PATTERN

namespace {

// A row with one of the five names replaces that value; other names are
// ignored, and stored values are taken as they are.
void overlay(ThresholdMap& m, const store::Row& r) {
  auto it = m.find(r.Str("name"));
  if (it != m.end()) it->second = r.Double("value");
}

void overlay(ThresholdMap& m, const std::vector<store::Row>& rows) {
  for (const auto& r : rows) overlay(m, r);
}

}  // namespace

ThresholdMap Thresholds(store::Db& db) {
  ThresholdMap m;
  for (const auto& s : Settings) m.emplace(std::string(s.Name), s.Default);
  overlay(m, db.Query("SELECT name, value FROM alert_settings"));
  return m;
}

ThresholdMap ThresholdsFor(store::Db& db, std::string_view accountID) {
  ThresholdMap m = Thresholds(db);
  if (accountID.empty()) return m;
  overlay(m, db.Query("SELECT name, value FROM account_alert_settings WHERE account_id = ?", {accountID}));
  return m;
}

std::map<std::string, ThresholdMap, std::less<>> AccountThresholds(store::Db& db, const ThresholdMap& global) {
  std::map<std::string, ThresholdMap, std::less<>> out;
  for (const auto& r : db.Query("SELECT account_id, name, value FROM account_alert_settings")) {
    auto it = out.try_emplace(r.Str("account_id"), global).first;
    overlay(it->second, r);
  }
  return out;
}

bool ValidAction(std::string_view action, std::string_view parameter) {
  if (action == "reboot") return parameter.empty();
  if (action == "restart_service") return patterns::Matches(UnitRe(), parameter);
  return false;
}

}  // namespace fleet
