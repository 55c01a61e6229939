#include "apitoken/token.hpp"

#include <optional>

#include "apitoken/request.hpp"
#include "core/apperror/app_error.hpp"
#include "core/secret/secret.hpp"

namespace apitoken {

std::string authorize(store::Db& db, std::string_view token, std::string_view command, std::string_view action) {
  if (token.empty()) throw AppError("unauthorized", "missing_token", "missing API token");
  std::string hash = secret::Hash(token);
  std::optional<store::Row> row;
  try {
    row = db.QueryRow("SELECT name, scope, expired_at FROM api_tokens WHERE token_hash = ?", {hash});
  } catch (const std::exception& e) {
    throw AppError("db_error", "query_failed", e.what());
  }
  if (!row) throw AppError("unauthorized", "invalid_token", "this API token does not exist or was revoked");
  if (auto exp = row->OptTime("expired_at"); exp && *exp < store::Now())
    throw AppError("unauthorized", "token_expired", "this API token has expired");
  std::vector<std::string> entries;
  try {
    entries = parseAPIScope(row->Str("scope"));
  } catch (const AppError&) {
    // A stored scope that no longer parses permits nothing.
  }
  std::string exact = std::string(command) + "." + std::string(action);
  std::string whole = std::string(command) + ".*";
  for (const std::string& e : entries) {
    if (e != exact && e != whole) continue;
    try {
      db.Exec("UPDATE api_tokens SET last_used_at = NOW() WHERE token_hash = ?", {hash});
    } catch (const std::exception&) {
    }
    return row->Str("name");
  }
  throw AppError("unauthorized", "command_not_permitted", "this API token is not scoped to allow this command");
}

}  // namespace apitoken
