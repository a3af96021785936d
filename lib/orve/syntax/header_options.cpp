/* header_options.cpp - header trimming options (see header_options.h for the contract).
 *
 * Reading: the file goes through the configuration line reader (comments, includes, tailor
 * references, trailing blanks) and a filter for the "=" rule into he_read_legal_header, which
 * types each line by its label and joins folded lines; each type's lines are then walked
 * character by character under the option-text rules, and each finished option is stored in
 * the display it belongs to. Generic option values go into value chunks of their display's own
 * chain, so that one display's list can be freed without touching another's.
 *
 * Applying: the precedences in use are visited in rising order (only those that some type
 * has, so that a file with extreme precedences costs no more than one with small ones).
 */
#include "syntax/header_options.h"

#include <orve/os_environment.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <string_view>

#include <sys/stat.h>

#include "core/lists.h"
#include "core/numbers.h"
#include "core/vstring.h"
#include "os/linereader.h"
#include "os/osfile.h"
#include "platform/casetables.h"
#include "syntax/header_read.h"

const he_header_display he_default_display = {
    0,            // precedence
    HE_UNLIMITED, // maximum
    HE_UNLIMITED, // maxlines
    HE_UNLIMITED, // maxchars
    HE_UNLIMITED, // cutlines
    0,            // emphasis
    HE_UNLIMITED, // folditems
    nullptr,      // options
    nullptr,      // fillin
    nullptr,      // addin
    nullptr,      // relabel
    false,        // optdup
    false,        // filldup
    false,        // adddup
    false,        // relabeldup
    false,        // group
    0,            // eudora
    0,            // linelength
};

namespace {

constexpr rp_replyval RP_EOF = 139;
// Longest numeric value text that is read as a number.
constexpr int32_t NUMBER_TEXT_MAX = 256;
// A value chunk filled beyond this is not used for the next value.
constexpr int32_t VALUE_CHUNK_CLOSE = 960;
// Include depth of option files.
constexpr int32_t INCLUDE_DEPTH = 5;
// Line reader trimming: trailing blanks removed (bit 0), empty lines skipped (bit 1).
constexpr int32_t TRIM_LINES = 3;

enum class opt_kind {
    precedence,
    maximum,
    maxlines,
    cutlines,
    maxchars,
    group,
    emphasis,
    fill,
    add,
    relabel,
    eudora,
    linelength,
    folditems,
};

struct named_option {
    std::string_view name;
    opt_kind kind;
    int32_t not_a_number; // what a value that is no number sets
};

constexpr named_option option_table[] = {
    {"PRECEDENCE", opt_kind::precedence, 0}, {"MAXIMUM", opt_kind::maximum, HE_UNLIMITED},
    {"MAXLINES", opt_kind::maxlines, HE_UNLIMITED}, {"CUTLINES", opt_kind::cutlines, HE_UNLIMITED},
    {"MAXCHARS", opt_kind::maxchars, HE_UNLIMITED}, {"GROUP", opt_kind::group, 0},
    {"EMPHASIS", opt_kind::emphasis, 0},           {"FILL", opt_kind::fill, 0},
    {"ADD", opt_kind::add, 0},                     {"RELABEL", opt_kind::relabel, 0},
    {"EUDORA", opt_kind::eudora, 0},               {"LINELENGTH", opt_kind::linelength, 0},
    {"FOLDITEMS", opt_kind::folditems, 0},
};
static_assert(std::size(option_table) == 13, "the header options");

bool blank(char c) { return c == ' ' || c == '\t'; }

bool same_folded(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); i++)
        if (::upper_case(static_cast<unsigned char>(a[i])) !=
            ::upper_case(static_cast<unsigned char>(b[i])))
            return false;
    return true;
}

// Appends a text node at the end of a list.
void append_text(vstringl **list, std::string_view text) {
    vstringl *n = orve::new_clear_vstringl();
    orve::cs_set(&n->val, text.data(), static_cast<int32_t>(text.size()));
    vstringl **tail = list;
    while (*tail) tail = &(*tail)->link;
    *tail = n;
}

