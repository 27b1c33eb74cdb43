/* libgit2 is built with an SSH transport over libssh2, and linking libssh2
 * brings most of libcrypto with it: some 19,000 relocations the loader applies
 * at every start of the host. The host never talks to a remote, so the
 * entry points libgit2 references are defined here instead. Setting up and
 * tearing down succeed, with nothing to do, so that git_libgit2_init() works;
 * everything that would open a session or a connection fails: no session is
 * ever made, and should anything ever reach the rest, it fails as well. */

#include <libssh2.h>
#include <stddef.h>
#include <sys/types.h>

/* Each stub ignores what it is given. */
#pragma GCC diagnostic ignored "-Wunused-parameter"

enum { kNoSsh = LIBSSH2_ERROR_METHOD_NOT_SUPPORTED };
static const char kNoSshText[] = "SSH is not available in this program";

int libssh2_init(int flags) { return 0; }

void libssh2_exit(void) {}

LIBSSH2_SESSION* libssh2_session_init_ex(LIBSSH2_ALLOC_FUNC((*my_alloc)), LIBSSH2_FREE_FUNC((*my_free)),
                                         LIBSSH2_REALLOC_FUNC((*my_realloc)), void* abstract) {
  return NULL;
}

void** libssh2_session_abstract(LIBSSH2_SESSION* session) { return NULL; }

int libssh2_session_handshake(LIBSSH2_SESSION* session, libssh2_socket_t sock) { return kNoSsh; }

int libssh2_session_disconnect_ex(LIBSSH2_SESSION* session, int reason, const char* description,
                                  const char* lang) {
  return kNoSsh;
}

int libssh2_session_free(LIBSSH2_SESSION* session) { return kNoSsh; }

const char* libssh2_session_hostkey(LIBSSH2_SESSION* session, size_t* len, int* type) {
  if (len != NULL) *len = 0;
  if (type != NULL) *type = LIBSSH2_HOSTKEY_TYPE_UNKNOWN;
  return NULL;
}

const char* libssh2_hostkey_hash(LIBSSH2_SESSION* session, int hash_type) { return NULL; }

/* A caller asking for its own copy (want_buf) would free it: it gets none. */
int libssh2_session_last_error(LIBSSH2_SESSION* session, char** errmsg, int* errmsg_len, int want_buf) {
  if (errmsg != NULL) *errmsg = want_buf ? NULL : (char*)kNoSshText;
  if (errmsg_len != NULL) *errmsg_len = want_buf ? 0 : (int)(sizeof kNoSshText - 1);
  return kNoSsh;
}

int libssh2_session_method_pref(LIBSSH2_SESSION* session, int method_type, const char* prefs) { return kNoSsh; }

void libssh2_session_set_blocking(LIBSSH2_SESSION* session, int blocking) {}

LIBSSH2_CHANNEL* libssh2_channel_open_ex(LIBSSH2_SESSION* session, const char* channel_type,
                                         unsigned int channel_type_len, unsigned int window_size,
                                         unsigned int packet_size, const char* message,
                                         unsigned int message_len) {
  return NULL;
}

int libssh2_channel_process_startup(LIBSSH2_CHANNEL* channel, const char* request, unsigned int request_len,
                                    const char* message, unsigned int message_len) {
  return kNoSsh;
}

ssize_t libssh2_channel_read_ex(LIBSSH2_CHANNEL* channel, int stream_id, char* buf, size_t buflen) {
  return kNoSsh;
}

ssize_t libssh2_channel_write_ex(LIBSSH2_CHANNEL* channel, int stream_id, const char* buf, size_t buflen) {
  return kNoSsh;
}

void libssh2_channel_set_blocking(LIBSSH2_CHANNEL* channel, int blocking) {}

int libssh2_channel_close(LIBSSH2_CHANNEL* channel) { return kNoSsh; }

int libssh2_channel_free(LIBSSH2_CHANNEL* channel) { return kNoSsh; }

LIBSSH2_KNOWNHOSTS* libssh2_knownhost_init(LIBSSH2_SESSION* session) { return NULL; }

int libssh2_knownhost_readfile(LIBSSH2_KNOWNHOSTS* hosts, const char* filename, int type) { return kNoSsh; }

/* This one reports a failed check with its own value, not an error code. */
int libssh2_knownhost_checkp(LIBSSH2_KNOWNHOSTS* hosts, const char* host, int port, const char* key,
                             size_t keylen, int typemask, struct libssh2_knownhost** knownhost) {
  if (knownhost != NULL) *knownhost = NULL;
  return LIBSSH2_KNOWNHOST_CHECK_FAILURE;
}

void libssh2_knownhost_free(LIBSSH2_KNOWNHOSTS* hosts) {}

LIBSSH2_AGENT* libssh2_agent_init(LIBSSH2_SESSION* session) { return NULL; }

int libssh2_agent_connect(LIBSSH2_AGENT* agent) { return kNoSsh; }

int libssh2_agent_list_identities(LIBSSH2_AGENT* agent) { return kNoSsh; }

int libssh2_agent_get_identity(LIBSSH2_AGENT* agent, struct libssh2_agent_publickey** store,
                               struct libssh2_agent_publickey* prev) {
  if (store != NULL) *store = NULL;
  return kNoSsh;
}

int libssh2_agent_userauth(LIBSSH2_AGENT* agent, const char* username,
                           struct libssh2_agent_publickey* identity) {
  return kNoSsh;
}

int libssh2_agent_disconnect(LIBSSH2_AGENT* agent) { return kNoSsh; }

void libssh2_agent_free(LIBSSH2_AGENT* agent) {}

/* Not authenticated: a NULL list of methods then reads as a refusal. */
int libssh2_userauth_authenticated(LIBSSH2_SESSION* session) { return 0; }

char* libssh2_userauth_list(LIBSSH2_SESSION* session, const char* username, unsigned int username_len) {
  return NULL;
}

int libssh2_userauth_password_ex(LIBSSH2_SESSION* session, const char* username, unsigned int username_len,
                                 const char* password, unsigned int password_len,
                                 LIBSSH2_PASSWD_CHANGEREQ_FUNC((*passwd_change_cb))) {
  return kNoSsh;
}

int libssh2_userauth_keyboard_interactive_ex(LIBSSH2_SESSION* session, const char* username,
                                             unsigned int username_len,
                                             LIBSSH2_USERAUTH_KBDINT_RESPONSE_FUNC((*response_callback))) {
  return kNoSsh;
}

int libssh2_userauth_publickey(LIBSSH2_SESSION* session, const char* username, const unsigned char* pubkeydata,
                               size_t pubkeydata_len, LIBSSH2_USERAUTH_PUBLICKEY_SIGN_FUNC((*sign_callback)),
                               void** abstract) {
  return kNoSsh;
}

int libssh2_userauth_publickey_fromfile_ex(LIBSSH2_SESSION* session, const char* username,
                                           unsigned int username_len, const char* publickey,
                                           const char* privatekey, const char* passphrase) {
  return kNoSsh;
}

int libssh2_userauth_publickey_frommemory(LIBSSH2_SESSION* session, const char* username, size_t username_len,
                                          const char* publickeyfiledata, size_t publickeyfiledata_len,
                                          const char* privatekeyfiledata, size_t privatekeyfiledata_len,
                                          const char* passphrase) {
  return kNoSsh;
}
