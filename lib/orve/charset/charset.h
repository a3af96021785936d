/* charset.h - the character-set configuration: the master record, its tables, the loader and
 * the lookups on the loaded tables.
 *
 * All character-set knowledge lives in one process-wide record, ch_master_table, loaded once
 * by ch_init and read-only afterwards (every thread reads it without a lock). Two sources:
 *   - a compiled image (ORVE_CHARSET_DATA), mapped read-only: a 200-byte header
 *     (ch_master_image, 4-byte offsets from the start of the file) and the tables in place;
 *     the loader checks the header and every table's bounds and translates the offsets into
 *     the pointers of the in-memory record; the tables are never written;
 *   - the text files of ORVE_TABLE, read in order into freshly allocated tables
 *     (charset/master.cpp lists the order).
 * Tables refer to each other and to the string pool by index, never by address.
 *
 * The string pool `chars`: a string is named by a handle k >= 1; byte k-1 holds its length
 * (0..255) and bytes k..k+length-1 its text. Handle 0 is no string. Strings are only appended.
 * ch_pool_text answers an empty text for a handle that does not lie inside the used pool, so
 * a damaged image cannot make a lookup read outside it.
 *
 * Replies: every reader leaves its failure in the module reply (ch_rrply): 170 for a file that
 * cannot be opened (with the operating-system error pair), 201 for a content error with the
 * line position (" -- line #N of KIND file", or " -- line #N in file NAME" for the name
 * content file, which is read through an include stack).
 *
 * Seams for the CJK and conversion work: the three CJK records are declared at their stored
 * sizes and allocated zeroed (every valid flag false); ch_init's steps for PostScript names,
 * CJK tables and OID names call the routines in ch_table_readers, which read nothing and
 * succeed until their owners set them.
 */
#ifndef ORVE_CHARSET_CHARSET_H
#define ORVE_CHARSET_CHARSET_H

#include <orve/orve_api.h>
#include <orve/orve_types.h>

#include "charset/multi.h"
#include "config/master.h"
#include "core/reply.h"
#include "core/symtab.h"

#include <cstddef>
#include <cstdint>
#include <cstdio>

struct option;
struct indirect_file_stack;

// The version text that opens every record and image: "6.1-8" and five blanks.
inline constexpr char CH_VERSION_STRING[] = "6.1-8     ";
constexpr int32_t CH_VERSION_LENGTH = 10;
constexpr int32_t CH_IMAGE_HEADER_BYTES = 200;
inline constexpr char CH_IMAGE_MISMATCH_TEXT[] =
    "compiled character set version mismatch; recompile with oqtorve chbuild";

// Fixed table sizes.
constexpr int32_t CH_CHARNAMES_SIZE = 65536;
constexpr int32_t CH_ESC_TABLE_SIZE = 2048;
constexpr int32_t CH_ESC_FIRST = 0x2800;
constexpr int32_t CH_ESC_LAST = 0x2FFF;
constexpr int32_t CH_MNEMONIC_MAX = 19;    // longest mnemonic of charnames.txt
constexpr int32_t CH_SUB_MNEMONIC_MAX = 127; // longest mnemonic in a substitution string


struct ch_environment_record {
    bool force_config_read; // ignore the image and read the text files
    bool maximum_options;   // read ORVE_TABLE:maximum_charset.dat as well
    config_states config_status; // the configuration's load states: unread, read, mapped
};
ORVE_API extern ch_environment_record ch_environment;

// One character-set definition (724 bytes, stored as is in the image).
struct ch_charset_def {
    int32_t code;            // first position of the &code table, -1 while none
    int32_t count;           // mnemonics listed in the table
    int32_t offset;          // handle of the first table mnemonic; the others follow
    int32_t special;         // kind: 0 table-driven, else the &special code
    int32_t duplicate_count; // &duplicate entries
    int32_t duplicate_offset; // 1-based index of the first in chardup_def, 0 when none
    int32_t mibenum;         // -1 when not given
    int32_t irnum;           // -1 when not given
    int32_t sub_base;        // root unit of the &comb2 list, 0 when none
    int32_t def_base;        // first group of that list in charsub_def
    uint16_t unicode_values[256];
    uint8_t invariant_values[160]; // table position of each Unicode value below 160, 255: none
    int32_t invariant_equiv;
    int32_t private_use;
    int32_t ascii_equiv;
};
static_assert(sizeof(ch_charset_def) == 724, "ch_charset_def layout");
static_assert(offsetof(ch_charset_def, unicode_values) == 40, "ch_charset_def layout");
static_assert(offsetof(ch_charset_def, invariant_values) == 552, "ch_charset_def layout");
static_assert(offsetof(ch_charset_def, invariant_equiv) == 712, "ch_charset_def layout");
static_assert(offsetof(ch_charset_def, ascii_equiv) == 720, "ch_charset_def layout");

