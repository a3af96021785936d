/* recipient.cpp - recipient entry (mmc_wadr), the parse of one address into mailboxes
 * (mm_wadr1), the expansion of one mailbox (mm_wadr2) and the end of the recipient list
 * (mmc_waend).
 *
 * Functions: mmc_wadr, mm_wadr, mm_wadr1, mmc_waend, mm_waend, mm_set_new_envelope_from.
 *
 * Status codes: mmc_wadr returns 9; its outcome is the context's reply: 96 "" when a
 * recipient was added or answered, 9 when none was and nothing failed, else the error's value
 * and text (": " and the address appended unless the text holds an "@") with the packed
 * status in the first OS value. mmc_waend: 9, 201 past the recipient cutoff, 136 when a
 * required spam filter cannot end the envelope.
 *
 * The expansion routes the mailbox, applies the postmaster rule, builds and traces the alias
 * variants of an address that needs local processing, tries its alias sources (aliases.cpp),
 * lists it in the header address lists and forwards it (forward.cpp), checks it (checks.cpp)
 * and records the recipient (record.cpp).
 * A failing call withdraws the notification entries it made; recipients it added stay.
 * Trace lines of the expansion are indented by two blanks per alias level (at most 256).
 */
#include "submit/recipient.h"

#include "config/master.h"
#include "core/compare.h"
#include "core/fatal.h"
#include "core/lists.h"
#include "core/search.h"
#include "core/vstring.h"
#include "os/osmsg.h"
#include "os/trace.h"
#include "os/ostime.h"
#include "os/queuedir.h"
#include "rewrite/driver.h"
#include "submit/context.h"
#include "submit/spamfilter.h"
#include "submit/spamslots.h"

#include <orve/os_environment.h>

#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <type_traits>
#include <utility>

