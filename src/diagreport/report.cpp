#include <sys/stat.h>

#include <fmt/format.h>

#include <fstream>
#include <sstream>

#include "core/text/text.hpp"
#include "diagreport/diagreport.hpp"
#include "diagreport/section.hpp"

namespace diagreport {

using namespace std::chrono_literals;

const std::vector<DebugUnit>& debugUnits() {
  static const std::vector<DebugUnit> units = {
      {"tavrion-broker", true}, {"tavrion-admin-fpm", true}, {"tavrion-api-fpm", true}, {"nginx", true},
      {"mariadb", true},        {"fail2ban", false},         {"cron", false},           {"ssh", false},
  };
  return units;
}

std::string lastLine(std::string_view t) {
  t = text::TrimSpace(t);
  auto nl = t.rfind('\n');
  return std::string(nl == std::string_view::npos ? t : t.substr(nl + 1));
}

void addSection(Report& r, std::string title, std::string body) {
  while (!body.empty() && body.back() == '\n') body.pop_back();
  r.Add(std::move(title), std::move(body));
}

std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return "";
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

namespace {

std::string trimmed(const std::string& s) { return std::string(text::TrimSpace(s)); }

std::string firstLine(const std::string& s) { return s.substr(0, s.find('\n')); }

std::string toolchain() {
#if defined(__x86_64__)
  const char* arch = "amd64";
#elif defined(__aarch64__)
  const char* arch = "arm64";
#else
  const char* arch = "unknown";
#endif
  return std::string("toolchain: g++ ") + __VERSION__ + " linux/" + arch;
}

std::string words(const std::string& s, const char* sep) {
  std::istringstream in(s);
  std::string w, out;
  while (in >> w) out += (out.empty() ? "" : sep) + w;
  return out;
}

void collectSystem(Report& r, const Host& h) {
  auto run = [&](std::chrono::milliseconds t, const char* name, std::vector<std::string> args) {
    return diag::Run(t, name, args, h.Run);
  };
  std::string b;
  b += run(3s, "sh", {"-c", ". /etc/os-release 2>/dev/null; echo \"os: $PRETTY_NAME\""}) + "\n";
  b += "kernel: " + trimmed(run(3s, "uname", {"-srm"})) + "\n";
  b += toolchain() + "\n";
  b += "virtualization: " + firstLine(run(3s, "systemd-detect-virt", {})) + "\n";
  b += "uptime: " + trimmed(run(3s, "uptime", {"-p"})) + "\n";
  b += "timezone / clock sync: " +
       words(run(3s, "timedatectl", {"show", "-p", "Timezone", "-p", "NTPSynchronized", "--value"}), " / ") + "\n";
  b += "\nmemory (MiB):\n" + run(3s, "free", {"-m"}) + "\n";
  b += "\ndisk:\n" + run(5s, "df", {"-hT", "-x", "tmpfs", "-x", "devtmpfs", "-x", "overlay"}) + "\n";
  b += "\ninodes:\n" + run(5s, "df", {"-i", "-x", "tmpfs", "-x", "devtmpfs", "-x", "overlay"});
  addSection(r, "System", b);
}

void collectTavrion(Report& r, const Host& h) {
  std::string b = "version: " + h.Version + "\nroot: " + h.InstallTree + "\nbinary: " + diag::ModeOf(h.Binary);
  if (h.RootStatus) {
    try {
      rootaccess::Status s = h.RootStatus();
      b += fmt::format("\nroot ssh: PermitRootLogin={} PasswordAuthentication={}, {} authorized keys ({} seen in use)",
                       s.PermitRootLogin, s.PasswordAuth, s.KeyCount, s.UsedKeyCount);
      if (s.PasswordLoginEnabled)
        r.Find("WARN", "root can log in over SSH with a password",
               "forbid it from the Server access page once a root SSH key works");
    } catch (const std::exception&) {
    }
  }
  addSection(r, "Tavrion", b);
}

void collectUpdates(Report& r, const Host& h) {
  std::string log = h.InstallTree + "/logs/update.log";
  struct stat st;
  // A link or a FIFO in the journal's place is there, and Tail says why it
  // is not read.
  std::string b = ::lstat(log.c_str(), &st) != 0
                      ? "(no update recorded yet: the journal starts with the first update made by a version that "
                        "writes it)"
                      : diag::Tail(log, 15);
  std::string last = lastLine(b);
  if (last.find(" FAILED ") != std::string::npos) r.Find("ERROR", "the last update failed", last);
  addSection(r, "Updates (last lines of update.log)", b);
}

std::vector<std::string> collectServices(Report& r, const Host& h) {
  std::vector<std::string> present;
  std::string b = fmt::format("{:<25} {:<16} {:<8} {:<9} {}", "unit", "state", "result", "restarts", "since");
  for (const auto& du : debugUnits()) {
    diag::Unit u = diag::UnitInfo(du.name, h.Run);
    if (u.Load.empty() || u.Load == "not-found") continue;
    present.push_back(du.name);
    b += "\n" + fmt::format("{:<25} {:<16} {:<8} {:<9} {}", u.Name, u.Active + "/" + u.Sub, u.Result, u.Restarts,
                            u.EnteredAt);
    if (u.Active != "active" && u.UnitFile != "disabled")
      r.Find(du.required ? "ERROR" : "WARN", fmt::format("{} is {} ({})", u.Name, u.Active, u.Sub),
             "result: " + u.Result);
    if (u.Restarts > 2) r.Find("WARN", fmt::format("{} restarted {} times", u.Name, u.Restarts));
  }
  std::string failed = diag::Run(5s, "systemctl", {"--failed", "--no-legend", "--plain"}, h.Run);
  b += "\n\nfailed units:\n" + failed;
  std::string t = trimmed(failed);
  if (!t.empty() && t.front() != '(') r.Find("WARN", "systemd reports failed units", failed);
  addSection(r, "Services", b);
  return present;
}

void collectSSHAndSockets(Report& r, const Host& h) {
  std::string b =
      "sshd effective (root-related):\n" +
      diag::Run(5s, "sh",
                {"-c", "sshd -T 2>&1 | grep -E '^(permitrootlogin|passwordauthentication|pubkeyauthentication|port) '"},
                h.Run) +
      "\n\nlistening sockets:\n" + diag::Run(5s, "ss", {"-tlnH"}, h.Run);
  addSection(r, "Configuration tests", b);
}

void collectJournals(Report& r, const std::vector<std::string>& units, int lines, const Host& h) {
  std::string b;
  for (const auto& u : units) {
    b += "--- journalctl -u " + u + " (warnings and above)\n";
    b += diag::Run(8s, "journalctl",
                   {"-u", u, "-p", "warning", "-n", std::to_string(lines), "--no-pager", "-o", "short-iso"}, h.Run) +
         "\n";
  }
  std::string oom = diag::Run(
      8s, "journalctl", {"-k", "--since", "7 days ago", "--no-pager", "-g", "Out of memory|oom-kill"}, h.Run);
  b += "--- kernel: out-of-memory events (7 days)\n" + oom;
  if (oom.find("Out of memory") != std::string::npos || oom.find("oom-kill") != std::string::npos)
    r.Find("WARN", "the kernel killed processes for lack of memory in the last 7 days");
  addSection(r, "Journals", b);
}

}  // namespace

void checkResources(Report& r, const Host& h) {
  for (const std::string& path : {std::string("/"), h.InstallTree}) {
    diag::Usage u = diag::DiskUse(path, h.StatFS);
    if (!u.OK) continue;
    if (u.Blocks >= 97 || u.Inodes >= 97)
      r.Find("ERROR", fmt::format("the disk of {} is almost full ({}% blocks, {}% inodes)", path, u.Blocks, u.Inodes));
    else if (u.Blocks >= 90 || u.Inodes >= 90)
      r.Find("WARN", fmt::format("the disk of {} is filling up ({}% blocks, {}% inodes)", path, u.Blocks, u.Inodes));
  }
  std::ifstream in(h.Meminfo);
  std::string line;
  long long total = 0, avail = 0;
  while (std::getline(in, line)) {
    std::istringstream ls(line);
    std::string word;
    long long n = 0;
    if (!(ls >> word >> n)) continue;
    if (word == "MemTotal:") total = n;
    else if (word == "MemAvailable:") avail = n;
  }
  if (total > 0 && avail * 100 / total < 8)
    r.Find("WARN", fmt::format("little memory available ({}%)", avail * 100 / total));
}

void collectReport(Report& r, diag::Scrubber& sc, int lines, const Host& h) {
  std::string host = trimmed(readFile(h.HostnamePath));
  if (!host.empty()) sc.Add("HOST", {host});
  registerProductIdentifiers(sc, h);
  collectSystem(r, h);
  checkResources(r, h);
  collectTavrion(r, h);
  collectUpdates(r, h);
  std::vector<std::string> present = collectServices(r, h);
  collectProductReport(r, sc, lines, h);
  collectSSHAndSockets(r, h);
  collectJournals(r, present, lines, h);
}

}  // namespace diagreport
