#include "core/proc/proc.hpp"
#include "isolated_fixture.hpp"
#include "sshkeys/sshkeys.hpp"

namespace {

using json = text::json;

class SshKeyCommands : public HostTest {
 protected:
  std::string keys() { return read(dir.file("root/.ssh/authorized_keys")); }
  const std::string B = std::string(sshkeys::blockBegin) + "\n";
  const std::string E = std::string(sshkeys::blockEnd) + "\n";
};

TEST_F(SshKeyCommands, CreateListDelete) {
  dir.write("root/.ssh/authorized_keys", "ssh-ed25519 AAAAhand by hand");
  std::string k1 = newKey("k1"), k2 = newKey("k2");
  auto a = ok({"sshKey", "create", "--name=ann", "--key=" + k1});
  std::string id1 = a[0]["id"], fp1 = a[0]["fingerprint"];
  EXPECT_EQ(fp1.rfind("SHA256:", 0), 0u);
  EXPECT_EQ(keys(), "ssh-ed25519 AAAAhand by hand\n" + B + k1 + "\n" + E);
  ok({"sshKey", "create", "--name=bob", "--key=  " + k2 + "  "});
  EXPECT_EQ(keys(), "ssh-ed25519 AAAAhand by hand\n" + B + k1 + "\n" + k2 + "\n" + E);
  EXPECT_EQ(count("SELECT COUNT(*) FROM audit_log WHERE action = 'sshKey.create' AND target = 'ann' AND detail = ?",
                  {fp1}),
            1);
  auto list = ok({"sshKey", "list"});
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0]["public_key"], k1);
  EXPECT_TRUE(list[0]["created_at"].is_string());
  EXPECT_EQ(text({"sshKey", "list"}).substr(0, id1.size() + 5), id1 + "\tann\t");

  auto del = ok({"sshKey", "delete", "--id=" + id1});
  EXPECT_EQ(del[0]["name"], "ann");
  EXPECT_EQ(keys(), "ssh-ed25519 AAAAhand by hand\n" + B + k2 + "\n" + E);
  std::string id2 = ok({"sshKey", "list"})[0]["id"];
  ok({"sshKey", "delete", "--id=" + id2});
  EXPECT_EQ(keys(), "ssh-ed25519 AAAAhand by hand\n");
  EXPECT_EQ(count("SELECT COUNT(*) FROM audit_log WHERE action = 'sshKey.delete'"), 2);
}

TEST_F(SshKeyCommands, Refusals) {
  std::string k1 = newKey("k1");
  ok({"sshKey", "create", "--name=ann", "--key=" + k1});
  std::string before = keys();
  std::string data = k1.substr(12, k1.rfind(' ') - 12);
  struct {
    std::string name, key, code, errKey;
  } cases[] = {
      {"bad name!", k1, "validation_error", "invalid_name"},
      {"x", "command=\"sh\" " + k1, "validation_error", "invalid_key"},
      {"x", "ssh-dss " + data, "validation_error", "invalid_key"},
      {"x", "ssh-ed25519  " + data, "validation_error", "invalid_key"},
      {"x", "ssh-ed25519 " + data + " " + std::string(101, 'c'), "validation_error", "invalid_key"},
      {"x", k1 + "\nssh-ed25519 " + data, "validation_error", "invalid_key"},
      {"x", "ssh-ed25519 AAAAnotakey", "validation_error", "invalid_key"},
      {"x", "ssh-ed25519 " + data + " other comment", "conflict", "ssh_key_already_exists"},
      {"ann", newKey("k2"), "conflict", "ssh_key_already_exists"},
  };
  for (const auto& c : cases) refused({"sshKey", "create", "--name=" + c.name, "--key=" + c.key}, c.code, c.errKey);
  refused({"sshKey", "delete", "--id=nope"}, "not_found", "ssh_key_not_found", "no SSH key found with id \"nope\"");
  refused({"sshKey", "delete"}, "not_found", "ssh_key_not_found", "no SSH key found with id \"\"");
  EXPECT_EQ(keys(), before);
  EXPECT_EQ(count("SELECT COUNT(*) FROM ssh_keys"), 1);
}

TEST_F(SshKeyCommands, AFailedRewriteKeepsTheRowsAsTheFileIs) {
  std::string k1 = newKey("k1");
  std::string id = ok({"sshKey", "create", "--name=ann", "--key=" + k1})[0]["id"];
  std::string before = keys();
  // root's folder cannot be written: create leaves no row, delete keeps its
  // row, since the file still holds the key.
  iso.readOnly.push_back("/root/.ssh");
  refused({"sshKey", "create", "--name=bob", "--key=" + newKey("k2")}, "system_error", "sshkey_sync_failed");
  refused({"sshKey", "delete", "--id=" + id}, "system_error", "sshkey_sync_failed");
  EXPECT_EQ(count("SELECT COUNT(*) FROM ssh_keys"), 1);
  EXPECT_EQ(count("SELECT COUNT(*) FROM ssh_keys WHERE id = ?", {id}), 1);
  EXPECT_EQ(count("SELECT COUNT(*) FROM audit_log WHERE action = 'sshKey.delete'"), 0);
  EXPECT_EQ(keys(), before);
}

}  // namespace
