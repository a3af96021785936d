/* server_rules.h - server-side rules: a user's filter kept in the directory as one rule per
 * value of "mailsieverulesource", joined into one filter script in the order of the rules'
 * "$Order=" numbers, and the per-user cache of that script in the server-side rules database
 * (ssr_database).
 *
 * Rule order: the first "#RULE: " of a text (else the first "#RULE Info: ") is followed, on the
 * same line, by "$Order=" and a decimal number. Keys: an empty text 0 (left out); no marker
 * 0xFFFFFFFF; a marker without a readable order 0xFFFFFFFE; an order below 1 0 (disabled, left
 * out); else the number. Lists are sorted by key, unsigned; equal keys keep their order.
 * A rule list points into the value texts it was built from (they must outlive it); a head
 * built by the directory read owns that value array (`vals`).
 *
 * Filter script: every rule text followed by a line feed, in list order, NUL-terminated; one
 * heap block, freed with filter_dispose.
 *
 * Database record (ssr_db_entry_t, 1024 bytes in host byte order behind the database layer's
 * status word): last_mod_time (read unsigned), is_script (1 script, 0 the entry's DN), data_len,
 * then the script or the DN and a NUL, the rest of the field zero. Keys are the user ids (1 to
 * 128 characters; the database layer lower-cases them). Readers refuse a record that is not
 * 1024 bytes, whose data_len lies outside 0..1015, or whose DN has no NUL in the field (136,
 * ld_err 0): nothing is read past the record.
 *
 * Reply values of the readers: 8 the caller's copy (cache_time) is current, 9 a script is
 * returned, 136 try again later (directory code in *ld_err; 90 out of memory; 0 a damaged
 * record), 138 the user has no filter. ssr_put and ssr_delete answer condition values.
 * The directory is read with one base search for "modifytimestamp" and "mailsieverulesource"
 * on mm_environment.ld_pool; codes 32 and 16 (no entry, no attribute) count as no filter.
 * "modifytimestamp" is read as UTC (YYYYMMDDHHMMSS, later characters ignored); a shorter or
 * missing text gives the current time.
 *
 * Reentrant: no state between calls.
 */
#ifndef ORVE_ALIAS_SERVER_RULES_H
#define ORVE_ALIAS_SERVER_RULES_H

#include <orve/orve_api.h>
#include <orve/orve_types.h>

#include <cstdint>
#include <ctime>

constexpr int32_t SSR_RECORD_SIZE = 1024;
constexpr int32_t SSR_DATA_SIZE = 1016;
constexpr int32_t SSR_DATA_MAX = SSR_DATA_SIZE - 1; // meaningful bytes, without the NUL
constexpr int32_t SSR_ID_MAX = 128;
constexpr uint32_t SSR_ORDER_NONE = 0xFFFFFFFFu;    // no marker
constexpr uint32_t SSR_ORDER_MARKED = 0xFFFFFFFEu;  // marker without a readable order
constexpr int32_t SSR_NO_MEMORY = 90;               // LDAP's "no memory" code

// Reply values of the readers.
constexpr int32_t SSR_CURRENT = 8;
constexpr int32_t SSR_OK = 9;
constexpr int32_t SSR_TRY_AGAIN = 136;
constexpr int32_t SSR_NO_FILTER = 138;

struct ssr_db_entry_t {
    int32_t last_mod_time;
    int16_t is_script;
    int16_t data_len;
    char data[SSR_DATA_SIZE];
};
static_assert(sizeof(ssr_db_entry_t) == SSR_RECORD_SIZE, "the stored record is 1024 bytes");

struct rule_list_t {
    rule_list_t *prev;
    rule_list_t *next;
    uint32_t order;
    const char *rule;
    size_t len;
    char **vals; // head only: the value array the texts live in, or null
};

// Checks a stored value of `len` bytes and copies it into *entry: false (and *entry zeroed)
// unless it is 1024 bytes with data_len in 0..1015 and, for a DN, a NUL within the field.
ORVE_API bool ssr_read_record(const char *value, int32_t len, ssr_db_entry_t *entry);

// The sort key of one rule text of `len` bytes (see above).
ORVE_API uint32_t rule_order(const char *rule, size_t len);

ORVE_API rule_list_t *rules_build(char **vals, int32_t *err);
ORVE_API void rules_dispose(rule_list_t *rules);
// Joins a list into a new script; null (and *err 90) when the block cannot be had, null with
// *len untouched for a null list.
ORVE_API char *filter_build(rule_list_t *rules, int32_t *len, int32_t *err);
ORVE_API void filter_build_bigvstring(rule_list_t *rules, bigvstring *filt1, bigvstringl **filt2,
                                      int32_t *err);
ORVE_API time_t zulu_time(const char *text);
// Appends `len` bytes to the long value filt1 and its chain *filt2, never cutting: a full part
// (1024 characters) is followed by a new node for what comes next.
ORVE_API void ssr_append_long(bigvstring *filt1, bigvstringl **filt2, const char *text, size_t len);

ORVE_API int32_t filter_get_ssr(const char *id, int32_t id_len, char **filter, int32_t *filter_len,
                                time_t *cache_time, int32_t *ld_err, int32_t debug);
ORVE_API int32_t filter_get_ssr_direct(const char *dn, char **filter, int32_t *filter_len,
                                       time_t *cache_time, int32_t *ld_err);
ORVE_API void filter_dispose(char *filter);

ORVE_API int32_t ssr_put(const char *id, int32_t id_len, const char *dn, int32_t dn_len, char **vals,
                         time_t cache_time);
ORVE_API int32_t ssr_delete(const char *id, int32_t id_len);

// Hands filter_get_ssr, filter_get_ssr_direct and filter_dispose to the URL layer (ssr: and
// ssrd:); done when the library is loaded.
ORVE_API void ssr_register_routines();

#endif
