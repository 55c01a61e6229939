#include "core/openssl/start.hpp"

#include <openssl/conf.h>
#include <openssl/err.h>
#include <openssl/ssl.h>

#include <mutex>

namespace openssl {

void StartWithoutConfig() { OPENSSL_init_ssl(OPENSSL_INIT_NO_LOAD_CONFIG, nullptr); }

void LoadConfig() {
  static std::once_flag once;
  std::call_once(once, [] {
    // From here on no automatic start reads the file a second time; then
    // the file as the automatic start reads it: its default section, a
    // missing file or a failing module ignored.
    OPENSSL_init_ssl(OPENSSL_INIT_NO_LOAD_CONFIG, nullptr);
    OPENSSL_load_builtin_modules();
    CONF_modules_load_file(nullptr, nullptr,
                           CONF_MFLAGS_DEFAULT_SECTION | CONF_MFLAGS_IGNORE_MISSING_FILE |
                               CONF_MFLAGS_IGNORE_RETURN_CODES);
    ERR_clear_error();
  });
}

}  // namespace openssl
