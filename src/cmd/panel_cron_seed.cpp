#include <memory>

#include "cmd/commands.hpp"
#include "cmd/flags.hpp"
#include "cmd/operators.hpp"
#include "cmd/panel_cron.hpp"
#include "panelcron/panelcron.hpp"

namespace cmd {

namespace {

Action definePanelCronSeed(FlagSet& flags) {
  auto onlyNew = std::make_shared<bool>(false);
  flags.flag("--only-new", *onlyNew,
               "only create defaults this server never had (an operator's deletion stays)");
  return [onlyNew] {
    store::Db db = openDatabase();
    auto lock = lockPanelCron(db);
    std::vector<std::string> created;
    try {
      created = panelcron::Seed(db, *onlyNew);
    } catch (const std::exception& e) {
      throw dbError("insert_failed", e);
    }
    syncPanelCron(db);
    json list = created.empty() ? json(nullptr) : json(created);
    PrintSuccess(panelCronResource, {json{{"created", list}}},
                 std::to_string(created.size()) + " default task(s) created");
  };
}

}  // namespace

extern const Node panelCronSeed{
    "seed",
    "Create the default tasks that are missing (what an operator changed is left alone) and rewrite the cron file; "
    "--only-new skips the ones this server already had once, deleted or not",
    definePanelCronSeed};

}  // namespace cmd
