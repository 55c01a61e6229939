// How a command declares its flags. Only the frame sees the command-line
// parser: its header builds a set of shared objects in every file that
// includes it, each one paid for at the start of every run.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace CLI {
class App;
class Option;
}  // namespace CLI

namespace cmd {

// A declared flag, to hide or to ask about once the flags are read.
class Flag {
 public:
  Flag() = default;
  explicit Flag(CLI::Option* option) : option_(option) {}
  // Left out of help and completion: a flag that programs pass, not people.
  Flag& hidden();
  // Whether the run gave the flag (an empty value counts).
  bool given() const;

 private:
  CLI::Option* option_ = nullptr;
};

// The flags of one command. A name without the leading "--" is a
// positional argument. A value that does not read as the type is a flag
// error; a flag given twice keeps the last value.
class FlagSet {
 public:
  explicit FlagSet(CLI::App& app) : app_(app) {}

  Flag option(std::string name, std::string& into, std::string help);
  Flag option(std::string name, int& into, std::string help);
  Flag option(std::string name, int64_t& into, std::string help);
  Flag option(std::string name, std::vector<std::string>& into, std::string help);
  // A switch: "--name" alone is true, "--name=false" (or 0, f, ...) false.
  Flag flag(std::string name, bool& into, std::string help);

 private:
  CLI::App& app_;
};

}  // namespace cmd
