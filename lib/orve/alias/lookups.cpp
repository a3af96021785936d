/* lookups.cpp - whether an address is an alias: the alias file table (mm_alias_lookup_hash) and
 * the keyed alias databases (mm_alias_lookup_database), and the canonical domain of an address
 * from the domain map (mm_cat_canonicalize_domain).
 *
 * Both lookups run the same value walk over a member cursor (pool members of the file table, or
 * comma items of the database value): the keyword items at the head through mm_alias_keyword,
 * then either the plain form (the members follow) or the list form ("<url" first: the list file
 * is opened, the positional members give envelope_from, reply_to, errors_to, warnings_to and
 * comments, and the message goes to the list or to its moderator).
 *
 * Statuses: alias.h. Beyond the plain table: a missing alias database gives -10 (the driver's
 * "database does not exist"); one that exists but cannot be opened gives -11 while delivering
 * outside the reprocessing pass and -5 otherwise, as an unopenable list file does, so that a list
 * alias never falls through to a local user or a bounce.
 * A failure after the list file was opened closes its URL context; a list-form success hands the
 * open context to mmc_next_user, which closes it at its end.
 * Traps: alias_map entries are 16-bit and read unsigned. A personal list's list file must pass the
 * owner rule; its URL context is marked so that mmc_next_user holds its includes to it too.
 */
#include "alias/alias.h"

#include "config/master.h"
#include "config/pools.h"
#include "core/compare.h"
#include "core/symtab.h"
#include "core/vstring.h"
#include "os/database.h"
#include "os/sequence.h"
#include "os/trace.h"
#include "platform/dmap.h"
#include "rewrite/driver.h"
#include "rewrite/urls.h"
#include "rewrite/urltemplate.h"
#include "syntax/address.h"

#include <cstring>

namespace {

constexpr int32_t ASYNC_SEARCH = MM_URL_LDAP_ASYNC;
constexpr int32_t RETURN_ADDRESS_BIT = 0x800;

// Traces from level 1, so the lookups can be followed without the detail that each keyword adds
// from level 2.
bool tracing(const mm_context *c) {
    return c != nullptr && c->mm_context_debug > 0;
}

// The members of a value: pool members entry..last-1 of the file table, or the comma items of a
// database value from *lineptr.
struct cursor {
    mm_context *context;
    bool pool;
    // entry points to the caller's own index, so taking a member moves the caller too, and after
    // success it stands where the expansion should go on. Indexes count from 1, and last is the
    // first index past the value.
    uint32_t *entry, last;
    bigvstring *line;
    int32_t *lineptr;
    int32_t before; // the line position before the item taken last