// Frees the lists that the display owns and forgets all of them.
void release_display(he_header_display *d) {
    if (!d->optdup) dispose_options(&d->options);
    if (!d->filldup) dispose_vstringl_list(&d->fillin);
    if (!d->adddup) dispose_vstringl_list(&d->addin);
    if (!d->relabeldup) dispose_vstringl_list(&d->relabel);
    d->options = nullptr;
    d->fillin = d->addin = d->relabel = nullptr;
    d->optdup = d->filldup = d->adddup = d->relabeldup = false;
}

// Private copies of shared lists, for a record that a further file is read into: the new
// file's DEFAULTS copy may release the lists of an earlier one.
vstringl *copy_texts(const vstringl *l) {
    vstringl *out = nullptr;
    for (; l; l = l->link)
        append_text(&out, std::string_view(l->val.body, static_cast<size_t>(orve::cs_len(&l->val))));
    return out;
}

option *copy_options(const option *l) {
    option *head = nullptr;
    option **tail = &head;
    for (; l; l = l->link) {
        option *r = orve::new_option_record();
        r->optname = l->optname;
        r->optvallen = 0;
        r->optvalbase = -1;
        r->optvalptr = nullptr;
        if (l->optvallen > 0 && l->optvalptr != nullptr) {
            std::string v(static_cast<size_t>(l->optvallen), '\0');
            const int32_t n = orve::chunk_copy(l->optvalptr, l->optvalbase, l->optvallen, v.data(),
                                               l->optvallen);
            orve::chunk_writer w;
            w.begin(&r->optvalbase, &r->optvalptr);
            w.put(v.data(), n);
            r->optvallen = n;
        }
        *tail = r;
        tail = &r->link;
    }
    return head;
}

void unshare(he_header_display *d) {
    if (d->optdup) d->options = copy_options(d->options);
    if (d->filldup) d->fillin = copy_texts(d->fillin);
    if (d->adddup) d->addin = copy_texts(d->addin);
    if (d->relabeldup) d->relabel = copy_texts(d->relabel);
    d->optdup = d->filldup = d->adddup = d->relabeldup = false;
}

void widen(he_header_options *o, int32_t precedence) {
    o->minprec = std::min(o->minprec, precedence);
    o->maxprec = std::max(o->maxprec, precedence);
}

// The line source of an option file: the include stack with the "=" rule on top.
struct option_lines {
    indirect_file_stack stack{};
    orve::byte_set comments = orve::byte_set_of("!#;");
};

// A line that does not begin with a blank and whose first "=" comes before its first ":" (or
// that has an "=" and no ":") is no option line.
bool is_assignment(const bigvstring *line) {
    if (line->length == 0 || blank(line->body[0])) return false;
    const std::string_view s(line->body, static_cast<size_t>(line->length));
    const size_t eq = s.find('=');
    return eq != std::string_view::npos && eq < s.find(':');
}

rp_replyval he_read_options_line(void *context, bigvstring *line) {
    auto *src = static_cast<option_lines *>(context);
    int e1 = 0, e2 = 0;
    for (;;) {
        const int32_t rc = bigread_file_stack(&src->stack, &src->comments, line, &e1, &e2);
        if (rc == 0) return RP_EOF;
        if (rc < 0) return HE_RP_READ_ERROR;
        if (rc != 1 || line->length == 0 || is_assignment(line)) continue;
        return RP_OK;
    }
}

// The reader's state over one file.
struct options_reader {
    explicit options_reader(he_header_options *record) : o(record) {}
    he_header_options *o;
    he_header_display defaults = he_default_display;
    bool saw_defaults = false;
    bool others_seen[HE_TYPE_COUNT] = {};
    // The value chunk being filled, per display (the last one is the defaults').
    orve::chunk_writer chunks[HE_TYPE_COUNT + 1];

    orve::chunk_writer &chunk_of(const he_header_display *d) {
        if (d == &defaults) return chunks[HE_TYPE_COUNT];
        return chunks[d - o->headers];
    }

