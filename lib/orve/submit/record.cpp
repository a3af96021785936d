/* record.cpp - the end of one mailbox's expansion: rewrite failures, the two disposal rules
 * of recipient errors, the choice between direct insertion, merging and deferral, and the
 * recording of an accepted recipient in its channel's tree.
 *
 * Functions: mm_rewrite_failure, mm_dispose_error, mm_direct_insertion, mm_record_recipient,
 * mm_lower_channel_limits, mm_sensitivity_level.
 *
 * Disposal: without a new envelope sender an error is told to the owner of the enclosing list
 * (when there is one) and the recipient is dropped; with one it is told to that sender and
 * counts as answered. The deferring rule sends temporary errors to the reprocessing channel
 * (process_address -1, or -2 with the picky defer flag, which does not count as accepted).
 *
 * Recording: the node's texts are shared through the context's one-entry caches (equal
 * pointers mean equal values); a node equal to one already in the tree merges into it and is
 * freed; a deferred node joins mm_wadr_deferred (one copy for the whole list). Joined texts
 * never pass 256 characters: a join that would is not made.
 */
#include "submit/recipient.h"

#include "auth/digest.h"
#include "config/master.h"
#include "config/pools.h"
#include "core/compare.h"
#include "core/fatal.h"
#include "core/lists.h"
#include "core/search.h"
#include "core/symtab.h"
#include "core/vstring.h"
#include "os/osmsg.h"
#include "os/trace.h"
#include "submit/addrtree.h"

#include <cstdlib>
#include <cstring>

