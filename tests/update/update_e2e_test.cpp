// The whole update road through the built program: `update check` and
// `update apply` against the test's own HTTPS release server, with the
// install tree, /usr/local/bin and the service manager private to the run.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>

#include "core/text/text.hpp"
#include "selfupdate/engine/updateengine.hpp"
#include "selfupdate/selfupdate.hpp"
#include "release_fixture.hpp"
#include "schema_fixture.hpp"
#include "support.hpp"

namespace {

namespace fs = std::filesystem;
using testing_support::slurpFile;
using testing_support::TempDir;

// The run sees a root of its own: a tmpfs holding every top-level folder of
// the host bound in, plus /quillbar/tavrion, which the host never gets. The
// host's own /quillbar and /tavrion (an installed panel host has them) stay
// out. Mounts stay inside the namespace (private propagation).
const char* const privateRoot =
    "set -e\n"
    "new=$1; root=$2; bin=$3; fakes=$4; shift 4\n"
    "mount -t tmpfs tmpfs \"$new\"\n"
    "for e in /*; do\n"
    "  n=${e#/}\n"
    "  if [ \"$n\" = quillbar ] || [ \"$n\" = tavrion ]; then continue\n"
    "  elif [ -L \"$e\" ]; then ln -s \"$(readlink \"$e\")\" \"$new/$n\"\n"
    "  elif [ -d \"$e\" ]; then mkdir \"$new/$n\"; mount --rbind \"$e\" \"$new/$n\"\n"
    "  fi\n"
    "done\n"
    "mkdir -p \"$new/quillbar/tavrion\"\n"
    "mount --bind \"$root\" \"$new/quillbar/tavrion\"\n"
    "mount --bind \"$bin\" \"$new/usr/local/bin\"\n"
    "mount --bind \"$fakes/systemctl\" \"$new/usr/bin/systemctl\"\n"
    // A host whose temporary folder starts no program.
    "if [ -n \"$TAVRION_TEST_NOEXEC_TMP\" ]; then mount -o remount,bind,noexec \"$new/tmp\"; fi\n"
    "exec chroot \"$new\" \"$@\"\n";

// What a folder holds, each entry with its mode and content; "absent" when
// it does not exist.
std::string treeOf(const std::string& dir) {
  if (!fs::exists(dir)) return dir + " absent\n";
  std::string out;
  for (const auto& e : fs::recursive_directory_iterator(dir)) {
    out += e.path().string() + " " + std::to_string(static_cast<unsigned>(e.symlink_status().permissions())) + "\n";
    if (e.is_regular_file()) out += slurpFile(e.path().string()) + "\n";
  }
  return out;
}

class WholeUpdate : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    database = new testing_support::TestDatabase("update_e2e");
    testing_support::ApplySchema();
  }
  static void TearDownTestSuite() { delete database; }

  void SetUp() override {
    hostRoots = treeOf("/quillbar") + treeOf("/tavrion");
    server = std::make_unique<testing_support::ReleaseServer>(www);
    fs::create_directories(t.file("root/config"));
    fs::create_directories(t.file("root/logs"));
    fs::create_directories(t.file("root/webapp"));
    fs::create_directories(t.file("newroot"));
    t.write("root/config/tavrion.conf",
            "RELEASE_SERVER=" + server->base() + "\nRELEASE_CA=" + server->cert() + "\n");
    // The product as installed: this build's program in /usr/local/bin.
    fs::create_directories(t.file("bin"));
    fs::copy_file(std::getenv("TAVRION_TESTKEYS_BIN"), t.file("bin/tavrion"));
    fs::permissions(t.file("bin/tavrion"), fs::perms(0755));
    installed = slurpFile(t.file("bin/tavrion"));
    // The service manager of the run: it records what it was asked.
    t.write("fakes/systemctl", "#!/bin/sh\necho \"$@\" >> /quillbar/tavrion/systemctl.calls\n");
    fs::permissions(t.file("fakes/systemctl"), fs::perms(0755));
    key.writePEM(www.file("signing.pem"));
  }

  // A release of `version` whose binary answers its version and whose
  // migration fails until the file migrate-ok is in the install tree, or
  // one of the given entries.
  void publish(const std::string& version, std::vector<std::tuple<std::string, std::string, unsigned>> entries = {}) {
    if (entries.empty())
      entries = {{"tavrion", releaseBinary(version), 0755},
                 {"webapp/", "", 0},
                 {"webapp/index.php", "<?php // " + version, 0644}};
    www.write("z.zip", testing_support::makeZip(entries));
    proc::Spec s;
    s.argv = {std::getenv("TAVRION_TEST_SIGNER"), "--key=" + www.file("signing.pem"), "--product=tavrion",
              "--version=" + version, www.file("z.zip")};
    s.timeout = std::chrono::seconds(30);
    auto r = proc::Run(s);
    ASSERT_TRUE(r.ok()) << r.err;
    www.write("api/release/tavrion/latest",
              R"({"success":true,"results":{"version":")" + version + R"(","date":"2025-03-01","file":")" +
                  server->base() + R"(/z.zip","hash":")" + server->base() +
                  R"(/z.zip.sha256","changes":{"fixed":["the update road"]}}})");
  }

  static std::string releaseBinary(const std::string& version) {
    return testing_support::releaseProgram(
        "case \"$1\" in\n"
        "version) echo '{\"success\":true,\"results\":{\"version\":[{\"version\":\"" + version + "\"}]}}' ;;\n"
        "db) [ -e /quillbar/tavrion/migrate-ok ] || { echo 'schema locked'; exit 1; } ;;\n"
        "esac\n");
  }

  struct Outcome {
    int exit;
    text::json env;
  };
  // `tavrion` in the private root: the installed program, or this build's
  // (the program of an install that stopped half-way, which the installed
  // stand-in of the new release cannot be).
  Outcome tavrion(const std::vector<std::string>& args, const std::string& program = "/usr/local/bin/tavrion",
                  bool noexecTmp = false) {
    proc::Spec s;
    s.argv = {"/usr/bin/unshare", "--mount", "--propagation", "private", "--", "/bin/sh", "-c", privateRoot, "sh",
              t.file("newroot"), t.file("root"), t.file("bin"), t.file("fakes"), program};
    s.argv.insert(s.argv.end(), args.begin(), args.end());
    s.argv.push_back("--output=json");
    std::vector<std::string> env;
    for (char** p = environ; *p; ++p) env.emplace_back(*p);
    env.push_back("TAVRION_TEST_RELEASE_KEY=" + testing_support::ReleaseKey::base64(key.pub()));
    if (noexecTmp) env.push_back("TAVRION_TEST_NOEXEC_TMP=1");
    s.env = env;
    s.timeout = std::chrono::seconds(120);
    auto r = proc::Run(s);
    Outcome o{r.exitCode, text::json()};
    try {
      o.env = text::ParseJSONOrThrow(r.out);
    } catch (const std::exception&) {
      ADD_FAILURE() << "no envelope: " << r.out << r.err;
    }
    return o;
  }
  std::string journalLast() {
    std::string j = slurpFile(t.file("root/logs/update.log"));
    while (!j.empty() && j.back() == '\n') j.pop_back();
    return j.substr(j.rfind('\n') == std::string::npos ? 0 : j.rfind('\n') + 1);
  }

  static testing_support::TestDatabase* database;
  std::string hostRoots;  // the host's install roots before the test
  std::string installed;  // the installed program's bytes
  TempDir t, www;
  testing_support::ReleaseKey key;
  std::unique_ptr<testing_support::ReleaseServer> server;
};
testing_support::TestDatabase* WholeUpdate::database = nullptr;