namespace {

constexpr rp_replyval R_ADDRESS_OK = 96;
constexpr rp_replyval R_CUTOFF = 201;
constexpr rp_replyval R_NO_ADDRESSEES = 138;
constexpr rp_replyval R_SPAM_END = 136;
constexpr int32_t MAX_ALIAS_LEVEL_TRACKED = MM_OPEN_ALIASES;
constexpr int32_t PARTS_ADDRESS = 7;
constexpr int32_t LOCAL_PROCESS = 2;
constexpr int32_t LOCAL_POSTMASTER = 8;
constexpr int32_t FIXUP_DEFAULT = 2;
constexpr int32_t GREY_REWRITE = 4;
constexpr int32_t RECEIVED_PROTOCOL_MAX = 216;
constexpr int32_t SPACE_UNIT = 512;
constexpr int32_t RECEIPT_OFF = 2;
constexpr int32_t RECEIPT_ON_FAILURE = 1;
constexpr int32_t RECEIPT_ON_SUCCESS = 8;
constexpr char RFC822_TYPE[] = "rfc822                                  ";
static_assert(sizeof RFC822_TYPE == MM_ADR_TYPE + 1, "a blank-padded address type");

// True when a blank-padded address type is "rfc822" (address types are case-blind).
bool rfc822_type(const char *type) {
    static constexpr int32_t n = 6;
    for (int32_t i = 0; i < n; i++)
        if (lower_case(static_cast<unsigned char>(type[i])) != static_cast<unsigned char>(RFC822_TYPE[i]))
            return false;
    return type[n] == ' ' || type[n] == '\0';
}

int32_t indent(const LOC_mmc_wadr *L) {
    int32_t n = 2 * L->alias_level;
    return n > MM_INDENT_MAX ? MM_INDENT_MAX : n < 0 ? 0 : n;
}

bool channel_program() { return os_environment.jacket_access != 0; }

int32_t source_grey(const mm_context *c) {
    return (c->mm_source_channel != nullptr ? c->mm_source_channel->grey : 0) + GREY_REWRITE;
}
int32_t source_restricted(const mm_context *c) {
    return (c->mm_source_channel != nullptr ? c->mm_source_channel->restricted_encoding : 0) + GREY_REWRITE;
}
bool right_default(const mm_context *c) {
    return c->mm_source_channel != nullptr && c->mm_source_channel->opertype == 1;
}

bool text_in(const vstring *text, const segstring *where) {
    if (text->length <= 0 || where->link == nullptr || where->length <= 0)
        return false;
    vstring w{};
    segcopystring(&w, where);
    return vstringfind(&w, text, 1) > 0;
}

// A parse failure or a refused list: convert and notify (new envelope sender or list owner).
void wadr1_notify(LOC_mm_wadr1 *W, const vstring *intermediate, mm_alias_arguments *args) {
    LOC_mmc_wadr *L = W->LINK;
    mm_context *c = L->context;
    convert_error(L, L->error_type, &L->error_status_comment, &L->error_value);
    const mm_status_value sv{L->error_status_value[0], L->error_status_value[1], L->error_status_value[2]};
    if (mm_new_envelope_from(args)) {
        vstring from = args->envelope_from;
        const bool inter = c->mm_source_channel != nullptr && c->mm_source_channel->suppressfinal &&
                           intermediate != nullptr && intermediate->length > 0;
        L->error_value = mmc_wnadr(c, &from, W->initial_orig_adr_type, W->initial_original_address, RFC822_TYPE,
                                   inter ? intermediate : W->initial_address, mm_action_failed, 0, sv,
                                   &L->error_status_comment, &L->error_blank, &L->error_blank, nullptr, nullptr,
                                   nullptr, nullptr, args->delivery_receipt);
        if ((L->error_value & 0xff) < 128)
            L->good_found++;
    } else if (c->mm_add_envelope && args->alias.length > 0 && c->mm_return_address.length > 0) {
        vstring from = args->alias;
        mmc_wnadr(c, &from, W->initial_orig_adr_type, W->initial_original_address, RFC822_TYPE, W->initial_address,
                  mm_action_failed, 0, sv, &L->error_status_comment, &L->error_blank, &L->error_blank, nullptr,
                  nullptr, nullptr, nullptr, args->delivery_receipt);
    }
}

struct wadr2_args {
    const char *orig_adr_type;
    const vstring *original_address, *intermediate_address, *bcc;
    bool check_personal, add_to, check_local;
    int32_t read_receipt;
    bool do_digest, receivedfor, receivedfrom;
    int32_t holdit;
    mm_sieve *sieve;
    mm_alias_arguments *arguments;
};

// The counted texts of the arguments record, in the order of their offsets. The record is about
// 13 KB, mostly room that its texts do not use, and it is copied for every mailbox: each listed
// text is copied as far as its length goes (and ended by a NUL), every other byte as it is, so a
// text left out of this list is still copied whole.
struct text_field {
    size_t offset, size;
    int32_t capacity;
};
#define ORVE_TEXT_FIELD(f)                                                                                             \
    text_field { offsetof(mm_alias_arguments, f), sizeof(mm_alias_arguments::f), decltype(mm_alias_arguments::f)::capacity }
#define ORVE_OPTIN_FIELD(n)                                                                                            \
    text_field { offsetof(mm_alias_arguments, optin) + (n) * sizeof(vstring), sizeof(vstring), vstring::capacity }
constexpr text_field argument_texts[] = {
    ORVE_TEXT_FIELD(envelope_from),   ORVE_TEXT_FIELD(reply_to),        ORVE_TEXT_FIELD(errors_to),
    ORVE_TEXT_FIELD(warnings_to),     ORVE_TEXT_FIELD(comments),        ORVE_TEXT_FIELD(username),
    ORVE_TEXT_FIELD(priority),        ORVE_TEXT_FIELD(sensitivity),     ORVE_TEXT_FIELD(importance),
    ORVE_TEXT_FIELD(precedence),      ORVE_TEXT_FIELD(deferred),        ORVE_TEXT_FIELD(expiry),
    ORVE_TEXT_FIELD(header_from),     ORVE_TEXT_FIELD(header_to),       ORVE_TEXT_FIELD(prefix_text),
    ORVE_TEXT_FIELD(suffix_text),     ORVE_TEXT_FIELD(alias),           ORVE_TEXT_FIELD(error_text),
    ORVE_TEXT_FIELD(mailhost),        ORVE_TEXT_FIELD(list_name),       ORVE_TEXT_FIELD(digest_delta),
    ORVE_OPTIN_FIELD(0),              ORVE_OPTIN_FIELD(1),              ORVE_OPTIN_FIELD(2),
    ORVE_OPTIN_FIELD(3),              ORVE_TEXT_FIELD(conversion_tag),  ORVE_TEXT_FIELD(presence),
    ORVE_TEXT_FIELD(recipient_id),    ORVE_TEXT_FIELD(autosecretary),   ORVE_TEXT_FIELD(personal_name),
    ORVE_TEXT_FIELD(addflag),         ORVE_TEXT_FIELD(disk_quota),      ORVE_TEXT_FIELD(message_quota),
    ORVE_TEXT_FIELD(domain_disk_quota), ORVE_TEXT_FIELD(domain_message_quota), ORVE_TEXT_FIELD(host_domain),
    ORVE_TEXT_FIELD(program_name),    ORVE_TEXT_FIELD(delivery_file),   ORVE_TEXT_FIELD(spare1),
    ORVE_TEXT_FIELD(spare2),          ORVE_TEXT_FIELD(spare3),          ORVE_TEXT_FIELD(spare4),
    ORVE_TEXT_FIELD(spare5),          ORVE_TEXT_FIELD(routing_address), ORVE_TEXT_FIELD(mbox),
    ORVE_TEXT_FIELD(xadr),
};
#undef ORVE_TEXT_FIELD
#undef ORVE_OPTIN_FIELD
static_assert(MM_SPAMFILTER_SLOTS == 4, "one entry per opt-in text");
constexpr bool in_order_and_inside() {
    size_t end = 0;
    for (const text_field &f : argument_texts) {
        if (f.offset < end || f.size != 4 + static_cast<size_t>(f.capacity) + 4)
            return false;
        end = f.offset + f.size;
    }
    return end <= sizeof(mm_alias_arguments);
}
static_assert(in_order_and_inside(), "the texts are listed in the record's order and do not overlap");
static_assert(std::is_trivially_copyable_v<mm_alias_arguments>);

constexpr size_t text_field_end(size_t i) { return i == 0 ? 0 : argument_texts[i - 1].offset + argument_texts[i - 1].size; }

// One listed text and the bytes between it and the text before it. The offsets and sizes are
// constants, so the moves of the bytes between are a few fixed-size moves, not a library call.
template <size_t I> inline void copy_text_field(unsigned char *d, const unsigned char *s) {
    constexpr text_field f = argument_texts[I];
    constexpr size_t at = text_field_end(I);
    if constexpr (f.offset > at)
        std::memcpy(d + at, s + at, f.offset - at);
    int32_t length;
    std::memcpy(&length, s + f.offset, sizeof length);
    std::memcpy(d + f.offset, &length, sizeof length);
    const size_t n = length > 0 ? static_cast<size_t>(length < f.capacity ? length : f.capacity) : 0;
    if (n > 0)
        orve::block_move(reinterpret_cast<char *>(d + f.offset + sizeof length),
                         reinterpret_cast<const char *>(s + f.offset + sizeof length), n);
    d[f.offset + sizeof length + n] = '\0'; // the body has room for it past the capacity
}

template <size_t... I>
inline void copy_text_fields(unsigned char *d, const unsigned char *s, std::index_sequence<I...>) {
    (copy_text_field<I>(d, s), ...);
}

void copy_arguments(mm_alias_arguments *dst, const mm_alias_arguments *src) {
    auto *d = reinterpret_cast<unsigned char *>(dst);
    const auto *s = reinterpret_cast<const unsigned char *>(src);
    constexpr size_t count = std::size(argument_texts);
    copy_text_fields(d, s, std::make_index_sequence<count>{});
    constexpr size_t at = text_field_end(count);
    std::memcpy(d + at, s + at, sizeof(mm_alias_arguments) - at);
    dst->presence.length = dst->recipient_id.length = 0;
    dst->autosecretary.length = dst->personal_name.length = 0;
    dst->new_envelope_from = 0;
    dst->envelope_from.length = 0;
}

// The state of one mailbox: zeroed, with the arguments copied in. This runs once per recipient
// and once per alias member, so the state (about 20 KB) is not cleared and allocated anew each
// time: the arguments record, most of its size, is copied over instead of being cleared first,
// and the context keeps one released state for the next mailbox (expansion nests, so deeper
// levels allocate their own).
LOC_mm_wadr2 *new_wadr2_state(mm_context *c, const mm_alias_arguments *args) {
    static_assert(std::is_standard_layout_v<LOC_mm_wadr2> && std::is_trivially_copyable_v<LOC_mm_wadr2>);
    constexpr size_t from = offsetof(LOC_mm_wadr2, current_arguments);
    constexpr size_t to = from + sizeof(mm_alias_arguments);
    auto *st = static_cast<LOC_mm_wadr2 *>(c->mm_wadr2_spare);
    c->mm_wadr2_spare = nullptr;
    auto *bytes = reinterpret_cast<unsigned char *>(st);
    if (st == nullptr) {
        st = static_cast<LOC_mm_wadr2 *>(orve::xmalloc(sizeof(LOC_mm_wadr2)));
        bytes = reinterpret_cast<unsigned char *>(st);
        std::memset(bytes + to, 0, sizeof(LOC_mm_wadr2) - to);
    } else {
        // A kept state: the variants and the alias line (most of what follows the arguments)
        // are emptied by their lengths, their bodies are left as the last mailbox wrote them.
        constexpr size_t variants = offsetof(LOC_mm_wadr2, mbox_variants);
        constexpr size_t after_variants = variants + sizeof(LOC_mm_wadr2::mbox_variants);
        constexpr size_t line = offsetof(LOC_mm_wadr2, alias_line);
        constexpr size_t after_line = line + sizeof(LOC_mm_wadr2::alias_line);
        static_assert(to <= variants && after_variants <= line);
        // Between the arguments and the variants: the address texts of the mailbox, emptied
        // by their lengths too, and the scalars around them.
        constexpr size_t texts1 = offsetof(LOC_mm_wadr2, current_original_address);
        constexpr size_t after_texts1 = offsetof(LOC_mm_wadr2, current_check_personal);
        constexpr size_t texts2 = offsetof(LOC_mm_wadr2, xadr);
        constexpr size_t after_texts2 = offsetof(LOC_mm_wadr2, mailbox_flags);
        static_assert(to <= texts1 && texts1 + 4 * sizeof(vstring) == after_texts1 && after_texts1 <= texts2 &&
                          texts2 + 7 * sizeof(vstring) == after_texts2 && after_texts2 <= variants,
                      "the address texts lie side by side where the reset expects them");
        std::memset(bytes + to, 0, texts1 - to);
        for (vstring *t : {&st->current_original_address, &st->current_intermediate_address, &st->current_bcc,
                           &st->given_intermediate, &st->xadr, &st->name, &st->mbox, &st->mbox_dequoted,
                           &st->mbox_subaddress, &st->route1, &st->route2})
            t->length = 0;
        std::memset(bytes + after_texts1, 0, texts2 - after_texts1);
        std::memset(bytes + after_texts2, 0, variants - after_texts2);
        for (vstring &v : st->mbox_variants)
            v.length = 0;
        std::memset(bytes + after_variants, 0, line - after_variants);
        st->alias_line.length = 0;
        std::memset(bytes + after_line, 0, sizeof(LOC_mm_wadr2) - after_line);
    }
    std::memset(bytes, 0, from);
    copy_arguments(&st->current_arguments, args);
    return st;
}

// The state of one entry (a few KB), zeroed. Each thread keeps the one of a finished entry for
// the next; an entry made while another is in progress allocates its own.
struct kept_entry_state {
    LOC_mmc_wadr *state = nullptr;
    ~kept_entry_state() {
        std::free(state);
        state = nullptr; // an entry made later in the thread's exit allocates its own
    }
};
thread_local kept_entry_state kept_entry;

// A kept state is put back as a zeroed one reads: every scalar and pointer zero, every text
// empty by its length. The bodies of its texts (most of its size) are left as the last entry
// wrote them, since every text is read up to its length only.
void reset_entry_state(LOC_mmc_wadr *L) {
    constexpr size_t scalars = offsetof(LOC_mmc_wadr, orig_address);
    static_assert(offsetof(LOC_mmc_wadr, rendering) + sizeof(vstring) == sizeof(LOC_mmc_wadr),
                  "a field added to the entry state needs its reset here");
    std::memset(static_cast<void *>(L), 0, scalars);
    for (vstring *t : {&L->orig_address, &L->error_string, &L->error_blank, &L->error_status_comment, &L->rendering})
        t->length = 0;
    L->error_type = mm_error_types{};
    L->orig_channel = nullptr;
    for (vstring &a : L->open_aliases)
        a.length = 0;
    for (int32_t i = 0; i < 3; i++)
        L->returned_status_value[i] = L->error_status_value[i] = 0;
    L->parsed = nullptr;
    L->rendered = nullptr;
}

LOC_mmc_wadr *new_entry_state() {
    static_assert(std::is_trivially_copyable_v<LOC_mmc_wadr>);
    LOC_mmc_wadr *L = kept_entry.state;
    kept_entry.state = nullptr;
    if (L == nullptr)
        return static_cast<LOC_mmc_wadr *>(orve::xcalloc(1, sizeof(LOC_mmc_wadr)));
    reset_entry_state(L);
    return L;
}

void release_entry_state(LOC_mmc_wadr *L) {
    if (kept_entry.state == nullptr)
        kept_entry.state = L;
    else
        std::free(L);
}

void release_wadr2_state(mm_context *c, LOC_mm_wadr2 *st) {
    if (c->mm_wadr2_spare == nullptr)
        c->mm_wadr2_spare = st;
    else
        std::free(st);
}

void mm_wadr2(LOC_mm_wadr1 *W, ap_mailbox *single_address_ptr, const wadr2_args &in) {
    LOC_mmc_wadr *L = W->LINK;
    mm_context *c = L->context;
    const mm_master_record *m = mm_master_table;
    auto *st = new_wadr2_state(c, in.arguments);
    st->LINK = W;
    st->copy_arguments = in.arguments;
    if (L->alias_level == 1) {
        L->orig_address.length = 0;
        L->orig_channel = (c->mm_delivery_flags & MM_DFLAG_REDIRECT) != 0 ? mm_local_channel : nullptr;
    }
    st->save_out_count = c->mm_wadr_out_count;
    std::memcpy(st->current_orig_adr_type, in.orig_adr_type, MM_ADR_TYPE);
    if (in.original_address != nullptr)
        copyvstring(&st->current_original_address, in.original_address);
    if (L->rendered != nullptr && L->rendered == single_address_ptr && L->alias_level == 1) {
        copyvstring(&st->xadr, &L->rendering); // the entry rendered this mailbox already
        L->rendered = nullptr;
    } else {
        ap_mailbox_ref_to_vstring(&st->xadr, single_address_ptr, false, PARTS_ADDRESS);
    }
    if (in.intermediate_address != nullptr)
        copyvstring(&st->given_intermediate, in.intermediate_address);
    if (in.intermediate_address != nullptr && in.intermediate_address->length > 0)
        copyvstring(&st->current_intermediate_address, in.intermediate_address);
    else
        copyvstring(&st->current_intermediate_address, &st->xadr);
    if (in.bcc != nullptr)
        copyvstring(&st->current_bcc, in.bcc);
    st->current_check_personal = in.check_personal;
    st->current_add_to = in.add_to;
    st->current_check_local = in.check_local;
    st->current_read_receipt = in.read_receipt;
    st->do_digest = in.do_digest;
    st->current_receivedfor = in.receivedfor;
    st->current_receivedfrom = in.receivedfrom;
    st->current_holdit = in.holdit;
    st->current_sieve = in.sieve;
    st->add_address = in.add_to;
    // The recipient's envelope sender from the list template.
    mm_recipient_envelope_from(&st->current_arguments.envelope_from, &in.arguments->envelope_from, &st->xadr);
    copyvstring(&c->mm_destination_list_name, &st->current_arguments.list_name);

    // Routing. A mailbox that routes nowhere keeps the text it came with: the routing may have
    // left a partly rewritten one, and a deferred recipient must be retried as it was given.
    vstring given;
    copyvstring(&given, &st->xadr);
    st->channel = mmc_tree_to_mailbox(c, single_address_ptr, &st->xadr, &st->name, &st->mbox, &st->route1,
                                      &st->route2, &st->mailbox_flags, true, false, sourceroute, source_grey(c),
                                      source_restricted(c));
    if (st->channel == nullptr)
        copyvstring(&st->xadr, &given);
    if (st->do_digest) {
        mm_channel *digest = st->channel != nullptr && m != nullptr && m->digest_channel_index > 0
                                 ? channel_index_to_ptr(static_cast<int16_t>(m->digest_channel_index))
                                 : nullptr;
        st->channel = digest;
        if (digest != nullptr)
            mm_digest_address(&st->xadr, &st->current_arguments.digest_delta, &st->current_arguments.list_name,
                              &digest->official_hostname);
    } else {
        copyvstring(&st->route1, &c->mm_host);
    }
    c->mm_destination_list_name.length = 0;
    if (st->channel != nullptr) {
        if (L->orig_channel == nullptr)
            L->orig_channel = st->channel;
        if (L->orig_address.length <= 0)
            copyvstring(&L->orig_address, &st->xadr);
        st->use_localbehavior = st->channel->localbehavior;
    }

    // Postmaster rule.
    const bool folding = m != nullptr && (m->alias_case || m->mailer_configuration.user_case);
    if ((st->use_localbehavior & LOCAL_POSTMASTER) != 0 ||
        (((st->use_localbehavior & LOCAL_PROCESS) != 0 || (st->channel != nullptr && st->channel == mm_local_channel)) &&
         folding)) {
        const char sub = m != nullptr ? m->mailer_configuration.subaddress_char[0] : '+';
        if (mm_postmaster_rule(&st->mbox, sub) && (st->use_localbehavior & LOCAL_POSTMASTER) != 0 &&
            mm_local_channel != nullptr) {
            st->channel = mm_local_channel;
            st->use_localbehavior = mm_local_channel->localbehavior;
        }
    }
    mm_dequote_mbox(&st->mbox_dequoted, &st->mbox);

    // Local processing: the variants under which the alias sources look the address up.
    const int32_t max_levels = m != nullptr ? m->max_alias_levels : 0;
    st->local_processing = ((st->use_localbehavior & LOCAL_PROCESS) != 0 ||
                            (st->channel != nullptr && st->channel == mm_local_channel)) &&
                           L->alias_level < max_levels;
    if (st->local_processing) {
        if (c->mm_context_debug > 0)
            debug_write_line("%*s  Address %.*s requires local processing.\n", indent(L), "", st->xadr.length,
                             st->xadr.body);
        mm_build_variants(st, &c->mm_host);
        if (c->mm_context_debug > 1)
            for (int32_t v = 1; v <= st->variant_count; v++)
                debug_write_line("%*sVariant #%d = %.*s\n", indent(L), "", v, st->mbox_variants[v].length,
                                 st->mbox_variants[v].body);
        mm_alias_sources(st);
    } else {
        mm_rewrite_failure(st);
    }
    if (st->add_address)
        mm_header_lists(st);
    mm_forwarding(st);
    if (st->process_address != 0) {
        mm_recipient_checks(st);
        mm_direct_insertion(st);
        mm_acceptance_checks(st);
        if (st->direct_address != -2)
            mm_record_recipient(st);
    }
    release_wadr2_state(c, st);
}

} // namespace

