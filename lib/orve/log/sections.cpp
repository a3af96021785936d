/* sections.cpp - the counter sections in shared memory: attaching and creating them, deleting
 * them, the lock-word protocol, the give-up rule and the red-black tree of channel nodes.
 *
 * Functions: see sections.h (log_init, log_delete_sections, log_channel_data_set,
 * log_association_data_set, log_channel_data_insert, log_semaphore_take/release, the usable
 * tests and give-up counters). Internal: log_channel_data_init, log_association_data_init, log_tree_zero,
 * log_channel_data_new, log_channel_data_rotate, log_channel_data_split (the top-down insertion of one pass).
 *
 * Limits: at most max - 1 channels (255 by default); names are 32-byte keys compared like
 * strncmp over 32 bytes. A free-chain index beyond the section ends the chain (a damaged
 * section gives "no free node" instead of a write outside it).
 */
#include "log/sections.h"

#include <orve/os_environment.h>

#include "core/vstring.h"
#include "os/configmsg.h"
#include "os/os_mutexes.h"
#include "os/process.h"
#include "os/progutil.h"
#include "os/shmem.h"
#include "os/trace.h"
#include "platform/configlog.h"
#include "platform/configstore.h"

#include <cstring>

// Attaches or creates the two counter sections and finds or adds channel nodes in the first.
// log_init sets these pointers, and log_channel_data_insert then walks the tree under the
// section's own lock word. The pointers and give-up counts belong to this process, while what the
// pointers lead to is shared with other processes, so a mutex orders the threads here and a lock
// word orders the processes. A caller that cannot get a lock word raises a give-up count, and the
// usable tests turn false once that count reaches the limit.
log_channel_data_record *log_channel_data = nullptr;
log_association_data_record *log_association_data = nullptr;
int32_t log_semaphore_tries = LOG_SEMAPHORE_TRIES;
int32_t log_channel_frustration = 0;
int32_t log_association_frustration = 0;
OS_MUTEX log_init_mutex;

