/* queuename.cpp - queue and temporary file names, the retry prefix, path <-> channel mapping.
 *
 * Holds: the name builder's copy of the queue directory prefix, qova_queue_dir_prefix_path and
 * qova_queue_cache_database_path, each with an atomic ready flag. A cache is filled once under
 * its mutex (the flag is tested before and again after taking it) and only read afterwards,
 * so readers take no lock. The unique strings and their counters live in unique.cpp.
 *
 * Functions and status codes: see queuename.h.
 *
 * os_create_filename appends everything with the counted-string appends, so a long prefix or
 * channel cuts the name at 256 and nothing overruns. It touches the file system only for a
 * later attempt's directory creation.
 *
 * A queue directory prefix or queue cache database path longer than QUEUE_PATH_MAX (255) is
 * not cut to fit (the cut name is another directory or file): the prefix is then refused by
 * os_channel_to_filename, os_queue_dir_prefix answers null and os_create_filename builds an
 * empty queue file name (which every opener refuses as a name too long), and the database path
 * is left empty, which no open accepts.
 *
 * os_channel_to_filename builds a path from texts a peer (the job controller) hands over; it
 * refuses a channel or file name that holds a ".." element or a NUL, so that the path always
 * stays below the queue directory prefix.
 */
#include "os/queuename.h"

#include "core/symtab.h"
#include "os/trace.h"
#include "core/vstring.h"
#include "os/filename.h"
#include "os/os_mutexes.h"
#include "os/osfile.h"
#include "os/osmsg.h"
#include "os/tailor.h"
#include "os/unique.h"

#include <orve/os_environment.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <string_view>

extern "C" {
char qova_queue_dir_prefix_path[256];
char qova_queue_cache_database_path[256];
}

namespace {

constexpr char base36_alphabet[] = "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZ";
constexpr int channel_field = 32;
constexpr int path_cap = vstring::capacity;

std::atomic<bool> queue_prefix_ready{false};
vstring queue_prefix;
// Set when neither the tailor file nor the environment gives ORVE_QUEUE: the prefix is then the
// name itself, a directory under each program's working directory.
bool queue_prefix_undefined = false;
// Set when the name builder's queue directory was too long to keep: no name is built from it.
bool queue_prefix_too_long = false;
std::atomic<bool> qova_prefix_ready{false};
int qova_prefix_length = 0;
// Set when the resolved queue directory was too long to keep: no path is built from it.
bool qova_prefix_too_long = false;
// Longest queue directory prefix or database path kept (the caches hold 256 bytes).
constexpr int QUEUE_PATH_MAX = 255;
std::atomic<bool> cache_path_ready{false};

// Characters of a 32-character channel field before its first NUL.
int channel_extent(const char *chancode) {
    int n = 0;
    while (n < channel_field && chancode[n] != '\0') ++n;
    return n;
}

void cat_three_digits(vstring *s, int v) {
    catchar(s, static_cast<char>('0' + v / 100));
    catchar(s, static_cast<char>('0' + v / 10 % 10));
    catchar(s, static_cast<char>('0' + v % 10));
}

// The suffix that a count gives (see queuename.h).
void cat_suffix(vstring *s, int32_t count) {
    if (count >= 0) {
        if (count <= 255) {
            catchar(s, '.');
            catchar(s, convertic(count >> 4));
            catchar(s, convertic(count & 15));
        } else if (count <= 511) {
            catvstrings(s, ".HELD");
        } else if (count <= 767) {
            catvstrings(s, ".BAD");
        } else {
            catchar(s, '.');
        }
    } else if (count < -1 && count != OS_NAME_TMP_TAILOR) {
        catvstrings(s, ".TMP");
    }
}

// True when the text holds a NUL or a ".." element between '/' separators.
bool escapes_directory(const char *p, int n) {
    std::string_view t(p, static_cast<size_t>(n));
    if (t.find('\0') != std::string_view::npos) return true;
    size_t i = 0;
    while (i <= t.size()) {
        size_t j = t.find('/', i);
        if (j == std::string_view::npos) j = t.size();
        if (t.substr(i, j - i) == "..") return true;
        i = j + 1;
    }
    return false;
}

// The queue directory: the tailor value of ORVE_QUEUE, else (in a process whose environment is
// trusted) the environment's, made to end in "/"; false when neither gives it, and `v` then
// holds the name as it resolves to itself.
bool queue_directory(vstring *v) {
    if (os_get_tailors("ORVE_QUEUE", v) == 1) return true;
    vstring name, value;
    orve::cs_sets(&name, "ORVE_QUEUE");
    if (!os_environment_trusted() || os_get_env(&name, &value) != 1 || value.length == 0)
        return false;
    ensure_directory_path(&value);
    *v = value;
    return true;
}

} // namespace

