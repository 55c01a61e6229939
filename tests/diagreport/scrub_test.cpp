#include <gtest/gtest.h>
#include <time.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <sstream>

#include "diagreport/diag.hpp"
#include "support.hpp"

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
      // A command line in a JSON string (the journal's _CMDLINE) begins
      // after the string's quote.
      {"{\"_EXE\":\"/usr/bin/sudo\",\"_CMDLINE\":\"sudo mysql -u root --password app\",\"_PID\":\"8\"}",
       "{\"_EXE\":\"/usr/bin/sudo\",\"_CMDLINE\":\"sudo mysql -u root --password app\",\"_PID\":\"8\"}"},
      {"{\"_CMDLINE\":\"tool --token tk2\"}", "{\"_CMDLINE\":\"tool --token [REDACTED]"},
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

// A secret's name and its value, however the text that holds them is
// quoted and escaped: a JSON text inside a JSON string (as Monolog's
// context and the container runtimes' JSON logs hold one), one inside that,
// a call that takes the name and then the value. The value goes to its own
// closing quote; what follows it stays.
TEST(Scrubber, ANameBesideItsValueAtAnyDepth) {
  const Case cases[] = {
      {R"({"body":"{\"username\":\"bob\",\"password\":\"X1\"}"})",
       R"({"body":"{\"username\":\"bob\",\"password\":\"[REDACTED]\"}"})"},
      {R"({"log":"{\"api_key\":\"X2\"}\n","stream":"stdout"})", R"({"log":"{\"api_key\":\"[REDACTED]\"}\n","stream":"stdout"})"},
      // Two levels down, with a quote of the value escaped at its own depth
      // and a backslash escaped before the closing quote.
      {R"({"log":"{\"body\":\"{\\\"password\\\":\\\"X3\\\\\\\"X4\\\"}\"}"})",
       R"({"log":"{\"body\":\"{\\\"password\\\":\\\"[REDACTED]\\\"}\"}"})"},
      {R"({"log":"{\"token\":\"X5\\\\\",\"user\":\"bob\"}"})", R"({"log":"{\"token\":\"[REDACTED]\",\"user\":\"bob\"}"})"},
      // A string around the value that closes first ends the value too.
      {R"({"log":"password=\"X6"} next)", R"({"log":"password=\"[REDACTED]"} next)"},
      {R"(msg="login {\"password\": \"X7 X8\"} failed")", R"(msg="login {\"password\": \"[REDACTED]\"} failed")"},
      // Line breaks written as escapes around the sign: a prompt's name
      // takes the next setting's name for its value, and that setting's
      // value goes too, as on lines of their own.
      {R"({"log":"Enter password:\n'password' => 'X15'\n"})", R"({"log":"Enter password:\n'[REDACTED]' => '[REDACTED]'\n"})"},
      {R"({"log":"[\"password\"]=>\n  string(3) \"X16\"\n"})",
       R"({"log":"[\"password\"]=>\n  string(3) \"[REDACTED]\"\n"})"},
      {"define('DB_PASSWORD', 'X9');", "define('DB_PASSWORD', '[REDACTED]');"},
      {"#0 /var/www/wp-config.php(30): define('DB_PASSWORD', \"X10\")",
       "#0 /var/www/wp-config.php(30): define('DB_PASSWORD', \"[REDACTED]\")"},
      {"INSERT INTO settings (name, value) VALUES ('smtp_password', 'X11'), ('site_title', 'My Panel')",
       "INSERT INTO settings (name, value) VALUES ('smtp_password', '[REDACTED]'), ('site_title', 'My Panel')"},
      // What only looks like a secret's setting stays.
      {"array_key_exists('password', $input)", "array_key_exists('password', $input)"},
      {R"({"fields":["password","email"]})", R"({"fields":["password","email"]})"},
      {"COMMAND=/usr/bin/ls ; PWD=/root ; OLDPWD=/srv", "COMMAND=/usr/bin/ls ; PWD=/root ; OLDPWD=/srv"},
      {"Access denied for user 'app'@'localhost' (using password: YES)",
       "Access denied for user 'app'@'localhost' (using password: YES)"},
      {"[auth_basic:error] [pid 1301] AH01617: user alice: authentication failure",
       "[auth_basic:error] [pid 1301] AH01617: user alice: authentication failure"},
      {"MYSQL_PWD=X12 DB_PWD=X13", "MYSQL_PWD=[REDACTED] DB_PWD=[REDACTED]"},
  };
  expectInEveryMode(cases);
  // The same lines as the journal gives them, each after its prefix.
  const std::string p = "2025-12-17T14:00:00+0000 panelhost dockerd[812]: ";
  EXPECT_EQ(diag::RemoveSecrets(p + R"({"log":"{\"api_key\":\"X2\"}\n"})"), p + R"({"log":"{\"api_key\":\"[REDACTED]\"}\n"})");
  EXPECT_EQ(diag::RemoveSecrets(p + "{\\\"password\\\":\n" + p + "\\\"X14\\\"}"), p + "{\\\"password\\\":\n" + p + "\\\"[REDACTED]\\\"}");
}

