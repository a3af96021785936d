/* options.cpp - reading option files into option lists; the hash index; typed look-ups;
 * group look-ups; disposal; the value-chunk writer shared with optionlist.cpp.
 *
 * Holds: do_option_logging (unguarded process-wide trace switch).
 * Functions: read_options, read_options_file, read_channel_options_file, read_options_func,
 * option_log, hash_options, get_option_string, get_option_bigstring, get_option_int,
 * get_option_real, get_option_chars, dispose_options (the group look-ups are in
 * optiongroups.cpp).
 * Status: booleans (a failed read keeps the records read so far in the list).
 * Limits: lines 1023 characters; names 80; values copied out at 256 or 1024 characters; a
 * value may span any number of chunks. Every loop over lines ends at the end of the input
 * or at the first failure; value copies stop at the end of a chain.
 * Memory: records come from the checked allocator (exhaustion is fatal), chunks from the
 * bigvstringl lookaside list. NUL-terminated: nothing.
 * Index: 2^hash_bits buckets, 128 for short lists and otherwise the next power of two at or
 * above four times the number of records entered (at most 2^24), 32 bytes per record. A
 * look-up folds its name to lower case once and compares it with each candidate a word at a
 * time; bucket chains keep list order, so the first match is the first in the list.
 */
#include "os/options.h"

#include "core/blanks.h"
#include "core/compare.h"
#include "os/linereader.h"
#include "core/lists.h"
#include "core/fatal.h"
#include "core/numbers.h"
#include "os/optionlist.h"
#include "core/search.h"
#include "core/symtab.h"
#include "os/trace.h"
#include "core/vstring.h"
#include "os/osfile.h"
#include "os/osmsg.h"

#include <cstdlib>
#include <cstring>

int32_t do_option_logging = 0;

int32_t option_log(int32_t value) {
    const int32_t old = do_option_logging;
    do_option_logging = value;
    return old;
}

namespace orve {

bool option_name_is_secret(const char *name, int32_t length) {
    static constexpr const char *marks[] = {"PASSWORD", "PASSWD", "SECRET", "CRED"};
    for (const char *mark : marks) {
        const int32_t m = static_cast<int32_t>(std::strlen(mark));
        for (int32_t i = 0; i + m <= length; ++i) {
            int32_t k = 0;
            while (k < m && upper_case(static_cast<unsigned char>(name[i + k])) ==
                                static_cast<unsigned char>(mark[k]))
                ++k;
            if (k == m) return true;
        }
    }
    return false;
}

void chunk_writer::begin(int32_t *base, bigvstringl **ptr) {
    if (cur == nullptr) cur = orve::new_clear_bigvstringl();
    *base = cur->val.length;
    *ptr = cur;
}

void chunk_writer::put(char c) {
    if (cur == nullptr) cur = orve::new_clear_bigvstringl();
    if (cur->val.length >= OPTION_CHUNK_SIZE) {
        bigvstringl *n = orve::new_clear_bigvstringl();
        cur->link = n;
        n->prev = cur;
        cur = n;
    }
    cur->val.body[cur->val.length++] = c;
}

void chunk_writer::put(const char *p, int32_t n) {
    while (n > 0) {
        if (cur == nullptr) cur = orve::new_clear_bigvstringl();
        if (cur->val.length >= OPTION_CHUNK_SIZE) {
            bigvstringl *next = orve::new_clear_bigvstringl();
            cur->link = next;
            next->prev = cur;
            cur = next;
        }
        int32_t room = OPTION_CHUNK_SIZE - cur->val.length;
        int32_t k = n < room ? n : room;
        std::memcpy(cur->val.body + cur->val.length, p, static_cast<size_t>(k));
        cur->val.length += k;
        p += k;
        n -= k;
    }
}

void chunk_writer::end() {
    if (cur != nullptr && cur->val.length > OPTION_CHUNK_CLOSE) cur = nullptr;
}

void chunk_writer::resume(bigvstringl *ptr) {
    while (ptr != nullptr && ptr->link != nullptr) ptr = ptr->link;
    cur = ptr;
}

namespace {

// Copies k bytes a word at a time. Values are short, and for a copy whose size is known to be
// small the compiler otherwise picks a string instruction whose start-up costs more than the
// copy; the empty asm keeps it from turning the loop back into one.
inline void copy_words(char *out, const char *in, int32_t k) {
    constexpr int32_t word = 8;
    if (k < word) {
        for (int32_t j = 0; j < k; ++j) out[j] = in[j];
        return;
    }
    uint64_t w;
    for (int32_t j = 0; j + word < k; j += word) {
        std::memcpy(&w, in + j, word);
        std::memcpy(out + j, &w, word);
        asm("" : "+r"(j));
    }
    // The last word ends at the last byte, overlapping what the loop copied.
    std::memcpy(&w, in + k - word, word);
    std::memcpy(out + k - word, &w, word);
}

} // namespace

int32_t chunk_copy(const bigvstringl *ptr, int32_t base, int32_t len, char *out, int32_t cap) {
    int32_t done = 0;
    if (base < 0 || len <= 0) return 0;
    int32_t want = len < cap ? len : cap;
    int32_t offset = base;
    while (ptr != nullptr && done < want) {
        const int32_t have = cs_len(&ptr->val) - offset;
        if (have > 0) {
            int32_t k = want - done < have ? want - done : have;
            copy_words(out + done, ptr->val.body + offset, k);
            done += k;
        }
        ptr = ptr->link;
        offset = 0;
    }
    return done;
}

option *new_option_record() {
    option *r = static_cast<option *>(xcalloc(1, sizeof(option)));
    r->optvalbase = -1;
    r->charvalbase = -1;
    r->langvalbase = -1;
    r->optpart = -1;
    return r;
}

} // namespace orve

