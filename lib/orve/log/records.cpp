/* records.cpp - message log records and the counter rules of their action letters.
 *
 * Functions: see records.h. Internal: the per-call channel table (new_channel_stats,
 * find_channel_stats), the record builder, log_he_write_line (the header line writer) and the
 * node update of one channel record.
 *
 * Failure classes: a failed open or write makes the result false (ERRMAKELOG for a write when
 * log_sndopr is set); a lock word that cannot be taken loses that channel's counts of the call
 * and counts a give-up; nothing here takes the fatal path except allocation.
 * Traps: log_mutex is held from the stale-file test to the end; the stale test itself runs
 * before, since log_close_log_files takes the mutex.
 */
#include "log/records.h"

#include <orve/os_environment.h>

#include "core/format.h"
#include "core/lists.h"
#include "core/numbers.h"
#include "core/vstring.h"
#include "log/logfile.h"
#include "log/sections.h"
#include "os/bsfile.h"
#include "os/os_mutexes.h"
#include "os/osfile.h"
#include "os/osmsg.h"
#include "os/ostime.h"
#include "os/progutil.h"
#include "os/trace.h"
#include "os/users.h"
#include "syntax/header_options.h"
#include "syntax/header_output.h"

#include <cctype>
#include <charconv>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#ifdef __SSE2__
#include <emmintrin.h>
#endif

namespace {

constexpr rp_replyval WRITER_OK = 9;
constexpr rp_replyval WRITER_STOP = 201;
// Applied to the low eight bits of the reply from the header writer: WRITER_STOP (201) counts as a
// failure, WRITER_OK (9) does not.
constexpr rp_replyval REPLY_FAILURE = 128;
constexpr int FIRST_ATTEMPT_PREFIX = 2;

// Shared by all threads. load_header_options reads it without the mutex first, so it must be set
// only to a finished object, with the release store at the end of that function.
he_header_options *log_header_options = nullptr;

// Signed counters in shared memory wrap like the 32-bit words they are.
void add32(int32_t &a, int32_t b) {
    // The sum is made in unsigned arithmetic because signed overflow is undefined in C++.
    // 2147483647 plus 1 gives -2147483648, and adding -1 works as a subtraction.
    a = static_cast<int32_t>(static_cast<uint32_t>(a) + static_cast<uint32_t>(b));
}

// What one call adds to one channel. The counters are differences, so storedrecipients may be
// negative. The two flags tell update_node to add the message to the stored count or take it off,
// once however many recipients set them.
struct channel_stats {
    ch_chancode name;
    bool incrstored;
    bool decrstored;
    log_channel_cstats stats;
};

// Collects the counts of a whole call first, so that update_node takes each channel's shared lock
// once and not once per recipient.
struct channel_table {
    std::vector<channel_stats> rec;

