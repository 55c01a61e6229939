#include "rollup/rollup.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <chrono>
#include <system_error>

namespace rollup {

namespace {

using Day = std::chrono::sys_days;

Day dayOf(Time t) { return std::chrono::floor<std::chrono::days>(t); }

void storeDay(store::Db& db, std::string_view serverID, Day day, const std::vector<Hour>& hours) {
  if (hours.empty()) {
    db.Exec("DELETE FROM server_disk_days WHERE server_id = ? AND day = ?", {serverID, Time(day)});
    return;
  }
  db.Exec("INSERT INTO server_disk_days (server_id, day, hours) VALUES (?, ?, ?) "
          "ON DUPLICATE KEY UPDATE hours = VALUES(hours)",
          {serverID, Time(day), formatHours(hours)});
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

void trimStart(store::Db& db, const std::vector<std::string>& serverIDs) {
  // A report adds its point and then its hour, each under a lock to the end
  // of its transaction; a trim that recounted a day from what its own
  // snapshot holds would write back a text without the points reported
  // since, over the text those reports wrote. So the points are read with
  // locking reads, which see the latest rows and keep a report from adding
  // to the range read until the trim ends, and all of them before any day
  // row is touched: the locks are taken in the order the reports take
  // them, points first, so the two never wait for each other in a circle.
  struct Recount {
    const std::string* id;
    std::optional<Day> day;  // none: no point is left
    std::vector<Hour> hours;
  };
  std::vector<Recount> recounts;
  recounts.reserve(serverIDs.size());
  for (const std::string& id : serverIDs) {
    Recount& r = recounts.emplace_back(Recount{&id, std::nullopt, {}});
    auto first = db.QueryRow("SELECT at FROM server_metrics WHERE server_id = ? ORDER BY at LIMIT 1 LOCK IN SHARE MODE",
                             {id});
    if (!first) continue;
    r.day = dayOf(first->OptTime(0).value());
    for (const store::Row& h : db.Query("SELECT HOUR(at) AS h, CAST(SUM(disk_pct) AS CHAR), COUNT(*) "
                                        "FROM server_metrics WHERE server_id = ? AND at >= ? AND at < ? "
                                        "GROUP BY h ORDER BY h LOCK IN SHARE MODE",
                                        {id, Time(*r.day), Time(*r.day + std::chrono::days(1))}))
      r.hours.push_back({static_cast<int>(h.Int(0)), exactDouble(h.Str(1)), h.Int(2)});
  }
  for (const Recount& r : recounts) {
    if (!r.day) {
      db.Exec("DELETE FROM server_disk_days WHERE server_id = ?", {*r.id});
      continue;
    }
    db.Exec("DELETE FROM server_disk_days WHERE server_id = ? AND day < ?", {*r.id, Time(*r.day)});
    storeDay(db, *r.id, *r.day, r.hours);
  }
}

int64_t trimPoints(store::Db& db, const std::vector<Prefix>& prefixes, const Batch& batch) {
  int64_t deleted = 0;
  for (std::size_t next = 0; next < prefixes.size();) {
    const std::size_t end = std::min(prefixes.size(), next + std::max<std::size_t>(batch.servers, 1));
    std::size_t done = next;
    int64_t taken = 0;
    store::InTransaction(db, [&] {
      done = next;
      taken = 0;
      // The servers' rows first, as a report takes its server's row before
      // its point and its hour: the recount's upsert of a day checks the
      // server's row (a shared lock), and taken after the points it could
      // wait for a report that waits for those points.
      store::Params ids;
      for (std::size_t i = next; i < end; ++i) ids.emplace_back(prefixes[i].serverID);
      db.Query("SELECT id FROM servers WHERE id IN (" + store::Repeated("?", ids.size()) + ") LOCK IN SHARE MODE", ids);
      std::vector<std::string> trimmed;
      const int64_t budget = std::max<int64_t>(batch.points, 1);
      while (done < end && taken < budget) {
        const Prefix& p = prefixes[done];
        const int64_t room = budget - taken;
        const auto n = static_cast<int64_t>(
            db.Exec("DELETE FROM server_metrics WHERE server_id = ? AND at < ? ORDER BY at LIMIT ?",
                    {p.serverID, p.before, room}));
        taken += n;
        if (n > 0) trimmed.push_back(p.serverID);
        // A server that filled the batch may have more: the next batch
        // starts with it.
        if (n == room) break;
        ++done;
      }
      trimStart(db, trimmed);
    });
    deleted += taken;
    next = done;
  }
  return deleted;
}

}  // namespace rollup
