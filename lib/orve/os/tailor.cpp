/* tailor.cpp - locating and loading the tailor file, resolving logical names, environment
 * variables.
 *
 * Holds: os_tailor_options (the process's tailor list; read and swapped atomically, never
 * changed in place once published) and a per-thread "loading" mark.
 * Functions: os_init_startup, os_init_startup1, os_get_tailor, os_get_tailors,
 * os_tailor_options_set, resolve, is_directory_path, ensure_directory_path, os_get_env,
 * os_set_env, os_del_env, os_env_lookup, os_environment_trusted, os_tailor_file_name.
 * Status codes: os_get_tailor 1 found / 0 not; os_get_env 1 set / 0 not.
 * Limits: every name, value and result is a vstring (cut at 256); ensure_directory_path
 * replaces the last character of a value of 255 or more characters by '/'.
 * Environment: os_set_env / os_del_env change it under environment_mutex, and every read of
 * the library (os_env_lookup) copies a value out under the same mutex. A caller's own getenv
 * or setenv on another thread is outside that guard.
 * Traps: the tailor file is read through the option reader, whose line reader resolves
 * '&/name/' references again; those nested resolutions, on the loading thread only, read the
 * list being built (so a reference finds the entries before it; a later or missing one gets
 * its default) and never start a load of their own. os_tailor_options_set must not race with
 * resolutions in other threads (the old list is the caller's to dispose).
 */
#include "os/tailor.h"

#include <orve/os_environment.h>

#include "core/compare.h"
#include "core/fatal.h"
#include "os/queuename.h"
#include "os/trace.h"
#include "core/vstring.h"
#include "os/users.h"
#include "platform/zqlog.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <sys/auxv.h>
#include <unistd.h>

option *os_tailor_options = nullptr;

namespace {

// Set while this thread reads a tailor file: nested resolutions must not load again.
thread_local bool tailor_loading = false;
// The list this thread is reading the tailor file into, while it does: its own nested
// resolutions look names up there, so that a reference finds the entries read before it.
// Other threads see nothing of it until it is published whole.
thread_local option *const *loading_list = nullptr;
const char *default_tailor_override = nullptr;

constexpr char TAILOR_FILE_NAME[] = "orve_tailor";
constexpr char QUEUE_NAME[] = "ORVE_QUEUE";
constexpr int32_t DIRECTORY_VALUE_LIMIT = 255;
// Characters of a refused tailor line that its error text quotes (the fatal text holds 255).
constexpr int32_t TAILOR_LINE_SHOWN = 100;

option *load_list(option **list) {
    return __atomic_load_n(list, __ATOMIC_ACQUIRE);
}

// Looks a logical name up outside groups; value cut at 256. While this thread loads the
// tailor file, the list being read answers (it has no index yet: the walk is in file order, so
// the first of two namesakes wins, as with the index).
bool tailor_lookup(const char *name, int32_t length, vstring *value) {
    option *head = loading_list != nullptr ? *loading_list : load_list(&os_tailor_options);
    if (head == nullptr || length < 1) return false;
    vstring key;
    orve::cs_set(&key, name, length);
    return get_option_string(&head, &key, value);
}

} // namespace

bool os_environment_trusted() {
    return getauxval(AT_SECURE) == 0 && os_environment.process_privileges <= 0;
}

void os_tailor_set_default_path(const char *path) {
    default_tailor_override = path;
}

namespace {
// Serialises changes of the process environment with the library's reads of it. A platform
// mutex, not an OS_MUTEX: it must work before and without the caller's hooks.
std::mutex environment_mutex;
} // namespace

bool os_env_lookup(const char *name, char *out) {
    std::lock_guard<std::mutex> guard(environment_mutex);
    const char *v = getenv(name);
    if (v == nullptr) {
        out[0] = '\0';
        return false;
    }
    const size_t n = strnlen(v, OS_ENV_VALUE_MAX);
    std::memcpy(out, v, n);
    out[n] = '\0';
    return true;
}

int os_get_env(const vstring *name, vstring *value) {
    char key[vstring::capacity + 1];
    orve::cs_cstr(name, key, sizeof key);
    char found[OS_ENV_VALUE_MAX + 1];
    if (!os_env_lookup(key, found)) return 0;
    const char *v = found;
    if (v[0] != '~') {
        orve::cs_sets(value, v);
        return 1;
    }
    vstring home;
    os_get_home_dir(&home);
    if (home.length == 0) {
        orve::cs_sets(value, v);
        return 1;
    }
    vstring out = home;
    orve::cs_append(&out, v + 1, static_cast<int32_t>(strnlen(v + 1, vstring::capacity)));
    *value = out;
    return 1;
}

