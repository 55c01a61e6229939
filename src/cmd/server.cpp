#include "cmd/commands.hpp"

namespace cmd {

extern const Node serverInfoCommand, serverPackagesCommand, serverAptUpdateCommand, serverRebootCommand,
    serverSetHostnameCommand, serverTLSInfoCommand;

namespace {
const Node* const children[] = {&serverInfoCommand, &serverPackagesCommand, &serverAptUpdateCommand,
                                &serverRebootCommand, &serverSetHostnameCommand, &serverTLSInfoCommand};
}  // namespace

const Node serverGroup{
    "server",
    "Server-wide actions (reboot, hostname, vitals) \xe2\x80\x94 admin panel only, never exposed over the API",
    nullptr,
    children,
    false,
    adminApp};

}  // namespace cmd