struct ch_chardup_def {
    int32_t position; // table position
    int32_t cvalue;   // handle of the duplicate mnemonic
};
static_assert(sizeof(ch_chardup_def) == 8, "ch_chardup_def layout");

// One node of a substitution tree; units are numbered from 1 (unit n is element n-1).
struct ch_charsub_unit {
    int16_t link;           // next sibling, 0 at the end
    int16_t prev;           // parent
    int16_t next;           // first child; minus the group number in a unit that ends a string
    uint16_t unicode_value; // of the unit's mnemonic
    int32_t offset;         // handle of the unit's mnemonic text
};
static_assert(sizeof(ch_charsub_unit) == 12, "ch_charsub_unit layout");

struct ch_name_content {
    int32_t name;      // handle of the file-name pattern, 0 when none
    int32_t mode;      // content-mode code
    int32_t separator; // handle of the record separator, 0 when none
    int32_t ctype;     // handle of the Content-Type text, 0 when none
    int32_t encoding;  // transfer-encoding code, 0 when none
};
static_assert(sizeof(ch_name_content) == 20, "ch_name_content layout");

enum ch_magic_compare : int32_t {
    ch_magic_eq = 0,
    ch_magic_ne = 1,
    ch_magic_lt = 2,
    ch_magic_le = 3,
    ch_magic_gt = 4,
    ch_magic_ge = 5
};
enum ch_magic_type : int32_t {
    ch_magic_string = 0,
    ch_magic_byte = 1,
    ch_magic_short = 2,
    ch_magic_long = 3
};

struct ch_magic_entry {
    int32_t magic_content_type; // handle of the Content-Type text
    int32_t magic_next;         // continuation entry that must match too, 0 when none
    int32_t magic_offset;       // byte offset into the sample (never negative)
    int32_t magic_compare;      // ch_magic_compare
    int32_t magic_index;        // first name-content entry matching the type text, 0 when none
    int32_t magic_type;         // ch_magic_type
    union {
        int32_t magic_string; // handle of the byte string
        uint8_t magic_byte;
        uint16_t magic_short;
        uint32_t magic_long;
    } u;
};
static_assert(sizeof(ch_magic_entry) == 28, "ch_magic_entry layout");

// An OID arc: three 32-bit digits, least significant first (charset/multi.h).
using oid_value = multi_digit[3];
// A node of the OID name forest (charset/oid.cpp): children, the head of the tree one level
// below, colour, key (arc + 1) and label handle.
struct ch_oid_node {
    uint32_t l, r, n;
    int32_t red;
    oid_value val;
    int32_t name;
};
static_assert(sizeof(ch_oid_node) == 32, "ch_oid_node layout");

struct ch_language_number_record {
    int32_t base;              // slot of the line's first code (the canonical code)
    int32_t name;              // handle of the language name
    int32_t preferred_charset; // handle of the preferred charset name, 0 when none
};
static_assert(sizeof(ch_language_number_record) == 12, "ch_language_number_record layout");

// The CJK tables, at their stored sizes; their reader belongs to the CJK converters.
struct ch_hangul_tables {
    uint16_t unicode_to_ksx1001[65536];
    uint16_t ksx1001_to_unicode[23646];
    int32_t ksx1001_valid;
};
static_assert(sizeof(ch_hangul_tables) == 178368, "ch_hangul_tables layout");
static_assert(offsetof(ch_hangul_tables, ksx1001_valid) == 178364, "ch_hangul_tables layout");

