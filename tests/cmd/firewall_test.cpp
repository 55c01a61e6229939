#include "isolated_fixture.hpp"

namespace {

using json = text::json;

// The host's nft is replaced inside the namespace by a fake that keeps what
// it was asked to load; the real nft's reading of the text is tested with
// the package in a network namespace.
class FirewallCommands : public HostTest {
 protected:
  void SetUp() override {
    HostTest::SetUp();
    fakeProgram("/usr/sbin/nft",
                "[ \"$1\" = -f ] || exit 2\ncp \"$2\" /root/loaded.nft\n"
                "[ -e /root/nft.fail ] && { echo 'Error: syntax error'; exit 1; }\nexit 0\n");
  }
  std::string loaded() { return read(dir.file("root/loaded.nft")); }
};

TEST_F(FirewallCommands, RulesAndPorts) {
  auto a = ok({"firewall", "ipAdd", "--ip=10.1.2.3/8", "--action=allow", "--note=office"});
  EXPECT_EQ(a[0]["ip"], "10.1.2.3/8");
  EXPECT_EQ(text({"firewall", "ipAdd", "--ip=2001:db8::/32", "--action=allow"}), "2001:db8::/32 allowed\n");
  // Made in one second: give the first an earlier time so the newest-first
  // order is known.
  db->Exec("UPDATE firewall_ips SET created_at = created_at - INTERVAL 1 MINUTE WHERE ip = '10.0.0.0/8'");
  auto list = ok({"firewall", "ipList"});
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[1]["ip"], "10.0.0.0/8");
  EXPECT_EQ(list[1]["note"], "office");
  EXPECT_EQ(list[0]["note"], "");
  EXPECT_EQ(read(etc + "/nftables-tavrion.conf"), loaded());
  EXPECT_NE(loaded().find("elements = { 10.0.0.0/8 }"), std::string::npos);
  EXPECT_EQ(count("SELECT COUNT(*) FROM audit_log WHERE action = 'firewall.ipAdd' AND target = '10.1.2.3/8' AND "
                  "detail = 'allowed'"),
            1);

  refused({"firewall", "ipAdd", "--action=allow"}, "validation_error", "ip_required", "--ip is required");
  refused({"firewall", "ipAdd", "--ip=1.2.3.4"}, "validation_error", "action_required");
  refused({"firewall", "ipAdd", "--ip=1.2.3.4", "--action=Deny"}, "validation_error", "invalid_action");
  refused({"firewall", "ipAdd", "--ip=192.0.2.1", "--action=deny"}, "validation_error",
          "firewall_would_lock_out_self");
  refused({"firewall", "ipAdd", "--ip=10.1.0.0/16", "--action=allow"}, "validation_error", "firewall_ip_overlaps");
  refused({"firewall", "ipAdd", "--ip=10.0.0.0/8", "--action=deny", "--currentIp=192.0.2.9"}, "validation_error",
          "firewall_ip_already_exists");
  refused({"firewall", "ipAdd", "--ip=10.0.0.256", "--action=allow"}, "validation_error", "invalid_ip",
          "must be a valid IP address or CIDR block");

  auto ports = ok({"firewall", "portList"});
  ASSERT_EQ(ports.size(), 8u);
  EXPECT_EQ(ports[6]["name"], "user");
  EXPECT_EQ(ports[6]["port_start"], 2083);
  refused({"firewall", "portSet", "--name=SSH", "--enabled=false"}, "not_found", "port_not_found");
  refused({"firewall", "portSet", "--name=ssh", "--enabled=false"}, "validation_error",
          "firewall_would_lock_out_self");
  EXPECT_EQ(text({"firewall", "portSet", "--name=http", "--enabled=false"}), "port \"http\" disabled\n");
  ok({"firewall", "portSet", "--name=ssh", "--enabled=false", "--currentIp=10.9.8.7"});
  EXPECT_NE(loaded().find("    tcp dport 22 drop\n    tcp dport 80 drop\n"), std::string::npos) << loaded();
  auto opened = ok({"firewall", "portSet", "--name=ssh"});
  EXPECT_EQ(opened[0]["enabled"], true);
  EXPECT_EQ(count("SELECT COUNT(*) FROM audit_log WHERE action = 'firewall.portSet'"), 3);

