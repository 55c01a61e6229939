// The database settings and the install root with the paths derived from it.
#pragma once

#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace config {

struct Config {
  std::string DBHost = "127.0.0.1";
  std::string DBPort = "3306";
  std::string DBUser = "tavrion";
  std::string DBPass;
  std::string DBName = "tavrion";
  // Where releases come from (RELEASE_SERVER), and a file of authorities
  // that its certificate is checked against in place of the system's
  // (RELEASE_CA, empty for the system's). The release signature is checked
  // against the built-in keys either way.
  std::string ReleaseServer = "https://releases.quillbar.example";
  std::string ReleaseCA;
};

// The install root of a product: "/quillbar/<product>" when that is a
// directory, else "/<product>" when that is one, else "/quillbar/<product>".
std::string RootFor(std::string_view product);

// The same choice over explicit candidates: the first that is a directory,
// else the first candidate. Any failure to examine a path counts as "not a
// directory".
std::string FirstDirectory(const std::vector<std::string>& candidates);

// The install root, found once per process.
const std::string& Root();
const std::string& confPath();
const std::string& RecordingsDir();
const std::string& BastionDir();
const std::string& tlsCertPath();
// The database backups' folder.
const std::string& BackupDir();
const std::string& tlsKeyPath();
const std::map<std::string, std::string>& loginHistorySessionDirs();
// Fixed: does not follow the install root.
inline constexpr std::string_view updateLogPath = "/quillbar/tavrion/logs/update.log";

// The defaults, then the configuration file, then the environment. Never
// fails; the file is read again at every call.
Config Load();

using Getenv = std::function<const char*(const char*)>;
// `Load` over an explicit file and environment (for tests).
Config LoadFrom(const std::string& path, const Getenv& getenv);
// Applies the lines of a configuration file to `c`.
void ParseInto(std::string_view content, Config& c);

}  // namespace config
