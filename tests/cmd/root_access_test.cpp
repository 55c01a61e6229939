#include <chrono>
#include <cstdlib>
#include <optional>
#include <sstream>

#include "core/proc/proc.hpp"
#include "core/text/text.hpp"
#include "isolated_fixture.hpp"
#include "system_log.hpp"

namespace {

using json = text::json;

// The real sshd checks and reports the configuration of a private /etc;
// systemctl, journalctl and chpasswd are fakes of the test, bound over the
// host's programs inside the namespace, which has no network either.
class RootAccessCommands : public HostTest {
 protected:
  void SetUp() override {
    HostTest::SetUp();
    iso.net = true;
    iso.tmpfs.push_back("/run");
    iso.mkdirs.push_back("/run/sshd");
    fakeProgram("/usr/bin/systemctl",
                "echo \"$@\" >> /root/systemctl.log\n[ -e /root/systemctl.fail ] && exit 1\nexit 0\n");
    fakeProgram("/usr/bin/journalctl", "[ -e /root/journal.txt ] || exit 1\ncat /root/journal.txt\n");
    fakeProgram("/usr/sbin/chpasswd", "cat >> /root/chpasswd.log\n");
  }
  std::string dropIn() { return read(etc + "/ssh/sshd_config.d/00-quillbar-root.conf"); }
};

TEST_F(RootAccessCommands, KeysAndThePasswordLogin) {
  auto st = ok({"rootAccess", "status"});
  ASSERT_EQ(st.size(), 1u);
  EXPECT_EQ(st[0].dump(),
            "{\"key_count\":0,\"password_authentication\":\"yes\",\"password_login_enabled\":false,"
            "\"permit_root_login\":\"without-password\",\"ssh_installed\":true,\"used_key_count\":0}");
  // The record's keys in their own order.
  std::string raw = text({"rootAccess", "status", "--output=json"});
  std::size_t at = 0;
  for (const char* k : {"ssh_installed", "permit_root_login", "password_authentication", "password_login_enabled",
                        "key_count", "used_key_count"}) {
    std::size_t next = raw.find(std::string("\"") + k + "\"");
    EXPECT_NE(next, std::string::npos) << k;
    EXPECT_GE(next, at) << k;
    at = next;
  }
  refused({"rootAccess", "keyAdd"}, "validation_error", "key_required");
  refused({"rootAccess", "setPasswordLogin", "--enabled=false"}, "validation_error", "no_root_key");

  std::string key = newKey("k1", "ann@laptop");
  auto added = ok({"rootAccess", "keyAdd", "--key=" + key});
  std::string fp = added[0]["fingerprint"];
  EXPECT_EQ(read(dir.file("root/.ssh/authorized_keys")), key + "\n");
  refused({"rootAccess", "keyAdd", "--key=" + key.substr(0, key.rfind(' ')) + " other"}, "validation_error",
          "invalid_key", "this key is already authorized for root");
  refused({"rootAccess", "keyAdd", "--key=command=\"x\" " + key + "\nssh-rsa AAAA"}, "validation_error",
          "invalid_key", "the key must be a single line");

  refused({"rootAccess", "setPasswordLogin", "--enabled=yes"}, "validation_error", "invalid_enabled",
          "--enabled must be true or false");
  refused({"rootAccess", "setPasswordLogin", "--enabled=false"}, "validation_error", "key_never_used");
  EXPECT_FALSE(std::filesystem::exists(etc + "/ssh/sshd_config.d/00-quillbar-root.conf"));

  // A use in the journal proves the key; one forged by another program does not.
  dir.write("root/journal.txt", "2026-12-01T10:00:00+0000 panel logger[9]: Accepted publickey for root from 6.6.6.6 "
                                "port 1 ssh2: ED25519 " + fp + "\n");
  refused({"rootAccess", "setPasswordLogin", "--enabled=0"}, "validation_error", "key_never_used");
  dir.write("root/journal.txt", "2026-12-01T10:00:00+0000 panel sshd[9]: Accepted publickey for root from 10.0.0.4 "
                                "port 1 ssh2: ED25519 " + fp + "\n");
  auto keys = ok({"rootAccess", "keyList"});
  ASSERT_EQ(keys.size(), 1u);
  EXPECT_EQ(keys[0]["last_ip"], "10.0.0.4");
  EXPECT_EQ(keys[0]["comment"], "ann@laptop");

  auto forbidden = ok({"rootAccess", "setPasswordLogin", "--enabled=0"});
  EXPECT_EQ(forbidden[0]["permit_root_login"], "without-password");
  EXPECT_EQ(forbidden[0]["used_key_count"], 1);
  EXPECT_EQ(dropIn(),
            "# Managed by Quillbar (server access page) — do not edit by hand.\nPermitRootLogin prohibit-password\n");
  EXPECT_EQ(read(dir.file("root/systemctl.log")), "reload ssh\n");
  // The drop-in now lives in the overlay, so later runs see it too.
  refused({"rootAccess", "keyDelete", "--fingerprint=" + fp}, "validation_error", "last_key_password_disabled");
  refused({"rootAccess", "keyDelete", "--fingerprint=" + fp.substr(7)}, "not_found", "root_key_not_found");

  // A reload that fails puts the earlier drop-in back.
  dir.write("root/systemctl.fail", "");
  refused({"rootAccess", "setPasswordLogin", "--enabled=true"}, "system_error", "password_login_failed",
          "could not reload the SSH service");
  EXPECT_EQ(dropIn(),
            "# Managed by Quillbar (server access page) — do not edit by hand.\nPermitRootLogin prohibit-password\n");
  std::filesystem::remove(dir.file("root/systemctl.fail"));
  auto allowed = ok({"rootAccess", "setPasswordLogin", "--enabled=true"});
  EXPECT_EQ(allowed[0]["password_login_enabled"], true);
  ok({"rootAccess", "keyDelete", "--fingerprint=" + fp});
  EXPECT_EQ(read(dir.file("root/.ssh/authorized_keys")), "");
}

TEST_F(RootAccessCommands, AnOverriddenSettingIsNotEffective) {
  // sshd's own configuration turns password logins off: allowing them
  // cannot take effect, and the drop-in is removed again.
  dir.write("etc/upper/ssh/sshd_config.d/50-off.conf", "PasswordAuthentication no\n");
  refused({"rootAccess", "setPasswordLogin", "--enabled=true"}, "system_error", "setting_not_effective");
  EXPECT_FALSE(std::filesystem::exists(etc + "/ssh/sshd_config.d/00-quillbar-root.conf"));
  // A broken configuration fails the check and leaves nothing behind.
  dir.write("etc/upper/ssh/sshd_config.d/50-off.conf", "NoSuchOption yes\n");
  Run r = run({"rootAccess", "setPasswordLogin", "--enabled=true"});
  EXPECT_EQ(r.env["errors"]["key"], "password_login_failed");
  EXPECT_FALSE(std::filesystem::exists(etc + "/ssh/sshd_config.d/00-quillbar-root.conf"));
}

// sshd_config's Match blocks, which `sshd -T` alone does not apply, and a
// cloud image's drop-in: the status tells whether any connection lets root
// in with a password, and a switch that some connection would not see is
// not effective (the drop-in is taken out again), as sshd -T -C shows.
TEST_F(RootAccessCommands, MatchBlocksAndACloudImagesDropIn) {
  struct {
    const char* name;
    std::string config;  // after the Include of the drop-ins
    std::string cloud;   // 50-cloud-init.conf
    bool enabled;        // the status's password_login_enabled
    bool forbids, allows;
  } cases[] = {
      {"every address", "Match Address *\n  PermitRootLogin yes\n", "PasswordAuthentication yes\n", true, false, true},
      {"root", "Match User root\n  PermitRootLogin yes\n", "PasswordAuthentication yes\n", true, false, true},
      {"root's group", "Match Group root\n  PermitRootLogin yes\n", "PasswordAuthentication yes\n", true, false, true},
      {"the office only",
       "Match Address 198.51.100.0/24,10.8.*\n  PermitRootLogin yes\n  PasswordAuthentication yes\n",
       "PasswordAuthentication no\n", true, false, false},
      {"another user", "Match User deploy\n  PermitRootLogin yes\n", "PasswordAuthentication yes\n", false, true, true},
      {"a second port", "Port 22\nPort 2222\nMatch LocalPort 2222\n  PermitRootLogin yes\n",
       "PasswordAuthentication yes\n", true, false, true},
      {"no Match", "", "PasswordAuthentication yes\n", false, true, true},
      {"a cloud image without passwords", "", "PasswordAuthentication no\n", false, true, false},
  };
  std::string fp = ok({"rootAccess", "keyAdd", "--key=" + newKey("k1")})[0]["fingerprint"];
  std::string dropInPath = etc + "/ssh/sshd_config.d/00-quillbar-root.conf";
  auto sshd = [&](const std::string& spec) {
    auto r = testing_support::RunIsolated({"/usr/sbin/sshd", "-T", "-C", spec}, iso);
    EXPECT_EQ(r.exitCode, 0) << r.out << r.err;
    std::string out;
    std::istringstream in(r.out);
    for (std::string l; std::getline(in, l);)
      if (l.rfind("permitrootlogin ", 0) == 0 || l.rfind("passwordauthentication ", 0) == 0) out += l + "\n";
    return out;
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove(dropInPath);
    dir.write("etc/upper/ssh/sshd_config", "Include /etc/ssh/sshd_config.d/*.conf\nKbdInteractiveAuthentication no\n"
                                           "UsePAM yes\nSubsystem sftp /usr/lib/openssh/sftp-server\n" + c.config);
    dir.write("etc/upper/ssh/sshd_config.d/50-cloud-init.conf", c.cloud);
    auto st = ok({"rootAccess", "status"});
    ASSERT_EQ(st.size(), 1u);
    EXPECT_EQ(st[0]["password_login_enabled"], c.enabled) << st[0].dump();

    Run forbid = run({"rootAccess", "setPasswordLogin", "--enabled=false", "--acknowledge-untested"});
    if (c.forbids) {
      EXPECT_EQ(forbid.exit, 0) << forbid.env.dump();
      EXPECT_EQ(forbid.env["results"]["root_access"][0]["password_login_enabled"], false);
    } else {
      EXPECT_EQ(forbid.env["errors"]["key"], "setting_not_effective") << forbid.env.dump();
      EXPECT_FALSE(std::filesystem::exists(dropInPath));
      // What the refusal saw, as sshd itself tells it with the drop-in
      // in place: some connection lets root in with its password.
      dir.write("etc/upper/ssh/sshd_config.d/00-quillbar-root.conf", "PermitRootLogin prohibit-password\n");
      std::string seen;
      for (const char* spec : {"user=root,host=h,addr=203.0.113.9,lport=2222,laddr=192.0.2.1",
                               "user=root,host=h,addr=198.51.100.9,lport=22,laddr=192.0.2.1"})
        seen += sshd(spec);
      EXPECT_NE(seen.find("permitrootlogin yes\n"), std::string::npos) << seen;
      std::filesystem::remove(dropInPath);
    }
    std::optional<std::string> was;
    if (std::filesystem::exists(dropInPath)) was = read(dropInPath);
    Run allow = run({"rootAccess", "setPasswordLogin", "--enabled=true"});
    if (c.allows) {
      EXPECT_EQ(allow.exit, 0) << allow.env.dump();
      EXPECT_EQ(allow.env["results"]["root_access"][0]["password_login_enabled"], true);
      EXPECT_EQ(read(dropInPath),
                "# Managed by Quillbar (server access page) — do not edit by hand.\nPermitRootLogin yes\n");
    } else {
      EXPECT_EQ(allow.env["errors"]["key"], "setting_not_effective") << allow.env.dump();
      EXPECT_EQ(std::filesystem::exists(dropInPath), was.has_value());
      if (was) {
        EXPECT_EQ(read(dropInPath), *was);
      }
    }
    // The last key stays while some connection would need it.
    if (!c.allows) refused({"rootAccess", "keyDelete", "--fingerprint=" + fp}, "validation_error",
                           "last_key_password_disabled");
  }
}

// The uses of root's keys as Debian's loggers wrote them on the host:
// /var/log/auth.log from rsyslog in each of its file templates, then the
// journal from journald read by the real journalctl. The time of a use is
// never the first word of a traditional line ("Dec").
TEST_F(RootAccessCommands, KeyUsesFromWhatTheHostsLoggersWrote) {
  const char* saved = std::getenv("TZ");
  std::optional<std::string> zone = saved ? std::optional<std::string>(saved) : std::nullopt;
  ::setenv("TZ", "Europe/Berlin", 1);
  struct Restore {
    std::optional<std::string>& zone;
    ~Restore() {
      if (zone) ::setenv("TZ", zone->c_str(), 1);
      else ::unsetenv("TZ");
    }
  } restore{zone};
  std::string key = newKey("k1", "ann@laptop");
  std::string fp = ok({"rootAccess", "keyAdd", "--key=" + key})[0]["fingerprint"];
  std::string line = "Accepted publickey for root from 203.0.113.9 port 50022 ssh2: ED25519 " + fp;
  auto before = std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now());
  auto lastUse = [&] {
    auto keys = ok({"rootAccess", "keyList"});
    EXPECT_EQ(keys.size(), 1u);
    if (keys.empty()) return std::string();
    EXPECT_EQ(keys[0]["last_ip"], "203.0.113.9");
    std::string at = keys[0]["last_used"];
    auto t = ::text::ParseLogTime(at, std::chrono::system_clock::now());
    EXPECT_TRUE(t.has_value()) << at;
    if (t) {
      EXPECT_GE(t->at, before) << at;
      EXPECT_LE(t->at, std::chrono::system_clock::now()) << at;
    }
    return at;
  };

