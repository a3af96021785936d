/* counters_output.cpp - counter output, the association dump and clearing (see
 * counters_output.h for the contract).
 *
 * Traps: channel names of associations are read from node records without the channel lock
 * (a node's name never changes once set); the dump allocates while it holds the association
 * lock, so connection records of other processes wait that long.
 */
#include "log/counters_output.h"

#include "core/symtab.h"
#include "core/vstring.h"
#include "log/logfile.h"
#include "os/trace.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>

namespace {

// Set and cleared as a pair with the release routine; null in both means malloc and free. Neither
// is guarded by a lock here.
log_dump_alloc_routine dump_alloc = nullptr;
log_dump_free_routine dump_free = nullptr;

void *alloc_record(size_t n) { return dump_alloc != nullptr ? dump_alloc(n) : std::malloc(n); }
void free_record(void *p) {
    if (dump_free != nullptr)
        dump_free(p);
    else
        std::free(p);
}

// The format must hold exactly one conversion, matching what log_trace_address returns for the
// lock word; nothing is written unless log_debug is set.
void trace_lock(const char *fmt, const os_semaphore_type *word) {
    if (log_debug) debug_write_line(fmt, log_trace_address(word));
}

// The channel node of an association, or null when it has none or the section is absent.
const log_channel_node *association_channel(int32_t channel) {
    const log_channel_data_record *d = log_channel_data;
    // Node indexes run from LOG_NODE_FIRST to misc.max. Anything outside, including the 0 of an
    // association without a channel, must not index the tree.
    if (channel == 0 || d == nullptr || channel < LOG_NODE_FIRST || channel > d->misc.max)
        return nullptr;
    // The cast only satisfies log_channel_tree, which is called with a non-const record; the node
    // goes back as const.
    return &log_channel_tree(const_cast<log_channel_data_record *>(d))[channel];
}

// Length of a channel name up to its first blank (or NUL), at most 32.
int32_t name_length(const char *name) {
    // A name that fills all 32 bytes has no terminator, so the bound is tested before the byte is
    // read.
    int32_t n = 0;
    while (n < LOG_CHANNEL_KEY && name[n] != ' ' && name[n] != '\0') n++;
    return n;
}

// Writes up to cap bytes plus a NUL, so dst needs cap + 1 bytes. Longer text is cut: with n = 40
// and cap = 32, 32 bytes are copied, dst[32] becomes the NUL and the length reported is 32. A
// negative n gives an empty string.
void copy_text(char *dst, int32_t *dst_len, const char *src, int32_t n, int32_t cap) {
    n = std::clamp(n, 0, cap);
    if (n > 0) std::memcpy(dst, src, static_cast<size_t>(n));
    dst[n] = '\0';
    *dst_len = n;
}

// One node of the association clearing walk: its two current-association counts.
bool inner_association_clear(log_channel_node *t, int32_t n) {
    t[n].astats.currentinboundassocs = 0;
    t[n].astats.currentoutboundassocs = 0;
    // True keeps log_walk_tree going; a false here would leave the remaining nodes uncleared.
    return true;
}

// One node of the channel clearing walk: every counter but the two current-association counts.
bool inner_channel_clear(log_channel_node *t, int32_t n) {
    log_channel_astats &a = t[n].astats;
    t[n].info.cstats = log_channel_cstats{};
    // The two current counts are left out because they describe associations still open in the
    // table, which this clearing does not empty.
    a.accuminboundassocs = a.rejectedinboundassocs = a.failedinboundassocs = 0;
    a.accumoutboundassocs = a.rejectedoutboundassocs = a.failedoutboundassocs = 0;
    return true;
}

// The output walk's state: the position asked for, the nodes seen, the node found.
struct output_link {
    int32_t want;
    int32_t count;
    int32_t found;
};

// One node of the output walk; false (stop) at the node asked for.
bool inner_data_output(int32_t n, output_link &link) {
    // Counts before comparing, so want is 1-based: with want = 3 the first two nodes return true
    // and the third is recorded and stops the walk. If the tree ends first, found stays 0, which
    // is not a valid node index.
    if (++link.count < link.want) return true;
    link.found = n;
    return false;
}

} // namespace

// Change the routines only while no dumped records are outstanding: a record is released by
// whichever routine is set at that time, not by the one paired with its allocation.
void log_set_dump_allocator(log_dump_alloc_routine alloc, log_dump_free_routine release) {
    dump_alloc = alloc;
    dump_free = release;
}

