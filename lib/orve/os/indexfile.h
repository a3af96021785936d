/* indexfile.h - indexed files: text record files whose entries are findable by file name and
 * by identifier. Every entry is stored twice, once under each key, with the same text form.
 *
 * Text form (make_valstr): "2,FL:FILENAME,IL:ID,NUMBER,TOTAL,SUBDIR,CREATION,HL:HOST" - the
 * version 2, then each text as its length, ':' and its characters, the numbers in decimal.
 * Version 1 forms end after CREATION and are read with an empty host. At most 256 characters.
 * make_record refuses: another version, a length above 34 / 128 / 258 (file name, identifier,
 * host) or below 0, a missing ':' after a length, a digit that would take a number past
 * 3,999,999,999, any other character in a number, unconsumed text, fewer than seven fields;
 * a refused text leaves the record all zero.
 *
 * Results: make_valstr: the length, or -1 when it needs maxlen characters or more.
 * make_record: 0 or -1. The os_* calls: 1 done / found, 0 not. os_open_indexed_file leaves a
 * null handle on failure. Diagnostic lines go through os_write_message when
 * os_environment.debug is set.
 * Keys are the first filename_length (at most 34) characters of the file name and the first
 * id_length (at most 128) of the identifier; lookup keys are used up to 256 characters.
 * Traps: a handle is used by one thread at a time; the file stays locked while open.
 */
#ifndef ORVE_OS_INDEXFILE_H
#define ORVE_OS_INDEXFILE_H

#include <orve/orve_api.h>
#include <orve/orve_types.h>

#include "os/textdb.h"

constexpr int INDEXED_FILENAME_MAX = 34;
constexpr int INDEXED_ID_MAX = 128;
constexpr int INDEXED_HOST_MAX = 258;
constexpr int INDEXED_RECORD_VERSION = 2;
// Room for the text form with its NUL.
constexpr int INDEXED_VALSTR_SIZE = 257;
// Longest lookup key and longest database name taken.
constexpr int INDEXED_KEY_MAX = 256;
constexpr int INDEXED_NAME_MAX = 255;

struct indexed_record {
    char filename[INDEXED_FILENAME_MAX];
    int filename_length;
    char id[INDEXED_ID_MAX];
    int id_length;
    int number;
    int total;
    int subdir;
    int creation_time;
    vstring host;
};

ORVE_API int make_valstr(char *newvalstr, int maxlen, const indexed_record *old);
ORVE_API int make_record(indexed_record *new_record, const char *valstr);

ORVE_API void os_open_indexed_file(_TD_ **database_file_, const vstring *database_name);
ORVE_API void os_close_indexed_file(_TD_ **database_file_);
ORVE_API int os_add_indexed_file(_TD_ **database_file_, const indexed_record *entry);
ORVE_API int os_find_nextkey_index(_TD_ **database_file_, indexed_record *entry, vstring *index_key,
                                   bool first);
ORVE_API int os_search_first_index(_TD_ **database_file_, const vstring *index_key,
                                   indexed_record *entry);
ORVE_API int os_search_second_index(_TD_ **database_file_, const vstring *index_key,
                                    indexed_record *entry, char *context);
ORVE_API int os_delete_indexed_file(_TD_ **database_file_, const vstring *index_key);
ORVE_API int os_deleteone_indexed_file(_TD_ **database_file_, const vstring *index_key);
ORVE_API int os_deleteone_current_indexed_file(_TD_ **database_file_);

#endif
