#include "cmd/commands.hpp"
#include "cmd/frame.hpp"
#include "cmd/server.hpp"

namespace cmd {

void serverInfo(const sysinfo::Host& host, const panelhost::Paths& panel) {
  sysinfo::Collected c = sysinfo::Collect(host);
  if (!c.error.empty()) throw AppError("system_error", "sysinfo_failed", c.error);
  const sysinfo::Info& in = c.info;
  // Neither is worth failing the vitals for.
  std::string panelName;
  try {
    panelName = panelhost::currentPanelHostname(panel);
  } catch (const std::exception&) {
  }
  bool acme = false;
  try {
    acme = panelhost::isACMECert(panel);
  } catch (const std::exception&) {
  }
  json item = {
      {"hostname", in.Hostname},
      {"panel_hostname", panelName},
      {"tls_mode", acme ? "acme" : "self-signed"},
      {"ip", in.IP},
      {"ipv6", in.IPv6},
      {"os", in.OS},
      {"kernel", in.Kernel},
      {"architecture", in.Architecture},
      {"platform", in.Platform},
      {"cpu_model", in.CPUModel},
      {"cpu_cores", in.CPUCores},
      {"server_time", in.ServerTime},
      {"uptime_seconds", in.UptimeSeconds},
      {"load_avg_1", in.LoadAvg1},
      {"load_avg_5", in.LoadAvg5},
      {"load_avg_15", in.LoadAvg15},
      {"cpu_percent", in.CPUPercent},
      {"mem_total_bytes", in.MemTotalBytes},
      {"mem_used_bytes", in.MemUsedBytes},
      {"disk_total_bytes", in.DiskTotalBytes},
      {"disk_used_bytes", in.DiskUsedBytes},
      {"product_version", std::string(Version)},
  };
  PrintSuccess("server", {item}, "");
}

namespace {

Action defineServerInfo(FlagSet&) {
  return [] { serverInfo(sysinfo::DefaultHost(), panelhost::DefaultPaths()); };
}

}  // namespace

extern const Node serverInfoCommand{"info", "Show the server's vitals: names, system, CPU, memory, disk and uptime",
                                    defineServerInfo};

}  // namespace cmd