namespace {

// Texts handed to putenv stay allocated for the life of the process (the environment keeps
// pointing at them); they are chained here so that they stay reachable.
struct env_text {
    env_text *next;
    char text[1];
};
env_text *env_texts = nullptr;

void put_environment(const vstring *name, const vstring *value) {
    const int32_t n = orve::cs_len(name);
    const int32_t v = value ? orve::cs_len(value) : 0;
    auto *node =
        static_cast<env_text *>(orve::xmalloc(sizeof(env_text) + static_cast<size_t>(n + v + 1)));
    char *text = node->text;
    std::memcpy(text, name->body, static_cast<size_t>(n));
    text[n] = '=';
    if (v > 0) std::memcpy(text + n + 1, value->body, static_cast<size_t>(v));
    text[n + 1 + v] = '\0';
    std::lock_guard<std::mutex> guard(environment_mutex);
    node->next = env_texts;
    env_texts = node;
    putenv(text);
}

} // namespace

void os_set_env(const vstring *name, const vstring *value) {
    put_environment(name, value);
}

void os_del_env(const vstring *name) {
    put_environment(name, nullptr);
}

const char *os_tailor_source_text(tailor_source source) {
    switch (source) {
    case tailor_source::env_tailor: return "named by ORVE_TAILOR";
    case tailor_source::env_configroot: return "in the directory CONFIGROOT names";
    case tailor_source::config_root: return "in the installation's configuration root";
    case tailor_source::build_default: break;
    }
    return "the build's default; set ORVE_TAILOR or CONFIGROOT to choose another";
}

void os_tailor_file_name(vstring *path, tailor_source *source) {
    tailor_source how = tailor_source::build_default;
    const char *root = getpath_configroot(program_invocation_name);
    const bool trusted = os_environment_trusted();
    if (trusted) {
        vstring key, value;
        orve::cs_sets(&key, "ORVE_TAILOR");
        if (os_get_env(&key, &value) && value.length > 0) {
            *path = value;
            if (source != nullptr) *source = tailor_source::env_tailor;
            return;
        }
    }
    const char *dir = root ? root : "";
    if (*dir != '\0') how = tailor_source::config_root;
    char configroot[OS_ENV_VALUE_MAX + 1];
    if (trusted && os_env_lookup("CONFIGROOT", configroot)) {
        dir = configroot;
        how = tailor_source::env_configroot;
    }
    if (*dir == '\0') {
        orve::cs_sets(path,
                      default_tailor_override ? default_tailor_override : ORVE_DEFAULT_TAILOR);
        if (source != nullptr) *source = tailor_source::build_default;
        return;
    }
    orve::cs_sets(path, dir);
    if (path->length > 0 && path->body[path->length - 1] != '/') orve::cs_catchar(path, '/');
    orve::cs_append(path, TAILOR_FILE_NAME, sizeof TAILOR_FILE_NAME - 1);
    if (source != nullptr) *source = how;
}

namespace {

// The outcome of the last load of the process's tailor list that found no file to read.
std::mutex unread_mutex;
std::string unread_text;

void note_unread(const vstring &path, tailor_source how, int error) {
    char reason[128];
    // The file and the reason first: a text cut at the status text's capacity loses only how
    // the file was chosen.
    std::string text = "tailor file " + orve::vtext(path) + " cannot be read: " +
                       strerror_r(error, reason, sizeof reason) + " (" +
                       os_tailor_source_text(how) + ")";
    std::lock_guard<std::mutex> guard(unread_mutex);
    unread_text = std::move(text);
}

void note_read() {
    std::lock_guard<std::mutex> guard(unread_mutex);
    unread_text.clear();
}

} // namespace

std::string os_tailor_unread_text() {
    if (load_list(&os_tailor_options) != nullptr) return {};
    std::lock_guard<std::mutex> guard(unread_mutex);
    return unread_text;
}

