/* linereader.cpp - reading configuration lines through an include stack, with comments,
 * trimming and tailor substitution.
 *
 * Holds no state of its own: the stack is the caller's. Functions: read_file_stack,
 * bigread_file_stack, close_file_stack, pop_file_stack, pumpvstring, pumpbigvstring.
 * Status codes: 1 line, 0 end of the first file, -1 include failure (with `report`), 2 include
 * opened (with `report_names`).
 * Limits: lines of 255 / 1023 characters per read; names and defaults of references hold 256
 * characters each (longer ones are cut); the stack is 5 deep and |maxind| may lower that.
 * Every loop ends: each pass either returns, consumes a line, or pops a depth.
 * Files the stack owns are read through a 64 KiB read-ahead of its own (one per depth, freed
 * when the file ends): one scan a line finds its end and tells whether it holds an '&' at all,
 * so the substitution runs only on lines that may hold a reference. A caller's stream goes
 * through stdio line by line. Both ways give the same pieces: what fgets and a length count
 * would give (a NUL ends the line's text, the rest of that line is dropped), then the look at
 * the one or two characters after a full piece.
 * Traps: the substitution keeps a logical output length, so a reference that starts beyond
 * the output's capacity is cut back correctly; characters past the capacity are dropped.
 */
#include "os/linereader.h"

#include "core/blanks.h"
#include "core/vstring.h"
#include "os/osfile.h"
#include "os/tailor.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#if defined(__SSE2__)
#include <emmintrin.h>
#endif

constexpr size_t READ_AHEAD = 64 * 1024;
constexpr size_t SCAN_SLACK = 32; // the line scan reads whole 16-byte blocks, two at first

struct file_stack_buffer {
    FILE *file;   // the stream these bytes came from
    size_t begin; // the unread bytes are data[begin, end)
    size_t end;
    bool at_end;  // the stream gave its last byte (a read error ends it too)
    char data[READ_AHEAD + SCAN_SLACK];
};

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
// What a read tells about the piece besides its text: whether the line goes on after it,
// whether it may hold a reference, and its first and last characters (0 for none) after a CR
// at its end is dropped. The read-ahead takes the two characters from its own bytes: reading
// them back from the line just stored in 16-byte blocks would stall on the stores.
struct piece_info {
    bool partial = false;
    bool may_refer = true;
    char first = 0, last = 0;
};

// Notes the first and last of the line's n characters, which `text` holds as well.
inline void note_ends(const char *text, int32_t n, piece_info *info) {
    info->first = n > 0 ? text[0] : 0;
    info->last = n > 0 ? text[n - 1] : 0;
}

// Drops a CR that ends the piece (at most one) and notes the ends.
template <int C> void settle_ends(orve_counted_string<C> *line, const char *text, piece_info *info) {
    int32_t n = line->length;
    if (n > 0 && text[n - 1] == '\r') line->length = --n;
    note_ends(text, n, info);
}

