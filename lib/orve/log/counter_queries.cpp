/* counter_queries.cpp - counter queries, the recount and the merge (see counter_queries.h).
 *
 * The merge resets the message counters of each active node under the section lock (memory
 * work only) and writes the database records after the lock is released; a record that
 * cannot be written puts its counters back on the node, so nothing is lost but what other
 * processes counted on top meanwhile stays too.
 *
 * Traps: the recount's stored counters are exact only while the queues are quiet; between
 * the zeroing and the update every channel reads 0.
 */
#include "log/counter_queries.h"

#include "core/vstring.h"
#include "log/counters_output.h"
#include "log/logfile.h"
#include "os/database.h"
#include "os/queuecache.h"
#include "os/queuename.h"
#include "os/trace.h"

#include <db.h>

#include <algorithm>
#include <cctype>
#include <climits>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <vector>

namespace {

// Answers wildcard queries on the channel counters, recounts the stored messages from the queues
// and moves counters into a database. The query, the zeroing and the merge walk the channel tree
// under the section lock, and a node's own lock is taken to change its counters. The recount
// tallies the queues first, then zeroes, then stores the sums. The merge copies and resets the
// counters during its walk, writes them to the database after the section lock is released, and
// adds back to the node what could not be stored.
constexpr int32_t CSTATS_WORDS = sizeof(log_channel_cstats) / sizeof(int32_t);
// Word positions are byte offsets divided by 4, so a field 40 bytes into the structure is word 10.
// This holds as long as the structure is laid out in 32-bit words.
constexpr int32_t LASTINBOUND_WORD = offsetof(log_channel_cstats, lastinbound) / sizeof(int32_t);
constexpr int32_t LASTOUTBOUND_WORD = offsetof(log_channel_cstats, lastoutbound) / sizeof(int32_t);
// Counters whose being non-zero makes a node active in the merge.
constexpr int32_t MESSAGE_COUNTER_WORDS =
    offsetof(log_channel_cstats, deliveredfirstmessages) / sizeof(int32_t);
constexpr int32_t UNLIMITED_FILES = INT_MAX;

void trace_lock(const char *fmt, const os_semaphore_type *word) {
    if (log_debug) debug_write_line(fmt, log_trace_address(word));
}

// A name up to its first blank (at most 32), folded to lower case.
int32_t fold_name(const char *name, char *out) {
    // Returns the length and writes no NUL, so out needs room for LOG_CHANNEL_KEY characters and
    // must be used with the count: "TCP_Local" followed by blanks gives "tcp_local" and 9.
    int32_t n = 0;
    while (n < LOG_CHANNEL_KEY && name[n] != ' ' && name[n] != '\0') {
        out[n] = static_cast<char>(std::tolower(static_cast<unsigned char>(name[n])));
        n++;
    }
    return n;
}

struct wild_entry {
    // One wildcard on the backtracking stack: its position in the pattern, the target position
    // where its text begins, and how many characters it takes at present. Both positions are
    // 1-based.
    int32_t p, t, len;
};

// Stored counters as 32-bit words.
struct cstats_words {
    int32_t w[CSTATS_WORDS];
};
// The copies in both directions rely on equal sizes; a field that changes the layout has to keep
// the structure a whole number of 32-bit words.
static_assert(sizeof(cstats_words) == sizeof(log_channel_cstats));

// Copies with memcpy rather than casting the pointer, which would break the aliasing rules.
cstats_words words_of(const log_channel_cstats &c) {
    cstats_words w;
    std::memcpy(&w, &c, sizeof w);
    return w;
}

// Adds b into a field by field; the two times take the later value.
void add_counters(cstats_words &a, const cstats_words &b) {
    for (int32_t i = 0; i < CSTATS_WORDS; i++) {
        // Adding two times would give a meaningless value, hence the maximum. The other words are
        // added as unsigned, because signed overflow is undefined: 2147483647 plus 1 wraps to
        // -2147483648.
        if (i == LASTINBOUND_WORD || i == LASTOUTBOUND_WORD)
            a.w[i] = std::max(a.w[i], b.w[i]);
        else
            a.w[i] = static_cast<int32_t>(static_cast<uint32_t>(a.w[i]) + static_cast<uint32_t>(b.w[i]));
    }
}

// Tests the leading run of message counters in a loop and the remaining fields by name. A counter
// added behind that run has to be named here, or a node on which it alone is set is passed over by
// the merge.
bool active(const log_channel_cstats &c) {
    const cstats_words w = words_of(c);
    for (int32_t i = 0; i < MESSAGE_COUNTER_WORDS; i++)
        if (w.w[i] != 0) return true;
    return c.deliveredqueuecount != 0 || c.deliveredqueuetime != 0 || c.jobmessages != 0 ||
           c.jobcount != 0 || c.lastinbound != 0 || c.lastoutbound != 0;
}

// The recount tally of one channel.
struct channel_data {
    ch_chancode channel;
    int32_t messages;
    int32_t recipients;
    int32_t volume;
    channel_data *next;
};

struct tally {
    // Allocated without throwing, so it may be null; log_reset_counters checks this before the
    // first lookup. The trailing parentheses start all sums at 0.
    std::unique_ptr<channel_data[]> array{new (std::nothrow) channel_data[LOG_TALLY_ARRAY]()};
    int32_t used = 0;
    channel_data *chain_first = nullptr, *chain_last = nullptr;
    channel_data *last_found = nullptr;