// The forms in which a tool puts the value away from its name: each
// tool's own rule.
TEST(Scrubber, FormsOfTheToolsOwn) {
  const Case cases[] = {
      // A URL without a user.
      {"connecting to redis://:X1@cache.internal:6379/0", "connecting to redis://:[REDACTED]@cache.internal:6379/0"},
      // Redis: its AUTH as typed at the prompt, kept in the history and
      // printed by MONITOR; its settings, in the file and through CONFIG SET.
      {"127.0.0.1:6379> AUTH X2\nOK", "127.0.0.1:6379> AUTH [REDACTED]\nOK"},
      {"AUTH default X3", "AUTH [REDACTED]"},
      {"1765980010.123456 [0 127.0.0.1:52124] \"AUTH\" \"X4\"", "1765980010.123456 [0 127.0.0.1:52124] \"AUTH\" \"[REDACTED]\""},
      {"1765980010.223456 [0 127.0.0.1:52124] \"auth\" \"default\" \"X5\"",
       "1765980010.223456 [0 127.0.0.1:52124] \"auth\" \"[REDACTED]\""},
      {"requirepass X6\nmasterauth \"X7 X8\"", "requirepass [REDACTED]\nmasterauth \"[REDACTED]\""},
      {"CONFIG SET masterauth X9", "CONFIG SET masterauth [REDACTED]"},
      {"\"config\" \"set\" \"requirepass\" \"X10\"", "\"config\" \"set\" \"requirepass\" \"[REDACTED]\""},
      {"#0 /srv/app/Cache.php(21): Redis->auth('X11')", "#0 /srv/app/Cache.php(21): Redis->auth('[REDACTED]')"},
      {"$redis->auth(['default', 'X12']);", "$redis->auth(['[REDACTED]', '[REDACTED]']);"},
      {"SMTP AUTH failed for bob", "SMTP AUTH failed for bob"},
      // XML whose key names the secret and whose content is its value.
      {"<entry key=\"password\">X13</entry><entry key=\"user\">app</entry>",
       "<entry key=\"password\">[REDACTED]</entry><entry key=\"user\">app</entry>"},
      {"<add key=\"password\" value=\"X14\"/> then text", "<add key=\"password\" value=\"[REDACTED]\"/> then text"},
      // The tools' values in a JSON string (a container's log of a
      // script), quoted as deep as it stands: each to its own end.
      {"{\"log\":\"mysql -p\\\"Y1 Y2\\\" db\\n\",\"stream\":\"stderr\"}",
       "{\"log\":\"mysql -p\\\"[REDACTED]\\\" db\\n\",\"stream\":\"stderr\"}"},
      {"{\"log\":\"curl -u \\\"bob:Y3 Y4\\\" https://x\"}", "{\"log\":\"curl -u \\\"bob:[REDACTED]\\\" https://x\"}"},
      {"{\"log\":\"tool --password \\\"Y5 Y6\\\" --host db\"}", "{\"log\":\"tool --password \\\"[REDACTED]\\\" --host db\"}"},
      {"{\"log\":\"AUTH \\\"Y7 Y8\\\"\",\"stream\":\"stdout\"}", "{\"log\":\"AUTH [REDACTED]\",\"stream\":\"stdout\"}"},
      {"{\"q\":\"CREATE USER app IDENTIFIED BY \\\"Y9 Y10\\\";\"}", "{\"q\":\"CREATE USER app IDENTIFIED BY \\\"[REDACTED]\\\";\"}"},
      {"{\"log\":\"tool -p\\\"Y11\"}", "{\"log\":\"tool -p\\\"[REDACTED]\"}"},
      {"{\"q\":\"SET PASSWORD FOR 'app'@'%' = PASSWORD(\\\"a\\\"\\\"Y15\\\");\"}", "{\"q\":\"SET PASSWORD FOR 'app'@'%' = PASSWORD(\\\"[REDACTED]\\\");\"}"},
      {"{\"MESSAGE\":\"1765980010.1 [0 127.0.0.1:52124] \\\"AUTH\\\" \\\"bob\\\" \\\"Y16 \\\\\\\"Y17\\\"\",\"_PID\":\"912\"}",
       "{\"MESSAGE\":\"1765980010.1 [0 127.0.0.1:52124] \\\"AUTH\\\" \\\"[REDACTED]\\\"\",\"_PID\":\"912\"}"},
      {"{\"body\":\"\\\"config\\\" \\\"set\\\" \\\"masterauth\\\" \\\"Y18 Y19\\\"\"}",
       "{\"body\":\"\\\"config\\\" \\\"set\\\" \\\"masterauth\\\" \\\"[REDACTED]\\\"\"}"},
      {"{\"log\":\"#0 /srv/x.php(3): mysqli_connect(\\\"db\\\", \\\"app\\\", \\\"Y20, Y21\\\", \\\"appdb\\\")\"}",
       "{\"log\":\"#0 /srv/x.php(3): mysqli_connect(\\\"db\\\", \\\"app\\\", \\\"[REDACTED]\\\", \\\"[REDACTED]\\\")\"}"},
      // (htpasswd's argument is a word: it runs on to the next blank.)
      {"{\"MESSAGE\":\"htpasswd -b f admin 'Y22\\\\'Y23 Y24'\",\"_PID\":\"1\"}",
       "{\"MESSAGE\":\"htpasswd -b f admin '[REDACTED]"},
      {"{\"body\":\"GET ftp:\\\\/\\\\/svc:Y14@db.example/x\"}", "{\"body\":\"GET ftp:\\\\/\\\\/svc:[REDACTED]@db.example/x\"}"},
      {"{\"msg\":\"<entry key=\\\"db.password\\\">X19</entry> <add key=\\\"DbPassword\\\" value=\\\"X20\\\"/>\"}",
       "{\"msg\":\"<entry key=\\\"db.password\\\">[REDACTED]</entry> <add key=\\\"DbPassword\\\" value=\\\"[REDACTED]\\\"/>\"}"},
      // smbclient's user%password; a bare user stays.
      {"smbclient //fs01/backup -U alice%X15 -c ls", "smbclient //fs01/backup -U alice%[REDACTED] -c ls"},
      {"smbclient //fs01/backup --user='alice%X16 X17' -c ls", "smbclient //fs01/backup --user='alice%[REDACTED]' -c ls"},
      {"psql -U postgres -h db; systemctl start getty@tty1 -u %i", "psql -U postgres -h db; systemctl start getty@tty1 -u %i"},
      // A signed link's signature; the rest of the link stays.
      {"GET /b.zip?sv=2022-11-02&sr=b&sig=X18%2Bab%3D&se=2025-12-18 HTTP/1.1",
       "GET /b.zip?sv=2022-11-02&sr=b&sig=[REDACTED]&se=2025-12-18 HTTP/1.1"},
      {"killed by sig=15", "killed by sig=15"},
      // A registry's password after the container tools' -p.
      {"docker login -u ci -p X19 registry.example.net", "docker login -u ci -p [REDACTED] registry.example.net"},
      // Options that take no secret.
      {"redis-cli -a X20 --no-auth-warning ping", "redis-cli -a [REDACTED] --no-auth-warning ping"},
      {"tool --password-file /run/secrets/db --password-stdin -u bob",
       "tool --password-file /run/secrets/db --password-stdin -u bob"},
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
      // A header's value is the rest of its line, when a name on the line
      // before took the header's name for its own value too.
      {p + "pwd:\n" + p + "Cookie: a=b; Y12 Y13", p + "pwd:\n" + p + "[REDACTED] [REDACTED]"},
      {p + "pwd:\n" + p + "ini_set(\"mysql.default_password\", \"Y25 Y26\");",
       p + "pwd:\n" + p + "[REDACTED] \"[REDACTED]\");"},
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

// The processor time this thread spends in f: another process's load on
// the machine does not count.
double cpuSeconds(const std::function<void()>& f) {
  timespec a{}, b{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &a);
  f();
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &b);
  return static_cast<double>(b.tv_sec - a.tv_sec) + static_cast<double>(b.tv_nsec - a.tv_nsec) / 1e9;
}

std::string repeated(const std::string& unit, std::size_t size) {
  std::string s;
  while (s.size() < size) s += unit;
  s.resize(size);
  return s;
}

// Scrubbing is linear in its input, whatever a line holds: one line of
// 1 MiB made of any one rule's form over and over costs about what 1 MiB of
// prose costs, never the square of its length (a match that read the line
// back to its start made `--password x ` repeated over 128 KiB cost 7.8 s).
// This machine has no processor counters to count instructions with, so
// the bound is on this thread's processor time against a plain text of the
// same size scrubbed in the same run, with room for a loaded machine; a
// form is tried at 64 KiB first, so that a quadratic one fails in a second
// instead of minutes.
TEST(Scrubber, LinearInItsInput) {
  struct Shape {
    const char* what;
    std::string head, unit;  // the text: head, then unit over and over
  } shapes[] = {
      {"an option and its value", "", "--password x "},
      {"options after a client that prompts", "mysql ", "--password x "},
      {"options after variables set for a command", repeated("A=b ", 1 << 13), "--password x "},
      {"options after separators", "", "; --password x"},
      {"journal prefixes cut by separators", "", "2025-01-01Tx;--password y "},
      {"a setting", "", "password=x "},
      {"settings on lines of their own", "", "password:\n"},
      {"settings whose line breaks are escapes", "", "password:\\n"},
      {"values at alternating depths", "password:\\n\\\"", "password:\\n\\\\\\\""},
      {"a JSON text in a JSON string", "", "{\\\"password\\\":\\\"x\\\"}"},
      {"an unclosed quote at depth", "", "password=\\\"" + std::string(64, 'a') + "\n"},
      {"a call's name and value", "", "define('DB_PASSWORD', 'x'); "},
      {"a URL's password", "", "https://a:b@h "},
      {"a URL without its @", "", "://a:"},
      {"a command line's user", "", "-u a:b -U a%b "},
      {"mysql's -p", "", "-px "},
      {"sshpass", "", "sshpass -p x "},
      {"a registry's login", "", "docker login -p x "},
      {"htpasswd", "", "htpasswd -b f u p "},
      {"redis-cli", "", "redis-cli -a x "},
      {"Redis' AUTH", "", "AUTH x\n"},
      {"MONITOR's AUTH", "\"AUTH\"", " \"x\""},
      {"Redis' settings", "", "requirepass x "},
      {"an authentication call", "", "Redis->auth('x') "},
      {"a PHP frame", "", "#0 a.php(1): PDO->__construct('a', 'b', 'c') "},
      {"a PHP frame in a JSON string", "", "#0 a.php(1): PDO->__construct(\\\"a\\\", \\\"b\\\", \\\"c\\\") "},
      {"backslashes in a frame", "#0 a.php(1): PDO->__construct(", "\\\\"},
      {"SQL", "", "IDENTIFIED BY 'x' PASSWORD('y') "},
      {"XML", "", "<password>x</password><add key=\"password\" value=\"x\"/><entry key=\"password\">x</entry>"},
      {"a header", "", "Authorization: x "},
      {"headers on lines of their own", "", "Cookie: a=b\n"},
      {"a tool's value in a JSON string", "", "{\"log\":\"mysql -p\\\"x y\\\" db\"} "},
      {"a tool's unclosed value at depth", "", "-p\\\"" + std::string(64, 'a') + "\n"},
      {"commands in JSON strings", "", "\"_CMDLINE\":\"sudo mysql --password x\","},
      {"AUTH in a JSON string", "", "{\"log\":\"AUTH \\\"x y\\\"\"}\n"},
      {"a scheme's credentials", "", "bearer abcdefghij "},
      {"a signature", "", "?sig=x&"},
      {"keys' BEGIN lines", "", "-----BEGIN PRIVATE KEY-----\n"},
      {"keys' END lines", "", "AAAA\n-----END PRIVATE KEY-----\n"},
      {"a token", "", "a"},
  };
  for (std::size_t size : {std::size_t{1} << 16, std::size_t{1} << 20}) {
    const std::string prose = repeated("the quick brown fox jumps over the lazy dog ", size);
    double plain = 1e9;
    for (int i = 0; i < 3; ++i) plain = std::min(plain, cpuSeconds([&] { diag::RemoveSecrets(prose); }));
    const double bound = 50 * plain + 0.05;
    for (const auto& shape : shapes) {
      std::string text = shape.head + repeated(shape.unit, size - std::min(size, shape.head.size()));
      double took = cpuSeconds([&] { diag::RemoveSecrets(text); });
      if (took > bound) took = std::min(took, cpuSeconds([&] { diag::RemoveSecrets(text); }));  // once more
      EXPECT_LE(took, bound) << shape.what << ", " << size << " bytes: " << took << " s against " << plain
                             << " s for prose";
    }
    if (HasFailure()) break;
  }
}

// Lines in the forms a panel host's programs write them (the journal's
// short, export and JSON forms, the container runtimes' JSON logs, Monolog,
// PHP-FPM and PHP's error log, MariaDB's general and error logs, nginx's and
// Apache's logs, a shell's history, Redis' settings, MONITOR and prompt),
// taken from the programs' own output where they run here (MariaDB's
// general and error logs, nginx's access and error logs, and the journal's
// forms as journalctl writes a journal of a namespace of its own, whose
// lines, sent with logger and systemd-cat, and whose senders' fields are
// the other programs') and written after them otherwise. Every word of a secret holds "QX", and no other word
// does: no such word may reach the report, and every other word of the
// corpus comes out as it went in, in its order (what a rule removes beyond
// the secret is a false positive).
TEST(Scrubber, CorpusOfAPanelHostsLogs) {
  const std::string dir = testing_support::SourceDir() + "/tests/diagreport/corpus";
  std::size_t files = 0, words = 0, secrets = 0;
  for (const auto& entry : std::filesystem::directory_iterator(dir)) {
    std::ifstream in(entry.path(), std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    const std::string text = ss.str(), name = entry.path().filename().string();
    ++files;
    const std::string out = diag::RemoveSecrets(text);
    for (bool mask : {false, true}) {
      diag::Scrubber sc(mask);
      std::string applied = sc.Apply(text);
      for (std::size_t at = applied.find("QX"); at != std::string::npos; at = applied.find("QX", at + 1))
        ADD_FAILURE() << name << (mask ? " masked" : " raw") << " kept a secret: "
                      << applied.substr(applied.rfind('\n', at) + 1, applied.find('\n', at) - applied.rfind('\n', at) - 1);
    }
    std::istringstream split(text);
    std::size_t from = 0;
    for (std::string word; split >> word;) {
      if (word.find("QX") != std::string::npos) {
        ++secrets;
        continue;
      }
      ++words;
      std::size_t at = out.find(word, from);
      if (at == std::string::npos) {
        std::size_t start = out.rfind('\n', from == 0 ? 0 : from - 1);
        start = start == std::string::npos ? 0 : start + 1;
        ADD_FAILURE() << name << ": \"" << word << "\" was removed, and it is no secret; the report's line: "
                      << out.substr(start, out.find('\n', from) - start);
        continue;
      }
      from = at + word.size();
    }
  }
  EXPECT_GE(files, 10u);
  EXPECT_GT(secrets, 0u);
  std::cout << files << " files, " << words << " words kept, " << secrets << " secret words removed\n";
}

}  // namespace

