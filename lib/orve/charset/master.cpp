/* master.cpp - the character-set master record: ch_init (image or text files), ch_end, the
 * module reply, the table sizes and their option files, the image loader, the string pool.
 *
 * Functions: ch_init, ch_end, ch_rrply, ch_set_force_config_read, ch_set_size_array,
 * ch_load_image, ch_loaded_state, ch_readers, and for the readers: ch_new_vstring,
 * ch_new_text, ch_pool_text, add_line_count, ch_add_position, check_char_use, ch_set_reply,
 * ch_append_reply, ch_open, ch_set_read_error, ch_reply_file.
 *
 * ch_init results: 9 loaded (or already loaded); 170 a file could not be opened or read, a
 * size option file was bad or any text reader failed; 201 the image was refused. The reply
 * (ch_rrply) holds the text. A failed attempt leaves nothing behind: the tables of that try
 * are freed (or the refused image unmapped) and the next call starts again.
 *
 * Text load order: character names, substitutions, character-set definitions, PostScript
 * names, name content file, magic numbers, the CJK tables, countries, languages, OID names.
 *
 * The image: the header is checked before anything is believed (at least 200 bytes, the
 * version text), then every table is checked to lie inside the file, at or after byte 200
 * and aligned for its elements, and every size and use count to be in range; a refused image
 * is reported with the version-mismatch text. A mapped image stays mapped until the process
 * ends; ch_end leaves it alone.
 *
 * Traps: ch_init takes no lock: it runs once, on the thread that starts the configuration,
 * before other threads use the tables.
 */
#include "charset/charset.h"

#include <cerrno>

#include <orve/encdec.h>
#include <orve/os_environment.h>

#include "core/format.h"
#include "core/numbers.h"
#include "core/vstring.h"
#include "encoding/names.h"
#include "expr/expr.h"
#include "os/filemap.h"
#include "os/linereader.h"
#include "os/options.h"
#include "os/osfile.h"
#include "os/ostime.h"
#include "os/tailor.h"

#include <cstdlib>
#include <cstring>
#include <new>
#include <sys/stat.h>

// config_status mirrors ch_config_read through set_state. The members force_config_read and
// maximum_options are read by ch_init and read_sizes, so they must be set before the first load to
// have an effect.
ch_environment_record ch_environment{false, false, config_unread};
// Set as soon as ch_init starts, not when it succeeds, because the text readers and the pool
// functions work through it during the load. Every failing path of ch_init sets it back to null.
ch_master_record *ch_master_table = nullptr;

// Each row gives the option name, the record field it sets, the size used without an option and
// the largest size accepted. The maximum also bounds the sizes found in an image. place_all looks
// rows up by name, so a name changed here but not there yields a limit of 0 and refuses every
// image.
const ch_size_limit ch_size_limits[12] = {
    {"CHARS_SIZE", &ch_master_record::chars_size, 100000, 10000000},
    {"CHARSET_DEF_SIZE", &ch_master_record::charset_def_size, 256, 1024},
    {"CHARDUP_DEF_SIZE", &ch_master_record::chardup_def_size, 256, 32767},
    {"MNEMONIC_SIZE", &ch_master_record::mnemonic_size, 2000, 1000000},
    {"CHARSUB_DEF_SIZE", &ch_master_record::charsub_def_size, 1024, 8192},
    {"CHARSUB_UNIT_SIZE", &ch_master_record::charsub_unit_size, 2048, 32767},
    {"CHARSET_NAME_SIZE", &ch_master_record::charset_name_size, 512, 2048},
    {"NAME_CONTENT_SIZE", &ch_master_record::name_content_size, 64, 2048},
    {"COUNTRY_HASH_SIZE", &ch_master_record::country_hash_size, 300, 1024},
    {"LANGUAGE_HASH_SIZE", &ch_master_record::language_hash_size, 1024, 4096},
    {"MAGIC_ENTRY_SIZE", &ch_master_record::magic_entry_size, 64, 1024},
    {"OID_TABLE_SIZE", &ch_master_record::oid_table_size, 1024, 70000},
};

