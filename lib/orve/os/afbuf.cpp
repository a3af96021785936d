/* afbuf.cpp - the buffered writer over the locked-file layer.
 *
 * Functions: afset, afnew, affree, afbopen, afflush, afbclose, afputs, afputc, afbufwrite,
 * afprintf (see afbuf.h). Invariants: buf <= pos <= end, and the bytes buf..pos are written,
 * in order, before anything a later call adds.
 * Limits: afprintf's numbers are formatted in a 30-byte buffer (at most 29 characters).
 * Traps: a short write that the system does not explain (no error number) is stored as EIO,
 * so that the failure stays sticky.
 */
#include "os/afbuf.h"
#include "os/afile_internal.h"

#include "core/vstring.h"

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

using namespace orve;

namespace {

// Room for one number of afprintf.
constexpr size_t AFPRINTF_NUMBER = 30;

// Common start of the append calls.
bool failed(AFILEBUF *ab) {
    // Once a write has failed, appends and flushes stop here with the same errno, so no later
    // bytes can follow a gap in the file.
    if (ab->write_errno != 0) {
        errno = ab->write_errno;
        return true;
    }
    // A writer with no room, such as one set up with size 0, is refused here; write_errno stays 0.
    if (ab->end <= ab->buf) {
        errno = EINVAL;
        return true;
    }
    return false;
}

// Expects errno to come straight from the failed afwrite. Returns -1 so that callers can return
// its result directly.
int record_error(AFILEBUF *ab) {
    ab->write_errno = errno != 0 ? errno : EIO;
    errno = ab->write_errno;
    return -1;
}

// Writes buf..pos; pos back to buf on success.
int write_buffer(AFILEBUF *ab) {
    const size_t n = static_cast<size_t>(ab->pos - ab->buf);
    // Cleared first, so that a short write that sets no error number is not reported with a stale
    // one.
    errno = 0;
    const ssize_t w = afwrite(ab->af, ab->buf, n);
    // On failure pos stays where it was; the bytes remain in the buffer but are not tried again,
    // because write_errno now blocks the later calls.
    if (w < 0 || static_cast<size_t>(w) < n) return record_error(ab);
    ab->pos = ab->buf;
    return 0;
}

bool linebuf(const AFILEBUF *ab) {
    return ab->af != nullptr && (ab->af->flags & AF_LINEBUF) != 0;
}

} // namespace

// A size of zero or less gives end == buf, which failed() refuses. Nothing is allocated, so buf
// must outlive the writer.
void afset(AFILEBUF *ab, AFILE *af, char *buf, int size) {
    ab->af = af;
    ab->write_errno = 0;
    ab->buf = buf;
    ab->pos = buf;
    ab->end = buf + (size > 0 ? size : 0);
}

int afnew(AFILE *af, int size, AFILEBUF **buf) {
    *buf = nullptr;
    if (size < 1) {
        errno = EINVAL;
        return -1;
    }
    // With size 100 the buffer gets 101 bytes, but end is buf + 100; the spare byte lies at end
    // and is outside the counted room.
    auto *ab =
        static_cast<AFILEBUF *>(std::malloc(sizeof(AFILEBUF) + static_cast<size_t>(size) + 1));
    if (ab == nullptr) {
        errno = ENOMEM;
        return -1;
    }
    afset(ab, af, reinterpret_cast<char *>(ab + 1), size);
    *buf = ab;
    return 0;
}

void affree(AFILEBUF **ab) {
    if (ab == nullptr || *ab == nullptr) return;
    // The buffer directly behind the record is the mark of a writer made by afnew. Any other
    // writer is left alone, and the caller's pointer is not cleared.
    if ((*ab)->buf != reinterpret_cast<char *>(*ab + 1)) return;
    std::free(*ab);
    *ab = nullptr;
}

int afbopen(const char *fname, int len, int flags, int bsize, AFILEBUF **ab) {
    *ab = nullptr;
    AFILEBUF *w = nullptr;
    // The memory comes first, so a failed allocation leaves no file open or created.
    if (afnew(nullptr, bsize, &w) != 0) return -1;
    if (afopen(fname, len, flags, &w->af) != 0) {
        const int e = errno;
        affree(&w);
        errno = e;
        return -1;
    }
    *ab = w;
    return 0;
}

int afflush(AFILEBUF *ab) {
    if (failed(ab)) return -1;
    if (ab->pos > ab->buf) return write_buffer(ab);
    return 0;
}

// The order is flush, close, free. The record is closed even when the flush failed, and the flush
// error wins over the close error because it means lost data.
int afbclose(AFILEBUF **ab) {
    if (ab == nullptr || *ab == nullptr) {
        errno = EINVAL;
        return -1;
    }
    AFILEBUF *w = *ab;
    const int flushed = afflush(w);
    const int flush_err = errno;
    int rc = 0;
    if (w->af != nullptr) rc = afclose(&w->af);
    const int close_err = errno;
    affree(ab);
    if (flushed != 0) {
        errno = flush_err;
        return -1;
    }
    errno = close_err;
    return rc;
}

