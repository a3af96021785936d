/* rules.cpp - the two rule interpreters of the X.400 conversions: rewrite_domain (RFC 822 to
 * X.400, templates produce O/R text that becomes attribute-value pairs) and rewrite_avpl
 * (X.400 to RFC 822, templates fill the ten slots of an address builder), over one template
 * scanner.
 *
 * Each template starts from a copy of the conversion state and writes its changes back only
 * when it runs to its end, so a failing template leaves the state and the caller's lists as
 * they were. Lookups try at most X400_RULE_TRIES templates of a key; a key that would not fit
 * the database's 256 characters is not looked up (its cut form is another rule's key).
 * Failure texts begin with a blank and are enclosed in brackets; they are written only with
 * debug.
 */
#include "x400/convert.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <vector>

#include "core/vstring.h"
#include "core/wild.h"
#include "os/database.h"
#include "os/filemap.h"
#include "os/osmsg.h"
#include "os/ostime.h"
#include "os/unique.h"
#include "x400/addrinfo.h"
#include "x400/ortext.h"
#include "x400/rules_internal.h"
#include "x400/strings.h"

namespace orve::x400rules {

void set(vstring *v, std::string_view s) {
    const size_t n = s.size() > 256 ? 256 : s.size();
    std::memcpy(v->body, s.data(), n);
    v->length = static_cast<int32_t>(n);
}
void set(bigvstring *v, std::string_view s) {
    const size_t n = s.size() > 1024 ? 1024 : s.size();
    std::memcpy(v->body, s.data(), n);
    v->length = static_cast<int32_t>(n);
}

std::string seg(const segstring &s) {
    if (!s.link || s.length <= 0) return {};
    return std::string(s.link->val.body + s.base, static_cast<size_t>(s.length));
}

void trace(const char *fmt, ...) {
    FILE *f = os_output_file();
    if (!f) return;
    os_write_datetime(f, true);
    va_list ap;
    va_start(ap, fmt);
    std::vfprintf(f, fmt, ap);
    va_end(ap);
    std::fflush(f);
}

void trace_more(std::string_view text) {
    FILE *f = os_output_file();
    if (!f) return;
    std::fwrite(text.data(), 1, text.size(), f);
    std::fflush(f);
}

bool dot_element(std::string_view text, int32_t n, bool from_right, std::string *out) {
    std::vector<std::string_view> parts;
    size_t start = 0;
    for (;;) {
        const size_t dot = text.find('.', start);
        parts.push_back(text.substr(start, dot == std::string_view::npos ? dot : dot - start));
        if (dot == std::string_view::npos) break;
        start = dot + 1;
    }
    if (n < 0 || n >= static_cast<int32_t>(parts.size())) return false;
    *out = std::string(from_right ? parts[parts.size() - 1 - static_cast<size_t>(n)]
                                  : parts[static_cast<size_t>(n)]);
    return true;
}

std::string compress(std::string_view s) {
    std::string out;
    bool blank = false;
    for (char c : s) {
        if (c == ' ' || c == '\t') {
            blank = !out.empty();
            continue;
        }
        if (blank) out += ' ';
        blank = false;
        out += c;
    }
    return out;
}

bool search_key(int32_t database, const std::string &key, int32_t index, char *context,
                std::string *tmpl) {
    vstring k, t;
    set(&k, key);
    t.length = 0;
    os_status_bits bits = 0;
    const int r = os_search_database(database, &k, &t, &bits, index == 0 ? search_first : search_next,
                                     context);
    if (r != 1) return false;
    *tmpl = str(&t);
    return true;
}

bool scanner::next(char *c) {
    if (upos < user_res.size()) {
        *c = user_res[upos++];
        last_from_template = false;
        return true;
    }
    if (mpos < map_res.size()) {
        *c = map_res[mpos++];
        last_from_template = false;
        return true;
    }
    if (tpos < tmpl.size()) {
        *c = tmpl[tpos++];
        last_from_template = true;
        return true;
    }
    return false;
}

void scanner::add(char c) {
    std::string *to = nullptr;
    int32_t bit = 0;
    switch (where) {
    case in_main: to = main_text; bit = 1; break;
    case in_tag: to = tag_text; break;
    case in_mapping: to = &mapping_text; bit = 2; break;
    case in_user: to = &user_text; bit = 4; break;
    case in_channel: to = channel_text; break;
    }
    if (!to) return;
    if ((quoting & bit) && (c == '/' || c == '=' || c == '$') &&
        to->size() < static_cast<size_t>(X400_TEXT_MAX))
        *to += '$';
    if (to->size() < static_cast<size_t>(X400_TEXT_MAX)) *to += c;
}

bool scanner::close_mapping() {
    where = before_call;
    const size_t comma = mapping_text.find(',');
    const std::string name = mapping_text.substr(0, comma);
    if (name.empty()) {
        fail = " [Failed; no mapping name specified]";
        return false;
    }
    if (comma == std::string::npos) {
        fail = " [Failed; no mapping argument specified]";
        return false;
    }
    const std::string input = mapping_text.substr(comma + 1);
    const char flags[3] = {backward ? 'R' : 'F', envelope ? 'E' : 'B', 0};
    vstring vn, vi, vr;
    set(&vn, name);
    set(&vi, input);
    vr.length = 0;
    if (debug) trace("Calling mapping %s with \"%s\", flags %s", name.c_str(), input.c_str(), flags);
    if (!mapping || !mapping(&vn, &vi, &vr, flags)) {
        fail = "[failed]";
        return false;
    }
    map_res = str(&vr);
    mpos = 0;
    if (debug) trace_more(" gives \"" + map_res + "\"\n");
    return true;
}

bool scanner::close_user() {
    where = before_call;
    const size_t c1 = user_text.find(',');
    const size_t c2 = c1 == std::string::npos ? c1 : user_text.find(',', c1 + 1);
    // Each failure names the piece that is missing: "lib" lacks the symbol, "lib,func" the
    // argument.
    const size_t file_end = c1 == std::string::npos ? user_text.size() : c1;
    const size_t symbol_end = c2 == std::string::npos ? user_text.size() : c2;
    if (file_end == 0) {
        fail = " [Failed, cannot extract filename from \"" + user_text + "\"]";
        return false;
    }
    if (c1 == std::string::npos || symbol_end == c1 + 1) {
        fail = " [Failed, cannot extract symbol from \"" + user_text + "\"]";
        return false;
    }
    if (c2 == std::string::npos || c2 + 1 >= user_text.size()) {
        fail = " [Failed, cannot extract argument from \"" + user_text + "\"]";
        return false;
    }
    vstring file, symbol;
    set(&file, user_text.substr(0, c1));
    set(&symbol, user_text.substr(c1 + 1, c2 - c1 - 1));
    std::string argument = user_text.substr(c2 + 1);
    void *address = nullptr;
    int stat = 0;
    if (!os_find_image_symbol_v(&file, &symbol, &address, &stat) || !address) {
        fail = std::string(" [Failed; routine not found, error: ") +
               (stat == OS_SYMBOL_NO_SYMBOL ? "symbol not found in image" : "image not loaded") +
               "]";
        return false;
    }
    const auto routine = reinterpret_cast<x400_user_routine>(address);
    char result[X400_TEXT_MAX + 1] = {};
    int32_t result_length = 0;
    int32_t argument_length = static_cast<int32_t>(argument.size());
    if (debug) trace("Calling user routine \"%s\"", user_text.c_str());
    if (!routine(argument.c_str(), &argument_length, result, &result_length)) {
        fail = " [Failed, user routine returned FALSE]";
        return false;
    }
    // A length the routine reports outside the buffer is a broken routine: nothing is read
    // past the buffer, the template fails as on a false return.
    if (result_length < 0 || result_length > X400_TEXT_MAX) {
        fail = " [Failed, user routine returned FALSE]";
        return false;
    }
    user_res.assign(result, static_cast<size_t>(result_length));
    upos = 0;
    if (debug) trace_more(" gives \"" + user_res + "\"\n");
    return true;
}

} // namespace orve::x400rules