    // Takes the next member and moves on; false means that none is left. For the pool, last_member
    // tells that the member just taken ends the value, and maxlen is not used. For a database line
    // it stays false, so callers must not wait for it there.
    bool take(bigvstring *item, int32_t maxlen, bool *last_member) {
        item->length = 0;
        *last_member = false;
        if (pool) {
            if (*entry >= last) return false;
            const mm_master_record *m = mm_master_table;
            vstring v;
            mm_get_pool_string(&v, m->alias_member[*entry - 1]);
            biginitstring(item, v.body, v.length);
            ++*entry;
            *last_member = *entry >= last;
            return true;
        }
        // Kept so that untake can return to the start of this item.
        before = *lineptr;
        return mmc_bigget_url_string(context, 0, false, item, maxlen, ',', line, lineptr, true);
    }
    // Puts the member taken last back.
    void untake() {
        // For a line just the latest position is kept, so a second untake without a take between
        // them would not go back any further.
        if (pool) --*entry;
        else *lineptr = before;
    }
};

// The settings that a list's keywords may change but that must not reach the moderator. list_form
// fills this before it reads the keywords and puts it back when the message goes to the moderator.
// Fields that are not here, such as reply_to and error_text, keep what was written to them.
struct saved_fields {
    mm_header_addition_record *header_addition;
    mm_header_trim_record *header_trim;
    vstring username, priority, sensitivity, importance, precedence, deferred, expiry,
        envelope_from, header_from, header_to, conversion_tag, presence, recipient_id,
        autosecretary, personal_name;
    bigvstring prefix_text, suffix_text;
    vstring optin[MM_SPAMFILTER_SLOTS];
    int32_t delivery_receipt;
    int32_t read_receipt;
};

// One list drives both save and restore, so a text field added here is handled in both directions.
// It must also be declared in saved_fields. Fields outside the list are copied by hand in both
// functions and have to be kept in step.
#define MM_SAVED_TEXTS(X)                                                                          \
    X(username) X(priority) X(sensitivity) X(importance) X(precedence) X(deferred) X(expiry)       \
    X(envelope_from) X(header_from) X(header_to) X(conversion_tag) X(presence) X(recipient_id)     \
    X(autosecretary) X(personal_name) X(prefix_text) X(suffix_text)

void save(saved_fields *s, const mm_alias_arguments *a, int32_t read_receipt) {
#define SAVE(f) s->f = a->f;
    MM_SAVED_TEXTS(SAVE)
#undef SAVE
    s->header_addition = a->header_addition;
    // The two header records are saved as pointers. That is enough because the keywords build new
    // records and do not change the ones already in place.
    s->header_trim = a->header_trim;
    for (int32_t n = 0; n < MM_SPAMFILTER_SLOTS; ++n) s->optin[n] = a->optin[n];
    s->delivery_receipt = a->delivery_receipt;
    // The read receipt setting lives outside the arguments and is therefore passed separately.
    s->read_receipt = read_receipt;
}

// The counterpart of save. The records made in between are not freed here, since they are on the
// context's lists.
void restore(const saved_fields *s, mm_alias_arguments *a, int32_t *read_receipt) {
#define RESTORE(f) a->f = s->f;
    MM_SAVED_TEXTS(RESTORE)
#undef RESTORE
    a->header_addition = s->header_addition;
    a->header_trim = s->header_trim;
    for (int32_t n = 0; n < MM_SPAMFILTER_SLOTS; ++n) a->optin[n] = s->optin[n];
    a->delivery_receipt = s->delivery_receipt;
    *read_receipt = s->read_receipt;
}

// The state of one lookup and the arguments handed to the keywords.
struct lookup {
    // The members from here to the two text references are set by position in the braces of both
    // lookup functions. A member added or moved in this part must be matched in both places.
    mm_context *context;
    const vstring *xadr;
    vstring *subaddress;
    int32_t *status_bits;
    int32_t *alias_index;
    mm_alias_using *alias_using;
    bigvstring *alias_line;
    int32_t *alias_lineptr;
    int32_t *set_read_receipt;
    int32_t expanding;
    bool private_list;
    vstring *private_name;
    bool *receivedfor, *receivedfrom;
    int32_t *set_holdit;
    mm_sieve **sieve;
    mm_alias_arguments *a;
    // Selects between the file table and the database where they differ: the length limits, the
    // asynchronous search option and the wording of traces.
    bool database;

    // Whether the members may be shown to a request. It starts from initial_expand_ok and can be
    // raised by the "expandable" keyword.
    bool expand_ok = true;
    // Three states: -1 keeps the receipts whatever else is set, 0 is undecided and 1 suppresses
    // them. found() acts on values above zero.
    int32_t suppress_delivery = 0, suppress_read = 0;
    bool originator_reply = false;
    vstring &sequence_file_name, &moderator_address; // the caller's, emptied first
    bool sequence_prefix = true, sequence_strip = false;
    // Three states again: -1 once a keyword has answered that moderation is satisfied, 0
    // undecided, 1 to send the message to the moderator.
    int32_t use_moderator = 0;