struct ch_jis_tables {
    uint16_t unicode_to_jis0208[65536];
    uint16_t jis0208_to_unicode[23390];
    uint16_t unicode_to_jis0212[65536];
    uint16_t jis0212_to_unicode[23390];
    int32_t jis0208_valid;
    int32_t jis0212_valid;
};
static_assert(sizeof(ch_jis_tables) == 355712, "ch_jis_tables layout");
static_assert(offsetof(ch_jis_tables, unicode_to_jis0212) == 177852, "ch_jis_tables layout");
static_assert(offsetof(ch_jis_tables, jis0208_valid) == 355704, "ch_jis_tables layout");

struct ch_cn_hash {
    uint16_t indx;
    uint16_t next;
    uint32_t uvalue;
    uint32_t gvalue;
};
static_assert(sizeof(ch_cn_hash) == 12, "ch_cn_hash layout");

struct ch_cn_tables {
    uint16_t unicode_to_gb2312[65536];
    uint16_t gb2312_to_unicode[22110];
    uint16_t unicode_to_big5[65536];
    uint16_t big5_to_unicode[22678];
    uint16_t cns11643_to_unicode_1[23595];
    uint16_t cns11643_to_unicode_2[20772];
    uint16_t cns11643_to_unicode_e[17930];
    int32_t unicode_to_cns11643[65536];
    uint32_t unicode_to_gb18030[65536];
    ch_cn_hash gb18030_to_unicode[32768];
    int32_t gb2312_valid;
    int32_t big5_valid;
    int32_t cns11643_valid;
    int32_t gb18030_valid;
};
static_assert(sizeof(ch_cn_tables) == 1393836, "ch_cn_tables layout");
static_assert(offsetof(ch_cn_tables, cns11643_to_unicode_e) == 440454, "ch_cn_tables layout");
static_assert(offsetof(ch_cn_tables, unicode_to_cns11643) == 476316, "ch_cn_tables layout");
static_assert(offsetof(ch_cn_tables, gb18030_to_unicode) == 1000604, "ch_cn_tables layout");
static_assert(offsetof(ch_cn_tables, gb2312_valid) == 1393820, "ch_cn_tables layout");

// The master record in memory: the image header's fields, with pointers for its tables.
struct ch_master_record {
    char version_string[CH_VERSION_LENGTH];
    char ch_dummy0[2];
    int32_t chars_size;
    int32_t chars_use;
    uint8_t *chars;
    int32_t charset_def_size;
    int32_t charset_def_use;
    ch_charset_def *charset_def; // element i-1 is charset index i
    int32_t charset_name_size;
    sy_tableentry *charset_name;
    int16_t *charset_ref;
    int32_t *charnames; // CH_CHARNAMES_SIZE handles
    int32_t charsub_def_size;
    int32_t charsub_def_use;
    int32_t *charsub_def; // entry n is element n-1
    int32_t charsub_unit_size;
    int32_t charsub_unit_use;
    ch_charsub_unit *charsub_unit;
    int32_t chardup_def_size;
    int32_t chardup_def_use;
    ch_chardup_def *chardup_def;
    int32_t ps_count;
    int32_t ps_offset;
    int32_t name_content_use;
    int32_t name_content_size;
    ch_name_content *name_content;
    uint32_t names; // not used; kept as stored
    int32_t magic_entry_use;
    int32_t magic_entry_size;
    ch_magic_entry *magic_entry;
    sy_tableentry *country_code_hash;
    sy_tableentry *country_name_hash;
    int32_t country_hash_size;
    sy_tableentry *language_code_hash;
    ch_language_number_record *language_number;
    int32_t language_hash_size;
    int32_t oid_table_use;
    int32_t oid_table_size;
    ch_oid_node *oid_table;
    ch_hangul_tables *hangul_tables;
    ch_jis_tables *jis_tables;
    ch_cn_tables *cn_tables;
    uint32_t vt_tables; // not used; kept as stored
    sy_tableentry *mnemonic_table;
    int32_t mnemonic_size;
    int32_t us_ascii_index;
    int32_t utf8_index;
    int32_t ch_dummyin;
    int32_t *esc_table; // CH_ESC_TABLE_SIZE entries
};

