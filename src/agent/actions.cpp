#include "agent/actions.hpp"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <ostream>
#include <regex>
#include <sstream>
#include <thread>

#include "agent/probes.hpp"
#include "core/proc/proc.hpp"
#include "core/text/text.hpp"

namespace agent {

namespace {

constexpr auto actionLimit = std::chrono::seconds(90);
constexpr auto rebootPause = std::chrono::seconds(3);
constexpr auto rebootLimit = std::chrono::seconds(30);

std::string lookPath(const std::string& name) {
  if (name.find('/') != std::string::npos) return name;
  const char* env = std::getenv("PATH");
  std::string path = env && *env ? env : "/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin";
  std::stringstream ss(path);
  std::string dir;
  while (std::getline(ss, dir, ':')) {
    if (dir.empty()) continue;
    std::string candidate = dir + "/" + name;
    struct stat st;
    if (::stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(candidate.c_str(), X_OK) == 0)
      return candidate;
  }
  return "";
}

std::string textOf(const text::json& item, const char* key) {
  auto it = item.find(key);
  return it != item.end() && it->is_string() ? it->get<std::string>() : "";
}

}  // namespace

RunOutput runProgram(Deadline deadline, const std::string& name, const std::vector<std::string>& args) {
  RunOutput r;
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
  if (left.count() <= 0) {
    r.error = "the time limit has passed";
    return r;
  }
  proc::Spec s;
  std::string path = lookPath(name);
  if (path.empty()) {
    r.error = name + ": program not found";
    return r;
  }
  s.argv.push_back(path);
  s.argv.insert(s.argv.end(), args.begin(), args.end());
  s.timeout = left;
  s.stdoutCap = s.stderrCap = 1 << 20;
  try {
    auto res = proc::Run(s);
    r.out = std::move(res.out);
    r.err = std::move(res.err);
    if (res.timedOut) r.error = name + ": killed at the time limit";
    else if (res.exitCode > 0) r.error = "exit status " + std::to_string(res.exitCode);
    else if (res.exitCode < 0) r.error = "killed by signal " + std::to_string(res.signal);
  } catch (const proc::StartError& e) {
    r.error = e.what();
  }
  return r;
}

Executor NewExecutor(const Paths& p) {
  Executor ex;
  ex.paths = p;
  ex.ReadFile = readWhole;
  ex.Exists = [](const std::string& path) {
    struct stat st;
    return ::stat(path.c_str(), &st) == 0;
  };
  ex.Run = runProgram;
  ex.UserExists = [](const std::string& name) {
    passwd pw, *res = nullptr;
    std::vector<char> buf(16384);
    return ::getpwnam_r(name.c_str(), &pw, buf.data(), buf.size(), &res) == 0 && res != nullptr;
  };
  ex.Sleep = [](std::chrono::milliseconds d) { std::this_thread::sleep_for(d); };
  return ex;
}

bool matchesUnitRe(const std::string& unit) {
  // ^[A-Za-z0-9@_.:-]{1,70}\.service$
  static const std::string suffix = ".service";
  if (unit.size() <= suffix.size() || unit.size() > 70 + suffix.size()) return false;
  if (unit.compare(unit.size() - suffix.size(), suffix.size(), suffix) != 0) return false;
  for (std::size_t i = 0; i < unit.size() - suffix.size(); ++i) {
    unsigned char ch = static_cast<unsigned char>(unit[i]);
    if (!std::isalnum(ch) && ch != '@' && ch != '_' && ch != '.' && ch != ':' && ch != '-') return false;
  }
  return true;
}

bool matchesDefaultUnits(const std::string& unit) {
  static const std::regex defaultUnits(
      "^(nginx|mariadb|mysql|fail2ban|cron|ssh|sshd|redis-server|postfix|dovecot|opendkim|clamav-daemon|"
      "php[0-9.]+-fpm|(brennal|corvask|pelmori|dunsave|tavrion)[a-z0-9-]*)\\.service$");
  // The pattern is only tried on names of bounded length.
  return matchesUnitRe(unit) && std::regex_match(unit, defaultUnits);
}

std::string firstLine(const std::string& out, const std::string& err) {
  std::string line(text::TrimSpace(std::string_view(out).substr(0, out.find('\n'))));
  return line.empty() ? err : line;
}

std::vector<std::string> Executor::Capabilities() const {
  std::vector<std::string> caps{"restart_service"};
  if (Exists(paths.consentFile("allow-reboot"))) caps.emplace_back("reboot");
  if (Exists(paths.consentFile("allow-shell")) && UserExists && UserExists("tavrion")) caps.emplace_back("shell");
  return caps;
}

bool Executor::unitAllowed(const std::string& unit) const {
  if (!matchesUnitRe(unit)) return false;
  if (matchesDefaultUnits(unit)) return true;
  auto content = ReadFile(paths.consentFile("allowed-units"));
  if (!content) return false;
  std::stringstream ss(*content);
  std::string line;
  while (std::getline(ss, line, '\n'))
    if (text::TrimSpace(line) == unit) return true;
  return false;
}

Outcome Executor::Do(const Action& a) const {
  Outcome o;
  const Deadline deadline = Clock::now() + actionLimit;
  if (a.Action == "reboot") {
    // Asked again here, whatever the last capabilities said.
    if (!Exists(paths.consentFile("allow-reboot"))) {
      o.message = "reboot is not allowed on this server";
      return o;
    }
    o.ok = true;
    o.message = "rebooting";
    o.after = [this] {
      Sleep(rebootPause);
      Run(Clock::now() + rebootLimit, "systemctl", {"reboot"});
    };
    return o;
  }
  if (a.Action == "restart_service") {
    if (!unitAllowed(a.Param)) {
      o.message = "this service is not allowed on this server";
      return o;
    }
    // "--" keeps a name that begins with "-" from being read as an option.
    RunOutput r = Run(deadline, "systemctl", {"restart", "--", a.Param});
    if (!r.error.empty()) {
      o.message = "restart failed: " + firstLine(r.combined(), r.error);
      return o;
    }
    // The state is what is-active prints on its standard output; what it
    // writes on standard error (warnings) is not part of it.
    RunOutput s = Run(deadline, "systemctl", {"is-active", "--", a.Param});
    std::string state(text::TrimSpace(s.out));
    o.ok = state == "active";
    o.message = a.Param + " is " + state;
    return o;
  }
  o.message = "unknown action";
  return o;
}

void runActions(const text::json& answer, const Executor& ex, const ResultPoster& post, std::ostream& log) {
  auto results = answer.find("results");
  if (results == answer.end() || !results->is_object()) return;
  auto list = results->find("agent");
  if (list == results->end() || !list->is_array() || list->empty() || !(*list)[0].is_object()) return;
  auto actions = (*list)[0].find("actions");
  if (actions == (*list)[0].end() || !actions->is_array()) return;
  for (const auto& item : *actions) {
    Action a;
    if (item.is_object()) a = {textOf(item, "id"), textOf(item, "action"), textOf(item, "param")};
    Outcome o = ex.Do(a);
    try {
      post(text::json{{"id", a.ID}, {"ok", o.ok}, {"message", o.message}});
    } catch (const std::exception& e) {
      log << "result failed: " << e.what() << "\n" << std::flush;
    }
    if (o.after) o.after();
  }
}

}  // namespace agent