namespace {

// 0 means nothing is loaded, 1 loaded from text files, 2 loaded from a mapped image. The value
// also says who owns the tables: in state 2 they lie inside the mapping and must not go to free.
int32_t ch_config_read = 0;
rp_bufstruct ch_global_reply{};
vstring last_file{}; // the tailor reference of the file last opened or failed to read
// Stored only once ch_load_image has accepted the image; a refused one is unmapped through the
// local handle instead.
os_mmap_handle_t *ch_mapping = nullptr;

bool read_nothing() { return true; }
// The first three hooks default to a reader that succeeds, so a text load works and calls them
// untested when no module has installed its own. The last one, loaded, may stay null and is tested
// before each call.
ch_table_readers readers{read_nothing, read_nothing, read_nothing, nullptr};

// --- allocation of a text load's tables ------------------------------------------------------

template <typename T> T *zeroed(size_t n) {
    // calloc may return null for zero elements, which allocate_tables would take for lack of
    // memory, so at least one element is requested.
    if (n == 0) n = 1;
    return static_cast<T *>(std::calloc(n, sizeof(T)));
}

// Works on a partly allocated record too: the record starts out zeroed and free ignores null. A
// table added to allocate_tables needs its line here as well, or each discarded text load leaks
// it.
void free_tables(ch_master_record *m) {
    std::free(m->chars);
    std::free(m->charset_def);
    std::free(m->charset_name);
    std::free(m->charset_ref);
    std::free(m->charnames);
    std::free(m->charsub_def);
    std::free(m->charsub_unit);
    std::free(m->chardup_def);
    std::free(m->name_content);
    std::free(m->magic_entry);
    std::free(m->country_code_hash);
    std::free(m->country_name_hash);
    std::free(m->language_code_hash);
    std::free(m->language_number);
    std::free(m->oid_table);
    std::free(m->hangul_tables);
    std::free(m->jis_tables);
    std::free(m->cn_tables);
    std::free(m->mnemonic_table);
    std::free(m->esc_table);
}

// Needs the sizes already set by read_sizes. On false some tables may be allocated and others
// null; nothing is freed here, since ch_init then calls discard_record.
bool allocate_tables(ch_master_record *m) {
    auto n = [](int32_t v) { return static_cast<size_t>(v); };
    m->chars = zeroed<uint8_t>(n(m->chars_size));
    m->charset_def = zeroed<ch_charset_def>(n(m->charset_def_size));
    m->charset_name = zeroed<sy_tableentry>(n(m->charset_name_size));
    // Sized by charset_name_size, like charset_name, so both tables have the same number of slots;
    // place_all applies the same count to an image.
    m->charset_ref = zeroed<int16_t>(n(m->charset_name_size));
    m->charnames = zeroed<int32_t>(CH_CHARNAMES_SIZE);
    m->charsub_def = zeroed<int32_t>(n(m->charsub_def_size));
    m->charsub_unit = zeroed<ch_charsub_unit>(n(m->charsub_unit_size));
    m->chardup_def = zeroed<ch_chardup_def>(n(m->chardup_def_size));
    m->name_content = zeroed<ch_name_content>(n(m->name_content_size));
    m->magic_entry = zeroed<ch_magic_entry>(n(m->magic_entry_size));
    m->country_code_hash = zeroed<sy_tableentry>(n(m->country_hash_size));
    m->country_name_hash = zeroed<sy_tableentry>(n(m->country_hash_size));
    m->language_code_hash = zeroed<sy_tableentry>(n(m->language_hash_size));
    m->language_number = zeroed<ch_language_number_record>(n(m->language_hash_size));
    m->oid_table = zeroed<ch_oid_node>(n(m->oid_table_size));
    m->hangul_tables = zeroed<ch_hangul_tables>(1);
    m->jis_tables = zeroed<ch_jis_tables>(1);
    m->cn_tables = zeroed<ch_cn_tables>(1);
    m->mnemonic_table = zeroed<sy_tableentry>(n(m->mnemonic_size));
    m->esc_table = zeroed<int32_t>(CH_ESC_TABLE_SIZE);
    // Tested once after all the requests, which is enough because a failed calloc touches nothing
    // and free_tables copes with the gaps.
    if (!m->chars || !m->charset_def || !m->charset_name || !m->charset_ref || !m->charnames ||
        !m->charsub_def || !m->charsub_unit || !m->chardup_def || !m->name_content ||
        !m->magic_entry || !m->country_code_hash || !m->country_name_hash ||
        !m->language_code_hash || !m->language_number || !m->oid_table || !m->hangul_tables ||
        !m->jis_tables || !m->cn_tables || !m->mnemonic_table || !m->esc_table)
        return false;
    // calloc leaves zeros, but an entry not yet filled must read -1 here, which cannot be confused
    // with index 0.
    for (int32_t i = 0; i < CH_ESC_TABLE_SIZE; i++) m->esc_table[i] = -1;
    m->chars_use = 0;
    m->charsub_def_use = 0;
    m->charsub_unit_use = 0;
    m->charset_def_use = 0;
    m->chardup_def_use = 0;
    // Zero would be a valid index, so -1 stands for a character set that has not been found yet.
    m->us_ascii_index = -1;
    m->utf8_index = -1;
    return true;
}

// Frees the record and, unless the state is 2, its tables. It reads ch_config_read, so the state
// must still describe the record when this is called. During a text load the state is 0, so a
// half-filled load is freed in full.
void discard_record() {
    if (ch_master_table == nullptr) return;
    if (ch_config_read != 2) free_tables(ch_master_table);
    delete ch_master_table;
    ch_master_table = nullptr;
}

// --- the size option files ---------------------------------------------------------------

// Reads one size file into the list: true when read or (unless required) missing.
bool read_size_file(const char *name, bool required, option **options, const char *missing,
                    const char *incorrect) {
    FILE *f = nullptr;
    int e1 = 0, e2 = 0;
    // ch_open gives 1 for an opened file. Only the result 0 counts as missing and may be excused;
    // any other failure is reported even for an optional file.
    const int opened = ch_open(&f, name, &e1, &e2);
    if (opened != 1) {
        if (opened == 0 && !required) return true;
        ch_set_reply(170, missing, e1, e2);
        return false;
    }
    // Cleared so that a failed read does not report an errno left by some earlier call. If it is
    // still 0 when the stream shows an error, EIO is reported instead.
    errno = 0;
    bool ok = read_options(f, options, 1);
    if (ok && std::ferror(f)) {
        // The option reader ends a file on a failed read as at its end.
        vstring file;
        orve::cs_sets(&file, name);
        ch_set_read_error(&file, errno != 0 ? errno : EIO);
        os_close_file(f);
        return false;
    }
    os_close_file(f);
    // The reply carries 201 for bad contents, although ch_init itself returns 170 for any failure
    // of read_sizes.
    if (!ok) ch_set_reply(201, incorrect);
    return ok;
}

// Starts from the defaults, then lets the options collected from up to two files replace them.
// Both files add to one list, which is disposed of on success and failure alike. On false the
// record may hold sizes over the limit, so ch_init deletes it before anything is allocated.
bool read_sizes(ch_master_record *m) {
    for (const ch_size_limit &s : ch_size_limits) m->*(s.field) = s.fallback;
    option *options = nullptr;
    bool ok = true;
    // With maximum_options set this file must exist; the second file is optional in every case.
    if (ch_environment.maximum_options)
        ok = read_size_file("ORVE_TABLE:maximum_charset.dat", true, &options,
                            "missing MAXIMUM charset option file",
                            "incorrect MAXIMUM charset option file");
    if (ok)
        ok = read_size_file("ORVE_CHARSET_OPTION_FILE", false, &options,
                            "cannot open extant charset option file",
                            "incorrect charset option file");
    if (ok && options != nullptr) {
        for (const ch_size_limit &s : ch_size_limits) {
            vstring key;
            orve::cs_sets(&key, s.name);
            int32_t value = 0;
            // An option that is absent or below 1 leaves the default in place: CHARS_SIZE given as
            // 0 keeps 100000.
            if (!get_option_int(&options, &key, &value) || value < 1) continue;
            m->*(s.field) = value;
            if (value <= s.maximum) continue;
            // The loop goes on after a bad value, so with several of them the reply names the last
            // one in table order. For example CHARSET_DEF_SIZE 2000 is over 1024 and fails the
            // load, while 1024 itself passes.
            ok = false;
            vstring text{};
            // The two hash sizes get a longer text with the numbers, such as "COUNTRY_HASH_SIZE
            // value 2000 exceeds maximum of 1024".
            if (std::strcmp(s.name, "COUNTRY_HASH_SIZE") == 0 ||
                std::strcmp(s.name, "LANGUAGE_HASH_SIZE") == 0)
                strvprintf(&text, "%s value %d exceeds maximum of %d", s.name, value, s.maximum);
            else
                strvprintf(&text, "%s value exceeds maximum", s.name);
            ch_global_reply.rp_val = 201;
            ch_global_reply.rp_line = text;
            ch_global_reply.os_val1 = ch_global_reply.os_val2 = 0;
        }
        // A size of 1 passes the checks above but is raised, so an OID table sized by option has
        // at least 2 nodes.
        if (m->oid_table_size == 1) m->oid_table_size = 2;
    }
    dispose_options(&options);
    return ok;
}

// --- the image -----------------------------------------------------------------------------

bool image_name(vstring *path) {
    // The same name serves as environment variable and as tailor entry. The environment is asked
    // first, and only when os_environment_trusted() allows it; an empty value there falls through
    // to the tailor entry. False means no path was found, and ch_init then reads the text files.
    vstring name;
    orve::cs_sets(&name, "ORVE_CHARSET_DATA");
    if (os_environment_trusted() && os_get_env(&name, path) == 1 && path->length > 0) return true;
    return os_get_tailor(&name, path) == 1 && path->length > 0;
}

// Places one table: `count` elements of `size` bytes at `offset`. A table without elements
// may be absent (offset 0); any other must lie after the header, inside the file, aligned.
template <typename T>
bool place(const char *base, size_t length, uint32_t offset, int64_t count, T **out,
           size_t size = sizeof(T)) {
    *out = nullptr;
    if (count < 0) return false;
    if (offset == 0 && count == 0) return true;
    // The offset must not exceed the length before the subtraction below, which is unsigned and
    // would otherwise wrap to a huge remainder.
    if (offset < CH_IMAGE_HEADER_BYTES || offset > length) return false;
    // The table is used in place through a typed pointer, so its offset has to suit the element
    // type.
    if (offset % alignof(T) != 0) return false;
    // Widened to 64 bits before multiplying, so a large count cannot overflow into a small byte
    // total.
    const uint64_t bytes = static_cast<uint64_t>(count) * size;
    // With a length of 1000 and an offset of 200, 800 bytes remain: 100 elements of 8 bytes fit
    // exactly, 101 need 808 and are refused.
    if (bytes > length - offset) return false;
    *out = reinterpret_cast<T *>(const_cast<char *>(base) + offset);
    return true;
}

// A use count equal to the size is valid and means a full table. Passing 1 as the use, as
// place_all does for the hash tables, simply demands a size of at least 1.
bool in_range(int32_t use, int32_t size, int32_t maximum) {
    return size >= 0 && size <= maximum && use >= 0 && use <= size;
}

// Checks all the counts first, because the placing below multiplies by them. Tables that are
// filled in order are placed by their use count, hash tables by their full size since entries may
// sit in any slot. On false some pointers in m may already be set, so the caller must drop m.
bool place_all(const char *base, size_t length, const ch_master_image &h, ch_master_record *m) {
    auto limit = [](const char *name) {
        for (const ch_size_limit &s : ch_size_limits)
            if (std::strcmp(s.name, name) == 0) return s.maximum;
        // An unknown name gets a limit of 0, which refuses any size above zero.
        return 0;
    };
    if (!in_range(h.chars_use, h.chars_size, limit("CHARS_SIZE")) ||
        !in_range(h.charset_def_use, h.charset_def_size, limit("CHARSET_DEF_SIZE")) ||
        !in_range(h.chardup_def_use, h.chardup_def_size, limit("CHARDUP_DEF_SIZE")) ||
        !in_range(h.charsub_def_use, h.charsub_def_size, limit("CHARSUB_DEF_SIZE")) ||
        !in_range(h.charsub_unit_use, h.charsub_unit_size, limit("CHARSUB_UNIT_SIZE")) ||
        !in_range(h.name_content_use, h.name_content_size, limit("NAME_CONTENT_SIZE")) ||
        !in_range(h.magic_entry_use, h.magic_entry_size, limit("MAGIC_ENTRY_SIZE")) ||
        !in_range(h.oid_table_use, h.oid_table_size, limit("OID_TABLE_SIZE")) ||
        !in_range(1, h.charset_name_size, limit("CHARSET_NAME_SIZE")) ||
        !in_range(1, h.mnemonic_size, limit("MNEMONIC_SIZE")) ||
        !in_range(1, h.country_hash_size, limit("COUNTRY_HASH_SIZE")) ||
        !in_range(1, h.language_hash_size, limit("LANGUAGE_HASH_SIZE")))
        return false;
    return place(base, length, h.chars, h.chars_use, &m->chars) &&
           place(base, length, h.charnames, CH_CHARNAMES_SIZE, &m->charnames) &&
           place(base, length, h.charset_def, h.charset_def_use, &m->charset_def) &&
           place(base, length, h.chardup_def, h.chardup_def_use, &m->chardup_def) &&
           place(base, length, h.mnemonic_table, h.mnemonic_size, &m->mnemonic_table) &&
           place(base, length, h.charset_name, h.charset_name_size, &m->charset_name) &&
           place(base, length, h.charset_ref, h.charset_name_size, &m->charset_ref) &&
           place(base, length, h.charsub_def, h.charsub_def_use, &m->charsub_def) &&
           place(base, length, h.charsub_unit, h.charsub_unit_use, &m->charsub_unit) &&
           place(base, length, h.country_code_hash, h.country_hash_size, &m->country_code_hash) &&
           place(base, length, h.country_name_hash, h.country_hash_size, &m->country_name_hash) &&
           place(base, length, h.language_code_hash, h.language_hash_size,
                 &m->language_code_hash) &&
           place(base, length, h.language_number, h.language_hash_size, &m->language_number) &&
           place(base, length, h.name_content, h.name_content_use, &m->name_content) &&
           place(base, length, h.magic_entry, h.magic_entry_use, &m->magic_entry) &&
           place(base, length, h.oid_table, h.oid_table_use, &m->oid_table) &&
           place(base, length, h.hangul_tables, 1, &m->hangul_tables) &&
           place(base, length, h.jis_tables, 1, &m->jis_tables) &&
           place(base, length, h.cn_tables, 1, &m->cn_tables) &&
           place(base, length, h.esc_table, CH_ESC_TABLE_SIZE, &m->esc_table);
}

// --- the text files ------------------------------------------------------------------------

bool read_text_files() {
    // The chain stops at the first reader that fails, so the reply that reader set is not
    // overwritten by a later one.
    return ch_read_charnames_file() && ch_read_charsubs_file() && ch_read_charsets_file() &&
           readers.ps_names() && ch_read_name_content_file() && ch_read_magic_entry_file() &&
           readers.cjk_tables() && ch_read_country_file() && ch_read_language_file() &&
           readers.oid_names();
}

// The one place where the private state and the public config_status change, which keeps the two
// equal.
void set_state(int32_t state) {
    ch_config_read = state;
    ch_environment.config_status = static_cast<config_states>(state);
}

} // namespace

