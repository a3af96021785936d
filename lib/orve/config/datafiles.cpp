/* datafiles.cpp - general, reverse and forward data files (see datafiles.h). */
#include "config/datafiles.h"

#include <cstdio>
#include <cstring>

#include "config/aliasfile.h"
#include "config/master.h"
#include "config/pools.h"
#include "config/rwcontrol.h"
#include "core/symtab.h"
#include "core/vstring.h"
#include "os/osfile.h"

#include <orve/os_environment.h>

namespace {

constexpr int32_t DATA_VALUE_POOL = 3;
// A line is read into a buffer of this size: at most 1023 characters.
constexpr int LINE_BUFFER = 1024;

struct data_file {
    const char *tailor_name;
    const char *kind;
    int32_t mm_master_record::*size;
    sy_tableentry *mm_master_record::*table;
    int32_t *mm_master_record::*member;
};

constexpr data_file general_file{"ORVE_GENERAL_DATA", "general", &mm_master_record::general_data_size,
                                 &mm_master_record::general_data, &mm_master_record::general_member};
constexpr data_file reverse_file{"ORVE_REVERSE_DATA", "reverse", &mm_master_record::reverse_data_size,
                                 &mm_master_record::reverse_data, &mm_master_record::reverse_member};
constexpr data_file forward_file{"ORVE_FORWARD_DATA", "forward", &mm_master_record::forward_data_size,
                                 &mm_master_record::forward_data, &mm_master_record::forward_member};

// The next word of `line` from *p (blanks skipped first).
void next_word(const char *line, int32_t n, int32_t *p, vstring *word) {
    word->length = 0;
    while (*p < n && orve::is_white(line[*p])) (*p)++;
    while (*p < n && !orve::is_white(line[*p])) {
        char ch = line[*p];
        if (ch == '\\') {
            (*p)++;
            ch = *p < n ? line[*p] : ' ';
        }
        if (word->length < vstring::capacity) word->body[word->length++] = ch;
        (*p)++;
    }
}

void text_reply(rp_replyval value, const data_file &d, const char *before, const char *after,
                const char *tail, int32_t n) {
    vstring t{};
    orve::cs_sets(&t, before);
    catvstrings(&t, d.kind);
    catvstrings(&t, after);
    mm_set_reply(value, "", t.body, t.length);
    if (tail && n > 0) orve::cs_append(&mm_global_reply.rp_line, tail, n);
}

bool read_data_file(const data_file &d) {
    mm_master_record &m = *mm_master_table;
    int32_t &size = m.*d.size;
    sy_tableentry *&table = m.*d.table;
    int32_t *&member = m.*d.member;
    if (size < 2) size = 2;
    if (table == nullptr)
        table = static_cast<sy_tableentry *>(os_malloc(static_cast<unsigned>(size) * sizeof(sy_tableentry)));
    if (member == nullptr)
        member = static_cast<int32_t *>(os_malloc(static_cast<unsigned>(size) * sizeof(int32_t)));
    std::memset(member, 0, static_cast<size_t>(size) * sizeof(int32_t));
    sy_initialize(table, size, sy_caseinsensitive);

    FILE *f = nullptr;
    vstring name{};
    orve::cs_sets(&name, d.tailor_name);
    int e1 = 0, e2 = 0;
    const int r = os_open_file(&f, &name, readconfig, 0, &e1, &e2);
    if (r == 0) {
        mm_record_member(d.tailor_name, 0);
        return true;
    }
    if (r < 0) {
        text_reply(170, d, "cannot open existing ", " data file (check file protection)", nullptr, 0);
        mm_global_reply.os_val1 = e1;
        mm_global_reply.os_val2 = e2;
        return false;
    }
    mm_record_member(d.tailor_name, e1);
    char buf[LINE_BUFFER];
    int32_t line_number = 0, number = 0;
    bool ok = true;
    while (ok && std::fgets(buf, sizeof buf, f) != nullptr) {
        line_number++;
        int32_t n = static_cast<int32_t>(std::strlen(buf));
        if (n > 0 && buf[n - 1] == '\n') n--;
        int32_t p = 0;
        vstring key{}, value{};
        next_word(buf, n, &p, &key);
        next_word(buf, n, &p, &value);
        if (key.length == 0 || value.length == 0) {
            vstring num{};
            catinteger(&num, line_number, 10, 0);
            text_reply(201, d, "invalid ", " data entry syntax - line #", num.body, num.length);
            ok = false;
            break;
        }
        number++;
        bool room = true;
        if (number >= size) {
            int32_t tsize = size, msize = size;
            void *arr = member;
            room = sy_resize(&tsize, MM_DATA_TABLE_MAX, 1, &table) &&
                   sy_resize_array(&msize, MM_DATA_TABLE_MAX, 1, sizeof(int32_t), &arr) &&
                   tsize == msize;
            member = static_cast<int32_t *>(arr);
            if (room) size = tsize;
        }
        sy_tableindex at = static_cast<sy_tableindex>(number);
        const sy_error e = room ? sy_find(&key, table, size, sy_newsym, &at,
                                          static_cast<sy_tableindex>(number))
                                : sy_noroom;
        if (e == sy_duplicate) {
            number--; // the first line of a key wins
            continue;
        }
        if (e != sy_success) {
            if (key.length > SY_NAME_MAX) {
                text_reply(201, d, "", " data entry too long -- ", key.body, key.length);
            } else {
                text_reply(201, d, "no room in table for ", " data ", key.body, key.length);
            }
            ok = false;
            break;
        }
        const int32_t handle = mm_put_pool_string(&value, DATA_VALUE_POOL, false);
        if (handle < 0) {
            text_reply(201, d, "no room in pool for ", " data ", value.body, value.length);
            ok = false;
            break;
        }
        member[number - 1] = handle;
    }
    os_close_file(f);
    return ok;
}

} // namespace

bool mm_read_general_file() { return read_data_file(general_file); }
bool mm_read_reverse_file() { return read_data_file(reverse_file); }
bool mm_read_forward_file() { return read_data_file(forward_file); }

int32_t mm_search_database(int32_t database, vstring *inputdomain, vstring *template_,
                           os_status_bits *status_bits, int32_t next, os_search_context context) {
    const mm_master_record *m = mm_master_table;
    const data_file *d = nullptr;
    if (m != nullptr) {
        if (database == general_database && (m->use_text_databases & MM_TEXT_GENERAL)) d = &general_file;
        if (database == reverse_database && (m->use_text_databases & MM_TEXT_REVERSE)) d = &reverse_file;
        if (database == forward_database && (m->use_text_databases & MM_TEXT_FORWARD)) d = &forward_file;
    }
    if (d == nullptr)
        return os_search_database(database, inputdomain, template_, status_bits, next, context);
    mm_lock_read(&mm_general_control);
    int32_t found = 0;
    const int32_t size = m->*d->size;
    sy_tableentry *table = m->*d->table;
    const int32_t *member = m->*d->member;
    if (table != nullptr && member != nullptr && size > 1) {
        sy_tableindex at = static_cast<sy_tableindex>(size);
        if (sy_find(inputdomain, table, size, sy_oldsym, &at, static_cast<sy_tableindex>(size)) ==
                sy_success &&
            at >= 1 && static_cast<int32_t>(at) < size) {
            mm_get_pool_string(template_, member[at - 1]);
            found = 1;
        }
    }
    mm_unlock_read(&mm_general_control);
    return found;
}
