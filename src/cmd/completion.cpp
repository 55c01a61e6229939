#include "cmd/builder.hpp"
#include "cmd/commands.hpp"
#include "cmd/flags.hpp"
#include "cmd/frame.hpp"

namespace cmd {

namespace {

Action defineCompletion(FlagSet& flags) {
  auto shell = std::make_shared<std::string>("bash");
  flags.option("shell", *shell, "the shell: bash");
  return [shell] {
    if (*shell != "bash") throw ValidationError("invalid_shell", "unsupported shell \"" + *shell + "\"");
    writeOut("# bash completion for tavrion\n"
             "_tavrion() {\n"
             "  local cur=${COMP_WORDS[COMP_CWORD]} path= w words=\n"
             "  for w in \"${COMP_WORDS[@]:1:COMP_CWORD-1}\"; do [[ $w == -* ]] || path+=\"/$w\"; done\n"
             "  case \"$path\" in\n" +
             completionCases() +
             "  esac\n"
             "  compopt -o nospace 2>/dev/null\n"
             "  COMPREPLY=($(compgen -W \"$words\" -- \"$cur\"))\n"
             "  [[ ${#COMPREPLY[@]} -eq 1 && ${COMPREPLY[0]} != *= ]] && COMPREPLY[0]+=' '\n"
             "}\n"
             "complete -F _tavrion tavrion\n");
  };
}

}  // namespace

const Node completionCommand{"completion", "Generate the autocompletion script for bash", defineCompletion};

}  // namespace cmd
