// The writers of this host's files, each run cut at every place between two
// of its steps, then the next ordinary run: the move of the host name (the
// nginx sites, the panel certificate and key, the Linux host name files),
// the cron file, root's managed keys and its other lines, the sshd drop-in
// and the login banner. After the cut the host holds the old state, the new
// one, or (killed in a change of several files) the backup that the next
// run finds where only root reads it; after the next run it is whole, with
// no temporary file, no copy of the key and no process left.
//
// The runs share a private host (../shared_host.hpp) whose peers are the
// real ones where they run here: nginx -t, sshd -t and -T, openssl,
// hostname; cron's own reading of a replacement's temporary is the cron
// peer test's.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <optional>
#include <set>
#include <sstream>
#include <type_traits>

#include "../shared_host.hpp"
#include "core/text/text.hpp"
#include "cuts.hpp"
#include "panelcron/panelcron.hpp"
#include "panelhost/panelhost.hpp"
#include "schema_fixture.hpp"
#include "sshkeys/sshkeys.hpp"
#include "store/store.hpp"

namespace host_cuts {

namespace fs = std::filesystem;
using shared_host::SharedHost;
using shared_host::writeFile;
using testing_support::ReadFile;
using testing_support::TempDir;

const std::string tls = "/quillbar/tavrion/tls";
const std::string sites = "/etc/nginx/sites-available/";
const std::string oldName = "old.example.com", newName = "new.example.com";

std::string adminSite(const std::string& name) {
  return "server {\n    listen 127.0.0.1:18443 ssl;\n    server_name " + name + ";\n    ssl_certificate " + tls +
         "/cert.pem;\n    ssl_certificate_key " + tls + "/key.pem;\n    location / { return 204; }\n}\n"
         "server {\n\tlisten 127.0.0.1:18080;\n\tserver_name   " + name +
         ";\n\treturn 301 https://$host$request_uri;\n}\n";
}
std::string apiSite(const std::string& name) {
  return "server {\n  listen 127.0.0.1:18444 ssl;\n  server_name " + name + ";\n  ssl_certificate " + tls +
         "/cert.pem;\n  ssl_certificate_key " + tls + "/key.pem;\n  location / { return 204; }\n}\n";
}
const std::string dropInOld = "PermitRootLogin yes\n";
const std::string dropInNew =
    "# Managed by Quillbar (server access page) \xe2\x80\x94 do not edit by hand.\nPermitRootLogin prohibit-password\n";

std::string keyOf(const proc::Result& r) {
  try {
    text::json env = testing_support::Envelope(r);
    if (env.contains("errors")) return env["errors"]["key"].get<std::string>();
    return "";
  } catch (const std::exception&) {
    return "(no envelope: " + r.out + r.err + ")";
  }
}

std::string names(const std::vector<std::string>& v) {
  std::string s;
  for (const auto& n : v) s += n + " ";
  return s;
}

class HostCuts : public ::testing::Test {
 public:
  static void SetUpTestSuite() {
    database = new testing_support::TestDatabase("host_cuts");
    testing_support::ApplySchema();
  }
  static void TearDownTestSuite() {
    delete database;
    database = nullptr;
  }

  void SetUp() override {
    CUTS_REQUIRE_CUT_POINTS();
    if (::geteuid() != 0) GTEST_SKIP() << "needs root for the private host";
    cuts::AdoptOrphans();
    db.emplace(store::Open());
    host.emplace(dir);
    if (!host->ready()) GTEST_SKIP() << "no private namespaces here (unshare, overlay, nsenter)";
    // Every run that may set the host name is in the private host's UTS
    // namespace, never this machine's.
    ASSERT_NE(fs::read_symlink(host->ns("uts")), fs::read_symlink("/proc/self/ns/uts"));
    fs::create_directories(dir.file("tmp"));
  }
  void TearDown() override {
    if (host) {
      EXPECT_EQ(names(cuts::Leftovers({host->pid()})), "");
    }
  }

  // A program on the private host.
  proc::Result on(std::vector<std::string> argv) {
    auto all = host->enter();
    all.insert(all.end(), argv.begin(), argv.end());
    return shared_host::runProgram(all);
  }
  std::vector<std::string> env() const { return {"TMPDIR=" + dir.file("tmp")}; }
  // An ordinary run of the program on the private host: as a cut one, but
  // with no place armed.
  proc::Result run(std::vector<std::string> args) {
    proc::Spec s;
    s.argv = host->enter();
    s.argv.push_back(testing_support::TavrionBin());
    s.argv.insert(s.argv.end(), args.begin(), args.end());
    s.argv.push_back("--output=json");
    s.timeout = std::chrono::seconds(60 * testing_support::Slowdown);
    std::vector<std::string> e;
    for (char** p = environ; *p; ++p)
      if (std::string(*p).rfind("TMPDIR=", 0) != 0) e.emplace_back(*p);
    for (const auto& x : env()) e.push_back(x);
    s.env = e;
    return proc::Run(s);
  }
  cuts::Cut cutAt(std::vector<std::string> args, const std::string& place, const cuts::Signal& sig) {
    args.push_back("--output=json");
    return cuts::RunCut(args, place, sig, dir.file("mark"), "", env(), host->enter());
  }
  std::string in(const std::string& path) const { return host->inside(path); }

