/* database.cpp - the keyed databases on Berkeley DB B-tree files.
 *
 * Holds: per identifier its open state, its handle and a generation number (raised whenever
 * the handle is closed, so that a thread's root-walk cursor on a closed handle is recognised
 * as dead); the process's one environment; the thread-specific root-walk slot; the drovebox
 * case switch.
 * Functions: os_search_database, os_bigsearch_database, os_make_database_entry,
 * os_bigmake_database_entry, os_delete_database_entry, os_database_increment_atomic,
 * os_close_database, os_use_drovebox_case, os_open_database, os_closes_database,
 * os_misc_db_appexit. Status codes: see database.h.
 * Limits: keys 256 + 8 bytes, values 4 + 256 (4 + 1024) bytes; a stored record larger than
 * that is read as absent. Resolved names must leave room for ".db" within 255 characters.
 * Environment: shared by every process of the host, opened with registration (DB_REGISTER) and
 * recovery when needed (DB_RECOVER), so that a process killed while it held the environment
 * (its locks, its mutexes, its share of the regions) is detected by the next opener and the
 * regions are rebuilt, instead of leaving the host wedged. Registration asks for transactions;
 * their log is kept in memory (the databases themselves are not transactional). An open that
 * meets another process's recovery is retried a few times; a process whose open environment
 * another one recovered (its calls see DB_RUNRECOVERY) fails that call with its status, and
 * its next call opens the environment again. An environment that cannot be
 * opened is reported once per process (server log and standard error, naming the directory)
 * and every database call then fails with its status: a library call never ends its caller.
 * Traps: Berkeley DB closes
 * the cursors of a handle with the handle; walk slots check the generation before use.
 * Record locks end when the process closes any descriptor of the file: the increment holds
 * its byte lock only between two calls that keep the descriptor open.
 */
#include "os/database.h"

#include "core/fatal.h"
#include "core/vstring.h"
#include "os/filelock.h"
#include "os/os_mutexes.h"
#include "os/osmsg.h"
#include "os/privileges.h"
#include "os/process.h"
#include "os/tailor.h"

#include <db.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>

const char *const OS_DATABASE_NAMES[OS_DATABASE_COUNT] = {
    "ORVE_DROVEBOX_FORWARD_DATABASE",
    "ORVE_DROVEBOX_USER_DATABASE",
    "ORVE_DROVEBOX_GROUP_DATABASE",
    "ORVE_ALIAS_DATABASE",
    "ORVE_PERSONAL_ALIAS_DATABASE",
    "ORVE_DOMAIN_DATABASE",
    "ORVE_GENERAL_DATABASE",
    "ORVE_REVERSE_DATABASE",
    "ORVE_FORWARD_DATABASE",
    "ORVE_TO_MR_DATABASE",
    "ORVE_FROM_MR_DATABASE",
    "ORVE_TO_X400_DATABASE",
    "ORVE_FROM_X400_DATABASE",
    "ORVE_TO_VMSMAIL_DATABASE",
    "ORVE_USER_PROFILE_DATABASE",
    "ORVE_DIRECTORY_DATABASE",
    "ORVE_ID_TO_URL_DATABASE",
    "ORVE_ID_TO_REFS_DATABASE",
    "ORVE_SSR_DATABASE",
    "ORVE_KEY_TO_BITS_DATABASE",
    "ORVE_PIPE_DATABASE",
    "ORVE_PASSWORD_DATABASE",
    "ORVE_AUTHDL_DATABASE",
    "ORVE_DN_TO_ID_DATABASE",
    "",
    "",
};

