#include "bastion/sessions.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include "core/apperror/app_error.hpp"
#include "core/io/io.hpp"
#include "core/io/plainfile.hpp"
#include "core/patterns/patterns.hpp"
#include "core/text/text.hpp"

namespace bastion {

namespace {

bool validID(const std::string& id) { return patterns::Matches(patterns::sessionIDRe(), id); }

std::string recordingPath(const std::string& dir, const std::string& id) { return dir + "/" + id + ".cast"; }

text::json timeOrNull(const std::optional<store::Time>& t) {
  if (!t) return nullptr;
  return text::RFC3339(*t);
}

// A file of the bastion's folder, which its service user writes: empty
// when it is not a regular file of its own (a link, a FIFO) or unreadable.
std::string readTrimmed(const std::string& path) {
  io::PlainFile file = io::PlainFile::Open(path);
  std::string data;
  if (!file || io::readUpTo(file.fd(), data, std::string::npos, io::Forever) != io::Status::ok) return "";
  return std::string(text::TrimSpace(data));
}

}  // namespace

std::vector<text::json> listSessions(store::Db& db, int64_t limit, const std::string& recordingsDir) {
  if (limit < 1 || limit > 500) limit = 100;
  std::vector<store::Row> rows;
  try {
    rows = db.Query(
        "SELECT id, username, server_name, ip, via, started_at, ended_at, bytes, end_reason FROM bastion_sessions "
        "ORDER BY started_at DESC LIMIT ?",
        {limit});
  } catch (const std::exception& e) {
    throw DbError("query_failed", e);
  }
  std::vector<text::json> items;
  for (const auto& r : rows) {
    std::string id = r.Str("id");
    struct stat st;
    bool recorded = validID(id) && ::lstat(recordingPath(recordingsDir, id).c_str(), &st) == 0 && S_ISREG(st.st_mode);
    items.push_back({{"id", id},
                     {"username", r.Str("username")},
                     {"server", r.Str("server_name")},
                     {"ip", r.Str("ip")},
                     {"via", r.Str("via")},
                     {"started_at", timeOrNull(r.OptTime("started_at"))},
                     {"ended_at", timeOrNull(r.OptTime("ended_at"))},
                     {"bytes", r.Int("bytes")},
                     {"end_reason", r.Str("end_reason")},
                     {"recorded", recorded}});
  }
  return items;
}

Recording readRecording(const std::string& recordingsDir, const std::string& id) {
  if (!validID(id)) throw ValidationError("invalid_id", "not a session id");
  AppError missing = NotFound("recording_not_found", "this session has no recording");
  // The recordings' folder is the bastion's service user's: a link or a
  // FIFO in a recording's place is no recording.
  io::PlainFile file = io::PlainFile::Open(recordingPath(recordingsDir, id));
  if (!file) throw missing;
  Recording out;
  // A read error ends the reading, it is no failure.
  io::readUpTo(file.fd(), out.content, maxRecordingAnswer, io::Forever);
  out.truncated = out.content.size() > maxRecordingAnswer;
  if (out.truncated) out.content.resize(maxRecordingAnswer);
  return out;
}

HostInfo readHostInfo(const std::string& bastionDir) {
  return {readTrimmed(bastionDir + "/host_key.fingerprint"), readTrimmed(bastionDir + "/port")};
}

int64_t pruneSessions(store::Db& db, int64_t days, const std::string& recordingsDir,
                      std::chrono::system_clock::time_point now) {
  if (days < 1) throw ValidationError("invalid_days", "--days must be at least 1");
  std::vector<store::Row> rows;
  try {
    rows = db.Query(
        "SELECT id FROM bastion_sessions WHERE started_at < NOW() - INTERVAL ? DAY AND ended_at IS NOT NULL", {days});
  } catch (const std::exception& e) {
    throw DbError("query_failed", e);
  }
  for (const auto& r : rows) {
    std::string id = r.Str("id");
    // An id that is no session id never names a file.
    if (!validID(id)) continue;
    ::unlink(recordingPath(recordingsDir, id).c_str());
    try {
      db.Exec("DELETE FROM bastion_sessions WHERE id = ?", {id});
    } catch (const std::exception&) {
    }
  }

  std::vector<store::Row> open;
  try {
    open = db.Query("SELECT id FROM bastion_sessions WHERE ended_at IS NULL AND started_at < NOW() - INTERVAL 1 DAY");
  } catch (const std::exception&) {
  }
  for (const auto& r : open) {
    std::string id = r.Str("id");
    if (validID(id)) {
      struct stat st;
      if (::lstat(recordingPath(recordingsDir, id).c_str(), &st) == 0 && S_ISREG(st.st_mode)) {
        auto written = std::chrono::system_clock::time_point(std::chrono::seconds(st.st_mtim.tv_sec));
        if (now - written < idleLimit) continue;
      }
    }
    try {
      db.Exec("UPDATE bastion_sessions SET ended_at = NOW(), end_reason = 'daemon_restart' WHERE id = ? AND ended_at IS NULL",
              {id});
    } catch (const std::exception&) {
    }
  }
  return static_cast<int64_t>(rows.size());
}

}  // namespace bastion