    // The display that the options of a catch-all line with this label go to, or nil.
    he_header_display *pseudo_label(std::string_view label, he_line_types t) {
        if (t == he_other) {
            if (same_folded(label, "DEFAULTS") || same_folded(label, "DEFAULT")) {
                saw_defaults = true;
                return &defaults;
            }
            if (!same_folded(label, "OTHERS") && !same_folded(label, "OTHER")) return nullptr;
        } else if (t == he_xother) {
            if (!same_folded(label, "X-OTHERS") && !same_folded(label, "X-OTHER")) return nullptr;
        } else if (t == he_contentother) {
            if (!same_folded(label, "CONTENT-OTHERS") && !same_folded(label, "CONTENT-OTHER"))
                return nullptr;
        } else {
            return nullptr;
        }
        others_seen[t] = true;
        return &o->headers[t];
    }

    void generic_option(he_header_display *d, std::string_view name, std::string_view value) {
        option *r = orve::new_option_record();
        orve::cs_set(&r->optname, name.data(), static_cast<int32_t>(name.size()));
        r->optvallen = static_cast<int32_t>(value.size());
        if (value.empty()) {
            r->optvalbase = -1;
            r->optvalptr = nullptr;
        } else {
            orve::chunk_writer &w = chunk_of(d);
            w.begin(&r->optvalbase, &r->optvalptr);
            w.put(value.data(), static_cast<int32_t>(value.size()));
            if (w.cur != nullptr && w.cur->val.length > VALUE_CHUNK_CLOSE) w.cur = nullptr;
        }
        r->link = d->options;
        d->options = r;
    }

    // One gathered option text into a display.
    void process_option(he_header_display *d, std::string_view text) {
        const size_t eq = text.find('=');
        if (eq == std::string_view::npos) return;
        // The name with its blanks compressed (only quoted blanks can be left).
        std::string name;
        for (char c : text.substr(0, eq)) {
            if (blank(c)) {
                if (!name.empty() && name.back() != ' ') name += ' ';
            } else {
                name += c;
            }
        }
        if (!name.empty() && name.back() == ' ') name.pop_back();
        if (name.empty() || name.size() > static_cast<size_t>(OPTION_NAME_MAX)) return;
        const std::string_view value = text.substr(eq + 1);
        const named_option *known = nullptr;
        for (const auto &n : option_table)
            if (same_folded(name, n.name)) known = &n;
        if (known == nullptr) {
            generic_option(d, name, value);
            return;
        }
        switch (known->kind) {
        case opt_kind::fill: append_text(&d->fillin, value); return;
        case opt_kind::add: append_text(&d->addin, value); return;
        case opt_kind::relabel: append_text(&d->relabel, value); return;
        default: break;
        }
        vstring v;
        orve::cs_set(&v, value.data(), std::min<int32_t>(static_cast<int32_t>(value.size()),
                                                         NUMBER_TEXT_MAX));
        int32_t ptr = 1;
        int32_t n = known->not_a_number;
        static constexpr orve::byte_set ends = orve::byte_set_of(" \t");
        if (!getnum(&v, &ptr, &n, ends)) n = known->not_a_number;
        switch (known->kind) {
        case opt_kind::precedence: d->precedence = n; break;
        case opt_kind::maximum: d->maximum = n; break;
        case opt_kind::maxlines: d->maxlines = n; break;
        case opt_kind::cutlines: d->cutlines = n; break;
        case opt_kind::maxchars: d->maxchars = n; break;
        case opt_kind::group: d->group = n != 0; break;
        case opt_kind::emphasis: d->emphasis = n; break;
        case opt_kind::eudora: d->eudora = n; break;
        case opt_kind::linelength: d->linelength = n; break;
        case opt_kind::folditems: d->folditems = n; break;
        default: break;
        }
    }

