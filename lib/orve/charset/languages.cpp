/* languages.cpp - the country table (countries.txt) and the language table (languages.txt),
 * their lookups and the canonical form of language tag lists.
 *
 * Functions: ch_read_country_file, ch_read_language_file, ch_country_code_to_name,
 * ch_country_name_to_code, ch_language_to_charset, ch_canonicalize_language.
 *
 * Countries: "code name...", the nth country in slot n of both case-blind tables (slots below
 * COUNTRY_HASH_SIZE). Languages: "codes(charset) name...": the first field lists the codes of
 * one language separated by commas, a comment in parentheses names its preferred charset;
 * every code gets a slot, and all slots of a line share one record whose `base` is the first
 * slot (its code is the canonical one). The tables fold names to lower case, so the names and
 * canonical codes come back in lower case.
 *
 * Errors: 201 with the text and " -- line #N of country code file" / "... of language code
 * file"; a missing file is 170 with the error pair. The lookups never fail: an unknown code
 * leaves the output empty (or copies the tag).
 */
#include "charset/readers.h"

#include "core/lists.h"

#include <cstring>
#include <string>

using namespace orve::charset;

namespace {

constexpr char COUNTRY_KIND[] = "country code";
constexpr char LANGUAGE_KIND[] = "language code";

bool fail_at(const char *text, std::string_view tail, const char *kind, int32_t line) {
    ch_set_reply(201, text);
    if (!tail.empty()) ch_append_reply(tail.data(), static_cast<int32_t>(tail.size()));
    add_line_count(kind, line);
    return false;
}

// Inserts `name` at exactly `slot`; the refusal texts are those of the table's kind.
bool insert_at(sy_tableentry *table, int32_t size, int32_t slot, std::string_view name,
               const char *duplicate, const char *toolong, const char *noroom, const char *kind,
               int32_t line) {
    if (slot >= size) return fail_at(noroom, name, kind, line);
    vstring v;
    set_vs(&v, name);
    sy_tableindex first = static_cast<sy_tableindex>(slot);
    const sy_error e = sy_find(&v, table, size, sy_newsym, &first, static_cast<sy_tableindex>(slot));
    if (e == sy_duplicate) return fail_at(duplicate, name, kind, line);
    if (e == sy_toolong) return fail_at(toolong, name, kind, line);
    if (e != sy_success || first != static_cast<sy_tableindex>(slot)) return fail_at(noroom, name, kind, line);
    return true;
}

// The slot of `name` in a closed table, or 0.
int32_t slot_of(const sy_tableentry *table, int32_t size, const char *name, int32_t length) {
    if (table == nullptr || size < 2 || length < 1) return 0;
    vstring v;
    orve::cs_set(&v, name, length);
    sy_tableindex slot = static_cast<sy_tableindex>(size);
    if (sy_find(&v, const_cast<sy_tableentry *>(table), size, sy_oldsym, &slot,
                static_cast<sy_tableindex>(size)) != sy_success ||
        slot < 1 || slot >= static_cast<sy_tableindex>(size))
        return 0;
    return static_cast<int32_t>(slot);
}

std::string_view slot_text(const sy_tableentry *table, int32_t slot) {
    const sy_vstring &n = table[slot - 1].u.name;
    const int32_t len = n.length < 0 ? 0 : (n.length > SY_NAME_MAX ? SY_NAME_MAX : n.length);
    return {n.body, static_cast<size_t>(len)};
}

// The record of a language code's slot, or nil.
const ch_language_number_record *language(std::string_view code) {
    const ch_master_record *m = ch_master_table;
    if (m == nullptr || m->language_number == nullptr) return nullptr;
    const int32_t slot = slot_of(m->language_code_hash, m->language_hash_size, code.data(),
                                 static_cast<int32_t>(code.size()));
    return slot > 0 ? &m->language_number[slot - 1] : nullptr;
}

// The canonical code of a language record: the text of its base slot.
std::string_view canonical(const ch_language_number_record &r) {
    const ch_master_record *m = ch_master_table;
    if (r.base < 1 || r.base >= m->language_hash_size) return {};
    return slot_text(m->language_code_hash, r.base);
}

// Output of the canonical form: the 1024 characters of the string, then nodes of 1024.
struct chain_writer {
    bigvstring *head;
    bigvstringl **tail;
    bigvstring *cur;
    chain_writer(bigvstring *h, bigvstringl **chain) : head(h), tail(chain), cur(h) {
        head->length = 0;
        *tail = nullptr;
    }
    void put(char c) {
        if (cur->length >= bigvstring::capacity) {
            bigvstringl *node = nullptr;
            new_bigvstringl_cache(&node);
            if (node == nullptr) return;
            node->link = nullptr;
            node->val.length = 0;
            *tail = node;
            tail = &node->link;
            cur = &node->val;
        }
        cur->body[cur->length++] = c;
    }
    void put(std::string_view s) {
        for (char c : s) put(c);
    }
};

void end_tag(std::string &tag, chain_writer &out) {
    if (tag.empty()) return;
    if (const ch_language_number_record *r = language(tag)) {
        out.put(canonical(*r));
    } else {
        const size_t dash = tag.find('-');
        if (dash != std::string::npos && dash > 0 && dash + 1 < tag.size()) {
            const std::string_view primary(tag.data(), dash);
            const ch_language_number_record *p = language(primary);
            out.put(p ? canonical(*p) : primary);
            out.put(std::string_view(tag).substr(dash));
        } else {
            out.put(tag);
        }
    }
    tag.clear();
}

} // namespace

