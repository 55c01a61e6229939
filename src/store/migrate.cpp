#include "store/migrate.hpp"

#include "schema/schema.hpp"

namespace store {

namespace {
Params bind(const std::vector<dbmigrate::Conn::Value>& args) {
  Params p;
  p.reserve(args.size());
  for (const auto& a : args) {
    if (const auto* i = std::get_if<int64_t>(&a)) p.emplace_back(static_cast<long long>(*i));
    else p.emplace_back(std::get<std::string>(a));
  }
  return p;
}
}  // namespace

void MigrationConn::Exec(std::string_view sql, const std::vector<Value>& args) { db_.Exec(sql, bind(args)); }

std::vector<std::optional<std::string>> MigrationConn::Column(std::string_view sql, const std::vector<Value>& args) {
  std::vector<std::optional<std::string>> out;
  for (const Row& r : db_.Query(sql, bind(args))) out.push_back(r.OptStr(0));
  return out;
}

void MigrationConn::ExecScript(std::string_view sql) { db_.ExecScript(sql); }

void Migrate(Db& db) {
  auto list = dbmigrate::Load(schema::Files(), "migrations");
  MigrationConn conn(db);
  dbmigrate::Apply(conn, MigrateLock, list);
}

}  // namespace store