  // Every name in the folder (as this process reaches it), but `expected`.
  static std::string extra(const std::string& folder, const std::set<std::string>& expected) {
    std::string out;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(folder, ec))
      if (!expected.count(e.path().filename())) out += folder + "/" + e.path().filename().string() + " ";
    return out;
  }

  TempDir dir;
  std::optional<store::Db> db;
  std::optional<SharedHost> host;
  static inline testing_support::TestDatabase* database = nullptr;
};

// A table's row: the command, cut at a place by each signal; what the cut
// must have left; the next ordinary run and what it must leave.
template <typename F>
struct Row {
  using Fixture = F;
  const char* what;
  std::vector<std::string> args;
  std::string place;
  std::vector<cuts::Signal> signals;
  std::function<void(Fixture&)> before;
  // Empty when right.
  std::function<std::string(Fixture&, const cuts::Signal&, const proc::Result&)> afterCut;
  std::vector<std::string> next;
  // When set, the next run by the signal of the cut.
  std::function<std::vector<std::string>(const cuts::Signal&)> nextFor;
  std::function<std::string(Fixture&, const cuts::Signal&, const proc::Result&)> afterNext;
};

template <typename Fixture>
void runTable(Fixture& t, const std::vector<Row<Fixture>>& rows) {
  for (const auto& row : rows)
    for (const auto& sig : row.signals) {
      SCOPED_TRACE(std::string(row.what) + " at " + row.place + ":" + sig.name);
      row.before(t);
      if (::testing::Test::HasFatalFailure()) return;
      cuts::Cut c = t.cutAt(row.args, row.place, sig);
      cuts::ExpectCut(c, row.place, sig);
      EXPECT_EQ(row.afterCut(t, sig, c.run), "") << c.run.out << c.run.err;
      proc::Result next = t.run(row.nextFor ? row.nextFor(sig) : row.next);
      EXPECT_EQ(row.afterNext(t, sig, next), "") << next.out << next.err;
      EXPECT_EQ(names(cuts::Leftovers({t.host->pid()})), "");
    }
}

// ---------------------------------------------------------------------------
// The move of the host name.

class HostNameCuts : public HostCuts {
 public:
  void SetUp() override {
    HostCuts::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    if (::access("/usr/sbin/nginx", X_OK) != 0 || proc::LookPath("openssl").empty())
      GTEST_SKIP() << "needs nginx and openssl";
    // The certificate of the old name, made once.
    static TempDir madeDir;
    static TempDir* made = [] {
      auto* d = &madeDir;
      auto r = shared_host::runProgram({"/usr/bin/openssl", "req", "-x509", "-nodes", "-days", "2", "-newkey",
                                        "rsa:2048", "-keyout", d->file("key.pem"), "-out", d->file("cert.pem"),
                                        "-subj", "/CN=" + oldName, "-addext", "subjectAltName=DNS:" + oldName});
      return r.ok() ? d : nullptr;
    }();
    ASSERT_NE(made, nullptr);
    oldCert = ReadFile(made->file("cert.pem"));
    oldKey = ReadFile(made->file("key.pem"));
  }

  // The host at the old name, nginx serving it; `api` in place of the API
  // site as it should be.
  void oldHost(const std::string& api = "") {
    apiBefore = api.empty() ? apiSite(oldName) : api;
    writeFile(in("/etc/nginx/nginx.conf"), "worker_processes 1;\nerror_log " + dir.file("nginx-error.log") +
                                               ";\npid " + dir.file("nginx.pid") +
                                               ";\nevents {}\nhttp {\n  include /etc/nginx/sites-enabled/*;\n}\n");
    fs::remove_all(in("/etc/nginx/sites-available"));
    fs::remove_all(in("/etc/nginx/sites-enabled"));
    writeFile(in(sites + "tavrion-admin.conf"), adminSite(oldName));
    writeFile(in(sites + "tavrion-api.conf"), apiBefore);
    fs::create_directories(in("/etc/nginx/sites-enabled"));
    for (const char* s : {"tavrion-admin.conf", "tavrion-api.conf"})
      fs::create_symlink(sites + s, in(std::string("/etc/nginx/sites-enabled/") + s));
    fs::remove_all(in(tls));
    writeFile(in(tls + "/cert.pem"), oldCert);
    writeFile(in(tls + "/key.pem"), oldKey, 0600);
    writeFile(in("/etc/hosts"), "127.0.0.1 localhost\n127.0.1.1 " + oldName + " old\n");
    writeFile(in("/etc/hostname"), oldName + "\n");
    for (const auto& e : fs::directory_iterator(dir.file("tmp"))) fs::remove_all(e.path());
    ASSERT_TRUE(on({"/usr/bin/hostname", oldName}).ok());
    ASSERT_TRUE(on({"/usr/sbin/nginx", "-s", "reload"}).ok());
    ASSERT_EQ(wholeAt(oldName), "");
  }