bool ch_read_country_file() {
    ch_master_record *m = ch_master_table;
    ch_line_file file;
    if (!file.open_required("ORVE_TABLE:countries.txt", "cannot open country file")) return false;
    sy_initialize(m->country_code_hash, m->country_hash_size, sy_caseinsensitive);
    sy_initialize(m->country_name_hash, m->country_hash_size, sy_caseinsensitive);
    int32_t slot = 0;
    vstring line;
    while (file.next_content(&line)) {
        const ch_fields f(line);
        const std::string_view code = f.get(0), name = f.rest(1);
        ++slot;
        if (!insert_at(m->country_code_hash, m->country_hash_size, slot, code,
                       "duplicate country code found -- ", "country code too long -- ",
                       "no room in table for country code ", COUNTRY_KIND, file.count))
            return false;
        if (name.empty()) return fail_at("no country name specified -- ", code, COUNTRY_KIND, file.count);
        if (!insert_at(m->country_name_hash, m->country_hash_size, slot, name,
                       "duplicate country name found -- ", "country name too long -- ",
                       "no room in table for country name ", COUNTRY_KIND, file.count))
            return false;
    }
    return file.ended();
}

bool ch_read_language_file() {
    ch_master_record *m = ch_master_table;
    ch_line_file file;
    if (!file.open_required("ORVE_TABLE:languages.txt", "cannot open language file")) return false;
    sy_initialize(m->language_code_hash, m->language_hash_size, sy_caseinsensitive);
    int32_t slot = 0;
    vstring line;
    while (file.next_content(&line)) {
        const ch_fields f(line);
        vstring field, codes, comment;
        set_vs(&field, f.get(0));
        extract_comments(&field, &codes, &comment);
        const int32_t first = slot + 1;
        const std::string_view list(codes.body, static_cast<size_t>(codes.length));
        size_t at = 0;
        while (at <= list.size()) {
            size_t comma = list.find(',', at);
            if (comma == std::string_view::npos) comma = list.size();
            const std::string_view code = list.substr(at, comma - at);
            at = comma + 1;
            if (code.empty()) continue;
            ++slot;
            if (!insert_at(m->language_code_hash, m->language_hash_size, slot, code,
                           "duplicate language code found -- ", "language code too long -- ",
                           "no room in table for language code ", LANGUAGE_KIND, file.count))
                return false;
        }
        if (slot < first) continue;
        const std::string_view name = f.rest(1);
        if (name.empty()) return fail_at("no country name specified -- ", f.get(0), LANGUAGE_KIND, file.count);
        ch_language_number_record r{first, 0, 0};
        r.name = ch_new_text(name.data(), static_cast<int32_t>(name.size()));
        if (r.name < 0) {
            add_line_count("language name", file.count);
            return false;
        }
        if (comment.length > 0) {
            r.preferred_charset = ch_new_vstring(&comment);
            if (r.preferred_charset < 0) {
                add_line_count("language preferred charset", file.count);
                return false;
            }
        }
        for (int32_t s = first; s <= slot; s++) m->language_number[s - 1] = r;
    }
    return file.ended();
}

