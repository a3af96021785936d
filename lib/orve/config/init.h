/* init.h - start-up and end of the configuration layer of a process.
 *
 * mm_init loads the configuration once per process, from the compiled image (ORVE_CONFIG_DATA
 * from the environment, else the tailor file; skipped under force_config_read) or from the
 * text files, and starts the services the configuration drives: mutexes (created once per
 * process), lookaside pools, URL contexts, character sets, the message log, the expression and
 * MIME limits, the directory pool, the domain map and the six lookup caches. Routines of
 * higher areas are reached through config/startup.h.
 *
 * mm_init results: 9 started or already started; 32 started from the image but a
 * configuration file changed since (mm_global_reply names the last one); 170 a file could not
 * be read or its reader refused it, except that an option file that opened and holds a line or
 * a number value its reader refused gives the reader's 201; 201 any other failure. A failed start leaves nothing
 * behind and mm_config_read at config_unread, so that the next call starts again.
 *
 * A character-set table that cannot be opened or read fails the start (201, after the
 * character-set text "error initializing ch_ facility: ") with a text that names the table,
 * its path (or the logical name the tailor file lacks) and the system's reason; so does (170)
 * a notification-text directory ORVE_LANG that the tailor file names and that cannot be read,
 * or one that lacks a text file of the notices (the text names the file).
 *
 * mm_end(ok) ends it: 9 when nothing was loaded, else the result of ending the default
 * submission context. A text configuration is released whole; an image configuration keeps
 * its record, tables and system filter (only its caches are emptied) unless ok is
 * MM_QUIET_END, which also releases it and clears the loaded state. With cache_debug (and not
 * MM_QUIET_END) the statistics of the caches that saw traffic are traced.
 *
 * Image trust: every table offset and size, the system filter's stored chain and its literal
 * slots are checked against the mapped length; a bad or short image (79,360 bytes or fewer)
 * is refused like a version mismatch (201).
 */
#ifndef ORVE_CONFIG_INIT_H
#define ORVE_CONFIG_INIT_H

#include <orve/orve_api.h>
#include <orve/orve_types.h>

#include <cstdint>

#include "config/master.h"

struct sy_expression;

ORVE_API extern config_states mm_config_read;
// Mutexes of the start-up's own table (the others belong to the areas that use them).
ORVE_API extern OS_MUTEX mm_url_mutex;
ORVE_API extern OS_MUTEX mm_expression_mutex;
ORVE_API extern OS_MUTEX mm_header_option_mutex;
// Tailor name of the system filter file.
ORVE_API extern const shortvstring mm_master_sieve_name;

// The ok value that asks for a quiet end.
constexpr int32_t MM_QUIET_END = -1237;
// The placeholder of an unset missing_address: a domain that cannot exist.
inline constexpr char MM_MISSING_ADDRESS_DEFAULT[] = "missing-address@missing.invalid";
inline constexpr char MM_RETURN_PERSONAL_DEFAULT[] = "Internet Mail Delivery";
inline constexpr char MM_RETURN_ADDRESS_PREFIX[] = "postmaster@";
inline constexpr char MM_IMAGE_MISMATCH_TEXT[] =
    "compiled configuration version mismatch; recompile the configuration with oqtorve cnbuild";
// Limit code of sy_set_limits for the longest list.
constexpr int32_t MM_LIST_LIMIT_CODE = 2;
// Longest host name copied into an unset ldap_host_default.
constexpr int32_t MM_LDAP_HOST_MAX = 255;
// Constants passed unchanged to the directory pool.
constexpr int32_t MM_LDPOOL_ARG_A = 3, MM_LDPOOL_ARG_B = 3, MM_LDPOOL_ARG_C = 0;
// Most characters of one domain-map debug line.
constexpr int32_t MM_DMAP_DEBUG_MAX = 1023;

ORVE_API rp_replyval mm_init();
ORVE_API rp_replyval mm_end(int32_t ok);
ORVE_API bool activate_ch();
ORVE_API bool activate_log();

// Turns the stored system filter of a mapped image (`length` bytes at `base`; code at
// `exp_offset`, literal slots at `str_offset`) into private code in *exp. False, with *exp
// nil, when the stored chain or a literal lies outside the image.
ORVE_API bool mm_size_sieve_exp(sy_expression **exp, const void *base, size_t length,
                                uint32_t exp_offset, uint32_t str_offset);

// The debug output routine handed to the domain map; returns context.
ORVE_API void *mm_dmap_debug_output(void *context, const char *fmt, ...);

// The fingerprint of string pool 0 (`use` bytes at `pool`), the same in every process.
ORVE_API uint32_t mm_pool_fingerprint(const char *pool, int32_t use);

#endif
