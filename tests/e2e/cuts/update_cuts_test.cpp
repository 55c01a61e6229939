// Cuts of `update apply`, run as an administrator runs it: the installed
// program in /usr/local/bin of a host of the test's own, a release served
// over HTTPS and signed by the test's key. At each place between two steps
// the run is ended (SIGKILL, and the SIGHUP of a dropped session and the
// SIGTERM of a shutdown), then `update apply` is run again. After the cut
// /usr/local/bin/tavrion is byte for byte the old program or the new one
// and answers `version`, the pending mark says what the next run finishes,
// and nothing of the run is left running; after the next run the release is
// installed whole and no temporary folder of an install is left.
#include <sys/stat.h>

#include <filesystem>
#include <set>
#include <sstream>

#include "core/proc/child.hpp"
#include "core/text/text.hpp"
#include "cuts.hpp"
#include "release_fixture.hpp"
#include "schema_fixture.hpp"

namespace update_cuts {

namespace fs = std::filesystem;

// The run's host: every top-level folder of this one bound in, but
// /quillbar/tavrion, /usr/local/bin and /tmp from the test's folders and a
// service manager that only notes what it was asked. The program run is the
// one installed there: the harness names this build's `tavrion` after the
// prefix, which is dropped.
const char* const privateHost = R"sh(set -e
new=$1; root=$2; bin=$3; tmp=$4; fakes=$5; shift 6
mount -t tmpfs tmpfs "$new"
for e in /*; do
  n=${e#/}
  if [ "$n" = quillbar ] || [ "$n" = tavrion ] || [ "$n" = tmp ]; then continue
  elif [ -L "$e" ]; then ln -s "$(readlink "$e")" "$new/$n"
  elif [ -d "$e" ]; then mkdir "$new/$n"; mount --rbind "$e" "$new/$n"
  fi
done
mkdir -p "$new/quillbar/tavrion" "$new/tmp"
mount --bind "$root" "$new/quillbar/tavrion"
mount --bind "$tmp" "$new/tmp"
mount --bind "$bin" "$new/usr/local/bin"
mount --bind "$fakes/systemctl" "$new/usr/bin/systemctl"
exec chroot "$new" /usr/local/bin/tavrion "$@"
)sh";

std::string readAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// The release's program: it answers `version` as 9.0.0 (or fails, once
// /quillbar/tavrion/broken exists), migrates nothing, and runs every other
// command as the program of this build does (with its version, 0.2.0).
std::string newProgram(const std::string& onVersion = "") {
  return testing_support::releaseProgram(
      "case \"$1\" in\n"
      "version) " + onVersion +
      "[ -e /quillbar/tavrion/broken ] && { echo broken >&2; exit 1; }\n"
      "  echo '{\"success\":true,\"results\":{\"version\":[{\"version\":\"9.0.0\"}]}}' ;;\n"
      "db) ;;\n"
      "*) exec \"$TAVRION_TESTKEYS_BIN\" \"$@\" ;;\n"
      "esac\n");
}

class UpdateCuts : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    database = new testing_support::TestDatabase("update_cuts");
    testing_support::ApplySchema();
  }
  static void TearDownTestSuite() { delete database; }
  void TearDown() override {
    if (!mark.empty()) ::unlink(mark.c_str());
  }

  void SetUp() override {
    CUTS_REQUIRE_CUT_POINTS();
    // The mark of the place reached is at the same path for the run and for
    // the test: /dev is the host's own in the run's host, /tmp is not.
    char name[] = "/dev/shm/tavrion-update-cut-XXXXXX";
    int fd = ::mkstemp(name);
    ASSERT_GE(fd, 0);
    ::close(fd);
    mark = name;
    cuts::AdoptOrphans();
    server = std::make_unique<testing_support::ReleaseServer>(www);
    // The test's own children (the release server): none of a run's.
    known = {};
    for (const auto& e : fs::directory_iterator("/proc")) {
      pid_t pid = static_cast<pid_t>(std::atoi(e.path().filename().c_str()));
      std::ifstream stat(e.path() / "stat");
      std::string line;
      std::getline(stat, line);
      auto close = line.rfind(')');
      if (pid <= 0 || close == std::string::npos) continue;
      std::istringstream rest(line.substr(close + 2));
      char state;
      pid_t ppid = 0;
      rest >> state >> ppid;
      if (ppid == ::getpid()) known.insert(pid);
    }
    for (const char* d : {"root/config", "root/logs", "bin", "tmp", "newroot", "fakes"})
      fs::create_directories(t.file(d));
    fs::copy_file(server->cert(), t.file("root/config/release-ca.pem"));
    t.write("root/config/tavrion.conf",
            "RELEASE_SERVER=" + server->base() + "\nRELEASE_CA=/quillbar/tavrion/config/release-ca.pem\n");
    t.write("fakes/systemctl", "#!/bin/sh\necho \"$@\" >> /quillbar/tavrion/systemctl.calls\n");
    fs::permissions(t.file("fakes/systemctl"), fs::perms(0755));
    key.writePEM(www.file("signing.pem"));
    old = readAll(std::getenv("TAVRION_TESTKEYS_BIN"));
    fresh = newProgram();
  }

  // A release of 9.0.0 whose program is `program`.
  void publish(const std::string& program) {
    www.write("z.zip", testing_support::makeZip({{"tavrion", program, 0755},
                                                 {"webapp/", "", 0},
                                                 {"webapp/index.php", "<?php // 9.0.0", 0644},
                                                 {"data/agent/", "", 0},
                                                 {"data/agent/tavrion-agent-linux-amd64", "agent 9.0.0", 0644}}));
    proc::Spec s;
    s.argv = {std::getenv("TAVRION_TEST_SIGNER"), "--key=" + www.file("signing.pem"), "--product=tavrion",
              "--version=9.0.0", www.file("z.zip")};
    s.timeout = std::chrono::seconds(30);
    auto r = proc::Run(s);
    ASSERT_TRUE(r.ok()) << r.err;
    www.write("api/release/tavrion/latest",
              R"({"success":true,"results":{"version":"9.0.0","date":"2025-03-01","file":")" + server->base() +
                  R"(/z.zip","hash":")" + server->base() + R"(/z.zip.sha256"}})");
  }

  // The host before the update: the old program alone, nothing of 9.0.0.
  void installOld() {
    for (const char* d : {"bin", "tmp", "root/webapp", "root/data", "root/agent", "root/backup"})
      fs::remove_all(t.file(d));
    for (const char* f : {"root/update-pending", "root/logs/update.log", "root/broken", "root/probe-started",
                          "root/systemctl.calls"})
      fs::remove(t.file(f));
    fs::create_directories(t.file("bin"));
    fs::create_directories(t.file("tmp"));
    fs::create_directories(t.file("root/webapp"));
    t.write("bin/tavrion", old);
    fs::permissions(t.file("bin/tavrion"), fs::perms(0755));
  }

  std::vector<std::string> prefix() const {
    return {"/usr/bin/unshare", "--mount", "--propagation", "private", "--", "/bin/sh", "-c", privateHost, "sh",
            t.file("newroot"), t.file("root"), t.file("bin"), t.file("tmp"), t.file("fakes")};
  }
  std::vector<std::string> env() const {
    return {"TAVRION_TEST_RELEASE_KEY=" + testing_support::ReleaseKey::base64(key.pub())};
  }

  // An ordinary run of the installed program on the test's host.
  struct Outcome {
    int exit = -1;
    text::json env;
    std::string out;
  };
  // The pre-update backup of a run takes a name of the second it starts
  // in, which a run before it in the same second has taken: that one goes.
  void clearBackups() const { fs::remove_all(t.file("root/backup")); }
  Outcome run(std::vector<std::string> args) const {
    clearBackups();
    proc::Spec s;
    s.argv = prefix();
    s.argv.push_back(testing_support::TavrionBin());
    args.push_back("--output=json");
    s.argv.insert(s.argv.end(), args.begin(), args.end());
    std::vector<std::string> e;
    for (char** p = environ; *p; ++p) e.emplace_back(*p);
    for (const auto& x : env()) e.push_back(x);
    s.env = e;
    s.timeout = std::chrono::seconds(120 * testing_support::Slowdown);
    auto r = proc::Run(s);
    Outcome o;
    o.exit = r.exitCode;
    o.out = r.out + r.err;
    o.env = text::ParseJSON(r.out);
    return o;
  }
  cuts::Cut cutAt(const std::string& place, const cuts::Signal& sig) const {
    clearBackups();
    return cuts::RunCut({"update", "apply", "--output=json"}, place, sig, mark, "", env(), prefix());
  }

  std::vector<std::string> journal() const {
    std::vector<std::string> lines;
    std::ifstream in(t.file("root/logs/update.log"));
    for (std::string l; std::getline(in, l);) lines.push_back(l);
    return lines;
  }
  std::vector<std::string> installFolders() const { return cuts::NamesMatching(t.file("tmp"), "tavrion-update-.*"); }
  // The program in place: "old", "new", or what else it is.
  std::string inPlace() const {
    std::string p = readAll(t.file("bin/tavrion"));
    struct stat st {};
    ::stat(t.file("bin/tavrion").c_str(), &st);
    if ((st.st_mode & 07777) != 0755) return "mode " + std::to_string(st.st_mode & 07777);
    return p == old ? "old" : p == fresh ? "new" : "another file of " + std::to_string(p.size()) + " bytes";
  }
  std::string answersVersion() const {
    auto v = run({"version"});
    if (v.exit != 0 || !v.env.is_object()) return "no answer: " + v.out;
    return v.env.value("/results/version/0/version"_json_pointer, std::string("?"));
  }
  std::string pending() const {
    std::error_code ec;
    return fs::exists(t.file("root/update-pending"), ec) ? readAll(t.file("root/update-pending")) : "";
  }

  // What a cut left: the old program or the new, each answering its own
  // version, and a pending mark whenever the install is not whole.
  void expectOldOrNew(const std::string& expectProgram) {
    std::string program = inPlace();
    EXPECT_EQ(program, expectProgram);
    EXPECT_EQ(answersVersion(), program == "new" ? "9.0.0" : "0.2.0");
    std::string mark = pending();
    if (!mark.empty()) {
      EXPECT_EQ(mark, "9.0.0\n0.2.0\n");
    }
    if (program == "new") {
      EXPECT_EQ(readAll(t.file("bin/tavrion.bak-0.2.0")), old) << "the old program's copy";
      if (mark.empty()) {
        EXPECT_EQ(readAll(t.file("root/webapp/index.php")), "<?php // 9.0.0") << "whole without a mark";
      }
    }
  }
  // The release installed whole, by a run that journalled it.
  void expectWhole() {
    EXPECT_EQ(inPlace(), "new");
    EXPECT_EQ(answersVersion(), "9.0.0");
    EXPECT_EQ(pending(), "");
    EXPECT_EQ(readAll(t.file("bin/tavrion.bak-0.2.0")), old);
    EXPECT_EQ(readAll(t.file("root/webapp/index.php")), "<?php // 9.0.0");
    EXPECT_EQ(readAll(t.file("root/agent/tavrion-agent-linux-amd64")), "agent 9.0.0");
    auto lines = journal();
    ASSERT_FALSE(lines.empty());
    EXPECT_NE(lines.back().find(" update 0.2.0 -> 9.0.0 ok duration="), std::string::npos) << lines.back();
    EXPECT_EQ(installFolders(), std::vector<std::string>{});
  }

  static testing_support::TestDatabase* database;
  testing_support::TempDir t, www;
  testing_support::ReleaseKey key;
  std::unique_ptr<testing_support::ReleaseServer> server;
  std::set<pid_t> known;
  std::string old, fresh;  // the programs before and after
  std::string mark;
};
testing_support::TestDatabase* UpdateCuts::database = nullptr;

// Each place of an install, in its order, and the program a cut there
// leaves in place. From the swap on it is the new one: the swap, its check
// and the way back are one step a signal does not cut, so one that comes
// there ends the run after the check (with its failure and journal line);
// so is the migration with the end of the install, which a signal that
// comes then leaves whole and journalled as such.
TEST_F(UpdateCuts, EveryPlaceOfAnInstall) {
  struct Place {
    const char* name;
    const char* program;  // in place after the cut
    const char* journal;  // what a run ended by SIGHUP or SIGTERM there journals
  } places[] = {
      {"update.downloaded", "old", "interrupted by SIG* while downloading the release"},
      {"update.verified", "old", "interrupted by SIG* while verifying the release"},
      {"update.unpacked", "old", "interrupted by SIG* while unpacking the release"},
      {"update.checked", "old", "interrupted by SIG* while checking the new program"},
      {"update.pre_update_done", "old", "interrupted by SIG* while making the pre-update backup"},
      {"update.pending_written", "old", "interrupted by SIG* while recording the install"},
      {"update.backed_up", "old", "interrupted by SIG* while backing up the current program"},
      {"update.swapped", "new", "interrupted by SIG*: the new binary is in place and answered its version"},
      {"update.swap_checked", "new", "interrupted by SIG*: the new binary is in place and answered its version"},
      {"update.webapp_copied", "new", "interrupted by SIG* while copying the web code"},
      {"update.data_copied", "new", "interrupted by SIG* while copying the data"},
      {"update.migrated", "new", ""},
      {"update.pending_removed", "new", ""},
      {"update.journalled", "new", ""},
      {"update.agent_files_refreshed", "new", ""},
  };
  publish(fresh);
  for (const auto& p : places) {
    for (const auto& sig : cuts::KillAndHangUp()) {
      SCOPED_TRACE(std::string(p.name) + ":" + sig.name);
      installOld();
      auto c = cutAt(p.name, sig);
      cuts::ExpectCut(c, p.name, sig);
      expectOldOrNew(p.program);
      auto lines = journal();
      if (sig.number == SIGKILL) {
        // Nothing of the run could journal it, nor remove its folder: the
        // next run does.
        EXPECT_LE(lines.size(), 1u);
      } else {
        // Every other way out journals the attempt and takes its folder.
        EXPECT_EQ(installFolders(), std::vector<std::string>{});
        ASSERT_EQ(lines.size(), 1u);
        std::string want = p.journal;
        if (auto star = want.find("SIG*"); star != std::string::npos) want.replace(star, 4, std::string("SIG") + sig.name);
        EXPECT_NE(lines[0].find(want.empty() ? " ok duration=" : " FAILED duration="), std::string::npos) << lines[0];
        EXPECT_NE(lines[0].find(want), std::string::npos) << lines[0];
        // Taken at the end of a step no signal cuts: the command's own
        // failure, worded as every command's interruption.
        if (want.find("SIG" + std::string(sig.name) + ":") != std::string::npos) {
          EXPECT_NE(c.run.out.find("\"interrupted\""), std::string::npos) << c.run.out;
          EXPECT_NE(c.run.out.find(want), std::string::npos) << c.run.out;
        }
        if (std::string(p.name) == "update.migrated") {
          EXPECT_NE(c.run.out.find("\"interrupted\""), std::string::npos) << c.run.out;
          EXPECT_NE(c.run.out.find("interrupted by SIG" + std::string(sig.name) + ": 9.0.0 is installed, but the agent"),
                    std::string::npos)
              << c.run.out;
        }
      }
      EXPECT_EQ(cuts::Leftovers(known), std::vector<std::string>{});

      auto next = run({"update", "apply"});
      EXPECT_EQ(next.exit, 0) << next.out;
      expectWhole();
      EXPECT_EQ(cuts::Leftovers(known), std::vector<std::string>{});
    }
  }
}

// A run that stopped after the swap (the new program not yet checked in
// place) is resumed by the next, which checks it again; that step is cut
// too. A resumed run that finds the new program does not run here puts the
// old one back.
TEST_F(UpdateCuts, TheResumedRun) {
  publish(fresh);
  for (const auto& sig : cuts::KillAndHangUp()) {
    SCOPED_TRACE(sig.name);
    installOld();
    cuts::ExpectCut(cutAt("update.swapped", cuts::Kill()[0]), "update.swapped", cuts::Kill()[0]);
    ASSERT_EQ(pending(), "9.0.0\n0.2.0\n");
    auto c = cutAt("update.resume_checked", sig);
    cuts::ExpectCut(c, "update.resume_checked", sig);
    expectOldOrNew("new");
    EXPECT_EQ(pending(), "9.0.0\n0.2.0\n");
    if (sig.number != SIGKILL) {
      EXPECT_EQ(installFolders(), std::vector<std::string>{});
      EXPECT_NE(c.run.out.find("\"interrupted\""), std::string::npos) << c.run.out;
    }
    EXPECT_EQ(cuts::Leftovers(known), std::vector<std::string>{});
    auto next = run({"update", "apply"});
    EXPECT_EQ(next.exit, 0) << next.out;
    expectWhole();
  }

  // The new program in place stopped answering (it was cut before its
  // check, and this host cannot run it): the resumed run puts the old back.
  installOld();
  cuts::ExpectCut(cutAt("update.swapped", cuts::Kill()[0]), "update.swapped", cuts::Kill()[0]);
  t.write("root/broken", "");
  auto back = run({"update", "apply"});
  EXPECT_EQ(back.exit, 1) << back.out;
  EXPECT_EQ(back.env.value("/errors/msg"_json_pointer, std::string()),
            "the new binary does not run on this machine (`tavrion version` failed: exit status 1: broken): the "
            "previous one is back in place — refusing to install");
  EXPECT_EQ(inPlace(), "old");
  EXPECT_EQ(answersVersion(), "0.2.0");
  EXPECT_EQ(pending(), "");
  EXPECT_NE(journal().back().find(" FAILED "), std::string::npos);
  EXPECT_EQ(installFolders(), std::vector<std::string>{});
  EXPECT_EQ(cuts::Leftovers(known), std::vector<std::string>{});
}

// A release whose program does not answer `version` is never put in place;
// one whose program hangs there is ended with the run, however the run is
// ended (its terminal closed: SIGHUP to its process group; a shutdown:
// SIGTERM; the broker's deadline: SIGKILL), and the next run starts clean.
TEST_F(UpdateCuts, ANewProgramThatDoesNotAnswer) {
  installOld();
  publish(testing_support::releaseProgram("echo \"tavrion: version 'GLIBC_2.99' not found\" >&2; exit 1"));
  auto refused = run({"update", "apply"});
  EXPECT_EQ(refused.exit, 1);
  EXPECT_EQ(refused.env.value("/errors/msg"_json_pointer, std::string()),
            "release zip's \"tavrion\" cannot run on this machine: `tavrion version` failed: exit status 1: tavrion: "
            "version 'GLIBC_2.99' not found");
  EXPECT_EQ(inPlace(), "old");
  EXPECT_FALSE(fs::exists(t.file("bin/tavrion.bak-0.2.0")));
  EXPECT_EQ(pending(), "");
  EXPECT_FALSE(fs::exists(t.file("root/backup")));
  EXPECT_EQ(installFolders(), std::vector<std::string>{});
  EXPECT_EQ(cuts::Leftovers(known), std::vector<std::string>{});

  publish(newProgram(": > /quillbar/tavrion/probe-started; exec sleep 1000\n"));
  struct Way {
    const char* name;
    int sig;
    bool group;
  } ways[] = {{"closed terminal", SIGHUP, true}, {"shutdown", SIGTERM, false}, {"deadline", SIGKILL, false}};
  for (const auto& w : ways) {
    SCOPED_TRACE(w.name);
    installOld();
    proc::ChildSpec spec;
    spec.argv = prefix();
    spec.argv.push_back(testing_support::TavrionBin());
    spec.argv.insert(spec.argv.end(), {"update", "apply", "--output=json"});
    std::vector<std::string> e;
    for (char** p = environ; *p; ++p) e.emplace_back(*p);
    for (const auto& x : env()) e.push_back(x);
    spec.env = e;
    auto apply = proc::Child::Start(spec);
    ASSERT_TRUE(testing_support::waitFor([&] { return fs::exists(t.file("root/probe-started")); },
                                         std::chrono::seconds(60)));
    // The run leads its own session, as a login shell's job does.
    if (w.group) ::kill(-apply->pid(), w.sig);
    else apply->signal(w.sig);
    apply->wait();
    EXPECT_EQ(inPlace(), "old");
    if (w.sig != SIGKILL) {
      EXPECT_EQ(installFolders(), std::vector<std::string>{});
      ASSERT_EQ(journal().size(), 1u);
      std::string name = w.sig == SIGHUP ? "SIGHUP" : "SIGTERM";
      EXPECT_NE(journal()[0].find(" FAILED duration="), std::string::npos) << journal()[0];
      EXPECT_NE(journal()[0].find("interrupted by " + name + " while checking the new program"), std::string::npos)
          << journal()[0];
    }
    // Its probe went with it: nothing was left to this process.
    EXPECT_EQ(cuts::Leftovers(known), std::vector<std::string>{});
  }
  publish(fresh);
  fs::remove(t.file("root/probe-started"));
  auto next = run({"update", "apply"});
  EXPECT_EQ(next.exit, 0) << next.out;
  expectWhole();
}

}  // namespace update_cuts
