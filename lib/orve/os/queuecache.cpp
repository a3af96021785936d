/* queuecache.cpp - the queue cache walk: opening a walk, handing out its entries, closing.
 *
 * Functions: os_qu_init_outbound, os_qu_get_outbound, os_close_queue_cache.
 *
 * Directory-scan mode keeps up to 200 entries read ahead in sort_buffer; sort_reference holds
 * their slot numbers (1-based), the first sort_count in ascending hand-out rank, so the next
 * entry handed out is the last of them and its slot becomes the free one at position
 * sort_count + 1. Entries never move once read; only slot numbers are shifted on insertion.
 *
 * Traps: a directory-scan walk that ends frees its context and clears the caller's handle; a
 * job-controller walk does not. Every trace line goes to the diagnostic stream when
 * os_environment.debug is on, time-stamped unless noted.
 */
#include "os/queuecache.h"

#include "core/numbers.h"
#include "core/vstring.h"
#include "core/wild.h"
#include "os/filename.h"
#include "os/jbcseam.h"
#include "os/os_mutexes.h"
#include "os/osmsg.h"
#include "os/ostime.h"
#include "os/queuedir.h"
#include "os/queuename.h"
#include "os/tailor.h"
#include "os/trace.h"

#include <orve/qova_err.h>

#include <cstdlib>
#include <cstring>

