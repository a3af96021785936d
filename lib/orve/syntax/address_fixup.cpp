/* address_fixup.cpp - repair of malformed address lists, Grey Book domain order, dequoting.
 *
 * ap_fixup_parse(bst, bstl, defaults, localhostlocal, localhostremote, local_fixup): the
 * strict parse; then the text in angle brackets; then a scan that splits the text into
 * elements and repairs each one (callback first, then a fixed chain of heuristics, each
 * followed by a strict parse). Returns a new list owning its text pools, or nil.
 * Callback codes: AP_FIXUP_ORIGINAL .. AP_FIXUP_LIST_LOOP; any other drops the element. A
 * callback asks to be called again at most AP_FIXUP_CALLS_MAX times per element.
 * grey_convert_*: domains reversed in place (a.b.c becomes c.b.a), dotted elements split first.
 * ap_dequote_vstring: RFC 822 quotes removed.
 *
 * Limits: an element ends at AP_ELEMENT_MAX characters; heuristics that grow a text stay
 * within a bigvstring (1024). Elements that fail every repair are dropped silently.
 * Each element's comments travel as the overflow chain of every parse of it, so they attach
 * to the element's address.
 * Speed: a strict parse that is bound to fail is left out while tracing is off (a text with
 * neither an at-sign nor a colon, or one that begins with what made the input's own parse
 * fail); the results are the same, and with tracing on every parse is made and traced. A
 * thread keeps its last repair's working texts for the next (an input text over 4 KB is let
 * go). Trap: the kept texts are per thread, so a callback that repairs another list inside a
 * repair gets a set of its own.
 */
#include "syntax/address.h"

#include "core/blanks.h"
#include "core/lists.h"
#include "os/trace.h"
#include "core/vstring.h"

#include <algorithm>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace {

constexpr int32_t AP_ELEMENT_MAX = 1020;
constexpr int32_t AP_FIXUP_CALLS_MAX = 100;
constexpr int32_t BIGMAX = bigvstring::capacity;
// A dot is removed from a text that ends in one only after this many characters.
constexpr size_t TRAILING_DOT_MIN = 3;

constexpr int32_t AP_TRACE_FIXUP = 1;
constexpr int32_t AP_TRACE_PARSE = 1; // the strict parse traces its calls from here
constexpr int32_t AP_TRACE_FIXUP_TEXT = 2;
constexpr int32_t AP_TRACE_ELEMENT = 3;
constexpr int32_t AP_TRACE_WORKING = 4;
constexpr int32_t AP_TRACE_FLAGS = 6;

// The texts one repair works in. A thread keeps the set of its last repair, so that their
// storage serves the next one; a repair started from a callback inside another takes a set
// of its own.
struct repair_texts {
    std::string all, intbuf, work, tried, scanned, saved, body;
};
thread_local std::unique_ptr<repair_texts> spare_texts;
constexpr size_t KEPT_INPUT_MAX = 4096;

struct texts_lease {
    std::unique_ptr<repair_texts> held = std::move(spare_texts);
    texts_lease() {
        if (!held) held = std::make_unique<repair_texts>();
        held->intbuf.clear();
    }
    ~texts_lease() {
        // An input text far beyond one element is not kept for the thread's next repair.
        if (held->all.capacity() > KEPT_INPUT_MAX) std::string().swap(held->all);
        spare_texts = std::move(held);
    }
    texts_lease(const texts_lease &) = delete;
    texts_lease &operator=(const texts_lease &) = delete;
};

struct repair_state {
    explicit repair_state(repair_texts &x)
        : intbuf(x.intbuf), work(x.work), tried(x.tried), scanned(x.scanned), saved(x.saved),
          body(x.body) {}
    int32_t local_fixup_defaults = 0;
    const vstring *localhostlocal = nullptr;
    const vstring *localhostremote = nullptr;
    ap_local_fixup_routine local_fixup = nullptr;
    ap_address_list *result = nullptr;
    ap_address_list *resultlast = nullptr;
    std::string &intbuf;
    bigvstringl *intcom = nullptr;
    // The start of the input that made its strict parse fail: a text that begins so fails too.
    std::string_view failed_start;
    // Working texts of process_address.
    std::string &work, &tried, &scanned, &saved, &body;
};