  panelhost::Paths paths() const {
    panelhost::Paths p;
    p.vhostFiles = {in(sites + "tavrion-admin.conf"), in(sites + "tavrion-api.conf")};
    p.certPath = in(tls + "/cert.pem");
    p.keyPath = in(tls + "/key.pem");
    return p;
  }

  // Empty when the host is wholly at `name`: both sites, a certificate for
  // it with its own key (nginx -t, the peer, loads them), what nginx serves
  // since its last reload, the Linux host name and its files.
  std::string wholeAt(const std::string& name) {
    std::string why;
    bool old = name == oldName;
    if (ReadFile(in(sites + "tavrion-admin.conf")) != adminSite(name)) why += "the admin site is not at " + name + "; ";
    if (ReadFile(in(sites + "tavrion-api.conf")) != (old ? apiBefore : apiSite(name)))
      why += "the API site is not at " + name + "; ";
    if (!panelhost::certificateServes(paths(), name)) why += "no certificate and key for " + name + "; ";
    if (old && (ReadFile(in(tls + "/cert.pem")) != oldCert || ReadFile(in(tls + "/key.pem")) != oldKey))
      why += "not the old certificate and key; ";
    struct stat st {};
    if (::stat(in(tls + "/key.pem").c_str(), &st) != 0 || (st.st_mode & 07777) != 0600) why += "the key is not 0600; ";
    auto t = on({"/usr/sbin/nginx", "-t"});
    if (!t.ok()) why += "nginx -t refuses: " + t.out + t.err;
    std::string live;
    for (const std::string& s : {adminSite(name), old ? apiBefore : apiSite(name)})
      for (std::string_view l : text::SplitLines(s))
        if (l.find("server_name") != std::string_view::npos) live += std::string(l) + "\n";
    try {
      live += panelhost::panelTLSFingerprints(in(tls + "/cert.pem")).fingerprint + "\n";
    } catch (const std::exception&) {
    }
    if (ReadFile(dir.file("nginx-live")) != live) why += "nginx serves:\n" + ReadFile(dir.file("nginx-live"));
    auto kernel = on({"/bin/cat", "/proc/sys/kernel/hostname"});
    if (kernel.out != name + "\n") why += "the Linux host name is " + kernel.out;
    std::string hosts = ReadFile(in("/etc/hosts"));
    if (hosts.find("\n127.0.1.1 " + name + " " + name.substr(0, name.find('.')) + "\n") == std::string::npos)
      why += "/etc/hosts: " + hosts;
    if (ReadFile(in("/etc/hostname")) != name + "\n") why += "/etc/hostname: " + ReadFile(in("/etc/hostname"));
    return why;
  }

  // What no run may leave: a backup, a certificate or key being issued or a
  // link being put back, a temporary of a replacement, a copy of the key in
  // the temporary folder.
  std::string strays() {
    return extra(in(tls), {"cert.pem", "key.pem"}) + extra(in("/etc/nginx/sites-available"),
                                                           {"tavrion-admin.conf", "tavrion-api.conf"}) +
           names(cuts::NamesMatching(dir.file("etc/upper"), "^\\..*")) + extra(dir.file("tmp"), {});
  }

  // The backup a killed move left: where only root reads it, whole, and
  // saying whether nginx had taken the move.
  std::string backupLeft(bool live) {
    std::string b = in(tls + "/hostname-change");
    struct stat st {};
    if (::lstat(b.c_str(), &st) != 0) return "no backup left";
    std::string why;
    if (!S_ISDIR(st.st_mode) || (st.st_mode & 07777) != 0700 || st.st_uid != 0) why += "the backup is not root's alone; ";
    if (!fs::exists(b + "/saved")) why += "the backup is not marked whole; ";
    if (fs::exists(b + "/live") != live) why += live ? "the move is not marked live; " : "marked live; ";
    if (ReadFile(b + "/1") != oldKey) why += "the backup lacks the old key; ";
    for (const auto& e : fs::directory_iterator(b)) {
      struct stat f {};
      if (::lstat(e.path().c_str(), &f) == 0 && (f.st_mode & 077)) why += e.path().string() + " is readable by others; ";
    }
    // Nothing else of the move's outside it but the key being issued.
    std::string outside = extra(in(tls), {"cert.pem", "key.pem", "hostname-change", "cert.pem.tmp", "key.pem.tmp"}) +
                          extra(dir.file("tmp"), {});
    if (!outside.empty()) why += "left: " + outside;
    if (fs::exists(in(tls + "/key.pem.tmp"))) {
      struct stat k {};
      ::stat(in(tls + "/key.pem.tmp").c_str(), &k);
      if (k.st_mode & 077) why += "the key being issued is readable by others; ";
    }
    return why;
  }

