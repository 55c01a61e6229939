#include "cmd/commands.hpp"
#include "cmd/fleet_common.hpp"
#include "fleet/retention.hpp"

namespace cmd {

namespace {

Action defineFleetCertificates(FlagSet&) {
  return [] {
    store::Db db = openFleetDb();
    fleet::Listed l = fleet::listCertificates(db, fleetScope(), store::Now());
    PrintSuccess("certificate", l.items, l.text);
  };
}

}  // namespace

extern const Node fleetCertificatesCommand{
    "certificates", "Every TLS certificate seen on the servers, the nearest to expire first", defineFleetCertificates, {}, false,
    readers};

}  // namespace cmd
