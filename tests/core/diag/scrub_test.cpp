#include <gtest/gtest.h>

#include "core/diag/diag.hpp"

namespace {

TEST(Scrubber, SecretsOfEveryKind) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"Password=hunter2", "Password=[REDACTED]"},
      {"DB_PASS=\"s3cr3t value\"", "DB_PASS=\"[REDACTED]\""},
      // A quoted value goes to its closing quote, an unquoted one to the
      // next blank, whatever it holds.
      {"password = \"correct horse battery staple\" end", "password = \"[REDACTED]\" end"},
      {"secret: 'two words' after", "secret: '[REDACTED]' after"},
      {"{\"password\":\"a b\",\"user\":\"bob\"}", "{\"password\":\"[REDACTED]\",\"user\":\"bob\"}"},
      {"password=\"never closed\nnext line", "password=\"[REDACTED]\nnext line"},
      {"DB_PASSWORD=Abc;Def&Ghi,Jkl next", "DB_PASSWORD=[REDACTED] next"},
      {"token=a}b\tc", "token=[REDACTED]\tc"},
      {"password=\nnext", "password=\nnext"},
      // Bytes that are no UTF-8 are characters like any other.
      {"password=\"a\xff b\"", "password=\"[REDACTED]\""},
      {"token=a\xe9" "b c", "token=[REDACTED] c"},
      {"Cookie: s=1\xff; t=2", "Cookie: [REDACTED]"},
      // The usual names of a password setting.
      {"mysql_pwd=hunter2", "mysql_pwd=[REDACTED]"},
      {"MYSQL_PWD='two words'", "MYSQL_PWD='[REDACTED]'"},
      {"ssh passphrase: \"open sesame\"", "ssh passphrase: \"[REDACTED]\""},
      {"PGPASSWORD=x1 psql", "PGPASSWORD=[REDACTED] psql"},
      // A URL's user information runs to the last "@" before the host.
      {"https://hook:s3c@r3t@hooks.example.net/x", "https://hook:[REDACTED]@hooks.example.net/x"},
      {"ftp://me@home:p:w@files.example.net", "ftp://me@home:[REDACTED]@files.example.net"},
      {"https://hooks.example.net:8443/a@b", "https://hooks.example.net:8443/a@b"},
      {"\"token\": \"abc.def\"", "\"token\": \"[REDACTED]\""},
      {"api_key: k-123", "api_key: [REDACTED]"},
      {"Authorization: Bearer abc.def.ghi", "Authorization: [REDACTED]"},
      {"cookie=sess=1; other=2", "cookie=[REDACTED]"},
      {"X-Hook: token=abc", "X-Hook: token=[REDACTED]"},
      {"curl -H 'x' basic dXNlcjpwYXNzd29yZA==", "curl -H 'x' basic [REDACTED]"},
      {"mysql://app:pa55@db.local/x", "mysql://app:[REDACTED]@db.local/x"},
      {"mysqldump -uroot -ptopsecret db", "mysqldump -uroot -p[REDACTED] db"},
      {"-----BEGIN OPENSSH PRIVATE KEY-----\nAAAA\n-----END OPENSSH PRIVATE KEY-----\nafter",
       "[REDACTED PRIVATE KEY]\nafter"},
      {"x\n-----BEGIN RSA PRIVATE KEY-----\nMIIE\nno end", "x\n[REDACTED PRIVATE KEY]"},
      {"totp " + std::string("JBSWY3DPEHPK3PXPJBSWY3DPEHPK3PXP"), "totp [TOKEN]"},
      {std::string(40, 'a'), std::string(40, 'a')},
      {std::string(39, 'a') + "1", "[TOKEN]"},
  };
  for (bool mask : {false, true}) {
    for (const auto& c : cases) {
      diag::Scrubber sc(mask);
      EXPECT_EQ(sc.Apply(c.in), c.want) << c.in << " mask=" << mask;
    }
  }
}

TEST(Scrubber, AliasesWhenMasking) {
  diag::Scrubber sc(true);
  sc.Add("DOMAIN", {"example.org", "shop.example.org", "ab", "  "});
  EXPECT_EQ(sc.Apply("shop.example.org and example.org"), "DOMAIN#1 and DOMAIN#2");
  EXPECT_EQ(sc.Apply("from 192.0.2.7 to 192.0.2.7, 198.51.100.1; 127.0.0.1 0.0.0.0 1.2.300.4"),
            "from IP#1 to IP#1, IP#2; 127.0.0.1 0.0.0.0 1.2.300.4");
  EXPECT_EQ(sc.Apply("Ann@Mail.test ann@mail.test"), "EMAIL#1 EMAIL#1");
  EXPECT_EQ(sc.Apply("::1 :: 2001:db8::1 2001:DB8::1"), "::1 :: IPV6#1 IPV6#1");
  EXPECT_EQ(sc.Apply("Mar  3 10:00:01 web-7 sshd[12]: hi\n2025-03-03T10:00:01+00:00 web-7 cron: x"),
            "Mar  3 10:00:01 HOST#1 sshd[12]: hi\n2025-03-03T10:00:01+00:00 HOST#1 cron: x");
  diag::Scrubber raw(false);
  raw.Add("DOMAIN", {"example.org"});
  EXPECT_EQ(raw.Apply("example.org 192.0.2.7"), "example.org 192.0.2.7");
}

}  // namespace