namespace {

// The text at the slot of `in` in one country table, taken from the other (the slots of
// the two are parallel).
bool country_lookup(sy_tableentry *from, sy_tableentry *to, const vstring *in,
                    vstring *out) {
    const ch_master_record *m = ch_master_table;
    if (from == nullptr || to == nullptr) return false;
    const int32_t slot = slot_of(from, m->country_hash_size, in->body, in->length);
    if (slot == 0) return false;
    set_vs(out, slot_text(to, slot));
    return true;
}

} // namespace

bool ch_country_code_to_name(const vstring *code, vstring *name) {
    const ch_master_record *m = ch_master_table;
    return m != nullptr && country_lookup(m->country_code_hash, m->country_name_hash, code, name);
}

bool ch_country_name_to_code(const vstring *name, vstring *code) {
    const ch_master_record *m = ch_master_table;
    return m != nullptr && country_lookup(m->country_name_hash, m->country_code_hash, name, code);
}

void ch_language_to_charset(const vstring *lang1, vstring *cs) {
    cs->length = 0;
    vstring tag, comments;
    extract_comments(lang1, &tag, &comments);
    compress_blanks(&tag, &tag);
    for (int32_t i = 0; i < tag.length; i++)
        if (tag.body[i] == '_') tag.body[i] = '-';
    const std::string_view t(tag.body, static_cast<size_t>(tag.length));
    const ch_language_number_record *r = language(t);
    if (r == nullptr) {
        const size_t dash = t.find('-');
        if (dash == std::string_view::npos || dash == 0 || dash + 1 >= t.size()) return;
        r = language(t.substr(0, dash));
    }
    if (r == nullptr || r->preferred_charset <= 0) return;
    const ch_text text = ch_pool_text(r->preferred_charset);
    orve::cs_set(cs, text.body, text.length);
}

void ch_canonicalize_language(const bigvstring *vs1, const bigvstringl *vo1, bigvstring *vs2,
                              bigvstringl **vo2) {
    std::string in(vs1->body, static_cast<size_t>(vs1->length & 0x7FF) > sizeof vs1->body
                                  ? sizeof vs1->body
                                  : static_cast<size_t>(vs1->length & 0x7FF));
    for (const bigvstringl *n = vo1; n != nullptr; n = n->link)
        in.append(n->val.body, static_cast<size_t>(n->val.length < 0 ? 0 : n->val.length));
    dispose_bigvstringl_list(vo2);
    chain_writer out(vs2, vo2);
    std::string tag;
    int depth = 0;
    for (size_t i = 0; i < in.size(); i++) {
        const char c = in[i];
        if (depth > 0) {
            if (c == '\\') ++i;
            else if (c == '(') ++depth;
            else if (c == ')') --depth;
            continue;
        }
        if (c == '(') {
            depth = 1;
            continue;
        }
        if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-') {
            tag += c;
            continue;
        }
        if (c == '_') {
            tag += '-';
            continue;
        }
        end_tag(tag, out);
        if (static_cast<unsigned char>(c) < 128) out.put(c);
    }
    end_tag(tag, out);
}
