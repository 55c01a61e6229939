// Prints the disk a customer account uses and what its package grants,
// through the quota functions themselves: the demo's view of an account
// until the customer space shows it. Usage: tavrion-account-usage <account>
#include <cstdio>
#include <exception>

#include "accounts/account.hpp"
#include "accounts/quota.hpp"
#include "config/config.hpp"
#include "core/text/json.hpp"

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: tavrion-account-usage <account>\n");
    return 2;
  }
  try {
    store::Db db = store::Open();
    std::string id = accounts::loadAccountID(db, argv[1]);
    auto u = accounts::measureAccount(db, id, config::RecordingsDir());
    text::ordered_json out{{"account", argv[1]},
                           {"metrics_bytes", u.metricsBytes},
                           {"alerts_bytes", u.alertsBytes},
                           {"recordings_bytes", u.recordingsBytes},
                           {"used_bytes", u.total()},
                           {"quota_bytes", accounts::accountQuotaBytes(db, id)},
                           {"over_quota", accounts::overQuota(db, id, config::RecordingsDir())}};
    std::printf("%s\n", out.dump(2).c_str());
  } catch (const std::exception& e) {
    std::fprintf(stderr, "error: %s\n", e.what());
    return 1;
  }
}