namespace {

using orve::chunk_writer;

constexpr int32_t TRACE_INPUT = 1;
constexpr int32_t TRACE_DUMP = 2;

const char *const START_LINE = "---- option file start ----------------------\n";
const char *const END_LINE = "---- option file end ------------------------\n";
const char *const DUMP_START = "---- interpreted options start --------------\n";
const char *const DUMP_END = "---- interpreted options end ----------------\n";

// Traces one input line, hiding the value of a secret option.
void trace_input(const char *prefix, const bigvstring *line) {
    const int32_t n = orve::cs_len(line);
    int32_t eq = 0;
    while (eq < n && line->body[eq] != '=') ++eq;
    if (eq < n && orve::option_name_is_secret(line->body, eq)) {
        debug_write_line("%s%.*s=********\n", prefix, eq, line->body);
        return;
    }
    debug_write_line("%s%.*s\n", prefix, n, line->body);
}

void append_record(option **options, option **last, option *r) {
    if (*last == nullptr) {
        *options = r;
    } else {
        (*last)->link = r;
    }
    *last = r;
}

// Last record of a list, or null.
option *tail_of(option *r) {
    while (r != nullptr && r->link != nullptr) r = r->link;
    return r;
}

// Where a read that appends to a list continues writing values.
void resume_after(chunk_writer *w, const option *last) {
    w->cur = nullptr;
    if (last != nullptr && last->optvalptr != nullptr &&
        last->optvalptr->val.length <= OPTION_CHUNK_CLOSE)
        w->resume(last->optvalptr);
}

thread_local option_read_failure last_failure{};

// A source of lines: 1 a line, 0 end, -1 failure.
struct line_source {
    virtual int next(bigvstring *line) = 0;
    virtual bool groups_here() = 0; // are group headers recognised for the current line?
    // Where the line read last came from: an include's name (empty: the caller's own file)
    // and its line number (0: not counted).
    virtual void position(vstring *file, int32_t *line_number) = 0;
};

// Keeps why the read fails (the line, where it was) and returns false.
bool refuse(line_source &src, const char *reason, const bigvstring &line) {
    last_failure.reason = reason;
    src.position(&last_failure.file, &last_failure.line_number);
    last_failure.line = line;
    return false;
}

bool ends_with_backslash(const bigvstring *line) {
    return line->length > 0 && line->body[line->length - 1] == '\\';
}

// Why a line whose '=' is at 0-based `at` is refused where names are logical names and values
// paths (OPT_NO_BLANK_AT_EQUALS): a blank after '=' would begin the value, a blank before it
// would be part of the name, and no such name or path is meant. Null when the line is sound;
// the line's indentation is not part of the name.
const char *blank_at_equals(const bigvstring &line, int32_t at) {
    if ((at > 0 && orve::is_white(line.body[at - 1])) ||
        (at + 1 < line.length && orve::is_white(line.body[at + 1])))
        return "a blank next to \"=\" in";
    int32_t i = 0;
    while (i < at && orve::is_white(line.body[i])) ++i;
    for (; i < at; ++i)
        if (orve::is_white(line.body[i])) return "a blank in the name in";
    return nullptr;
}

// Parses lines from `src` into records appended to *options. `continuation` turns on the
// trailing-backslash rule; `plain_names` refuses blanks in names and at the start of values.
bool parse_lines(line_source &src, option **options, bool continuation, bool plain_names,
                 const char *input_prefix, option **dump_from) {
    option *last = tail_of(*options);
    *dump_from = last;
    chunk_writer w;
    resume_after(&w, last);
    bigvstring line;
    last_failure.reason = nullptr;
    for (;;) {
        const int rc = src.next(&line);
        if (rc == 0) break;
        if (rc < 0) return refuse(src, "cannot read or include", line);
        if (do_option_logging & TRACE_INPUT) trace_input(input_prefix, &line);
        if (line.length == 0) continue;
        const char first = line.body[0];
        if (first == '!' || first == ';' || first == '#') continue;

        // Name part: the text before the first '=', blanks compressed.
        int32_t eq = bigvindex(&line, '='); // 1-based; length + 1 when there is none
        bigvstring namepart;
        biginitstring(&namepart, line.body, eq - 1);
        bigcompress_blanks(&namepart, &namepart);

        bool header = false;
        if (src.groups_here() && namepart.length > 0 && namepart.body[0] == '[') {
            int32_t end = line.length;
            while (end > 0 && orve::is_white(line.body[end - 1])) --end;
            if (end > 0 && line.body[end - 1] == ']') {
                header = true;
                line.length = end - 1; // cut before the closing ']'
                if (eq > line.length + 1) eq = line.length + 1;
                biginitstring(&namepart, line.body, eq - 1);
                bigcompress_blanks(&namepart, &namepart);
                // Drop the '[' (the first character after compression) and compress again.
                std::memmove(namepart.body, namepart.body + 1,
                             static_cast<size_t>(namepart.length - 1));
                --namepart.length;
                bigcompress_blanks(&namepart, &namepart);
            }
        }
        if (eq > line.length && !header) return refuse(src, "no \"=\" in", line);
        if (plain_names && !header)
            if (const char *why = blank_at_equals(line, eq - 1)) return refuse(src, why, line);
        if (namepart.length < 1) return refuse(src, "no name before \"=\" in", line);
        if (namepart.length > OPTION_NAME_MAX)
            return refuse(src, "a name longer than 80 characters in", line);

        option *r = orve::new_option_record();
        orve::cs_set(&r->optname, namepart.body, namepart.length);
        r->groupname = header;
        append_record(options, &last, r);

        // The value: everything after the '='.
        const bigvstring *text = &line;
        int32_t from = eq; // 0-based start of the value in `text`
        int32_t length = text->length - eq;
        if (length < 0) length = 0;
        bool continued = false;
        bigvstring next;
        if (continuation && !header && length > 0 && ends_with_backslash(text)) {
            --length;
            while (length == 0) {
                // "A=\": the next line is the whole value, examined the same way.
                const int rc2 = src.next(&next);
                if (rc2 < 0) return refuse(src, "cannot read or include", next);
                if (rc2 == 0) break;
                text = &next;
                from = 0;
                length = next.length;
                if (length > 0 && ends_with_backslash(&next)) {
                    --length;
                    if (length > 0) continued = true;
                } else {
                    break;
                }
            }
            if (length > 0 && text == &line) continued = true;
        }
        r->optvallen = length;
        if (length > 0) {
            w.begin(&r->optvalbase, &r->optvalptr);
            w.put(text->body + from, length);
            while (continued) {
                const int rc3 = src.next(&next);
                if (rc3 < 0) return refuse(src, "cannot read or include", next);
                if (rc3 == 0 || next.length == 0) break;
                int32_t k = next.length;
                if (ends_with_backslash(&next)) {
                    --k;
                } else {
                    continued = false;
                }
                w.put(next.body, k);
                r->optvallen += k;
            }
            w.end();
        } else {
            r->optvalbase = -1;
            r->optvalptr = w.cur;
        }
    }
    return true;
}

struct stack_source : line_source {
    indirect_file_stack stack{};
    orve::byte_set comments = orve::byte_set_of("!;#");
    int32_t flags = 0;
    int next(bigvstring *line) override {
        int e1 = 0, e2 = 0;
        for (;;) {
            const int32_t rc = bigread_file_stack(&stack, &comments, line, &e1, &e2);
            if (rc == 1) return 1;
            if (rc == 0) return 0;
            if (rc == 2) continue;
            return -1;
        }
    }
    bool groups_here() override {
        if (flags & OPT_NO_GROUPS) return false;
        if ((flags & OPT_GROUPS_TOP_ONLY) && stack.index > 1) return false;
        return true;
    }
    void position(vstring *file, int32_t *line_number) override {
        const int32_t depth = stack.index < 1 ? 1 : (stack.index > FILE_STACK_DEPTH ? FILE_STACK_DEPTH : stack.index);
        if (depth > 1) *file = stack.names[depth - 1];
        else file->length = 0;
        *line_number = stack.line_count[depth - 1];
    }
};

struct callback_source : line_source {
    void *context;
    option_read_line_routine read_line;
    int next(bigvstring *line) override {
        line->length = 0;
        const int32_t rc = read_line(context, line);
        if (rc == 139) return 0;
        if (rc >= 128) return -1;
        if (line->length < 0) line->length = 0;
        if (line->length > bigvstring::capacity) line->length = bigvstring::capacity;
        return 1;
    }
    bool groups_here() override { return true; }
    void position(vstring *file, int32_t *line_number) override {
        file->length = 0;
        *line_number = 0;
    }
};

void dump_list(option *from) {
    debug_write_line("%s", DUMP_START);
    FILE *out = os_output_file();
    if (out != nullptr) orve::write_options_masked(out, from, 0, true);
    debug_write_line("%s", DUMP_END);
}

} // namespace