// --- the module reply and the pool --------------------------------------------------------

void ch_set_reply(rp_replyval value, const char *text, int32_t os1, int32_t os2) {
    // Replaces the whole text, so the functions that append a position or a name must be called
    // after it.
    ch_global_reply.rp_val = value;
    orve::cs_sets(&ch_global_reply.rp_line, text);
    ch_global_reply.os_val1 = os1;
    ch_global_reply.os_val2 = os2;
}

// A negative length means the text ends with a NUL and is measured here; otherwise exactly that
// many bytes are added and no NUL is needed.
void ch_append_reply(const char *text, int32_t length) {
    orve::cs_append(&ch_global_reply.rp_line, text,
                    length < 0 ? static_cast<int32_t>(std::strlen(text)) : length);
}

// Extends the current text, for instance with " -- line #12 of character set substitution file".
void add_line_count(const char *ftype, int32_t line_count) {
    vstring &r = ch_global_reply.rp_line;
    catvstrings(&r, " -- line #");
    catinteger(&r, line_count, 10, 0);
    catvstrings(&r, " of ");
    catvstrings(&r, ftype);
    catvstrings(&r, " file");
}

void ch_add_position(const indirect_file_stack *file_stack) {
    vstring &r = ch_global_reply.rp_line;
    // The index counts from 1 while the arrays start at 0: index 3 reads entry 2. An index of 0
    // also reads entry 0 rather than the one before it.
    const int32_t at = file_stack->index < 1 ? 0 : file_stack->index - 1;
    catvstrings(&r, " -- line #");
    catinteger(&r, file_stack->line_count[at], 10, 0);
    catvstrings(&r, " in file ");
    catvstring(&r, &file_stack->names[at]);
}