  std::string oldCert, oldKey, apiBefore;
};

// Where in the move a place is: before nginx took it (put back), after it
// (finished), or after its end.
enum class Phase { before, taken, done };

TEST_F(HostNameCuts, AMoveCutAnywhereIsPutBackOrFinished) {
  const std::vector<std::string> move = {"server", "setHostname", "--hostname=" + newName};
  struct Place {
    const char* place;
    Phase phase;
    const char* first = nullptr;  // a cut of the same move before, at this place
    bool brokenAPI = false;       // the API site has no server_name: the move fails and is put back
  };
  const Place places[] = {
      {"hostname.backup_saved", Phase::before},
      {"hostname.site_rewritten", Phase::before},
      {"hostfile.temporary_synced@2", Phase::before},  // the API site's
      {"hostname.site_rewritten@2", Phase::before},
      {"hostname.certificate_issued", Phase::before},
      {"hostname.certificate_replaced", Phase::before},
      {"hostname.config_checked", Phase::before},
      {"hostname.nginx_reloaded", Phase::taken},
      {"hostname.change_live", Phase::taken},
      {"hostname.system_named", Phase::taken},
      {"hostfile.temporary_synced@4", Phase::taken},  // /etc/hosts's
      {"hostname.hosts_written", Phase::taken},
      {"hostname.moved", Phase::done},
      {"hostname.files_put_back", Phase::before, nullptr, true},
      {"hostname.cut_put_back", Phase::before, "hostname.site_rewritten"},
      {"hostname.cut_finished", Phase::taken, "hostname.change_live"},
  };
  std::vector<Row<HostNameCuts>> rows;
  for (const Place& p : places) {
    Row<HostNameCuts> row;
    row.what = p.first ? "a move that finds a cut one" : p.brokenAPI ? "a move that fails" : "a move";
    row.args = move;
    row.place = p.place;
    row.signals = cuts::KillAndHangUp();
    row.before = [p, move](HostNameCuts& t) {
      t.oldHost(p.brokenAPI ? "server {\n  listen 127.0.0.1:18444;\n}\n" : "");
      if (p.first) {
        cuts::Cut first = t.cutAt(move, p.first, cuts::Kill()[0]);
        ASSERT_TRUE(first.reached) << first.run.out << first.run.err;
      }
    };
    // A kill before the move's end leaves its backup (once it is whole; the
    // nginx reload counts as taken only once marked, so a kill right after
    // it is put back); a deferred signal puts the move back and fails it
    // (before), or lets it finish and then ends the run (taken).
    bool killedLive = p.phase == Phase::taken && std::string(p.place) != "hostname.nginx_reloaded";
    row.afterCut = [p, killedLive](HostNameCuts& t, const cuts::Signal& sig, const proc::Result& r) -> std::string {
      if (sig.number == SIGKILL && p.phase != Phase::done) return t.backupLeft(killedLive);
      std::string why = t.strays();
      if (p.phase == Phase::before) {
        why += t.wholeAt(oldName);
        if (!p.brokenAPI && keyOf(r) != "interrupted") why += "answered " + keyOf(r) + "; ";
      } else {
        why += t.wholeAt(newName);
        if (sig.number != SIGKILL && r.signal != sig.number) why += "not ended by " + std::string(sig.name) + "; ";
      }
      return why;
    };
    // The next run asks for the name the host is at once repaired: the old
    // one when the move is put back (so "unchanged", which needs the sites,
    // the certificate and the host name to agree, says the put-back is
    // whole), the new one when it is finished. A run after a repair that
    // moves on is TheNextMoveSaysWhatItRepaired's.
    auto back = [p, killedLive](const cuts::Signal& sig) {
      return sig.number == SIGKILL ? p.phase != Phase::done && !killedLive : p.phase == Phase::before;
    };
    row.nextFor = [back](const cuts::Signal& sig) {
      return std::vector<std::string>{"server", "setHostname", "--hostname=" + (back(sig) ? oldName : newName)};
    };
    row.afterNext = [p, back](HostNameCuts& t, const cuts::Signal& sig, const proc::Result& r) -> std::string {
      std::string why = t.strays() + t.wholeAt(back(sig) ? oldName : newName);
      // The API site without server_name is no site at the old name: the run
      // moves, and fails as the cut one did.
      std::string want = p.brokenAPI ? "vhost_update_failed" : "hostname_unchanged";
      std::string key = keyOf(r);
      if (key != want && !(key.empty() && !back(sig))) why += "answered " + key + "; ";
      return why;
    };
    rows.push_back(row);
  }
  runTable<std::remove_reference_t<decltype(rows[0])>::Fixture>(*this, rows);
}

