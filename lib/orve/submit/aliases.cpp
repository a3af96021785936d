/* aliases.cpp - the alias sources of one mailbox that needs local processing: the order of the
 * channel's aliasmagic digits, the lookups over the address variants, the members of a match
 * (each expanded one level down through mm_wadr1), the alias loop rules, the failures of a
 * source, and the outcome (ordinary recipient, expanded alias, empty expansion).
 *
 * Functions: mm_set_alias_source_routines, mm_get_alias_source_routines, mm_is_open_alias,
 * mm_alias_sources.
 *
 * Sources by digit: 1 personal alias database, 2 name table, 3 system alias database, 4 alias
 * file, 5 special match, 6-9 directory URL templates 0-3; 0 none. Each runs only with its flag
 * of aliases_allowed (1, 8, 2, 4, 16, 64) and its configuration; the first non-zero result ends
 * the walk. A database that does not exist (-10) is no match.
 *
 * Failures never end the submission: a recipient error told to the list owner or the new
 * envelope sender, or a deferral to the reprocessing channel (codes -8 and -11 are never left
 * to the owner). A special match records mbox + value on the context's specials list and has
 * no members: it is not an empty expansion. Nor is an alias with a member, at any depth below
 * it, left out because it loops back to an address being expanded.
 *
 * Seam: the lookups come from the routine table (the alias and filter layers install theirs at
 * load; tests install doubles). Trace lines are indented by two blanks per alias level.
 */
#include "submit/recipient.h"

#include "config/master.h"
#include "core/compare.h"
#include "core/lists.h"
#include "core/vstring.h"
#include "config/datafiles.h"
#include "os/database.h"
#include "os/debugsw.h"
#include "os/trace.h"

#include <orve/os_environment.h>

#include <cstdlib>
#include <cstring>

