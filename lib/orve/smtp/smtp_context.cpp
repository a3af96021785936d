/* smtp_context.cpp - creating, cloning and ending SMTP session contexts; the SMTP
 * environment, the trace line writers and the SMTP area's clock (see smtp_context.h).
 *
 * Status: the life-cycle calls return nothing; allocation failure takes the library's fatal
 * path (xcalloc). smtpc_end and smtp_end on a null context do nothing.
 * Ownership: a context owns its submission context, its dequeue context, the EHLO keyword
 * list and the client's host status cache; a clone owns its own of each.
 */
#include "smtp/smtp_context.h"

#include "config/channel.h"
#include "config/context.h"
#include "config/master.h"
#include "core/fatal.h"
#include "core/format.h"
#include "core/vstring.h"
#include "net/wqx_mx.h"
#include "net/wqx_tls.h"
#include "os/options.h"
#include "os/trace.h"
#include "queue/qu_context.h"
#include "rewrite/hostlookup.h"
#include "submit/context.h"

#include <atomic>
#include <cstdlib>
#include <cstring>

// Builds a session context in layers: a zero-filled record receives its defaults, the state of one
// connection is cleared, and the submission and dequeue contexts are then attached. Defaults are
// read from smtp_environment and mm_master_table at creation, so both must be filled in
// beforehand, and later changes to them do not reach existing contexts. A clone starts from the
// current values of its source, so options set on the source before copying carry over. The clock
// and the minute length are shared by the whole process and lie outside the contexts.
smtp_environment_record smtp_environment{};
smtp_context *smtp_context_default = nullptr;
void (*smtp_open_cache_release)(smtp_open_cache_type **cache) = nullptr;

namespace {

// The position is the meaning: values follow the order of enum smtp_integer_options, so a new
// option needs its value at the same place here. For example, index 15 holds 128,
// ALLOW_RECIPIENTS_PER_TRANSACTION, which VRFY also tests.
constexpr int32_t INITIAL_INTEGER_OPTIONS[SMTP_INTEGER_OPTIONS] = {
    10, 10, 10, 10, 5, 10, 10, 10, 10, 10, 10, 10, 2, SMTP_NO_LIMIT, SMTP_NO_LIMIT, 128, 1, 0,
    SMTP_NO_LIMIT, 1, SMTP_NO_LIMIT, SMTP_NO_LIMIT, 30};
constexpr double INITIAL_REAL_OPTIONS[SMTP_REAL_OPTIONS] = {0.083333, 0.001666, 0.003333};
constexpr int32_t DEFAULT_THREADS_CLIENT = 10;
constexpr int32_t DEFAULT_THREADS_SERVER = 40;
constexpr int32_t DEFAULT_LOG_ENTRIES = 10;
// Connection logging bits that make the client log transport texts.
constexpr int32_t LOG_TRANSPORT_BITS = 1 | 8;

std::atomic<smtp_clock_routine> clock_routine{nullptr};
std::atomic<int32_t> minute_seconds{60};

// Pointers are nulled, not released, because in smtpc_copy they still belong to the source
// context. On a context that owns an EHLO list or a host status cache this would lose them.
void reset_connection_state(smtp_context *c) {
    c->smtp_open_connection.length = 0;
    c->smtp_actual_connection.length = 0;
    c->smtp_open_successes = 0;
    c->smtp_ehlo_options = nullptr;
    c->smtp_open_cache = nullptr;
    c->smtp_auth_done = 0;
    c->smtp_auth_context = nullptr;
    c->smtp_sasl_server_context = nullptr;
    c->smtp_sasl_client_context = nullptr;
    c->smtp_sasl_server_done = 0;
    c->smtp_sasl_client_done = 0;
    c->smtp_tls_done = 0;
    c->smtp_external_user.length = 0;
    // Zero is a valid descriptor, so the zero fill cannot stand for "no socket"; smtp_add_cipher
    // relies on a negative value.
    c->smtp_sd = -1;
    c->smtp_scontext = SMTP_NO_SCONTEXT;
    // What the line reader carries from one read to the next belongs to that connection.
    c->smtp_waste_lf = 0;
    c->smtp_wrap_data.length = 0;
    c->smtp_buffer_overflow = 0;
    c->smtp_line_start = smtp_text_start;
    // A clone arrives here with the bytes of its source's wrap request; without the wipe,
    // smtpc_end would clean up the same request for both.
    std::memset(&c->sasl_server_wraprequest, 0, sizeof c->sasl_server_wraprequest);
    c->sasl_server_wraprequest.s = -1;
}

// The channel's port text as a port number, when it is one.
void channel_port(smtp_context *c, const char *channel_) {
    const mm_channel *ch = mm_lookup_channel(channel_);
    if (ch == nullptr || ch->port[0] == ' ') return;
    vstring text;
    text.length = 0;
    catchancode(&text, 32, ch->port);
    int32_t pos = 1, value = 0;
    // Text that is no number, or a value outside 1 to 65535, leaves the port as it was: "587"
    // gives 587, while "70000" keeps the default 25.
    if (getnum(&text, &pos, &value, orve::byte_set{}) && value >= 1 && value <= 65535) c->smtp_port = value;
}

} // namespace