void mm_set_new_envelope_from(mm_alias_arguments *a, bool on) {
    a->new_envelope_from = on ? 1 : 0;
}

void mm_wadr1(LOC_mmc_wadr *LINK, const char *initial_orig_adr_type, const vstring *initial_original_address,
              const vstring *initial_intermediate_address, const vstring *initial_address, const vstring *initial_bcc,
              bool initial_check_personal, bool initial_add_to, bool initial_check_local,
              int32_t initial_read_receipt, bool local_fixup, bool initial_receivedfor, bool initial_receivedfrom,
              int32_t initial_holdit, mm_channel *auth_channel, int32_t auth_level, mm_sieve *initial_sieve,
              mm_alias_arguments *initial_arguments) {
    LOC_mmc_wadr *L = LINK;
    mm_context *c = L->context;
    const mm_master_record *m = mm_master_table;
    LOC_mm_wadr1 W{};
    W.LINK = L;
    std::memcpy(W.initial_orig_adr_type, initial_orig_adr_type, MM_ADR_TYPE);
    W.initial_original_address = initial_original_address;
    W.initial_address = initial_address;
    copyvstring(&W.initial_envelope_from, &initial_arguments->envelope_from);
    W.auth_channel = auth_channel;
    W.auth_level = auth_level;
    L->error_blank.length = 0;
    if (L->alias_level < MAX_ALIAS_LEVEL_TRACKED)
        copyvstring(&L->open_aliases[L->alias_level], initial_address);
    L->alias_level++;
    const int32_t ind = indent(L);
    if (c->mm_context_debug > 0)
        debug_write_line("%*s  Parsing address %.*s\n", ind, "", initial_address->length, initial_address->body);
    bool digest = false;
    if (m != nullptr && m->digest_channel_index > 0 && initial_arguments->digest_delta.length > 0 &&
        initial_arguments->list_name.length > 0 && m->digest_on.length > 0 &&
        vstringfind(initial_address, &m->digest_on, 1) > 0) {
        digest = true;
        if (c->mm_context_debug > 0)
            debug_write_line("%*sDigest mode activated for address: %.*s\n", ind, "", initial_address->length,
                             initial_address->body);
    }
    ap_address_list *list = nullptr;
    if (L->parsed != nullptr && L->alias_level == 1 && initial_address == L->adr) {
        // A strict parse of this text already made this tree, and the repair defaults given
        // below only matter to the repair scan.
        list = L->parsed;
        L->parsed = nullptr;
    } else {
        bigvstring b;
        biginitstring(&b, initial_address->body, initial_address->length);
        list = mmc_address_to_tree(c, &b, nullptr, source_grey(c), source_restricted(c),
                                   (local_fixup ? 1 : 0) + (channel_program() ? 0 : FIXUP_DEFAULT), right_default(c));
    }
    if (list == nullptr) {
        if (c->mm_context_debug > 0)
            debug_write_line("%*s  - syntax error\n", ind, "");
        L->error_type = syntax_error;
        wadr1_notify(&W, initial_intermediate_address, initial_arguments);
    } else if (list->next != nullptr && L->alias_level == 1 && (c->mm_wadr_picky & MM_PICKY_ONE_ADDRESS) != 0) {
        if (c->mm_context_debug > 0)
            debug_write_line("%*s  - multiple addresses not allowed\n", ind, "");
        L->error_type = multiple_addrs;
        wadr1_notify(&W, initial_intermediate_address, initial_arguments);
    } else {
        for (ap_address_list *e = list; e != nullptr; e = e->next) {
            if (e->elem == nullptr)
                continue;
            const int32_t saved_receipt = initial_arguments->delivery_receipt;
            int32_t read_receipt = initial_read_receipt;
            if (e->elem->comment.length > 0 && L->alias_level == 1 && m != nullptr) {
                if (c->mm_delivery_comment_control) {
                    if (text_in(&m->delivery_receipt_off, &e->elem->comment)) {
                        initial_arguments->delivery_receipt |= RECEIPT_OFF;
                    } else if (text_in(&m->delivery_receipt_on, &e->elem->comment)) {
                        const int32_t d = c->mm_source_channel != nullptr ? c->mm_source_channel->dreceipts : 0;
                        if (d == 0 || d == 3)
                            initial_arguments->delivery_receipt |= RECEIPT_ON_FAILURE;
                        if (d == 1 || d == 3)
                            initial_arguments->delivery_receipt |= RECEIPT_ON_SUCCESS;
                    }
                }
                if (c->mm_read_comment_control) {
                    if (text_in(&m->read_receipt_off, &e->elem->comment))
                        read_receipt = -1;
                    else if (text_in(&m->read_receipt_on, &e->elem->comment))
                        read_receipt = 1;
                }
            }
            const wadr2_args args{initial_orig_adr_type, initial_original_address, initial_intermediate_address,
                                  initial_bcc,           initial_check_personal,   initial_add_to,
                                  initial_check_local,   read_receipt,             digest,
                                  initial_receivedfor,   initial_receivedfrom,     initial_holdit,
                                  initial_sieve,         initial_arguments};
            if (e->elem->kind == ap_group_kind) {
                for (ap_mailbox_list *mb = e->elem->u.grp->list; mb != nullptr; mb = mb->next)
                    mm_wadr2(&W, mb->mbox, args);
            } else {
                mm_wadr2(&W, e->elem->u.mbx, args);
            }
            initial_arguments->delivery_receipt = saved_receipt;
        }
    }
    ap_dispose_address_list(list);
    L->alias_level--;
}

