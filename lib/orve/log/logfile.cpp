/* logfile.cpp - the two log files (open, close, hourly reopen), the privileged open and close
 * routines, the log settings and their control calls, and the module's clock.
 *
 * Functions: see logfile.h. log_open_log and log_close_log_files return true on success;
 * log_priv_open_log / log_priv_close_log return the routine's status, 0 without a routine.
 * Limits: file names resolve to at most 256 characters (os_open_text refuses longer ones).
 * Traps: every setting here is written by the start-up before any record and only read
 * afterwards; log_file and log_open change only under log_mutex.
 */
#include "log/logfile.h"

#include <orve/os_environment.h>

#include "config/master.h"
#include "config/startup_texts.h"
#include "core/fatal.h"
#include "core/vstring.h"
#include "log/logentry.h"
#include "os/bsfile.h"
#include "os/filemap.h"
#include "os/os_mutexes.h"
#include "os/osmsg.h"
#include "os/privileges.h"
#include "os/tailor.h"
#include "os/trace.h"

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <sys/time.h>

FILE *log_file[LOG_FILE_COUNT] = {nullptr, nullptr};
time_t log_open[LOG_FILE_COUNT] = {0, 0};
int32_t log_deq = 1000;
int32_t log_alq = 2000;
bool log_sndopr = false;
int32_t log_sndopr_priority = 0;
bool log_node = false, log_process = false, log_filename = false, log_notary = false,
     log_message_id = false, log_envelope_id = false, log_username = false,
     log_sensitivity = false, log_priority = false, log_filter = false;
int32_t log_intermediate = 0;
int32_t log_connection = 0;
int32_t log_sizes[LOG_BIN_COUNT] = {0, 0, 0, 0, 0};
int32_t log_delays[LOG_BIN_COUNT] = {0, 0, 0, 0, 0};
int32_t log_connections_separately = 0;
int32_t log_messages_syslog = 0;
int32_t log_connections_syslog = 0;
int32_t log_frustration_limit = 100;
bool log_debug = false;
int32_t log_sequence = 0;
const char log_months[13][4] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun", "Jul",
                                "Aug", "Sep", "Oct", "Nov", "Dec", "???"};
bool zqlog_enable = false;
bool zqlog_init = false;
OS_MUTEX log_mutex;
OS_MUTEX log_sequence_mutex;
OS_MUTEX log_header_option_mutex;

namespace {

constexpr int USEC_PER_HUNDREDTH = 10000;
constexpr char BEL = '\007';

time_t system_clock(int *hundredths) {
    struct timeval now;
    if (gettimeofday(&now, nullptr) != 0) {
        if (hundredths != nullptr) *hundredths = 0;
        return static_cast<time_t>(-1);
    }
    if (hundredths != nullptr) *hundredths = static_cast<int>(now.tv_usec / USEC_PER_HUNDREDTH);
    return now.tv_sec;
}

log_clock_routine clock_routine = system_clock;

// Whether the process has said that a log file could not be opened, and that its name is not
// in the tailor file (once per file each).
std::atomic<bool> open_failure_reported[LOG_FILE_COUNT] = {false, false};
std::atomic<bool> unnamed_reported[LOG_FILE_COUNT] = {false, false};

const char *log_kind(int which) { return which == LOG_MESSAGE_FILE ? "message log" : "connection log"; }

// The first failed open of a log file in the process goes to the system log, to standard
// error and into the process's failure text (which QOVAgetErrorText gives without a message
// handle): the call in progress goes on and succeeds, and every record of that file is lost
// until an open succeeds, which nothing else would show.
void report_open_failure(int which, const vstring &file, const vstring &reason) {
    if (open_failure_reported[which].exchange(true)) return;
    mm_note("cannot open the " + std::string(log_kind(which)) + " " + orve::vtext(file) + ": " +
            orve::vtext(reason) + "; its records are lost");
}

// A log file that neither the tailor file nor the environment names is the name itself, a
// file in the working directory of each program: said once a process, the same three ways.
void report_unnamed(int which, const vstring &file) {
    if (unnamed_reported[which].exchange(true)) return;
    mm_note(mm_tailor_lacks(LOG_FILE_NAMES[which]) + ": the " + log_kind(which) + " is written to " +
            orve::vtext(file) + " in the working directory " + mm_working_directory());
}

// A privileged routine: not looked up yet, looked up and missing, or known.
enum class lookup_state { unset, unavailable, known };
struct priv_routine {
    lookup_state state = lookup_state::unset;
    log_priv_routine routine = nullptr;
};
priv_routine priv_open, priv_close;

int32_t call_priv(priv_routine *r, const char *symbol, FILE **fptr) {
    if (r->state == lookup_state::unset) {
        vstring image, name;
        orve::cs_sets(&image, LOG_PRIV_IMAGE);
        orve::cs_sets(&name, symbol);
        void *address = nullptr;
        int stat = 0;
        if (os_find_image_symbol_v(&image, &name, &address, &stat) == 1 && address != nullptr) {
            r->routine = reinterpret_cast<log_priv_routine>(address);
            r->state = lookup_state::known;
        } else {
            r->state = lookup_state::unavailable;
        }
    }
    return r->state == lookup_state::known ? r->routine(fptr) : 0;
}

bool odd(int32_t status) { return (status & 1) != 0; }

} // namespace

