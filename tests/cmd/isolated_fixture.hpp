// The host administration commands run in private mount namespaces: /etc is
// an overlay whose changes land in `etc`, /root is a folder of the test and
// /run a tmpfs, so no test ever writes the host's cron, SSH, firewall or
// fail2ban files, nor takes the locks of their writers.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>

#include "core/proc/proc.hpp"
#include "schema_fixture.hpp"
#include "store/store.hpp"
#include "support.hpp"

class HostTest : public ::testing::Test {
 protected:
  // The schema once per suite; each test starts from empty tables.
  static void SetUpTestSuite() {
    database = new testing_support::TestDatabase("isolated");
    testing_support::ApplySchema();
  }
  static void TearDownTestSuite() { delete database; }
  void SetUp() override {
    db = std::make_unique<store::Db>(store::Open());
    for (const char* t : {"audit_log", "panel_cron", "panel_cron_seeded", "ssh_keys", "firewall_ips", "firewall_ports",
                          "ipban_overrides"})
      db->Exec(std::string("DELETE FROM ") + t);
    etc = testing_support::PrepareEtcOverlay(dir.file("etc"));
    std::filesystem::create_directories(dir.file("root"));
    iso.etcOverlay = dir.file("etc");
    iso.binds.push_back({dir.file("root"), "/root"});
    // The writers' locks of the host's files.
    iso.tmpfs.push_back("/run");
  }

  struct Run {
    int exit;
    text::json env;
    std::string err;
  };
  Run run(std::vector<std::string> args, const std::string& input = "") {
    args.push_back("--output=json");
    auto r = testing_support::RunTavrionIsolated(args, iso, input);
    text::json env;
    try {
      env = testing_support::Envelope(r);
    } catch (const std::exception&) {
      ADD_FAILURE() << "no envelope: " << r.out << r.err;
    }
    return {r.exitCode, env, r.err};
  }
  text::json ok(std::vector<std::string> args, const std::string& input = "") {
    Run r = run(args, input);
    EXPECT_EQ(r.exit, 0) << r.env.dump() << r.err;
    if (!r.env.contains("results")) return text::json::array();
    return r.env["results"].begin().value();
  }
  void refused(const std::vector<std::string>& args, const std::string& code, const std::string& key,
               const std::string& msg = "", const std::string& input = "") {
    Run r = run(args, input);
    EXPECT_EQ(r.exit, 1) << args[0] << " " << args[1];
    EXPECT_EQ(r.env["errors"]["code"], code) << r.env.dump();
    EXPECT_EQ(r.env["errors"]["key"], key) << r.env.dump();
    if (!msg.empty()) {
      EXPECT_EQ(r.env["errors"]["msg"], msg);
    }
  }
  std::string text(std::vector<std::string> args) {
    return testing_support::RunTavrionIsolated(args, iso).out;
  }
  int64_t count(const std::string& sql, const store::Params& p = {}) { return db->QueryRow(sql, p)->Int(0); }
  static std::string read(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
  // A program of the test bound over a host program inside the namespace.
  void fakeProgram(const std::string& hostPath, const std::string& script) {
    std::string name = std::filesystem::path(hostPath).filename().string();
    dir.write("bin/" + name, "#!/bin/sh\n" + script);
    std::filesystem::permissions(dir.file("bin/" + name), std::filesystem::perms(0755));
    iso.binds.push_back({dir.file("bin/" + name), hostPath});
  }
  // A new Ed25519 key pair under `name` in the test's folder: its public line.
  std::string newKey(const std::string& name, const std::string& comment = "ann@laptop") {
    std::string f = dir.file(name);
    proc::Spec s;
    s.argv = {"/usr/bin/ssh-keygen", "-t", "ed25519", "-N", "", "-q", "-C", comment, "-f", f};
    EXPECT_TRUE(proc::Run(s).ok());
    std::string line = read(f + ".pub");
    return line.substr(0, line.size() - 1);
  }

  static testing_support::TestDatabase* database;
  std::unique_ptr<store::Db> db;
  testing_support::TempDir dir;
  testing_support::Isolation iso;
  std::string etc;  // where the files the command wrote in /etc appear
};
