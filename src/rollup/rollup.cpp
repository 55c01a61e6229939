#include "rollup/rollup.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <chrono>
#include <map>
#include <system_error>
#include <unordered_map>

namespace rollup {

namespace {

using Day = std::chrono::sys_days;

Day dayOf(Time t) { return std::chrono::floor<std::chrono::days>(t); }

// `part` once for each of `n` servers, joined by UNION ALL. Each part reads
// one range of the primary key, as a statement of its own would, with the
// locks that statement would take: the batch's reads cost one round trip
// and keep the plain access path whatever the optimizer makes of a join.
std::string unionOf(std::string_view part, std::size_t n) {
  std::string out;
  out.reserve(n * (part.size() + 13));
  for (std::size_t i = 0; i < n; ++i) {
    if (i) out += " UNION ALL ";
    out += '(';
    out += part;
    out += ')';
  }
  return out;
}

// Each server's first point, by a locking read; a server without points is
// not in the answer (its read still locks the gap where one would go).
std::unordered_map<std::string, Time> firstPoints(store::Db& db, const std::vector<std::string>& ids) {
  std::unordered_map<std::string, Time> out;
  if (ids.empty()) return out;
  store::Params p(ids.begin(), ids.end());
  for (const store::Row& r :
       db.Query(unionOf("SELECT server_id, at FROM server_metrics WHERE server_id = ? ORDER BY at LIMIT 1 "
                        "LOCK IN SHARE MODE",
                        ids.size()),
                p))
    out.emplace(r.Str(0), r.OptTime(1).value());
  return out;
}

// After the oldest points of these servers were deleted (a prefix of each
// one's points), given each one's first point left: drops the days before
// it, or all the server's days when none is left, and recounts the day it
// lies in.
//
// A report adds its point and then its hour, each under a lock to the end
// of its transaction; a trim that recounted a day from what its own
// snapshot holds would write back a text without the points reported
// since, over the text those reports wrote. So the points are read with
// locking reads, which see the latest rows and keep a report from adding
// to the range read until the trim ends, and all of them before any day
// row is touched: the locks are taken in the order the reports take them,
// points first, so the two never wait for each other in a circle.
void recount(store::Db& db, const std::vector<std::string>& ids, const std::unordered_map<std::string, Time>& first) {
  std::vector<std::string> gone, kept;
  store::Params ranges;
  for (const std::string& id : ids) {
    auto f = first.find(id);
    if (f == first.end()) {
      gone.push_back(id);
      continue;
    }
    kept.push_back(id);
    const Day day = dayOf(f->second);
    ranges.insert(ranges.end(), {id, Time(day), Time(day + std::chrono::days(1))});
  }
  std::unordered_map<std::string, std::vector<Hour>> hours;
  if (!kept.empty())
    for (const store::Row& r :
         db.Query(unionOf("SELECT server_id, HOUR(at) AS h, CAST(SUM(disk_pct) AS CHAR) AS s, COUNT(*) AS n "
                          "FROM server_metrics WHERE server_id = ? AND at >= ? AND at < ? GROUP BY h "
                          "LOCK IN SHARE MODE",
                          kept.size()),
                  ranges))
      hours[r.Str(0)].push_back({static_cast<int>(r.Int(1)), exactDouble(r.Str(2)), r.Int(3)});

  if (!gone.empty())
    db.Exec("DELETE FROM server_disk_days WHERE server_id IN (" + store::Repeated("?", gone.size()) + ")",
            store::Params(gone.begin(), gone.end()));
  if (kept.empty()) return;
  // The days before each one's first: one statement for the servers that
  // share a first day (most of a night's batch).
  std::map<Day, store::Params> before;
  for (const std::string& id : kept) before[dayOf(first.at(id))].emplace_back(id);
  for (auto& [day, servers] : before) {
    const std::size_t n = servers.size();
    servers.emplace_back(Time(day));
    db.Exec("DELETE FROM server_disk_days WHERE server_id IN (" + store::Repeated("?", n) + ") AND day < ?", servers);
  }
  store::Params rows;
  for (const std::string& id : kept) {
    std::vector<Hour>& h = hours[id];
    std::sort(h.begin(), h.end(), [](const Hour& a, const Hour& b) { return a.hour < b.hour; });
    rows.insert(rows.end(), {id, Time(dayOf(first.at(id))), formatHours(h)});
  }
  db.Exec("INSERT INTO server_disk_days (server_id, day, hours) VALUES " + store::Repeated("(?, ?, ?)", kept.size()) +
              " ON DUPLICATE KEY UPDATE hours = VALUES(hours)",
          rows);
}

}  // namespace

double exactDouble(const std::string& s) {
  double v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || end != s.data() + s.size()) throw store::DbError(0, "not a number: " + s);
  return v;
}

std::string formatHours(const std::vector<Hour>& hours) {
  std::string out;
  char buf[64];
  for (const Hour& h : hours) {
    if (!out.empty()) out += ' ';
    out += std::to_string(h.hour) + ':';
    auto [end, ec] = std::to_chars(buf, buf + sizeof buf, h.sum);
    out.append(buf, ec == std::errc() ? end : buf);
    out += ':' + std::to_string(h.points);
  }
  return out;
}