namespace {

constexpr int32_t CLASS_TEMPORARY = 4;
constexpr int32_t LOCAL_KEEP_LOCALPART = 1;
constexpr int32_t HOLD_HOLD = 1;
constexpr int32_t HOLD_DEFER = 2;
constexpr int32_t HOLD_FLAG = 8;
constexpr int32_t DFLAG_SASL = 512;
constexpr int32_t DFLAG_TLS = 1024;
constexpr int32_t DFLAG_HELD = 16;
constexpr int32_t DFLAG_CONVERSION = 128;
constexpr int32_t RECEIPT_JOINT = 2;
constexpr int32_t SIEVE_PER_RECIPIENT = 0x80;
constexpr int32_t RETURN_CAPTURE = 2;
constexpr int32_t SPAM_HASH_BITS = 10;
constexpr int32_t EXPRESSION_HASH_BITS = 5;
constexpr int32_t TEXT_MAX = 256;
constexpr int32_t SENSITIVITY_MAX = 3;
constexpr char RFC822_TYPE[] = "rfc822                                  ";
static_assert(sizeof RFC822_TYPE == MM_ADR_TYPE + 1, "a blank-padded address type");

const char *const sensitivity_words[SENSITIVITY_MAX] = {"Personal", "Private", "Company-Confidential"};

int32_t indent(const LOC_mmc_wadr *L) {
    int32_t n = 2 * L->alias_level;
    return n > MM_INDENT_MAX ? MM_INDENT_MAX : n < 0 ? 0 : n;
}

bool status_ok(rp_replyval v) { return (v & 0xff) < 128; }

mm_status_value status_of(const LOC_mmc_wadr *L) {
    return {L->error_status_value[0], L->error_status_value[1], L->error_status_value[2]};
}

// A failure notification about `about` to `sender`; returns the reply of the call.
rp_replyval notify(LOC_mm_wadr2 *st, const vstring *sender, const vstring *about, mm_return_types return_type,
                   bigvstringl *detail = nullptr) {
    LOC_mmc_wadr *L = st->LINK->LINK;
    vstring from{};
    copyvstring(&from, sender);
    return mmc_wnadr(L->context, &from, st->current_orig_adr_type, &st->current_original_address, RFC822_TYPE,
                     about, mm_action_failed, return_type, status_of(L), &L->error_status_comment,
                     &L->error_blank, &L->error_blank, detail, nullptr, nullptr, nullptr,
                     st->current_arguments.delivery_receipt);
}

// Told to the owner of the enclosing list, when there is one; the recipient stays unanswered.
void notify_owner(LOC_mm_wadr2 *st) {
    LOC_mmc_wadr *L = st->LINK->LINK;
    mm_context *c = L->context;
    if (c->mm_add_envelope && st->current_arguments.alias.length > 0 && c->mm_return_address.length > 0)
        notify(st, &st->current_arguments.alias, &st->xadr, 0);
}

// Told to the new envelope sender; an answered recipient counts as found.
void notify_sender(LOC_mm_wadr2 *st, mm_return_types return_type, bigvstringl *detail = nullptr,
                   const vstring *about = nullptr) {
    LOC_mmc_wadr *L = st->LINK->LINK;
    const bool inter = L->context->mm_source_channel != nullptr && L->context->mm_source_channel->suppressfinal &&
                       st->current_intermediate_address.length > 0;
    L->error_value = notify(st, &st->current_arguments.envelope_from,
                            inter ? &st->current_intermediate_address : about != nullptr ? about : &st->xadr,
                            return_type, detail);
    if (status_ok(L->error_value))
        L->good_found++;
}

// The shared node of a text through its one-entry cache; nil when empty.
template <class Node, class Text, class Eq>
Node *shared(Node **chain, Node **cache, const Text *value, Eq equal) {
    if (value == nullptr || value->length <= 0)
        return nullptr;
    if (*cache != nullptr && !equal(&(*cache)->val, value))
        *cache = nullptr;
    if (*cache == nullptr) {
        Node *n;
        if constexpr (sizeof(Text) == sizeof(vstring))
            n = orve::new_clear_vstringl(*chain);
        else
            n = orve::new_clear_bigvstringl(*chain);
        std::memcpy(n->val.body, value->body, static_cast<size_t>(value->length));
        n->val.length = value->length;
        *chain = n;
        *cache = n;
    }
    return *cache;
}

bool address_equal(const vstring *a, const vstring *b) { return vaddressequal(a, b, 0); }
bool text_equal(const vstring *a, const vstring *b) { return vstringequal(a, 0, b, 0); }
bool bigtext_equal(const bigvstring *a, const bigvstring *b) { return bigvstringequal(a, 0, b, 0); }

vstringl *main_node(mm_context *c, const vstring *text) {
    vstringl *n = orve::new_clear_vstringl(c->mm_last_main);
    copyvstring(&n->val, text);
    c->mm_last_main = n;
    return n;
}

// Strips comments and surplus blanks.
void strip_comments(vstring *dst, const vstring *src) {
    dst->length = 0;
    int32_t depth = 0;
    bool blank = false;
    for (int32_t i = 0; i < src->length; i++) {
        const char ch = src->body[i];
        if (ch == '\\' && i + 1 < src->length) {
            i++;
            continue;
        }
        if (ch == '(') {
            depth++;
            continue;
        }
        if (ch == ')' && depth > 0) {
            depth--;
            continue;
        }
        if (depth > 0)
            continue;
        if (ch == ' ' || ch == '\t') {
            blank = dst->length > 0;
            continue;
        }
        if (blank)
            catchar(dst, ' ');
        blank = false;
        catchar(dst, ch);
    }
}

// Joins `add` to the text of `*into` with ", ": the first text's last "^", "&" or "*" goes.
void join(mm_context *c, vstringl **into, const vstringl *add, bool drop_mode) {
    vstring first = (*into)->val;
    if (vstringfind(&first, &add->val, 1) > 0)
        return;
    if (drop_mode && first.length > 1 &&
        (first.body[first.length - 1] == '^' || first.body[first.length - 1] == '&' ||
         first.body[first.length - 1] == '*'))
        first.length--;
    if (first.length + add->val.length + 2 > TEXT_MAX)
        return;
    catvstrings(&first, ", ");
    catvstring(&first, &add->val);
    *into = main_node(c, &first);
}

void merge(LOC_mm_wadr2 *st, mm_address *apos, mm_address *a) {
    mm_context *c = st->LINK->LINK->context;
    if (a->bcc != nullptr) {
        if (apos->bcc == nullptr) {
            apos->bcc = a->bcc;
        } else if (apos->bcc->val.length + a->bcc->val.length + 2 <= TEXT_MAX) {
            vstring j = apos->bcc->val;
            catvstrings(&j, ", ");
            catvstring(&j, &a->bcc->val);
            apos->bcc = main_node(c, &j);
        }
    }
    for (vstringl *mm_address::*field : {&mm_address::errors_to, &mm_address::warnings_to}) {
        if (apos->*field == a->*field)
            continue;
        if (apos->*field == nullptr)
            apos->*field = main_node(c, &c->mm_return_address);
        if (a->*field == nullptr)
            a->*field = main_node(c, &c->mm_return_address);
        join(c, &(apos->*field), a->*field, true);
    }
    if (apos->reply_to != nullptr && a->reply_to != nullptr && apos->reply_to != a->reply_to)
        join(c, &apos->reply_to, a->reply_to, true);
    if ((apos->delivery_receipt & RECEIPT_JOINT) == 0 || (a->delivery_receipt & RECEIPT_JOINT) == 0) {
        apos->delivery_receipt &= ~RECEIPT_JOINT;
        a->delivery_receipt &= ~RECEIPT_JOINT;
    }
    apos->delivery_receipt |= a->delivery_receipt;
    if (a->read_receipt > apos->read_receipt)
        apos->read_receipt = a->read_receipt;
    apos->logreceived &= static_cast<uint8_t>(~(3 & ~a->logreceived));
    if ((st->current_holdit & HOLD_HOLD) != 0)
        apos->logreceived |= 4;
}

const mm_expression_cache *cache_of(const mm_sieve *s) {
    return s->exp != nullptr ? static_cast<const mm_expression_cache *>(s->exp->cache) : nullptr;
}

bool per_recipient(const mm_sieve *s) {
    const mm_expression_cache *f = cache_of(s);
    constexpr uint32_t bits = (1u << mm_handle_vacation) | (1u << mm_handle_envelope) | (1u << mm_handle_notify);
    return f != nullptr && (f->required & bits) != 0;
}

// Gives the node its own entries of the filter list up to the last per-recipient filter that
// already serves another recipient, and its own copies of those filter results.
void split_sieve(LOC_mm_wadr2 *st, mm_address *a) {
    mm_context *c = st->LINK->LINK->context;
    const mm_sieve *bottom = nullptr;
    for (const mm_sieve *s = a->sieve; s != nullptr; s = s->next)
        if (per_recipient(s) && s->exp->relatedaddress != nullptr)
            bottom = s;
    mm_sieve *prev = nullptr;
    bool copying = bottom != nullptr;
    for (mm_sieve *s = a->sieve; s != nullptr; s = s->next) {
        if (copying) {
            auto *copy = static_cast<mm_sieve *>(orve::xcalloc(1, sizeof(mm_sieve)));
            copy->exp = s->exp;
            copy->next = s->next;
            copy->link = c->mm_last_sieve;
            c->mm_last_sieve = copy;
            if (prev == nullptr) {
                a->sieve = copy;
                st->current_sieve = copy;
            } else {
                prev->next = copy;
            }
            if (s == bottom)
                copying = false;
            s = copy;
        }
        prev = s;
        if (s->exp == nullptr)
            continue;
        if (!per_recipient(s)) {
            if (!s->exp->system)
                s->exp->relatedaddress = a;
            continue;
        }
        if (s->exp->relatedaddress != nullptr) {
            auto *dup = static_cast<mm_expression_eval *>(orve::xcalloc(1, sizeof(mm_expression_eval)));
            *dup = *s->exp;
            mm_copy_result_texts(dup, s->exp);
            dup->dup = true;
            dup->vacation_done = !s->exp->vacation_done;
            const mm_expression_cache *f = cache_of(s);
            const int32_t h = s->exp->system ? 1 : static_cast<int32_t>(orve::sy_hash_text(f->name.body, orve::cs_len(&f->name), EXPRESSION_HASH_BITS)) + 1;
            const int32_t slot = h < MM_LAST_EXPRESSIONS ? h : MM_LAST_EXPRESSIONS - 1;
            dup->link = c->mm_last_expression[slot];
            c->mm_last_expression[slot] = dup;
            s->exp = dup;
        }
        s->exp->relatedaddress = a;
        if (a->envelope_from != nullptr)
            s->exp->vacation_done = true;
    }
}

} // namespace

