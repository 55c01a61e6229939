#include "portal/insert.hpp"

#include "core/apperror/app_error.hpp"

namespace portal {

void insertOrConflict(store::Db& db, std::string_view sql, const store::Params& params, const char* key,
                      const char* msg) {
  try {
    db.Exec(sql, params);
  } catch (const store::DbError& e) {
    if (store::IsDuplicate(e)) throw AppError("conflict", key, msg);
    throw AppError("db_error", "insert_failed", e.what());
  } catch (const std::exception& e) {
    throw AppError("db_error", "insert_failed", e.what());
  }
}

}  // namespace portal
