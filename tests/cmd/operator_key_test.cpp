#include <fstream>
#include <sstream>

#include "blind_user.hpp"
#include "core/proc/proc.hpp"
#include "operators_fixture.hpp"

using json = text::json;

class OperatorKeyTest : public OperatorsTest {
 protected:
  testing_support::TempDir dir;
  int made = 0;
  // A fresh ed25519 key line from ssh-keygen, with its line feed.
  std::string newKey() {
    std::string f = dir.file("k" + std::to_string(made++));
    proc::Spec s;
    s.argv = {"/usr/bin/ssh-keygen", "-t", "ed25519", "-N", "", "-q", "-C", "ops@laptop", "-f", f};
    EXPECT_TRUE(proc::Run(s).ok());
    std::ifstream in(f + ".pub");
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
  json create(const std::string& user, const std::string& name, const std::string& key) {
    return ok({"operatorKey", "create", "--username=" + user, "--name=" + name, "--key=" + key});
  }
};

TEST_F(OperatorKeyTest, CreateListDelete) {
  createUser("adm1");
  createUser("ops1", "operator");
  std::string key = newKey();
  auto items = create("adm1", "laptop", "  " + key);
  ASSERT_EQ(items.size(), 1u);
  std::string fp = items[0]["fingerprint"];
  EXPECT_EQ(fp.substr(0, 7), "SHA256:");
  EXPECT_EQ(db->QueryRow("SELECT public_key FROM operator_keys")->Str(0) + "\n", key);
  EXPECT_EQ(count("SELECT COUNT(*) FROM audit_log WHERE action = 'operatorKey.create' AND target = 'adm1'"
                  " AND detail = ?",
                  {"laptop " + fp}),
            1);

  auto list = ok({"operatorKey", "list", "--username=adm1"});
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0]["last_used_at"], nullptr);
  EXPECT_FALSE(list[0].contains("public_key"));
  EXPECT_EQ(testing_support::RunTavrion({"operatorKey", "list", "--username=adm1"}).out, "laptop\t" + fp + "\n");
  EXPECT_EQ(ok({"operatorKey", "list", "--username=ghost"}), json::array());

  db->Exec("UPDATE operator_keys SET created_at = created_at - INTERVAL 1 MINUTE");
  create("ops1", "laptop", newKey());  // the same name for another operator
  auto all = ok({"operatorKey", "listAll"});
  ASSERT_EQ(all.size(), 2u);
  EXPECT_EQ(all[0]["username"], "adm1");

  std::string id = items[0]["id"];
  expectRefused({"operatorKey", "delete", "--username=ops1", "--id=" + id}, "", "not_found", "key_not_found",
                "no such key");
  auto r = run({"operatorKey", "delete", "--username=adm1", "--id=" + id});
  EXPECT_EQ(r.exit, 0);
  EXPECT_EQ(r.env["results"]["operator_key"], json::array());
  EXPECT_EQ(count("SELECT COUNT(*) FROM audit_log WHERE action = 'operatorKey.delete' AND detail = ?", {id}), 1);
  EXPECT_EQ(count("SELECT COUNT(*) FROM operator_keys"), 1);
}

