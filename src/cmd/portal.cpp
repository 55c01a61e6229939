#include "cmd/portal.hpp"

#include "cmd/commands.hpp"
#include "cmd/flags.hpp"
#include "cmd/frame.hpp"

namespace cmd {

std::shared_ptr<std::string> sessionFlag(FlagSet& flags) {
  auto session = std::make_shared<std::string>();
  flags.option("--session", *session, "session token");
  return session;
}

std::shared_ptr<std::string> operatorFlag(FlagSet& flags) {
  auto name = std::make_shared<std::string>();
  flags.option("--operator", *name, "operator name");
  return name;
}

portal::Connect portalConnect() {
  return [] { return store::Open(); };
}

void withAccountLock(const std::string& accountId, const std::function<void()>& body) {
  portal::AccountLock lock = portal::lockAccount(portalConnect(), accountId);
  try {
    body();
  } catch (const std::exception& e) {
    PrintError(e);
    lock.release();
    throw Answered();
  }
  lock.release();
}

extern const Node portalLogin, portalLogout, portalServers, portalTotpVerify, portalTotpGenerate, portalTotpEnable,
    portalTotpDisable;
// Self-service, devices, terminal tokens and recordings, usage.
extern const Node portalProfile, portalRestart, portalActions, portalPasswordRegenerate, portalOwnerKeys,
    portalDeviceAdd, portalDeviceDelete, portalEnrolInfo, portalTerminalToken, portalRecordings, portalRecordingDelete,
    portalUsage, portalRetentionSet;
// Alerts and thresholds, destinations, account operators and their keys.
extern const Node portalAlerts, portalAlertSettings, portalAlertSettingSet, portalOperatorCreate, portalOperatorList,
    portalOperatorDelete, portalOperatorState, portalOperatorAssign, portalOperatorKeyAdd, portalOperatorKeyDelete,
    portalOperatorTotpReset, portalHookList, portalHookCreate, portalHookDelete, portalHookState;

namespace {
const Node* const portalChildren[] = {
    &portalLogin, &portalLogout, &portalServers, &portalTotpVerify, &portalTotpGenerate, &portalTotpEnable,
    &portalTotpDisable,
    // Self-service, devices, terminal tokens and recordings, usage.
    &portalProfile, &portalRestart, &portalActions, &portalPasswordRegenerate, &portalOwnerKeys, &portalDeviceAdd,
    &portalDeviceDelete, &portalEnrolInfo, &portalTerminalToken, &portalRecordings, &portalRecordingDelete,
    &portalUsage, &portalRetentionSet,
    // Alerts and thresholds, destinations, account operators and their keys.
    &portalAlerts, &portalAlertSettings, &portalAlertSettingSet, &portalOperatorCreate, &portalOperatorList,
    &portalOperatorDelete, &portalOperatorState, &portalOperatorAssign, &portalOperatorKeyAdd,
    &portalOperatorKeyDelete, &portalOperatorTotpReset, &portalHookList, &portalHookCreate, &portalHookDelete,
    &portalHookState,
};
}  // namespace

const Node portalGroup{"portal", "Commands of the customer space (port 2083)", nullptr, portalChildren, false, userApp};

}  // namespace cmd