using namespace orve::x400rules;

// ---------------------------------------------------------------------------------------------
// RFC 822 to X.400

namespace {

struct step822 {
    x400_822_state *st;
    const vstring *inputhost, *inputdomain, *inputliteral;
    std::string mbox;
    std::string addition, newtag, channel;
    int32_t psencode, precedence, stem, pn_mode, quoteaddition;
    bool nodup, defaults, rhs_order, must_clear = false;
    x400_mailboxparse mailboxparse[2];
    x400_mailboxinterpret mailboxinterpret[3];
    x400_misc_flags flags;
    AVPL main = nullptr, def = nullptr;
    int32_t chan_kind = 0; // 0 must match, 1 must not match
    channelmatchstatustype chan_status = notchecked;
    place before_channel = in_main;

    explicit step822(x400_822_state *s)
        : st(s), psencode(s->psencode), precedence(s->precedence), stem(s->activeunknown_stem),
          pn_mode(s->pn_mode), quoteaddition(s->quoteaddition), nodup(s->nodup),
          defaults(s->defaults), rhs_order(s->rhs_order),
          flags(s->flags ? *s->flags : 0) {
        mailboxparse[0] = s->mailboxparse[0];
        mailboxparse[1] = s->mailboxparse[1];
        for (int i = 0; i < 3; ++i) mailboxinterpret[i] = s->mailboxinterpret[i];
    }
    ~step822() {
        x400_disp_avpl(&main);
        x400_disp_avpl(&def);
    }

