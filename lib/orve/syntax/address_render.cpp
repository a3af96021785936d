/* address_render.cpp - address text output with RFC 822 quoting, and RFC 1137 restricted form.
 *
 * Holds isatomchar_array (the atom-character test shared with the tokenizer) and no state.
 * Functions: ap_make_quotedstring (types 0..4, AP_QUOTE_*), ap_make_mailbox (a local part under
 * a quoting mode and a user / subaddress / token selection), ap_mailbox_ref_to_vstring (a
 * mailbox with any set of parts, optionally in the percent-hack form), ap_restricted_encode /
 * _decode and the in-place forms on local parts, mailboxes, addresses and lists,
 * orve::ap_pool_store.
 *
 * Limits: every result is a vstring of at most 256 characters. A local part or mailbox whose
 * rendering would pass 256 gives an empty text (a cut address is another address). Quoting
 * a phrase that does not fit cuts the phrase but always closes the quotes; an RFC 1137
 * encoding that does not fit stops before the escape that would not fit. Bytes of 128 and
 * above are rendered as they are: starring them would turn the address into another one
 * (the rewriting layer decides where 8-bit bytes may stand, the submission checks refuse or
 * fail an 8-bit address where a channel cannot carry it).
 * Decoding a malformed or unterminated RFC 1137 escape copies the source unchanged.
 */
#include "syntax/address.h"

#include "core/lists.h"
#include "core/vstring.h"

#include <orve/os_environment.h>

#include <cstring>
#include <string_view>

namespace {

constexpr int32_t VMAX = vstring::capacity;

// Control characters and the blank fail the first test. Byte 127 and the bytes from 128 up count
// as atom characters, so they do not force quotes.
constexpr bool atom_byte(int c) {
    if (c <= ' ') return false;
    switch (c) {
    case '(': case ')': case '<': case '>': case '@': case ',': case ';': case ':':
    case '\\': case '.': case '[': case ']': case '"':
        return false;
    default:
        return true;
    }
}

// Runs at compile time, so the table is ready before any start-up code could ask for it.
constexpr auto make_atom_table() {
    struct table {
        bool v[256];
    } t{};
    for (int c = 0; c < 256; ++c) t.v[c] = atom_byte(c);
    return t;
}
constexpr auto atom_table = make_atom_table();

// The view borrows the text inside the storage node, so it holds only while that node lives and
// its text is unchanged. A missing link or a length of 0 or less reads as empty.
std::string_view seg_view(const segstring &s) {
    if (s.link == nullptr || s.length <= 0) return {};
    return {s.link->val.body + s.base, static_cast<size_t>(s.length)};
}

// A bounded text under construction; once a piece does not fit it stays failed.
struct out_text {
    char buf[VMAX];
    int32_t len = 0;
    bool failed = false;

