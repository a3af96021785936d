/* textdb.cpp - text record files over the locked-file layer.
 *
 * Functions: TDopen, TDclose, TDrewind, TDread, TDfind*, TDadd*, TDdeletecurrent, TDdelete*,
 * TDmodify (see textdb.h); internal: reading one record, writing at a position, replacing a
 * free record, merging free neighbours.
 * Reading: records are found in the 1024-byte buffer; the end of a record is the first LF not
 * escaped by a backslash (the scan skips the byte after every backslash, as the decoder
 * does). Live records are decoded in place, so the key, its NUL, the value and its NUL fit
 * inside the record's own bytes. A free region of 1024 bytes without an LF is split in two
 * by writing LF '#' at its offset 512 (513 when the byte at 512 is escaped), so the reader
 * always moves on.
 * Writing escapes a line feed inside a key or value like a quote, so that a value with a line
 * feed reads back unchanged instead of planting a second record.
 */
#include "os/textdb.h"

#include "core/vstring.h"
#include "os/tailor.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace {

enum read_result { READ_FAILED, READ_LIVE, READ_FREE };

constexpr char FREE_MARK = '#';

// Index of the LF that ends the record at p[0..n), or -1. Most records hold no backslash:
// then the first LF ends the record and two memchr calls find it.
int find_end(const char *p, int n) {
    if (n <= 0) return -1;
    const char *lf = static_cast<const char *>(std::memchr(p, '\n', static_cast<size_t>(n)));
    if (lf == nullptr) return -1;
    if (std::memchr(p, '\\', static_cast<size_t>(lf - p)) == nullptr)
        return static_cast<int>(lf - p);
    for (int i = 0; i < n; ++i) {
        if (p[i] == '\\')
            ++i;
        else if (p[i] == '\n')
            return i;
    }
    return -1;
}

// Whether the byte at `pos` is taken as data by a backslash before it.
bool escaped_at(const char *p, int pos) {
    for (int i = 0; i < pos; ++i) {
        if (p[i] == '\\') {
            if (i + 1 == pos) return true;
            ++i;
        }
    }
    return false;
}

bool position(_TD_ *td, off_t pos, bool at_end) {
    off_t where = 0;
    td->bufflen = 0;
    td->start = td->buffer;
    if (afseek(td->afp, at_end ? 0 : pos, at_end ? 2 : 0, &where) != 0) {
        td->lost_place = true;
        return false;
    }
    td->filepos = where;
    td->lost_place = false;
    return true;
}

// Writes n bytes at pos; false on a failed seek or a short write.
bool write_at(_TD_ *td, off_t pos, const char *data, size_t n) {
    if (afseek(td->afp, pos, 0, nullptr) != 0) {
        td->lost_place = true;
        return false;
    }
    // The file position is now unrelated to the buffer; the caller repositions.
    td->bufflen = 0;
    td->start = td->buffer;
    td->filepos = pos;
    return afwrite(td->afp, data, n) == static_cast<ssize_t>(n);
}

bool read_byte_at(_TD_ *td, off_t pos, char *c) {
    if (afseek(td->afp, pos, 0, nullptr) != 0) {
        td->lost_place = true;
        return false;
    }
    td->bufflen = 0;
    td->start = td->buffer;
    td->filepos = pos;
    return afread(td->afp, c, 1) == 1;
}

void decode_live(_TD_ *td, char *rec, int len) {
    char *out = rec;
    bool quoted = false;
    bool have_comma = false;
    char *key = rec;
    char *value = nullptr;
    const int body = len - 1; // the LF is not data
    for (int i = 0; i < body; ++i) {
        const char c = rec[i];
        if (c == '"') {
            quoted = !quoted;
        } else if (c == '\\') {
            ++i; // the end scan never stops at an escaped LF, so i < body here
            if (i < body) *out++ = rec[i];
        } else if (c == ',' && !quoted && !have_comma) {
            td->lastkeylen = static_cast<int>(out - key);
            *out++ = '\0';
            value = out;
            have_comma = true;
        } else {
            *out++ = c;
        }
    }
    if (!have_comma) {
        td->lastkeylen = static_cast<int>(out - key);
        *out = '\0';
        value = out; // the empty value shares the key's NUL
        td->lastvaluelen = 0;
    } else {
        td->lastvaluelen = static_cast<int>(out - value);
        *out = '\0';
    }
    td->lastkey = key;
    td->lastvalue = value;
}

