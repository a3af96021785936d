/* fake_filter.c - a spam-filter client library for the slot tests, built in five variants:
 * FAKE_FULL (every name, the older verdict-string call), FAKE_NEW_VERDICT (only the newer
 * verdict-string call), FAKE_NO_OPTIONAL (none of the four optional names), FAKE_MISSING (no
 * bmiEndTO), FAKE_NO_VERDICT (no verdict-string call at all).
 *
 * fake_get_state() gives the test the counters, the texts it was handed (the last recipient and
 * opt-in list too) and the switches that make a call fail. An error value is a pointer to the state's error word; nil means success.
 */
#include <stddef.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

typedef void *bmi_handle;
typedef void *bmi_error;

struct fake_state {
    int fail_init_system, fail_init_message, fail_connection, fail_from, fail_auth;
    int library_text; /* bmiCreateStrFromError answers a text */
    int location, type;
    int init_system_calls, init_message_calls, connection_calls, from_calls, auth_calls;
    int free_message_calls, free_system_calls, str_from_error_calls;
    char version[16], config[256], connection[256], from[256], auth[256];
    /* Recipients (the recipient tests' part, after what the slot tests know of). */
    int fail_to, to_calls;
    char to[256], optin[256];
};

static struct fake_state state;
static int error_word = 1;
static int system_word, message_word;

struct fake_state *fake_get_state(void) { return &state; }

static bmi_error fail_if(int f) { return f ? (bmi_error)&error_word : NULL; }
static void keep(char *dst, const char *src) {
    strncpy(dst, src ? src : "", 255);
    dst[255] = '\0';
}

bmi_error bmiEndHeaders(bmi_handle m) { (void)m; return NULL; }
int bmiErrorIsFatal(bmi_error e) { return e != NULL; }
void bmiFreeMessage(bmi_handle m) { (void)m; __atomic_add_fetch(&state.free_message_calls, 1, __ATOMIC_SEQ_CST); }
bmi_error bmiVerdictError(bmi_handle v) { (void)v; return NULL; }
void bmiOptinFree(bmi_handle o) { (void)o; }
void bmiFreeSystem(bmi_handle s) { (void)s; state.free_system_calls++; }
bmi_error bmiInitSystem(const char *version, const char *config, bmi_handle *system) {
    __atomic_add_fetch(&state.init_system_calls, 1, __ATOMIC_SEQ_CST);
    usleep(2000); /* widen the window of a race on the first activation */
    strncpy(state.version, version, sizeof state.version - 1);
    keep(state.config, config);
    *system = state.fail_init_system ? NULL : &system_word;
    return fail_if(state.fail_init_system);
}
bmi_error bmiInitMessage(bmi_handle system, bmi_handle *m) {
    (void)system;
    __atomic_add_fetch(&state.init_message_calls, 1, __ATOMIC_SEQ_CST);
    *m = state.fail_init_message ? NULL : &message_word;
    return fail_if(state.fail_init_message);
}
bmi_error bmiProcessFROM(const char *from, bmi_handle m) {
    (void)m;
    state.from_calls++;
    keep(state.from, from);
    return fail_if(state.fail_from);
}
#ifndef FAKE_NO_OPTIONAL
bmi_error bmiProcessAUTH(const char *auth, bmi_handle none, bmi_handle m) {
    (void)none; (void)m;
    state.auth_calls++;
    keep(state.auth, auth);
    return fail_if(state.fail_auth);
}
bmi_error bmiCreateStrFromError(bmi_handle m, bmi_error e, char **s) {
    (void)m; (void)e;
    state.str_from_error_calls++;
    if (!state.library_text) {
        *s = NULL;
        return &error_word;
    }
    *s = strdup("library says no");
    return NULL;
}
int bmiErrorGetLocation(bmi_error e) { (void)e; return state.location; }
int bmiErrorGetType(bmi_error e) { (void)e; return state.type; }
#endif
bmi_error bmiProcessConnection(const char *remote, bmi_handle m) {
    (void)m;
    state.connection_calls++;
    keep(state.connection, remote);
    return fail_if(state.fail_connection);
}
bmi_error bmiOptinInit(bmi_handle *o) { *o = NULL; return NULL; }
bmi_error bmiOptinClear(bmi_handle o) { (void)o; return NULL; }
bmi_error bmiOptinMset(bmi_handle o, const char *l, char sep) {
    (void)o; (void)sep;
    keep(state.optin, l);
    return NULL;
}
bmi_error bmiAccumulateTO(const char *a, bmi_handle o, bmi_handle m) {
    (void)o; (void)m;
    state.to_calls++;
    keep(state.to, a);
    return fail_if(state.fail_to);
}
#ifndef FAKE_MISSING
bmi_error bmiEndTO(bmi_handle m) { (void)m; return NULL; }
#endif
bmi_error bmiAccumulateHeaders(const char *l, int n, bmi_handle m) { (void)l; (void)n; (void)m; return NULL; }
bmi_error bmiAccumulateBody(const char *l, int n, bmi_handle m) { (void)l; (void)n; (void)m; return NULL; }
bmi_error bmiEndBody(bmi_handle m) { (void)m; return NULL; }
bmi_error bmiEndMessage(bmi_handle m) { (void)m; return NULL; }
bmi_error bmiAccessFirstVerdict(bmi_handle m, bmi_handle *v) { (void)m; *v = NULL; return NULL; }
bmi_error bmiAccessNextVerdict(bmi_handle m, bmi_handle v, bmi_handle *n) { (void)m; (void)v; *n = NULL; return NULL; }
int bmiVerdictDestinationIsDefault(bmi_handle v) { (void)v; return 1; }
const char *bmiVerdictAccessDestination(bmi_handle v) { (void)v; return NULL; }
bmi_handle bmiVerdictAccessFirstRecipient(bmi_handle v) { (void)v; return NULL; }
bmi_handle bmiVerdictAccessNextRecipient(bmi_handle v, bmi_handle r) { (void)v; (void)r; return NULL; }
const char *bmiRecipientAccessAddress(bmi_handle r) { (void)r; return ""; }
#if defined(FAKE_FULL) || defined(FAKE_NO_OPTIONAL) || defined(FAKE_MISSING)
bmi_error bmiCreateOldStrFromVerdict(bmi_handle v, char **s) { (void)v; *s = strdup("old"); return NULL; }
#endif
#if defined(FAKE_NEW_VERDICT) || defined(FAKE_FULL)
bmi_error bmiCreateStrFromVerdict(bmi_handle v, char **s) { (void)v; *s = strdup("new"); return NULL; }
#endif
void bmiFreeStr(char *s) { free(s); }
