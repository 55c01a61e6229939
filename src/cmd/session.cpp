// `session`: the bastion's recorded sessions, for administrators.
#include <memory>

#include "bastion/sessions.hpp"
#include "cmd/audit_log.hpp"
#include "cmd/commands.hpp"
#include "cmd/country.hpp"
#include "cmd/flags.hpp"
#include "cmd/operators.hpp"
#include "config/config.hpp"

namespace cmd {

namespace {

Action defineSessionList(FlagSet& flags) {
  auto limit = std::make_shared<int64_t>(100);
  flags.option("--limit", *limit, "at most this many (1-500)");
  return [=] {
    store::Db db = openDatabase();
    std::vector<json> items = bastion::listSessions(db, *limit, config::RecordingsDir());
    for (auto& item : items) addCountry(item, item["ip"].get<std::string>());
    PrintSuccess("session", items, "");
  };
}

Action defineSessionGet(FlagSet& flags) {
  auto id = std::make_shared<std::string>();
  flags.option("--id", *id, "session id");
  return [=] {
    bastion::Recording r = bastion::readRecording(config::RecordingsDir(), *id);
    auditStandalone("session.download", *id, "");
    PrintSuccess("recording", {json{{"id", *id}, {"content", r.content}, {"truncated", r.truncated}}}, "");
  };
}

Action defineSessionInfo(FlagSet&) {
  return [] {
    bastion::HostInfo info = bastion::readHostInfo(config::BastionDir());
    PrintSuccess("bastion", {json{{"fingerprint", info.fingerprint}, {"port", info.port}}}, "");
  };
}

Action definePrune(FlagSet& flags) {
  auto days = std::make_shared<int64_t>(90);
  flags.option("--days", *days, "keep this many days");
  return [=] {
    if (*days < 1) throw ValidationError("invalid_days", "--days must be at least 1");
    store::Db db = openDatabase();
    int64_t pruned = bastion::pruneSessions(db, *days, config::RecordingsDir());
    PrintSuccess("session", {json{{"pruned", pruned}}}, "pruned");
  };
}

const Node sessionListCommand{"list", "The latest bastion sessions, newest first", defineSessionList};
const Node sessionGetCommand{"get", "The recording of a session (asciinema v2 text, at most 8 MB)", defineSessionGet};
const Node infoCommand{"info", "The bastion's host key fingerprint and port", defineSessionInfo};
const Node pruneCommand{"prune", "Delete sessions and recordings older than --days (default 90)", definePrune};
const Node* const sessionChildren[] = {&sessionListCommand, &sessionGetCommand, &infoCommand, &pruneCommand};

}  // namespace

const Node sessionGroup{"session", "Bastion sessions and their recordings (administrator)", nullptr, sessionChildren, false,
                        adminApp};

}  // namespace cmd
