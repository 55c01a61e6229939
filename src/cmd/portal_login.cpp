#include <memory>

#include "cmd/commands.hpp"
#include "cmd/flags.hpp"
#include "cmd/frame.hpp"
#include "cmd/portal.hpp"
#include "portal/login.hpp"

namespace cmd {

namespace {

Action defineLogin(FlagSet& flags) {
  auto username = std::make_shared<std::string>();
  flags.option("--username", *username, "account name");
  return [=] {
    std::string password = readStdinLines(1)[0];
    portal::Opened o = portal::login(portalConnect(), caller(), *username, password);
    PrintSuccess("session", {json{{"username", *username}, {"token", o.token}, {"needs_totp", o.needsTotp}}},
                 "logged in");
  };
}

Action defineTotpVerify(FlagSet& flags) {
  auto session = sessionFlag(flags);
  return [=] {
    std::string code = readStdinLines(1)[0];
    std::string name = portal::totpVerify(portalConnect(), caller(), *session, code);
    PrintSuccess("session", {json{{"username", name}}}, "verified");
  };
}

Action defineTotpGenerate(FlagSet& flags) {
  auto session = sessionFlag(flags);
  return [=] {
    portal::NewSecret s = portal::totpGenerate(portalConnect(), *session);
    PrintSuccess("account", {json{{"secret", s.secret}, {"otpauth_url", s.otpauthURL}}}, "secret generated");
  };
}

Action defineTotpEnable(FlagSet& flags) {
  auto session = sessionFlag(flags);
  return [=] {
    auto lines = readStdinLines(2);
    portal::totpEnable(portalConnect(), caller(), *session, lines[0], lines[1]);
    PrintSuccess("account", {}, "enabled");
  };
}

Action defineTotpDisable(FlagSet& flags) {
  auto session = sessionFlag(flags);
  return [=] {
    std::string code = readStdinLines(1)[0];
    portal::totpDisable(portalConnect(), caller(), *session, code);
    PrintSuccess("account", {}, "disabled");
  };
}

}  // namespace

extern const Node portalLogin{
    "login", "Check a customer's password (stdin) and open a session — answers with the session token", defineLogin,
    {}, true};
extern const Node portalTotpVerify{"totpVerify", "Give the TOTP code (stdin) that completes a login",
                                   defineTotpVerify, {}, true};
extern const Node portalTotpGenerate{"totpGenerate", "A TOTP secret to scan; not kept until confirmed with totpEnable",
                                     defineTotpGenerate, {}, true};
extern const Node portalTotpEnable{
    "totpEnable", "Keep a TOTP secret (stdin line 1) once a code from the app (stdin line 2) proves it was set up",
    defineTotpEnable, {}, true};
extern const Node portalTotpDisable{"totpDisable", "Turn the second factor off; needs a valid current code (stdin)",
                                    defineTotpDisable, {}, true};

}  // namespace cmd
