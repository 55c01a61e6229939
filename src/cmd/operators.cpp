#include "cmd/operators.hpp"

#include <array>

#include "cmd/flags.hpp"
#include "cmd/totp_check.hpp"
#include "core/patterns/patterns.hpp"
#include "core/text/text.hpp"
#include "fleet/rules.hpp"

namespace cmd {

namespace {
constexpr std::array<std::string_view, 3> Roles{"admin", "operator", "reader"};
constexpr std::size_t maxTags = 20;
constexpr std::size_t tagScopeWidth = 300;  // users.tag_scope
}  // namespace

std::shared_ptr<std::string> usernameFlag(FlagSet& flags, const char* help) {
  auto username = std::make_shared<std::string>();
  flags.option("--username", *username, help);
  return username;
}

void requireUsername(const std::string& username) {
  if (username.empty()) throw ValidationError("username_required", "--username is required");
}

std::string readCode() {
  std::string code = readStdinLines(1)[0];
  if (!patterns::Matches(patterns::totpCodeRe(), code))
    throw ValidationError("invalid_code", "the code (stdin) must be 6 digits");
  return code;
}

store::Db openDatabase() {
  try {
    return store::Open();
  } catch (const std::exception& e) {
    throw connectionFailed(e);
  }
}

store::Db checkOperatorCode(const std::string& username, const std::function<void(store::Db&)>& refused) {
  requireUsername(username);
  std::string code = readCode();
  store::Db db = openDatabase();
  try {
    checkTOTP(db, username, code);
  } catch (const AppError&) {
    if (refused) refused(db);
    throw;
  }
  return db;
}

AppError dbError(std::string key, const std::exception& e) { return AppError("db_error", std::move(key), e.what()); }

std::unique_ptr<store::NamedLock> writersLock(store::Db& db, const char* name, int seconds, const char* busy) {
  std::unique_ptr<store::NamedLock> lock;
  try {
    lock = std::make_unique<store::NamedLock>(db, name, seconds);
  } catch (const std::exception& e) {
    throw dbError("query_failed", e);
  }
  if (!lock->Held()) throw AppError("unavailable", "busy", busy);
  return lock;
}

std::vector<store::Row> queryRows(store::Db& db, std::string_view sql, const store::Params& params) {
  try {
    return db.Query(sql, params);
  } catch (const std::exception& e) {
    throw dbError("query_failed", e);
  }
}

std::string parseRoleScope(std::string_view role, std::string_view scope) {
  bool known = false;
  for (auto r : Roles) known = known || r == role;
  if (!known) throw ValidationError("invalid_role", "the role is admin, operator or reader");
  std::string compact;
  for (char c : scope)
    if (c != ' ') compact += c;
  std::vector<std::string> tags;
  if (!compact.empty()) {
    std::size_t start = 0;
    for (;;) {
      std::size_t comma = compact.find(',', start);
      tags.push_back(compact.substr(start, comma - start));
      if (comma == std::string::npos) break;
      start = comma + 1;
    }
  }
  if (tags.size() > maxTags) throw ValidationError("too_many_tags", "at most 20 tags");
  for (const auto& t : tags)
    if (!patterns::Matches(fleet::TagRe(), t))
      throw ValidationError("invalid_tag", "a tag is 2-30 lowercase letters, digits, - or _");
  if (role == "admin" && !tags.empty())
    throw ValidationError("admin_has_no_scope", "an administrator sees every server: leave the scope empty");
  // 20 tags of 30 characters need more than the column holds: refuse them
  // here rather than have the database cut or reject the scope.
  if (compact.size() > tagScopeWidth)
    throw ValidationError("scope_too_long", "the scope is at most 300 characters, commas included");
  return compact;
}

json scopeList(std::string_view stored) {
  json list = json::array();
  if (stored.empty()) return list;
  std::size_t start = 0;
  for (;;) {
    std::size_t comma = stored.find(',', start);
    list.push_back(std::string(stored.substr(start, comma - start)));
    if (comma == std::string_view::npos) break;
    start = comma + 1;
  }
  return list;
}

json timeValue(const std::optional<store::Time>& t) {
  if (!t) return nullptr;
  return text::RFC3339(*t);
}

std::vector<OperatorRow> lockOperators(store::Db& db) {
  std::vector<OperatorRow> out;
  for (const store::Row& r : queryRows(db, "SELECT username, state, role FROM users ORDER BY id FOR UPDATE"))
    out.push_back({r.Str(0), r.Str(1), r.Str(2)});
  return out;
}

}  // namespace cmd