bool read_options(FILE *f, option **options, int32_t flags) {
    stack_source src;
    FILE *first = f;
    src.flags = flags;
    src.stack.first_ptr = &first;
    src.stack.index = 1;
    src.stack.report = (flags & OPT_INCLUDE_FAILS) != 0;
    src.stack.report_names = false;
    src.stack.trim = (flags & OPT_TRIM) ? 3 : 0;
    src.stack.maxind = (flags & OPT_NO_INCLUDES)
                           ? 0
                           : ((flags & OPT_READCONFIG) ? -FILE_STACK_DEPTH : FILE_STACK_DEPTH);
    if (do_option_logging & TRACE_INPUT) debug_write_line("%s", START_LINE);
    option *before = nullptr;
    bool ok = false;
    try {
        ok = parse_lines(src, options, (flags & OPT_NO_CONTINUATION) == 0,
                         (flags & OPT_NO_BLANK_AT_EQUALS) != 0, "  Input: ", &before);
    } catch (...) {
        close_file_stack(&src.stack);
        throw;
    }
    if (!ok && do_option_logging != 0)
        debug_write_line("**** Error reading option file *********\n");
    if (do_option_logging & TRACE_INPUT) debug_write_line("%s", END_LINE);
    if (do_option_logging & TRACE_DUMP) dump_list(before != nullptr ? before : *options);
    close_file_stack(&src.stack);
    return ok;
}

