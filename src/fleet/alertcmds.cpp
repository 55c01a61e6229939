#include "fleet/alertcmds.hpp"

#include <cmath>
#include <cstdlib>

#include "core/apperror/app_error.hpp"
#include "core/text/text.hpp"
#include "fleet/rules.hpp"

namespace fleet {

namespace {

bool isDigit(char c) { return c >= '0' && c <= '9'; }

}  // namespace

Listed listAlerts(store::Db& db, const AlertQuery& q, const Scope& scope) {
  int limit = q.limit < 1 || q.limit > maxAlertLimit ? defaultAlertLimit : q.limit;
  std::string sql =
      "SELECT a.id, s.name, a.kind, a.severity, a.detail, a.opened_at, a.resolved_at "
      "FROM alerts a JOIN servers s ON s.id = a.server_id WHERE " +
      scope.cond;
  store::Params args = scope.args;
  if (q.openOnly) sql += " AND a.resolved_at IS NULL";
  if (!q.server.empty()) {
    sql += " AND s.name = BINARY ?";
    args.emplace_back(q.server);
  }
  sql += " ORDER BY a.opened_at DESC, a.id LIMIT ?";
  args.emplace_back(limit);
  Listed out;
  try {
    for (const store::Row& r : db.Query(sql, args)) {
      out.items.push_back(json{{"id", r.Str("id")},
                               {"server", r.Str("name")},
                               {"kind", r.Str("kind")},
                               {"severity", r.Str("severity")},
                               {"detail", r.Str("detail")},
                               {"opened_at", timeOrNull(r.OptTime("opened_at"))},
                               {"resolved_at", timeOrNull(r.OptTime("resolved_at"))}});
      if (!out.text.empty()) out.text += '\n';
      out.text += r.Str("name") + "\t" + r.Str("kind") + "\t" + r.Str("detail");
    }
  } catch (const std::exception& e) {
    throw AppError("db_error", "query_failed", e.what());
  }
  return out;
}

std::vector<json> thresholdItems(store::Db& db, std::string_view accountID) {
  ThresholdMap m;
  try {
    m = ThresholdsFor(db, accountID);
  } catch (const std::exception& e) {
    throw AppError("db_error", "query_failed", e.what());
  }
  std::vector<json> items;
  for (const Setting& s : Settings)
    items.push_back(json{{"name", s.Name}, {"value", m.find(s.Name)->second}, {"default", s.Default},
                         {"min", s.Min}, {"max", s.Max}});
  return items;
}

std::optional<double> parseDecimal(std::string_view s) {
  std::size_t i = 0;
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
  std::size_t whole = 0, frac = 0;
  while (i < s.size() && isDigit(s[i])) ++i, ++whole;
  if (i < s.size() && s[i] == '.') {
    ++i;
    while (i < s.size() && isDigit(s[i])) ++i, ++frac;
  }
  if (whole + frac == 0) return std::nullopt;
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
    std::size_t exp = 0;
    while (i < s.size() && isDigit(s[i])) ++i, ++exp;
    if (exp == 0) return std::nullopt;
  }
  if (i != s.size()) return std::nullopt;
  // The text has the shape strtod reads in the C locale, so it reads all of
  // it; an exponent too large gives an infinity, which no range admits.
  std::string copy(s);
  return std::strtod(copy.c_str(), nullptr);
}

const Setting& settingNamed(std::string_view name) {
  for (const Setting& s : Settings)
    if (s.Name == name) return s;
  throw ValidationError("invalid_setting", "unknown threshold");
}

double checkedValue(const Setting& setting, std::string_view value) {
  std::optional<double> v = parseDecimal(value);
  if (!v || !std::isfinite(*v) || !setting.Allows(*v))
    throw ValidationError("invalid_setting_value", std::string(setting.Name) + " must be between " +
                                                       text::FormatG(setting.Min) + " and " +
                                                       text::FormatG(setting.Max));
  return *v;
}

SetResult setThreshold(const std::function<store::Db()>& open, std::string_view name, std::string_view value,
                       const Audit& audit) {
  const Setting* setting = &settingNamed(name);
  store::Db db = open();
  if (value.empty()) {
    try {
      db.Exec("DELETE FROM alert_settings WHERE name = ?", {name});
    } catch (const std::exception& e) {
      // The default is restored only when the row is really gone.
      throw AppError("db_error", "delete_failed", e.what());
    }
    audit(db, "alert.settings", name, "default");
    return {json{{"name", name}, {"value", setting->Default}}, "restored"};
  }
  double v = checkedValue(*setting, value);
  try {
    db.Exec("INSERT INTO alert_settings (name, value) VALUES (?, ?) ON DUPLICATE KEY UPDATE value = VALUES(value)",
            {name, v});
  } catch (const std::exception& e) {
    throw AppError("db_error", "update_failed", e.what());
  }
  audit(db, "alert.settings", name, value);
  return {json{{"name", name}, {"value", v}}, "saved"};
}

}  // namespace fleet