// What the next move says of a cut one it repaired, and that the old
// release's damage (the sites moved, the certificate not) is no "unchanged".
TEST_F(HostNameCuts, TheNextMoveSaysWhatItRepaired) {
  const std::vector<std::string> move = {"server", "setHostname", "--hostname=" + newName};
  struct Case {
    const char* place;
    const char* warning;
  } cases[] = {
      {"hostname.certificate_replaced", "a change to \"new.example.com\" that was cut off was rolled back"},
      {"hostname.change_live", "a change to \"new.example.com\" that was cut off was finished"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.place);
    oldHost();
    ASSERT_TRUE(cutAt(move, c.place, cuts::Kill()[0]).reached);
    auto next = run(move);
    text::json env = testing_support::Envelope(next);
    ASSERT_EQ(env["success"], true) << next.out;
    EXPECT_EQ(env["results"]["server"][0]["warnings"][0], c.warning) << next.out;
    EXPECT_EQ(env["results"]["server"][0]["previous_hostname"], oldName);
  }
  // Sites at the new name over the old certificate, no backup.
  oldHost();
  writeFile(in(sites + "tavrion-admin.conf"), adminSite(newName));
  writeFile(in(sites + "tavrion-api.conf"), apiSite(newName));
  auto repaired = run(move);
  EXPECT_EQ(keyOf(repaired), "") << repaired.out;
  EXPECT_EQ(wholeAt(newName), "");
  auto again = run(move);
  EXPECT_EQ(keyOf(again), "hostname_unchanged") << again.out;
}

// ---------------------------------------------------------------------------
// The cron file, root's managed keys and its other lines, the drop-in and
// the banner.

class FileCuts : public HostCuts {
 public:
  void SetUp() override {
    HostCuts::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    for (const char* k : {"ka", "kb", "kc", "kd"}) {
      std::string f = dir.file(k);
      ASSERT_TRUE(shared_host::runProgram({"/usr/bin/ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-C", k, "-f", f}).ok());
      std::string line = ReadFile(f + ".pub");
      keys[k] = line.substr(0, line.find('\n'));
    }
  }

  std::string cronOfRows() {
    std::vector<panelcron::Job> jobs;
    for (const auto& r : db->Query("SELECT name, schedule, command FROM panel_cron WHERE state = 'enable' "
                                   "ORDER BY created_at, name"))
      jobs.push_back({r.Str(0), r.Str(1), r.Str(2), ""});
    return panelcron::Render(jobs, shared_host::sharedHostLogDir);
  }
  std::string cronFile() { return ReadFile(dir.file("cron.d/tavrion-panel")); }
  // The cron file says what the rows say, alone in its folder.
  std::string cronWhole() {
    std::string why = extra(dir.file("cron.d"), {"tavrion-panel"});
    if (cronFile() != cronOfRows()) why += "rows say:\n" + cronOfRows() + "file:\n" + cronFile();
    return why;
  }

  std::multiset<std::string> block() {
    std::multiset<std::string> in;
    std::istringstream lines(ReadFile(dir.file("root/.ssh/authorized_keys")));
    bool inside = false;
    for (std::string l; std::getline(lines, l);) {
      if (l == sshkeys::blockBegin) inside = true;
      else if (l == sshkeys::blockEnd) inside = false;
      else if (inside) in.insert(l);
    }
    return in;
  }
  std::multiset<std::string> rowKeys() {
    std::multiset<std::string> want;
    for (const auto& r : db->Query("SELECT public_key FROM ssh_keys")) want.insert(r.Str(0));
    return want;
  }
  std::string sshStrays() { return extra(dir.file("root/.ssh"), {"authorized_keys", "authorized_keys.lock"}); }
  std::string keysWhole() {
    std::string why = sshStrays();
    if (block() != rowKeys()) why += "the block is not the rows: " + ReadFile(dir.file("root/.ssh/authorized_keys"));
    return why;
  }

  std::string dropIn() { return ReadFile(dir.file("sshd.d/00-quillbar-root.conf")); }
  // What sshd itself reads of root's login.
  std::string sshdSays() {
    auto r = on({"/usr/sbin/sshd", "-T"});
    std::istringstream lines(r.out);
    for (std::string l; std::getline(lines, l);)
      if (l.rfind("permitrootlogin ", 0) == 0) return l.substr(16);
    return "(sshd -T: " + r.out + r.err + ")";
  }