bool read_options_func(void *icontext1, option_read_line_routine read_line, option **options,
                       int32_t /*flags*/) {
    callback_source src;
    src.context = icontext1;
    src.read_line = read_line;
    if (do_option_logging & TRACE_INPUT) debug_write_line("%s", START_LINE);
    option *before = nullptr;
    const bool ok = parse_lines(src, options, true, false, "Input: ", &before);
    if (!ok && do_option_logging != 0) debug_write_line("**** Error reading option file ****\n");
    if (do_option_logging & TRACE_INPUT) debug_write_line("%s", END_LINE);
    if (do_option_logging & TRACE_DUMP) dump_list(before != nullptr ? before : *options);
    return ok;
}

const option_read_failure &read_options_failure() { return last_failure; }

std::string read_options_failure_text(const char *top_file, int32_t line_max) {
    const option_read_failure &f = last_failure;
    if (f.reason == nullptr) return {};
    std::string out = orve::cs_len(&f.file) > 0 ? orve::vtext(f.file) : std::string(top_file ? top_file : "");
    if (f.line_number > 0) out += ", line " + std::to_string(f.line_number);
    out += ": ";
    out += f.reason;
    const int32_t n = orve::cs_len(&f.line);
    if (n == 0) return out; // no line to show (an include the file may not hold)
    out += " \"";
    out.append(f.line.body, static_cast<size_t>(n < line_max ? n : line_max));
    if (n > line_max) out += "...";
    out += "\"";
    return out;
}

