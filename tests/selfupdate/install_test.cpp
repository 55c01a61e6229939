#include <elf.h>
#include <gtest/gtest.h>
#include <link.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>

#include <thread>

#include "core/hostfile/hostfile.hpp"
#include "core/net/stream.hpp"
#include "core/proc/proc.hpp"
#include "core/text/text.hpp"
#include "release_fixture.hpp"
#include "selfupdate/selfupdate.hpp"
#include "support.hpp"
#include "tls_identity.hpp"

namespace {

using testing_support::TempDir;

using Key = testing_support::ReleaseKey;
using testing_support::errorOf;
using testing_support::makeZip;
using testing_support::ReadFile;

// A whole install over a temporary tree, the release served by a fake.
class Install : public ::testing::Test {
 protected:
  static unsigned modeOf(const std::string& p) {
    struct stat st {};
    ::lstat(p.c_str(), &st);
    return st.st_mode & 07777;
  }
  void SetUp() override {
    ::mkdir(t.file("bin").c_str(), 0755);
    t.write("bin/tavrion", "old binary");
    ::chmod(t.file("bin/tavrion").c_str(), 0755);
    t.write("bin/tavrion.bak-0.1.0", "older");
    ::mkdir(t.file("root").c_str(), 0755);
    ::mkdir(t.file("root/webapp").c_str(), 0755);
    t.write("root/webapp/stale.php", "stays");
    t.write("outside", "untouched");
    ::symlink(t.file("outside").c_str(), t.file("root/webapp/index.php").c_str());
    u.Product = "tavrion";
    u.LatestURL = "https://r/latest";
    u.BinaryPath = t.file("bin/tavrion");
    u.WebappPath = t.file("root/webapp");
    u.DataPath = t.file("root/data");
    u.PendingPath = t.file("root/update-pending");
    u.TempRoot = t.path();
    u.PublicKeys = {key.pub()};
    u.PreUpdate = [this] { preUpdates++; };
    u.Fetch = [this](const std::string& url, std::chrono::seconds, std::size_t) {
      auto it = served.find(url);
      return it == served.end() ? updateengine::Response{404, ""} : updateengine::Response{200, it->second};
    };
    u.Run = [this](const proc::Call& c) {
      // The program where the release was unpacked, named for what it is.
      bool unpacked = c.program.rfind(u.TempRoot + "/tavrion-update-", 0) == 0;
      calls.push_back((unpacked ? "unpacked" : c.program) + " " + c.args.at(0) + " " + c.args.at(1));
      proc::Ran r;
      r.started = true;
      if (c.args.at(0) == "version") {
        versionLimit = c.timeout;
        if (unpacked && unpackedAnswer) return unpackedAnswer();
        if (versionAnswer) return versionAnswer();
        r.out = R"({"success":true,"results":{"version":[{"version":")" + info.version + R"("}]}})";
      } else if (migrateFails) {
        r.error = "exit status 1";
        r.out = "  schema locked\n";
      }
      return r;
    };
  }
  void serve(const std::string& version, const std::string& zip, const Key& signer) {
    std::string sha = updateengine::sha256Hex(zip);
    served["https://r/z.zip"] = zip;
    served["https://r/z.sha256"] = sha + "  tavrion.zip\n";
    served["https://r/z.zip.sig"] =
        signer.sign(updateengine::SignedMessage(selfupdate::signingContext, "tavrion", version, sha)) + "\n";
    info.version = version;
    info.file = "https://r/z.zip";
    info.hash = "https://r/z.sha256";
  }
  static const std::string& newBinary() {
    static const std::string program = testing_support::releaseProgram("echo new binary");
    return program;
  }
  std::string goodZip() {
    return makeZip({{"tavrion", newBinary(), 0755}, {"webapp/", "", 0}, {"webapp/index.php", "new index", 0666},
                    {"data/agent/", "", 0}, {"data/agent/tavrion-agent-linux-amd64", "agent", 0755}});
  }
  // Nothing installed has changed (the pre-update step ran when `preUpdated`).
  void expectUnchanged(int preUpdated = 0) {
    EXPECT_EQ(ReadFile(t.file("bin/tavrion")), "old binary");
    EXPECT_EQ(modeOf(t.file("bin/tavrion")), 0755u);
    EXPECT_EQ(ReadFile(t.file("bin/tavrion.bak-0.1.0")), "older");
    EXPECT_FALSE(std::filesystem::exists(t.file("bin/tavrion.bak-0.2.0")));
    EXPECT_FALSE(std::filesystem::exists(u.PendingPath));
    EXPECT_EQ(ReadFile(t.file("root/webapp/stale.php")), "stays");
    EXPECT_EQ(std::filesystem::read_symlink(t.file("root/webapp/index.php")), t.file("outside"));
    EXPECT_FALSE(std::filesystem::exists(t.file("root/data")));
    EXPECT_EQ(preUpdates, preUpdated);
  }
  TempDir t;
  Key key;
  selfupdate::Updater u;
  updateengine::Info info;
  std::map<std::string, std::string> served;
  std::vector<std::string> calls;
  int preUpdates = 0;
  bool migrateFails = false;
  std::function<proc::Ran()> versionAnswer;  // the new binary's answer to `version`
  std::function<proc::Ran()> unpackedAnswer;  // its answer where it was unpacked, when not the same
  std::chrono::milliseconds versionLimit{0};
};

TEST_F(Install, GoodRelease) {
  serve("0.3.0", goodZip(), key);
  // What a library says on standard error around the answer is no failure.
  versionAnswer = [this] {
    proc::Ran r;
    r.started = true;
    r.out = "warning: no locale\n{\n  \"success\": true,\n  \"results\": {\"version\": [{\"version\": \"" + info.version +
            "\"}]}\n}\n";
    return r;
  };
  u.Apply(info, "0.2.0");
  EXPECT_EQ(ReadFile(t.file("bin/tavrion")), newBinary());
  EXPECT_EQ(modeOf(t.file("bin/tavrion")), 0755u);
  EXPECT_EQ(ReadFile(t.file("bin/tavrion.bak-0.2.0")), "old binary");
  EXPECT_FALSE(std::ifstream(t.file("bin/tavrion.bak-0.1.0")).good());
  EXPECT_EQ(ReadFile(t.file("root/webapp/index.php")), "new index");
  EXPECT_EQ(modeOf(t.file("root/webapp/index.php")), 0644u);  // 0666 less the group's and others' write
  EXPECT_EQ(ReadFile(t.file("outside")), "untouched");           // the link was replaced, not written through
  EXPECT_EQ(ReadFile(t.file("root/webapp/stale.php")), "stays");
  EXPECT_EQ(ReadFile(t.file("root/data/agent/tavrion-agent-linux-amd64")), "agent");
  EXPECT_EQ(preUpdates, 1);
  // The new binary answered its version where it was unpacked and again
  // in place, before it migrated the schema.
  EXPECT_EQ(calls, (std::vector<std::string>{"unpacked version --output=json", u.BinaryPath + " version --output=json",
                                             u.BinaryPath + " db migrate"}));
  EXPECT_EQ(versionLimit, std::chrono::seconds(30));
  EXPECT_EQ(u.Pending(), "");
  // The temporary folder is gone.
  int left = 0;
  for (const auto& e : std::filesystem::directory_iterator(t.path()))
    left += e.path().filename().string().rfind("tavrion-update-", 0) == 0;
  EXPECT_EQ(left, 0);
}

// The release's binary with its ELF header changed at `field`.
template <class T>
std::string patched(std::string program, std::size_t field, T value) {
  std::memcpy(program.data() + field, &value, sizeof value);
  return program;
}

TEST_F(Install, RefusedBeforeAnyChange) {
  Key other;
  const std::string elf = newBinary();
  ElfW(Half) ours;
  std::memcpy(&ours, elf.data() + offsetof(ElfW(Ehdr), e_machine), sizeof ours);
  const bool x86 = ours == EM_X86_64;
  const std::string cannotRun = "release zip's \"tavrion\" cannot run on this machine: ";
  auto withBinary = [&](const std::string& program, unsigned mode = 0755) {
    return makeZip({{"tavrion", program, mode}, {"webapp/", "", 0}, {"webapp/index.php", "new index", 0644}});
  };
  struct Case {
    const char* what;
    std::function<void()> arrange;
    std::string error;
  } cases[] = {
      {"another key", [&] { serve("0.3.0", goodZip(), other); },
       "the release signature does not match any trusted key — refusing to install"},
      {"bad signature", [&] { serve("0.3.0", goodZip(), key); served["https://r/z.zip.sig"] = "AAAA"; },
       "the release signature is not a valid ed25519 signature — refusing to install"},
      {"no signature", [&] { serve("0.3.0", goodZip(), key); served.erase("https://r/z.zip.sig"); },
       "this release is not signed (https://r/z.zip.sig returned HTTP 404) — refusing to install"},
      {"checksum", [&] { serve("0.3.0", goodZip(), key); served["https://r/z.sha256"] = ""; },
       "checksum mismatch: expected , got " + updateengine::sha256Hex(goodZip()) + " — refusing to install"},
      {"no webapp", [&] { serve("0.3.0", makeZip({{"tavrion", "new", 0755}}), key); },
       "release zip has no \"webapp\" directory at its root"},
      {"no binary", [&] { serve("0.3.0", makeZip({{"webapp/", "", 0}}), key); },
       "release zip has no \"tavrion\" binary at its root: No such file or directory"},
      {"binary is a folder",
       [&] { serve("0.3.0", makeZip({{"tavrion/", "", 0}, {"tavrion/tavrion", "new", 0755}, {"webapp/", "", 0}}), key); },
       "release zip has no \"tavrion\" binary at its root: Is a directory"},
      // What the zip itself holds that is no plain file: refused as it is
      // unpacked, a link never followed or made.
      {"binary is a link", [&] { serve("0.3.0", withBinary("/bin/sh", 0120777), key); },
       "extracting release: zip entry \"tavrion\" is a symbolic link: only plain files and folders are unpacked"},
      {"a link in the web code",
       [&] { serve("0.3.0", makeZip({{"tavrion", elf, 0755}, {"webapp/", "", 0}, {"webapp/conf", "/etc", 0120777}}), key); },
       "extracting release: zip entry \"webapp/conf\" is a symbolic link: only plain files and folders are unpacked"},
      {"a FIFO in the data",
       [&] { serve("0.3.0", makeZip({{"tavrion", elf, 0755}, {"webapp/", "", 0}, {"data/pipe", "", 010644}}), key); },
       "extracting release: zip entry \"data/pipe\" is a FIFO: only plain files and folders are unpacked"},
      {"a device", [&] { serve("0.3.0", withBinary("", 020600), key); },
       "extracting release: zip entry \"tavrion\" is a character device: only plain files and folders are unpacked"},
      // A plain file that this machine cannot start.
      {"a script", [&] { serve("0.3.0", withBinary("#!/bin/sh\necho 0.3.0\n"), key); },
       cannotRun + "it is not an ELF executable"},
      {"empty", [&] { serve("0.3.0", withBinary(""), key); }, cannotRun + "it is not an ELF executable"},
      {"cut short", [&] { serve("0.3.0", withBinary(elf.substr(0, elf.size() / 2)), key); },
       cannotRun + "it is cut short: " + std::to_string(elf.size() / 2) + " bytes of the " + std::to_string(elf.size()) +
           " its headers describe"},
      {"cut inside its header", [&] { serve("0.3.0", withBinary(elf.substr(0, 30)), key); },
       cannotRun + "it is cut short inside its ELF header"},
      {"another machine",
       [&] {
         serve("0.3.0",
               withBinary(patched(elf, offsetof(ElfW(Ehdr), e_machine), static_cast<ElfW(Half)>(x86 ? EM_AARCH64 : EM_X86_64))), key);
       },
       cannotRun + (x86 ? "it is built for arm64 and this machine is x86-64" : "it is built for x86-64")},
      {"another class",
       [&] {
         serve("0.3.0", withBinary(patched(elf, EI_CLASS, static_cast<unsigned char>(
                                                              sizeof(void*) == 8 ? ELFCLASS32 : ELFCLASS64))), key);
       },
       cannotRun + (sizeof(void*) == 8 ? "it is a 32-bit program and this machine runs 64-bit ones"
                                       : "it is a 64-bit program and this machine runs 32-bit ones")},
      {"an object file", [&] { serve("0.3.0", withBinary(patched(elf, offsetof(ElfW(Ehdr), e_type), ElfW(Half){ET_REL})), key); },
       cannotRun + "it is an object file, not an executable"},
  };
  for (auto& c : cases) {
    served.clear();
    c.arrange();
    std::string err = errorOf([&] { u.Apply(info, "0.2.0"); });
    if (std::string(c.what) == "checksum") {
      // The checksum compares the served zip, which differs per build of it.
      EXPECT_EQ(err.rfind("checksum mismatch: expected , got ", 0), 0u) << err;
    } else if (std::string(c.what) == "another machine") {
      EXPECT_EQ(err.rfind(c.error, 0), 0u) << err;
    } else {
      EXPECT_EQ(err, c.error) << c.what;
    }
    expectUnchanged();
    EXPECT_TRUE(calls.empty()) << c.what;
  }
}

// A binary that passed every check of its headers but does not answer
// `version` with the release's version (it fails, hangs, or is another
// build) where it was unpacked: refused before anything changes, the
// pre-update step included. One that answers there but not once in place
// goes out again, the previous binary back, before the web code, the data
// or the schema change.
TEST_F(Install, ABinaryThatDoesNotAnswerItsVersionIsNeverLeftInPlace) {
  struct Case {
    const char* what;
    proc::Ran answer;
    std::string why;
  } cases[] = {
      {"another version", {R"({"success":true,"results":{"version":[{"version":"0.2.9"}]}})", "", 0, true},
       "answered " + text::Quote(R"({"success":true,"results":{"version":[{"version":"0.2.9"}]}})") +
           ", not version 0.3.0"},
      {"no envelope", {"Segmentation fault\n", "", 0, true}, "answered \"Segmentation fault\", not version 0.3.0"},
      {"an envelope of no version", {R"({"success":false,"errors":{"code":"x"}})", "", 0, true},
       "answered " + text::Quote(R"({"success":false,"errors":{"code":"x"}})") + ", not version 0.3.0"},
      {"a failure", {"error while loading shared libraries: libzip.so.4\n", "exit status 127", 127, true},
       "failed: exit status 127: error while loading shared libraries: libzip.so.4"},
      {"a hang", {"", "killed at the time limit", -1, true}, "failed: killed at the time limit"},
  };
  u.VersionLimit = std::chrono::seconds(2);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    serve("0.3.0", goodZip(), key);
    calls.clear();
    preUpdates = 0;
    versionAnswer = [&] { return c.answer; };
    unpackedAnswer = nullptr;
    EXPECT_EQ(errorOf([&] { u.Apply(info, "0.2.0"); }),
              "release zip's \"tavrion\" cannot run on this machine: `tavrion version` " + c.why);
    expectUnchanged(0);
    EXPECT_EQ(calls, (std::vector<std::string>{"unpacked version --output=json"}));
    EXPECT_EQ(versionLimit, std::chrono::seconds(2));

    calls.clear();
    unpackedAnswer = [&] {
      proc::Ran r;
      r.started = true;
      r.out = R"({"success":true,"results":{"version":[{"version":"0.3.0"}]}})";
      return r;
    };
    EXPECT_EQ(errorOf([&] { u.Apply(info, "0.2.0"); }),
              "the new binary does not run on this machine (`tavrion version` " + c.why +
                  "): the previous one is back in place — refusing to install");
    expectUnchanged(1);
    EXPECT_EQ(calls, (std::vector<std::string>{"unpacked version --output=json", u.BinaryPath + " version --output=json"}));
  }
}