namespace {

// Each flag is a single bit of aliases_allowed, so member() can clear one source for a looping
// member and leave the other sources open to it.
constexpr int32_t ALLOW_PERSONAL = 1;
constexpr int32_t ALLOW_SYSTEM = 2;
constexpr int32_t ALLOW_FILE = 4;
constexpr int32_t ALLOW_NAME_TABLE = 8;
constexpr int32_t ALLOW_SPECIAL = 16;
constexpr int32_t ALLOW_URL = 64;
// Both STATUS bits come back from the lookup routines in status_bits. matched() reads them to
// choose between showing the members, showing the alias as an empty group, or leaving the address
// as it stands.
constexpr int32_t STATUS_EXPAND = 0x20000000;
constexpr int32_t STATUS_OWNER_FORM = 0x40000000;
// Means "no such database" only for the database and file sources. A URL lookup that returns -10
// has failed, and failure_kind() turns it into alias_temp.
constexpr int32_t NO_DATABASE = -10;
// Values of alias_using, which tells where the member list is read from. expand_member() treats
// USING_FILE and USING_LDAP alike as lists held outside the alias entry, and reset_lookup() starts
// each lookup at USING_POOL.
constexpr int32_t USING_FILE = 0;
constexpr int32_t USING_LDAP = 3;
constexpr int32_t USING_POOL = 1;
// Copied with memcpy over exactly MM_ADR_TYPE bytes, so the blanks are part of the value and the
// terminator is not copied. The assertion catches a literal of the wrong width.
constexpr char RFC822_TYPE[] = "rfc822                                  ";
static_assert(sizeof RFC822_TYPE == MM_ADR_TYPE + 1, "a blank-padded address type");

// The values 1 to 4 also index the words and bits tables in member(), so renumbering them means
// changing those tables too. The one value url serves the four digits 6 to 9, while the template
// itself is passed separately.
enum source_kind { personal = 1, name_table = 2, system_db = 3, alias_file = 4, special = 5, url = 6 };

// ---- stand-ins ----

int32_t no_database(mm_context *, const vstring *, const vstring *, vstring *, int32_t, int32_t *, int32_t *,
                    int32_t *, bigvstring *, int32_t *, int32_t *, int32_t, bool, vstring *, bool *, bool *,
                    int32_t *, mm_sieve **, mm_alias_arguments *) {
    // Returning NO_DATABASE rather than 0 makes try_variants() give up on the source at the first
    // variant instead of asking again for each one.
    return NO_DATABASE;
}
int32_t no_hash(mm_context *, const vstring *, const vstring *, vstring *, int32_t *, uint32_t *, uint32_t *,
                int32_t *, int32_t *, bigvstring *, int32_t *, int32_t *, int32_t, bool, vstring *, bool *, bool *,
                int32_t *, mm_sieve **, mm_alias_arguments *) {
    return 0;
}
int32_t no_url(mm_context *, mm_channel *, const vstring *, const vstring *, vstring *, const bigvstring *,
               int32_t *, int32_t *, int32_t *, bigvstring *, int32_t *, int32_t *, int32_t, bool, vstring *,
               bool *, bool *, int32_t *, mm_sieve **, mm_alias_arguments *) {
    return 0;
}
bool no_member(vstring *addr, vstring *, uint32_t *, uint32_t *, mm_context *, int32_t *, int32_t *, bigvstring *,
               int32_t *, const vstring *, mm_alias_arguments *, mm_sieve **, int32_t) {
    // False on the first call ends the member loop in matched(), and the emptied address leaves no
    // stale text behind.
    addr->length = 0;
    return false;
}
int32_t no_filter(mm_context *, const bigvstring *, const vstring *, const vstring *, mm_sieve **, int32_t,
                  mm_channel *, vstring *, mm_alias_arguments *) {
    return 1;
}

mm_alias_source_routines routines = {no_database, no_hash, no_url, no_member, no_filter};

// Level 3 gives 6 blanks. The result is held between 0 and MM_INDENT_MAX because it is used as a
// "%*s" width, where a negative number would mean left-justify.
int32_t indent(const LOC_mmc_wadr *L) {
    int32_t n = 2 * L->alias_level;
    return n > MM_INDENT_MAX ? MM_INDENT_MAX : n < 0 ? 0 : n;
}

bool channel_program() { return os_environment.jacket_access != 0; }

bool same_text(const vstring &a, const vstring &b) { return vstringequal(&a, 0, &b, 0); }

// The address without a leading source route ("@a,@b:").
vstring without_route(const vstring *a) {
    // "@a,@b:user@c" has its first colon at offset 5, so copying starts at 6 and gives "user@c". A
    // text that does not begin with '@', or has no colon, is returned whole.
    vstring r{};
    int32_t from = 0;
    if (a->length > 0 && a->body[0] == '@') {
        const char *colon = static_cast<const char *>(std::memchr(a->body, ':', static_cast<size_t>(a->length)));
        if (colon != nullptr)
            from = static_cast<int32_t>(colon - a->body) + 1;
    }
    catnchar(&r, a->body + from, a->length - from);
    return r;
}

const char *source_word(int32_t kind) {
    switch (kind) {
    case personal: return "personal alias";
    case name_table: return "logical alias";
    case system_db: return "alias database";
    case alias_file: return "alias file";
    default: return "alias URL";
    }
}

// The error kind of a failed source.
mm_error_types failure_kind(int32_t kind, int32_t code) {
    // Name table codes come from os_lookup_name and do not share the numbering below, so a failure
    // there is reported as temporary whatever its code.
    if (kind == name_table)
        return alias_temp;
    switch (code) {
    case -1: return alias_locked;
    case -2: case -3: return alias_auth;
    case -4: return alias_fileexist;
    case -5: return alias_fileerror;
    case -6: return list_block_over;
    case -7: return list_line_over;
    case -8: return sieve_access;
    case -9: return sieve_syntax;
    case -11: return forced_reprocess;
    case -28: return no_soliciting;
    default: break;
    }
    // Codes below -9 that the switch does not list have a meaning only for URL lookups. For the
    // other sources they fall back to alias_auth.
    if (kind != url)
        return alias_auth;
    // Indexed by -10 - code, so the order of the entries is the mapping: code -12 gives index 2,
    // disabled_alias, and code -22 gives index 12, over_quota. The -11 slot is never reached but
    // must stay to keep the later entries in place.
    static const mm_error_types directory[] = {
        alias_temp,   // -10
        alias_auth,   // -11 (handled above)
        disabled_alias, deleted_user, deleted_group, inactive_user, inactive_group, duplicate_addrs,
        unknown_user, disabled_user, disabled_group, still_held, over_quota, // -12 .. -22
        alias_auth, alias_auth, alias_auth, // -23 .. -25
        user_block_over, user_line_over, // -26, -27
    };
    const int32_t at = -10 - code;
    if (at >= 0 && at < static_cast<int32_t>(std::size(directory)))
        return directory[at];
    return alias_auth;
}

// Records the error on the shared state and withdraws the address from both the header and
// ordinary delivery. Only when envelope recipients are being added does it go on to tell somebody
// or defer the message.
void failure(LOC_mm_wadr2 *st, int32_t kind, int32_t code) {
    LOC_mmc_wadr *L = st->LINK->LINK;
    mm_context *c = L->context;
    L->error_type = failure_kind(kind, code);
    // Only these two kinds carry a text supplied by the alias source itself; the others rely on
    // the comment and value that convert_error() produces.
    if (L->error_type == alias_auth || L->error_type == no_soliciting)
        copyvstring(&L->error_string, &st->current_arguments.error_text);
    convert_error(L, L->error_type, &L->error_status_comment, &L->error_value);
    st->add_address = false;
    st->process_address = 0;
    if (!c->mm_add_envelope)
        return;
    // The name table is excluded because its codes are numbered differently: a -8 from
    // os_lookup_name is not a sieve access failure.
    const bool always = kind != name_table && (code == -8 || code == -11);
    char trace[96];
    // Builds a format, not finished text: "%%*s" becomes "%*s" and is left for the indentation.
    // The words from source_word() hold no percent sign, so they add no conversion of their own.
    std::snprintf(trace, sizeof trace, "%%*s      Temporary %s failure; reprocess later\n", source_word(kind));
    mm_dispose_error(st, true, 0, trace, always);
}

// Expands one member one level down.
void expand_member(LOC_mm_wadr2 *st, int32_t kind, const vstring &member) {
    // Turns one member into a nested mm_wadr1 call on the same L. The choices before the call
    // decide what the member inherits from the alias: original address, route, hold state,
    // authorisation and whether it appears in the header.
    LOC_mm_wadr1 *W = st->LINK;
    LOC_mmc_wadr *L = W->LINK;
    mm_context *c = L->context;
    const bool outside = st->alias_using == USING_FILE || st->alias_using == USING_LDAP;
    const bool new_from = mm_new_envelope_from(&st->current_arguments);
    vstring intermediate{};
    // An intermediate address is passed on only while a modification is pending and the envelope
    // sender stays the same. The one given with the recipient wins over the alias address in xadr.
    if (!new_from && kind != name_table && st->current_arguments.must_mod_pending != 0)
        copyvstring(&intermediate, st->given_intermediate.length > 0 ? &st->given_intermediate : &st->xadr);
    char type[MM_ADR_TYPE];
    vstring original{};
    // With a new envelope sender the member starts afresh as its own original address, typed
    // rfc822. Otherwise it keeps the original address and type of the recipient that led here, so
    // notices still name that recipient.
    if (new_from) {
        std::memcpy(type, RFC822_TYPE, MM_ADR_TYPE);
        copyvstring(&original, &member);
    } else {
        std::memcpy(type, st->current_orig_adr_type, MM_ADR_TYPE);
        copyvstring(&original, &st->current_original_address);
    }
    vstring address{};
    // A URL entry can name the host its members go through, written as a source route: "u@b"
    // becomes "@host:u@b", and "@a:u@b", which already has a route, becomes "@host,@a:u@b".
    if (kind == url && st->current_arguments.use_mailhost > 0) {
        catchar(&address, '@');
        catvstring(&address, &st->current_arguments.mailhost);
        catchar(&address, member.length > 0 && member.body[0] == '@' ? ',' : ':');
        if (address.length + member.length > vstring::capacity)
            return; // never cut a member: one that does not fit is not expanded
        catvstring(&address, &member);
    } else {
        copyvstring(&address, &member);
    }
    // The nested call reads this field from the shared context, so the old value is put back
    // afterwards; otherwise one member's setting would leak to the next member and to the
    // enclosing level.
    const int32_t saved_via = c->mm_via_alias;
    // Members go into the header only when the alias itself would have and its status bits ask for
    // expansion. For a name table match the call below passes false instead.
    const bool add = st->add_address && st->expand_address;
    const bool local_fixup = kind == name_table || !outside;
    const bool check_local = kind == name_table ? st->current_check_local : st->current_check_local && outside;
    int32_t holdit = st->current_holdit;
    if (kind == url)
        holdit |= st->current_arguments.holdit_overlay;
    // A name table match keeps the authorisation channel and level it arrived with. Members from
    // the other sources are checked as coming from the local channel, at level 1 for an outside
    // list and level 0 otherwise.
    mm_channel *auth_channel = kind == name_table ? W->auth_channel : mm_local_channel;
    const int32_t auth_level = kind == name_table ? W->auth_level : outside ? 1 : 0;
    c->mm_via_alias = kind == name_table ? 1 : (kind == system_db || kind == alias_file) && outside ? 1 : 0;
    mm_wadr1(L, type, &original, &intermediate, &address, &st->current_bcc, kind == personal,
             kind == name_table ? false : add, check_local, st->current_read_receipt, local_fixup,
             st->current_receivedfor, st->current_receivedfrom, holdit, auth_channel, auth_level, st->current_sieve,
             &st->current_arguments);
    c->mm_via_alias = saved_via;
}

// One member: the loop rules, then the expansion.
void member(LOC_mm_wadr2 *st, int32_t kind, const vstring &variant, const vstring &addr, const vstring &pat) {
    // A loop has two outcomes. Where another source may still resolve the address, only the source
    // that looped is closed and the member is expanded; where that cannot help, the member is
    // dropped.
    LOC_mmc_wadr *L = st->LINK->LINK;
    mm_context *c = L->context;
    const int32_t ind = indent(L);
    if (c->mm_context_debug > 0)
        debug_write_line("%*s    - %.*s\n", ind, "", addr.length, addr.body);
    // Reloaded for each member, because a bit cleared for the previous one, here or in a nested
    // expansion, would otherwise stay cleared for this one.
    L->aliases_allowed = c->mm_aliases_allowed;
    // If the alias smith lists smith itself, the database is closed for that member and smith can
    // still resolve through another source. The pattern returned with the member counts too,
    // except for name table and URL matches, which have none of use here.
    const bool again = same_text(addr, variant) || (kind != name_table && kind != url && same_text(variant, pat));
    if (again && kind != url) {
        // Indexed by kind, which can only be 1 to 4 at this point: URL matches are excluded by the
        // condition above and special matches never reach member().
        static const char *const words[] = {"", "personal", "logical", "database", "hash"};
        static const int32_t bits[] = {0, ALLOW_PERSONAL, ALLOW_NAME_TABLE, ALLOW_SYSTEM, ALLOW_FILE};
        if (c->mm_context_debug > 0)
            debug_write_line("%*s      Alias loop; %s alias expansion disabled.\n", ind, "", words[kind]);
        L->aliases_allowed &= ~bits[kind];
    } else if ((kind == url && same_text(addr, variant)) || mm_is_open_alias(L, &addr)) {
        if (c->mm_context_debug > 0)
            debug_write_line("%*s      Alias loop; address ignored.\n", ind, "");
        // Lowering the saved count makes it differ from good_found, so this alias does not look
        // empty: with both at 5, the saved count drops to 4. loops_ignored lives on the shared L,
        // so enclosing aliases see the change too.
        st->save_good_found--;
        L->loops_ignored++;
        return;
    }
    expand_member(st, kind, addr);
}

// A positive result of source `kind` for variant number `v`.
void matched(LOC_mm_wadr2 *st, int32_t kind, int32_t v) {
    // Does the work that belongs to the alias as a whole first (header form, notice, bcc text,
    // envelope sender) and only then walks the members, since expand_member() passes these
    // settings on to each of them.
    LOC_mm_wadr1 *W = st->LINK;
    LOC_mmc_wadr *L = W->LINK;
    mm_context *c = L->context;
    const mm_master_record *m = mm_master_table;
    const int32_t ind = indent(L);
    const vstring variant = st->mbox_variants[v];
    // Variants numbered variant_wild1 to variant_wild2 are wildcard forms that do not contain the
    // mailbox name, so the whole mailbox is handed on as the subaddress. A variant_wild1 of 0
    // means there are none.
    if (st->variant_wild1 > 0 && v >= st->variant_wild1 && v <= st->variant_wild2)
        copyvstring(&st->mbox_subaddress, &st->mbox);
    if (c->mm_context_debug > 0) {
        switch (kind) {
        case personal:
            debug_write_line("%*s    - personal alias match for %.*s (status: %08lx)\n", ind, "", variant.length,
                             variant.body, static_cast<unsigned long>(static_cast<uint32_t>(st->status_bits)));
            break;
        case system_db:
            debug_write_line("%*s    - system alias database match for %.*s (status: %08lx)\n", ind, "",
                             variant.length, variant.body,
                             static_cast<unsigned long>(static_cast<uint32_t>(st->status_bits)));
            break;
        case alias_file:
            debug_write_line("%*s    - system alias file match for %.*s\n", ind, "", variant.length, variant.body);
            break;
        case name_table:
            debug_write_line("%*s    - name table match for %.*s\n", ind, "", variant.length, variant.body);
            break;
        default:
            debug_write_line("%*s    - URL match for %.*s\n", ind, "", variant.length, variant.body);
            break;
        }
    }
    // Must be saved before xadr is rewritten below; empty_expansion() later needs the address as
    // it was first given.
    copyvstring(&st->current_arguments.alias, &st->xadr);
    if (kind != name_table)
        st->expand_address = (st->status_bits & STATUS_EXPAND) != 0;
    if (st->add_address) {
        if (kind != name_table) {
            // The flag is cleared once the notice is written. The same arguments are passed down
            // to the members, so a flag left set could produce further notices for one recipient.
            if (c->mm_add_envelope && (st->current_arguments.delivery_receipt & MM_RECEIPT_LIST_NOTICE) != 0) {
                vstring comment{};
                rp_replyval value = 0;
                convert_error(L, receipt_it, &comment, &value);
                const mm_status_value sv{L->error_status_value[0], L->error_status_value[1],
                                         L->error_status_value[2]};
                vstring from{};
                copyvstring(&from, &W->initial_envelope_from);
                L->error_value = mmc_wnadr(c, &from, W->initial_orig_adr_type, W->initial_original_address,
                                           RFC822_TYPE, W->initial_address, mm_action_forwarded, 1, sv, &comment,
                                           &L->error_blank, &L->error_blank, nullptr, nullptr, nullptr, nullptr,
                                           st->current_arguments.delivery_receipt);
                st->current_arguments.delivery_receipt &= ~MM_RECEIPT_LIST_NOTICE;
            }
            // An alias that is neither expanded nor in owner form is shown as an empty group,
            // which hides its members: staff becomes "staff: ;". A private name takes the place of
            // the variant, and a name too long for the three extra characters leaves xadr
            // unchanged.
            if (!st->expand_address && (st->status_bits & STATUS_OWNER_FORM) == 0) {
                vstring group{};
                copyvstring(&group, st->private_name.length > 0 ? &st->private_name : &variant);
                if (group.length + 3 <= vstring::capacity) {
                    catvstrings(&group, ": ;");
                    copyvstring(&st->xadr, &group);
                }
            } else if (kind == personal && (st->status_bits & STATUS_OWNER_FORM) != 0 && mm_local_channel != nullptr) {
                // Builds the owner's subaddress form of a personal alias: user jdoe with alias
                // list gives "jdoe+list@" and the local channel's official host name, where '+' is
                // used unless the configuration names another character.
                vstring owner{};
                catvstring(&owner, &c->mm_username);
                catchar(&owner, m != nullptr && m->mailer_configuration.subaddress_char[0] != '\0'
                                    ? m->mailer_configuration.subaddress_char[0]
                                    : '+');
                catvstring(&owner, &variant);
                catchar(&owner, '@');
                catvstring(&owner, &mm_local_channel->official_hostname);
                copyvstring(&st->xadr, &owner);
            }
        }
        // Done after the rewriting above, so the bcc text shows the group or owner form and not
        // the members' list address.
        if ((L->do_bcc & 1) != 0)
            copyvstring(&st->current_bcc, &st->xadr);
    }
    // An alias of the sender's own address gets a new envelope sender. It has to be set before the
    // member loop, because expand_member() asks about it for each member.
    if (kind == personal && L->adr != nullptr) {
        if (vaddressequal(&st->xadr, L->adr, VADDRESS_SKIP_ROUTE))
            st->current_arguments.new_envelope_from = 1;
    }
    if (kind == name_table) {
        // Values are numbered from 0 and the first result other than 1 ends the list.
        // try_name_table() only probed index 0, so it is read again here.
        vstring value{};
        for (int32_t index = 0; os_lookup_name(&m->name_table_name, &variant, &value, index) == 1; index++)
            member(st, kind, variant, value, variant);
        return;
    }
    // The position in the list is kept in the alias_ fields that the lookup filled in, so nothing
    // may reset them between the lookup and the end of this loop.
    for (;;) {
        vstring addr{}, pat{};
        if (!routines.next_user(&addr, &pat, &st->alias_entry, &st->alias_last, c, &st->alias_index,
                                &st->alias_using, &st->alias_line, &st->alias_lineptr, &st->mbox_subaddress,
                                &st->current_arguments, &st->current_sieve, kind == url ? 0 : 1))
            break;
        member(st, kind, variant, addr, pat);
    }
    // The members were shown in place of the alias, so the alias itself must not be added as well.
    // Clearing this before the loop would keep the members out of the header, since
    // expand_member() reads it too.
    if (st->expand_address)
        st->add_address = false;
}

// Clears the results and list position of an earlier lookup. Without it a match could be read with
// the status bits or private name of another variant or source.
void reset_lookup(LOC_mm_wadr2 *st) {
    st->status_bits = 0;
    st->alias_index = 0;
    st->alias_entry = st->alias_last = 0;
    st->alias_using = USING_POOL;
    st->alias_line.length = 0;
    st->alias_lineptr = 1;
    st->private_name.length = 0;
}

// Sources 1, 3 and 4 over the variants; the URL templates over variant_url alone.
int32_t try_variants(LOC_mm_wadr2 *st, int32_t kind, const bigvstring *template_) {
    // Returns 0 when the walk should go on to the next source, a negative code after failure() has
    // dealt with an error, and the lookup's positive result once matched() has expanded the alias.
    LOC_mmc_wadr *L = st->LINK->LINK;
    mm_context *c = L->context;
    const int32_t ind = indent(L);
    // Variants are numbered from 1. For a URL, first and last are both variant_url, so the loop
    // runs at most once; the extra test against variant_total keeps the index within the variants
    // that were built.
    const int32_t first = kind == url ? st->variant_url : 1;
    const int32_t last = kind == url ? st->variant_url : st->variant_count;
    for (int32_t v = first; v <= last && v <= st->variant_total; v++) {
        const vstring &variant = st->mbox_variants[v];
        if (c->mm_context_debug > 0) {
            if (kind == url)
                debug_write_line("%*s  Checking %.*s with URL template %.*s\n", ind, "", variant.length, variant.body,
                                 template_->length, template_->body);
            else
                debug_write_line("%*s  Checking for %.*s in the %s\n", ind, "", variant.length, variant.body,
                                 kind == personal    ? "personal alias database"
                                 : kind == system_db ? "system alias database"
                                                     : "system alias file");
        }
        reset_lookup(st);
        int32_t r;
        const bool private_list = kind == personal;
        if (kind == personal || kind == system_db)
            r = routines.lookup_database(c, &variant, &st->xadr, &st->mbox_subaddress,
                                         kind == personal ? personal_alias_database : alias_database,
                                         &st->status_bits, &st->alias_index, &st->alias_using, &st->alias_line,
                                         &st->alias_lineptr, &st->current_read_receipt, 0, private_list,
                                         &st->private_name, &st->current_receivedfor, &st->current_receivedfrom,
                                         &st->current_holdit, &st->current_sieve, &st->current_arguments);
        else if (kind == alias_file)
            r = routines.lookup_hash(c, &variant, &st->xadr, &st->mbox_subaddress, &st->status_bits,
                                     &st->alias_entry, &st->alias_last, &st->alias_index, &st->alias_using,
                                     &st->alias_line, &st->alias_lineptr, &st->current_read_receipt, 0, false,
                                     &st->private_name, &st->current_receivedfor, &st->current_receivedfrom,
                                     &st->current_holdit, &st->current_sieve, &st->current_arguments);
        else
            r = routines.lookup_url(c, st->channel, &st->xadr, &variant, &st->mbox_subaddress, template_,
                                    &st->status_bits, &st->alias_index, &st->alias_using, &st->alias_line,
                                    &st->alias_lineptr, &st->current_read_receipt, 0, false, &st->private_name,
                                    &st->current_receivedfor, &st->current_receivedfrom, &st->current_holdit,
                                    &st->current_sieve, &st->current_arguments);
        // A missing database holds no variant at all, so the remaining ones are not tried. The URL
        // source is left out because -10 is an ordinary failure code there.
        if (r == NO_DATABASE && kind != url) {
            if (c->mm_context_debug > 0)
                debug_write_line("%*s    - database does not exist\n", ind, "");
            return 0;
        }
        if (r == 0) {
            if (c->mm_context_debug > 0)
                debug_write_line("%*s    - not found\n", ind, "");
            continue;
        }
        // The error is returned as it is: being non-zero, it keeps later sources from being asked
        // and perhaps giving a different answer while this one is failing.
        if (r < 0) {
            if (c->mm_context_debug > 0)
                debug_write_line("%*s    - error, aborting\n", ind, "");
            failure(st, kind, r);
            return r;
        }
        // The first variant found wins, so the order in which the variants were built decides
        // between, say, an exact and a wildcard entry.
        matched(st, kind, v);
        return r;
    }
    return 0;
}

int32_t try_name_table(LOC_mm_wadr2 *st) {
    const mm_master_record *m = mm_master_table;
    if (st->variant_total < 1)
        return 0;
    // When the first variant starts with '~' the name table is asked for the second one instead,
    // provided there is one. Only this single variant is looked up, unlike the walk in
    // try_variants().
    const int32_t v = st->mbox_variants[1].length > 0 && st->mbox_variants[1].body[0] == '~' && st->variant_total >= 2
                          ? 2
                          : 1;
    vstring value{};
    const int r = os_lookup_name(&m->name_table_name, &st->mbox_variants[v], &value, 0);
    if (r == 0)
        return 0;
    if (r < 0) {
        failure(st, name_table, r);
        return r;
    }
    // No lookup routine fills these fields for a name table match, so anything left by a source
    // tried earlier has to be cleared here.
    reset_lookup(st);
    matched(st, name_table, v);
    return 1;
}

// Looks for the mailbox in the system alias database under a bracketed key, so mailbox ops is
// sought as ">ops<" and cannot be mistaken for the ordinary alias ops.
int32_t try_special(LOC_mm_wadr2 *st) {
    LOC_mmc_wadr *L = st->LINK->LINK;
    mm_context *c = L->context;
    vstring key{}, value{};
    catchar(&key, '>');
    catvstring(&key, &st->mbox);
    catchar(&key, '<');
    if (key.length != st->mbox.length + 2)
        return 0; // a key cut to fit would be another key
    os_status_bits bits = 0;
    os_search_context search{};
    // Anything but 1 counts as no match, so an error here does not fail the recipient and the
    // remaining digits are still tried.
    if (mm_search_database(alias_database, &key, &value, &bits, search_first, search) != 1)
        return 0;
    if (c->mm_context_debug > 0)
        debug_write_line("%*s    - special match\n", indent(L), "");
    L->special_found = true;
    // Tells mm_alias_sources() that having no members is expected; without it a special match
    // would be reported as an empty alias.
    st->special_match = true;
    bigvstringl *node = orve::new_clear_bigvstringl(nullptr);
    catbigvstring(&node->val, &st->mbox);
    catbigvstring(&node->val, &value);
    // The two texts are joined without a separator, so the mailbox length is stored as an integer
    // in the pointer field to mark the split: ops with value xyz gives "opsxyz" and 3.
    node->index = reinterpret_cast<void *>(static_cast<intptr_t>(st->mbox.length));
    if (c->mm_specials_last != nullptr)
        c->mm_specials_last->link = node;
    else
        c->mm_specials_first = node;
    node->prev = c->mm_specials_last;
    c->mm_specials_last = node;
    return 1;
}

// Returns 0 for a source that is closed, not configured or unknown, exactly as for one that found
// nothing, so the walk simply moves on.
int32_t run_source(LOC_mm_wadr2 *st, int32_t digit) {
    LOC_mmc_wadr *L = st->LINK->LINK;
    const mm_master_record *m = mm_master_table;
    const int32_t allowed = L->aliases_allowed;
    switch (digit) {
    case 1:
        // Personal aliases belong to the user running the program, so they are skipped when it
        // runs as a channel program.
        if ((allowed & ALLOW_PERSONAL) != 0 && !channel_program() && st->current_check_personal)
            return try_variants(st, personal, nullptr);
        return 0;
    case 2:
        if ((allowed & ALLOW_NAME_TABLE) != 0 && m->name_table_name.length > 0)
            return try_name_table(st);
        return 0;
    case 3:
        if ((allowed & ALLOW_SYSTEM) != 0 && m->use_alias_database)
            return try_variants(st, system_db, nullptr);
        return 0;
    case 4:
        if ((allowed & ALLOW_FILE) != 0)
            return try_variants(st, alias_file, nullptr);
        return 0;
    case 5:
        if ((allowed & ALLOW_SPECIAL) != 0)
            return try_special(st);
        return 0;
    case 6: case 7: case 8: case 9: {
        // Digit 6 selects template 0 and digit 9 template 3. The lookup takes a long string, hence
        // the local copy, which lives until try_variants() returns.
        const vstring &t = m->alias_urls[digit - 6];
        if ((allowed & ALLOW_URL) == 0 || st->variant_url <= 0 || t.length <= 0)
            return 0;
        bigvstring copy{};
        biginitstring(&copy, t.body, t.length);
        return try_variants(st, url, &copy);
    }
    default:
        return 0;
    }
}

// The alias matched and nobody came of it: withdraw its members' notices, report the alias.
void empty_expansion(LOC_mm_wadr2 *st) {
    LOC_mmc_wadr *L = st->LINK->LINK;
    mm_context *c = L->context;
    int32_t dsn_found = 0;
    // Only notices numbered above the count saved at the start came from this alias's members;
    // earlier ones belong to other recipients and stay.
    if (c->mm_notary_count > st->save_notary_count) {
        if (c->mm_context_debug > 1)
            debug_write_line("%*s   Cancelling DSNs that were created\n", indent(L), "");
        dsn_found = mm_cancel_notifications(c, st->save_notary_count);
    }
    // empty_alias is set only if no notice was withdrawn and no member left an error, so a more
    // exact cause is not overwritten.
    if (dsn_found == 0 && L->error_type == no_errors_yet) {
        L->error_type = empty_alias;
        convert_error(L, L->error_type, &L->error_status_comment, &L->error_value);
    }
    if (!c->mm_add_envelope)
        return;
    // The notice is about the alias itself; the record's notify helpers speak of xadr.
    vstring saved_xadr = st->xadr;
    // matched() may have turned xadr into a group such as "staff: ;", so the saved address is put
    // in for the notice and the rewritten form is restored afterwards.
    copyvstring(&st->xadr, &st->current_arguments.alias);
    if (mm_new_envelope_from(st->copy_arguments)) {
        mm_dispose_error(st, false, 0, nullptr);
    } else if (st->copy_arguments->alias.length > 0 && c->mm_return_address.length > 0) {
        const vstring owner = st->current_arguments.alias;
        // The enclosing alias is named for the length of this one call, so the error goes to its
        // side, and the arguments are put back right after.
        copyvstring(&st->current_arguments.alias, &st->copy_arguments->alias);
        mm_dispose_error(st, false, 0, nullptr);
        st->current_arguments.alias = owner;
    }
    st->xadr = saved_xadr;
    st->process_address = 0;
}

} // namespace

