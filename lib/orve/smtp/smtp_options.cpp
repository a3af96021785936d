/* smtp_options.cpp - applying an SMTP channel's option list to a context, reading the
 * channel's option file with the TLS and certificate-mapping set-up, and the IDENT reply
 * parser (see smtp_options.h).
 *
 * Status: booleans (an option file found); a failed TLS set-up on a channel that demands
 * TLS takes the submission module's abort path. Limits: texts are cut at 256 characters,
 * delay lists hold 10 slots. Secrets: the option dump masks password-like keys.
 */
#include "smtp/smtp_options.h"

#include "config/channel.h"
#include "config/master.h"
#include "core/blanks.h"
#include "core/elements.h"
#include "core/numbers.h"
#include "core/vstring.h"
#include "os/configmsg.h"
#include "net/wqx_tls.h"
#include "os/optionlist.h"
#include "os/options.h"
#include "os/trace.h"
#include "platform/certmap.h"
#include "rewrite/hostlookup.h"
#include "submit/context.h"

#include <cstring>
#include <strings.h>

// Turns keyed text from a channel's option file into fields of an smtp_context, through a small
// reader bound to one option list. smtpc_read_options loads the list, hands it to
// smtpc_process_options, frees it and then sets up TLS from the channel's own settings, so TLS
// does not depend on an option file. The smtp_ variants run the same steps on the shared
// smtp_context_default. Applying a list again is not a full reset: absent text keys are emptied,
// while most absent numbers and flags keep what the context held. rfc1413_parse stands apart and
// touches no context.
const char *const smtp_integer_option_names[SMTP_INTEGER_OPTIONS] = {
    "STATUS_RECEIVE_TIME", "STATUS_RCPT_RECEIVE_TIME", "STATUS_DATA_RECEIVE_TIME", "STATUS_MAIL_RECEIVE_TIME",
    "DATA_RECEIVE_TIME", "COMMAND_RECEIVE_TIME", "DATA_TRANSMIT_TIME", "COMMAND_TRANSMIT_TIME",
    "MAIL_TRANSMIT_TIME", "RCPT_TRANSMIT_TIME", "DOT_TRANSMIT_TIME", "STATUS_TRANSMIT_TIME",
    "OPEN_CONNECTION_TIME", "ATTEMPT_TRANSACTIONS_PER_SESSION", "ALLOW_TRANSACTIONS_PER_SESSION",
    "ALLOW_RECIPIENTS_PER_TRANSACTION", "ALLOW_ETRNS_PER_SESSION", "TRANSACTION_LIMIT_RCPT_TO",
    "MAX_HELO_DOMAIN_LENGTH", "REUSE_TIMED_OUT_TRANSFERS", "REJECT_RECIPIENTS_PER_TRANSACTION",
    "ALLOW_REJECTIONS_BEFORE_DEFERRAL", "FAST_SMTP_SESSION_TIME_LIMIT"};
// Position ties a name to its value: entry i is stored in slot i of smtp_real_option_value_table,
// so reordering here moves values to other slots.
const char *const smtp_real_option_names[SMTP_REAL_OPTIONS] = {
    "STATUS_DATA_RECV_PER_ADDR_TIME", "STATUS_DATA_RECV_PER_BLOCK_TIME", "STATUS_DATA_RECV_PER_ADDR_PER_BLK_TIME"};

namespace {

constexpr int32_t DEFAULT_SOCKS_PORT = 1080;
// tls bits of a channel that demands TLS rather than offering it.
constexpr uint8_t TLS_DEMANDED = MM_TLS_CLIENT_MUST | MM_TLS_SERVER_MUST;
constexpr char TLS_FAILED[] = "Error initializing TLS library";
constexpr char SEPARATOR[] = "- - - - - - - - - - - -\n";

// Binds the lookups to one list and builds the counted key name each of them needs. It borrows the
// list pointer, which must outlive it.
struct reader {
    option **opts;

