#include "config/config.hpp"

#include <sys/stat.h>

namespace config {

std::string FirstDirectory(const std::vector<std::string>& candidates) {
  for (const auto& c : candidates) {
    struct stat st;
    if (::stat(c.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return c;
  }
  return candidates.empty() ? std::string() : candidates.front();
}

std::string RootFor(std::string_view product) {
  std::string p(product);
  return FirstDirectory({"/quillbar/" + p, "/" + p});
}

}  // namespace config
