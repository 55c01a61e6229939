// The `server` commands over explicit host seams, for the tests; the
// commands themselves pass the real host.
#pragma once

#include <string>

#include "core/proc/host.hpp"
#include "panelhost/panelhost.hpp"
#include "sysinfo/sysinfo.hpp"

namespace cmd {

void serverInfo(const sysinfo::Host& host, const panelhost::Paths& panel);
void serverPackages(const proc::Runner& run);
void serverAptUpdate(const proc::Runner& run);
void serverReboot(const proc::Runner& run);
void serverSetHostname(const panelhost::Paths& paths, const proc::Runner& run, const std::string& hostname);
void serverTLSInfo(const std::string& certPath);

}  // namespace cmd