TEST_F(WholeUpdate, CheckRefuseSwapFailRetry) {
  publish("9.0.0");
  auto check = tavrion({"update", "check"});
  ASSERT_EQ(check.exit, 0) << check.env.dump();
  auto item = check.env["results"]["update"][0];
  EXPECT_EQ(item["latest_version"], "9.0.0");
  EXPECT_EQ(item["available"], true);

  // A signature by another key: refused before anything changes.
  testing_support::ReleaseKey other;
  std::string sha = updateengine::sha256Hex(slurpFile(www.file("z.zip")));
  std::string good = slurpFile(www.file("z.zip.sig"));
  www.write("z.zip.sig", other.sign(updateengine::SignedMessage(selfupdate::signingContext, "tavrion", "9.0.0",
                                                              sha)));
  auto refused = tavrion({"update", "apply"});
  EXPECT_EQ(refused.exit, 1);
  EXPECT_EQ(refused.env["errors"]["key"], "update_apply_failed");
  EXPECT_EQ(refused.env["errors"]["msg"],
            "the release signature does not match any trusted key — refusing to install");
  EXPECT_TRUE(slurpFile(t.file("bin/tavrion")) == installed);
  EXPECT_FALSE(fs::exists(t.file("root/update-pending")));
  EXPECT_NE(journalLast().find(" FAILED "), std::string::npos) << journalLast();

  // The right signature: the binary is swapped, then its migration fails.
  www.write("z.zip.sig", good);
  auto half = tavrion({"update", "apply"});
  EXPECT_EQ(half.exit, 1);
  std::string msg = half.env["errors"]["msg"];
  EXPECT_EQ(msg.rfind("binary and webapp installed, but `tavrion db migrate` failed: schema locked", 0), 0u) << msg;
  EXPECT_NE(slurpFile(t.file("bin/tavrion")).find("schema locked"), std::string::npos);
  EXPECT_TRUE(slurpFile(t.file("bin/tavrion.bak-0.2.0")) == installed);
  EXPECT_EQ(slurpFile(t.file("root/webapp/index.php")), "<?php // 9.0.0");
  EXPECT_EQ(slurpFile(t.file("root/update-pending")), "9.0.0\n0.2.0\n");
  // The safety backup was made before the first change.
  EXPECT_FALSE(fs::is_empty(t.file("root/backup/panel/database")));

  // The retry finishes the remaining steps instead of "already up to date".
  // (Its own safety backup may fall in the same second as the first one,
  // whose name it would then take: that one goes first.)
  fs::remove_all(t.file("root/backup/panel/database"));
  t.write("root/migrate-ok", "");
  auto done = tavrion({"update", "apply"}, std::getenv("TAVRION_TESTKEYS_BIN"));
  ASSERT_EQ(done.exit, 0) << done.env.dump();
  EXPECT_EQ(done.env["results"]["update"][0]["installed_version"], "9.0.0");
  EXPECT_FALSE(fs::exists(t.file("root/update-pending")));
  EXPECT_TRUE(slurpFile(t.file("bin/tavrion.bak-0.2.0")) == installed);
  EXPECT_EQ(journalLast().find(" FAILED "), std::string::npos) << journalLast();
  EXPECT_EQ(slurpFile(t.file("root/systemctl.calls")), "restart tavrion-bastion\n");
  // Nothing of the run reached the host's install roots (on most hosts:
  // there still are none).
  EXPECT_EQ(treeOf("/quillbar") + treeOf("/tavrion"), hostRoots);
}

