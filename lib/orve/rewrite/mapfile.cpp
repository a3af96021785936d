/* mapfile.cpp - the mapping file reader (see mapping.h for the tables it builds).
 *
 * mapping_readbigvstring delivers logical lines: tailor references replaced in the first
 * physical line only, trailing blanks removed, a final "\" not preceded by "$" joining the next
 * physical line of the same file, "<file" / "@file" lines of 2..256 characters included (five
 * files open at most), comment lines (first character in comment_chars) and empty lines
 * dropped. A trailing carriage return of a physical line is dropped. Every failure sets
 * mm_global_reply and the reader's `error`; the read then stops, closes its files and returns
 * false. Lines hold at most MM_MAP_LINE_MAX characters; the rest of a longer line is lost.
 */
#include "rewrite/mapping.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "config/aliasfile.h"
#include "config/image.h"
#include "config/pools.h"
#include "core/blanks.h"
#include "core/symtab.h"
#include "core/vstring.h"
#include "core/wild.h"
#include "os/linereader.h"
#include "os/osfile.h"

#include <orve/os_environment.h>

namespace {

constexpr char MAPPING_FILE[] = "ORVE_MAPPING_FILE";
constexpr int32_t MM_MAP_LINE_MAX = 1023;
constexpr int32_t MM_MAP_INCLUDE_NAME_MAX = 256; // include lines are 2..256 characters
constexpr int32_t MM_MAP_FIELD_MAX = 256;
constexpr int32_t MM_MAP_NAMES_DEFAULT = 32;
constexpr char MAP_QUOTE = '$';

struct map_reader {
    indirect_file_stack st{};
    bool error = false;
};

FILE *current(map_reader &r) { return r.st.files[r.st.index - 1]; }

// Reads one physical line from `at` on; false at the end of the file.
bool read_physical(FILE *f, bigvstring *line, int32_t at) {
    int c = f ? getc_unlocked(f) : EOF;
    if (c == EOF) return false;
    int32_t n = std::max<int32_t>(at, 0);
    while (c != EOF && c != '\n') {
        if (n < MM_MAP_LINE_MAX) line->body[n++] = static_cast<char>(c);
        c = getc_unlocked(f);
    }
    if (n > at && line->body[n - 1] == '\r') n--;
    line->length = n;
    return true;
}

bool at_end(FILE *f) {
    if (f == nullptr) return true;
    const int c = getc_unlocked(f);
    if (c == EOF) return true;
    std::ungetc(c, f);
    return false;
}

void fail_here(map_reader &r, rp_replyval value, const char *text, const char *tail = nullptr,
               int32_t n = 0) {
    mm_set_reply(value, text, tail, n);
    mm_add_position(&r.st);
    r.error = true;
}

void close_files(map_reader &r) {
    for (int32_t d = r.st.index; d >= 1; d--) {
        if (r.st.files[d - 1] != nullptr) os_close_file(r.st.files[d - 1]);
        r.st.files[d - 1] = nullptr;
    }
    r.st.index = 0;
}

bool comment_char(unsigned char c) {
    return c == ';' || (mm_master_table && mm_char_set_has(mm_master_table->comment_chars, c));
}

// Opens an include named by the line; false after a failure (reply set).
bool open_include(map_reader &r, const bigvstring &line) {
    if (r.st.index >= FILE_STACK_DEPTH) {
        fail_here(r, 201, "mapping includes nested too deeply");
        return false;
    }
    vstring name{};
    orve::cs_set(&name, line.body + 1, line.length - 1);
    FILE *f = nullptr;
    int e1 = 0, e2 = 0;
    if (os_open_file(&f, &name, readconfig, 0, &e1, &e2) != 1) {
        fail_here(r, 170, "cannot open included mapping file ", name.body, name.length);
        mm_global_reply.os_val1 = e1;
        mm_global_reply.os_val2 = e2;
        return false;
    }
    mm_add_file_member(&name, e1);
    r.st.index++;
    r.st.files[r.st.index - 1] = f;
    r.st.names[r.st.index - 1] = name;
    r.st.line_count[r.st.index - 1] = 0;
    return true;
}

} // namespace