// Flags of one element text, found by a scan that respects quotes, literals and escapes.
struct text_flags {
    int32_t atsigns = 0;
    size_t bracket = std::string::npos; // the first "<" outside quotes
    bool quote = false;
    bool decnet2 = false;
    bool percent = false;
    bool bang = false;
};

// Characters that set no flag and change no state of the flag scan, other than ending a
// pair of colons in the open; runs of them are passed over whole.
struct flag_plain_table {
    bool of[256];
};
constexpr flag_plain_table make_flag_plain() {
    flag_plain_table t{};
    for (int c = 0; c < 256; ++c) t.of[c] = true;
    for (unsigned char c : std::string_view("\\%!\"[]<@:")) t.of[c] = false;
    return t;
}
constexpr flag_plain_table FLAG_PLAIN = make_flag_plain();

text_flags scan_flags(const std::string &t) {
    text_flags f;
    bool inq = false, lit = false, esc = false, colon = false;
    for (size_t i = 0; i < t.size(); ++i) {
        char c = t[i];
        if (!esc && FLAG_PLAIN.of[static_cast<unsigned char>(c)]) {
            while (i + 1 < t.size() && FLAG_PLAIN.of[static_cast<unsigned char>(t[i + 1])]) ++i;
            if (!inq && !lit) colon = false;
            continue;
        }
        if (esc) {
            esc = false;
            continue;
        }
        if (c == '\\') {
            esc = true;
            colon = false;
            continue;
        }
        if (c == '%') f.percent = true;
        if (c == '!') f.bang = true;
        if (inq) {
            if (c == '"') inq = false;
            continue;
        }
        if (lit) {
            if (c == ']') lit = false;
            continue;
        }
        bool was_colon = colon;
        colon = false;
        switch (c) {
        case '"': inq = true; f.quote = true; break;
        case '[': lit = true; break;
        case '<':
            if (f.bracket == std::string::npos) f.bracket = i;
            break;
        case '@': ++f.atsigns; break;
        case ':':
            if (was_colon) f.decnet2 = true;
            colon = true;
            break;
        default: break;
        }
    }
    return f;
}

void append_result(repair_state &st, ap_address_list *l) {
    if (l == nullptr) return;
    if (st.resultlast)
        st.resultlast->next = l;
    else
        st.result = l;
    while (l->next) l = l->next;
    st.resultlast = l;
}

// Strict parse of `text` followed by the comment chain.
ap_address_list *parse_text(const std::string &text, const bigvstringl *comment) {
    bigvstring head;
    size_t first = text.size() < static_cast<size_t>(BIGMAX) ? text.size() : BIGMAX;
    orve::cs_set(&head, text.data(), static_cast<int32_t>(first));
    if (first == text.size()) return ap_parse(&head, comment);
    // Longer texts continue in temporary nodes ahead of the comment chain.
    bigvstringl *chain = nullptr, *last = nullptr;
    for (size_t at = first; at < text.size(); at += BIGMAX) {
        bigvstringl *n = orve::new_clear_bigvstringl();
        size_t k = std::min(text.size() - at, static_cast<size_t>(BIGMAX));
        orve::cs_set(&n->val, text.data() + at, static_cast<int32_t>(k));
        if (last)
            last->link = n;
        else
            chain = n;
        last = n;
    }
    last->link = const_cast<bigvstringl *>(comment);
    ap_address_list *r = ap_parse(&head, chain);
    last->link = nullptr;
    dispose_bigvstringl_list(&chain);
    return r;
}

// The address part of a text: after the first "<", or all of it.
size_t address_start(const text_flags &f) {
    return f.bracket == std::string::npos ? 0 : f.bracket + 1;
}

bool address_part_quoted(const std::string &t, size_t from) {
    return t.find('"', from) != std::string::npos;
}

bool any_nonatom(std::string_view s) {
    for (unsigned char c : s)
        if (!ap_isatomchar(c)) return true;
    return false;
}

void trim_right(std::string &t) {
    while (!t.empty() && (t.back() == ' ' || t.back() == '\t')) t.pop_back();
}

