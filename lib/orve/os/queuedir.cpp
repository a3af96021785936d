/* queuedir.cpp - directory walker, the open queue directory and its scan, queue free space.
 *
 * Functions: os_findfile, os_findfile_wild, os_findfile_end (the walker); os_qu_init_dir,
 * os_qu_close_dir, os_insure_open_queue_dir (the process's open queue directory);
 * os_qu_get_dir (next message file of it); os_queue_space_available.
 *
 * The walker keeps one open DIR stream per level and reads one entry per step, so memory is
 * bounded by the depth of the tree. Levels are allocated with calloc: a failure reads as an
 * empty directory, never as a fatal error. Names are matched with fnmatch (no flags: '*' and
 * '?' match a leading '.').
 *
 * os_queue_space_available asks the file system (statvfs) at most once a second per area and
 * answers from that figure in between: it runs at the start and the end of every message, and
 * a free-space figure a second old serves the disk limit as well as a fresh one. A failed
 * check is not kept, so the next call asks again.
 *
 * Each pass of os_qu_get_dir starts by removing the ".TMP" files of writers that died between
 * create and rename (older than an hour, lock free), reporting each to the operator.
 *
 * Traps: the open queue directory lives in os_environment and is shared by every walk of the
 * process; opening another channel's directory ends the walk in progress. Channel fields are
 * read up to the first blank or NUL, at most 32 characters.
 */
#include "os/queuedir.h"

#include "core/vstring.h"
#include "os/filename.h"
#include "os/os_mutexes.h"
#include "os/osmsg.h"
#include "os/ostime.h"
#include "os/queuename.h"
#include "os/tailor.h"
#include "os/trace.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fnmatch.h>
#include <mutex>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

