#include <unistd.h>

#include <optional>

#include "child_process.hpp"
#include "fail2ban/fail2ban.hpp"
#include "isolated_fixture.hpp"

namespace {

using json = text::json;

// A fake fail2ban-client on the search path inside the namespace answers
// with outputs recorded from the real one, kept in /root/f2b; a reload
// gives the jail its lines of the override file.
class IpbanCommands : public HostTest {
 protected:
  void SetUp() override {
    HostTest::SetUp();
    dir.write("sbin/fail2ban-client",
              "#!/bin/sh\n"
              "d=/root/f2b\n"
              "echo \"$*\" >> $d/calls\n"
              "[ -e $d/status ] || { echo 'ERROR   Failed to access socket path'; exit 255; }\n"
              "case \"$1\" in\n"
              "  status) cat $d/status ;;\n"
              "  get) if [ \"$3\" = banip ]; then cat $d/banip-$2; exit; fi\n"
              // A value the jail's last reload took from the file, else its own.
              "       v=$(awk -v o=\"$3\" '$1==o{print $3}' $d/live-$2 2>/dev/null)\n"
              "       if [ -n \"$v\" ]; then echo \"$v\"; else cat $d/$2-$3; fi ;;\n"
              "  set) echo \"$2 $4\" >> $d/banned; echo 1 ;;\n"
              "  unban) echo \"$2\" >> $d/unbanned; echo 1 ;;\n"
              "  reload) [ -e $d/reload.fail ] && { echo 'ERROR  jail broken'; exit 255; }\n"
              "          awk -v j=\"[$3]\" '$0==j{on=1;next} /^\\[/{on=0} on&&NF' "
              "/etc/fail2ban/jail.d/zz-tavrion-ipban.conf > $d/live-$3; echo OK ;;\n"
              "esac\n");
    std::filesystem::permissions(dir.file("sbin/fail2ban-client"), std::filesystem::perms(0755));
    iso.binds.push_back({dir.file("sbin"), "/usr/local/sbin"});
    iso.mkdirs.push_back("/etc/fail2ban/jail.d");
    dir.write("root/f2b/status", "Status\n|- Number of jail:\t2\n`- Jail list:\tsshd, web\n");
    for (const char* j : {"sshd", "web"}) {
      dir.write(std::string("root/f2b/") + j + "-maxretry", "5\n");
      dir.write(std::string("root/f2b/") + j + "-findtime", "600\n");
      dir.write(std::string("root/f2b/") + j + "-bantime", "3600\n");
    }
  }
  std::string f2b(const std::string& f) { return read(dir.file("root/f2b/" + f)); }
};

TEST_F(IpbanCommands, BanAndUnban) {
  auto b = ok({"ipban", "ban", "--ip=10.0.0.5/32", "--jail=sshd", "--currentIp=192.0.2.1"});
  EXPECT_EQ(b[0]["ip"], "10.0.0.5");
  EXPECT_EQ(f2b("banned"), "sshd 10.0.0.5\n");
  EXPECT_EQ(count("SELECT COUNT(*) FROM audit_log WHERE action = 'ipban.ban' AND target = '10.0.0.5' AND "
                  "detail = 'sshd'"),
            1);
  struct {
    std::vector<std::string> args;
    std::string code, key;
  } cases[] = {
      {{"--ip=127.0.0.0/8", "--jail=sshd"}, "validation_error", "invalid_ip"},
      {{"--ip=0.0.0.0/0", "--jail=sshd"}, "validation_error", "invalid_ip"},
      {{"--ip=127.0.0.1/32"}, "validation_error", "invalid_ip"},  // loopback before the missing jail
      {{"--ip=::1", "--jail=sshd"}, "validation_error", "invalid_ip"},
      {{"--ip=::/0", "--jail=sshd"}, "validation_error", "invalid_ip"},
      {{"--ip=10.0.0.300", "--jail=sshd"}, "validation_error", "invalid_ip"},
      {{"--ip=10.0.0.9"}, "validation_error", "jail_required"},
      {{"--ip=10.0.0.9", "--jail=ssh"}, "not_found", "jail_not_found"},
      {{"--ip=10.0.0.0/24", "--jail=sshd", "--currentIp=10.0.0.7"}, "permission_denied", "would_lock_out"},
      {{"--ip=10.0.0.0/24", "--jail=sshd", "--currentIp=::ffff:10.0.0.7"}, "permission_denied", "would_lock_out"},
  };
  for (const auto& c : cases) {
    std::vector<std::string> args{"ipban", "ban"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    refused(args, c.code, c.key);
  }
  EXPECT_EQ(f2b("banned"), "sshd 10.0.0.5\n");
  EXPECT_EQ(text({"ipban", "unban", "--ip=10.1.2.3/8"}), "10.0.0.0/8 unbanned\n");
  EXPECT_EQ(f2b("unbanned"), "10.0.0.0/8\n");
  refused({"ipban", "unban", "--ip=nope"}, "validation_error", "invalid_ip", "\"nope\" is not a valid IP address or CIDR block");
}

TEST_F(IpbanCommands, ListAndThresholds) {
  dir.write("root/f2b/banip-sshd",
            "192.0.2.1 \t2020-01-01 00:00:00 + 600 = 2020-01-01 00:10:00\n"
            "192.0.2.2 \t2020-01-01 00:00:00 + -1 = 9999-12-31 23:59:59\n");
  dir.write("root/f2b/banip-web", "");
  auto list = ok({"ipban", "list"});
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0]["jail"], "sshd");
  auto bans = list[0]["banned_ips"];
  ASSERT_EQ(bans.size(), 2u);
  EXPECT_EQ(bans[0]["remaining_seconds"], 0);
  EXPECT_EQ(bans[0]["unban_at"].get<std::string>().substr(0, 10), "2020-01-01");
  EXPECT_EQ(bans[1]["permanent"], true);
  EXPECT_FALSE(bans[1].contains("unban_at"));
  EXPECT_EQ(list[1]["banned_ips"], json::array());
  EXPECT_EQ(text({"ipban", "list", "--jail=web"}), "1 jail(s)\n");
  refused({"ipban", "list", "--jail=nope"}, "not_found", "jail_not_found", "\"nope\" is not a known fail2ban jail");
  auto th = ok({"ipban", "thresholds", "--jail=web"});
  EXPECT_EQ(th[0]["bantime_seconds"], 3600);