    // 1-based index of a new record, 0 when the table is full.
    int32_t new_channel_stats(const char *name) {
        if (static_cast<int32_t>(rec.size()) >= LOG_CALL_CHANNELS) return 0;
        // The new record is value-initialized, so its flags and counters start at zero even when
        // the vector reuses the room of an earlier call.
        channel_stats &s = rec.emplace_back();
        std::memcpy(s.name, name, sizeof s.name);
        return static_cast<int32_t>(rec.size());
    }
    // Finds the record of a channel or makes one, and returns 0 when it is new and the table is
    // full. The hint is the index found last time, which saves the search when successive entries
    // name the same channel. A hint of 1 or more must be an index into the present table, so hints
    // cannot outlive a clear of rec. Names are compared over the whole field, blanks included.
    int32_t find_channel_stats(const char *name, int32_t *hint) {
        if (*hint >= 1 && std::memcmp(rec[*hint - 1].name, name, sizeof(ch_chancode)) == 0)
            return *hint;
        for (size_t i = 0; i < rec.size(); i++) {
            if (std::memcmp(rec[i].name, name, sizeof(ch_chancode)) == 0) {
                *hint = static_cast<int32_t>(i + 1);
                return *hint;
            }
        }
        const int32_t n = new_channel_stats(name);
        if (n >= 1) *hint = n;
        return n;
    }
    // The pointer holds only until the next record is added, since the vector may then move its
    // storage. Index 0, a full table, gives null.
    log_channel_cstats *at(int32_t n) { return n >= 1 ? &rec[n - 1].stats : nullptr; }
};

// The text lies inside the linked string and is not ended by a NUL at its length, so it must be
// used together with seg_len. Both apply the same test, so a missing link or a length of zero or
// less gives an empty text of length 0.
const char *seg_text(const segstring &s) {
    return s.link != nullptr && s.length > 0 ? s.link->val.body + s.base : "";
}
int32_t seg_len(const segstring &s) { return s.link != nullptr && s.length > 0 ? s.length : 0; }

int32_t vlen(const vstring *v) { return v != nullptr ? orve::cs_len(v) : 0; }
const char *vtext(const vstring *v) { return v != nullptr ? v->body : ""; }

void put_text(hugevstring *line, const char *s) { orve::cs_append(line, s, std::strlen(s)); }

void put_number(hugevstring *line, int32_t n) {
    // The longest value, -2147483648, takes 11 characters, so the conversion cannot run out of
    // room.
    char buf[16];
    const char *end = std::to_chars(buf, buf + sizeof buf, n).ptr;
    orve::cs_append(line, buf, static_cast<int32_t>(end - buf));
}

// Two decimal digits of a value 0 to 99.
char *two_digits(char *d, int v) {
    d[0] = static_cast<char>('0' + v / 10);
    d[1] = static_cast<char>('0' + v % 10);
    return d + 2;
}

// A counted field: the text as it is, or "<length>:" and the text in the counted format.
void put_field(hugevstring *line, const char *text, int32_t n) {
    // The count is written before the text is cleaned. It still fits because log_clean_field
    // replaces characters one for one; only a line that runs full holds less text than its count
    // says.
    if (log_format == log_format_counted) {
        put_number(line, n);
        orve::cs_catchar(line, ':');
    }
    log_clean_field(text, n, line);
}

void put_sp_field(hugevstring *line, const char *text, int32_t n) {
    orve::cs_catchar(line, ' ');
    put_field(line, text, n);
}

// Length of a channel field without its trailing blanks.
int32_t channel_length(const char *name) {
#ifdef __SSE2__
    static_assert(sizeof(ch_chancode) == 32, "two 16-byte blocks");
    const __m128i blank = _mm_set1_epi8(' ');
    const unsigned lo = static_cast<unsigned>(_mm_movemask_epi8(
        _mm_cmpeq_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i *>(name)), blank)));
    const unsigned hi = static_cast<unsigned>(_mm_movemask_epi8(
        _mm_cmpeq_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i *>(name + 16)), blank)));
    // The lowest bit stands for the first character, so the highest set bit marks the last one
    // that is not a blank. A name of 6 characters and 26 blanks gives 0x3F with 26 leading zeros,
    // and 32 - 26 = 6. The all-blank name is tested apart because __builtin_clz is undefined for
    // 0.
    const uint32_t other = ~(lo | hi << 16); // a bit for each byte that is not a blank
    return other == 0 ? 0 : 32 - __builtin_clz(other);
#else
    int32_t n = sizeof(ch_chancode);
    while (n > 0 && name[n - 1] == ' ') n--;
    return n;
#endif
}

// A channel name without its trailing blanks, blank padded to 12.
void put_channel(hugevstring *line, const char *name) {
    const int32_t n = channel_length(name);
    log_clean_field(name, n, line);
    // The extra blank separates the fields even when the name fills the minimum width. With a
    // minimum of 12, a name of 6 gets 7 blanks and a name of 20 gets 1.
    const int32_t pad = (n < LOG_CHANNEL_FIELD_MIN ? LOG_CHANNEL_FIELD_MIN - n : 0) + 1;
    const int32_t at = line->length < 0 ? 0 : line->length;
    const int32_t room = static_cast<int32_t>(hugevstring::capacity) - at;
    // The padding is cut to the room left in the line, so a full line simply gets none.
    const int32_t k = pad < room ? pad : room;
    if (k > 0) {
        std::memset(line->body + at, ' ', static_cast<size_t>(k));
        line->length = at + k;
    }
}

struct call_args {
    int32_t log_size;
    int32_t sensitivity;
    const vstring *message_id, *filename, *username, *source_system;
    const log_misc *misc;
};