  std::map<std::string, std::string> keys;
};

TEST_F(FileCuts, TheCronFileIsTheRowsAfterTheNextChange) {
  auto none = [](FileCuts& t) {
    t.db->Exec("DELETE FROM panel_cron");
    t.db->Exec("INSERT INTO panel_cron (id, name, schedule, command) VALUES ('k', 'kept', '0 1 * * *', 'fleet report')");
    writeFile(t.dir.file("cron.d/tavrion-panel"), t.cronOfRows());
  };
  const std::string before = [&] {
    none(*this);
    return cronFile();
  }();
  // Killed between the row and the file, the file is as it was (cron skips
  // the temporary's dotted name); a deferred signal lets the change through.
  auto afterCut = [before](const std::string& place) {
    return [before, place](FileCuts& t, const cuts::Signal& sig, const proc::Result&) -> std::string {
      if (sig.number != SIGKILL || place == "panelcron.file_written") return t.cronWhole();
      std::string why = t.cronFile() == before ? "" : "the file changed: " + t.cronFile();
      auto tmp = cuts::NamesMatching(t.dir.file("cron.d"), "^\\.tavrion-panel\\.tavrion-[A-Za-z0-9]{6}$");
      if ((place == "hostfile.temporary_synced") != (tmp.size() == 1)) why += "temporaries: " + names(tmp);
      return why + extra(t.dir.file("cron.d"), {"tavrion-panel", tmp.empty() ? "" : tmp[0]});
    };
  };
  std::vector<Row<FileCuts>> rows;
  for (const char* place : {"panelcron.row_changed", "hostfile.temporary_synced", "panelcron.file_written"})
    for (bool create : {true, false}) {
      Row<FileCuts> row;
      row.what = create ? "a task created" : "a task deleted";
      row.args = create ? std::vector<std::string>{"panelCron", "create", "--name=cut", "--schedule=0 3 * * *",
                                                   "--command=fleet report"}
                        : std::vector<std::string>{"panelCron", "delete", "--name=kept"};
      row.place = place;
      row.signals = cuts::KillAndHangUp();
      row.before = [none](FileCuts& t) {
        none(t);
        t.db->Exec("DELETE FROM panel_cron WHERE name = 'next'");
      };
      row.afterCut = afterCut(place);
      row.next = {"panelCron", "create", "--name=next", "--schedule=0 4 * * *", "--command=fleet report"};
      row.afterNext = [](FileCuts& t, const cuts::Signal&, const proc::Result& r) { return keyOf(r) + t.cronWhole(); };
      rows.push_back(row);
    }
  runTable<std::remove_reference_t<decltype(rows[0])>::Fixture>(*this, rows);
}

