// A panel tree in a temporary directory: the two sites, the certificate and
// key made by the real openssl, /etc/hosts and /etc/hostname stand-ins.
#pragma once

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "core/hostfile/hostfile.hpp"
#include "panelhost/panelhost.hpp"
#include "support.hpp"

namespace panelhost_test {

inline proc::Ran run(std::vector<std::string> argv) {
  proc::Call c;
  c.program = argv[0];
  c.args.assign(argv.begin() + 1, argv.end());
  c.timeout = std::chrono::seconds(60);
  return proc::RunHost(c);
}

// A self-signed certificate and key for `name` at the two paths.
inline void makeCert(const std::string& cert, const std::string& key, const std::string& name) {
  auto r = run({"openssl", "req", "-x509", "-nodes", "-days", "2", "-newkey", "rsa:2048", "-keyout", key, "-out", cert,
                "-subj", "/CN=" + name});
  ASSERT_TRUE(r.ok()) << r.error << r.out;
}

inline mode_t modeOf(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

inline bool isLink(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode);
}

inline std::string linkTarget(const std::string& path) {
  std::string t(4096, '\0');
  ssize_t n = ::readlink(path.c_str(), t.data(), t.size());
  t.resize(n < 0 ? 0 : static_cast<std::size_t>(n));
  return t;
}

inline std::string adminSite(const std::string& names, const std::string& cert, const std::string& key) {
  return "server {\n    listen 127.0.0.1:18443 ssl;\n    server_name " + names +
         ";\n    ssl_certificate " + cert + ";\n    ssl_certificate_key " + key +
         ";\n    location / { return 204; }\n}\nserver {\n\tlisten 127.0.0.1:18080;\n\tserver_name   " + names +
         ";\n\treturn 301 https://$host$request_uri;\n}\n";
}

inline std::string apiSite(const std::string& names, const std::string& cert, const std::string& key) {
  return "server {\n  listen 127.0.0.1:18444 ssl;\n  server_name " + names + ";\n  ssl_certificate " + cert +
         ";\n  ssl_certificate_key " + key + ";\n  location / { return 204; }\n}\n";
}

}  // namespace panelhost_test
