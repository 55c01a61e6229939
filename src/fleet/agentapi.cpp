#include "fleet/agentapi.hpp"

#include <algorithm>
#include <fstream>
#include <sstream>

#include "core/apperror/app_error.hpp"
#include "core/io/io.hpp"
#include "core/io/plainfile.hpp"
#include "core/secret/secret.hpp"
#include "core/text/text.hpp"
#include "fleet/rules.hpp"
#include "rollup/rollup.hpp"

namespace fleet {

namespace {

AppError badCode() {
  return AppError("unauthorized", "invalid_enrolment_code", "this enrolment code is unknown, used or expired");
}
AppError badToken() {
  return AppError("unauthorized", "invalid_token", "this server token does not exist or was revoked");
}

const json* payloadOf(const AgentRequest& req) { return req.data ? &*req.data : nullptr; }

// The whole of a regular file of the bastion's folder, which its service
// user writes; nullopt for anything else (a link, a FIFO, a folder) and on
// a read error.
std::optional<std::string> readFile(const std::string& path) {
  io::PlainFile file = io::PlainFile::Open(path);
  std::string data;
  if (!file || io::readUpTo(file.fd(), data, std::string::npos, io::Forever) != io::Status::ok) return std::nullopt;
  return data;
}

struct ServerRef {
  std::string id, name;
};

// The server whose token this is; an empty token finds nothing.
ServerRef serverByToken(store::Db& db, const std::string& token) {
  std::optional<store::Row> row;
  try {
    if (!token.empty()) row = db.QueryRow("SELECT id, name FROM servers WHERE token_hash = ?", {secret::Hash(token)});
  } catch (const std::exception& e) {
    throw AppError("db_error", "query_failed", e.what());
  }
  if (!row) throw badToken();
  return ServerRef{row->Str("id"), row->Str("name")};
}

Time wholeSecond(Time t) { return std::chrono::floor<std::chrono::seconds>(t); }

// A statement whose failure the report passes over; a lock conflict is
// not passed over, as the server may have undone the whole transaction,
// which is then run again.
template <class F>
bool unlessConflict(F&& f) {
  try {
    f();
    return true;
  } catch (const store::DbError& e) {
    if (store::IsLockConflict(e)) throw;
    return false;
  }
}

// The server's certificates replaced by the entries that pass. The rows of
// ports no longer seen are deleted one by one and the others written over
// or added, each statement naming one row by its key, so that it locks that
// row and no gap beside it: a deletion of the server's whole range locks
// the gap up to the next server's first row, where that server's report may
// be adding its own, and two reports that both did so would each wait for
// the other.
void storeCerts(store::Db& db, const std::string& serverID, const std::vector<certEntry>& certs) {
  std::vector<int64_t> kept;
  std::vector<std::pair<const certEntry*, Time>> entries;
  for (const certEntry& c : certs) {
    if (entries.size() == 8) break;
    if (c.port < 1 || c.port > 65535) continue;
    auto notAfter = parseRFC3339(c.not_after);
    if (!notAfter) continue;
    if (std::find(kept.begin(), kept.end(), c.port) != kept.end()) continue;
    kept.push_back(c.port);
    entries.emplace_back(&c, wholeSecond(*notAfter));
  }
  std::vector<int64_t> old;
  if (!unlessConflict([&] {
        for (const store::Row& r : db.Query("SELECT port FROM server_certs WHERE server_id = ?", {serverID}))
          old.push_back(r.Int(0));
      }))
    return;
  for (int64_t port : old)
    if (std::find(kept.begin(), kept.end(), port) == kept.end())
      unlessConflict([&] { db.Exec("DELETE FROM server_certs WHERE server_id = ? AND port = ?", {serverID, port}); });
  // No structured binding: clang 14, which builds the fuzz targets, lets no
  // lambda capture one.
  for (const auto& entry : entries)
    unlessConflict([&] {
      const auto& c = entry.first;
      db.Exec("INSERT INTO server_certs (server_id, port, not_after, subject, issuer, self_signed) "
              "VALUES (?, ?, ?, ?, ?, ?) ON DUPLICATE KEY UPDATE not_after = VALUES(not_after), "
              "subject = VALUES(subject), issuer = VALUES(issuer), self_signed = VALUES(self_signed)",
              {serverID, c->port, entry.second, text(c->subject, 200), text(c->issuer, 200), c->self_signed});
    });
}

// The waiting actions this report hands out, each claimed from "pending"
// to "sent". Only the report whose claim changed the row hands the action
// out: two overlapping reports never both carry the same reboot.
json claimActions(store::Db& db, const std::string& serverID) {
  json actions = json::array();
  unlessConflict([&] {
    auto rows = db.Query(
        "SELECT id, action, param FROM server_actions WHERE server_id = ? AND state = 'pending' "
        "AND created_at > NOW() - INTERVAL ? MINUTE ORDER BY created_at, id LIMIT ?",
        {serverID, actionLifetimeMinutes, actionsPerReport});
    for (const store::Row& r : rows) {
      std::string id = r.Str("id"), action = r.Str("action"), param = r.Str("param");
      if (!ValidAction(action, param)) continue;
      uint64_t claimed = 0;
      unlessConflict(
          [&] { claimed = db.Exec("UPDATE server_actions SET state = 'sent' WHERE id = ? AND state = 'pending'", {id}); });
      if (claimed == 1) actions.push_back(json{{"id", id}, {"action", action}, {"param", param}});
    }
  });
  return actions;
}

}  // namespace

AgentAnswer handleAgent(const AgentRequest& req, const AgentEnv& env) {
  using Handler = AgentAnswer (*)(store::Db&, const AgentRequest&, const AgentEnv&);
  Handler h = nullptr;
  if (req.action == "enrol") h = agentEnrol;
  else if (req.action == "report") h = agentReport;
  else if (req.action == "result") h = agentResult;
  if (!h) throw NotFound("unknown_command", "unknown command " + text::Quote(req.command));
  std::optional<store::Db> db;
  try {
    db.emplace(store::Open());
  } catch (const std::exception& e) {
    throw AppError("db_error", "connection_failed", e.what());
  }
  return h(*db, req, env);
}

AgentAnswer agentEnrol(store::Db& db, const AgentRequest& req, const AgentEnv& env) {
  auto rec = readEnrol(payloadOf(req));
  if (!rec || rec->code.empty()) throw badCode();
  std::string token;
  try {
    token = secret::GenerateAlphanumeric(64);
  } catch (const std::exception& e) {
    throw AppError("unknown_error", "secret_generation_failed", e.what());
  }
  std::string codeHash = secret::Hash(rec->code);
  // The server is read before its code is spent: once the update has run,
  // nothing may fail between it and the answer that carries the token.
  std::optional<store::Row> row;
  try {
    row = db.QueryRow("SELECT id, name FROM servers WHERE enrol_hash = ? AND enrol_expires_at > NOW()", {codeHash});
  } catch (const std::exception& e) {
    throw AppError("db_error", "update_failed", e.what());
  }
  if (!row) throw badCode();
  std::string id = row->Str("id"), name = row->Str("name");
  std::string hostname = text(rec->hostname, 255);
  uint64_t changed;
  try {
    changed = db.Exec(
        "UPDATE servers SET enrol_hash = NULL, enrol_expires_at = NULL, token_hash = ?, enrolled_at = NOW(), "
        "last_seen_at = NOW(), hostname = ?, os = ?, kernel = ?, product = ?, agent_version = ?, ip = ? "
        "WHERE id = ? AND enrol_hash = ? AND enrol_expires_at > NOW()",
        {secret::Hash(token), hostname, text(rec->os, 100), text(rec->kernel, 100), text(rec->product, 30),
         text(rec->agent_version, 30), text(req.remote_ip, 45), id, codeHash});
  } catch (const std::exception& e) {
    throw AppError("db_error", "update_failed", e.what());
  }
  // Another agent spent the code between the two statements.
  if (changed != 1) throw badCode();
  env.audit(db, "agent:" + name, req.remote_ip, "fleet.enrol", name, text(hostname, 200));
  return {json{{"name", name}, {"token", token}}, "enrolled"};
}

AgentAnswer agentReport(store::Db& db, const AgentRequest& req, const AgentEnv& env) {
  if (req.token.empty()) throw AppError("unauthorized", "missing_token", "missing server token");
  auto rec = readReport(payloadOf(req));
  if (!rec || !inRange(*rec)) throw ValidationError("invalid_metrics", "the metrics are out of range");
  std::vector<std::string> units = keptUnits(rec->failed_units);
  std::vector<std::string> caps = keptCapabilities(rec->capabilities);
  std::string capText;
  for (const std::string& c : caps) capText += (capText.empty() ? "" : ",") + c;

  std::optional<ServerRef> srv = serverByToken(db, req.token);
  Time at = wholeSecond(env.now());

  // Every statement of the report is one transaction, run again from its
  // start after a deadlock or a lock wait that timed out: the server's row,
  // its certificates, the point with its hour, and the claim of the actions
  // handed out. So a report that fails changes nothing, and an action is
  // marked sent only by the run whose answer carries it. Its locks are
  // taken in one order, the server's row first, as the trims of the points
  // take theirs.
  const std::string ip = text(req.remote_ip, 45), unitText = joinUnits(units, failedUnitsWidth);
  const char* failure = "update_failed";
  json actions;
  try {
    store::InTransaction(db, [&] {
      actions = json::array();
      failure = "update_failed";
      db.Exec(
          "UPDATE servers SET last_seen_at = ?, ip = ?, load1 = ?, cpu_count = ?, mem_pct = ?, disk_pct = ?, "
          "uptime_s = ?, failed_units = ?, cert_days_left = ?, cert_port = ?, capabilities = ? WHERE id = ?",
          {at, ip, rec->load1, rec->cpu_count, rec->mem_pct, rec->disk_pct, rec->uptime_s, unitText, rec->cert_days_left,
           rec->cert_port, capText, srv->id});
      if (!rec->certs.empty() || !rec->cert_port) storeCerts(db, srv->id, rec->certs);
      failure = "insert_failed";
      // A second report in the same second adds nothing, to the points or
      // to the roll-up.
      if (db.Exec("INSERT INTO server_metrics (server_id, at, load1, mem_pct, disk_pct) VALUES (?, ?, ?, ?, ?) "
                  "ON DUPLICATE KEY UPDATE at = at",
                  {srv->id, at, rec->load1, rec->mem_pct, rec->disk_pct}) == 1)
        rollup::addPoint(db, srv->id, at);
      actions = claimActions(db, srv->id);
      failure = "update_failed";
    });
  } catch (const std::exception& e) {
    throw AppError("db_error", failure, e.what());
  }

  json item{{"name", srv->name}, {"actions", std::move(actions)}};
  if (auto fp = readFile(env.bastionDir + "/tunnel.fingerprint")) {
    auto port = readFile(env.bastionDir + "/tunnel_port");
    item["tunnel"] = json{{"fingerprint", std::string(text::TrimSpace(*fp))},
                          {"port", port ? std::string(text::TrimSpace(*port)) : std::string()}};
  }
  return {std::move(item), "ok"};
}

AgentAnswer agentResult(store::Db& db, const AgentRequest& req, const AgentEnv& env) {
  auto rec = readResult(payloadOf(req));
  if (!rec || rec->id.empty()) throw ValidationError("invalid_result", "the result is unreadable");
  std::optional<ServerRef> srv = serverByToken(db, req.token);
  const char* state = rec->ok ? "done" : "failed";
  std::string message = text(rec->message, 255);
  uint64_t changed;
  try {
    changed = db.Exec(
        "UPDATE server_actions SET state = ?, result = ?, finished_at = NOW() "
        "WHERE id = ? AND server_id = ? AND state = 'sent'",
        {state, message, rec->id, srv->id});
  } catch (const std::exception& e) {
    throw AppError("db_error", "update_failed", e.what());
  }
  if (changed == 0) throw NotFound("action_not_found", "no such action waiting for this server");
  env.audit(db, "agent:" + srv->name, req.remote_ip, "fleet.actionResult", srv->name,
            std::string(state) + ": " + text(rec->message, 150));
  return {json{{"name", srv->name}}, "recorded"};
}

}  // namespace fleet