// The next logical line of the mapping file; false at the end of the main file or on error.
bool mapping_readbigvstring(map_reader &r, bigvstring *line) {
    for (;;) {
        if (r.error) return false;
        line->length = 0;
        if (!read_physical(current(r), line, 0)) {
            if (r.st.index <= 1) return false;
            os_close_file(current(r));
            r.st.files[r.st.index - 1] = nullptr;
            r.st.index--;
            continue;
        }
        pumpbigvstring(line, line);
        r.st.line_count[r.st.index - 1]++;
        bigtrim_blanks(line);
        while (line->length >= 2 && line->body[line->length - 1] == '\\' &&
               line->body[line->length - 2] != MAP_QUOTE) {
            if (at_end(current(r))) {
                fail_here(r, 201, "bad continuation at end of mapping file");
                return false;
            }
            read_physical(current(r), line, line->length - 1);
            r.st.line_count[r.st.index - 1]++;
            bigtrim_blanks(line);
        }
        if (line->length >= 2 && line->length <= MM_MAP_INCLUDE_NAME_MAX &&
            (line->body[0] == '<' || line->body[0] == '@')) {
            if (!open_include(r, *line)) return false;
            continue;
        }
        if (line->length == 0 || comment_char(static_cast<unsigned char>(line->body[0]))) continue;
        return true;
    }
}

