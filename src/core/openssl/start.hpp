// When OpenSSL reads the system's configuration file. Its automatic start
// reads the file on first use, about a millisecond and a half of a
// command's start here; the database client starts OpenSSL on its first
// handle though the database is reached without TLS. So a process that
// only connects to the database starts OpenSSL without the file, and a
// TLS context (whose settings come from the file's system default) is
// made only after `LoadConfig`.
#pragma once

namespace openssl {

// Starts OpenSSL without the configuration file, unless it has started.
void StartWithoutConfig();

// Reads the configuration file once per process, whether OpenSSL started
// with or without it; before every SSL_CTX_new.
void LoadConfig();

}  // namespace openssl