// Appends one record after the stamp already in the line. The order of the fields is the record
// format, and a reader must know the same settings to tell which optional fields are there. A
// field that is switched on but has no value still gets its separating blank, so the fields after
// it keep their places.
void build_record(hugevstring *line, const log_entry_type *e, const call_args &a) {
    put_channel(line, e->source_channel);
    put_channel(line, e->dest_channel);
    orve::cs_catchar(line, static_cast<char>(std::toupper(static_cast<unsigned char>(e->action))));
    // The flags follow the action letter without a blank, so an entry with action e, SASL and TLS
    // is written as EAS.
    if (a.misc != nullptr && a.misc->saslused) orve::cs_catchar(line, 'A');
    if (a.misc != nullptr && a.misc->tlsused) orve::cs_catchar(line, 'S');
    orve::cs_catchar(line, ' ');
    put_number(line, a.log_size);
    orve::cs_catchar(line, ' ');
    put_field(line, seg_text(e->source), seg_len(e->source));
    put_sp_field(line, seg_text(e->origdest), seg_len(e->origdest));
    put_sp_field(line, seg_text(e->dest), seg_len(e->dest));
    if (log_notary) {
        orve::cs_catchar(line, ' ');
        put_number(line, e->delivery_receipts);
    }
    if (log_filename) put_sp_field(line, vtext(a.filename), vlen(a.filename));
    if (log_envelope_id) {
        const vstring *id = a.misc != nullptr ? &a.misc->envelopeid : nullptr;
        put_sp_field(line, vtext(id), vlen(id));
    }
    if (log_message_id) put_sp_field(line, vtext(a.message_id), vlen(a.message_id));
    if (log_username) put_sp_field(line, vtext(a.username), vlen(a.username));
    if ((log_connection & LOG_CONNECTION_SOURCE) != 0)
        put_sp_field(line, vtext(a.source_system), vlen(a.source_system));
    if (log_sensitivity) {
        orve::cs_catchar(line, ' ');
        put_number(line, a.sensitivity);
    }
    if (log_priority) {
        orve::cs_catchar(line, ' ');
        put_number(line, a.misc != nullptr ? a.misc->priority : 0);
    }
    if ((log_intermediate & LOG_INTERMEDIATE_ADDRESS) != 0)
        put_sp_field(line, seg_text(e->interdest), seg_len(e->interdest));
    if ((log_intermediate & LOG_INITIAL_ADDRESS) != 0)
        put_sp_field(line, seg_text(e->initialdest), seg_len(e->initialdest));
    if (log_filter) {
        orve::cs_catchar(line, ' ');
        const int32_t n = seg_len(e->filter);
        if (log_format == log_format_counted) {
            // The count includes the two quotes written around the filter text: a filter of 5
            // characters is counted as 7.
            put_number(line, n + 2);
            orve::cs_catchar(line, ':');
        }
        orve::cs_catchar(line, '\'');
        log_clean_field(seg_text(e->filter), n, line);
        orve::cs_catchar(line, '\'');
    }
    put_sp_field(line, seg_text(e->diag), seg_len(e->diag));
    // Without misc this field and the next are left out altogether, not written empty. They come
    // last, so no other field shifts.
    if (a.misc != nullptr && (log_connection & LOG_CONNECTION_TRANSPORT) != 0)
        put_sp_field(line, a.misc->transportinfo.body, orve::cs_len(&a.misc->transportinfo));
    if (a.misc != nullptr && (log_connection & LOG_CONNECTION_APPLICATION) != 0)
        put_sp_field(line, a.misc->applicationinfo.body, orve::cs_len(&a.misc->applicationinfo));
}

// Tests whether the last part of the path begins with two letters z in either case. For
// /q/tcp/ZZ01.00 the name starts at 7 and the result is true. A null or empty name gives false.
bool first_attempt(const vstring *filename) {
    const int32_t n = vlen(filename);
    const char *t = vtext(filename);
    int32_t start = 0;
    for (int32_t i = 0; i < n; i++)
        if (t[i] == '/') start = i + 1;
    return n - start >= FIRST_ATTEMPT_PREFIX && (t[start] == 'z' || t[start] == 'Z') &&
           (t[start + 1] == 'z' || t[start + 1] == 'Z');
}

// The counter rule of one entry, applied to the call's channel table.
void count_entry(channel_table &table, const log_entry_type *e, int32_t *src_hint,
                 int32_t *dst_hint, int32_t size, int32_t now, bool first) {
    const char letter = static_cast<char>(std::tolower(static_cast<unsigned char>(e->action)));
    // Other action letters change no counter. Leaving here also keeps them from using up a place
    // in the table.
    if (letter != 'e' && letter != 'd' && letter != 'r' && letter != 'j' && letter != 'q' &&
        letter != 'z')
        return;
    const int32_t sn = table.find_channel_stats(e->source_channel, src_hint);
    log_channel_cstats *s = table.at(sn);
    switch (letter) {
    case 'e': {
        if (s != nullptr) {
            add32(s->submittedrecipients, 1);
            // Volume and message count are set, not added, because all entries of a call belong to
            // one message. Three e entries from one source give 3 submitted recipients but 1
            // message and its size once.
            s->submittedvolume = size;
            s->submittedmessages = 1;
        }
        // This lookup may add a record and move the table's storage, so s must not be used after
        // it. The source counters are therefore finished first.
        const int32_t dn = table.find_channel_stats(e->dest_channel, dst_hint);
        if (dn >= 1) {
            log_channel_cstats *d = table.at(dn);
            add32(d->receivedrecipients, 1);
            d->receivedvolume = size;
            d->receivedmessages = 1;
            add32(d->storedrecipients, 1);
            d->lastinbound = now;
            // The message is stored under the destination channel, so the flag goes there and not
            // to the source. Each destination channel of the call counts the message once.
            table.rec[dn - 1].incrstored = true;
        }
        return;
    }
    case 'd':
        if (s == nullptr) return;
        add32(s->storedrecipients, -1);
        table.rec[sn - 1].decrstored = true;
        add32(s->deliveredrecipients, 1);
        s->deliveredvolume = size;
        s->deliveredmessages = 1;
        s->lastoutbound = now;
        if (first) s->deliveredfirstmessages = 1;
        return;
    case 'r':
        if (s == nullptr) return;
        add32(s->failedrecipients, 1);
        s->failedvolume = size;
        s->failedmessages = 1;
        add32(s->storedrecipients, -1);
        s->lastoutbound = now;
        table.rec[sn - 1].decrstored = true;
        return;
    case 'j':
        if (s == nullptr) return;
        add32(s->rejectedrecipients, 1);
        s->rejectedvolume = size;
        s->rejectedmessages = 1;
        s->lastinbound = now;
        return;
    default: // q and z
        if (s == nullptr) return;
        add32(s->attemptedrecipients, 1);
        s->attemptedvolume = size;
        s->attemptedmessages = 1;
        s->lastoutbound = now;
        // Both letters count an attempt, but only z takes the recipient out of the stored count;
        // after q it stays stored.
        if (letter == 'z') {
            add32(s->storedrecipients, -1);
            table.rec[sn - 1].decrstored = true;
        }
        return;
    }
}

