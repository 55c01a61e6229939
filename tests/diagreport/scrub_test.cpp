#include <gtest/gtest.h>

#include "diagreport/diag.hpp"

namespace {

struct Case {
  std::string in, want;
};

// Each case scrubs alike with and without masking.
template <std::size_t N>
void expectInEveryMode(const Case (&cases)[N]) {
  for (bool mask : {false, true}) {
    for (const auto& c : cases) {
      diag::Scrubber sc(mask);
      EXPECT_EQ(sc.Apply(c.in), c.want) << c.in << " mask=" << mask;
    }
  }
}

TEST(Scrubber, SecretsOfEveryKind) {
  const Case cases[] = {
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
  expectInEveryMode(cases);
}

// The forms in which the web applications' logs, the programs' outputs and
// the command lines they record carry a secret: each is removed, in every
// mode, and what is not a secret stays.
TEST(Scrubber, SecretsInEveryFormOfALog) {
  const Case cases[] = {
      // The value on the line after its name, after a line feed or a
      // carriage return, around either side of the sign.
      {"password:\nhunter2 next", "password:\n[REDACTED] next"},
      {"password=\rhunter2", "password=\r[REDACTED]"},
      {"password=\r\n\n  hunter2", "password=\r\n\n  [REDACTED]"},
      {"password\n= hunter2", "password\n= [REDACTED]"},
      // A prompt's name takes the next setting's name for its value, and
      // that setting's value goes too.
      {"Enter password:\npassword = \"correct horse\"", "Enter password:\n[REDACTED] = \"[REDACTED]\""},
      {"password:\n  'password' => 'two words',", "password:\n  '[REDACTED]' => '[REDACTED]',"},
      // A URL's password runs to the last "@" whatever it holds.
      {"https://bob:pa?x@host/", "https://bob:[REDACTED]@host/"},
      {"https://bob:pa#x@host/", "https://bob:[REDACTED]@host/"},
      {"ftp://bob:pw?x@host", "ftp://bob:[REDACTED]@host"},
      {"mysql://app:pa/ss@db.local/x", "mysql://app:[REDACTED]@db.local/x"},
      {"{\"dsn\":\"mysql:\\/\\/app:pa55@db\\/x\"}", "{\"dsn\":\"mysql:\\/\\/app:[REDACTED]@db\\/x\"}"},
      {"https://hooks.example.net:8443/users/a@b", "https://hooks.example.net:8443/users/a@b"},
      // PHP's arrays and objects as print_r, var_dump and var_export print them.
      {"  'password' => 'two words',", "  'password' => '[REDACTED]',"},
      {"  [\"password\"]=>\n  string(9) \"two words\"", "  [\"password\"]=>\n  string(9) \"[REDACTED]\""},
      {"    [password] => hunter2", "    [password] => [REDACTED]"},
      {"  [\"password\":protected]=>\n  string(3) \"abc\"", "  [\"password\":protected]=>\n  string(3) \"[REDACTED]\""},
      {"  [\"token\":\"App\\Client\":private]=> string(3) \"abc\"",
       "  [\"token\":\"App\\Client\":private]=> string(3) \"[REDACTED]\""},
      {"    [password:App\\User:private] => hunter2", "    [password:App\\User:private] => [REDACTED]"},
      {"$cfg['password'] = 'x';", "$cfg['password'] = '[REDACTED]';"},
      // The names a secret's setting takes.
      {"{\"secret_key\": \"sk 1\"}", "{\"secret_key\": \"[REDACTED]\"}"},
      {"SECRET_KEY_BASE=abc123", "SECRET_KEY_BASE=[REDACTED]"},
      {"export AWS_SECRET_ACCESS_KEY=wJalr/K7+MDENG", "export AWS_SECRET_ACCESS_KEY=[REDACTED]"},
      {"secretKey: abc, passwordHash := x", "secretKey: [REDACTED] passwordHash := [REDACTED]"},
      {"token: Bearer abcdefgh123 next", "token: [REDACTED] next"},
      // Command lines: the user stays, as in a URL.
      {"curl -s -u bob:pw1 https://x", "curl -s -u bob:[REDACTED] https://x"},
      {"curl --user 'bob:my pw' -U p:q https://x", "curl --user 'bob:[REDACTED]' -U p:[REDACTED] https://x"},
      {"curl --proxy-user=bob:pw -ubob:x https://x", "curl --proxy-user=bob:[REDACTED] -ubob:[REDACTED] https://x"},
      {"sshpass -p pw2 ssh -p 22 host", "sshpass -p [REDACTED] ssh -p 22 host"},
      {"sshpass -v -p 'my pw' ssh host", "sshpass -v -p '[REDACTED]' ssh host"},
      {"mysql -uroot -p'my pw' db", "mysql -uroot -p'[REDACTED]' db"},
      {"runuser -u tavrion-admin -- test -r x; mkdir -p /tmp/x; curl --user-agent=a:b",
       "runuser -u tavrion-admin -- test -r x; mkdir -p /tmp/x; curl --user-agent=a:b"},
      // Keys: PGP's armour, and the end of a key whose BEGIN line was cut
      // off (the base64 lines above its END line go, the log's lines stay).
      {"-----BEGIN PGP PRIVATE KEY BLOCK-----\nVersion: x\n\nlQOYBF\n=ab12\n-----END PGP PRIVATE KEY BLOCK-----\nafter",
       "[REDACTED PRIVATE KEY]\nafter"},
      {"--- admin-php-error.log\nMIIEvQIB+/9x\n  Aw==\r\n\n-----END RSA PRIVATE KEY-----\n[date] PHP Notice: x",
       "--- admin-php-error.log\n[REDACTED PRIVATE KEY]\n[date] PHP Notice: x"},
      {"bXlzZWNyZXQ\n=ab12\n-----END PGP PRIVATE KEY BLOCK-----", "[REDACTED PRIVATE KEY]"},
      {"Tests PASSED: 5; token.json: Permission denied", "Tests PASSED: 5; token.json: Permission denied"},
  };
  expectInEveryMode(cases);
}

// What the neighbours of a panel host log (MariaDB, PHP, the web servers'
// tools, shells): each form's secret goes, in every mode, and what is not a
// secret stays.
TEST(Scrubber, SecretsOfTheNeighboursLogs) {
  const Case cases[] = {
      // MariaDB's statements and its PASSWORD() function.
      {"CREATE USER 'app'@'localhost' IDENTIFIED BY 'v1 pw';", "CREATE USER 'app'@'localhost' IDENTIFIED BY '[REDACTED]';"},
      {"GRANT ALL ON *.* TO 'u'@'%' IDENTIFIED BY PASSWORD '*2470C0C06DEE42FD1618BB99005ADCA2EC9D1E19'",
       "GRANT ALL ON *.* TO 'u'@'%' IDENTIFIED BY PASSWORD '[REDACTED]'"},
      {"alter user u identified with mysql_native_password by \"pw\"",
       "alter user u identified with mysql_native_password by \"[REDACTED]\""},
      {"IDENTIFIED BY 'it''s mine' REQUIRE SSL", "IDENTIFIED BY '[REDACTED]' REQUIRE SSL"},
      {"SET PASSWORD FOR 'u'@'h' = PASSWORD('pw two')", "SET PASSWORD FOR 'u'@'h' = PASSWORD('[REDACTED]')"},
      {"IDENTIFIED VIA ed25519 USING PASSWORD('pw')", "IDENTIFIED VIA ed25519 USING PASSWORD('[REDACTED]')"},
      // Stack frames of connect and login calls: the arguments after the
      // address and the user.
      {"#0 /srv/a.php(12): PDO->__construct('mysql:host=db', 'tavrion', 'v pw', Array)",
       "#0 /srv/a.php(12): PDO->__construct('mysql:host=db', 'tavrion', '[REDACTED]', Array)"},
      {"#1 /srv/b.php(3): mysqli_connect('db', 'app', 'p\\'w)', 'appdb') next",
       "#1 /srv/b.php(3): mysqli_connect('db', 'app', '[REDACTED]', '[REDACTED]') next"},
      {"#2 x.php(9): ftp_login(Object(FTP\\Connection), 'bob', 'pw')",
       "#2 x.php(9): ftp_login(Object(FTP\\Connection), 'bob', '[REDACTED]')"},
      {"#3 x.php(4): Illuminate\\Database\\Connectors\\Connector->createPdoConnection('mysql:host=db;dbname=x', 'app', "
       "'pw', Array)",
       "#3 x.php(4): Illuminate\\Database\\Connectors\\Connector->createPdoConnection('mysql:host=db;dbname=x', 'app', "
       "'[REDACTED]', Array)"},
      {"#4 x.php(9): App\\Cache->get('key', 'default', 'third')", "#4 x.php(9): App\\Cache->get('key', 'default', 'third')"},
      // Command lines that take a password as an argument.
      {"htpasswd -b /etc/nginx/.htpasswd admin 'my pw'", "htpasswd -b /etc/nginx/.htpasswd admin '[REDACTED]'"},
      {"htpasswd -nbB admin pw2 > f", "htpasswd -nbB admin [REDACTED] > f"},
      {"htpasswd -b -C 12 f admin pw3", "htpasswd -b -C 12 f admin [REDACTED]"},
      {"htpasswd -c /etc/nginx/.htpasswd admin", "htpasswd -c /etc/nginx/.htpasswd admin"},
      {"redis-cli -h 127.0.0.1 -p 6379 -a pw4 ping", "redis-cli -h 127.0.0.1 -p 6379 -a [REDACTED] ping"},
      {"redis-cli --pass \"pw 5\" --no-auth-warning", "redis-cli --pass \"[REDACTED]\" --no-auth-warning"},
      {"---> PASS pw6\n<--- 230 Login successful.", "---> PASS [REDACTED]\n<--- 230 Login successful."},
      {"PASS pw7 with blanks", "PASS [REDACTED]"},
      {"FTP command: Client \"::1\", \"PASS pw8\"\r\nnext", "FTP command: Client \"::1\", \"PASS [REDACTED]\r\nnext"},
      // A secret's option with its value after a blank, where the tool takes
      // it so; mysql and psql take --password without one.
      {"tool --db-password pw8 --host db", "tool --db-password [REDACTED] --host db"},
      {"wp core install --admin_password 'pw 9' --url=x", "wp core install --admin_password '[REDACTED]' --url=x"},
      {"keytool -importkeystore -srcstorepass pw10 -deststorepass pw11",
       "keytool -importkeystore -srcstorepass [REDACTED] -deststorepass [REDACTED]"},
      {"docker login --password-stdin --username bob", "docker login --password-stdin --username bob"},
      {"mysql -u root --password appdb", "mysql -u root --password appdb"},
      {"/usr/bin/mysqldump --password --all-databases", "/usr/bin/mysqldump --password --all-databases"},
      {"sudo psql --password -h db app", "sudo psql --password -h db app"},
      {"sudo[9]: root : TTY=pts/0 ; USER=root ; COMMAND=/usr/bin/mysql --password app",
       "sudo[9]: root : TTY=pts/0 ; USER=root ; COMMAND=/usr/bin/mysql --password app"},
      {"mysql -e 'select 1'; tool --token tk1", "mysql -e 'select 1'; tool --token [REDACTED]"},
      // XML and .NET's settings.
      {"<password>pw12</password>", "<password>[REDACTED]</password>"},
      {"<db:Password type=\"x\">pw 13</db:Password>", "<db:Password type=\"x\">[REDACTED]</db:Password>"},
      {"<secret><![CDATA[pw<14>]]></secret>", "<secret>[REDACTED]</secret>"},
      {"<password/> <password></password>", "<password/> <password></password>"},
      {"<add key=\"DbPassword\" value=\"pw15\" />", "<add key=\"DbPassword\" value=\"[REDACTED]\" />"},
      {"<property name='password' value='pw 16'/>", "<property name='password' value='[REDACTED]'/>"},
      {"<add key=\"Theme\" value=\"dark\"/>", "<add key=\"Theme\" value=\"dark\"/>"},
      // A registry's credentials, a framework's key, a VPN's shared key.
      {"{\"auths\":{\"r.example\":{\"auth\":\"dXNlcjpwdzE2\"}}}", "{\"auths\":{\"r.example\":{\"auth\":\"[REDACTED]\"}}}"},
      {"\"auth\": \"pw17\"", "\"auth\": \"[REDACTED]\""},
      {"APP_KEY=base64:Wy0KIGGfbuAh0fBNB2mnysposOBLPzzo/SYkkpXQMk4=", "APP_KEY=[REDACTED]"},
      {"PresharedKey = aB3/dE5+fG7hI9jK1lM3nO5pQ7rS9tU1vW3xY5zA7bC=", "PresharedKey = [REDACTED]"},
      // Base64 with "/" is one token; a path or a URL is not.
      {"key aB3dE5fG7hI9jK1/lM3nO5pQ7rS9tU1vW3xY5zA7bC= used", "key [TOKEN] used"},
      {"/usr/lib/x86_64-linux-gnu/libzip.so.4", "/usr/lib/x86_64-linux-gnu/libzip.so.4"},
      {"https://github.example/Some-Org/Repo2/blob/main/File4", "https://github.example/Some-Org/Repo2/blob/main/File4"},
      {"/var/lib/docker/overlay2/" + std::string(64, 'a') + "1/diff", "/var/lib/docker/overlay2/[TOKEN]/diff"},
      // A quoted value ends at its closing quote, escapes included.
      {"{\"password\":\"s1\\\"s2 tail\"}", "{\"password\":\"[REDACTED]\"}"},
      {"'password' => 'it\\'s mine',", "'password' => '[REDACTED]',"},
      {"password=\"a\\\\\" next", "password=\"[REDACTED]\" next"},
  };
  expectInEveryMode(cases);
}

// Lines of the system journal: the rules whose match runs across lines read
// the text after each line's time, host and program.
TEST(Scrubber, JournalLines) {
  const std::string p = "Dec 17 14:00:00 panelhost tavrion[7]: ", iso = "2025-12-17T14:00:00+0000 panelhost php-fpm[9]: ";
  const Case cases[] = {
      {p + "{\"password\":\n" + p + "\"s3cr3t value\"}", p + "{\"password\":\n" + p + "\"[REDACTED]\"}"},
      {p + "password\n" + p + "= hunter2", p + "password\n" + p + "= [REDACTED]"},
      {iso + "[\"password\"]=>\n" + iso + "  string(9) \"two words\"",
       iso + "[\"password\"]=>\n" + iso + "  string(9) \"[REDACTED]\""},
      {p + "Authorization: Basic\n" + p + "dXNlcjpwYXNzd29yZA==", p + "Authorization: [REDACTED]"},
      // A key whose BEGIN line fell outside the lines asked for.
      {iso + "MIIEvQIBADAN\n" + iso + "AbCd+/==\n" + iso + "-----END PRIVATE KEY-----\n" + iso + "next",
       "[REDACTED PRIVATE KEY]\n" + iso + "next"},
      {p + "loading the key\n" + p + "MIIEvQIBADAN\n" + p + "-----END RSA PRIVATE KEY-----",
       p + "loading the key\n[REDACTED PRIVATE KEY]"},
      {p + "-----BEGIN PRIVATE KEY-----\n" + p + "MIIEvQIBADAN\n" + p + "-----END PRIVATE KEY-----\n" + p + "x",
       p + "[REDACTED PRIVATE KEY]\n" + p + "x"},
  };
  for (const auto& c : cases) EXPECT_EQ(diag::RemoveSecrets(c.in), c.want) << c.in;
}

// A text that is the end of a longer one and starts inside a key: its
// lines up to the key's END line go, whatever they hold.
TEST(Scrubber, TextThatStartsInsideAKey) {
  std::string in = "[x] child 1 said into stderr: \"MIIEvQIB\"\n"
                   "[x] child 1 said into stderr: \"-----END PRIVATE KEY-----\"\nkept";
  EXPECT_EQ(diag::RemoveSecrets(in, true), "[REDACTED PRIVATE KEY]\"\nkept");
  EXPECT_EQ(diag::RemoveSecrets("a\n-----BEGIN PRIVATE KEY-----\nK\n-----END PRIVATE KEY-----\nb", true),
            "a\n[REDACTED PRIVATE KEY]\nb");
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
