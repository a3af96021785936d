/* postscript.cpp - an O/R address as PostScript text for printing.
 *
 * Each node with a key becomes a string and a test for a SHOW_name procedure of the caller's
 * prologue; without one, the label is shown in Courier and the value after it in Courier-Bold.
 * Strings are written with "(", ")" and "\" escaped and control bytes as octal escapes, and a
 * line that would pass 255 characters is continued after a "\" line end inside the string,
 * which PostScript ignores, so values of any content arrive whole.
 */
#include "x400/addrinfo.h"

#include "core/numbers.h"
#include "core/vstring.h"

#include <string>
#include <string_view>
#include <vector>

namespace {

// Longest line handed to write_line, before its line feed.
constexpr size_t PS_LINE_MAX = 255;

struct ps_out {
    void *context;
    x400_ps_line_writer write_line;
    rp_replyval last = RP_OK;

    bool emit(std::string_view text) {
        vstring line;
        orve::cs_set(&line, text.data(), static_cast<int32_t>(text.size()));
        catchar(&line, '\n');
        last = write_line(context, &line);
        return (last & 0xff) < 128;
    }

    // prefix, the escaped string pieces, suffix: broken inside the string where needed.
    bool emit_string(std::string line, const std::vector<std::string> &pieces,
                     std::string_view suffix) {
        for (const std::string &p : pieces) {
            if (line.size() + p.size() + 1 > PS_LINE_MAX) {
                if (!emit(line + "\\")) return false;
                line.clear();
            }
            line += p;
        }
        if (line.size() + suffix.size() > PS_LINE_MAX) {
            if (!emit(line + "\\")) return false;
            line.clear();
        }
        line += suffix;
        return emit(line);
    }
};

std::vector<std::string> escaped(std::string_view s) {
    std::vector<std::string> out;
    out.reserve(s.size());
    for (char ch : s) {
        const unsigned char c = static_cast<unsigned char>(ch);
        if (c == '(' || c == ')' || c == '\\') {
            out.push_back(std::string{'\\', ch});
        } else if (c < 32 || c == 127) {
            out.push_back(std::string{'\\', static_cast<char>('0' + (c >> 6)),
                                      static_cast<char>('0' + ((c >> 3) & 7)),
                                      static_cast<char>('0' + (c & 7))});
        } else {
            out.push_back(std::string(1, ch));
        }
    }
    return out;
}

std::string number(double v) {
    vstring s;
    s.length = 0;
    catreal(&s, &v, 6, 3, 6);
    return std::string(s.body, static_cast<size_t>(s.length));
}

std::string_view key_name(const ORkeyname *e) {
    const int32_t n = e->length < 0 ? 0 : (e->length > X400_KEYNAME_MAX ? X400_KEYNAME_MAX
                                                                       : e->length);
    return std::string_view(e->body, static_cast<size_t>(n));
}

} // namespace

rp_replyval x400_avpl_to_ps(ORattrvalue *avpl, int32_t keyfirst1, int32_t keylast1,
                            const ORkeyname *keytable1, int32_t keyfirst2, int32_t keylast2,
                            const ORkeyname *keytable2, int32_t unknown_stem, int32_t l1,
                            int32_t u1, const headervstring *keystrings, const double *size,
                            const double *spacing, const double *x, double *y, void *icontext1,
                            x400_ps_line_writer write_line) {
    if (x400_avpl_length(avpl, X400_MAX_AVPL_NODES) > X400_MAX_AVPL_NODES) return X400_PS_REFUSED;
    x400_avpl_key_decode(avpl, keyfirst1, keylast1, keytable1, unknown_stem);
    x400_sort_avpl(avpl, true);
    ps_out out{icontext1, write_line};
    const std::string sz = number(*size);
    if (!out.emit("/Courier findfont " + sz + " scalefont")) return out.last;
    if (!out.emit("/Courier-Bold findfont " + sz + " scalefont")) return out.last;
    for (const ORattrvalue *n = avpl; n; n = n->link) {
        const int32_t key = n->keycode % X400_KEY_UNIT;
        if (key == 0) continue;
        const ORkeyname *e = orve::x400_key_entry(key, keyfirst2, keylast2, keytable2);
        if (e == nullptr) continue;
        const std::string name(key_name(e));
        std::string_view label = name;
        if (keystrings && key >= l1 && key <= u1) {
            const headervstring &h = keystrings[key - l1];
            const int32_t hl = h.length < 0 ? 0 : (h.length > HE_LABEL_CAPACITY ? HE_LABEL_CAPACITY
                                                                               : h.length);
            label = std::string_view(h.body, static_cast<size_t>(hl));
        }
        const std::string_view value(n->attrval.body, static_cast<size_t>(orve::cs_len(&n->attrval)));
        if (!out.emit_string("(", escaped(value), ")")) return out.last;
        if (!out.emit("/SHOW_" + name + " where")) return out.last;
        if (!out.emit("{pop SHOW_" + name + "}")) return out.last;
        const std::string at = "{3 1 roll exch dup setfont " + number(*x) + " " + number(*y) +
                               " " + " moveto (";
        *y -= *size * *spacing;
        if (!out.emit_string(at, escaped(label), " ) show exch dup setfont 3 -1 roll show} ifelse"))
            return out.last;
    }
    out.emit("pop pop");
    return out.last;
}
