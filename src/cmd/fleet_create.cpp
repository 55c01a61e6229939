#include <memory>

#include "cmd/commands.hpp"
#include "cmd/flags.hpp"
#include "cmd/fleet_common.hpp"
#include "core/patterns/patterns.hpp"
#include "core/text/text.hpp"
#include "fleet/rules.hpp"

namespace cmd {

namespace {

void runFleetCreate(const std::string& name) {
  if (!patterns::Matches(fleet::NameRe(), name))
    throw ValidationError("invalid_server_name", "--name must be 2-40 lowercase letters, digits or inner hyphens");
  std::string code = fleet::newEnrolCode();
  store::Db db = openFleetDb();
  fleet::Created c = fleet::createServer(db, name, code, store::Now(), fleetAudit());
  PrintSuccess("server", {json{{"id", c.id}, {"name", c.name}, {"enrol_code", c.code}}},
               "server " + text::Quote(name) + " declared — enrolment code: " + c.code + " (valid 24 h, shown once)");
}

Action defineFleetCreate(FlagSet& flags) {
  auto name = std::make_shared<std::string>();
  flags.option("--name", *name, "server name (used in the SSH login <operator>-<server>)");
  return [name] { runFleetCreate(*name); };
}

}  // namespace

extern const Node fleetCreateCommand{"create", "Declare a server and print its one-time enrolment code (shown once)", defineFleetCreate};

}  // namespace cmd