TEST_F(FileCuts, RootsKeysAreTheRowsAfterTheNextChange) {
  auto start = [](FileCuts& t) {
    t.db->Exec("DELETE FROM ssh_keys");
    fs::remove_all(t.dir.file("root/.ssh"));
    writeFile(t.dir.file("root/.ssh/authorized_keys"), t.keys["kd"] + " by hand\n", 0600);
  };
  std::vector<Row<FileCuts>> rows;
  for (const char* place : {"sshkeys.row_changed", "hostfile.temporary_synced", "sshkeys.block_written"}) {
    Row<FileCuts> row;
    row.what = "a managed key added";
    row.args = {"sshKey", "create", "--name=ka", "--key=" + keys["ka"]};
    row.place = place;
    row.signals = cuts::KillAndHangUp();
    row.before = start;
    row.afterCut = [place](FileCuts& t, const cuts::Signal& sig, const proc::Result&) -> std::string {
      // The line written by hand stays whatever happens.
      std::string why = ReadFile(t.dir.file("root/.ssh/authorized_keys")).rfind(t.keys["kd"] + " by hand\n", 0) == 0
                            ? ""
                            : "the line written by hand went; ";
      if (sig.number != SIGKILL || std::string(place) == "sshkeys.block_written") return why + t.keysWhole();
      // Killed before the rename: the row is there, the file as it was.
      if (!t.block().empty()) why += "the block changed; ";
      auto tmp = cuts::NamesMatching(t.dir.file("root/.ssh"), "^\\.authorized_keys\\.tavrion-[A-Za-z0-9]{6}$");
      if ((std::string(place) == "hostfile.temporary_synced") != (tmp.size() == 1)) why += "temporaries: " + names(tmp);
      return why;
    };
    row.next = {"sshKey", "create", "--name=kb", "--key=" + keys["kb"]};
    row.afterNext = [](FileCuts& t, const cuts::Signal&, const proc::Result& r) { return keyOf(r) + t.keysWhole(); };
    rows.push_back(row);
  }
  // A managed key deleted: killed between the row and the file, root keeps
  // the key until the next change of the keys writes the block again.
  {
    Row<FileCuts> row;
    row.what = "a managed key deleted";
    row.args = {"sshKey", "delete", "--id=ka"};
    row.place = "sshkeys.row_changed";
    row.signals = cuts::KillAndHangUp();
    row.before = [start](FileCuts& t) {
      start(t);
      t.db->Exec("INSERT INTO ssh_keys (id, name, public_key, fingerprint) VALUES ('ka', 'ka', ?, 'fp')", {t.keys["ka"]});
      sshkeys::Sync(*t.db, t.dir.file("root/.ssh/authorized_keys"));
    };
    row.afterCut = [](FileCuts& t, const cuts::Signal& sig, const proc::Result&) -> std::string {
      if (sig.number != SIGKILL) return t.keysWhole();
      return t.block().count(t.keys["ka"]) ? t.sshStrays() : "the block changed with no writer";
    };
    row.next = {"sshKey", "create", "--name=kb", "--key=" + keys["kb"]};
    row.afterNext = [](FileCuts& t, const cuts::Signal&, const proc::Result& r) { return keyOf(r) + t.keysWhole(); };
    rows.push_back(row);
  }
  // Root's own lines, outside the block: one file write, old or new.
  {
    Row<FileCuts> row;
    row.what = "a root key added";
    row.args = {"rootAccess", "keyAdd", "--key=" + keys["kc"]};
    row.place = "hostfile.temporary_synced";
    row.signals = cuts::KillAndHangUp();
    row.before = start;
    row.afterCut = [](FileCuts& t, const cuts::Signal&, const proc::Result&) -> std::string {
      if (ReadFile(t.dir.file("root/.ssh/authorized_keys")) != t.keys["kd"] + " by hand\n") return "the file changed";
      return "";
    };
    row.next = {"rootAccess", "keyAdd", "--key=" + keys["kb"]};
    row.afterNext = [](FileCuts& t, const cuts::Signal&, const proc::Result& r) -> std::string {
      std::string want = t.keys["kd"] + " by hand\n" + t.keys["kb"] + "\n";
      std::string file = ReadFile(t.dir.file("root/.ssh/authorized_keys"));
      return keyOf(r) + t.sshStrays() + (file == want ? "" : "file: " + file);
    };
    rows.push_back(row);
  }
  runTable<std::remove_reference_t<decltype(rows[0])>::Fixture>(*this, rows);
}