    // Walks one logical line of type t under the option-text rules.
    void walk_line(const he_line_buffer *l, he_line_types t) {
        bool label_mode = he_catch_all(t);
        he_header_display *dest = label_mode ? nullptr : &o->headers[t];
        bigvstring gathered;
        gathered.length = 0;
        bool quoted = false, literal = false;
        auto view = [&] {
            return std::string_view(gathered.body, static_cast<size_t>(gathered.length));
        };
        auto walk = [&](const bigvstring &s) -> bool {
            for (int32_t i = 0; i < orve::cs_len(&s); i++) {
                const char c = s.body[i];
                if (literal) {
                    literal = false;
                } else if (c == '\\') {
                    literal = true;
                    continue;
                } else if (c == '"') {
                    quoted = !quoted;
                    continue;
                } else if (!quoted) {
                    if (blank(c)) continue;
                    if (c == ':') {
                        if (label_mode) {
                            dest = pseudo_label(view(), t);
                            if (dest == nullptr) return false;
                            label_mode = false;
                        }
                        gathered.length = 0;
                        continue;
                    }
                    if (c == ',' && !label_mode) {
                        process_option(dest, view());
                        gathered.length = 0;
                        continue;
                    }
                }
                orve::cs_catchar(&gathered, c);
            }
            return true;
        };
        if (!walk(l->ltext)) return;
        for (const bigvstringl *n = l->lover; n; n = n->link)
            if (!walk(n->val)) return;
        if (!label_mode) process_option(dest, view());
    }

    // After the lines of a type: the catch-alls take no texts; the precedences widen.
    void finish_type(he_line_types t) {
        he_header_display *d = &o->headers[t];
        if (he_catch_all(t)) {
            if (!d->filldup) dispose_vstringl_list(&d->fillin);
            if (!d->adddup) dispose_vstringl_list(&d->addin);
            if (!d->relabeldup) dispose_vstringl_list(&d->relabel);
            d->fillin = d->addin = d->relabel = nullptr;
        } else if (d->fillin || d->addin) {
            o->filladd = true;
        }
        widen(o, d->precedence);
    }

    // The DEFAULTS display goes to every type the file did not name. The first taker owns
    // its lists, the later ones share them. The catch-alls take the numbers and the generic
    // options but no FILL, ADD or RELABEL texts, which do not apply to them.
    void copy_defaults(he_header tmp) {
        bool first_copy = true, options_owned = false, texts_owned = false;
        for (int32_t t = 0; t < HE_TYPE_COUNT; t++) {
            if (he_catch_all(t) ? others_seen[t] : tmp[t] != nullptr) continue;
            he_header_display *d = &o->headers[t];
            release_display(d);
            *d = defaults;
            d->optdup = options_owned;
            options_owned = true;
            if (he_catch_all(t)) {
                d->fillin = d->addin = d->relabel = nullptr;
                d->filldup = d->adddup = d->relabeldup = false;
            } else {
                d->filldup = d->adddup = d->relabeldup = texts_owned;
                if (!texts_owned && (defaults.fillin || defaults.addin)) o->filladd = true;
                texts_owned = true;
            }
            if (first_copy) widen(o, defaults.precedence);
            first_copy = false;
        }
        he_header_display left = defaults;
        if (options_owned) left.options = nullptr;
        if (texts_owned) left.fillin = left.addin = left.relabel = nullptr;
        release_display(&left);
    }
};

// Numbers of a display that differ from the defaults, in file order and spelling.
struct written_number {
    const char *text;
    int32_t he_header_display::*field;
};
constexpr written_number written_numbers[] = {
    {" PRECEDENCE=", &he_header_display::precedence},
    {" MAXIMUM=", &he_header_display::maximum},
    {" MAXLINES=", &he_header_display::maxlines},
    {" CUTLINES=", &he_header_display::cutlines},
    {" MAXCHARS=", &he_header_display::maxchars},
    {nullptr, nullptr}, // GROUP, a boolean
    {" EUDORA=", &he_header_display::eudora},
    {" LINELENGTH =", &he_header_display::linelength},
    {" FOLDITEMS=", &he_header_display::folditems},
    {" EMPHASIS=", &he_header_display::emphasis},
};

bool differs(const he_header_display &d) {
    for (const auto &w : written_numbers)
        if (w.field && d.*w.field != he_default_display.*w.field) return true;
    return d.group || d.fillin || d.addin || d.relabel;
}