  std::filesystem::create_directories(dir.file("rsyslog"));
  testing_support::PrivateRsyslog rsyslog(dir.file("rsyslog"), "Europe/Berlin");
  if (!rsyslog.up()) GTEST_SKIP() << rsyslog.why;
  ASSERT_TRUE(rsyslog.Send("sshd", 4242, line));
  ASSERT_TRUE(rsyslog.Written());
  std::filesystem::create_directories(dir.file("varlog/journal"));
  iso.binds.push_back({dir.file("varlog"), "/var/log"});
  std::filesystem::copy_file(rsyslog.traditional(), dir.file("varlog/auth.log"));
  std::string traditional = lastUse();
  EXPECT_EQ(traditional.size(), std::string("2026-12-17T22:35:01+01:00").size()) << traditional;
  std::filesystem::copy_file(rsyslog.iso(), dir.file("varlog/auth.log"),
                             std::filesystem::copy_options::overwrite_existing);
  std::string isoForm = lastUse();
  EXPECT_EQ(isoForm.substr(0, 19), traditional.substr(0, 19));
  EXPECT_NE(testing_support::ReadFile(rsyslog.iso()).find(isoForm + " "), std::string::npos) << isoForm;
  std::filesystem::remove(dir.file("varlog/auth.log"));

  // The journal: the program's own journalctl reads journald's files where
  // the host keeps them.
  std::filesystem::create_directories(dir.file("journald"));
  testing_support::PrivateJournal journal(dir.file("journald"), "Europe/Berlin");
  if (!journal.up()) GTEST_SKIP() << journal.why;
  ASSERT_TRUE(journal.Send({"MESSAGE=" + line, "SYSLOG_IDENTIFIER=sshd", "SYSLOG_PID=4242",
                            "OBJECT_SYSTEMD_UNIT=ssh.service", "PRIORITY=6"}));
  ASSERT_TRUE(journal.Written());
  journal.Stop();
  std::erase_if(iso.binds, [](const auto& b) { return b.second == "/usr/bin/journalctl"; });
  iso.binds.push_back({journal.runLog() + "/journal", "/var/log/journal"});
  std::string fromJournal = lastUse();
  EXPECT_EQ(fromJournal.size(), std::string("2026-12-17T22:35:01+0100").size()) << fromJournal;
}