// Overwrites *context without looking at it, so callers check for null first. The submission and
// dequeue contexts stay null until the caller attaches them.
void smtp_init_internal(smtp_context **context) {
    auto *c = static_cast<smtp_context *>(orve::xcalloc(1, sizeof(smtp_context)));
    for (int i = 0; i < SMTP_INTEGER_OPTIONS; ++i)
        c->smtp_integer_option_value_table[i] = INITIAL_INTEGER_OPTIONS[i];
    for (int i = 0; i < SMTP_REAL_OPTIONS; ++i) c->smtp_real_option_value_table[i] = INITIAL_REAL_OPTIONS[i];
    c->smtp_check_source = 1;
    // The operator commands show routing, counters and connections only where a channel's
    // options enable them.
    c->smtp_disable_status = 1;
    c->smtp_disable_address = 1;
    c->smtp_disable_general = 1;
    c->smtp_disable_circuit = 1;
    c->smtp_disable_send = 1;
    c->smtp_max_client_threads = DEFAULT_THREADS_CLIENT;
    c->smtp_max_server_threads = DEFAULT_THREADS_SERVER;
    c->smtp_max_local_packet_size =
        smtp_environment.max_packet_size < SMTP_PACKET_MAX ? smtp_environment.max_packet_size : SMTP_PACKET_MAX;
    c->smtp_log_connection = mm_master_table != nullptr ? mm_master_table->log_connection : 0;
    c->smtp_lf_enough = 1;
    c->smtp_cr_enough = 1;
    c->smtp_log_banner = 1;
    // The mask is 9, so a log_connection of 8 turns transport texts on and 2 leaves them off;
    // without a master table the value is 0 and they stay off.
    c->smtp_log_transportinfo = (c->smtp_log_connection & LOG_TRANSPORT_BITS) != 0;
    c->smtp_max_mx_records = SMTP_NO_LIMIT;
    c->smtp_max_a_records = SMTP_NO_LIMIT;
    c->smtp_port = SMTP_DEFAULT_PORT;
    c->smtp_domain_mx = os_domain_mx;
    // A zero character means none is configured, and the test keeps NUL out of the set.
    if (smtp_environment.cont_out_char != 0)
        c->smtp_cont_in_charset.add(static_cast<unsigned char>(smtp_environment.cont_out_char));
    c->smtp_max_j = DEFAULT_LOG_ENTRIES;
    c->smtp_max_b = DEFAULT_LOG_ENTRIES;
    c->smtp_tls_context = -1;
    c->smtp_packet_size_limit = SMTP_PACKET_MAX;
    c->smtp_tls_ignore_bad_cert = SMTP_IGNORE_BAD_CERT_DEFAULT;
    c->smtp_cont_position = smtp_environment.cont_position;
    copyvstring(&c->smtp_routing_system, &smtp_environment.routing_system);
    c->smtp_cont_out_char = smtp_environment.cont_out_char;
    c->winddown_timeout = SMTP_WINDDOWN_DEFAULT;
    c->smtp_line_start = smtp_text_start;
    reset_connection_state(c);
    *context = c;
}

// The caller must start with a null pointer; a second call with another channel keeps the first
// one's settings.
void smtpc_init(smtp_context **context, const char *channel_, int32_t master_operation) {
    if (*context != nullptr) return;
    smtp_init_internal(context);
    smtp_context *c = *context;
    if (channel_ != nullptr) channel_port(c, channel_);
    mmc_sbinit(&c->smtp_mmc_context);
    c->smtp_mmc_context->mm_master_operation = master_operation != 0;
    char name[32];
    std::memset(name, ' ', sizeof name);
    // The name is a blank-padded field of 32 bytes without a terminator: "tcp_local" fills 9 and
    // leaves 23 blanks, and a longer name is cut at 32.
    if (channel_ != nullptr) std::memcpy(name, channel_, strnlen(channel_, sizeof name));
    quc_deinit(&c->smtp_quc_context, name);
}