// True means there is not enough room and the reply has been set, so callers stop on true. Nothing
// is reserved; a text stored by ch_new_text takes one byte more than its length, which the caller
// must include in needed.
bool check_char_use(int32_t needed, int32_t line_count) {
    const ch_master_record *m = ch_master_table;
    if (static_cast<int64_t>(m->chars_use) + needed <= m->chars_size) return false;
    ch_set_reply(201, "chars array storage exhausted");
    if (line_count > 0) add_line_count("character set substitution", line_count);
    return true;
}

// Stores a length byte followed by the text and returns the index of the first text byte. With
// chars_use at 10, "abc" puts 3 in byte 10 and the letters in 11 to 13, returns 11 and leaves
// chars_use at 14. Handles therefore start at 1, and -1 reports a full pool.
int32_t ch_new_text(const char *text, int32_t length) {
    ch_master_record *m = ch_master_table;
    if (length < 0) length = 0;
    // The length must fit in the single byte before the text, so anything longer is cut to 255
    // bytes without an error.
    if (length > 255) length = 255;
    // The extra 1 is the length byte: with 4 bytes left "abc" still fits and "abcd" does not. The
    // sum is made in 64 bits so it cannot overflow.
    if (static_cast<int64_t>(m->chars_use) + length + 1 > m->chars_size) {
        ch_set_reply(201, "chars array storage exhausted");
        return -1;
    }
    m->chars[m->chars_use] = static_cast<uint8_t>(length);
    if (length > 0) std::memcpy(m->chars + m->chars_use + 1, text, static_cast<size_t>(length));
    const int32_t handle = m->chars_use + 1;
    m->chars_use += length + 1;
    return handle;
}