// The word AT between two words becomes an at-sign; words in front make a display name.
// The first AT that has a word on each side is taken; the text ends after the word behind it.
bool at_word_repair(std::string &t) {
    constexpr size_t none = std::string::npos;
    size_t prev_begin = 0;      // the word before the current one
    size_t at = none;           // an AT word after the first word, waiting for a word behind it
    size_t at_local = 0;        // the word in front of that AT
    size_t words = 0;
    for (size_t i = 0; i < t.size();) {
        while (i < t.size() && (t[i] == ' ' || t[i] == '\t')) ++i;
        if (i >= t.size()) break;
        size_t b = i;
        while (i < t.size() && t[i] != ' ' && t[i] != '\t') ++i;
        if (at != none) {
            bool named = words >= 3; // words in front of the local word
            t.resize(i);
            t[at] = '@';
            t[at + 1] = ' ';
            if (named) {
                // The blank before the local word opens the angle address.
                t[at_local - 1] = '<';
                t += '>';
            }
            return true;
        }
        if (words >= 1 && i - b == 2 && (t[b] | 0x20) == 'a' && (t[b + 1] | 0x20) == 't') {
            at = b;
            at_local = prev_begin;
        }
        prev_begin = b;
        ++words;
    }
    return false;
}

// Whether the strict parse of `t` (with any comment chain) is bound to fail, found without it:
// every address holds an at-sign or a colon, and a text that begins as a failed one fails.
bool cannot_parse(const repair_state &st, const std::string &t) {
    if (std::none_of(t.begin(), t.end(), [](char c) { return c == '@' || c == ':'; })) return true;
    const std::string_view &f = st.failed_start;
    return !f.empty() && t.size() >= f.size() && std::memcmp(t.data(), f.data(), f.size()) == 0;
}

void trace_working(const std::string &t, const bigvstringl *comment) {
    if (ap_debug >= AP_TRACE_WORKING)
        debug_write_line("      Working on: \"%.*s\" 0x%08lx\n", static_cast<int>(t.size()),
                         t.data(), static_cast<unsigned long>(reinterpret_cast<uintptr_t>(comment)));
}

