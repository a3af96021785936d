/* database.h - the keyed databases: 26 process-wide B-tree files named by tailor names, and
 * databases named by the caller.
 *
 * Files: the value of the identifier's tailor name (or an environment variable of the same
 * name, see below) followed by ".db". One Berkeley DB environment per process lives in the
 * directory named by ORVE_DB_TMP; it is opened by the first operation and closed at exit.
 *
 * Stored records (read by other tools, so fixed):
 *   key    the key text (at most 256 bytes) and an 8-digit decimal duplicate counter, no
 *          terminator; "00000000" for the first record of a key, 00000001... for further
 *          records (only directory_database keeps several). Text and counter are lower-cased
 *          except in alias_database while os_environment.alias_case is non-zero and in
 *          drovebox_user_database once os_use_drovebox_case was called.
 *   value  the 32-bit status word, most significant byte first, then at most 256 (1024 for
 *          the big forms) value bytes. Counters: status 0 and a signed 32-bit big-endian word.
 *
 * Results:
 *   os_search_database / os_bigsearch_database   1 found, 0 not found or walk ended,
 *                                                -1 file missing, -2 open error.
 *   os_make_database_entry / os_bigmake_...      1 stored, -1 not open for writing,
 *                                                -2 key exists (not replaced), -3 store failed.
 *   os_delete_database_entry                     1 deleted, -1 file missing, -2 open error or
 *                                                no such record.
 *   os_database_increment_atomic                 1 done, -1 write failed (*result set back),
 *                                                -2 open error, -3 file missing, -4 read-only,
 *                                                -5 file lock not obtained.
 *   os_open_database                             0 opened, -1 failed (*db_file_ null).
 * A search never retries a database found missing or unopenable: the state stays until
 * os_close_database (a write operation tries again).
 *
 * Walks: search_first/search_next step the caller's 8-digit context over the records of one
 * key. search_first_root/search_next_root walk every key that begins with a text, in key
 * order, with one cursor per thread (continue a walk on the thread and database that began it).
 *
 * Concurrency: each database of the table has its own OS_MUTEX, held for the whole of every
 * operation on it. The increment also holds a lock on the file's first byte, which keeps
 * other processes out between its read and its write.
 *
 * Traps: a resolved path that does not leave room for ".db" within 255 characters is never
 * cut: the database counts as unopenable. After os_misc_db_appexit every handle is closed; the
 * next operation opens a fresh environment.
 */
#ifndef ORVE_OS_DATABASE_H
#define ORVE_OS_DATABASE_H

#include <orve/orve_api.h>
#include <orve/orve_types.h>
#include <orve/os_environment.h>

#include <cstdint>

struct __db; // the Berkeley DB handle
using os_database_file = struct __db *;

enum os_databases : int32_t {
    drovebox_forward_database = 0,
    drovebox_user_database = 1,
    drovebox_group_database = 2,
    alias_database = 3,
    personal_alias_database = 4,
    domain_database = 5,
    general_database = 6,
    reverse_database = 7,
    forward_database = 8,
    to_mr_database = 9,
    from_mr_database = 10,
    to_x400_database = 11,
    from_x400_database = 12,
    to_vmsmail_database = 13,
    user_profile_database = 14,
    directory_database = 15,
    id_to_url_database = 16,
    id_to_refs_database = 17,
    ssr_database = 18,
    key_to_bits_database = 19,
    pipe_database = 20,
    password_database = 21,
    oem_private_database = 22,
    oem_private2_database = 23,
    spare1_database = 24,
    spare2_database = 25,
};

enum os_search_types : int32_t {
    search_first = 0,
    search_next = 1,
    search_first_root = 2,
    search_next_root = 3,
};

using os_status_bits = uint32_t;
// The duplicate counter of a search_first/search_next walk, as 8 ASCII digits.
using os_search_context = char[8];

constexpr int32_t OS_DB_KEY_MAX = 256;      // key text
constexpr int32_t OS_DB_COUNTER_DIGITS = 8; // duplicate counter after the text
constexpr int32_t OS_DB_STATUS_SIZE = 4;    // status word in front of every value
constexpr int32_t OS_DB_VALUE_MAX = 256;
constexpr int32_t OS_DB_BIGVALUE_MAX = 1024;
constexpr uint32_t OS_DB_CACHE_BYTES = 1024000;

struct database_record {
    os_status_bits status_bits;
    char data_value[OS_DB_VALUE_MAX];
};
struct big_database_record {
    os_status_bits status_bits;
    char data_value[OS_DB_BIGVALUE_MAX];
};
static_assert(sizeof(database_record) == 260, "database_record layout");
static_assert(sizeof(big_database_record) == 1028, "big_database_record layout");

// Tailor names of the identifiers, in identifier order (the two spares have none).
ORVE_API extern const char *const OS_DATABASE_NAMES[26];

ORVE_API int os_search_database(int32_t database, vstring *inputdomain, vstring *template_,
                                os_status_bits *status_bits, int32_t next,
                                os_search_context context);
ORVE_API int os_bigsearch_database(int32_t database, vstring *inputdomain, bigvstring *template_,
                                   os_status_bits *status_bits, int32_t next,
                                   os_search_context context);
ORVE_API int os_make_database_entry(int32_t database, vstring *entry_name, vstring *entry_value,
                                    bool create, int replace, bool setbits, os_status_bits bits);
ORVE_API int os_bigmake_database_entry(int32_t database, vstring *entry_name,
                                       bigvstring *entry_value, bool create, int replace,
                                       bool setbits, os_status_bits bits);
ORVE_API int os_delete_database_entry(int32_t database, vstring *entry_name);
ORVE_API int os_database_increment_atomic(int32_t database, int create, vstring *entry, int offset,
                                          int *result);
ORVE_API void os_close_database(int32_t database);
ORVE_API int os_use_drovebox_case();

ORVE_API int os_open_database(os_database_file *db_file_, vstring *db_filename, int read_only,
                              int newdb);
ORVE_API void os_closes_database(os_database_file *db_file_);
ORVE_API void os_misc_db_appexit();

namespace orve {

// Open state of a database of the table, for tests and diagnostics.
os_database_states database_state(int32_t database);

} // namespace orve

#endif
