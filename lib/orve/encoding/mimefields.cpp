/* mimefields.cpp - the Content-Type and Content-Disposition readers and writers.
 *
 * Reader: one pass over the characters of the value and its chain. A backslash takes the next
 * character literally; quoted strings keep everything; comments nest and are dropped; blanks,
 * TABs and ')' are dropped; ';' starts a parameter, '=' in a name starts its value, '/' in the
 * type starts the subtype; ',' ':' '<' '>' '@' are kept only inside Content-Type values.
 * A parameter record is made by its first name or value character. Values go into the value
 * nodes through the option lists' chunk writer: an append continues the first record's node
 * while it holds at most 1004 characters, and every ';' past that fill starts a new node.
 * Writer: type / subtype / parameters with "; " between them; quoting by `please_quote_me`.
 * The seven-bit writers put a value that holds 8-bit bytes in RFC 2231's extended form
 * (percent escapes behind a charset name, in numbered sections when long), for a road that
 * carries only 7-bit header text.
 * Traps: the writers shorten the caller's type and subtype in place; the chain pointer given to
 * a writer is overwritten (the caller releases an old chain first).
 */
#include "encoding/mimefields.h"

#include "core/compare.h"
#include "core/lists.h"
#include "core/longvalue.h"
#include "core/vstring.h"
#include "core/xtext.h"

#include <algorithm>
#include <string>
#include <string_view>
#include <vector>

namespace {

constexpr char QUOTE = '"';
constexpr char BACKSLASH = '\\';

struct quote_table {
    bool special[256];
    bool control[256];
    constexpr quote_table() : special(), control() {
        for (char c : "\t \"(),/:;<=>?@[\\]")
            if (c) special[static_cast<unsigned char>(c)] = true;
        for (int c = 0; c < 32; ++c) control[c] = c != '\t';
        control[127] = true;
    }
};
constexpr quote_table please_quote_me{};

// Bytes that would end the field or plant another one: never written.
bool dropped_byte(char c) {
    return c == '\r' || c == '\n' || c == '\0';
}

enum class place { type, subtype, name, value };

struct reader {
    reader(bool d, vstring *t, vstring *s, option **l)
        : disposition(d), type(t), subtype(s), list(l) {}
    bool disposition;
    vstring *type;
    vstring *subtype;
    option **list;
    place where = place::type;
    int32_t comment_index = 0;
    bool quoted = false;
    bool literal = false;
    option *option_last = nullptr;
    option *option_current = nullptr;
    orve::chunk_writer values;

    void start() {
        option_last = *list;
        while (option_last && option_last->link) option_last = option_last->link;
        const option *head = *list;
        if (head && head->optvalptr && head->optvalptr->val.length <= OPTION_CHUNK_CLOSE)
            values.resume(head->optvalptr);
    }

    option *current() {
        if (option_current) return option_current;
        option *r = orve::new_option_record();
        if (option_last)
            option_last->link = r;
        else
            *list = r;
        option_last = option_current = r;
        return r;
    }

    void append(char c) {
        switch (where) {
        case place::type:
            catchar(type, c);
            break;
        case place::subtype:
            catchar(subtype, c);
            break;
        case place::name:
            orve::cs_catchar(&current()->optname, c);
            break;
        case place::value: {
            option *r = current();
            if (r->optvalptr == nullptr || r->optvalbase < 0)
                values.begin(&r->optvalbase, &r->optvalptr);
            values.put(c);
            ++r->optvallen;
            break;
        }
        }
    }