TEST_F(OperatorKeyTest, LimitsAndRefusals) {
  createUser("adm1");
  createUser("ops1", "operator");
  std::string first = newKey();
  create("adm1", "k0", first);
  for (int i = 1; i < 10; ++i) create("adm1", "k" + std::to_string(i), newKey());
  std::string eleventh = newKey();
  expectRefused({"operatorKey", "create", "--username=adm1", "--name=k10", "--key=" + eleventh}, "",
                "validation_error", "too_many_keys", "at most 10 keys per operator");

  std::string edParts = first.substr(first.find(' ') + 1);
  std::string data = edParts.substr(0, edParts.find(' '));
  struct {
    std::string user, name, key, code, errKey, msg;
  } cases[] = {
      {"ops1", "bad name", eleventh, "validation_error", "invalid_name",
       "name must be 1-50 characters: letters, digits, dash, underscore"},
      {"ops1", std::string(51, 'n'), eleventh, "validation_error", "invalid_name", ""},
      {"ops1", "k", "", "validation_error", "invalid_key", "the key must be a single line"},
      {"ops1", "k", eleventh + eleventh, "validation_error", "invalid_key", "the key must be a single line"},
      {"ops1", "k", "restrict " + eleventh, "validation_error", "invalid_key",
       "not a plain SSH public key (type, key, optional comment; no options)"},
      {"ops1", "k", "ssh-dss AAAAB3NzaC1kc3M=", "validation_error", "invalid_key", ""},
      {"ops1", "k", "ssh-ed25519 " + data + " " + std::string(101, 'c'), "validation_error", "invalid_key",
       "not a plain SSH public key (type, key, optional comment; no options)"},
      {"ops1", "k", "ssh-ed25519 AAAAB3NzaC1yc2E=", "validation_error", "invalid_key", "not a valid SSH public key"},
      {"ops1", "k", "ssh-rsa " + data, "validation_error", "invalid_key", "not a valid SSH public key"},
      {"ghost", "k", eleventh, "not_found", "user_not_found", "no such user"},
      {"", "k", eleventh, "not_found", "user_not_found", "no such user"},
      {"ops1", "k", first, "conflict", "operator_key_already_exists", "this key or this name is already used"},
  };
  for (auto& c : cases) {
    // An empty value is given by leaving the flag out.
    std::vector<std::string> args{"operatorKey", "create", "--name=" + c.name};
    if (!c.user.empty()) args.push_back("--username=" + c.user);
    if (!c.key.empty()) args.push_back("--key=" + c.key);
    expectRefused(args, "", c.code, c.errKey, c.msg);
  }
  create("ops1", "dup", newKey());
  expectRefused({"operatorKey", "create", "--username=ops1", "--name=dup", "--key=" + eleventh}, "", "conflict",
                "operator_key_already_exists", "this key or this name is already used");

  // After one removal the eleventh fits.
  std::string id = ok({"operatorKey", "list", "--username=adm1"})[0]["id"];
  ok({"operatorKey", "delete", "--username=adm1", "--id=" + id});
  create("adm1", "k10", eleventh);
}

// The limit is only as good as its count: an operator at the limit whose
// keys cannot be counted is given no eleventh key, and the failure is the
// command's.
TEST_F(OperatorKeyTest, AKeyCountThatFailsAddsNoKey) {
  createUser("adm1");
  for (int i = 0; i < 10; ++i) create("adm1", "k" + std::to_string(i), newKey());
  testing_support::BlindUser blind(*db, {{"operator_keys", {"user_id"}}});
  std::string before = snapshot();
  auto r = testing_support::RunTavrion(
      {"operatorKey", "create", "--username=adm1", "--name=k10", "--key=" + newKey(), "--output=json"}, "",
      blind.env());
  EXPECT_EQ(r.exitCode, 1) << r.out << r.err;
  json env = testing_support::Envelope(r);
  EXPECT_EQ(env["errors"]["code"], "db_error") << env.dump();
  EXPECT_EQ(env["errors"]["key"], "query_failed") << env.dump();
  EXPECT_EQ(snapshot(), before);
}

TEST_F(OperatorKeyTest, RevokeAllAndCascade) {
  createUser("adm1");
  createUser("ops1", "operator");
  for (int i = 0; i < 3; ++i) create("ops1", "k" + std::to_string(i), newKey());
  create("adm1", "mine", newKey());
  auto items = ok({"operatorKey", "revokeAll", "--username=ops1"});
  EXPECT_EQ(items[0]["removed"], 3);
  EXPECT_EQ(count("SELECT COUNT(*) FROM audit_log WHERE action = 'operatorKey.revokeAll' AND detail = '3 keys'"), 1);
  EXPECT_EQ(testing_support::RunTavrion({"operatorKey", "revokeAll", "--username=adm1"}).out, "1 keys removed\n");
  expectRefused({"operatorKey", "revokeAll", "--username=ops1"}, "", "not_found", "key_not_found",
                "this operator has no key");
  expectRefused({"operatorKey", "delete", "--username=ops1"}, "", "not_found", "key_not_found", "no such key");

  // Deleting an operator takes their keys along.
  create("ops1", "again", newKey());
  ok({"user", "delete", "--username=ops1"});
  EXPECT_EQ(count("SELECT COUNT(*) FROM operator_keys"), 0);
}