// A run that stopped after the swap is finished by the next, which checks
// the program in place again first: one that does not answer goes out, the
// copy of the version the install began from back in its place; so does
// one that fails where it was unpacked too (a library removed since).
TEST_F(Install, AResumedRunPutsTheOldBinaryBackWhenTheNewOneDoesNotAnswer) {
  const proc::Ran fails{"", "exit status 127", 127, true};
  const std::string answer = R"({"success":true,"results":{"version":[{"version":"0.3.0"}]}})";
  struct Case {
    const char* what;
    bool failsUnpacked;
    std::vector<std::string> calls;
  } cases[] = {
      {"fails in place", false, {"unpacked version --output=json", u.BinaryPath + " version --output=json"}},
      {"fails unpacked too", true, {"unpacked version --output=json"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    t.write("bin/tavrion", "old binary");
    ::unlink(t.file("bin/tavrion.bak-0.2.0").c_str());
    serve("0.3.0", goodZip(), key);
    versionAnswer = nullptr;
    unpackedAnswer = nullptr;
    migrateFails = true;
    EXPECT_NE(errorOf([&] { u.Apply(info, "0.2.0"); }), "");
    ASSERT_EQ(ReadFile(t.file("bin/tavrion")), newBinary());
    EXPECT_EQ(u.Pending(), "0.3.0");
    EXPECT_EQ(u.PendingFrom(), "0.2.0");
    // The run is the new program's own, at its own version.
    migrateFails = false;
    calls.clear();
    versionAnswer = [&] { return fails; };
    unpackedAnswer = [&] { return c.failsUnpacked ? fails : proc::Ran{answer, "", 0, true}; };
    EXPECT_EQ(errorOf([&] { u.Apply(info, "0.3.0"); }),
              "the new binary does not run on this machine (`tavrion version` failed: exit status 127): the "
              "previous one is back in place — refusing to install");
    EXPECT_EQ(ReadFile(t.file("bin/tavrion")), "old binary");
    EXPECT_EQ(modeOf(t.file("bin/tavrion")), 0755u);
    EXPECT_EQ(u.Pending(), "");
    EXPECT_FALSE(std::filesystem::exists(t.file("bin/tavrion.bak-0.3.0")));
    EXPECT_EQ(calls, c.calls);
  }
}

// The folders of runs killed outright (nothing of theirs ran to remove
// them) go at the next install; what another live run holds, another
// user's folder, a link of that name and other names stay.
TEST_F(Install, FoldersOfKilledRunsGoAtTheNextInstall) {
  std::filesystem::create_directories(t.file("tavrion-update-killed/webapp/a"));
  t.write("tavrion-update-killed/tavrion", "left");
  std::filesystem::create_directories(t.file("tavrion-update-held"));
  int held = ::open(t.file("tavrion-update-held").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_EQ(::flock(held, LOCK_EX), 0);
  std::filesystem::create_directories(t.file("tavrion-update-others"));
  ASSERT_EQ(::chown(t.file("tavrion-update-others").c_str(), 65534, 65534), 0);
  std::filesystem::create_directories(t.file("elsewhere"));
  t.write("elsewhere/keep", "kept");
  ::symlink(t.file("elsewhere").c_str(), t.file("tavrion-update-link").c_str());
  std::filesystem::create_directories(t.file("tavrion-updates"));
  serve("0.3.0", goodZip(), key);
  u.Apply(info, "0.2.0");
  std::vector<std::string> left;
  for (const auto& e : std::filesystem::directory_iterator(t.path()))
    if (e.path().filename().string().rfind("tavrion-update", 0) == 0) left.push_back(e.path().filename());
  std::sort(left.begin(), left.end());
  EXPECT_EQ(left, (std::vector<std::string>{"tavrion-update-held", "tavrion-update-link", "tavrion-update-others",
                                            "tavrion-updates"}));
  EXPECT_EQ(ReadFile(t.file("elsewhere/keep")), "kept");
  ::close(held);
  // Let go, it is a killed run's too.
  u.Apply(info, "0.2.0");
  EXPECT_FALSE(std::filesystem::exists(t.file("tavrion-update-held")));
}

// One install at a time: another run's is refused before anything
// changes. The temporaries that a run killed outright left beside the
// program, its copy and the pending mark (a replacement written, never
// renamed) go at the next install.
TEST_F(Install, OneInstallAtATimeAndWhatAKilledOneLeftBesideTheProgram) {
  serve("0.3.0", goodZip(), key);
  {
    hostfile::Lock other(t.file("bin"), true, hostfile::Lock::On::folder);
    EXPECT_EQ(errorOf([&] { u.Apply(info, "0.2.0"); }),
              "another `tavrion update apply` is installing a release: try again once it has ended");
    expectUnchanged();
  }
  const std::string mark = hostfile::TemporaryMark();
  t.write("bin/.tavrion." + mark + "-a1B2c3", "half a program");
  t.write("bin/.tavrion.bak-0.2.0." + mark + "-d4E5f6", "half a copy");
  t.write("root/.update-pending." + mark + "-g7H8i9", "0.3");
  t.write("bin/.tavrion.other-j1K2l3", "not ours");
  u.Apply(info, "0.2.0");
  std::vector<std::string> left;
  for (const auto& e : std::filesystem::directory_iterator(t.file("bin"))) left.push_back(e.path().filename());
  for (const auto& e : std::filesystem::directory_iterator(t.file("root")))
    if (e.path().filename().string()[0] == '.') left.push_back(e.path().filename());
  std::sort(left.begin(), left.end());
  EXPECT_EQ(left, (std::vector<std::string>{".tavrion.other-j1K2l3", "tavrion", "tavrion.bak-0.2.0"}));
}

// A link in the installed web code is never followed: a file's is replaced
// (GoodRelease), a folder's stops the copy before anything is written
// through it.
TEST_F(Install, ALinkedFolderOfTheWebCodeIsNotWrittenThrough) {
  ::mkdir(t.file("elsewhere").c_str(), 0755);
  ::symlink(t.file("elsewhere").c_str(), t.file("root/webapp/admin").c_str());
  serve("0.3.0", makeZip({{"tavrion", newBinary(), 0755}, {"webapp/", "", 0}, {"webapp/admin/", "", 0},
                          {"webapp/admin/index.php", "new index", 0644}}),
        key);
  std::string err = errorOf([&] { u.Apply(info, "0.2.0"); });
  EXPECT_EQ(err.rfind("new binary installed, but webapp sync failed: open " + t.file("root/webapp/admin") + ": ", 0), 0u)
      << err;
  EXPECT_TRUE(std::filesystem::is_empty(t.file("elsewhere")));
  EXPECT_EQ(std::filesystem::read_symlink(t.file("root/webapp/admin")), t.file("elsewhere"));
}

TEST_F(Install, FailedMigrationThenRetryFinishes) {
  serve("0.3.0", goodZip(), key);
  migrateFails = true;
  EXPECT_EQ(errorOf([&] { u.Apply(info, "0.2.0"); }),
            "binary and webapp installed, but `tavrion db migrate` failed: schema locked: exit status 1");
  EXPECT_EQ(ReadFile(t.file("bin/tavrion")), newBinary());
  EXPECT_EQ(u.Pending(), "0.3.0");
  migrateFails = false;
  // The installed program is now 0.3.0 and finishes its own install.
  u.Apply(info, "0.3.0");
  EXPECT_EQ(u.Pending(), "");
  EXPECT_EQ(ReadFile(t.file("bin/tavrion.bak-0.2.0")), "old binary");
  EXPECT_FALSE(std::ifstream(t.file("bin/tavrion.bak-0.3.0")).good());
  // The second run checks the binary the first one left in place again,
  // then migrates.
  EXPECT_EQ(calls, (std::vector<std::string>{"unpacked version --output=json", u.BinaryPath + " version --output=json",
                                             u.BinaryPath + " db migrate", "unpacked version --output=json",
                                             u.BinaryPath + " version --output=json", u.BinaryPath + " db migrate"}));
}

// The release server of the test: openssl s_server serving a folder over
// TLS on a free loopback port, its certificate trusted through the CA seam.
TEST_F(Install, OverHTTPSFromTheTestsOwnServer) {
  TempDir www;
  testing_support::ReleaseServer server(www);
  std::string zip = goodZip();
  std::string sha = updateengine::sha256Hex(zip);
  www.write("z.zip", zip);
  // Signed by the release signer, with the test's key.
  key.writePEM(www.file("signing.pem"));
  const char* signer = std::getenv("TAVRION_TEST_SIGNER");
  ASSERT_NE(signer, nullptr);
  proc::Spec spec0;
  spec0.argv = {signer, "--key=" + www.file("signing.pem"), "--product=tavrion", "--version=0.3.0", www.file("z.zip")};
  auto r = proc::Run(spec0);
  ASSERT_TRUE(r.ok()) << r.err;
  EXPECT_EQ(ReadFile(www.file("z.zip.sha256")), sha + "  z.zip\n");
  std::filesystem::create_directories(www.file("api/release/tavrion"));
  std::string base = server.base();
  www.write("api/release/tavrion/latest",
            R"({"success":true,"results":{"version":"0.3.0","date":"2025-03-01","file":")" + base +
                R"(/z.zip","hash":")" + base + R"(/z.zip.sha256","changes":{"fixed":["x"]}}})");
  u.LatestURL = base + "/api/release/tavrion/latest";
  u.Fetch = updateengine::HttpsGet(std::string(selfupdate::userAgent), server.cert());
  info = u.CheckLatest();
  EXPECT_EQ(info.version, "0.3.0");
  u.Apply(info, "0.2.0");
  EXPECT_EQ(ReadFile(t.file("bin/tavrion")), newBinary());
  // Exactly the cap passes, one byte over is refused.
  www.write("cap", std::string(1000, 'x'));
  EXPECT_EQ(updateengine::download(u.Fetch, base + "/cap", 1000).size(), 1000u);
  EXPECT_EQ(errorOf([&] { updateengine::download(u.Fetch, base + "/cap", 999); }),
            base + "/cap is larger than 0 MB: refusing to read it");
  // Last: s_server serves nothing more after a client gave up its handshake.
  // An authority the client does not trust: no answer at all.
  selfupdate::Updater untrusting = u;
  untrusting.Fetch = updateengine::HttpsGet(std::string(selfupdate::userAgent), t.file("bin/tavrion.bak-0.2.0"));
  EXPECT_EQ(errorOf([&] { untrusting.CheckLatest(); }).rfind("could not reach " + u.LatestURL + ": ", 0), 0u);
}

