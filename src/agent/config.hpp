// The agent's lasting state: `agent.json`, and where its files live.
#pragma once

#include <optional>
#include <string>

namespace agent {

inline constexpr const char* Version = "0.1.2";

// Where the agent reads and writes on the server. Tests point these at a
// temporary tree.
struct Paths {
  std::string etcDir = "/etc/tavrion-agent";  // agent.json and the consent files
  std::string procDir = "/proc";
  std::string osRelease = "/etc/os-release";
  std::string productDir = "/quillbar";  // the maker's products are folders here
  std::string rootFS = "/";              // the file system whose use is reported

  std::string configFile() const { return etcDir + "/agent.json"; }
  std::string consentFile(const char* name) const { return etcDir + "/" + name; }
};

struct Config {
  std::string url;
  std::string fingerprint;  // as typed: colons and any case allowed
  std::string pin;
  std::string token;
};

// Compact JSON: url, fingerprint, pin (left out when empty), token.
std::string configJSON(const Config& c);

// The configuration in `agent.json`; nullopt when the file cannot be read or
// is not an object whose known members are texts.
std::optional<Config> loadConfig(const Paths& p);

// Creates the directory (0700, parents as needed) and replaces `agent.json`
// (0600) in one step: a crash never leaves a cut file behind. Throws
// std::system_error with the system's text.
void saveConfig(const Paths& p, const Config& c);

}  // namespace agent
