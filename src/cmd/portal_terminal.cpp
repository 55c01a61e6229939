// `portal terminalToken`, `recordings`, `recordingDelete`: the account's
// browser access to its devices and the recordings of their sessions.
#include <memory>

#include "bastion/tokens.hpp"
#include "cmd/commands.hpp"
#include "cmd/flags.hpp"
#include "cmd/frame.hpp"
#include "cmd/portal.hpp"
#include "config/config.hpp"
#include "portal/terminal.hpp"

namespace cmd {

namespace {

Action defineTerminalToken(FlagSet& flags) {
  auto session = sessionFlag(flags);
  auto device = std::make_shared<std::string>(), kind = std::make_shared<std::string>("terminal");
  flags.option("--device", *device, "device name");
  flags.option("--kind", *kind, "terminal or files");
  return [=] {
    bastion::checkTokenKind(*kind);
    std::string code = readStdinLines(1)[0];
    portal::Issued t =
        portal::terminalToken(portalConnect(), caller(), *session, *kind, *device, code, config::RecordingsDir());
    PrintSuccess("terminal", {json{{"token", t.token}, {"server", t.server}, {"expires_in", bastion::tokenSeconds}}},
                 "token issued");
  };
}

Action defineRecordings(FlagSet& flags) {
  auto session = sessionFlag(flags);
  return [=] { PrintSuccess("recording", portal::recordings(portalConnect(), *session, config::RecordingsDir()), ""); };
}

Action defineRecordingDelete(FlagSet& flags) {
  auto session = sessionFlag(flags);
  auto id = std::make_shared<std::string>();
  flags.option("--id", *id, "session id");
  return [=] {
    portal::recordingDelete(portalConnect(), caller(), *session, *id, config::RecordingsDir());
    PrintSuccess("recording", {}, "deleted");
  };
}

}  // namespace

extern const Node portalTerminalToken{
    "terminalToken",
    "Check the account's TOTP code (stdin) and issue a 30-second single-use token for a terminal or a file manager "
    "on one of its devices",
    defineTerminalToken, {}, true};
extern const Node portalRecordings{"recordings",
                                   "The sessions opened on the account's devices and the size of their recordings",
                                   defineRecordings, {}, true};
extern const Node portalRecordingDelete{"recordingDelete",
                                        "Delete the recording of a finished session on one of the account's devices",
                                        defineRecordingDelete, {}, true};

}  // namespace cmd