time_t log_now(int *hundredths) { return clock_routine(hundredths); }

log_clock_routine log_set_clock(log_clock_routine routine) {
    log_clock_routine old = clock_routine;
    clock_routine = routine != nullptr ? routine : system_clock;
    return old;
}

void log_priv_reset() { priv_open = priv_close = priv_routine{}; }

int32_t log_priv_open_log(FILE **fptr) { return call_priv(&priv_open, LOG_PRIV_OPEN_NAME, fptr); }

int32_t log_priv_close_log(FILE **fptr) {
    return call_priv(&priv_close, LOG_PRIV_CLOSE_NAME, fptr);
}

bool log_open_log(int which) {
    if (which < 0 || which >= LOG_FILE_COUNT) return false;
    const bool by_routine =
        os_environment.protect_on != 0 && odd(log_priv_open_log(&log_file[which]));
    if (!by_routine) {
        log_file[which] = nullptr;
        vstring name, file;
        orve::cs_sets(&name, LOG_FILE_NAMES[which]);
        file.length = 0;
        // The environment names the file only for a process that has not taken on the MTA's
        // identity (nor runs set-id).
        bool named = os_environment.privileges_initialized == 0 && os_environment_trusted() &&
                     os_get_env(&name, &file) == 1 && file.length > 0;
        if (!named && os_get_tailor(&name, &file) != 1) report_unnamed(which, file);
        os_enable_privileges(0);
        int err = 0;
        const int rc = os_open_text(&log_file[which], &file, &err, true);
        os_disable_privileges();
        if (rc != 0) {
            log_file[which] = nullptr;
            vstring text;
            text.length = 0;
            caterrormessage(&text, err, false);
            report_open_failure(which, file, text);
            if (log_sndopr) {
                vstring notice;
                orve::cs_sets(&notice, LOG_OPENFAIL_TEXT);
                catvstring(&notice, &text);
                os_sndopr(&notice, log_sndopr_priority);
            }
            if (log_debug) {
                debug_write_line("%cUnable to open log file: %.*s\n", BEL,
                                 static_cast<int>(text.length), text.body);
                debug_write_line("%cNot logging.\n", BEL);
            }
            return false;
        }
    }
    log_open[which] = log_now(nullptr) + LOG_REOPEN_SECONDS;
    return true;
}

bool log_close_log_files() {
    orve::mutex_guard hold(&log_mutex);
    bool ok = true;
    for (int i = 0; i < LOG_FILE_COUNT; i++) {
        if (log_open[i] == 0) continue;
        const bool by_routine =
            os_environment.protect_on != 0 && odd(log_priv_close_log(&log_file[i]));
        if (!by_routine) {
            os_enable_privileges(0);
            int err = 0;
            const int rc = os_close_text(&log_file[i], &err);
            log_file[i] = nullptr;
            os_disable_privileges();
            if (rc != 0) {
                ok = false;
                if (log_debug) debug_write_line("%cError closing logfile!\n", BEL);
            }
        }
        log_open[i] = 0;
    }
    return ok;
}

void log_close_if_stale(int which) {
    if (log_open[which] != 0) log_close_if_stale_at(which, log_now(nullptr));
}

void log_close_if_stale_at(int which, time_t now) {
    const time_t deadline = log_open[which];
    if (deadline != 0 && deadline < now) log_close_log_files();
}

void log_format_control(int32_t format, int32_t deq, int32_t alq, bool sndopr, bool node,
                        bool process, bool filename, int32_t intermediate, bool notary,
                        bool message_id, bool envelope_id, bool username, int32_t connection,
                        bool sensitivity, bool priority, bool filter, const int32_t *sizes,
                        const int32_t *delays, bool separate_connection_log,
                        int32_t messages_syslog, int32_t connections_syslog,
                        int32_t sndopr_priority, int32_t frustration_limit) {
    log_format = format < log_format_nonnull    ? log_format_original
                 : format >= log_format_counted ? log_format_counted
                                                : log_format_nonnull;
    log_deq = deq;
    log_alq = alq;
    log_sndopr = sndopr;
    log_node = node;
    log_process = process;
    log_filename = filename;
    log_intermediate = intermediate;
    log_notary = notary;
    log_message_id = message_id;
    log_envelope_id = envelope_id;
    log_username = username;
    log_connection = connection;
    log_sensitivity = sensitivity;
    log_priority = priority;
    log_filter = filter;
    for (int i = 0; i < LOG_BIN_COUNT; i++) {
        log_sizes[i] = sizes != nullptr ? sizes[i] : 0;
        log_delays[i] = delays != nullptr ? delays[i] : 0;
    }
    log_connections_separately = separate_connection_log ? LOG_CONNECTION_FILE : LOG_MESSAGE_FILE;
    log_messages_syslog = messages_syslog;
    log_connections_syslog = connections_syslog;
    log_sndopr_priority = sndopr_priority;
    log_frustration_limit = frustration_limit;
}

void log_local_control(const vstring *local_host) { copyvstring(&log_local_host, local_host); }

void log_debug_control_real(int32_t debug) { log_debug = debug != 0; }
