// The recorded sessions for the administrators: the list, one recording,
// the daemon's host key and port, and the deletion of old sessions.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "core/text/json.hpp"
#include "store/store.hpp"

namespace bastion {

// At most this much of a recording is answered (it travels in one envelope).
inline constexpr std::size_t maxRecordingAnswer = 8388608;

// The latest sessions, newest first; `limit` outside 1-500 means 100. Each
// item has `recorded` (a regular recording file, a link not followed) but
// no country yet.
std::vector<text::json> listSessions(store::Db& db, int64_t limit, const std::string& recordingsDir);

struct Recording {
  std::string content;
  bool truncated = false;
};
// The recording of a session id (checked first: "invalid_id"); a missing
// or irregular file is "recording_not_found".
Recording readRecording(const std::string& recordingsDir, const std::string& id);

struct HostInfo {
  std::string fingerprint, port;  // empty when the daemon never wrote them
};
HostInfo readHostInfo(const std::string& bastionDir);

// Deletes the ended sessions that started more than `days` days ago, with
// their recordings, then closes the sessions left open for more than a day
// by a daemon that is gone. Returns how many old sessions were selected.
//
// A session still open after a day is not necessarily abandoned: terminal
// sessions have no age limit. One the running daemon still writes is
// recognised by its recording, written at every burst of output: a session
// whose recording changed within `idleLimit` (a day) of `now` is left open.
// A closure that guessed wrong is corrected by the daemon's own end
// (sessionEnd replaces the end reason "daemon_restart").
int64_t pruneSessions(store::Db& db, int64_t days, const std::string& recordingsDir,
                      std::chrono::system_clock::time_point now = std::chrono::system_clock::now());

inline constexpr auto idleLimit = std::chrono::hours(24);

}  // namespace bastion