template <int C> bool read_piece(FILE *f, orve_counted_string<C> *line, piece_info *info) {
    bool *partial = &info->partial;
    *partial = false;
    if (!orve::cs_readline(f, line, 0)) return false;
    const bool full = line->length >= C - 1; // before a CR at its end is dropped
    settle_ends(line, line->body, info);
    if (!full) return true;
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

// Reads on to what the stream holds; false when nothing more came. Only called with fewer
// than 1026 bytes unread, so the buffer always has room.
bool refill(file_stack_buffer *b) {
    if (b->at_end) return false;
    if (b->begin > 0) {
        std::memmove(b->data, b->data + b->begin, b->end - b->begin);
        b->end -= b->begin;
        b->begin = 0;
    }
    const size_t room = READ_AHEAD - b->end;
    const size_t got = std::fread(b->data + b->end, 1, room, b->file);
    b->end += got;
    std::memset(b->data + b->end, 0, SCAN_SLACK); // what a scan reads past the bytes is defined
    if (got < room) b->at_end = true; // fread stops short only at the end or on an error
    return got > 0;
}

struct line_scan {
    size_t stop; // the first LF or NUL, or n
    bool amp;    // an '&' comes before it
};

// Scans p[0, n) and copies it to `out` on the way; reads and writes whole 16-byte blocks, the
// first two always, so p + 32 and p + n + 15 must be readable and `out` must have room for 32
// bytes and for n rounded up to 16. Most lines end within the first two blocks: they take one
// well-predicted branch instead of a loop whose trip count changes from line to line.
inline line_scan scan_line(const char *p, size_t n, char *out) {
    bool amp = false;
#if defined(__SSE2__)
    const __m128i lf = _mm_set1_epi8('\n'), and_sign = _mm_set1_epi8('&'), zero = _mm_setzero_si128();
    {
        const __m128i v0 = _mm_loadu_si128(reinterpret_cast<const __m128i *>(p));
        const __m128i v1 = _mm_loadu_si128(reinterpret_cast<const __m128i *>(p + 16));
        _mm_storeu_si128(reinterpret_cast<__m128i *>(out), v0);
        _mm_storeu_si128(reinterpret_cast<__m128i *>(out + 16), v1);
        auto stops = [&](__m128i v) {
            return static_cast<uint64_t>(
                _mm_movemask_epi8(_mm_or_si128(_mm_cmpeq_epi8(v, lf), _mm_cmpeq_epi8(v, zero))));
        };
        auto amps_of = [&](__m128i v) {
            return static_cast<uint64_t>(_mm_movemask_epi8(_mm_cmpeq_epi8(v, and_sign)));
        };
        uint64_t stop = stops(v0) | stops(v1) << 16;
        const uint64_t amps = amps_of(v0) | amps_of(v1) << 16;
        if (n <= 32) stop |= uint64_t{1} << n;
        if (stop != 0) {
            const unsigned k = static_cast<unsigned>(__builtin_ctzll(stop));
            return {k, (amps & ((uint64_t{1} << k) - 1)) != 0};
        }
        amp = amps != 0;
    }
    // The end of the range counts as a stop too (bit 16 of the last block's mask at most).
    for (size_t i = 32; i < n; i += 16) {
        const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i *>(p + i));
        _mm_storeu_si128(reinterpret_cast<__m128i *>(out + i), v);
        unsigned stop =
            static_cast<unsigned>(_mm_movemask_epi8(_mm_or_si128(_mm_cmpeq_epi8(v, lf), _mm_cmpeq_epi8(v, zero))));
        const unsigned amps = static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(v, and_sign)));
        if (n - i <= 16) stop |= 1u << (n - i);
        if (stop != 0) {
            const unsigned k = static_cast<unsigned>(__builtin_ctz(stop));
            return {i + k, amp || (amps & ((1u << k) - 1)) != 0};
        }
        amp = amp || amps != 0;
    }
#else
    for (size_t i = 0; i < n; ++i) {
        out[i] = p[i];
        if (p[i] == '\n' || p[i] == '\0') return {i, amp};
        amp = amp || p[i] == '&';
    }
#endif
    return {n, amp};
}

// read_piece over the read-ahead: the same piece and the same `partial`; `may_refer` tells
// whether the piece holds an '&'.
template <int C> bool read_piece(file_stack_buffer *b, orve_counted_string<C> *line, piece_info *info) {
    static_assert(C % 16 == 0, "the scan stores whole blocks into the body");
    bool *partial = &info->partial;
    *partial = false;
    constexpr size_t most = C - 1; // what fgets takes into C bytes
    size_t avail = b->end - b->begin;
    line_scan s = scan_line(b->data + b->begin, std::min(avail, most), line->body);
    // No line end among the buffered bytes: read on while the piece, or the two characters
    // looked at after a full piece, may lie beyond them.
    while (s.stop == std::min(avail, most) && avail < most + 2 && refill(b)) {
        avail = b->end - b->begin;
        s = scan_line(b->data + b->begin, std::min(avail, most), line->body);
    }
    if (avail == 0) return false;
    const char *p = b->data + b->begin;
    const size_t lim = std::min(avail, most);
    size_t used = s.stop;
    if (s.stop < lim) {
        if (p[s.stop] == '\n') {
            used = s.stop + 1;
        } else {
            // A NUL: the text ends there, and the rest of the physical line is dropped.
            const void *lf = std::memchr(p + s.stop, '\n', lim - s.stop);
            used = lf != nullptr ? static_cast<size_t>(static_cast<const char *>(lf) - p) + 1 : lim;
        }
    }
    line->body[s.stop] = '\0';
    line->length = static_cast<int32_t>(s.stop);
    settle_ends(line, p, info);
    b->begin += used;
    info->may_refer = s.amp;
    if (s.stop < most) return true;
    // A full piece: its line goes on unless a line end or the end of the file follows. A CR
    // there is taken (with a LF after it, the LF is left for an empty next read).
    if (b->begin == b->end) return true;
    const char ch = b->data[b->begin];
    if (ch == '\r') {
        ++b->begin;
        if (b->begin == b->end || b->data[b->begin] == '\n') return true;
        *partial = true;
        return true;
    }
    *partial = ch != '\n';
    return true;
}