    int32_t keyword(const char *name, vstring *argument) {
        return mm_alias_keyword(context, name, argument, expanding, receivedfor, receivedfrom,
                                &sequence_file_name, &sequence_prefix, &sequence_strip, status_bits,
                                &originator_reply, &suppress_delivery, &suppress_read, private_name,
                                &moderator_address, set_holdit, sieve, private_list, xadr, a);
    }
    bool reprocessing() const { return context != nullptr && context->mm_reprocessing != 0; }
    // A delivery asks for reprocessing just in its first pass. In the reprocessing pass, or for
    // other kinds of expansion, the failure is reported as a file error instead.
    int32_t unopenable() const {
        return reprocessing() || expanding != MM_EXPAND_DELIVER ? MM_ALIAS_FILE_ERROR : MM_ALIAS_REPROCESS;
    }
};

// Called once the alias is known to exist and before its keywords run, so demands left pending by
// an earlier lookup do not count against this one.
void start_found(mm_alias_arguments *a) {
    const mm_master_record *m = mm_master_table;
    a->orclauses = m != nullptr ? m->or_clauses : 0;
    a->auth_fail_pending = a->must_mod_pending = a->must_hold_pending = 0;
}

// Only a request can start out refused, and then only if the master option is zero. The value then
// needs an "expandable" keyword.
bool initial_expand_ok(int32_t expanding) {
    const mm_master_record *m = mm_master_table;
    return !(expanding == MM_EXPAND_REQUEST && m != nullptr && m->expandable_default == 0);
}

// Packs the number and its placement into one integer. With G for MM_SEQUENCE_GROUP, the sign
// tells prefix from suffix, the remainder by G is the number and the quotient k is kept from the
// incoming value. Starting from 0 with number 5, a prefix gives 5 and a suffix gives -5. It is
// called on the paths that deliver to the members, after the refusals.
void sequence_numbering(lookup &l) {
    if (l.sequence_file_name.length <= 0) return;
    int32_t &seq = l.a->sequence_number;
    // Widened to 64 bits before the sign is changed, because the lowest 32-bit value has no
    // positive counterpart.
    const int64_t magnitude = seq < 0 ? -static_cast<int64_t>(seq) : seq;
    const int64_t k = magnitude / MM_SEQUENCE_GROUP;
    const int32_t n = os_get_sequence_number(&l.sequence_file_name, 1, l.private_list);
    if (n > 0) {
        const int64_t v = l.sequence_prefix ? n + k * MM_SEQUENCE_GROUP : -(k * MM_SEQUENCE_GROUP) - n;
        seq = static_cast<int32_t>(v);
    } else {
        seq = 0;
    }
    if (l.sequence_strip) {
        // Stripping sets the quotient to exactly one, whatever it was: 5 becomes G + 5 and -5
        // becomes -(G + 5).
        const int32_t mag = (seq < 0 ? -seq : seq) % MM_SEQUENCE_GROUP + MM_SEQUENCE_GROUP;
        seq = seq < 0 ? -mag : mag;
    }
}

// Applies the receipt suppression gathered by the keywords, and does so for success alone;
// failures pass through unchanged. A requested success receipt is not just dropped but marked as
// suppressed, so that it remains known that one had been asked for.
int32_t found(lookup &l, int32_t status) {
    if (status <= 0) return status;
    if (l.suppress_delivery > 0) {
        int32_t &dr = l.a->delivery_receipt;
        if (dr & MM_RECEIPT_SUCCESS) {
            dr &= ~MM_RECEIPT_SUCCESS;
            dr |= MM_RECEIPT_SUCCESS_SUPPRESSED;
        }
        dr |= MM_RECEIPT_SUPPRESSED;
    }
    if (l.suppress_read > 0) *l.set_read_receipt = -1;
    return status;
}

// The mailbox (local part and domain) of an address text; empty when it does not parse to one.
void mailbox_of(mm_context *c, const vstring *address, vstring *out) {
    // Emptied first, so an address that yields no list leaves a length of zero, which list_form
    // tests.
    out->length = 0;
    bigvstring text{};
    biginitstring(&text, address->body, address->length);
    ap_address_list *list = mmc_address_to_tree(c, &text, nullptr, 0, 0, 0, false);
    if (list == nullptr) return;
    ap_mailbox_ref_to_vstring(out, ap_addr_list_ref_to_mbox_ref(list), false,
                              ap_part(ap_local_part) | ap_part(ap_domain_part));
    // The text has been written to out by now, so the parsed list can be released.
    ap_dispose_address_list(list);
}

// Chooses the return address that is compared with the moderator's. The original form wins over
// the canonical one if both options carry the bit, and the mapped form is used if neither does.
// The context must not be null, which list_form checks.
const vstring &sender_of(const mm_context *c) {
    const mm_master_record *m = mm_master_table;
    if (m != nullptr && (m->use_orig_return & RETURN_ADDRESS_BIT) != 0) return c->mm_return_address;
    if (m != nullptr && (m->use_canonical_return & RETURN_ADDRESS_BIT) != 0) return c->mm_canonical_return_address;
    return c->mm_mapped_return_address;
}

// An empty member or a lone '^', '&' or '*' holds a position without giving a value. A longer
// member that starts with one of these characters, such as "^x", is a value.
bool positional_value(const bigvstring &item) {
    if (item.length <= 0) return false;
    return !(item.length == 1 && (item.body[0] == '^' || item.body[0] == '&' || item.body[0] == '*'));
}

// Handles a value whose members follow directly. The keyword items at the head are applied, and
// the cursor is left on the first real member for the caller to expand.
int32_t plain_form(lookup &l, cursor &cur, bigvstring *member, bool last_member) {
    char name[MM_ALIAS_KEYWORD_NAME];
    vstring argument;
    argument.length = 0;
    bool have = true;
    // In the file table the last member is not read as a keyword item, even if it looks like one,
    // so at least one member remains to be expanded.
    while (have && !(cur.pool && last_member) &&
           mm_alias_split_item(member->body, member->length, name, &argument)) {
        const int32_t s = l.keyword(name, &argument);
        // Other positive statuses do not stop the walk in this form; zero and negative ones end it
        // at once.
        if (s == MM_ALIAS_EXPANDABLE) l.expand_ok = true;
        else if (s <= 0) return s;
        have = cur.take(member, MM_URL_MAX, &last_member);
    }
    // Judged after the loop, because a later keyword may still allow what was refused at the
    // start.
    if (!l.expand_ok || l.a->auth_fail_pending == 1) return MM_ALIAS_NOT_AUTHORIZED;
    sequence_numbering(l);
    if (have) cur.untake(); // the source stands at the first member that is not a keyword item
    return found(l, MM_ALIAS_FOUND);
}

// Every return of list_form that does not deliver to the list after a successful open comes
// through here. The index is zeroed so that the caller does not go on with a closed context.
void close_list(lookup &l) {
    mmc_close_url(l.context, *l.alias_index, mm_url_same);
    *l.alias_index = 0;
}

// Resolves and opens the list file first, then applies the keywords, and last decides between the
// list and its moderator. Opening first means that the keywords of a missing or locked list have
// no effect.
int32_t list_form(lookup &l, cursor &cur, const bigvstring *first) {
    mm_context *c = l.context;
    const mm_master_record *m = mm_master_table;
    const char *source = l.database ? "database" : "file";
    bigvstring url{};
    // Drops the leading '<'. walk_value has made sure that at least one character follows it.
    biginitstring(&url, first->body + 1, first->length - 1);
    vstring mbox{};
    const int32_t d = mmc_determine_url(c, nullptr, MM_URL_LEVEL_CALLER, l.xadr, &mbox, l.subaddress, &url,
                                        l.database ? MM_URL_MAX : MM_ALIAS_MEMBER_LENGTH, nullptr, nullptr, nullptr);
    if (d <= 0) {
        if (tracing(c)) debug_write_line("Error resolving alias %s URL\n", source);
        // Zero means that the URL leads to no entry, while a negative result is an error in the
        // URL itself; the caller gets different statuses.
        return d == 0 ? MM_ALIAS_NOT_FOUND : MM_ALIAS_URL_ERROR;
    }
    const int32_t async_bit = l.database ? MM_ASYNC_DATABASE : MM_ASYNC_FILE_TABLE;
    int32_t flags = MM_ALIAS_LIST_OPEN_FLAGS;
    if (m != nullptr && (m->ldap_use_async & async_bit) != 0) flags |= ASYNC_SEARCH;
    const int32_t r = mm_alias_open_list(c, l.alias_index, &url, flags, l.private_list);
    if (r == -4) {
        if (tracing(c)) debug_write_line("Alias file %.*s is locked\n", url.length, url.body);
        return MM_ALIAS_LOCKED;
    }
    if (r == 0) {
        if (tracing(c)) debug_write_line("Cannot find alias file %.*s\n", url.length, url.body);
        return MM_ALIAS_NOT_FOUND;
    }
    if (r != 1) {
        if (tracing(c)) debug_write_line("Error opening alias file %.*s\n", url.length, url.body);
        return l.unopenable();
    }

    // A list starts with receipts suppressed, and "keep_delivery" or "keep_read" must lift that.
    // The moderator state is cleared so that nothing but this value's keywords decides it.
    l.originator_reply = false;
    l.suppress_delivery = l.suppress_read = 1;
    l.moderator_address.length = 0;
    l.use_moderator = 0;
    saved_fields saved{};
    // Must come before the receipt bits are changed below, so that a message sent to the moderator
    // gets back the receipts it came with.
    save(&saved, l.a, *l.set_read_receipt);
    l.a->delivery_receipt = (l.a->delivery_receipt & ~MM_RECEIPT_DELAY) | MM_RECEIPT_LIST;

    const int32_t item_max = l.database ? MM_ALIAS_MEMBER_LENGTH : MM_URL_MAX;
    bigvstring member;
    member.length = 0;
    bool last_member = false;
    bool have = cur.take(&member, item_max, &last_member);
    char name[MM_ALIAS_KEYWORD_NAME];
    vstring argument;
    argument.length = 0;
    // Unlike the plain form, the last pool member may be a keyword item here, because the
    // recipients come from the list file. The loop stops at the first ordinary member, which is
    // then the first positional one.
    while (have && mm_alias_split_item(member.body, member.length, name, &argument)) {
        const int32_t s = l.keyword(name, &argument);
        // Satisfied moderation is noted only while undecided, so it cannot cancel an earlier
        // demand for the moderator. The reverse is possible: a later demand below replaces -1 with
        // 1.
        if (s == MM_ALIAS_MODERATION_OK && l.use_moderator == 0) {
            l.use_moderator = -1;
        } else if (s == MM_ALIAS_EXPANDABLE) {
            // Noted here and judged after the loop, as in plain_form.
            l.expand_ok = true;
        } else if (s == MM_ALIAS_MODERATE && l.expanding != MM_EXPAND_REQUEST) {
            // Applies to deliveries and other uses that are not requests. For a request the same
            // status falls to the last branch, which closes the list and returns it.
            l.use_moderator = 1;
        } else if (s != 1 && s != MM_ALIAS_MODERATION_OK) {
            close_list(l);
            return s;
        }
        have = cur.take(&member, item_max, &last_member);
    }
    if (!l.expand_ok || l.a->auth_fail_pending == 1) {
        close_list(l);
        return MM_ALIAS_NOT_AUTHORIZED;
    }
    if (l.a->must_hold_pending == 1) *l.set_holdit |= MM_HOLDIT_HOLD;
    // A demand still pending after the last keyword overrides an earlier -1.
    if (l.a->must_mod_pending == 1) l.use_moderator = 1;
    // Covers a moderator address given without any keyword that settled the matter. Mail from the
    // moderator goes to the list and mail from others goes to the moderator. Both sides are
    // reduced to local part and domain first, so that display names do not spoil the comparison.
    if (l.use_moderator == 0 && l.expanding != MM_EXPAND_REQUEST && l.moderator_address.length > 0 &&
        c != nullptr) {
        vstring moderator{}, sender{};
        mailbox_of(c, &l.moderator_address, &moderator);
        if (moderator.length > 0) {
            mailbox_of(c, &sender_of(c), &sender);
            if (!vstringequal(&moderator, 0, &sender, 0)) l.use_moderator = 1;
        }
    }
    if (l.use_moderator != 1) {
        sequence_numbering(l);
        vstring *fields[] = {&l.a->envelope_from, &l.a->reply_to, &l.a->errors_to, &l.a->warnings_to,
                             &l.a->comments};
        // Reads up to five members by position. With "owner, ^, errs", envelope_from becomes
        // "owner", reply_to is unchanged and errors_to becomes "errs"; the fields after them keep
        // their values. No further member is taken after the fifth.
        for (int32_t i = 0; i < 5 && have; ++i) {
            if (positional_value(member)) {
                initstring(fields[i], member.body, member.length);
                if (i == 0) l.a->new_envelope_from = 1;
            }
            if (i < 4) have = cur.take(&member, item_max, &last_member);
        }
        vstring &reply_to = l.a->reply_to;
        const vstring *ret = c != nullptr ? &c->mm_return_address : nullptr;
        // The sender joins an existing reply_to, separated by ", ", if the result stays below the
        // member length. The 2 in the sum is that separator.
        if (l.originator_reply && reply_to.length > 0 && ret != nullptr && ret->length > 0 &&
            reply_to.length + ret->length + 2 < MM_ALIAS_MEMBER_LENGTH) {
            catvstrings(&reply_to, ", ");
            catvstring(&reply_to, ret);
        }
        *l.alias_using = mm_using_file;
        // The recipients now come from the open list file. For a database alias this is also the
        // buffer the cursor reads, so no member may be taken after this point.
        l.alias_line->length = 0;
        *l.alias_lineptr = 1;
        return found(l, MM_ALIAS_FOUND);
    }
    // The message goes to the moderator or nowhere, so the list itself is not needed any more.
    close_list(l);
    if (l.moderator_address.length <= 0) return MM_ALIAS_MODERATE;
    // The moderator's address takes the place of the value as the line to expand. It may overwrite
    // the cursor's own buffer, which is finished with by now.
    biginitstring(l.alias_line, l.moderator_address.body, l.moderator_address.length);
    *l.alias_lineptr = 1;
    *l.alias_using = mm_using_line;
    // Takes back what the list's keywords set before the message goes to the moderator. It has to
    // come before found(), whose receipt changes would otherwise be undone.
    restore(&saved, l.a, l.set_read_receipt);
    return found(l, MM_ALIAS_FOUND);
}

// The first member decides the form. An empty value counts as no alias, and a lone '<' is too
// short for a list and goes to the plain form.
int32_t walk_value(lookup &l, cursor &cur) {
    bigvstring first;
    first.length = 0;
    bool last_member = false;
    if (!cur.take(&first, MM_URL_MAX, &last_member)) return MM_ALIAS_NOT_FOUND;
    if (first.length >= 2 && first.body[0] == '<') return list_form(l, cur, &first);
    return plain_form(l, cur, &first, last_member);
}

} // namespace