    static op_result fail_with(scanner &s, const char *text) {
        s.fail = text;
        return op_fail;
    }

    // Ends an open channel pattern: matches it against the channel name and steps the status.
    void end_channel(scanner &s) {
        if (s.where != in_channel) return;
        s.where = before_channel;
        if (channel.empty() || current_channel_name.length <= 0) return;
        vstring pattern;
        set(&pattern, channel);
        const bool match = match_wild(&pattern, &current_channel_name, true, false, -1, nullptr);
        chan_status = mm_checktransitions[chan_kind][match ? 1 : 0][chan_status];
    }

    bool flush(scanner &s) {
        end_channel(s);
        if (addition.empty()) return true;
        if (!x400_mbx_to_avpl(addition, defaults ? &def : &main, false, precedence, psencode)) {
            s.fail = " [Failed; invalid AVPL addition]";
            return false;
        }
        addition.clear();
        return true;
    }

    bool element(scanner &s, char op, int32_t n) {
        const bool host = op == '&' || op == '!';
        const bool right = op == '!' || op == '#';
        std::string e;
        if (!dot_element(str(host ? inputhost : inputdomain), n, right, &e)) {
            s.fail = std::string(" [Failed; requested $") + op + " entry does not exist]";
            return false;
        }
        s.add(e);
        return true;
    }