bool read_options_file(const vstring *filename, option **options, int32_t flags) {
    *options = nullptr;
    vstring name = *filename;
    FILE *f = nullptr;
    int e1 = 0, e2 = 0;
    const int rc = os_open_file(&f, &name, read_only, 0, &e1, &e2);
    if (rc == 0) return true;
    if (rc < 0) return false;
    bool ok = false;
    try {
        ok = read_options(f, options, flags);
    } catch (...) {
        os_close_file(f);
        throw;
    }
    os_close_file(f);
    return ok;
}

bool read_channel_options_file(const char *channel, option **options, bool debug) {
    vstring name;
    orve::cs_sets(&name, "ORVE_TABLE:");
    catchancode(&name, vstring::capacity, channel);
    catvstrings(&name, "_option");
    if (debug)
        debug_write_line("Checking for channel options file: %.*s\n", name.length, name.body);
    return read_options_file(&name, options, OPT_INCLUDE_FAILS);
}

namespace {

// Names are folded and compared eight bytes at a time.
constexpr int32_t word_bytes = 8;

// Bytes 0..n-1 (n below 8) of a word, the others cleared.
constexpr uint64_t first_bytes(int32_t n) {
    return (uint64_t{1} << (8 * n)) - 1;
}

// A name folded to lower case, and its bucket: sy_hash of the folded form. A look-up folds its
// name once and compares it with each candidate 8 bytes at a time, folding only the
// candidate's side.
struct folded_name {
    // Room to the next whole word past the longest name.
    char text[vstring::capacity + word_bytes];
    int32_t length;

