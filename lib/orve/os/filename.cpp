/* filename.cpp - path names split and merged, queue-name creation times, file information.
 *
 * Holds no state. Functions and their status codes: see filename.h.
 *
 * Every vstring path is copied into a local 257-byte buffer (at most 256 characters and a NUL)
 * before it reaches a system call, so a path never runs past its counted length.
 *
 * os_parse_file works in local buffers large enough for the longest merge (related path, file
 * path and working directory of 256 characters each) and cuts the result at 256 only at the
 * end, so folding "." and ".." sees the whole path.
 *
 * os_create_dir: an attempt that fails because the directory is already there (made meanwhile
 * by another process, or an existing prefix) counts as made; a name that does not end in "/"
 * has the whole name as its last attempt, so that 0 always means the named directory exists.
 *
 * Users are looked up with getpwnam_r into a local buffer (re-entrant). Sizes and block counts
 * that do not fit the 32-bit results are capped at INT32_MAX instead of wrapping.
 */
#include "os/filename.h"

#include "core/vstring.h"
#include "os/osmsg.h"
#include "os/tailor.h"
#include "os/unique.h"

#include <orve/os_environment.h>

#include <cerrno>
#include <climits>
#include <cstring>
#include <fcntl.h>
#include <pwd.h>
#include <string_view>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

namespace {

constexpr int path_cap = vstring::capacity; // 256

// A vstring path as a NUL-terminated local text of at most 256 characters.
struct cpath {
    char text[path_cap + 1];
    int length;
    explicit cpath(const vstring *v) {
        length = v == nullptr ? 0 : orve::cs_len(v);
        if (length > 0) std::memcpy(text, v->body, static_cast<size_t>(length));
        text[length] = '\0';
    }
    // The first n characters only (n is clamped to the string's length).
    cpath(const vstring *v, int n) : cpath(v) {
        if (n < 0) n = 0;
        if (n < length) {
            length = n;
            text[n] = '\0';
        }
    }
};

// Position just after the last '/' in the first n characters, or 0.
int after_last_slash(const char *p, int n) {
    for (int i = n - 1; i >= 0; --i)
        if (p[i] == '/') return i + 1;
    return 0;
}

// Value of one digit of the base-64 file-name alphabet; anything else is 0.
constexpr int base64_digit(unsigned char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c == '_') return 10;
    if (c == '~') return 11;
    if (c >= 'a' && c <= 'z') return c - 'a' + 12;
    if (c >= 'A' && c <= 'Z') return c - 'A' + 38;
    return 0;
}

// Value of one base-36 digit, letters in either case; anything else is 0.
constexpr int base36_digit(unsigned char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'A' && c <= 'Z') return c - 'A' + 10;
    if (c >= 'a' && c <= 'z') return c - 'a' + 10;
    return 0;
}

static_assert(base64_digit('~') == 11 && base64_digit('z') == 37 && base64_digit('Z') == 63);
// The decoder must read back every digit of the alphabet the unique file strings are made of.
constexpr bool decodes_alphabet() {
    for (int i = 0; i < 64; ++i)
        if (base64_digit(static_cast<unsigned char>(OS_FILENAME_ALPHABET[i])) != i) return false;
    return true;
}
static_assert(decodes_alphabet());
static_assert(base36_digit('z') == 35 && base36_digit('Z') == 35 && base36_digit('.') == 0);

// Fills a password record for `name`; false when there is no such user.
bool lookup_user(const vstring *username, struct passwd *pw, char *buf, size_t bufsize) {
    cpath name(username);
    struct passwd *result = nullptr;
    if (name.length == 0) return false;
    return getpwnam_r(name.text, pw, buf, bufsize, &result) == 0 && result != nullptr;
}

constexpr size_t pwbuf_size = 4096;

int32_t capped(unsigned long long v) {
    return v > static_cast<unsigned long long>(INT32_MAX) ? INT32_MAX : static_cast<int32_t>(v);
}