int32_t mm_alias_lookup_hash(mm_context *context, const vstring *adr, const vstring *xadr,
                             vstring *subaddress, int32_t *status_bits, uint32_t *alias_entry,
                             uint32_t *alias_last, int32_t *alias_index, mm_alias_using *alias_using,
                             bigvstring *alias_line, int32_t *alias_lineptr, int32_t *set_read_receipt,
                             int32_t expanding, bool private_list, vstring *private_name,
                             bool *receivedfor, bool *receivedfrom, int32_t *set_holdit,
                             mm_sieve **sieve, mm_alias_arguments *set_arguments) {
    *status_bits = MM_ALIAS_PUBLIC;
    *alias_using = mm_using_pool;
    const mm_master_record *m = mm_master_table;
    // One entry is too few, because the end of an alias's members is read from the entry after its
    // own.
    if (m == nullptr || m->alias_hash == nullptr || m->alias_map == nullptr || m->alias_hash_size <= 1)
        return MM_ALIAS_NOT_FOUND;
    sy_tableindex at = 1;
    // An index equal to the table size is refused for the same reason: the last entry serves just
    // as the end of the one before it.
    if (sy_find(adr, m->alias_hash, m->alias_hash_size, sy_oldsym, &at,
                static_cast<sy_tableindex>(m->alias_hash_size)) != sy_success ||
        at < 1 || at >= static_cast<sy_tableindex>(m->alias_hash_size))
        return MM_ALIAS_NOT_FOUND;
    mm_alias_arguments *a = set_arguments;
    a->error_text.length = a->host_domain.length = 0;
    start_found(a);
    vstring texts[2];
    *alias_entry = static_cast<uint16_t>(m->alias_map[at - 1]);
    *alias_last = static_cast<uint16_t>(m->alias_map[at]);
    // Keeps a stored end from running past the members in use. One past the last member is allowed
    // because the end is exclusive. With map entries 10 and 13, the value holds members 10, 11 and
    // 12.
    if (*alias_last > static_cast<uint32_t>(m->alias_member_use) + 1) *alias_last = m->alias_member_use + 1;
    lookup l{context, xadr, subaddress, status_bits, alias_index, alias_using, alias_line, alias_lineptr,
             set_read_receipt, expanding, private_list, private_name, receivedfor, receivedfrom,
             set_holdit, sieve, a, false, true, 0, 0, false, texts[0], texts[1]};
    // The references in l are bound to these two strings, and their lengths are tested later even
    // if no keyword sets them.
    texts[0].length = texts[1].length = 0;
    l.expand_ok = initial_expand_ok(expanding);
    cursor cur{context, true, alias_entry, *alias_last, nullptr, nullptr, 0};
    return walk_value(l, cur);
}

