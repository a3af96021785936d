/* header_rewrite.cpp - the addresses of one header line rewritten (see header_rewrite.h).
 *
 * The output goes into a 1024-character line and, once that is full, into overflow nodes of
 * the big list-node pool. Traces: level 3 for the entry and return lines, level 2 otherwise.
 */
#include "rewrite/header_rewrite.h"

#include <orve/os_environment.h>

#include <ctime>

#include "config/datafiles.h"
#include "config/master.h"
#include "core/blanks.h"
#include "core/lists.h"
#include "core/vstring.h"
#include "os/database.h"
#include "os/eightbit.h"
#include "os/trace.h"
#include "rewrite/driver.h"
#include "rewrite/mapping.h"
#include "rewrite/reverse.h"
#include "rewrite/reverse_url.h"
#include "syntax/address.h"
#include "syntax/encoded_words.h"

namespace {

#define VS(s) static_cast<int>(orve::cs_len(s)), (s)->body

constexpr int32_t EIGHTBIT_STAR = -42;
constexpr const char *UTF8_CHARSET = "UTF-8";

struct LOC_mmc_sender_rewrite {
    mm_context *context;
    bool ids, reverse, backward;
    mm_address_types result_type;
    mm_personalplaces personalinc;
    int32_t grey, restricted_encoding, max_addresses, max_chars;
    void *hcontext1;
    mm_header_overflow_routine header_overflow;
    bigvstring vst;
    bigvstringl *vstlf, *vstll;
    vstring addressm;
    int32_t count_chars, count_addresses, count_group_addresses;
    int32_t debug;
    int32_t location;
};

void cchar(char c, LOC_mmc_sender_rewrite *S) {
    S->count_chars++;
    if (S->location == 0) {
        if (S->vst.length < MM_HEADER_LINE_MAX) {
            S->vst.body[S->vst.length++] = c;
            return;
        }
        S->location = 1;
    }
    if (S->vstll == nullptr || S->vstll->val.length >= MM_HEADER_LINE_MAX) {
        bigvstringl *n = nullptr;
        new_bigvstringl_cache(&n);
        if (n == nullptr) return;
        n->link = nullptr;
        n->val.length = 0;
        if (S->vstll == nullptr) S->vstlf = n;
        else S->vstll->link = n;
        S->vstll = n;
    }
    S->vstll->val.body[S->vstll->val.length++] = c;
}

void ctext(const char *p, int32_t n, LOC_mmc_sender_rewrite *S) {
    for (int32_t i = 0; i < n; i++) cchar(p[i], S);
}
void cstring(const vstring *s, LOC_mmc_sender_rewrite *S) { ctext(s->body, orve::cs_len(s), S); }
void cstr(const char *s, LOC_mmc_sender_rewrite *S) {
    while (*s) cchar(*s++, S);
}

void emit_line(LOC_mmc_sender_rewrite *S) {
    if (S->header_overflow == nullptr) return;
    S->header_overflow(S->hcontext1, &S->vst, S->vstlf);
    S->vst.length = 0;
    S->vstlf = S->vstll = nullptr;
    S->location = 0;
    S->count_chars = 0;
    S->count_addresses = 0;
}

bool room_for_next(const LOC_mmc_sender_rewrite *S) {
    return S->count_chars + MM_HEADER_ADDRESS_ROOM < S->max_chars && S->count_addresses < S->max_addresses;
}

void seg_text(vstring *out, const segstring &seg) {
    if (seg.link == nullptr || seg.length <= 0) {
        out->length = 0;
        return;
    }
    initstring(out, seg.link->val.body + seg.base, seg.length);
}

bool has_8bit(const vstring *s) {
    vstring t = *s;
    return check_for_8bit(&t, EIGHTBIT_TEST);
}

// The charset of 8-bit header text: the context's, else UTF-8.
void header_charset(const mm_context *c, vstring *cs, vstring *lang) {
    if (c != nullptr && c->mm_header_charset8.length > 0) copyvstring(cs, &c->mm_header_charset8);
    else initstrings(cs, UTF8_CHARSET);
    if (c != nullptr) copyvstring(lang, &c->mm_language);
    else lang->length = 0;
}

// A mailbox's personal name, as encoded words when it holds 8-bit bytes, quoted as a phrase;
// empty when it has none.
void encoded_name(const mm_context *c, const ap_mailbox *mb, vstring *out) {
    out->length = 0;
    if (mb == nullptr || mb->kind != ap_full_kind) return;
    vstring raw{};
    seg_text(&raw, mb->u.name);
    if (raw.length == 0) return;
    if (has_8bit(&raw)) {
        vstring cs{}, lang{}, enc{};
        header_charset(c, &cs, &lang);
        he_encode_vstring(&raw, &enc, &cs, &lang, true);
        raw = enc;
    }
    ap_make_quotedstring(out, &raw, AP_QUOTE_PHRASE);
}

void render(const ap_mailbox *mb, vstring *out) {
    out->length = 0;
    ap_mailbox_ref_to_vstring(out, mb, false,
                              ap_part(ap_route_part) | ap_part(ap_local_part) | ap_part(ap_domain_part));
}

// Keeps the first and last characters and, between them, only atom characters, tabs and
// blanks.
void clean_text(vstring *s, bool keep_ends) {
    const int32_t n = orve::cs_len(s);
    int32_t k = 0;
    for (int32_t i = 0; i < n; i++) {
        const unsigned char c = static_cast<unsigned char>(s->body[i]);
        if ((keep_ends && (i == 0 || i == n - 1)) || ap_isatomchar(c) || c == '\t' || c == ' ')
            s->body[k++] = static_cast<char>(c);
    }
    s->length = k;
}

// Looks `key` up in the reverse database with the result traces; 1 matched.
int32_t search_reverse(const LOC_mmc_sender_rewrite *S, const vstring *key, vstring *value) {
    vstring k = *key;
    os_status_bits bits = 0;
    os_search_context sctx{};
    const int32_t r = mm_search_database(reverse_database, &k, value, &bits, 0, sctx);
    if (S->debug >= 2) {
        if (r == -2) debug_write_line("    No match -- reverse database access failure.\n");
        else if (r == -1) debug_write_line("    No match -- reverse database does not exist.\n");
        else if (r != 1) debug_write_line("    No match -- no such entry.\n");
    }
    return r;
}

void without_comments(const vstring *value, vstring *out) {
    vstring comments{}, bare{};
    extract_comments(value, &bare, &comments);
    copyvstring(out, &bare);
}

struct marks {
    mm_char_set set{};
    void add(char c) { mm_char_set_add(set, static_cast<unsigned char>(c)); }
};

// Applies a present mapping to `probe` with the marks and the line's letters.
bool apply_with_marks(const LOC_mmc_sender_rewrite *S, int32_t handle, const marks &mk,
                      const bigvstring &probe, vstring *result) {
    mm_char_set flags = mk.set;
    if (S->ids) mm_char_set_add(flags, 'I');
    mm_char_set_add(flags, S->backward ? 'R' : 'F');
    bigvstring in = probe;
    mmc_apply_mapping(S->context, &in, handle, result, &flags);
    return mm_mapping_said_yes(flags);
}

// Applies the reverse mapping to the channel prefix and the address, giving the result flags.
bool apply_reverse(const LOC_mmc_sender_rewrite *S, const marks &mk, const vstring *adr,
                   vstring *result, mm_char_set *flags_out) {
    const mm_master_record &m = *mm_master_table;
    const int32_t bits = m.use_reverse_database;
    vstring prefix{};
    orve::reverse::channel_prefix(&prefix, S->context, (bits & MM_REVERSE_MAP_CHANNELS) != 0,
                                  (bits & MM_REVERSE_MAP_NO_SOURCE) != 0);
    bigvstring probe{};
    orve::cs_append(&probe, prefix.body, orve::cs_len(&prefix));
    orve::cs_append(&probe, adr->body, orve::cs_len(adr));
    if (S->debug >= 2) debug_write_line("  Applying reverse mapping to: %.*s\n", VS(&probe));
    mm_char_set flags = mk.set;
    if (S->ids) mm_char_set_add(flags, 'I');
    mm_char_set_add(flags, S->backward ? 'R' : 'F');
    mmc_apply_mapping(S->context, &probe, m.reverse_map_index, result, &flags);
    *flags_out = flags;
    return mm_mapping_said_yes(flags);
}

// key := channel prefix + adr (false when it would pass a database key).
bool db_key(const LOC_mmc_sender_rewrite *S, const vstring *adr, vstring *key) {
    const int32_t bits = mm_master_table->use_reverse_database;
    key->length = 0;
    orve::reverse::channel_prefix(key, S->context, (bits & MM_REVERSE_DB_CHANNELS) != 0,
                                  (bits & MM_REVERSE_DB_NO_SOURCE) != 0);
    if (orve::cs_len(key) + orve::cs_len(adr) > MM_REVERSE_KEY_MAX) return false;
    catvstring(key, adr);
    return true;
}

// A reverse database value that is one mailbox with a personal name: its name, encoded and
// quoted.
void value_name(const LOC_mmc_sender_rewrite *S, const vstring *value, vstring *address, vstring *name) {
    bigvstring text{};
    orve::cs_set(&text, value->body, orve::cs_len(value));
    ap_address_list *list = ap_parse(&text, nullptr);
    if (list != nullptr && list->next == nullptr && list->elem != nullptr && list->elem->kind == ap_mailbox_kind) {
        render(list->elem->u.mbx, address);
        vstring n{};
        encoded_name(S->context, list->elem->u.mbx, &n);
        if (n.length > 0) copyvstring(name, &n);
    }
    if (list != nullptr) ap_dispose_address_list(list);
}

bool says(const mm_char_set &f, char a, char b) {
    return mm_char_set_has(f, static_cast<unsigned char>(a)) || mm_char_set_has(f, static_cast<unsigned char>(b));
}

// One mailbox on its way through the reverse stages, the rewriting and the personal name:
// what each stage leaves for the next. The address being built is S->addressm.
struct mailbox_pass {
    LOC_mmc_sender_rewrite *S;
    const mm_master_record &m;
    int32_t bits;     // the reverse database settings
    bool rev_mapping; // a reverse mapping is present
    bool takes_part;  // this direction of the header goes through the reverse stages
    ap_mailbox *addr;
    marks mk{};
    vstring before_name{};                 // the name the address had before a reverse stage
    vstring name{};                        // the personal name
    ap_address_list *reparsed = nullptr;   // the address the early reverse stage gave
    bool drop = false;                     // the mailbox leaves the line
    vstring before{};                      // the address after rewriting
    vstring key5{};                        // the database key after rewriting
    bool key5_defined = false, matched5 = false;
    bool paren = false;                    // the address before mapping follows in parentheses
    vstring f{};                           // that address
};

// The reverse database before rewriting; true when it matched.
bool early_reverse_database(mailbox_pass &p) {
    LOC_mmc_sender_rewrite *S = p.S;
    vstring key{}, value{};
    const bool keyed = db_key(S, &S->addressm, &key);
    if (S->debug >= 2) debug_write_line("  Applying reverse database to: %.*s\n", VS(&key));
    if ((p.bits & MM_REVERSE_NO_DB_BEFORE) != 0) {
        if (S->debug >= 2) debug_write_line("    No match -- reverse database not consulted.\n");
        return false;
    }
    if (!keyed || search_reverse(S, &key, &value) != 1) return false;
    without_comments(&value, &S->addressm);
    p.mk.add('1');
    if (S->debug >= 2) debug_write_line("    Matched, result is: %.*s\n", VS(&S->addressm));
    if (S->addressm.length == 0) p.drop = true;
    return true;
}

// The reverse mapping before rewriting (and the database again where the mapping says so).
// Without a match the address is cleared unless the database matched.
void early_reverse_mapping(mailbox_pass &p, bool matched) {
    LOC_mmc_sender_rewrite *S = p.S;
    p.mk.add('2');
    vstring result{}, value{};
    mm_char_set flags{};
    if (!apply_reverse(S, p.mk, &S->addressm, &result, &flags)) {
        if (S->debug >= 2) debug_write_line("    No match.\n");
        if (!matched) S->addressm.length = 0;
        return;
    }
    p.mk.add('3');
    if (S->debug >= 2) debug_write_line("    Matched, result is: %.*s\n", VS(&result));
    copyvstring(&S->addressm, &result);
    if (result.length == 0) {
        p.drop = true;
    } else if (says(flags, 'D', 'd')) {
        p.mk.add('4');
        if (S->debug >= 2) debug_write_line("  Applying reverse database to: %.*s\n", VS(&S->addressm));
        if (search_reverse(S, &S->addressm, &value) == 1) {
            if (S->debug >= 2) debug_write_line("    Matched, result is: %.*s\n", VS(&value));
            p.mk.add('5');
            without_comments(&value, &S->addressm);
        }
    }
}

// Reverse before rewriting: the database and the mapping, and the address they give parsed
// again to be rewritten in place of the original.
void reverse_before_rewriting(mailbox_pass &p) {
    LOC_mmc_sender_rewrite *S = p.S;
    p.mk.add('0');
    render(p.addr, &S->addressm);
    if (S->debug >= 3) debug_write_line("  Reverse before rewriting: %.*s\n", VS(&S->addressm));
    encoded_name(S->context, p.addr, &p.before_name);
    const bool matched = early_reverse_database(p);
    if (!p.drop && (!matched || (p.bits & MM_REVERSE_MAP_AFTER_DB) != 0) && p.rev_mapping)
        early_reverse_mapping(p, matched);
    else if (!p.drop && !matched)
        S->addressm.length = 0;
    if (!p.drop && S->addressm.length > 0) {
        bigvstring text{};
        orve::cs_set(&text, S->addressm.body, orve::cs_len(&S->addressm));
        p.reparsed = mmc_address_to_tree(S->context, &text, nullptr, S->grey, S->restricted_encoding, 0, true);
        if (p.reparsed != nullptr && p.reparsed->next == nullptr && p.reparsed->elem != nullptr &&
            p.reparsed->elem->kind == ap_mailbox_kind)
            p.addr = p.reparsed->elem->u.mbx;
    }
    S->addressm.length = 0;
}

// The rewrite rules (or, for message identifiers, the address repaired as it stands).
void rewrite_address(mailbox_pass &p) {
    LOC_mmc_sender_rewrite *S = p.S;
    if (!S->ids) {
        vstring mbox{}, r1{}, r2{};
        mm_mailbox_flags flags{};
        mmc_tree_to_mailbox(S->context, p.addr, &S->addressm, &p.name, &mbox, &r1, &r2, &flags, false, S->backward,
                            S->result_type, S->grey, S->restricted_encoding);
        if (S->debug >= 2) debug_write_line("  Rewrite rules result: %.*s\n", VS(&S->addressm));
    } else {
        render(p.addr, &S->addressm);
        encoded_name(S->context, p.addr, &p.name);
        if (S->debug >= 2) debug_write_line("  Repaired result: %.*s\n", VS(&S->addressm));
    }
    if (S->addressm.length == 0) p.drop = true;
}

// The reverse database after rewriting (addresses only), which may also give the name.
void late_reverse_database(mailbox_pass &p) {
    LOC_mmc_sender_rewrite *S = p.S;
    p.mk.add('6');
    if (S->ids) return;
    vstring value{};
    p.key5_defined = db_key(S, &S->addressm, &p.key5);
    if (S->debug >= 2) debug_write_line("  Applying reverse database to: %.*s\n", VS(&p.key5));
    if ((p.bits & MM_REVERSE_NO_DB_AFTER) != 0) {
        if (S->debug >= 2) debug_write_line("    No match -- reverse database not consulted.\n");
    } else if (p.key5_defined && search_reverse(S, &p.key5, &value) == 1) {
        p.matched5 = true;
        p.mk.add('7');
        without_comments(&value, &S->addressm);
        if ((p.bits & MM_REVERSE_HEADER_NAMES) != 0) value_name(S, &value, &S->addressm, &p.name);
        if (S->debug >= 2) debug_write_line("    Matched, result is: %.*s\n", VS(&S->addressm));
        if (S->addressm.length == 0) p.drop = true;
    }
}

// The reverse mapping after rewriting: its result, the database again where it says so, and
// otherwise the automatic entries it asks for. It decides what a parenthesised address shows.
void late_reverse_mapping(mailbox_pass &p) {
    LOC_mmc_sender_rewrite *S = p.S;
    p.mk.add('8');
    copyvstring(&p.f, &S->addressm);
    vstring mres{}, value{};
    mm_char_set flags{};
    if (!apply_reverse(S, p.mk, &S->addressm, &mres, &flags)) {
        if (S->debug >= 2) debug_write_line("    No match.\n");
        return;
    }
    if (S->debug >= 2) debug_write_line("    Matched, result is: %.*s\n", VS(&mres));
    copyvstring(&S->addressm, &mres);
    if (mres.length == 0) p.drop = true;
    if (!mm_char_set_has(flags, '>')) copyvstring(&p.f, &p.before);
    p.paren = mm_char_set_has(flags, '(');
    bool dmatched = false;
    const vstring *k = p.key5_defined ? &p.key5 : nullptr;
    if (!p.drop && says(flags, 'D', 'd')) {
        if (S->debug >= 2) debug_write_line("  Applying reverse database to: %.*s\n", VS(&mres));
        k = &mres;
        if (search_reverse(S, &mres, &value) == 1) {
            dmatched = true;
            without_comments(&value, &S->addressm);
            if (S->debug >= 2) debug_write_line("    Matched, result is: %.*s\n", VS(&S->addressm));
            if (S->addressm.length == 0) p.drop = true;
            if ((p.bits & MM_REVERSE_HEADER_NAMES) != 0) value_name(S, &value, &S->addressm, &p.name);
        }
    }
    if (!dmatched)
        orve::reverse::automatic_entries(k, &mres, &p.f, says(flags, 'A', 'a'), says(flags, 'F', 'f'),
                                         S->debug);
}

// The personal name as the line's setting wants it: kept, mapped (8-bit results encoded),
// cleaned of what may not stand there, or left out.
void personal_name(mailbox_pass &p) {
    LOC_mmc_sender_rewrite *S = p.S;
    const mm_master_record &m = p.m;
    if (p.before_name.length > 0) copyvstring(&p.name, &p.before_name);
    const bool pe_present = orve::reverse::mapping_present(m, m.personal_names_map_index);
    switch (S->personalinc) {
    case atfront: break;
    case pemapping:
        if (pe_present) {
            bigvstring probe{};
            vstring prefix{};
            orve::reverse::channel_prefix(&prefix, S->context, (m.use_personal_names & MM_NAME_MAPPING_CHANNELS) != 0, false);
            orve::cs_append(&probe, prefix.body, orve::cs_len(&prefix));
            orve::cs_append(&probe, p.name.body, orve::cs_len(&p.name));
            orve::cs_append(&probe, "|", 1);
            orve::cs_append(&probe, S->addressm.body, orve::cs_len(&S->addressm));
            vstring result{};
            if (apply_with_marks(S, m.personal_names_map_index, p.mk, probe, &result)) {
                if (S->debug >= 2) debug_write_line("  Personal name mapping result: %.*s\n", VS(&result));
                if (has_8bit(&result)) {
                    vstring cs{}, lang{}, enc{};
                    initstrings(&cs, UTF8_CHARSET);
                    he_encode_vstring(&result, &enc, &cs, &lang, true);
                    result = enc;
                }
                copyvstring(&p.name, &result);
            }
            break;
        }
        [[fallthrough]];
    case strip:
        if (!S->ids) clean_text(&p.name, false);
        break;
    case omit:
    case returnpathomit:
        if (!S->ids) p.name.length = 0;
        break;
    }
}

// The separator before a mailbox that is not the first: ", " where the line has room, else
// the line is ended and a new one begun (reopening the group).
void separate_mailbox(bool in_group, const vstring *group_name, LOC_mmc_sender_rewrite *S) {
    if (room_for_next(S)) {
        if (!S->ids) cchar(',', S);
        cchar(' ', S);
        return;
    }
    if (in_group && !S->ids) cstr(" ;", S);
    emit_line(S);
    if (!in_group) return;
    S->count_group_addresses = 0;
    if (!S->ids) {
        vstring q{};
        ap_make_quotedstring(&q, group_name, AP_QUOTE_PHRASE);
        cstring(&q, S);
        cstr(": ", S);
    }
}

// Writes the mailbox: the separator, the quoted name (shown in the destination's character
// sets where they are set), the address in angle brackets where needed, and the
// parenthesised address.
void write_mailbox(const mailbox_pass &p, bool in_group, const vstring *group_name) {
    LOC_mmc_sender_rewrite *S = p.S;
    const bool on_line = in_group ? S->count_group_addresses > 0 : S->count_addresses > 0;
    if (on_line) separate_mailbox(in_group, group_name, S);
    bool brackets = S->ids || S->personalinc == returnpathomit;
    if (p.name.length > 0) {
        vstring shown = p.name;
        if (S->context != nullptr &&
            (S->context->mm_dest_charset7.length > 0 || S->context->mm_dest_charset8.length > 0)) {
            vstring decoded{};
            he_decode_vstring(&p.name, &decoded, &S->context->mm_dest_charset7, &S->context->mm_dest_charset8);
            shown = decoded;
        }
        vstring q{};
        ap_make_quotedstring(&q, &shown, AP_QUOTE_QUOTED_PHRASE);
        cstring(&q, S);
        cchar(' ', S);
        brackets = true;
    }
    const bool open = brackets && !(S->addressm.length > 0 && S->addressm.body[0] == '<');
    const bool close = brackets && !(S->addressm.length > 0 && S->addressm.body[S->addressm.length - 1] == '>');
    if (open) cchar('<', S);
    cstring(&S->addressm, S);
    if (close) cchar('>', S);
    if (p.paren) {
        cstr(" (", S);
        cstring(&p.f, S);
        cchar(')', S);
    }
    S->count_addresses++;
    if (in_group) S->count_group_addresses++;
}

void process_mailbox(ap_mailbox *addr, bool in_group, const vstring *group_name, LOC_mmc_sender_rewrite *S) {
    const mm_master_record &m = *mm_master_table;
    const int32_t bits = m.use_reverse_database;
    mailbox_pass p{S, m, bits, orve::reverse::reverse_mapping_present(m),
                   S->backward || (bits & MM_REVERSE_FORWARD_HEADERS) != 0, addr};
    p.mk.add('B');
    S->addressm.length = 0;
    if (S->reverse && !S->ids && p.takes_part && (bits & MM_REVERSE_BEFORE) != 0) reverse_before_rewriting(p);
    if (!p.drop) rewrite_address(p);
    const bool later_stages = S->reverse && (!S->ids || (bits & MM_REVERSE_MESSAGE_IDS) != 0) && p.takes_part;
    if (!p.drop && later_stages && m.reverse_url.length > 0)
        orve::reverse::header_lookup(S->context, &S->addressm, &p.name, S->debug);
    copyvstring(&p.before, &S->addressm);
    if (!p.drop && later_stages && (bits & MM_REVERSE_AFTER) != 0) late_reverse_database(p);
    if (!p.drop && (!p.matched5 || (bits & MM_REVERSE_MAP_AFTER_DB) != 0) && p.rev_mapping) late_reverse_mapping(p);
    if (p.reparsed != nullptr) ap_dispose_address_list(p.reparsed);
    if (p.drop) {
        S->addressm.length = 0;
        return;
    }
    personal_name(p);
    write_mailbox(p, in_group, group_name);
}

void write_comment(const ap_address *elem, mm_commentplaces commentinc, LOC_mmc_sender_rewrite *S) {
    if (commentinc == removed || commentinc == total || S->addressm.length == 0) return;
    vstring comment{};
    seg_text(&comment, elem->comment);
    if (comment.length == 0) return;
    const mm_master_record &m = *mm_master_table;
    bool mapped = false;
    if (commentinc == comapping && orve::reverse::mapping_present(m, m.comment_strings_map_index)) {
        bigvstring probe{};
        vstring prefix{};
        orve::reverse::channel_prefix(&prefix, S->context, (m.use_comment_strings & MM_NAME_MAPPING_CHANNELS) != 0, false);
        orve::cs_append(&probe, prefix.body, orve::cs_len(&prefix));
        orve::cs_append(&probe, comment.body, orve::cs_len(&comment));
        orve::cs_append(&probe, "|", 1);
        orve::cs_append(&probe, S->addressm.body, orve::cs_len(&S->addressm));
        mm_char_set flags{};
        if (S->ids) mm_char_set_add(flags, 'I');
        mm_char_set_add(flags, S->backward ? 'R' : 'F');
        vstring result{};
        mmc_apply_mapping(S->context, &probe, m.comment_strings_map_index, &result, &flags);
        if (mm_mapping_said_yes(flags)) {
            if (S->debug >= 2) debug_write_line("  Comment string mapping result: %.*s\n", VS(&result));
            comment = result;
            mapped = true;
        }
    } else if (commentinc == comapping || commentinc == clean) {
        clean_text(&comment, true);
    }
    if (comment.length == 0) return;
    cchar(' ', S);
    if (!has_8bit(&comment) || comment.length < 2) {
        cstring(&comment, S);
        return;
    }
    vstring inner{}, enc{}, cs{}, lang{};
    initstring(&inner, comment.body + 1, comment.length - 2);
    header_charset(S->context, &cs, &lang);
    if (mapped) initstrings(&cs, UTF8_CHARSET);
    he_encode_vstring(&inner, &enc, &cs, &lang, true);
    cchar('(', S);
    cstring(&enc, S);
    cchar(')', S);
}

} // namespace

