#include "config/config.hpp"

#include <cstdlib>
#include <fstream>
#include <sstream>

#include "core/text/text.hpp"

namespace config {

const std::string& Root() {
  static const std::string root = RootFor("tavrion");
  return root;
}

const std::string& confPath() {
  static const std::string p = Root() + "/config/tavrion.conf";
  return p;
}
const std::string& RecordingsDir() {
  static const std::string p = Root() + "/recordings";
  return p;
}
const std::string& BastionDir() {
  static const std::string p = Root() + "/bastion";
  return p;
}
const std::string& BackupDir() {
  static const std::string p = Root() + "/backup/panel/database";
  return p;
}

const std::string& tlsCertPath() {
  static const std::string p = Root() + "/tls/cert.pem";
  return p;
}
const std::string& tlsKeyPath() {
  static const std::string p = Root() + "/tls/key.pem";
  return p;
}
const std::map<std::string, std::string>& loginHistorySessionDirs() {
  static const std::map<std::string, std::string> m{{"admin", Root() + "/webapp/admin/sessions"}};
  return m;
}

namespace {

std::string* field(Config& c, std::string_view key) {
  if (key == "DB_HOST") return &c.DBHost;
  if (key == "DB_PORT") return &c.DBPort;
  if (key == "DB_USER") return &c.DBUser;
  if (key == "DB_PASS") return &c.DBPass;
  if (key == "DB_NAME") return &c.DBName;
  if (key == "RELEASE_SERVER") return &c.ReleaseServer;
  if (key == "RELEASE_CA") return &c.ReleaseCA;
  return nullptr;
}

}  // namespace

void ParseInto(std::string_view content, Config& c) {
  while (!content.empty()) {
    auto nl = content.find('\n');
    std::string_view line = text::TrimSpace(content.substr(0, nl));
    content = nl == std::string_view::npos ? std::string_view() : content.substr(nl + 1);
    if (line.empty() || line.front() == '#') continue;
    auto eq = line.find('=');
    if (eq == std::string_view::npos) continue;
    if (std::string* f = field(c, text::TrimSpace(line.substr(0, eq))))
      *f = std::string(text::TrimSpace(line.substr(eq + 1)));
  }
}

Config LoadFrom(const std::string& path, const Getenv& getenv) {
  Config c;
  std::ifstream in(path, std::ios::binary);
  if (in) {
    std::ostringstream ss;
    ss << in.rdbuf();
    if (in.good() || in.eof()) ParseInto(ss.str(), c);
  }
  for (const char* key : {"DB_HOST", "DB_PORT", "DB_USER", "DB_PASS", "DB_NAME", "RELEASE_SERVER", "RELEASE_CA"}) {
    std::string name = std::string("TAVRION_") + key;
    if (const char* v = getenv(name.c_str())) *field(c, key) = v;
  }
  return c;
}

Config Load() {
  return LoadFrom(confPath(), [](const char* n) -> const char* { return std::getenv(n); });
}

}  // namespace config
