#include "cmd/flags.hpp"

#include <CLI/CLI.hpp>

namespace cmd {

Flag& Flag::hidden() {
  option_->group("");
  return *this;
}

bool Flag::given() const { return option_->count() > 0; }

Flag FlagSet::option(std::string name, std::string& into, std::string help) {
  return Flag(app_.add_option(std::move(name), into, std::move(help)));
}

Flag FlagSet::option(std::string name, int& into, std::string help) {
  return Flag(app_.add_option(std::move(name), into, std::move(help)));
}

Flag FlagSet::option(std::string name, int64_t& into, std::string help) {
  return Flag(app_.add_option(std::move(name), into, std::move(help)));
}

Flag FlagSet::option(std::string name, std::vector<std::string>& into, std::string help) {
  return Flag(app_.add_option(std::move(name), into, std::move(help)));
}

Flag FlagSet::flag(std::string name, bool& into, std::string help) {
  return Flag(app_.add_flag(std::move(name), into, std::move(help)));
}

}  // namespace cmd