// The image header: the same fields, each table a 4-byte offset from the start of the file.
struct ch_master_image {
    char version_string[CH_VERSION_LENGTH];
    char ch_dummy0[2];
    int32_t chars_size;
    int32_t chars_use;
    uint32_t chars;
    int32_t charset_def_size;
    int32_t charset_def_use;
    uint32_t charset_def;
    int32_t charset_name_size;
    uint32_t charset_name;
    uint32_t charset_ref;
    uint32_t charnames;
    int32_t charsub_def_size;
    int32_t charsub_def_use;
    uint32_t charsub_def;
    int32_t charsub_unit_size;
    int32_t charsub_unit_use;
    uint32_t charsub_unit;
    int32_t chardup_def_size;
    int32_t chardup_def_use;
    uint32_t chardup_def;
    int32_t ps_count;
    int32_t ps_offset;
    int32_t name_content_use;
    int32_t name_content_size;
    uint32_t name_content;
    uint32_t names;
    int32_t magic_entry_use;
    int32_t magic_entry_size;
    uint32_t magic_entry;
    uint32_t country_code_hash;
    uint32_t country_name_hash;
    int32_t country_hash_size;
    uint32_t language_code_hash;
    uint32_t language_number;
    int32_t language_hash_size;
    int32_t oid_table_use;
    int32_t oid_table_size;
    uint32_t oid_table;
    uint32_t hangul_tables;
    uint32_t jis_tables;
    uint32_t cn_tables;
    uint32_t vt_tables;
    uint32_t mnemonic_table;
    int32_t mnemonic_size;
    int32_t us_ascii_index;
    int32_t utf8_index;
    int32_t ch_dummyin;
    uint32_t esc_table;
};
static_assert(sizeof(ch_master_image) == CH_IMAGE_HEADER_BYTES, "ch_master_image layout");
static_assert(offsetof(ch_master_image, chars_size) == 12, "ch_master_image layout");
static_assert(offsetof(ch_master_image, chars) == 20, "ch_master_image layout");
static_assert(offsetof(ch_master_image, charset_def) == 32, "ch_master_image layout");
static_assert(offsetof(ch_master_image, charset_name) == 40, "ch_master_image layout");
static_assert(offsetof(ch_master_image, charset_ref) == 44, "ch_master_image layout");
static_assert(offsetof(ch_master_image, charnames) == 48, "ch_master_image layout");
static_assert(offsetof(ch_master_image, charsub_def) == 60, "ch_master_image layout");
static_assert(offsetof(ch_master_image, charsub_unit) == 72, "ch_master_image layout");
static_assert(offsetof(ch_master_image, chardup_def) == 84, "ch_master_image layout");
static_assert(offsetof(ch_master_image, ps_count) == 88, "ch_master_image layout");
static_assert(offsetof(ch_master_image, name_content_use) == 96, "ch_master_image layout");
static_assert(offsetof(ch_master_image, name_content) == 104, "ch_master_image layout");
static_assert(offsetof(ch_master_image, names) == 108, "ch_master_image layout");
static_assert(offsetof(ch_master_image, magic_entry) == 120, "ch_master_image layout");
static_assert(offsetof(ch_master_image, country_code_hash) == 124, "ch_master_image layout");
static_assert(offsetof(ch_master_image, country_name_hash) == 128, "ch_master_image layout");
static_assert(offsetof(ch_master_image, country_hash_size) == 132, "ch_master_image layout");
static_assert(offsetof(ch_master_image, language_code_hash) == 136, "ch_master_image layout");
static_assert(offsetof(ch_master_image, language_number) == 140, "ch_master_image layout");
static_assert(offsetof(ch_master_image, language_hash_size) == 144, "ch_master_image layout");
static_assert(offsetof(ch_master_image, oid_table) == 156, "ch_master_image layout");
static_assert(offsetof(ch_master_image, hangul_tables) == 160, "ch_master_image layout");
static_assert(offsetof(ch_master_image, jis_tables) == 164, "ch_master_image layout");
static_assert(offsetof(ch_master_image, cn_tables) == 168, "ch_master_image layout");
static_assert(offsetof(ch_master_image, vt_tables) == 172, "ch_master_image layout");
static_assert(offsetof(ch_master_image, mnemonic_table) == 176, "ch_master_image layout");
static_assert(offsetof(ch_master_image, mnemonic_size) == 180, "ch_master_image layout");
static_assert(offsetof(ch_master_image, us_ascii_index) == 184, "ch_master_image layout");
static_assert(offsetof(ch_master_image, utf8_index) == 188, "ch_master_image layout");
static_assert(offsetof(ch_master_image, esc_table) == 196, "ch_master_image layout");

