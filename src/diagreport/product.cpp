#include <glob.h>
#include <sys/stat.h>

#include <fmt/format.h>

#include <algorithm>
#include <filesystem>

#include "core/text/text.hpp"
#include "diagreport/diagreport.hpp"
#include "diagreport/section.hpp"

namespace diagreport {

using namespace std::chrono_literals;

const std::vector<DebugApp>& debugApps() {
  static const std::vector<DebugApp> apps = {{"admin", "tavrion-admin"}, {"api", "tavrion-api"}};
  return apps;
}

namespace {

std::string lower(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return s;
}

bool contains(const std::string& s, std::string_view part) { return s.find(part) != std::string::npos; }

// The real user id: the first field of "Uid"; "-" when absent.
std::string realUID(const std::map<std::string, std::string>& st) {
  auto it = st.find("Uid");
  if (it == st.end() || it->second.empty()) return "-";
  std::string v = it->second;
  return v.substr(0, v.find_first_of(" \t"));
}

std::string field(const std::map<std::string, std::string>& st, const std::string& key) {
  auto it = st.find(key);
  return it == st.end() ? "" : it->second;
}

}  // namespace

void registerProductIdentifiers(diag::Scrubber& sc, const Host& h) {
  if (h.PanelHostname) {
    try {
      sc.Add("DOMAIN", {h.PanelHostname()});
    } catch (const std::exception&) {
    }
  }
  if (!h.OpenDB) return;
  try {
    store::Db db = h.OpenDB();
    // Names that are everywhere in the report's own text are not masked:
    // replacing them would garble the report and hide nothing.
    static const char* const common[] = {"admin", "api", "root", "tavrion", "user"};
    for (auto [sql, kind] : {std::pair{"SELECT username FROM users", "USER"}, {"SELECT email FROM users", "EMAIL"}}) {
      try {
        std::vector<std::string> values;
        for (const auto& row : db.Query(sql)) {
          if (row.IsNull(0)) continue;
          std::string v = row.Str(std::size_t{0});
          if (std::find(std::begin(common), std::end(common), lower(v)) != std::end(common)) continue;
          values.push_back(v);
        }
        sc.Add(kind, values);
      } catch (const std::exception&) {
      }
    }
  } catch (const std::exception&) {
  }
}

void collectData(Report& r, const Host& h) {
  std::string b;
  std::optional<store::Db> db;
  try {
    if (!h.OpenDB) throw std::runtime_error("no database configured");
    db.emplace(h.OpenDB());
  } catch (const std::exception& e) {
    r.Find("ERROR", "the panel's database cannot be opened", e.what());
    b += "database: cannot open (" + std::string(e.what()) + ")\n";
  }
  if (db) {
    bool answers = true;
    try {
      db->QueryRow("SELECT 1");
    } catch (const std::exception& e) {
      answers = false;
      r.Find("ERROR", "the panel's database does not answer", e.what());
      b += "database: does not answer\n";
    }
    if (answers) {
      try {
        auto row = db->QueryRow("SELECT COALESCE(MAX(version), '') FROM schema_migrations");
        b += "schema version: " + (row ? row->Str(std::size_t{0}) : std::string()) + "\n";
      } catch (const std::exception&) {
      }
      // Table names from this fixed list only.
      for (const char* table : {"users", "audit_log"}) {
        try {
          auto row = db->QueryRow(std::string("SELECT COUNT(*) FROM ") + table);
          b += std::string(table) + ": " + std::to_string(row ? row->Int(0) : 0) + "\n";
        } catch (const std::exception&) {
        }
      }
    }
  }
  if (h.PanelHostname) {
    try {
      b += "panel host name: " + h.PanelHostname() + "\n";
    } catch (const std::exception&) {
    }
  }
  if (db) db->Close();
  addSection(r, "Tavrion data", b);
}

void collectProcesses(Report& r, const Host& h) {
  std::string b;
  diag::Unit broker = diag::UnitInfo("tavrion-broker", h.Run);
  if (broker.Active == "active") {
    auto st = diag::ProcStatus(broker.MainPID, h.ProcRoot);
    std::string umask = field(st, "Umask");
    b += fmt::format("tavrion-broker pid {}: Umask={} NoNewPrivs={} Uid={}\n", broker.MainPID, umask,
                     field(st, "NoNewPrivs"), realUID(st));
    if (!umask.empty() && umask != "0022")
      r.Find("WARN", "the broker runs with umask " + umask,
             "everything it launches (an update!) inherits it: files may be written unreadable by the PHP pools");
  }
  for (const auto& app : debugApps()) {
    diag::Unit u = diag::UnitInfo("tavrion-" + app.name + "-fpm", h.Run);
    if (u.MainPID == 0) continue;
    auto st = diag::ProcStatus(u.MainPID, h.ProcRoot);
    b += fmt::format("tavrion-{}-fpm master pid {}: uid={} NoNewPrivs={} Umask={}\n", app.name, u.MainPID,
                     realUID(st), field(st, "NoNewPrivs"), field(st, "Umask"));
  }
  addSection(r, "Processes", b);
}

void collectPermissions(Report& r, const Host& h) {
  const std::string& root = h.InstallTree;
  std::string conf = root + "/config/tavrion.conf";
  std::string b;
  for (const std::string& p : {root, root + "/config", conf, root + "/webapp", root + "/logs", h.RunDir, h.Binary})
    b += diag::ModeOf(p) + "\n";
  for (const auto& app : debugApps()) {
    if (std::find(h.BrokerApps.begin(), h.BrokerApps.end(), app.name) == h.BrokerApps.end()) continue;
    std::string sock = h.RunDir + "/" + app.name + ".sock";
    b += diag::ModeOf(sock) + "\n";
    struct stat st;
    if (::lstat(sock.c_str(), &st) != 0)
      r.Find("ERROR", "the broker socket of the " + app.name + " panel is missing",
             sock + ": the panel answers \"broker not reachable\"");
  }
  struct stat st;
  if (::stat(conf.c_str(), &st) == 0 && (st.st_mode & 077) != 0)
    r.Find("WARN", fmt::format("{} is readable by other users (mode {:04o})", conf, st.st_mode & 07777),
           "it holds secrets: it must be 0600 root");
  diag::Tree tree =
      diag::WalkModes(root + "/webapp", [](const std::string&, const std::string& name) { return name == "sessions"; });
  b += fmt::format("\npanels' code ({} files), by mode and owner:\n", tree.Files);
  std::string hist = diag::FormatHistogram(tree.Histogram);
  if (!hist.empty()) b += hist + "\n";
  if (tree.UnreadableCount > 0) {
    std::string examples;
    for (const auto& l : tree.Unreadable) examples += (examples.empty() ? "" : "\n") + l;
    r.Find("ERROR",
           fmt::format("{} files or folders of the panels' code are not readable by the PHP pools", tree.UnreadableCount),
           "PHP-FPM then answers a blank \"Access denied.\" page. Examples:\n" + examples);
  }
  b += "\ncan each pool's account open its entry point?\n";
  for (const auto& app : debugApps()) {
    std::string entry = root + "/webapp/" + app.name + "/public/index.php";
    if (::stat(entry.c_str(), &st) != 0) continue;
    std::string out = diag::Run(5s, "runuser", {"-u", app.account, "--", "test", "-r", entry}, h.Run);
    b += fmt::format("{} ({}): {}\n", app.name, app.account, out.empty() ? "true" : "false");
    if (!out.empty())
      r.Find("ERROR", fmt::format("the {} pool's account {} cannot read {}", app.name, app.account, entry), out);
  }
  addSection(r, "Permissions", b);
}

void collectConfigTests(Report& r, const Host& h) {
  auto judge = [&](const std::string& out, const std::string& title) {
    if (contains(out, "test is successful")) return;
    r.Find(contains(out, "Permission denied") ? "INFO" : "ERROR", title, out);
  };
  std::string nginx = diag::Run(10s, "nginx", {"-t"}, h.Run);
  std::string b = "nginx -t:\n" + nginx + "\n";
  judge(nginx, "nginx configuration test fails");
  glob_t g{};
  if (::glob(h.PHPPools.c_str(), 0, nullptr, &g) == 0) {
    for (std::size_t i = 0; i < g.gl_pathc; i++) {
      std::filesystem::path file = g.gl_pathv[i];
      std::string pool = file.parent_path().filename().string();
      std::string version = file.parent_path().parent_path().filename().string();
      std::string out =
          diag::Run(10s, "/usr/sbin/php-fpm" + version, {"-t", "--fpm-config", file.string()}, h.Run);
      b += fmt::format("\nphp-fpm{} -t ({}):\n{}\n", version, pool, out);
      judge(out, "php-fpm configuration test fails for " + pool);
    }
  }
  ::globfree(&g);
  addSection(r, "Tavrion configuration tests", b);
}

void collectLogs(Report& r, int lines, const Host& h) {
  static const char* const files[] = {"admin-php-error.log", "api-php-error.log", "admin-fpm.log",
                                      "api-fpm.log",         "admin-auth.log",    "api-auth.log",
                                      "user-auth.log",       "user-php-error.log", "user-fpm.log"};
  std::string b;
  for (const char* f : files) {
    std::string name = f;
    std::string tail = diag::Tail(h.InstallTree + "/logs/" + name, lines);
    b += "--- " + name + "\n" + tail + "\n";
    if (name.ends_with("php-error.log") && contains(tail, "Permission denied"))
      r.Find("WARN", "recent \"Permission denied\" errors in " + name,
             "a pool cannot read or write something: check ownership and open_basedir");
  }
  b += "--- nginx error.log\n" + diag::Tail(h.NginxErrorLog, lines);
  addSection(r, "Tavrion logs", b);
}

void collectProductReport(Report& r, diag::Scrubber&, int lines, const Host& h) {
  collectData(r, h);
  collectProcesses(r, h);
  collectPermissions(r, h);
  collectConfigTests(r, h);
  collectLogs(r, lines, h);
}

}  // namespace diagreport