  std::filesystem::remove(dir.file("root/f2b/status"));
  refused({"ipban", "list"}, "system_error", "jails_query_failed");
  refused({"ipban", "thresholds", "--jail=sshd"}, "not_found", "jail_not_found");
}

TEST_F(IpbanCommands, Configure) {
  const std::string file = etc + "/fail2ban/jail.d/zz-tavrion-ipban.conf";
  const std::string header = "# managed by tavrion — do not edit by hand, see `tavrion ipban configure`\n";
  refused({"ipban", "configure"}, "validation_error", "jail_required");
  refused({"ipban", "configure", "--jail=nope", "--bantime=5"}, "not_found", "jail_not_found");
  refused({"ipban", "configure", "--jail=sshd"}, "validation_error", "no_change");
  refused({"ipban", "configure", "--jail=sshd", "--maxretry=0"}, "validation_error", "invalid_value",
          "--maxretry must be between 1 and 1000");
  refused({"ipban", "configure", "--jail=sshd", "--findtime=5", "--bantime=31536001"}, "validation_error",
          "invalid_value", "--bantime must be between 1 and 31536000");
  refused({"ipban", "configure", "--jail=sshd", "--maxretry=5", "--reset"}, "validation_error", "reset_exclusive");
  EXPECT_EQ(count("SELECT COUNT(*) FROM ipban_overrides"), 0);

  auto c = ok({"ipban", "configure", "--jail=sshd", "--bantime=3600"});
  EXPECT_EQ(c[0]["maxretry"], 5);
  EXPECT_EQ(read(file), header + "\n[sshd]\nbantime = 3600\n");
  EXPECT_EQ(count("SELECT COUNT(*) FROM ipban_overrides WHERE jail = 'sshd' AND maxretry IS NULL AND findtime IS NULL"),
            1);
  ok({"ipban", "configure", "--jail=sshd", "--maxretry=3"});
  EXPECT_EQ(read(file), header + "\n[sshd]\nmaxretry = 3\nbantime = 3600\n");
  EXPECT_NE(f2b("calls").find("reload --restart sshd"), std::string::npos);
  // The values read back from the running jail.
  for (const char* detail : {"maxretry=5 findtime=600 bantime=3600 reset=false",
                             "maxretry=3 findtime=600 bantime=3600 reset=false"})
    EXPECT_EQ(count("SELECT COUNT(*) FROM audit_log WHERE action = 'ipban.configure' AND detail = ?", {detail}), 1)
        << detail;

  dir.write("root/f2b/reload.fail", "");
  refused({"ipban", "configure", "--jail=web", "--reset"}, "system_error", "apply_failed");
  std::filesystem::remove(dir.file("root/f2b/reload.fail"));
  ok({"ipban", "configure", "--jail=sshd", "--reset"});
  EXPECT_EQ(read(file), header);
}