namespace {

// Request kinds of the job controller's get-with-host.
constexpr int jbc_queue_normal = 1;
constexpr int jbc_queue_delayed = 2;
// Digits of the cache magic value kept in cache_sequence.
constexpr int magic_digits = 8;
// Base of the retry prefix's two digits.
constexpr int retry_base = 36;
// The since time used when none is set.
constexpr const char no_since_text[] = "1-JAN-1970";

bool debug_on() {
    return os_environment.debug != 0;
}

// A line without the time stamp.
void trace_plain(const char *text) {
    if (!debug_on()) return;
    FILE *out = os_output_file();
    if (out != nullptr) fputs(text, out);
}

int field_length(const char *field, int max) {
    int n = 0;
    while (n < max && field[n] != ' ' && field[n] != '\0') ++n;
    return n;
}

void set_field(char *field, int size, const char *text, int n) {
    if (n > size) n = size;
    std::memset(field, ' ', static_cast<size_t>(size));
    if (n > 0) std::memcpy(field, text, static_cast<size_t>(n));
}

void trim_blanks(char *text) {
    size_t n = std::strlen(text);
    while (n > 0 && (text[n - 1] == ' ' || text[n - 1] == '\t')) --n;
    text[n] = '\0';
    size_t s = 0;
    while (text[s] == ' ' || text[s] == '\t') ++s;
    if (s > 0) std::memmove(text, text + s, n - s + 1);
}

// The since switch from QOVA_SINCE (directory-scan walks only).
void read_since(os_queue_cache_context *ctx, bool service_all) {
    char value[OS_ENV_VALUE_MAX + 1];
    bool set = os_env_lookup("QOVA_SINCE", value);
    if (set) trim_blanks(value);
    char timestr[OS_QC_TIMESTR_LEN + 1];
    if (!set || value[0] == '\0') {
        if (debug_on()) debug_write_line("No since parameter is active.\n");
        ctx->cache_since_matters = false;
        std::strcpy(timestr, no_since_text);
    } else {
        if (debug_on())
            debug_write_line("Since parameter = %.*s\n", static_cast<int>(std::strlen(value)),
                             value);
        ctx->cache_since_matters = !service_all;
        if (service_all && debug_on())
            debug_write_line("The service_all keyword overrides the since parameter.\n");
        // A ':' between the date and the time of day stands for the blank there.
        if (char *dash = std::strchr(value, '-'); dash != nullptr) {
            for (char *p = dash + 1; *p != '\0' && *p != ' '; ++p)
                if (*p == ':') {
                    *p = ' ';
                    break;
                }
        }
        size_t n = std::strlen(value);
        if (n > OS_QC_TIMESTR_LEN) n = OS_QC_TIMESTR_LEN;
        std::memset(timestr, ' ', OS_QC_TIMESTR_LEN);
        std::memcpy(timestr, value, n);
        timestr[OS_QC_TIMESTR_LEN] = '\0';
    }
    os_system_time since = 0;
    if (os_timestr_to_time(timestr, &since) != 0) {
        if (debug_on()) debug_write_line("Since parameter illegal and ignored.\n");
        ctx->cache_since_matters = false;
        ctx->cache_since = 0;
    } else {
        ctx->cache_since = static_cast<int32_t>(since);
    }
}

void read_priority_range(os_queue_cache_context *ctx) {
    ctx->cache_min_prio = OS_QC_MIN_PRIO;
    ctx->cache_max_prio = OS_QC_MAX_PRIO;
    char value[OS_ENV_VALUE_MAX + 1];
    if (!os_env_lookup("QOVA_PRIORITY_RANGE", value)) {
        if (debug_on()) debug_write_line("No priority parameter is active.\n");
        return;
    }
    static constexpr orve::byte_set terms = orve::byte_set_of(" \t,:");
    vstring line;
    initstrings(&line, value);
    int32_t pos = 1, v = 0;
    ctx->cache_min_prio = getnum(&line, &pos, &v, terms) ? v : OS_QC_MIN_PRIO;
    if (pos <= line.length) {
        v = 0;
        ctx->cache_max_prio = getnum(&line, &pos, &v, terms) ? v : OS_QC_MAX_PRIO;
    }
    if (debug_on())
        debug_write_line("Priority parameter = (%d,%d)\n", ctx->cache_min_prio,
                         ctx->cache_max_prio);
}

void read_filters(os_queue_cache_context *ctx) {
    char value[OS_ENV_VALUE_MAX + 1];
    ctx->cache_name_filter.length = 0;
    if (os_env_lookup("QOVA_FILE_NAME_FILTER", value)) {
        vstring path;
        initstrings(&path, value);
        os_scan_filename(&path, &ctx->cache_name_filter);
        if (debug_on())
            debug_write_line("Message file name filter = %.*s\n", ctx->cache_name_filter.length,
                             ctx->cache_name_filter.body);
    } else if (debug_on()) {
        debug_write_line("No message file name filter is active.\n");
    }
    ctx->cache_system_filter.length = 0;
    if (os_env_lookup("QOVA_SYSTEM_NAME_FILTER", value)) {
        initstrings(&ctx->cache_system_filter, value);
        if (debug_on())
            debug_write_line("Message system name filter = %.*s\n", ctx->cache_system_filter.length,
                             ctx->cache_system_filter.body);
    } else if (debug_on()) {
        debug_write_line("No message system name filter is active.\n");
    }
}

// True when the wildcard pattern matches the first n bytes of text, case ignored.
bool matches(const vstring &pattern, const char *text, int n) {
    vstring target;
    initstring(&target, text, n);
    return match_wild(&pattern, &target, true, false, -1, nullptr);
}

// True when a is to be handed out before b.
bool ranks_before(const os_queue_cache_sort_buffer_rec &a,
                  const os_queue_cache_sort_buffer_rec &b) {
    if (int c = std::memcmp(a.entry_.channel, b.entry_.channel, OS_QC_CHANNEL_LEN); c != 0)
        return c > 0;
    if (a.qclass != b.qclass) return a.qclass > b.qclass;
    if (a.retries != b.retries) return a.retries > b.retries;
    if (a.entry_.priority != b.entry_.priority) return a.entry_.priority > b.entry_.priority;
    if (int c = std::memcmp(a.entry_.recipient_system, b.entry_.recipient_system, OS_QC_SYSTEM_LEN);
        c != 0)
        return c > 0;
    if (a.creation_time != b.creation_time) return a.creation_time < b.creation_time;
    return std::memcmp(a.entry_.filename, b.entry_.filename, OS_QC_FILENAME_LEN) < 0;
}

os_queue_cache_sort_buffer_rec &slot(os_queue_cache_context *ctx, int32_t number) {
    return ctx->sort_buffer[number - 1];
}

// Reads the next file that passes the walk's filters into rec; false when there is none.
bool read_entry(os_queue_cache_context *ctx, os_queue_cache_sort_buffer_rec *rec) {
    const bool debug = debug_on();
    for (;;) {
        if (debug) {
            debug_write_line("Getting next queue entry for cache channel %.*s\n",
                             field_length(ctx->cache_channel, OS_QC_CHANNEL_LEN),
                             ctx->cache_channel);
            debug_write_line("Getting entry with queue_cache_mode 1.\n");
        }
        vstring path;
        os_system_time creation = 0, expiry = 0;
        int count = 0, prio = 0;
        if (os_qu_get_dir(ctx, &path, &creation, &expiry, &count, &prio) != 0) {
            if (debug) debug_write_line("No more entries.\n");
            return false;
        }
        if (debug) debug_write_line("os_qu_get_dir return entry %.*s\n", path.length, path.body);
        ctx->cache_get = 1;

        os_queue_cache_record &e = rec->entry_;
        std::memset(&e, 0, sizeof e);
        e.priority = OS_QC_DIR_PRIORITY;
        os_system_time now = 0;
        os_current_time(&now);
        e.creation = now;
        rec->creation_time = static_cast<int32_t>(now);
        std::memset(e.recipient_system, ' ', OS_QC_SYSTEM_LEN);
        std::memset(e.username, ' ', OS_QC_USERNAME_LEN);
        vstring nameext;
        os_filename_to_channel(&path, &nameext, e.channel, &e.subdir);
        set_field(e.filename, OS_QC_FILENAME_LEN, nameext.body, nameext.length);
        const int namelen = field_length(e.filename, OS_QC_FILENAME_LEN);

        if (ctx->cache_username[0] != ' ' &&
            std::memcmp(ctx->cache_username, e.username, OS_QC_USERNAME_LEN) != 0) {
            if (debug) debug_write_line("  Username mismatch -- entry ignored..\n");
            continue;
        }
        if (ctx->cache_name_filter.length > 0 &&
            !matches(ctx->cache_name_filter, e.filename, namelen)) {
            if (debug)
                debug_write_line("%.*s: did not match file name filter -- entry ignored.\n",
                                 namelen, e.filename);
            continue;
        }
        const int syslen = field_length(e.recipient_system, OS_QC_SYSTEM_LEN);
        if (ctx->cache_system_filter.length > 0 && syslen > 0 &&
            !matches(ctx->cache_system_filter, e.recipient_system, syslen)) {
            if (debug)
                debug_write_line("%.*s: did not match system name filter -- entry ignored.\n",
                                 syslen, e.recipient_system);
            continue;
        }
        if (e.priority < ctx->cache_min_prio || e.priority > ctx->cache_max_prio) {
            if (debug)
                debug_write_line("%d: Priority parameter check failed -- entry ignored.\n",
                                 static_cast<int>(e.priority));
            continue;
        }
        const uint32_t start = static_cast<uint32_t>(ctx->cache_start);
        if (ctx->cache_check_deferred && e.deferred > start) {
            if (debug) debug_write_line("Deferred date/time check failed -- entry ignored.\n");
            continue;
        }
        if (debug)
            debug_write_line("Last try time in entry value %d.\n", static_cast<int>(e.last_try));
        if (e.last_try > start) {
            if (debug) debug_write_line("Already processed during this cycle -- entry ignored.\n");
            continue;
        }
        if (ctx->cache_since_matters && ctx->cache_name_filter.length == 0 && e.last_try != 0) {
            if (debug)
                debug_write_line("Already tried once; not valid for immediate processing.\n");
            continue;
        }
        rec->creation_time = static_cast<int32_t>(e.creation);
        rec->qclass = rec->creation_time >= ctx->cache_since ? 1 : 0;
        if (ctx->cache_since_matters && rec->qclass == 0) {
            if (debug) {
                debug_write_line("Since parameter check failed -- entry ignored.\n");
                debug_write_line("  creation_time = %d\n", rec->creation_time);
                debug_write_line("  cache_since   = %d\n", ctx->cache_since);
            }
            continue;
        }
        int32_t hi = charconv(static_cast<unsigned char>(e.filename[0]));
        int32_t lo = charconv(static_cast<unsigned char>(e.filename[1]));
        rec->retries = hi * retry_base + lo;
        if (debug) debug_write_line("Returning entry for file %.*s\n", namelen, e.filename);
        return true;
    }
}

// Inserts slot number s (just filled) into the sorted part: after every entry that does not
// rank before it, so that of tied entries the one read last goes out first.
void insert_sorted(os_queue_cache_context *ctx, int32_t s) {
    int32_t *ref = ctx->sort_reference;
    const int n = ctx->sort_count;
    const os_queue_cache_sort_buffer_rec &e = slot(ctx, s);
    int lo = 0, hi = n; // first position whose entry ranks before e
    while (lo < hi) {
        int mid = (lo + hi) / 2;
        if (ranks_before(slot(ctx, ref[mid]), e))
            hi = mid;
        else
            lo = mid + 1;
    }
    std::memmove(ref + lo + 1, ref + lo, static_cast<size_t>(n - lo) * sizeof *ref);
    ref[lo] = s;
    ctx->sort_count = n + 1;
}

void free_walk(os_queue_cache_context **handle) {
    std::free(*handle);
    *handle = nullptr;
}

bool dir_open_for(const os_queue_cache_context *ctx) {
    return ctx->cache_state == os_database_opened || ctx->cache_state == os_database_openedwrite;
}

void put_text(vstring *out, const char *field, int size) {
    if (out != nullptr) initstring(out, field, field_length(field, size));
}

void put_time(os_deliver_start_time_type *out, os_system_time t, bool blank_when_zero) {
    if (out == nullptr) return;
    if (blank_when_zero && t == 0) {
        std::memset(*out, ' ', OS_QC_TIMESTR_LEN);
        return;
    }
    os_deliver_start_timestr(out, &t);
}

int32_t get_from_job_controller(os_queue_cache_context *ctx, vstring *filename, vstring *username,
                                os_deliver_start_time_type *creation,
                                os_deliver_start_time_type *expiry,
                                os_deliver_start_time_type *deferred,
                                os_deliver_start_time_type *last_try, int *recipient_count,
                                int *priority, message_information *message_info) {
    char env[OS_ENV_VALUE_MAX + 1];
    int kind = os_env_lookup("QOVA_DO_DELAYED", env) ? jbc_queue_delayed : jbc_queue_normal;
    vstring fbuf, ubuf;
    vstring *f = filename != nullptr ? filename : &fbuf;
    vstring *u = username != nullptr ? username : &ubuf;
    f->length = 0;
    u->length = 0;
    int fulllen = 0, ownerlen = 0, bytecount = 0;
    os_system_time t_creation = 0, t_last = 0, t_due = 0, t_expiry = 0;
    int st = os_jbc_get_with_host(
        ctx->cache_channel, field_length(ctx->cache_channel, OS_QC_CHANNEL_LEN), nullptr, 0,
        nullptr, nullptr, nullptr, 0, f->body, &fulllen, OS_QC_JBC_TEXT_MAX, &kind, recipient_count,
        u->body, &ownerlen, OS_QC_JBC_TEXT_MAX, priority, &bytecount, &t_creation, &t_last, &t_due,
        &t_expiry);
    if (st != ORVE__OK) return OS_QC_END;
    f->length = fulllen < 0 ? 0 : (fulllen > vstring::capacity ? vstring::capacity : fulllen);
    u->length = ownerlen < 0 ? 0 : (ownerlen > vstring::capacity ? vstring::capacity : ownerlen);
    if (message_info != nullptr) message_info->bc = bytecount;
    put_time(creation, t_creation, false);
    put_time(last_try, t_last, false);
    put_time(deferred, t_due, false);
    put_time(expiry, t_expiry, false);
    return OS_QC_ENTRY;
}

} // namespace

