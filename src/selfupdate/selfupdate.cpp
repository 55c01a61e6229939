#include "selfupdate/selfupdate.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstring>
#include <stdexcept>

#include "core/hostfile/hostfile.hpp"
#include "core/text/text.hpp"

namespace selfupdate {

namespace {

[[noreturn]] void sysFail(const std::string& what, int err = errno) {
  throw std::runtime_error(what + ": " + std::strerror(err));
}

// The whole file; false when it does not exist.
bool readIfPresent(const std::string& path, std::string& out) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ENOENT) return false;
    sysFail("open " + path);
  }
  out.clear();
  char buf[65536];
  while (true) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      int err = errno;
      ::close(fd);
      sysFail("read " + path, err);
    }
    if (n == 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return true;
}

}  // namespace

std::vector<updateengine::PublicKey> trustedKeys(const std::vector<std::string>& list) {
  std::vector<updateengine::PublicKey> out;
  for (const auto& k : list) {
    std::string raw;
    if (updateengine::decodeBase64(k, raw) && raw.size() == 32) out.push_back(raw);
  }
  return out;
}

// Defined only in the program built for the whole-program update tests,
// which names its test key through it; the shipped program has no
// definition, so there the built-in key is the only one.
extern "C" const char* tavrionTestReleaseKey() __attribute__((weak));

const std::vector<std::string>& releaseKeys() {
  // The release key of tavrion's makers; its private half never leaves the
  // signing host. Test keys are given to the engine by the tests, never here.
  static const std::vector<std::string> keys = [] {
    std::vector<std::string> k = {"Wy0KIGGfbuAh0fBNB2mnysposOBLPzzosSYkkpXQMk4="};
    if (tavrionTestReleaseKey != nullptr)
      if (const char* extra = tavrionTestReleaseKey()) k.emplace_back(extra);
    return k;
  }();
  return keys;
}

std::string formatDuration(std::chrono::nanoseconds d) {
  long long s = static_cast<long long>(std::llround(static_cast<double>(d.count()) / 1e9));
  if (s < 0) s = 0;
  long long h = s / 3600, m = s / 60 % 60, sec = s % 60;
  if (h > 0) return std::to_string(h) + "h" + std::to_string(m) + "m" + std::to_string(sec) + "s";
  if (m > 0) return std::to_string(m) + "m" + std::to_string(sec) + "s";
  return std::to_string(sec) + "s";
}

std::string journalLine(std::chrono::system_clock::time_point at, std::string_view previous,
                        std::string_view release, std::chrono::nanoseconds took, std::string_view failure) {
  // A version that is not plain X.Y.Z comes from the release server as it
  // was written there: quoted, it cannot break the line or forge another.
  auto shown = [](std::string_view v) { return updateengine::validVersion(v) ? std::string(v) : text::Quote(v); };
  std::string line = text::RFC3339(at) + " update " + shown(previous) + " -> " + shown(release) + " ";
  if (failure.empty()) return line + "ok duration=" + formatDuration(took);
  std::string flat;
  bool space = false;
  for (char c : failure) {
    bool ws = c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
    if (ws) {
      space = true;
      continue;
    }
    if (space && !flat.empty()) flat.push_back(' ');
    space = false;
    flat.push_back(c);
  }
  if (space && !flat.empty()) flat.push_back(' ');
  if (space && flat.empty()) flat = " ";
  return line + "FAILED duration=" + formatDuration(took) + " error=" + flat;
}

void recordUpdate(const std::string& logPath, std::string_view previous, std::string_view release,
                  std::chrono::nanoseconds took, std::string_view failure, std::chrono::system_clock::time_point at) {
  int fd = hostfile::OpenOrCreate(logPath, O_WRONLY | O_APPEND | O_NOFOLLOW | O_CLOEXEC, 0640);
  if (fd < 0) return;
  std::string line = journalLine(at, previous, release, took, failure) + "\n";
  ssize_t w = ::write(fd, line.data(), line.size());
  (void)w;
  ::close(fd);
}

void replace(const std::string& path, std::string_view content) {
  try {
    hostfile::Write(path, content, {0644, false, false});
  } catch (const hostfile::Error& e) {
    switch (e.step) {
      case hostfile::Step::create: sysFail("open " + e.path, e.err);
      case hostfile::Step::mode: sysFail("chmod " + e.path, e.err);
      case hostfile::Step::rename: sysFail("rename " + e.path, e.err);
      default: sysFail("write " + e.path, e.err);
    }
  }
}

void RefreshAgentFiles(const std::string& dataDir, const std::string& agentFolder) {
  updateengine::mkdirAllMode(agentFolder, 0755);
  for (const auto& arch : agentArches) {
    std::string name = std::string("tavrion-agent-linux-") + arch, program;
    if (!readIfPresent(dataDir + "/agent/" + name, program)) continue;
    replace(agentFolder + "/" + name, program);
    replace(agentFolder + "/" + name + ".sha256", updateengine::sha256Hex(program) + "  " + name + "\n");
  }
  std::string script;
  if (!readIfPresent(dataDir + "/agent-install.sh", script)) return;
  replace(agentFolder + "/install.sh", script);
}

}  // namespace selfupdate
