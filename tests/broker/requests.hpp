// What the broker's tests share: the stand-in child built beside them and
// the refusal answer they expect.
#pragma once

#include <filesystem>
#include <string>

#include "broker/policy.hpp"

inline std::string fakeChild() {
  return std::filesystem::read_symlink("/proc/self/exe").parent_path() / "broker_fake_child";
}

inline std::string refusal(const std::string& key, const std::string& msg) {
  return broker::Refused(broker::Refusal(key, msg));
}
