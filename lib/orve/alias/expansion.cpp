/* expansion.cpp - the expansion of one address through every alias source, member by member
 * and level by level, for VRFY, EXPN, mailto: URLs and the return-address check at envelope
 * start: mmc_expand_alias, mm_expand_alias, mm_process_expansion.
 *
 * Result: the number of addresses handed to the callback; when none was, the lowest status met
 * (0 nothing failed; -13 the top-level address cannot be expanded and, with no caller handle,
 * was not reported; else the lookups' statuses). A length word of 512 or more asks for a full
 * expansion (the alias's own address is reported too); the caller's string keeps its true length.
 *
 * Sources, by the digits of the channel's aliasmagic from the right: 1 personal alias database,
 * 2 name table, 3 system alias database, 4 alias file table, 6-9 alias URL templates 0-3; 0 and
 * 5 none. Each level builds up to 10 variants of its address (local-host, wildcard and full
 * forms); a variant that does not fit in 256 characters is not built, since a cut one names
 * another alias.
 * Loops: a member equal to its own alias is not looked up in the same source again; a member
 * equal (case aside) to the address of any other enclosing level is neither looked up nor
 * reported. Levels stop at MAX_ALIAS_LEVELS. Level state lives on the heap.
 */
#include "alias/alias.h"

#include "config/channel.h"
#include "config/master.h"
#include "core/compare.h"
#include "core/vstring.h"
#include "os/database.h"
#include "os/debugsw.h"
#include "os/trace.h"
#include "rewrite/driver.h"
#include "rewrite/mapping.h"
#include "rewrite/urls.h"
#include "rewrite/urlseams.h"
#include "syntax/address.h"

#include <orve/os_environment.h>

#include <cstring>
#include <memory>
#include <vector>

namespace {

// The ten slots are the most build_variants can ask for: four local-part forms with the host, two
// wildcards, and four forms without it (4 + 2 + 4). The array in level has one element more
// because variants are numbered from 1, and number 0 means none.
constexpr int32_t VARIANTS = 10;
constexpr int32_t DEFAULT_LEVELS = 10;
constexpr int32_t ALLOW_PERSONAL = 1, ALLOW_SYSTEM = 2, ALLOW_FILE_TABLE = 4, ALLOW_NAME_TABLE = 8;
constexpr int32_t ALLOW_ALL = 239;
constexpr int32_t DOMAINS_LOCAL = 1, DOMAINS_HOST = 2, DOMAINS_WILD = 4;
constexpr int32_t LOCALBEHAVIOR_EXPAND = 2;
constexpr int32_t CANNOT_EXPAND = -13;

// One state serves a whole call and is passed by reference through every level, so a nested level
// changes what its parent sees afterwards. Callers that rely on aliases_allowed therefore restore
// it from aliases_original before each member.
struct state {
    mm_context *context;
    vstring *mbox;
    void *pcontext1;
    mm_expansion_routine process_expansion;
    int32_t alias_level = 0, worst_case = 0, expansion_count = 0;
    int32_t aliases_allowed = 0, aliases_original = 0, expanding = 0;
    std::vector<vstring> enclosing{}; // the addresses of the levels now open, outermost first
};

bool tracing(const mm_context *c) {
    return c != nullptr && c->mm_context_debug > 1;
}

bool same(const vstring &a, const vstring &b) {
    return a.length == b.length && vstringequal(&a, 0, &b, 0);
}

// The first "@" outside double quotes, -1 when none.
int32_t at_outside_quotes(const vstring &v) {
    // A backslash hides the next character only inside quotes, so in "a\"@b"@host the escaped
    // quote does not end the string and the result is the "@" before host.
    bool quoted = false;
    for (int32_t i = 0; i < v.length; ++i) {
        if (v.body[i] == '\\' && quoted) {
            ++i;
            continue;
        }
        if (v.body[i] == '"') quoted = !quoted;
        else if (v.body[i] == '@' && !quoted) return i;
    }
    return -1;
}

// The callback gets a pointer it may write through, so it is handed a copy. The count rises even
// without a callback, which lets a caller ask only how many addresses there are.
void report(state &s, const vstring &address) {
    vstring copy = address;
    if (s.process_expansion != nullptr) s.process_expansion(s.pcontext1, &copy);
    ++s.expansion_count;
}

// One level: its variants, lookups and members.
struct level {
    vstring full_address{}, full_name{}, mailbox_name{}, route1{}, route2{};
    vstring local{}, domain{}, mbox_subaddress{};
    vstring variants[VARIANTS + 1]{};
    // variant_total is how many variants were built; variant_count is how many of them the
    // database and file-table sources may try. The two differ when the forms without the local
    // host are built but not allowed. variant_wild1 to variant_wild2 is the range of wildcard
    // variants.
    int32_t variant_count = 0, variant_total = 0, variant_url = 0, variant_wild1 = 0, variant_wild2 = 0;
    mm_alias_arguments arguments{};
    uint32_t alias_entry = 0, alias_last = 0;
    int32_t alias_index = 0, alias_lineptr = 1;
    mm_alias_using alias_using = mm_using_pool;
    bigvstring alias_line{};
    int32_t status_bits = 0, read_receipt = 0, holdit = 0;
    bool receivedfor = false, receivedfrom = false;
    mm_sieve *sieve = nullptr;
    vstring private_name{};
    mm_channel *channel = nullptr;