int32_t mm_sensitivity_level(const vstring *value) {
    vstring v;
    strip_comments(&v, value);
    for (int32_t i = 0; i < SENSITIVITY_MAX; i++) {
        vstring w;
        initstrings(&w, sensitivity_words[i]);
        if (vstringequal(&v, 0, &w, 0))
            return i + 1;
    }
    if (v.length == 1 && v.body[0] >= '1' && v.body[0] <= '0' + SENSITIVITY_MAX)
        return v.body[0] - '0';
    return 0;
}

void mm_dispose_error(LOC_mm_wadr2 *st, bool rule_b, mm_return_types return_type, const char *trace_text,
                      bool always_answer, bigvstringl *detail, const vstring *about) {
    LOC_mmc_wadr *L = st->LINK->LINK;
    mm_context *c = L->context;
    const bool new_from = mm_new_envelope_from(st->copy_arguments);
    const bool picky_defer = (c->mm_wadr_picky & MM_PICKY_DEFER) != 0;
    const bool temporary = L->error_status_value[0] == CLASS_TEMPORARY;
    st->process_address = 0;
    if (!rule_b) {
        if (!new_from)
            notify_owner(st);
        else
            notify_sender(st, return_type, detail, about), detail = nullptr;
        dispose_bigvstringl_list(&detail);
        return;
    }
    if (!new_from && !always_answer && (!temporary || !picky_defer)) {
        notify_owner(st);
    } else if (temporary) {
        if (c->mm_context_debug > 0 && trace_text != nullptr)
            debug_write_line(trace_text, indent(L), "");
        st->process_address = picky_defer ? -2 : -1;
        const int32_t r = mm_master_table != nullptr ? mm_master_table->reprocess_channel_index : 0;
        st->channel = r > 0 ? channel_index_to_ptr(static_cast<int16_t>(r)) : nullptr;
    } else {
        notify_sender(st, return_type, detail, about);
        detail = nullptr; // the notification entry owns it now
    }
    dispose_bigvstringl_list(&detail);
}