void os_qu_init_outbound(os_queue_cache_context **cache_context, const char *service_channel_,
                         const char *service_username_, bool service_all, bool deferred,
                         bool service_user, int maxfiles, int cache_magic,
                         const bigvstring *hold_list) {
    if (cache_context == nullptr) return;
    if (*cache_context == nullptr) {
        *cache_context =
            static_cast<os_queue_cache_context *>(std::calloc(1, sizeof(os_queue_cache_context)));
        if (*cache_context == nullptr) return; // the handle stays null: the walk ends at once
        (*cache_context)->cache_state = os_database_closed;
    }
    os_queue_cache_context *ctx = *cache_context;
    const bool debug = debug_on();
    if (debug) debug_write_line("Initialize outbound connection to queue cache.\n");

    if (hold_list != nullptr && hold_list != &ctx->cache_hold_list)
        ctx->cache_hold_list = *hold_list;
    else if (hold_list == nullptr)
        ctx->cache_hold_list.length = 0;
    ctx->cache_maxfiles = maxfiles;
    ctx->cache_check_deferred = deferred;
    char channel[OS_QC_CHANNEL_LEN];
    set_field(channel, OS_QC_CHANNEL_LEN, service_channel_ != nullptr ? service_channel_ : "",
              service_channel_ != nullptr ? field_length(service_channel_, OS_QC_CHANNEL_LEN) : 0);
    std::memcpy(ctx->cache_channel, channel, OS_QC_CHANNEL_LEN);
    ctx->cache_get = 0;
    if (service_user && service_username_ != nullptr && service_username_ != ctx->cache_username) {
        int n = 0;
        while (n < OS_QC_USERNAME_LEN && service_username_[n] != '\0') ++n;
        set_field(ctx->cache_username, OS_QC_USERNAME_LEN, service_username_, n);
    } else if (!service_user) {
        ctx->cache_username[0] = ' ';
    }

    if (os_environment.queue_cache_mode == 2) return;

    read_since(ctx, service_all);
    read_priority_range(ctx);
    read_filters(ctx);
    ctx->cache_system_rank.length = 0;
    if (os_environment.queue_cache_mode == 1)
        os_insure_open_queue_dir(&ctx->cache_state, ctx->cache_channel, debug);
    os_system_time now = 0;
    os_current_time(&now);
    ctx->cache_start = static_cast<int32_t>(now);
    if (debug) {
        debug_write_line("cache_start = %d\n", ctx->cache_start);
    }
    ctx->sort_count = 0;
    for (int i = 0; i < OS_QC_SORT_MAX; ++i) ctx->sort_reference[i] = i + 1;
    uint32_t magic = static_cast<uint32_t>(cache_magic);
    for (int i = 0; i < magic_digits; ++i) {
        ctx->cache_sequence[i] = static_cast<int32_t>(magic % 10);
        magic /= 10;
    }
}