  // A failed load: the new rule is gone again, the port change stays for
  // the next sync.
  dir.write("root/nft.fail", "");
  Run r = run({"firewall", "ipAdd", "--ip=192.0.2.0/24", "--action=allow"});
  EXPECT_EQ(r.env["errors"]["key"], "firewall_operation_failed");
  EXPECT_NE(r.env["errors"]["msg"].get<std::string>().find("nft -f /etc/nftables-tavrion.conf: exit status 1: "
                                                           "Error: syntax error"),
            std::string::npos)
      << r.env.dump();
  EXPECT_EQ(count("SELECT COUNT(*) FROM firewall_ips"), 2);
  refused({"firewall", "sync"}, "system_error", "firewall_sync_failed");
  std::filesystem::remove(dir.file("root/nft.fail"));
  EXPECT_EQ(text({"firewall", "sync"}), "ruleset synced\n");

  std::string id = list[0]["id"];
  refused({"firewall", "ipRemove"}, "validation_error", "id_required");
  refused({"firewall", "ipRemove", "--id=nope"}, "not_found", "firewall_ip_not_found");
  ok({"firewall", "ipRemove", "--id=" + id});
  EXPECT_EQ(loaded().find("2001:db8::/32"), std::string::npos);
}

// A block written in the IPv4-mapped form is stored, rendered and judged as
// the IPv4 block it stands for; the lock-out guard trusts only what the
// loaded ruleset holds, whatever an older version left in the table.
TEST_F(FirewallCommands, MappedBlocksTakeTheIPv4Form) {
  struct {
    const char* ip;
    const char* action;
    const char* stored;  // empty: refused with `key`
    const char* set;
    const char* key;
  } cases[] = {
      {"::ffff:10.0.0.5/128", "allow", "10.0.0.5", "allow4", ""},
      {"::ffff:172.16.0.0/108", "allow", "172.16.0.0/12", "allow4", ""},
      {"::ffff:198.51.100.7/120", "deny", "198.51.100.0/24", "deny4", ""},
      {"::ffff:192.0.2.0/120", "deny", "", "", "firewall_would_lock_out_self"},
      {"::ffff:192.0.2.9/128", "deny", "", "", "firewall_would_lock_out_self"},
      {"::ffff:10.0.0.0/95", "allow", "", "", "invalid_ip"},
  };
  for (const auto& c : cases) {
    std::vector<std::string> args{"firewall", "ipAdd", std::string("--ip=") + c.ip, std::string("--action=") + c.action,
                                  "--currentIp=192.0.2.9"};
    if (*c.key) {
      refused(args, "validation_error", c.key);
      continue;
    }
    auto item = ok(args);
    EXPECT_EQ(item[0]["ip"], c.ip);
    EXPECT_EQ(count("SELECT COUNT(*) FROM firewall_ips WHERE ip = ?", {std::string(c.stored)}), 1) << c.ip;
    std::string file = loaded();
    auto at = file.find(std::string("  set ") + c.set + " {");
    ASSERT_NE(at, std::string::npos) << file;
    std::string set = file.substr(at, file.find("  }", at) - at);
    EXPECT_NE(set.find(c.stored), std::string::npos) << c.ip << "\n" << file;
  }
  EXPECT_EQ(count("SELECT COUNT(*) FROM firewall_ips WHERE ip LIKE '::ffff:%'"), 0);
  // 10.0.0.5 is allowed, so its holder may close ssh; a row stored in the
  // mapped text reaches no set and lets its holder close nothing.
  ok({"firewall", "portSet", "--name=ssh", "--enabled=false", "--currentIp=10.0.0.5"});
  ok({"firewall", "portSet", "--name=ssh"});
  db->Exec("INSERT INTO firewall_ips (id, ip, action) VALUES ('old', '::ffff:10.0.0.6', 'allow')");
  EXPECT_EQ(text({"firewall", "sync"}), "ruleset synced\n");
  EXPECT_EQ(loaded().find("10.0.0.6"), std::string::npos) << loaded();
  refused({"firewall", "portSet", "--name=ssh", "--enabled=false", "--currentIp=10.0.0.6"}, "validation_error",
          "firewall_would_lock_out_self");
}

}  // namespace
