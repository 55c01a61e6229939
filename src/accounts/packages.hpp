// Packages: the plans customer accounts receive, each a name and three
// limits (0 = no limit). A limit is read where it is enforced, so a change
// applies at once to every account of the package.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "auth/caller.hpp"
#include "store/store.hpp"

namespace accounts {

inline constexpr const char* defaultPackage = "default";
inline constexpr int64_t maxServersLimit = 100000, diskMBLimit = 100000000, maxOperatorsLimit = 100000;

struct Limits {
  int64_t maxServers = 0;
  int64_t diskMB = 0;
  int64_t maxOperators = 0;
};

struct Package {
  std::string id;
  std::string name;
  Limits limits;
  std::optional<store::Time> createdAt;
  int64_t accounts = 0;  // how many accounts are in it
};

// The range check of the three limits, in this order; "invalid_limit".
void checkPackageLimits(const Limits& l);

// "validation_error" for an empty name or one outside `packageNameRe`.
void checkPackageName(const std::string& name);

// Inserts a package with a new id; "package_already_exists" on a taken name.
Package createPackage(store::Db& db, const auth::Caller& caller, const std::string& name, const Limits& l);

// Deletes a package that no account is in (never `default`): the test and
// the deletion are one statement, so an account put in the package
// meanwhile keeps it.
void deletePackage(store::Db& db, const auth::Caller& caller, const std::string& name);

// Every package by name, with how many accounts are in it.
std::vector<Package> listPackages(store::Db& db);

// Replaces the limits that are given and keeps the others.
Package setPackageLimits(store::Db& db, const auth::Caller& caller, const std::string& name,
                         std::optional<int64_t> maxServers, std::optional<int64_t> diskMB,
                         std::optional<int64_t> maxOperators);

}  // namespace accounts