namespace {

constexpr const char *ZQLOG_SWITCH = "local.orve.zqmsglog.enable";
constexpr const char *ZQLOG_COMPONENT = "orve";

void version_into(char *dst) { std::memcpy(dst, LOG_SECTION_VERSION, LOG_SECTION_VERSION_LENGTH); }

// Requests outside the range are corrected, not refused: 0, -5 and 300 all give 256, 1 gives 2,
// and 100 stays 100.
int32_t section_max(int32_t maxc) {
    if (maxc <= 0 || maxc > LOG_CHANNEL_MAX_DEFAULT) return LOG_CHANNEL_MAX_DEFAULT;
    // One node record would leave no channel node at all: the free chain would start past
    // the section.
    return maxc < LOG_CHANNEL_MAX_LEAST ? LOG_CHANNEL_MAX_LEAST : maxc;
}

void log_tree_zero(log_channel_node *n) { std::memset(n, 0, sizeof *n); }

// Nodes are linked through `l` in index order. With max 4 the chain is 2, 3, 4, and node 4 keeps
// the 0 from log_tree_zero, which ends it. Zeroing also makes node 0 a black sentinel whose links
// lead back to itself, and leaves the head with an empty name.
void log_channel_data_init(log_channel_data_record *d, int32_t max) {
    version_into(d->version_string);
    d->dummy1[0] = d->dummy1[1] = 0;
    d->misc.free = LOG_NODE_FIRST;
    d->misc.max = max;
    d->misc.lock = 0;
    log_channel_node *t = log_channel_tree(d);
    for (int32_t i = 0; i <= max; i++) {
        log_tree_zero(&t[i]);
        if (i >= LOG_NODE_FIRST && i < max) t[i].l = i + 1;
    }
}

void log_association_data_init(log_association_data_record *d) {
    version_into(d->version_string);
    d->misc.lock = 0;
    sy_initialize(d->name, LOG_ASSOCIATION_ENTRIES, sy_casesensitive);
}

// Sets up the platform log writer once per process (log_init_mutex held).
void zqlog_setup() {
    // The flag is set as the last step, so later log_init calls skip the whole setup.
    if (zqlog_init) return;
    wqx_init_configmsg();
    zqlog_enable = config_get_switch(config_getdefaultcache(), ZQLOG_SWITCH, 0) != 0;
    vstring process;
    os_my_process(&process);
    char text[vstring::capacity + 1];
    orve::cs_cstr(&process, text, sizeof text);
    configmsg_initlog(ZQLOG_COMPONENT, text);
    zqlog_init = true;
}

// A stored name of 32 characters has no terminating NUL, so the bound is what keeps the comparison
// inside the name field.
int key_compare(const char *v, const char *name) {
    return std::strncmp(v, name, LOG_CHANNEL_KEY);
}

bool below(const char *v, const log_channel_node *t, int32_t x) {
    return key_compare(v, t[x].info.name) < 0;
}

// Takes the first free node; the caller must hold the section lock. The link to the next free node
// has to be read before the node is zeroed, because `l` serves both as chain link and as tree
// link. An exhausted chain leaves 0 in misc.free, which fails the range test, so 0 means no node.
int32_t log_channel_data_new(log_channel_data_record *d) {
    const int32_t i = d->misc.free;
    if (i < LOG_NODE_FIRST || i > d->misc.max) return 0;
    log_channel_node *t = log_channel_tree(d);
    d->misc.free = t[i].l;
    log_tree_zero(&t[i]);
    return i;
}

// Turns the child of y on the search path for v, and that child's own child on the path, so that
// the lower one moves up. The key alone picks the sides, so v must be the key whose path is being
// walked. The grandchild becomes the new child of y and is returned; colours are left to the
// caller.
int32_t log_channel_data_rotate(log_channel_node *t, const char *v, int32_t y) {
    const bool left = below(v, t, y);
    const int32_t c = left ? t[y].l : t[y].r;
    int32_t gc;
    if (below(v, t, c)) {
        gc = t[c].l;
        t[c].l = t[gc].r;
        t[gc].r = c;
    } else {
        gc = t[c].r;
        t[c].r = t[gc].l;
        t[gc].l = c;
    }
    if (left)
        t[y].l = gc;
    else
        t[y].r = gc;
    return gc;
}

// Makes x red and its children black, then repairs a red parent with one or two rotations. It
// serves both for a node with two red children met on the way down and for a freshly linked node,
// whose children are the sentinel and simply stay black.
int32_t log_channel_data_split(log_channel_node *t, const char *v, int32_t gg, int32_t g, int32_t p, int32_t x) {
    t[x].red = 1;
    t[t[x].l].red = 0;
    t[t[x].r].red = 0;
    if (t[p].red != 0) {
        t[g].red = 1;
        // When the path bends between g and p, a first rotation straightens it. With g "m", p "c"
        // and x "f", "f" first moves above "c"; the rotation below gg then lifts it above "m",
        // leaving black "f" over red "c" and "m".
        if (below(v, t, g) != below(v, t, p)) p = log_channel_data_rotate(t, v, g);
        x = log_channel_data_rotate(t, v, gg);
        t[x].red = 0;
    }
    // The root may just have been made red; turning it black again adds one black node to every
    // path alike, so the balance holds.
    t[t[LOG_NODE_HEAD].r].red = 0;
    return x;
}

} // namespace

bool log_semaphore_take(os_semaphore_type *word) {
    for (int32_t attempt = 1; attempt <= log_semaphore_tries; attempt++) {
        if (os_swap(word, 1) == 0) return true;
        if (attempt < log_semaphore_tries) os_centi_sleep(LOG_SEMAPHORE_WAIT);
    }
    return false;
}

void log_semaphore_release(os_semaphore_type *word) { os_swap(word, 0); }

bool log_channel_data_usable() {
    return log_channel_data != nullptr &&
           __atomic_load_n(&log_channel_frustration, __ATOMIC_RELAXED) < log_frustration_limit;
}

bool log_association_data_usable() {
    return log_association_data != nullptr &&
           __atomic_load_n(&log_association_frustration, __ATOMIC_RELAXED) <
               log_frustration_limit;
}

void log_channel_give_up() { __atomic_add_fetch(&log_channel_frustration, 1, __ATOMIC_RELAXED); }

void log_association_give_up() {
    __atomic_add_fetch(&log_association_frustration, 1, __ATOMIC_RELAXED);
}