read_result read_record(_TD_ *td) {
    if (td->lost_place) return READ_FAILED;
    int end;
    for (;;) {
        const int off = static_cast<int>(td->start - td->buffer);
        const int avail = td->bufflen - off;
        end = find_end(td->start, avail);
        if (end >= 0) break;
        if (off == 0 && td->bufflen == TD_BUFFER_SIZE) {
            if (td->buffer[0] != FREE_MARK) return READ_FAILED;
            // A free region too long for the buffer becomes two free records.
            const int at =
                escaped_at(td->buffer, TD_SPLIT_OFFSET) ? TD_SPLIT_OFFSET + 1 : TD_SPLIT_OFFSET;
            const char split[2] = {'\n', FREE_MARK};
            const off_t base = td->filepos;
            if (!write_at(td, base + at, split, sizeof split)) return READ_FAILED;
            if (!position(td, base, false)) return READ_FAILED;
            continue;
        }
        if (off > 0) {
            std::memmove(td->buffer, td->start, static_cast<size_t>(avail));
            td->filepos += off;
            td->bufflen = avail;
            td->start = td->buffer;
        }
        const ssize_t n =
            afread(td->afp, td->buffer + avail, static_cast<size_t>(TD_BUFFER_SIZE - avail));
        if (n <= 0) return READ_FAILED;
        td->bufflen += static_cast<int>(n);
    }
    const int len = end + 1;
    char *rec = td->start;
    td->priorpos = td->recordpos;
    td->recordpos = td->filepos + (rec - td->buffer);
    td->recordlen = len;
    td->start += len;
    if (rec[0] == FREE_MARK) return READ_FREE;
    decode_live(td, rec, len);
    return READ_LIVE;
}

size_t text_len(const char *s, int n) {
    if (s == nullptr || n <= 0) return 0;
    const void *nul = std::memchr(s, '\0', static_cast<size_t>(n));
    return nul != nullptr ? static_cast<size_t>(static_cast<const char *>(nul) - s)
                          : static_cast<size_t>(n);
}

bool needs_escape(char c) {
    return c == '\\' || c == '"' || c == '\n';
}

size_t quoted_size(const char *s, size_t n) {
    size_t q = 2 + n;
    for (size_t i = 0; i < n; ++i)
        if (needs_escape(s[i])) ++q;
    return q;
}

char *put_quoted(char *out, const char *s, size_t n) {
    *out++ = '"';
    for (size_t i = 0; i < n; ++i) {
        if (needs_escape(s[i])) *out++ = '\\';
        *out++ = s[i];
    }
    *out++ = '"';
    return out;
}

// Merging free records around the current (free) record.
void merge(_TD_ *td, bool with_prior) {
    char c = 0;
    if (with_prior && td->priorpos >= 0 && td->priorpos < td->recordpos &&
        (td->recordpos - td->priorpos) + td->recordlen < TD_BUFFER_SIZE &&
        read_byte_at(td, td->priorpos, &c) && c == FREE_MARK) {
        const char mark = FREE_MARK;
        if (write_at(td, td->recordpos - 1, &mark, 1)) {
            td->recordlen += static_cast<int>(td->recordpos - td->priorpos);
            td->recordpos = td->priorpos;
            td->priorpos = -1;
        }
    }
    const off_t cur = td->recordpos;
    const int curlen = td->recordlen;
    if (position(td, cur + curlen, false)) {
        const read_result r = read_record(td);
        if (r == READ_FREE) {
            const int nextlen = td->recordlen;
            if (curlen + nextlen < TD_BUFFER_SIZE) {
                const char mark = FREE_MARK;
                if (write_at(td, cur + curlen - 1, &mark, 1)) {
                    td->recordpos = cur;
                    td->recordlen = curlen + nextlen;
                    td->priorpos = -1;
                } else {
                    td->recordpos = cur;
                    td->recordlen = curlen;
                }
            }
            // Otherwise the following free record stays separate and is now the current one.
        } else {
            td->recordpos = cur;
            td->recordlen = curlen;
        }
    }
    position(td, td->recordpos + td->recordlen, false);
}