std::optional<std::vector<Hour>> parseHours(std::string_view text) {
  std::vector<Hour> out;
  const char* p = text.data();
  const char* end = p + text.size();
  while (p < end) {
    Hour h;
    auto r = std::from_chars(p, end, h.hour);
    if (r.ec != std::errc() || r.ptr == end || *r.ptr != ':' || h.hour < 0 || h.hour > 23) return std::nullopt;
    r = std::from_chars(r.ptr + 1, end, h.sum);
    if (r.ec != std::errc() || r.ptr == end || *r.ptr != ':') return std::nullopt;
    r = std::from_chars(r.ptr + 1, end, h.points);
    if (r.ec != std::errc() || h.points < 1) return std::nullopt;
    if (!out.empty() && out.back().hour >= h.hour) return std::nullopt;
    if (!std::isfinite(h.sum)) return std::nullopt;
    out.push_back(h);
    p = r.ptr;
    if (p == end) break;
    if (*p++ != ' ' || p == end) return std::nullopt;
  }
  return out;
}

void addPoint(store::Db& db, std::string_view serverID, Time at) {
  // The value as the column holds it, written by the database in its
  // shortest exact form: an hour's sum over its count is then the average
  // the database gives of its points.
  auto row = db.QueryRow("SELECT CAST(CAST(disk_pct AS DOUBLE) AS CHAR) FROM server_metrics "
                         "WHERE server_id = ? AND at = ?",
                         {serverID, at});
  if (!row) return;
  const double value = exactDouble(row->Str(0));
  const Day day = dayOf(at);
  const int hour = static_cast<int>(std::chrono::floor<std::chrono::hours>(at - day).count());
  // The day's row is made first, or found, by the upsert, which locks that
  // one row to the end of the caller's transaction; only then is its text
  // read (a locking read: the latest text, not the transaction's snapshot)
  // and written back. Two reports of one server thus never both add to the
  // same text, and no step locks a gap between rows: a read that locks a
  // row that is not there yet locks the gap where it would go, and two
  // reports of other servers that both did so before inserting there would
  // each wait for the other.
  db.Exec("INSERT INTO server_disk_days (server_id, day, hours) VALUES (?, ?, '') "
          "ON DUPLICATE KEY UPDATE hours = hours",
          {serverID, Time(day)});
  auto kept = db.QueryRow("SELECT hours FROM server_disk_days WHERE server_id = ? AND day = ? FOR UPDATE",
                          {serverID, Time(day)});
  if (!kept) throw store::DbError(0, "the day of the disk roll-up vanished");
  auto parsed = parseHours(kept->Str(0));
  if (!parsed) throw store::DbError(0, "unreadable hours of the disk roll-up");
  std::vector<Hour> hours = std::move(*parsed);
  auto it = std::find_if(hours.begin(), hours.end(), [&](const Hour& h) { return h.hour >= hour; });
  if (it == hours.end() || it->hour != hour) it = hours.insert(it, Hour{hour, 0, 0});
  it->sum += value;
  it->points += 1;
  db.Exec("UPDATE server_disk_days SET hours = ? WHERE server_id = ? AND day = ?",
          {formatHours(hours), serverID, Time(day)});
}

int64_t trimPoints(store::Db& db, const std::vector<Prefix>& prefixes, const Batch& batch) {
  int64_t deleted = 0;
  const int64_t budget = std::max<int64_t>(batch.points, 1);
  for (std::size_t next = 0; next < prefixes.size();) {
    const std::size_t end = std::min(prefixes.size(), next + std::max<std::size_t>(batch.servers, 1));
    std::vector<std::string> ids;
    store::Params cuts;
    for (std::size_t i = next; i < end; ++i) {
      ids.push_back(prefixes[i].serverID);
      cuts.insert(cuts.end(), {prefixes[i].serverID, prefixes[i].before});
    }
    cuts.emplace_back(budget);
    std::size_t done = end;
    int64_t taken = 0;
    store::InTransaction(db, [&] {
      // The servers' rows first, as a report takes its server's row before
      // its point and its hour: the recount's upsert of a day checks the
      // server's row (a shared lock), and taken after the points it could
      // wait for a report that waits for those points.
      db.Query("SELECT id FROM servers WHERE id IN (" + store::Repeated("?", ids.size()) + ") LOCK IN SHARE MODE",
               store::Params(ids.begin(), ids.end()));
      // The oldest points of each, in the order of the key, up to the
      // batch's points: what the limit leaves is seen below, by a server
      // whose first point left lies before its cut.
      std::string cond;
      for (std::size_t i = next; i < end; ++i) cond += std::string(i > next ? " OR " : "") + "(server_id = ? AND at < ?)";
      taken = static_cast<int64_t>(
          db.Exec("DELETE FROM server_metrics WHERE " + cond + " ORDER BY server_id, at LIMIT ?", cuts));
      auto first = firstPoints(db, ids);
      done = end;
      if (taken == budget)
        for (std::size_t i = next; i < end; ++i) {
          auto f = first.find(prefixes[i].serverID);
          if (f != first.end() && f->second < prefixes[i].before) {
            done = i;
            break;
          }
        }
      // Every server of the batch is recounted: a recount is right whether
      // or not the server lost points.
      recount(db, ids, first);
    });
    deleted += taken;
    // A batch that deleted nothing found nothing left to delete.
    next = taken == 0 ? end : done;
  }
  return deleted;
}

}  // namespace rollup