// Returns the 1-based number of the first bin whose limit is not below the size, or 0 when the
// size is above the last limit. The limits must rise, or a later bin could not be reached.
int32_t size_class(int32_t size) {
    for (int i = 0; i < LOG_BIN_COUNT; i++)
        if (size <= log_sizes[i]) return i + 1;
    return 0;
}

int32_t delay_class(int32_t queue_time) {
    // A negative time means that the delay is not known, and it belongs to no bin.
    if (queue_time < 0) return 0;
    for (int i = 0; i < LOG_BIN_COUNT; i++)
        if (queue_time <= log_delays[i]) return i + 1;
    return 0;
}

// Adds one record of the call's table to its node in the channel section.
void update_node(const channel_stats &r, int32_t size, time_t log_time, int32_t start_time,
                 bool first) {
    const int32_t n = log_channel_data_insert(r.name, true);
    // Without a node for the channel its counts of this call are dropped; the other channels of
    // the table are still updated.
    if (n < LOG_NODE_FIRST) return;
    int32_t s = 0, queue_time = -1, c = 0;
    if (r.decrstored) {
        s = size_class(size);
        const auto lt = static_cast<uint32_t>(log_time);
        const auto mt = static_cast<uint32_t>(start_time);
        // The delay is known only when both times are set and the message is not younger than the
        // log time. Times 1000 and 940 give 60; a start time of 0, or one later than the log time,
        // leaves -1, and no delay is counted.
        if (lt != 0 && mt != 0 && lt >= mt) queue_time = static_cast<int32_t>(lt - mt);
        if (log_debug) {
            vstring a, b;
            a.length = b.length = 0;
            os_system_time la = lt, mb = mt;
            os_catdatetime_time(&a, &la, 1);
            os_catdatetime_time(&b, &mb, 1);
            vstring text;
            orve::cs_sets(&text, "Log time = ");
            catvstring(&text, &a);
            catvstrings(&text, ", message time = ");
            catvstring(&text, &b);
            debug_write_line("%.*s\n", static_cast<int>(text.length), text.body);
            debug_write_line("Log time = %d, message time = %d, queue time = %d\n",
                             static_cast<int32_t>(lt), start_time, queue_time);
        }
        c = delay_class(queue_time);
    }
    // Bins and trace text are worked out before this point, so the lock shared with other
    // processes is held only for the additions.
    log_channel_node *node = &log_channel_tree(log_channel_data)[n];
    if (!log_semaphore_take(&node->lock)) {
        if (log_debug)
            debug_write_line("Error channel lock 0x%08lx in log_make_entries\n",
                             log_trace_address(&node->lock));
        log_channel_give_up();
        return;
    }
    log_channel_cstats &k = node->info.cstats;
    const log_channel_cstats &v = r.stats;
    add32(k.receivedmessages, v.receivedmessages);
    add32(k.submittedmessages, v.submittedmessages);
    if (r.incrstored) {
        add32(k.storedmessages, 1);
        add32(k.storedvolume, size);
    }
    if (r.decrstored) {
        // An unknown delay is left out of both count and sum, so that an average made from them is
        // not distorted. A delay above the last limit goes into the totals but into no bin, since
        // c is 0.
        if (queue_time >= 0) {
            add32(k.deliveredqueuecount, 1);
            add32(k.deliveredqueuetime, queue_time);
            if (c > 0) {
                add32(k.deliveredqueuecountbins.bin[c - 1], 1);
                add32(k.deliveredqueuetimebins.bin[c - 1], queue_time);
            }
            if (first) {
                add32(k.deliveredfirstqueuecount, 1);
                add32(k.deliveredfirstqueuetime, queue_time);
                if (c > 0) {
                    add32(k.deliveredfirstqueuecountbins.bin[c - 1], 1);
                    add32(k.deliveredfirstqueuetimebins.bin[c - 1], queue_time);
                }
            }
        }
        if (s > 0) add32(k.deliveredvolumebins.bin[s - 1], 1);
        add32(k.storedmessages, -1);
        // Subtracts the size by adding its negative, formed in unsigned arithmetic because
        // negating the smallest 32-bit value would overflow.
        add32(k.storedvolume, static_cast<int32_t>(0U - static_cast<uint32_t>(size)));
    }
    add32(k.deliveredmessages, v.deliveredmessages);
    add32(k.deliveredfirstmessages, v.deliveredfirstmessages);
    add32(k.rejectedmessages, v.rejectedmessages);
    add32(k.failedmessages, v.failedmessages);
    add32(k.attemptedmessages, v.attemptedmessages);
    add32(k.receivedvolume, v.receivedvolume);
    add32(k.submittedvolume, v.submittedvolume);
    add32(k.deliveredvolume, v.deliveredvolume);
    add32(k.rejectedvolume, v.rejectedvolume);
    add32(k.failedvolume, v.failedvolume);
    add32(k.attemptedvolume, v.attemptedvolume);
    add32(k.receivedrecipients, v.receivedrecipients);
    add32(k.submittedrecipients, v.submittedrecipients);
    add32(k.storedrecipients, v.storedrecipients);
    add32(k.deliveredrecipients, v.deliveredrecipients);
    add32(k.rejectedrecipients, v.rejectedrecipients);
    add32(k.failedrecipients, v.failedrecipients);
    add32(k.attemptedrecipients, v.attemptedrecipients);
    // Another process may already have stored a later time, so the time only moves forward. A
    // record that did not touch the field holds 0 and cannot replace a positive time. The 64-bit
    // difference cannot overflow.
    if (v.lastinbound - static_cast<int64_t>(k.lastinbound) > 0) k.lastinbound = v.lastinbound;
    if (v.lastoutbound - static_cast<int64_t>(k.lastoutbound) > 0) k.lastoutbound = v.lastoutbound;
    log_semaphore_release(&node->lock);
}