void smtpc_copy(smtp_context **dst, const smtp_context *src) {
    auto *c = static_cast<smtp_context *>(orve::xcalloc(1, sizeof(smtp_context)));
    std::memcpy(c, src, sizeof *c);
    reset_connection_state(c);
    // reset_connection_state leaves these two alone, so they still point at the contexts of src;
    // they must be cleared before the clone gets its own.
    c->smtp_mmc_context = nullptr;
    c->smtp_quc_context = nullptr;
    mmc_sbinit(&c->smtp_mmc_context);
    if (src->smtp_mmc_context != nullptr)
        c->smtp_mmc_context->mm_master_operation = src->smtp_mmc_context->mm_master_operation;
    char name[32];
    std::memset(name, ' ', sizeof name);
    if (src->smtp_quc_context != nullptr) std::memcpy(name, src->smtp_quc_context->qu_cache_channel, sizeof name);
    quc_deinit(&c->smtp_quc_context, name);
    *dst = c;
}

void smtp_init(const char *channel, int32_t master_operation) {
    if (smtp_context_default != nullptr) return;
    smtp_init_internal(&smtp_context_default);
    mmc_sbinit(&mm_context_default);
    mm_context_default->mm_master_operation = master_operation != 0;
    // The default context and mm_context_default now name one object, not two, and the dequeue
    // context below is shared in the same way.
    smtp_context_default->smtp_mmc_context = mm_context_default;
    char name[32];
    std::memset(name, ' ', sizeof name);
    if (channel != nullptr) std::memcpy(name, channel, strnlen(channel, sizeof name));
    quc_deinit(&qu_context_default, name);
    smtp_context_default->smtp_quc_context = qu_context_default;
}

// The members go first, since they are reached through the record that is freed last.
void smtpc_end(smtp_context **context) {
    if (context == nullptr || *context == nullptr) return;
    smtp_context *c = *context;
    dispose_options(&c->smtp_ehlo_options);
    mmc_sbend(&c->smtp_mmc_context);
    quc_deend(&c->smtp_quc_context);
    if (c->smtp_open_cache != nullptr && smtp_open_cache_release != nullptr) smtp_open_cache_release(&c->smtp_open_cache);
    WrapRequest_Cleanup(&c->sasl_server_wraprequest);
    std::free(c);
    *context = nullptr;
}

void smtp_end() {
    smtpc_end(&smtp_context_default);
    // smtpc_end has already ended both objects through the default context, so the globals are
    // only cleared; ending them here would release them twice.
    mm_context_default = nullptr;
    qu_context_default = nullptr;
}

// Does nothing without a socket, without TLS or without a cipher name. The text is appended, so a
// second call in one session would add it again.
void smtp_add_cipher(smtp_context *context) {
    if (context->smtp_sd < 0 || !wqx_is_tls(context->smtp_sd)) return;
    const char *cipher = wqx_tls_get_cipher(context->smtp_sd);
    if (cipher == nullptr) return;
    strvcatf(&context->smtp_applicationinfo, "/TLS-%d-%s", wqx_tls_bit_strength(context->smtp_sd), cipher);
}

int32_t smtp_debug_write_line(void *, vstring *line) {
    debug_write_line("%.*s\n", orve::cs_len(line), line->body);
    return SMTP_OK;
}

int32_t smtp_debug_output_line(void *, bigvstring *line) {
    debug_write_line("> %.*s\n", orve::cs_len(line), line->body);
    return SMTP_OK;
}

// Modes not listed clear both flags, which leaves CR LF as the only line end. New contexts start
// with both set, as smtp_crorlf would.
void smtp_set_line_ends(smtp_context *context, int32_t mode) {
    context->smtp_cr_enough = mode == smtp_cr || mode == smtp_crorlf || mode == lmtp_cr || mode == lmtp_crorlf;
    context->smtp_lf_enough =
        mode == smtp_none || mode == smtp_lf || mode == smtp_crorlf || mode == lmtp_lf || mode == lmtp_crorlf;
}

// Both values are replaced on each call, so passing 0 to change only the clock also puts the
// minute back to 60.
void smtp_set_clock(smtp_clock_routine now, int32_t minute) {
    clock_routine.store(now);
    minute_seconds.store(minute > 0 ? minute : 60);
}

time_t smtp_clock() {
    // Loaded once, so that the null test and the call see the same routine even if another thread
    // replaces it in between.
    smtp_clock_routine r = clock_routine.load();
    return r != nullptr ? r() : time(nullptr);
}

int32_t smtp_minute() {
    return minute_seconds.load();
}
