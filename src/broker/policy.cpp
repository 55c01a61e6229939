#include "broker/policy.hpp"

#include <arpa/inet.h>
#include <re2/re2.h>

#include <algorithm>
#include <exception>
#include <set>

#include "core/text/json.hpp"
#include "core/text/text.hpp"

namespace broker {

namespace {

constexpr std::size_t maxArgs = 64;
constexpr std::size_t maxArgLen = 4096;
constexpr std::size_t maxActorName = 60;

constexpr std::string_view adminGroups[] = {
    "user",    "log",       "datetime", "motd",    "update",       "server",      "version",
    "debug",   "rootAccess", "apiToken", "sshKey",  "ipban",        "notification", "panelCron",
    "webhook", "smtp",      "loginHistory", "firewall", "audit",    "backup",      "package",
    "fleet",   "account",   "alert",    "session", "operatorKey",  "terminal",    "search",
};

constexpr std::string_view adminBackup[] = {
    "database create", "database list",   "database delete", "database export", "settings get",
    "settings set",    "remote configure", "remote show",    "remote sync",     "remote delete",
};

constexpr std::string_view userActions[] = {
    "login",          "logout",        "servers",        "totpVerify",      "profile",
    "totpGenerate",   "totpEnable",    "totpDisable",    "restart",         "actions",
    "deviceAdd",      "deviceDelete",  "enrolInfo",      "operatorCreate",  "operatorList",
    "operatorDelete", "operatorState", "operatorAssign", "alerts",          "alertSettings",
    "alertSettingSet", "hookList",     "hookCreate",     "hookDelete",      "hookState",
    "terminalToken",  "recordings",    "recordingDelete", "usage",          "retentionSet",
    "passwordRegenerate", "ownerKeys", "operatorKeyAdd", "operatorKeyDelete", "operatorTotpReset",
};

constexpr std::string_view bastionActions[] = {
    "lookupKey", "verifyCode", "authorize",  "sessionStart",   "sessionEnd",
    "agentAuth", "resolve",    "webConsume", "observeConsume", "sweep",
};

template <std::size_t N>
bool in(const std::string_view (&set)[N], std::string_view v) {
  return std::find(std::begin(set), std::end(set), v) != std::end(set);
}

const RE2& wordPattern() {
  static const RE2 re("^[A-Za-z][A-Za-z0-9]{0,40}$");
  return re;
}
// The value is any bytes: matched byte by byte, so that a value that is not
// valid UTF-8 still has the shape of a flag.
const RE2& flagShape() {
  static const RE2 re("^--([A-Za-z][A-Za-z0-9-]*)(?:=.*)?$", RE2::Latin1);
  return re;
}

bool matches(const RE2& re, std::string_view s) { return RE2::FullMatch(re2::StringPiece(s.data(), s.size()), re); }

bool startsWith(std::string_view s, std::string_view p) { return s.substr(0, p.size()) == p; }

Refusal invalid(std::string msg) { return Refusal("invalid_request", std::move(msg)); }
Refusal notPermitted(std::string msg) { return Refusal("command_not_permitted", std::move(msg)); }

void checkArgs(const std::vector<std::string>& args) {
  if (args.empty() || args.size() > maxArgs)
    throw invalid("a command and at most " + std::to_string(maxArgs) + " arguments are required");
  std::set<std::string, std::less<>> seen;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (a.size() > maxArgLen || a.find_first_of(std::string_view("\0\r\n", 3)) != std::string::npos)
      throw invalid("an argument is too long or holds a control character");
    if (i == 0) {
      if (a.empty() || a[0] == '-') throw invalid("the first argument must be a command");
      continue;
    }
    if (!startsWith(a, "--")) {
      bool place = i == 1 || (i == 2 && args[0] == "backup");
      if (!place || !matches(wordPattern(), a)) throw invalid("arguments must be --flag=value");
      continue;
    }
    if (!matches(flagShape(), a)) throw invalid("arguments must be --flag or --flag=value");
    std::string name = a.substr(2, a.find('=') - 2);
    if (!seen.insert(name).second) throw invalid("--" + name + " is given twice");
    for (std::string_view f : brokerOwnedFlags)
      if (a == f || (startsWith(a, f) && a.size() > f.size() && a[f.size()] == '='))
        throw invalid(std::string(f) + " is set by the broker");
  }
}

// Every character outside letters, digits and "_.@-" becomes "_"; a
// character of several bytes, and each invalid byte, counts as one.
std::string actorName(std::string_view rest) {
  std::string out;
  for (std::size_t i = 0; i < rest.size() && out.size() < maxActorName;) {
    std::size_t len;
    int32_t r = text::DecodeRune(rest, i, len);
    bool keep = (r >= 'A' && r <= 'Z') || (r >= 'a' && r <= 'z') || (r >= '0' && r <= '9') || r == '_' || r == '.' ||
                r == '@' || r == '-';
    out += keep ? static_cast<char>(r) : '_';
    i += len;
  }
  return out;
}

// "<prefix><name>", or the fallback when nothing follows the prefix.
std::string namedActor(std::string_view actor, std::string_view prefix, std::string_view fallback, bool& anonymous) {
  std::string out(prefix);
  if (startsWith(actor, prefix) && actor.size() > prefix.size()) {
    out += actorName(actor.substr(prefix.size()));
    anonymous = false;
  } else {
    out += fallback;
    anonymous = true;
  }
  return out;
}

}  // namespace