ap_address_list *process_address(repair_state &st, std::string_view text,
                                 const bigvstringl *comment) {
    if (ap_debug >= AP_TRACE_ELEMENT) debug_write_line("    process_address called.\n");
    ap_address_list *r = nullptr;
    std::string &t = st.work;
    t.assign(text);
    std::string &tried = st.tried; // a text that failed once fails again: it is not parsed twice
    tried.clear();
    auto attempt = [&]() {
        if (!tried.empty() && t == tried) return false;
        trace_working(t, comment);
        // The shortcut is taken only when the parse would write no trace lines of its own.
        r = ap_debug < AP_TRACE_PARSE && cannot_parse(st, t) ? nullptr : parse_text(t, comment);
        tried = t;
        return r != nullptr;
    };
    trim_right(t);
    if (t.empty()) return nullptr;
    if (attempt()) return r;

    // The flags of the text as last scanned; a step that leaves the text as it was keeps them.
    text_flags f = scan_flags(t);
    std::string &scanned = st.scanned;
    scanned = t;
    auto rescan = [&]() {
        if (t == scanned) return;
        f = scan_flags(t);
        scanned = t;
    };
    // 2: "user AT host".
    if (f.bracket == std::string::npos && f.atsigns == 0) at_word_repair(t);
    // 3: DECnet node::user, quoted up to the first at-sign.
    rescan();
    if (f.decnet2 && !f.quote && t.size() + 2 <= static_cast<size_t>(BIGMAX)) {
        size_t from = 0;
        size_t at = t.find('@');
        if (f.bracket != std::string::npos && (at == std::string::npos || f.bracket < at))
            from = f.bracket + 1;
        size_t to = at == std::string::npos ? t.size() : at;
        while (to > from && (t[to - 1] == ' ' || t[to - 1] == '\t')) --to; // blanks stay outside
        t.insert(to, 1, '"');
        t.insert(from, 1, '"');
    }
    if (attempt()) return r;
    // 4: several at-signs, or a local part that needs quotes.
    rescan();
    size_t from = address_start(f);
    size_t end = t.size();
    if (f.bracket != std::string::npos) {
        size_t gt = t.find('>', from);
        if (gt != std::string::npos) end = gt;
    }
    size_t last_at = t.rfind('@', end == 0 ? 0 : end - 1);
    bool at_inside = last_at != std::string::npos && last_at > from && last_at < end;
    if (!address_part_quoted(t, from) && !f.bang && !f.percent && at_inside) {
        int32_t ats = 0;
        for (size_t i = from; i < end; ++i) ats += t[i] == '@';
        if (ats >= 2) {
            std::string &saved = st.saved;
            saved = t;
            for (size_t i = from; i < last_at; ++i)
                if (t[i] == '@') t[i] = '%';
            if (attempt()) return r;
            t = saved;
        } else if (ats == 1 && t.size() + 2 <= static_cast<size_t>(BIGMAX)) {
            size_t lb = from;
            while (lb < last_at && (t[lb] == ' ' || t[lb] == '\t')) ++lb;
            size_t le = last_at;
            while (le > lb && (t[le - 1] == ' ' || t[le - 1] == '\t')) --le;
            if (le > lb && any_nonatom(std::string_view(t).substr(lb, le - lb))) {
                std::string &saved = st.saved;
                saved = t;
                t.insert(le, 1, '"');
                t.insert(lb, 1, '"');
                if (attempt()) return r;
                t = saved;
            }
        }
    }
    // 5: a local host for a text without a domain.
    rescan();
    const vstring *lh = (f.bang || f.percent) ? st.localhostremote : st.localhostlocal;
    if (ap_debug >= AP_TRACE_FLAGS) {
        debug_write_line("    intbang: %s\n", f.bang ? " TRUE" : "FALSE");
        debug_write_line("    intpercent: %s\n", f.percent ? " TRUE" : "FALSE");
        for (const vstring *h : {st.localhostlocal, st.localhostremote})
            if (h) debug_write_line("    %d %.*s\n", h->length, orve::cs_len(h), h->body);
    }
    int32_t lhlen = lh ? orve::cs_len(lh) : 0;
    if (lhlen > 0 && t.size() + static_cast<size_t>(lhlen) + 1 <= static_cast<size_t>(BIGMAX)) {
        bool closing = !t.empty() && t.back() == '>';
        std::string &body = st.body;
        body.assign(t, 0, closing ? t.size() - 1 : t.size());
        bool ends_at = !body.empty() && body.back() == '@';
        size_t only_at = body.find('@');
        bool lone_route = f.atsigns == 1 && only_at != std::string::npos && only_at > 0 &&
                          body[only_at - 1] == '<' &&
                          std::count(body.begin(), body.end(), ':') == 1;
        if (f.atsigns == 0 || ends_at || lone_route) {
            if (!ends_at) body += '@';
            body.append(lh->body, static_cast<size_t>(lhlen));
            if (closing) body += '>';
            t = body;
            if (attempt()) return r;
        }
    }
    // 6: a trailing dot.
    {
        bool closing = !t.empty() && t.back() == '>';
        size_t dot = closing ? t.size() - 2 : t.size() - 1;
        if (t.size() > TRAILING_DOT_MIN + (closing ? 1 : 0) && dot < t.size() && t[dot] == '.') {
            t.erase(dot, 1);
            if (attempt()) return r;
        }
    }
    // 7: angle brackets around the text, or quotes around the words in front of them.
    if (t.size() + 2 <= static_cast<size_t>(BIGMAX)) {
        if (t.empty() || t.back() != '>') {
            t.insert(t.begin(), '<');
            t += '>';
            if (attempt()) return r;
        } else {
            size_t lt = t.find('<');
            if (lt != std::string::npos && lt > 0) {
                size_t e = lt;
                while (e > 0 && (t[e - 1] == ' ' || t[e - 1] == '\t')) --e;
                size_t b = 0;
                while (b < e && (t[b] == ' ' || t[b] == '\t')) ++b;
                if (e > b) {
                    t.insert(e, 1, '"');
                    t.insert(b, 1, '"');
                    if (attempt()) return r;
                }
            }
        }
    }
    if (ap_debug >= AP_TRACE_ELEMENT) debug_write_line("    process_address returning.\n");
    return nullptr;
}

// The text of a bigvstring and its overflow chain, into `s`.
void chain_text(std::string &s, const bigvstring *b, const bigvstringl *l) {
    s.assign(b->body, static_cast<size_t>(orve::cs_len(b)));
    for (; l; l = l->link) s.append(l->val.body, static_cast<size_t>(orve::cs_len(&l->val)));
}

// Whether collapsing the white space of `t` changes it: a TAB, a blank at either end, or two
// blanks together.
bool needs_collapse(const std::string &t) {
    if (t.empty()) return false;
    if (t.front() == ' ' || t.back() == ' ') return true;
    for (size_t i = 0; i + 1 < t.size(); ++i)
        if (t[i] == '\t' || (t[i] == ' ' && t[i + 1] == ' ')) return true;
    return t.back() == '\t';
}

