/* indexfile.cpp - indexed files over text record files: the text form of an entry, its
 * parser, and open, add, walk, search and delete by either key.
 *
 * Functions: make_valstr, make_record, os_open_indexed_file, os_close_indexed_file,
 * os_add_indexed_file, os_find_nextkey_index, os_search_first_index, os_search_second_index,
 * os_delete_indexed_file, os_deleteone_indexed_file, os_deleteone_current_indexed_file.
 * Opening resolves the name (environment variable of the same name, else the tailor file) and
 * opens the text record file with the privileges taken. Lengths handed in by the caller are
 * clamped to their arrays, so a record with a bad length cannot make the writer read past it.
 */
#include "os/indexfile.h"

#include <orve/os_environment.h>

#include "core/vstring.h"
#include "os/osmsg.h"
#include "os/privileges.h"
#include "os/tailor.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>

namespace {

// A number stops taking digits once it reaches this value.
constexpr unsigned NUMBER_DIGIT_LIMIT = 400000000u;
constexpr int VERSION1_FIELDS = 7;
constexpr int VERSION2_FIELDS = 8;

int clamp_len(int n, int max) {
    return n < 0 ? 0 : (n > max ? max : n);
}

int key_len(const vstring *v) {
    return std::min(orve::cs_len(v), INDEXED_KEY_MAX);
}

// Parses the stored value of the current record into entry.
bool parse_value(const char *value, indexed_record *entry) {
    return value != nullptr && make_record(entry, value) == 0;
}

_TD_ *handle(_TD_ **h) {
    return h != nullptr ? *h : nullptr;
}

} // namespace

int make_valstr(char *newvalstr, int maxlen, const indexed_record *old) {
    if (newvalstr == nullptr || maxlen < 1) return -1;
    const int fl = clamp_len(old->filename_length, INDEXED_FILENAME_MAX);
    const int il = clamp_len(old->id_length, INDEXED_ID_MAX);
    const int hl = orve::cs_len(&old->host);
    const int n = std::snprintf(newvalstr, static_cast<size_t>(maxlen),
                                "%d,%d:%.*s,%d:%.*s,%d,%d,%d,%d,%d:%.*s", INDEXED_RECORD_VERSION,
                                fl, fl, old->filename, il, il, old->id, old->number, old->total,
                                old->subdir, old->creation_time, hl, hl, old->host.body);
    if (n < 0 || n >= maxlen) return -1;
    return n;
}

int make_record(indexed_record *new_record, const char *valstr) {
    indexed_record r;
    std::memset(&r, 0, sizeof r);
    std::memset(new_record, 0, sizeof *new_record);
    if (valstr == nullptr) return -1;
    const char *p = valstr;
    int field = 1;
    int nfields = VERSION1_FIELDS;
    int fields_read = 0;
    while (*p != '\0' && field <= nfields) {
        unsigned value = 0;
        bool negative = false;
        while (*p != '\0' && *p != ',' && *p != ':') {
            const char c = *p++;
            if (c >= '0' && c <= '9') {
                if (value >= NUMBER_DIGIT_LIMIT) return -1;
                value = value * 10 + static_cast<unsigned>(c - '0');
            } else if (c == '-' && value == 0) {
                negative = true;
            } else {
                return -1;
            }
        }
        const int v = static_cast<int>(negative ? 0u - value : value);
        char *text = nullptr;
        int max = 0;
        int *length = nullptr;
        switch (field) {
        case 1:
            if (v == 1)
                nfields = VERSION1_FIELDS;
            else if (v == 2)
                nfields = VERSION2_FIELDS;
            else
                return -1;
            break;
        case 2:
            text = r.filename, max = INDEXED_FILENAME_MAX, length = &r.filename_length;
            break;
        case 3:
            text = r.id, max = INDEXED_ID_MAX, length = &r.id_length;
            break;
        case 4:
            r.number = v;
            break;
        case 5:
            r.total = v;
            break;
        case 6:
            r.subdir = v;
            break;
        case 7:
            r.creation_time = v;
            break;
        case 8:
            text = r.host.body, max = INDEXED_HOST_MAX, length = &r.host.length;
            break;
        }
        if (text != nullptr) {
            if (*p != ':' || v < 0 || v > max) return -1;
            ++p;
            const size_t n = strnlen(p, static_cast<size_t>(v));
            std::memcpy(text, p, n);
            *length = static_cast<int>(n);
            p += n;
        }
        fields_read = field;
        ++field;
        if (*p != '\0') ++p;
    }
    if (*p != '\0' || fields_read < VERSION1_FIELDS) return -1;
    *new_record = r;
    return 0;
}