// A run cut off between its commit and its file leaves its change to the
// next rewrite: the configure of another jail writes it, and restarts that
// jail too, so that the running fail2ban takes it up.
TEST_F(IpbanCommands, ConfigureRestartsEveryJailTheRewriteChanged) {
  db->Exec("INSERT INTO ipban_overrides (id, jail, maxretry) VALUES ('w', 'web', 7), ('g', 'gone', 2)");
  ok({"ipban", "configure", "--jail=sshd", "--bantime=600"});
  auto reloads = [&] {
    std::string out;
    std::istringstream calls(f2b("calls"));
    for (std::string l; std::getline(calls, l);)
      if (l.rfind("reload", 0) == 0) out += l + "\n";
    std::filesystem::remove(dir.file("root/f2b/calls"));
    return out;
  };
  // Not "gone": the running fail2ban has no such jail.
  EXPECT_EQ(reloads(), "reload --restart sshd\nreload --restart web\n");
  ok({"ipban", "configure", "--jail=sshd", "--bantime=700"});
  EXPECT_EQ(reloads(), "reload --restart sshd\n");
  ok({"ipban", "configure", "--jail=web", "--reset"});
  EXPECT_EQ(reloads(), "reload --restart web\n");
}

// The real fail2ban, in a mount namespace of its own: two jails that watch
// empty files of the test and take no action, its socket, log and database
// the test's. Its folder, where the program writes the override file and
// reads the files fail2ban reads after it, is a copy of the host's of the
// test (without Debian's own jail.d) that the program's runs see as well;
// its fail2ban.d names the socket for both. The host's fail2ban, its socket
// and its configuration are never reached.
class IpbanRealFail2ban : public HostTest {
 protected:
  void SetUp() override {
    HostTest::SetUp();
    if (::geteuid() != 0 || ::access(client.c_str(), X_OK) != 0 || ::access("/usr/bin/unshare", X_OK) != 0)
      GTEST_SKIP() << "needs root, fail2ban and unshare";
    sock = dir.file("f2b/fail2ban.sock");
    etcF2b = dir.file("f2b/etc");
    std::filesystem::create_directories(dir.file("f2b"));
    std::filesystem::copy("/etc/fail2ban", etcF2b, std::filesystem::copy_options::recursive);
    std::filesystem::remove_all(etcF2b + "/jail.d");
    dir.write("f2b/alpha.log", "");
    dir.write("f2b/beta.log", "");
    dir.write("f2b/etc/jail.d/00-test.conf", "[DEFAULT]\nbackend = polling\naction =\n\n[alpha]\nenabled = true\n"
                                             "filter = sshd\nlogpath = " + dir.file("f2b/alpha.log") +
                                             "\n\n[beta]\nenabled = true\nfilter = sshd\nlogpath = " +
                                             dir.file("f2b/beta.log") + "\n");
    dir.write("f2b/etc/fail2ban.d/zz-test.local", "[Definition]\nlogtarget = " + dir.file("f2b/server.log") +
                                                      "\ndbfile = :memory:\nsocket = " + sock +
                                                      "\npidfile = " + dir.file("f2b/fail2ban.pid") + "\n");
    iso.binds.push_back({etcF2b, "/etc/fail2ban"});
    static const char* script =
        "set -e\n"
        "mount --bind \"$1\" /etc/fail2ban\n"
        "exec \"$2\" -x -f start\n";
    server = testing_support::ChildProcess::Spawn({"/usr/bin/unshare", "--mount", "--propagation", "private", "--",
                                                   "/bin/sh", "-c", script, "sh", etcF2b, client},
                                                  dir.file("f2b/start.out"));
    bool up = testing_support::waitFor([&] {
      return server->alive() && ask({"ping"}).find("pong") != std::string::npos;
    }, std::chrono::seconds(30));
    if (!up) GTEST_SKIP() << "fail2ban did not start here: " << read(dir.file("f2b/start.out"));
  }
  // What the running fail2ban answers.
  std::string ask(const std::vector<std::string>& args) {
    proc::Spec s;
    s.argv = {client, "-s", sock};
    s.argv.insert(s.argv.end(), args.begin(), args.end());
    s.mergeStderr = true;
    s.timeout = std::chrono::seconds(30);
    std::string out = proc::Run(s).out;
    while (!out.empty() && out.back() == '\n') out.pop_back();
    return out;
  }