bool os_queue_dir_defined() {
    os_queue_dir_prefix();
    return !queue_prefix_undefined;
}

const vstring *os_queue_dir_prefix() {
    if (!queue_prefix_ready.load(std::memory_order_acquire)) {
        orve::mutex_guard guard(&os_get_tailor_mutex);
        if (!queue_prefix_ready.load(std::memory_order_relaxed)) {
            vstring v;
            queue_prefix_undefined = !queue_directory(&v);
            queue_prefix_too_long = orve::cs_len(&v) > QUEUE_PATH_MAX;
            if (queue_prefix_too_long) v.length = 0;
            queue_prefix = v;
            queue_prefix_ready.store(true, std::memory_order_release);
        }
    }
    return queue_prefix_too_long ? nullptr : &queue_prefix;
}

void os_get_qova_queue_dir_prefix_path() {
    if (qova_prefix_ready.load(std::memory_order_acquire)) return;
    orve::mutex_guard guard(&os_get_tailor_c_mutex);
    if (qova_prefix_ready.load(std::memory_order_relaxed)) return;
    vstring v;
    queue_directory(&v);
    int n = orve::cs_len(&v);
    qova_prefix_too_long = n > QUEUE_PATH_MAX;
    if (qova_prefix_too_long) n = 0;
    std::memcpy(qova_queue_dir_prefix_path, v.body, static_cast<size_t>(n));
    qova_queue_dir_prefix_path[n] = '\0';
    qova_prefix_length = n;
    qova_prefix_ready.store(true, std::memory_order_release);
}

void os_get_qova_queue_cache_database_path() {
    if (cache_path_ready.load(std::memory_order_acquire)) return;
    orve::mutex_guard guard(&os_get_tailor_c_mutex);
    if (cache_path_ready.load(std::memory_order_relaxed)) return;
    static constexpr char name[] = "ORVE_QUEUE_CACHE_DATABASE";
    // A path from the environment is not taken while the process is privileged or set-id.
    char env[OS_ENV_VALUE_MAX + 1];
    vstring v;
    if (os_environment_trusted() && os_env_lookup(name, env))
        orve::cs_sets(&v, env);
    else
        os_get_tailors(name, &v);
    int n = orve::cs_len(&v);
    if (n > QUEUE_PATH_MAX) n = 0;
    std::memcpy(qova_queue_cache_database_path, v.body, static_cast<size_t>(n));
    qova_queue_cache_database_path[n] = '\0';
    cache_path_ready.store(true, std::memory_order_release);
}

void os_forget_queue_paths() {
    {
        orve::mutex_guard guard(&os_get_tailor_mutex);
        queue_prefix_ready.store(false, std::memory_order_release);
    }
    orve::mutex_guard guard(&os_get_tailor_c_mutex);
    qova_prefix_ready.store(false, std::memory_order_release);
    cache_path_ready.store(false, std::memory_order_release);
}

// ---- Building names ------------------------------------------------------------------------

