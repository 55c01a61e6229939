#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <deque>

#include "core/diag/diag.hpp"

namespace diag {

std::string Run(std::chrono::milliseconds timeout, const std::string& name, const std::vector<std::string>& args,
                const proc::Runner& run) {
  proc::Call c;
  c.program = name;
  c.args = args;
  // The deadline ends the program's whole process group, pipelines included.
  c.timeout = timeout;
  c.cap = 1 << 20;
  proc::Ran r = run(c);
  std::string out = r.out;
  while (!out.empty() && out.back() == '\n') out.pop_back();
  if (!r.ok()) {
    if (!out.empty()) out += "\n";
    out += "(" + name + ": " + r.error + ")";
  }
  return out;
}

std::string Tail(const std::string& path, int n) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return "(open " + path + ": " + std::strerror(errno) + ")";
  struct stat st;
  // Reading that starts inside the file starts one byte early and passes
  // over everything up to the first line feed: a line cut at its front may
  // hold a setting's value without its name, which the scrubber would not
  // know for a secret.
  bool partial = false;
  if (::fstat(fd, &st) == 0 && st.st_size > 262144) {
    ::lseek(fd, st.st_size - 262144 - 1, SEEK_SET);
    partial = true;
  }
  std::deque<std::string> lines;
  std::string cur;
  char buf[65536];
  bool tooLong = false;
  while (!tooLong) {
    ssize_t got = ::read(fd, buf, sizeof buf);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) break;
    for (ssize_t i = 0; i < got; i++) {
      if (partial) {
        partial = buf[i] != '\n';
        continue;
      }
      if (buf[i] == '\n') {
        lines.push_back(std::move(cur));
        cur.clear();
        if (static_cast<int>(lines.size()) > n) lines.pop_front();
      } else if (cur.size() >= (1u << 20)) {
        // A line longer than 1 MiB ends the reading; the lines before it stay.
        tooLong = true;
        cur.clear();
        break;
      } else {
        cur.push_back(buf[i]);
      }
    }
  }
  ::close(fd);
  if (!cur.empty()) {
    lines.push_back(std::move(cur));
    if (static_cast<int>(lines.size()) > n) lines.pop_front();
  }
  if (lines.empty() || n <= 0) return "(empty)";
  std::string out;
  for (const auto& l : lines) {
    if (!out.empty()) out += "\n";
    out += l;
  }
  return out;
}

}  // namespace diag