    // Only the chained entries are deleted here; the array belongs to the unique_ptr.
    ~tally() {
        for (channel_data *c = chain_first; c != nullptr;) {
            channel_data *next = c->next;
            delete c;
            c = next;
        }
    }
    // find_channel: the entry found last, the array, the chain; a new entry at the end.
    channel_data *find_channel(const char *name) {
        // Compares all LOG_CHANNEL_KEY bytes, case included, so names must be padded the same way
        // to land in one entry.
        auto same = [&](const channel_data *c) {
            return std::memcmp(c->channel, name, LOG_CHANNEL_KEY) == 0;
        };
        // Entries do not move once created, neither in the array nor in the chain, so this pointer
        // stays valid and a run of messages for one channel needs no search.
        if (last_found != nullptr && same(last_found)) return last_found;
        for (int32_t i = 0; i < used; i++)
            if (same(&array[i])) return last_found = &array[i];
        for (channel_data *c = chain_first; c != nullptr; c = c->next)
            if (same(c)) return last_found = c;
        channel_data *e = nullptr;
        // The array is filled first and the chain takes the overflow, so a chain exists only when
        // the array is full.
        if (used < LOG_TALLY_ARRAY) {
            e = &array[used++];
        } else {
            e = new (std::nothrow) channel_data();
            if (e == nullptr) return nullptr;
            if (chain_last != nullptr)
                chain_last->next = e;
            else
                chain_first = e;
            chain_last = e;
        }
        std::memcpy(e->channel, name, LOG_CHANNEL_KEY);
        return last_found = e;
    }
    // Visits the array and then the chain, which is the order in which the channels were first
    // found.
    template <class F> void each(F &&f) {
        for (int32_t i = 0; i < used; i++) f(array[i]);
        for (channel_data *c = chain_first; c != nullptr; c = c->next) f(*c);
    }
};

// One node of the stored-counter zeroing walk, under its node lock (skipped when not obtained).
bool inner_zero_node(log_channel_node *t, int32_t n) {
    // A lock failure is reported through log_channel_give_up and not through the result, which is
    // true either way.
    if (!log_semaphore_take(&t[n].lock)) {
        trace_lock("Error getting channel lock 0x%08lx in inner_zero_node\n", &t[n].lock);
        log_channel_give_up();
        return true;
    }
    t[n].info.cstats.storedmessages = 0;
    t[n].info.cstats.storedrecipients = 0;
    t[n].info.cstats.storedvolume = 0;
    log_semaphore_release(&t[n].lock);
    return true;
}

// Holds the section lock for the whole walk and takes the node locks inside it, in that order.
void zero_counter_db() {
    if (!log_channel_data_usable()) return;
    log_channel_data_record *d = log_channel_data;
    if (!log_semaphore_take(&d->misc.lock)) {
        trace_lock("Error getting channel lock 0x%08lx in zero_counter_db\n", &d->misc.lock);
        log_channel_give_up();
        return;
    }
    log_channel_node *t = log_channel_tree(d);
    orve::log_walk_tree(d, false, [&](int32_t x) { return inner_zero_node(t, x); });
    log_semaphore_release(&d->misc.lock);
}

void update_counter_db_entry(const channel_data &c) {
    if (!log_channel_data_usable()) return;
    // The insertion takes the section lock itself, so this must run after zero_counter_db has
    // released it. A result below LOG_NODE_FIRST is no usable node and leaves the channel out.
    const int32_t node = log_channel_data_insert(c.channel, true);
    if (node < LOG_NODE_FIRST) return;
    log_channel_node &n = log_channel_tree(log_channel_data)[node];
    if (!log_semaphore_take(&n.lock)) {
        trace_lock("Error getting channel lock 0x%08lx in update_counter_db_entry\n", &n.lock);
        log_channel_give_up();
        return;
    }
    // Assigned, not added: the tally holds the complete sums for the channel.
    n.info.cstats.storedmessages = c.messages;
    n.info.cstats.storedrecipients = c.recipients;
    n.info.cstats.storedvolume = c.volume;
    log_semaphore_release(&n.lock);
}

// One node's counters taken by the merge.
struct taken {
    // The index lets give_back reach the node without a new lookup; the name serves as the
    // database key.
    int32_t node;
    ch_chancode name;
    log_channel_cstats stats;
};

// Adds the node's counters to its database record; false when the record was not written.
bool save_counters(DB *db, const taken &k) {
    DBT key{}, value{};
    // The key is the full padded name without a NUL. It is copied because a DBT takes a pointer to
    // non-const data.
    char name[LOG_CHANNEL_KEY];
    std::memcpy(name, k.name, sizeof name);
    key.data = name;
    key.size = sizeof name;
    cstats_words stored{};
    value.data = &stored;
    value.ulen = sizeof stored;
    // Makes Berkeley DB copy the record into stored instead of returning its own memory, with ulen
    // as the limit. A larger record makes the read fail, and the function then returns false.
    value.flags = DB_DBT_USERMEM;
    const int got = db->get(db, nullptr, &key, &value, 0);
    // A missing record counts as all zeros. A shorter one does too, and stored is cleared again
    // because the read may have filled part of it.
    if (got == DB_NOTFOUND || (got == 0 && value.size != sizeof stored))
        stored = cstats_words{};
    else if (got != 0)
        return false;
    add_counters(stored, words_of(k.stats));
    DBT out{};
    out.data = &stored;
    out.size = sizeof stored;
    key.flags = 0;
    // Replaces the whole record with the sum; a failure here tells the caller to give the counters
    // back.
    return db->put(db, nullptr, &key, &out, 0) == 0;
}

void give_back(const taken &k) {
    log_channel_node &n = log_channel_tree(log_channel_data)[k.node];
    if (!log_semaphore_take(&n.lock)) {
        trace_lock("Error getting lock 0x%08lx in inner_data_merge\n", &n.lock);
        log_channel_give_up();
        return;
    }
    // Adds to what the node holds now instead of restoring the old values, because other processes
    // may have counted on it since the reset: 5 taken and 2 counted meanwhile give 7.
    cstats_words w = words_of(n.info.cstats);
    add_counters(w, words_of(k.stats));
    std::memcpy(&n.info.cstats, &w, sizeof w);
    log_semaphore_release(&n.lock);
}

} // namespace

