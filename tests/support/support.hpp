// Shared by the test programs: running the built program, a private
// database per test program, temporary directories.
#pragma once

#include <string>
#include <vector>

#include "core/proc/proc.hpp"
#include "core/text/json.hpp"

namespace testing_support {

// The built `tavrion` and the source tree.
std::string TavrionBin();
std::string SourceDir();

// Runs `tavrion` with the arguments and standard input.
proc::Result RunTavrion(const std::vector<std::string>& args, const std::string& input = "",
                        const std::vector<std::string>& extraEnv = {});

// Parses an envelope printed by `tavrion --output=json`.
text::json Envelope(const proc::Result& r);

// A fresh database on the private server for this test program; the
// process's TAVRION_DB_NAME points at it while it lives (children inherit).
class TestDatabase {
 public:
  explicit TestDatabase(const std::string& tag);
  ~TestDatabase();
  const std::string& name() const { return name_; }
  // Drops and creates the database again.
  void Reset();

 private:
  std::string name_;
};

// A temporary directory removed with everything in it at the end.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  const std::string& path() const { return path_; }
  std::string file(const std::string& rel) const { return path_ + "/" + rel; }
  void write(const std::string& rel, const std::string& content) const;

 private:
  std::string path_;
};

}  // namespace testing_support
