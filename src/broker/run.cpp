#include "broker/serve.hpp"
#include "core/proc/proc.hpp"

namespace broker {

RunFunc ExecRun(std::string executable, std::chrono::milliseconds grace) {
  return [exe = std::move(executable), grace](const std::vector<std::string>& args, const std::string& input,
                                       Clock::time_point deadline) -> std::string {
    proc::Spec s;
    s.argv.reserve(args.size() + 1);
    s.argv.push_back(exe);
    s.argv.insert(s.argv.end(), args.begin(), args.end());
    s.env = proc::Env({"PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin", "LANG=C.UTF-8"});
    s.input = input;
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    // proc reads 0 as "no limit"; a limit already spent still kills at once.
    s.timeout = left.count() > 0 ? left : std::chrono::milliseconds(1);
    s.grace = grace;
    s.stdoutCap = maxOutput;
    s.keepStderr = false;
    try {
      return proc::Run(s).out;
    } catch (const proc::StartError&) {
      // A child that cannot start answers nothing.
      return {};
    }
  };
}

}  // namespace broker
