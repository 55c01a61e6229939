// An insert whose duplicate key is the customer's own conflict.
#pragma once

#include <string>
#include <string_view>

#include "store/store.hpp"

namespace portal {

// Runs the insert: a duplicate key becomes "conflict" with `key` and `msg`,
// any other failure "db_error"/"insert_failed".
void insertOrConflict(store::Db& db, std::string_view sql, const store::Params& params, const char* key,
                      const char* msg);

}  // namespace portal
