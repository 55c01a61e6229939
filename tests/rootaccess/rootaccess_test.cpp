#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <fstream>
#include <optional>
#include <sstream>

#include "core/text/text.hpp"
#include "rootaccess/rootaccess.hpp"
#include "support.hpp"
#include "system_log.hpp"

namespace {


using testing_support::ReadFile;

// A host whose sshd answers `-T` with `settings` (or is missing with
// `missing`), and whose key fingerprints are the key data's first letters.
struct FakeHost {
  testing_support::TempDir dir;
  std::string settings = "permitrootlogin without-password\npasswordauthentication yes\n";
  int sshdExit = 0;
  int checkExit = 0;
  bool missing = false;
  std::vector<std::vector<std::string>> runs;
  std::string input;
  std::map<std::string, rootaccess::Use> uses;
  bool reloadFails = false;
  int reloads = 0;
  std::function<void()> duringCheck;  // while `sshd -t` runs

  rootaccess::Host host() {
    rootaccess::Host h;
    h.AuthorizedKeysPath = dir.file("ssh/authorized_keys");
    h.IdentityDir = dir.file("ssh");
    h.DropInPath = dir.file("sshd_config.d/00-quillbar-root.conf");
    h.SSHDConfigPath = dir.file("sshd_config");
    h.Fingerprint = [](const std::string& line) {
      std::istringstream in(line);
      std::string w, type, data;
      while (in >> w)
        if (w.rfind("ssh-", 0) == 0) {
          in >> data;
          return "SHA256:" + data;
        }
      throw std::runtime_error("not a valid SSH public key: bad");
    };
    h.LastUsesFunc = [this] { return uses; };
    h.Reload = [this] {
      ++reloads;
      if (reloadFails) throw std::runtime_error("could not reload the SSH service");
    };
    h.Run = [this](const proc::Spec& s) {
      runs.push_back(s.argv);
      input = s.input;
      proc::Result r;
      r.exitCode = 0;
      if (s.argv[0].find("sshd") != std::string::npos) {
        if (missing) throw proc::StartError("not found");
        if (s.argv[1] == "-T") {
          r.exitCode = sshdExit;
          r.out = sshdExit ? "Bad configuration\n" : settings;
        } else {
          if (duringCheck) duringCheck();
          r.exitCode = checkExit;
          r.out = checkExit ? "line 2: bad option\n" : "";
        }
      }
      return r;
    };
    return h;
  }
};

TEST(RootAccess, ListsEveryKeyLineWithItsLastUse) {
  FakeHost f;
  auto h = f.host();
  EXPECT_TRUE(rootaccess::ListKeys(h).empty());
  f.dir.write("ssh/authorized_keys",
              "# hand\n\nfrom=\"10.0.0.1\" ssh-ed25519 AAAA laptop of ann\nssh-rsa BBBB\ngarbage\n");
  f.uses["SHA256:BBBB"] = {"2026-12-01T10:00:00+0000", "10.0.0.9"};
  auto keys = rootaccess::ListKeys(h);
  ASSERT_EQ(keys.size(), 2u);
  EXPECT_EQ(keys[0].Type, "ssh-ed25519");
  EXPECT_EQ(keys[0].Comment, "laptop of ann");
  EXPECT_EQ(keys[0].PublicKey, "from=\"10.0.0.1\" ssh-ed25519 AAAA laptop of ann");
  EXPECT_EQ(keys[1].LastIP, "10.0.0.9");
  EXPECT_EQ(rootaccess::ToJSON(keys[1]).dump(),
            "{\"fingerprint\":\"SHA256:BBBB\",\"comment\":\"\",\"type\":\"ssh-rsa\",\"public_key\":\"ssh-rsa BBBB\","
            "\"managed\":false,\"last_used\":\"2026-12-01T10:00:00+0000\",\"last_ip\":\"10.0.0.9\"}");
  auto st = rootaccess::GetStatus(h);
  EXPECT_EQ(st.KeyCount, 2);
  EXPECT_EQ(st.UsedKeyCount, 1);
  EXPECT_EQ(st.PermitRootLogin, "without-password");
  EXPECT_FALSE(st.PasswordLoginEnabled);
  f.missing = true;
  st = rootaccess::GetStatus(h);
  EXPECT_FALSE(st.SSHInstalled);
  EXPECT_EQ(st.KeyCount, 2);
}

TEST(RootAccess, AddAndDelete) {
  FakeHost f;
  auto h = f.host();
  rootaccess::AddKey("  ssh-ed25519 AAAA one  ", h);
  struct stat st{};
  ASSERT_EQ(::stat(f.dir.file("ssh").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  EXPECT_EQ(ReadFile(h.AuthorizedKeysPath), "ssh-ed25519 AAAA one\n");
  for (const char* bad : {"ssh-ed25519 AAAA other comment", "ssh-ed25519 CCCC\nssh-ed25519 DDDD", "nonsense"})
    EXPECT_THROW(rootaccess::AddKey(bad, h), std::runtime_error) << bad;
  f.dir.write("ssh/authorized_keys", "ssh-ed25519 AAAA one\n# note\nssh-ed25519 BBBB two\n\nssh-ed25519 AAAA again\n");
  rootaccess::DeleteKey("SHA256:AAAA", h);
  EXPECT_EQ(ReadFile(h.AuthorizedKeysPath), "# note\nssh-ed25519 BBBB two\n\n");
  try {
    rootaccess::DeleteKey("AAAA", h);
    ADD_FAILURE();
  } catch (const rootaccess::Error& e) {
    EXPECT_EQ(e.kind, rootaccess::Error::NotFound);
  }
}

TEST(RootAccess, TheLastKeyGuard) {
  struct {
    const char* settings;
    int exit;
    bool missing;
    bool removed;
  } cases[] = {
      {"permitrootlogin without-password\npasswordauthentication yes\n", 0, false, false},
      {"permitrootlogin prohibit-password\npasswordauthentication yes\n", 0, false, false},
      {"permitrootlogin yes\npasswordauthentication no\n", 0, false, false},
      {"permitrootlogin yes\npasswordauthentication yes\n", 0, false, true},
      {"PermitRootLogin No\n", 0, false, true},
      {"", 0, true, true},  // no sshd: no SSH login to lose
      {"", 255, false, false},  // settings unreadable: the key stays
  };
  for (const auto& c : cases) {
    FakeHost f;
    f.settings = c.settings;
    f.sshdExit = c.exit;
    f.missing = c.missing;
    auto h = f.host();
    f.dir.write("ssh/authorized_keys", "# mine\nssh-ed25519 AAAA one\n");
    bool removed = true;
    try {
      rootaccess::DeleteKey("SHA256:AAAA", h);
    } catch (const std::exception&) {
      removed = false;
    }
    EXPECT_EQ(removed, c.removed) << c.settings << c.exit;
    EXPECT_EQ(ReadFile(h.AuthorizedKeysPath), removed ? "# mine\n" : "# mine\nssh-ed25519 AAAA one\n");
  }
}

// The clock of the runs: 1 December 2026, noon UTC; the host's zone an
// hour east of UTC for the time the guard lives.
std::chrono::system_clock::time_point december() {
  using namespace std::chrono;
  return sys_days(year(2026) / 12 / 1) + hours(12);
}
struct Berlin {
  std::optional<std::string> saved;
  Berlin() {
    if (const char* t = std::getenv("TZ")) saved = t;
    ::setenv("TZ", "Europe/Berlin", 1);
    ::tzset();
  }
  ~Berlin() {
    if (saved) ::setenv("TZ", saved->c_str(), 1);
    else ::unsetenv("TZ");
    ::tzset();
  }
};

TEST(RootAccess, OnlySshdsOwnLinesCountAsUses) {
  Berlin zone;
  std::map<std::string, rootaccess::Use> uses;
  rootaccess::ScanUses(
      "2026-11-01T10:00:00+0000 panel sshd[12]: Accepted publickey for root from 10.0.0.1 port 5 ssh2: ED25519 "
      "SHA256:aaa\n"
      "2026-11-02T10:00:00.123456+00:00 panel sshd[13]: Accepted publickey for root from 10.0.0.2 port 5 ssh2: ED25519 "
      "SHA256:aaa\n"
      "Nov  3 10:00:00 panel sshd[14]: Accepted publickey for root from 10.0.0.3 port 5 ssh2: RSA SHA256:bbb\n"
      "Dec 24 10:00:00 panel sshd-session[14]: Accepted publickey for root from 10.0.0.5 port 5 ssh2: RSA SHA256:fff\n"
      "2026-11-04T10:00:00+0000 panel sshd[15]: Invalid user Accepted publickey for root from 6.6.6.6 port 1 ssh2: "
      "X SHA256:ccc\n"
      "2026-11-04T10:00:00+0000 panel mallory: Accepted publickey for root from 6.6.6.6 port 1 ssh2: X SHA256:ddd\n"
      "2026-11-04T10:00:00+0000 panel sshd: Accepted publickey for root from 6.6.6.6 port 1 ssh2: X SHA256:eee\n"
      "Nov 4 10:00:00 panel x sshd[1]: Accepted publickey for root from 6.6.6.6 port 1 ssh2: X SHA256:ggg\n"
      "panel sshd[1]: Accepted publickey for root from 6.6.6.6 port 1 ssh2: X SHA256:hhh\n",
      december(), uses);
  ASSERT_EQ(uses.size(), 3u);
  EXPECT_EQ(uses["SHA256:aaa"].IP, "10.0.0.2");
  // A time with its date and zone stays as written; one without a year is
  // dated in the twelve months up to the clock, in the host's zone.
  EXPECT_EQ(uses["SHA256:aaa"].At, "2026-11-02T10:00:00.123456+00:00");
  EXPECT_EQ(uses["SHA256:bbb"].At, "2026-11-03T10:00:00+01:00");
  EXPECT_EQ(uses["SHA256:bbb"].IP, "10.0.0.3");
  EXPECT_EQ(uses["SHA256:fff"].At, "2025-12-24T10:00:00+01:00");
}

// sshd -T alone applies no Match block: root's settings are read for a
// connection from outside them and for one that each Match line names,
// found through the Includes as sshd reads them.
TEST(RootAccess, ConnectionsThatTheMatchLinesName) {
  testing_support::TempDir dir;
  dir.write("ssh/sshd_config",
            "Include " + dir.file("ssh/sshd_config.d") + "/*.conf\n"
            "PasswordAuthentication no\n"
            "Match Address 10.0.0.0/8,!10.1.0.0/16,192.168.*\n"
            "  PermitRootLogin yes\n"
            "  Include extra.conf\n"
            "match user root host=*.example.com\n"
            "Match Group wheel\n"
            "Match LocalPort 2222 LocalAddress 2001:db8::/32 # the VPN\n"
            "Match All\n"
            "Match Address *\n");
  dir.write("ssh/sshd_config.d/50-cloud-init.conf", "PasswordAuthentication yes\n");
  dir.write("ssh/sshd_config.d/60-office.conf", "Match Address \"198.51.100.7\"\n");
  dir.write("ssh/sshd_config.d/60-office.conf.bak", "Match Address 198.51.100.8\n");
  dir.write("ssh/extra.conf", "Match Host backup?.lan\n");
  const std::string out = "user=root,host=203.0.113.9,addr=203.0.113.9,laddr=192.0.2.1,lport=22";
  EXPECT_EQ(rootaccess::ConnectionSpecs(dir.file("ssh/sshd_config")),
            (std::vector<std::string>{
                out,
                "user=root,host=198.51.100.7,addr=198.51.100.7,laddr=192.0.2.1,lport=22",
                "user=root,host=10.0.0.0,addr=10.0.0.0,laddr=192.0.2.1,lport=22",
                "user=root,host=192.168.1.1,addr=192.168.1.1,laddr=192.0.2.1,lport=22",
                "user=root,host=backupa.lan,addr=203.0.113.9,laddr=192.0.2.1,lport=22",
                "user=root,host=a.example.com,addr=203.0.113.9,laddr=192.0.2.1,lport=22",
                "user=root,host=203.0.113.9,addr=203.0.113.9,laddr=2001:db8::,lport=2222",
            }));
  // Without a configuration, or without a Match line: the outside one alone.
  EXPECT_EQ(rootaccess::ConnectionSpecs(dir.file("none")), std::vector<std::string>{out});
  // A routing domain named anywhere is asked of every connection.
  dir.write("ssh/sshd_config", "Match RDomain vpn*\n");
  EXPECT_EQ(rootaccess::ConnectionSpecs(dir.file("ssh/sshd_config")),
            (std::vector<std::string>{out + ",rdomain=default", out + ",rdomain=vpna"}));
}

TEST(RootAccess, PasswordLoginSwitch) {
  FakeHost f;
  auto h = f.host();
  try {
    rootaccess::SetPasswordLogin(false, false, h);
    ADD_FAILURE();
  } catch (const rootaccess::Error& e) {
    EXPECT_EQ(e.kind, rootaccess::Error::NoKey);
  }
  f.dir.write("ssh/authorized_keys", "ssh-ed25519 AAAA one\n");
  try {
    rootaccess::SetPasswordLogin(false, false, h);
    ADD_FAILURE();
  } catch (const rootaccess::Error& e) {
    EXPECT_EQ(e.kind, rootaccess::Error::KeyNeverUsed);
  }
  EXPECT_FALSE(std::filesystem::exists(h.DropInPath));

  // The fake sshd keeps answering "without-password": allowing is not
  // effective, and the earlier drop-in comes back.
  f.dir.write("sshd_config.d/00-quillbar-root.conf", "earlier\n");
  try {
    rootaccess::SetPasswordLogin(true, false, h);
    ADD_FAILURE();
  } catch (const rootaccess::Error& e) {
    EXPECT_EQ(e.kind, rootaccess::Error::NotEffective);
  }
  EXPECT_EQ(ReadFile(h.DropInPath), "earlier\n");

  f.checkExit = 1;
  try {
    rootaccess::SetPasswordLogin(false, true, h);
    ADD_FAILURE();
  } catch (const std::runtime_error& e) {
    EXPECT_EQ(std::string(e.what()), "sshd -t: line 2: bad option");
  }
  EXPECT_EQ(ReadFile(h.DropInPath), "earlier\n");

  f.checkExit = 0;
  f.reloadFails = true;
  EXPECT_THROW(rootaccess::SetPasswordLogin(false, true, h), std::runtime_error);
  EXPECT_EQ(ReadFile(h.DropInPath), "earlier\n");
  f.reloadFails = false;
  rootaccess::SetPasswordLogin(false, true, h);
  EXPECT_EQ(ReadFile(h.DropInPath),
            "# Managed by Quillbar (server access page) — do not edit by hand.\nPermitRootLogin prohibit-password\n");
  EXPECT_EQ(f.reloads, 2);

  f.missing = true;
  std::filesystem::remove(h.DropInPath);
  try {
    rootaccess::SetPasswordLogin(true, false, h);
    ADD_FAILURE();
  } catch (const rootaccess::Error& e) {
    EXPECT_EQ(e.kind, rootaccess::Error::SSHNotPresent);
  }
  EXPECT_FALSE(std::filesystem::exists(h.DropInPath));
}

// Under a root shell's umask 077 the drop-in and its folder are still
// sshd's to read as its other files are; a drop-in that is there keeps
// its own mode.
TEST(RootAccess, TheDropInHasItsModeWhateverTheUmask) {
  FakeHost f;
  auto h = f.host();
  f.dir.write("ssh/authorized_keys", "ssh-ed25519 AAAA one\n");
  {
    testing_support::Umask mask(077);
    rootaccess::SetPasswordLogin(false, true, h);
  }
  EXPECT_EQ(testing_support::ModeOf(f.dir.file("sshd_config.d")), 0755);
  EXPECT_EQ(testing_support::ModeOf(h.DropInPath), 0644);
  ::chmod(h.DropInPath.c_str(), 0640);
  {
    testing_support::Umask mask(077);
    rootaccess::SetPasswordLogin(false, true, h);
  }
  EXPECT_EQ(testing_support::ModeOf(h.DropInPath), 0640);
}

// A run killed while sshd tests the new drop-in (written in place) leaves
// the untested text in it; what it held is on disk beside it, and the next
// run puts that back (and has sshd read it) before its own change.
TEST(RootAccess, ADropInChangeCutOffDuringItsTestIsPutBackByTheNextRun) {
  for (const char* before : {"earlier\n", ""}) {
    SCOPED_TRACE(before);
    FakeHost f;
    auto h = f.host();
    f.dir.write("ssh/authorized_keys", "ssh-ed25519 AAAA one\n");
    std::filesystem::create_directories(f.dir.file("sshd_config.d"));
    if (*before) f.dir.write("sshd_config.d/00-quillbar-root.conf", before);
    testing_support::TempDir cut;
    f.duringCheck = [&] { std::filesystem::copy(f.dir.file("sshd_config.d"), cut.file("sshd")); };
    rootaccess::SetPasswordLogin(false, true, h);
    // The folder as the kill left it.
    std::filesystem::remove_all(f.dir.file("sshd_config.d"));
    std::filesystem::copy(cut.file("sshd"), f.dir.file("sshd_config.d"));
    EXPECT_NE(ReadFile(h.DropInPath).find("PermitRootLogin prohibit-password"), std::string::npos);

    f.duringCheck = nullptr;
    f.checkExit = 1;
    int reloads = f.reloads;
    EXPECT_THROW(rootaccess::SetPasswordLogin(false, true, h), std::runtime_error);
    if (*before)
      EXPECT_EQ(ReadFile(h.DropInPath), before);
    else
      EXPECT_FALSE(std::filesystem::exists(h.DropInPath));
    EXPECT_EQ(f.reloads, reloads + 1);
    std::vector<std::string> left;
    for (const auto& e : std::filesystem::directory_iterator(f.dir.file("sshd_config.d")))
      left.push_back(e.path().filename());
    EXPECT_EQ(left, *before ? std::vector<std::string>{"00-quillbar-root.conf"} : std::vector<std::string>{});
  }
}

TEST(RootAccess, PasswordGoesOnStandardInput) {
  FakeHost f;
  auto h = f.host();
  rootaccess::SetPassword("Secret123", h);
  ASSERT_EQ(f.runs.size(), 1u);
  EXPECT_EQ(f.runs[0].size(), 1u);
  EXPECT_EQ(f.input, "root:Secret123\n");
}

TEST(RootAccess, IdentityWithRealKeygen) {
  testing_support::TempDir dir;
  rootaccess::Host h;
  // Every path of root's SSH files in the test's folder: the key pair's
  // writer takes the lock beside root's authorized_keys.
  h.IdentityDir = dir.file("ssh");
  h.AuthorizedKeysPath = dir.file("ssh/authorized_keys");
  h.DropInPath = dir.file("sshd_config.d/00-quillbar-root.conf");
  auto none = rootaccess::GetIdentity(h);
  EXPECT_FALSE(none.Exists);
  EXPECT_EQ(none.Path, dir.file("ssh/id_ed25519"));
  auto id = rootaccess::GenerateIdentity(h);
  EXPECT_TRUE(id.Exists);
  EXPECT_TRUE(id.PrivateExists);
  EXPECT_EQ(id.PublicKey.rfind("ssh-ed25519 ", 0), 0u);
  EXPECT_EQ(id.Fingerprint.rfind("SHA256:", 0), 0u);
  std::filesystem::remove(dir.file("ssh/id_ed25519.pub"));
  auto derived = rootaccess::GetIdentity(h);
  EXPECT_TRUE(derived.Exists);
  EXPECT_EQ(derived.Fingerprint, id.Fingerprint);
  EXPECT_EQ(rootaccess::ToJSON(derived).begin().key(), "exists");
}

}  // namespace

namespace {

// The lines of root logins that sshd logs, as Debian's loggers wrote them:
// key AAAA from two addresses in turn, key BBBB once, and a forgery.
struct Logins {
  std::vector<std::pair<std::string, std::string>> lines = {
      {"sshd", "Accepted publickey for root from 203.0.113.9 port 50022 ssh2: ED25519 SHA256:AAAA"},
      {"mallory", "Accepted publickey for root from 6.6.6.6 port 1 ssh2: ED25519 SHA256:AAAA"},
      {"sshd", "Accepted publickey for root from 2001:db8::7 port 50100 ssh2: RSA SHA256:BBBB"},
      {"sshd", "Accepted publickey for root from 198.51.100.4 port 50023 ssh2: ED25519 SHA256:AAAA"},
  };
};

// Root's keys listed from `logs` alone (the journal cannot be read).
std::vector<rootaccess::Key> keysFrom(const testing_support::TempDir& dir, const std::vector<std::string>& logs) {
  rootaccess::Host h;
  h.AuthorizedKeysPath = dir.file("ssh/authorized_keys");
  h.SSHDConfigPath = dir.file("ssh/sshd_config");
  h.AuthLogs = logs;
  h.Fingerprint = [](const std::string& line) { return "SHA256:" + line.substr(line.find(' ') + 1, 4); };
  h.Run = [](const proc::Spec& s) -> proc::Result {
    if (s.argv[0].find("journalctl") != std::string::npos) throw proc::StartError("no journal here");
    return proc::Run(s);
  };
  return rootaccess::ListKeys(h);
}

// The time of a use, read back.
std::chrono::system_clock::time_point usedAt(const rootaccess::Key& k) {
  auto t = text::ParseLogTime(k.LastUsed, std::chrono::system_clock::now());
  EXPECT_TRUE(t.has_value()) << k.LastUsed;
  return t ? t->at : std::chrono::system_clock::time_point{};
}

}  // namespace

// The authentication log as rsyslog writes it with each of its file
// templates: the ISO form Debian 12 writes by default, and the traditional
// one without a year of hosts that kept an older configuration. Both give
// each key its newest use, at one time to the second.
TEST(RootAccessLogs, TheAuthLogInBothOfRsyslogsTemplates) {
  Berlin zone;
  testing_support::TempDir dir;
  dir.write("ssh/authorized_keys", "ssh-ed25519 AAAA one\nssh-rsa BBBB two\nssh-ed25519 CCCC never\n");
  std::filesystem::create_directories(dir.file("rsyslog"));
  testing_support::PrivateRsyslog rsyslog(dir.file("rsyslog"), "Europe/Berlin");
  if (!rsyslog.up()) GTEST_SKIP() << rsyslog.why;
  auto before = std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now());
  int pid = 4242;
  for (const auto& [tag, message] : Logins{}.lines) ASSERT_TRUE(rsyslog.Send(tag, pid++, message));
  ASSERT_TRUE(rsyslog.Written());
  auto after = std::chrono::system_clock::now();

  auto iso = keysFrom(dir, {rsyslog.iso()});
  auto traditional = keysFrom(dir, {rsyslog.traditional()});
  ASSERT_EQ(iso.size(), 3u);
  ASSERT_EQ(traditional.size(), 3u);
  for (const auto* keys : {&iso, &traditional}) {
    EXPECT_EQ((*keys)[0].LastIP, "198.51.100.4");
    EXPECT_EQ((*keys)[1].LastIP, "2001:db8::7");
    EXPECT_EQ((*keys)[2].LastUsed, "");
    for (int i = 0; i < 2; ++i) {
      EXPECT_GE(usedAt((*keys)[i]), before) << (*keys)[i].LastUsed;
      EXPECT_LE(usedAt((*keys)[i]), after) << (*keys)[i].LastUsed;
    }
  }
  // The ISO time as rsyslog wrote it, with its fraction and zone; the
  // traditional one dated and given the host's offset.
  std::string isoText = testing_support::ReadFile(rsyslog.iso());
  EXPECT_NE(isoText.find(iso[0].LastUsed + " "), std::string::npos) << iso[0].LastUsed;
  EXPECT_NE(iso[0].LastUsed.find('.'), std::string::npos) << iso[0].LastUsed;
  for (int i = 0; i < 2; ++i) {
    EXPECT_EQ(std::chrono::floor<std::chrono::seconds>(usedAt(iso[i])), usedAt(traditional[i]));
    EXPECT_EQ(traditional[i].LastUsed,
              text::LocalRFC3339(std::chrono::system_clock::to_time_t(usedAt(traditional[i]))));
  }
  // The two files read in turn, the newer last, as on a host whose log was
  // rotated after its rsyslog.conf changed.
  auto both = keysFrom(dir, {rsyslog.traditional(), rsyslog.iso()});
  EXPECT_EQ(both[0].LastUsed, iso[0].LastUsed);
}

// The journal as journald keeps it, read by the real journalctl in the
// short-iso form root access asks for and in its default short form, the
// traditional one without a year.
TEST(RootAccessLogs, TheJournalInBothOfJournalctlsForms) {
  Berlin zone;
  testing_support::TempDir dir;
  std::filesystem::create_directories(dir.file("journal"));
  testing_support::PrivateJournal journal(dir.file("journal"), "Europe/Berlin");
  if (!journal.up()) GTEST_SKIP() << journal.why;
  auto before = std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now());
  int pid = 4242;
  // sshd's unit is told as the object of the entry: journalctl -u finds it
  // as it finds the lines of sshd's own unit.
  for (const auto& [tag, message] : Logins{}.lines)
    ASSERT_TRUE(journal.Send({"MESSAGE=" + message, "SYSLOG_IDENTIFIER=" + tag, "SYSLOG_PID=" + std::to_string(pid++),
                              "OBJECT_SYSTEMD_UNIT=ssh.service", "PRIORITY=6"}));
  ASSERT_TRUE(journal.Written());
  auto after = std::chrono::system_clock::now();
  for (const char* form : {"short-iso", "short", "short-iso-precise", "short-precise"}) {
    SCOPED_TRACE(form);
    std::string out = journal.Read({"-u", "ssh", "-u", "sshd", "-o", form});
    std::map<std::string, rootaccess::Use> uses;
    rootaccess::ScanUses(out, std::chrono::system_clock::now(), uses);
    ASSERT_EQ(uses.size(), 2u) << out;
    EXPECT_EQ(uses["SHA256:AAAA"].IP, "198.51.100.4");
    EXPECT_EQ(uses["SHA256:BBBB"].IP, "2001:db8::7");
    for (const auto& [fp, use] : uses) {
      auto t = text::ParseLogTime(use.At, std::chrono::system_clock::now());
      ASSERT_TRUE(t.has_value()) << use.At;
      EXPECT_GE(t->at, before) << use.At;
      EXPECT_LE(t->at, after) << use.At;
    }
  }
}
