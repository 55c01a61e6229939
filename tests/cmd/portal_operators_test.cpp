#include "core/proc/proc.hpp"
#include "portal_space_fixture.hpp"

using json = text::json;

TEST_F(PortalSpaceTest, OperatorsThroughTheProgram) {
  addAccount("a1", "acme", "manager", std::string(theSecret));
  addAccount("a2", "look", "viewer", std::string(theSecret));
  db->Exec("INSERT INTO servers (id, name, account_id) VALUES ('s1', 'acme.web', 'a1'), ('s2', 'acme.db', 'a1')");
  std::string token = session("a1"), viewer = session("a2");

  Run r = run(portal("operatorCreate", token, {"--operator=Bob"}));
  EXPECT_EQ(r.env["errors"], json({{"code", "validation_error"}, {"key", "invalid_operator_name"},
                                   {"msg", "--operator must be 2-32 lowercase letters or digits"}}));
  r = run(portal("operatorCreate", token, {"--operator=bob"}), "");
  EXPECT_EQ(r.env["errors"]["msg"], "the code must be 6 digits");
  r = run(portal("operatorCreate", viewer, {"--operator=bob"}), freshCode("a2") + "\n");
  EXPECT_EQ(r.env["errors"]["msg"], "this account may only look");
  EXPECT_EQ(count("SELECT COUNT(*) FROM audit_log WHERE action = 'portal.operatorCreate.denied' AND target = 'look'"),
            1);

  auto created = ok(portal("operatorCreate", token, {"--operator=bob"}), freshCode() + "\n");
  ASSERT_EQ(created.size(), 1u);
  EXPECT_EQ(created[0]["login"], "acme-bob");
  EXPECT_EQ(created[0]["name"], "bob");
  EXPECT_EQ(created[0]["secret"].get<std::string>().size(), 32u);
  EXPECT_EQ(textOf(portal("operatorCreate", token, {"--operator=carl"}), freshCode() + "\n"),
            "operator \"carl\" created\n");
  r = run(portal("operatorCreate", token, {"--operator=acme"}), freshCode() + "\n");
  EXPECT_EQ(r.env["errors"]["msg"], "this name is your own: you already connect as yourself");

  EXPECT_EQ(textOf(portal("operatorAssign", token, {"--operator=bob", "--devices=web,db"})), "devices set\n");
  r = run(portal("operatorAssign", token, {"--operator=bob", "--devices=web,mail"}));
  EXPECT_EQ(r.env["errors"], json({{"code", "not_found"}, {"key", "device_not_found"},
                                   {"msg", "you have no device \"mail\""}}));
  EXPECT_EQ(ok(portal("operatorAssign", token, {"--operator=bob", "--devices=db"})),
            json::array({json{{"name", "bob"}, {"devices", {"db"}}}}));
  EXPECT_EQ(textOf(portal("operatorState", token, {"--operator=carl", "--state=disable"})), "disable\n");
  r = run(portal("operatorState", token, {"--operator=carl", "--state=off"}));
  EXPECT_EQ(r.env["errors"]["msg"], "--state is enable or disable");

  auto list = ok(portal("operatorList", viewer));
  EXPECT_EQ(list, json::array());
  list = ok(portal("operatorList", token));
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0], json({{"name", "bob"}, {"login", "acme-bob"}, {"state", "enable"}, {"devices", {"db"}},
                           {"keys", json::array()}}));
  EXPECT_EQ(list[1]["state"], "disable");
  EXPECT_EQ(textOf(portal("operatorList", token)), "\n");

  EXPECT_EQ(textOf(portal("operatorDelete", token, {"--operator=carl"})), "operator deleted\n");
  r = run(portal("operatorDelete", token, {"--operator=carl"}));
  EXPECT_EQ(r.env["errors"], json({{"code", "not_found"}, {"key", "operator_not_found"}, {"msg", "no such operator"}}));
}

TEST_F(PortalSpaceTest, OperatorKeysAndSecretThroughTheProgram) {
  addAccount("a1", "acme", "manager", std::string(theSecret));
  std::string token = session("a1");
  ok(portal("operatorCreate", token, {"--operator=bob"}), freshCode() + "\n");
  // A throwaway key of the real tool, so the fingerprint is OpenSSH's own.
  testing_support::TempDir dir;
  auto keygen = [](std::vector<std::string> args) {
    proc::Spec spec;
    spec.argv = {"/usr/bin/ssh-keygen"};
    spec.argv.insert(spec.argv.end(), args.begin(), args.end());
    return proc::Run(spec);
  };
  auto gen = keygen({"-q", "-t", "ed25519", "-N", "", "-C", "bob@laptop", "-f", dir.file("k")});
  ASSERT_EQ(gen.exitCode, 0) << gen.err;
  std::string pub = keygen({"-y", "-f", dir.file("k")}).out;
  std::string fp = keygen({"-lf", dir.file("k.pub")}).out;
  fp = fp.substr(fp.find(' ') + 1);
  fp = fp.substr(0, fp.find(' '));

  Run r = run(portal("operatorKeyAdd", token, {"--operator=bob", "--name=laptop"}), freshCode() + "\ncommand=\"x\" " + pub);
  EXPECT_EQ(r.env["errors"], json({{"code", "validation_error"}, {"key", "invalid_key"},
                                   {"msg", "not a plain SSH public key (type, key, optional comment; no options)"}}));
  r = run(portal("operatorKeyAdd", token, {"--operator=bob", "--name=my laptop"}), freshCode() + "\n" + pub);
  EXPECT_EQ(r.env["errors"]["msg"], "name must be 1-50 characters: letters, digits, dash, underscore");
  EXPECT_EQ(textOf(portal("operatorKeyAdd", token, {"--operator=bob", "--name=laptop"}), freshCode() + "\n" + pub),
            "key added: " + fp + "\n");
  r = run(portal("operatorKeyAdd", token, {"--operator=bob", "--name=again"}), freshCode() + "\n" + pub);
  EXPECT_EQ(r.env["errors"], json({{"code", "conflict"}, {"key", "operator_key_already_exists"},
                                   {"msg", "this key or this name is already used"}}));
  auto list = ok(portal("operatorList", token));
  ASSERT_EQ(list[0]["keys"].size(), 1u);
  EXPECT_EQ(list[0]["keys"][0]["fingerprint"], fp);
  EXPECT_EQ(list[0]["keys"][0]["last_used_at"], nullptr);
  std::string id = list[0]["keys"][0]["id"];

  auto reset = ok(portal("operatorTotpReset", token, {"--operator=bob"}), freshCode() + "\n");
  ASSERT_EQ(reset.size(), 1u);
  EXPECT_EQ(reset[0]["login"], "acme-bob");
  EXPECT_EQ(reset[0]["otpauth_url"].get<std::string>().substr(0, 15), "otpauth://totp/");
  EXPECT_EQ(textOf(portal("operatorTotpReset", token, {"--operator=bob"}), freshCode() + "\n"), "new secret\n");

  r = run(portal("operatorKeyDelete", token, {"--operator=bob", "--id=nope"}));
  EXPECT_EQ(r.env["errors"], json({{"code", "not_found"}, {"key", "key_not_found"}, {"msg", "no such key"}}));
  EXPECT_EQ(textOf(portal("operatorKeyDelete", token, {"--operator=bob", "--id=" + id})), "key removed\n");
  EXPECT_EQ(count("SELECT COUNT(*) FROM account_operator_keys"), 0);
}
