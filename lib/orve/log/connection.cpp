/* connection.cpp - connection log records and the association table (see connection.h).
 *
 * Traps: the association table is touched only while the channel section is usable (a
 * process that gave up on the channel section stops listing associations too). The
 * information record of a deleted name is not cleared; it is rewritten when its entry is
 * used again.
 */
#include "log/connection.h"

#include "core/numbers.h"
#include "core/symtab.h"
#include "core/vstring.h"
#include "log/logfile.h"
#include "log/records.h"
#include "log/sections.h"
#include "os/bsfile.h"
#include "os/os_mutexes.h"
#include "os/osmsg.h"
#include "os/progutil.h"
#include "os/trace.h"
#include "os/users.h"

#include <cctype>
#include <cstdlib>
#include <cstring>

namespace {

// Writes the log record of a connection event and keeps the channel counters and the association
// table up to date with it. log_connection_info runs the path under log_mutex: build_prefix fills
// the caller's time stamp, build_line appends the fields, the line goes to the file and the system
// log, and rule_of then picks the bookkeeping step. Opening and closing change the node's counters
// first and the association table second, holding one of those two locks at a time. A lock that
// cannot be taken makes the process give up that section, but does not change the result of the
// call.
enum class rule { none, open, close, close_failed, refusal };

// Folds the letter first, so 'x' and 'X' both give close_failed, while 'U' falls through to none.
// The cast matters because toupper is undefined for a negative char value.
rule rule_of(char action) {
    switch (std::toupper(static_cast<unsigned char>(action))) {
    case 'O': return rule::open;
    case 'C': return rule::close;
    case 'X': return rule::close_failed;
    case 'Y': return rule::refusal;
    default: return rule::none;
    }
}

// Treats a null text as an empty one, which is what lets callers leave out optional texts.
int32_t vlen(const vstring *v) { return v != nullptr ? orve::cs_len(v) : 0; }

// A counted field: the text, or "<length>:" and the text in the counted format.
void put_field(hugevstring *line, const vstring *v) {
    // The count is taken before cleaning. In the counted format "tcp" becomes "3:tcp", and an
    // empty or null text still writes "0:", so a reader can tell that the field is there.
    const int32_t n = vlen(v);
    if (log_format == log_format_counted) {
        char buf[16];
        const int k = std::snprintf(buf, sizeof buf, "%d:", n);
        orve::cs_append(line, buf, k);
    }
    if (n > 0) log_clean_field(v->body, n, line);
}

void build_line(hugevstring *line, char action, const char *chan, bool outbound,
                const vstring *transportinfo, const vstring *applicationinfo,
                const vstring *message_id, const vstring *username, const vstring *diag) {
    // A name shorter than the padded 32 characters ends at its NUL; trailing blanks go.
    int32_t n = static_cast<int32_t>(strnlen(chan, LOG_CHANNEL_KEY));
    while (n > 0 && chan[n - 1] == ' ') n--;
    log_clean_field(chan, n, line);
    // Starts at the trimmed length: with a minimum of 12, a 9-character name gets 3 blanks and a
    // name of 12 or more gets none.
    for (int32_t i = n; i < LOG_CHANNEL_FIELD_MIN; i++) orve::cs_catchar(line, ' ');
    orve::cs_catchar(line, ' ');
    orve::cs_catchar(line, outbound ? '-' : '+');
    for (int32_t i = 0; i < LOG_DIRECTION_PAD; i++) orve::cs_catchar(line, ' ');
    orve::cs_catchar(line, static_cast<char>(std::toupper(static_cast<unsigned char>(action))));
    orve::cs_catchar(line, ' ');
    put_field(line, transportinfo);
    orve::cs_catchar(line, ' ');
    put_field(line, applicationinfo);
    // Unlike the two texts above, these are left out together with their separating blank when
    // empty, so their position in the record is not fixed: a lone diagnostic stands right after
    // the application text.
    for (const vstring *v : {message_id, username, diag}) {
        if (vlen(v) == 0) continue;
        orve::cs_catchar(line, ' ');
        put_field(line, v);
    }
}

// Joins text, name and a decimal status, as in "... association entry abc (status 1)". The text
// has to end in a blank, since nothing is put between it and the name.
void notice(const char *text, const vstring *name, int32_t status) {
    if (!log_sndopr) return;
    vstring msg{};
    catvstrings(&msg, text);
    if (name != nullptr) catvstring(&msg, name);
    catvstrings(&msg, " (status ");
    catinteger(&msg, status, 10, 0);
    catvstrings(&msg, ")");
    os_sndopr(&msg, log_sndopr_priority);
}

// Clamps the length to 0..LOG_ASSOC_TEXT_MAX before copying; of a 60-character text the first 40
// are kept.
void set_short(shortvstring *dst, const char *text, int32_t n) {
    if (n > LOG_ASSOC_TEXT_MAX) n = LOG_ASSOC_TEXT_MAX;
    if (n < 0) n = 0;
    orve::cs_set(dst, text, n);
}

// Changes the association counters of a node under its lock; false when the lock was not
// taken.
template <class F> bool with_node(int32_t node, F &&change) {
    // The caller must have checked that node is above 0, as it is used as an index here. The
    // change runs with the lock held, so it should stay short; on false it has not run at all, and
    // giving up the section is left to the caller.
    log_channel_node &n = log_channel_tree(log_channel_data)[node];
    if (!log_semaphore_take(&n.lock)) return false;
    change(n.astats);
    log_semaphore_release(&n.lock);
    return true;
}

void trace_lock(const char *fmt, const os_semaphore_type *word) {
    if (log_debug) debug_write_line(fmt, log_trace_address(word));
}

// Counts the opening on the node, then lists the transport text in the association table. A node
// of 0 or less skips the counting but not the listing.
void open_association(int32_t node, bool outbound, const vstring *transportinfo,
                      const vstring *applicationinfo, const vstring *time_stamp) {
    if (node > 0 && !with_node(node, [&](log_channel_astats &a) {
            if (outbound) {
                // The accumulated counter only grows here; the current one is lowered again by
                // close_association, so the two calls must agree on the direction.
                log_counter_add(a.accumoutboundassocs, 1);
                log_counter_add(a.currentoutboundassocs, 1);
            } else {
                log_counter_add(a.accuminboundassocs, 1);
                log_counter_add(a.currentinboundassocs, 1);
            }
        }))
        log_channel_give_up();
    if (!log_association_data_usable()) return;
    log_association_data_record *d = log_association_data;
    if (!log_semaphore_take(&d->misc.lock)) {
        log_association_give_up();
        return;
    }
    vstring name{};
    // The transport text is the key of the entry, and a null one becomes an empty name.
    // close_association builds its key the same way, so a closing must pass the same text as the
    // opening.
    orve::cs_set(&name, transportinfo != nullptr ? transportinfo->body : "", vlen(transportinfo));
    sy_tableindex at = 1;
    const sy_error e = sy_find(&name, d->name, LOG_ASSOCIATION_ENTRIES, sy_newsym, &at,
                               LOG_ASSOCIATION_ENTRIES);
    // The position comes back 1-based, so position 1 uses info[0]. The range test guards the index
    // into the shared table even after a successful insertion.
    if (e == sy_success && at >= 1 && at <= static_cast<sy_tableindex>(LOG_ASSOCIATION_ENTRIES)) {
        log_association_info &info = d->info[at - 1];
        // The record is filled before the lock that covered the insertion is released; otherwise
        // another process taking the lock could find the new name beside the details of the slot's
        // former user.
        info.channel = node;
        set_short(&info.tstamp, time_stamp->body, orve::cs_len(time_stamp));
        set_short(&info.ainfo, applicationinfo != nullptr ? applicationinfo->body : "",
                  vlen(applicationinfo));
        vstring process{};
        os_my_process(&process);
        set_short(&info.pinfo, process.body, process.length);
        log_semaphore_release(&d->misc.lock);
        return;
    }
    // Released before the notice goes out, so that other processes do not wait for an operator
    // message. The name is a local copy and stays valid.
    log_semaphore_release(&d->misc.lock);
    notice(LOG_ASSOCCRE_TEXT, &name, e);
}

// Undoes the current count of open_association and deletes the table entry. After an error the
// failed counter goes up as well, in addition to the lowering of the current one.
void close_association(int32_t node, bool outbound, bool failed, const vstring *transportinfo) {
    if (node > 0 && !with_node(node, [&](log_channel_astats &a) {
            if (outbound) {
                log_counter_add(a.currentoutboundassocs, -1);
                if (failed) log_counter_add(a.failedoutboundassocs, 1);
            } else {
                log_counter_add(a.currentinboundassocs, -1);
                if (failed) log_counter_add(a.failedinboundassocs, 1);
            }
        })) {
        trace_lock("Error getting channel lock 0x%08lx in CX log_connection_info\n",
                   &log_channel_tree(log_channel_data)[node].lock);
        log_channel_give_up();
    }
    if (!log_association_data_usable()) return;
    log_association_data_record *d = log_association_data;
    if (!log_semaphore_take(&d->misc.lock)) {
        trace_lock("Error getting association lock 0x%08lx in CX log_connection_info\n",
                   &d->misc.lock);
        log_association_give_up();
        return;
    }
    vstring name{};
    orve::cs_set(&name, transportinfo != nullptr ? transportinfo->body : "", vlen(transportinfo));
    sy_tableindex at = 1;
    const sy_error e = sy_find(&name, d->name, LOG_ASSOCIATION_ENTRIES, sy_deletesym, &at,
                               LOG_ASSOCIATION_ENTRIES);
    // The status is already in a local variable, so the lock can go before a failed deletion is
    // reported.
    log_semaphore_release(&d->misc.lock);
    if (e != sy_success) notice(LOG_ASSOCDEL_TEXT, &name, e);
}

// A refused connection was not opened, so just the rejected counter moves: the current counters
// and the association table are left alone.
void count_refusal(int32_t node, bool outbound) {
    if (node > 0 && !with_node(node, [&](log_channel_astats &a) {
            if (outbound)
                log_counter_add(a.rejectedoutboundassocs, 1);
            else
                log_counter_add(a.rejectedinboundassocs, 1);
        })) {
        trace_lock("Error getting channel lock 0x%08lx in Y log_connection_info\n",
                   &log_channel_tree(log_channel_data)[node].lock);
        log_channel_give_up();
    }
}

// Builds the time stamp, then the node, then process and sequence number; process "2f" with
// sequence 7 adds "2f.7 ". The number is taken only when there is a process name to print, so
// records without one use up no number.
void build_prefix(vstring *time_stamp) {
    time_t log_time = 0;
    log_time_prefix(time_stamp, &log_time);
    if (log_node) {
        vstring node{};
        os_my_node(&node);
        if (node.length > 0) {
            catvstring(time_stamp, &node);
            catchar(time_stamp, ' ');
        }
    }
    if (log_process) {
        vstring process{};
        os_my_process(&process);
        if (process.length > 0) {
            catvstring(time_stamp, &process);
            catchar(time_stamp, '.');
            catinteger(time_stamp, log_take_sequence(), 10, 0);
            catchar(time_stamp, ' ');
        }
    }
}

} // namespace

