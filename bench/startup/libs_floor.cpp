// The floor of the linked libraries: the same static libraries and link
// options as `tavrion`, and no work. Each library is referenced behind a
// test the run never passes, so that the linker keeps what a real use pulls
// in (its tables and their relocations, its constructors), while the run
// itself only prints one line. What `tavrion version` costs beyond this is
// our own code's.
#include <crypt.h>
#include <libssh/libssh.h>
#include <mysql.h>
#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <re2/re2.h>

#include <cstdio>

int main(int argc, char** argv) {
  if (argc > 5) {
    ssh_session s = ssh_new();
    ssh_free(s);
    MYSQL* m = mysql_init(nullptr);
    mysql_close(m);
    SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
    SSL_CTX_free(ctx);
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    EVP_Digest(argv[1], 1, md, &len, EVP_sha256(), nullptr);
    char setting[CRYPT_GENSALT_OUTPUT_SIZE];
    crypt_gensalt_rn("$2b$", 10, nullptr, 0, setting, sizeof setting);
    return RE2::FullMatch(argv[2], argv[3]) ? 2 : 3;
  }
  std::puts("libraries version 0.0.0");
  return 0;
}