void load_header_options() {
    // Once the options are built, this acquire load pairs with the release store below and spares
    // the mutex. The second test under the mutex catches a thread that waited while another one
    // built them.
    if (__atomic_load_n(&log_header_options, __ATOMIC_ACQUIRE) != nullptr) return;
    orve::mutex_guard hold(&log_header_option_mutex);
    if (log_header_options != nullptr) return;
    he_header_options *opts = nullptr;
    he_init_options(&opts);
    vstring name;
    orve::cs_sets(&name, LOG_HEADER_OPTION_FILE);
    FILE *f = nullptr;
    int e1 = 0, e2 = 0;
    // A missing or unreadable option file is not an error: the options stay as he_init_options
    // made them, and they are published all the same, so the file is not tried again for each
    // header.
    if (os_open_file(&f, &name, read_only, 0, &e1, &e2) == 1 && f != nullptr) {
        he_read_options(f, &opts);
        os_close_file(f);
    }
    __atomic_store_n(&log_header_options, opts, __ATOMIC_RELEASE);
}

// Carries the state of one header block between calls of log_he_write_line. The first prefix
// characters of line hold the stamp and are kept for every header line; error stays set once a
// write has failed.
struct header_context {
    bool error;
    hugevstring line;
    int32_t prefix;
    int err;
};

// Called back by he_write_aligned_header for each finished header line. It writes stamp, "> " and
// the text, and after a failed write it refuses further lines with WRITER_STOP.
rp_replyval log_he_write_line(void *icontext, const bigvstring *this_) {
    auto *c = static_cast<header_context *>(icontext);
    if (c->error) return WRITER_STOP;
    c->line.length = c->prefix;
    put_text(&c->line, "> ");
    const int32_t n = orve::cs_len(this_);
    // The last character of the line is left off, and a line of one character or none leaves only
    // the "> ".
    log_clean_field(this_->body, n > 0 ? n - 1 : 0, &c->line);
    // A negative setting sends header lines to syslog instead of the file, with the sign removed
    // to get the priority. A positive setting copies only the records, so headers then go to the
    // file alone.
    if (log_messages_syslog < 0) {
        log_syslog_copy(&c->line, c->prefix, -log_messages_syslog);
    } else if (log_file[LOG_MESSAGE_FILE] != nullptr) {
        if (os_write_text(log_file[LOG_MESSAGE_FILE], c->line.length, &c->err, c->line.body) != 0)
            c->error = true;
    }
    return WRITER_OK;
}

