#include "dbbackup/dbbackup.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <exception>
#include <map>
#include <thread>

#include "core/cut/cut.hpp"
#include "core/io/plainfile.hpp"
#include "core/proc/host.hpp"
#include "core/proc/proc.hpp"
#include "core/text/text.hpp"

extern char** environ;

namespace dbbackup {

namespace {

constexpr std::string_view regularPrefix = "tavrion-", safetyPrefix = "tavrion-pre-restore-", suffix = ".sql.gz";
constexpr std::size_t pieceBytes = 32768, searchBytes = 65536;
constexpr std::string_view needle = "CREATE TABLE";

std::string sysError(const std::string& what, int err) { return what + ": " + std::strerror(err); }

bool digits(std::string_view s) {
  return std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// YYYYMMDD-HHMMSS between `prefix` and the suffix, by shape only.
bool shaped(std::string_view name, std::string_view prefix) {
  if (name.size() != prefix.size() + 15 + suffix.size()) return false;
  if (name.substr(0, prefix.size()) != prefix || name.substr(name.size() - suffix.size()) != suffix) return false;
  std::string_view t = name.substr(prefix.size(), 15);
  return digits(t.substr(0, 8)) && t[8] == '-' && digits(t.substr(9));
}

Error wrap(const Error& inner, const std::string& text) { return Error(inner.kind, text); }

// The date and time of a regular backup's name, when it is a real one.
bool nameTime(std::string_view name, std::chrono::year_month_day& ymd, int& h, int& mi, int& s) {
  std::string_view t = name.substr(regularPrefix.size(), 15);
  auto num = [&](std::size_t at, std::size_t n) {
    int v = 0;
    for (std::size_t i = 0; i < n; i++) v = v * 10 + (t[at + i] - '0');
    return v;
  };
  ymd = std::chrono::year_month_day{std::chrono::year{num(0, 4)}, std::chrono::month{unsigned(num(4, 2))},
                                    std::chrono::day{unsigned(num(6, 2))}};
  h = num(9, 2);
  mi = num(11, 2);
  s = num(13, 2);
  return ymd.ok() && h < 24 && mi < 60 && s < 60;
}

std::string two(unsigned v) { return (v < 10 ? "0" : "") + std::to_string(v); }

// The gzip stream of one file, read in pieces; failures as text.
class GzipReader {
 public:
  explicit GzipReader(int fd) : fd_(fd) {
    std::memset(&z_, 0, sizeof z_);
    if (inflateInit2(&z_, 15 + 16) != Z_OK) throw std::runtime_error("gzip: out of memory");
  }
  ~GzipReader() { inflateEnd(&z_); }
  GzipReader(const GzipReader&) = delete;
  GzipReader& operator=(const GzipReader&) = delete;

  // Reads and checks the header's fixed part; false when it is none.
  bool header() {
    fill();
    return avail() >= 10 && in_[0] == 0x1f && static_cast<unsigned char>(in_[1]) == 0x8b && in_[2] == 8;
  }

  // Up to `len` bytes of text; 0 at the end of the last member, whose
  // checksum and length have then been checked.
  std::size_t read(char* buf, std::size_t len) {
    while (true) {
      if (ended_) {
        if (avail() == 0) fill();
        if (avail() == 0) return 0;
        // Another member follows.
        if (inflateReset(&z_) != Z_OK) throw std::runtime_error("gzip: invalid header");
        ended_ = false;
      }
      if (avail() == 0) {
        fill();
        if (avail() == 0) throw std::runtime_error("unexpected EOF");
      }
      z_.next_in = reinterpret_cast<Bytef*>(in_ + pos_);
      z_.avail_in = static_cast<uInt>(avail());
      z_.next_out = reinterpret_cast<Bytef*>(buf);
      z_.avail_out = static_cast<uInt>(len);
      int rc = inflate(&z_, Z_NO_FLUSH);
      pos_ = static_cast<std::size_t>(reinterpret_cast<char*>(z_.next_in) - in_);
      std::size_t got = len - z_.avail_out;
      if (rc == Z_STREAM_END) ended_ = true;
      else if (rc != Z_OK && rc != Z_BUF_ERROR)
        throw std::runtime_error(std::string("gzip: ") + (z_.msg ? z_.msg : "invalid data"));
      if (got > 0) return got;
    }
  }

 private:
  std::size_t avail() const { return end_ - pos_; }
  void fill() {
    if (avail() > 0) return;
    pos_ = end_ = 0;
    while (true) {
      ssize_t n = ::read(fd_, in_, sizeof in_);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) throw std::runtime_error(sysError("read", errno));
      end_ = static_cast<std::size_t>(n);
      return;
    }
  }
  int fd_;
  z_stream z_;
  char in_[pieceBytes];
  std::size_t pos_ = 0, end_ = 0;
  bool ended_ = false;
};

struct Fd {
  int fd = -1;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

// A backup of the folder, which others than root may fill (a copy put back
// from the remote machine): a link or anything but a regular file in a
// backup's place is refused, never followed or waited on.
int openRead(const std::string& p) {
  io::PlainFile f = io::PlainFile::Open(p);
  if (f.refusal() == io::PlainFile::Refusal::missing) throw Error(Kind::NotFound, std::string(ErrNotFound));
  if (f.refusal() == io::PlainFile::Refusal::failed) throw Error(Kind::Other, sysError("open " + p, f.error()));
  if (!f) throw Error(Kind::Other, f.why());
  return f.release();
}

void writeAll(int fd, const char* p, std::size_t n) {
  while (n > 0) {
    ssize_t w = ::write(fd, p, n);
    if (w < 0 && errno == EINTR) continue;
    if (w < 0) throw std::runtime_error(sysError("write", errno));
    p += w;
    n -= static_cast<std::size_t>(w);
  }
}

// Compresses into `fd` as the text comes.
class GzipWriter {
 public:
  explicit GzipWriter(int fd) : fd_(fd) {
    std::memset(&z_, 0, sizeof z_);
    if (deflateInit2(&z_, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) != Z_OK)
      throw std::runtime_error("gzip: out of memory");
  }
  ~GzipWriter() { deflateEnd(&z_); }
  GzipWriter(const GzipWriter&) = delete;
  GzipWriter& operator=(const GzipWriter&) = delete;
  void write(std::string_view s) { pump(s, Z_NO_FLUSH); }
  void close() { pump({}, Z_FINISH); }