ORVE_API extern ch_master_record *ch_master_table;

// Copies the value fields (everything but the tables) between the record and the image
// header, in either direction: the two share every field name.
template <typename From, typename To> void ch_copy_values(const From &f, To &t) {
    for (int i = 0; i < CH_VERSION_LENGTH; i++) t.version_string[i] = f.version_string[i];
    t.ch_dummy0[0] = f.ch_dummy0[0];
    t.ch_dummy0[1] = f.ch_dummy0[1];
    t.chars_size = f.chars_size;
    t.chars_use = f.chars_use;
    t.charset_def_size = f.charset_def_size;
    t.charset_def_use = f.charset_def_use;
    t.charset_name_size = f.charset_name_size;
    t.charsub_def_size = f.charsub_def_size;
    t.charsub_def_use = f.charsub_def_use;
    t.charsub_unit_size = f.charsub_unit_size;
    t.charsub_unit_use = f.charsub_unit_use;
    t.chardup_def_size = f.chardup_def_size;
    t.chardup_def_use = f.chardup_def_use;
    t.ps_count = f.ps_count;
    t.ps_offset = f.ps_offset;
    t.name_content_use = f.name_content_use;
    t.name_content_size = f.name_content_size;
    t.names = f.names;
    t.magic_entry_use = f.magic_entry_use;
    t.magic_entry_size = f.magic_entry_size;
    t.country_hash_size = f.country_hash_size;
    t.language_hash_size = f.language_hash_size;
    t.oid_table_use = f.oid_table_use;
    t.oid_table_size = f.oid_table_size;
    t.vt_tables = f.vt_tables;
    t.mnemonic_size = f.mnemonic_size;
    t.us_ascii_index = f.us_ascii_index;
    t.utf8_index = f.utf8_index;
    t.ch_dummyin = f.ch_dummyin;
}

// Byte sizes of shared records, for a separate program to check its own layout against. The
// sizes of records this build does not have yet (the block and message headers, the mode
// record) are left 0.
struct ch_size_array {
    int32_t sz_os_environment, sz_bh_header, sz_mb_header, sz_ch_charset_def, sz_ch_chardup_def,
        sz_ch_charsub_unit, sz_ch_name_content, sz_ch_magic_entry, sz_ch_oid_node,
        sz_ch_master_record, sz_charset, sz_ch_hangul_tables, sz_ch_jis_tables, sz_ch_cn_tables,
        sz_encdec_type, sz_mode_type, sz_time_vector, sz_sy_element, sz_sy_expression;
    int32_t sz_deltas[10];
};

// Table sizes: option name, default and maximum, in the order they are read.
struct ch_size_limit {
    const char *name;
    int32_t ch_master_record::*field;
    int32_t fallback;
    int32_t maximum;
};
ORVE_API extern const ch_size_limit ch_size_limits[12];

// The readers of later work (PostScript names, the CJK tables, the OID names); each returns
// false with the module reply set. Until their owners set them they read nothing. `loaded`,
// when set, runs after every successful load (text or image), to derive tables in memory.
struct ch_table_readers {
    bool (*ps_names)();
    bool (*cjk_tables)();
    bool (*oid_names)();
    void (*loaded)();
};
ORVE_API ch_table_readers &ch_readers();

// --- loading (master.cpp) ---
ORVE_API rp_replyval ch_init();
ORVE_API rp_replyval ch_end();
ORVE_API rp_replyval ch_rrply(rp_bufstruct *valstr);
ORVE_API void ch_set_force_config_read(int32_t force);
ORVE_API void ch_set_size_array(ch_size_array *size_array);
// Loads the header and tables of an image of `length` bytes at `base` into `rec`: 9, or 201
// with the module reply set (wrong version, short header, a table outside the file).
ORVE_API rp_replyval ch_load_image(const void *base, size_t length, ch_master_record *rec);
// The loaded state: 0 unloaded, 1 text, 2 mapped.
ORVE_API int32_t ch_loaded_state();

