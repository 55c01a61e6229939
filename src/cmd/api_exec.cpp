#include <unistd.h>

#include <cerrno>
#include <climits>
#include <optional>

#include "cmd/api.hpp"
#include "cmd/api_request.hpp"
#include "apitoken/token.hpp"
#include "audit/journal.hpp"
#include "cmd/commands.hpp"
#include "cmd/frame.hpp"
#include "config/config.hpp"
#include "core/proc/proc.hpp"
#include "core/text/text.hpp"
#include "fleet/agentapi.hpp"

namespace cmd {

namespace {

std::string ownExecutable() {
  char buf[PATH_MAX];
  ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
  if (n <= 0) throw std::runtime_error("cannot find the program's own executable");
  return std::string(buf, static_cast<std::size_t>(n));
}

std::string runSelf(const std::vector<std::string>& args) {
  proc::Spec s;
  s.argv.push_back(ownExecutable());
  s.argv.insert(s.argv.end(), args.begin(), args.end());
  s.keepStderr = false;
  // In our own group: the broker's deadline kills our group, and with it
  // the command that answers.
  s.ownGroup = false;
  try {
    return proc::Run(s).out;
  } catch (const proc::StartError& e) {
    throw std::runtime_error(e.what());
  }
}

// Reads at most `limit` bytes; nullopt on a read error.
std::optional<std::string> readUpToApiExec(int fd, std::size_t limit) {
  std::string in;
  char buf[8192];
  while (in.size() < limit) {
    ssize_t n = ::read(fd, buf, std::min(sizeof buf, limit - in.size()));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::nullopt;
    if (n == 0) break;
    in.append(buf, static_cast<std::size_t>(n));
  }
  return in;
}

// The answer is relayed only when it is an envelope.
bool isEnvelope(const std::string& out) {
  json doc = text::ParseJSON(out);
  if (doc.is_discarded() || !doc.is_object()) return false;
  auto it = doc.find("success");
  return it != doc.end() && it->is_boolean();
}

void agentAudit(store::Db& db, const std::string& actor, const std::string& ip, std::string_view action,
                std::string_view target, std::string_view detail) {
  audit::record(db, auth::Caller{actor, ip, "none", ""}, action, target, detail);
}

}  // namespace

std::function<std::string(const std::vector<std::string>&)> apiRunner = runSelf;

std::string authorizeAPIToken(store::Db& db, std::string_view token, std::string_view command,
                              std::string_view action) {
  return apitoken::authorize(db, token, command, action);
}

void apiExec(int fd) {
  auto input = readUpToApiExec(fd, maxRequestBytes + 1);
  if (!input || input->size() > maxRequestBytes)
    throw ValidationError("invalid_request", "the request is unreadable or too large");
  auto req = readAPIRequest(*input);
  if (!req) throw ValidationError("invalid_request", "the request is not valid JSON");

  if (req->command == "agent") {
    fleet::AgentRequest ar{req->token, req->command, req->action, req->remote_ip, std::move(req->data)};
    fleet::AgentEnv env{config::BastionDir(), [] { return store::Now(); }, agentAudit};
    fleet::AgentAnswer ans = fleet::handleAgent(ar, env);
    PrintSuccess("agent", {ans.item}, ans.text);
    return;
  }

  if (!apiAllows(req->command, req->action))
    throw NotFound("unknown_command", "unknown command " + text::Quote(req->command));
  checkAPIArgs(req->args);

  std::optional<store::Db> db;
  try {
    db.emplace(store::Open());
  } catch (const std::exception& e) {
    throw connectionFailed(e);
  }
  std::string name = authorizeAPIToken(*db, req->token, req->command, req->action);

  std::vector<std::string> args{req->command, req->action};
  args.insert(args.end(), req->args.begin(), req->args.end());
  args.push_back("--actor=api:" + name);
  args.push_back("--client-ip=" + req->remote_ip);
  args.push_back("--output=json");
  std::string out;
  try {
    out = apiRunner(args);
  } catch (const std::exception& e) {
    throw AppError("system_error", "api_exec_failed", e.what());
  }
  if (!isEnvelope(out)) throw AppError("system_error", "api_exec_failed", "the command returned an unreadable answer");
  writeOut(out);
}

namespace {
Action defineApiExec(FlagSet&) {
  return [] { apiExec(0); };
}
}  // namespace

extern const Node apiExecCommand{
    "exec",
    "Run one API request read as JSON on stdin ({token, command, action, args, remote_ip}) — the token is checked, "
    "scoped, and the allowed command executed",
    defineApiExec, {}, true};

}  // namespace cmd
