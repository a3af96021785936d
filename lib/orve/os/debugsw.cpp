/* debugsw.cpp - channel debug variables, list lock markers, the register of tracked
 * allocations and the name lookup.
 *
 * Holds: the head and tail of the tracked-allocation list (under os_new_mutex).
 * Functions: os_channel_debug, try_it, os_lock_list, os_unlock_list, os_new_track,
 * os_dispose_track, os_dump_track, os_lookup_name, os_lookup_name_close.
 * Status codes: see debugsw.h.
 * Limits: variable names and marker names are counted strings of 256; a marker name that
 * would be cut is refused. Labels are cut at 256 characters.
 * Traps: markers coordinate processes only through their existence; an update lock taken
 * while a list lock is being created can still pass between the two steps of os_lock_list.
 */
#include "os/debugsw.h"

#include <orve/os_environment.h>

#include "os/trace.h"
#include "core/vstring.h"
#include "os/os_mutexes.h"
#include "os/osfile.h"
#include "os/osmsg.h"
#include "os/process.h"
#include "os/tailor.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

constexpr const char CHANNEL_PREFIX[] = "QOVA_";
constexpr const char LIST_DIR[] = "QOVA_MAILSERV_MAIL_DIR:";
// "-LOCKED" and 33 blanks: the blanks are part of the file name.
constexpr const char LIST_LOCK_SUFFIX[] = ".dis-LOCKED                                 ";
constexpr const char UPDATE_LOCK_SUFFIX[] = ".dis-UPDATE-LOCK";
static_assert(sizeof(LIST_LOCK_SUFFIX) - 1 == 4 + 40, "list lock marker text");
constexpr mode_t MARKER_MODE = 0600;
constexpr int32_t CHANNEL_NAME_MAX = 32;

os_track_memory *track_head = nullptr;
os_track_memory *track_tail = nullptr;

// Writes the rest of a trace line begun by debug_write_line.
void continue_line(const char *text, int32_t n) {
    FILE *out = os_output_file();
    if (out == nullptr || n <= 0) return;
    fwrite(text, 1, static_cast<size_t>(n), out);
}

// The logical marker name; false when it does not fit a counted string whole.
bool marker_name(const vstring *list, const char *suffix, vstring *name) {
    const size_t total =
        sizeof(LIST_DIR) - 1 + static_cast<size_t>(orve::cs_len(list)) + std::strlen(suffix);
    if (total > static_cast<size_t>(vstring::capacity)) return false;
    orve::cs_sets(name, LIST_DIR);
    orve::cs_append(name, list->body, orve::cs_len(list));
    orve::cs_append(name, suffix, static_cast<int32_t>(std::strlen(suffix)));
    return true;
}

// The path behind a marker name; false when it would not fit the system's limit.
bool marker_path(const vstring *name, char *path) {
    vstring resolved;
    os_init_startup();
    resolve(&resolved, name, false, false);
    if (resolved.length < 1 || resolved.length > OS_PATH_MAX) return false;
    orve::cs_cstr(&resolved, path, OS_PATH_MAX + 1);
    return true;
}

bool marker_exists(const vstring *name) {
    char path[OS_PATH_MAX + 1];
    struct stat st;
    return marker_path(name, path) && lstat(path, &st) == 0;
}

// Creates a marker; false when it exists already or cannot be made.
bool create_marker(const vstring *name) {
    char path[OS_PATH_MAX + 1];
    if (!marker_path(name, path)) return false;
    const int fd = open(path, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, MARKER_MODE);
    if (fd < 0) return false;
    if (close(fd) != 0) {
        unlink(path);
        return false;
    }
    return true;
}

} // namespace

bool try_it(const vstring *prefix, const vstring *suffix, bool *result) {
    vstring name = *prefix;
    orve::cs_append(&name, suffix->body, orve::cs_len(suffix));
    const bool tracing = os_environment.debug != 0;
    if (tracing) debug_write_line("Translating %.*s", orve::cs_len(&name), name.body);
    vstring value;
    value.length = 0;
    if (os_get_env(&name, &value) != 1) {
        if (tracing) continue_line(" - failed\n", 10);
        return false;
    }
    if (value.length == 0) {
        if (tracing) continue_line(" - returned empty string\n", 25);
        return false;
    }
    if (tracing) {
        continue_line(" - returned ", 12);
        continue_line(value.body, value.length);
        continue_line("\n", 1);
    }
    const char c = value.body[0];
    *result = c == '1' || c == 'T' || c == 't' || c == 'Y' || c == 'y';
    return true;
}