// Opens the message log unless it is open or zqlog_enable is set. error is only ever set here, not
// cleared, so a caller may pass the flag of its whole call.
bool message_log_ready(bool *error) {
    if (!zqlog_enable && log_open[LOG_MESSAGE_FILE] == 0 && !log_open_log(LOG_MESSAGE_FILE)) {
        *error = true;
        return false;
    }
    return true;
}

} // namespace

// Appends n characters of text so that the result stays on one line. What does not fit in the line
// is dropped without notice. The length of out must already be set, since the text is placed after
// it.
void log_clean_field(const char *text, int32_t n, hugevstring *out) {
    if (n <= 0) return;
    const int32_t room = static_cast<int32_t>(hugevstring::capacity) - out->length;
    if (n > room) n = room;
    if (n <= 0) return;
    char *d = out->body + out->length;
    int32_t i = 0;
#ifdef __SSE2__
    // CR, LF and NUL become blanks, sixteen bytes at a time.
    const __m128i cr = _mm_set1_epi8('\r'), lf = _mm_set1_epi8('\n'), zero = _mm_setzero_si128(),
                  blank = _mm_set1_epi8(' ');
    // Only whole blocks inside n are handled here, so nothing past the text is read and nothing
    // past the room is written. The loop below takes the remaining 0 to 15 characters, or all of
    // them without SSE2.
    for (; i + 16 <= n; i += 16) {
        const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i *>(text + i));
        const __m128i bad = _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(v, cr), _mm_cmpeq_epi8(v, lf)),
                                         _mm_cmpeq_epi8(v, zero));
        _mm_storeu_si128(reinterpret_cast<__m128i *>(d + i),
                         _mm_or_si128(_mm_andnot_si128(bad, v), _mm_and_si128(bad, blank)));
    }
#endif
    for (; i < n; i++) {
        const char ch = text[i];
        d[i] = (ch == '\r' || ch == '\n' || ch == '\0') ? ' ' : ch;
    }
    out->length += n;
}

// Sends the line with each percent sign from prefix on doubled; the stamp before it is copied
// unchanged. A line whose copy would be longer than LOG_SYSLOG_LINE_MAX is not sent at all, not
// cut.
void log_syslog_copy(const hugevstring *line, int32_t prefix, int priority) {
    int32_t percents = 0;
    for (int32_t i = prefix; i < line->length; i++)
        if (line->body[i] == '%') percents++;
    // The percent signs are counted first so that the fixed buffer cannot overflow: a line of 50
    // characters with 2 signs needs 52, plus the closing NUL.
    if (line->length + percents > LOG_SYSLOG_LINE_MAX) return;
    char copy[LOG_SYSLOG_LINE_MAX + 1];
    int32_t k = 0;
    for (int32_t i = 0; i < line->length; i++) {
        copy[k++] = line->body[i];
        if (i >= prefix && line->body[i] == '%') copy[k++] = '%';
    }
    copy[k] = '\0';
    os_sndopr_long(copy, k, priority);
}

namespace {
// The stamp of a clock reading already taken (its seconds and hundredths).
bool time_prefix_at(vstring *out, time_t now, int hundredths, time_t *log_time);
} // namespace

bool log_time_prefix(vstring *out, time_t *log_time) {
    int hundredths = 0;
    const time_t now = log_now(&hundredths);
    return time_prefix_at(out, now, hundredths, log_time);
}

