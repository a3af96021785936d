/* optionwriter.h - writing the effective main options back in option-file syntax.
 *
 * mm_output_options_file creates `opt_file_name` (tailor references allowed) owner-only and
 * exclusively (os_open_file replace_exclusive), writes the two heading comment lines and the
 * options with growth; a file that cannot be created is fatal ("Error opening option file for
 * output"). mm_write_options_file prints one "KEY=value" line per key to an open stream, many
 * only when they differ from the reader's default; nothing is quoted. With growth the table
 * sizes are use * 1.4 + headroom, without it the use counts themselves (pools: + 1000, file
 * members: + 4, in both cases). Does nothing for a nil record. Write errors are ignored.
 * Keys the reader takes but the writer never prints: the averages cache and CACHE_MAGIC,
 * ALIASDETOURHOST_NULL_OPTIN, LDAP_BASE_DN, LDAP_DOMAIN_ATTR_CANONICAL, LDAP_HOST_ALIAS_LIST,
 * the spam filters' _NULL_OPTIN, and the alternative key names (printed under the numbered
 * SPAMFILTER names and the main names).
 */
#ifndef ORVE_CONFIG_OPTIONWRITER_H
#define ORVE_CONFIG_OPTIONWRITER_H

#include <orve/orve_api.h>
#include <orve/orve_types.h>

#include <cstdio>

#include "config/master.h"

ORVE_API void mm_output_options_file(vstring *opt_file_name, const mm_master_record *master_table,
                                     int32_t host_hash_use, int32_t alias_hash_use,
                                     int32_t domain_hash_use, int32_t map_names_use,
                                     int32_t options_hash_use, int32_t general_data_use,
                                     int32_t reverse_data_use, int32_t forward_data_use);
ORVE_API void mm_write_options_file(FILE *option_file, const mm_master_record *master_table,
                                    int32_t host_hash_use, int32_t alias_hash_use,
                                    int32_t domain_hash_use, int32_t map_names_use,
                                    int32_t options_hash_use, int32_t general_data_use,
                                    int32_t reverse_data_use, int32_t forward_data_use,
                                    bool growth);

#endif