rp_replyval mmc_wadr(mm_context *context, const vstring *orig_adr, const vstring *adr) {
    mm_context *c = context;
    if (c == nullptr || adr == nullptr) {
        // No submission to add to (the mm_ form before mm_sbinit): nothing added.
        static const char none[] = "no addressees";
        mmc_wrply(c, R_NO_ADDRESSEES, none, sizeof none - 1, 0, 0);
        return RP_OK;
    }
    LOC_mmc_wadr *L = new_entry_state();
    L->context = c;
    L->adr = adr;
    const vstring empty{};
    if (orig_adr == nullptr)
        orig_adr = &empty;
    if (c->mm_context_debug > 0)
        debug_write_line("mmc_wadr(0x%08lx,'%.*s','%.*s') called.\n", reinterpret_cast<unsigned long>(c),
                         orig_adr->length, orig_adr->body, adr->length, adr->body);
    vstring text{};
    rp_replyval value = RP_OK;
    if (++c->mm_wadr_in_count > c->mm_recipientlimit) {
        convert_error(L, recipient_over, &text, &value);
        mmc_wrply(c, value, text.body, text.length, mm_status_number(L->error_status_value), 0);
        release_entry_state(L);
        return RP_OK;
    }
    const int32_t saved_notary = c->mm_notary_count;
    vstring initial_bcc{}, original{};
    if ((c->mm_delivery_flags & MM_DFLAG_REDIRECT) != 0) {
        if (c->mm_context_debug > 0)
            debug_write_line("Processing redirect; setting original channel to local\n");
        L->orig_channel = mm_local_channel;
    }
    L->error_type = no_errors_yet;
    if (c->mm_bcc.length <= 0) {
        L->do_bcc = c->mm_add_bcc;
        if (c->mm_add_to || c->mm_add_cc)
            L->do_bcc &= ~1;
    } else {
        copyvstring(&initial_bcc, &c->mm_bcc);
        L->do_bcc = 1;
    }
    mm_alias_arguments &args = c->mm_arguments;
    for (int32_t n = 0; n < MM_SPAMFILTER_SLOTS; n++)
        args.optin_save[n] = args.optin[n].length;
    args.list_name.length = 0;
    args.digest_delta.length = 0;
    // Original address and its type.
    const bool local_host = mm_local_channel != nullptr && vstringequal(orig_adr, 0, &mm_local_channel->official_hostname, 0);
    copyvstring(&original, orig_adr->length <= 0 || local_host ? adr : orig_adr);
    char type[MM_ADR_TYPE];
    if (c->mm_orig_adr_type[0] != ' ' && c->mm_orig_adr_type[0] != '\0') {
        std::memcpy(type, c->mm_orig_adr_type, MM_ADR_TYPE);
    } else {
        const char *semi = static_cast<const char *>(std::memchr(original.body, ';', static_cast<size_t>(original.length)));
        const int32_t at = semi != nullptr ? static_cast<int32_t>(semi - original.body) : -1;
        if (original.length > 0 && original.body[0] != '"' && original.body[0] != '@' && at >= 1 &&
            at < original.length - 1) {
            std::memset(type, ' ', MM_ADR_TYPE);
            std::memcpy(type, original.body, static_cast<size_t>(at > MM_ADR_TYPE ? MM_ADR_TYPE : at));
            vstring rest;
            initstring(&rest, original.body + at + 1, original.length - at - 1);
            original = rest;
        } else {
            std::memcpy(type, RFC822_TYPE, MM_ADR_TYPE);
        }
    }
    // Only an RFC 822 original recipient is a mailbox: one of another address type (x400,
    // utf-8, ...) is passed on and given back as the sender wrote it, so it is neither parsed
    // nor rendered (a parse would give it the local domain and drop its backslashes).
    if (!channel_program() && original.length > 0 && rfc822_type(type)) {
        bigvstring b;
        biginitstring(&b, original.body, original.length);
        bool repaired = false;
        ap_address_list *list = mmc_address_to_tree(c, &b, nullptr, source_grey(c), source_restricted(c), 0,
                                                    right_default(c), &repaired);
        // Most often the original address is the address itself: when no repair was needed, the
        // expansion below takes this tree (read here only) instead of parsing the text again.
        const bool same_text = original.length == adr->length &&
                               std::memcmp(original.body, adr->body, static_cast<size_t>(adr->length)) == 0;
        const ap_mailbox *single = list != nullptr && list->next == nullptr && list->elem != nullptr &&
                                           list->elem->kind == ap_mailbox_kind
                                       ? list->elem->u.mbx
                                       : nullptr;
        if (single != nullptr) {
            ap_mailbox_ref_to_vstring(&L->rendering, single, false, PARTS_ADDRESS);
            if (L->rendering.length > 0)
                copyvstring(&original, &L->rendering);
        }
        if (list != nullptr && !repaired && same_text) {
            L->parsed = list;
            L->rendered = single;
        } else {
            ap_dispose_address_list(list);
        }
    }
    mm_sieve *sieve = c->mm_keep_order ? nullptr : c->mm_source_sieve;
    if (c->mm_context_debug > 1)
        debug_write_line("Copy estimate before address addition is %d\n", c->mm_copy_estimate);
    mm_set_new_envelope_from(&args, (c->mm_wadr_picky & MM_PICKY_NEW_FROM) != 0);
    c->mm_via_alias = (c->mm_delivery_flags & MM_DFLAG_VIA_ALIAS) != 0 ? 1 : 0;
    L->aliases_allowed = c->mm_aliases_allowed;
    const bool personal = !channel_program() && mm_master_table != nullptr && mm_master_table->use_personal_aliases;
    mm_wadr1(L, type, &original, &c->mm_intermediate_address, adr, &initial_bcc, personal, true, true,
             c->mm_read_receipts, false, true, true, c->mm_holdit, c->mm_source_channel, 1, sieve, &args);
    ap_dispose_address_list(L->parsed); // nil unless the expansion did not take it
    L->parsed = nullptr;
    L->rendered = nullptr;
    c->mm_via_alias = -1;
    if (L->logging_needed)
        c->mm_logging_needed = true;
    if (c->mm_context_debug > 1)
        debug_write_line("Copy estimate after address addition is %d\n", c->mm_copy_estimate);

    const bool new_from = mm_new_envelope_from(&args);
    int32_t os1 = 0;
    if (!new_from && ((L->good_found < 1 && !L->special_found) ||
                      ((c->mm_wadr_picky & MM_PICKY_ANY_ERROR) != 0 && L->error_type != no_errors_yet))) {
        if (c->mm_notary_count > saved_notary) {
            if (c->mm_context_debug > 1)
                debug_write_line("Cancelling DSNs that were created\n");
            mm_cancel_notifications(c, saved_notary);
        }
        convert_error(L, L->error_type, &text, &value);
        os1 = mm_status_number(L->error_status_value);
    } else {
        value = L->good_found >= 1 ? R_ADDRESS_OK : RP_OK;
        text.length = 0;
        if (L->error_type == forced_reprocess || L->error_type == sieve_access)
            initstrings(&text, "address accepted for deferred processing");
        else if (L->error_type != no_errors_yet)
            initstrings(&text, "address accepted in spite of processing errors");
    }
    if (text.length > 0 && std::memchr(text.body, '@', static_cast<size_t>(text.length)) == nullptr) {
        catvstrings(&text, ": ");
        catvstring(&text, adr);
        c->mm_intermediate_address.length = 0;
    }
    mmc_wrply(c, value, text.body, text.length, os1, 0);
    release_entry_state(L);
    return RP_OK;
}