// Fixed-size text used while merging specifications; never cut before the final result.
struct work_text {
    static constexpr int cap = 1024;
    char body[cap];
    int length = 0;
    void append(const char *p, int n) {
        if (n <= 0) return;
        if (n > cap - length) n = cap - length;
        std::memcpy(body + length, p, static_cast<size_t>(n));
        length += n;
    }
    void append(const vstring *v) { append(v->body, orve::cs_len(v)); }
    void append(char c) { append(&c, 1); }
    bool starts_with_slash() const { return length > 0 && body[0] == '/'; }
};

// Folds "." and ".." elements of `in` into `out` (see os_parse_file).
void fold_path(const work_text &in, work_text &out) {
    out.length = 0;
    int i = 0;
    if (in.starts_with_slash()) {
        out.append('/');
        i = 1;
    }
    while (i < in.length) {
        int j = i;
        while (j < in.length && in.body[j] != '/') ++j;
        std::string_view elem(in.body + i, static_cast<size_t>(j - i));
        bool has_slash = j < in.length;
        if (has_slash && elem == ".") {
            // dropped together with its '/'
        } else if (has_slash && elem == "..") {
            // out ends in the element before it and that element's '/'. The pair goes only
            // when a '/' precedes that element, so ".." right after the root and ".." after
            // the first element of a relative path stay. (An empty element, from "//",
            // folds like any other.)
            int k = out.length - 2;
            while (k >= 0 && out.body[k] != '/') --k;
            if (out.length >= 2 && k >= 0)
                out.length = k + 1;
            else
                out.append("../", 3);
        } else {
            out.append(elem.data(), static_cast<int>(elem.size()));
            if (has_slash) out.append('/');
        }
        i = j + 1;
    }
}

} // namespace

// ---- Names ---------------------------------------------------------------------------------

int os_scan_filename(vstring *pathname, vstring *filename) {
    int n = orve::cs_len(pathname);
    int start = after_last_slash(pathname->body, n);
    orve::cs_set(filename, pathname->body + start, n - start);
    return 1;
}

int os_get_basename(const char *path, char *filename) {
    if (path == nullptr || path[0] == '\0') {
        if (filename != nullptr) filename[0] = '\0';
        return 0;
    }
    if (filename == nullptr) return 0;
    const char *slash = std::strrchr(path, '/');
    const char *base = slash != nullptr ? slash + 1 : path;
    std::memmove(filename, base, std::strlen(base) + 1);
    return 1;
}

int os_get_dirname(const char *path, char *filename, int size) {
    if (path == nullptr || path[0] == '\0') return -1;
    const char *slash = std::strrchr(path, '/');
    if (slash == nullptr) return -1;
    size_t n = static_cast<size_t>(slash - path);
    if (filename == nullptr || size < 0 || n + 1 > static_cast<size_t>(size)) {
        errno = EINVAL;
        return -1;
    }
    std::memmove(filename, path, n);
    filename[n] = '\0';
    return 0;
}

int os_dirlength(vstring *pathname) {
    return after_last_slash(pathname->body, orve::cs_len(pathname));
}

int os_get_filename(const char *path, int plen, const char **filename, int *flen, int *extension) {
    if (path == nullptr) return -1;
    if (plen < 0) plen = 0;
    int start = after_last_slash(path, plen);
    int dot = -1;
    for (int i = plen - 1; i >= start; --i)
        if (path[i] == '.') {
            dot = i;
            break;
        }
    if (filename != nullptr) *filename = path + start;
    if (flen != nullptr) *flen = (dot >= 0 ? dot : plen) - start;
    if (extension != nullptr) *extension = dot >= 0 ? 1 : 0;
    return 0;
}

void os_file_age(vstring *fspec, int offset, bool dot_follows, os_system_time *ost) {
    if (ost == nullptr) return;
    int n = orve::cs_len(fspec);
    const char *name = nullptr;
    os_get_filename(fspec->body, n, &name, nullptr, nullptr);
    long long base = (name - fspec->body) + static_cast<long long>(offset);
    // Character at 1-based position pos of the unique string; 0 when outside the name.
    auto at = [&](int pos) -> unsigned char {
        long long i = base + pos - 1;
        return i >= 0 && i < n ? static_cast<unsigned char>(fspec->body[i]) : 0;
    };
    uint64_t v = 0;
    if (dot_follows && at(12) != '.') {
        for (int pos : {1, 2, 3, 4, 10, 11, 12}) v = v * 36 + base36_digit(at(pos));
        *ost = static_cast<os_system_time>(v);
    } else {
        for (int pos : {1, 3, 5, 7, 9}) v = v * 64 + base64_digit(at(pos));
        *ost = static_cast<os_system_time>(v * 4);
    }
}