    op_result op(scanner &s, char c, char original, int32_t n) {
        switch (c) {
        case 'a':
        case 't':
            if (s.collecting()) return fail_with(s, " [Failed; illegal insert change]");
            end_channel(s);
            s.where = c == 'a' ? in_main : in_tag;
            return op_done;
        case 'm':
        case 'r':
            if (s.collecting()) return fail_with(s, " [Failed; illegal insert change]");
            end_channel(s);
            before_channel = s.where;
            s.where = in_channel;
            channel.clear();
            chan_kind = c == 'm' ? 0 : 1;
            return op_done;
        case 'b':
        case 'p':
            mailboxparse[0] = mailboxparse[1];
            mailboxparse[1] = c == 'b' ? mp_bang : mp_percent;
            return op_done;
        case 'x':
            mailboxparse[0] = mailboxparse[1] = mp_none;
            return op_done;
        case 'o':
        case 'n':
        case 'q':
            mailboxinterpret[0] = mailboxinterpret[1];
            mailboxinterpret[1] = mailboxinterpret[2];
            mailboxinterpret[2] = c == 'o' ? mi_avpl : c == 'n' ? mi_pn : mi_database;
            return op_done;
        case 'y':
            mailboxinterpret[0] = mailboxinterpret[1] = mailboxinterpret[2] = mi_none;
            return op_done;
        case 'c':
            must_clear = true;
            return op_done;
        case 'd': s.add(str(inputdomain)); return op_done;
        case 'h': s.add(str(inputhost)); return op_done;
        case 'l': s.add(str(inputliteral)); return op_done;
        case 'u': s.add(mbox); return op_done;
        case 'k':
            if (st->personal_name.length <= 0) return fail_with(s, " [Failed; no personal name]");
            s.add(str(&st->personal_name));
            return op_done;
        case '(': {
            if (!st->comment || st->comment->length <= 0)
                return fail_with(s, " [Failed; no comment string]");
            std::string cm = str(st->comment);
            if (cm.size() > 2 && cm.front() == '(' && cm.back() == ')')
                cm = cm.substr(1, cm.size() - 2);
            s.add(cm);
            return op_done;
        }
        case 'w': {
            vstring u;
            u.length = 0;
            catuniquestring(&u);
            s.add(str(&u));
            return op_done;
        }
        case 'e':
            if (!flush(s)) return op_fail;
            psencode = n >= 0 && n <= 3 ? n : 1;
            return op_done;
        case 'i':
            if (!flush(s)) return op_fail;
            psencode = 0;
            return op_done;
        case '^':
            if (n < 0) return op_want_char;
            return set_precedence(s, n) ? op_done : op_fail;
        case 'f': return fail_with(s, " [Failure forced with $F]");
        case 'g': return st->backward ? op_done : fail_with(s, " [Failed; $G and not backward]");
        case 'j': return st->backward ? fail_with(s, " [Failed; $J and backward]") : op_done;
        case 'v': return st->envelope ? op_done : fail_with(s, " [Failed; $V and not envelope]");
        case 'z': return st->envelope ? fail_with(s, " [Failed; $Z and envelope]") : op_done;
        case 's': return op_done;
        case '&':
        case '!':
        case '*':
        case '#':
            if (n < 0) return op_want_char;
            return element(s, c, n) ? op_done : op_fail;
        case '+':
        case '-': {
            const int32_t bit = s.where == in_mapping ? 2 : s.where == in_user ? 4 : 1;
            if (c == '+') s.quoting |= bit;
            else s.quoting &= ~bit;
            return op_done;
        }
        case '<': stem = st->unknown_stem; return op_done;
        case '>': stem = 0; return op_done;
        case '"':
            if (mbox.find('@') != std::string::npos &&
                !(mbox.size() >= 2 && mbox.front() == '"' && mbox.back() == '"')) {
                std::string q = "\"";
                for (char ch : mbox) {
                    if (ch == '"') q += '"';
                    q += ch;
                }
                q += '"';
                mbox = q.substr(0, X400_TEXT_MAX);
            }
            return op_done;
        default:
            s.add(original);
            return op_done;
        }
    }

    bool set_precedence(scanner &s, int32_t n) {
        if (n != precedence && !flush(s)) return false;
        precedence = n;
        return true;
    }

    bool op_char(scanner &s, char c, int32_t, char arg) {
        if (arg < '0' || arg > '9') {
            s.fail = std::string(" [Failed; bad argument to $") + c + "]";
            return false;
        }
        if (c == '^') return set_precedence(s, arg - '0');
        return element(s, c, arg - '0');
    }

    bool flag(scanner &s, bool on, char arg) {
        const char a = static_cast<char>(::lower_case(static_cast<unsigned char>(arg)));
        if (a >= '0' && a <= '9') {
            if (on) flags |= 1u << (a - '0');
            else flags &= ~(1u << (a - '0'));
            return true;
        }
        switch (a) {
        case 'd': nodup = !on; return true;
        case 'o':
            if (!flush(s)) return false;
            defaults = on;
            return true;
        case 'p':
            if (on) pn_mode |= 1;
            else pn_mode &= ~1;
            return true;
        case 'r': rhs_order = on; return true;
        default:
            s.fail = on ? " [Failed; bogus flag in $[]" : " [Failed; bogus flag in $]]";
            return false;
        }
    }

    void dump(const char *title, const ORattrvalue *l) {
        if (!st->debug || !l) return;
        trace("%s\n", title);
        x400_dump_avpl(os_output_file(), l, st->keyfirst, st->keylast, st->keytable);
    }

