/* template.cpp - the source form of templates: literal lines with embedded expressions,
 * compiled after the word "template" up to the word endtemplate.
 *
 * Code: sy_clearundefinedop once; per piece an empty string (the output accumulator), the code
 * of each embedded expression in order (a backquoted one preceded by sy_setundefinedop 2),
 * sy_saveundefinedop after each line, then sy_templateop with the piece's literal text and its
 * layout table; every piece after the first is joined on with sy_addop.
 *
 * Layout table (bytes): lines, expressions, then per line E, P0, N0, P1, N1 ... PE, NE: the
 * expression count, and the start (0-based in the literal text) and length of the text before
 * the first expression and after each one.
 *
 * Source rules: blanks, tabs, VT and FF are held back and dropped before a line end; CR is
 * dropped; "'" or "`" starts an embedded expression that ends with "'", and either one followed
 * by "'" is a literal quote; endtemplate in any case ends the template at a word start (the
 * start of the text, or after a blank, tab, CR or LF) and closes its line if one is open. A
 * piece ends at a line feed once its table or text is longer than 128 bytes.
 *
 * Limits and texts: 256 bytes of literal text per piece ("Template string is too long") and
 * of layout table ("Template string contains too many expressions" when a line starts,
 * "Template contains too many expressions" at an expression); "Improperly terminated template
 * expression", "End of expression before end of template", "Templates cannot be nested".
 */
#include "expr/compile.h"

#include "core/vstring.h"

namespace orve::expr {

namespace {

// A piece is finished at a line feed once its table or text is longer than this.
constexpr int32_t piece_split = 128;
// Bytes of one piece's literal text and of its layout table.
constexpr int32_t piece_max = 256;
constexpr char end_word[] = "endtemplate";
constexpr int32_t end_word_length = sizeof end_word - 1;

struct template_reader {
    sy_compile &c;
    vstring text{};
    vstring table{};
    vstring held{};
    bool piece_open = false;
    bool line_open = false;
    int32_t pieces = 0;
    int32_t line_entry = 0; // table position of the open line's E
    int32_t n_index = 0;    // table position of the current literal length

    explicit template_reader(sy_compile &cc) : c(cc) {}

    unsigned char &at(int32_t i) { return reinterpret_cast<unsigned char &>(table.body[i]); }

    void start_piece() {
        emit_empty_string(c);
        text.length = 0;
        table.length = 2;
        at(0) = 0;
        at(1) = 0;
        piece_open = true;
    }

    void finish_piece() {
        sy_element e{};
        e.token = sy_templateop;
        sy_copysegstring(&e.u.tmpl.tval, &c.list, &text, &c.store);
        sy_copysegstring(&e.u.tmpl.tchr, &c.list, &table, &c.store);
        emit(c, e);
        if (pieces > 0) emit_token(c, sy_addop);
        ++pieces;
        piece_open = false;
    }

    void record_start() {
        if (text.length >= piece_max) sy_compile_error(c, "Template string is too long");
        at(table.length++) = static_cast<unsigned char>(text.length);
        n_index = table.length;
        at(table.length++) = 0;
    }

    void open_line() {
        if (line_open) return;
        if (!piece_open) start_piece();
        if (table.length + 3 > piece_max)
            sy_compile_error(c, "Template string contains too many expressions");
        line_entry = table.length;
        at(table.length++) = 0;
        record_start();
        ++at(0);
        line_open = true;
    }

    void close_line() {
        emit_token(c, sy_saveundefinedop);
        line_open = false;
        held.length = 0;
    }

    void add_text(char ch) {
        if (text.length >= piece_max) sy_compile_error(c, "Template string is too long");
        text.body[text.length++] = ch;
        ++at(n_index);
    }

    void flush_held() {
        for (int32_t i = 0; i < held.length; ++i) add_text(held.body[i]);
        held.length = 0;
    }

    void literal(char ch) {
        open_line();
        flush_held();
        add_text(ch);
    }

    void embedded(bool backquoted) {
        open_line();
        flush_held();
        if (table.length + 2 > piece_max)
            sy_compile_error(c, "Template contains too many expressions");
        if (backquoted) {
            sy_element e{};
            e.token = sy_setundefinedop;
            e.u.nval = 2;
            emit(c, e);
        }
        getelement(c);
        expression(c, false);
        if (c.element.token != sy_squoteop)
            sy_compile_error(c, "Improperly terminated template expression");
        ++at(line_entry);
        ++at(1);
        record_start();
    }

    // Reads on while the input spells endtemplate; true when it does. The characters matched
    // so far are literal text otherwise.
    bool end_word_matches() {
        char seen[end_word_length];
        int32_t n = 0;
        while (n < end_word_length && c.nextchar >= 0 &&
               lower_case(static_cast<unsigned char>(c.nextchar)) ==
                   static_cast<unsigned char>(end_word[n])) {
            seen[n++] = static_cast<char>(c.nextchar);
            getexpchar(c, 1);
        }
        if (n == end_word_length) return true;
        for (int32_t i = 0; i < n; ++i) literal(seen[i]);
        return false;
    }

    void run() {
        emit_token(c, sy_clearundefinedop);
        bool word_start = true;
        for (;;) {
            int32_t ch = c.nextchar;
            if (ch < 0) sy_compile_error(c, "End of expression before end of template");
            if (ch == ' ' || ch == '\t' || ch == '\v' || ch == '\f') {
                catchar(&held, static_cast<char>(ch));
                word_start = ch == ' ' || ch == '\t';
                getexpchar(c, 1);
                continue;
            }
            if (ch == '\n') {
                open_line();
                close_line();
                word_start = true;
                getexpchar(c, 1);
                if (table.length > piece_split || text.length > piece_split) finish_piece();
                continue;
            }
            if (ch == '\r') {
                held.length = 0;
                word_start = true;
                getexpchar(c, 1);
                continue;
            }
            if (word_start && (ch == 'e' || ch == 'E')) {
                word_start = false;
                if (end_word_matches()) break;
                continue;
            }
            word_start = false;
            if (ch == '\'' || ch == '`') {
                getexpchar(c, 1);
                if (c.nextchar == '\'') {
                    literal('\'');
                    getexpchar(c, 1);
                } else {
                    embedded(ch == '`');
                }
                continue;
            }
            literal(static_cast<char>(ch));
            getexpchar(c, 1);
        }
        if (line_open) close_line();
        if (piece_open || pieces == 0) {
            if (!piece_open) start_piece();
            finish_piece();
        }
    }
};

struct template_scope {
    sy_compile &c;
    explicit template_scope(sy_compile &cc) : c(cc) { ++c.template_depth; }
    ~template_scope() { --c.template_depth; }
    template_scope(const template_scope &) = delete;
    template_scope &operator=(const template_scope &) = delete;
};

} // namespace

[[gnu::noinline]] void template_source(sy_compile &c) {
    {
        template_scope scope(c);
        template_reader r(c);
        r.run();
    }
    getelement(c);
}

} // namespace orve::expr