void os_open_indexed_file(_TD_ **database_file_, const vstring *database_name) {
    *database_file_ = nullptr;
    vstring name;
    orve::cs_set(&name, database_name->body,
                 std::min(orve::cs_len(database_name), INDEXED_NAME_MAX));
    vstring path;
    resolve(&path, &name, false, false);
    _TD_ *td = nullptr;
    if (path.length >= vstring::capacity) {
        errno = ENAMETOOLONG; // a resolved name that filled the string may have been cut
    } else {
        char text[vstring::capacity + 1];
        orve::cs_cstr(&path, text, sizeof text);
        os_enable_privileges(0);
        td = orve::td_open_path(text);
        const int e = errno;
        os_disable_privileges();
        errno = e;
    }
    if (td == nullptr && os_environment.debug) {
        char etext[256];
        const char *t = strerror_r(errno, etext, sizeof etext);
        os_write_message("os_open_indexed_file: db_open failed - %s", t);
    }
    *database_file_ = td;
}

void os_close_indexed_file(_TD_ **database_file_) {
    if (database_file_ != nullptr && *database_file_ != nullptr) TDclose(*database_file_);
}

int os_add_indexed_file(_TD_ **database_file_, const indexed_record *entry) {
    _TD_ *td = handle(database_file_);
    if (td == nullptr) return 0;
    char value[INDEXED_VALSTR_SIZE];
    const int n = make_valstr(value, sizeof value, entry);
    if (n < 0) {
        if (os_environment.debug)
            os_write_message("os_add_indexed_file: Unable to convert to text");
        return 0;
    }
    int rc = TDadd_len(td, entry->filename, clamp_len(entry->filename_length, INDEXED_FILENAME_MAX),
                       value, n);
    if (rc != 0) {
        if (os_environment.debug) os_write_message("os_add_indexed_file: TDadd returned %d", rc);
        return 0;
    }
    rc = TDadd_len(td, entry->id, clamp_len(entry->id_length, INDEXED_ID_MAX), value, n);
    if (rc != 0) {
        if (os_environment.debug)
            os_write_message("os_add_indexed_file: Second TDadd returned %d", rc);
        return 0;
    }
    return 1;
}

int os_find_nextkey_index(_TD_ **database_file_, indexed_record *entry, vstring *index_key,
                          bool first) {
    _TD_ *td = handle(database_file_);
    if (td == nullptr) return 0;
    if (first) TDrewind(td);
    char *key = nullptr;
    const char *value = TDread(td, &key);
    if (!parse_value(value, entry)) return 0;
    orve::cs_set(index_key, key, std::min(td->lastkeylen, INDEXED_KEY_MAX));
    return 1;
}

int os_search_first_index(_TD_ **database_file_, const vstring *index_key, indexed_record *entry) {
    _TD_ *td = handle(database_file_);
    if (td == nullptr) return 0;
    return parse_value(TDfind_len(td, index_key->body, key_len(index_key)), entry) ? 1 : 0;
}

int os_search_second_index(_TD_ **database_file_, const vstring *index_key, indexed_record *entry,
                           char *context) {
    _TD_ *td = handle(database_file_);
    if (td == nullptr) return 0;
    if (*context == '0') {
        *context = '1';
        TDrewind(td);
    }
    return parse_value(TDfindnext_len(td, index_key->body, key_len(index_key)), entry) ? 1 : 0;
}

int os_delete_indexed_file(_TD_ **database_file_, const vstring *index_key) {
    _TD_ *td = handle(database_file_);
    if (td == nullptr) return 0;
    indexed_record found;
    if (!parse_value(TDfind_len(td, index_key->body, key_len(index_key)), &found)) return 0;
    if (TDdeletecurrent(td) != 0) return 0;
    TDrewind(td);
    const int idlen = std::min(clamp_len(found.id_length, INDEXED_ID_MAX), INDEXED_KEY_MAX);
    for (;;) {
        const char *value = TDfindnext_len(td, found.id, idlen);
        if (value == nullptr) return 1;
        indexed_record other;
        if (!parse_value(value, &other)) continue;
        if (std::memcmp(
                other.filename, found.filename,
                static_cast<size_t>(clamp_len(other.filename_length, INDEXED_FILENAME_MAX))) != 0)
            continue;
        if (TDdeletecurrent(td) != 0) return 0;
    }
}

int os_deleteone_indexed_file(_TD_ **database_file_, const vstring *index_key) {
    _TD_ *td = handle(database_file_);
    if (td == nullptr) return 0;
    return TDdelete_len(td, index_key->body, orve::cs_len(index_key)) == 0 ? 1 : 0;
}

int os_deleteone_current_indexed_file(_TD_ **database_file_) {
    _TD_ *td = handle(database_file_);
    if (td == nullptr) return 0;
    return TDdeletecurrent(td) == 0 ? 1 : 0;
}