// Matches with backtracking instead of recursion: each wildcard passed leaves an entry on the
// stack, and a mismatch returns to the latest one that can still give up a character. Neither text
// needs a NUL. The comparison is exact, so callers fold both sides first; an empty pattern matches
// nothing, not even an empty target.
bool match_wild_(const char *target, int32_t n, const char *pattern, int32_t m) {
    if (m <= 0) return false;
    wild_entry stack[LOG_WILD_STACK];
    int32_t top = 0;
    int32_t p = 1, t = 1;
    for (;;) {
        bool fail = false;
        if (p <= m) {
            const char c = pattern[p - 1];
            if (c == '%') {
                // Takes exactly one character, so it fails at the end of the target. It uses a
                // stack entry as '*' does, and therefore counts towards LOG_WILD_STACK as well.
                if (t <= n && top < LOG_WILD_STACK) {
                    stack[top++] = {p, t, 1};
                    p++;
                    t++;
                    continue;
                }
                fail = true;
            } else if (c == '*') {
                if (top >= LOG_WILD_STACK) return false;
                // Takes the whole rest of the target at first and gives characters back on
                // failure. For "*b" against "ab" it takes 2, finds no 'b' behind the end, shrinks
                // to 1 and then matches the 'b' at position 2.
                stack[top++] = {p, t, n - t + 1};
                t = n + 1;
                p++;
                continue;
            } else if (t <= n && target[t - 1] == c) {
                p++;
                t++;
                continue;
            } else {
                fail = true;
            }
        } else if (t > n) {
            return true;
        } else {
            // The pattern is used up but target characters remain. "*a" against "aab" gets here
            // with '*' at 1 and again at 0 characters, and then fails for good.
            fail = true;
        }
        if (!fail) continue;
        while (top > 0 && (pattern[stack[top - 1].p - 1] == '%' || stack[top - 1].len == 0)) top--;
        // No wildcard is left that could take less, so no other split of the target exists.
        if (top == 0) return false;
        wild_entry &e = stack[top - 1];
        // Shortens the wildcard by one character and resumes right behind it, with the pattern at
        // its next position and the target at the first character it no longer covers.
        e.len--;
        p = e.p + 1;
        t = e.t + e.len;
    }
}

