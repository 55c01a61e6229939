#include "selfupdate/engine/updateengine.hpp"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <sys/stat.h>
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>
#include <zip.h>

#include <thread>

#include "core/net/stream.hpp"
#include "release_fixture.hpp"
#include "support.hpp"
#include "tls_identity.hpp"

namespace updateengine_test {

using testing_support::TempDir;

using Key = testing_support::ReleaseKey;
using testing_support::errorOf;
using testing_support::makeZip;
using testing_support::ReadFile;

unsigned modeOf(const std::string& p) {
  struct stat st {};
  ::lstat(p.c_str(), &st);
  return st.st_mode & 07777;
}

TEST(Versions, CompareAndPattern) {
  struct Case {
    const char *a, *b;
    int want;
  } cases[] = {{"1.2", "1.2.0", 0}, {"1.2.3.4", "1.2.3", 0}, {"1.10.0", "1.9.9", 1}, {"0.2.0", "0.3.0", -1},
               {"x.1.0", "0.1.0", 0}, {"", "0.0.0", 0}};
  for (const auto& c : cases) EXPECT_EQ(updateengine::compareVersions(c.a, c.b), c.want) << c.a << " " << c.b;
  for (auto ok : {"0.2.0", "10.20.30"}) EXPECT_TRUE(updateengine::validVersion(ok)) << ok;
  for (auto bad : {"1.2", "1.2.3.4", "1..2", "v1.2.3", "1.2.3\n", "1.2.3/../x", ""})
    EXPECT_FALSE(updateengine::validVersion(bad)) << bad;
  updateengine::Info i;
  i.version = "0.3.0";
  i.min_from = "0.2.5";
  EXPECT_EQ(errorOf([&] { updateengine::checkMinFrom(i, "0.2.0"); }),
            "version 0.2.0 cannot update directly to 0.3.0: update to 0.2.5 (or later) first");
  EXPECT_EQ(errorOf([&] { updateengine::checkMinFrom(i, "0.2.5"); }), "");
}

TEST(Latest, DescriptionsTable) {
  const std::string u = "https://r.example/api/release/tavrion/latest";
  struct Case {
    std::string body, error;
  } cases[] = {
      {R"({"success":true,"results":{"version":"0.3.0","date":"2025-03-01","file":"https://r/z.zip","hash":"https://r/z.sha256","changes":{"fixed":["a"]},"extra":1}})",
       ""},
      {R"({"success":false})", u + " reported failure"},
      {"not json", "could not parse response from " + u + ": not a JSON object"},
      {R"({"success":true,"results":{"file":"https://r/z","hash":"https://r/h"}})",
       "could not parse response from " + u + ": the release has no version"},
      // Described as it is; installing it is what refuses it.
      {R"({"success":true,"results":{"version":"0.3.0\n1","file":"https://r/z","hash":"https://r/h"}})", ""},
      {R"({"success":true,"results":{"version":"0.3.0","file":"http://r/z","hash":"https://r/h"}})",
       "could not parse response from " + u + ": the release's addresses must be https:// URLs"},
      {R"({"success":true,"results":{"version":"0.3.0","file":"https://r/z","hash":"https://r/h","changes":{"x":[1]}}})",
       "could not parse response from " + u + ": changes.x is not a list of texts"},
  };
  for (const auto& c : cases) EXPECT_EQ(errorOf([&] { updateengine::ParseLatest(c.body, u); }), c.error) << c.body;
  EXPECT_EQ(updateengine::ParseLatest(cases[4].body, u).version, "0.3.0\n1");
}

TEST(Signature, Table) {
  Key k, other;
  const std::string sha(64, 'a');
  // The product's own first line of the signed message: a signature made
  // under another passes for nothing.
  const std::string context = "example release signature, ed25519, v1\n";
  std::string good = k.sign(updateengine::SignedMessage(context, "example", "0.3.0", sha));
  std::string twoParts = k.sign(updateengine::SignedMessage(context, "example", "1.2", sha));
  std::string byOther = other.sign(updateengine::SignedMessage(context, "example", "0.3.0", sha));
  std::string otherContext =
      k.sign(updateengine::SignedMessage("another release signature, ed25519, v1\n", "example", "0.3.0", sha));
  struct Case {
    std::vector<std::string> keys;
    std::string version, sig, error;
  } cases[] = {
      {{k.pub()}, "0.3.0", good + "\n", ""},
      {{"short", other.pub(), k.pub()}, "0.3.0", good, ""},
      {{k.pub()}, "0.3.0", byOther, "the release signature does not match any trusted key"},
      {{k.pub()}, "0.3.0", otherContext, "the release signature does not match any trusted key"},
      {{}, "0.3.0", good, "the release signature does not match any trusted key"},
      {{k.pub()}, "0.3.1", good, "the release signature does not match any trusted key"},
      {{k.pub()}, "0.3.0", good.substr(0, 84), "the release signature is not a valid ed25519 signature"},
      {{k.pub()}, "0.3.0", "not base64!", "the release signature is not a valid ed25519 signature"},
      {{k.pub()}, "1.2", twoParts, "release version \"1.2\" is not a plain X.Y.Z"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(errorOf([&] { updateengine::Verify(c.keys, "example", c.version, sha, c.sig, context); }), c.error)
        << c.sig;
}

// The updater names itself to the release server as the product says.
TEST(Https, GetSendsTheProductsUserAgent) {
  TempDir t;
  testing_support::TlsIdentity id;
  id.writePEM(t.file("ca.pem"));
  auto l = testing_support::ListenOnLoopback();
  std::string request;
  std::thread server([&] {
    int fd = ::accept4(l.fd, nullptr, nullptr, SOCK_CLOEXEC);
    net::Context ctx{SSL_CTX_new(TLS_server_method())};
    SSL_CTX_use_certificate(ctx.get(), id.cert.get());
    SSL_CTX_use_PrivateKey(ctx.get(), id.key.get());
    try {
      auto s = net::AcceptTLS(ctx.get(), fd, net::after(std::chrono::seconds(30)));
      char buf[4096];
      while (request.find("\r\n\r\n") == std::string::npos)
        request.append(buf, s->read(buf, sizeof buf, net::after(std::chrono::seconds(30))));
      s->writeAll("HTTP/1.1 200 OK\r\nContent-Length: 2\r\nConnection: close\r\n\r\nok",
                  net::after(std::chrono::seconds(30)));
      s->finish();
    } catch (const net::Error& e) {
      request = e.what();
    }
  });
  updateengine::Response r;
  try {
    r = updateengine::HttpsGet("example-updater/2", t.file("ca.pem"))(
        "https://localhost:" + std::to_string(l.port()) + "/latest", std::chrono::seconds(30), 100);
  } catch (const updateengine::Error& e) {
    ADD_FAILURE() << e.what();
  }
  server.join();
  ::close(l.fd);
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "ok");
  EXPECT_NE(request.find("\r\nUser-Agent: example-updater/2\r\n"), std::string::npos) << request;
}

TEST(Zip, EntriesStayInside) {
  struct Case {
    const char *in, *out;
  } cases[] = {{"../../etc/passwd", "etc/passwd"}, {"/abs/x", "abs/x"}, {"a/./b/../c", "a/c"}, {"..", ""},
               {"webapp/", "webapp"}};
  for (const auto& c : cases) EXPECT_EQ(updateengine::cleanEntryPath(c.in), c.out) << c.in;
  TempDir t;
  std::string zip = makeZip({{"../../etc/passwd", "evil", 0}, {"d/", "", 0}, {"d/run", "#!", 0750}});
  updateengine::extractZip(zip, t.file("out"));
  EXPECT_EQ(ReadFile(t.file("out/etc/passwd")), "evil");
  EXPECT_EQ(modeOf(t.file("out/etc/passwd")), 0644u);
  EXPECT_EQ(modeOf(t.file("out/d/run")), 0750u);
  EXPECT_NE(errorOf([&] { updateengine::extractZip("not a zip", t.file("out2")); }), "");
}

TEST(Download, SizeCapExactAndOneOver) {
  std::size_t size = 0;
  updateengine::Get get = [&](const std::string&, std::chrono::seconds, std::size_t) {
    return updateengine::Response{200, std::string(size, 'x')};
  };
  size = 4 << 20;
  EXPECT_EQ(updateengine::download(get, "https://r/z", 4 << 20).size(), std::size_t{4} << 20);
  size++;
  EXPECT_EQ(errorOf([&] { updateengine::download(get, "https://r/z", 4 << 20); }),
            "https://r/z is larger than 4 MB: refusing to read it");
  get = [](const std::string&, std::chrono::seconds, std::size_t) { return updateengine::Response{404, ""}; };
  EXPECT_EQ(errorOf([&] { updateengine::download(get, "https://r/z"); }), "https://r/z returned HTTP 404");
  // A failure to get an answer names the address too, and the limit is the
  // caller's.
  std::chrono::seconds limit{0};
  get = [&](const std::string&, std::chrono::seconds l, std::size_t) -> updateengine::Response {
    limit = l;
    throw updateengine::Error("read: time limit reached");
  };
  EXPECT_EQ(errorOf([&] { updateengine::download(get, "https://r/z", 10, std::chrono::seconds(7)); }),
            "https://r/z: read: time limit reached");
  EXPECT_EQ(limit, std::chrono::seconds(7));
  errorOf([&] { updateengine::download(get, "https://r/z"); });
  EXPECT_EQ(limit, std::chrono::seconds(180));
}

}  // namespace updateengine_test
