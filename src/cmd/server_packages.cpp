#include "cmd/commands.hpp"
#include "cmd/frame.hpp"
#include "cmd/server.hpp"
#include "core/text/text.hpp"
#include "syspackages/syspackages.hpp"

namespace cmd {

void serverPackages(const proc::Runner& run) {
  auto pkgs = syspackages::Report(syspackages::systemPackagesShown(), run);
  std::vector<json> items;
  std::string lines;
  for (const auto& p : pkgs) {
    items.push_back(
        json{{"name", p.Name}, {"installed", p.Installed}, {"candidate", p.Candidate}, {"upgradable", p.Upgradable}});
    if (!lines.empty()) lines += '\n';
    lines += p.Name + "\t" + p.Installed;
    if (p.Upgradable) lines += " -> " + p.Candidate;
  }
  PrintSuccess("packages", items, lines);
}

// The index refresh and the reboot open no database connection and write no
// journal row: their answer never waits on a database server that takes the
// connection and then says nothing, and the reboot's timer runs from the
// moment systemd-run sets it.
void serverAptUpdate(const proc::Runner& run) {
  try {
    syspackages::Refresh(run);
  } catch (const std::exception& e) {
    throw AppError("system_error", "apt_update_failed", e.what());
  }
  PrintSuccess("server", {json::object()}, "APT package index refreshed");
}

void serverReboot(const proc::Runner& run) {
  // The service manager fires the reboot a few seconds on, in a unit of its
  // own: this process answers and ends first, and its end cancels nothing.
  proc::Call c;
  c.program = "systemd-run";
  c.args = {"--unit=tavrion-reboot", "--on-active=5s", "systemctl", "reboot"};
  c.timeout = std::chrono::seconds(30);
  c.cap = 1 << 20;
  proc::Ran r = run(c);
  if (!r.ok()) throw AppError("system_error", "reboot_failed", std::string(text::TrimSpace(r.out)));
  PrintSuccess("server", {json{{"rebooting_in_seconds", 5}}}, "the server reboots in 5 seconds");
}

namespace {

Action definePackages(FlagSet&) {
  return [] { serverPackages(proc::RunHost); };
}
Action defineAptUpdate(FlagSet&) {
  return [] { serverAptUpdate(proc::RunHost); };
}
Action defineReboot(FlagSet&) {
  return [] { serverReboot(proc::RunHost); };
}

}  // namespace

extern const Node serverPackagesCommand{"packages", "Installed and available versions of the system packages the panel uses",
                                        definePackages};
extern const Node serverAptUpdateCommand{"aptUpdate", "Refresh the APT package index (installs nothing)", defineAptUpdate};
extern const Node serverRebootCommand{"reboot", "Reboot the server 5 seconds after answering", defineReboot};

}  // namespace cmd
