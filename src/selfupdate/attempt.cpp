// The journal line of an install that a signal ends, and the removal of its
// temporary folder: written by the run's signal path, so with system calls
// alone (no allocation, no lock, no time-zone code), from what was prepared
// when the attempt began.
#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cerrno>
#include <climits>
#include <cstring>
#include <ctime>
#include <memory>

#include "core/cut/cut.hpp"
#include "core/hostfile/hostfile.hpp"
#include "core/proc/oneshot.hpp"
#include "selfupdate/selfupdate.hpp"

namespace selfupdate {

namespace {

enum Stage { installing, installed, recorded };

// A line built in a fixed buffer.
struct Line {
  char buf[1024];
  std::size_t n = 0;
  void add(const char* s, std::size_t len) {
    if (len > sizeof buf - 1 - n) len = sizeof buf - 1 - n;
    std::memcpy(buf + n, s, len);
    n += len;
  }
  void add(const char* s) { add(s, std::strlen(s)); }
  void number(unsigned long long v, int width = 0) {
    char d[24];
    int k = 0;
    do {
      d[k++] = static_cast<char>('0' + v % 10);
      v /= 10;
    } while (v > 0);
    while (k < width) d[k++] = '0';
    while (k > 0) add(&d[--k], 1);
  }
};

// RFC 3339 in UTC from the seconds since the epoch: the civil date of the
// day count, as the calendar's 400-year cycle gives it.
void addTime(Line& l, long long secs) {
  long long days = secs >= 0 ? secs / 86400 : (secs - 86399) / 86400;
  long long rest = secs - days * 86400;
  days += 719468;
  long long era = (days >= 0 ? days : days - 146096) / 146097;
  unsigned long long doe = static_cast<unsigned long long>(days - era * 146097);
  unsigned long long yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  unsigned long long doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  unsigned long long mp = (5 * doy + 2) / 153;
  unsigned long long day = doy - (153 * mp + 2) / 5 + 1;
  unsigned long long month = mp < 10 ? mp + 3 : mp - 9;
  long long year = static_cast<long long>(yoe) + era * 400 + (month <= 2 ? 1 : 0);
  l.number(static_cast<unsigned long long>(year), 4);
  l.add("-");
  l.number(month, 2);
  l.add("-");
  l.number(day, 2);
  l.add("T");
  l.number(static_cast<unsigned long long>(rest / 3600), 2);
  l.add(":");
  l.number(static_cast<unsigned long long>(rest / 60 % 60), 2);
  l.add(":");
  l.number(static_cast<unsigned long long>(rest % 60), 2);
  l.add("Z");
}

// As formatDuration.
void addDuration(Line& l, long long ns) {
  unsigned long long s = ns <= 0 ? 0 : static_cast<unsigned long long>((ns + 500000000) / 1000000000);
  unsigned long long h = s / 3600, m = s / 60 % 60, sec = s % 60;
  if (h > 0) {
    l.number(h);
    l.add("h");
  }
  if (h > 0 || m > 0) {
    l.number(m);
    l.add("m");
  }
  l.number(sec);
  l.add("s");
}

// `name` under the folder `dirFd` with everything in it; no link is
// followed. A tree deeper than `depth` keeps its depths for the next run's
// sweep of folders no run holds.
void removeTree(int dirFd, const char* name, int depth) {
  if (::unlinkat(dirFd, name, 0) == 0 || errno != EISDIR) return;
  int fd = ::openat(dirFd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return;
  // Entries removed while the folder is read may shift what is read next:
  // it is read again until a pass finds it empty.
  for (int pass = 0; depth > 0 && pass < 8; ++pass) {
    ::lseek(fd, 0, SEEK_SET);
    bool any = false;
    alignas(8) char buf[2048];
    ssize_t got;
    while ((got = ::getdents64(fd, buf, sizeof buf)) > 0) {
      for (ssize_t off = 0; off < got;) {
        auto* d = reinterpret_cast<dirent64*>(buf + off);
        off += d->d_reclen;
        if (std::strcmp(d->d_name, ".") == 0 || std::strcmp(d->d_name, "..") == 0) continue;
        removeTree(fd, d->d_name, depth - 1);
        any = true;
      }
    }
    if (!any || got < 0) break;
  }
  ::close(fd);
  ::unlinkat(dirFd, name, AT_REMOVEDIR);
}

}  // namespace

struct Attempt::State {
  std::string logPath;
  std::string previous, release;
  std::string middle;  // " update A -> B "
  int fd = -1;         // the journal, for the signal path
  timespec start{};
  std::atomic<int> stage{installing};
  std::atomic<const char*> doing{"starting"};
  char temp[PATH_MAX] = {};
  std::atomic<bool> hasTemp{false};
  std::unique_ptr<proc::OnSignalEnd> hook;
};

Attempt::Attempt(const std::string& logPath, std::string_view previous, std::string_view release)
    : s_(new State) {
  s_->logPath = logPath;
  s_->previous = std::string(previous);
  s_->release = std::string(release);
  // The line's middle as journalLine makes it (quoted versions and all).
  std::string whole = journalLine({}, previous, release, {}, "");
  auto from = whole.find(" update ");
  s_->middle = whole.substr(from, whole.rfind(" ok duration=") + 1 - from);
  // Made 0640 whatever the umask, as every writer of the journal makes it.
  s_->fd = hostfile::OpenOrCreate(logPath, O_WRONLY | O_APPEND | O_NOFOLLOW | O_CLOEXEC, 0640);
  ::clock_gettime(CLOCK_MONOTONIC, &s_->start);
  s_->hook = std::make_unique<proc::OnSignalEnd>(&Attempt::onSignal, s_);
}

Attempt::~Attempt() {
  s_->hook.reset();
  if (s_->fd >= 0) ::close(s_->fd);
  delete s_;
}

void Attempt::Doing(const char* step) { s_->doing.store(step); }

void Attempt::TempFolder(const std::string& path) {
  s_->hasTemp.store(false);
  if (path.empty() || path.size() >= sizeof s_->temp) return;
  std::memcpy(s_->temp, path.c_str(), path.size() + 1);
  s_->hasTemp.store(true);
}

void Attempt::Installed() {
  int was = installing;
  s_->stage.compare_exchange_strong(was, installed);
}

void Attempt::Record(std::string_view failure) {
  // The signal path writes the line itself if it comes first; held off
  // while this one is written, it finds it written.
  cut::Shield whole;
  if (s_->stage.exchange(recorded) == recorded) return;
  timespec now{};
  ::clock_gettime(CLOCK_MONOTONIC, &now);
  auto took = std::chrono::seconds(now.tv_sec - s_->start.tv_sec) + std::chrono::nanoseconds(now.tv_nsec - s_->start.tv_nsec);
  recordUpdate(s_->logPath, s_->previous, s_->release, took, failure);
}

void Attempt::onSignal(int sig, void* self) {
  auto* s = static_cast<State*>(self);
  if (s->hasTemp.exchange(false)) removeTree(AT_FDCWD, s->temp, 64);
  int stage = s->stage.exchange(recorded);
  if (stage == recorded || s->fd < 0) return;
  timespec now{}, wall{};
  ::clock_gettime(CLOCK_MONOTONIC, &now);
  ::clock_gettime(CLOCK_REALTIME, &wall);
  long long took = (now.tv_sec - s->start.tv_sec) * 1000000000LL + (now.tv_nsec - s->start.tv_nsec);
  Line l;
  addTime(l, wall.tv_sec);
  l.add(s->middle.data(), s->middle.size());
  l.add(stage == installed ? "ok duration=" : "FAILED duration=");
  addDuration(l, took);
  if (stage != installed) {
    l.add(" error=interrupted by ");
    l.add(sig == SIGHUP ? "SIGHUP" : sig == SIGTERM ? "SIGTERM" : sig == SIGINT ? "SIGINT" : "a signal");
    l.add(" while ");
    l.add(s->doing.load());
  }
  l.add("\n", 1);
  (void)!::write(s->fd, l.buf, l.n);
}

}  // namespace selfupdate
