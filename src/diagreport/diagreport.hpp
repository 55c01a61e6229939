// The diagnostic report of the panel host: the system's and the product's
// state, the update journal, the services, the product's own checks, the
// SSH and socket configuration and the journals, with the automatic checks'
// findings. It looks at the fixed install tree, changes nothing, and never
// fails: each problem becomes a line or a finding.
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "core/diag/diag.hpp"
#include "core/proc/host.hpp"
#include "rootaccess/rootaccess.hpp"
#include "store/store.hpp"

namespace diagreport {

// Everything the report reads from the host, each with this host's default;
// tests give a temporary tree and a fake runner.
struct Host {
  std::string InstallTree = "/quillbar/tavrion";
  std::string RunDir = "/run/tavrion";
  std::string Binary = "/usr/local/bin/tavrion";
  std::string ProcRoot = "/proc";
  std::string Meminfo = "/proc/meminfo";
  std::string HostnamePath = "/proc/sys/kernel/hostname";
  std::string PHPPools = "/etc/php/*/fpm-tavrion-*/php-fpm.conf";
  std::string NginxErrorLog = "/var/log/nginx/error.log";
  // The broker's applications, each with a socket of its own.
  std::vector<std::string> BrokerApps;
  std::string Version;
  proc::Runner Run = proc::RunHost;
  diag::StatFS StatFS;  // empty: the system's
  // The domain the panels are served at; throws when it cannot be read.
  std::function<std::string()> PanelHostname;
  // Opens the panel's database; throws when it cannot.
  std::function<store::Db()> OpenDB;
  // Root's SSH access; throws when it cannot be read.
  std::function<rootaccess::Status()> RootStatus;
};

struct DebugUnit {
  std::string name;
  bool required;
};
// Built on first use, as the other tables: nothing is built at start-up.
const std::vector<DebugUnit>& debugUnits();

struct DebugApp {
  std::string name, account;
};
const std::vector<DebugApp>& debugApps();

void collectReport(diag::Report& r, diag::Scrubber& sc, int lines, const Host& h);
void checkResources(diag::Report& r, const Host& h);
// The text trimmed of blanks, then its part after the last line feed.
std::string lastLine(std::string_view text);

// The product's own part.
void registerProductIdentifiers(diag::Scrubber& sc, const Host& h);
void collectProductReport(diag::Report& r, diag::Scrubber& sc, int lines, const Host& h);
void collectData(diag::Report& r, const Host& h);
void collectProcesses(diag::Report& r, const Host& h);
void collectPermissions(diag::Report& r, const Host& h);
void collectConfigTests(diag::Report& r, const Host& h);
void collectLogs(diag::Report& r, int lines, const Host& h);

}  // namespace diagreport
