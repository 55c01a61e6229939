#include <memory>

#include "cmd/audit_log.hpp"
#include "cmd/commands.hpp"
#include "cmd/flags.hpp"
#include "cmd/fleet_common.hpp"
#include "config/config.hpp"
#include "loginhistory/loginhistory.hpp"

namespace cmd {

namespace {

Action defineRecord(FlagSet& flags) {
  auto in = std::make_shared<loginhistory::Login>();
  flags.option("--panel", in->panel, "admin or user");
  flags.option("--username", in->username, "who logged in");
  flags.option("--ip", in->ip, "the visitor's address");
  flags.option("--userAgent", in->userAgent, "the browser's User-Agent");
  flags.option("--sessionId", in->sessionID, "the PHP session id of this login");
  return [in] {
    std::string id = loginhistory::record(openFleetDb, *in, geoip::Default());
    PrintSuccess("loginHistory", {json{{"id", id}}}, "login recorded");
  };
}

struct ListFlags {
  std::string panel, username, current;
};

Action defineLoginHistoryList(FlagSet& flags) {
  auto f = std::make_shared<ListFlags>();
  flags.option("--panel", f->panel, "admin or user");
  flags.option("--username", f->username, "whose history");
  flags.option("--currentSessionId", f->current, "the caller's own PHP session id");
  return [f] {
    std::vector<json> items = loginhistory::list(openFleetDb, f->panel, f->username, f->current);
    PrintSuccess("loginHistory", items, std::to_string(items.size()) + " login(s)");
  };
}

Action defineRevoke(FlagSet& flags) {
  auto id = std::make_shared<std::string>();
  flags.option("--id", *id, "login entry id");
  return [id] {
    loginhistory::revoke(openFleetDb, *id, config::loginHistorySessionDirs(),
                         [](store::Db& db, std::string_view action, std::string_view target,
                            std::string_view detail) { audit(db, action, target, detail); });
    PrintSuccess("loginHistory", {json{{"id", *id}}}, "session revoked");
  };
}

Action defineLoginHistoryDelete(FlagSet& flags) {
  auto id = std::make_shared<std::string>();
  flags.option("--id", *id, "login entry id");
  return [id] {
    loginhistory::remove(openFleetDb, *id);
    PrintSuccess("loginHistory", {json{{"id", *id}}}, "entry deleted");
  };
}

const Node recordCommand{
    "record",
    "Record one successful login; a first login from another country than the last one notifies the administrators",
    defineRecord,
    {},
    false,
    ownAccount};
const Node loginHistoryListCommand{
    "list",
    "A user's successful logins of the last 15 days, newest first; --currentSessionId flags the caller's own session",
    defineLoginHistoryList,
    {},
    false,
    ownAccount};
const Node revokeCommand{
    "revoke", "End a logged-in session: delete its PHP session file and mark the entry revoked (idempotent)",
    defineRevoke};
const Node loginHistoryDeleteCommand{"delete", "Remove one entry (does not end a live session: see revoke)", defineLoginHistoryDelete};
const Node* const loginHistoryChildren[] = {&recordCommand, &loginHistoryListCommand, &revokeCommand, &loginHistoryDeleteCommand};

}  // namespace

const Node loginHistoryGroup{"loginHistory", "Successful panel logins of the last 15 days, and ending a session",
                             nullptr,        loginHistoryChildren,
                             false,          adminApp};

}  // namespace cmd
