#include "agent/config.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include "agent/probes.hpp"
#include "core/hostfile/hostfile.hpp"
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
  auto v = text::ParseJSON(*content);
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
  // The token is the server's secret: 0600 whatever the file had.
  try {
    hostfile::Write(target, configJSON(c), {0600, false, false});
  } catch (const hostfile::Error& e) {
    errno = e.err;
    switch (e.step) {
      case hostfile::Step::create: fail("create " + target);
      case hostfile::Step::sync: fail("fsync " + e.path);
      case hostfile::Step::rename: fail("rename " + e.path);
      case hostfile::Step::mode: fail("chmod " + e.path);
      default: fail("write " + e.path);
    }
  }
}

}  // namespace agent
