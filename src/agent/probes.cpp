#include "agent/probes.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <fstream>
#include <sstream>

#include "core/text/text.hpp"

namespace agent {

std::optional<std::string> readWhole(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  if (!f) return std::nullopt;
  std::stringstream ss;
  ss << f.rdbuf();
  if (f.bad()) return std::nullopt;
  return ss.str();
}

std::string readFile(const std::string& path) {
  auto content = readWhole(path);
  return content ? std::string(text::TrimSpace(*content)) : "";
}

std::string Hostname() {
  char buf[HOST_NAME_MAX + 1] = {};
  if (::gethostname(buf, sizeof buf - 1) != 0) return "";
  return buf;
}

std::string Kernel(const Paths& p) { return readFile(p.procDir + "/sys/kernel/osrelease"); }

std::string OSName(const Paths& p) {
  const std::string content = readFile(p.osRelease);
  const std::string key = "PRETTY_NAME=";
  std::size_t start = 0;
  while (start <= content.size() && !content.empty()) {
    std::size_t end = content.find('\n', start);
    std::string_view line(content.data() + start, (end == std::string::npos ? content.size() : end) - start);
    if (line.substr(0, key.size()) == key) {
      line.remove_prefix(key.size());
      while (!line.empty() && line.front() == '"') line.remove_prefix(1);
      while (!line.empty() && line.back() == '"') line.remove_suffix(1);
      return std::string(line);
    }
    if (end == std::string::npos) break;
    start = end + 1;
  }
  return "Linux";
}

std::string Product(const Paths& p) {
  for (const char* name : {"brennal", "corvask", "pelmori", "dunsave"}) {
    struct stat st;
    if (::stat((p.productDir + "/" + name).c_str(), &st) == 0) return name;
  }
  return "";
}

}  // namespace agent