void mm_set_alias_source_routines(const mm_alias_source_routines *r) {
    const mm_alias_source_routines none = {no_database, no_hash, no_url, no_member, no_filter};
    if (r == nullptr) {
        routines = none;
        return;
    }
    routines.lookup_database = r->lookup_database != nullptr ? r->lookup_database : none.lookup_database;
    routines.lookup_hash = r->lookup_hash != nullptr ? r->lookup_hash : none.lookup_hash;
    routines.lookup_url = r->lookup_url != nullptr ? r->lookup_url : none.lookup_url;
    routines.next_user = r->next_user != nullptr ? r->next_user : none.next_user;
    routines.process_sieve_file = r->process_sieve_file != nullptr ? r->process_sieve_file : none.process_sieve_file;
}

mm_alias_source_routines mm_get_alias_source_routines() { return routines; }

// True only when all five routines have been replaced; a partly filled table counts as not
// registered.
bool mm_alias_source_routines_registered() {
    return routines.lookup_database != no_database && routines.lookup_hash != no_hash && routines.lookup_url != no_url &&
           routines.next_user != no_member && routines.process_sieve_file != no_filter;
}

bool mm_is_open_alias(const LOC_mmc_wadr *L, const vstring *address) {
    if (L == nullptr || address == nullptr || address->length <= 0)
        return false;
    // Source routes are dropped on both sides, so "@hub:staff@a" is recognised as the open alias
    // "staff@a" and a route cannot hide a loop.
    const vstring a = without_route(address);
    // Only entries below the current level are in use, and the array holds MM_OPEN_ALIASES of
    // them, so the smaller number bounds the loop.
    const int32_t levels = L->alias_level < MM_OPEN_ALIASES ? L->alias_level : MM_OPEN_ALIASES;
    for (int32_t k = 0; k < levels; k++) {
        const vstring b = without_route(&L->open_aliases[k]);
        if (vstringequal(&a, 0, &b, 0))
            return true;
    }
    return false;
}

int32_t mm_alias_sources(LOC_mm_wadr2 *st) {
    LOC_mmc_wadr *L = st->LINK->LINK;
    mm_context *c = L->context;
    // The three counts must be taken before any source runs, since comparing them afterwards is
    // how an alias without recipients is recognised.
    st->save_good_found = L->good_found;
    st->save_notary_count = c->mm_notary_count;
    st->save_loops_ignored = L->loops_ignored;
    int32_t i = 0;
    if (mm_master_table != nullptr && st->channel != nullptr) {
        // Digits are taken from the right, so an aliasmagic of 8764 tries the alias file, then URL
        // templates 0, 1 and 2. A 0 digit does nothing, and the first non-zero result stops the
        // walk.
        for (int32_t jj = st->channel->aliasmagic; jj > 0 && i == 0; jj /= 10)
            i = run_source(st, jj % 10);
    }
    st->i = i;
    // Nothing matched, so the address is handled as an ordinary recipient. After a failure (i
    // below 0) neither branch applies, because failure() has already set the outcome.
    if (i == 0)
        st->process_address = 1;
    else if (i > 0 && !st->special_match && L->good_found == st->save_good_found &&
             L->loops_ignored == st->save_loops_ignored)
        empty_expansion(st);
    return i;
}