// The label a display is written under; the catch-alls use the pseudo-labels that read back
// into the same display.
std::string written_label(int32_t t) {
    if (t == he_xother) return "X-OTHERS:";
    if (t == he_contentother) return "CONTENT-OTHERS:";
    if (t == he_other) return "OTHERS:";
    const headervstring &h = he_text_labels[t];
    return std::string(h.body, static_cast<size_t>(h.length));
}

void write_texts(std::string *out, const char *name, const vstringl *list) {
    for (; list; list = list->link) {
        *out += " ,";
        *out += name;
        *out += "=\"";
        for (int32_t i = 0; i < orve::cs_len(&list->val); i++) {
            const char c = list->val.body[i];
            if (c == '"' || c == '\\') *out += '\\';
            *out += c;
        }
        *out += "\"\n";
    }
}

} // namespace

void he_init_options(he_header_options **he_options) {
    auto *o = static_cast<he_header_options *>(os_malloc(sizeof(he_header_options)));
    for (auto &d : o->headers) d = he_default_display;
    o->minprec = 0;
    o->maxprec = 0;
    o->filladd = false;
    for (auto &s : o->subst) s.length = 0;
    *he_options = o;
}

void he_dispose_options(he_header_options **he_options) {
    he_header_options *o = *he_options;
    if (o == nullptr) return;
    for (auto &d : o->headers) release_display(&d);
    os_free(o);
    *he_options = nullptr;
}

rp_replyval he_read_options(FILE *options_file, he_header_options **he_options) {
    if (*he_options == nullptr) {
        he_init_options(he_options);
    } else {
        for (auto &d : (*he_options)->headers) unshare(&d);
    }
    options_reader r(*he_options);
    option_lines src;
    FILE *first = options_file;
    src.stack.first_ptr = &first;
    src.stack.index = 1;
    src.stack.report = true;
    src.stack.report_names = false;
    src.stack.trim = TRIM_LINES;
    src.stack.maxind = INCLUDE_DEPTH;
    he_header tmp;
    rp_replyval result = RP_OK;
    try {
        result = he_read_legal_header(tmp, &src, he_read_options_line, nullptr);
    } catch (...) {
        close_file_stack(&src.stack);
        he_dispose_header(tmp);
        throw;
    }
    close_file_stack(&src.stack);
    for (int32_t t = 0; t < HE_TYPE_COUNT; t++) {
        if (tmp[t] == nullptr) continue;
        for (const he_line_buffer *l = tmp[t]; l; l = l->lnext)
            r.walk_line(l, static_cast<he_line_types>(t));
        r.finish_type(static_cast<he_line_types>(t));
    }
    if (r.saw_defaults) {
        r.copy_defaults(tmp);
    } else {
        release_display(&r.defaults);
    }
    he_dispose_header(tmp);
    return result;
}

rp_replyval he_read_options_file(const vstring *filename, he_header_options **he_options) {
    *he_options = nullptr;
    vstring name = *filename;
    FILE *f = nullptr;
    int e1 = 0, e2 = 0;
    if (os_open_file(&f, &name, read_only, 0, &e1, &e2) != 1 || f == nullptr)
        return HE_RP_CANNOT_OPEN;
    rp_replyval r = RP_OK;
    try {
        r = he_read_options(f, he_options);
    } catch (...) {
        os_close_file(f);
        throw;
    }
    os_close_file(f);
    return r;
}

bool he_write_options(FILE *options_file, const he_header_options *he_options) {
    bool wrote = false;
    std::string out;
    for (int32_t t = 0; t < HE_TYPE_COUNT; t++) {
        const he_header_display &d = he_options->headers[t];
        if (!differs(d)) continue;
        out = written_label(t);
        bool first = true;
        for (const auto &w : written_numbers) {
            int32_t value = 1;
            const char *text = " GROUP=";
            if (w.field == nullptr) {
                if (!d.group) continue;
            } else {
                value = d.*w.field;
                if (value == he_default_display.*w.field) continue;
                text = w.text;
            }
            if (!first) out += ',';
            out += text;
            out += std::to_string(value);
            first = false;
        }
        out += '\n';
        write_texts(&out, "FILL", d.fillin);
        write_texts(&out, "ADD", d.addin);
        write_texts(&out, "RELABEL", d.relabel);
        std::fwrite(out.data(), 1, out.size(), options_file);
        wrote = true;
    }
    return wrote;
}

