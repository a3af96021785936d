/* aliasfile.cpp - the alias file reader and its value scanner (see aliasfile.h).
 *
 * Traps: a duplicate name uses up its number (its line's members are skipped); after the
 * fifth duplicate reading stops and the report lists the five. When the table or alias_map
 * cannot grow, the sizes stay as they were and the name is refused as "no room".
 */
#include "config/aliasfile.h"

#include <cstring>

#include "config/image.h"
#include "config/master.h"
#include "config/pools.h"
#include "core/numbers.h"
#include "core/symtab.h"
#include "core/vstring.h"
#include "os/osfile.h"

#include <orve/os_environment.h>

namespace {

// Loads the alias file into the hash table, alias_map and alias_member of the configuration
// record, and holds the scanner that cuts values out of a line. mm_read_alias_file takes lines
// from next_line, then gets the name up to ':' and the members up to ',' from mm_bigget_string,
// which may itself pull further lines from the same stack and overwrite the caller's line and
// position. The running alias number ties the tables together: it is the index given to the hash
// table and, less one, the index into alias_map. Failures are reported through mm_global_reply.
constexpr int32_t INCLUDE_DEPTH_READCONFIG = -FILE_STACK_DEPTH; // includes in readconfig mode
constexpr int32_t TRIM_AND_SKIP_EMPTY = 3;
constexpr int32_t ALIAS_MEMBER_POOL = 2;
constexpr char ALIAS_FILE[] = "ORVE_ALIAS_FILE";

// An unquoted '<' gives angmaybe, a later '@' turns that into angyes, and '>' goes back to angno.
// Only angyes protects the terminator: in <@hosta,@hostb:joe@hostc> the comma and the colon stay
// in the value, while in <joe,ann> the comma ends it.
enum angle_types { angno = 0, angmaybe = 1, angyes = 2 };

// State of one mm_bigget_string call. s, line and lineptr point at the caller's variables, so
// cutting the line at a comment is seen by the caller too.
struct LOC_mm_bigget_string {
    bool cont;
    vstring *s;
    bigvstring *line;
    int32_t *lineptr;
    bool quoted;
    bool quotequote;
    bool spacey;
    int32_t commentlevel;
    angle_types inangle;
};

// Characters beyond the capacity are dropped without an error, while the scan still runs on to the
// terminator.
void append(vstring *s, char ch) {
    if (s->length < vstring::capacity) s->body[s->length++] = ch;
}

void trim(vstring *s) {
    while (s->length > 0 && orve::is_white(s->body[s->length - 1])) s->length--;
}

// The position is 1-based, so a line with nothing but blanks left ends at length + 1, which
// callers test as "nothing more here".
void skip_blanks(const bigvstring *line, int32_t *p) {
    while (*p <= line->length && orve::is_white(line->body[*p - 1])) (*p)++;
}

// Next line of the stack (an opened include is recorded and reading goes on); false at the
// end of the input and when an include cannot be opened (the include name is then in `line`).
int32_t next_line(indirect_file_stack *stack, bigvstring *line, int *e1, int *e2) {
    const orve::byte_set comments = mm_comment_set();
    for (;;) {
        const int32_t r = bigread_file_stack(stack, &comments, line, e1, e2);
        if (r == 2) {
            // After an include is opened, index already counts it, so index - 1 is the new file's
            // own slot.
            mm_add_file_member(&stack->names[stack->index - 1], 0);
            continue;
        }
        if (r == 1) pumpbigvstring(line, line);
        return r;
    }
}

// Moves to the next line for a "\" continuation; at the end of the input (or a failed
// include) the current line stays and the position goes past its end.
bool continue_line(indirect_file_stack *stack, bigvstring *line, int32_t *lineptr) {
    int e1 = 0, e2 = 0;
    // The read goes into a separate buffer because next_line also writes to its line argument when
    // it fails; the caller's line must survive that.
    bigvstring next{};
    if (stack == nullptr || next_line(stack, &next, &e1, &e2) != 1) {
        *lineptr = line->length + 1;
        return false;
    }
    *line = next;
    *lineptr = 1;
    // Leading blanks of the continuation are dropped, so "joe\" followed by "  smith" gives
    // "joesmith".
    skip_blanks(line, lineptr);
    return true;
}

void mm_bigget_string_add_char(LOC_mm_bigget_string &l, char ch) {
    // The character after a backslash inside quotes or parentheses is stored without being
    // interpreted, so the inner quote of "a\"b" does not close the string.
    if (l.quotequote) {
        l.quotequote = false;
        append(l.s, ch);
        return;
    }
    // Returning here keeps spacey set for exactly the next character. That is how " !" starts a
    // comment while the '!' in hosta!joe, which follows no blank, stays part of the address.
    if (l.cont && orve::is_white(ch) && !l.quoted && l.commentlevel == 0) {
        l.spacey = true;
        append(l.s, ch);
        return;
    }
    switch (ch) {
    case '(':
        if (!l.quoted) l.commentlevel++;
        break;
    case ')':
        // A stray ')' is kept as text and cannot take the level below zero, which would stop the
        // terminator from being recognised.
        if (l.commentlevel > 0) l.commentlevel--;
        break;
    case '!':
        if (l.spacey) {
            ch = ' ';
            // With '!' at position 12 the length becomes 12 and the scan's next step moves to 13,
            // so both the scan and the caller's member loop see the end of the line. A "\" at the
            // end of the comment is cut off with it and continues nothing.
            l.line->length = *l.lineptr; // the rest of the line is a comment
        }
        break;
    case '"':
        if (l.commentlevel == 0) l.quoted = !l.quoted;
        break;
    case '@':
        if (!l.quoted && l.inangle == angmaybe) l.inangle = angyes;
        break;
    case '\\':
        if (l.quoted || l.commentlevel > 0) l.quotequote = true;
        break;
    case '<':
        if (!l.quoted && l.commentlevel == 0) l.inangle = angmaybe;
        break;
    case '>':
        if (!l.quoted && l.commentlevel == 0) l.inangle = angno;
        break;
    default:
        break;
    }
    l.spacey = false;
    append(l.s, ch);
}

// Writes the decimal digits without a terminating NUL and returns their count; `out` needs room
// for 11 characters, the longest 32-bit value with its sign.
int32_t number_text(char *out, int32_t n) {
    vstring v{};
    catinteger(&v, n, 10, 0);
    std::memcpy(out, v.body, static_cast<size_t>(v.length));
    return v.length;
}

// Holds copies of the name and position, because the report is written only after reading has
// moved on to other lines and files.
struct duplicate {
    vstring name;
    vstring file;
    int32_t line;
};

} // namespace