namespace {

constexpr int channel_field = OS_QC_CHANNEL_LEN;
// Suffix pattern of an active message file: "." and two characters.
constexpr const char active_suffix[] = "*.??";

// Length of a channel field up to its first blank or NUL.
int channel_length(const char *chan) {
    int n = 0;
    while (n < channel_field && chan[n] != ' ' && chan[n] != '\0') ++n;
    return n;
}

// Sets a 32-character field to the first n bytes of text, blank-padded.
void set_channel_field(char *field, const char *text, int n) {
    std::memset(field, ' ', channel_field);
    std::memcpy(field, text, static_cast<size_t>(n));
}

bool is_star(const char *chan) {
    return channel_length(chan) == 1 && chan[0] == '*';
}

// Same channel in two fields, both read up to their first blank.
bool same_channel(const char *a, const char *b) {
    int la = channel_length(a), lb = channel_length(b);
    return la == lb && std::memcmp(a, b, static_cast<size_t>(la)) == 0;
}

// Starts a walk level on the first len bytes of path; null when the path is too long, memory
// runs out or the directory does not open.
os_findfile_context *open_level(const char *path, int len) {
    if (len < 0 || len > OS_FINDFILE_DSPEC_MAX) return nullptr;
    auto *ctx = static_cast<os_findfile_context *>(std::calloc(1, sizeof(os_findfile_context)));
    if (ctx == nullptr) return nullptr;
    std::memcpy(ctx->dspec, path, static_cast<size_t>(len));
    if (len > 0 && ctx->dspec[len - 1] == '/') --len;
    ctx->dspec[len] = '\0';
    ctx->dspec_len = len;
    ctx->dir_ctx = opendir(len == 0 ? "/" : ctx->dspec);
    if (ctx->dir_ctx == nullptr) {
        std::free(ctx);
        return nullptr;
    }
    return ctx;
}

void close_level(os_findfile_context *ctx) {
    if (ctx->dir_ctx != nullptr) closedir(ctx->dir_ctx);
    std::free(ctx);
}

void trace_stamped(bool debug, const char *fmt, int n, const char *text) {
    if (debug) debug_write_line(fmt, n, text);
}

// Age after which a ".TMP" queue file that no writer holds is taken as left by a dead writer.
constexpr int64_t STALE_TEMPORARY_SECONDS = 3600;
constexpr const char temporary_suffix[] = "*.TMP";

// Removes the ".TMP" files below the directory (the first len bytes of dir) that are older than
// an hour and whose lock is free: a live writer holds an exclusive lock on its ".TMP" file from
// its creation until its close, so a free lock means the writer died between create and rename.
// Each removal is reported to the operator (the log).
void remove_stale_temporaries(const char *dir, int len) {
    char dspec[vstring::capacity + sizeof temporary_suffix];
    if (len <= 0 || len > vstring::capacity) return;
    std::memcpy(dspec, dir, static_cast<size_t>(len));
    std::memcpy(dspec + len, temporary_suffix, sizeof temporary_suffix);
    const int plen = len + static_cast<int>(sizeof temporary_suffix) - 1;
    os_system_time now = 0;
    os_current_time(&now);
    vstring match;
    for (os_findfile_context *ctx = os_findfile_wild(nullptr, 1, dspec, plen, &match);
         ctx != nullptr; ctx = os_findfile_wild(ctx, 1, dspec, plen, &match)) {
        struct stat st;
        if (lstat(match.body, &st) != 0 || !S_ISREG(st.st_mode)) continue;
        if (static_cast<int64_t>(now) - static_cast<int64_t>(st.st_mtime) < STALE_TEMPORARY_SECONDS)
            continue;
        const int fd = open(match.body, O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
        if (fd < 0) continue;
        if (flock(fd, LOCK_EX | LOCK_NB) == 0 && unlink(match.body) == 0) {
            vstring message;
            message.length = 0;
            catvstrings(&message, "TMPREMOVED, removed the temporary queue file of a dead writer: ");
            catvstring(&message, &match);
            os_sndopr(&message, 0);
        }
        close(fd);
    }
}

} // namespace

void os_findfile_end(os_findfile_context *ctx_) {
    if (ctx_ == nullptr) return;
    os_findfile_context *up = ctx_->prev;
    for (os_findfile_context *c = ctx_; c != nullptr;) {
        os_findfile_context *below = c->next;
        close_level(c);
        c = below;
    }
    while (up != nullptr) {
        os_findfile_context *above = up->prev;
        close_level(up);
        up = above;
    }
}

os_findfile_context *os_findfile(os_findfile_context *ctx_, int descend, const char *dspec,
                                 int dspec_len, vstring *fspec) {
    os_findfile_context *cur = ctx_;
    if (cur == nullptr) {
        if (dspec == nullptr) return nullptr;
        cur = open_level(dspec, dspec_len);
        if (cur == nullptr) return nullptr;
    } else {
        while (cur->next != nullptr) cur = cur->next;
    }

    for (;;) {
        errno = 0;
        struct dirent *de = readdir(cur->dir_ctx);
        if (de == nullptr) {
            os_findfile_context *up = cur->prev;
            close_level(cur);
            if (up == nullptr) return nullptr;
            up->next = nullptr;
            cur = up;
            continue;
        }
        const char *name = de->d_name;
        if (name[0] == '\0' || std::strcmp(name, ".") == 0 || std::strcmp(name, "..") == 0)
            continue;
        size_t nlen = std::strlen(name);
        size_t total = static_cast<size_t>(cur->dspec_len) + 1 + nlen;
        if (total > static_cast<size_t>(OS_FINDFILE_FSPEC_MAX)) continue;
        std::memcpy(fspec->body, cur->dspec, static_cast<size_t>(cur->dspec_len));
        fspec->body[cur->dspec_len] = '/';
        std::memcpy(fspec->body + cur->dspec_len + 1, name, nlen);
        fspec->length = static_cast<int32_t>(total);
        fspec->body[total] = '\0';

        // The directory entry's own type spares a stat for regular files and directories;
        // links and unknown types are examined through stat (which follows links).
        bool is_dir;
        cur->entry_regular = de->d_type == DT_REG;
        if (de->d_type == DT_REG) {
            is_dir = false;
        } else if (de->d_type == DT_DIR) {
            is_dir = true;
        } else {
            struct stat st;
            if (stat(fspec->body, &st) != 0) return cur;
            is_dir = S_ISDIR(st.st_mode);
        }
        if (!is_dir) return cur;
        if (descend == -1) continue;
        if (descend == 0) return cur;
        os_findfile_context *sub = open_level(fspec->body, fspec->length);
        if (sub == nullptr) continue;
        // Read the subdirectory's first entry through a walk that starts at it alone.
        sub = os_findfile(sub, descend, nullptr, 0, fspec);
        if (sub == nullptr) continue;
        os_findfile_context *top = sub;
        while (top->prev != nullptr) top = top->prev;
        top->prev = cur;
        cur->next = top;
        return cur;
    }
}

os_findfile_context *os_findfile_wild(os_findfile_context *ctx_, int descend, const char *pattern,
                                      int pattern_len, vstring *fspec) {
    if (pattern == nullptr || pattern_len < 0) {
        os_findfile_end(ctx_);
        return nullptr;
    }
    int slash = -1;
    for (int i = pattern_len - 1; i >= 0; --i)
        if (pattern[i] == '/') {
            slash = i;
            break;
        }
    // The name pattern (or the whole pattern when it names no directory), NUL-terminated.
    char name_pattern[OS_FINDFILE_DSPEC_MAX + 1];
    const char *np = slash >= 0 ? pattern + slash + 1 : pattern;
    int nlen = slash >= 0 ? pattern_len - slash - 1 : pattern_len;
    if (nlen > OS_FINDFILE_DSPEC_MAX) nlen = OS_FINDFILE_DSPEC_MAX;
    std::memcpy(name_pattern, np, static_cast<size_t>(nlen));
    name_pattern[nlen] = '\0';
    const char *dir = pattern;
    int dirlen = slash >= 0 ? slash : pattern_len;
    // A pattern "/name" walks the root directory.
    if (slash == 0) dirlen = 1;

    os_findfile_context *ctx = ctx_;
    for (;;) {
        ctx = os_findfile(ctx, descend, dir, dirlen, fspec);
        if (ctx == nullptr) return nullptr;
        const char *subject = fspec->body;
        if (slash >= 0) {
            const char *last = std::strrchr(fspec->body, '/');
            subject = last != nullptr ? last + 1 : fspec->body;
        }
        if (fnmatch(name_pattern, subject, 0) == 0) return ctx;
    }
}

void os_qu_init_dir(const char *channel_name) {
    const bool debug = os_environment.debug != 0;
    int n = channel_name != nullptr ? channel_length(channel_name) : 0;
    char chan[channel_field + 1];
    if (n > 0) std::memcpy(chan, channel_name, static_cast<size_t>(n));
    chan[n] = '\0';
    if (debug) os_write_message("os_qu_init_dir : channel = %s", chan);

    vstring dir;
    const vstring *prefix = os_queue_dir_prefix();
    dir.length = 0;
    if (prefix != nullptr) copyvstring(&dir, prefix);
    if (prefix == nullptr) {
        // A queue directory too long to name opens nothing: the scan finds no file.
        set_channel_field(os_environment.channel_opened, chan, n);
    } else if (n == 1 && chan[0] == '*') {
        std::memset(os_environment.channel_opened, ' ', channel_field);
    } else {
        catnchar(&dir, chan, n);
        catchar(&dir, '/');
        set_channel_field(os_environment.channel_opened, chan, n);
    }
    os_findfile_end(static_cast<os_findfile_context *>(os_environment.queue_cache_ctx));
    os_environment.queue_cache_ctx = nullptr;
    if (dir.length > vstring::capacity) dir.length = vstring::capacity;
    os_environment.qu_queue_dirname = dir;
    os_environment.qu_queue_dirname.body[dir.length] = '\0';
    if (debug) os_write_message("os_qu_init_dir : qu_queue_dirname = %.*s", dir.length, dir.body);
}

void os_qu_close_dir() {
    os_findfile_end(static_cast<os_findfile_context *>(os_environment.queue_cache_ctx));
    os_environment.queue_cache_ctx = nullptr;
    std::memset(os_environment.channel_opened, ' ', channel_field);
}

int os_qu_get_dir(const os_queue_cache_context *cache_context, vstring *filename,
                  os_system_time *creation, os_system_time *expiry, int *recipient_count,
                  int *priority) {
    (void)recipient_count; // the directory holds neither a count nor a priority
    (void)priority;
    const bool debug = os_environment.debug != 0;
    const vstring &qdir = os_environment.qu_queue_dirname;
    char dspec[vstring::capacity + sizeof active_suffix];
    int dlen = orve::cs_len(&qdir);
    if (dlen == 0) return OS_QU_DIR_END; // no queue directory (its name was refused)
    std::memcpy(dspec, qdir.body, static_cast<size_t>(dlen));
    std::memcpy(dspec + dlen, active_suffix, sizeof active_suffix);
    const int plen = dlen + static_cast<int>(sizeof active_suffix) - 1;
    if (debug) {
        os_write_message("os_qu_get_dir : dspec = %s", dspec);
        os_write_message(os_environment.queue_cache_ctx == nullptr
                             ? "os_qu_get_dir : ctx is NULL"
                             : "os_qu_get_dir : ctx is non NULL");
    }
    const bool since = cache_context != nullptr && cache_context->cache_since_matters;
    // A new pass first clears what dead writers left.
    if (os_environment.queue_cache_ctx == nullptr) remove_stale_temporaries(qdir.body, dlen);
    vstring match;
    for (;;) {
        auto *ctx =
            os_findfile_wild(static_cast<os_findfile_context *>(os_environment.queue_cache_ctx), 1,
                             dspec, plen, &match);
        os_environment.queue_cache_ctx = ctx;
        if (ctx == nullptr) return OS_QU_DIR_END;
        // The entry belongs to the deepest level of the walk: examine it relative to that
        // level's open directory, which spares the lookup of every directory above it.
        const os_findfile_context *deepest = ctx;
        while (deepest->next != nullptr) deepest = deepest->next;
        // A regular file by its directory entry needs its status only for the time filter;
        // any other entry is examined, and passed over when it cannot be (a dangling link).
        if (since || !deepest->entry_regular) {
            const char *base = match.body + deepest->dspec_len + 1;
            struct stat st;
            if (fstatat(dirfd(deepest->dir_ctx), base, &st, 0) != 0) continue;
            if (since && static_cast<int64_t>(st.st_mtime) <
                             static_cast<int64_t>(cache_context->cache_since))
                continue;
        }
        if (creation != nullptr) os_file_age(&match, OS_RETRY_PREFIX_LENGTH, true, creation);
        if (expiry != nullptr) os_future_time(expiry);
        if (filename != nullptr) *filename = match;
        return 0;
    }
}

bool os_insure_open_queue_dir(os_database_states *cache_state, const char *cache_channel,
                              bool debug) {
    const bool open = *cache_state == os_database_opened || *cache_state == os_database_openedwrite;
    const int clen = channel_length(cache_channel);
    const char *opened = os_environment.channel_opened;
    if (debug && open) {
        trace_stamped(true, "Queue dir opened for channel: %.*s\n", channel_field, opened);
        trace_stamped(true, "Queue dir needed for channel: %.*s\n", clen, cache_channel);
    }
    bool closed = false;
    const bool star = is_star(cache_channel);
    if (open && !same_channel(opened, cache_channel) && !star) {
        if (debug) debug_write_line("Closing down existing access to queue dir.\n");
        os_qu_close_dir();
        *cache_state = os_database_closed;
        closed = true;
    }
    if (*cache_state == os_database_closed || (!same_channel(opened, cache_channel) && !star)) {
        if (debug && *cache_state == os_database_closed)
            debug_write_line("Queue dir closed; opening...\n");
        orve::mutex_guard guard(&os_insure_open_cache_mutex);
        trace_stamped(debug, "os_insure_open_queue_dir : cache_channel = %.*s\n", clen,
                      cache_channel);
        os_qu_init_dir(cache_channel);
        *cache_state = os_database_opened;
    }
    if (*cache_state == os_database_opened && star && !same_channel(opened, cache_channel))
        set_channel_field(os_environment.channel_opened, "*", 1);
    return closed;
}

namespace {

// The last free-space figure of one area, the path it was read for and when (a coarse
// monotonic second). Guarded by space_mutex.
struct space_reading {
    vstring path{};
    int64_t second = -1;
    int space = -1;
};

std::mutex space_mutex;

int64_t coarse_second() {
    struct timespec ts {};
    clock_gettime(CLOCK_MONOTONIC_COARSE, &ts);
    return static_cast<int64_t>(ts.tv_sec);
}

bool same_path(const vstring &a, const vstring &b) {
    return a.length == b.length && std::memcmp(a.body, b.body, static_cast<size_t>(a.length)) == 0;
}

int space_of(space_reading &last, vstring *path) {
    if (path->length <= 0) return -1;
    const int64_t now = coarse_second();
    {
        std::lock_guard<std::mutex> hold(space_mutex);
        if (last.second == now && same_path(last.path, *path)) return last.space;
    }
    const int space = os_disk_space_available(path);
    std::lock_guard<std::mutex> hold(space_mutex);
    copyvstring(&last.path, path);
    last.second = space >= 0 ? now : -1;
    last.space = space;
    return space;
}

space_reading queue_reading, tmp_reading;

} // namespace

void os_queue_space_available(int *queue_space, int *tmp_space) {
    if (queue_space != nullptr) {
        vstring q;
        const vstring *prefix = os_queue_dir_prefix();
        q.length = 0;
        if (prefix != nullptr) copyvstring(&q, prefix);
        *queue_space = space_of(queue_reading, &q);
    }
    if (tmp_space != nullptr) {
        vstring t;
        os_get_tailors("ORVE_TMP", &t);
        *tmp_space = space_of(tmp_reading, &t);
    }
}
