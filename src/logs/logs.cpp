#include "logs/logs.hpp"

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <ctime>
#include <deque>
#include <map>
#include <optional>

#include "config/config.hpp"
#include "core/io/plainfile.hpp"
#include "core/text/text.hpp"

namespace logs {

Sources DefaultSources() {
  Sources s;
  s.Dir = config::Root() + "/logs";
  s.Extras = {{"update", std::string(config::updateLogPath)},
              {"nginx-error", "/var/log/nginx/error.log"},
              {"fail2ban", "/var/log/fail2ban.log"}};
  s.Journals = {{"broker", "tavrion-broker"}};
  return s;
}

bool validName(std::string_view n) {
  if (n.empty() || n.size() > 61) return false;
  for (std::size_t i = 0; i < n.size(); ++i) {
    char c = n[i];
    bool ok = (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || (i > 0 && c == '-');
    if (!ok) return false;
  }
  return true;
}

namespace {

// Only a regular file is a log: a FIFO, a device or a folder under a log's
// name would hold a reader until its other end came.
bool regularFile(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// The file of a source opened for reading as every file of a folder that
// others may write is (no link followed, nothing but a regular file, no
// wait on it): the program that reads it is handed this descriptor, never
// the name, which anyone who may write the logs folder could point
// elsewhere in between. Throws "<program>: <why>".
struct OpenLog {
  io::PlainFile file;
  int fd;
  OpenLog(const std::string& program, const std::string& path) : file(io::PlainFile::Open(path)), fd(file.fd()) {
    if (!file) throw std::runtime_error(program + ": " + file.why());
  }
};

std::vector<std::string> splitOutput(std::string_view out) {
  while (!out.empty() && out.back() == '\n') out.remove_suffix(1);
  std::vector<std::string> lines;
  if (out.empty()) return lines;
  while (true) {
    auto nl = out.find('\n');
    lines.emplace_back(out.substr(0, nl));
    if (nl == std::string_view::npos) return lines;
    out.remove_prefix(nl + 1);
  }
}

proc::Ran runProgram(const Sources& where, std::string program, std::vector<std::string> args, int input = -1) {
  proc::Call c;
  c.program = std::move(program);
  c.args = std::move(args);
  c.timeout = std::chrono::seconds(60);
  c.stdinFd = input;
  return where.Run(c);
}

}  // namespace

std::vector<Source> List(const Sources& where) {
  std::map<std::string, Source> byName;
  if (DIR* d = ::opendir(where.Dir.c_str())) {
    while (dirent* e = ::readdir(d)) {
      std::string_view file = e->d_name;
      if (file.size() < 4 || file.substr(file.size() - 4) != ".log") continue;
      std::string name(file.substr(0, file.size() - 4));
      std::string path = where.Dir + "/" + std::string(file);
      if (!validName(name) || !regularFile(path)) continue;
      byName[name] = Source{name, path, "", 0, ""};
    }
    ::closedir(d);
  }
  for (const auto& [name, path] : where.Extras)
    if (regularFile(path)) byName[name] = Source{name, path, "", 0, ""};
  for (const auto& [name, unit] : where.Journals) byName[name] = Source{name, "", unit, 0, ""};
  std::vector<Source> out;
  for (auto& [name, s] : byName) {
    struct stat st {};
    if (!s.Path.empty() && ::stat(s.Path.c_str(), &st) == 0) {
      s.Size = st.st_size;
      s.Modified = text::LocalRFC3339(st.st_mtim.tv_sec);
    }
    out.push_back(std::move(s));
  }
  return out;  // the map kept them in byte order
}

Source Find(const Sources& where, std::string_view name) {
  if (!validName(name)) throw Unknown();
  for (auto& s : List(where))
    if (s.Name == name) return s;
  throw Unknown();
}

std::vector<std::string> Tail(const Sources& where, const Source& s, int n) {
  std::string count = std::to_string(n);
  std::optional<OpenLog> file;
  if (s.Unit.empty()) file.emplace("tail", s.Path);
  proc::Ran r = file ? runProgram(where, "tail", {"-n", count}, file->fd)
                     : runProgram(where, "journalctl", {"-u", s.Unit, "--no-pager", "-o", "short-iso", "-n", count});
  if (!r.ok())
    throw std::runtime_error((s.Unit.empty() ? "tail: " : "journalctl: ") + r.error + ": " +
                             std::string(text::TrimSpace(r.out)));
  return splitOutput(r.out);
}

namespace {

// Keeps the last `limit` lines of a stream, each cut at maxLineBytes.
class LastLines {
 public:
  explicit LastLines(std::size_t limit) : limit_(limit) {}
  void feed(std::string_view chunk) {
    while (!chunk.empty()) {
      auto nl = chunk.find('\n');
      std::string_view piece = chunk.substr(0, nl);
      std::size_t room = maxLineBytes > cur_.size() ? maxLineBytes - cur_.size() : 0;
      cur_.append(piece.substr(0, room));
      if (nl == std::string_view::npos) {
        open_ = true;
        return;
      }
      push();
      chunk.remove_prefix(nl + 1);
    }
  }
  std::vector<std::string> finish() {
    if (open_ || !cur_.empty()) push();
    return {std::make_move_iterator(lines_.begin()), std::make_move_iterator(lines_.end())};
  }

 private:
  void push() {
    lines_.push_back(std::move(cur_));
    cur_.clear();
    open_ = false;
    if (lines_.size() > limit_) lines_.pop_front();
  }
  std::size_t limit_;
  std::deque<std::string> lines_;
  std::string cur_;
  bool open_ = false;
};

}  // namespace

std::vector<std::string> Search(const Sources& where, const Source& s, const std::string& query, int limit) {
  std::size_t keep = limit > 0 ? static_cast<std::size_t>(limit) : 0;
  std::vector<std::string> out;
  // No line holds a line feed; grep would read one as two patterns.
  if (query.find('\n') != std::string::npos) return out;
  if (!s.Unit.empty()) {
    for (auto& line : Tail(where, s, 20000))
      if (line.find(query) != std::string::npos) out.push_back(std::move(line));
  } else {
    // -a: a file holding NUL bytes is still searched line by line as text,
    // never answered with grep's one "binary file matches" line.
    LastLines last(keep);
    OpenLog file("grep", s.Path);
    proc::Call c;
    c.program = "grep";
    c.args = {"-F", "-n", "-a", "--", query};
    c.stdinFd = file.fd;
    c.timeout = std::chrono::seconds(60);
    c.cap = 1 << 16;  // standard error only: standard output streams into `last`
    c.onOutput = [&](std::string_view chunk) { last.feed(chunk); };
    proc::Ran r = where.Run(c);
    if (!r.ok() && !(r.started && r.exitCode == 1))
      throw std::runtime_error("grep: " + r.error + ": " + std::string(text::TrimSpace(r.out)));
    if (r.ok()) out = last.finish();
  }
  if (out.size() > keep) out.erase(out.begin(), out.end() - static_cast<std::ptrdiff_t>(keep));
  return out;
}

}  // namespace logs