void os_init_startup1(option **list) {
    if (list == nullptr || load_list(list) != nullptr || tailor_loading) return;
    vstring name;
    tailor_source how = tailor_source::build_default;
    os_tailor_file_name(&name, &how);
    char path[vstring::capacity + 1];
    orve::cs_cstr(&name, path, sizeof path);
    const bool process_list = list == &os_tailor_options;
    os_lock_file_mutex();
    FILE *f = fopen(path, "re");
    const int open_error = errno;
    os_unlock_file_mutex();
    if (f == nullptr) {
        if (process_list) note_unread(name, how, open_error);
        return;
    }

    option *fresh = nullptr;
    tailor_loading = true;
    loading_list = &fresh;
    bool ok = false;
    try {
        ok = read_options(f, &fresh, TAILOR_READ_FLAGS);
    } catch (...) {
        tailor_loading = false;
        loading_list = nullptr;
        fclose(f);
        dispose_options(&fresh);
        throw;
    }
    tailor_loading = false;
    loading_list = nullptr;
    // The line reader takes a read error (a directory, an I/O failure) for the end of the file.
    const int read_error = ferror(f) ? (errno != 0 ? errno : EIO) : 0;
    if (!ok) {
        os_lock_file_mutex();
        fclose(f);
        os_unlock_file_mutex();
        dispose_options(&fresh);
        // The refused line, where it is and why, so that the reader of the text can mend it.
        const std::string text = "Fatal error reading tailor options: tailor file " +
                                 read_options_failure_text(path, TAILOR_LINE_SHOWN);
        zqlog(5, "%s", text.c_str());
        orve::raise_fatal(EXIT_FAILURE, text.c_str());
    }
    if (fresh != nullptr) hash_options(fresh);
    os_lock_file_mutex();
    fclose(f);
    os_unlock_file_mutex();
    if (fresh == nullptr) {
        // An empty file: try again next time, as for a missing one.
        if (process_list && read_error != 0) note_unread(name, how, read_error);
        return;
    }
    if (process_list) note_read();
    option *expected = nullptr;
    if (!__atomic_compare_exchange_n(list, &expected, fresh, false, __ATOMIC_ACQ_REL,
                                     __ATOMIC_ACQUIRE)) {
        // Another thread published its copy first.
        dispose_options(&fresh);
    }
}

void os_init_startup() {
    os_init_startup1(&os_tailor_options);
}

option *os_tailor_options_set(option *new_options) {
    option *old = __atomic_exchange_n(&os_tailor_options, new_options, __ATOMIC_ACQ_REL);
    // The queue paths were read from the old list.
    os_forget_queue_paths();
    return old;
}

bool is_directory_path(const vstring *name) {
    const int32_t n = orve::cs_len(name);
    if (n < 1 || n > static_cast<int32_t>(sizeof QUEUE_NAME - 1)) return false;
    for (int32_t i = 0; i < n; ++i)
        if (lower_case(static_cast<unsigned char>(name->body[i])) !=
            lower_case(static_cast<unsigned char>(QUEUE_NAME[i])))
            return false;
    return true;
}

void ensure_directory_path(vstring *value) {
    const int32_t n = orve::cs_len(value);
    value->length = n;
    if (n > 0 && value->body[n - 1] == '/') return;
    if (n >= DIRECTORY_VALUE_LIMIT) {
        value->body[n - 1] = '/';
        return;
    }
    orve::cs_catchar(value, '/');
}

int os_get_tailor(const vstring *name, vstring *result) {
    os_init_startup();
    const vstring in = *name; // name and result may be the same string
    const int32_t n = orve::cs_len(&in);
    int32_t colon = 0; // 1-based position of the first ':'
    for (int32_t i = 0; i < n; ++i)
        if (in.body[i] == ':') {
            colon = i + 1;
            break;
        }
    vstring out;
    out.length = 0;
    bool found;
    if (colon > 0) {
        found = tailor_lookup(in.body, colon - 1, &out);
        if (!found) {
            orve::cs_set(&out, in.body, n);
            out.body[colon - 1] = '/';
        } else if (colon < n) {
            ensure_directory_path(&out);
            orve::cs_append(&out, in.body + colon, n - colon);
        }
    } else {
        found = tailor_lookup(in.body, n, &out);
        if (!found) {
            orve::cs_set(&out, in.body, n);
        } else if (is_directory_path(&in)) {
            ensure_directory_path(&out);
        }
    }
    if (out.length > 0 && out.body[0] == '~') {
        vstring home;
        os_get_home_dir(&home);
        if (home.length > 0) {
            orve::cs_append(&home, out.body + 1, out.length - 1);
            out = home;
        }
    }
    *result = out;
    return found ? 1 : 0;
}

int os_get_tailors(const char *name, vstring *result) {
    vstring key;
    orve::cs_sets(&key, name);
    return os_get_tailor(&key, result);
}

void resolve(vstring *result, const vstring *name, bool no_env, bool trace) {
    const vstring in = *name;
    if (trace) debug_write_line("Translating the filename \"%.*s\"\n", orve::cs_len(&in), in.body);
    vstring env;
    if (!no_env && os_environment_trusted() && orve::cs_len(&in) > 0 && os_get_env(&in, &env))
        os_get_tailor(&env, result);
    else
        os_get_tailor(&in, result);
    if (trace)
        debug_write_line("Translated filename is \"%.*s\"\n", orve::cs_len(result), result->body);
}
