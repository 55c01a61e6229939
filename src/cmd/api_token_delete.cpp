#include <memory>

#include "cmd/audit_log.hpp"
#include "cmd/commands.hpp"
#include "cmd/flags.hpp"
#include "cmd/frame.hpp"
#include "core/text/text.hpp"
#include "store/store.hpp"

namespace cmd {

namespace {

void runApiTokenDelete(const std::string& name) {
  std::optional<store::Db> db;
  try {
    db.emplace(store::Open());
  } catch (const std::exception& e) {
    throw connectionFailed(e);
  }
  uint64_t n;
  try {
    n = db->Exec("DELETE FROM api_tokens WHERE name = BINARY ?", {name});
  } catch (const std::exception& e) {
    throw AppError("db_error", "delete_failed", e.what());
  }
  if (n == 0) throw NotFound("api_token_not_found", "no API token with that name");
  audit(*db, "apiToken.delete", name, "");
  PrintSuccess("api_token", {json{{"name", name}}}, "API token " + text::Quote(name) + " revoked");
}

Action defineApiTokenDelete(FlagSet& flags) {
  auto name = std::make_shared<std::string>();
  flags.option("--name", *name, "token name");
  return [name] { runApiTokenDelete(*name); };
}

}  // namespace

extern const Node apiTokenDeleteCommand{"delete", "Revoke an API token", defineApiTokenDelete};

}  // namespace cmd