namespace {

constexpr const char DB_SUFFIX[] = ".db";
constexpr int32_t DB_SUFFIX_LEN = 3;
// Longest resolved name: ".db" must still fit within the system path limit of 255.
constexpr int32_t DB_NAME_MAX = 252;
constexpr int32_t DB_PATH_BUF = 256;
// Longest environment directory handed to the system.
constexpr int32_t DB_HOME_MAX = 255;
constexpr mode_t DB_ENV_DIR_MODE = 0700;
constexpr int DB_CREATE_MODE = 0744;
constexpr mode_t DB_FILE_MODE = 0644;
constexpr mode_t DB_COUNTER_FILE_MODE = 0600;
// The password database holds entries that the library alone can decode: it is made readable
// by its owner only, from its creation on.
constexpr mode_t DB_SECRET_FILE_MODE = 0600;
constexpr uint32_t KEY_BUF = OS_DB_KEY_MAX + OS_DB_COUNTER_DIGITS;
constexpr uint32_t COUNTER_VALUE_SIZE = OS_DB_STATUS_SIZE + 4;
constexpr char FIRST_COUNTER[OS_DB_COUNTER_DIGITS + 1] = "00000000";

os_database_states OS_DATABASE_STATUS[OS_DATABASE_COUNT];
DB *OS_DATABASE_FILES[OS_DATABASE_COUNT];
std::atomic<uint64_t> database_generation[OS_DATABASE_COUNT];

DB_ENV *misc_dbenv = nullptr;
std::atomic<int> misc_env_initted{0};
// The once-only control of the environment start (independent of the caller's hooks, which
// may not be installed yet). A start after os_misc_db_appexit opens a fresh environment.
pthread_mutex_t misc_env_control = PTHREAD_MUTEX_INITIALIZER;
bool misc_exit_registered = false;
// The process that opened the environment. A child forked after the open shares the parent's
// region and handles; when it exits through exit(), the close at exit must not run there, or it
// takes the parent's reference off the shared region (the parent then panics on its own close).
std::atomic<pid_t> misc_env_owner{0};
pthread_key_t mcurs_key;
bool mcurs_key_created = false;

std::atomic<bool> drovebox_case_switch{false};

// Set when a call found the environment panicked (DB_RUNRECOVERY: another process recovered it
// after a crash); the next call closes it and opens it afresh before it takes any lock.
std::atomic<bool> environment_lost{false};

int checked(int rc) {
    if (rc == DB_RUNRECOVERY) environment_lost.store(true);
    return rc;
}

// An acknowledged write reaches the file before the call returns: the shared cache of the
// environment does not survive its recovery after another process's crash. 1 written, else
// the failure value.
int synced(DB *db, int status, int failure) {
    if (status != 1) return status;
    return checked(db->sync(db, 0)) == 0 ? 1 : failure;
}

// The cursor of a thread's root walk and the handle it belongs to.
struct walk_slot {
    DBC *cursor;
    int32_t database;
    uint64_t generation;
};

bool valid_id(int32_t database) {
    return database >= 0 && database < OS_DATABASE_COUNT;
}

void discard_slot(walk_slot *slot, bool close_cursor) {
    if (slot == nullptr) return;
    if (close_cursor && slot->cursor != nullptr) slot->cursor->close(slot->cursor);
    delete slot;
}

// Thread end: close the cursor when its handle is still the one it was opened on.
void walk_slot_destructor(void *p) {
    auto *slot = static_cast<walk_slot *>(p);
    if (slot == nullptr) return;
    bool live = false;
    if (valid_id(slot->database)) {
        orve::mutex_guard g(&OS_DATABASE_MUTEXES[slot->database]);
        live = misc_env_initted.load() != 0 &&
               database_generation[slot->database].load() == slot->generation;
        discard_slot(slot, live);
        return;
    }
    delete slot;
}

int database_fd_of(void *database, int *fd) {
    DB *db = static_cast<DB *>(database);
    return db->fd(db, fd);
}

// The database locks get a handle's descriptor from here, from the moment the library is loaded.
[[maybe_unused]] const bool fd_routine_registered = (os_set_database_fd_routine(database_fd_of), true);

// Berkeley DB error output goes nowhere while a database is opened.
void drop_db_error(const DB_ENV *, const char *, const char *) {}

class quiet_errors {
  public:
    explicit quiet_errors(DB_ENV *env) : env_(env) {
        env_->get_errfile(env_, &file_);
        env_->get_errcall(env_, &call_);
        env_->set_errfile(env_, nullptr);
        env_->set_errcall(env_, drop_db_error);
    }
    ~quiet_errors() {
        env_->set_errcall(env_, call_);
        env_->set_errfile(env_, file_);
    }
    quiet_errors(const quiet_errors &) = delete;
    quiet_errors &operator=(const quiet_errors &) = delete;

