/* sasl_options.cpp - option and log callbacks of the SASL library (see sasl_options.h).
 *
 * Store keys are folded to lower case; values are cut at 1,023 characters. A security option
 * file that cannot be read stops the program in the configuration layer, not here.
 */
#include "sasl/sasl_options.h"

#include "sasl/sasl_glue.h"
#include "config/optionfile.h"
#include "core/vstring.h"
#include "os/wqx.h"
#include "os/options.h"
#include "os/trace.h"
#include "platform/configstore.h"

#include <orve/qova.h>

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <strings.h>

namespace {

constexpr const char *DEFAULT_PREFIX = "sasl.default.";
constexpr const char *PLAIN_PASSWORDS_SWITCH = "sasl.default.ldap.has_plain_passwords";

void set_result(qovasaslopt *st, const char *text, const char **result, unsigned *len) {
    size_t n = std::strlen(text);
    if (text != st->value) {
        if (n > sizeof st->value - 1) n = sizeof st->value - 1;
        std::memmove(st->value, text, n);
        st->value[n] = '\0';
    }
    *result = st->value;
    if (len != nullptr) *len = static_cast<unsigned>(n);
}

// The option `optname` of the group whose first member is `group`; true with a non-empty value.
bool group_option(qovasaslopt *st, option *group, const char *optname) {
    if (group == nullptr) return false;
    int32_t got = 0;
    st->value[0] = '\0';
    QOVA_opt handle{group};
    QOVAoptionGetString(handle, optname, static_cast<int32_t>(std::strlen(optname)), st->value, &got,
                        QOVASASL_VALUE_BYTES - 1);
    if (got < 0) got = 0;
    if (got > QOVASASL_VALUE_BYTES - 1) got = QOVASASL_VALUE_BYTES - 1;
    st->value[got] = '\0';
    st->valuelen = got;
    return got > 0;
}

// LOG_LEVEL as any option of the state; a non-empty answer sets log_level.
void read_log_level(qovasaslopt *st) {
    const char *v = nullptr;
    unsigned len = 0;
    if (sec_getopt(st, nullptr, "LOG_LEVEL", &v, &len) == SASL_OK && v != nullptr && len > 0)
        st->log_level = std::atoi(v);
}

bool writes(void *context, int level) {
    // Password traces never leave the process, whatever level was configured.
    if (level == QOVASASL_LOG_PASS) return false;
    const auto *st = static_cast<const qovasaslopt *>(context);
    return st != nullptr && level <= st->log_level;
}

} // namespace

void QOVAoptionGetGroup(option *base, const char *groupname, const char *groupvalue, option **group, char *outval,
                        int *outvallen, int outvalmax) {
    *group = nullptr;
    if (base == nullptr) return;
    vstring pattern{}, name{}, value{};
    initstring(&pattern, groupname, static_cast<int32_t>(strnlen(groupname, 258)));
    option *members = nullptr;
    option *from = base;
    // A group is found when a header matches; its members follow it (an empty group at the
    // very end of the list has none and counts as absent).
    for (;;) {
        get_option_group_handle(from, &pattern, &name, &value, &members);
        if (members == nullptr) return;
        if (groupvalue == nullptr) break;
        const size_t n = std::strlen(groupvalue);
        if (static_cast<size_t>(value.length) == n && strncasecmp(value.body, groupvalue, n) == 0) break;
        from = members;
    }
    *group = members;
    if (outval != nullptr && outvalmax > 0) {
        int n = value.length;
        if (n > outvalmax - 1) n = outvalmax - 1;
        if (n < 0) n = 0;
        std::memcpy(outval, value.body, static_cast<size_t>(n));
        outval[n] = '\0';
        if (outvallen != nullptr) *outvallen = n;
    }
}