void mm_rewrite_failure(LOC_mm_wadr2 *st) {
    LOC_mmc_wadr *L = st->LINK->LINK;
    mm_context *c = L->context;
    if (st->channel != nullptr) {
        st->process_address = 1;
        return;
    }
    const int32_t v = c->mm_rewrite_user_error;
    if (v < 1) {
        if (mm_master_table != nullptr && mm_master_table->explicit_access_error && c->mm_access_failure) {
            L->error_type = access_failure;
        } else {
            copyvstring(&L->error_string, &c->mm_local_reply.rp_line);
            L->error_type = unknown_host;
        }
    } else {
        L->returned_status_value[0] = v / 1000000;
        L->returned_status_value[1] = (v / 1000) % 1000;
        L->returned_status_value[2] = v % 1000;
        copyvstring(&L->error_string, &c->mm_local_reply.rp_line);
        L->error_type = L->returned_status_value[0] == CLASS_TEMPORARY ? temporary_failure : permanent_failure;
    }
    convert_error(L, L->error_type, &L->error_status_comment, &L->error_value);
    if (c->mm_add_envelope)
        mm_dispose_error(st, true, 0, "%*s      Temporary rewrite failure; reprocess later\n");
    else
        st->process_address = 0;
    st->add_address = false;
}

int32_t mm_direct_insertion(LOC_mm_wadr2 *st) {
    LOC_mmc_wadr *L = st->LINK->LINK;
    mm_context *c = L->context;
    st->channel_index = st->channel != nullptr ? channel_ptr_to_index(st->channel) : 0;
    int32_t d;
    const int32_t reprocess = mm_master_table != nullptr ? mm_master_table->reprocess_channel_index : 0;
    if (st->process_address == 0 || !c->mm_add_envelope) {
        d = -2;
    } else if (st->current_arguments.envelope_from.length > 0) {
        d = 1;
    } else if ((st->channel_index == reprocess && (st->current_holdit & HOLD_HOLD) == 0) ||
               st->process_address < 0) {
        d = -1;
    } else if ((st->current_holdit & HOLD_DEFER) == 0) {
        int32_t limit = c->mm_expandlimit;
        if (c->mm_source_channel != nullptr && c->mm_source_channel->expandlimit < limit)
            limit = c->mm_source_channel->expandlimit;
        d = c->mm_wadr_out_count <= limit || c->mm_reprocessing ? 1 : 0;
    } else {
        d = c->mm_reprocessing ? 1 : 0;
    }
    st->direct_address = d;
    return d;
}