    // A piece goes in whole or not at all. With 250 bytes held, a piece of 10 fails and the length
    // stays 250. The failure sticks, so a shorter piece coming later cannot land after a gap.
    void put(std::string_view s) {
        if (failed || s.empty()) return;
        if (s.size() > static_cast<size_t>(VMAX - len)) {
            failed = true;
            return;
        }
        std::memcpy(buf + len, s.data(), s.size());
        len += static_cast<int32_t>(s.size());
    }
    void put(char c) { put(std::string_view(&c, 1)); }
    std::string_view view() const { return {buf, static_cast<size_t>(len)}; }
};

// Turns the sticky failure into the empty result that callers see, instead of handing out the part
// that did fit.
void set_result(vstring *dst, const out_text &o) {
    if (o.failed)
        dst->length = 0;
    else
        orve::cs_set(dst, o.buf, o.len);
}

// Wraps text in double quotes with a backslash before every double quote and backslash. When
// the whole does not fit, the text is cut so that the closing quote still fits.
void wrap(vstring *dst, std::string_view s) {
    // Built in a separate buffer, so the source may lie inside the destination.
    char tmp[VMAX];
    int32_t n = 0;
    tmp[n++] = '"';
    for (char c : s) {
        int32_t need = (c == '"' || c == '\\') ? 2 : 1;
        // Keeps the last byte for the closing quote and does not split an escape pair. At n = 254
        // a double quote needs 2, and 256 is over 255, so the loop ends and the text closes at 255
        // bytes.
        if (n + need > VMAX - 1) break;
        if (need == 2) tmp[n++] = '\\';
        tmp[n++] = c;
    }
    tmp[n++] = '"';
    orve::cs_set(dst, tmp, n);
}

// The loop variable is unsigned so that bytes from 128 up do not become negative table indexes. An
// empty text passes, so an empty atom or phrase is left without quotes.
bool all_bytes(std::string_view s, bool blanks_ok) {
    for (unsigned char c : s)
        if (!ap_isatomchar(c) && !(blanks_ok && (c == ' ' || c == '\t'))) return false;
    return true;
}

bool is_dot_atom(std::string_view s);

// Length of the text wrapped in quotes with its escapes.
size_t wrapped_size(std::string_view s) {
    size_t n = 2;
    for (char c : s) n += (c == '"' || c == '\\') ? 2 : 1;
    return n;
}

// a.b passes, while .a, a. and a..b do not. An empty text fails too, which makes an empty local
// part come out as a pair of quotes.
bool is_dot_atom(std::string_view s) {
    if (s.empty() || s.front() == '.' || s.back() == '.') return false;
    char prev = 0;
    for (unsigned char c : s) {
        if (c == '.') {
            if (prev == '.') return false;
        } else if (!ap_isatomchar(c)) {
            return false;
        }
        prev = static_cast<char>(c);
    }
    return true;
}

// Quoting of a local part (phrase = false) or a phrase (true) that may arrive quoted.
void quote_maybe_quoted(vstring *dst, std::string_view s, bool phrase) {
    const size_t n = s.size();
    // Makes a leading dot look like the second of two dots, so both are caught by the same test.
    // An empty local part also ends the loop with it set.
    bool dot = true; // as if a dot had just been seen
    bool inq = false, force = false, needed = false, escape = false;
    for (size_t i = 0; i < n; ++i) {
        unsigned char c = static_cast<unsigned char>(s[i]);
        if (!inq) {
            if (c == '"') {
                if (i == 0)
                    inq = true; // the dot state is kept: a leading dot inside still needs quotes
                else
                    force = true;
            } else if (phrase && (c == ' ' || c == '\t')) {
                dot = false;
            } else if (c == '.') {
                // In a phrase any dot outside quotes asks for wrapping; in a local part only a
                // leading or doubled one does.
                if (dot || phrase) force = true;
                dot = true;
            } else {
                if (!ap_isatomchar(c)) force = true;
                dot = false;
            }
            continue;
        }
        // The character after a backslash is skipped whatever it is, so an escaped quote does not
        // end the quoted text.
        if (escape) {
            escape = false;
            dot = false;
            continue;
        }
        if (c == '\\') {
            escape = true;
            needed = true;
        } else if (c == '"') {
            // A closing quote counts only as the last byte. In "a"b the second quote comes too
            // early, so the whole text is wrapped again with its own quotes escaped.
            if (i + 1 == n) {
                inq = false;
                if (dot) needed = true; // the quoted text ends in a dot
            } else {
                force = true;
            }
        } else if (c == '.') {
            if (dot) needed = true;
            dot = true;
        } else {
            if (!ap_isatomchar(c)) needed = true;
            dot = false;
        }
    }
    // The opening quote was not closed, so it is ordinary text and must be escaped.
    if (inq) force = true;
    // Catches a local part without a leading quote that is empty or ends in a dot. For one that is
    // quoted, the closing quote has already dealt with this.
    if (!phrase && dot && !(n > 0 && s.front() == '"')) force = true;
    if (force) {
        // Three bytes is the least that leaves something between the quotes. "joe" becomes joe and
        // "j.d" becomes j.d, "j d" keeps its quotes because of the blank, and a bare pair of
        // quotes is copied as it is.
        wrap(dst, s);
    } else if (!phrase && n >= 3 && s.front() == '"' && !needed) {
        orve::cs_set(dst, s.data() + 1, static_cast<int32_t>(n - 2));
    } else {
        orve::cs_set(dst, s.data(), static_cast<int32_t>(n));
    }
}

// The first three types take the source as raw text, so quotes already in it are escaped and
// wrapped again. AP_QUOTE_LOCAL and AP_QUOTE_QUOTED_PHRASE accept text that is already quoted. Any
// other type copies it unchanged.
void quoted(vstring *dst, std::string_view s, int32_t typ) {
    switch (typ) {
    case AP_QUOTE_PHRASE:
        if (all_bytes(s, true))
            orve::cs_set(dst, s.data(), static_cast<int32_t>(s.size()));
        else
            wrap(dst, s);
        return;
    case AP_QUOTE_DOT_ATOM:
        if (is_dot_atom(s))
            orve::cs_set(dst, s.data(), static_cast<int32_t>(s.size()));
        else
            wrap(dst, s);
        return;
    case AP_QUOTE_ATOM:
        if (all_bytes(s, false))
            orve::cs_set(dst, s.data(), static_cast<int32_t>(s.size()));
        else
            wrap(dst, s);
        return;
    case AP_QUOTE_LOCAL:
        quote_maybe_quoted(dst, s, false);
        return;
    case AP_QUOTE_QUOTED_PHRASE:
        quote_maybe_quoted(dst, s, true);
        return;
    default:
        orve::cs_set(dst, s.data(), static_cast<int32_t>(s.size()));
    }
}

// Appends the text, quoted unless it is a dot-atom; fails when the quoted text does not fit.
void put_dot_atom(out_text &o, std::string_view s) {
    if (is_dot_atom(s)) {
        o.put(s);
        return;
    }
    // wrap would cut a long text without saying so, and a cut local part must not get out, so the
    // size is checked first.
    if (wrapped_size(s) > static_cast<size_t>(VMAX)) {
        o.failed = true;
        return;
    }
    vstring q;
    wrap(&q, s);
    o.put(std::string_view(q.body, static_cast<size_t>(q.length)));
}

// Word texts joined by dots; the quoted words escaped when `escape_quoted`.
void join_words(out_text &o, const ap_local *w, bool escape_quoted) {
    for (bool first = true; w; w = w->next, first = false) {
        if (!first) o.put('.');
        std::string_view t = seg_view(w->elem);
        if (escape_quoted && w->quoted) {
            for (char c : t) {
                if (c == '"' || c == '\\') o.put('\\');
                o.put(c);
            }
        } else {
            o.put(t);
        }
    }
}

// A separator set to NUL is switched off and is reported as not found, even if the text holds a
// NUL byte.
size_t find_char(std::string_view s, char c) {
    return c == '\0' ? std::string_view::npos : s.find(c);
}

// One piece of a local part selected by lhs_type from the joined word texts.
std::string_view select_piece(std::string_view all, ap_lhs_type lhs) {
    size_t sub = find_char(all, os_environment.subaddress_char[0]);
    size_t tok = find_char(all, os_environment.token_char);
    switch (lhs) {
    case ap_user_only:
        // npos is the largest value, so the minimum also works when one or both separators are
        // missing.
        return all.substr(0, std::min(sub, tok));
    case ap_subaddress_only:
        if (sub == std::string_view::npos) return {};
        return all.substr(sub, (tok != std::string_view::npos && tok > sub) ? tok - sub
                                                                            : std::string_view::npos);
    case ap_token_only:
        if (tok == std::string_view::npos) return {};
        return all.substr(tok, (sub != std::string_view::npos && sub > tok) ? sub - tok
                                                                            : std::string_view::npos);
    default:
        return all;
    }
}

// quotes is both input and output. In every mode but quotes_conditional the whole local part is
// written whatever lhs says, and quotes is set to what was really done. The conditional mode
// leaves it alone and decides on quotes from the joined text.
void make_mailbox(out_text &o, ap_quoting_type *quotes, ap_lhs_type lhs, const ap_local *local) {
    if (*quotes != quotes_conditional) {
        if (local == nullptr) return;
        bool anyquoted = false;
        for (const ap_local *w = local; w; w = w->next) anyquoted = anyquoted || w->quoted;
        bool several = local->next != nullptr;
        // Quotes can be dropped only from a single word. Asked for quotes_removed, the quoted word
        // a b alone gives a b, but followed by a word c it gives "a b.c" and reports
        // quotes_remain.
        if (*quotes == quotes_remain || (*quotes == quotes_removed && several)) {
            if (anyquoted) o.put('"');
            *quotes = anyquoted ? quotes_remain : quotes_absent;
            join_words(o, local, true);
            if (anyquoted) o.put('"');
        } else {
            join_words(o, local, false);
            *quotes = anyquoted ? quotes_removed : quotes_absent;
        }
        return;
    }
    // Joined apart from the output so that the quoting test sees the local part alone, not what
    // was written before it. A null local part joins to an empty text and is rendered as a pair of
    // quotes when the entire local part is asked for.
    out_text all;
    join_words(all, local, false);
    if (all.failed) {
        o.failed = true;
        return;
    }
    if (lhs == ap_entire_local) {
        put_dot_atom(o, all.view());
        return;
    }
    // A piece is left unquoted here because put_local may join several of them before it decides
    // on quotes.
    o.put(select_piece(all.view(), lhs));
}

// Domain elements joined by dots, from element `from` (0-based) on.
void put_domain(out_text &o, const ap_domain *d, int32_t from = 0) {
    int32_t i = 0;
    bool first = true;
    for (; d; d = d->next, ++i) {
        if (i < from) continue;
        if (!first) o.put('.');
        o.put(seg_view(d->elem));
        first = false;
    }
}

// Keeps the last two elements, or three when the last has two characters and the one before it at
// most three. mail.example.com gives example.com, while mail.example.co.uk gives example.co.uk.
// The third is sure to exist, as shorter domains are written whole above.
void put_tail(out_text &o, const ap_domain *d) {
    int32_t n = 0;
    for (const ap_domain *e = d; e; e = e->next) ++n;
    if (n <= 2) {
        put_domain(o, d);
        return;
    }
    const ap_domain *e = d;
    for (int32_t i = 0; i < n - 2; ++i) e = e->next;
    int32_t from = n - 2;
    if (e->next->elem.length == 2 && e->elem.length <= 3) from = n - 3;
    put_domain(o, d, from);
}

constexpr ap_parts_set LOCAL_PIECES = ap_part(ap_local_part) | ap_part(ap_user_part) |
                                      ap_part(ap_subaddress_part) | ap_part(ap_token_part);

// The entire local part wins over single pieces. Otherwise the pieces are joined as user,
// subaddress, token, whatever their order in the source, and quoted as one text: user and token of
// joe+box=tok give joe=tok.
void put_local(out_text &o, const ap_local *local, ap_parts_set want) {
    if ((want & LOCAL_PIECES) == 0) return;
    ap_quoting_type q = quotes_conditional;
    if (want & ap_part(ap_local_part)) {
        make_mailbox(o, &q, ap_entire_local, local);
        return;
    }
    out_text asm_;
    if (want & ap_part(ap_user_part)) make_mailbox(asm_, &q, ap_user_only, local);
    if (want & ap_part(ap_subaddress_part)) make_mailbox(asm_, &q, ap_subaddress_only, local);
    if (want & ap_part(ap_token_part)) make_mailbox(asm_, &q, ap_token_only, local);
    if (asm_.failed) {
        o.failed = true;
        return;
    }
    // When the chosen pieces are all empty nothing is written; put_dot_atom would turn the empty
    // text into a pair of quotes.
    if (asm_.len > 0) put_dot_atom(o, asm_.view());
}

void put_addr_spec(out_text &o, const ap_addr_spec *as, ap_parts_set want) {
    if (as == nullptr) return;
    put_local(o, as->local, want);
    // A full domain takes precedence over the shortened one. The '@' does not depend on a local
    // part being wanted, so the domain part alone gives @example.com.
    if (want & ap_part(ap_domain_part)) {
        o.put('@');
        put_domain(o, as->dmn);
    } else if (want & ap_part(ap_tld_part)) {
        o.put('@');
        put_tail(o, as->dmn);
    }
}

void put_route_addr(out_text &o, const ap_route_addr *ra, bool percenthack, ap_parts_set want) {
    if (ra == nullptr) return;
    bool routes_wanted = (want & ap_part(ap_route_part)) != 0;
    // Without routes the percent form has nothing to rewrite, and the address is written the
    // ordinary way.
    if (ra->routes == nullptr) {
        put_addr_spec(o, ra->addr, want);
        return;
    }
    if (!percenthack) {
        if (routes_wanted) {
            o.put('@');
            for (const ap_route_list *r = ra->routes; r; r = r->next) {
                put_domain(o, r->elem);
                if (r->next) o.put(",@");
            }
            o.put(':');
        }
        put_addr_spec(o, ra->addr, want);
        return;
    }
    // U%H%Rn..%R2 quoted as one dot-atom when needed, then @R1.
    out_text hack;
    const ap_addr_spec *as = ra->addr;
    if (as && (want & LOCAL_PIECES)) {
        // Asks for the words without quotes or escapes, because the quoting is done once over the
        // whole percent text. The local part a b at h, routed through r1, becomes "a b%h"@r1.
        ap_quoting_type q = quotes_absent;
        make_mailbox(hack, &q, ap_entire_local, as->local);
    }
    if (as && (want & ap_part(ap_domain_part))) {
        hack.put('%');
        put_domain(hack, as->dmn);
    } else if (as && (want & ap_part(ap_tld_part))) {
        hack.put('%');
        put_tail(hack, as->dmn);
    }
    if (routes_wanted) {
        const ap_route_list *rest[AP_STACK_FRAMES];
        int32_t n = 0;
        // The list links forward only, so the later routes are gathered first and written from the
        // end. User u at h with routes r1, r2, r3 gives u%h%r3%r2@r1.
        for (const ap_route_list *r = ra->routes->next; r && n < AP_STACK_FRAMES; r = r->next)
            rest[n++] = r;
        while (n > 0) {
            hack.put('%');
            put_domain(hack, rest[--n]->elem);
        }
    }
    if (hack.failed) {
        o.failed = true;
        return;
    }
    if (hack.len > 0) put_dot_atom(o, hack.view());
    if (routes_wanted) {
        o.put('@');
        put_domain(o, ra->routes->elem);
    }
}

} // namespace