// Without a configuration record the set is empty, so no character starts a comment line.
orve::byte_set mm_comment_set() {
    orve::byte_set set{};
    if (mm_master_table)
        for (int c = 0; c < 256; c++)
            if (mm_char_set_has(mm_master_table->comment_chars, static_cast<unsigned char>(c)))
                set.add(static_cast<unsigned char>(c));
    return set;
}

void mm_record_member(const char *name, int32_t time) {
    vstring v{};
    orve::cs_sets(&v, name);
    mm_add_file_member(&v, time);
}

bool mm_bigget_string(indirect_file_stack *file_stack, bool cont, vstring *s, char c,
                      bigvstring *line, int32_t *lineptr, bool blank_ignore) {
    s->length = 0;
    if (*lineptr < 1) *lineptr = 1;
    skip_blanks(line, lineptr);
    bool scan = *lineptr <= line->length;
    if (scan && cont) {
        // The value may begin with a bare "\"; several such lines in a row are passed over before
        // the scan starts.
        while (*lineptr == line->length && line->body[*lineptr - 1] == '\\') {
            if (!continue_line(file_stack, line, lineptr)) {
                scan = false;
                break;
            }
        }
    }
    LOC_mm_bigget_string l{cont, s, line, lineptr, false, false, false, 0, angno};
    while (scan && *lineptr <= line->length) {
        const char ch = line->body[*lineptr - 1];
        if (cont && ch == '\\' && *lineptr == line->length) {
            if (!continue_line(file_stack, line, lineptr)) break;
            continue;
        }
        // The terminator is tested before the character changes the state, and it is consumed
        // without being stored, so the next call starts just after it.
        if (l.inangle != angyes && !l.quoted && !l.quotequote && l.commentlevel == 0 && ch == c) {
            trim(s);
            (*lineptr)++;
            // With blank_ignore an empty value is passed over: ",,joe" read up to ',' gives "joe".
            // Without it the same text returns false, with the position after the first comma.
            if (s->length > 0 || !blank_ignore) break;
            continue;
        }
        mm_bigget_string_add_char(l, ch);
        (*lineptr)++;
    }
    trim(s);
    return s->length > 0;
}