  private:
    DB_ENV *env_;
    FILE *file_ = nullptr;
    void (*call_)(const DB_ENV *, const char *, const char *) = nullptr;
};

// In-memory log of the environment's transactions: the buffer must exceed the log size.
constexpr uint32_t DB_LOG_BUFFER_BYTES = 256 * 1024;
constexpr uint32_t DB_LOG_MAX_BYTES = 128 * 1024;
// Opens retried while another process runs the recovery (it holds the registry meanwhile).
constexpr int DB_OPEN_TRIES = 20;
constexpr int DB_OPEN_RETRY_HUNDREDTHS = 2;
constexpr uint32_t DB_ENV_FLAGS = DB_CREATE | DB_THREAD | DB_INIT_LOCK | DB_INIT_MPOOL |
                                  DB_INIT_TXN | DB_INIT_LOG | DB_REGISTER | DB_RECOVER;

// Whether the process has said that its database environment cannot be opened.
std::atomic<bool> environment_failure_reported{false};

// The environment cannot be opened: the first failure of the process goes to the server log and
// to standard error, with the directory, the tailor name and file that give it and the reason
// (each later database call tries the start again and fails in silence, instead of repeating it).
bool environment_failed(const char *home, bool made, int rc) {
    if (environment_failure_reported.exchange(true)) return false;
    const char *reason =
        rc == DB_RUNRECOVERY ? "general database corruption detected" : db_strerror(rc);
    vstring tailor;
    os_tailor_file_name(&tailor);
    char text[DB_PATH_BUF + vstring::capacity + 256];
    const int n =
        std::snprintf(text, sizeof text,
                      "cannot %s %s (ORVE_DB_TMP, tailor file %.*s): %s; database lookups fail",
                      made ? "open the database environment in" : "make the database directory",
                      home, orve::cs_len(&tailor), tailor.body, reason);
    if (n <= 0) return false;
    const size_t length =
        static_cast<size_t>(n) < sizeof text ? static_cast<size_t>(n) : sizeof text - 1;
    orve::say_in_log_and_on_stderr(text, length);
    return false;
}

// One attempt at the environment; 0 or the Berkeley DB code (a system error number for a
// system failure).
int open_environment(DB_ENV **out, const char *home) {
    DB_ENV *env = nullptr;
    int rc = db_env_create(&env, 0);
    if (rc != 0) return rc;
    env->set_cachesize(env, 0, OS_DB_CACHE_BYTES, 1);
    env->set_lk_detect(env, DB_LOCK_OLDEST);
    env->log_set_config(env, DB_LOG_IN_MEMORY, 1);
    env->set_lg_bsize(env, DB_LOG_BUFFER_BYTES);
    env->set_lg_max(env, DB_LOG_MAX_BYTES);
    rc = env->open(env, home, DB_ENV_FLAGS, 0);
    if (rc != 0) {
        env->close(env, 0);
        return rc;
    }
    *out = env;
    return 0;
}

// The close at process exit: only in the process that opened the environment.
void close_environment_at_exit() {
    if (misc_env_owner.load() == getpid()) os_misc_db_appexit();
}

bool misc_init_once() {
    vstring dir;
    os_get_tailors("ORVE_DB_TMP", &dir);
    char home[DB_PATH_BUF];
    orve::cs_cstr(&dir, home, sizeof home);

    DB_ENV *env = nullptr;
    uid_t remembered = 0;
    const bool remember = os_environment.privileges_initialized != 0;
    if (remember) remembered = geteuid();
    os_enable_privileges(0);
    // A directory that cannot be made is what the report names (the open then fails too).
    int made_error = 0;
    if (mkdir(home, DB_ENV_DIR_MODE) != 0 && errno != EEXIST) made_error = errno;
    int rc = ENAMETOOLONG;
    if (dir.length <= DB_HOME_MAX) {
        for (int attempt = 0; attempt < DB_OPEN_TRIES; ++attempt) {
            rc = open_environment(&env, home);
            if (rc == 0 || rc == ENAMETOOLONG || rc == ENOENT || rc == ENOTDIR || rc == EACCES)
                break;
            os_centi_sleep(DB_OPEN_RETRY_HUNDREDTHS);
        }
    }
    os_disable_privileges();
    if (remember && geteuid() != remembered && seteuid(remembered) != 0) {
        // Identity problems show up in the caller's own privilege checks.
    }
    if (rc != 0) {
        if (made_error != 0 && rc != DB_RUNRECOVERY)
            return environment_failed(home, false, made_error);
        return environment_failed(home, true, rc);
    }
    misc_dbenv = env;
    misc_env_owner.store(getpid());
    if (!misc_exit_registered) {
        misc_exit_registered = std::atexit(close_environment_at_exit) == 0;
    }
    if (!mcurs_key_created)
        mcurs_key_created = pthread_key_create(&mcurs_key, walk_slot_destructor) == 0;
    misc_env_initted.store(1);
    return true;
}

// True when the environment is open; a failed start is tried again by the next call.
bool ensure_environment() {
    // A panicked environment is closed (with every handle) and opened again, which joins the
    // recovered one.
    if (environment_lost.exchange(false)) os_misc_db_appexit();
    if (misc_env_initted.load() != 0) return true;
    pthread_mutex_lock(&misc_env_control);
    const bool ok = misc_env_initted.load() != 0 || misc_init_once();
    pthread_mutex_unlock(&misc_env_control);
    return ok;
}

// The file of an identifier: false when it has no name or the name is too long to carry the
// suffix (such a name is never cut: the cut name would be another file).
bool database_path(int32_t database, char *path) {
    path[0] = '\0';
    const char *tailor_name = OS_DATABASE_NAMES[database];
    if (tailor_name[0] == '\0') return false;
    const bool tailor_only =
        os_environment.privileges_initialized != 0 &&
        (database == drovebox_user_database || database == drovebox_group_database ||
         database == alias_database || database == domain_database || database == general_database);
    vstring name, resolved;
    orve::cs_sets(&name, tailor_name);
    os_init_startup();
    resolve(&resolved, &name, tailor_only, false);
    if (resolved.length < 1 || resolved.length > DB_NAME_MAX) return false;
    std::memcpy(path, resolved.body, static_cast<size_t>(resolved.length));
    std::memcpy(path + resolved.length, DB_SUFFIX, DB_SUFFIX_LEN + 1);
    return true;
}

bool file_exists(const char *path) {
    struct stat st;
    return path[0] != '\0' && stat(path, &st) == 0;
}

// Opens a handle on `path` with the given flags; null when that fails.
DB *open_handle(const char *path, uint32_t flags, int mode) {
    DB *db = nullptr;
    if (db_create(&db, misc_dbenv, 0) != 0) return nullptr;
    int rc;
    {
        quiet_errors quiet(misc_dbenv);
        rc = checked(db->open(db, nullptr, path, nullptr, DB_BTREE, flags, mode));
    }
    if (rc != 0) {
        db->close(db, 0);
        return nullptr;
    }
    return db;
}

void close_slot(int32_t database) {
    if (OS_DATABASE_FILES[database] != nullptr) {
        OS_DATABASE_FILES[database]->close(OS_DATABASE_FILES[database], 0);
        OS_DATABASE_FILES[database] = nullptr;
        database_generation[database].fetch_add(1);
    }
    OS_DATABASE_STATUS[database] = os_database_closed;
}

// Opening for searching: only a closed database is opened; other states stand.
void open_for_search(int32_t database) {
    if (OS_DATABASE_STATUS[database] != os_database_closed) return;
    char path[DB_PATH_BUF];
    const bool named = database_path(database, path);
    if (!named && OS_DATABASE_NAMES[database][0] != '\0') {
        OS_DATABASE_STATUS[database] = os_database_openerror;
        return;
    }
    if (!file_exists(path)) {
        OS_DATABASE_STATUS[database] = os_database_notexist;
        return;
    }
    DB *db = open_handle(path, DB_THREAD, 0);
    if (db != nullptr) {
        OS_DATABASE_FILES[database] = db;
        OS_DATABASE_STATUS[database] = os_database_openedwrite;
        return;
    }
    db = open_handle(path, DB_RDONLY | DB_THREAD, 0);
    OS_DATABASE_FILES[database] = db;
    OS_DATABASE_STATUS[database] = db != nullptr ? os_database_opened : os_database_openerror;
}

// Opening for writing. `create`: make a missing file (mode `file_mode` afterwards);
// `missing_state` is the state a failed creation leaves.
void open_for_write(int32_t database, bool create, mode_t file_mode,
                    os_database_states failed_create_state) {
    if (OS_DATABASE_STATUS[database] == os_database_openedwrite) return;
    if (OS_DATABASE_STATUS[database] == os_database_opened) close_slot(database);
    char path[DB_PATH_BUF];
    const bool named = database_path(database, path);
    if (!named && OS_DATABASE_NAMES[database][0] != '\0') {
        OS_DATABASE_STATUS[database] = os_database_openerror;
        return;
    }
    if (file_exists(path)) {
        DB *db = open_handle(path, DB_THREAD, 0);
        OS_DATABASE_FILES[database] = db;
        OS_DATABASE_STATUS[database] =
            db != nullptr ? os_database_openedwrite : os_database_openerror;
        return;
    }
    if (!create || !named) {
        OS_DATABASE_STATUS[database] = os_database_notexist;
        return;
    }
    const bool secret = database == password_database;
    if (secret) file_mode = DB_SECRET_FILE_MODE;
    os_enable_privileges(0);
    DB *db = open_handle(path, DB_CREATE | DB_THREAD,
                         secret ? static_cast<int>(DB_SECRET_FILE_MODE) : DB_CREATE_MODE);
    os_disable_privileges();
    if (db == nullptr) {
        OS_DATABASE_STATUS[database] = failed_create_state;
        return;
    }
    int fd = -1;
    if (db->fd(db, &fd) == 0 && fd >= 0 && fchmod(fd, file_mode) != 0) {
        // The file exists and works; its mode stays as created.
    }
    OS_DATABASE_FILES[database] = db;
    OS_DATABASE_STATUS[database] = os_database_openedwrite;
}

bool keeps_case(int32_t database) {
    return (database == alias_database && os_environment.alias_case != 0) ||
           (database == drovebox_user_database && drovebox_case_switch.load());
}

struct db_key {
    char buf[KEY_BUF];
    uint32_t text_len;
    uint32_t size() const { return text_len + OS_DB_COUNTER_DIGITS; }
};

// Key text (cut at 256) and counter, folded unless `keep` says otherwise.
void build_key(db_key *k, const vstring *text, const char *counter, bool keep) {
    const int32_t n = text ? orve::cs_len(text) : 0;
    k->text_len = static_cast<uint32_t>(n);
    if (n > 0) std::memcpy(k->buf, text->body, static_cast<size_t>(n));
    std::memcpy(k->buf + n, counter, OS_DB_COUNTER_DIGITS);
    if (!keep) os_to_lower_case(k->buf, static_cast<int32_t>(k->size()));
}

void fold_key(db_key *k) {
    os_to_lower_case(k->buf, static_cast<int32_t>(k->size()));
}

DBT dbt_of(void *data, uint32_t size) {
    DBT d;
    std::memset(&d, 0, sizeof d);
    d.data = data;
    d.size = size;
    return d;
}

DBT user_buffer(void *data, uint32_t capacity) {
    DBT d;
    std::memset(&d, 0, sizeof d);
    d.data = data;
    d.ulen = capacity;
    d.flags = DB_DBT_USERMEM;
    return d;
}

void put_be32(unsigned char *p, uint32_t v) {
    p[0] = static_cast<unsigned char>(v >> 24);
    p[1] = static_cast<unsigned char>(v >> 16);
    p[2] = static_cast<unsigned char>(v >> 8);
    p[3] = static_cast<unsigned char>(v);
}

uint32_t get_be32(const unsigned char *p) {
    return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | p[3];
}

// A found value into the caller's counted string and status word.
template <int C>
void deliver_value(const unsigned char *value, uint32_t size, orve_counted_string<C> *template_,
                   os_status_bits *status_bits) {
    if (size < OS_DB_STATUS_SIZE) {
        *status_bits = 0;
        template_->length = 0;
        return;
    }
    *status_bits = get_be32(value);
    const int32_t n = static_cast<int32_t>(size) - OS_DB_STATUS_SIZE;
    orve::cs_set(template_, reinterpret_cast<const char *>(value) + OS_DB_STATUS_SIZE, n);
    // Callers that treat the value as a record read the status word after the text too.
    if (*status_bits != 0 && n + OS_DB_STATUS_SIZE <= C)
        std::memcpy(template_->body + n, value, OS_DB_STATUS_SIZE);
}

// Exact lookup of one key; true with the value in `value` (at most `capacity` bytes).
bool lookup(DB *db, db_key *k, unsigned char *value, uint32_t capacity, uint32_t *size) {
    DBT key = dbt_of(k->buf, k->size());
    DBT data = user_buffer(value, capacity);
    if (checked(db->get(db, nullptr, &key, &data, 0)) != 0) return false;
    *size = data.size;
    return true;
}

bool has_prefix(const DBT &key, const char *prefix, uint32_t n) {
    return key.size >= n && std::memcmp(key.data, prefix, n) == 0;
}

walk_slot *current_slot() {
    if (!mcurs_key_created) return nullptr;
    return static_cast<walk_slot *>(pthread_getspecific(mcurs_key));
}

void set_slot(walk_slot *slot) {
    if (mcurs_key_created) pthread_setspecific(mcurs_key, slot);
}

// One step of a root walk; keys in order, so the first key without the prefix ends it.
template <int C>
int root_step(walk_slot *slot, bool first, const db_key &prefix, vstring *inputdomain,
              orve_counted_string<C> *template_, os_status_bits *status_bits) {
    char keybuf[KEY_BUF];
    unsigned char value[OS_DB_STATUS_SIZE + C];
    DBT key = user_buffer(keybuf, sizeof keybuf);
    DBT data = user_buffer(value, sizeof value);
    int rc;
    if (first) {
        std::memcpy(keybuf, prefix.buf, prefix.text_len);
        key.size = prefix.text_len;
        rc = checked(slot->cursor->get(slot->cursor, &key, &data, DB_SET_RANGE));
    } else {
        rc = checked(slot->cursor->get(slot->cursor, &key, &data, DB_NEXT));
    }
    if (rc != 0 || !has_prefix(key, prefix.buf, prefix.text_len)) {
        set_slot(nullptr);
        discard_slot(slot, true);
        return 0;
    }
    deliver_value(value, data.size, template_, status_bits);
    const uint32_t text = key.size >= OS_DB_COUNTER_DIGITS ? key.size - OS_DB_COUNTER_DIGITS : 0;
    orve::cs_set(inputdomain, keybuf, static_cast<int32_t>(text));
    return 1;
}

template <int C>
int search_common(int32_t database, vstring *inputdomain, orve_counted_string<C> *template_,
                  os_status_bits *status_bits, int32_t next, char *context) {
    if (!valid_id(database)) return -2;
    if (!ensure_environment()) return -2;
    orve::mutex_guard g(&OS_DATABASE_MUTEXES[database]);
    open_for_search(database);
    switch (OS_DATABASE_STATUS[database]) {
    case os_database_notexist:
        return -1;
    case os_database_openerror:
    case os_database_closed:
        return -2;
    default:
        break;
    }
    DB *db = OS_DATABASE_FILES[database];
    const bool keep = keeps_case(database);
    unsigned char value[OS_DB_STATUS_SIZE + C];
    uint32_t size = 0;
    db_key k;
    switch (next) {
    case search_first:
    case search_next: {
        if (next == search_first)
            std::memcpy(context, FIRST_COUNTER, OS_DB_COUNTER_DIGITS);
        else
            os_increment(context, OS_DB_COUNTER_DIGITS);
        build_key(&k, inputdomain, context, keep);
        bool found = lookup(db, &k, value, sizeof value, &size);
        if (!found && next == search_first && database == alias_database &&
            os_environment.alias_case == 2) {
            fold_key(&k);
            found = lookup(db, &k, value, sizeof value, &size);
        }
        if (!found) return 0;
        deliver_value(value, size, template_, status_bits);
        // Password records are not left behind on the stack.
        if (database == password_database) explicit_bzero(value, sizeof value);
        return 1;
    }
    case search_first_root: {
        build_key(&k, inputdomain, FIRST_COUNTER, keep);
        walk_slot *old = current_slot();
        if (old != nullptr) {
            // A walk abandoned on this thread: its cursor is closed unless its handle was
            // closed (and the cursor with it) since.
            const bool live = database_generation[old->database].load() == old->generation;
            set_slot(nullptr);
            discard_slot(old, live);
        }
        DBC *cursor = nullptr;
        if (checked(db->cursor(db, nullptr, &cursor, 0)) != 0) return 0;
        auto *slot = new walk_slot{cursor, database, database_generation[database].load()};
        set_slot(slot);
        return root_step(slot, true, k, inputdomain, template_, status_bits);
    }
    case search_next_root: {
        walk_slot *slot = current_slot();
        if (slot == nullptr || slot->database != database) return 0;
        if (database_generation[database].load() != slot->generation) {
            // The handle was closed under the walk, and its cursor with it.
            set_slot(nullptr);
            discard_slot(slot, false);
            return 0;
        }
        build_key(&k, inputdomain, FIRST_COUNTER, keep);
        return root_step(slot, false, k, inputdomain, template_, status_bits);
    }
    default:
        return 0;
    }
}

// Stores a new record under text + counter, trying the following counters in the directory
// database. 1 stored, -2 key exists, -3 store failed.
int put_new(int32_t database, DB *db, db_key *k, DBT *data) {
    char *counter = k->buf + k->text_len;
    for (;;) {
        DBT key = dbt_of(k->buf, k->size());
        const int rc = checked(db->put(db, nullptr, &key, data, DB_NOOVERWRITE));
        if (rc == 0) return 1;
        if (rc != DB_KEYEXIST) return -3;
        if (database != directory_database) return -2;
        os_increment(counter, OS_DB_COUNTER_DIGITS);
        // Every counter value is taken: the carry wrapped round to the first one.
        if (std::memcmp(counter, FIRST_COUNTER, OS_DB_COUNTER_DIGITS) == 0) return -3;
    }
}

template <int C>
int make_common(int32_t database, vstring *entry_name, const orve_counted_string<C> *entry_value,
                bool create, int replace, bool setbits, os_status_bits bits) {
    if (!valid_id(database)) return -1;
    if (!ensure_environment()) return -1;
    orve::mutex_guard g(&OS_DATABASE_MUTEXES[database]);
    open_for_write(database, create, DB_FILE_MODE, os_database_notexist);
    if (OS_DATABASE_STATUS[database] != os_database_openedwrite) return -1;
    DB *db = OS_DATABASE_FILES[database];
    db_key k;
    build_key(&k, entry_name, FIRST_COUNTER, keeps_case(database));
    unsigned char value[OS_DB_STATUS_SIZE + C];
    put_be32(value, setbits ? bits : 0);
    const int32_t n = entry_value ? orve::cs_len(entry_value) : 0;
    if (n > 0) std::memcpy(value + OS_DB_STATUS_SIZE, entry_value->body, static_cast<size_t>(n));
    DBT data = dbt_of(value, static_cast<uint32_t>(n + OS_DB_STATUS_SIZE));
    int rc;
    if (replace & 1) {
        DBT key = dbt_of(k.buf, k.size());
        rc = checked(db->put(db, nullptr, &key, &data, 0)) == 0 ? 1 : -3;
    } else {
        rc = put_new(database, db, &k, &data);
    }
    if (database == password_database) explicit_bzero(value, sizeof value);
    return synced(db, rc, -3);
}

} // namespace