bool log_channel_data_output(int32_t *state_, char *cname_, log_channel_cstats *cstats_,
                             log_channel_astats *astats_, int32_t flags) {
    (void)flags;
    if (*state_ < 0) {
        *state_ = 0;
        return false;
    }
    if (!log_channel_data_usable()) {
        *state_ = LOG_CURSOR_UNAVAILABLE;
        return false;
    }
    log_channel_data_record *d = log_channel_data;
    if (!log_semaphore_take(&d->misc.lock)) {
        *state_ = LOG_CURSOR_GAVE_UP;
        trace_lock("Error getting lock 0x%08lx in log_channel_data_output\n", &d->misc.lock);
        log_channel_give_up();
        return false;
    }
    const log_channel_node *t = log_channel_tree(d);
    // The cursor is a position, not a node. Listing 100 channels therefore visits 1 + 2 + ... +
    // 100 = 5050 nodes, and a node added earlier in the walking order between two calls shifts the
    // later positions.
    const int32_t want = *state_ + 1;
    output_link link{want, 0, 0};
    orve::log_walk_tree(d, false, [&](int32_t x) { return inner_data_output(x, link); });
    const int32_t found = link.found;
    if (found != 0) {
        // Copied while the lock is still held, so the name and both counter sets belong to the
        // same moment. Exactly 32 bytes are written, with no NUL added.
        std::memcpy(cname_, t[found].info.name, LOG_CHANNEL_KEY);
        *cstats_ = t[found].info.cstats;
        *astats_ = t[found].astats;
    }
    log_semaphore_release(&d->misc.lock);
    *state_ = found != 0 ? want : 0;
    return found != 0;
}

bool log_association_data_output(int32_t *state, vstring *association, char *cname,
                                 shortvstring *tstamp, shortvstring *ainfo, shortvstring *pinfo) {
    if (*state < 0) {
        *state = 0;
        return false;
    }
    if (!log_association_data_usable()) {
        *state = LOG_CURSOR_UNAVAILABLE;
        return false;
    }
    log_association_data_record *d = log_association_data;
    if (!log_semaphore_take(&d->misc.lock)) {
        *state = LOG_CURSOR_GAVE_UP;
        trace_lock("Error getting lock 0x%08lx in log_association_data_output\n", &d->misc.lock);
        log_association_give_up();
        return false;
    }
    sy_tableindex bucket = 0, entry = 0;
    bool have = true;
    // The table is replayed from its start on each call: a state of 2 makes three sy_get calls,
    // and the third leaves its name in association. Earlier names are overwritten on the way.
    for (int32_t i = 0; i <= *state && have; i++)
        have = sy_get(d->name, LOG_ASSOCIATION_ENTRIES, &bucket, &entry, association);
    // The entry number is 1-based and indexes info as entry - 1, so it is checked before use.
    // Running off the end takes the same path and resets the cursor to 0 for a new walk.
    if (!have || entry < 1 || entry > static_cast<sy_tableindex>(LOG_ASSOCIATION_ENTRIES)) {
        *state = 0;
        log_semaphore_release(&d->misc.lock);
        return false;
    }
    const log_association_info &info = d->info[entry - 1];
    const log_channel_node *node = association_channel(info.channel);
    if (node != nullptr)
        std::memcpy(cname, node->info.name, LOG_CHANNEL_KEY);
    else
        std::memset(cname, ' ', LOG_CHANNEL_KEY);
    *tstamp = info.tstamp;
    *ainfo = info.ainfo;
    *pinfo = info.pinfo;
    log_semaphore_release(&d->misc.lock);
    (*state)++;
    return true;
}