int32_t log_init(bool create_, int32_t maxc, int32_t *errorcode) {
    os_create_mutex(&log_mutex);
    os_create_mutex(&log_sequence_mutex);
    os_create_mutex(&log_header_option_mutex);
    orve::mutex_guard hold(&log_init_mutex);
    zqlog_setup();
    int32_t result = 1;
    int err = 0;
    // A section already attached is left alone, so a repeated call only tries what is still
    // absent.
    if (log_channel_data == nullptr) {
        void *p = nullptr;
        if (os_attach_share_memory(LOG_CHANNEL_SECTION_NAME, &p, &err) == 1) {
            log_channel_data = static_cast<log_channel_data_record *>(p);
        } else {
            *errorcode = err;
            if (create_) {
                const int32_t max = section_max(maxc);
                if (os_create_share_memory(LOG_CHANNEL_SECTION_NAME, log_channel_section_size(max),
                                           &p, &err) == 1) {
                    log_channel_data = static_cast<log_channel_data_record *>(p);
                    log_channel_data_init(log_channel_data, max);
                } else if (err != 0) {
                    *errorcode = err;
                }
            }
            if (log_channel_data == nullptr) result = 0;
        }
    }
    if (log_association_data == nullptr) {
        void *p = nullptr;
        if (os_attach_share_memory(LOG_ASSOCIATION_SECTION_NAME, &p, &err) == 1) {
            log_association_data = static_cast<log_association_data_record *>(p);
        } else {
            *errorcode = err;
            if (create_) {
                if (os_create_share_memory(LOG_ASSOCIATION_SECTION_NAME,
                                           LOG_ASSOCIATION_SECTION_SIZE, &p, &err) == 1) {
                    log_association_data = static_cast<log_association_data_record *>(p);
                    log_association_data_init(log_association_data);
                } else if (err != 0) {
                    *errorcode = err;
                }
            }
            if (log_association_data == nullptr) result = 0;
        }
    }
    return result;
}

int32_t log_delete_sections(int32_t *stat1) {
    *stat1 = 0;
    // The early return keeps the association section in place when the first deletion fails.
    if (os_delete_share_memory(LOG_CHANNEL_SECTION_NAME) != 1) return 0;
    return os_delete_share_memory(LOG_ASSOCIATION_SECTION_NAME) == 1 ? 1 : 0;
}

log_channel_data_record *log_channel_data_set(log_channel_data_record *new_data) {
    orve::mutex_guard hold(&log_init_mutex);
    log_channel_data_record *old = log_channel_data;
    log_channel_data = new_data;
    return old;
}

log_association_data_record *log_association_data_set(log_association_data_record *new_data) {
    orve::mutex_guard hold(&log_init_mutex);
    log_association_data_record *old = log_association_data;
    log_association_data = new_data;
    return old;
}

int32_t log_channel_data_insert(const char *v_, bool create_) {
    log_channel_data_record *d = log_channel_data;
    if (d == nullptr) return 0;
    // The key is the blank-padded 32-character name; a shorter name ends at its NUL.
    char v[LOG_CHANNEL_KEY];
    // "tcp_local" becomes 9 characters and 23 blanks. Every lookup must pad the same way, or one
    // channel would get two nodes.
    const size_t given = strnlen(v_, sizeof v);
    std::memcpy(v, v_, given);
    std::memset(v + given, ' ', sizeof v - given);
    // A plain lookup needs the lock too, since the descent below may recolour and rotate nodes
    // even when create_ is false.
    if (!log_semaphore_take(&d->misc.lock)) {
        if (log_debug)
            debug_write_line("Error getting lock 0x%08lx in log_channel_data_insert\n",
                             log_trace_address(&d->misc.lock));
        log_channel_give_up();
        return 0;
    }
    log_channel_node *t = log_channel_tree(d);
    // The last three ancestors are kept because a split may have to relink below the
    // great-grandparent. A padded key sorts after the head's empty name, so the first step goes
    // right, to the root.
    int32_t x = LOG_NODE_HEAD, p = LOG_NODE_HEAD, g = LOG_NODE_HEAD, gg = LOG_NODE_HEAD;
    int32_t result = 0;
    bool found = false;
    while (x != LOG_NODE_SENTINEL) {
        gg = g;
        g = p;
        p = x;
        const int c = key_compare(v, t[x].info.name);
        if (c == 0) {
            result = x;
            found = true;
            break;
        }
        x = c < 0 ? t[x].l : t[x].r;
        // Splitting on the way down means an insertion never has to climb back up the tree.
        if (t[t[x].l].red != 0 && t[t[x].r].red != 0) x = log_channel_data_split(t, v, gg, g, p, x);
    }
    if (!found && create_) {
        x = log_channel_data_new(d);
        if (x >= LOG_NODE_FIRST) {
            std::memcpy(t[x].info.name, v, sizeof v);
            t[x].l = t[x].r = LOG_NODE_SENTINEL;
            if (below(v, t, p))
                t[p].l = x;
            else
                t[p].r = x;
            // For the first channel, node 2 becomes the right child of the head, is made red here
            // and is turned black again as the root.
            log_channel_data_split(t, v, gg, g, p, x);
            result = x;
        }
    }
    log_semaphore_release(&d->misc.lock);
    return result;
}
