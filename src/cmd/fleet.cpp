#include "cmd/commands.hpp"

namespace cmd {

extern const Node fleetCreateCommand;
extern const Node fleetDeleteCommand;
extern const Node fleetListCommand;
extern const Node fleetTagCommand;
extern const Node fleetMaintenanceCommand;
extern const Node fleetActionRequestCommand;
extern const Node fleetActionListCommand;
extern const Node fleetMetricsCommand;
extern const Node fleetForecastCommand;
extern const Node fleetReportCommand;
extern const Node fleetCertificatesCommand;
extern const Node fleetActionScheduleCommand;
extern const Node fleetScheduleListCommand;
extern const Node fleetScheduleCancelCommand;
extern const Node fleetScheduleRunCommand;
extern const Node fleetPruneCommand;

namespace {
const Node* const fleetChildren[] = {&fleetCreateCommand,      &fleetDeleteCommand,        &fleetListCommand,
                                &fleetTagCommand,         &fleetMaintenanceCommand,   &fleetActionRequestCommand,
                                &fleetActionListCommand,   &fleetMetricsCommand,       &fleetForecastCommand,
                                &fleetReportCommand,        &fleetCertificatesCommand,
                                &fleetActionScheduleCommand, &fleetScheduleListCommand, &fleetScheduleCancelCommand,
                                &fleetScheduleRunCommand,   &fleetPruneCommand};
}  // namespace

const Node fleetGroup{"fleet", "Manage the servers of the fleet (enrolment, tags, state)", nullptr, fleetChildren, false,
                      adminApp};

}  // namespace cmd
