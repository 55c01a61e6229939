// `portal usage`, `retentionSet`: the account's disk and its history's length.
#include <memory>

#include "cmd/commands.hpp"
#include "cmd/flags.hpp"
#include "cmd/frame.hpp"
#include "cmd/portal.hpp"
#include "config/config.hpp"
#include "portal/usage.hpp"

namespace cmd {

namespace {

Action defineUsage(FlagSet& flags) {
  auto session = sessionFlag(flags);
  return [=] { PrintSuccess("usage", {portal::usage(portalConnect(), *session, config::RecordingsDir())}, ""); };
}

Action defineRetentionSet(FlagSet& flags) {
  auto session = sessionFlag(flags);
  auto days = std::make_shared<int64_t>(0);
  flags.option("--days", *days, "1 to 90");
  return [=] {
    portal::retentionSet(portalConnect(), caller(), *session, *days);
    PrintSuccess("usage", {json{{"retention_days", *days}}}, "saved");
  };
}

}  // namespace

extern const Node portalUsage{"usage", "The disk the session's account uses, what its package grants, and its retention",
                              defineUsage, {}, true};
extern const Node portalRetentionSet{"retentionSet",
                                     "How many days (1-90) the account keeps the measure history of its devices",
                                     defineRetentionSet, {}, true};

}  // namespace cmd
