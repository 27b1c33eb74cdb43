/* libgit2 is built with Kerberos (GSSAPI) authentication for HTTP remotes.
 * The host never talks to a remote, so instead of loading the Kerberos
 * libraries at every start these entry points are defined here, each failing
 * with GSS_S_FAILURE should anything ever reach it. */

typedef unsigned int OM_uint32;
enum { kGssFailure = 13u << 16 }; /* GSS_S_FAILURE */

OM_uint32 gss_delete_sec_context(void) { return kGssFailure; }
OM_uint32 gss_release_buffer(void) { return kGssFailure; }
OM_uint32 gss_release_oid_set(void) { return kGssFailure; }
OM_uint32 gss_release_name(void) { return kGssFailure; }
OM_uint32 gss_init_sec_context(void) { return kGssFailure; }
OM_uint32 gss_indicate_mechs(void) { return kGssFailure; }
OM_uint32 gss_import_name(void) { return kGssFailure; }
OM_uint32 gss_display_status(void) { return kGssFailure; }
void* GSS_C_NT_HOSTBASED_SERVICE = 0;