// What the process holds at most while a download is refused: the kernel's
// high-water mark of resident memory, set back to the present first.
long residentPeakKiB() {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line))
    if (line.rfind("VmHWM:", 0) == 0) return std::stol(line.substr(6));
  return -1;
}
void resetResidentPeak() { std::ofstream("/proc/self/clear_refs") << "5"; }

// A refused download holds no more than one that is accepted: the reader
// stops at the cap and one byte, and its buffer never doubles past the cap.
TEST_F(Install, ADownloadPastTheCapHoldsNoMoreThanTheCap) {
  TempDir www;
  testing_support::ReleaseServer server(www);
  const std::size_t cap = updateengine::maxDownloadBytes;
  for (auto [name, size] : {std::pair{"over", cap + 1}, std::pair{"at", cap}}) {
    // Sparse: the test's disk holds none of it.
    {
      std::ofstream(www.file(name)).close();
      ASSERT_EQ(::truncate(www.file(name).c_str(), static_cast<off_t>(size)), 0);
    }
  }
  auto fetch = updateengine::HttpsGet(std::string(selfupdate::userAgent), server.cert());
  // Half the cap again: a buffer that doubled past the cap (twice the cap)
  // is well over it, while the allocator's arenas of a machine so busy
  // that the reads come in other sizes (60 MiB more on two busy cores) stay
  // under it.
  const long budgetKiB = static_cast<long>(cap / 1024) * 3 / 2;

  resetResidentPeak();
  long before = residentPeakKiB();
  EXPECT_EQ(errorOf([&] { updateengine::download(fetch, server.base() + "/over"); }),
            server.base() + "/over is larger than 256 MB: refusing to read it");
  long refused = residentPeakKiB() - before;

  resetResidentPeak();
  before = residentPeakKiB();
  EXPECT_EQ(updateengine::download(fetch, server.base() + "/at").size(), cap);
  long accepted = residentPeakKiB() - before;
  std::printf("resident peak over the start: refused (cap + 1) %ld KiB, accepted (cap) %ld KiB\n", refused, accepted);
  // The sanitizers' allocator keeps freed buffers for a while: the bound is
  // this build's.
  if (testing_support::Slowdown == 1) {
    EXPECT_LT(refused, budgetKiB);
    EXPECT_LT(accepted, budgetKiB);
  }
}

}  // namespace