// Writes the record over the current record (free, or the one being modified).
int replace(_TD_ *td, const char *rec, int n) {
    const off_t pos = td->recordpos;
    const int old = td->recordlen;
    if (!write_at(td, pos, rec, static_cast<size_t>(n))) return TD_WRITE_FAILED;
    if (old >= n + 2) {
        const char mark = FREE_MARK;
        if (!write_at(td, pos + n, &mark, 1)) return TD_WRITE_FAILED;
    }
    td->priorpos = -1;
    td->recordpos = pos + n;
    td->recordlen = old - n;
    if (td->recordlen > 0)
        merge(td, false);
    else
        position(td, pos + n, false);
    return 0;
}

int add_prepared(_TD_ *td, const char *rec, int n) {
    position(td, 0, false);
    for (;;) {
        const read_result r = read_record(td);
        if (r == READ_FAILED) break;
        if (r == READ_FREE && (td->recordlen == n || td->recordlen >= n + 2))
            return replace(td, rec, n);
    }
    if (!position(td, 0, true)) return TD_WRITE_FAILED;
    const off_t at = td->filepos;
    if (afwrite(td->afp, rec, static_cast<size_t>(n)) != n) {
        position(td, 0, true);
        return TD_WRITE_FAILED;
    }
    td->filesize = at + n;
    position(td, 0, true);
    return 0;
}

_TD_ *make_handle(AFILE *afp) {
    auto *td = static_cast<_TD_ *>(std::calloc(1, sizeof(_TD_)));
    if (td == nullptr) {
        afclose(&afp);
        errno = ENOMEM;
        return nullptr;
    }
    td->afp = afp;
    td->bufflen = 0;
    td->start = td->buffer;
    td->priorpos = -1;
    td->recordpos = 0;
    off_t size = 0;
    if (afseek(afp, 0, 2, &size) != 0) {
        const int e = errno;
        afclose(&afp);
        std::free(td);
        errno = e;
        return nullptr;
    }
    td->filesize = size;
    position(td, 0, false);
    return td;
}

} // namespace

namespace orve {

int td_prepare_record(char *out, const char *key, int keylen, const char *value, int valuelen) {
    const size_t kn = text_len(key, keylen);
    const size_t vn = text_len(value, valuelen);
    const size_t qk = quoted_size(key, kn);
    const size_t qv = quoted_size(value, vn);
    if (qk + qv + 3 > static_cast<size_t>(TD_BUFFER_SIZE)) return TD_TOO_LONG;
    char *p = put_quoted(out, key, kn);
    *p++ = ',';
    p = put_quoted(p, value, vn);
    *p++ = '\n';
    return static_cast<int>(p - out);
}

_TD_ *td_open_path(const char *path) {
    AFILE *afp = nullptr;
    constexpr int OPEN_FLAGS = AF_READ | AF_WRITE | AF_EXLOCK | AF_MKPATH;
    if (afopen(path, 0, OPEN_FLAGS, &afp) == 0) return make_handle(afp);
    if (errno != ENOENT) return nullptr;
    if (afopen(path, 0, AF_READ | AF_WRITE | AF_CREATE | AF_EXCL | AF_MKPATH, &afp) == 0) {
        if (aflock(afp, AF_EXLOCK, 0, 0) != 0) {
            const int e = errno;
            afclose(&afp);
            errno = e;
            return nullptr;
        }
        return make_handle(afp);
    }
    if (errno != EEXIST) return nullptr;
    if (afopen(path, 0, OPEN_FLAGS, &afp) != 0) return nullptr;
    return make_handle(afp);
}

} // namespace orve

_TD_ *TDopen(const char *filename) {
    if (filename == nullptr) {
        errno = EINVAL;
        return nullptr;
    }
    vstring path;
    os_get_tailors(filename, &path);
    // A resolved name that filled the counted string may have been cut: never open it.
    if (path.length >= vstring::capacity) {
        errno = ENAMETOOLONG;
        return nullptr;
    }
    char name[vstring::capacity + 1];
    orve::cs_cstr(&path, name, sizeof name);
    return orve::td_open_path(name);
}