    void take(char c) {
        if (literal) {
            literal = false;
            if (comment_index == 0) append(c);
            return;
        }
        if (c == BACKSLASH) {
            literal = true;
            return;
        }
        if (quoted) {
            if (c == QUOTE)
                quoted = false;
            else
                append(c);
            return;
        }
        if (comment_index > 0) {
            if (c == '(') ++comment_index;
            if (c == ')') --comment_index;
            return;
        }
        switch (c) {
        case ' ':
        case '\t':
        case ')':
            return;
        case QUOTE:
            quoted = true;
            return;
        case '(':
            comment_index = 1;
            return;
        case '/':
            if (!disposition && where == place::type)
                where = place::subtype;
            else
                append(c);
            return;
        case ';':
            where = place::name;
            option_current = nullptr;
            values.end();
            return;
        case '=':
            if (where == place::name)
                where = place::value;
            else
                append(c);
            return;
        case ',':
        case ':':
        case '<':
        case '>':
        case '@':
            if (!disposition && where == place::value) append(c);
            return;
        default:
            append(c);
        }
    }
};

void read_field(bool disposition, const bigvstring *line, const bigvstringl *over, vstring *type,
                vstring *subtype, option **list) {
    type->length = 0;
    if (subtype) subtype->length = 0;
    reader rd(disposition, type, subtype, list);
    rd.start();
    orve::for_each_part(line, over, [&](const char *p, int32_t n) {
        for (int32_t i = 0; i < n; ++i) rd.take(p[i]);
    });
}

// Writing ------------------------------------------------------------------------------------

void put_char(LOC_put_content_type *w, char c) {
    put_content_type_cchar(c, w);
}

void put_quoted(LOC_put_content_type *w, const char *p, int32_t n) {
    put_char(w, QUOTE);
    for (int32_t i = 0; i < n; ++i) {
        if (p[i] == QUOTE || p[i] == BACKSLASH) put_char(w, BACKSLASH);
        put_char(w, p[i]);
    }
    put_char(w, QUOTE);
}

bool needs_quotes(const char *p, int32_t n) {
    for (int32_t i = 0; i < n; ++i) {
        const unsigned char c = static_cast<unsigned char>(p[i]);
        if (please_quote_me.special[c] || please_quote_me.control[c]) return true;
    }
    return false;
}

// Copies text without the bytes that are never written; returns the count kept.
int32_t filtered(const char *p, int32_t n, char *out) {
    int32_t k = 0;
    for (int32_t i = 0; i < n; ++i)
        if (!dropped_byte(p[i])) out[k++] = p[i];
    return k;
}

// A type, subtype or name (already without the bytes never written): quoted when it holds a
// special character; empty writes nothing.
void put_token(LOC_put_content_type *w, const char *p, int32_t n) {
    if (needs_quotes(p, n)) {
        put_quoted(w, p, n);
        return;
    }
    for (int32_t i = 0; i < n; ++i) put_char(w, p[i]);
}

bool name_is(const optionvstring &name, const char *want) {
    const int32_t n = orve::cs_len(&name);
    if (static_cast<size_t>(n) != std::strlen(want)) return false;
    for (int32_t i = 0; i < n; ++i)
        if (lower_case(static_cast<unsigned char>(name.body[i])) !=
            lower_case(static_cast<unsigned char>(want[i])))
            return false;
    return true;
}

// RFC 2231 attribute-char: a token character other than '*', '\'' and '%'.
bool attribute_char(unsigned char c) {
    return c > 32 && c < 127 && !please_quote_me.special[c] && c != '*' && c != '\'' && c != '%';
}

bool has_8bit(const char *p, int32_t n) {
    for (int32_t i = 0; i < n; ++i)
        if (static_cast<unsigned char>(p[i]) >= 128) return true;
    return false;
}

void put_text(LOC_put_content_type *w, std::string_view s) {
    for (char c : s) put_char(w, c);
}

// The byte as RFC 2231 writes it in an extended value: itself, or its %XX escape.
std::string extended_char(unsigned char c, bool escape) {
    static constexpr char hex[] = "0123456789ABCDEF";
    if (!escape) return std::string(1, static_cast<char>(c));
    return {'%', hex[c >> 4], hex[c & 15]};
}

// A section of an extended value holds at most this many characters, so that the field folds
// into short lines at the blanks between sections.
constexpr int32_t EXTENDED_SECTION = 60;

// A value with 8-bit bytes in RFC 2231's extended form: "name*=charset''%XX..." (the charset
// is utf-8 where the bytes are UTF-8, else unknown-8bit), cut into the numbered sections
// "name*0*=", "name*1*=", ... when it is long. A name that already has a star keeps it: one
// ending in '*' carries an extended value already, whose 8-bit bytes are escaped; a numbered
// section "name*N" becomes the extended section "name*N*" (the charset only in section 0).
void put_extended(LOC_put_content_type *w, std::string_view name, const char *value, int32_t n) {
    const std::string_view v(value, static_cast<size_t>(n));
    const size_t star = name.find('*');
    if (star != std::string_view::npos && name.back() == '*') {
        put_text(w, name);
        put_char(w, '=');
        for (char c : v) {
            const auto u = static_cast<unsigned char>(c);
            put_text(w, extended_char(u, !(attribute_char(u) || u == '%' || u == '\'')));
        }
        return;
    }
    const std::string charset = orve::valid_utf8(v) ? "utf-8''" : "unknown-8bit''";
    std::vector<std::string> sections(1);
    for (char c : v) {
        const auto u = static_cast<unsigned char>(c);
        const std::string piece = extended_char(u, !attribute_char(u));
        if (sections.back().size() + piece.size() > EXTENDED_SECTION) sections.emplace_back();
        sections.back() += piece;
    }
    if (star != std::string_view::npos) {
        // A numbered section of a value continued over several parameters.
        put_text(w, name);
        put_text(w, "*=");
        if (name.substr(star) == "*0") put_text(w, charset);
        for (const std::string &s : sections) put_text(w, s);
        return;
    }
    for (size_t k = 0; k < sections.size(); ++k) {
        if (k > 0) put_text(w, "; ");
        put_text(w, name);
        if (sections.size() > 1) {
            put_char(w, '*');
            put_text(w, std::to_string(k));
        }
        put_text(w, "*=");
        if (k == 0) put_text(w, charset);
        put_text(w, sections[k]);
    }
}

void put_parameters(LOC_put_content_type *w, const option *params, const content_control &cc,
                    const char *name_parameter, bool seven_bit) {
    static thread_local char value[CONTENT_VALUE_SCAN];
    for (const option *r = params; r; r = r->link) {
        char name[optionvstring::capacity];
        const int32_t nlen = filtered(r->optname.body, orve::cs_len(&r->optname), name);
        if (nlen == 0) continue;
        int32_t n =
            orve::chunk_copy(r->optvalptr, r->optvalbase, r->optvallen, value, CONTENT_VALUE_SCAN);
        n = filtered(value, n, value);
        const int32_t limit =
            std::max(0, name_is(r->optname, name_parameter) ? cc.max_name_parameter_length
                                                            : cc.max_parameter_length);
        const int32_t skip = n > limit ? n - limit : 0;
        put_char(w, ';');
        put_char(w, ' ');
        const bool eight = seven_bit && has_8bit(value + skip, n - skip);
        if (eight && !needs_quotes(name, nlen)) {
            put_extended(w, std::string_view(name, static_cast<size_t>(nlen)), value + skip,
                         n - skip);
            continue;
        }
        put_token(w, name, nlen);
        put_char(w, '=');
        if (eight) {
            // A name that is no token cannot take the extended form: the value's 8-bit bytes
            // are written as their %XX escapes.
            put_char(w, QUOTE);
            for (int32_t i = skip; i < n; ++i) {
                const auto u = static_cast<unsigned char>(value[i]);
                if (value[i] == QUOTE || value[i] == BACKSLASH) put_char(w, BACKSLASH);
                put_text(w, extended_char(u, u >= 128));
            }
            put_char(w, QUOTE);
        } else if (n == 0 || needs_quotes(value, n))
            put_quoted(w, value + skip, n - skip);
        else
            for (int32_t i = skip; i < n; ++i) put_char(w, value[i]);
    }
}

constexpr content_control DEFAULT_CONTROL{CONTENT_DEFAULT_NAME_LIMIT,
                                          CONTENT_DEFAULT_PARAMETER_LIMIT, 0, 0};

void write_field(vstring *type, vstring *subtype, const option *params, bigvstring *line,
                 bigvstringl **overfirst, const content_control *control, const char *name_param,
                 bool seven_bit) {
    const content_control &cc = control ? *control : DEFAULT_CONTROL;
    line->length = 0;
    *overfirst = nullptr;
    LOC_put_content_type w{line, overfirst, inprimary, nullptr};
    // A type that holds nothing but bytes that are never written counts as empty.
    char clean[vstring::capacity];
    type->length = std::min(orve::cs_len(type), CONTENT_TYPE_WRITTEN);
    int32_t n = filtered(type->body, type->length, clean);
    if (n == 0) return;
    put_token(&w, clean, n);
    if (subtype && orve::cs_len(subtype) > 0) {
        subtype->length = std::min(orve::cs_len(subtype), CONTENT_SUBTYPE_WRITTEN);
        n = filtered(subtype->body, subtype->length, clean);
        if (n > 0) {
            put_char(&w, '/');
            put_token(&w, clean, n);
        }
    }
    put_parameters(&w, params, cc, name_param, seven_bit);
}

} // namespace