int32_t mm_alias_lookup_database(mm_context *context, const vstring *adr, const vstring *xadr,
                                 vstring *subaddress, int32_t the_database, int32_t *status_bits,
                                 int32_t *alias_index, mm_alias_using *alias_using,
                                 bigvstring *alias_line, int32_t *alias_lineptr,
                                 int32_t *set_read_receipt, int32_t expanding, bool private_list,
                                 vstring *private_name, bool *receivedfor, bool *receivedfrom,
                                 int32_t *set_holdit, mm_sieve **sieve,
                                 mm_alias_arguments *set_arguments) {
    mm_alias_arguments *a = set_arguments;
    *alias_using = mm_using_line;
    a->error_text.length = a->host_domain.length = 0;
    vstring texts[2];
    lookup l{context, xadr, subaddress, status_bits, alias_index, alias_using, alias_line, alias_lineptr,
             set_read_receipt, expanding, private_list, private_name, receivedfor, receivedfrom,
             set_holdit, sieve, a, true, true, 0, 0, false, texts[0], texts[1]};
    texts[0].length = texts[1].length = 0;
    l.expand_ok = initial_expand_ok(expanding);
    // The search takes a pointer it may write through, so it gets a copy and the caller's address
    // stays constant.
    vstring key = *adr;
    os_status_bits bits = 0;
    os_search_context search{};
    const int r = os_bigsearch_database(the_database, &key, alias_line, &bits, search_first, search);
    *alias_lineptr = 1;
    // This must be tested before the general negative case, which would otherwise report a missing
    // database as one that cannot be opened.
    if (r == -1) return MM_ALIAS_NO_DATABASE;
    if (r < 0) {
        if (tracing(context))
            debug_write_line("Error opening alias database %d\n", static_cast<int>(the_database));
        return l.unopenable();
    }
    if (r == 0) return MM_ALIAS_NOT_FOUND;
    *status_bits = static_cast<int32_t>(bits);
    start_found(a);
    // For this database the stored bits do not decide visibility: the alias starts out public with
    // its expansion hidden. Keywords may still change both bits during the walk.
    if (the_database == alias_database)
        *status_bits = (*status_bits & ~MM_ALIAS_SHOW_EXPANSION) | MM_ALIAS_PUBLIC;
    cursor cur{context, false, nullptr, 0, alias_line, alias_lineptr, 1};
    const int32_t s = walk_value(l, cur);
    // The position inside the line is of use just when the caller goes on reading that line. In
    // other cases it goes back to the start.
    if (!(s == MM_ALIAS_FOUND && *alias_using == mm_using_line)) *alias_lineptr = 1;
    return s;
}

