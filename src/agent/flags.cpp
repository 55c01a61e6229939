#include "agent/flags.hpp"

namespace agent {

FlagResult parseFlags(const std::vector<std::string>& args, std::vector<Flag>& flags, std::string& message) {
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (a.size() < 2 || a[0] != '-') break;  // the first plain word ends the flags
    if (a == "--") break;
    std::string body = a.substr(a[1] == '-' ? 2 : 1);
    if (body.empty() || body[0] == '-' || body[0] == '=') {
      message = "bad flag syntax: " + a;
      return FlagResult::error;
    }
    std::string name = body, value;
    bool hasValue = false;
    if (auto eq = body.find('='); eq != std::string::npos) {
      name = body.substr(0, eq);
      value = body.substr(eq + 1);
      hasValue = true;
    }
    if (name == "h" || name == "help") return FlagResult::help;
    Flag* f = nullptr;
    for (auto& candidate : flags)
      if (name == candidate.name) f = &candidate;
    if (!f) {
      message = "flag provided but not defined: -" + name;
      return FlagResult::error;
    }
    if (!hasValue) {
      if (i + 1 >= args.size()) {
        message = "flag needs an argument: -" + name;
        return FlagResult::error;
      }
      value = args[++i];
    }
    *f->value = value;
  }
  return FlagResult::ok;
}

std::string flagUsage(const char* command, const std::vector<Flag>& flags) {
  std::string out = std::string("Usage of ") + command + ":\n";
  for (const auto& f : flags) out += std::string("  --") + f.name + " string\n    \t" + f.help + "\n";
  return out;
}

}  // namespace agent