rp_replyval he_write_options_file(const vstring *filename, const he_header_options *he_options) {
    vstring name = *filename;
    FILE *f = nullptr;
    int e1 = 0, e2 = 0;
    if (os_open_file(&f, &name, create_exclusive, 0, &e1, &e2) != 1 || f == nullptr)
        return HE_RP_CANNOT_CREATE;
    bool ok = false;
    try {
        he_write_options(f, he_options);
        ok = std::ferror(f) == 0;
    } catch (...) {
        os_close_file(f);
        throw;
    }
    struct stat st {};
    const bool regular = fstat(fileno(f), &st) == 0 && S_ISREG(st.st_mode);
    if (os_close_file_checked(f) != 0) ok = false;
    if (!ok) {
        // Nothing half-written stays behind under the name (only a plain file is removed).
        if (!regular) return HE_RP_CANNOT_CREATE;
        name = *filename;
        int err = 0;
        os_unlink_file(&name, &err);
        return HE_RP_CANNOT_CREATE;
    }
    return RP_OK;
}

void he_apply_options(he_header first, const he_header_options *he_options) {
    auto display = [&](int32_t t) -> const he_header_display & {
        return he_options ? he_options->headers[t] : he_default_display;
    };
    if (he_options != nullptr) {
        for (int32_t t = 0; t < HE_TYPE_COUNT; t++) {
            const he_header_display &d = he_options->headers[t];
            const auto type = static_cast<he_line_types>(t);
            if (first[t] == nullptr)
                for (const vstringl *f = d.fillin; f; f = f->link)
                    he_add_vstring_header(&f->val, type, type, HE_ADD_LAST, first);
            for (const vstringl *a = d.addin; a; a = a->link)
                he_add_vstring_header(&a->val, type, type, HE_ADD_LAST, first);
        }
    }
    // Every line leaves the woven list; lines left out keep no stale links into it.
    he_line_buffer *remaining[HE_TYPE_COUNT];
    for (int32_t t = 0; t < HE_TYPE_COUNT; t++) {
        remaining[t] = first[t];
        for (he_line_buffer *l = first[t]; l; l = l->lnext) l->lwnex = l->lwpre = nullptr;
    }
    first[he_weave_first] = first[he_weave_last] = nullptr;

    const int32_t minprec = he_options ? he_options->minprec : 0;
    const int32_t maxprec = he_options ? he_options->maxprec : 0;
    int32_t levels[HE_TYPE_COUNT];
    int32_t count = 0;
    for (int32_t t = 0; t < HE_TYPE_COUNT; t++) {
        const int32_t p = display(t).precedence;
        if (p >= minprec && p <= maxprec) levels[count++] = p;
    }
    std::sort(levels, levels + count);
    count = static_cast<int32_t>(std::unique(levels, levels + count) - levels);

    for (int32_t k = 0; k < count; k++) {
        const int32_t p = levels[k];
        bool again = true;
        while (again) {
            again = false;
            for (int32_t n = 0; n < HE_TYPE_COUNT; n++) {
                const he_line_types t = he_output_order[n];
                const he_header_display &d = display(t);
                if (d.precedence != p || remaining[t] == nullptr) continue;
                if (d.group) {
                    he_weave_line(remaining[t], first, false);
                    remaining[t] = remaining[t]->lnext;
                    if (remaining[t]) again = true;
                    continue;
                }
                int32_t taken = 0;
                for (he_line_buffer *l = remaining[t]; l && taken < d.maximum; l = l->lnext) {
                    he_weave_line(l, first, false);
                    taken++;
                }
                remaining[t] = nullptr;
            }
        }
    }
}
