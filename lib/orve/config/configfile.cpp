/* configfile.cpp - the main configuration file reader and its rule section (see configfile.h).
 *
 * The reader's state lives in one mm_config_state for the whole read; `error` only goes from
 * false to true and every loop tests it between lines. Include files are closed as soon as
 * they are exhausted, the main file at the end of the read.
 */
#include "config/configfile.h"

#include <atomic>
#include <cerrno>
#include <cstring>
#include <string>

#include "config/hostline.h"
#include "config/image.h"
#include "config/pools.h"
#include "config/startup_texts.h"
#include "core/blanks.h"
#include "core/numbers.h"
#include "core/symtab.h"
#include "core/vstring.h"
#include "os/osfile.h"

#include <orve/os_environment.h>

#include <algorithm>

namespace {

// Null until another module registers a reader. It is atomic because registration and
// mm_read_config_file may run on different threads; a read loads the pointer once and uses that
// copy.
std::atomic<mm_channel_section_reader> channel_section{nullptr};

indirect_file_stack &stack_of(mm_config_state *s) { return s->config_file_stack; }
// The stack index counts open files from 1, so index 1 is the main file at slot 0. It must be at
// least 1 here.
FILE *current(mm_config_state *s) { return stack_of(s).files[stack_of(s).index - 1]; }

// Peeks one character and pushes it back, so the next read still sees it. A null file counts as
// exhausted, which lets config_eof step over it.
bool at_end(FILE *f) {
    if (f == nullptr) return true;
    const int c = getc_unlocked(f);
    if (c == EOF) return true;
    std::ungetc(c, f);
    return false;
}

// Reads one physical line into `line` from position `at`. The line ends at LF (removed) or at
// the end of the file; *too_long is set when it would pass MM_CONFIG_LINE_MAX characters in
// all, and the rest of that physical line is then skipped. False at the end of the file.
bool read_physical(FILE *f, bigvstring *line, int32_t at, bool *too_long) {
    *too_long = false;
    if (at < 0) at = 0;
    int32_t n = at;
    // The first character is read ahead of the loop to tell an empty line from the end of the
    // file: a lone LF returns true with length `at`, EOF returns false.
    int c = getc_unlocked(f);
    if (c == EOF) {
        line->length = at;
        return false;
    }
    while (c != EOF && c != '\n') {
        // Tested before each store, so the body never receives more than MM_CONFIG_LINE_MAX
        // characters, counting the `at` characters kept from earlier continuation lines.
        if (n >= MM_CONFIG_LINE_MAX) {
            *too_long = true;
            while (c != EOF && c != '\n') c = getc_unlocked(f);
            break;
        }
        line->body[n++] = static_cast<char>(c);
        c = getc_unlocked(f);
    }
    line->length = n;
    return true;
}

void read_counted(mm_config_state *s, bigvstring *line, int32_t at) {
    indirect_file_stack &st = stack_of(s);
    bool too_long = false;
    read_physical(current(s), line, at, &too_long);
    // Counted before the length check, so the error below names the line that was too long. Each
    // physical line counts, continuations included.
    st.line_count[st.index - 1]++;
    bigtrim_blanks(line);
    if (too_long) {
        mm_config_error(s, "configuration line too long");
        // Emptied after the error so that no caller works on a truncated line; the set error flag
        // also stops the continuation loop.
        line->length = 0;
    }
}

} // namespace

// Hands back the reader registered before, so a caller can put it back later. Passing null removes
// the reader, and the read then stops after the rules.
mm_channel_section_reader mm_set_channel_section_reader(mm_channel_section_reader r) {
    return channel_section.exchange(r);
}

bool mm_channel_section_reader_registered() { return channel_section.load() != nullptr; }

void mm_config_error(mm_config_state *state, const char *text, const char *tail, int32_t n) {
    mm_set_reply(201, text, tail, n);
    const indirect_file_stack &st = stack_of(state);
    char suffix[64];
    const int len = std::snprintf(suffix, sizeof suffix, " -- line #%d in file ",
                                  st.line_count[st.index - 1]);
    orve::cs_append(&mm_global_reply.rp_line, suffix, len);
    const vstring &name = st.names[st.index - 1];
    orve::cs_append(&mm_global_reply.rp_line, name.body, orve::cs_len(&name));
    state->error = true;
}

