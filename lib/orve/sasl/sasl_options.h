/* sasl_options.h - the answers to the SASL library's option and log callbacks.
 *
 * An option state (qovasaslopt) answers the library's get-option calls: first from the central
 * configuration store under "<prefix><option>" or "<prefix><plug-in>.<option>" (lower case;
 * prefix "sasl.default." or "sasl.<ruleset>."), then from the security option file (the
 * RULESET group of the state, or the plug-in's AUTH_SOURCE group), and for "mech_list" from a
 * built-in list when the state has no ruleset group.
 *
 *   sec_getopt(ctx, plugin, option, &result, &len)  the get-option callback on a qovasaslopt;
 *       0 (SASL_OK) with result null when nothing is configured; -1 for a null context and for
 *       a plug-in option without an AUTH_SOURCE group of that plug-in.
 *   conn_getopt(...)        the same on a connection context (its option state comes first).
 *   sec_option_init()       a new default option state (prefix "sasl.default.", log level 1
 *                           or LOG_LEVEL); null without memory. sec_option_free releases one.
 *   sec_option_ruleset(def, ruleset, logtype, psasl)
 *       fills the option state and the callback list of a connection context from the default
 *       state; 0, or -4 (SASL_NOMECH) for a ruleset without a group in an existing file.
 *   QOVAoptionGetGroup(base, name, value, &group, out, &outlen, outmax)
 *       the next group called `name` (wildcards, case ignored) whose value is `value` (any
 *       value when null); *group its first member or null; its value copied to out (at most
 *       outmax - 1 characters and a NUL).
 *   qova_sasl_loglevel()    the LOG_LEVEL a new default state would get; 1 when none.
 *   svrlog, stderrlog, orveerrlog  log callbacks: "SASL <message>" to the diagnostics writer,
 *       standard error or the trace, for levels up to the state's log_level. Messages of the
 *       password-trace level (7) are never written, whatever the level: they hold passwords.
 *
 * The value buffer of a state is rewritten by every get-option call on it; the default state
 * is shared, so its answers hold only until the next call.
 */
#ifndef ORVE_SASL_SASL_OPTIONS_H
#define ORVE_SASL_SASL_OPTIONS_H

#include <orve/orve_api.h>

#include <sasl/sasl.h>

#include <cstdint>

struct option;

constexpr int QOVASASL_VALUE_BYTES = 1024;
constexpr int QOVASASL_PREFIX_BYTES = 300;
// The log level at which the SASL library traces passwords.
constexpr int QOVASASL_LOG_PASS = SASL_LOG_PASS;

struct qovasaslopt {
    option *base;      // the security option list, or null
    option *opt;       // first member of the ruleset's group, or null
    int32_t valuelen;  // length of the last value found in the option list
    int32_t def;       // built-in mechanism list: 0 default, 1 named ruleset, 2 "login" without file
    int32_t log_level; // library messages up to this level are written
    char prefix[QOVASASL_PREFIX_BYTES];
    char value[QOVASASL_VALUE_BYTES];
};

// The callback list of one connection context: at most 3 entries with the end mark.
constexpr int QOVASASL_CONN_CALLBACKS = 3;

struct qovasasl_ctx;

// A callback as the library's list holds it (through void(*)(), the one type any function
// pointer converts to without a warning).
template <class F> inline int (*sasl_proc(F *f))() {
    return reinterpret_cast<int (*)()>(reinterpret_cast<void (*)()>(f));
}

ORVE_API int sec_getopt(void *context, const char *plugin_name, const char *optname, const char **result,
                        unsigned *len);
ORVE_API int conn_getopt(void *context, const char *plugin_name, const char *optname, const char **result,
                         unsigned *len);
ORVE_API qovasaslopt *sec_option_init();
ORVE_API void sec_option_free(qovasaslopt *state);
ORVE_API int sec_option_ruleset(qovasaslopt *context, const char *ruleset, int logtype, qovasasl_ctx *psasl);
ORVE_API void QOVAoptionGetGroup(option *base, const char *groupname, const char *groupvalue, option **group,
                                 char *outval, int *outvallen, int outvalmax);
ORVE_API int qova_sasl_loglevel();
ORVE_API int svrlog(void *context, int level, const char *message);
ORVE_API int stderrlog(void *context, int level, const char *message);
ORVE_API int orveerrlog(void *context, int level, const char *message);

#endif