// --- shared by the readers (master.cpp) ---
ORVE_API int32_t ch_new_vstring(const vstring *parameter);
int32_t ch_new_text(const char *text, int32_t length);
ORVE_API void add_line_count(const char *ftype, int32_t line_count);
ORVE_API void ch_add_position(const indirect_file_stack *file_stack);
bool check_char_use(int32_t needed, int32_t line_count);
void ch_set_reply(rp_replyval value, const char *text, int32_t os1 = 0, int32_t os2 = 0);
void ch_append_reply(const char *text, int32_t length = -1);
// The text of a pool handle; empty when the handle is 0 or outside the used pool.
struct ch_text {
    const char *body;
    int32_t length;
};
ORVE_API ch_text ch_pool_text(int32_t handle);
// Opens a file named by a tailor reference for reading: 1, 0 no such file, -1 other failure,
// with the error pair. The reference is kept as the file of the module's last reply.
int ch_open(FILE **f, const char *name, int *e1, int *e2);
// Reply 170 for a file that opened but could not be read: "error reading " and the tailor
// reference, the error number as the first of the pair.
void ch_set_read_error(const vstring *name, int error);
// The tailor reference of the file that the last open or read of the module was about (the
// file of a failure whose reply carries an error pair); empty before any.
ORVE_API void ch_reply_file(vstring *name);

// --- character names and substitutions (charnames.cpp) ---
ORVE_API bool ch_read_charnames_file();
ORVE_API bool ch_read_charsubs_file();
bool ch_new_substitution(int32_t line_count, int32_t *base, int32_t *def);
bool ch_add_substitution(const vstring *equiv1, const vstring *equiv2, int32_t line_count,
                         int32_t base);
bool ch_end_substitution(int32_t line_count);
// The Unicode value of a mnemonic, or -1.
ORVE_API int32_t ch_mnemonic_value(const char *mnemonic, int32_t length);

// --- character-set definitions (charsets.cpp) ---
ORVE_API bool ch_read_charsets_file();
ORVE_API int32_t ch_find_charset(const vstring *name);
// The definition of charset index `index`, or nil.
ORVE_API const ch_charset_def *ch_charset(int32_t index);

// --- file names and magic numbers (content.cpp) ---
ORVE_API bool ch_read_name_content_file();
ORVE_API int32_t ch_find_name(const vstring *target);
ORVE_API void ch_get_name_info(int32_t name_index, uint8_t *omode, vstring *oseparator,
                               vstring *otype, vstring *osubtype, option **oparameters,
                               uint8_t *oencoding);
ORVE_API bool ch_read_magic_entry_file();
ORVE_API bool ch_find_magic(const bigvstring *sample, vstring *ctype, vstring *csubtype,
                            option **cparameters);

// --- countries and languages (languages.cpp) ---
ORVE_API bool ch_read_country_file();
ORVE_API bool ch_read_language_file();
ORVE_API bool ch_country_code_to_name(const vstring *code, vstring *name);
ORVE_API bool ch_country_name_to_code(const vstring *name, vstring *code);
ORVE_API void ch_language_to_charset(const vstring *lang1, vstring *cs);
ORVE_API void ch_canonicalize_language(const bigvstring *vs1, const bigvstringl *vo1,
                                       bigvstring *vs2, bigvstringl **vo2);

// --- lookups (lookups.cpp) ---
ORVE_API void ch_index_to_name(int32_t char_index, shortvstring *char_name);
ORVE_API bool ch_streq_charset(const vstring *adr, const shortvstring *name);
ORVE_API bool ch_vstringequal_charset(const vstring *adr, const vstring *name);
ORVE_API int32_t ch_mnemonic_to_char(const vstring *pattern, int32_t charset_index);
ORVE_API void ch_char_to_mnemonic(int32_t ch, int32_t charset_index, vstring *pattern);
ORVE_API int32_t ch_find_type(const vstring *ctype, const vstring *csubtype);
ORVE_API bool ch_break_ok(const char *teststring_body, int32_t teststring_length, char nextch,
                          int32_t charsetindex);

#endif