// Run from a root shell whose umask is 077, an update still leaves what
// the web server, the agents' downloads and the logs' readers need: every
// folder and file with its own mode, not the mask's.
TEST_F(WholeUpdate, WhatAnUpdateMakesHasItsModesWhateverTheUmask) {
  publish("9.0.0", {{"tavrion", releaseBinary("9.0.0"), 0755},
                    {"webapp/", "", 0},
                    {"webapp/index.php", "<?php // 9.0.0", 0644},
                    {"webapp/css/site.css", "body {}", 0644},
                    {"webapp/bin/tool", "#!/bin/sh\n", 0755},
                    {"data/agent/tavrion-agent-linux-amd64", "agent", 0755},
                    {"data/agent-install.sh", "#!/bin/sh\n", 0755}});
  t.write("root/migrate-ok", "");
  Outcome done;
  {
    testing_support::Umask mask(077);
    done = tavrion({"update", "apply"});
  }
  ASSERT_EQ(done.exit, 0) << done.env.dump();
  using testing_support::ModeOf;
  EXPECT_EQ(ModeOf(t.file("root/logs/update.log")), 0640);
  for (const char* folder : {"webapp", "webapp/css", "webapp/bin", "data", "data/agent", "agent"})
    EXPECT_EQ(ModeOf(t.file("root/") + folder), 0755) << folder;
  for (const char* file : {"webapp/index.php", "webapp/css/site.css", "agent/tavrion-agent-linux-amd64",
                           "agent/tavrion-agent-linux-amd64.sha256", "agent/install.sh"})
    EXPECT_EQ(ModeOf(t.file("root/") + file), 0644) << file;
  EXPECT_EQ(ModeOf(t.file("root/webapp/bin/tool")), 0755);
  EXPECT_EQ(ModeOf(t.file("bin/tavrion")), 0755);
}