rp_replyval mm_wadr(const vstring *orig_adr, const vstring *adr) { return mmc_wadr(mm_context_default, orig_adr, adr); }

rp_replyval mmc_waend(mm_context *context) {
    mm_context *c = context;
    if (c == nullptr)
        return RP_OK;
    if (c->mm_context_debug > 0)
        debug_write_line("mmc_waend(0x%08lx) called.\n", reinterpret_cast<unsigned long>(c));
    if (c->mm_context_debug > 1)
        debug_write_line("  Copy estimate is %d\n", c->mm_copy_estimate);
    if (c->mm_wadr_in_count > c->mm_recipientcutoff) {
        if (c->mm_context_debug > 1)
            debug_write_line("Recipient count of %d exceeds recipient cutoff %d\n", c->mm_wadr_in_count,
                             c->mm_recipientcutoff);
        static const char cutoff_text[] = "Too many recipients specified for this message";
        mmc_wrply(c, R_CUTOFF, cutoff_text, sizeof cutoff_text - 1, 0, 0);
        return R_CUTOFF;
    }
    // The Received line handed to each spam filter, built once.
    vstring received{};
    bool received_built = false;
    auto build_received = [&]() {
        received_built = true;
        initstrings(&received, "Received: from ");
        catvstring(&received, &c->mm_source_system);
        catvstrings(&received, " by ");
        if (mm_master_table != nullptr && mm_master_table->received_domain.length > 0)
            catvstring(&received, &mm_master_table->received_domain);
        else if (mm_local_channel != nullptr)
            catvstring(&received, &mm_local_channel->official_hostname);
        if (c->mm_source_protocol.length > 0 &&
            received.length + 6 + c->mm_source_protocol.length < RECEIVED_PROTOCOL_MAX) {
            catvstrings(&received, " with ");
            catvstring(&received, &c->mm_source_protocol);
        }
        catvstrings(&received, "; ");
        os_catdatetime(&received);
        catvstrings(&received, "\r\n");
    };
    for (int32_t n = 0; n < MM_SPAMFILTER_SLOTS; n++) {
        if (c->mm_spamfilter_ok[n].length >= 0)
            continue;
        const mm_spamfilter_routines &r = mm_spamfilter_table[n];
        if (c->mm_spamfilter_adrcount[n] < 1) {
            if (c->mm_spamfilter_optin[n] != nullptr && r.bmiOptinFree != nullptr)
                r.bmiOptinFree(c->mm_spamfilter_optin[n]);
            c->mm_spamfilter_optin[n] = nullptr;
            if (c->mm_spamfilter_message[n] != nullptr && r.bmiFreeMessage != nullptr)
                r.bmiFreeMessage(c->mm_spamfilter_message[n]);
            c->mm_spamfilter_message[n] = nullptr;
            c->mm_spamfilter_ok[n].length = 0;
            c->mm_spamfilter_error_pending[n] = false;
            continue;
        }
        const bool optional = mm_master_table != nullptr && mm_master_table->spamfilter_optional[n] > 0;
        auto failed = [&](bmi_error e, const char *what) {
            if (e == nullptr || r.bmiErrorIsFatal == nullptr || r.bmiErrorIsFatal(e) != 1)
                return false;
            mm_set_spamfilter_error(n, c->mm_spamfilter_message[n], e, what, &c->mm_spamfilter_ok[n]);
            if (c->mm_context_debug > 1)
                debug_write_line("%.*s\n", c->mm_spamfilter_ok[n].length, c->mm_spamfilter_ok[n].body);
            if (optional)
                return false;
            const int32_t code = r.bmiErrorGetType != nullptr ? r.bmiErrorGetType(e) : 0;
            mmc_wrply(c, R_SPAM_END, c->mm_spamfilter_ok[n].body, c->mm_spamfilter_ok[n].length, code, 0);
            return true;
        };
        if (r.bmiEndTO != nullptr && failed(r.bmiEndTO(c->mm_spamfilter_message[n]), "Spam filter cannot end message envelope"))
            return R_SPAM_END;
        if (c->mm_spamfilter_ok[n].length >= 0 || c->mm_source_system.length <= 0)
            continue;
        if (!received_built)
            build_received();
        if (r.bmiAccumulateHeaders != nullptr &&
            failed(r.bmiAccumulateHeaders(received.body, received.length, c->mm_spamfilter_message[n]),
                   "Spam filter Received: header addition failed"))
            return R_SPAM_END;
    }
    // The disk limit from the free space of the queue and temporary areas.
    c->mm_disklimit = MM_NO_LIMIT;
    int queue_space = -1, tmp_space = -1;
    os_queue_space_available(&queue_space, &tmp_space);
    if (c->mm_context_debug > 1)
        debug_write_line("  Queue area size %d, temp area size %d\n", queue_space, tmp_space);
    const double block = mm_master_table != nullptr && mm_master_table->block_size > 0 ? mm_master_table->block_size : 1;
    if (queue_space >= 0) {
        const double copies = c->mm_copy_estimate > 0 ? c->mm_copy_estimate : 1;
        const double blocks = queue_space / block * SPACE_UNIT / copies;
        if (blocks < c->mm_disklimit) {
            c->mm_disklimit = static_cast<int32_t>(blocks);
            if (c->mm_context_debug > 1)
                debug_write_line("  %d blocks of effective free queue space available; setting disk limit accordingly.\n",
                                 c->mm_disklimit);
        }
    }
    if (tmp_space >= 0) {
        const double blocks = tmp_space / block * SPACE_UNIT;
        if (blocks < c->mm_disklimit) {
            c->mm_disklimit = static_cast<int32_t>(blocks);
            if (c->mm_context_debug > 1)
                debug_write_line("  %d blocks of free temporary space available; setting disk limit accordingly.\n",
                                 c->mm_disklimit);
        }
    }
    return RP_OK;
}

rp_replyval mm_waend() { return mmc_waend(mm_context_default); }
