// What a diagnostic report is made of: the scrubber that removes secrets and
// replaces identifiers by stable aliases, and collectors that never fail
// towards their caller: a failure becomes text in the report.
#pragma once

#include <sys/statvfs.h>
#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "core/proc/host.hpp"

namespace diag {

class Scrubber {
 public:
  explicit Scrubber(bool mask) : Mask(mask) {}
  bool Mask;
  // Values shorter than 3 bytes (after trimming blanks) are dropped.
  void Add(std::string_view kind, const std::vector<std::string>& values);
  std::string alias(const std::string& kind, const std::string& value);
  std::string Apply(std::string_view text);

 private:
  struct Known {
    std::string value, kind;
  };
  std::vector<Known> known_;
  std::map<std::string, std::string> aliases_;
  std::map<std::string, int> counter_;
};
inline Scrubber NewScrubber(bool mask) { return Scrubber(mask); }

// The secrets of `text` removed, as Apply removes them, identifiers left.
// `startsInside`: the text is the end of a longer one, so a key whose END
// line comes before any BEGIN line began before the text; everything up to
// that END line goes.
std::string RemoveSecrets(std::string_view text, bool startsInside = false);

// Output and errors together, trailing line feeds removed; a failure ends
// the text with "(name: why)".
std::string Run(std::chrono::milliseconds timeout, const std::string& name, const std::vector<std::string>& args,
                const proc::Runner& run = proc::RunHost);
// The last n lines, read from at most the last 256 KiB of a regular file
// (a link is not followed, a FIFO or a device not read: the text in
// parentheses says why); a line that starts
// before that window is left out whole. Secrets go before the lines are
// cut, the line before the window read for the name of a value on the
// window's first line: no cut parts a value from its name or a key from its
// BEGIN line (a removed key counts as one line).
std::string Tail(const std::string& path, int n);

// The state of one service unit as the service manager reports it.
struct Unit {
  std::string Name, Load, Active, Sub, Result, EnteredAt, UnitFile;
  int64_t Restarts = 0, MainPID = 0;
};
// `systemctl show` of the unit (5 s); a unit that does not exist or cannot
// be queried leaves the fields empty or as the service manager gives them.
Unit UnitInfo(const std::string& name, const proc::Runner& run = proc::RunHost);

// The fields of /proc/<pid>/status (under `procRoot`); empty when unreadable.
std::map<std::string, std::string> ProcStatus(int64_t pid, const std::string& procRoot = "/proc");

// "0755 root:root /srv/app/": mode with its set-id and sticky bits, owner
// and group, the path, "/" for a folder or " -> target" for a link.
std::string ModeOf(const std::string& path);

struct Tree {
  std::map<std::string, int64_t> Histogram;  // "kind mode owner:group" -> entries
  int64_t Files = 0;
  std::vector<std::string> Unreadable;  // at most 5 examples, as ModeOf writes them
  int64_t UnreadableCount = 0;          // entries others may not read (or enter)
};
// Folders and regular files below `root`, in lexical order; a folder for
// which `skip` holds (path and name) is not entered.
Tree WalkModes(const std::string& root,
               const std::function<bool(const std::string& path, const std::string& name)>& skip = nullptr);
// Largest count first, ties in byte order of the key: "%6d  key" lines.
std::string FormatHistogram(const std::map<std::string, int64_t>& h);

struct Usage {
  int64_t Blocks = 0, Inodes = 0;  // percent used
  bool OK = false;                 // false: the statistics could not be read
};
using StatFS = std::function<int(const std::string& path, struct statvfs& out)>;
Usage DiskUse(const std::string& path, const StatFS& stat = nullptr);

}  // namespace diag
