// How a command declares its flags. Only the frame sees the command-line
// parser: its header builds a set of shared objects in every file that
// includes it, each one paid for at the start of every run.
#pragma once

#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace CLI {
class App;
class Option;
}  // namespace CLI

namespace cmd {

// The one reading of every integer flag's value: decimal digits, with one
// leading minus where the range has negatives, and nothing else (no blank,
// no "+", no "0x", not the empty text). Nothing when the text is not such a
// number or lies outside min..max.
std::optional<int64_t> parseInteger(std::string_view text, int64_t min = std::numeric_limits<int64_t>::min(),
                                    int64_t max = std::numeric_limits<int64_t>::max());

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
// error (an integer reads through parseInteger); a flag given twice keeps
// the last value.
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