namespace {

// The local time of the last second a thread stamped, with the TZ value it was converted
// under: records of the same second skip the conversion, and a TZ that changes in between
// makes the next record convert again.
struct stamp_cache {
    // Includes the closing NUL, so values of up to 127 characters can be kept.
    static constexpr size_t tz_room = 128;
    bool valid = false;
    time_t second = 0;
    // Tells an unset TZ from one set to an empty text; tz is empty in both cases.
    bool tz_set = false;
    char tz[tz_room] = {};
    time_vector tv{};
};

// True when the TZ value is the one the cache was filled under (a value too long to keep is
// never cached).
bool same_tz(const stamp_cache &c, const char *tz) {
    if (tz == nullptr) return !c.tz_set;
    return c.tz_set && std::strcmp(c.tz, tz) == 0;
}

bool local_time_vector(time_t now, time_vector *tv) {
    // Each thread has its own cache, so no lock is needed.
    static thread_local stamp_cache cache;
    const char *tz = std::getenv("TZ");
    if (cache.valid && cache.second == now && same_tz(cache, tz)) {
        *tv = cache.tv;
        return true;
    }
    os_system_time ost = static_cast<os_system_time>(now);
    if (os_time_to_time_vector(&ost, tv, false) != 1) {
        // The old entry is given up on failure, and the next call converts again.
        cache.valid = false;
        return false;
    }
    cache.second = now;
    cache.tz_set = tz != nullptr;
    const size_t n = tz != nullptr ? std::strlen(tz) : 0;
    // A TZ value of 128 characters or more leaves the cache invalid, so every record converts
    // until the value gets shorter. The converted time is still returned.
    cache.valid = n < stamp_cache::tz_room;
    if (cache.valid) std::memcpy(cache.tz, tz != nullptr ? tz : "", n + 1);
    cache.tv = *tv;
    return true;
}

// Appends the stamp to out and sets log_time to the reading. If the clock or the conversion fails,
// out is unchanged and log_time is 0, which update_node takes as an unknown delay.
bool time_prefix_at(vstring *out, time_t now, int hundredths, time_t *log_time) {
    time_vector tv{};
    if (now == static_cast<time_t>(-1) || !local_time_vector(now, &tv)) {
        *log_time = 0;
        return false;
    }
    *log_time = now;
    char buf[32];
    // A month outside 1 to 12 selects entry 12, so log_months must have a thirteenth entry of at
    // least three characters.
    const int month = tv.month >= 1 && tv.month <= 12 ? tv.month - 1 : 12;
    auto small = [](int v) { return v >= 0 && v <= 99; };
    int n;
    // two_digits is right only for 0 to 99, and the year is written as two such halves, 2024 as 20
    // and 24. Anything outside these ranges goes to the general formatter.
    if (small(tv.day) && small(tv.hour) && small(tv.minute) && small(tv.second) && small(hundredths) &&
        tv.year <= 9999) {
        // "dd-Mon-yyyy hh:mm:ss.cc ", built by hand: this runs once per logged message.
        char *d = two_digits(buf, tv.day);
        *d++ = '-';
        std::memcpy(d, log_months[month], 3);
        d += 3;
        *d++ = '-';
        d = two_digits(two_digits(d, tv.year / 100), tv.year % 100);
        *d++ = ' ';
        d = two_digits(d, tv.hour);
        *d++ = ':';
        d = two_digits(d, tv.minute);
        *d++ = ':';
        d = two_digits(d, tv.second);
        *d++ = '.';
        d = two_digits(d, hundredths);
        *d++ = ' ';
        n = static_cast<int>(d - buf);
    } else {
        n = std::snprintf(buf, sizeof buf, "%02d-%s-%04d %02d:%02d:%02d.%02d ", tv.day,
                          log_months[month], tv.year, tv.hour, tv.minute, tv.second, hundredths);
    }
    orve::cs_append(out, buf, n);
    return true;
}

} // namespace

// Returns the number before the increase. It has a mutex of its own, which log_write_entries takes
// while holding log_mutex, so code that holds this one must not then ask for log_mutex.
int32_t log_take_sequence() {
    orve::mutex_guard hold(&log_sequence_mutex);
    return log_sequence++;
}

// Uses the mutex under which load_header_options builds the options, so a reset cannot fall in the
// middle of a build.
void log_header_options_reset() {
    orve::mutex_guard hold(&log_header_option_mutex);
    he_dispose_options(&log_header_options);
}