    // Finishes `form` as a variant: dot-atom form, then "@" and `host` when given. A variant
    // that would not fit is not built.
    bool add(const vstring &form, const vstring *host) {
        if (variant_total >= VARIANTS) return false;
        vstring q{};
        ap_make_quotedstring(&q, &form, AP_QUOTE_DOT_ATOM);
        // A result that fills the buffer cannot be told from one that was cut, so it is refused as
        // well. The host test below may use the last byte, because both lengths are known there.
        if (q.length <= 0 || q.length >= vstring::capacity) return false;
        if (host != nullptr && q.length + 1 + host->length > vstring::capacity) return false;
        vstring &v = variants[++variant_total];
        v = q;
        if (host != nullptr) {
            catchar(&v, '@');
            catvstring(&v, host);
        }
        return true;
    }
    // The local-part forms; the number of the variant the URL templates take (0: none built).
    int32_t add_local_forms(const vstring *host) {
        // For local "~joe+lists" with subaddress "lists" the forms are "~joe+lists", "joe+lists",
        // "joe+*" and, when subaddresstransfer is above 1, "joe". The last one drops two
        // characters from "joe+*", the "*" and the separator.
        const int32_t first = variant_total + 1;
        add(local, host);
        vstring current = local;
        if (local.length > 1 && local.body[0] == '~') {
            initstring(&current, local.body + 1, local.length - 1);
            add(current, host);
        }
        int32_t url = variant_total;
        if (mbox_subaddress.length > 0 && current.length > mbox_subaddress.length) {
            vstring star{};
            initstring(&star, current.body, current.length - mbox_subaddress.length);
            catchar(&star, '*');
            add(star, host);
            if (channel != nullptr && channel->subaddresstransfer > 1 && star.length > 2) {
                vstring bare{};
                initstring(&bare, star.body, star.length - 2);
                if (add(bare, host)) url = variant_total;
            }
        }
        // url may still hold a number from an earlier call when nothing was built here; comparing
        // it with first turns that into 0.
        return url >= first ? url : 0;
    }
};

// The local part is stored without its quoting, since add quotes each form again: "a b"@host gives
// local a b and domain host. The domain is copied as it stands, and stays empty when there is no
// "@" outside quotes.
void split_address(level &l, const vstring &inner) {
    l.local.length = l.domain.length = 0;
    bool quoted = false;
    int32_t i = 0;
    for (; i < inner.length; ++i) {
        const char ch = inner.body[i];
        // A pair loses its backslash and keeps the second character, even if that is a quote or an
        // "@". A backslash at the very end has no partner and is kept as text.
        if (ch == '\\' && i + 1 < inner.length) {
            catchar(&l.local, inner.body[++i]);
            continue;
        }
        if (ch == '"') {
            quoted = !quoted;
            continue;
        }
        if (ch == '@' && !quoted) break;
        catchar(&l.local, ch);
    }
    if (i < inner.length) initstring(&l.domain, inner.body + i + 1, inner.length - i - 1);
}

void find_subaddress(level &l) {
    l.mbox_subaddress.length = 0;
    const mm_master_record *m = mm_master_table;
    if (l.channel == nullptr || l.channel->subaddresstransfer <= 0 || m == nullptr) return;
    const char sep = m->mailer_configuration.subaddress_char[0];
    const char *p = static_cast<const char *>(std::memchr(l.local.body, sep, static_cast<size_t>(l.local.length)));
    if (p == nullptr) return;
    const int32_t at = static_cast<int32_t>(p - l.local.body);
    // At least one character of the name must stand before the separator, not counting a leading
    // "~": "~+x" has none and gets no subaddress. Likewise "joe+" has nothing after the separator.
    // In "joe+lists" the separator is at 3, leaving 9 - 3 - 1 = 5 characters.
    const int32_t min = l.local.length > 0 && l.local.body[0] == '~' ? 2 : 1;
    if (at >= min && at < l.local.length - 1)
        initstring(&l.mbox_subaddress, l.local.body + at + 1, l.local.length - at - 1);
}

// The order of building is the order of trying, so exact forms must come before wildcards. With
// host and wildcard domains, "joe+lists" can give 1 joe+lists@h, 2 joe+*@h, 3 joe@h, 4 *+*@h, 5
// *@h, then 6 joe+lists, 7 joe+*, 8 joe.
void build_variants(level &l, mm_context *c, bool routed_local) {
    const mm_master_record *m = mm_master_table;
    const int32_t domains = m != nullptr ? m->alias_domains : DOMAINS_LOCAL;
    const bool bare = l.domain.length == 0 && l.local.length > 0;
    if (c != nullptr && (domains & DOMAINS_HOST) != 0 && bare) l.variant_url = l.add_local_forms(&c->mm_host);
    if (c != nullptr && (domains & DOMAINS_WILD) != 0 && bare) {
        vstring w{};
        if (l.mbox_subaddress.length > 0) {
            initstrings(&w, "*+*");
            if (l.add(w, &c->mm_host)) l.variant_wild1 = l.variant_total;
        }
        initstrings(&w, "*");
        if (l.add(w, &c->mm_host)) {
            // Without a subaddress there is only one wildcard, and both ends of the range name it.
            if (l.variant_wild1 == 0) l.variant_wild1 = l.variant_total;
            l.variant_wild2 = l.variant_total;
        }
    }
    // The count is fixed here, before the remaining forms are added, and is raised again below
    // only if those forms may be looked up. They are built in any case, because variant 1 is also
    // the address passed to every lookup and the fallback for the URL templates.
    l.variant_count = l.variant_total;
    const int32_t url = l.variant_url;
    // The returned number is dropped on purpose of the URL templates: when a form with the local
    // host exists, they keep using that one.
    l.add_local_forms(l.domain.length > 0 ? &l.domain : nullptr);
    l.variant_url = url;
    const bool local_host = routed_local && c != nullptr && mm_local_channel != nullptr &&
                            same(c->mm_host, mm_local_channel->official_hostname);
    if ((domains & DOMAINS_LOCAL) != 0 || local_host) l.variant_count = l.variant_total;
    if (tracing(c))
        for (int32_t i = 1; i <= l.variant_count; ++i)
            debug_write_line("  Variant #%d = %.*s\n", i, l.variants[i].length, l.variants[i].body);
}

// The lifecycle's start of a level: the texts the members are to carry are emptied.
void empty_arguments(mm_alias_arguments &a) {
    for (vstring *v : {&a.username, &a.priority, &a.sensitivity, &a.importance, &a.precedence, &a.deferred,
                       &a.expiry, &a.header_from, &a.header_to, &a.envelope_from, &a.conversion_tag, &a.presence,
                       &a.recipient_id, &a.autosecretary, &a.personal_name, &a.reply_to, &a.errors_to,
                       &a.warnings_to, &a.comments})
        v->length = 0;
    a.addflag.length = 0;
    a.prefix_text.length = a.suffix_text.length = 0;
    // These start at -1, not at 0 like the texts above, so the two loops cannot be merged.
    for (vstring &o : a.optin) o.length = -1;
    a.header_trim = nullptr;
    a.header_addition = nullptr;
}

// Declared ahead because the recursion is mutual: inner_expand calls the sources, and these call
// it for each member they find. The address is taken by value since the function replaces it with
// the parsed form.
void inner_expand(vstring inner_mbox, bool personal, state &s);

// Completes the caller's address after a find at the top level.
void complete_mbox(state &s, const vstring &variant) {
    // s.mbox is the address of the caller, so only a find at the outermost level may touch it.
    if (s.alias_level != 1) return;
    const int32_t at = at_outside_quotes(variant);
    if (at < 0 || at == variant.length - 1) return;
    // What is appended is the text after the last "@", so a variant a@b@c adds only "@c".
    int32_t last = at;
    for (int32_t i = at; i < variant.length; ++i)
        if (variant.body[i] == '@') last = i;
    catchar(s.mbox, '@');
    for (int32_t i = last + 1; i < variant.length; ++i) catchar(s.mbox, variant.body[i]);
}

// Expands the members of a found alias one level down.
void expand_members(state &s, level &l, int32_t source_bit, const vstring &matched, bool member_personal,
                    bool url_template) {
    // The alias_* fields of the level are the cursor of mmc_next_user. They carry over from the
    // lookup and from one round to the next, so nothing in the loop may reset them.
    for (;;) {
        vstring addr{}, pat{};
        if (!mmc_next_user(&addr, &pat, &l.alias_entry, &l.alias_last, s.context, &l.alias_index, &l.alias_using,
                           &l.alias_line, &l.alias_lineptr, &l.mbox_subaddress, &l.arguments, &l.sieve,
                           url_template ? 0 : 1))
            break;
        // The previous member may have left a source switched off, here or in a nested level, so
        // the full set is restored first. If joe in the system database has members joe and ann,
        // joe is expanded without that database and ann with it.
        s.aliases_allowed = s.aliases_original;
        if (source_bit != 0 && (same(addr, matched) || same(pat, matched))) s.aliases_allowed &= ~source_bit;
        // The mail host is put in front as a source route: joe becomes "@mailhost:joe", and
        // "@r:joe", already routed, becomes "@mailhost,@r:joe". A member whose routed form would
        // not fit is passed over rather than cut.
        if (url_template && l.arguments.use_mailhost > 0) {
            vstring routed{};
            catchar(&routed, '@');
            catvstring(&routed, &l.arguments.mailhost);
            catchar(&routed, addr.length > 0 && addr.body[0] == '@' ? ',' : ':');
            if (routed.length + addr.length > vstring::capacity) continue;
            catvstring(&routed, &addr);
            addr = routed;
        }
        inner_expand(addr, member_personal, s);
    }
}

// Tries one database, file-table or URL source over the variants; its final status.
int32_t try_source(state &s, level &l, int32_t digit) {
    mm_context *c = s.context;
    const mm_master_record *m = mm_master_table;
    const bool url_template = digit >= 6;
    const bigvstring *url = nullptr;
    bigvstring url_text{};
    if (url_template) {
        // Digits 6 to 9 select templates 0 to 3. An unset template counts as not found, so the
        // next digit gets its turn.
        if (m == nullptr || m->alias_urls[digit - 6].length <= 0) return 0;
        biginitstring(&url_text, m->alias_urls[digit - 6].body, m->alias_urls[digit - 6].length);
        url = &url_text;
    }
    // A URL template is tried with one variant only, the number chosen while building or else
    // variant 1. The other sources walk all counted variants. The second loop condition covers the
    // case where no variant was built.
    const int32_t first = url_template ? (l.variant_url > 0 ? l.variant_url : 1) : 1;
    const int32_t last = url_template ? first : l.variant_count;
    int32_t status = 0;
    for (int32_t v = first; v <= last && v <= l.variant_total; ++v) {
        // The cursor and the texts are cleared for each variant, so that a lookup does not start
        // from what an earlier one left behind.
        l.status_bits = 0;
        l.alias_index = 0;
        l.alias_entry = l.alias_last = 0;
        l.alias_line.length = 0;
        l.alias_lineptr = 1;
        l.private_name.length = 0;
        const vstring &xadr = l.variants[1];
        if (digit == 1 || digit == 3)
            status = mm_alias_lookup_database(c, &l.variants[v], &xadr, &l.mbox_subaddress,
                                              digit == 1 ? personal_alias_database : alias_database,
                                              &l.status_bits, &l.alias_index, &l.alias_using, &l.alias_line,
                                              &l.alias_lineptr, &l.read_receipt, s.expanding, true, &l.private_name,
                                              &l.receivedfor, &l.receivedfrom, &l.holdit, &l.sieve, &l.arguments);
        else if (digit == 4)
            status = mm_alias_lookup_hash(c, &l.variants[v], &xadr, &l.mbox_subaddress, &l.status_bits,
                                          &l.alias_entry, &l.alias_last, &l.alias_index, &l.alias_using,
                                          &l.alias_line, &l.alias_lineptr, &l.read_receipt, s.expanding, true,
                                          &l.private_name, &l.receivedfor, &l.receivedfrom, &l.holdit, &l.sieve,
                                          &l.arguments);
        else
            status = mm_alias_lookup_url(c, l.channel, &xadr, &l.variants[v], &l.mbox_subaddress, url,
                                         &l.status_bits, &l.alias_index, &l.alias_using, &l.alias_line,
                                         &l.alias_lineptr, &l.read_receipt, s.expanding, true, &l.private_name,
                                         &l.receivedfor, &l.receivedfrom, &l.holdit, &l.sieve, &l.arguments);
        // A missing database is no failure: it is not recorded in worst_case, and the remaining
        // variants are not tried, as they would meet the same result.
        if (status == MM_ALIAS_NO_DATABASE) return 0;
        if (status < 0) {
            // Failures are negative and the lowest is kept, but the search goes on, since a later
            // variant may still be found.
            if (status < s.worst_case) s.worst_case = status;
            continue;
        }
        if (status == 0) continue;
        const vstring &matched = l.variants[url_template ? 1 : v];
        complete_mbox(s, matched);
        // A wildcard entry does not say which address matched it, so the whole address takes the
        // place of the subaddress before the members are read.
        if (l.variant_wild1 > 0 && v >= l.variant_wild1 && v <= l.variant_wild2) {
            l.mbox_subaddress.length = 0;
            catvstring(&l.mbox_subaddress, &l.full_address);
        }
        const int32_t bit = digit == 1 ? ALLOW_PERSONAL : digit == 3 ? ALLOW_SYSTEM : digit == 4 ? ALLOW_FILE_TABLE : 0;
        // Only members found through the personal database or a URL template may be looked up in
        // the personal database in turn. For the system database and the file table that right
        // ends here.
        expand_members(s, l, bit, l.variants[v], digit == 1 || url_template, url_template);
        return status;
    }
    // This is the status of the last variant tried, not the worst: -9 followed by 0 returns 0, so
    // the next source is tried, and the -9 survives only in worst_case.
    return status;
}

int32_t try_name_table(state &s, level &l) {
    const mm_master_record *m = mm_master_table;
    if (l.variant_total < 1) return 0;
    // For a name with a leading "~", variant 2 is the same name without it, which is the form the
    // name table is asked for.
    const vstring &variant =
        l.variants[l.variants[1].length > 0 && l.variants[1].body[0] == '~' && l.variant_total >= 2 ? 2 : 1];
    vstring equivalent{};
    if (os_lookup_name(&m->name_table_name, &variant, &equivalent, 0) != 1) return 0;
    complete_mbox(s, variant);
    // The translation with index 0 is already in hand, so each round expands the current one and
    // then fetches the next, until the lookup no longer returns 1.
    for (int32_t index = 1;; ++index) {
        s.aliases_allowed = s.aliases_original;
        if (same(equivalent, variant)) s.aliases_allowed &= ~ALLOW_NAME_TABLE;
        inner_expand(equivalent, false, s);
        equivalent.length = 0;
        if (os_lookup_name(&m->name_table_name, &variant, &equivalent, index) != 1) break;
    }
    return 1;
}

void inner_expand(vstring inner_mbox, bool personal, state &s) {
    mm_context *c = s.context;
    const mm_master_record *m = mm_master_table;
    // A level holds many fixed-size strings and the function is recursive, so the level is
    // allocated on the heap to keep stack use small.
    auto lp = std::make_unique<level>();
    level &l = *lp;
    l.full_address = inner_mbox;
    bool may_expand = true;
    bool routed_local = false;
    if (c == nullptr) {
        l.channel = mm_local_channel;
    } else {
        if (c->mm_context_debug > 1)
            debug_write_line("Inner expand, level = %d, mailbox = %.*s\n", s.alias_level, inner_mbox.length,
                             inner_mbox.body);
        // mm_host belongs to the context and is overwritten by every nested level. It is set again
        // before each parse, and the variants that use it must be built before any member is
        // expanded.
        if (mm_local_channel != nullptr) copyvstring(&c->mm_host, &mm_local_channel->official_hostname);
        l.channel = mmc_parse_address(c, &l.full_address, &l.full_name, &l.mailbox_name, &l.route1, &l.route2, true,
                                      false, 0, 0);
        may_expand = l.channel != nullptr && (l.channel->localbehavior & LOCALBEHAVIOR_EXPAND) != 0;
        routed_local = l.channel != nullptr && l.channel == mm_local_channel;
        if (may_expand) {
            inner_mbox = l.mailbox_name;
            // The level is not yet counted, so 0 means the outermost address. Storing the parsed
            // form in the caller's string also keeps the comparison for excepted true for that
            // address.
            if (s.alias_level == 0) *s.mbox = l.mailbox_name;
            if (c->mm_context_debug > 1) {
                debug_write_line("  Reparsed mailbox: %.*s\n", l.mailbox_name.length, l.mailbox_name.body);
                debug_write_line("  Reparsed host: %.*s\n", c->mm_host.length, c->mm_host.body);
            }
        }
    }
    // A member that names an enclosing level other than its own alias is a loop.
    for (size_t i = 0; i + 1 < s.enclosing.size(); ++i) {
        if (same(s.enclosing[i], inner_mbox)) {
            if (tracing(c)) debug_write_line("Alias loop; address ignored.\n");
            return;
        }
    }
    // The counter and the list go up together here and down together at the end. The loop return
    // above comes before both, so it has nothing to undo.
    ++s.alias_level;
    s.enclosing.push_back(inner_mbox);
    split_address(l, inner_mbox);
    find_subaddress(l);
    build_variants(l, c, routed_local);
    // With no caller handle, the caller's own address is never reported back. This is decided
    // before the lookups, because complete_mbox may lengthen *s.mbox and the two would no longer
    // match.
    const bool excepted = s.pcontext1 == nullptr && same(inner_mbox, *s.mbox);
    const int32_t max_levels = m != nullptr && m->max_alias_levels > 0 ? m->max_alias_levels : DEFAULT_LEVELS;
    // At the limit the address is still reported, just not looked up. With the default of 10,
    // lookups happen at levels 1 to 9.
    if (!may_expand || s.alias_level >= max_levels) {
        if (!excepted) report(s, inner_mbox);
        else if (s.alias_level == 1) s.worst_case = CANNOT_EXPAND;
    } else {
        empty_arguments(l.arguments);
        int32_t status = 0;
        // A channel's own setting wins even when it is 0, which means no source at all; the
        // master's value serves only when there is no channel.
        int32_t magic = l.channel != nullptr ? l.channel->aliasmagic : (m != nullptr ? m->alias_magic : 0);
        if (magic < 0) magic = 0;
        const bool name_table = m != nullptr && m->name_table_name.length > 0;
        const bool use_database = m == nullptr || m->use_alias_database != 0;
        // Digits are taken from the right, so 43 tries the system database and then the file
        // table. The first status other than 0 ends the search, and that includes a failure.
        while (status == 0 && magic > 0) {
            const int32_t digit = magic % 10;
            magic /= 10;
            switch (digit) {
            case 1:
                if ((s.aliases_allowed & ALLOW_PERSONAL) != 0 && personal) status = try_source(s, l, 1);
                break;
            case 2:
                if ((s.aliases_allowed & ALLOW_NAME_TABLE) != 0 && name_table) status = try_name_table(s, l);
                break;
            case 3:
                if ((s.aliases_allowed & ALLOW_SYSTEM) != 0 && use_database) status = try_source(s, l, 3);
                break;
            case 4:
                if ((s.aliases_allowed & ALLOW_FILE_TABLE) != 0) status = try_source(s, l, 4);
                break;
            case 6: case 7: case 8: case 9:
                status = try_source(s, l, digit);
                break;
            default:
                break;
            }
        }
        // Below the top, an address that no source expands is a final recipient, and it is
        // reported even if its lookup failed, so no member is lost. At the top, an address without
        // an alias is reported only for a full expansion.
        if (((status <= 0 && s.alias_level > 1) || s.expanding == MM_EXPAND_FULL) && !excepted)
            report(s, l.full_address);
    }
    s.enclosing.pop_back();
    --s.alias_level;
}

int32_t expand_routine(mm_context *context, vstring *mbox, void *pcontext1, mm_expansion_callback process) {
    return mmc_expand_alias(context, mbox, pcontext1, process);
}

} // namespace