std::size_t maxInflight(std::string_view app) {
  if (app == "admin" || app == "user") return 16;
  if (app == "api") return 32;
  if (app == "bastion") return 64;
  return 0;
}

bool IsIP(std::string_view s) {
  std::string z(s);
  unsigned char buf[16];
  return ::inet_pton(AF_INET, z.c_str(), buf) == 1 || ::inet_pton(AF_INET6, z.c_str(), buf) == 1;
}

Authorized Authorize(std::string_view app, const std::vector<std::string>& args, std::string_view,
                     std::string_view ip, std::string_view actor, std::string_view) {
  checkArgs(args);
  Authorized out;
  out.args = args;
  if (IsIP(ip)) out.ip = ip;
  const std::string& first = args[0];
  if (app == "api") {
    if (args.size() != 2 || first != "api" || args[1] != "exec") throw notPermitted("the API may only run api exec");
    out.actor = "api:unverified";
  } else if (app == "user") {
    if (first != "portal" || args.size() < 2 || !in(userActions, args[1]))
      throw notPermitted("the customer space may only run its own portal commands");
    out.actor = namedActor(actor, "user:", "anonymous", out.anonymous);
  } else if (app == "admin") {
    if (!in(adminGroups, first)) throw notPermitted("the admin panel may not run " + text::Quote(first));
    if (first == "debug")
      for (std::size_t i = 1; i < args.size(); ++i)
        if (args[i] == "--file" || startsWith(args[i], "--file="))
          throw notPermitted("this option is not allowed from the panel");
    if (first == "backup" && (args.size() < 3 || !in(adminBackup, args[1] + " " + args[2])))
      throw notPermitted("this backup command is not allowed from the panel");
    out.actor = namedActor(actor, "admin:", "unknown", out.anonymous);
  } else if (app == "bastion") {
    if (first != "bastion" || args.size() < 2 || !in(bastionActions, args[1]))
      throw notPermitted("the bastion may only run its own questions");
    out.actor = "bastion";
  } else {
    throw notPermitted("unknown app");
  }
  return out;
}

std::vector<Grant> Grants() {
  std::vector<Grant> out;
  for (std::string_view g : adminGroups)
    if (g != "backup") out.push_back({"admin", std::string(g)});
  for (std::string_view b : adminBackup) out.push_back({"admin", "backup " + std::string(b)});
  for (std::string_view a : userActions) out.push_back({"user", "portal " + std::string(a)});
  for (std::string_view a : bastionActions) out.push_back({"bastion", "bastion " + std::string(a)});
  out.push_back({"api", "api exec"});
  return out;
}

std::string Refused(const std::exception& err) {
  std::string key = "broker_error";
  if (auto* r = dynamic_cast<const Refusal*>(&err)) {
    key = r->Key;
  } else if (auto* nested = dynamic_cast<const std::nested_exception*>(&err); nested && nested->nested_ptr()) {
    try {
      nested->rethrow_nested();
    } catch (const Refusal& inner) {
      key = inner.Key;
    } catch (...) {
    }
  }
  std::string out = "{\n  \"errors\": {\n    \"code\": \"permission_denied\",\n    \"key\": ";
  text::AppendJSONString(out, key, true);
  out += ",\n    \"msg\": ";
  text::AppendJSONString(out, err.what(), true);
  out += "\n  },\n  \"success\": false\n}\n";
  return out;
}

}  // namespace broker