// Writes the records, updates the channel counters, disposes of the entries and then writes the
// header lines, in that order. With save false nothing is written, but the counters still change.
// A failed open or write makes the result false and stops further writing, yet the counting and
// the disposal still take place.
bool log_write_entries(log_entry_type **entries, vstringl **estrings, he_line_buffer **header_ptr,
                       int32_t log_size, int32_t sensitivity, vstring *time_stamp,
                       const vstring *message_id, const vstring *filename,
                       const vstring *username, const vstring *source_system, log_misc *misc,
                       bool save) {
    log_entry_type *no_entries = nullptr;
    // An empty list stands in for a null argument, so the code below may always look at *entries.
    if (entries == nullptr) entries = &no_entries;
    vstring own_stamp;
    if (time_stamp == nullptr) time_stamp = &own_stamp;
    // One clock reading serves the reopen rule, the counters and the records' stamp.
    int hundredths = 0;
    const time_t now = log_now(&hundredths);
    log_close_if_stale_at(LOG_MESSAGE_FILE, now);
    orve::mutex_guard hold(&log_mutex);
    bool error = false;
    const bool have_queue = *entries != nullptr;
    if (!have_queue && header_ptr == nullptr) return true;

    time_stamp->length = 0;
    time_t log_time = 0;
    {
        vstring stamp;
        stamp.length = 0;
        // The stamp is made even when save is false, because log_time is needed for the queue
        // times; the order of the two tests matters. If it fails, the records are written without
        // date, node and process.
        if (time_prefix_at(&stamp, now, hundredths, &log_time) && save) {
            copyvstring(time_stamp, &stamp);
            if (log_node) {
                vstring node;
                os_my_node(&node);
                catvstring(time_stamp, &node);
                catchar(time_stamp, ' ');
            }
            if (log_process) {
                vstring process;
                os_my_process(&process);
                if (process.length > 0) {
                    catvstring(time_stamp, &process);
                    catchar(time_stamp, '.');
                    // One number is taken per call, so all records and header lines of the call
                    // carry the same one. No number is used up when the process text is empty.
                    catinteger(time_stamp, log_take_sequence(), 10, 0);
                    catchar(time_stamp, ' ');
                }
            }
        }
    }

    const call_args args{log_size, sensitivity, message_id, filename, username, source_system,
                         misc};
    if (have_queue && save) {
        message_log_ready(&error);
        hugevstring line;
        orve::cs_set(&line, time_stamp->body, orve::cs_len(time_stamp));
        const int32_t prefix = line.length;
        int write_err = 0;
        bool write_failed = false;
        for (const log_entry_type *e = *entries; e != nullptr && !error; e = e->next) {
            if (!e->save) continue;
            // Cuts the line back to the stamp, which is thus built once and reused for every
            // record.
            line.length = prefix;
            build_record(&line, e, args);
            // With the setting at 0 a record goes to the file only, above 0 to the file and
            // syslog, below 0 to syslog only.
            if (log_messages_syslog >= 0 && log_file[LOG_MESSAGE_FILE] != nullptr &&
                os_write_text(log_file[LOG_MESSAGE_FILE], line.length, &write_err, line.body) !=
                    0) {
                error = true;
                write_failed = true;
            }
            if (log_messages_syslog != 0)
                log_syslog_copy(&line, prefix,
                                log_messages_syslog < 0 ? -log_messages_syslog
                                                        : log_messages_syslog);
        }
        // Only a failed write is reported here. A failed open sets error alone and sends no notice
        // from this function.
        if (write_failed && log_sndopr) {
            vstring notice;
            orve::cs_sets(&notice, LOG_ERRMAKELOG_TEXT);
            caterrormessage(&notice, write_err, false);
            os_sndopr(&notice, log_sndopr_priority);
        }
    }

    if (have_queue) {
        if (log_channel_data_usable()) {
            // The table's records keep their room from call to call of the thread.
            static thread_local channel_table table;
            table.rec.clear();
            // Puts the first entry's source channel at index 1, which makes the starting src_hint
            // of 1 valid. dst_hint starts at 0, meaning no guess.
            table.new_channel_stats((*entries)->source_channel);
            int32_t src_hint = 1, dst_hint = 0;
            const bool first = first_attempt(filename);
            const auto now32 = static_cast<int32_t>(now);
            // Entries whose save flag is off are counted as well, unlike in the writing loop
            // above.
            for (const log_entry_type *e = *entries; e != nullptr; e = e->next)
                count_entry(table, e, &src_hint, &dst_hint, log_size, now32, first);
            const int32_t start = misc != nullptr ? misc->message_start_time : 0;
            for (const channel_stats &r : table.rec) {
                if (!log_channel_data_usable()) break;
                update_node(r, log_size, log_time, start, first);
            }
        }
        // The entries must stay until the counting is done and must not be used after this line.
        // They are given up whether or not the writing succeeded.
        log_dispose_entries(entries, estrings);
    }

    if (header_ptr != nullptr && save) {
        // A call without entries has not tried to open the log yet, so it is done here; after an
        // earlier error the header is skipped.
        if (!error) message_log_ready(&error);
        if (!error) {
            header_context ctx{};
            orve::cs_set(&ctx.line, time_stamp->body, orve::cs_len(time_stamp));
            ctx.prefix = ctx.line.length;
            load_header_options();
            const rp_replyval rc = he_write_aligned_header(
                header_ptr, LOG_HEADER_LINE_LENGTH, LOG_HEADER_LINE_INCREMENT, 0,
                log_header_options, nullptr, &ctx, log_he_write_line);
            // ctx.error is tested as well because a write that fails on the last header line still
            // returns WRITER_OK, and no further call follows that could return WRITER_STOP.
            if ((rc & 0xff) >= REPLY_FAILURE || ctx.error) error = true;
        }
    }
    return !error;
}

namespace {

bool register_routines() {
    // The table is static because its address is handed over and must outlast this function.
    static const log_routines routines{log_write_entries, log_close_log_files,
                                       log_debug_control_real};
    log_set_routines(&routines);
    return true;
}

// Its initializer makes the registration run during static initialization; the value itself
// carries no information.
[[maybe_unused]] const bool registered = register_routines();

} // namespace