int afputs(AFILEBUF *ab, const char *str) {
    if (failed(ab)) return -1;
    const char *s = str;
    // pos is a local copy; it must go back to ab->pos before write_buffer, which measures the
    // pending bytes from there. With a 4-byte buffer holding 3 bytes, "hello" adds "h", writes 4
    // bytes, then leaves "ello" pending in a full buffer.
    char *pos = ab->pos;
    for (;;) {
        while (pos < ab->end && *s != '\0') *pos++ = *s++;
        if (*s == '\0') {
            if (pos < ab->end) *pos = '\0'; // kept after the text, not counted
            break;
        }
        ab->pos = pos;
        if (write_buffer(ab) != 0) return -1;
        pos = ab->buf;
    }
    ab->pos = pos;
    return 0;
}

int afputc(AFILEBUF *ab, int c) {
    if (failed(ab)) return -1;
    // An earlier call may have left the buffer exactly full, so room is made before the byte is
    // stored.
    if (ab->pos >= ab->end && write_buffer(ab) != 0) return -1;
    *ab->pos++ = static_cast<char>(c);
    if (c == '\n' && linebuf(ab)) return afflush(ab);
    return 0;
}

int afbufwrite(AFILEBUF *ab, const void *data, size_t size) {
    if (failed(ab)) return -1;
    const char *p = static_cast<const char *>(data);
    const size_t bsize = static_cast<size_t>(ab->end - ab->buf);
    // The pending bytes must go out first, or this block would overtake them in the file.
    if (size >= bsize) {
        if (afflush(ab) != 0) return -1;
        errno = 0;
        const ssize_t w = afwrite(ab->af, p, size);
        if (w < 0 || static_cast<size_t>(w) < size) return record_error(ab);
        return 0;
    }
    const size_t room = static_cast<size_t>(ab->end - ab->pos);
    // Here size is below bsize, so the rest always fits after one write. With bsize 10, 7 bytes
    // pending and 5 new ones, 3 fill the buffer and 2 start the next.
    if (size > room) {
        std::memcpy(ab->pos, p, room);
        ab->pos = ab->end;
        if (write_buffer(ab) != 0) return -1;
        p += room;
        size -= room;
    }
    if (linebuf(ab)) {
        while (size > 0) {
            const char *nl = static_cast<const char *>(std::memchr(p, '\n', size));
            const size_t k = nl != nullptr ? static_cast<size_t>(nl - p) + 1 : size;
            std::memcpy(ab->pos, p, k);
            ab->pos += k;
            p += k;
            size -= k;
            // Only a newline with more data behind it triggers a write: for "a\nb\n" the first
            // line is written and "b\n" stays pending.
            if (nl != nullptr && size > 0 && write_buffer(ab) != 0) return -1;
        }
    } else if (size > 0) {
        std::memcpy(ab->pos, p, size);
        ab->pos += size;
    }
    if (ab->pos == ab->end) return afflush(ab);
    return 0;
}

int afprintf(AFILEBUF *ab, const char *fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    const char *p = fmt;
    while (*p != '\0') {
        if (*p != '%') {
            const char *q = p;
            while (*q != '\0' && *q != '%') ++q;
            // Results of the append calls are dropped in this loop; a failed write stays in
            // write_errno, which is checked once after the last conversion.
            afbufwrite(ab, p, static_cast<size_t>(q - p));
            p = q;
            continue;
        }
        ++p;
        const char c = *p;
        if (c == '\0') af_fatal("afprintf: a format ends with '%'");
        ++p;
        switch (c) {
        case 's':
            afputs(ab, va_arg(ap, const char *));
            break;
        case 'v': {
            const vstring *v = va_arg(ap, const vstring *);
            afbufwrite(ab, v->body, static_cast<size_t>(cs_len(v)));
            break;
        }
        case '.': {
            // The test of p[0] comes first, so p[1] is not read when the format ends after the
            // dot.
            if (p[0] != '*' || p[1] != 's') af_fatal("afprintf: a precision other than .*s");
            p += 2;
            const int n = va_arg(ap, int);
            const char *s = va_arg(ap, const char *);
            // Both arguments are taken even when n is zero or negative, which keeps the later
            // conversions in step with their arguments.
            if (n > 0) afbufwrite(ab, s, static_cast<size_t>(n));
            break;
        }
        case 'c':
            afputc(ab, va_arg(ap, int));
            break;
        case 'd':
        case 'o':
        case 'u':
        case 'x':
        case 'X': {
            // A format with the single conversion is built for snprintf. The longest results of a
            // 32-bit int, such as -2147483648, have 11 characters and fit easily.
            const char one[3] = {'%', c, '\0'};
            char num[AFPRINTF_NUMBER];
            std::snprintf(num, sizeof num, one, va_arg(ap, int));
            afputs(ab, num);
            break;
        }
        case '%':
            afputc(ab, '%');
            break;
        default:
            af_fatal("afprintf: an unknown conversion");
        }
    }
    va_end(ap);
    if (ab->write_errno != 0) {
        errno = ab->write_errno;
        return -1;
    }
    return 0;
}