 private:
  void pump(std::string_view s, int flush) {
    z_.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(s.data()));
    z_.avail_in = static_cast<uInt>(s.size());
    while (true) {
      z_.next_out = reinterpret_cast<Bytef*>(out_);
      z_.avail_out = sizeof out_;
      int rc = deflate(&z_, flush);
      if (rc == Z_STREAM_ERROR) throw std::runtime_error("gzip: compression failed");
      writeAll(fd_, out_, sizeof out_ - z_.avail_out);
      if (flush == Z_FINISH ? rc == Z_STREAM_END : (z_.avail_in == 0 && z_.avail_out != 0)) return;
    }
  }
  int fd_;
  z_stream z_;
  char out_[65536];
};

// The client program: the first candidate on the search path.
std::string lookup(std::initializer_list<std::string_view> candidates) {
  std::string names;
  for (auto c : candidates) {
    std::string p = proc::LookPath(c);
    if (!p.empty()) return p;
    if (!names.empty()) names += ", ";
    names += c;
  }
  throw Error(Kind::Other, "none of " + names + " is installed");
}

// Our environment with the password in place of any inherited one: the
// first of two entries of a name would be the one the program reads.
std::vector<std::string> clientEnv(const config::Config& cfg) {
  std::vector<std::string> env;
  for (char** e = environ; e && *e; e++) {
    std::string_view v(*e);
    if (v.substr(0, 10) != "MYSQL_PWD=") env.emplace_back(v);
  }
  env.push_back("MYSQL_PWD=" + cfg.DBPass);
  return env;
}

std::string failureOf(const proc::Result& r) {
  if (!r.inputError.empty()) return r.inputError;
  if (r.timedOut) return "killed at the time limit";
  if (r.exitCode < 0) return "signal: " + std::to_string(r.signal);
  return "exit status " + std::to_string(r.exitCode);
}

Error interruptedBy(int sig) {
  return Error(Kind::Interrupted, sig ? "interrupted by " + cut::SignalName(sig) : std::string("interrupted"));
}

// The client never outlives this run: killed with it, it would otherwise
// go on writing into nothing or loading into the database. With
// `stopOnSignal`, a deferred signal that comes ends it (a dump is undone);
// without, the caller defers the signal to the end of the step (a load
// cannot be undone half way).
void runClient(const std::string& program, std::vector<std::string> args, const config::Config& cfg,
               const Writer* w, const Reader* r, bool stopOnSignal) {
  proc::Spec s;
  s.path = program;
  s.argv = {program};
  s.argv.insert(s.argv.end(), args.begin(), args.end());
  s.env = clientEnv(cfg);
  s.timeout = clientDeadline;
  s.stderrCap = 64 << 10;
  s.endsWithUs = true;
  std::optional<proc::Canceller> stop;
  if (stopOnSignal) {
    stop.emplace(std::initializer_list<int>{SIGHUP, SIGTERM, SIGINT});
    s.cancel = &*stop;
  }
  std::exception_ptr writeFailure;
  if (w)
    s.onStdout = [&](std::string_view piece) {
      if (writeFailure) return;
      try {
        (*w)(piece);
      } catch (...) {
        writeFailure = std::current_exception();
      }
    };
  else s.stdoutCap = 64 << 10;
  if (r) s.inputFrom = *r;
  proc::Result res;
  try {
    res = proc::Run(s);
  } catch (const proc::StartError& e) {
    throw Error(Kind::Other, e.what());
  }
  if (writeFailure) {
    try {
      std::rethrow_exception(writeFailure);
    } catch (const Error&) {
      throw;
    } catch (const std::exception& e) {
      throw Error(Kind::Other, e.what());
    }
  }
  if (res.cancelled) throw interruptedBy(cut::Pending());
  if (!res.ok())
    throw Error(Kind::Other, program + ": " + failureOf(res) + ": " + std::string(text::TrimSpace(res.err)));
}

std::vector<std::string> connArgs(const config::Config& cfg) {
  return {"--host=" + cfg.DBHost, "--port=" + cfg.DBPort, "--user=" + cfg.DBUser};
}

int mkdirAll(const std::string& dir) {
  std::string cur;
  std::size_t i = 0;
  while (i <= dir.size()) {
    std::size_t j = dir.find('/', i);
    if (j == std::string::npos) j = dir.size();
    cur = dir.substr(0, j);
    i = j + 1;
    if (cur.empty()) continue;
    if (::mkdir(cur.c_str(), 0700) != 0 && errno != EEXIST) return errno;
  }
  struct stat st;
  if (::stat(dir.c_str(), &st) != 0) return errno;
  return S_ISDIR(st.st_mode) ? 0 : ENOTDIR;
}

// A new file of ours that becomes `finalName` once whole, created 0600
// under an unfinished name and held by an flock until it is renamed or
// removed: whoever finds one unheld knows its writer is gone.
struct Unfinished {
  std::string path;
  int fd = -1;
};

Unfinished createUnfinished(const std::string& dir, std::string_view finalName) {
  for (int attempt = 0; attempt < 5; attempt++) {
    std::string tmpl = dir + "/" + std::string(unfinishedPrefix) + std::string(finalName) + ".XXXXXX";
    int fd = ::mkostemp(tmpl.data(), O_CLOEXEC);
    if (fd < 0) throw Error(Kind::Other, sysError("open " + tmpl, errno));
    while (::flock(fd, LOCK_EX) != 0 && errno == EINTR) {
    }
    // A sweep that came between the creation and the lock removed it.
    struct stat st;
    if (::fstat(fd, &st) == 0 && st.st_nlink > 0) return {tmpl, fd};
    ::close(fd);
  }
  throw Error(Kind::Other, "could not create a file in " + dir);
}

// Gives `from` the name `to` unless `to` exists (errno otherwise).
int renameNoReplace(const std::string& from, const std::string& to) {
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return 0;
  if (errno != EINVAL && errno != ENOSYS) return errno;
  // A file system without it: a second name, then the first one removed.
  if (::link(from.c_str(), to.c_str()) != 0) return errno;
  ::unlink(from.c_str());
  return 0;
}

void syncDir(const std::string& dir) {
  Fd d;
  d.fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (d.fd >= 0) ::fsync(d.fd);
}

}  // namespace

bool IsUnfinishedName(std::string_view name) {
  if (name.substr(0, unfinishedPrefix.size()) != unfinishedPrefix) return false;
  std::string_view rest = name.substr(unfinishedPrefix.size());
  if (rest.size() < 7 || rest[rest.size() - 7] != '.') return false;
  for (char c : rest.substr(rest.size() - 6))
    if (!std::isalnum(static_cast<unsigned char>(c))) return false;
  std::string_view base = rest.substr(0, rest.size() - 7);
  return IsBackupName(base) || IsSafetyCopyName(base) || base == "restore";
}

bool IsBackupName(std::string_view name) { return shaped(name, regularPrefix); }
bool IsSafetyCopyName(std::string_view name) { return shaped(name, safetyPrefix); }

std::string NameFor(Clock::time_point t, bool safetyCopy) {
  std::time_t tt = Clock::to_time_t(t);
  std::tm tm{};
  ::gmtime_r(&tt, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y%m%d-%H%M%S", &tm);
  return std::string(safetyCopy ? safetyPrefix : regularPrefix) + buf + std::string(suffix);
}

std::string DumpProgram() { return lookup({"mariadb-dump", "mysqldump"}); }

void HostDump(const config::Config& cfg, const Writer& w) {
  std::string program = DumpProgram();
  auto args = connArgs(cfg);
  args.insert(args.end(), {"--single-transaction", "--no-tablespaces", "--routines", cfg.DBName});
  runClient(program, args, cfg, &w, nullptr, true);
}

void HostRestore(const config::Config& cfg, const Reader& r) {
  std::string program = lookup({"mariadb", "mysql"});
  auto args = connArgs(cfg);
  args.push_back(cfg.DBName);
  runClient(program, args, cfg, nullptr, &r, false);
}

std::set<std::string> Retention::Keep(const std::vector<Backup>& backups) const {
  using namespace std::chrono;
  std::set<std::string> keep;
  std::set<std::string> dayKeys, weekKeys, monthKeys;
  auto take = [&](std::set<std::string>& keys, int limit, const std::string& key, const std::string& name) {
    if (keys.count(key) || static_cast<int>(keys.size()) >= limit) return;
    keys.insert(key);
    keep.insert(name);
  };
  for (const auto& b : backups) {
    year_month_day ymd;
    int h, mi, s;
    if (!shaped(b.Name, regularPrefix) || !nameTime(b.Name, ymd, h, mi, s)) {
      keep.insert(b.Name);
      continue;
    }
    std::string y = std::to_string(int(ymd.year()));
    while (y.size() < 4) y = "0" + y;
    std::string month = y + "-" + two(unsigned(ymd.month()));
    std::string day = month + "-" + two(unsigned(ymd.day()));
    // The ISO week: the one holding this week's Thursday, in that Thursday's year.
    sys_days d{ymd};
    unsigned wd = weekday{d}.iso_encoding();  // Monday 1 .. Sunday 7
    sys_days thursday = d + days{4 - static_cast<int>(wd)};
    year_month_day ty{thursday};
    int week = static_cast<int>((thursday - sys_days{ty.year() / January / 1}).count()) / 7 + 1;
    std::string wy = std::to_string(int(ty.year()));
    while (wy.size() < 4) wy = "0" + wy;
    std::string weekKey = wy + "-W" + two(unsigned(week));
    take(dayKeys, Daily, day, b.Name);
    take(weekKeys, Weekly, weekKey, b.Name);
    take(monthKeys, Monthly, month, b.Name);
  }
  return keep;
}

Folder::Folder(std::string dir, Host host) : dir_(std::move(dir)), host_(std::move(host)) {
  if (!host_.sleep) host_.sleep = [](std::chrono::milliseconds d) { std::this_thread::sleep_for(d); };
  if (!host_.interrupted) host_.interrupted = cut::Pending;
}

void Folder::checkInterrupted() const {
  if (int sig = host_.interrupted()) throw interruptedBy(sig);
}

void Folder::sweepUnfinished() const {
  DIR* d = ::opendir(dir_.c_str());
  if (!d) return;
  while (dirent* e = ::readdir(d)) {
    if (!IsUnfinishedName(e->d_name)) continue;
    Fd f;
    f.fd = ::openat(::dirfd(d), e->d_name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    struct stat held, now;
    if (f.fd < 0 || ::fstat(f.fd, &held) != 0 || !S_ISREG(held.st_mode)) continue;
    // Held: a live run is writing it.
    if (::flock(f.fd, LOCK_EX | LOCK_NB) != 0) continue;
    if (::fstatat(::dirfd(d), e->d_name, &now, AT_SYMLINK_NOFOLLOW) == 0 && now.st_ino == held.st_ino &&
        now.st_dev == held.st_dev)
      ::unlinkat(::dirfd(d), e->d_name, 0);
  }
  ::closedir(d);
}

std::string Folder::path(std::string_view name) const {
  if (!IsBackupName(name) && !IsSafetyCopyName(name)) throw Error(Kind::InvalidName, std::string(ErrInvalidName));
  return dir_ + "/" + std::string(name);
}

// The dump goes into an unfinished file, which becomes the backup only
// when it is whole, synced and passes the check a restore makes: a run
// killed on the way leaves no file under a backup's name, and what it left
// is removed by the next dump. A deferred signal during the dump or the
// check undoes them.
Backup Folder::write(const std::string& name) {
  if (host_.ready) host_.ready();
  if (int err = mkdirAll(dir_)) throw Error(Kind::Other, sysError("mkdir " + dir_, err));
  sweepUnfinished();
  std::string p = dir_ + "/" + name;
  struct stat st;
  // A name is taken once: an existing file is never replaced.
  if (::lstat(p.c_str(), &st) == 0) throw Error(Kind::Other, sysError("open " + p, EEXIST));
  Unfinished u = createUnfinished(dir_, name);
  Fd f;
  f.fd = u.fd;
  std::string failure;
  Kind kind = Kind::Other;
  auto fail = [&](Kind k, const std::string& text) {
    if (!failure.empty()) return;
    failure = text;
    kind = k;
  };
  try {
    GzipWriter gz(f.fd);
    try {
      bool begun = false;
      host_.dump(host_.settings(), [&](std::string_view piece) {
        gz.write(piece);
        if (!begun) {
          begun = true;
          cut::Point("backup.dump_started");
        }
        checkInterrupted();
      });
      checkInterrupted();
    } catch (const Error& e) {
      fail(e.kind, e.what());
    } catch (const std::exception& e) {
      fail(Kind::Other, e.what());
    }
    try {
      gz.close();
      if (::fsync(f.fd) != 0) throw std::runtime_error(sysError("fsync " + u.path, errno));
    } catch (const std::exception& e) {
      fail(Kind::Other, e.what());
    }
  } catch (const std::exception& e) {
    fail(Kind::Other, e.what());
  }
  if (failure.empty()) {
    cut::Point("backup.dump_written");
    try {
      verify(u.path);
    } catch (const Error& e) {
      fail(e.kind == Kind::Interrupted ? e.kind : Kind::Other, e.what());
    }
  }
  if (failure.empty()) {
    cut::Point("backup.dump_checked");
    if (int err = renameNoReplace(u.path, p)) fail(Kind::Other, sysError("rename " + p, err));
  }
  if (!failure.empty()) {
    // Still held by us: no other run takes it meanwhile.
    ::unlink(u.path.c_str());
    throw Error(kind, failure);
  }
  syncDir(dir_);
  cut::Point("backup.dump_renamed");
  if (::fstat(f.fd, &st) != 0) throw Error(Kind::Other, sysError("stat " + p, errno));
  Backup b;
  b.Name = name;
  b.Size = st.st_size;
  b.Created = Clock::time_point{std::chrono::duration_cast<Clock::duration>(
      std::chrono::seconds{st.st_mtim.tv_sec} + std::chrono::nanoseconds{st.st_mtim.tv_nsec})};
  b.PreRestore = IsSafetyCopyName(name);
  return b;
}

Backup Folder::Create(Clock::time_point now) {
  // A dump now would save a database half loaded under a backup's name.
  if (auto cut = PendingRestore())
    throw Error(Kind::Other, "a restore of " + cut->name + " was cut off before it ended, so the database may be " +
                                 "half loaded: run backup database restore again (the database it replaced is " +
                                 cut->safety + ")");
  return write(NameFor(now));
}

std::vector<Backup> Folder::List() const {
  std::vector<Backup> out;
  DIR* d = ::opendir(dir_.c_str());
  if (!d) {
    if (errno == ENOENT) return out;
    throw Error(Kind::Other, sysError("open " + dir_, errno));
  }
  while (dirent* e = ::readdir(d)) {
    std::string_view name = e->d_name;
    bool safety = IsSafetyCopyName(name);
    if (!safety && !IsBackupName(name)) continue;
    struct stat st;
    // Only files of our own making: a link or a folder of that name is not one.
    if (::fstatat(::dirfd(d), e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode)) continue;
    Backup b;
    b.Name = name;
    b.Size = st.st_size;
    b.Created = Clock::time_point{std::chrono::duration_cast<Clock::duration>(
        std::chrono::seconds{st.st_mtim.tv_sec} + std::chrono::nanoseconds{st.st_mtim.tv_nsec})};
    b.PreRestore = safety;
    out.push_back(std::move(b));
  }
  ::closedir(d);
  std::sort(out.begin(), out.end(), [](const Backup& a, const Backup& b) { return a.Name > b.Name; });
  return out;
}

void Folder::Delete(std::string_view name) {
  std::string p = path(name);
  if (::unlink(p.c_str()) != 0) {
    if (errno == ENOENT) throw Error(Kind::NotFound, std::string(ErrNotFound));
    throw Error(Kind::Other, sysError("remove " + p, errno));
  }
}

std::vector<Backup> Folder::rotation() const {
  auto all = List();
  std::vector<Backup> out;
  for (auto& b : all)
    if (!b.PreRestore) out.push_back(std::move(b));
  return out;
}

int Folder::deleteAll(const std::vector<std::string>& names) {
  int n = 0;
  for (const auto& name : names) {
    try {
      Delete(name);
    } catch (const Error& e) {
      throw ThinError(e, n);
    }
    n++;
    cut::Point("backup.old_deleted");
  }
  return n;
}

int Folder::Prune(int keep) {
  auto list = rotation();
  if (keep < 0) keep = 0;
  if (static_cast<std::size_t>(keep) >= list.size()) return 0;
  std::vector<std::string> names;
  for (std::size_t i = static_cast<std::size_t>(keep); i < list.size(); i++) names.push_back(list[i].Name);
  return deleteAll(names);
}

int Folder::Retain(const Retention& r) {
  auto list = rotation();
  auto keep = r.Keep(list);
  std::vector<std::string> names;
  for (const auto& b : list)
    if (!keep.count(b.Name)) names.push_back(b.Name);
  return deleteAll(names);
}

std::string Folder::Read(std::string_view name) const {
  std::string p = path(name);
  Fd f;
  f.fd = openRead(p);
  struct stat st;
  if (::fstat(f.fd, &st) != 0) throw Error(Kind::Other, sysError("stat " + p, errno));
  if (st.st_size > readMax) throw Error(Kind::TooLarge, std::string(ErrTooLarge));
  std::string out;
  out.reserve(static_cast<std::size_t>(st.st_size));
  char buf[pieceBytes];
  while (out.size() <= static_cast<std::size_t>(readMax)) {
    ssize_t n = ::read(f.fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) throw Error(Kind::Other, sysError("read " + p, errno));
    if (n == 0) return out;
    out.append(buf, static_cast<std::size_t>(n));
  }
  // Grown since its size was read.
  throw Error(Kind::TooLarge, std::string(ErrTooLarge));
}

void Folder::Verify(std::string_view name) const { verify(path(name)); }

void Folder::verify(const std::string& p) const {
  Fd f;
  f.fd = openRead(p);
  const std::string bad(ErrInvalidArchive);
  try {
    GzipReader gz(f.fd);
    if (!gz.header()) throw Error(Kind::InvalidArchive, bad + ": not a gzip file");
    std::string head;
    bool found = false;
    char buf[pieceBytes];
    while (std::size_t n = gz.read(buf, sizeof buf)) {
      checkInterrupted();
      if (found || head.size() >= searchBytes) continue;
      head.append(buf, std::min(n, searchBytes - head.size()));
      found = head.find(needle) != std::string::npos;
      if (found) head.clear();
    }
    if (!found) throw Error(Kind::InvalidArchive, bad + ": no table in it");
  } catch (const Error&) {
    throw;
  } catch (const std::exception& e) {
    throw Error(Kind::InvalidArchive, bad + ": " + e.what());
  }
}

Backup Folder::safetyCopy() {
  for (int attempt = 0; attempt < 3; attempt++) {
    std::string name = NameFor(host_.now(), true);
    struct stat st;
    if (::lstat((dir_ + "/" + name).c_str(), &st) != 0) return write(name);
    host_.sleep(std::chrono::milliseconds(1100));
  }
  throw Error(Kind::Other, "could not find a free name for the safety copy");
}

void Folder::pruneSafetyCopies(std::string_view spare) {
  std::vector<Backup> list;
  try {
    list = List();
  } catch (const std::exception&) {
    return;
  }
  int seen = 0;
  for (const auto& b : list) {
    if (!b.PreRestore) continue;
    if (++seen <= 3 || b.Name == spare) continue;
    ::unlink((dir_ + "/" + b.Name).c_str());
  }
}

void Folder::load(const std::string& p, bool* begun) {
  Fd f;
  f.fd = openRead(p);
  GzipReader gz(f.fd);
  if (!gz.header()) throw Error(Kind::InvalidArchive, std::string(ErrInvalidArchive) + ": not a gzip file");
  host_.restore(host_.settings(), [&](char* buf, std::size_t len) {
    std::size_t n = gz.read(buf, len);
    if (begun && !*begun) {
      *begun = true;
      cut::Point("restore.load_started");
    }
    return n;
  });
}

std::optional<CutRestore> Folder::PendingRestore() const {
  // Only a regular file is the note: what else stands in its place is no
  // note, and a FIFO there holds nothing up.
  io::PlainFile note = io::PlainFile::Open(dir_ + "/" + std::string(restoreNote));
  if (note.refusal() != io::PlainFile::Refusal::none) return std::nullopt;
  Fd f;
  f.fd = note.release();
  std::string t;
  char buf[1024];
  ssize_t n;
  while ((n = ::read(f.fd, buf, sizeof buf)) > 0 && t.size() < 4096) t.append(buf, static_cast<std::size_t>(n));
  auto nl = t.find('\n');
  if (nl == std::string::npos) return std::nullopt;
  CutRestore r{t.substr(0, nl), std::string(text::TrimSpace(std::string_view(t).substr(nl + 1)))};
  if ((!IsBackupName(r.name) && !IsSafetyCopyName(r.name)) || !IsSafetyCopyName(r.safety)) return std::nullopt;
  return r;
}

// Written whole (an unfinished file of its own, synced and renamed) before
// the load begins.
void Folder::noteRestore(const CutRestore& r) {
  Unfinished u = createUnfinished(dir_, "restore");
  Fd f;
  f.fd = u.fd;
  std::string text = r.name + "\n" + r.safety + "\n";
  std::string failure;
  try {
    writeAll(f.fd, text.data(), text.size());
    if (::fsync(f.fd) != 0) failure = sysError("fsync " + u.path, errno);
  } catch (const std::exception& e) {
    failure = e.what();
  }
  std::string note = dir_ + "/" + std::string(restoreNote);
  if (failure.empty() && ::rename(u.path.c_str(), note.c_str()) != 0) failure = sysError("rename " + note, errno);
  if (!failure.empty()) {
    ::unlink(u.path.c_str());
    throw Error(Kind::Other, failure);
  }
  syncDir(dir_);
}

// A restore that a killed run left with the database half loaded is taken
// up again: its safety copy still holds the database it replaced, so no new
// one is made (it would save the half-loaded one and push the real copy
// out of the three kept).
Backup Folder::Restore(std::string_view name) {
  std::string p = path(name);
  verify(p);
  auto cut = PendingRestore();
  Backup safety;
  if (cut) {
    try {
      verify(dir_ + "/" + cut->safety);
    } catch (const Error& e) {
      throw wrap(e, "nothing was restored: a restore cut off before it ended left the database half loaded, and "
                    "the safety copy of the database it replaced, " + cut->safety + ", cannot be read: " + e.what());
    }
    safety.Name = cut->safety;
    safety.PreRestore = true;
    struct stat st;
    if (::stat((dir_ + "/" + cut->safety).c_str(), &st) == 0) {
      safety.Size = st.st_size;
      safety.Created = Clock::time_point{std::chrono::duration_cast<Clock::duration>(
          std::chrono::seconds{st.st_mtim.tv_sec} + std::chrono::nanoseconds{st.st_mtim.tv_nsec})};
    }
  } else {
    try {
      safety = safetyCopy();
    } catch (const Error& e) {
      throw wrap(e, std::string("nothing was restored, the safety copy of the current database failed: ") + e.what());
    }
    cut::Point("restore.safety_copy_made");
    pruneSafetyCopies(name);
  }
  // The last moment to stop with nothing changed.
  checkInterrupted();
  try {
    noteRestore({std::string(name), safety.Name});
  } catch (const Error& e) {
    throw wrap(e, std::string("nothing was restored: ") + e.what());
  }
  // From here the database changes: the caller defers signals to the end.
  cut::Point("restore.noted");
  std::string first;
  Kind firstKind = Kind::Other;
  bool begun = false;
  try {
    load(p, &begun);
    ::unlink((dir_ + "/" + std::string(restoreNote)).c_str());
    syncDir(dir_);
    cut::Point("restore.loaded");
    return safety;
  } catch (const Error& e) {
    first = e.what();
    firstKind = e.kind;
  } catch (const std::exception& e) {
    first = e.what();
  }
  try {
    load(dir_ + "/" + safety.Name, nullptr);
  } catch (const std::exception& e) {
    // The note stays: the next restore takes this one up again.
    throw RestoreError(Error(Kind::Other, "the restore failed (" + first + ") and putting the previous database back failed too (" +
                                              e.what() + "): it is saved as " + safety.Name),
                       safety);
  }
  ::unlink((dir_ + "/" + std::string(restoreNote)).c_str());
  syncDir(dir_);
  throw RestoreError(Error(firstKind, "the restore failed, the previous database was put back: " + first), safety);
}

}  // namespace dbbackup