bool mm_config_comment_line(const bigvstring *line) {
    const int32_t n = orve::cs_len(line);
    int32_t i = 0;
    while (i < n && orve::is_white(line->body[i])) i++;
    // A blank line is not a comment: the rule section needs to see it, because it ends the rules.
    if (i == n) return false;
    const unsigned char c = static_cast<unsigned char>(line->body[i]);
    return c == ';' || (mm_master_table && mm_char_set_has(mm_master_table->comment_chars, c));
}

// Scans the rest of the current file and puts the position back. The first line of a block goes to
// `blocks`, the following ones to `lines`; comment lines count nowhere and do not end a block.
// With the lines a, b, blank, "; x", c the result is 2 blocks and 1 line. Include lines are
// counted as ordinary lines, not opened, and a continuation counts as a line of its own.
bool config_count_block_lines(mm_config_state *state, int32_t *blocks, int32_t *lines) {
    *blocks = *lines = 0;
    FILE *f = current(state);
    if (f == nullptr) return false;
    // The position is needed for the seek back at the end, so a file that cannot report one is
    // refused before anything is consumed.
    const long at = std::ftell(f);
    if (at < 0) return false;
    char buf[1 << 16];
    bool in_block = false; // a block's first line has been seen and no blank line since
    bool skipping = false; // the current line is classified; its rest up to LF is skipped
    int64_t b = 0, l = 0;
    for (size_t got; (got = std::fread(buf, 1, sizeof buf, f)) > 0;) {
        const char *p = buf, *end = buf + got;
        while (p < end) {
            if (skipping) {
                const void *nl = std::memchr(p, '\n', static_cast<size_t>(end - p));
                // No LF in the rest of this buffer: `skipping` stays set, so the next buffer goes
                // on discarding the same line.
                if (nl == nullptr) break;
                p = static_cast<const char *>(nl) + 1;
                skipping = false;
                continue;
            }
            const unsigned char c = static_cast<unsigned char>(*p);
            if (c == '\n') {
                in_block = false; // a blank line ends the block
                ++p;
                continue;
            }
            // Leading white space decides nothing yet; a line holding nothing else reaches its LF
            // above and ends the block like an empty one.
            if (orve::is_white(static_cast<char>(c))) {
                ++p;
                continue;
            }
            skipping = true;
            if (c == ';' || (mm_master_table && mm_char_set_has(mm_master_table->comment_chars, c)))
                continue;
            if (in_block)
                ++l;
            else
                ++b;
            in_block = true;
        }
    }
    // Taken before clearerr wipes the error flag. Counts from a read that failed midway are still
    // stored, but the function returns false.
    const bool read_all = !std::ferror(f);
    std::clearerr(f);
    if (std::fseek(f, at, SEEK_SET) != 0) {
        // The read position cannot be restored: the rest of the file is lost to the reader.
        mm_config_error(state, "cannot reposition configuration file");
        return false;
    }
    *blocks = static_cast<int32_t>(std::min<int64_t>(b, INT32_MAX));
    *lines = static_cast<int32_t>(std::min<int64_t>(l, INT32_MAX));
    return read_all;
}

// Closes exhausted includes on the way down, so after a false return the current file has
// something to read. True means the main file is exhausted too; that file stays open for
// mm_read_config_file to close.
bool config_eof(mm_config_state *state) {
    indirect_file_stack &st = stack_of(state);
    if (!at_end(current(state))) return false;
    while (st.index != 1) {
        os_close_file(st.files[st.index - 1]);
        st.files[st.index - 1] = nullptr;
        st.index--;
        if (!at_end(current(state))) return false;
    }
    return true;
}