    vstring name(const char *n) const {
        vstring v;
        initstrings(&v, n);
        return v;
    }
    bool integer(const char *n, int32_t *out) const {
        vstring v = name(n);
        return get_option_int(opts, &v, out);
    }
    bool real(const char *n, double *out) const {
        vstring v = name(n);
        return get_option_real(opts, &v, out);
    }
    // A text key: its value, or empty when absent.
    void text(const char *n, vstring *out) const {
        vstring v = name(n);
        if (!get_option_string(opts, &v, out)) out->length = 0;
    }
    bool text_present(const char *n, vstring *out) const {
        vstring v = name(n);
        return get_option_string(opts, &v, out);
    }
    // A flag key: any non-zero value gives 1; absent leaves the field.
    bool flag(const char *n, int32_t *out) const {
        // The lookup goes to a local, so an absent key leaves *out alone and -1 or 7 both become
        // 1. The result tells an explicit 0 from an absent key, which DISABLE_CIRCUIT relies on.
        int32_t v = 0;
        if (!integer(n, &v)) return false;
        *out = v != 0;
        return true;
    }
    // Raises a given value to 1 when it is lower: -3 and 0 give 1, 5 stays 5. An absent key is not
    // raised; the field keeps its value.
    void at_least_one(const char *n, int32_t *out) const {
        int32_t v = 0;
        if (integer(n, &v)) *out = v < 1 ? 1 : v;
    }
    // Fills slots by position and stops at the first missing element, leaving the later slots as
    // they were. With "5,,x,20", slot 0 becomes 5, slot 1 is kept, slot 2 becomes 0, slot 3
    // becomes 20 and slots 4 to 9 are kept.
    void delay_list(const char *n, int32_t *slots) const {
        vstring list;
        if (!text_present(n, &list)) return;
        for (int32_t i = 0; i < SMTP_DELAY_SLOTS; ++i) {
            vstring element;
            element.length = 0;
            if (!catelement(&element, i, ',', &list)) break;
            if (element.length == 0) continue;
            int32_t pos = 1, value = 0;
            slots[i] = getnum(&element, &pos, &value, orve::byte_set{}) ? value : 0;
        }
    }
};

} // namespace

