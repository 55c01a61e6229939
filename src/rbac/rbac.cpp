#include "rbac/rbac.hpp"

#include <algorithm>

namespace rbac {

namespace {

// Each entry is a command's first two words joined by one blank.
constexpr std::string_view loginCalls[] = {"user verify", "user totpVerify"};

constexpr std::string_view selfCalls[] = {
    "user verify",       "user totpVerify",    "user totpGenerate",   "user totpEnable",
    "user totpDisable",  "user resetPassword", "user whoami",         "loginHistory list",
    "loginHistory record", "terminal token",   "operatorKey create",  "operatorKey list",
    "operatorKey delete", "notification list", "notification count",  "notification markRead",
    "notification markAllRead", "notification delete",
};

constexpr std::string_view readerCalls[] = {
    "fleet list",   "fleet metrics",      "fleet actionList", "alert list",
    "alert settings", "fleet certificates", "fleet forecast",  "search query",
};

constexpr std::string_view operatorCalls[] = {
    "fleet maintenance",    "fleet actionRequest", "fleet tag",
    "fleet actionSchedule", "fleet scheduleList",  "fleet scheduleCancel",
};

template <std::size_t N>
bool in(const std::string_view (&set)[N], std::string_view key) {
  return std::find(std::begin(set), std::end(set), key) != std::end(set);
}

}  // namespace

std::vector<Named> Tables() {
  std::vector<Named> out;
  for (std::string_view c : loginCalls) out.push_back({c, "login"});
  for (std::string_view c : selfCalls)
    if (!in(loginCalls, c)) out.push_back({c, "self"});
  for (std::string_view c : readerCalls) out.push_back({c, "reader"});
  for (std::string_view c : operatorCalls) out.push_back({c, "operator"});
  return out;
}

std::optional<std::string> Allowed(std::string_view role, const std::vector<std::string>& args, std::string_view self) {
  if (role == "admin") return std::nullopt;
  if (args.size() < 2) return "a command and an action are required";
  const std::string key = args[0] + " " + args[1];
  const bool staff = role == "reader" || role == "operator";
  if (role == "none" && in(loginCalls, key)) return std::nullopt;
  if (staff && in(selfCalls, key)) {
    constexpr std::string_view flag = "--username=";
    auto it = std::find_if(args.begin(), args.end(),
                           [&](const std::string& a) { return a.compare(0, flag.size(), flag) == 0; });
    if (it != args.end() && std::string_view(*it).substr(flag.size()) == self) return std::nullopt;
    return "this concerns another account";
  }
  if (staff && in(readerCalls, key)) return std::nullopt;
  if (role == "operator" && in(operatorCalls, key)) return std::nullopt;
  return "your role (" + std::string(role) + ") does not allow this";
}

}  // namespace rbac
