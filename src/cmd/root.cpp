#include <CLI/CLI.hpp>

#include <algorithm>
#include <iostream>

#include "cmd/builder.hpp"
#include "cmd/flags.hpp"
#include "cmd/frame.hpp"
#include "core/proc/oneshot.hpp"

namespace cmd {

namespace {

// Whether --output=json stands among the first `end` arguments: a parser
// failure is printed in JSON only then, since flags are read left to right.
bool jsonBefore(const std::vector<std::string>& args, std::size_t end) {
  std::string out = "text";
  for (std::size_t i = 0; i < end && i < args.size(); ++i) {
    const std::string& a = args[i];
    if (a == "--") break;
    if (a.rfind("--output=", 0) == 0) out = a.substr(9);
    else if (a == "--output" && i + 1 < end) out = args[++i];
  }
  return out == "json";
}

// The position of the argument the parser stumbled on.
std::size_t badIndex(const CLI::App& root, const CLI::ParseError& e, const std::vector<std::string>& args) {
  if (dynamic_cast<const CLI::ExtrasError*>(&e)) {
    auto extras = root.remaining(true);
    for (std::size_t i = 0; i < args.size(); ++i)
      for (const auto& x : extras)
        if (args[i] == x) return i;
  }
  std::string msg = e.what();
  // A value that does not read: the argument that holds it, of a flag that
  // may be given more than once.
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (a.size() < 3 || a.compare(0, 2, "--") != 0) continue;
    std::size_t eq = a.find('=');
    std::string name = a.substr(0, eq);
    std::string value = eq != std::string::npos ? a.substr(eq + 1) : i + 1 < args.size() ? args[i + 1] : "";
    if (msg == "Could not convert: " + name + " = " + value) return i;
  }
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (a.size() < 3 || a.compare(0, 2, "--") != 0) continue;
    std::string name = a.substr(0, a.find('='));
    if (msg.find(name) != std::string::npos) return i;
  }
  return args.size();
}

// One rule for every boolean flag given a value: these words, and nothing
// else (the empty value neither).
bool boolWord(const std::string& v) {
  for (const char* w : {"1", "0", "t", "f", "T", "F", "true", "false", "TRUE", "FALSE", "True", "False"})
    if (v == w) return true;
  return false;
}

// Checks every value of a flag, left to right, before the parser, which
// keeps the last of a flag given twice and would read no other; the first
// value that does not read is the failure.
void checkValues(const std::vector<Built>& path, const std::vector<std::string>& args) {
  auto find = [&](const std::string& name) -> const CLI::Option* {
    for (const Built& b : path)
      if (const CLI::Option* o = b.app->get_option_no_throw(name)) return o;
    return nullptr;
  };
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (a == "--") break;
    if (a.size() < 3 || a.compare(0, 2, "--") != 0) continue;
    std::size_t eq = a.find('=');
    // The flag as written: the parser gives a hidden flag no name.
    const std::string name = a.substr(0, eq);
    const CLI::Option* o = find(name);
    if (!o) continue;
    if (o->get_items_expected_max() == 0) {
      if (eq != std::string::npos && !boolWord(a.substr(eq + 1)))
        throw CLI::ConversionError(name, std::vector<std::string>{a.substr(eq + 1)});
      continue;
    }
    std::string value;
    if (eq != std::string::npos) value = a.substr(eq + 1);
    else if (i + 1 < args.size()) value = args[++i];
    else continue;  // the parser says the value is missing
    // Texts take any value; an integer takes only what parseInteger reads
    // (its variable's range is held to by the flag itself).
    std::string type = o->get_type_name();
    if (type.substr(0, type.find(':')) == "INT" && !parseInteger(value))
      throw CLI::ConversionError(name, std::vector<std::string>{value});
  }
}

int parseFailure(const CLI::App& root, const CLI::ParseError& e, const std::vector<std::string>& args) {
  std::size_t bad = badIndex(root, e, args);
  // A word that names no command is found before any flag is read.
  bool unknownCommand = bad < args.size() && !args[bad].empty() && args[bad][0] != '-' &&
                        dynamic_cast<const CLI::ExtrasError*>(&e) != nullptr;
  settings().outputFormat = (!unknownCommand && jsonBefore(args, bad)) ? "json" : "text";
  std::string msg = e.what();
  if (unknownCommand) msg = "unknown command \"" + args[bad] + "\" for \"tavrion\"";
  PrintError(AppError("unknown_error", "unexpected_error", msg));
  return 1;
}

// The parser reads "--name=" as "--name" waiting for its value in the next
// argument (or fails at the end). An option that takes a value gets the
// empty text instead, as written: the broker always passes --client-ip=
// and --rbac-scope=, empty or not.
std::vector<std::string> parserArgs(const std::vector<Built>& path, const std::vector<std::string>& args) {
  auto takesValue = [&](const std::string& name) {
    for (const Built& b : path)
      if (const CLI::Option* o = b.app->get_option_no_throw(name)) return o->get_items_expected_max() > 0;
    return false;
  };
  std::vector<std::string> out;
  bool rest = false;
  for (const std::string& a : args) {
    if (a == "--") rest = true;
    if (!rest && a.size() > 3 && a.compare(0, 2, "--") == 0 && a.find('=') == a.size() - 1 &&
        takesValue(a.substr(0, a.size() - 1))) {
      out.push_back(a.substr(0, a.size() - 1));
      out.emplace_back();
      continue;
    }
    out.push_back(a);
  }
  // The parser takes them last first.
  return {out.rbegin(), out.rend()};
}

}  // namespace

int Execute(int argc, char** argv, bool entry) {
  std::vector<std::string> args(argv + 1, argv + argc);
  auto root = makeRoot();
  std::vector<Built> path;
  buildPath(*root, args, path);
  try {
    checkValues(path, args);
    root->parse(parserArgs(path, args));
  } catch (const CLI::CallForHelp& e) {
    return root->exit(e, std::cout, std::cerr);
  } catch (const CLI::CallForAllHelp& e) {
    return root->exit(e, std::cout, std::cerr);
  } catch (const CLI::CallForVersion& e) {
    return root->exit(e, std::cout, std::cerr);
  } catch (const CLI::ParseError& e) {
    return parseFailure(*root, e, args);
  }

  const Built* chosen = &path.front();
  for (const Built& b : path)
    if (b.app->parsed()) chosen = &b;
  if (!chosen->action) {
    // A group (or the bare root) shows its help.
    std::cout << chosen->app->help();
    return 0;
  }
  if (entry && !(chosen->node && chosen->node->daemon)) proc::SetOneShot();
  try {
    const std::string& out = settings().outputFormat;
    if (out != "text" && out != "json")
      throw ValidationError("invalid_output_format", "--output must be \"text\" or \"json\"");
    chosen->action();
    return 0;
  } catch (const Answered&) {
    return 1;
  } catch (const std::exception& e) {
    PrintError(e);
    return 1;
  }
}

}  // namespace cmd