// Ends the element gathered so far.
void process_local(repair_state &st) {
    if (st.intcom) {
        orve::cs_catchar(&st.intcom->val, ')');
        bigcompress_blanks(&st.intcom->val, &st.intcom->val);
    }
    if (st.intbuf.find('"') == std::string::npos && needs_collapse(st.intbuf)) {
        bigvstring b;
        orve::cs_set(&b, st.intbuf.data(), static_cast<int32_t>(st.intbuf.size()));
        bigcompress_blanks(&b, &b);
        st.intbuf.assign(b.body, static_cast<size_t>(b.length));
    }
    if (!st.intbuf.empty()) {
        if (ap_debug >= AP_TRACE_ELEMENT)
            debug_write_line("    Processing: %.*s\n", static_cast<int>(st.intbuf.size()),
                             st.intbuf.data());
        bigvstring addrbuf;
        orve::cs_set(&addrbuf, st.intbuf.data(), static_cast<int32_t>(st.intbuf.size()));
        void *context = nullptr;
        for (int32_t calls = 0; calls < AP_FIXUP_CALLS_MAX; ++calls) {
            ap_address_list *list = nullptr;
            bigvstring buf;
            buf.length = 0;
            bigvstringl *bufl = nullptr;
            int32_t code = st.local_fixup ? st.local_fixup(&context, st.local_fixup_defaults,
                                                           &list, &buf, &bufl, &addrbuf, st.intcom)
                                          : AP_FIXUP_ORIGINAL;
            bool again = false;
            switch (code) {
            case AP_FIXUP_ORIGINAL:
                if (ap_debug >= AP_TRACE_FIXUP_TEXT)
                    debug_write_line("    Process original using heuristics.\n");
                append_result(st, process_address(st, st.intbuf, st.intcom));
                break;
            case AP_FIXUP_MODIFIED:
            case AP_FIXUP_MODIFIED_LOOP: {
                if (ap_debug >= AP_TRACE_FIXUP_TEXT)
                    debug_write_line(code == AP_FIXUP_MODIFIED
                                         ? "    Process modified using heuristics.\n"
                                         : "    Process modified using heuristics, looping.\n");
                std::string modified;
                chain_text(modified, &buf, bufl);
                append_result(st, process_address(st, modified, st.intcom));
                again = code == AP_FIXUP_MODIFIED_LOOP;
                break;
            }
            case AP_FIXUP_LIST:
            case AP_FIXUP_LIST_LOOP:
                if (ap_debug >= AP_TRACE_FIXUP_TEXT)
                    debug_write_line(code == AP_FIXUP_LIST
                                         ? "    Add pre-parsed results to result list.\n"
                                         : "    Add pre-parsed results to result list, loop.\n");
                append_result(st, list);
                list = nullptr;
                again = code == AP_FIXUP_LIST_LOOP;
                break;
            default:
                break;
            }
            dispose_bigvstringl_list(&bufl);
            ap_dispose_address_list(list);
            if (!again) break;
        }
    }
    dispose_bigvstringl_cache(&st.intcom);
    st.intbuf.clear();
}

enum class angle_state { none, inside, after };

// Character classes of the element scanner: a character of a class's run only extends the
// text it is in, so a run is copied whole instead of one character at a time.
constexpr uint8_t RUN_OPEN = 1;    // outside quotes, literals and comments, not a blank
constexpr uint8_t RUN_QUOTED = 2;  // inside quotes
constexpr uint8_t RUN_COMMENT = 4; // inside a comment
constexpr uint8_t RUN_OPEN_BLANKS = 8; // outside quotes, literals and comments
struct run_classes {
    uint8_t of[256];
};
constexpr run_classes make_run_classes() {
    run_classes t{};
    for (int c = 0; c < 256; ++c) t.of[c] = RUN_OPEN | RUN_QUOTED | RUN_COMMENT | RUN_OPEN_BLANKS;
    for (unsigned char c : std::string_view("()\\\"[<>@:,;")) t.of[c] &= ~(RUN_OPEN | RUN_OPEN_BLANKS);
    for (unsigned char c : std::string_view(" \t")) t.of[c] &= ~RUN_OPEN;
    for (unsigned char c : std::string_view("\\\"<@>,")) t.of[c] &= ~RUN_QUOTED;
    for (unsigned char c : std::string_view("\\()")) t.of[c] &= ~RUN_COMMENT;
    return t;
}
constexpr run_classes RUNS = make_run_classes();