mm_personalplaces max_personalinc(mm_personalplaces a, mm_personalplaces b) { return b > a ? b : a; }
mm_commentplaces max_commentinc(mm_commentplaces a, mm_commentplaces b) { return b > a ? b : a; }

void mmc_sender_rewrite(mm_context *context, bigvstring *vs, bigvstringl **vsl, bool ids, bool reverse,
                        bool backward, mm_address_types result_type, mm_commentplaces commentinc,
                        mm_personalplaces personalinc, int32_t grey, int32_t restricted_encoding,
                        int32_t max_addresses, int32_t max_chars, void *hcontext1,
                        mm_header_overflow_routine header_overflow) {
    if (mm_master_table == nullptr || vs == nullptr) return;
    LOC_mmc_sender_rewrite S{};
    S.context = context;
    S.ids = ids;
    S.reverse = reverse;
    S.backward = backward;
    S.result_type = result_type;
    S.personalinc = personalinc;
    S.grey = grey;
    S.restricted_encoding = restricted_encoding;
    S.max_addresses = max_addresses;
    S.max_chars = max_chars;
    S.hcontext1 = hcontext1;
    S.header_overflow = header_overflow;
    S.debug = context != nullptr ? context->mm_context_debug : mm_environment.debug;
    if (context != nullptr) context->mm_access_failure = 0;
    if (S.debug >= 3) debug_write_line("mmc_sender_rewrite: Rewriting header line.\n");
    bigvstringl *old = vsl != nullptr ? *vsl : nullptr;
    ap_address_list *list = mmc_address_to_tree(context, vs, old, grey, restricted_encoding, 0, true);
    if (list == nullptr) {
        if (ids && max_addresses == 1) {
            if (S.debug >= 2) debug_write_line("  Parse unsuccessful -- bogus message id line deleted.\n");
            vs->length = 0;
            if (vsl != nullptr) dispose_bigvstringl_list(vsl);
        } else if (bigcheck_for_8bit(vs, old, EIGHTBIT_STAR)) {
            if (S.debug >= 2) debug_write_line("  Parse unsuccessful -- 8bit content turned into *'s.\n");
        } else if (S.debug >= 2) {
            debug_write_line("  Parse unsuccessful -- line unchanged.\n");
        }
    } else {
        if (S.debug >= 2) debug_write_line("  Parse successful.\n");
        for (ap_address_list *walker = list; walker != nullptr; walker = walker->next) {
            ap_address *elem = walker->elem;
            if (elem == nullptr) continue;
            if (elem->kind == ap_mailbox_kind) {
                process_mailbox(elem->u.mbx, false, nullptr, &S);
            } else {
                S.addressm.length = 0;
                vstring gname{};
                seg_text(&gname, elem->u.grp->name);
                if (!ids) {
                    if (S.count_addresses > 0) {
                        if (room_for_next(&S)) cstr(", ", &S);
                        else emit_line(&S);
                    }
                    vstring q{};
                    ap_make_quotedstring(&q, &gname, AP_QUOTE_PHRASE);
                    cstring(&q, &S);
                    cstr(": ", &S);
                }
                S.count_group_addresses = 0;
                int32_t written = 0;
                vstring survivor{};
                for (ap_mailbox_list *ml = elem->u.grp->list; ml != nullptr; ml = ml->next) {
                    process_mailbox(ml->mbox, true, &gname, &S);
                    if (S.addressm.length > 0) {
                        written++;
                        copyvstring(&survivor, &S.addressm);
                    }
                }
                // One surviving member keeps the group's comment, two or more lose it; a
                // group whose members were all dropped keeps it too.
                S.addressm.length = 0;
                if (written == 1) copyvstring(&S.addressm, &survivor);
                if (!ids) {
                    if (written > 0) cchar(' ', &S);
                    cchar(';', &S);
                    if (written == 0) initstrings(&S.addressm, ";");
                }
            }
            write_comment(elem, commentinc, &S);
        }
        orve::cs_set(vs, S.vst.body, orve::cs_len(&S.vst));
        if (vsl != nullptr) {
            dispose_bigvstringl_list(vsl);
            *vsl = S.vstlf;
            S.vstlf = nullptr;
        }
        ap_dispose_address_list(list);
    }
    if (S.vstlf != nullptr) dispose_bigvstringl_list(&S.vstlf);
    if (S.debug >= 3) debug_write_line("mmc_sender_rewrite: Returning.\n");
}

void mm_sender_rewrite(bigvstring *vs, bigvstringl **vsl, bool reverse, bool backward, mm_address_types result_type,
                       mm_commentplaces commentinc, mm_personalplaces personalinc, int32_t grey,
                       int32_t restricted_encoding, int32_t max_addresses, int32_t max_chars, void *hcontext1,
                       mm_header_overflow_routine header_overflow) {
    mmc_sender_rewrite(mm_context_default, vs, vsl, false, reverse, backward, result_type, commentinc, personalinc,
                       grey, restricted_encoding, max_addresses, max_chars, hcontext1, header_overflow);
}