void os_create_filename(const char *chancode, int32_t *subdir, int32_t count, vstring *filename,
                        int32_t *chanpos, bool spool) {
    int32_t given = subdir != nullptr ? *subdir : -1;
    int32_t thousands = given / 1000;
    int32_t sd = given - 1000 * thousands;
    const char *chan = chancode != nullptr ? chancode : " ";

    filename->length = 0;
    int32_t position = 0; // length of the directory before the channel
    int32_t dirlen = 0;   // length of the queue directory part, up to its last '/'
    vstring unique;
    bool have_unique = false;

    if (chan[0] != ' ') {
        int n = channel_extent(chan);
        int last = n - 1;
        while (last >= 0 && chan[last] == ' ') --last;
        bool special =
            count == OS_NAME_TMP_TAILOR || (last >= 0 && chan[0] == '$' && chan[last] == '$');
        if (count == OS_NAME_TMP_SLASH) {
            catvstrings(filename, "/tmp/");
        } else if (special) {
            vstring tmp;
            os_get_tailors("ORVE_TMP:", &tmp);
            catvstring(filename, &tmp);
        } else {
            const vstring *prefix = os_queue_dir_prefix();
            if (prefix == nullptr) {
                // The queue directory is too long to name: no name, and nothing is created.
                if (chanpos != nullptr) *chanpos = 0;
                return;
            }
            catvstring(filename, prefix);
        }
        position = filename->length;

        if (special) {
            for (int i = 0; i <= last; ++i) catchar(filename, chan[i] == '$' ? '-' : chan[i]);
            if (count == OS_NAME_TMP_TAILOR)
                catchar(filename, '.');
            else if (count != OS_NAME_TMP_SLASH)
                catchar(filename, '_');
        } else {
            catchancode(filename, path_cap, chan);
            if (sd < -1) {
                // One of -sd subdirectories, chosen by the name's own unique string.
                unique.length = 0;
                catuniquefilestring(&unique);
                have_unique = true;
                sd = static_cast<int32_t>(sy_hash(&unique, 16) % static_cast<uint32_t>(-sd));
            }
            if (sd >= 0) {
                catchar(filename, '/');
                cat_three_digits(filename, sd);
            }
            if (spool) catvstrings(filename, "/spool");
            catchar(filename, '/');
            dirlen = filename->length;
            catvstrings(filename, "ZZ");
        }
    }

    if (have_unique)
        catvstring(filename, &unique);
    else
        catuniquefilestring(filename);

    if (count >= 0 && (count & 0xFF) != 0 && dirlen > 0 && !os_environment.protect_on) {
        // A later attempt: the first open failed, perhaps for a missing directory.
        int rc = os_create_dir(filename, dirlen);
        if (os_environment.debug && os_environment.output_proc == nullptr &&
            os_environment.output_file != nullptr)
            debug_write_line("os_create_dir returns %d\n", rc);
    }
    cat_suffix(filename, count);

    if (chanpos != nullptr) *chanpos = position;
    if (subdir != nullptr) *subdir = sd + 1000 * std::abs(thousands);
}

// ---- The retry prefix ----------------------------------------------------------------------

int32_t charconv(unsigned char ch) {
    if (ch >= '0' && ch <= '9') return ch - '0';
    if (ch >= 'A' && ch <= 'Z') return ch - 'A' + 10;
    if (ch >= 'a' && ch <= 'z') return ch - 'a' + 10;
    return OS_NOT_BASE36;
}

char convchar(int32_t i) {
    return i >= 0 && i < 36 ? base36_alphabet[i] : '?';
}

int32_t os_increment_filename(vstring *filename, bool apply, bool hold) {
    if (filename == nullptr || orve::cs_len(filename) == 0) return 0;
    vstring old = *filename;
    filename->length = orve::cs_len(filename);

    if (hold) {
        // The last '.' of the file part (a '.' in a directory name is not a suffix); a name
        // without one gets ".HELD" appended.
        int start = os_dirlength(filename);
        int dot = filename->length - 1;
        while (dot >= start && filename->body[dot] != '.') --dot;
        if (dot >= start) {
            filename->length = dot + 1; // keeps the '.'
            catvstrings(filename, "HELD");
        } else {
            catvstrings(filename, ".HELD");
        }
    }

    int d = os_dirlength(filename);
    if (filename->length - d < OS_RETRY_PREFIX_LENGTH) {
        *filename = old;
        return OS_RETRIES_EXHAUSTED;
    }
    char *prefix = filename->body + d;
    // A prefix with a byte outside the base-36 alphabet is not a count. (The plain formula
    // would give a positive value for a high first digit, such as 35 * 36 - 1000 - 1 for
    // "Z_", and so rewrite a name that holds no count.)
    int32_t hi = charconv(static_cast<unsigned char>(prefix[0]));
    int32_t lo = charconv(static_cast<unsigned char>(prefix[1]));
    int32_t v = hi < 0 || lo < 0 ? -1 : hi * 36 + lo - 1;
    if (v < 0) return OS_RETRIES_EXHAUSTED;

    prefix[0] = convchar(v / 36);
    prefix[1] = convchar(v % 36);
    if (apply && os_rename_file(&old, filename) != 1) {
        *filename = old;
        ++v;
    }
    return 1295 - v;
}