size_t run_length(std::string_view s, size_t from, uint8_t cls) {
    size_t i = from;
    while (i < s.size() && (RUNS.of[static_cast<unsigned char>(s[i])] & cls) != 0) ++i;
    return i - from;
}

struct scanner {
    repair_state &st;
    int depth = 0; // comment nesting
    bool inquote = false, inliteral = false, escape = false;
    angle_state angle = angle_state::none;
    bool last_blank = false;
    char last_other = 0;
    int32_t atsigns = 0, colons = 0;
    size_t quote_at = 0;
    bool q_lt = false, q_at = false, q_gt = false; // an angle address inside the open quote

    void end_element() {
        process_local(st);
        angle = angle_state::none;
        inquote = inliteral = escape = false;
        last_blank = false;
        last_other = 0;
        atsigns = colons = 0;
        q_lt = q_at = q_gt = false;
    }
    void put(char c) {
        if (st.intbuf.empty() && (c == ' ' || c == '\t')) return;
        st.intbuf += c;
        if (c == ' ' || c == '\t') {
            last_blank = true;
        } else {
            last_blank = false;
            last_other = c;
        }
        if (st.intbuf.size() >= static_cast<size_t>(AP_ELEMENT_MAX)) end_element();
    }
    void comment_char(char c) {
        if (st.intcom == nullptr) st.intcom = orve::new_clear_bigvstringl();
        orve::cs_catchar(&st.intcom->val, c);
    }
    void feed(char c) {
        if (depth > 0) {
            if (escape) {
                escape = false;
                comment_char(c);
                return;
            }
            if (c == '\\') {
                escape = true;
                comment_char(c);
                return;
            }
            if (c == '(') ++depth;
            if (c == ')' && --depth == 0) return;
            comment_char(c);
            return;
        }
        if (escape) {
            escape = false;
            put(c);
            return;
        }
        if (inquote) {
            if (c == '\\') {
                escape = true;
            } else if (c == '"') {
                inquote = false;
            } else if (c == '%' || c == '!') {
                // flags are found again from the text
            } else if (c == '<') {
                q_lt = true;
            } else if (c == '@') {
                q_at = q_lt;
            } else if (c == '>') {
                q_gt = q_at;
            } else if (c == ',' && q_gt && quote_at < st.intbuf.size()) {
                st.intbuf[quote_at] = ' ';
                end_element();
                return;
            }
            put(c);
            return;
        }
        if (inliteral) {
            if (c == '\\') escape = true;
            if (c == ']') inliteral = false;
            put(c);
            return;
        }
        bool word_char = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                         c == '-' || c == '/' || c == '=' || c == '?' || c == '_';
        switch (c) {
        case '(':
            if (st.intcom == nullptr)
                comment_char('(');
            else
                comment_char(' ');
            depth = 1;
            return;
        case '"':
            if (angle == angle_state::after) end_element();
            inquote = true;
            quote_at = st.intbuf.size();
            put(c);
            if (quote_at >= st.intbuf.size()) quote_at = 0; // the element ended at its limit
            q_lt = q_at = q_gt = false;
            return;
        case '[':
            inliteral = true;
            put(c);
            return;
        case '<':
            if (angle == angle_state::after) end_element();
            angle = angle_state::inside;
            put(c);
            return;
        case '>':
            angle = angle_state::after;
            put(c);
            return;
        case '@':
            ++atsigns;
            put(c);
            return;
        case ':':
            ++colons;
            put(c);
            return;
        case '\\':
            escape = true;
            put(c);
            return;
        case ',':
            if (angle == angle_state::inside && atsigns == 0) {
                put(c);
                return;
            }
            end_element();
            return;
        case ';':
            if (angle == angle_state::after && colons == 0) {
                end_element();
                return;
            }
            put(c);
            return;
        default:
            break;
        }
        if (word_char &&
            (angle == angle_state::after || (last_blank && atsigns == 1 && last_other != '.'))) {
            end_element();
        }
        put(c);
    }
    // Feeds a whole text; runs that feed() would only append are appended in one step.
    void feed_all(std::string_view s) {
        size_t i = 0;
        while (i < s.size()) {
            size_t n = 0;
            if (escape || inliteral) {
                // one character at a time
            } else if (depth > 0) {
                n = run_length(s, i, RUN_COMMENT);
                if (n > 0) {
                    if (st.intcom == nullptr) st.intcom = orve::new_clear_bigvstringl();
                    orve::cs_append(&st.intcom->val, s.data() + i, static_cast<int32_t>(n));
                    i += n;
                    continue;
                }
            } else if (uint8_t cls = run_class(); cls != 0) {
                n = run_length(s, i, cls);
                // The element limit is checked by put() at the last character.
                size_t used = st.intbuf.size() + 1;
                size_t room = used < static_cast<size_t>(AP_ELEMENT_MAX) ? AP_ELEMENT_MAX - used : 0;
                if (n > room) n = room;
                if (n > 0) {
                    put_run(s.substr(i, n));
                    i += n;
                    continue;
                }
            }
            feed(s[i++]);
        }
    }
    // The class of the run that may start here, or 0. In the open a word character after an
    // angle address, or after a blank once the element has one at-sign, may end the element;
    // neither the angle state nor the count of at-signs changes inside a run, and blanks join
    // a run only where they cannot lead to such an end (a leading blank is dropped, so never
    // at the start of the element).
    uint8_t run_class() const {
        if (inquote) return st.intbuf.empty() ? 0 : RUN_QUOTED;
        if (angle == angle_state::after) return 0;
        if (atsigns != 1 && !st.intbuf.empty()) return RUN_OPEN_BLANKS;
        return last_blank ? 0 : RUN_OPEN;
    }
    void put_run(std::string_view r) {
        st.intbuf.append(r);
        size_t n = r.size();
        while (n > 0 && (r[n - 1] == ' ' || r[n - 1] == '\t')) --n;
        if (n > 0) last_other = r[n - 1];
        last_blank = n != r.size();
    }
    void finish() {
        if (depth > 0) {
            for (int i = 1; i < depth; ++i) comment_char(')');
            depth = 0;
        }
        end_element();
    }
};

} // namespace

