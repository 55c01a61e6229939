// The daemon's questions about access and sessions.
#include <memory>

#include "bastion/questions.hpp"
#include "cmd/audit_log.hpp"
#include "cmd/commands.hpp"
#include "cmd/flags.hpp"
#include "cmd/operators.hpp"
#include "config/config.hpp"

namespace cmd {

namespace {

void auditRowBastionAccess(store::Db& db, std::string_view action, std::string_view target, std::string_view detail) {
  audit(db, action, target, detail);
}

Action defineAuthorize(FlagSet& flags) {
  auto username = usernameFlag(flags, "operator");
  auto server = std::make_shared<std::string>();
  flags.option("--server", *server, "server name");
  return [=] {
    store::Db db = openDatabase();
    std::string name = bastion::authorize(db, *username, *server, auditRowBastionAccess, config::RecordingsDir());
    PrintSuccess("session", {json{{"allowed", true}, {"server", name}}}, "allowed");
  };
}

Action defineSessionStart(FlagSet& flags) {
  auto username = usernameFlag(flags, "operator");
  auto server = std::make_shared<std::string>();
  auto ip = std::make_shared<std::string>();
  auto via = std::make_shared<std::string>("ssh");
  flags.option("--server", *server, "server name");
  flags.option("--ip", *ip, "client address");
  flags.option("--via", *via, "ssh, web or sftp");
  return [=] {
    bastion::checkVia(*via);
    store::Db db = openDatabase();
    std::string id = bastion::sessionStart(db, *username, *server, *ip, *via, auditRowBastionAccess, config::RecordingsDir());
    PrintSuccess("session", {json{{"id", id}}}, id);
  };
}

Action defineSessionEnd(FlagSet& flags) {
  auto id = std::make_shared<std::string>();
  auto bytes = std::make_shared<int64_t>(0);
  auto reason = std::make_shared<std::string>();
  flags.option("--id", *id, "session id");
  flags.option("--bytes", *bytes, "bytes of output recorded");
  flags.option("--reason", *reason, "why it ended");
  return [=] {
    bastion::checkSessionID(*id);
    store::Db db = openDatabase();
    bastion::sessionEnd(db, *id, *bytes, *reason);
    PrintSuccess("session", {}, "ended");
  };
}

Action defineAgentAuth(FlagSet&) {
  return [] {
    std::string token = readStdinLines(1)[0];
    store::Db db = openDatabase();
    std::string name = bastion::agentAuth(db, token);
    PrintSuccess("server", {json{{"name", name}}}, name);
  };
}

Action defineSweep(FlagSet&) {
  return [] {
    store::Db db = openDatabase();
    int64_t closed = bastion::sweep(db, auditRowBastionAccess);
    PrintSuccess("session", {json{{"closed", closed}}}, std::to_string(closed) + " closed");
  };
}

}  // namespace

extern const Node bastionAuthorizeCommand{
    "authorize", "May this operator open a shell on this server? Answers allowed or the reason why not",
    defineAuthorize};
extern const Node bastionSessionStartCommand{
    "sessionStart", "Record the opening of a session; answers its id (also the name of its recording)",
    defineSessionStart};
extern const Node bastionSessionEndCommand{"sessionEnd", "Record the end of a session", defineSessionEnd};
extern const Node bastionAgentAuthCommand{"agentAuth", "Which server owns this agent token (stdin)", defineAgentAuth};
extern const Node bastionSweepCommand{"sweep", "Close the sessions left open by a daemon that stopped", defineSweep};

}  // namespace cmd
