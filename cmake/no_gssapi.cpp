// The SSH library is built with GSSAPI authentication, which the bastion
// never offers (public key and keyboard-interactive only). Linking the
// Kerberos libraries into every run of the program for a method that is
// never used would cost each start; these stand-ins answer every GSSAPI
// call with a failure instead, so a client that tries the method anyway is
// refused like any other unknown one.
#include <cstdint>

namespace {
constexpr uint32_t gssFailure = 13u << 16;  // GSS_S_FAILURE
}

extern "C" {

void* GSS_C_NT_HOSTBASED_SERVICE = nullptr;
void* GSS_C_NT_USER_NAME = nullptr;

// Only the minor status, the first argument of every call, is written.
#define TAV_GSS_STUB(name)       \
  uint32_t name(uint32_t* minor) { \
    if (minor) *minor = 0;       \
    return gssFailure;           \
  }

// The two calls whose output set libssh reads even after a failure.
uint32_t gss_indicate_mechs(uint32_t* minor, void** set) {
  if (minor) *minor = 0;
  if (set) *set = nullptr;
  return gssFailure;
}
uint32_t gss_create_empty_oid_set(uint32_t* minor, void** set) {
  if (minor) *minor = 0;
  if (set) *set = nullptr;
  return gssFailure;
}

TAV_GSS_STUB(gss_accept_sec_context)
TAV_GSS_STUB(gss_acquire_cred)
TAV_GSS_STUB(gss_add_oid_set_member)
TAV_GSS_STUB(gss_display_name)
TAV_GSS_STUB(gss_display_status)
TAV_GSS_STUB(gss_get_mic)
TAV_GSS_STUB(gss_import_name)
TAV_GSS_STUB(gss_init_sec_context)
TAV_GSS_STUB(gss_inquire_cred)
TAV_GSS_STUB(gss_inquire_cred_by_mech)
TAV_GSS_STUB(gss_release_buffer)
TAV_GSS_STUB(gss_release_cred)
TAV_GSS_STUB(gss_release_name)
TAV_GSS_STUB(gss_release_oid_set)
TAV_GSS_STUB(gss_test_oid_set_member)
TAV_GSS_STUB(gss_verify_mic)
}