int32_t log_association_data_dump(QOVA_channel_associations **list, int32_t *assoc_count) {
    // Tested before anything is written. Past this point the list is null and the count 0 until
    // the whole dump has succeeded, so every error return leaves them that way.
    if (list == nullptr) return LOG_DUMP_NO_LIST;
    *list = nullptr;
    if (assoc_count != nullptr) *assoc_count = 0;
    if (!log_association_data_usable()) return LOG_DUMP_UNAVAILABLE;
    log_association_data_record *d = log_association_data;
    if (!log_semaphore_take(&d->misc.lock)) return LOG_DUMP_LOCKED;
    // The tail points at the link to fill next, which keeps table order without searching the
    // chain for its end.
    QOVA_channel_associations *first = nullptr, **tail = &first;
    int32_t count = 0;
    sy_tableindex bucket = 0, entry = 0;
    vstring name{};
    while (sy_get(d->name, LOG_ASSOCIATION_ENTRIES, &bucket, &entry, &name)) {
        auto *r = static_cast<QOVA_channel_associations *>(alloc_record(sizeof(QOVA_channel_associations)));
        if (r == nullptr) {
            log_semaphore_release(&d->misc.lock);
            // The record that failed was never linked, and the last linked one has a null next
            // from its memset, so the partial chain can be disposed of as it stands. The lock is
            // released first, so other processes do not wait for the freeing.
            log_assoc_data_dump_dispose(first);
            return LOG_DUMP_NO_MEMORY;
        }
        // Zeroing also provides the null next that ends the list, and an empty channel name with
        // length 0 when the association has no channel.
        std::memset(r, 0, sizeof *r);
        r->index = ++count;
        r->cindex = -1;
        const log_association_info &info = d->info[entry - 1];
        const log_channel_node *node = association_channel(info.channel);
        if (node != nullptr)
            copy_text(r->channel_name, &r->channel_name_len, node->info.name,
                      name_length(node->info.name), QOVA_ASSOC_CHANNEL_MAX);
        copy_text(r->time_stamp, &r->time_stamp_len, info.tstamp.body, orve::cs_len(&info.tstamp),
                  QOVA_ASSOC_STAMP_MAX);
        // The association's own text is the symbol table key, not a field of info; only the stamp,
        // channel and application text come from info.
        copy_text(r->association_info, &r->association_info_len, name.body, orve::cs_len(&name),
                  QOVA_ASSOC_INFO_MAX);
        copy_text(r->application_info, &r->application_info_len, info.ainfo.body,
                  orve::cs_len(&info.ainfo), QOVA_ASSOC_APPLICATION_MAX);
        *tail = r;
        tail = &r->next;
    }
    log_semaphore_release(&d->misc.lock);
    *list = first;
    if (assoc_count != nullptr) *assoc_count = count;
    return LOG_DUMP_DONE;
}

void log_assoc_data_dump_dispose(QOVA_channel_associations *list) {
    while (list != nullptr) {
        // The link is read before the record is freed. A null list does nothing.
        QOVA_channel_associations *next = list->next;
        free_record(list);
        list = next;
    }
}

bool log_data_clear(int32_t what) {
    bool result = true;
    // The bits are independent, so 3 clears both parts. A section that is not available is skipped
    // and does not make the result false.
    if ((what & LOG_CLEAR_CHANNELS) != 0 && log_channel_data_usable()) {
        log_channel_data_record *d = log_channel_data;
        if (log_semaphore_take(&d->misc.lock)) {
            log_channel_node *t = log_channel_tree(d);
            orve::log_walk_tree(d, false, [&](int32_t x) { return inner_channel_clear(t, x); });
            log_semaphore_release(&d->misc.lock);
        } else {
            result = false;
            trace_lock("Error getting channel lock 0x%08lx in log_data_clear\n", &d->misc.lock);
            log_channel_give_up();
        }
    }
    if ((what & LOG_CLEAR_ASSOCIATIONS) != 0 && log_association_data_usable()) {
        // The channel lock is taken and released before the table's lock is requested, so the two
        // are not held together here. The current counts live in the channel nodes, which is why
        // clearing associations needs that section too.
        if (log_channel_data_usable()) {
            log_channel_data_record *d = log_channel_data;
            if (log_semaphore_take(&d->misc.lock)) {
                log_channel_node *t = log_channel_tree(d);
                orve::log_walk_tree(d, false, [&](int32_t x) { return inner_association_clear(t, x); });
                log_semaphore_release(&d->misc.lock);
            } else {
                result = false;
                trace_lock("Error getting channel association lock 0x%08lx in log_data_clear\n",
                           &d->misc.lock);
                log_channel_give_up();
            }
        }
        log_association_data_record *a = log_association_data;
        if (log_semaphore_take(&a->misc.lock)) {
            // Emptying the name table is enough to drop the associations, since the readers here
            // reach info only through entries that sy_get returns. The info records themselves are
            // not touched.
            sy_initialize(a->name, LOG_ASSOCIATION_ENTRIES, sy_casesensitive);
            log_semaphore_release(&a->misc.lock);
            result = true;
        } else {
            result = false;
            trace_lock("Error getting association lock 0x%08lx in log_data_clear\n", &a->misc.lock);
            log_association_give_up();
        }
    }
    return result;
}
