#include "agent/config.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include "agent/probes.hpp"
#include "core/text/json.hpp"

namespace agent {

namespace {

[[noreturn]] void fail(const std::string& what) {
  throw std::system_error(errno, std::generic_category(), what);
}

// mkdir -p with mode 0700 for the directories it creates.
void makeDirs(const std::string& dir) {
  std::string part;
  std::size_t pos = 0;
  while (pos != std::string::npos) {
    pos = dir.find('/', pos + 1);
    part = dir.substr(0, pos);
    if (part.empty()) continue;
    if (::mkdir(part.c_str(), 0700) != 0 && errno != EEXIST) fail("mkdir " + part);
  }
  struct stat st;
  if (::stat(dir.c_str(), &st) != 0) fail("stat " + dir);
  if (!S_ISDIR(st.st_mode)) {
    errno = ENOTDIR;
    fail("mkdir " + dir);
  }
}

}  // namespace

std::string configJSON(const Config& c) {
  std::string out = "{\"url\":";
  text::AppendJSONString(out, c.url, true);
  out += ",\"fingerprint\":";
  text::AppendJSONString(out, c.fingerprint, true);
  if (!c.pin.empty()) {
    out += ",\"pin\":";
    text::AppendJSONString(out, c.pin, true);
  }
  out += ",\"token\":";
  text::AppendJSONString(out, c.token, true);
  out += '}';
  return out;
}

std::optional<Config> loadConfig(const Paths& p) {
  auto content = readWhole(p.configFile());
  if (!content) return std::nullopt;
  auto v = text::json::parse(*content, nullptr, false);
  if (v.is_discarded() || !v.is_object()) return std::nullopt;
  Config c;
  struct Member {
    const char* key;
    std::string* into;
  } members[] = {{"url", &c.url}, {"fingerprint", &c.fingerprint}, {"pin", &c.pin}, {"token", &c.token}};
  for (auto& m : members) {
    auto it = v.find(m.key);
    if (it == v.end() || it->is_null()) continue;
    if (!it->is_string()) return std::nullopt;
    *m.into = it->get<std::string>();
  }
  return c;
}

void saveConfig(const Paths& p, const Config& c) {
  makeDirs(p.etcDir);
  const std::string target = p.configFile();
  std::string tmp = target + ".tmp-XXXXXX";
  int fd = ::mkostemp(tmp.data(), O_CLOEXEC);
  if (fd < 0) fail("create " + target);
  auto abandon = [&](const std::string& what) {
    int e = errno;
    ::close(fd);
    ::unlink(tmp.c_str());
    errno = e;
    fail(what);
  };
  if (::fchmod(fd, 0600) != 0) abandon("chmod " + tmp);
  const std::string body = configJSON(c);
  std::size_t done = 0;
  while (done < body.size()) {
    ssize_t n = ::write(fd, body.data() + done, body.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) abandon("write " + tmp);
    done += static_cast<std::size_t>(n);
  }
  if (::fsync(fd) != 0) abandon("fsync " + tmp);
  if (::close(fd) != 0) {
    int e = errno;
    ::unlink(tmp.c_str());
    errno = e;
    fail("close " + tmp);
  }
  if (::rename(tmp.c_str(), target.c_str()) != 0) {
    int e = errno;
    ::unlink(tmp.c_str());
    errno = e;
    fail("rename " + tmp);
  }
  // The rename itself must survive a crash too.
  int dfd = ::open(p.etcDir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd >= 0) {
    ::fsync(dfd);
    ::close(dfd);
  }
}

}  // namespace agent