// Appends to the text already in the reply, so it must follow mm_set_reply. When no file is open
// on the stack, nothing is added.
void mm_add_position(const indirect_file_stack *file_stack) {
    const int32_t d = file_stack->index - 1;
    if (d < 0 || d >= FILE_STACK_DEPTH) return;
    vstring &t = mm_global_reply.rp_line;
    catvstrings(&t, " -- line #");
    catinteger(&t, file_stack->line_count[d], 10, 0);
    catvstrings(&t, " in file ");
    catvstring(&t, &file_stack->names[d]);
}

bool mm_write_alias_file() { return false; }

bool mm_read_alias_file() {
    mm_master_record &m = *mm_master_table;
    m.alias_member_use = 0;
    if (m.alias_hash == nullptr) {
        void *t = nullptr;
        int32_t size = m.alias_hash_size;
        if (!mm_check_array_size(0, &size, MM_ALIAS_TABLE_MAX, 0, sizeof(sy_tableentry), &t) ||
            t == nullptr) {
            mm_set_reply(201, "no room in table for alias file");
            return false;
        }
        m.alias_hash = static_cast<sy_tableentry *>(t);
        m.alias_hash_size = size;
    }
    if (m.alias_map == nullptr) {
        m.alias_map = static_cast<mm_alias_map_type *>(
            os_malloc(static_cast<unsigned>(m.alias_hash_size) * sizeof(mm_alias_map_type)));
    }
    std::memset(m.alias_map, 0, static_cast<size_t>(m.alias_hash_size) * sizeof(mm_alias_map_type));
    // The low three bits of alias_case select the case mode; a value above sy_casebothdefault
    // falls back to case-insensitive names.
    const int32_t mode = m.alias_case & 7;
    sy_initialize(m.alias_hash, m.alias_hash_size,
                  mode <= sy_casebothdefault ? static_cast<sy_casesensitivity>(mode)
                                             : sy_caseinsensitive);

    FILE *f = nullptr;
    vstring name{};
    orve::cs_sets(&name, ALIAS_FILE);
    int e1 = 0, e2 = 0;
    if (os_open_file(&f, &name, readconfig, 0, &e1, &e2) != 1) {
        mm_set_reply(170, "cannot open alias file");
        mm_global_reply.os_val1 = e1;
        mm_global_reply.os_val2 = e2;
        return false;
    }
    // After a successful open, e1 is passed on as the file's time; after a failed one the same
    // variable goes into the reply as an error value.
    mm_record_member(ALIAS_FILE, e1);

    indirect_file_stack stack{};
    stack.first_ptr = &f;
    stack.index = 1;
    stack.names[0] = name;
    stack.report = true;
    stack.report_names = true;
    stack.trim = TRIM_AND_SKIP_EMPTY;
    stack.maxind = INCLUDE_DEPTH_READCONFIG;

    duplicate dups[MM_ALIAS_DUPLICATES_LISTED];
    int32_t dup_count = 0;
    int32_t number = 0;
    bool ok = true;
    bigvstring line{};
    while (ok && dup_count < MM_ALIAS_DUPLICATES_LISTED) {
        const int32_t r = next_line(&stack, &line, &e1, &e2);
        if (r == 0) break;
        if (r < 0) {
            mm_set_reply(170, "cannot open alias include file ", line.body, line.length);
            mm_global_reply.os_val1 = e1;
            mm_global_reply.os_val2 = e2;
            ok = false;
            break;
        }
        // Only marks the load as failed; each caller must still break out of its own loop.
        auto fail = [&](const char *text, const char *tail, int32_t n) {
            mm_set_reply(201, text, tail, n);
            mm_add_position(&stack);
            ok = false;
        };
        int32_t pos = 1;
        vstring alias{};
        // Scanned with cont false, so a name cannot run over to the next line and '!' has no
        // special meaning in it.
        if (!mm_bigget_string(&stack, false, &alias, ':', &line, &pos, false)) {
            fail("illegal line in alias file; no colon: ", line.body, line.length);
            break;
        }
        // The scanner cuts values at 256 characters, so a name of 300 arrives as 256 and is still
        // refused here.
        if (alias.length > MM_ALIAS_NAME_MAX) {
            fail("illegal alias; too long -- ", alias.body, alias.length);
            break;
        }
        number++;
        bool room = true;
        // Growing at number == size keeps one entry free for the closing one: with size 100, alias
        // 99 still fits and the closing entry takes alias_map[99], the last; alias 100 makes both
        // tables grow.
        if (number >= m.alias_hash_size) {
            int32_t tsize = m.alias_hash_size, msize = m.alias_hash_size;
            void *map = m.alias_map;
            room = sy_resize(&tsize, MM_ALIAS_TABLE_MAX, 1, &m.alias_hash) &&
                   sy_resize_array(&msize, MM_ALIAS_TABLE_MAX, 1, sizeof(mm_alias_map_type), &map) &&
                   tsize == msize;
            m.alias_map = static_cast<mm_alias_map_type *>(map);
            if (room) m.alias_hash_size = tsize;
        }
        sy_tableindex at = static_cast<sy_tableindex>(number);
        const sy_error e = room ? sy_find(&alias, m.alias_hash, m.alias_hash_size, sy_newsym, &at,
                                          static_cast<sy_tableindex>(number))
                                : sy_noroom;
        if (e == sy_duplicate) {
            duplicate &d = dups[dup_count++];
            d.name = alias;
            d.file = stack.names[stack.index - 1];
            d.line = stack.line_count[stack.index - 1];
            continue;
        }
        if (e == sy_toolong) {
            fail("alias too long -- ", alias.body, alias.length);
            break;
        }
        if (e != sy_success) {
            fail("no room in table for alias ", alias.body, alias.length);
            break;
        }
        // Must be set before the loop below advances alias_member_use. If alias 1 has three
        // members, alias_map[0] is 1 and alias_map[1] becomes 4.
        m.alias_map[number - 1] = static_cast<mm_alias_map_type>(
            static_cast<uint16_t>(m.alias_member_use + 1));
        skip_blanks(&line, &pos);
        if (pos > line.length) {
            fail("no equivalence addresses for alias ", alias.body, alias.length);
            break;
        }
        while (ok && pos <= line.length) {
            // The array may move when it grows, so the pointer goes through a local and is stored
            // back before use.
            void *members = m.alias_member;
            if (!mm_check_array_size(m.alias_member_use, &m.alias_member_size, MM_ALIAS_MEMBER_MAX,
                                     2, sizeof(int32_t), &members)) {
                fail("no room in alias member table for alias ", alias.body, alias.length);
                break;
            }
            m.alias_member = static_cast<int32_t *>(members);
            m.alias_member_use++;
            vstring member{};
            // An empty member, as in "a,,b", fails the load, but a comma that ends the line is
            // accepted because the position is then already past the end.
            if (!mm_bigget_string(&stack, true, &member, ',', &line, &pos, false)) {
                fail("bad equivalence for alias ", alias.body, alias.length);
                break;
            }
            const int32_t handle = mm_put_pool_string(&member, ALIAS_MEMBER_POOL, false);
            if (handle < 0) {
                fail("no room in pool for alias ", alias.body, alias.length);
                break;
            }
            m.alias_member[m.alias_member_use - 1] = handle;
        }
    }
    // An error that stopped the load keeps its own reply; duplicates are reported only when
    // nothing else failed.
    if (ok && dup_count > 0) {
        vstring text{};
        for (int32_t i = 0; i < dup_count; i++) {
            if (i > 0) catvstrings(&text, ", ");
            catvstring(&text, &dups[i].name);
            catvstrings(&text, " (");
            catvstring(&text, &dups[i].file);
            catchar(&text, ':');
            char num[16];
            catnchar(&text, num, number_text(num, dups[i].line));
            catchar(&text, ')');
        }
        mm_set_reply(201, "duplicate alias(es) found -- ", text.body, text.length);
        ok = false;
    }
    // The closing entry gives the last alias its end. For a file without aliases it is
    // alias_map[0] = 1.
    if (ok && number + 1 <= m.alias_hash_size)
        m.alias_map[number] = static_cast<mm_alias_map_type>(
            static_cast<uint16_t>(m.alias_member_use + 1));
    close_file_stack(&stack);
    os_close_file(f);
    return ok;
}
