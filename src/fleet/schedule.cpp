#include "fleet/schedule.hpp"

#include "core/apperror/app_error.hpp"
#include "core/patterns/patterns.hpp"
#include "core/secret/secret.hpp"
#include "core/text/text.hpp"
#include "fleet/records.hpp"
#include "fleet/rules.hpp"

namespace fleet {

namespace {

constexpr std::size_t maxNamesBytes = 2000, maxResult = 250, maxRequestedBy = 80;

bool seesAll(const Requester& who) { return who.role == "admin" || who.role.empty(); }

std::string withoutBlanks(const std::string& s) {
  std::string out;
  for (char c : s)
    if (c != ' ') out += c;
  return out;
}

AppError tooMany(std::size_t n) {
  return ValidationError("invalid_targets", "this reaches " + std::to_string(n) + " servers: at most " +
                                                std::to_string(maxActionTargets) + " at once");
}

// The servers the request reaches now: enrolled, in scope, named or tagged.
int64_t countReached(store::Db& db, const std::vector<std::string>& names, const std::string& tag,
                     const Scope& scope) {
  std::string sql = "SELECT COUNT(*) AS n FROM servers s WHERE s.enrolled_at IS NOT NULL AND " + scope.cond;
  store::Params args = scope.args;
  if (!tag.empty()) {
    sql += " AND EXISTS (SELECT 1 FROM server_tags qt WHERE qt.server_id = s.id AND qt.tag = ?)";
    args.emplace_back(tag);
  } else {
    sql += " AND s.name IN (";
    for (std::size_t i = 0; i < names.size(); ++i) {
      sql += i ? ",BINARY ?" : "BINARY ?";
      args.emplace_back(names[i]);
    }
    sql += ")";
  }
  return db.QueryRow(sql, args)->Int("n");
}

void finish(store::Db& db, const std::string& id, const std::string& state, const std::string& result) {
  try {
    db.Exec("UPDATE scheduled_actions SET state = ?, result = ? WHERE id = ?",
            {state, text::clip(result, maxResult), id});
  } catch (const std::exception&) {
    // The row keeps "done" / "running": claimed, so never run twice.
  }
}

}  // namespace

json scheduleAction(const std::function<store::Db()>& open, const ScheduleRequest& req, const Requester& who,
                    Time now, const Audit& audit) {
  if (!ValidAction(req.action, req.param))
    throw ValidationError("invalid_action", "unknown action, or a parameter that does not suit it");
  std::optional<Time> at = parseRFC3339(req.at);
  if (!at) throw ValidationError("invalid_time", "--at must be a date and time like 2026-12-01T03:00:00Z");
  *at = std::chrono::floor<std::chrono::seconds>(*at);
  const auto lead = std::chrono::duration_cast<std::chrono::seconds>(
                        *at - std::chrono::floor<std::chrono::seconds>(now))
                        .count();
  if (lead < minLeadSeconds || lead > maxLeadSeconds)
    throw ValidationError("invalid_time", "the time must be between one minute and 90 days ahead");
  const std::string names = withoutBlanks(req.names);
  if (names.empty() == req.tag.empty()) throw ValidationError("invalid_targets", "give --names or --tag, not both");
  if (!req.tag.empty() && !patterns::Matches(TagRe(), req.tag)) throw ValidationError("invalid_tag", "invalid tag");
  std::vector<std::string> list;
  if (!names.empty()) {
    for (const json& n : splitList(names)) list.push_back(n.get<std::string>());
    if (list.size() > maxActionTargets || names.size() > maxNamesBytes)
      throw ValidationError("invalid_targets", "1 to " + std::to_string(maxActionTargets) + " servers");
    for (const std::string& n : list)
      if (!patterns::Matches(StoredNameRe(), n)) throw ValidationError("invalid_server_name", "invalid server name");
  }

  store::Db db = open();
  const std::string requestedBy = text::clip(who.actor, maxRequestedBy);
  int64_t reached = 0, pending = 0;
  try {
    reached = countReached(db, list, req.tag, who.scope);
  } catch (const std::exception& e) {
    // A count that failed is no answer: it must not read as "nothing matches".
    throw AppError("db_error", "query_failed", e.what());
  }
  if (reached == 0) throw NotFound("server_not_found", "no enrolled server matches");
  if (reached > static_cast<int64_t>(maxActionTargets)) throw tooMany(static_cast<std::size_t>(reached));
  try {
    pending = db.QueryRow("SELECT COUNT(*) AS n FROM scheduled_actions WHERE state = 'pending' AND requested_by = ?",
                          {requestedBy})
                  ->Int("n");
  } catch (const std::exception& e) {
    // Nor may a failed count open the cap.
    throw AppError("db_error", "query_failed", e.what());
  }
  if (pending >= static_cast<int64_t>(maxPendingPerRequester))
    throw ValidationError("too_many_scheduled",
                          "at most " + std::to_string(maxPendingPerRequester) + " scheduled actions at a time");
  const std::string id = secret::NewUUID();
  try {
    db.Exec("INSERT INTO scheduled_actions (id, action, param, names, tag, run_at, requested_by) "
            "VALUES (?, ?, ?, ?, ?, ?, ?)",
            {id, req.action, req.param, names, req.tag, *at, requestedBy});
  } catch (const std::exception& e) {
    throw AppError("db_error", "insert_failed", e.what());
  }
  audit(db, "fleet.schedule", req.action,
        text::clip(req.param + " at " + text::RFC3339(*at) + " -> " + names + req.tag, maxResult));
  return json{{"id", id}, {"run_at", wallClockText(*at)}, {"targets", reached}};
}

std::vector<json> listSchedules(store::Db& db, const Requester& who) {
  std::string sql = "SELECT id, action, param, names, tag, run_at, requested_by, state, result FROM scheduled_actions";
  store::Params args;
  if (!seesAll(who)) {
    sql += " WHERE requested_by = ?";
    args.emplace_back(text::clip(who.actor, maxRequestedBy));
  }
  sql += " ORDER BY state = 'pending' DESC, CASE WHEN state = 'pending' THEN run_at END ASC, run_at DESC, id "
         "LIMIT 100";
  std::vector<json> items;
  try {
    for (const store::Row& r : db.Query(sql, args))
      items.push_back(json{{"id", r.Str("id")},
                           {"action", r.Str("action")},
                           {"param", r.Str("param")},
                           {"names", r.Str("names")},
                           {"tag", r.Str("tag")},
                           {"run_at", wallClockText(r.OptTime("run_at").value_or(Time{}))},
                           {"requested_by", r.Str("requested_by")},
                           {"state", r.Str("state")},
                           {"result", r.Str("result")}});
  } catch (const std::exception& e) {
    throw AppError("db_error", "query_failed", e.what());
  }
  return items;
}

void cancelSchedule(store::Db& db, const std::string& id, const Requester& who, const Audit& audit) {
  std::string sql = "UPDATE scheduled_actions SET state = 'cancelled', result = 'cancelled' "
                    "WHERE id = ? AND state = 'pending'";
  store::Params args{id};
  if (!seesAll(who)) {
    sql += " AND requested_by = ?";
    args.emplace_back(text::clip(who.actor, maxRequestedBy));
  }
  uint64_t changed = 0;
  try {
    changed = db.Exec(sql, args);
  } catch (const std::exception& e) {
    throw AppError("db_error", "update_failed", e.what());
  }
  if (changed == 0) throw NotFound("schedule_not_found", "no such pending scheduled action");
  audit(db, "fleet.scheduleCancel", id, "");
}

int runDueSchedules(store::Db& db, Time now, const LoadRights& rights, const Acting& acting) {
  struct Due {
    std::string id, action, param, names, tag, requestedBy;
    Time runAt;
  };
  std::vector<Due> due;
  try {
    for (const store::Row& r : db.Query("SELECT id, action, param, names, tag, requested_by, run_at "
                                        "FROM scheduled_actions WHERE state = 'pending' AND run_at <= ? "
                                        "ORDER BY run_at LIMIT ?",
                                        {Time(std::chrono::floor<std::chrono::seconds>(now)), maxDuePerRun}))
      due.push_back({r.Str("id"), r.Str("action"), r.Str("param"), r.Str("names"), r.Str("tag"), r.Str("requested_by"),
                     r.OptTime("run_at").value_or(Time{})});
  } catch (const std::exception& e) {
    throw AppError("db_error", "query_failed", e.what());
  }

  int ran = 0;
  for (const Due& d : due) {
    // The claim: of overlapping runs, the one whose update changes the row
    // works on it; the others pass it by.
    try {
      if (db.Exec("UPDATE scheduled_actions SET state = 'done', result = 'running' WHERE id = ? AND state = 'pending'",
                  {d.id}) == 0)
        continue;
    } catch (const std::exception&) {
      continue;
    }
    if (now - d.runAt > std::chrono::seconds(missedAfterSeconds)) {
      finish(db, d.id, "failed", "missed: the scheduler was not running at that time");
      continue;
    }
    std::string role, scope;
    constexpr std::string_view operatorPrefix = "admin:";
    if (d.requestedBy.compare(0, operatorPrefix.size(), operatorPrefix) == 0) {
      std::optional<Rights> r = rights(db, d.requestedBy.substr(operatorPrefix.size()));
      if (!r || !r->enabled || (r->role != "admin" && r->role != "operator")) {
        finish(db, d.id, "cancelled", "the operator may no longer run actions");
        continue;
      }
      role = r->role;
      scope = r->scope;
    } else if (d.requestedBy == "cli") {
      role = "admin";
    } else {
      finish(db, d.id, "cancelled", "unknown author");
      continue;
    }
    const std::string actor = "scheduler:" + d.requestedBy;
    try {
      QueueResult q = queueActions(db, QueueInput{d.names, d.tag, d.action, d.param, actor, acting.scopeFor(role, scope)},
                                   acting.auditAs(actor));
      finish(db, d.id, "done", std::to_string(q.queued.size()) + " queued");
      ++ran;
    } catch (const std::exception& e) {
      finish(db, d.id, "failed", e.what());
    }
  }
  return ran;
}

}  // namespace fleet
