/* afbuf.h - a buffered writer in front of a record of the locked-file layer.
 *
 * Bytes are collected in a buffer and written through afwrite in whole-buffer pieces; a block
 * at least as large as the buffer is written directly after one flush. With AF_LINEBUF in the
 * record's flags, afputc of a newline and afbufwrite after each inner newline flush.
 * The first failed write stores its error number in write_errno: from then on every call
 * fails with it (errno set), and afbclose still closes the record and returns -1.
 *
 * Results: 0, or -1 with errno; afset and affree have none. afprintf: -1 when the writer holds
 * an error at the end of the call.
 * afprintf conversions: %s, %v (a vstring pointer), %.*s (int, pointer), %c, %d %o %u %x %X
 * (int), %%; nothing else (no flags or widths): any other conversion is a programming error
 * that takes the fatal-error path.
 * A writer made by afnew or afbopen is one allocation (record, then buffer plus one spare
 * byte) and is freed by affree / afbclose; one set up by afset belongs to the caller.
 * Traps: a writer belongs to one thread at a time; a buffer of less than one byte is refused
 * (EINVAL).
 */
#ifndef ORVE_OS_AFBUF_H
#define ORVE_OS_AFBUF_H

#include <orve/orve_api.h>
#include <orve/orve_types.h>

#include "os/afile.h"

#include <cstddef>

struct AFILEBUF_s {
    AFILE *af;
    int write_errno;
    char *buf;
    char *pos;
    char *end;
};
using AFILEBUF = AFILEBUF_s;

ORVE_API void afset(AFILEBUF *ab, AFILE *af, char *buf, int size);
ORVE_API int afnew(AFILE *af, int size, AFILEBUF **buf);
ORVE_API void affree(AFILEBUF **ab);
ORVE_API int afbopen(const char *fname, int len, int flags, int bsize, AFILEBUF **ab);
ORVE_API int afflush(AFILEBUF *ab);
ORVE_API int afbclose(AFILEBUF **ab);
ORVE_API int afputs(AFILEBUF *ab, const char *str);
ORVE_API int afputc(AFILEBUF *ab, int c);
ORVE_API int afbufwrite(AFILEBUF *ab, const void *data, size_t size);
ORVE_API int afprintf(AFILEBUF *ab, const char *fmt, ...);

#endif