int32_t ch_new_vstring(const vstring *parameter) {
    return ch_new_text(parameter->body, parameter->length);
}

// The length is read from the byte just before the handle. Without a loaded record, or for a
// handle below 1 or beyond the used part, the result is an empty text. The pointer leads into the
// pool itself and the text has no closing NUL, so use the length; it becomes invalid when ch_end
// frees the tables.
ch_text ch_pool_text(int32_t handle) {
    const ch_master_record *m = ch_master_table;
    if (m == nullptr || m->chars == nullptr || handle < 1 || handle > m->chars_use) return {"", 0};
    const int32_t n = m->chars[handle - 1];
    if (static_cast<int64_t>(handle) + n - 1 > m->chars_use) return {"", 0};
    return {reinterpret_cast<const char *>(m->chars + handle), n};
}

int ch_open(FILE **f, const char *name, int *e1, int *e2) {
    vstring v;
    orve::cs_sets(&v, name);
    // Recorded before the attempt, so ch_reply_file can name the file even when the open fails.
    last_file = v;
    *f = nullptr;
    return os_open_file(f, &v, read_only, 0, e1, e2);
}

// Sets the text first and then appends the name by its length. The error number goes into the
// first system value of the reply, and the name is remembered for ch_reply_file.
void ch_set_read_error(const vstring *name, int error) {
    ch_set_reply(170, "error reading ", error, 0);
    ch_append_reply(name->body, orve::cs_len(name));
    last_file = *name;
}

