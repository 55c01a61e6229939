#include "fleet/actions.hpp"

#include "core/apperror/app_error.hpp"
#include "core/secret/secret.hpp"
#include "core/text/text.hpp"

namespace fleet {

namespace {

struct Target {
  std::string id, name, capabilities;
};

std::vector<Target> findTargets(store::Db& db, const QueueInput& in) {
  std::string sql = "SELECT s.id, s.name, s.capabilities FROM servers s WHERE s.enrolled_at IS NOT NULL AND " +
                    in.scope.cond;
  store::Params args = in.scope.args;
  if (!in.names.empty()) {
    std::string compact;
    for (char c : in.names)
      if (c != ' ') compact += c;
    std::vector<std::string> names;
    for (json& n : splitList(compact))
      if (!n.get_ref<const std::string&>().empty()) names.push_back(n.get<std::string>());
    if (names.empty() || names.size() > maxActionTargets)
      throw ValidationError("invalid_targets", "1 to " + std::to_string(maxActionTargets) + " servers");
    sql += " AND s.name IN (";
    for (std::size_t i = 0; i < names.size(); ++i) {
      sql += i ? ",BINARY ?" : "BINARY ?";
      args.emplace_back(names[i]);
    }
    sql += ")";
  } else {
    sql += " AND EXISTS (SELECT 1 FROM server_tags qt WHERE qt.server_id = s.id AND qt.tag = ?)";
    args.emplace_back(in.tag);
  }
  std::vector<Target> out;
  try {
    for (const store::Row& r : db.Query(sql, args)) out.push_back({r.Str("id"), r.Str("name"), r.Str("capabilities")});
  } catch (const std::exception& e) {
    throw AppError("db_error", "query_failed", e.what());
  }
  return out;
}

void auditQueued(store::Db& db, const QueueInput& in, const std::vector<std::string>& queued, const Audit& audit) {
  if (queued.empty()) return;
  std::string names;
  for (const std::string& n : queued) names += (names.empty() ? "" : ",") + n;
  audit(db, "fleet.action", in.action, text::clip(in.param + " -> " + names, 250));
}

}  // namespace

QueueResult queueActions(store::Db& db, const QueueInput& in, const Audit& audit) {
  if (in.names.empty() == in.tag.empty()) throw ValidationError("invalid_targets", "give --names or --tag, not both");
  std::vector<Target> targets = findTargets(db, in);
  if (targets.empty()) throw NotFound("server_not_found", "no enrolled server matches");
  if (targets.size() > maxActionTargets)
    throw ValidationError("invalid_targets", "this reaches " + std::to_string(targets.size()) + " servers: at most " +
                                                 std::to_string(maxActionTargets) + " at once");
  QueueResult res;
  std::string requestedBy = text::clip(in.actor, 80);
  for (const Target& t : targets) {
    if (("," + t.capabilities + ",").find("," + in.action + ",") == std::string::npos) {
      res.items.push_back(json{{"server", t.name}, {"queued", false}, {"reason", "not_accepted"}});
      continue;
    }
    std::string id = secret::NewUUID();
    try {
      db.Exec("INSERT INTO server_actions (id, server_id, action, param, requested_by) VALUES (?, ?, ?, ?, ?)",
              {id, t.id, in.action, in.param, requestedBy});
    } catch (const std::exception& e) {
      // What was queued before the failure stays queued: it is journalled.
      auditQueued(db, in, res.queued, audit);
      throw AppError("db_error", "insert_failed", e.what());
    }
    res.items.push_back(json{{"server", t.name}, {"queued", true}, {"id", id}});
    res.queued.push_back(t.name);
  }
  auditQueued(db, in, res.queued, audit);
  return res;
}

std::vector<json> listActions(store::Db& db, const std::string& name, const Scope& scope) {
  std::string sql =
      "SELECT a.id, s.name, a.action, a.param, a.requested_by, a.state, a.result, a.created_at, a.finished_at "
      "FROM server_actions a JOIN servers s ON s.id = a.server_id WHERE " +
      scope.cond;
  store::Params args = scope.args;
  if (!name.empty()) {
    sql += " AND s.name = BINARY ?";
    args.emplace_back(name);
  }
  sql += " ORDER BY a.created_at DESC LIMIT 50";
  std::vector<json> items;
  try {
    for (const store::Row& r : db.Query(sql, args)) {
      auto finished = r.OptTime("finished_at");
      auto created = r.OptTime("created_at");
      items.push_back(json{{"id", r.Str("id")},
                           {"server", r.Str("name")},
                           {"action", r.Str("action")},
                           {"param", r.Str("param")},
                           {"requested_by", r.Str("requested_by")},
                           {"state", r.Str("state")},
                           {"result", r.Str("result")},
                           {"created_at", created ? json(text::RFC3339(*created)) : json(nullptr)},
                           {"finished_at", finished ? json(text::RFC3339(*finished)) : json(nullptr)}});
    }
  } catch (const std::exception& e) {
    throw AppError("db_error", "query_failed", e.what());
  }
  return items;
}

}  // namespace fleet