// R64 spells out 64 lookups, so its four uses fill all 256 entries. An index must be in 0..255, so
// a plain char has to be made unsigned first.
const bool isatomchar_array[256] = {
#define R(i) atom_table.v[i]
#define R8(i) R(i), R(i + 1), R(i + 2), R(i + 3), R(i + 4), R(i + 5), R(i + 6), R(i + 7)
#define R64(i) R8(i), R8(i + 8), R8(i + 16), R8(i + 24), R8(i + 32), R8(i + 40), R8(i + 48), R8(i + 56)
    R64(0), R64(64), R64(128), R64(192)
#undef R64
#undef R8
#undef R
};

void ap_make_quotedstring(vstring *dst, const vstring *src, int32_t typ) {
    std::string_view s(src->body, static_cast<size_t>(orve::cs_len(src)));
    // The source view would point into the vstring being written, so the text is read from a copy
    // instead.
    if (dst == src) {
        vstring copy = *src;
        quoted(dst, std::string_view(copy.body, s.size()), typ);
        return;
    }
    quoted(dst, s, typ);
}

// An overlong result leaves dst empty, but quotes may already have been changed by then, so it
// does not show whether the call succeeded.
void ap_make_mailbox(vstring *dst, ap_quoting_type *quotes, ap_lhs_type lhs_type,
                     const ap_local *local1) {
    out_text o;
    make_mailbox(o, quotes, lhs_type, local1);
    set_result(dst, o);
}

