// Spending the single-use tokens of the browser terminal, the file manager
// and live observation. No audit row: the issue was audited.
#include <memory>

#include "bastion/tokens.hpp"
#include "cmd/commands.hpp"
#include "cmd/flags.hpp"
#include "cmd/operators.hpp"

namespace cmd {

namespace {

Action defineWebConsume(FlagSet& flags) {
  auto kind = std::make_shared<std::string>("terminal");
  auto ip = std::make_shared<std::string>();
  flags.option("--kind", *kind, "terminal or files");
  // The client's address travels for the record; nothing here depends on it.
  flags.option("--ip", *ip, "client address");
  // The parser writes the flags after this returns: the action holds what
  // they are bound to, the address too, though it reads it nowhere.
  return [kind, ip] {
    std::string token = readStdinLines(1)[0];
    bastion::checkSpendKind(*kind);
    store::Db db = openDatabase();
    bastion::Spent s = bastion::consumeWebToken(db, token, *kind);
    PrintSuccess("terminal", {json{{"username", s.username}, {"server", s.second}}}, s.username);
  };
}

Action defineObserveConsume(FlagSet& flags) {
  auto ip = std::make_shared<std::string>();
  flags.option("--ip", *ip, "client address");
  return [ip] {
    std::string token = readStdinLines(1)[0];
    store::Db db = openDatabase();
    bastion::Spent s = bastion::consumeObserveToken(db, token);
    PrintSuccess("terminal", {json{{"username", s.username}, {"session", s.second}}}, s.username);
  };
}

}  // namespace

extern const Node bastionWebConsumeCommand{
    "webConsume", "Spend a web terminal token (stdin): answers who it was issued to and for which server",
    defineWebConsume};
extern const Node bastionObserveConsumeCommand{
    "observeConsume", "Spend an observation token (stdin): answers the administrator and the session to show",
    defineObserveConsume};

}  // namespace cmd