void put_content_type_cchar(char ch, LOC_put_content_type *LINK) {
    if (LINK->location == inprimary) {
        bigvstring *line = LINK->line;
        if (line->length < bigvstring::capacity) {
            line->body[line->length++] = ch;
            return;
        }
        LINK->location = insecondary;
    }
    if (LINK->overlast == nullptr || LINK->overlast->val.length >= bigvstring::capacity) {
        bigvstringl *n = orve::new_clear_bigvstringl();
        if (LINK->overlast)
            LINK->overlast->link = n;
        else
            *LINK->overfirst = n;
        LINK->overlast = n;
    }
    LINK->overlast->val.body[LINK->overlast->val.length++] = ch;
}

void get_content_type(const bigvstring *line, const bigvstringl *over, vstring *ctype_,
                      vstring *csubtype_, option **cparameters_) {
    read_field(false, line, over, ctype_, csubtype_, cparameters_);
}

void get_content_disposition(const bigvstring *line, const bigvstringl *over,
                             vstring *cdisposition_, option **cdparameters_) {
    read_field(true, line, over, cdisposition_, nullptr, cdparameters_);
}

void put_content_type(vstring *ctype, vstring *csubtype, const option *cparameters,
                      bigvstring *line_, bigvstringl **overfirst_, const content_control *control) {
    write_field(ctype, csubtype, cparameters, line_, overfirst_, control, "NAME", false);
}

void put_content_disposition(vstring *cdisposition, const option *cdparameters, bigvstring *line_,
                             bigvstringl **overfirst_, const content_control *control) {
    write_field(cdisposition, nullptr, cdparameters, line_, overfirst_, control, "FILENAME", false);
}

void put_content_type_seven_bit(vstring *ctype, vstring *csubtype, const option *cparameters,
                                bigvstring *line_, bigvstringl **overfirst_,
                                const content_control *control) {
    write_field(ctype, csubtype, cparameters, line_, overfirst_, control, "NAME", true);
}

void put_content_disposition_seven_bit(vstring *cdisposition, const option *cdparameters,
                                       bigvstring *line_, bigvstringl **overfirst_,
                                       const content_control *control) {
    write_field(cdisposition, nullptr, cdparameters, line_, overfirst_, control, "FILENAME", true);
}