void ap_mailbox_ref_to_vstring(vstring *adr_, const ap_mailbox *mailbox, bool percenthack_,
                               ap_parts_set partswanted_) {
    // Emptied before anything else, so a nil mailbox yields an empty text rather than the previous
    // contents.
    adr_->length = 0;
    if (mailbox == nullptr) return;
    out_text o;
    if (mailbox->kind == ap_simple_kind) {
        put_addr_spec(o, mailbox->u.addr, partswanted_);
    } else {
        bool bracket = false;
        std::string_view name = seg_view(mailbox->u.name);
        if ((partswanted_ & ap_part(ap_name_part)) && !name.empty()) {
            vstring qn;
            quoted(&qn, name, AP_QUOTE_PHRASE);
            o.put(std::string_view(qn.body, static_cast<size_t>(qn.length)));
            if (partswanted_ & ~ap_part(ap_name_part)) {
                o.put(" <");
                bracket = true;
            }
        }
        put_route_addr(o, mailbox->u.fulladdr, percenthack_, partswanted_);
        if (bracket) o.put('>');
    }
    set_result(adr_, o);
}

// ---- RFC 1137 ----

namespace {

// The escape letter of a character, or 0 when it has none.
char escape_letter(unsigned char c) {
    switch (c) {
    case '(': return 'l';
    case ')': return 'r';
    case ',': return 'm';
    case ':': return 'c';
    case '\\': return 'b';
    case '#': return 'h';
    case '=': return 'e';
    case '/': return 's';
    case '_': return 'u';
    default: return 0;
    }
}

// Setting bit 0x20 folds upper case to lower, so #L# and #l# both decode to a left parenthesis.
int escape_char(unsigned char letter) {
    switch (letter | 0x20) {
    case 'l': return '(';
    case 'r': return ')';
    case 'm': return ',';
    case 'c': return ':';
    case 'b': return '\\';
    case 'h': return '#';
    case 'e': return '=';
    case 's': return '/';
    case 'u': return '_';
    default: return -1;
    }
}

bool stays_plain(unsigned char c) {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
    // strchr also finds the terminating NUL, so without the second test a NUL byte would pass as
    // plain.
    return std::strchr("!$%&'*+-.?^{}", c) != nullptr && c != 0;
}

// Encodes into `o`, stopping before the first piece that does not fit.
void encode(out_text &o, std::string_view s) {
    for (unsigned char c : s) {
        // Five bytes hold the longest piece, two '#' around three digits.
        char piece[5];
        int32_t n = 0;
        if (c == ' ') {
            piece[n++] = '_';
        } else if (char l = escape_letter(c)) {
            piece[n++] = '#';
            piece[n++] = l;
            piece[n++] = '#';
        } else if (stays_plain(c)) {
            piece[n++] = static_cast<char>(c);
        } else {
            piece[n++] = '#';
            piece[n++] = static_cast<char>('0' + c / 100);
            piece[n++] = static_cast<char>('0' + c / 10 % 10);
            piece[n++] = static_cast<char>('0' + c % 10);
            piece[n++] = '#';
        }
        o.put(std::string_view(piece, static_cast<size_t>(n)));
        if (o.failed) {
            // Clears the failure so that the caller gets the part that fitted. As put takes whole
            // pieces only, that part cannot end inside an escape.
            o.failed = false;
            return;
        }
    }
}

// Decodes; false for a malformed or unterminated escape.
bool decode(out_text &o, std::string_view s) {
    for (size_t i = 0; i < s.size(); ++i) {
        unsigned char c = static_cast<unsigned char>(s[i]);
        if (c == '_') {
            o.put(' ');
            continue;
        }
        if (c != '#') {
            o.put(static_cast<char>(c));
            continue;
        }
        size_t j = i + 1;
        if (j >= s.size()) return false;
        int value;
        unsigned char e = static_cast<unsigned char>(s[j]);
        if (e >= '0' && e <= '9') {
            value = 0;
            // Any number of digits is accepted, so #34# and #034# are the same. Testing the limit
            // after each digit rejects 256 at once and keeps a long run from overflowing.
            while (j < s.size() && s[j] >= '0' && s[j] <= '9') {
                value = value * 10 + (s[j] - '0');
                if (value > 255) return false;
                ++j;
            }
        } else {
            value = escape_char(e);
            if (value < 0) return false;
            ++j;
        }
        if (j >= s.size() || s[j] != '#') return false;
        o.put(static_cast<char>(value));
        // Leaves i on the closing '#', and the loop's own step then moves past it.
        i = j;
    }
    return true;
}

} // namespace