void pull_apart(vstring *source_full, vstring *dest_path, vstring *dest_name, vstring *dest_type) {
    int n = orve::cs_len(source_full);
    char *s = source_full->body;
    for (int i = 0; i < n; ++i)
        if (s[i] == '\\') s[i] = '/';
    int start = after_last_slash(s, n);
    orve::cs_set(dest_path, s, start);
    int dot = -1;
    for (int i = n - 1; i >= start; --i)
        if (s[i] == '.') {
            dot = i;
            break;
        }
    if (dot >= 0) {
        orve::cs_set(dest_name, s + start, dot - start);
        orve::cs_set(dest_type, s + dot, n - dot);
    } else {
        orve::cs_set(dest_name, s + start, n - start);
        dest_type->length = 0;
    }
}

int os_parse_file(vstring *file_string, vstring *default_string, vstring *related_string, bool ofp,
                  vstring *result_string) {
    vstring empty{};
    vstring fpath, fname, ftype, dpath, dname, dtype, rpath, rname, rtype;
    pull_apart(file_string != nullptr ? file_string : &empty, &fpath, &fname, &ftype);
    pull_apart(default_string != nullptr ? default_string : &empty, &dpath, &dname, &dtype);
    pull_apart(related_string != nullptr ? related_string : &empty, &rpath, &rname, &rtype);

    // Path: the file's own, else the default's, else the related one's; a relative path
    // hangs below the related path (which is not put in front of itself).
    work_text path;
    const vstring *chosen = &fpath;
    if (fpath.length == 0) chosen = dpath.length != 0 ? &dpath : &rpath;
    if (chosen != &rpath && !(chosen->length > 0 && chosen->body[0] == '/')) path.append(&rpath);
    path.append(chosen);

    if (!ofp && !path.starts_with_slash()) {
        char cwd[PATH_MAX + 1];
        if (getcwd(cwd, sizeof cwd) != nullptr) {
            int cl = static_cast<int>(strnlen(cwd, path_cap));
            for (int i = 0; i < cl; ++i)
                if (cwd[i] == '\\') cwd[i] = '/';
            work_text full;
            full.append(cwd, cl);
            if (cl == 0 || cwd[cl - 1] != '/') full.append('/');
            full.append(path.body, path.length);
            path = full;
        }
    }

    work_text folded;
    fold_path(path, folded);

    const vstring *name = fname.length != 0 ? &fname : (dname.length != 0 ? &dname : &rname);
    const vstring *type = ftype.length != 0 ? &ftype : (dtype.length != 0 ? &dtype : &rtype);
    folded.append(name);
    folded.append(type);
    orve::cs_set(result_string, folded.body, folded.length);
    return result_string->length > 0 ? 1 : 0;
}

// ---- File information ----------------------------------------------------------------------

int os_check_file(vstring *filename) {
    vstring resolved;
    resolve(&resolved, filename, false, false);
    cpath name(&resolved);
    struct stat st;
    return name.length > 0 && stat(name.text, &st) == 0 ? 1 : 0;
}

int os_create_dir(vstring *dir_name, int dir_len) {
    cpath name(dir_name, dir_len);
    struct stat st;
    if (stat(name.text, &st) == 0 && S_ISDIR(st.st_mode)) return 0;

    // One mkdir; a directory that is there afterwards counts as made.
    auto attempt = [](const char *p) {
        if (mkdir(p, 0700) == 0) return 0;
        int err = errno;
        if (os_environment.debug)
            os_write_message("os_create_dir : mkdir fail (%s) - (%d), euid (%d)", p, err,
                             static_cast<int>(geteuid()));
        struct stat s;
        if (err == EEXIST && stat(p, &s) == 0 && S_ISDIR(s.st_mode)) return 0;
        errno = err;
        return -1;
    };
    int rc = attempt(name.text);
    if (rc == 0) return 0;

    char prefix[path_cap + 1];
    for (int i = 1; i < name.length; ++i) {
        if (name.text[i] != '/') continue;
        std::memcpy(prefix, name.text, static_cast<size_t>(i + 1));
        prefix[i + 1] = '\0';
        rc = attempt(prefix);
    }
    if (name.length > 0 && name.text[name.length - 1] != '/') rc = attempt(name.text);
    return rc;
}

