#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "core/io/plainfile.hpp"
#include "diagreport/diag.hpp"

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

namespace {

bool blank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\f'; }

// Where reading for a window that starts at `at` begins: at the start of
// the last line before `at` that holds more than blanks (at most 1 MiB
// before it), so that the scrubber sees the name of a value on the
// window's first lines ("password:", then the value on the next line).
off_t contextStart(int fd, off_t at) {
  char buf[4096];
  bool seen = false;
  off_t pos = at;
  while (pos > 0 && at - pos < (1 << 20)) {
    off_t from = std::max<off_t>(0, pos - static_cast<off_t>(sizeof buf));
    ssize_t got = ::pread(fd, buf, static_cast<std::size_t>(pos - from), from);
    if (got != pos - from) return pos;
    for (ssize_t i = got - 1; i >= 0; --i) {
      if (buf[i] == '\n' && seen) return from + i + 1;
      seen = seen || !blank(buf[i]);
    }
    pos = from;
  }
  return pos;
}

}  // namespace

std::string Tail(const std::string& path, int n) {
  // The logs' folder is written by services' own users: what stands under
  // a log's name may be a link to a file only root reads, or a FIFO.
  io::PlainFile file = io::PlainFile::Open(path);
  if (!file) return "(" + file.why() + ")";
  int fd = file.fd();
  // Past 256 KiB the window is the file's last 256 KiB, and the line it
  // starts in is left out: cut at its front, it may hold a setting's value
  // without its name, which the scrubber would not know for a secret.
  // Reading starts earlier, at the line before, so that the scrubber
  // knows the name of a value on the window's first line.
  struct stat st;
  off_t window = 0, start = 0;
  if (::fstat(fd, &st) == 0 && st.st_size > 262144) {
    window = st.st_size - 262144;
    start = contextStart(fd, window);
    ::lseek(fd, start, SEEK_SET);
  }
  std::string text;
  std::size_t line = 0;  // where the line being read starts
  char buf[65536];
  while (true) {
    ssize_t got = ::read(fd, buf, sizeof buf);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) break;
    text.append(buf, static_cast<std::size_t>(got));
    // Only what was just read is searched for the last line feed.
    std::size_t nl = std::string_view(buf, static_cast<std::size_t>(got)).rfind('\n');
    if (nl != std::string_view::npos) line = text.size() - static_cast<std::size_t>(got) + nl + 1;
    if (text.size() - line > (1u << 20)) {
      // A line longer than 1 MiB ends the reading; the lines before it stay.
      text.resize(line);
      break;
    }
  }
  // The lines read before the window's first whole line.
  std::size_t before = 0;
  if (window > 0) {
    std::size_t cut = text.find('\n', static_cast<std::size_t>(window - 1 - start));
    if (cut == std::string::npos) return "(empty)";
    before = static_cast<std::size_t>(std::count(text.begin(), text.begin() + static_cast<long>(cut) + 1, '\n'));
  }
  // The secrets go before the cuts, so that no cut parts a value from its
  // name or a key from its BEGIN line. Removing a secret joins lines at
  // most, so dropping as many lines as were read before the window drops
  // them all.
  std::string clean = RemoveSecrets(text, start > 0);
  std::string_view rest = clean;
  for (; before > 0 && !rest.empty(); --before) {
    std::size_t nl = rest.find('\n');
    rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
  }
  if (rest.empty() || n <= 0) return "(empty)";
  if (rest.back() == '\n') rest.remove_suffix(1);
  // The last n lines: what follows the n-th line feed from the end.
  std::size_t from = 0, end = rest.size();
  for (int k = 0; k < n; ++k) {
    std::size_t nl = end == 0 ? std::string_view::npos : rest.rfind('\n', end - 1);
    if (nl == std::string_view::npos) {
      from = 0;
      break;
    }
    from = nl + 1;
    end = nl;
  }
  return std::string(rest.substr(from));
}

}  // namespace diag
