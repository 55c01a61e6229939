// The six-digit second-factor check shared by operators, customer accounts
// and account operators, with the brake (5 wrong codes lock the check for
// 15 minutes) and the replay guard (a step is accepted at most once).
#pragma once

#include <string_view>

#include "core/totp/totp.hpp"
#include "store/store.hpp"

namespace auth {

// Returns on acceptance, throws AppError otherwise. `table` is "users",
// "accounts" or "account_operators", fixed by the caller; `now` gives the
// time step (the brake's times are the database's).
void checkTOTPFor(store::Db& db, std::string_view table, std::string_view username, std::string_view code,
                  totp::Clock::time_point now = totp::Clock::now());

inline void checkTOTP(store::Db& db, std::string_view username, std::string_view code,
                      totp::Clock::time_point now = totp::Clock::now()) {
  checkTOTPFor(db, "users", username, code, now);
}

}  // namespace auth
