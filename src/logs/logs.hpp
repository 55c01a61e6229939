// The panel host's log sources: the panel's own files under the install
// root, a few fixed files of other services, and the broker's journal.
#pragma once

#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/proc/host.hpp"

namespace logs {

struct Source {
  std::string Name;
  std::string Path;  // empty for a journal
  std::string Unit;  // the systemd unit of a journal, else empty
  int64_t Size = 0;
  std::string Modified;  // RFC 3339 with the local offset; empty when unknown
};

// "unknown log source"
struct Unknown : std::runtime_error {
  Unknown() : std::runtime_error("unknown log source") {}
};

// Where the sources are and how the programs run; tests give a temporary tree.
struct Sources {
  std::string Dir;                                             // the install root's logs folder
  std::vector<std::pair<std::string, std::string>> Extras;    // name, file
  std::vector<std::pair<std::string, std::string>> Journals;  // name, unit
  proc::Runner Run = proc::RunHost;
};

// The install root's logs, the update journal ("update", which always lies
// under /quillbar/tavrion/logs), "nginx-error", "fail2ban" and "broker".
Sources DefaultSources();

// A source name: "^[a-z0-9][a-z0-9-]{0,60}$".
bool validName(std::string_view name);

// Sorted by name; a missing or unreadable Dir gives no file sources.
std::vector<Source> List(const Sources& where);
// Throws Unknown.
Source Find(const Sources& where, std::string_view name);
// The last n lines; throws std::runtime_error ("tail: ..." or "journalctl: ...").
std::vector<std::string> Tail(const Sources& where, const Source& s, int n);
// The last `limit` lines holding `query` as plain text, file lines prefixed
// by their number and ":". Throws std::runtime_error.
std::vector<std::string> Search(const Sources& where, const Source& s, const std::string& query, int limit);

// The longest part of one matching line that Search keeps; the rest of such
// a line is read and dropped.
inline constexpr std::size_t maxLineBytes = 64 * 1024;

}  // namespace logs