void smtpc_process_options(smtp_context **context, option *options, const char *channel, int32_t master_operation) {
    if (*context == nullptr) smtpc_init(context, channel, master_operation);
    // Taken only after the null test, because smtpc_init may just have set *context.
    smtp_context *c = *context;
    // The lookups want the address of a list pointer; a local one serves for that.
    option *list = options;
    const reader r{&list};
    for (int i = 0; i < SMTP_INTEGER_OPTIONS; ++i) {
        // A local receives the number, so a table slot is written only when the lookup succeeds
        // and otherwise keeps its earlier value.
        int32_t v = 0;
        if (r.integer(smtp_integer_option_names[i], &v)) c->smtp_integer_option_value_table[i] = v;
    }
    for (int i = 0; i < SMTP_REAL_OPTIONS; ++i) {
        double v = 0;
        if (r.real(smtp_real_option_names[i], &v)) c->smtp_real_option_value_table[i] = v;
    }
    // Starting at the maximum covers the absent key, and the range test covers the rest: 0 or 5000
    // gives 4096, 1000 stays 1000.
    int32_t packet = SMTP_PACKET_MAX;
    if (r.integer("PACKET_SIZE_LIMIT", &packet) && (packet > SMTP_PACKET_MAX || packet < 1)) packet = SMTP_PACKET_MAX;
    c->smtp_packet_size_limit = packet;
    // Only ever lowers the local size: 2048 with a limit of 1000 becomes 1000. A size below 1 is
    // left alone, and that value selects unbuffered reading in smtp_read and big_smtp_read.
    if (c->smtp_max_local_packet_size > packet) c->smtp_max_local_packet_size = packet;
    r.text("INITIAL_COMMAND", &c->smtp_initial_command);
    r.text("BANNER_HOST", &c->smtp_banner_host);
    r.text("BANNER_ADDITION", &c->smtp_banner_addition);
    vstring permanent;
    // Emptied first, so an absent or empty key leaves no text at all rather than two bare bars. A
    // value "a|b" is stored as "|a|b|", with a bar on both sides of every entry.
    c->smtp_552_permanent_error.length = 0;
    if (r.text_present("552_PERMANENT_ERROR_STRING", &permanent) && permanent.length > 0) {
        catchar(&c->smtp_552_permanent_error, '|');
        catvstring(&c->smtp_552_permanent_error, &permanent);
        catchar(&c->smtp_552_permanent_error, '|');
    }
    r.text("CUSTOM_VERSION_STRING", &c->smtp_custom_banner);
    r.text("USERID", &c->smtp_userid);
    r.text("EHLO_ADDITION", &c->smtp_ehlo_addition);
    r.text("SOCKS_HOST", &c->smtp_socks_host);
    // The NUL goes just past the counted text, so the host can also be read as a C string; the
    // length does not change.
    c->smtp_socks_host.body[orve::cs_len(&c->smtp_socks_host)] = '\0';
    // Set before the lookup, so a list without SOCKS_PORT goes back to 1080 instead of keeping a
    // port from an earlier list.
    c->smtp_socks_port = DEFAULT_SOCKS_PORT;
    r.integer("SOCKS_PORT", &c->smtp_socks_port);
    r.text("SOCKS_USERNAME", &c->smtp_socks_username);
    r.text("SOCKS_PASSWORD", &c->smtp_socks_password);
    r.text("PROXY_PASSWORD", &c->smtp_proxy_password);
    r.text("SASL_USERNAME", &c->smtp_sasl_username);
    r.text("SASL_PASSWORD", &c->smtp_sasl_password);
    vstring chars;
    vstring chars_name = r.name("CONTINUATION_CHARS");
    // Characters are added to the set without clearing it, so those from an earlier list stay. The
    // unbuffered reader tests a command's last character against this set to decide whether
    // another packet continues it.
    if (get_option_chars(&list, &chars_name, &chars))
        for (int32_t i = 0; i < orve::cs_len(&chars); ++i)
            c->smtp_cont_in_charset.add(static_cast<unsigned char>(chars.body[i]));
    r.integer("CHECK_SOURCE", &c->smtp_check_source);
    r.flag("HIDE_VERIFY", &c->smtp_hide_verify);
    r.flag("DISABLE_EXPAND", &c->smtp_disable_expand);
    r.flag("DISABLE_ADDRESS", &c->smtp_disable_address);
    r.flag("DISABLE_STATUS", &c->smtp_disable_status);
    r.flag("DISABLE_GENERAL", &c->smtp_disable_general);
    r.flag("DISABLE_SEND", &c->smtp_disable_send);
    // Must follow the DISABLE_GENERAL lookup, whose result it takes. DISABLE_GENERAL=1 alone sets
    // both fields; adding DISABLE_CIRCUIT=0 keeps the second at 0.
    if (!r.flag("DISABLE_CIRCUIT", &c->smtp_disable_circuit)) c->smtp_disable_circuit = c->smtp_disable_general;
    r.at_least_one("MAX_MX_RECORDS", &c->smtp_max_mx_records);
    r.at_least_one("MAX_A_RECORDS", &c->smtp_max_a_records);
    r.integer("MAX_J_ENTRIES", &c->smtp_max_j);
    r.integer("MAX_B_ENTRIES", &c->smtp_max_b);
    r.integer("MAX_CLIENT_THREADS", &c->smtp_max_client_threads);
    r.integer("MAX_SERVER_THREADS", &c->smtp_max_server_threads);
    r.integer("TRACE_LEVEL", &c->smtp_trace_level);
    r.integer("LOG_CONNECTION", &c->smtp_log_connection);
    r.flag("LOG_BANNER", &c->smtp_log_banner);
    r.flag("LOG_TRANSPORTINFO", &c->smtp_log_transportinfo);
    r.integer("WINDDOWN_TIMEOUT", &c->winddown_timeout);
    r.integer("IGNORE_BAD_CERT", &c->smtp_tls_ignore_bad_cert);
    r.delay_list("TRANSACTION_DELAY_THRESHHOLDS", c->smtp_transaction_delay_threshhold);
    r.delay_list("TRANSACTION_DELAY_AMOUNTS", c->smtp_transaction_delay_amount);
    r.delay_list("RECIPIENT_DELAY_THRESHHOLDS", c->smtp_recipient_delay_threshhold);
    r.delay_list("RECIPIENT_DELAY_AMOUNTS", c->smtp_recipient_delay_amount);
    r.delay_list("SIZE_DELAY_THRESHHOLDS", c->smtp_size_delay_threshhold);
    r.delay_list("SIZE_DELAY_AMOUNTS", c->smtp_size_delay_amount);
}

