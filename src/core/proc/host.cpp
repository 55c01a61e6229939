#include "core/proc/host.hpp"

#include <unistd.h>

#include <chrono>
#include <cstdlib>

#include "core/proc/proc.hpp"

namespace proc {

std::string LookPath(std::string_view name) {
  if (name.empty()) return "";
  if (name.find('/') != std::string_view::npos) return std::string(name);
  const char* env = std::getenv("PATH");
  std::string_view path = env ? env : "/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin";
  while (true) {
    auto colon = path.find(':');
    std::string dir(path.substr(0, colon));
    if (dir.empty()) dir = ".";
    std::string candidate = dir + "/" + std::string(name);
    if (::access(candidate.c_str(), X_OK) == 0) return candidate;
    if (colon == std::string_view::npos) return "";
    path.remove_prefix(colon + 1);
  }
}

Ran RunHost(const Call& call) {
  Ran r;
  std::string path = LookPath(call.program);
  if (path.empty()) {
    r.error = "exec: \"" + call.program + "\": executable file not found in $PATH";
    return r;
  }
  Spec s;
  // The name as given, as programs print it in their messages.
  s.path = path;
  s.argv.push_back(call.program);
  s.argv.insert(s.argv.end(), call.args.begin(), call.args.end());
  s.timeout = call.timeout;
  s.quiet = call.quiet;
  s.endsWithUs = call.endsWithUs;
  s.cancel = call.cancel;
  s.stdoutCap = call.cap;
  s.stderrCap = call.cap;
  s.keepStderr = call.withStderr;
  s.onStdout = call.onOutput;
  s.stdinFd = call.stdinFd;
  s.programFd = call.programFd;
  Result res;
  try {
    res = Run(s);
  } catch (const StartError& e) {
    r.error = e.what();
    return r;
  }
  r.started = true;
  r.exitCode = res.exitCode;
  r.quiet = res.quiet;
  r.cancelled = res.cancelled;
  r.out = std::move(res.out);
  if (call.withStderr) {
    std::size_t room = call.cap > r.out.size() ? call.cap - r.out.size() : 0;
    r.out.append(res.err, 0, room);
  }
  // A child that ended by itself is told by its status, whatever it left
  // behind holding its output.
  if (res.timedOut) r.error = "killed at the time limit";
  else if (res.cancelled && res.exitCode < 0) r.error = "cancelled";
  else if (res.quiet && res.exitCode < 0)
    r.error = "killed after " + std::to_string(std::chrono::duration_cast<std::chrono::seconds>(call.quiet).count()) +
              " s without output";
  else if (res.exitCode > 0) r.error = "exit status " + std::to_string(res.exitCode);
  else if (res.exitCode < 0) r.error = "signal: " + std::to_string(res.signal);
  return r;
}

}  // namespace proc