namespace {

// Splits an entry line from its second character into pattern and template.
void split_fields(const bigvstring &line, vstring *pattern, vstring *templ) {
    pattern->length = 0;
    templ->length = 0;
    const int32_t n = line.length;
    int32_t i = 1;
    for (int field = 1; i < n; field++) {
        while (i < n && orve::is_white(line.body[i])) i++;
        if (i >= n) break;
        vstring *out = field == 1 ? pattern : field == 2 ? templ : nullptr;
        while (i < n && !orve::is_white(line.body[i])) {
            const char c = line.body[i];
            char pair[2] = {c, 0};
            int32_t k = 1;
            if (c == MAP_QUOTE) {
                pair[1] = i + 1 < n ? line.body[i + 1] : ' ';
                k = 2;
            }
            if (out != nullptr) orve::cs_append(out, pair, std::min<int32_t>(k, MM_MAP_FIELD_MAX - out->length));
            i += k;
        }
    }
}

int32_t pool_string_bytes(int32_t len) { return len < MM_POOL_LENGTH_ESCAPE ? len + 1 : len + 3; }

bool grow_names(mm_master_record &m) {
    int32_t s1 = m.map_names_size, s2 = s1, s3 = s1, s4 = s1;
    void *a1 = m.map_string_pool, *a2 = m.map_wild_pool, *a3 = m.map_count;
    const bool arrays = sy_resize_array(&s1, MM_MAP_NAMES_MAX, 1, sizeof(mm_map_pool_type), &a1) &&
                        sy_resize_array(&s2, MM_MAP_NAMES_MAX, 1, sizeof(mm_map_pool_type), &a2) &&
                        sy_resize_array(&s3, MM_MAP_NAMES_MAX, 1, sizeof(mm_map_pool_type), &a3);
    m.map_string_pool = static_cast<mm_map_pool_type *>(a1);
    m.map_wild_pool = static_cast<mm_map_pool_type *>(a2);
    m.map_count = static_cast<mm_map_pool_type *>(a3);
    if (!arrays || s1 != s2 || s2 != s3) return false;
    if (!sy_resize(&s4, MM_MAP_NAMES_MAX, 1, &m.map_names) || s4 != s1) return false;
    m.map_names_size = s4;
    return true;
}

void name_line(map_reader &r, mm_master_record &m, const bigvstring &line, int32_t *count) {
    bigvstring compressed{};
    bigcompress_blanks(&line, &compressed);
    if (compressed.length > MM_MAP_FIELD_MAX) {
        fail_here(r, 201, "mapping name is too long -- ", compressed.body, compressed.length);
        return;
    }
    vstring name{};
    orve::cs_set(&name, compressed.body, compressed.length);
    const int32_t index = *count + 1;
    if (index >= m.map_names_size && !grow_names(m)) {
        fail_here(r, 201, "no room in table for mapping named ", name.body, name.length);
        return;
    }
    sy_tableindex at = static_cast<sy_tableindex>(index);
    switch (sy_find(&name, m.map_names, m.map_names_size, sy_newsym, &at,
                    static_cast<sy_tableindex>(index))) {
    case sy_success: break;
    case sy_duplicate:
        fail_here(r, 201, "duplicate mapping name found -- ", name.body, name.length);
        return;
    case sy_toolong:
        fail_here(r, 201, "mapping name is too long -- ", name.body, name.length);
        return;
    default:
        fail_here(r, 201, "no room in table for mapping named ", name.body, name.length);
        return;
    }
    *count = index;
    m.map_count[index] = 0;
    m.map_string_pool[index] = m.string_pool_use[MM_MAPPING_POOL] + 1;
    m.map_wild_pool[index] = m.wild_pool_use + 1;
}

void entry_line(map_reader &r, mm_master_record &m, const bigvstring &line, int32_t index) {
    if (index < 1) {
        fail_here(r, 201, "mapping name missing before first entry");
        return;
    }
    vstring pattern{}, templ{};
    split_fields(line, &pattern, &templ);
    if (pattern.length == 0 || templ.length == 0) {
        fail_here(r, 201, "invalid mapping table entry syntax");
        return;
    }
    void *wild = m.wild_pool;
    const bool room = mm_check_array_size(m.wild_pool_use, &m.wild_pool_size, MM_WILD_POOL_MAX,
                                          pattern.length, sizeof(match_wild_element), &wild);
    m.wild_pool = static_cast<match_wild_element *>(wild);
    if (!room) {
        fail_here(r, 201, "no room in wild pool for map entry ", templ.body, templ.length);
        return;
    }
    int32_t pos = m.wild_pool_use;
    if (!build_wild_pattern(pattern.body, pattern.length, m.wild_pool, &pos, m.wild_pool_size, true,
                            MAP_QUOTE) ||
        pos - m.wild_pool_use > MM_MAP_ENTRY_WILD_MAX) {
        fail_here(r, 201, "internal error: wild pool overflow on map entry ", templ.body,
                  templ.length);
        return;
    }
    const int32_t need = 1 + pool_string_bytes(pattern.length) + pool_string_bytes(templ.length);
    void *pool = m.string_pool[MM_MAPPING_POOL];
    const bool pool_room = mm_check_array_size(m.string_pool_use[MM_MAPPING_POOL],
                                               &m.string_pool_size[MM_MAPPING_POOL], MM_POOL_MAX,
                                               need, 1, &pool);
    m.string_pool[MM_MAPPING_POOL] = static_cast<char *>(pool);
    if (!pool_room) {
        fail_here(r, 201, "no room in string pool for map entry ", pattern.body, pattern.length);
        return;
    }
    m.string_pool[MM_MAPPING_POOL][m.string_pool_use[MM_MAPPING_POOL]++] =
        static_cast<char>(pos - m.wild_pool_use);
    if (mm_put_pool_string(&pattern, MM_MAPPING_POOL, true) < 0) {
        fail_here(r, 201, "no room in string pool for map entry ", pattern.body, pattern.length);
        return;
    }
    if (mm_put_pool_string(&templ, MM_MAPPING_POOL, true) < 0) {
        fail_here(r, 201, "no room in string pool for map entry ", templ.body, templ.length);
        return;
    }
    m.wild_pool_use = pos;
    m.map_count[index]++;
}

template <typename T> bool fresh_array(T **array, int32_t n) {
    os_free(*array);
    *array = static_cast<T *>(os_malloc(static_cast<unsigned>(n) * sizeof(T)));
    if (*array != nullptr) std::memset(*array, 0, static_cast<size_t>(n) * sizeof(T));
    return *array != nullptr;
}

struct well_known {
    const char *name;
    int32_t mm_master_record::*field;
};

constexpr well_known well_known_mappings[] = {
    {"charset-conversion", &mm_master_record::char_conversion_map_index},
    {"forward", &mm_master_record::forward_map_index},
    {"reverse", &mm_master_record::reverse_map_index},
    {"send_access", &mm_master_record::send_access_map_index},
    {"orig_send_access", &mm_master_record::orig_send_access_map_index},
    {"from_access", &mm_master_record::from_access_map_index},
    {"mail_access", &mm_master_record::mail_access_map_index},
    {"orig_mail_access", &mm_master_record::orig_mail_access_map_index},
    {"port_access", &mm_master_record::port_access_map_index},
    {"ip_access", &mm_master_record::ip_access_map_index},
    {"etrn_access", &mm_master_record::etrn_access_map_index},
    {"notification_language", &mm_master_record::notification_lang_map_index},
    {"disposition_language", &mm_master_record::disposition_lang_map_index},
    {"auth_rewrite", &mm_master_record::auth_rewrite_map_index},
    {"personal_names", &mm_master_record::personal_names_map_index},
    {"comment_strings", &mm_master_record::comment_strings_map_index},
};

int32_t find_known(const char *name) {
    vstring v{};
    orve::cs_sets(&v, name);
    return mm_find_mapping(&v, true);
}

// The known-mapping cache and the handles of the well-known mappings.
bool finish_tables(mm_master_record &m) {
    m.known_mapping_size = std::max(2 * m.map_names_size, MM_KNOWN_MAPPING_MIN);
    m.known_mapping_use = 0;
    if (!fresh_array(&m.known_mapping, m.known_mapping_size) ||
        !fresh_array(&m.known_mapping_map, m.known_mapping_size)) {
        mm_set_reply(201, "no room in table for known mappings");
        return false;
    }
    sy_initialize(m.known_mapping, m.known_mapping_size, sy_caseinsensitive);
    m.conversion_map_index = find_known("conversions");
    if (m.conversion_map_index <= 0 || m.known_mapping_map[m.conversion_map_index] < 0)
        m.conversion_map_index = find_known("conversion");
    for (const well_known &w : well_known_mappings) m.*w.field = find_known(w.name);
    return true;
}

} // namespace