namespace orve {
os_database_states database_state(int32_t database) {
    if (!valid_id(database)) return os_database_closed;
    return OS_DATABASE_STATUS[database];
}
} // namespace orve

int os_search_database(int32_t database, vstring *inputdomain, vstring *template_,
                       os_status_bits *status_bits, int32_t next, os_search_context context) {
    return orve::guarded(-2, [&] {
        return search_common(database, inputdomain, template_, status_bits, next, context);
    });
}

int os_bigsearch_database(int32_t database, vstring *inputdomain, bigvstring *template_,
                          os_status_bits *status_bits, int32_t next, os_search_context context) {
    return orve::guarded(-2, [&] {
        return search_common(database, inputdomain, template_, status_bits, next, context);
    });
}

int os_make_database_entry(int32_t database, vstring *entry_name, vstring *entry_value, bool create,
                           int replace, bool setbits, os_status_bits bits) {
    return orve::guarded(-3, [&] {
        return make_common(database, entry_name, entry_value, create, replace, setbits, bits);
    });
}

int os_bigmake_database_entry(int32_t database, vstring *entry_name, bigvstring *entry_value,
                              bool create, int replace, bool setbits, os_status_bits bits) {
    return orve::guarded(-3, [&] {
        return make_common(database, entry_name, entry_value, create, replace, setbits, bits);
    });
}

