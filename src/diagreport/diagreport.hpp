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

#include "diagreport/diag.hpp"
#include "core/proc/host.hpp"
#include "rootaccess/rootaccess.hpp"
#include "store/store.hpp"

namespace diagreport {

// The report: its findings and sections, rendered under its heading and
// scrubbed as a whole.
struct Finding {
  std::string Level, Title, Detail;
};
struct Section {
  std::string Title, Body;
};

struct Report {
  std::string Product, Version;
  std::vector<Finding> Findings;
  std::vector<Section> Sections;
  void Add(std::string title, std::string body) { Sections.push_back({std::move(title), std::move(body)}); }
  void Find(std::string level, std::string title, std::string detail = "") {
    Findings.push_back({std::move(level), std::move(title), std::move(detail)});
  }
  int Count(std::string_view level) const;
  std::string Render(diag::Scrubber& sc,
                     std::chrono::system_clock::time_point now = std::chrono::system_clock::now()) const;
};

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

void collectReport(Report& r, diag::Scrubber& sc, int lines, const Host& h);
void checkResources(Report& r, const Host& h);
// The text trimmed of blanks, then its part after the last line feed.
std::string lastLine(std::string_view text);

// The product's own part.
void registerProductIdentifiers(diag::Scrubber& sc, const Host& h);
void collectProductReport(Report& r, diag::Scrubber& sc, int lines, const Host& h);
void collectData(Report& r, const Host& h);
void collectProcesses(Report& r, const Host& h);
void collectPermissions(Report& r, const Host& h);
void collectConfigTests(Report& r, const Host& h);
void collectLogs(Report& r, int lines, const Host& h);

}  // namespace diagreport
