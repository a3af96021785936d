/* master.h - the configuration record, its stored image form and the configuration switches.
 *
 * mm_master_record is the loaded configuration of the process, reached through mm_master_table:
 * the tables (hosts, aliases, rewrite rules, channels, mappings, text databases, conversions,
 * string pools), some three hundred option fields and the directory settings. Its fields are
 * listed once, in stored order, in master_fields.def; two records are expanded from that list:
 *
 *   mm_master_image   the head of a compiled configuration image: 79,360 bytes, 32-bit table
 *                     offsets from the start of the file, every offset and size checked below;
 *   mm_master_record  the in-memory record: the same fields in the same order, with native
 *                     pointers for the tables.
 *
 * A table pointer that nothing fills is nil, never a raw offset. Value fields are copied byte
 * for byte between the two forms (mm_adjust_loaded_table, and the image writer of the tests).
 *
 * mm_environment (mm_environment_record) holds the switches that the calling program may set
 * before start-up and the handles that start-up creates; it lives in memory only.
 * mm_global_reply is the reply record in which every configuration reader leaves its failure.
 *
 * Traps: the string handle of a text is not a pointer (config/pools.h); channel indexes are
 * 1-based; text fields with a negative length mean "not set" where their option says so.
 */
#ifndef ORVE_CONFIG_MASTER_H
#define ORVE_CONFIG_MASTER_H

#include <orve/orve_api.h>
#include <orve/orve_types.h>

#include <cstddef>
#include <cstdint>

#include "core/reply.h"
#include "core/symtab.h"
#include "core/wild.h"
#include "os/options.h"
#include "os/users.h"

// Element types of tables whose records belong to other modules.
struct mm_channel;
struct mm_conversion_type;
struct mo_monitor_path;
struct sy_expression;
struct he_header_options;

typedef int16_t mm_host_channel_type; // channel index of a host entry
typedef int16_t mm_alias_map_type;    // value kept with an alias name
typedef int32_t mm_map_pool_type;     // per-mapping start, count or index

// A set of byte values: bit (c % 32) of word c / 32.
struct mm_char_set {
    uint32_t bits[9];
};

inline bool mm_char_set_has(const mm_char_set &s, unsigned char c) {
    return (s.bits[c >> 5] >> (c & 31)) & 1u;
}
inline void mm_char_set_add(mm_char_set &s, unsigned char c) { s.bits[c >> 5] |= 1u << (c & 31); }

// One parsed item of the delivery options.
struct mm_delivery_option {
    shortvstring dname;
    shortvstring dtemplate;
    int32_t otype;
    int32_t mm_dummy;
};

// One configuration file read: string handle of its name, modification time.
struct mm_file_member_type {
    int32_t file_name;
    int32_t file_time;
};

// The range of one channel's options.
struct mm_options {
    int32_t ostart;
    int32_t oend;
};

static_assert(sizeof(mm_char_set) == 36, "character set layout");
static_assert(sizeof(os_mailer_configuration) == 552, "os_mailer_configuration layout");
static_assert(offsetof(os_mailer_configuration, subaddress_char) == 12 &&
                  offsetof(os_mailer_configuration, token_char) == 14 &&
                  offsetof(os_mailer_configuration, srs_char) == 15 &&
                  offsetof(os_mailer_configuration, use_mail_delivery) == 16 &&
                  offsetof(os_mailer_configuration, mail_delivery_filename) == 24 &&
                  offsetof(os_mailer_configuration, mta_sieve_filename) == 288,
              "os_mailer_configuration offsets");
static_assert(sizeof(mm_delivery_option) == 104 && offsetof(mm_delivery_option, dtemplate) == 48 &&
                  offsetof(mm_delivery_option, otype) == 96,
              "mm_delivery_option layout");
static_assert(sizeof(mm_file_member_type) == 8 && sizeof(mm_options) == 8, "small records");

#define MM_EXPAND(...) __VA_ARGS__

// The stored head of a compiled configuration image.
struct mm_master_image {
#define MM_VALUE(off, size, type, name, dims) type name MM_EXPAND dims;
#define MM_TABLE(off, name, elem, esize, count, reloc) uint32_t name;
#define MM_POOLS(off, name) uint32_t name[8];
#define MM_POINTER(off, name) uint32_t name;
#include "config/master_fields.def"
#undef MM_VALUE
#undef MM_TABLE
#undef MM_POOLS
#undef MM_POINTER
};

// The loaded configuration in memory.
struct mm_master_record {
#define MM_VALUE(off, size, type, name, dims) type name MM_EXPAND dims;
#define MM_TABLE(off, name, elem, esize, count, reloc) elem *name;
#define MM_POOLS(off, name) char *name[8];
#define MM_POINTER(off, name) void *name;
#include "config/master_fields.def"
#undef MM_VALUE
#undef MM_TABLE
#undef MM_POOLS
#undef MM_POINTER
};

// Bytes of the stored record; an image must be longer than this.
constexpr size_t MM_MASTER_RECORD_SIZE = 79360;
static_assert(sizeof(mm_master_image) == MM_MASTER_RECORD_SIZE, "configuration record size");

// Every field of the stored record sits at its fixed offset and has its fixed size.
#define MM_VALUE(off, size, type, name, dims)                                                      \
    static_assert(offsetof(mm_master_image, name) == (off) &&                                      \
                      sizeof(mm_master_image::name) == (size),                                     \
                  "mm_master_image." #name);
#define MM_TABLE(off, name, elem, esize, count, reloc)                                             \
    static_assert(offsetof(mm_master_image, name) == (off), "mm_master_image." #name);
#define MM_POOLS(off, name)                                                                        \
    static_assert(offsetof(mm_master_image, name) == (off), "mm_master_image." #name);
#define MM_POINTER(off, name)                                                                      \
    static_assert(offsetof(mm_master_image, name) == (off), "mm_master_image." #name);
#include "config/master_fields.def"
#undef MM_VALUE
#undef MM_TABLE
#undef MM_POOLS
#undef MM_POINTER

// The layout version at the head of the record and of every compiled image.
inline constexpr char MM_VERSION_STRING[] = "6.2-04   ";
constexpr size_t MM_VERSION_LENGTH = 9;

// Load state of a configuration module.
enum config_states : int32_t { config_unread = 0, config_read = 1, config_mapped = 2 };

struct mm_environment_record {
    int32_t maximum_options;
    int32_t force_config_read;
    int32_t save_comments;
    int32_t store_sieve;
    int32_t check_modtimes;
    int32_t reload_needed;
    int32_t debug;
    int32_t xml_config;
    config_states config_status;
    void *ld_pool;
    void *dmap;
    void *mm_dummydm;
};

ORVE_API extern mm_master_record *mm_master_table;
ORVE_API extern mm_environment_record mm_environment;
ORVE_API extern rp_bufstruct mm_global_reply;

// Sets mm_global_reply to a value, a text and no error pair.
void mm_set_reply(rp_replyval value, const char *text);
// The same with the text followed by n bytes of `tail` (cut at 256 in all).
void mm_set_reply(rp_replyval value, const char *text, const char *tail, int32_t n);

// Fills `load_table` from the image of `length` bytes at `base`: copies every value field and
// turns every relocated table offset into an address inside the image; the other table
// pointers become nil. False, with nothing changed, when the version string differs or when
// any offset, table or string pool lies outside the image or is misaligned.
ORVE_API bool mm_adjust_loaded_table(mm_master_record *load_table, const void *base,
                                     size_t length);

#endif