// Every kind of broken release a maker's slip can produce is refused by the
// installed program before anything changes (the safety backup included),
// which is byte for byte as it was afterwards and still runs: the next row
// is applied by it. A program that does not start is found by starting it
// where it was unpacked.
TEST_F(WholeUpdate, BrokenReleasesLeaveTheProgramAsItWas) {
  const std::string program = releaseBinary("9.0.0");
  std::string otherMachine = program;
  const bool x86 = otherMachine[18] == 62;  // e_machine, little-endian: EM_X86_64
  otherMachine[18] = static_cast<char>(x86 ? 183 : 62);  // EM_AARCH64, EM_X86_64
  otherMachine[19] = 0;
  const std::string cannotRun = "release zip's \"tavrion\" cannot run on this machine: ";
  struct Case {
    std::string what;
    std::string binary;
    unsigned mode;
    std::string error;
    bool pastTheChecks;
  } cases[] = {
      {"program missing", "", 0, "release zip has no \"tavrion\" binary at its root: No such file or directory", false},
      {"a folder", "", 0, "release zip has no \"tavrion\" binary at its root: Is a directory", false},
      {"a link", "/bin/sh", 0120777,
       "extracting release: zip entry \"tavrion\" is a symbolic link: only plain files and folders are unpacked", false},
      {"a truncated program", program.substr(0, program.size() - 4096), 0755,
       cannotRun + "it is cut short: " + std::to_string(program.size() - 4096) + " bytes of the " +
           std::to_string(program.size()) + " its headers describe",
       false},
      {"the wrong architecture", otherMachine, 0755,
       cannotRun + (x86 ? "it is built for arm64 and this machine is x86-64" : "it is built for x86-64"), false},
      {"not an executable", "#!/bin/sh\nexec /opt/tavrion/bin/tavrion \"$@\"\n", 0755,
       cannotRun + "it is not an ELF executable", false},
      {"a program that does not start",
       testing_support::releaseProgram("echo \"tavrion: version 'GLIBC_2.99' not found\" >&2; exit 1"), 0755,
       cannotRun + "`tavrion version` failed: exit status 1: tavrion: version 'GLIBC_2.99' not found", false},
      {"a program that answers another version", releaseBinary("9.0.1"), 0755,
       cannotRun + "`tavrion version` answered " +
           text::Quote(R"({"success":true,"results":{"version":[{"version":"9.0.1"}]}})") + ", not version 9.0.0",
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<std::tuple<std::string, std::string, unsigned>> entries = {{"webapp/", "", 0},
                                                                           {"webapp/index.php", "<?php // 9.0.0", 0644}};
    if (c.what == "a folder") entries.insert(entries.begin(), {{"tavrion/", "", 0}, {"tavrion/tavrion", program, 0755}});
    else if (c.mode != 0) entries.insert(entries.begin(), {"tavrion", c.binary, c.mode});
    publish("9.0.0", entries);
    auto apply = tavrion({"update", "apply"});
    EXPECT_EQ(apply.exit, 1);
    EXPECT_EQ(apply.env["errors"]["key"], "update_apply_failed");
    std::string msg = apply.env["errors"].value("msg", "");
    if (c.what == "the wrong architecture") EXPECT_EQ(msg.rfind(c.error, 0), 0u) << msg;
    else EXPECT_EQ(msg, c.error);
    EXPECT_NE(journalLast().find(" FAILED "), std::string::npos) << journalLast();
    EXPECT_NE(journalLast().find(msg), std::string::npos) << journalLast();

    EXPECT_TRUE(slurpFile(t.file("bin/tavrion")) == installed) << "the installed program changed";
    EXPECT_EQ(fs::status(t.file("bin/tavrion")).permissions(), fs::perms(0755));
    EXPECT_FALSE(fs::exists(t.file("bin/tavrion.bak-0.2.0")));
    EXPECT_FALSE(fs::exists(t.file("root/update-pending")));
    EXPECT_FALSE(fs::exists(t.file("root/webapp/index.php")));
    bool backedUp = fs::exists(t.file("root/backup/panel/database")) && !fs::is_empty(t.file("root/backup/panel/database"));
    EXPECT_EQ(backedUp, c.pastTheChecks);
    fs::remove_all(t.file("root/backup/panel/database"));
    auto version = tavrion({"version"});
    EXPECT_EQ(version.exit, 0);
    EXPECT_EQ(version.env["results"]["version"][0]["version"], "0.2.0");
  }
  EXPECT_EQ(treeOf("/quillbar") + treeOf("/tavrion"), hostRoots);
}

// On a host whose temporary folder is mounted noexec the unpacked program
// is started from a copy in memory: a good release installs, one that does
// not start is refused before anything changes.
TEST_F(WholeUpdate, ATemporaryFolderMountedNoexec) {
  publish("9.0.0", {{"tavrion", testing_support::releaseProgram("echo 'cannot start' >&2; exit 1"), 0755},
                    {"webapp/", "", 0}});
  auto refused = tavrion({"update", "apply"}, "/usr/local/bin/tavrion", true);
  EXPECT_EQ(refused.exit, 1);
  EXPECT_EQ(refused.env["errors"].value("msg", ""),
            "release zip's \"tavrion\" cannot run on this machine: `tavrion version` failed: exit status 1: cannot start");
  EXPECT_TRUE(slurpFile(t.file("bin/tavrion")) == installed);
  EXPECT_FALSE(fs::exists(t.file("root/backup/panel/database")));

  publish("9.0.0");
  t.write("root/migrate-ok", "");
  auto done = tavrion({"update", "apply"}, "/usr/local/bin/tavrion", true);
  ASSERT_EQ(done.exit, 0) << done.env.dump();
  EXPECT_EQ(slurpFile(t.file("bin/tavrion")), releaseBinary("9.0.0"));
  EXPECT_TRUE(slurpFile(t.file("bin/tavrion.bak-0.2.0")) == installed);
  EXPECT_NE(journalLast().find(" update 0.2.0 -> 9.0.0 ok duration="), std::string::npos) << journalLast();
}

// A release whose version is not plain X.Y.Z: described by `update check`
// as the server wrote it, refused by `update apply` before any download,
// with one journal line in which the version is quoted, so that a version
// holding a line break or the words of a journal line forges none.
TEST_F(WholeUpdate, VersionThatIsNotPlain) {
  const std::string forged = "9.0.0\n2025-03-01T03:50:12Z update 0.2.0 -> 9.9.9 ok duration=1s";
  for (const std::string& version : {std::string("9.0"), std::string("9.0.0.1"), std::string("9.0.0 ok duration=0s"),
                                     forged}) {
    SCOPED_TRACE(version);
    text::json latest = {{"success", true},
                         {"results",
                          {{"version", version},
                           {"date", "2025-03-01"},
                           {"file", server->base() + "/missing.zip"},
                           {"hash", server->base() + "/missing.zip.sha256"},
                           {"changes", {{"fixed", {"a"}}}}}}};
    www.write("api/release/tavrion/latest", latest.dump());

    auto check = tavrion({"update", "check"});
    ASSERT_EQ(check.exit, 0) << check.env.dump();
    EXPECT_EQ(check.env["results"]["update"][0],
              text::json({{"current_version", "0.2.0"},
                          {"latest_version", version},
                          {"date", "2025-03-01"},
                          {"available", true},
                          {"changes", {{"fixed", {"a"}}}}}));

    std::string before = fs::exists(t.file("root/logs/update.log")) ? slurpFile(t.file("root/logs/update.log")) : "";
    auto apply = tavrion({"update", "apply"});
    EXPECT_EQ(apply.exit, 1);
    EXPECT_EQ(apply.env["errors"],
              text::json({{"code", "system_error"},
                          {"key", "update_apply_failed"},
                          {"msg", "release version " + text::Quote(version) + " is not a plain X.Y.Z"}}));
    std::string added = slurpFile(t.file("root/logs/update.log")).substr(before.size());
    ASSERT_FALSE(added.empty());
    EXPECT_EQ(added.find('\n'), added.size() - 1) << added;
    std::string line = added.substr(0, added.size() - 1);
    EXPECT_NE(line.find(" update 0.2.0 -> " + text::Quote(version) + " FAILED duration="), std::string::npos) << line;
    EXPECT_EQ(line.substr(line.size() - std::string(" is not a plain X.Y.Z").size()), " is not a plain X.Y.Z");
    EXPECT_TRUE(slurpFile(t.file("bin/tavrion")) == installed);
  }
}

}  // namespace