bool mm_read_mapping_file() {
    if (mm_master_table == nullptr) return false;
    mm_master_record &m = *mm_master_table;
    if (m.map_names_size < 2) m.map_names_size = MM_MAP_NAMES_DEFAULT;
    if (!fresh_array(&m.map_names, m.map_names_size) ||
        !fresh_array(&m.map_string_pool, m.map_names_size) ||
        !fresh_array(&m.map_wild_pool, m.map_names_size) ||
        !fresh_array(&m.map_count, m.map_names_size)) {
        mm_set_reply(201, "no room in table for mapping names");
        return false;
    }
    sy_initialize(m.map_names, m.map_names_size, sy_caseinsensitive);

    map_reader r;
    vstring name{};
    orve::cs_sets(&name, MAPPING_FILE);
    FILE *f = nullptr;
    int e1 = 0, e2 = 0;
    const int opened = os_open_file(&f, &name, readconfig, 0, &e1, &e2);
    if (opened == 0) {
        mm_add_file_member(&name, 0);
        return finish_tables(m);
    }
    if (opened < 0) {
        mm_set_reply(170, "cannot open existing mapping file (check file protection)");
        mm_global_reply.os_val1 = e1;
        mm_global_reply.os_val2 = e2;
        return false;
    }
    mm_add_file_member(&name, e1);
    r.st.index = 1;
    r.st.files[0] = f;
    r.st.names[0] = name;

    int32_t index = 0;
    bigvstring line{};
    while (mapping_readbigvstring(r, &line)) {
        if (orve::is_white(line.body[0])) {
            entry_line(r, m, line, index);
        } else {
            name_line(r, m, line, &index);
        }
        if (r.error) break;
    }
    close_files(r);
    if (r.error) return false;
    return finish_tables(m);
}