namespace {

// A release server that accepts and never answers: it completes the TLS
// handshake, then reads until the client leaves.
class StallingServer {
 public:
  explicit StallingServer(const TempDir& t) : listener_(testing_support::ListenOnLoopback()) {
    id_.writePEM(t.file("stall-ca.pem"));
    ca_ = t.file("stall-ca.pem");
    thread_ = std::thread([this] {
      while (true) {
        int fd = ::accept4(listener_.fd, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) return;
        net::Context ctx{SSL_CTX_new(TLS_server_method())};
        SSL_CTX_use_certificate(ctx.get(), id_.cert.get());
        SSL_CTX_use_PrivateKey(ctx.get(), id_.key.get());
        try {
          auto s = net::AcceptTLS(ctx.get(), fd, net::after(std::chrono::seconds(60)));
          char buf[4096];
          while (s->read(buf, sizeof buf, net::after(std::chrono::seconds(60))) > 0) {
          }
        } catch (const net::Error&) {
          // The client gave up: what the test waits for.
        }
      }
    });
  }
  ~StallingServer() {
    ::shutdown(listener_.fd, SHUT_RDWR);
    thread_.join();
    ::close(listener_.fd);
  }
  std::string url() const { return "https://localhost:" + std::to_string(listener_.port()) + "/any"; }
  const std::string& ca() const { return ca_; }