void os_set_file_protection(vstring *file_name, int mode) {
    cpath name(file_name);
    (void)chmod(name.text, static_cast<mode_t>(mode) & 07777);
}

void os_set_file_owner(vstring *file_name, vstring *owner_name) {
    struct passwd pw;
    char buf[pwbuf_size];
    if (!lookup_user(owner_name, &pw, buf, sizeof buf)) return;
    cpath name(file_name);
    (void)chown(name.text, pw.pw_uid, static_cast<gid_t>(-1));
}

int os_check_access(vstring *filename, vstring *username) {
    struct passwd pw;
    char buf[pwbuf_size];
    if (!lookup_user(username, &pw, buf, sizeof buf)) return -1;
    cpath name(filename);
    struct stat st;
    if (stat(name.text, &st) != 0) return -1;
    bool group_rw = (st.st_mode & (S_IRGRP | S_IWGRP)) == (S_IRGRP | S_IWGRP);
    bool owner_rw = (st.st_mode & (S_IRUSR | S_IWUSR)) == (S_IRUSR | S_IWUSR);
    if ((group_rw && st.st_gid == pw.pw_gid) || (owner_rw && st.st_uid == pw.pw_uid)) return 0;
    return -1;
}

int os_get_file_access(int fd) {
    int fl = fcntl(fd, F_GETFL);
    if (fl == -1) return -1;
    switch (fl & O_ACCMODE) {
    case O_RDONLY:
        return 0;
    case O_WRONLY:
        return 1;
    case O_RDWR:
        return 2;
    default:
        return -1;
    }
}

int os_get_file_date(vstring *filename, os_system_time *filetime) {
    cpath name(filename);
    struct stat st;
    if (stat(name.text, &st) != 0) return 0;
    if (filetime != nullptr) *filetime = static_cast<os_system_time>(st.st_ctime);
    return 1;
}

int os_get_file_protection(vstring *file_name, int *mode) {
    cpath name(file_name);
    struct stat st;
    if (stat(name.text, &st) != 0) return 0;
    if (mode != nullptr) *mode = static_cast<int>(st.st_mode);
    return 1;
}

int os_get_file_size(vstring *filename, int *size, os_system_time *filetime) {
    cpath name(filename);
    struct stat st;
    if (stat(name.text, &st) != 0) return 0;
    unsigned long long bytes = st.st_size > 0 ? static_cast<unsigned long long>(st.st_size) : 0;
    if (size != nullptr) *size = capped((bytes + 511) / 512);
    if (filetime != nullptr) *filetime = static_cast<os_system_time>(st.st_ctime);
    return 1;
}

int os_get_file_owner(vstring *filename, int *owner_uid, int *owner_gid, int *islink) {
    cpath name(filename);
    struct stat st;
    bool link_itself = islink != nullptr && (*islink & 1) != 0;
    if ((link_itself ? lstat(name.text, &st) : stat(name.text, &st)) != 0) return -1;
    if (owner_uid != nullptr) *owner_uid = static_cast<int>(st.st_uid);
    if (owner_gid != nullptr) *owner_gid = static_cast<int>(st.st_gid);
    return 0;
}

int os_get_file_islink(vstring *filename) {
    cpath name(filename);
    struct stat st;
    if (lstat(name.text, &st) != 0) return errno;
    return S_ISLNK(st.st_mode) ? -1 : 0;
}

int os_disk_space_available(vstring *pathname) {
    cpath name(pathname);
    if (os_environment.debug) os_write_message("os_disk_space_available: checking %s", name.text);
    struct statvfs sv;
    if (statvfs(name.text, &sv) != 0) return -1;
    return capped(2ULL * static_cast<unsigned long long>(sv.f_bavail));
}