// The source is fully read into a local buffer before dest is set, so both may be the same
// vstring.
void ap_restricted_encode(vstring *dest, const vstring *src) {
    out_text o;
    encode(o, std::string_view(src->body, static_cast<size_t>(orve::cs_len(src))));
    orve::cs_set(dest, o.buf, o.len);
}

// Decoding does not lengthen a text, since an escape of three or more bytes yields one, so the
// result fits whenever the source did.
void ap_restricted_decode(vstring *dest, const vstring *src) {
    out_text o;
    if (!decode(o, std::string_view(src->body, static_cast<size_t>(orve::cs_len(src))))) {
        if (dest != src) *dest = *src;
        return;
    }
    orve::cs_set(dest, o.buf, o.len);
}

// Puts text into the storage chain at anchor and points seg at it. Older text is left in place, so
// other segments into the same node remain valid. Without an anchor, or with nothing to store, seg
// becomes empty.
void orve::ap_pool_store(segstring *seg, vstringl *anchor, const char *text, int32_t n) {
    if (n > VMAX) n = VMAX;
    if (n <= 0 || anchor == nullptr) {
        *seg = segstring{nullptr, 0, 0};
        return;
    }
    vstringl *node = anchor;
    // With 250 bytes used, 6 more still fit, but 10 would make 260, so a new node is linked in
    // right behind the anchor.
    if (anchor->val.length + n > VMAX) {
        node = orve::new_clear_vstringl(anchor->link);
        anchor->link = node;
    }
    seg->link = node;
    // Has to be read before the append, which moves the end of the node's text.
    seg->base = node->val.length;
    seg->length = n;
    orve::cs_append(&node->val, text, n);
}