    // `name` is the body of a counted string of capacity C, so the whole words that cover its
    // length lie within the body and its guard bytes; bytes past the length are cleared.
    template <int C>
    explicit folded_name(const orve_counted_string<C> &name, int32_t n)
        : length(n > C ? C : n) {
        static_assert((C + word_bytes - 1) / word_bytes * word_bytes <=
                          sizeof(orve_counted_string<C>::body) + sizeof(orve_counted_string<C>::pad),
                      "the last word must fit the body and its guard bytes");
        for (int32_t i = 0; i < length; i += word_bytes) {
            uint64_t w;
            std::memcpy(&w, name.body + i, word_bytes);
            w = lower_case_word(w);
            if (length - i < word_bytes) w &= first_bytes(length - i);
            std::memcpy(text + i, &w, word_bytes);
        }
    }
    int32_t bucket(int32_t bits) const {
        return static_cast<int32_t>(orve::sy_hash_text(text, length, bits)) - 1;
    }
    // The name of r equals this one ignoring ASCII case. Names are at most 80 characters, so
    // every word read from the record lies within its name's body.
    bool names(const option *r) const {
        if (r->optname.length != length || length > optionvstring::capacity) return false;
        const char *p = r->optname.body;
        for (int32_t i = 0; i < length; i += word_bytes) {
            uint64_t a, b;
            std::memcpy(&a, text + i, word_bytes);
            std::memcpy(&b, p + i, word_bytes);
            uint64_t diff = a ^ lower_case_word(b);
            if (length - i < word_bytes) diff &= first_bytes(length - i);
            if (diff != 0) return false;
        }
        return true;
    }
};

// Bits of an index for `count` records: at least OPTION_HASH_SPREAD buckets per record, so
// that a look-up rarely meets a record other than the one it wants.
int32_t index_bits(int64_t count) {
    int32_t bits = OPTION_HASH_BITS;
    while (bits < OPTION_HASH_BITS_MAX && (int64_t{1} << bits) < OPTION_HASH_SPREAD * count)
        ++bits;
    return bits;
}

// Calls f for each record the index holds (outside groups, headers excluded), in list order.
template <class F> void for_each_indexed(option *first, F f) {
    bool in_group = false;
    for (option *r = first; r != nullptr; r = r->link) {
        if (r->groupname) {
            in_group = r->optname.length > 0;
            continue;
        }
        if (!in_group) f(r);
    }
}

// Finds the record a look-up of `opt` answers with; advances *options when iterating.
option *find_option(option **options, const vstring *opt, bool index_on_negative) {
    option *first = *options;
    if (first == nullptr || opt->length == 0) return nullptr;
    int32_t n = opt->length < 0 ? -opt->length : opt->length;
    if (n > vstring::capacity) n = vstring::capacity;
    const bool use_index =
        first->hash_table != nullptr && (index_on_negative ? true : opt->length > 0);
    if (use_index) {
        const folded_name key(*opt, n);
        for (option *r = first->hash_table[key.bucket(first->hash_bits)]; r != nullptr;
             r = r->hash_chain)
            if (key.names(r)) return r;
        return nullptr;
    }
    bool in_group = false;
    for (option *r = first; r != nullptr; r = r->link) {
        if (r->groupname) {
            in_group = r->optname.length > 0;
            continue;
        }
        if (in_group) continue;
        if (streqopt(opt, &r->optname)) {
            if (opt->length < 0) *options = r->link;
            return r;
        }
    }
    return nullptr;
}

template <int C> void copy_value(const option *r, orve_counted_string<C> *val) {
    val->length = orve::chunk_copy(r->optvalptr, r->optvalbase, r->optvallen, val->body, C);
}

} // namespace

