// A test certificate and its key written as the PEM files the front loads.
#pragma once

#include <openssl/pem.h>

#include <string>

#include "fake_panel.hpp"
#include "support.hpp"

namespace standin_test {

// Writes `cert.pem` and `key.pem` into `dir`.
inline void writeIdentity(const testing_support::TempDir& dir, const fakepanel::Identity& id) {
  dir.write("cert.pem", id.pem());
  BIO* bio = BIO_new(BIO_s_mem());
  PEM_write_bio_PrivateKey(bio, id.key.get(), nullptr, nullptr, 0, nullptr, nullptr);
  char* data = nullptr;
  long n = BIO_get_mem_data(bio, &data);
  dir.write("key.pem", std::string(data, static_cast<std::size_t>(n)));
  BIO_free(bio);
}

}  // namespace standin_test
