#include "cmd/commands.hpp"

namespace cmd {

extern const Node serverInfoCommand, serverPackagesCommand, serverAptUpdateCommand, serverRebootCommand,
    serverSetHostnameCommand, serverTLSInfoCommand;

namespace {
const Node* const serverChildren[] = {&serverInfoCommand, &serverPackagesCommand, &serverAptUpdateCommand,
                                &serverRebootCommand, &serverSetHostnameCommand, &serverTLSInfoCommand};
}  // namespace

const Node serverGroup{
    "server",
    "Server-wide actions (reboot, hostname, vitals) \xe2\x80\x94 admin panel only, never exposed over the API",
    nullptr,
    serverChildren,
    false,
    adminApp};

}  // namespace cmd
