#include <memory>

#include "cmd/commands.hpp"
#include "cmd/flags.hpp"
#include "cmd/fleet_common.hpp"
#include "fleet/alertcmds.hpp"

namespace cmd {

namespace {

Action defineAlertList(FlagSet& flags) {
  auto q = std::make_shared<fleet::AlertQuery>();
  flags.flag("--open", q->openOnly, "only unresolved alerts");
  flags.option("--server", q->server, "only this server");
  flags.option("--limit", q->limit, "at most this many (1-500)");
  return [q] {
    store::Db db = openFleetDb();
    fleet::Listed l = fleet::listAlerts(db, *q, fleetScope());
    PrintSuccess("alert", l.items, l.text);
  };
}

}  // namespace

extern const Node alertListCommand{
    "list", "List alerts, newest first (--open for the unresolved ones, --server for one server)", defineAlertList, {}, false,
    readers};

}  // namespace cmd