namespace {

// The attributes the recipient takes from its channel when the alias gave none, the counts of
// accepted recipients, and the message hash that the channel asks for.
void take_channel_defaults(LOC_mm_wadr2 *st) {
    LOC_mmc_wadr *L = st->LINK->LINK;
    mm_context *c = L->context;
    mm_alias_arguments &cur = st->current_arguments;
    mm_channel *chan = st->channel;
    copyvstring(&cur.presence, &st->copy_arguments->presence);
    if (cur.presence.length <= 0 && chan != nullptr && chan->presence > 0)
        mm_get_pool_string(&cur.presence, chan->presence);
    copyvstring(&cur.recipient_id, &st->copy_arguments->recipient_id);
    copyvstring(&cur.autosecretary, &st->copy_arguments->autosecretary);
    if (cur.autosecretary.length <= 0 && chan != nullptr && chan->autosecretary > 0)
        mm_get_pool_string(&cur.autosecretary, chan->autosecretary);
    c->mm_wadr_out_count++;
    if (chan != nullptr && chan->logging)
        L->logging_needed = true;
    if (chan != nullptr && chan->generatemessagehash && c->mm_message_hash.algorithm == mdnone) {
        if (c->mm_context_debug > 0)
            debug_write_line("%*s    - Enabling message hash\n", indent(L), "");
        md_init(&c->mm_message_hash, mm_master_table != nullptr ? mm_master_table->hash_algorithm : 0);
    }
    st->channel_index = chan != nullptr ? channel_ptr_to_index(chan) : 0;
    if (cur.envelope_from.length <= 0 && st->process_address < 0)
        st->direct_address = -1;
}

// One notification per captured copy, most recent first.
void notify_captures(LOC_mm_wadr2 *st) {
    LOC_mmc_wadr *L = st->LINK->LINK;
    mm_context *c = L->context;
    mm_alias_arguments &cur = st->current_arguments;
    if (cur.capture_stack == nullptr)
        return;
    L->error_status_value[0] = 2;
    L->error_status_value[1] = L->error_status_value[2] = 0;
    initstrings(&L->error_status_comment, "Copy requested by capture attribute");
    // The stack is chained through `prev`, newest first; `link` chains the same nodes on the
    // context's release list and leads to unrelated texts.
    for (vstringl *cap = static_cast<vstringl *>(cur.capture_stack); cap != nullptr; cap = cap->prev) {
        if (c->mm_context_debug > 0)
            debug_write_line("%*s    - Capture address %.*s\n", indent(L), "", cap->val.length, cap->val.body);
        vstring from = cap->val;
        const vstring *about = st->current_intermediate_address.length > 0 ? &st->current_intermediate_address : &st->xadr;
        mmc_wnadr(c, &from, st->current_orig_adr_type, &st->current_original_address, RFC822_TYPE, about,
                  mm_action_capture, RETURN_CAPTURE, status_of(L), &L->error_status_comment, &L->error_blank,
                  &L->error_blank, nullptr, nullptr, nullptr, nullptr, cur.delivery_receipt);
    }
}

// A new node with the recipient's address texts: the address (the mailbox itself when the
// channel keeps the local part), its host (inside the address text when it is found there),
// the intermediate and initial addresses and the recipient identifier.
mm_address *new_node(LOC_mm_wadr2 *st) {
    LOC_mmc_wadr *L = st->LINK->LINK;
    mm_context *c = L->context;
    const mm_channel *chan = st->channel;
    mm_address *a = mm_new_address(c);
    const bool keep_mailbox = st->process_address > 0 && (st->use_localbehavior & LOCAL_KEEP_LOCALPART) != 0;
    const vstring *address = keep_mailbox ? &st->mbox : &st->xadr;
    if (c->mm_context_debug > 0)
        debug_write_line("%*s    - adding address %.*s to channel %.*s\n", indent(L), "", address->length,
                         address->body, chan != nullptr ? 32 : 0, chan != nullptr ? chan->chancode : "");
    copysegstring(&a->val, &c->mm_last_val, address);
    if (keep_mailbox) {
        copysegstring(&a->host, &c->mm_last_val, &c->mm_host);
    } else {
        vstring text{};
        segcopystring(&text, &a->val);
        const int32_t at = c->mm_host.length > 0 ? vstringfind(&text, &c->mm_host, 1) : 0;
        if (at > 0 && a->val.link != nullptr)
            a->host = segstring{a->val.link, a->val.base + at - 1, c->mm_host.length};
        else
            copysegstring(&a->host, &c->mm_last_val, &c->mm_host);
    }
    copysegstring(&a->inter, &c->mm_last_val, &st->current_intermediate_address);
    if (L->adr != nullptr && vstringequal(L->adr, 0, &st->current_intermediate_address, 0))
        a->initial = a->inter;
    else if (L->adr != nullptr)
        copysegstring(&a->initial, &c->mm_last_val, L->adr);
    copysegstring(&a->recipient_id, &c->mm_last_val, &st->current_arguments.recipient_id);
    return a;
}

// The node's attribute texts through the context's one-entry caches, so that recipients with
// the same attributes share the very same nodes; a new sensitivity raises the message's level.
void share_texts(LOC_mm_wadr2 *st, mm_address *a) {
    mm_context *c = st->LINK->LINK->context;
    mm_alias_arguments &cur = st->current_arguments;
    a->envelope_from = shared(&c->mm_last_main, &c->mm_last_envelope_from, &cur.envelope_from, address_equal);
    a->username = shared(&c->mm_last_main, &c->mm_last_username, &cur.username, address_equal);
    struct text_field {
        vstringl *mm_address::*field;
        vstringl *mm_context::*cache;
        vstring *value;
    };
    const text_field texts[] = {
        {&mm_address::priority, &mm_context::mm_last_priority, &cur.priority},
        {&mm_address::importance, &mm_context::mm_last_importance, &cur.importance},
        {&mm_address::precedence, &mm_context::mm_last_precedence, &cur.precedence},
        {&mm_address::deferred, &mm_context::mm_last_deferred, &cur.deferred},
        {&mm_address::expiry, &mm_context::mm_last_expiry, &cur.expiry},
        {&mm_address::header_from, &mm_context::mm_last_header_from, &cur.header_from},
        {&mm_address::header_to, &mm_context::mm_last_header_to, &cur.header_to},
        {&mm_address::conversion_tag, &mm_context::mm_last_conversion_tag, &cur.conversion_tag},
        {&mm_address::addflag, &mm_context::mm_last_addflag, &cur.addflag},
        {&mm_address::presence, &mm_context::mm_last_presence, &cur.presence},
        {&mm_address::autosecretary, &mm_context::mm_last_autosecretary, &cur.autosecretary},
    };
    for (const text_field &t : texts)
        a->*t.field = shared(&c->mm_last_main, &(c->*t.cache), t.value, text_equal);
    vstringl *before = c->mm_last_sensitivity;
    a->sensitivity = shared(&c->mm_last_main, &c->mm_last_sensitivity, &cur.sensitivity, text_equal);
    if (a->sensitivity != nullptr && a->sensitivity != before) {
        const int32_t level = mm_sensitivity_level(&a->sensitivity->val);
        if (level > c->mm_sensitivityused)
            c->mm_sensitivityused = level;
    }
    a->prefix_text = shared(&c->mm_last_bigmain, &c->mm_last_prefix_text, &cur.prefix_text, bigtext_equal);
    a->suffix_text = shared(&c->mm_last_bigmain, &c->mm_last_suffix_text, &cur.suffix_text, bigtext_equal);
    for (int32_t n = 0; n < MM_SPAMFILTER_SLOTS; n++)
        a->optin[n] = cur.optin[n].length < 0
                          ? nullptr
                          : shared(&c->mm_last_main, &c->mm_last_optin[n], &cur.optin[n], text_equal);
    a->original_address = shared(&c->mm_last_main, &c->mm_last_original_address, &st->current_original_address,
                                 address_equal);
    a->reply_to = shared(&c->mm_last_main, &c->mm_last_reply_to, &cur.reply_to, address_equal);
    a->errors_to = shared(&c->mm_last_main, &c->mm_last_errors_to, &cur.errors_to, address_equal);
    a->warnings_to = shared(&c->mm_last_main, &c->mm_last_warnings_to, &cur.warnings_to, address_equal);
    vstring comments;
    copyvstring(&comments, &cur.comments);
    if (comments.length > 0 && comments.body[0] != '&')
        for (int32_t i = 0; i < comments.length; i++)
            if (comments.body[i] == '|')
                comments.body[i] = '\n';
    a->comments = shared(&c->mm_last_main, &c->mm_last_comments, &comments, text_equal);
}

// The node's flags, quotas, blind-copy text, receipts, filters and header changes.
void set_delivery_fields(LOC_mm_wadr2 *st, mm_address *a) {
    LOC_mmc_wadr *L = st->LINK->LINK;
    mm_context *c = L->context;
    const mm_alias_arguments &cur = st->current_arguments;
    if (st->current_original_address.length > 0)
        std::memcpy(a->original_address_type, st->current_orig_adr_type, MM_ADR_TYPE);
    else
        std::memcpy(a->original_address_type, RFC822_TYPE, MM_ADR_TYPE);
    a->delivery_flags = c->mm_delivery_flags & ~MM_DFLAG_REDIRECT;
    if (c->mm_log_misc.saslused)
        a->delivery_flags |= DFLAG_SASL;
    if (c->mm_log_misc.tlsused)
        a->delivery_flags |= DFLAG_TLS;
    if ((st->current_holdit & HOLD_FLAG) != 0)
        a->delivery_flags |= DFLAG_HELD;
    if (c->mm_via_alias > 0)
        a->delivery_flags |= MM_DFLAG_VIA_ALIAS;
    a->sequence_number = cur.sequence_number;
    a->disk_quota = cur.disk_quota;
    a->message_quota = cur.message_quota;
    a->domain_disk_quota = cur.domain_disk_quota;
    a->domain_message_quota = cur.domain_message_quota;
    if ((L->do_bcc & 1) != 0) {
        if (st->add_address)
            a->bcc = shared(&c->mm_last_main, &c->mm_last_bcc, &st->name, address_equal);
        else if (st->current_bcc.length > 0)
            a->bcc = shared(&c->mm_last_main, &c->mm_last_bcc, &st->current_bcc, address_equal);
    }
    a->full_bcc = (L->do_bcc & 2) != 0;
    a->delivery_receipt = cur.delivery_receipt;
    a->read_receipt = st->current_read_receipt;
    a->logreceived = static_cast<uint8_t>((st->current_receivedfor ? 1 : 0) + (st->current_receivedfrom ? 2 : 0) +
                                          ((st->current_holdit & HOLD_HOLD) != 0 ? 4 : 0));
    a->sieve = (L->aliases_allowed & SIEVE_PER_RECIPIENT) != 0 ? st->current_sieve : nullptr;
    a->header_addition = cur.header_addition;
    a->header_trim = cur.header_trim;
}

// Puts the node in its channel's tree, merges it into an equal node already there (and frees
// it), or defers it. Returns the node when it stays, nil when it was merged.
mm_address *place_node(LOC_mm_wadr2 *st, mm_address *a) {
    mm_context *c = st->LINK->LINK->context;
    const int32_t ind = indent(st->LINK->LINK);
    mm_address *apos = nullptr;
    bool inserted = false;
    mm_address **head = st->channel_index > 0 && st->channel_index <= c->mm_channel_addresses_count
                            ? &c->mm_channel_addresses[st->channel_index]
                            : nullptr;
    if (st->direct_address == 1 && head != nullptr) {
        apos = mm_insert_address(c, head, a, st->channel);
        if (st->current_arguments.conversion_tag.length > 0)
            (*head)->delivery_flags |= DFLAG_CONVERSION;
        if (c->mm_context_debug > 4)
            debug_write_line("%*s    - Copy estimate now %d\n", ind, "", c->mm_copy_estimate);
        inserted = apos == nullptr;
    } else if (st->direct_address == 0 && head != nullptr) {
        apos = find(c, *head, a, st->channel);
    }
    if (apos == nullptr && !inserted) {
        if (c->mm_wadr_deferred == nullptr)
            c->mm_copy_estimate++;
        if (c->mm_context_debug > 4)
            debug_write_line("%*s    - Copy estimate now %d\n", ind, "", c->mm_copy_estimate);
        a->link = c->mm_wadr_deferred;
        c->mm_wadr_deferred = a;
    } else if (inserted) {
        split_sieve(st, a);
    } else {
        merge(st, apos, a);
        mm_free_address(c, a);
        a = nullptr;
        c->mm_wadr_out_count--;
    }
    return a;
}

// The node joins the address table of each spam filter it opted into that is still open.
void enter_spam_filters(LOC_mm_wadr2 *st, mm_address *a) {
    mm_context *c = st->LINK->LINK->context;
    for (int32_t n = 0; n < MM_SPAMFILTER_SLOTS; n++) {
        if (a->optin[n] == nullptr || c->mm_spamfilter_ok[n].length >= 0 || c->mm_spamfilter_addresses[n] == nullptr)
            continue;
        const bool final = mm_master_table != nullptr && mm_master_table->spamfilter_final[n] != 0;
        const vstring *key = final ? &st->xadr : &st->current_intermediate_address;
        if (c->mm_context_debug > 4)
            debug_write_line("%*s    - Storing address %.*s in spam filter hash table.\n", indent(st->LINK->LINK), "",
                             key->length, key->body);
        const uint32_t h = sy_hash(key, SPAM_HASH_BITS);
        a->spamfilter[n] = c->mm_spamfilter_addresses[n][h - 1];
        c->mm_spamfilter_addresses[n][h - 1] = a;
    }
}

} // namespace

void mm_lower_channel_limits(mm_context *c, const mm_channel *chan) {
    if (chan == nullptr)
        return;
    if (chan->blocklimit < c->mm_blocklimit)
        c->mm_blocklimit = chan->blocklimit;
    if (chan->linelimit < c->mm_linelimit)
        c->mm_linelimit = chan->linelimit;
    if (chan->sensitivitylimit < c->mm_sensitivitylimit)
        c->mm_sensitivitylimit = chan->sensitivitylimit;
}

void mm_record_recipient(LOC_mm_wadr2 *st) {
    LOC_mmc_wadr *L = st->LINK->LINK;
    mm_context *c = L->context;
    if (st->process_address == 0)
        return;
    if (st->process_address != -2)
        L->good_found++;
    if (!c->mm_add_envelope)
        return;
    take_channel_defaults(st);
    notify_captures(st);
    mm_address *a = new_node(st);
    share_texts(st, a);
    set_delivery_fields(st, a);
    a = place_node(st, a);
    mm_lower_channel_limits(c, st->channel);
    if (a != nullptr)
        enter_spam_filters(st, a);
}