void ch_reply_file(vstring *name) { *name = last_file; }

// Returns the live set of hooks, so a module installs its readers by assigning to it; that has to
// happen before ch_init runs.
ch_table_readers &ch_readers() { return readers; }

int32_t ch_loaded_state() { return ch_config_read; }

// --- the image loader ----------------------------------------------------------------------

rp_replyval ch_load_image(const void *base, size_t length, ch_master_record *rec) {
    const char *b = static_cast<const char *>(base);
    ch_master_image h{};
    // The length is tested before memcmp and the copy of the header, so neither reads past the end
    // of a short file.
    if (base == nullptr || length < CH_IMAGE_HEADER_BYTES ||
        std::memcmp(b, CH_VERSION_STRING, CH_VERSION_LENGTH) != 0) {
        ch_set_reply(201, CH_IMAGE_MISMATCH_TEXT);
        return 201;
    }
    std::memcpy(&h, b, sizeof h);
    // Built in a local record and handed over only after every check has passed, so a refused
    // image leaves the caller's record as it was.
    ch_master_record m{};
    ch_copy_values(h, m);
    if (!place_all(b, length, h, &m)) {
        ch_set_reply(201, CH_IMAGE_MISMATCH_TEXT);
        return 201;
    }
    *rec = m;
    return RP_OK;
}