int32_t ap_null_fixup(void **, int32_t, ap_address_list **, bigvstring *, bigvstringl **,
                      const bigvstring *, const bigvstringl *) {
    return AP_FIXUP_ORIGINAL;
}

ap_address_list *ap_fixup_parse(const bigvstring *bst, const bigvstringl *bstl,
                                int32_t local_fixup_defaults_, const vstring *localhostlocal_,
                                const vstring *localhostremote_,
                                ap_local_fixup_routine local_fixup_, bool *repaired) {
    if (repaired != nullptr) *repaired = false;
    if (ap_debug >= AP_TRACE_FIXUP) {
        debug_write_line("ap_fixup_parse: Parsing with possible fixup.\n");
        if (ap_debug >= AP_TRACE_FIXUP_TEXT)
            debug_write_line("  Address: \"%.*s\" 0x%08lx\n", orve::cs_len(bst), bst->body,
                             static_cast<unsigned long>(reinterpret_cast<uintptr_t>(bstl)));
    }
    int32_t reach = -1;
    ap_address_list *r = orve::ap_parse_reach(bst, bstl, &reach);
    std::string_view failed_start;
    if (reach > 0) failed_start = std::string_view(bst->body, static_cast<size_t>(reach));
    if (r == nullptr && bstl == nullptr && orve::cs_len(bst) + 2 < BIGMAX) {
        if (ap_debug >= AP_TRACE_FIXUP_TEXT)
            debug_write_line("  Failed. Add angle brackets and retry.\n");
        bigvstring b;
        b.length = 0;
        orve::cs_catchar(&b, '<');
        orve::cs_append(&b, bst->body, orve::cs_len(bst));
        orve::cs_catchar(&b, '>');
        r = ap_parse(&b, nullptr);
    }
    if (r == nullptr) {
        if (ap_debug >= AP_TRACE_FIXUP_TEXT)
            debug_write_line("  Still doesn't work. Perform full scan/rebuild.\n");
        if (repaired != nullptr) *repaired = true;
        texts_lease texts;
        repair_state st(*texts.held);
        st.local_fixup_defaults = local_fixup_defaults_;
        st.localhostlocal = localhostlocal_;
        st.localhostremote = localhostremote_;
        st.local_fixup = local_fixup_;
        st.failed_start = failed_start;
        scanner sc{st};
        if (bstl == nullptr) {
            sc.feed_all(std::string_view(bst->body, static_cast<size_t>(orve::cs_len(bst))));
        } else {
            std::string &all = texts.held->all;
            chain_text(all, bst, bstl);
            sc.feed_all(all);
        }
        sc.finish();
        r = st.result;
    }
    if (ap_debug >= AP_TRACE_FIXUP) debug_write_line("ap_fixup_parse: Returning.\n");
    return r;
}

