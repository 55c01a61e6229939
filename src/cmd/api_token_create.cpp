#include <memory>

#include "cmd/api_request.hpp"
#include "cmd/audit_log.hpp"
#include "cmd/commands.hpp"
#include "cmd/flags.hpp"
#include "cmd/frame.hpp"
#include "core/secret/secret.hpp"
#include "core/secret/secret.hpp"
#include "core/text/text.hpp"
#include "store/store.hpp"

namespace cmd {

namespace {

struct ApiTokenCreateFlags {
  std::string name, scope;
  int expiresInDays = 0;
};

void runApiTokenCreate(const ApiTokenCreateFlags& f) {
  if (f.name.empty()) throw ValidationError("name_required", "--name is required");
  std::vector<std::string> entries = parseAPIScope(f.scope);
  if (f.expiresInDays < 0)
    throw ValidationError("invalid_expires_in_days", "--expires-in-days must be positive");
  std::optional<store::Time> expires;
  if (f.expiresInDays > 0) {
    // The stored moment must be a date the database can hold (and the sum
    // must not overflow): past the year 9999 the expiry is refused.
    using namespace std::chrono;
    auto last = sys_days{year{9999} / 12 / 31};
    auto now = store::Now();
    if (f.expiresInDays > (last - floor<days>(now)).count())
      throw ValidationError("invalid_expires_in_days", "--expires-in-days is too large");
    expires = now + days(f.expiresInDays);
  }
  std::string token;
  try {
    token = secret::GenerateAlphanumeric(64);
  } catch (const std::exception& e) {
    throw AppError("unknown_error", "secret_generation_failed", e.what());
  }
  std::string joined;
  for (const std::string& e : entries) joined += (joined.empty() ? "" : ",") + e;

  std::optional<store::Db> db;
  try {
    db.emplace(store::Open());
  } catch (const std::exception& e) {
    throw connectionFailed(e);
  }
  std::string id = secret::NewUUID();
  try {
    db->Exec("INSERT INTO api_tokens (id, name, token_hash, scope, expired_at) VALUES (?, ?, ?, ?, ?)",
             {id, f.name, secret::Hash(token), joined, expires});
  } catch (const std::exception& e) {
    throw asDuplicate(e, "api_token_already_exists", "an API token with this name already exists");
  }
  audit(*db, "apiToken.create", f.name, joined);
  PrintSuccess("api_token", {json{{"id", id}, {"name", f.name}, {"scope", entries}, {"token", token}}},
               "API token " + text::Quote(f.name) + " created — token: " + token + " (shown once, store it now)");
}

Action defineApiTokenCreate(FlagSet& flags) {
  auto f = std::make_shared<ApiTokenCreateFlags>();
  flags.option("--name", f->name, "token name");
  flags.option("--scope", f->scope, "allowed command.action entries, comma-separated (e.g. server.info)");
  flags.option("--expires-in-days", f->expiresInDays, "expire after this many days (0 = never)");
  return [f] { runApiTokenCreate(*f); };
}

}  // namespace

extern const Node apiTokenCreateCommand{
    "create", "Create an API token limited to --scope (comma-separated command.action entries); shown once", defineApiTokenCreate};

}  // namespace cmd
