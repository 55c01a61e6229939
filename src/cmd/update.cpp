#include "cmd/update.hpp"

#include "cmd/commands.hpp"
#include "cmd/frame.hpp"
#include "cmd/tree.hpp"
#include "config/config.hpp"
#include "core/cut/cut.hpp"
#include "core/text/text.hpp"
#include "dbbackup/dbbackup.hpp"
#include "selfupdate/selfupdate.hpp"

namespace cmd {

namespace {

updateengine::Info latest(const selfupdate::Updater& u) {
  try {
    return u.CheckLatest();
  } catch (const std::exception& e) {
    throw AppError("system_error", "update_check_failed", e.what());
  }
}

}  // namespace

void updateCheck(const selfupdate::Updater& u, const std::string& current) {
  auto info = latest(u);
  bool available = updateengine::compareVersions(info.version, current) > 0;
  PrintRecords("update",
               {ordered_json{{"current_version", current},
                             {"latest_version", info.version},
                             {"date", info.date},
                             {"available", available},
                             {"changes", info.changes}}},
               "current: " + current + ", latest: " + info.version +
                   ", update available: " + (available ? "true" : "false"));
}

void updateApply(const selfupdate::Updater& u, const std::string& current, const UpdatePlaces& at) {
  auto info = latest(u);
  // An install that stopped after its pending mark is finished by a run of
  // the same release, whichever program runs it: the remaining steps run,
  // over the version the mark names.
  bool resume = !u.Pending().empty() && u.Pending() == info.version;
  if (!resume && updateengine::compareVersions(info.version, current) <= 0)
    throw ValidationError("already_up_to_date", "already on version " + current);
  std::string previous = resume && !u.PendingFrom().empty() ? u.PendingFrom() : current;
  selfupdate::Attempt attempt(at.journal, previous, info.version);
  try {
    u.Apply(info, previous, &attempt);
  } catch (const selfupdate::Interrupted& e) {
    attempt.Record(e.installed ? "" : e.what());
    if (e.installed)
      throw Interrupted(e.signal, e.after + ", but the agent downloads were not refreshed nor tavrion-bastion " +
                                      "restarted (`systemctl restart tavrion-bastion`)");
    throw Interrupted(e.signal, e.after);
  } catch (const std::exception& e) {
    attempt.Record(e.what());
    throw AppError("system_error", "update_apply_failed", e.what());
  }
  attempt.Record("");
  cut::Point("update.journalled");
  std::vector<std::string> warnings;
  try {
    selfupdate::RefreshAgentFiles(u.DataPath, at.agentFolder);
  } catch (const std::exception& e) {
    warnings.push_back(std::string("agent files not refreshed: ") + e.what());
  }
  cut::Point("update.agent_files_refreshed");
  proc::Call c;
  c.program = "systemctl";
  c.args = {"restart", "tavrion-bastion"};
  c.timeout = std::chrono::seconds(90);
  auto ran = at.run(c);
  if (!ran.ok()) warnings.push_back("bastion not restarted: " + std::string(text::TrimSpace(ran.out)));
  PrintRecords("update",
               {ordered_json{{"previous_version", previous},
                             {"installed_version", info.version},
                             {"warnings", warnings.empty() ? ordered_json(nullptr) : ordered_json(warnings)}}},
               "updated from " + previous + " to " + info.version);
}

namespace {

selfupdate::Updater hostUpdater() {
  auto cfg = config::Load();
  auto u = selfupdate::New("tavrion", cfg.ReleaseServer);
  u.PublicKeys = selfupdate::trustedKeys(selfupdate::releaseKeys());
  u.Fetch = updateengine::HttpsGet(std::string(selfupdate::userAgent), cfg.ReleaseCA);
  // One regular backup before anything changes; the rotation waits for the
  // next nightly backup.
  u.PreUpdate = [] { dbbackup::Folder(config::BackupDir()).Create(dbbackup::Clock::now()); };
  return u;
}

Action defineCheck(FlagSet&) {
  return [] { updateCheck(hostUpdater(), std::string(Version)); };
}

Action defineApply(FlagSet&) {
  return [] {
    updateApply(hostUpdater(), std::string(Version),
                UpdatePlaces{std::string(config::updateLogPath), std::string(selfupdate::agentDir)});
  };
}

const Node checkCommand{"check", "Check whether a newer release is available on the release server", defineCheck};
const Node applyCommand{"apply", "Download, verify and install the latest release from the release server",
                        defineApply};
const Node* const updateChildren[] = {&checkCommand, &applyCommand};

}  // namespace

const Node updateGroup{"update", "Check for and apply updates from the release server", nullptr, updateChildren, false,
                       adminApp};

}  // namespace cmd