// ---- Grey Book order ----

void grey_convert_domain(ap_domain **dptr) {
    if (dptr == nullptr) return;
    // Split dotted elements into consecutive elements naming slices of the same text.
    for (ap_domain *d = *dptr; d; d = d->next) {
        if (d->domlit || d->elem.link == nullptr) continue;
        for (;;) {
            std::string_view t(d->elem.link->val.body + d->elem.base,
                               static_cast<size_t>(d->elem.length));
            size_t dot = t.find('.');
            if (dot == std::string_view::npos) break;
            ap_domain *n;
            ap_new_domain_cache(&n);
            n->next = d->next;
            n->domlit = 0;
            n->elem = segstring{d->elem.link, d->elem.base + static_cast<int32_t>(dot) + 1,
                                d->elem.length - static_cast<int32_t>(dot) - 1};
            if (n->elem.length == 0) n->elem = segstring{nullptr, 0, 0};
            d->elem.length = static_cast<int32_t>(dot);
            if (d->elem.length == 0) d->elem = segstring{nullptr, 0, 0};
            d->next = n;
            d = n;
            if (d->elem.link == nullptr) break;
        }
    }
    ap_domain *prev = nullptr, *d = *dptr;
    while (d) {
        ap_domain *next = d->next;
        d->next = prev;
        prev = d;
        d = next;
    }
    *dptr = prev;
}

void grey_convert_mailbox(ap_mailbox *mptr) {
    if (mptr == nullptr) return;
    if (mptr->kind == ap_simple_kind) {
        if (mptr->u.addr) grey_convert_domain(&mptr->u.addr->dmn);
        return;
    }
    ap_route_addr *ra = mptr->u.fulladdr;
    if (ra == nullptr) return;
    for (ap_route_list *r = ra->routes; r; r = r->next) grey_convert_domain(&r->elem);
    if (ra->addr) grey_convert_domain(&ra->addr->dmn);
}

void grey_convert_address(ap_address *aptr) {
    if (aptr == nullptr) return;
    if (aptr->kind == ap_mailbox_kind) {
        grey_convert_mailbox(aptr->u.mbx);
        return;
    }
    for (ap_mailbox_list *m = aptr->u.grp ? aptr->u.grp->list : nullptr; m; m = m->next)
        grey_convert_mailbox(m->mbox);
}

void grey_convert_address_list(ap_address_list *alist) {
    for (; alist; alist = alist->next) grey_convert_address(alist->elem);
}

void grey_convert_vstring(vstring *host) {
    std::string_view t(host->body, static_cast<size_t>(orve::cs_len(host)));
    char out[vstring::capacity];
    int32_t n = 0;
    size_t end = t.size();
    for (;;) {
        size_t dot = end == 0 ? std::string_view::npos : t.rfind('.', end - 1);
        size_t begin = dot == std::string_view::npos ? 0 : dot + 1;
        for (size_t i = begin; i < end && n < vstring::capacity; ++i) out[n++] = t[i];
        if (dot == std::string_view::npos) break;
        if (n < vstring::capacity) out[n++] = '.';
        end = dot;
    }
    orve::cs_set(host, out, n);
}

void ap_dequote_vstring(vstring *dest, const vstring *src) {
    char out[vstring::capacity];
    int32_t n = 0;
    bool inq = false;
    int32_t len = orve::cs_len(src);
    for (int32_t i = 0; i < len && n < vstring::capacity; ++i) {
        char c = src->body[i];
        if (c == '"') {
            inq = !inq;
            continue;
        }
        if (c == '\\' && inq) {
            if (++i >= len) break;
            c = src->body[i];
        }
        out[n++] = c;
    }
    orve::cs_set(dest, out, n);
}