    // End of a template that ran through: the checks, the last flush, then the lists and the
    // settings go to the state.
    bool finish(scanner &s, vstring *mbox_out) {
        end_channel(s);
        if (chan_status == failpending || chan_status == failed) {
            s.fail = " [Rewrite failed due to channel mismatch]\n";
            return false;
        }
        if (!flush(s)) return false;
        dump("Adding AVPs:", main);
        dump("Adding default AVPs:", def);
        if (must_clear) {
            if (st->listp) x400_disp_avpl(&st->listp->link);
            else x400_disp_avpl(st->avpl);
            x400_disp_avpl(&st->default_avpl);
        }
        int32_t count = 0;
        ORattrvalue **tail = orve::x400_tail(st->avpl, &count);
        *tail = main;
        main = nullptr;
        tail = orve::x400_tail(&st->default_avpl, &count);
        *tail = def;
        def = nullptr;
        st->mailboxparse[0] = mailboxparse[0];
        st->mailboxparse[1] = mailboxparse[1];
        for (int i = 0; i < 3; ++i) st->mailboxinterpret[i] = mailboxinterpret[i];
        st->precedence = precedence;
        st->activeunknown_stem = stem;
        st->psencode = psencode;
        st->quoteaddition = s.quoting & 1;
        if (st->flags) *st->flags = flags;
        st->nodup = nodup;
        st->pn_mode = pn_mode;
        st->rhs_order = rhs_order;
        st->defaults = defaults;
        if (!newtag.empty()) set(&st->tag, newtag);
        if (mbox_out) set(mbox_out, mbox);
        return true;
    }
};

std::string wild_host(const vstring *host) {
    std::string out;
    const std::string h = str(host);
    if (h.empty()) return out;
    out = "*";
    for (char c : h)
        if (c == '.') out += ".*";
    return out;
}

bool run_822_template(const std::string &tmpl, const vstring *inputhost,
                      const vstring *inputdomain, const vstring *inputliteral, vstring *mbox,
                      x400_822_state *st) {
    step822 step(st);
    step.inputhost = inputhost;
    step.inputdomain = inputdomain;
    step.inputliteral = inputliteral;
    step.mbox = str(mbox);
    scanner s;
    s.tmpl = tmpl;
    s.debug = st->debug;
    s.backward = st->backward;
    s.envelope = st->envelope;
    s.mapping = st->x400_find_and_apply_mapping;
    s.main_text = &step.addition;
    s.tag_text = &step.newtag;
    s.channel_text = &step.channel;
    s.quoting = st->quoteaddition & 1;
    if (st->debug) trace("  Template \"%s\"\n", tmpl.c_str());
    const bool ok = scan_template(s, step) && step.finish(s, mbox);
    if (st->debug) {
        if (ok) {
            trace_more("  [OK]\n");
        } else {
            trace_more(s.fail);
            if (s.fail.empty() || s.fail.back() != '\n') trace_more("\n");
        }
    }
    return ok;
}

} // namespace

bool rewrite_domain(const vstring *inputhost, const vstring *inputdomain,
                    const vstring *inputliteral, vstring *mbox, wildactions wildaction,
                    x400_822_state *state) {
    const std::string tag = str(&state->tag);
    auto run = [&](const std::string &tmpl, int32_t) {
        return run_822_template(tmpl, inputhost, inputdomain, inputliteral, mbox, state);
    };
    if (wildaction != nowild) {
        std::string key = tag + wild_host(inputhost);
        if (wildaction == hostwilddomain) key += str(inputdomain);
        if (for_each_template(state->conversion_database, key, state->debug, run)) return true;
    }
    return for_each_template(state->conversion_database, tag + str(inputdomain), state->debug,
                             run);
}

// ---------------------------------------------------------------------------------------------
// X.400 to RFC 822

namespace {

struct builder {
    addressparts part[X400_SLOTS] = {};
    std::string text[X400_SLOTS];
};

struct step400 {
    x400_from_state *st;
    std::string mbox;
    builder local, fresh;
    std::string newtag;
    int32_t slot;
    bool stripquotes, prepend, quoteequals, nodup, rhs_order;
    int32_t pn_mode, psdecode;
    x400_avplinterpret interp[2];
    x400_misc_flags flags;

    explicit step400(x400_from_state *s)
        : st(s), slot(s->addressplace), stripquotes(s->stripquotes), prepend(s->prepend),
          quoteequals(s->quoteequals), nodup(s->nodup), rhs_order(s->rhs_order),
          pn_mode(s->pn_mode), psdecode(s->psdecode), flags(s->flags ? *s->flags : 0) {
        for (int i = 0; i < X400_SLOTS; ++i) {
            local.part[i] = s->addressstuff[i].part;
            local.text[i] = str(&s->addressstuff[i].content);
        }
        interp[0] = s->avplinterpret_[0];
        interp[1] = s->avplinterpret_[1];
    }