int sec_getopt(void *context, const char *plugin_name, const char *optname, const char **result, unsigned *len) {
    if (context == nullptr) return SASL_FAIL;
    auto *st = static_cast<qovasaslopt *>(context);
    if (len != nullptr) *len = 0;
    *result = nullptr;
    if (optname == nullptr) return SASL_OK;
    // The key, folded to lower case as it is built: prefix [plug-in "."] option.
    size_t n = 0;
    auto put = [&](const char *t) {
        for (; *t != '\0' && n < sizeof st->value - 1; ++t)
            st->value[n++] = *t >= 'A' && *t <= 'Z' ? static_cast<char>(*t - 'A' + 'a') : *t;
    };
    put(st->prefix);
    if (plugin_name != nullptr) {
        put(plugin_name);
        put(".");
    }
    put(optname);
    st->value[n] = '\0';
    if (const char *stored = config_get_string(config_getdefaultcache(), st->value, nullptr); stored != nullptr) {
        set_result(st, stored, result, len);
        return SASL_OK;
    }
    const bool mech_list = strcasecmp(optname, "mech_list") == 0;
    const bool plain_passwords =
        mech_list && config_get_switch(config_getdefaultcache(), PLAIN_PASSWORDS_SWITCH, 0) != 0;
    if (st->opt == nullptr) {
        if (mech_list)
            set_result(st,
                       st->def == 2        ? "SYSTEM/*"
                       : plain_passwords ? "PLAIN DIGEST-MD5 CRAM-MD5 LOGIN EXTERNAL"
                                         : "PLAIN LOGIN EXTERNAL",
                       result, len);
        return SASL_OK;
    }
    option *group = st->opt;
    if (plugin_name != nullptr) {
        QOVAoptionGetGroup(st->base, "AUTH_SOURCE", plugin_name, &group, nullptr, nullptr, 0);
        if (group == nullptr) return SASL_FAIL;
    }
    if (group_option(st, group, optname)) set_result(st, st->value, result, len);
    return SASL_OK;
}

int conn_getopt(void *context, const char *plugin_name, const char *optname, const char **result, unsigned *len) {
    // The option state is the first member of the connection context.
    return sec_getopt(context, plugin_name, optname, result, len);
}

qovasaslopt *sec_option_init() {
    auto *st = new (std::nothrow) qovasaslopt{};
    if (st == nullptr) return nullptr;
    st->log_level = 1;
    std::snprintf(st->prefix, sizeof st->prefix, "%s", DEFAULT_PREFIX);
    option *list = mm_security_options();
    if (list == nullptr) return st;
    st->base = list;
    QOVAoptionGetGroup(list, "RULESET", "default", &st->opt, nullptr, nullptr, 0);
    read_log_level(st);
    return st;
}

void sec_option_free(qovasaslopt *state) { delete state; }

int sec_option_ruleset(qovasaslopt *context, const char *ruleset, int logtype, qovasasl_ctx *psasl) {
    qovasaslopt *st = &psasl->psopt;
    st->base = context->base;
    st->opt = context->opt;
    st->log_level = 1;
    st->def = 0;
    if (ruleset != nullptr) {
        st->def = 1;
        if (st->base != nullptr) {
            QOVAoptionGetGroup(st->base, "RULESET", ruleset, &st->opt, nullptr, nullptr, 0);
            if (st->opt == nullptr) return SASL_NOMECH;
        } else if (strcasecmp(ruleset, "login") == 0) {
            st->def = 2;
        } else if (strcasecmp(ruleset, "default") == 0) {
            st->def = 0;
        }
    }
    read_log_level(st);
    psasl->cb[0] = {SASL_CB_GETOPT, sasl_proc(conn_getopt), psasl};
    psasl->cb[1] = {SASL_CB_LIST_END, nullptr, nullptr};
    psasl->numcb = 2;
    sasl_log_t *writer = logtype == 1 ? svrlog : logtype == 2 ? stderrlog : logtype == 3 ? orveerrlog : nullptr;
    if (writer != nullptr) {
        psasl->cb[1] = {SASL_CB_LOG, sasl_proc(writer), st};
        psasl->cb[2] = {SASL_CB_LIST_END, nullptr, nullptr};
        psasl->numcb = 3;
    }
    return SASL_OK;
}

int qova_sasl_loglevel() {
    qovasaslopt *st = sec_option_init();
    if (st == nullptr) return 1;
    st->log_level = 1;
    read_log_level(st);
    const int level = st->log_level;
    sec_option_free(st);
    return level;
}

int svrlog(void *context, int level, const char *message) {
    if (writes(context, level)) wqx_write_message(nullptr, 0, "SASL %s", message != nullptr ? message : "");
    return SASL_OK;
}

int stderrlog(void *context, int level, const char *message) {
    if (writes(context, level)) std::fprintf(stderr, "SASL %s\n", message != nullptr ? message : "");
    return SASL_OK;
}

int orveerrlog(void *context, int level, const char *message) {
    if (writes(context, level)) debug_write_line("SASL %s\n", message != nullptr ? message : "");
    return SASL_OK;
}