int os_delete_database_entry(int32_t database, vstring *entry_name) {
    return orve::guarded(-2, [&] {
        if (!valid_id(database)) return -2;
        if (!ensure_environment()) return -2;
        orve::mutex_guard g(&OS_DATABASE_MUTEXES[database]);
        open_for_write(database, false, DB_FILE_MODE, os_database_notexist);
        if (OS_DATABASE_STATUS[database] == os_database_notexist) return -1;
        if (OS_DATABASE_STATUS[database] != os_database_openedwrite) return -2;
        DB *db = OS_DATABASE_FILES[database];
        db_key k;
        build_key(&k, entry_name, FIRST_COUNTER, keeps_case(database));
        DBT key = dbt_of(k.buf, k.size());
        return synced(db, checked(db->del(db, nullptr, &key, 0)) == 0 ? 1 : -2, -2);
    });
}

int os_database_increment_atomic(int32_t database, int create, vstring *entry, int offset,
                                 int *result) {
    return orve::guarded(-2, [&] {
        if (!valid_id(database)) return -2;
        if (!ensure_environment()) return -2;
        orve::mutex_guard g(&OS_DATABASE_MUTEXES[database]);
        open_for_write(database, create != 0, DB_COUNTER_FILE_MODE, os_database_openerror);
        switch (OS_DATABASE_STATUS[database]) {
        case os_database_openerror:
        case os_database_closed:
            return -2;
        case os_database_notexist:
            return -3;
        case os_database_opened:
            return -4;
        default:
            break;
        }
        DB *db = OS_DATABASE_FILES[database];
        db_key k;
        build_key(&k, entry, FIRST_COUNTER, true);
        if (os_environment.debug)
            os_write_message("Probe of regular database # %d for \"%.*s\"", database,
                             static_cast<int>(k.text_len), k.buf);
        if (!keeps_case(database)) fold_key(&k);
        if (os_database_atomic_lock(db) != 1) return -5;

        // The counter of this key: the first record in key order under the text and an
        // 8-character counter. A longer key that merely begins with the text is another
        // counter and is left alone.
        char foundkey[KEY_BUF];
        uint32_t foundsize = 0;
        bool found = false;
        int32_t stored = 0;
        bool stored_is_counter = false;
        DBC *cursor = nullptr;
        if (checked(db->cursor(db, nullptr, &cursor, 0)) == 0) {
            DBT key = user_buffer(foundkey, sizeof foundkey);
            unsigned char value[OS_DB_STATUS_SIZE + OS_DB_BIGVALUE_MAX];
            DBT data = user_buffer(value, sizeof value);
            std::memcpy(foundkey, k.buf, k.text_len);
            key.size = k.text_len;
            int rc = checked(cursor->get(cursor, &key, &data, DB_SET_RANGE));
            while (rc == 0 && has_prefix(key, k.buf, k.text_len)) {
                if (key.size == k.size()) {
                    found = true;
                    foundsize = key.size;
                    if (data.size == COUNTER_VALUE_SIZE) {
                        stored = static_cast<int32_t>(get_be32(value + OS_DB_STATUS_SIZE));
                        stored_is_counter = true;
                    }
                    break;
                }
                rc = checked(cursor->get(cursor, &key, &data, DB_NEXT));
            }
            cursor->close(cursor);
        }
        int64_t wanted = offset;
        if (stored_is_counter) wanted += stored;
        if (wanted < 0) wanted = 0;
        if (wanted > INT32_MAX) wanted = INT32_MAX;
        const int32_t fresh = static_cast<int32_t>(wanted);
        *result = fresh;
        int status = 1;
        if (offset != 0) {
            unsigned char value[COUNTER_VALUE_SIZE];
            put_be32(value, 0);
            put_be32(value + OS_DB_STATUS_SIZE, static_cast<uint32_t>(fresh));
            DBT data = dbt_of(value, COUNTER_VALUE_SIZE);
            int put_status;
            if (found) {
                DBT key = dbt_of(foundkey, foundsize);
                put_status = checked(db->put(db, nullptr, &key, &data, 0)) == 0 ? 1 : -3;
            } else {
                put_status = put_new(database, db, &k, &data);
            }
            put_status = synced(db, put_status, -3);
            if (put_status != 1) {
                *result -= offset;
                status = -1;
            }
        }
        os_database_atomic_unlock(db);
        return status;
    });
}

