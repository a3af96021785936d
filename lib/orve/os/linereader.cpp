/* linereader.cpp - reading configuration lines through an include stack, with comments,
 * trimming and tailor substitution.
 *
 * Holds no state of its own: the stack is the caller's. Functions: read_file_stack,
 * bigread_file_stack, close_file_stack, pumpvstring, pumpbigvstring.
 * Status codes: 1 line, 0 end of the first file, -1 include failure (with `report`), 2 include
 * opened (with `report_names`).
 * Limits: lines of 255 / 1023 characters per read; names and defaults of references hold 256
 * characters each (longer ones are cut); the stack is 5 deep and |maxind| may lower that.
 * Every loop ends: each pass either returns, consumes a line, or pops a depth.
 * Traps: the substitution keeps a logical output length, so a reference that starts beyond
 * the output's capacity is cut back correctly; characters past the capacity are dropped.
 */
#include "os/linereader.h"

#include "core/blanks.h"
#include "core/vstring.h"
#include "os/osfile.h"
#include "os/tailor.h"

#include <cstdlib>
#include <cstring>

namespace {

template <int C> void pump(const orve_counted_string<C> *instr, orve_counted_string<C> *outstr) {
    const int32_t n = orve::cs_len(instr);
    // The input is read in place; output positions never run ahead of input positions
    // except where a value replaces a reference, so work on a copy of the input only when it
    // holds a reference at all.
    const bool any = n > 1 && std::memchr(instr->body, '&', static_cast<size_t>(n - 1)) != nullptr;
    if (!any) {
        if (instr != outstr) orve::cs_set(outstr, instr->body, n);
        return;
    }
    orve_counted_string<C> in;
    orve::cs_set(&in, instr->body, n);
    char *out = outstr->body;
    int32_t length = 0; // logical output length; only positions below C are stored
    auto put = [&](char c) {
        if (length < C) out[length] = c;
        ++length;
    };
    int state = 0;
    int32_t j = 0;
    vstring name, def;
    name.length = def.length = 0;
    auto end_reference = [&]() {
        if (name.length == 0) {
            --length; // drop the '/' just appended: "&//" stays "&/"
        } else {
            length = j - 1;
            vstring value;
            const vstring &text = os_get_tailor(&name, &value) ? value : def;
            for (int32_t k = 0; k < text.length; ++k) put(text.body[k]);
        }
        state = 0;
    };
    for (int32_t i = 0; i < n; ++i) {
        const char c = in.body[i];
        put(c);
        switch (state) {
        case 0:
            if (c == '&') {
                j = length;
                state = 1;
            }
            break;
        case 1:
            if (c == '/') {
                name.length = def.length = 0;
                state = 2;
            } else if (c == '&') {
                j = length;
            } else {
                state = 0;
            }
            break;
        case 2:
            if (c == ':') {
                state = 3;
            } else if (c == '&') {
                j = length;
                state = 1;
            } else if (c == '/') {
                end_reference();
            } else {
                orve::cs_catchar(&name, c);
            }
            break;
        default:
            if (c == '/')
                end_reference();
            else
                orve::cs_catchar(&def, c);
            break;
        }
    }
    outstr->length = length < C ? length : C;
}

// Reads one line or, for a longer one, the next piece of it; `partial` is set when the line
// goes on after this piece. The line end after a piece that exactly fills the string is left
// for the next read, which hands back the empty rest of the line.
template <int C> bool read_piece(FILE *f, orve_counted_string<C> *line, bool *partial) {
    *partial = false;
    if (!orve::cs_readline(f, line, 0)) return false;
    if (line->length < C - 1) return true;
    int ch = std::getc(f);
    if (ch == '\r') {
        const int next = std::getc(f);
        if (next != EOF) std::ungetc(next, f);
        if (next == '\n' || next == EOF) return true; // the CR of the line end is dropped anyway
        *partial = true;
        return true;
    }
    if (ch == EOF) return true;
    std::ungetc(ch, f);
    *partial = ch != '\n';
    return true;
}

void trim(vstring *line) {
    trim_blanks(line);
}
void trim(bigvstring *line) {
    bigtrim_blanks(line);
}

template <int C>
int32_t read_stack(indirect_file_stack *stack, const orve::byte_set *comments,
                   orve_counted_string<C> *line, int *errno1, int *errno2) {
    for (;;) {
        const int32_t depth = stack->index;
        if (depth < 1 || depth > FILE_STACK_DEPTH) return 0;
        FILE *f = (depth == 1 && stack->first_ptr != nullptr) ? *stack->first_ptr
                                                              : stack->files[depth - 1];
        line->length = 0;
        stack->partial = false;
        bool partial = false;
        if (f == nullptr || !read_piece(f, line, &partial)) {
            if (depth == 1) return 0;
            os_close_file(stack->files[depth - 1]);
            stack->files[depth - 1] = nullptr;
            stack->index = depth - 1;
            continue;
        }
        if (line->length > 0 && line->body[line->length - 1] == '\r') --line->length;
        pump(line, line);
        stack->partial = partial;
        ++stack->line_count[depth - 1];
        if ((stack->trim & 1) && !partial) trim(line); // blanks before a cut are no line end
        if (line->length == 0) {
            if (stack->trim & 2) continue;
            return 1;
        }
        const unsigned char first = static_cast<unsigned char>(line->body[0]);
        if (comments != nullptr && comments->has(first)) continue;
        if (line->length < 2 || (first != '<' && first != '@')) return 1;

        // An include line.
        if (depth >= std::abs(stack->maxind)) {
            if (!stack->report) continue;
            orve::cs_set(line, stack->names[depth - 1].body,
                         orve::cs_len(&stack->names[depth - 1]));
            return -1;
        }
        const char *name = line->body + 1;
        const int32_t name_length = line->length - 1;
        for (int32_t i = 0; i < name_length; ++i)
            if (name[i] == '@') return 1; // an address, not an include
        bool opened = false;
        if (name_length <= vstring::capacity) {
            vstring *slot = &stack->names[depth];
            orve::cs_set(slot, name, name_length);
            FILE *nf = nullptr;
            const os_openmode mode = stack->maxind < 0 ? readconfig : read_only;
            if (os_open_file(&nf, slot, mode, 0, errno1, errno2) == 1) {
                stack->files[depth] = nf;
                stack->line_count[depth] = 0;
                stack->index = depth + 1;
                opened = true;
            }
        }
        if (opened) {
            if (!stack->report_names) continue;
            line->length = 0;
            return 2;
        }
        if (!stack->report) continue;
        // `line` still holds '<' or '@' and the name: hand back the name alone.
        std::memmove(line->body, line->body + 1, static_cast<size_t>(name_length));
        line->length = name_length;
        return -1;
    }
}

} // namespace

int32_t read_file_stack(indirect_file_stack *stack, const orve::byte_set *comments, vstring *line,
                        int *errno1, int *errno2) {
    return read_stack(stack, comments, line, errno1, errno2);
}

int32_t bigread_file_stack(indirect_file_stack *stack, const orve::byte_set *comments,
                           bigvstring *line, int *errno1, int *errno2) {
    return read_stack(stack, comments, line, errno1, errno2);
}

void close_file_stack(indirect_file_stack *stack) {
    for (int32_t depth = stack->index; depth >= 1; --depth) {
        if (depth > FILE_STACK_DEPTH) continue;
        if (depth == 1 && stack->first_ptr != nullptr) break;
        os_close_file(stack->files[depth - 1]);
        stack->files[depth - 1] = nullptr;
    }
    stack->index = 0;
}

void pumpvstring(const vstring *instr, vstring *outstr) {
    pump(instr, outstr);
}

void pumpbigvstring(const bigvstring *instr, bigvstring *outstr) {
    pump(instr, outstr);
}