    static op_result fail_with(scanner &s, const char *text) {
        s.fail = text;
        return op_fail;
    }

    bool flush(scanner &s) {
        for (int i = 0; i < X400_SLOTS; ++i) {
            if (fresh.part[i] != unknown_) local.part[i] = fresh.part[i];
            std::string t = fresh.text[i];
            fresh.part[i] = unknown_;
            fresh.text[i].clear();
            if (local.part[i] == unknown_ || t.empty()) continue;
            if (stripquotes && t.size() > 2 && t.front() == '"' && t.back() == '"')
                t = t.substr(1, t.size() - 2);
            if (quoteequals) {
                std::string q;
                for (char c : t) {
                    if (c == '/' || c == '$' || c == '=') q += '$';
                    q += c;
                }
                t = q;
            }
            if (psdecode & 3) {
                vstring src, dst;
                set(&src, t);
                dst.length = 0;
                bool ok;
                if (psdecode & 1) {
                    ok = x400_printablestring_to_ascii(&dst, &src);
                    if (!ok) s.fail = " [printablestring to ASCII conversion failed on " + t + "]";
                } else {
                    ok = x400_ascii_to_teletexstring(&dst, &src, 1);
                    if (!ok) s.fail = " [teletexstring to ASCII conversion failed on " + t + "]";
                }
                if (!ok) return false;
                t = str(&dst);
            }
            std::string &into = local.text[i];
            into = prepend ? t + into : into + t;
            if (into.size() > static_cast<size_t>(X400_TEXT_MAX)) into.resize(X400_TEXT_MAX);
        }
        return true;
    }

    void point(scanner &s) { s.main_text = &fresh.text[slot]; }

    // A kind letter first merges what was written so far: text written to a slot before it
    // had any kind is dropped.
    op_result kind(scanner &s, addressparts p) {
        if (!flush(s)) return op_fail;
        fresh.part[slot] = p;
        point(s);
        return op_done;
    }

    template <class T> op_result change(scanner &s, T &setting, T value) {
        if (setting == value) return op_done;
        if (!flush(s)) return op_fail;
        setting = value;
        return op_done;
    }

    bool numbered(scanner &s, char c, int32_t n) {
        switch (c) {
        case '&':
            if (n < 0 || n > 9) {
                s.fail = " [Illegal argument for $&]";
                return false;
            }
            slot = n;
            point(s);
            return true;
        case '*': {
            const ORattrvalue *a = st->avplbegin;
            for (int32_t i = 0; a && i < n; ++i) a = a->link;
            if (!a) {
                s.fail = " [$* element missing]";
                return false;
            }
            s.add(str(&a->attrval));
            return true;
        }
        default: { // '.'
            if (n > st->dotelements) {
                s.fail = " [$. element missing]";
                return false;
            }
            const std::string d = str(&st->dotstring);
            const int32_t at = st->dotindices[n], len = st->dotlengths[n];
            if (at >= 0 && len >= 0 && static_cast<size_t>(at + len) <= d.size())
                s.add(std::string_view(d).substr(static_cast<size_t>(at), static_cast<size_t>(len)));
            return true;
        }
        }
    }