// --- start and end -------------------------------------------------------------------------

rp_replyval ch_init() {
    // A loaded state, from text or image, makes a repeated call succeed without any work. Changed
    // options or a changed force flag thus count only after ch_end, and never once an image is
    // mapped.
    if (ch_config_read != 0) return RP_OK;
    // Must come before set_state(0), because the state decides whether the tables of a left-over
    // record are freed.
    discard_record();
    set_state(0);
    ch_master_table = new (std::nothrow) ch_master_record{};
    if (ch_master_table == nullptr) {
        ch_set_reply(170, "no room for the character set tables");
        return 170;
    }
    if (!ch_environment.force_config_read) {
        vstring path;
        char name[OS_PATH_MAX + 2];
        struct stat st;
        // A missing or empty file is no image: the text files are read, and nothing is said.
        if (image_name(&path) && stat(orve::cs_cstr(&path, name, sizeof name), &st) == 0 &&
            st.st_size > 0) {
            void *start = nullptr;
            size_t length = 0;
            int err = 0;
            os_mmap_handle_t *handle = nullptr;
            // If the file cannot be mapped, control falls through to the text files; only an image
            // that was mapped and then refused ends the call with 201.
            if (os_map_file(&handle, 0, &path, 0, &start, &length, false, &err) == 1) {
                if (ch_load_image(start, length, ch_master_table) != RP_OK) {
                    os_unmap_file(&handle, false, false, &err);
                    // The record is deleted directly: it owns no allocated tables at this point,
                    // as ch_load_image left it untouched.
                    delete ch_master_table;
                    ch_master_table = nullptr;
                    return 201;
                }
                ch_mapping = handle;
                // The state is set before the loaded hook runs, so the hook already sees the
                // tables as loaded.
                set_state(2);
                if (readers.loaded) readers.loaded();
                return RP_OK;
            }
        }
    }
    ch_master_record *m = ch_master_table;
    // No tables exist yet when this fails, so deleting the record alone is enough.
    if (!read_sizes(m)) {
        delete ch_master_table;
        ch_master_table = nullptr;
        return 170;
    }
    if (!allocate_tables(m)) {
        ch_set_reply(170, "no room for the character set tables");
        discard_record();
        return 170;
    }
    if (!read_text_files()) {
        // The state is still 0 here, so the tables are freed along with the record and the next
        // ch_init starts afresh.
        discard_record();
        return 170;
    }
    // A record read from text gets the same version text that ch_load_image demands at the start
    // of an image.
    std::memcpy(m->version_string, CH_VERSION_STRING, CH_VERSION_LENGTH);
    set_state(1);
    if (readers.loaded) readers.loaded();
    return RP_OK;
}