void hash_options(option *first) {
    if (first == nullptr) return;
    int64_t count = 0;
    for_each_indexed(first, [&](option *) { ++count; });
    const int32_t bits = index_bits(count);
    const size_t buckets = size_t{1} << bits;
    if (first->hash_table != nullptr && first->hash_bits != bits) {
        std::free(first->hash_table);
        first->hash_table = nullptr;
    }
    if (first->hash_table == nullptr)
        first->hash_table = static_cast<option **>(orve::xcalloc(buckets, sizeof(option *)));
    else
        std::memset(first->hash_table, 0, buckets * sizeof(option *));
    first->hash_bits = bits;
    // Each record goes in front of its bucket; reversing every chain afterwards puts the
    // buckets in list order without a table of chain tails.
    for_each_indexed(first, [&](option *r) {
        option **head = &first->hash_table[folded_name(r->optname, orve::cs_len(&r->optname))
                                               .bucket(bits)];
        r->hash_chain = *head;
        *head = r;
    });
    for (size_t b = 0; b < buckets; ++b) {
        option *reversed = nullptr;
        for (option *r = first->hash_table[b]; r != nullptr;) {
            option *next = r->hash_chain;
            r->hash_chain = reversed;
            reversed = r;
            r = next;
        }
        first->hash_table[b] = reversed;
    }
}

bool get_option_string(option **options, vstring *opt, vstring *val) {
    const option *r = find_option(options, opt, true);
    if (r == nullptr) return false;
    copy_value(r, val);
    return true;
}

bool get_option_bigstring(option **options, vstring *opt, bigvstring *val) {
    const option *r = find_option(options, opt, false);
    if (r == nullptr) return false;
    copy_value(r, val);
    return true;
}

bool get_option_int(option **options, vstring *opt, int32_t *optint) {
    vstring val;
    if (!get_option_string(options, opt, &val)) return false;
    const orve::byte_set terms = orve::byte_set_of(" \t");
    int32_t pos = 1;
    return getnum(&val, &pos, optint, terms);
}

bool get_option_real(option **options, vstring *opt, double *optreal) {
    vstring val;
    if (!get_option_string(options, opt, &val)) return false;
    const orve::byte_set terms = orve::byte_set_of(" \t");
    int32_t pos = 1;
    return getreal(&val, &pos, optreal, terms);
}

bool get_option_chars(option **options, vstring *opt, vstring *optchars) {
    optchars->length = 0;
    vstring val;
    if (!get_option_string(options, opt, &val)) return false;
    const orve::byte_set terms = orve::byte_set_of(" \t,:");
    int32_t pos = 1;
    bool in_range = false;
    int32_t range_start = 0;
    // Each pass reads one number and so advances `pos` by at least one character.
    for (;;) {
        int32_t number = 0;
        if (!getnum(&val, &pos, &number, terms)) return false;
        if (number < 0 || number > 255) return false;
        // The character that stopped the number, or none when the text ran out.
        char stop = '\0';
        if (pos >= 2 && pos - 2 < val.length) {
            const char c = val.body[pos - 2];
            if (c == ',' || c == ':' || c == ' ' || c == '\t') stop = c;
        }
        if (stop == ' ' || stop == '\t') return false;
        if (stop == ':') {
            if (in_range) return false;
            in_range = true;
            range_start = number;
            continue;
        }
        if (in_range) {
            for (int32_t c = range_start; c <= number; ++c)
                orve::cs_catchar(optchars, static_cast<char>(c));
            in_range = false;
        } else {
            orve::cs_catchar(optchars, static_cast<char>(number));
        }
        if (stop == '\0') return true;
    }
}

void dispose_options(option **options) {
    option *r = *options;
    while (r != nullptr) {
        option *next = r->link;
        if (r->optvalbase == 0) dispose_bigvstringl_list(&r->optvalptr);
        if (r->charvalbase == 0) dispose_bigvstringl_list(&r->charvalptr);
        if (r->langvalbase == 0) dispose_bigvstringl_list(&r->langvalptr);
        std::free(r->hash_table);
        std::free(r);
        r = next;
    }
    *options = nullptr;
}