    op_result op(scanner &s, char c, char original, int32_t n) {
        switch (c) {
        case 'a': s.where = in_main; return op_done;
        case 't': s.where = in_tag; return op_done;
        case 'k': return kind(s, organizationname);
        case 'x': return kind(s, fullname);
        case 'w': return kind(s, wholething);
        case 'r': return kind(s, sourceroute_);
        case 'b': return kind(s, bangroute);
        case 'm': return kind(s, mailbox);
        case 'p': return kind(s, percentroute);
        case 'h': return kind(s, hostdomain);
        case '(': return kind(s, commentname);
        case '<': return kind(s, reavpl);
        case '&':
        case '*':
        case '.':
            if (n < 0) return op_want_char;
            return numbered(s, c, n) ? op_done : op_fail;
        case 'c':
            local = builder{};
            fresh = builder{};
            point(s);
            return op_done;
        case 'd':
        case 'i': {
            const int32_t bit = 1 << ((n >= 1 && n <= 8 ? n : 1) - 1);
            return change(s, psdecode, c == 'd' ? (psdecode | bit) : (psdecode & ~bit));
        }
        case 'q': return change(s, stripquotes, true);
        case 'l': return change(s, stripquotes, false);
        case '=': return change(s, quoteequals, true);
        case '!': return change(s, quoteequals, false);
        case '-': return change(s, prepend, true);
        case '+': return change(s, prepend, false);
        case 'u': s.add(mbox); return op_done;
        case 'e': {
            vstring u;
            u.length = 0;
            catuniquestring(&u);
            s.add(str(&u));
            return op_done;
        }
        case 'o':
        case 'n':
            interp[0] = interp[1];
            interp[1] = c == 'o' ? ai_avpl : ai_pn;
            return op_done;
        case 'y': interp[0] = interp[1] = ai_none; return op_done;
        case 'f': return fail_with(s, " [$F forced failure]");
        case 'g': return st->backward ? op_done : fail_with(s, " [$G forced failure; not backward]");
        case 'j': return st->backward ? fail_with(s, " [$J forced failure; backward set]") : op_done;
        case 'v': return st->envelope ? op_done : fail_with(s, " [$V forced failure; not envelope]");
        case 'z': return st->envelope ? fail_with(s, " [$V forced failure; envelope set]") : op_done;
        case 's': return op_done;
        default: s.add(original); return op_done;
        }
    }

    bool op_char(scanner &s, char c, int32_t, char arg) {
        if (arg < '0' || arg > '9') {
            s.fail = std::string(" [Illegal argument for $") + c + "]";
            return false;
        }
        return numbered(s, c, arg - '0');
    }

    bool flag(scanner &s, bool on, char arg) {
        const char a = static_cast<char>(::lower_case(static_cast<unsigned char>(arg)));
        if (a >= '0' && a <= '9') {
            if (on) flags |= 1u << (a - '0');
            else flags &= ~(1u << (a - '0'));
            return true;
        }
        switch (a) {
        case 'd': nodup = !on; return true;
        case 'i':
        case 'p': {
            const int32_t bit = a == 'p' ? 1 : 2;
            if (on) pn_mode |= bit;
            else pn_mode &= ~bit;
            return true;
        }
        case 'r': rhs_order = on; return true;
        default:
            s.fail = on ? " [Illegal argument for $[]" : " [Illegal argument for $]]";
            return false;
        }
    }

    bool finish(scanner &s) {
        if (!flush(s)) return false;
        for (int i = 0; i < X400_SLOTS; ++i) {
            st->addressstuff[i].part = local.part[i];
            set(&st->addressstuff[i].content, local.text[i]);
        }
        if (!newtag.empty()) set(&st->tag, newtag);
        st->psdecode = psdecode;
        st->stripquotes = stripquotes;
        st->prepend = prepend;
        st->quoteequals = quoteequals;
        st->addressplace = slot;
        st->avplinterpret_[0] = interp[0];
        st->avplinterpret_[1] = interp[1];
        if (st->flags) *st->flags = flags;
        st->nodup = nodup;
        st->pn_mode = pn_mode;
        st->rhs_order = rhs_order;
        return true;
    }
};

} // namespace

bool rewrite_avpl(const vstring *pattern, const vstring *mbox, x400_from_state *state) {
    const std::string key = str(&state->tag) + str(pattern);
    int32_t tries = 0;
    const bool ok = for_each_template(
        state->conversion_database, key, state->debug,
        [&](const std::string &tmpl, int32_t) {
            step400 step(state);
            step.mbox = str(mbox);
            scanner s;
            s.tmpl = tmpl;
            s.debug = state->debug;
            s.backward = state->backward;
            s.envelope = state->envelope;
            s.mapping = state->x400_find_and_apply_mapping;
            s.tag_text = &step.newtag;
            step.point(s);
            if (state->debug) trace("  Template \"%s\"", tmpl.c_str());
            const bool done = scan_template(s, step) && step.finish(s);
            if (state->debug) trace_more(done ? " [OK]\n" : s.fail + " [retry]\n");
            return done;
        },
        &tries);
    if (!ok && tries >= X400_RULE_TRIES && state->debug) trace_more(" [max retries - failed]\n");
    return ok;
}