// Gives the domain of an address, replaced by its canonical name if the domain map has one. Each
// way out returns true, and without a match the domain stays as written.
bool mm_cat_canonicalize_domain(vstring *domain, const vstring *addr) {
    int32_t at = -1;
    // The last '@' counts, because a quoted local part may contain one. Without any, at stays -1
    // and the whole text is taken as the domain.
    for (int32_t i = 0; i < addr->length; ++i)
        if (addr->body[i] == '@') at = i;
    initstring(domain, addr->body + at + 1, addr->length - at - 1);
    auto *map = static_cast<dmap_map *>(mm_environment.dmap);
    if (map == nullptr) return true;
    vstring name = *domain;
    const mm_master_record *m = mm_master_table;
    // Tries the name and then, if the option is set, its parents: "a.b.c", "b.c", "c". A match on
    // a parent replaces the whole domain with the parent's canonical name, so the leading labels
    // are gone.
    for (;;) {
        dmap_entry *entry = nullptr;
        const int r = dmap_locate_domain(map, name.body, name.length, &entry, 0, 0, 0, 0, 0);
        if (r == 0) {
            const char *canonical = dmap_get_canonical_name(entry, 0);
            // Copied before the entry is released in the next step. A null name leaves the domain
            // as it was.
            if (canonical != nullptr) initstrings(domain, canonical);
            dmap_release_domain(entry, 0);
            return true;
        }
        // Only -1 leads on to the parent; another failure ends the search with the domain
        // unchanged.
        if (r != -1 || m == nullptr || (m->domain_uplevel & MM_UPLEVEL_RETRY_PARENT) == 0) return true;
        const void *dot = std::memchr(name.body, '.', static_cast<size_t>(name.length));
        if (dot == nullptr) return true;
        const int32_t d = static_cast<int32_t>(static_cast<const char *>(dot) - name.body);
        // With a trailing dot nothing is left to look up, so the loop ends here instead of trying
        // an empty name.
        if (d + 1 >= name.length) return true;
        initstring(&name, name.body + d + 1, name.length - d - 1);
    }
}