// Returns one logical line: continuations are joined and an include line is replaced by the first
// line of the file it names. Callers test config_eof first, since that call is what leaves a
// finished include.
void config_readvstring(bigvstring *line, mm_config_state *state) {
    indirect_file_stack &st = stack_of(state);
    line->length = 0;
    read_counted(state, line, 0);
    while (line->length > 0 && line->body[line->length - 1] == '\\' && !state->error) {
        // This may close a finished include, in which case the continuation goes on with the next
        // line of the including file.
        if (config_eof(state)) {
            line->body[line->length - 1] = ' ';
            mm_config_error(state, "bad continuation at end of configuration file");
            break;
        }
        // Reading at length - 1 overwrites the backslash: "abc\" has length 4, so the next line is
        // stored from index 3.
        read_counted(state, line, line->length - 1);
        if (line->length == 0 && !state->error) {
            // A lone backslash followed by a blank line leaves nothing. Putting the backslash back
            // keeps the loop reading, so the result is not taken for the blank line that ends a
            // section.
            line->body[0] = '\\';
            line->length = 1;
        }
    }
    if (state->error) return;
    if (line->length >= 2 && (line->body[0] == '<' || line->body[0] == '@')) {
        if (st.index == FILE_STACK_DEPTH) {
            mm_config_error(state, "configuration includes nested too deeply");
            line->length = 0;
            return;
        }
        st.index++;
        vstring &name = st.names[st.index - 1];
        orve::cs_set(&name, line->body + 1, line->length - 1);
        FILE *f = nullptr;
        if (os_open_file(&f, &name, readconfig, 0, &state->errno1, &state->errno2) < 1) {
            st.files[st.index - 1] = nullptr;
            vstring failed = name;
            // The stack is popped before the error is reported, so the position names the line
            // holding the include and not the file that failed to open.
            st.index--;
            mm_config_error(state, "cannot open included configuration file ", failed.body,
                            orve::cs_len(&failed));
            // Must follow mm_config_error, which sets reply 201; a file that cannot be opened is
            // reported as 170 with the system codes.
            mm_global_reply.rp_val = 170;
            mm_global_reply.os_val1 = state->errno1;
            mm_global_reply.os_val2 = state->errno2;
            line->length = 0;
            return;
        }
        st.files[st.index - 1] = f;
        mm_add_file_member(&name, state->errno1);
        st.line_count[st.index - 1] = 0;
        // An empty include is popped here and reading goes on in the including file. If that is at
        // its end too, the caller gets an empty line.
        if (config_eof(state)) {
            line->length = 0;
        } else {
            config_readvstring(line, state);
        }
        return;
    }
    pumpbigvstring(line, line);
}

namespace {

bool grow_rules(mm_master_record &m) {
    const int32_t old = m.domain_hash_size;
    int32_t size = old;
    sy_tableentry *t = m.domain_hash;
    if (!sy_resize(&size, MM_RULE_TABLE_MAX, 1, &t)) return false;
    m.domain_hash = t;
    void *templates = os_malloc(static_cast<unsigned>(size) * sizeof(int32_t));
    if (templates == nullptr) {
        // The key table grew but its template array could not: keep using the old size.
        return false;
    }
    // Entries beyond the copied ones start at 0, as the new block has no defined contents.
    std::memset(templates, 0, static_cast<size_t>(size) * sizeof(int32_t));
    if (m.domain_template) std::memcpy(templates, m.domain_template, old * sizeof(int32_t));
    os_free(m.domain_template);
    m.domain_template = static_cast<int32_t *>(templates);
    // Set last, when both arrays have room for the new size, because this one field bounds the key
    // table and the template array alike.
    m.domain_hash_size = size;
    return true;
}

} // namespace

