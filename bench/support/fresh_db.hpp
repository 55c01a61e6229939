// A database of its own for one benchmark run, migrated by the program.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <string>

#include "core/proc/proc.hpp"
#include "store/store.hpp"

namespace bench {

// Creates `name` afresh, points TAVRION_DB_NAME at it and runs `db migrate`
// with `tavrion`; returns a connection without a database, to drop it later.
inline store::Db FreshDatabase(const std::string& tavrion, const std::string& name) {
  config::Config c = config::Load();
  c.DBName = "";
  store::Db admin = store::Db::Connect(c);
  admin.Simple("DROP DATABASE IF EXISTS `" + name + "`");
  admin.Simple("CREATE DATABASE `" + name + "` CHARACTER SET utf8mb4 COLLATE utf8mb4_unicode_ci");
  ::setenv("TAVRION_DB_NAME", name.c_str(), 1);
  proc::Spec s;
  s.argv = {tavrion, "db", "migrate"};
  if (!proc::Run(s).ok()) {
    std::fprintf(stderr, "db migrate failed\n");
    std::exit(1);
  }
  return admin;
}

}  // namespace bench
