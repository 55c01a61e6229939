// Accounts with a second factor and a package, codes at chosen steps, and
// public key lines made from a number.
#pragma once

#include <openssl/evp.h>

#include <chrono>
#include <string>

#include "core/totp/totp.hpp"
#include "portal_fixture.hpp"

class PortalOperatorsTest : public PortalTest {
 protected:
  static constexpr const char* theSecret = "GEZDGNBVGY3TQOJQGEZDGNBVGY3TQOJQ";

  // Two managers and a viewer, each with the second factor on.
  void SetUp() override {
    PortalTest::SetUp();
    addAccount("a1", "acme", "manager", std::string(theSecret));
    addAccount("a2", "beta", "manager", std::string(theSecret));
    addAccount("a3", "look", "viewer", std::string(theSecret));
    token = addSession("a1");
  }
  std::string token;  // acme's

  // The time of a code's step, stepping forward so that every code given is
  // new to the replay guard.
  totp::Clock::time_point nextNow() { return t0 + std::chrono::seconds(30 * ++steps); }
  static std::string codeAt(totp::Clock::time_point t) {
    return totp::code(theSecret, static_cast<uint64_t>(totp::StepAt(t)));
  }
  void setPackage(const std::string& accountId, int maxOperators) {
    std::string id = secret::NewUUID();
    db->Exec("INSERT INTO packages (id, name, max_operators) VALUES (?, ?, ?)", {id, "p" + id.substr(0, 8), maxOperators});
    db->Exec("UPDATE accounts SET package_id = ? WHERE id = ?", {id, accountId});
  }
  // A plain ed25519 key line whose key bytes are all `n`.
  static std::string keyLine(int n, const std::string& comment = "") {
    std::string blob;
    auto put = [&](std::string_view s) {
      uint32_t len = static_cast<uint32_t>(s.size());
      for (int i = 3; i >= 0; --i) blob += static_cast<char>((len >> (8 * i)) & 0xFF);
      blob += s;
    };
    put("ssh-ed25519");
    put(std::string(32, static_cast<char>(n)));
    std::string b64(4 * ((blob.size() + 2) / 3) + 1, '\0');
    int len = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(b64.data()),
                              reinterpret_cast<const unsigned char*>(blob.data()), static_cast<int>(blob.size()));
    b64.resize(static_cast<std::size_t>(len));
    return "ssh-ed25519 " + b64 + (comment.empty() ? "" : " " + comment);
  }
  const totp::Clock::time_point t0 = totp::Clock::time_point(std::chrono::seconds(1700000000));
  int steps = 0;
};