namespace {

// The query walk's state: the folded pattern and the tail of the result list.
struct match_link {
    // Not NUL-terminated; m is its length.
    const char *pattern;
    int32_t m;
    // Points at the link to fill next: the caller's list head at first, then the next field of the
    // last record. This keeps the walk's order and needs no special case for the first match.
    log_channel_list **tail;
};

// Appends one matching channel; false when no record could be allocated (the list holds the
// matches found so far).
bool add_match(const log_channel_cstats &stats, const log_channel_astats &astats,
               const char *channel_name, match_link &link) {
    // Comes from malloc because log_dispose_channel_list releases the records with free.
    auto *r = static_cast<log_channel_list *>(std::malloc(sizeof(log_channel_list)));
    if (r == nullptr) return false;
    std::memcpy(r->name, channel_name, LOG_CHANNEL_KEY);
    r->stats = stats;
    r->astats = astats;
    r->next = nullptr;
    *link.tail = r;
    link.tail = &r->next;
    return true;
}

// Folds a copy for the comparison, so the result carries the name in its stored case. A name that
// does not match returns true as well; false is kept for a failed allocation.
bool inner_match(const log_channel_node *t, int32_t n, match_link &link) {
    char folded[LOG_CHANNEL_KEY];
    const int32_t k = fold_name(t[n].info.name, folded);
    if (!match_wild_(folded, k, link.pattern, link.m)) return true;
    return add_match(t[n].info.cstats, t[n].astats, t[n].info.name, link);
}

} // namespace

bool log_return_channel_stats(const char *channel_name_, log_channel_list **stats_list_) {
    *stats_list_ = nullptr;
    char pattern[LOG_CHANNEL_KEY];
    // Folding stops at the first blank, so a blank name gives an empty pattern: the call then
    // succeeds with an empty list.
    const int32_t m = fold_name(channel_name_, pattern);
    if (!log_channel_data_usable()) return false;
    log_channel_data_record *d = log_channel_data;
    if (!log_semaphore_take(&d->misc.lock)) {
        trace_lock("Error getting channel lock 0x%08lx in log_return_channel_stats\n",
                   &d->misc.lock);
        log_channel_give_up();
        return false;
    }
    const log_channel_node *t = log_channel_tree(d);
    match_link link{pattern, m, stats_list_};
    // The records are copies made under the section lock, so the caller can read them after its
    // release and hands them to log_dispose_channel_list when done.
    orve::log_walk_tree(d, true, [&](int32_t x) { return inner_match(t, x, link); });
    log_semaphore_release(&d->misc.lock);
    return true;
}

// Reads the link before freeing its record and leaves *list null, so a second call on the same
// list does nothing.
void log_dispose_channel_list(log_channel_list **list) {
    while (*list != nullptr) {
        log_channel_list *next = (*list)->next;
        std::free(*list);
        *list = next;
    }
}

void log_create_counter_db() {}

// Without recreate there is nothing to prepare and the result is true; with it, the channel and
// association data are cleared first, and a failed clearing stops the recount.
bool access_counter_db(bool recreate) {
    return recreate ? log_data_clear(LOG_CLEAR_CHANNELS | LOG_CLEAR_ASSOCIATIONS) : true;
}

void deaccess_counter_db() {}