  const std::string client = "/usr/bin/fail2ban-client";
  std::string sock, etcF2b;
  std::optional<testing_support::ChildProcess> server;
};

TEST_F(IpbanRealFail2ban, AChangeCutOffBeforeItsFileReachesTheRunningJail) {
  // A commit whose run ended before it wrote the file.
  db->Exec("INSERT INTO ipban_overrides (id, jail, maxretry) VALUES ('a', 'alpha', 7)");
  auto c = ok({"ipban", "configure", "--jail=beta", "--bantime=900"});
  ASSERT_EQ(c.size(), 1u);
  EXPECT_EQ(c[0]["bantime_seconds"], 900);
  EXPECT_EQ(ask({"get", "alpha", "maxretry"}), "7");
  EXPECT_EQ(ask({"get", "beta", "bantime"}), "900");
  ok({"ipban", "configure", "--jail=alpha", "--reset"});
  EXPECT_EQ(ask({"get", "alpha", "maxretry"}), "5");  // the installer's default again
  EXPECT_EQ(ask({"get", "beta", "bantime"}), "900");
}

// A run cut after it wrote the file and before its reload: the running
// jail still has the old values, and the file says nothing new to the next
// run, which must see the difference in the running jail itself.
TEST_F(IpbanRealFail2ban, AChangeCutAfterItsFileIsBroughtInLineByTheNextRun) {
  db->Exec("INSERT INTO ipban_overrides (id, jail, maxretry) VALUES ('a', 'alpha', 7)");
  dir.write("f2b/etc/jail.d/zz-tavrion-ipban.conf", std::string(fail2ban::overridesHeader) + "\n[alpha]\nmaxretry = 7\n");
  ASSERT_EQ(ask({"get", "alpha", "maxretry"}), "5");
  ok({"ipban", "configure", "--jail=beta", "--bantime=900"});
  EXPECT_EQ(ask({"get", "alpha", "maxretry"}), "7");
  EXPECT_EQ(ask({"get", "beta", "bantime"}), "900");
}

// fail2ban reads jail.local and jail.d/*.local after the override file: a
// value set there for the jail is the one it runs with, and the command
// says so, naming the file, with the change kept in the row and the file.
// A value of [DEFAULT] there does not win over the jail's own section.
TEST_F(IpbanRealFail2ban, AValueThatAFileReadLaterSetsIsNoSuccess) {
  dir.write("f2b/etc/jail.local", "[DEFAULT]\nmaxretry = 9\n\n[alpha]\nbantime = 3600\n");
  dir.write("f2b/etc/jail.d/site.local", "[beta]\nFindTime : 60 ; a minute\n");
  const std::string file = dir.file("f2b/etc/jail.d/zz-tavrion-ipban.conf");
  refused({"ipban", "configure", "--jail=alpha", "--bantime=1800"}, "system_error", "setting_not_effective",
          "fail2ban runs jail \"alpha\" with bantime=3600, not 1800: /etc/fail2ban/jail.local sets bantime for it "
          "after the override file");
  EXPECT_EQ(ask({"get", "alpha", "bantime"}), "3600");
  EXPECT_EQ(count("SELECT COUNT(*) FROM ipban_overrides WHERE jail = 'alpha' AND bantime = 1800"), 1);
  EXPECT_NE(read(file).find("[alpha]\nbantime = 1800\n"), std::string::npos) << read(file);
  EXPECT_EQ(count("SELECT COUNT(*) FROM audit_log WHERE action = 'ipban.configure'"), 0);

  auto c = ok({"ipban", "configure", "--jail=alpha", "--maxretry=3"});
  ASSERT_EQ(c.size(), 1u);
  EXPECT_EQ(c[0]["maxretry"], 3);
  EXPECT_EQ(ask({"get", "alpha", "maxretry"}), "3");

  refused({"ipban", "configure", "--jail=beta", "--findtime=120", "--bantime=900"}, "system_error",
          "setting_not_effective",
          "fail2ban runs jail \"beta\" with findtime=60, not 120: /etc/fail2ban/jail.d/site.local sets findtime for "
          "it after the override file");
  EXPECT_EQ(ask({"get", "beta", "bantime"}), "900");
  EXPECT_EQ(ask({"get", "beta", "maxretry"}), "9");  // jail.local's [DEFAULT], nobody's override
}

}  // namespace