int32_t os_qu_get_outbound(os_queue_cache_context **cache_context_, vstring *filename,
                           vstring *username, vstring *recipient_system,
                           os_deliver_start_time_type *creation, os_deliver_start_time_type *expiry,
                           os_deliver_start_time_type *deferred,
                           os_deliver_start_time_type *last_try, int *recipient_count,
                           int *priority, void *spare, message_information *message_info) {
    (void)spare;
    if (cache_context_ == nullptr || *cache_context_ == nullptr) return OS_QC_END;
    os_queue_cache_context *ctx = *cache_context_;
    const bool debug = debug_on();
    const int32_t mode = os_environment.queue_cache_mode;

    if (mode == 2)
        return get_from_job_controller(ctx, filename, username, creation, expiry, deferred,
                                       last_try, recipient_count, priority, message_info);
    if (mode != 1) {
        // No queue cache is configured: there is nothing to walk.
        trace_plain("Cache not open; no entries to return.\n");
        free_walk(cache_context_);
        return OS_QC_END;
    }

    if (ctx->cache_maxfiles <= 0) {
        trace_plain("Maxfiles limit reached; no more entries will be returned.\n");
        if (dir_open_for(ctx)) {
            if (debug) debug_write_line("Closing down access to queue cache.\n");
            os_qu_close_dir();
        }
        free_walk(cache_context_);
        return OS_QC_END;
    }

    if (os_insure_open_queue_dir(&ctx->cache_state, ctx->cache_channel, debug)) {
        char channel[OS_QC_CHANNEL_LEN], user[OS_QC_USERNAME_LEN];
        std::memcpy(channel, ctx->cache_channel, sizeof channel);
        std::memcpy(user, ctx->cache_username, sizeof user);
        char user_text[OS_QC_USERNAME_LEN + 1];
        std::memcpy(user_text, user, sizeof user);
        user_text[OS_QC_USERNAME_LEN] = '\0';
        int magic = 0;
        for (int i = magic_digits - 1; i >= 0; --i) magic = magic * 10 + ctx->cache_sequence[i];
        os_qu_init_outbound(cache_context_, channel, user_text, !ctx->cache_since_matters,
                            ctx->cache_check_deferred, user[0] != ' ', ctx->cache_maxfiles, magic,
                            &ctx->cache_hold_list);
    }
    if (!dir_open_for(ctx)) {
        trace_plain("Cache not open; no entries to return.\n");
        free_walk(cache_context_);
        return OS_QC_END;
    }

    if (debug) debug_write_line("Getting outbound queue cache entry.\n");
    while (ctx->sort_count < OS_QC_SORT_MAX && ctx->cache_get >= 0) {
        int32_t s = ctx->sort_reference[ctx->sort_count];
        if (read_entry(ctx, &slot(ctx, s)))
            insert_sorted(ctx, s);
        else
            ctx->cache_get = -1;
    }

    if (ctx->sort_count == 0) {
        if (debug) debug_write_line("No more entries.\n");
        if (dir_open_for(ctx)) {
            if (debug) debug_write_line("Closing down access to queue cache.\n");
            os_close_queue_cache(ctx);
        }
        free_walk(cache_context_);
        return OS_QC_END;
    }

    int32_t *ref = ctx->sort_reference;
    const int last = ctx->sort_count - 1;
    const int rank_len = ctx->cache_system_rank.length;
    if (rank_len >= 1 && rank_len <= OS_QC_SYSTEM_LEN && ctx->sort_count > 1) {
        for (int i = last; i >= 0; --i) {
            const char *sys = slot(ctx, ref[i]).entry_.recipient_system;
            bool prefix = true;
            for (int k = 0; k < rank_len && prefix; ++k)
                prefix = lower_case(static_cast<unsigned char>(sys[k])) ==
                         lower_case(static_cast<unsigned char>(ctx->cache_system_rank.body[k]));
            if (prefix && (rank_len == OS_QC_SYSTEM_LEN || sys[rank_len] == ' ')) {
                int32_t t = ref[i];
                ref[i] = ref[last];
                ref[last] = t;
                break;
            }
        }
    }

    const os_queue_cache_record &e = slot(ctx, ref[last]).entry_;
    const vstring *prefix = os_queue_dir_prefix();
    if (filename != nullptr && prefix == nullptr) {
        filename->length = 0; // the queue directory is too long to name: no path
    } else if (filename != nullptr) {
        copyvstring(filename, prefix);
        catnchar(filename, e.channel, field_length(e.channel, OS_QC_CHANNEL_LEN));
        if (e.subdir >= 0) {
            char sub[5] = {'/', static_cast<char>('0' + e.subdir / 100 % 10),
                           static_cast<char>('0' + e.subdir / 10 % 10),
                           static_cast<char>('0' + e.subdir % 10), '\0'};
            catvstrings(filename, sub);
        }
        catchar(filename, '/');
        catnchar(filename, e.filename, field_length(e.filename, OS_QC_FILENAME_LEN));
    }
    put_text(username, e.username, OS_QC_USERNAME_LEN);
    put_text(recipient_system, e.recipient_system, OS_QC_SYSTEM_LEN);
    put_time(creation, e.creation, false);
    put_time(expiry, e.expiry, true);
    put_time(deferred, e.deferred, true);
    put_time(last_try, e.last_try, true);
    if (recipient_count != nullptr) *recipient_count = e.recipient_count;
    if (priority != nullptr) *priority = e.priority;
    if (message_info != nullptr) *message_info = e.message_info;
    ctx->sort_count = last;
    if (debug)
        debug_write_line("Returning the entry for the file %.*s\n",
                         field_length(e.filename, OS_QC_FILENAME_LEN), e.filename);
    return OS_QC_ENTRY;
}

void os_close_queue_cache(os_queue_cache_context *cache_context) {
    (void)cache_context;
    // The open queue directory of a directory-scan walk stays open for the next walk.
    orve::mutex_guard guard(&os_queue_cache_mm_mutex);
}