void os_close_database(int32_t database) {
    orve::guarded_void([&] {
        if (!valid_id(database)) return;
        orve::mutex_guard g(&OS_DATABASE_MUTEXES[database]);
        close_slot(database);
    });
}

int os_use_drovebox_case() {
    drovebox_case_switch.store(true);
    if (os_environment.debug) os_write_message("drovebox case turned on");
    return 0;
}

int os_open_database(os_database_file *db_file_, vstring *db_filename, int read_only, int newdb) {
    return orve::guarded(-1, [&] {
        *db_file_ = nullptr;
        if (!ensure_environment()) return -1;
        vstring resolved;
        os_init_startup();
        resolve(&resolved, db_filename, false, false);
        if (os_environment.debug)
            os_write_message("os_open_database : database filename to open : %v", &resolved);
        // Never cut: a name without room for the suffix is not the caller's file.
        if (resolved.length < 1 || resolved.length > DB_NAME_MAX) return -1;
        char path[DB_PATH_BUF];
        std::memcpy(path, resolved.body, static_cast<size_t>(resolved.length));
        std::memcpy(path + resolved.length, DB_SUFFIX, DB_SUFFIX_LEN + 1);
        DB *db;
        if (read_only) {
            db = open_handle(path, DB_RDONLY | DB_THREAD, 0);
        } else {
            os_enable_privileges(0);
            db = newdb ? open_handle(path, DB_CREATE | DB_THREAD, DB_CREATE_MODE)
                       : open_handle(path, DB_THREAD, 0);
            int fd = -1;
            if (db != nullptr && db->fd(db, &fd) == 0 && fd >= 0 && fchmod(fd, DB_FILE_MODE) != 0) {
                // The database works; its mode stays as it was.
            }
            os_disable_privileges();
        }
        if (db == nullptr) return -1;
        *db_file_ = db;
        return 0;
    });
}

void os_closes_database(os_database_file *db_file_) {
    orve::guarded_void([&] {
        if (db_file_ != nullptr && *db_file_ != nullptr) (*db_file_)->close(*db_file_, 0);
    });
}

void os_misc_db_appexit() {
    orve::guarded_void([] {
        pthread_mutex_lock(&misc_env_control);
        if (misc_env_initted.load() == 1) {
            for (int32_t id = 0; id < OS_DATABASE_COUNT; ++id) {
                orve::mutex_guard g(&OS_DATABASE_MUTEXES[id]);
                close_slot(id);
            }
            // This thread's abandoned walk: its cursor went with its handle.
            walk_slot *slot = current_slot();
            set_slot(nullptr);
            discard_slot(slot, false);
            misc_dbenv->close(misc_dbenv, 0);
            misc_dbenv = nullptr;
            misc_env_initted.store(0);
        }
        pthread_mutex_unlock(&misc_env_control);
    });
}