// The program run from a root shell whose umask is 077 still makes a
// drop-in that sshd reads as any other of its files.
TEST_F(RootAccessCommands, TheDropInHasItsModeWhateverTheUmask) {
  ok({"rootAccess", "keyAdd", "--key=" + newKey("k1")});
  {
    testing_support::Umask mask(077);
    ok({"rootAccess", "setPasswordLogin", "--enabled=false", "--acknowledge-untested"});
  }
  EXPECT_EQ(testing_support::ModeOf(etc + "/ssh/sshd_config.d/00-quillbar-root.conf"), 0644);
}

TEST_F(RootAccessCommands, PasswordAndIdentity) {
  auto a = ok({"rootAccess", "setPassword"});
  auto b = ok({"rootAccess", "setPassword"});
  std::string pa = a[0]["password"], pb = b[0]["password"];
  EXPECT_NE(pa, pb);
  EXPECT_GE(pa.size(), 23u);
  EXPECT_EQ(read(dir.file("root/chpasswd.log")), "root:" + pa + "\nroot:" + pb + "\n");

  auto none = ok({"rootAccess", "identity"});
  EXPECT_EQ(none[0]["exists"], false);
  EXPECT_EQ(none[0]["path"], "/root/.ssh/id_ed25519");
  auto made = ok({"rootAccess", "generate"});
  EXPECT_EQ(made[0]["exists"], true);
  EXPECT_EQ(ok({"rootAccess", "identity"})[0]["fingerprint"], made[0]["fingerprint"]);
  EXPECT_TRUE(std::filesystem::exists(dir.file("root/.ssh/id_ed25519")));
}

TEST_F(RootAccessCommands, WithoutSshd) {
  std::erase_if(iso.binds, [](const auto& b) { return b.second.rfind("/usr/sbin/", 0) == 0; });
  iso.tmpfs.push_back("/usr/sbin");
  auto st = ok({"rootAccess", "status"});
  EXPECT_EQ(st[0]["ssh_installed"], false);
  refused({"rootAccess", "setPasswordLogin", "--enabled=true"}, "system_error", "sshd_not_installed",
          "no SSH server on this machine");
}

}  // namespace
