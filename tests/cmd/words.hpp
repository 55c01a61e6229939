// A command's words as a person writes them: joined by blanks.
#pragma once

#include <string>
#include <vector>

inline std::string joined(const std::vector<std::string>& words) {
  std::string out;
  for (const auto& w : words) out += (out.empty() ? "" : " ") + w;
  return out;
}