// Encoding turns quoted words into unquoted ones, and decoding goes the other way; both change the
// list in place. The quoted word a b becomes a_b without quotes, and decoding a_b brings back a b
// with the flag set.
void ap_restricted_mailbox(ap_local *local, bool encode_) {
    if (encode_) {
        for (ap_local *w = local; w; w = w->next) {
            // A word that is not quoted is left exactly as it stands.
            if (!w->quoted) continue;
            w->quoted = 0;
            std::string_view t = seg_view(w->elem);
            if (t.empty()) continue;
            out_text o;
            encode(o, t);
            orve::ap_pool_store(&w->elem, w->elem.link, o.buf, o.len);
        }
        return;
    }
    bool anyquoted = false;
    for (ap_local *w = local; w; w = w->next) {
        if (!w->quoted && w->elem.length > 0) {
            out_text o;
            // A word with a malformed escape keeps both its text and its flag.
            if (decode(o, seg_view(w->elem))) {
                // A decoded byte that is no atom character, a dot included, means the word can
                // stand only in quotes.
                if (!all_bytes(o.view(), false)) w->quoted = 1;
                // An unchanged text is not stored again, which saves room in the storage chain.
                if (o.view() != seg_view(w->elem))
                    orve::ap_pool_store(&w->elem, w->elem.link, o.buf, o.len);
            }
        }
        anyquoted = anyquoted || w->quoted;
    }
    // One word alone can carry its own quotes. Several words with a quoted one among them are
    // merged into a single quoted word: a_b and c end up as a b.c.
    if (!anyquoted || local == nullptr || local->next == nullptr) return;
    out_text all;
    vstringl *anchor = nullptr;
    for (ap_local *w = local; w; w = w->next) {
        if (w != local) all.put('.');
        std::string_view t = seg_view(w->elem);
        if (static_cast<int32_t>(t.size()) > VMAX - all.len) t = t.substr(0, VMAX - all.len);
        all.put(t);
        // The merged text goes into the first storage node found among the words, because an empty
        // first word may have none.
        if (anchor == nullptr) anchor = w->elem.link;
    }
    orve::ap_pool_store(&local->elem, anchor, all.buf, all.len);
    local->quoted = 1;
    // The texts have been copied by now, so the later words can go. Pointers a caller still holds
    // to them are no longer valid.
    ap_dispose_local(local->next);
    local->next = nullptr;
}

// Only the local part of the address is converted; the name, the routes and the domain are left as
// they are.
void ap_restricted_mailbox_ref(ap_mailbox *mptr, bool encode_) {
    if (mptr == nullptr) return;
    ap_addr_spec *as = mptr->kind == ap_simple_kind
                           ? mptr->u.addr
                           : (mptr->u.fulladdr ? mptr->u.fulladdr->addr : nullptr);
    if (as) ap_restricted_mailbox(as->local, encode_);
}

void ap_restricted_address(ap_address *aptr, bool encode_) {
    if (aptr == nullptr) return;
    if (aptr->kind == ap_mailbox_kind) {
        ap_restricted_mailbox_ref(aptr->u.mbx, encode_);
        return;
    }
    // A group without a record or without members simply gives an empty loop.
    for (ap_mailbox_list *m = aptr->u.grp ? aptr->u.grp->list : nullptr; m; m = m->next)
        ap_restricted_mailbox_ref(m->mbox, encode_);
}

void ap_restricted_address_list(ap_address_list *alist, bool encode_) {
    for (; alist; alist = alist->next) ap_restricted_address(alist->elem, encode_);
}