TEST_F(FileCuts, TheDropInIsPutBackOrThroughAfterTheNextRun) {
  const std::vector<std::string> forbid = {"rootAccess", "setPasswordLogin", "--enabled=false", "--acknowledge-untested"};
  auto start = [](FileCuts& t) {
    // Emptied, never removed: the private host's sshd folder is bound to it.
    for (const auto& e : fs::directory_iterator(t.dir.file("sshd.d"))) fs::remove_all(e.path());
    writeFile(t.dir.file("sshd.d/00-quillbar-root.conf"), dropInOld);
    fs::remove_all(t.dir.file("root/.ssh"));
    writeFile(t.dir.file("root/.ssh/authorized_keys"), t.keys["ka"] + "\n", 0600);
  };
  auto dropInStrays = [](FileCuts& t) { return extra(t.dir.file("sshd.d"), {"00-quillbar-root.conf"}) + t.sshStrays(); };
  std::vector<Row<FileCuts>> rows;
  for (const char* place : {"rootaccess.previous_saved", "hostfile.temporary_synced", "rootaccess.dropin_written",
                            "rootaccess.dropin_tested", "rootaccess.sshd_reloaded"}) {
    Row<FileCuts> row;
    row.what = "the password login forbidden";
    row.args = forbid;
    row.place = place;
    row.signals = cuts::KillAndHangUp();
    row.before = start;
    row.afterCut = [place, dropInStrays](FileCuts& t, const cuts::Signal& sig, const proc::Result&) -> std::string {
      std::string p = place;
      if (sig.number != SIGKILL)
        return dropInStrays(t) + (t.dropIn() == dropInNew ? "" : "the drop-in holds: " + t.dropIn());
      std::string saved = ReadFile(t.dir.file("sshd.d/.00-quillbar-root.conf.previous"));
      if (p == "hostfile.temporary_synced") {
        // What it held is not saved yet, and nothing was written.
        auto tmp = cuts::NamesMatching(t.dir.file("sshd.d"), "^\\.\\.00-quillbar-root\\.conf\\.previous\\.tavrion-.{6}$");
        return std::string(t.dropIn() == dropInOld ? "" : "the drop-in changed; ") + (tmp.size() == 1 ? "" : "no temporary; ");
      }
      // What it held is on disk beside it, for the next run.
      std::string why = saved == "present\n" + dropInOld ? "" : "saved: " + saved + "; ";
      if (t.dropIn() != (p == "rootaccess.previous_saved" ? dropInOld : dropInNew)) why += "the drop-in holds: " + t.dropIn();
      return why;
    };
    row.next = forbid;
    row.afterNext = [dropInStrays](FileCuts& t, const cuts::Signal&, const proc::Result& r) -> std::string {
      std::string why = keyOf(r) + dropInStrays(t);
      if (t.dropIn() != dropInNew) why += "the drop-in holds: " + t.dropIn();
      if (t.sshdSays() != "without-password") why += "sshd reads permitrootlogin " + t.sshdSays();
      return why;
    };
    rows.push_back(row);
  }
  // The next run, cut while it puts back what a killed one left: the run
  // after puts it back again and goes through.
  {
    Row<FileCuts> row;
    row.what = "a run that puts back a killed one's drop-in";
    row.args = forbid;
    row.place = "rootaccess.cut_put_back";
    row.signals = cuts::KillAndHangUp();
    row.before = [start, forbid](FileCuts& t) {
      start(t);
      ASSERT_TRUE(t.cutAt(forbid, "rootaccess.dropin_written", cuts::Kill()[0]).reached);
    };
    row.afterCut = [](FileCuts& t, const cuts::Signal&, const proc::Result&) -> std::string {
      std::string saved = ReadFile(t.dir.file("sshd.d/.00-quillbar-root.conf.previous"));
      return std::string(t.dropIn() == dropInOld ? "" : "the drop-in holds: " + t.dropIn()) +
             (saved == "present\n" + dropInOld ? "" : "saved: " + saved);
    };
    row.next = forbid;
    row.afterNext = rows.back().afterNext;
    rows.push_back(row);
  }
  runTable<std::remove_reference_t<decltype(rows[0])>::Fixture>(*this, rows);

  // Killed before its test, and the next run fails early (sshd refuses a
  // file of another hand meanwhile): the drop-in is back as it was all the
  // same, and once the other file goes, sshd reads it.
  start(*this);
  cuts::Cut c = cutAt(forbid, "rootaccess.dropin_written", cuts::Kill()[0]);
  cuts::ExpectCut(c, "rootaccess.dropin_written", cuts::Kill()[0]);
  EXPECT_EQ(dropIn(), dropInNew);
  writeFile(dir.file("sshd.d/10-other.conf"), "NoSuchOption yes\n");
  auto failed = run(forbid);
  EXPECT_EQ(keyOf(failed), "password_login_failed") << failed.out;
  EXPECT_EQ(dropIn(), dropInOld);
  fs::remove(dir.file("sshd.d/10-other.conf"));
  EXPECT_EQ(dropInStrays(*this), "");
  EXPECT_EQ(sshdSays(), "yes");
}

TEST_F(FileCuts, TheBannerIsOldOrNew) {
  std::vector<Row<FileCuts>> rows;
  for (const char* place : {"hostfile.temporary_synced", "motd.banner_written"}) {
    Row<FileCuts> row;
    row.what = "the banner set";
    row.args = {"motd", "set", "--text=new banner"};
    row.place = place;
    row.signals = cuts::KillAndHangUp();
    row.before = [](FileCuts& t) { writeFile(t.in("/etc/motd"), "old banner\n"); };
    row.afterCut = [place](FileCuts& t, const cuts::Signal& sig, const proc::Result&) -> std::string {
      std::string banner = ReadFile(t.in("/etc/motd"));
      bool killedBefore = sig.number == SIGKILL && std::string(place) == "hostfile.temporary_synced";
      if (banner != (killedBefore ? "old banner\n" : "new banner\n")) return "the banner is: " + banner;
      auto tmp = cuts::NamesMatching(t.dir.file("etc/upper"), "^\\.motd\\.tavrion-[A-Za-z0-9]{6}$");
      return tmp.size() == (killedBefore ? 1u : 0u) ? "" : "temporaries: " + names(tmp);
    };
    row.next = {"motd", "set", "--text=next banner"};
    row.afterNext = [](FileCuts& t, const cuts::Signal&, const proc::Result& r) -> std::string {
      std::string banner = ReadFile(t.in("/etc/motd"));
      return keyOf(r) + (banner == "next banner\n" ? "" : "the banner is: " + banner) +
             names(cuts::NamesMatching(t.dir.file("etc/upper"), "^\\.motd\\..*"));
    };
    rows.push_back(row);
  }
  runTable<std::remove_reference_t<decltype(rows[0])>::Fixture>(*this, rows);
}

}  // namespace host_cuts