int os_channel_debug(const char *chancode, int master) {
    vstring prefix, suffix;
    orve::cs_sets(&prefix, CHANNEL_PREFIX);
    int32_t n = 0;
    while (n < CHANNEL_NAME_MAX && chancode[n] != '\0' && chancode[n] != ' ') ++n;
    orve::cs_append(&prefix, chancode, n);
    bool on = false;
    if (master == 0 || master == 1) {
        orve::cs_sets(&suffix, master == 1 ? "_MASTER_DEBUG" : "_SLAVE_DEBUG");
        if (try_it(&prefix, &suffix, &on)) return on ? 1 : 0;
    }
    orve::cs_sets(&suffix, "_DEBUG");
    if (try_it(&prefix, &suffix, &on)) return on ? 1 : 0;
    vstring empty;
    empty.length = 0;
    orve::cs_sets(&prefix, "QOVA_CHANNEL_DEBUG");
    if (try_it(&prefix, &empty, &on)) return on ? 1 : 0;
    return 0;
}

int os_lock_list(const vstring *list_name, bool read_lock, void * /*lock_info*/) {
    vstring lock, update;
    if (!marker_name(list_name, LIST_LOCK_SUFFIX, &lock)) return 0;
    if (read_lock) return create_marker(&lock) ? 1 : 0;
    if (marker_exists(&lock)) return 0;
    if (!marker_name(list_name, UPDATE_LOCK_SUFFIX, &update)) return 0;
    return create_marker(&update) ? 1 : 0;
}

void os_unlock_list(const vstring *list_name, bool read_lock, void * /*lock_info*/) {
    vstring name;
    if (!marker_name(list_name, read_lock ? LIST_LOCK_SUFFIX : UPDATE_LOCK_SUFFIX, &name)) return;
    FILE *f = nullptr;
    int e1 = 0, e2 = 0;
    vstring open_name = name;
    if (os_open_file(&f, &open_name, read_exclusive, 0, &e1, &e2) == 1)
        os_delete_file_with_name(f, &name);
}

void *os_new_track(int32_t si, const char *lf, int32_t li) {
    if (si < 0) return nullptr;
    auto *rec = static_cast<os_track_memory *>(
        std::malloc(sizeof(os_track_memory) + static_cast<size_t>(si)));
    if (rec == nullptr) return nullptr;
    rec->osiz = si;
    const size_t n = lf ? strnlen(lf, OS_TRACK_LABEL_MAX) : 0;
    if (n > 0) std::memcpy(rec->lfil, lf, n);
    rec->lfil[n] = '\0';
    rec->line = li;
    rec->forw = nullptr;
    orve::mutex_guard g(&os_new_mutex);
    rec->back = track_tail;
    if (track_tail != nullptr)
        track_tail->forw = rec;
    else
        track_head = rec;
    track_tail = rec;
    return rec + 1;
}

void os_dispose_track(void *sl) {
    if (sl == nullptr) return;
    os_track_memory *rec = static_cast<os_track_memory *>(sl) - 1;
    {
        orve::mutex_guard g(&os_new_mutex);
        if (rec->back != nullptr)
            rec->back->forw = rec->forw;
        else
            track_head = rec->forw;
        if (rec->forw != nullptr)
            rec->forw->back = rec->back;
        else
            track_tail = rec->back;
    }
    std::free(rec);
}

void os_dump_track() {
    debug_write_line("Dump of allocated memory: \n");
    orve::mutex_guard g(&os_new_mutex);
    for (const os_track_memory *rec = track_head; rec != nullptr; rec = rec->forw) {
        char line[OS_TRACK_LABEL_MAX + 64];
        std::snprintf(line, sizeof line, "%40.40s%10d%10d0x%08lx\n", rec->lfil, rec->line,
                      rec->osiz, static_cast<unsigned long>(reinterpret_cast<uintptr_t>(rec)));
        debug_write_line("%s", line);
    }
}

int os_lookup_name(const vstring *table, const vstring *name, vstring *equivalence, int32_t index) {
    if (index > 0) return 0;
    // A routine that fails answers below 0: that is passed on as a failure, not taken as a
    // found name whose equivalence the routine never set.
    const int r = os_plugin_name_lookup(table, name, equivalence);
    return r > 0 ? 1 : r;
}

void os_lookup_name_close(const vstring *table) {
    os_plugin_name_lookup_close(table);
}
