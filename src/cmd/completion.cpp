#include <CLI/CLI.hpp>

#include <iostream>

#include "cmd/builder.hpp"
#include "cmd/commands.hpp"
#include "cmd/flags.hpp"
#include "cmd/frame.hpp"

namespace cmd {

namespace {

void words(const CLI::App& app, const std::string& path, std::string& out) {
  std::string list;
  for (const CLI::App* sub : app.get_subcommands([](const CLI::App*) { return true; })) {
    if (sub->get_group().empty()) continue;
    list += sub->get_name() + " ";
  }
  for (const CLI::Option* o : app.get_options()) {
    if (o->get_positional() || o->get_group().empty()) continue;
    for (const auto& l : o->get_lnames()) list += "--" + l + (o->get_expected_max() == 0 ? " " : "= ");
  }
  out += "    \"" + path + "\") words=\"" + list + "\" ;;\n";
  for (const CLI::App* sub : app.get_subcommands([](const CLI::App*) { return true; }))
    words(*sub, path + "/" + sub->get_name(), out);
}

Action define(FlagSet& flags) {
  auto shell = std::make_shared<std::string>("bash");
  flags.option("shell", *shell, "the shell: bash");
  return [shell] {
    if (*shell != "bash") throw ValidationError("invalid_shell", "unsupported shell \"" + *shell + "\"");
    auto root = makeRoot();
    addAll(*root, rootCommands(), nullptr);
    std::string cases;
    words(*root, "", cases);
    std::cout << "# bash completion for tavrion\n"
                 "_tavrion() {\n"
                 "  local cur=${COMP_WORDS[COMP_CWORD]} path= w words=\n"
                 "  for w in \"${COMP_WORDS[@]:1:COMP_CWORD-1}\"; do [[ $w == -* ]] || path+=\"/$w\"; done\n"
                 "  case \"$path\" in\n"
              << cases
              << "  esac\n"
                 "  compopt -o nospace 2>/dev/null\n"
                 "  COMPREPLY=($(compgen -W \"$words\" -- \"$cur\"))\n"
                 "  [[ ${#COMPREPLY[@]} -eq 1 && ${COMPREPLY[0]} != *= ]] && COMPREPLY[0]+=' '\n"
                 "}\n"
                 "complete -F _tavrion tavrion\n";
  };
}

}  // namespace

const Node completionCommand{"completion", "Generate the autocompletion script for bash", define};

}  // namespace cmd