// Accepts any address and keeps nothing. The result has no influence on the count, which report
// maintains itself.
int32_t mm_process_expansion(void *, vstring *) {
    return 1;
}

int32_t mmc_expand_alias(mm_context *context, vstring *mbox, void *pcontext1, mm_expansion_routine process) {
    if (mbox == nullptr) return 0;
    state s{context, mbox, pcontext1, process};
    // The flag shares the length word, so it must be read before the mask removes it: 532 means a
    // full expansion of a 20-character address. The mask still allows up to 511, hence the second
    // limit to the capacity of the string.
    s.expanding = mbox->length >= URL_FULL_EXPANSION ? MM_EXPAND_FULL : MM_EXPAND_REQUEST;
    mbox->length &= 511;
    if (mbox->length > vstring::capacity) mbox->length = vstring::capacity;
    s.aliases_allowed = s.aliases_original = context != nullptr ? context->mm_aliases_allowed : ALLOW_ALL;
    const mm_master_record *m = mm_master_table;
    const bool personal = os_environment.jacket_access == 0 && (m == nullptr || m->use_personal_aliases != 0);
    // The address is passed as a copy, while s.mbox keeps pointing at the caller's string, which
    // may be rewritten during the expansion.
    inner_expand(*mbox, personal, s);
    // Failures are visible to the caller only when nothing was reported; with one address or more,
    // the count hides them.
    return s.expansion_count >= 1 ? s.expansion_count : s.worst_case;
}

int32_t mm_expand_alias(vstring *mbox, void *pcontext1, mm_expansion_routine process) {
    return mmc_expand_alias(mm_context_default, mbox, pcontext1, process);
}

// Hands the URL code a pointer to the expansion, through expand_routine, which adapts the callback
// type.
void mm_alias_register_expansion() {
    url_routines r{};
    r.expand_alias = expand_routine;
    url_set_routines(&r);
}
