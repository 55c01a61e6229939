#include <gtest/gtest.h>

#include "sshkeys/sshkeys.hpp"

namespace {
const std::string ed = "ssh-ed25519 AAAAC3NzaC1lZDI1NTE5AAAAIOMqqnkVzrm0SdG6UOoqKLsabgH5C9okWi0dh2l9GKJl";
}

TEST(NormalizeTest, Accepted) {
  struct {
    std::string in, want;
  } cases[] = {
      {ed, ed},
      {ed + " ops@laptop", ed + " ops@laptop"},
      {"  " + ed + " a comment with blanks\r\n", ed + " a comment with blanks"},
      {ed + " " + std::string(100, 'c'), ed + " " + std::string(100, 'c')},
      {"ssh-rsa AAAAB3NzaC1yc2E= x", "ssh-rsa AAAAB3NzaC1yc2E= x"},
      {"sk-ssh-ed25519@openssh.com AAAA", "sk-ssh-ed25519@openssh.com AAAA"},
      {"sk-ecdsa-sha2-nistp256@openssh.com AAAA", "sk-ecdsa-sha2-nistp256@openssh.com AAAA"},
      {"ecdsa-sha2-nistp521 AAAA===", "ecdsa-sha2-nistp521 AAAA==="},
  };
  for (auto& c : cases) EXPECT_EQ(sshkeys::Normalize(c.in), c.want) << c.in;
}

TEST(NormalizeTest, Refused) {
  struct {
    std::string in;
    const char* msg;
  } cases[] = {
      {"", sshkeys::errSingleLine},
      {" \n ", sshkeys::errSingleLine},
      {ed + "\n" + ed, sshkeys::errSingleLine},
      {ed + "\rx", sshkeys::errSingleLine},
      {"restrict " + ed, sshkeys::errNotPlain},
      {"no-pty,command=\"x\" " + ed, sshkeys::errNotPlain},
      {"ssh-dss AAAAB3NzaC1kc3M=", sshkeys::errNotPlain},
      {"ssh-ed25519  AAAA", sshkeys::errNotPlain},
      {"ssh-ed25519\tAAAA", sshkeys::errNotPlain},
      {ed + " " + std::string(101, 'c'), sshkeys::errNotPlain},
      {ed + " tab\there", sshkeys::errNotPlain},
      {"ssh-ed25519 AAAA====", sshkeys::errNotPlain},
      {"SSH-ED25519 AAAA", sshkeys::errNotPlain},
      {"sk-ssh-ed25519@example.com AAAA", sshkeys::errNotPlain},
      {"ssh-ed25519-cert-v01@openssh.com AAAA", sshkeys::errNotPlain},
      {"ssh-ed25519", sshkeys::errNotPlain},
  };
  for (auto& c : cases) {
    try {
      sshkeys::Normalize(c.in);
      ADD_FAILURE() << "accepted: " << c.in;
    } catch (const sshkeys::KeyError& e) {
      EXPECT_STREQ(e.what(), c.msg) << c.in;
    }
  }
}