 private:
  testing_support::LoopbackListener listener_;
  testing_support::TlsIdentity id_;
  std::string ca_;
  std::thread thread_;
};

// A server that stalls any of the four requests of an install: the failure
// comes at the request's own time limit and names the address that stalled.
TEST_F(Install, AStalledRequestNamesItsAddress) {
  StallingServer stall(t);
  auto real = updateengine::HttpsGet(std::string(selfupdate::userAgent), stall.ca());
  u.DescriptionLimit = std::chrono::seconds(1);
  u.DownloadLimit = std::chrono::seconds(2);
  struct Case {
    std::string url, before, after;
  } cases[] = {
      {"https://r/latest", "could not reach https://r/latest: ", ""},
      {"https://r/z.zip", "downloading release: https://r/z.zip: ", ""},
      {"https://r/z.sha256", "downloading checksum: https://r/z.sha256: ", ""},
      {"https://r/z.zip.sig", "this release is not signed (https://r/z.zip.sig: ", ") — refusing to install"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    serve("0.3.0", goodZip(), key);
    served["https://r/latest"] = R"({"success":true,"results":{"version":"0.3.0","file":"https://r/z.zip","hash":"https://r/z.sha256"}})";
    std::chrono::seconds limit{0};
    u.Fetch = [&](const std::string& url, std::chrono::seconds l, std::size_t cap) {
      if (url == c.url) {
        limit = l;
        return real(stall.url(), l, cap);
      }
      auto it = served.find(url);
      return it == served.end() ? updateengine::Response{404, ""} : updateengine::Response{200, it->second};
    };
    std::string err = errorOf([&] {
      if (c.url == u.LatestURL) u.CheckLatest();
      else u.Apply(info, "0.2.0");
    });
    EXPECT_EQ(limit, c.url == u.LatestURL ? u.DescriptionLimit : u.DownloadLimit);
    // The handshake or the answer: whichever the limit fell on.
    EXPECT_EQ(err.rfind(c.before, 0), 0u) << err;
    std::string tail = ": time limit reached" + c.after;
    EXPECT_TRUE(err.size() > tail.size() && err.substr(err.size() - tail.size()) == tail) << err;
    expectUnchanged();
  }
}

}  // namespace