// Makes a null default context with smtp_init before delegating, so the smtpc_init branch in the
// callee is left for contexts that callers hold themselves.
void smtp_process_options(option *options, const char *channel, int32_t master_operation) {
    if (smtp_context_default == nullptr) smtp_init(channel, master_operation);
    smtpc_process_options(&smtp_context_default, options, channel, master_operation);
}

bool smtpc_read_options(smtp_context **context, const char *channel, int32_t master_operation, bool debug) {
    option *opts = nullptr;
    // The reader answers true for a missing file too (with no options): only a file that was
    // read and holds options counts as found.
    const bool found = read_channel_options_file(channel, &opts, debug) && opts != nullptr;
    if (found) {
        if (debug) {
            debug_write_line("SMTP channel options read:\n");
            debug_write_line(SEPARATOR);
            // The dump comes before the options are applied, so on a first call *context may still
            // be null here.
            orve::write_options_func_masked(opts, *context, smtp_debug_write_line);
            debug_write_line(SEPARATOR);
        }
        smtpc_process_options(context, opts, channel, master_operation);
    }
    // Freed only once the values are applied, and also when nothing was found; no later step reads
    // the list.
    dispose_options(&opts);
    if (debug) debug_write_line("Checking for TLS usage\n");
    const mm_channel *ch = mm_lookup_channel(channel);
    if (ch != nullptr && ch->tls != 0) {
        // Still needed here: without an option file smtpc_process_options did not run, so the
        // context may not exist yet.
        if (*context == nullptr) smtpc_init(context, channel, master_operation);
        if (debug) debug_write_line("Initializing TLS library\n");
        const int status = wqx_tls_init();
        (*context)->smtp_tls_context = status;
        // Certificate mapping is started only on a working TLS library. Any other status stays in
        // smtp_tls_context, and a channel that merely offers TLS carries on with it.
        if (status == 0) {
            wqx_init_configmsg_noexit();
            certmapglue_init(wqx_config_getstring("local.serverroot", ""), wqx_config_getstring("local.ugldapbasedn", ""),
                             mm_environment.dmap, mm_environment.ld_pool,
                             wqx_config_getstring("service.defaultdomain", ""));
        } else if ((ch->tls & TLS_DEMANDED) != 0) {
            // sizeof counts the closing NUL, so one is taken off: 31 bytes give a text length of
            // 30.
            mm_abort_program_int(TLS_FAILED, sizeof TLS_FAILED - 1, status);
        }
    }
    if (debug && found) debug_write_line("SMTP options read and set\n");
    // Says only whether options were read. A channel without an option file returns false even
    // when its TLS set-up succeeded.
    return found;
}

// Makes the default context up front, whereas smtpc_read_options makes one only when options were
// found or the channel uses TLS.
bool smtp_read_options(const char *channel, int32_t master_operation, bool debug) {
    if (smtp_context_default == nullptr) smtp_init(channel, master_operation);
    return smtpc_read_options(&smtp_context_default, channel, master_operation, debug);
}

void rfc1413_parse(const vstring *instring, char *outstring, int32_t *outlength) {
    vstring reply;
    copyvstring(&reply, instring);
    // LF is tested before CR because in a CR LF ending the CR is last only once the LF is gone.
    // The length tests keep an empty reply from being indexed at -1.
    if (reply.length > 0 && reply.body[reply.length - 1] == '\n') reply.length -= 1;
    if (reply.length > 0 && reply.body[reply.length - 1] == '\r') reply.length -= 1;
    vstring field;
    field.length = 0;
    // Elements count from 0, so 1 is the second field and 3 the fourth: "6193, 23 : USERID : UNIX
    // : joe" gives "joe" and length 3.
    if (!catelement(&field, 1, ':', &reply)) return;
    compress_blanks(&field, &field);
    // The length test makes this a match of the whole field; comparing six characters alone would
    // also accept "USERIDX".
    if (field.length != 6 || strncasecmp(field.body, "USERID", 6) != 0) return;
    // Emptied again so that nothing of the USERID field is carried into the user name.
    field.length = 0;
    if (!catelement(&field, 3, ':', &reply)) return;
    compress_blanks(&field, &field);
    std::memcpy(outstring, field.body, static_cast<size_t>(orve::cs_len(&field)));
    *outlength = orve::cs_len(&field);
}