// ---- Paths and channels --------------------------------------------------------------------

int os_channel_to_filename(char *path, int *plen, int maxplen, const char *chan, int chanlen,
                           int subdir, const char *fnam, int flen) {
    os_get_qova_queue_dir_prefix_path();
    if (qova_prefix_too_long) return 1;
    if (path == nullptr || chan == nullptr || fnam == nullptr) return 1;
    if (chanlen < 0 || flen < 0) return 1;
    long long need = static_cast<long long>(qova_prefix_length) + chanlen + flen + 8;
    if (need > maxplen) return 1;
    if (escapes_directory(chan, chanlen) || escapes_directory(fnam, flen)) return 1;

    char *p = path;
    std::memcpy(p, qova_queue_dir_prefix_path, static_cast<size_t>(qova_prefix_length));
    p += qova_prefix_length;
    std::memcpy(p, chan, static_cast<size_t>(chanlen));
    p += chanlen;
    if (subdir >= 0 && subdir < 1000) {
        *p++ = '/';
        *p++ = static_cast<char>('0' + subdir / 100);
        *p++ = static_cast<char>('0' + subdir / 10 % 10);
        *p++ = static_cast<char>('0' + subdir % 10);
    }
    *p++ = '/';
    std::memcpy(p, fnam, static_cast<size_t>(flen));
    p += flen;
    *p = '\0';
    if (plen != nullptr) *plen = static_cast<int>(p - path);
    return 0;
}

void os_filename_to_channel(vstring *filename, vstring *nameext, char *channel, int32_t *subdir) {
    *subdir = -1;
    std::memset(channel, ' ', channel_field);
    os_get_qova_queue_dir_prefix_path();

    int n = orve::cs_len(filename);
    char name[path_cap + 1];
    std::memcpy(name, filename->body, static_cast<size_t>(n));
    name[n] = '\0';
    bool trace = os_environment.debug != 0;
    if (trace) os_write_message("os_filename_to_channel : filename = %s", name);

    int dirlen = os_dirlength(filename);
    orve::cs_set(nameext, name + dirlen, n - dirlen);
    if (trace) {
        char ext[path_cap + 1];
        os_write_message("os_filename_to_channel : nameext->body = %s, nameext->length = %d",
                         orve::cs_cstr(nameext, ext, sizeof ext), nameext->length);
    }
    if (dirlen == 0) return;

    // D is the text before the last '/'; R follows the queue prefix inside D, or is all of D.
    std::string_view d(name, static_cast<size_t>(dirlen - 1));
    std::string_view prefix(qova_queue_dir_prefix_path, static_cast<size_t>(qova_prefix_length));
    std::string_view r = d;
    if (!prefix.empty()) {
        size_t at = d.find(prefix);
        if (at != std::string_view::npos) r = d.substr(at + prefix.size());
    }
    if (trace) {
        os_write_message("os_filename_to_channel : chan_name = %.*s", static_cast<int>(r.size()),
                         r.data());
    }

    size_t slash = r.rfind('/');
    std::string_view chan = slash == std::string_view::npos ? r : r.substr(0, slash);
    std::memcpy(channel, chan.data(), chan.size() < channel_field ? chan.size() : channel_field);
    if (slash == std::string_view::npos) return;

    // The last component is read as a decimal number; non-digits end it.
    int32_t value = 0;
    for (char c : r.substr(slash + 1)) {
        if (c < '0' || c > '9' || value > 99999999) break;
        value = value * 10 + (c - '0');
    }
    *subdir = value;
    if (trace) os_write_message("os_filename_to_channel : subdir = %d", value);
}

int os_my_channel(char *channel_name) {
    std::memset(channel_name, ' ', channel_field);
    char env[OS_ENV_VALUE_MAX + 1];
    if (!os_env_lookup("QOVA_CHANNEL", env)) return 0;
    size_t n = strnlen(env, channel_field);
    for (size_t i = 0; i < n; ++i)
        channel_name[i] = static_cast<char>(lower_case(static_cast<unsigned char>(env[i])));
    return 1;
}

int os_get_message_file_date(vstring *filename, os_system_time *filetime) {
    os_file_age(filename, OS_RETRY_PREFIX_LENGTH, true, filetime);
    return 1;
}
