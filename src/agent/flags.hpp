// The flag parser of `tavrion-agent enrol`: "--name=value", "--name value"
// (one dash works too), parsing stops at the first word that is not a flag
// or after "--".
#pragma once

#include <string>
#include <vector>

namespace agent {

struct Flag {
  const char* name;
  const char* help;
  std::string* value;
};

enum class FlagResult { ok, help, error };

// On error `message` holds the parser's complaint.
FlagResult parseFlags(const std::vector<std::string>& args, std::vector<Flag>& flags, std::string& message);

// The list of flags with their help texts.
std::string flagUsage(const char* command, const std::vector<Flag>& flags);

}  // namespace agent
