// `terminal`: single-use tokens for the browser, issued after a second-factor
// code and the operator's right to the server.
#include <memory>

#include "bastion/tokens.hpp"
#include "cmd/audit_log.hpp"
#include "cmd/commands.hpp"
#include "cmd/flags.hpp"
#include "cmd/operators.hpp"
#include "cmd/totp_check.hpp"

namespace cmd {

namespace {

void auditRowTerminal(store::Db& db, std::string_view action, std::string_view target, std::string_view detail) {
  audit(db, action, target, detail);
}
void codeCheck(store::Db& db, std::string_view table, std::string_view username, std::string_view code) {
  checkTOTPFor(db, table, username, code);
}

Action defineToken(FlagSet& flags) {
  auto kind = std::make_shared<std::string>("terminal");
  auto username = usernameFlag(flags, "operator");
  auto server = std::make_shared<std::string>();
  flags.option("--kind", *kind, "terminal or files");
  flags.option("--server", *server, "server name");
  return [=] {
    bastion::checkTokenKind(*kind);
    std::string code = readStdinLines(1)[0];
    bastion::checkTokenCode(code);
    store::Db db = openDatabase();
    std::string token = bastion::issueTerminalToken(db, *kind, *username, *server, code, codeCheck, auditRowTerminal);
    PrintSuccess("terminal",
                 {json{{"token", token}, {"server", *server}, {"expires_in", bastion::tokenSeconds}}},
                 "token issued");
  };
}

Action defineObserveToken(FlagSet& flags) {
  auto username = usernameFlag(flags, "administrator");
  auto session = std::make_shared<std::string>();
  flags.option("--session", *session, "session id");
  return [=] {
    std::string code = readStdinLines(1)[0];
    bastion::checkTokenCode(code);
    bastion::checkObservedSession(*session);
    store::Db db = openDatabase();
    bastion::ObserveToken t = bastion::issueObserveToken(db, *username, *session, code, codeCheck, auditRowTerminal);
    PrintSuccess("terminal",
                 {json{{"token", t.token}, {"session", *session}, {"expires_in", bastion::tokenSeconds}}},
                 "token issued");
  };
}

const Node tokenCommand{
    "token",
    "Check the operator's TOTP code (stdin) and their right to the server, and issue a 30-second single-use token",
    defineToken,
    {},
    false,
    ownAccount};
const Node observeTokenCommand{
    "observeToken",
    "Check the administrator's TOTP code (stdin) and issue a 30-second single-use token to watch a live session",
    defineObserveToken};
const Node* const terminalChildren[] = {&tokenCommand, &observeTokenCommand};

}  // namespace

const Node terminalGroup{
    "terminal", "Start a terminal session from the browser (a single-use token)", nullptr, terminalChildren, false, adminApp};

}  // namespace cmd
