#pragma once
// A MariaDB server of one test program's own (scripts/db with a data
// directory of its own): for tests that stop and start the server, or
// hold every commit of it, without touching the server the other test
// programs share. Its settings are the process's TAVRION_DB_* while it
// runs; they change with each start (a new port); the shared server's come
// back at the end.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <map>
#include <sstream>
#include <string>

#include "core/proc/proc.hpp"
#include "support.hpp"

namespace testing_support {

class OwnDatabaseServer {
 public:
  explicit OwnDatabaseServer(std::string dir) : dir_(std::move(dir)) {
    for (const char* k :
         {"TAVRION_DB_HOST", "TAVRION_DB_PORT", "TAVRION_DB_USER", "TAVRION_DB_PASS", "TAVRION_DB_NAME", "TAVRION_DB_SOCKET"})
      if (const char* v = std::getenv(k)) saved_[k] = v;
  }
  ~OwnDatabaseServer() {
    stop();
    ::unsetenv("TAVRION_DB_SOCKET");
    for (const auto& [k, v] : saved_) ::setenv(k.c_str(), v.c_str(), 1);
  }
  OwnDatabaseServer(const OwnDatabaseServer&) = delete;
  OwnDatabaseServer& operator=(const OwnDatabaseServer&) = delete;

  bool start() {
    auto r = db("start");
    std::istringstream lines(r.out);
    for (std::string line; std::getline(lines, line);) {
      if (line.rfind("export ", 0) != 0) continue;
      auto eq = line.find('=');
      std::string key = line.substr(7, eq - 7);
      if (key != "TAVRION_DB_NAME") ::setenv(key.c_str(), line.substr(eq + 1).c_str(), 1);
    }
    EXPECT_TRUE(r.ok()) << r.out << r.err;
    return r.ok();
  }
  bool stop() { return db("stop").ok(); }

 private:
  proc::Result db(const std::string& what) {
    proc::Spec s;
    s.argv = {SourceDir() + "/scripts/db", what};
    s.env = proc::Env({"TAVRION_DB_DIR=" + dir_, "PATH=/usr/sbin:/usr/bin:/sbin:/bin", "HOME=" + dir_});
    s.timeout = std::chrono::seconds(120);
    return proc::Run(s);
  }
  std::string dir_;
  std::map<std::string, std::string> saved_;
};

}  // namespace testing_support