int32_t log_reset_counters(bool recreate) {
    if (!access_counter_db(recreate)) return LOG_RESET_CLEAR_FAILED;
    ch_chancode all;
    // The channel pattern is '*' padded with blanks to the full key length, and the user field is
    // all blanks.
    std::memset(all, ' ', sizeof all);
    all[0] = '*';
    char user[OS_QC_USERNAME_LEN];
    std::memset(user, ' ', sizeof user);
    bigvstring hold{};
    os_queue_cache_context *ctx = nullptr;
    os_qu_init_outbound(&ctx, all, user, true, false, false, UNLIMITED_FILES, LOG_RECOUNT_MAGIC,
                        &hold);
    // The context pointer is the sign of success here: left null, there is no queue walk to make.
    if (ctx == nullptr) return LOG_RESET_NO_WALK;
    tally counts;
    if (!counts.array) {
        std::free(ctx);
        return LOG_RESET_NO_WALK;
    }
    for (;;) {
        vstring filename{}, username{}, system{}, nameext{};
        os_deliver_start_time_type creation{}, expiry{}, deferred{}, last_try{};
        int recipients = 0, priority = 0;
        message_information info{};
        const int32_t r = os_qu_get_outbound(&ctx, &filename, &username, &system, &creation,
                                             &expiry, &deferred, &last_try, &recipients,
                                             &priority, nullptr, &info);
        // Only the low byte of the result is tested: values from 128 up end the loop, whether the
        // queue is exhausted or the read failed.
        if ((r & 0xff) >= 128) break;
        char channel[LOG_CHANNEL_KEY];
        int32_t subdir = 0;
        os_filename_to_channel(&filename, &nameext, channel, &subdir);
        channel_data *c = counts.find_channel(channel);
        if (c == nullptr) continue;
        // Sizes and counts come from the queue files: sum them as the section's words wrap.
        log_counter_add(c->messages, 1);
        log_counter_add(c->recipients, recipients);
        log_counter_add(c->volume, info.bc);
    }
    // Zeroing waits until the queue walk is over, which keeps the time during which channels read
    // 0 short. Channels without queued messages get no update afterwards and so stay at 0.
    zero_counter_db();
    counts.each([](const channel_data &c) { update_counter_db_entry(c); });
    os_close_queue_cache(ctx);
    std::free(ctx);
    return LOG_RESET_DONE;
}

namespace {

// One node of the merge walk: an active node's counters move into `moved` and are reset.
bool inner_data_merge(log_channel_node *t, int32_t n, std::vector<taken> &moved) {
    // Idle nodes are passed over, which saves a database write that would add nothing.
    if (!active(t[n].info.cstats)) return true;
    if (!log_semaphore_take(&t[n].lock)) {
        trace_lock("Error getting lock 0x%08lx in inner_data_merge\n", &t[n].lock);
        log_channel_give_up();
        return true;
    }
    // The copy and the reset happen under one hold of the node lock, so a count made under that
    // lock by another process lands either in the copy or in the fresh counters, not in between.
    taken k{n, {}, t[n].info.cstats};
    std::memcpy(k.name, t[n].info.name, LOG_CHANNEL_KEY);
    t[n].info.cstats = log_channel_cstats{};
    log_semaphore_release(&t[n].lock);
    moved.push_back(k);
    return true;
}

} // namespace

int32_t log_data_merge() {
    if (!log_channel_data_usable()) return LOG_MERGE_UNAVAILABLE;
    os_database_file db = nullptr;
    vstring name{};
    orve::cs_sets(&name, LOG_COUNTERS_DB);
    // The database is opened before a counter is touched, so a failure here leaves the nodes as
    // they were.
    if (os_open_database(&db, &name, 0, 0) != 0 || db == nullptr) return LOG_MERGE_NO_DATABASE;
    log_channel_data_record *d = log_channel_data;
    int32_t result = LOG_MERGE_DONE;
    std::vector<taken> moved;
    // Reserved ahead of the section lock, to keep this allocation out of the time the lock is
    // held.
    moved.reserve(static_cast<size_t>(std::max(d->misc.max, 0)));
    if (!log_semaphore_take(&d->misc.lock)) {
        trace_lock("Error getting lock 0x%08lx in log_data_merge\n", &d->misc.lock);
        log_channel_give_up();
        // Does not return early: moved is empty, so the steps below have nothing to write and the
        // database is still closed.
        result = LOG_MERGE_UNAVAILABLE;
    } else {
        log_channel_node *t = log_channel_tree(d);
        orve::log_walk_tree(d, true, [&](int32_t x) { return inner_data_merge(t, x, moved); });
        log_semaphore_release(&d->misc.lock);
    }
    // Points into moved, which must not grow from here on, as a reallocation would leave these
    // pointers dangling.
    std::vector<const taken *> saved;
    saved.reserve(moved.size());
    for (const taken &k : moved) {
        if (save_counters(db, k))
            saved.push_back(&k);
        else
            give_back(k);
    }
    // Records that may not have reached the file are given back as well.
    if (!saved.empty() && db->sync(db, 0) != 0)
        for (const taken *k : saved) give_back(*k);
    os_closes_database(&db);
    return result;
}
