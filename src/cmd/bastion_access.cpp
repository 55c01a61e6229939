// The daemon's questions about access and sessions.
#include <CLI/CLI.hpp>

#include <memory>

#include "bastion/questions.hpp"
#include "cmd/audit_log.hpp"
#include "cmd/commands.hpp"
#include "cmd/operators.hpp"
#include "config/config.hpp"

namespace cmd {

namespace {

const bastion::Audit auditRow = [](store::Db& db, std::string_view action, std::string_view target,
                                   std::string_view detail) { audit(db, action, target, detail); };

Action defineAuthorize(CLI::App& app) {
  auto username = usernameFlag(app, "operator");
  auto server = std::make_shared<std::string>();
  app.add_option("--server", *server, "server name");
  return [=] {
    store::Db db = openDatabase();
    std::string name = bastion::authorize(db, *username, *server, auditRow, config::RecordingsDir());
    PrintSuccess("session", {json{{"allowed", true}, {"server", name}}}, "allowed");
  };
}

Action defineSessionStart(CLI::App& app) {
  auto username = usernameFlag(app, "operator");
  auto server = std::make_shared<std::string>();
  auto ip = std::make_shared<std::string>();
  auto via = std::make_shared<std::string>("ssh");
  app.add_option("--server", *server, "server name");
  app.add_option("--ip", *ip, "client address");
  app.add_option("--via", *via, "ssh, web or sftp");
  return [=] {
    bastion::checkVia(*via);
    store::Db db = openDatabase();
    std::string id = bastion::sessionStart(db, *username, *server, *ip, *via, auditRow, config::RecordingsDir());
    PrintSuccess("session", {json{{"id", id}}}, id);
  };
}

Action defineSessionEnd(CLI::App& app) {
  auto id = std::make_shared<std::string>();
  auto bytes = std::make_shared<int64_t>(0);
  auto reason = std::make_shared<std::string>();
  app.add_option("--id", *id, "session id");
  app.add_option("--bytes", *bytes, "bytes of output recorded");
  app.add_option("--reason", *reason, "why it ended");
  return [=] {
    bastion::checkSessionID(*id);
    store::Db db = openDatabase();
    bastion::sessionEnd(db, *id, *bytes, *reason);
    PrintSuccess("session", {}, "ended");
  };
}

Action defineAgentAuth(CLI::App&) {
  return [] {
    std::string token = readStdinLines(1)[0];
    store::Db db = openDatabase();
    std::string name = bastion::agentAuth(db, token);
    PrintSuccess("server", {json{{"name", name}}}, name);
  };
}

Action defineSweep(CLI::App&) {
  return [] {
    store::Db db = openDatabase();
    int64_t closed = bastion::sweep(db, auditRow);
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
