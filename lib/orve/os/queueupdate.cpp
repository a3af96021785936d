/* queueupdate.cpp - queue cache updates through the job controller, and one entry as text.
 *
 * Functions: os_mm_put_outbound (a new file), os_qu_change_outbound (a file renamed after a
 * try, due again later), os_qu_delete_outbound (a file gone), os_display_queue_cache_database.
 *
 * Only queue_cache_mode 2 reaches the job controller; in mode 1 the directory is the cache and
 * in any other mode there is none, so the updates end after their trace line. Results of the
 * job controller are only traced: the queue file on disk is what counts.
 */
#include "os/queuecache.h"

#include "core/vstring.h"
#include "os/jbcseam.h"
#include "os/os_mutexes.h"
#include "os/osmsg.h"
#include "os/ostime.h"
#include "os/trace.h"

#include <orve/qova_err.h>

#include <cstring>

namespace {

constexpr int32_t jbc_mode = 2;
// Longest after-time text handed to the job controller.
constexpr int after_text_max = 40;

bool debug_on() {
    return os_environment.debug != 0;
}

// A queue date-time text as seconds; 0 when it does not convert.
os_system_time text_time(const os_deliver_start_time_type *text) {
    if (text == nullptr) return 0;
    char buf[OS_QC_TIMESTR_LEN + 1];
    std::memcpy(buf, *text, OS_QC_TIMESTR_LEN);
    buf[OS_QC_TIMESTR_LEN] = '\0';
    os_system_time t = 0;
    return os_timestr_to_time(buf, &t) == 0 ? t : 0;
}

// A blank-padded field as a NUL-terminated text, trailing blanks kept.
const char *field_text(char *buf, const char *field, int size) {
    std::memcpy(buf, field, static_cast<size_t>(size));
    buf[size] = '\0';
    return buf;
}

} // namespace

void os_mm_put_outbound(const char *channel, vstring *filename, int subdir, vstring *username,
                        vstring *recipient_system, int recipient_count, int priority,
                        const os_deliver_start_time_type *expiry,
                        const os_deliver_start_time_type *deferred, void *file_id,
                        const message_information *message_info, vstring *aftertime, void *spare) {
    (void)channel; // channel and subdirectory travel inside the path
    (void)subdir;
    (void)file_id;
    (void)spare;
    if (debug_on()) debug_write_line("Adding queue cache entry.\n");
    if (os_environment.queue_cache_mode != jbc_mode || filename == nullptr) return;

    const os_system_time expiry_time = text_time(expiry);
    const os_system_time deferred_time = text_time(deferred);
    char after[after_text_max + 1];
    const char *after_text = nullptr;
    if (aftertime != nullptr && aftertime->length > 0) {
        int n = orve::cs_len(aftertime);
        if (n > after_text_max) n = after_text_max;
        std::memcpy(after, aftertime->body, static_cast<size_t>(n));
        after[n] = '\0';
        after_text = after;
    }
    const char *sys = " ";
    int syslen = 1;
    if (recipient_system != nullptr && recipient_system->length > 0) {
        sys = recipient_system->body;
        syslen = orve::cs_len(recipient_system);
    }
    const char *user = username != nullptr ? username->body : nullptr;
    const int userlen = username != nullptr ? orve::cs_len(username) : 0;
    const int bytes = message_info != nullptr ? message_info->bc : 0;
    int st = os_jbc_add(filename->body, orve::cs_len(filename), sys, syslen, recipient_count, user,
                        userlen, priority, bytes, deferred_time, expiry_time, after_text);
    if (st != ORVE__OK && debug_on()) debug_write_line("Put of cache entry failed.\n");
}

void os_qu_change_outbound(void *cache_context, vstring *old_filename, vstring *new_filename,
                           int new_recipient_count, int new_priority, int backoff, void *spare) {
    (void)cache_context;
    (void)spare;
    if (debug_on()) debug_write_line("Changing queue cache entry.\n");
    if (os_environment.queue_cache_mode != jbc_mode) return;
    if (old_filename == nullptr || new_filename == nullptr) return;
    os_system_time now = 0;
    os_current_time(&now);
    const os_system_time due = now + static_cast<os_system_time>(backoff);
    os_jbc_reschedule(old_filename, new_filename, new_recipient_count, new_priority, due);
}

void os_qu_delete_outbound(vstring *filename) {
    const bool debug = debug_on();
    if (debug) debug_write_line("Deleting queue cache entry.\n");
    orve::mutex_guard guard(&os_queue_cache_mm_mutex);
    if (os_environment.queue_cache_mode != jbc_mode || filename == nullptr) return;
    const int n = orve::cs_len(filename);
    if (debug) debug_write_line("deleting file=%.*s\n", n, filename->body);
    int st = os_jbc_delete(filename->body, n);
    if (debug) {
        debug_write_line("Status after delete = %d\n", st);
        if (st != ORVE__OK) debug_write_line("Cannot find matching record.\n");
    }
}

void os_display_queue_cache_database(const os_queue_cache_record *r) {
    if (r == nullptr) return;
    char chan[OS_QC_CHANNEL_LEN + 1], file[OS_QC_FILENAME_LEN + 1];
    char sys[OS_QC_SYSTEM_LEN + 1], user[OS_QC_USERNAME_LEN + 1];
    os_deliver_start_time_type t;
    char ts[OS_QC_TIMESTR_LEN + 1];
    // A time as its 23-character text; empty when zero and `empty_when_zero`.
    auto time_text = [&](os_system_time v, bool empty_when_zero) -> const char * {
        if (empty_when_zero && v == 0) return "";
        os_deliver_start_timestr(&t, &v);
        std::memcpy(ts, t, OS_QC_TIMESTR_LEN);
        ts[OS_QC_TIMESTR_LEN] = '\0';
        return ts;
    };
    os_write_message("  recipient count  : %d", r->recipient_count);
    os_write_message("  subdir           : %d", r->subdir);
    os_write_message("  channel          : %s", field_text(chan, r->channel, OS_QC_CHANNEL_LEN));
    os_write_message("  filename         : %s", field_text(file, r->filename, OS_QC_FILENAME_LEN));
    os_write_message("  recipient system : %s",
                     field_text(sys, r->recipient_system, OS_QC_SYSTEM_LEN));
    os_write_message("  username         : %s", field_text(user, r->username, OS_QC_USERNAME_LEN));
    os_write_message("  creation         : %s", time_text(r->creation, false));
    os_write_message("  expiry           : %s", time_text(r->expiry, true));
    os_write_message("  deferred         : %s", time_text(r->deferred, true));
    os_write_message("  last_try         : %s", time_text(r->last_try, false));
    os_write_message("  priority         : %d", static_cast<int>(r->priority));
    os_write_message("  message size     : %d", r->message_info.bc);
}