void drop_buffer(indirect_file_stack *stack, int32_t depth) {
    std::free(stack->buffers[depth - 1]);
    stack->buffers[depth - 1] = nullptr;
}

// The read-ahead of depth `depth`, reading `f`; null for the caller's stream, or when no
// memory is left (stdio then reads it, from where the stream stands).
file_stack_buffer *buffer_for(indirect_file_stack *stack, int32_t depth, FILE *f) {
    if (depth == 1 && stack->first_ptr != nullptr) return nullptr;
    file_stack_buffer *b = stack->buffers[depth - 1];
    if (b != nullptr && b->file == f) return b;
    drop_buffer(stack, depth); // bytes of a stream that is no longer at this depth
    b = static_cast<file_stack_buffer *>(std::malloc(sizeof(file_stack_buffer)));
    if (b != nullptr) {
        b->file = f;
        b->begin = b->end = 0;
        b->at_end = false;
        std::memset(b->data, 0, SCAN_SLACK);
    }
    stack->buffers[depth - 1] = b;
    return b;
}

void trim(vstring *line) { trim_blanks(line); }
void trim(bigvstring *line) { bigtrim_blanks(line); }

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
        piece_info info;
        file_stack_buffer *b = f != nullptr ? buffer_for(stack, depth, f) : nullptr;
        const bool got = f != nullptr && (b != nullptr ? read_piece(b, line, &info) : read_piece(f, line, &info));
        if (!got) {
            drop_buffer(stack, depth);
            if (depth == 1) return 0;
            os_close_file(stack->files[depth - 1]);
            stack->files[depth - 1] = nullptr;
            stack->index = depth - 1;
            continue;
        }
        const bool partial = info.partial;
        if (info.may_refer) {
            pump(line, line);
            note_ends(line->body, line->length, &info); // a value may have replaced either end
        }
        stack->partial = partial;
        ++stack->line_count[depth - 1];
        // Blanks before a cut are no line end; most lines end in no blank at all.
        if ((stack->trim & 1) && !partial && orve::is_white(info.last)) {
            trim(line);
            info.first = line->length > 0 ? info.first : 0;
        }
        if (line->length == 0) {
            if (stack->trim & 2) continue;
            return 1;
        }
        const unsigned char first = static_cast<unsigned char>(info.first);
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
    for (int32_t depth = 1; depth <= FILE_STACK_DEPTH; ++depth) drop_buffer(stack, depth);
    for (int32_t depth = stack->index; depth >= 1; --depth) {
        if (depth > FILE_STACK_DEPTH) continue;
        if (depth == 1 && stack->first_ptr != nullptr) break;
        os_close_file(stack->files[depth - 1]);
        stack->files[depth - 1] = nullptr;
    }
    stack->index = 0;
}

void pop_file_stack(indirect_file_stack *stack) {
    const int32_t depth = stack->index;
    if (depth < 2 || depth > FILE_STACK_DEPTH) return;
    drop_buffer(stack, depth);
    os_close_file(stack->files[depth - 1]);
    stack->files[depth - 1] = nullptr;
    stack->index = depth - 1;
}

void pumpvstring(const vstring *instr, vstring *outstr) {
    pump(instr, outstr);
}

void pumpbigvstring(const bigvstring *instr, bigvstring *outstr) {
    pump(instr, outstr);
}
