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

void process_mailbox(ap_mailbox *addr, bool in_group, const vstring *group_name, LOC_mmc_sender_rewrite *S) {
    const mm_master_record &m = *mm_master_table;
    const int32_t bits = m.use_reverse_database;
    const bool rev_mapping = orve::reverse::reverse_mapping_present(m);
    marks mk;
    mk.add('B');
    vstring n2{}, name{};
    ap_address_list *reparsed = nullptr;
    bool drop = false;
    S->addressm.length = 0;
    const bool takes_part = S->backward || (bits & MM_REVERSE_FORWARD_HEADERS) != 0;

    // Reverse before rewriting.
    if (S->reverse && !S->ids && takes_part && (bits & MM_REVERSE_BEFORE) != 0) {
        mk.add('0');
        render(addr, &S->addressm);
        if (S->debug >= 3) debug_write_line("  Reverse before rewriting: %.*s\n", VS(&S->addressm));
        encoded_name(S->context, addr, &n2);
        bool matched = false;
        vstring key{}, value{};
        const bool keyed = db_key(S, &S->addressm, &key);
        if (S->debug >= 2) debug_write_line("  Applying reverse database to: %.*s\n", VS(&key));
        if ((bits & MM_REVERSE_NO_DB_BEFORE) != 0) {
            if (S->debug >= 2) debug_write_line("    No match -- reverse database not consulted.\n");
        } else if (keyed && search_reverse(S, &key, &value) == 1) {
            matched = true;
            without_comments(&value, &S->addressm);
            mk.add('1');
            if (S->debug >= 2) debug_write_line("    Matched, result is: %.*s\n", VS(&S->addressm));
            if (S->addressm.length == 0) drop = true;
        }
        if (!drop && (!matched || (bits & MM_REVERSE_MAP_AFTER_DB) != 0) && rev_mapping) {
            mk.add('2');
            vstring result{};
            mm_char_set flags{};
            if (apply_reverse(S, mk, &S->addressm, &result, &flags)) {
                mk.add('3');
                if (S->debug >= 2) debug_write_line("    Matched, result is: %.*s\n", VS(&result));
                copyvstring(&S->addressm, &result);
                if (result.length == 0) drop = true;
                else if (says(flags, 'D', 'd')) {
                    mk.add('4');
                    if (S->debug >= 2) debug_write_line("  Applying reverse database to: %.*s\n", VS(&S->addressm));
                    if (search_reverse(S, &S->addressm, &value) == 1) {
                        if (S->debug >= 2) debug_write_line("    Matched, result is: %.*s\n", VS(&value));
                        mk.add('5');
                        without_comments(&value, &S->addressm);
                    }
                }
            } else {
                if (S->debug >= 2) debug_write_line("    No match.\n");
                if (!matched) S->addressm.length = 0;
            }
        } else if (!drop && !matched) {
            S->addressm.length = 0;
        }
        if (!drop && S->addressm.length > 0) {
            bigvstring text{};
            orve::cs_set(&text, S->addressm.body, orve::cs_len(&S->addressm));
            reparsed = mmc_address_to_tree(S->context, &text, nullptr, S->grey, S->restricted_encoding, 0, true);
            if (reparsed != nullptr && reparsed->next == nullptr && reparsed->elem != nullptr &&
                reparsed->elem->kind == ap_mailbox_kind)
                addr = reparsed->elem->u.mbx;
        }
        S->addressm.length = 0;
    }

    // Rewriting.
    if (!drop) {
        if (!S->ids) {
            vstring mbox{}, r1{}, r2{};
            mm_mailbox_flags flags{};
            mmc_tree_to_mailbox(S->context, addr, &S->addressm, &name, &mbox, &r1, &r2, &flags, false, S->backward,
                                S->result_type, S->grey, S->restricted_encoding);
            if (S->debug >= 2) debug_write_line("  Rewrite rules result: %.*s\n", VS(&S->addressm));
        } else {
            render(addr, &S->addressm);
            encoded_name(S->context, addr, &name);
            if (S->debug >= 2) debug_write_line("  Repaired result: %.*s\n", VS(&S->addressm));
        }
        if (S->addressm.length == 0) drop = true;
    }
    const bool later_stages = S->reverse && (!S->ids || (bits & MM_REVERSE_MESSAGE_IDS) != 0) && takes_part;

    // The directory.
    if (!drop && later_stages && m.reverse_url.length > 0) orve::reverse::header_lookup(S->context, &S->addressm, &name, S->debug);

    // Reverse after rewriting.
    vstring before{}, key5{}, value{};
    bool key5_defined = false;
    copyvstring(&before, &S->addressm);
    bool matched5 = false;
    if (!drop && later_stages && (bits & MM_REVERSE_AFTER) != 0) {
        mk.add('6');
        if (!S->ids) {
            key5_defined = db_key(S, &S->addressm, &key5);
            if (S->debug >= 2) debug_write_line("  Applying reverse database to: %.*s\n", VS(&key5));
            if ((bits & MM_REVERSE_NO_DB_AFTER) != 0) {
                if (S->debug >= 2) debug_write_line("    No match -- reverse database not consulted.\n");
            } else if (key5_defined && search_reverse(S, &key5, &value) == 1) {
                matched5 = true;
                mk.add('7');
                without_comments(&value, &S->addressm);
                if ((bits & MM_REVERSE_HEADER_NAMES) != 0) value_name(S, &value, &S->addressm, &name);
                if (S->debug >= 2) debug_write_line("    Matched, result is: %.*s\n", VS(&S->addressm));
                if (S->addressm.length == 0) drop = true;
            }
        }
    }

    // The reverse mapping after rewriting.
    bool paren = false;
    vstring f{};
    if (!drop && (!matched5 || (bits & MM_REVERSE_MAP_AFTER_DB) != 0) && rev_mapping) {
        mk.add('8');
        copyvstring(&f, &S->addressm);
        vstring mres{};
        mm_char_set flags{};
        if (!apply_reverse(S, mk, &S->addressm, &mres, &flags)) {
            if (S->debug >= 2) debug_write_line("    No match.\n");
        } else {
            if (S->debug >= 2) debug_write_line("    Matched, result is: %.*s\n", VS(&mres));
            copyvstring(&S->addressm, &mres);
            if (mres.length == 0) drop = true;
            if (!mm_char_set_has(flags, '>')) copyvstring(&f, &before);
            paren = mm_char_set_has(flags, '(');
            bool dmatched = false;
            const vstring *k = key5_defined ? &key5 : nullptr;
            if (!drop && says(flags, 'D', 'd')) {
                if (S->debug >= 2) debug_write_line("  Applying reverse database to: %.*s\n", VS(&mres));
                k = &mres;
                if (search_reverse(S, &mres, &value) == 1) {
                    dmatched = true;
                    without_comments(&value, &S->addressm);
                    if (S->debug >= 2) debug_write_line("    Matched, result is: %.*s\n", VS(&S->addressm));
                    if (S->addressm.length == 0) drop = true;
                    if ((bits & MM_REVERSE_HEADER_NAMES) != 0) value_name(S, &value, &S->addressm, &name);
                }
            }
            if (!dmatched)
                orve::reverse::automatic_entries(k, &mres, &f, says(flags, 'A', 'a'), says(flags, 'F', 'f'),
                                                 S->debug);
        }
    }
    if (reparsed != nullptr) ap_dispose_address_list(reparsed);
    if (drop) {
        S->addressm.length = 0;
        return;
    }

    // The personal name.
    if (n2.length > 0) copyvstring(&name, &n2);
    const bool pe_present = orve::reverse::mapping_present(m, m.personal_names_map_index);
    switch (S->personalinc) {
    case atfront: break;
    case pemapping:
        if (pe_present) {
            bigvstring probe{};
            vstring prefix{};
            orve::reverse::channel_prefix(&prefix, S->context, (m.use_personal_names & MM_NAME_MAPPING_CHANNELS) != 0, false);
            orve::cs_append(&probe, prefix.body, orve::cs_len(&prefix));
            orve::cs_append(&probe, name.body, orve::cs_len(&name));
            orve::cs_append(&probe, "|", 1);
            orve::cs_append(&probe, S->addressm.body, orve::cs_len(&S->addressm));
            vstring result{};
            if (apply_with_marks(S, m.personal_names_map_index, mk, probe, &result)) {
                if (S->debug >= 2) debug_write_line("  Personal name mapping result: %.*s\n", VS(&result));
                if (has_8bit(&result)) {
                    vstring cs{}, lang{}, enc{};
                    initstrings(&cs, UTF8_CHARSET);
                    he_encode_vstring(&result, &enc, &cs, &lang, true);
                    result = enc;
                }
                copyvstring(&name, &result);
            }
            break;
        }
        [[fallthrough]];
    case strip:
        if (!S->ids) clean_text(&name, false);
        break;
    case omit:
    case returnpathomit:
        if (!S->ids) name.length = 0;
        break;
    }

    // Writing.
    const bool on_line = in_group ? S->count_group_addresses > 0 : S->count_addresses > 0;
    if (on_line) {
        if (room_for_next(S)) {
            if (!S->ids) cchar(',', S);
            cchar(' ', S);
        } else {
            if (in_group && !S->ids) cstr(" ;", S);
            emit_line(S);
            if (in_group) {
                S->count_group_addresses = 0;
                if (!S->ids) {
                    vstring q{};
                    ap_make_quotedstring(&q, group_name, AP_QUOTE_PHRASE);
                    cstring(&q, S);
                    cstr(": ", S);
                }
            }
        }
    }
    bool brackets = S->ids || S->personalinc == returnpathomit;
    if (name.length > 0) {
        vstring shown = name;
        if (S->context != nullptr &&
            (S->context->mm_dest_charset7.length > 0 || S->context->mm_dest_charset8.length > 0)) {
            vstring decoded{};
            he_decode_vstring(&name, &decoded, &S->context->mm_dest_charset7, &S->context->mm_dest_charset8);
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
    if (paren) {
        cstr(" (", S);
        cstring(&f, S);
        cchar(')', S);
    }
    S->count_addresses++;
    if (in_group) S->count_group_addresses++;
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
