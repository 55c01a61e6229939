// A database of its own for one benchmark run, migrated by the program.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <string>

#include "core/proc/proc.hpp"
#include "store/migrate.hpp"
#include "store/store.hpp"

namespace bench {

// Creates `name` afresh, points TAVRION_DB_NAME at it and applies the
// schema in process (`db migrate` run as root would also rewrite the host's
// cron file); returns a connection without a database, to drop it later.
inline store::Db FreshDatabase(const std::string&, const std::string& name) {
  config::Config c = config::Load();
  c.DBName = "";
  store::Db admin = store::Db::Connect(c);
  admin.Simple("DROP DATABASE IF EXISTS `" + name + "`");
  admin.Simple("CREATE DATABASE `" + name + "` CHARACTER SET utf8mb4 COLLATE utf8mb4_unicode_ci");
  ::setenv("TAVRION_DB_NAME", name.c_str(), 1);
  try {
    store::Db db = store::OpenForMigration();
    store::Migrate(db);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "migrating %s failed: %s\n", name.c_str(), e.what());
    std::exit(1);
  }
  return admin;
}

}  // namespace bench