// Frees only a text load. In states 0 and 2 it does nothing and still reports success, so a mapped
// image remains usable and a later ch_init returns at once.
rp_replyval ch_end() {
    if (ch_config_read != 1) return RP_OK;
    discard_record();
    set_state(0);
    return RP_OK;
}

rp_replyval ch_rrply(rp_bufstruct *valstr) {
    *valstr = ch_global_reply;
    return RP_OK;
}

// Any nonzero value makes the next real load skip the image and read the text files.
void ch_set_force_config_read(int32_t force) { ch_environment.force_config_read = force != 0; }

// Reports the sizes of this build's structures, letting a caller compare them with its own.
void ch_set_size_array(ch_size_array *s) {
    std::memset(s, 0, sizeof *s);
    s->sz_os_environment = static_cast<int32_t>(sizeof(os_environment_record));
    s->sz_ch_charset_def = static_cast<int32_t>(sizeof(ch_charset_def));
    s->sz_ch_chardup_def = static_cast<int32_t>(sizeof(ch_chardup_def));
    s->sz_ch_charsub_unit = static_cast<int32_t>(sizeof(ch_charsub_unit));
    s->sz_ch_name_content = static_cast<int32_t>(sizeof(ch_name_content));
    s->sz_ch_magic_entry = static_cast<int32_t>(sizeof(ch_magic_entry));
    s->sz_ch_oid_node = static_cast<int32_t>(sizeof(ch_oid_node));
    // This is the size of the image header layout, not of the in-memory ch_master_record, which
    // holds pointers where the image has offsets.
    s->sz_ch_master_record = static_cast<int32_t>(sizeof(ch_master_image));
    s->sz_charset = static_cast<int32_t>(sizeof(charset));
    s->sz_ch_hangul_tables = static_cast<int32_t>(sizeof(ch_hangul_tables));
    s->sz_ch_jis_tables = static_cast<int32_t>(sizeof(ch_jis_tables));
    s->sz_ch_cn_tables = static_cast<int32_t>(sizeof(ch_cn_tables));
    s->sz_encdec_type = static_cast<int32_t>(sizeof(encdec_type));
    s->sz_time_vector = static_cast<int32_t>(sizeof(time_vector));
    s->sz_sy_element = static_cast<int32_t>(sizeof(sy_element));
    s->sz_sy_expression = static_cast<int32_t>(sizeof(sy_expression));
}