// Reads rules up to a blank line, the end of the input or the first error. Each pattern becomes a
// key in domain_hash, and the pool handle of its template goes to the same position in
// domain_template.
void mm_read_rule_section(mm_config_state *state) {
    mm_master_record &m = *mm_master_table;
    if (m.domain_hash == nullptr || m.domain_template == nullptr) {
        void *h = m.domain_hash, *t = m.domain_template;
        int32_t hs = m.domain_hash_size, ts = m.domain_hash_size;
        if (!mm_check_array_size(0, &hs, hs, 0, sizeof(sy_tableentry), &h) ||
            !mm_check_array_size(0, &ts, ts, 0, sizeof(int32_t), &t) || !h || !t) {
            mm_config_error(state, "no room in rewrite rule table for ");
            return;
        }
        m.domain_hash = static_cast<sy_tableentry *>(h);
        m.domain_template = static_cast<int32_t *>(t);
    }
    sy_initialize(m.domain_hash, m.domain_hash_size, sy_caseinsensitive);
    int32_t use = 0;
    while (!state->error && !config_eof(state)) {
        bigvstring line;
        config_readvstring(&line, state);
        if (state->error) break;
        if (mm_config_comment_line(&line)) continue;
        vstring left, right;
        const bool whole = mm_parse_host_line(&line, &left, &right, true);
        if (left.length < 0) continue;  // a comment line
        if (left.length == 0) break;    // the blank line ends the rules
        const int32_t plen = left.length;
        if (right.length == 0) {
            mm_config_error(state, "rewrite rule with one part illegal -- ", left.body, plen);
            break;
        }
        // An overlong pattern is let through here, so that it gets its own message from the
        // sy_toolong case below.
        if (!whole && left.length <= MM_RULE_PATTERN_MAX) {
            mm_config_error(state, "rewrite rule template too long -- ", left.body, plen);
            break;
        }
        use++;
        // Growth starts one entry early: with size 4, rules 1 to 3 fit and the fourth asks for
        // more. The result can be ignored because the loop below tests the size again and reports
        // no room.
        if (use >= m.domain_hash_size) grow_rules(m);
        sy_error r = sy_noroom;
        vstring key = left;
        if (left.length <= MM_RULE_PATTERN_MAX) {
            // One extra byte numbers the occurrences of a pattern, so the same pattern may appear
            // up to MM_RULE_OCCURRENCES times. The first "a.b" is stored with a final byte 0; a
            // second one finds that key taken and is stored with 1. A lookup has to append the
            // same byte.
            key.body[key.length++] = '\0';
            for (int32_t k = 0; k < MM_RULE_OCCURRENCES; k++) {
                key.body[key.length - 1] = static_cast<char>(k);
                if (use >= m.domain_hash_size) {
                    r = sy_noroom;
                    break;
                }
                sy_tableindex first = static_cast<sy_tableindex>(use);
                r = sy_find(&key, m.domain_hash, m.domain_hash_size, sy_newsym, &first,
                            static_cast<sy_tableindex>(use));
                if (r != sy_duplicate) break;
            }
        } else {
            r = sy_toolong;
        }
        if (r == sy_success) {
            vstring tmpl;
            orve::cs_set(&tmpl, right.body, right.length);
            const int32_t h = mm_put_pool_string(&tmpl, 0, false);
            if (h < 0) {
                mm_config_error(state, "string pool overflow on pattern -- ", left.body, plen);
                break;
            }
            // `use` counts from 1 and the array from 0.
            m.domain_template[use - 1] = h;
            continue;
        }
        const char *text = r == sy_duplicate ? "duplicate rewrite rule pattern -- "
                           : r == sy_toolong ? "rewrite rule pattern too long -- "
                                             : "no room in rewrite rule table for ";
        // Sets the error flag, which ends the loop at its next test.
        mm_config_error(state, text, left.body, plen);
    }
}

bool mm_read_config_file() {
    mm_config_state state{};
    indirect_file_stack &st = state.config_file_stack;
    st.index = 1;
    orve::cs_sets(&st.names[0], "ORVE_CONFIG_FILE");
    FILE *f = nullptr;
    // The open works on a copy, so names[0] keeps the name that error positions print.
    vstring name = st.names[0];
    if (os_open_file(&f, &name, readconfig, 0, &state.errno1, &state.errno2) < 1) {
        // The file as the open resolved it and the system's reason.
        const std::string text = mm_file_text("cannot open configuration file", st.names[0],
                                              state.errno1 != 0 ? state.errno1 : EIO);
        mm_set_reply(170, text.c_str());
        mm_global_reply.os_val1 = state.errno1;
        mm_global_reply.os_val2 = state.errno2;
        return false;
    }
    st.files[0] = f;
    mm_add_file_member(&st.names[0], state.errno1);
    st.line_count[0] = 0;
    state.error = false;
    // The order is fixed by the file: the rules come first, and the channel reader continues from
    // where they stopped, with the same stack and line counts.
    mm_read_rule_section(&state);
    if (!state.error) {
        mm_channel_section_reader r = channel_section.load();
        if (r) r(&state);
    }
    // Includes left open by an error are closed with the main file.
    while (st.index > 1) {
        os_close_file(st.files[st.index - 1]);
        st.files[st.index - 1] = nullptr;
        st.index--;
    }
    os_close_file(st.files[0]);
    return !state.error;
}