bool log_connection_info(char action, const char *chan, bool outbound, bool save,
                         const vstring *transportinfo, const vstring *applicationinfo,
                         vstring *time_stamp, const vstring *message_id, const vstring *username,
                         const vstring *diag, vstring *dummy) {
    (void)dummy;
    // Every non-zero setting selects the connection file.
    const int which = log_connections_separately != 0 ? LOG_CONNECTION_FILE : LOG_MESSAGE_FILE;
    log_close_if_stale(which);
    // Held until the return, so it covers the prefix, the writing and the bookkeeping alike.
    orve::mutex_guard hold(&log_mutex);
    bool error = false;
    // Drops what the caller's string held before. The prefix must be built ahead of the
    // bookkeeping too, because open_association stores it in the table.
    time_stamp->length = 0;
    build_prefix(time_stamp);

    if (save) {
        // The file is opened on first use. When that fails, both the file record and the
        // system-log copy are skipped, but the counter rule below still runs.
        if (log_open[which] == 0 && !log_open_log(which)) error = true;
        if (!error) {
            hugevstring line{};
            orve::cs_set(&line, time_stamp->body, orve::cs_len(time_stamp));
            // Marks where the record proper starts behind the prefix; log_syslog_copy gets this
            // offset along with the whole line.
            const int32_t prefix = line.length;
            build_line(&line, action, chan, outbound, transportinfo, applicationinfo, message_id,
                       username, diag);
            int write_err = 0;
            bool write_failed = false;
            // The sign selects the targets: 0 writes the file alone, 5 writes the file and hands 5
            // to the system-log copy, -5 skips the file and still hands over 5. With a null file
            // pointer nothing is written and write_err stays 0.
            if (log_connections_syslog >= 0 &&
                (log_file[which] == nullptr ||
                 os_write_text(log_file[which], line.length, &write_err, line.body) != 0)) {
                error = true;
                write_failed = true;
            }
            if (log_connections_syslog != 0)
                log_syslog_copy(&line, prefix, std::abs(log_connections_syslog));
            if (write_failed && log_sndopr) {
                vstring msg{};
                orve::cs_sets(&msg, LOG_ERRMAKELOG_TEXT);
                caterrormessage(&msg, write_err, false);
                os_sndopr(&msg, log_sndopr_priority);
            }
        }
    }

    const rule r = rule_of(action);
    // Letters without a rule stop here, so they neither look up nor insert a channel node.
    if (r != rule::none && log_channel_data_usable()) {
        const int32_t node = log_channel_data_insert(chan, true);
        switch (r) {
        case rule::open:
            open_association(node, outbound, transportinfo, applicationinfo, time_stamp);
            break;
        case rule::close:
        case rule::close_failed:
            close_association(node, outbound, r == rule::close_failed, transportinfo);
            break;
        case rule::refusal: count_refusal(node, outbound); break;
        case rule::none: break;
        }
    }
    return !error;
}