int TDclose(_TD_ *td) {
    if (td == nullptr) return 0;
    const int rc = afclose(&td->afp);
    const int e = errno;
    std::free(td);
    errno = e;
    return rc;
}

void TDrewind(_TD_ *td) {
    td->current = false;
    position(td, 0, false);
}

char *TDread(_TD_ *td, char **key) {
    for (;;) {
        const read_result r = read_record(td);
        if (r == READ_FAILED) {
            td->current = false;
            return nullptr;
        }
        if (r == READ_LIVE) {
            td->current = true;
            if (key != nullptr) *key = td->lastkey;
            return td->lastvalue;
        }
    }
}

char *TDfindnext_len(_TD_ *td, const char *key, int keylen) {
    char *k = nullptr;
    const size_t n = keylen > 0 ? static_cast<size_t>(keylen) : 0;
    for (;;) {
        char *v = TDread(td, &k);
        if (v == nullptr) return nullptr;
        if (std::strncmp(k, key, n) == 0) return v;
    }
}

char *TDfindnext(_TD_ *td, const char *key) {
    return TDfindnext_len(td, key, static_cast<int>(std::strlen(key)));
}

char *TDfind_len(_TD_ *td, const char *key, int keylen) {
    TDrewind(td);
    return TDfindnext_len(td, key, keylen);
}

char *TDfind(_TD_ *td, const char *key) {
    return TDfind_len(td, key, static_cast<int>(std::strlen(key)));
}

int TDadd_len(_TD_ *td, const char *key, int keylen, const char *value, int valuelen) {
    char rec[TD_BUFFER_SIZE];
    const int n = orve::td_prepare_record(rec, key, keylen, value, valuelen);
    if (n < 0) return n;
    td->current = false;
    return add_prepared(td, rec, n);
}

int TDadd(_TD_ *td, const char *key, const char *value) {
    return TDadd_len(td, key, static_cast<int>(std::strlen(key)), value,
                     static_cast<int>(std::strlen(value)));
}

int TDdeletecurrent(_TD_ *td) {
    if (!td->current) {
        errno = EINVAL;
        return TD_WRITE_FAILED;
    }
    td->current = false;
    if (td->recordpos + td->recordlen >= td->filesize) {
        off_t cut = td->recordpos;
        char c = 0;
        if (td->priorpos >= 0 && td->priorpos < td->recordpos &&
            read_byte_at(td, td->priorpos, &c) && c == FREE_MARK)
            cut = td->priorpos;
        if (aftruncate(td->afp, cut) != 0) {
            position(td, 0, true);
            return TD_WRITE_FAILED;
        }
        td->filesize = cut;
        td->recordlen = 0;
        td->priorpos = -1;
        position(td, 0, true);
        return 0;
    }
    const char mark = FREE_MARK;
    if (!write_at(td, td->recordpos, &mark, 1)) {
        position(td, td->recordpos + td->recordlen, false);
        return TD_WRITE_FAILED;
    }
    merge(td, true);
    return 0;
}

int TDdelete_len(_TD_ *td, const char *key, int keylen) {
    if (TDfind_len(td, key, keylen) == nullptr) return TD_NOT_FOUND;
    return TDdeletecurrent(td);
}

int TDdelete(_TD_ *td, const char *key) {
    return TDdelete_len(td, key, static_cast<int>(std::strlen(key)));
}

int TDmodify(_TD_ *td, const char *newvalue) {
    if (!td->current) {
        errno = EINVAL;
        return TD_WRITE_FAILED;
    }
    char rec[TD_BUFFER_SIZE];
    const int n = orve::td_prepare_record(rec, td->lastkey, td->lastkeylen, newvalue,
                                          static_cast<int>(std::strlen(newvalue)));
    if (n < 0) return n;
    td->current = false;
    if (td->recordlen == n || td->recordlen >= n + 2) return replace(td, rec, n);
    td->current = true;
    if (TDdeletecurrent(td) != 0) return TD_WRITE_FAILED;
    return add_prepared(td, rec, n);
}
