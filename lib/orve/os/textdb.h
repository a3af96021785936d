/* textdb.h - text record files: quoted key/value records, one per line, kept under an
 * exclusive lock while open, searched by key prefix and updated in place.
 *
 * Record format (bytes): a live record is '"' key '"' ',' '"' value '"' LF; inside key and
 * value a backslash, a double quote and a line feed are preceded by a backslash. A record
 * whose first byte is '#' is free space (ignored, reused by later records of a fitting
 * length). Reading: '"' switches quoting and is dropped; a backslash is dropped and the next
 * byte is data; the first comma outside quotes ends the key; an LF not escaped ends the
 * record. Key and value end at their first NUL.
 * Limits: a written record is at most 1023 bytes with its LF (TD_RECORD_MAX); the reader holds
 * 1024 bytes (TD_BUFFER_SIZE): a live record without an LF within them ends reading as the
 * end of the file does. Free records merge only up to 1023 bytes.
 *
 * Results: TDopen: the handle, or null with errno. TDread and the searches: the value (NUL-
 * terminated, inside the handle's buffer, valid until the next call) or null at the end.
 * TDadd/TDadd_len/TDmodify: 0, -2 too long (nothing written), -1 a write failed.
 * TDdeletecurrent: 0 or -1. TDdelete/TDdelete_len: that, or -20 when no record matches.
 * TDclose: the result of closing the file.
 * The current record is the one returned by the last TDread / TDfind / TDfindnext (or _len);
 * TDmodify and TDdeletecurrent without one (after open, rewind, add, modify, delete, or a
 * search that found nothing) fail with -1 and EINVAL instead of touching the file.
 * A failed repositioning makes reads end (as at the end of the file) until the next rewind.
 * Traps: a handle is used by one thread at a time; the file's lock is held from open to close.
 */
#ifndef ORVE_OS_TEXTDB_H
#define ORVE_OS_TEXTDB_H

#include <orve/orve_api.h>
#include <orve/orve_types.h>

#include "os/afile.h"

#include <sys/types.h>

constexpr int TD_BUFFER_SIZE = 1024;
constexpr int TD_RECORD_MAX = TD_BUFFER_SIZE - 1;
// Offset at which the reader splits a free region without a line feed.
constexpr int TD_SPLIT_OFFSET = 512;
// Result of TDdelete when no record matches.
constexpr int TD_NOT_FOUND = -20;
constexpr int TD_TOO_LONG = -2;
constexpr int TD_WRITE_FAILED = -1;

struct _TD_ {
    AFILE *afp;
    off_t priorpos;  // record read just before the current one; -1 when none
    off_t recordpos; // current record
    int recordlen;   // its length, LF included
    off_t filesize;
    char buffer[TD_BUFFER_SIZE];
    int bufflen;
    off_t filepos; // file position of buffer[0]
    char *start;   // parse position inside buffer
    char *lastkey;
    char *lastvalue;
    int lastkeylen;
    int lastvaluelen;
    bool current;    // there is a current record
    bool lost_place; // a repositioning failed
};

ORVE_API _TD_ *TDopen(const char *filename);
ORVE_API int TDclose(_TD_ *td);
ORVE_API void TDrewind(_TD_ *td);
ORVE_API char *TDread(_TD_ *td, char **key);
ORVE_API char *TDfindnext_len(_TD_ *td, const char *key, int keylen);
ORVE_API char *TDfindnext(_TD_ *td, const char *key);
ORVE_API char *TDfind_len(_TD_ *td, const char *key, int keylen);
ORVE_API char *TDfind(_TD_ *td, const char *key);
ORVE_API int TDadd_len(_TD_ *td, const char *key, int keylen, const char *value, int valuelen);
ORVE_API int TDadd(_TD_ *td, const char *key, const char *value);
ORVE_API int TDdeletecurrent(_TD_ *td);
ORVE_API int TDdelete_len(_TD_ *td, const char *key, int keylen);
ORVE_API int TDdelete(_TD_ *td, const char *key);
ORVE_API int TDmodify(_TD_ *td, const char *newvalue);

namespace orve {
// TDopen of a name that is already a path (no tailor resolution).
_TD_ *td_open_path(const char *path);
// The written form of one record into out (TD_BUFFER_SIZE bytes); its length, or -2.
int td_prepare_record(char *out, const char *key, int keylen, const char *value, int valuelen);
} // namespace orve

#endif
