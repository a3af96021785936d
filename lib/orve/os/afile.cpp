/* afile.cpp - locked shared files: records, the inode table and its locks.
 *
 * Holds: the record and inode-entry free lists and their chunks (never released), the
 * 127-bucket table (created on first use), afile_debug, no_threads, and the two process mutexes
 * afile_mutex (free lists, chunks, table creation, the vector-write batch size) and
 * reopen_mutex (serialises table reopens). Lock order: reopen_mutex, the old bucket, the new
 * bucket; afile_mutex only briefly inside a bucket.
 * Functions: afopen, afclose, afdup2, aflock, afreopen, afnothread, afmkpath, afunmap,
 * afsetdebug (see afile.h); the transfer, update and name calls are in afile_io.cpp.
 *
 * Entry invariant: exlock 1 = the process holds a write lock on the file, shlock n > 0 = a
 * read lock on behalf of n records, both 0 = none; `locking` is 1 while a waiting system
 * request is in flight with the bucket mutex released, and then nobody else changes, joins or
 * drops the lock (a record closed meanwhile keeps its descriptor as an orphan, since closing
 * it would drop the lock being taken). Every change of the counts wakes the bucket's waiters.
 */
#include "os/afile.h"
#include "os/afile_internal.h"

#include "core/fatal.h"
#include "os/wqx.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <pthread.h>
#include <sys/mman.h>
#include <unistd.h>

namespace orve {

// One set of counters for the whole process, constructed on the first call.
afile_counters &afile_stats() {
    static afile_counters counters;
    return counters;
}

std::atomic<int> afile_debug{0};
pthread_mutex_t afile_mutex = PTHREAD_MUTEX_INITIALIZER;

// The message call may change errno, so callers that report an error number save it before they
// come here.
void af_fail(int debug, int line, const char *op, const char *name) {
    if ((debug & AF_DEBUG_FAILURES) == 0) return;
    wqx_write_server_message(1, "%s(%d): %s %s failed", AF_MODULE_NAME, line, op,
                             name != nullptr ? name : "");
}

void af_trace(int debug, const char *word, const char *name) {
    if ((debug & AF_DEBUG_OPENS) == 0) return;
    wqx_write_server_message(0, "%s '%s'", word, name != nullptr ? name : "");
}

// Text beyond 199 characters is cut. Callers have no handling for a return from this function; the
// code after each call relies on the checked condition.
void af_fatal(const char *what) {
    char text[200];
    std::snprintf(text, sizeof text, "%s: %s", AF_MODULE_NAME, what);
    raise_fatal(EXIT_FAILURE, text);
}

// Start 0 with length 0 covers the whole file, including bytes added later. Without wait, a
// conflict with another process fails at once; with wait, the call sleeps until the lock is
// granted. A signal restarts the request in both cases, so EINTR never reaches the caller.
int af_setlock(int fd, short type, bool wait) {
    struct flock fl {};
    fl.l_type = type;
    fl.l_whence = SEEK_SET;
    fl.l_start = 0;
    fl.l_len = 0;
    int rc;
    for (;;) {
        ++afile_stats().lock_requests;
        rc = fcntl(fd, wait ? F_SETLKW : F_SETLK, &fl);
        if (rc == 0 || errno != EINTR) break;
        ++afile_stats().eintr_retries;
    }
    return rc;
}

} // namespace orve

using namespace orve;

namespace {

constexpr int HASH_SIZE = 127;
constexpr int CHUNK_RECORDS = 16;
constexpr int ORPHANS_INLINE = 8;
constexpr int ORPHANS_GROWTH = 16;
// Permission bits that the library never gives: nothing it creates is writable by others.
constexpr mode_t NEVER_MODE = S_IWOTH;

// The requests that hash_lock_update understands. HASH_OPEN opens the file itself, while HASH_DUP
// enters a descriptor that the caller has already made.
enum hash_oper {
    HASH_OPEN,
    HASH_EXLOCK,
    HASH_SHLOCK,
    HASH_UNLOCK,
    HASH_CLOSE,
    HASH_REOPEN,
    HASH_DUP
};

// One entry stands for one file, found by device and inode, however many records have it open.
// This is needed because fcntl locks belong to the process and not to a descriptor: closing any
// descriptor of the file drops the lock for all. Descriptors that cannot be closed yet wait in
// orphan, and from the ninth on in more_orphan.
struct idlist {
    idlist *next;
    uint64_t inode;
    uint64_t device;
    int locking;
    int exlock;
    int shlock;
    AFILE *list;
    int orphan_count;
    int orphan[ORPHANS_INLINE];
    int *more_orphan;
};

// The mutex guards the chain and the entries in it. The condition is shared by all files of the
// bucket, so a wakeup may concern another file and each waiter must test its own condition again.
struct idbucket {
    pthread_mutex_t mutex;
    pthread_cond_t cond;
    idlist *id;
};

struct idchunk {
    idchunk *next;
    idlist idl[CHUNK_RECORDS];
    AFILE afile[CHUNK_RECORDS];
};

// Read only when a file is opened: records opened before afnothread keep working through the
// table.
std::atomic<int> no_threads{0};
// Read without a mutex; a non-null value means that every bucket is ready for use.
std::atomic<idbucket *> hash_table{nullptr};
AFILE *afile_free_list = nullptr;
idlist *idfree_list = nullptr;
idchunk *alloc_list = nullptr;
pthread_mutex_t reopen_mutex = PTHREAD_MUTEX_INITIALIZER;

constexpr int LOCK_BITS = AF_EXLOCK | AF_SHLOCK;
// These flags are removed once the first open has succeeded. Otherwise a reopen through the same
// record would truncate the new file, or fail because it exists.
constexpr int OPEN_ONLY_FLAGS = AF_CREATE | AF_EXCL | AF_TRUNC | AF_MKPATH;

struct afile_mutex_guard {
    afile_mutex_guard() { pthread_mutex_lock(&afile_mutex); }
    ~afile_mutex_guard() { pthread_mutex_unlock(&afile_mutex); }
};

// Adds a chunk to the free lists; afile_mutex held. False when memory is short.
bool newchunk() {
    // calloc leaves fd at 0, which is a valid descriptor, so each record is marked as closed with
    // -1 below. The caller holds afile_mutex already, and this function must not lock it again.
    auto *c = static_cast<idchunk *>(std::calloc(1, sizeof(idchunk)));
    if (c == nullptr) return false;
    for (int i = 0; i < CHUNK_RECORDS; ++i) {
        c->idl[i].next = idfree_list;
        idfree_list = &c->idl[i];
        c->afile[i].fd = -1;
        c->afile[i].next = afile_free_list;
        afile_free_list = &c->afile[i];
    }
    c->next = alloc_list;
    alloc_list = c;
    return true;
}

// Apart from next, the record keeps what its last user left in it; the caller must set every field
// it relies on.
AFILE *take_record() {
    afile_mutex_guard g;
    if (afile_free_list == nullptr && !newchunk()) return nullptr;
    AFILE *af = afile_free_list;
    afile_free_list = af->next;
    af->next = nullptr;
    return af;
}

void free_record(AFILE *af) {
    afile_mutex_guard g;
    af->fd = -1;
    af->next = afile_free_list;
    afile_free_list = af;
}

// The entry still holds old contents, including its next pointer. hash_lock_update clears it
// before linking it into a bucket.
idlist *take_idlist() {
    afile_mutex_guard g;
    if (idfree_list == nullptr && !newchunk()) return nullptr;
    idlist *e = idfree_list;
    idfree_list = e->next;
    return e;
}

// The entry must be out of its bucket chain before it comes here, since next is reused for the
// free list.
void free_idlist(idlist *e) {
    afile_mutex_guard g;
    e->next = idfree_list;
    idfree_list = e;
}

// Creates the bucket array; 0 or an error number.
int hashinit() {
    afile_mutex_guard g;
    // Two threads can both find the table missing; the second one to get the mutex sees the
    // finished table here and keeps it.
    if (hash_table.load() != nullptr) return 0;
    auto *t = static_cast<idbucket *>(std::calloc(HASH_SIZE, sizeof(idbucket)));
    if (t == nullptr) return ENOMEM;
    for (int i = 0; i < HASH_SIZE; ++i) {
        int e = pthread_mutex_init(&t[i].mutex, nullptr);
        if (e == 0) {
            e = pthread_cond_init(&t[i].cond, nullptr);
            if (e != 0) pthread_mutex_destroy(&t[i].mutex);
        }
        if (e != 0) {
            // Undoes buckets 0 to i - 1. Bucket i needs nothing more, because its mutex was
            // destroyed above if only its condition failed.
            for (int j = 0; j < i; ++j) {
                pthread_cond_destroy(&t[j].cond);
                pthread_mutex_destroy(&t[j].mutex);
            }
            std::free(t);
            return e;
        }
    }
    // Stored last, so that no thread can reach a bucket whose mutex is not yet initialised.
    hash_table.store(t);
    return 0;
}

// For device 2049 and inode 1000 the sum is 3049, and 3049 % 127 gives bucket 1. Different files
// can share a bucket, so find_entry compares both numbers in full.
idbucket *bucket_of(idbucket *table, const struct stat &st) {
    const uint32_t h = static_cast<uint32_t>(st.st_dev) + static_cast<uint32_t>(st.st_ino);
    return &table[h % HASH_SIZE];
}

idlist *find_entry(idbucket *b, const struct stat &st) {
    for (idlist *e = b->id; e != nullptr; e = e->next)
        if (e->inode == static_cast<uint64_t>(st.st_ino) &&
            e->device == static_cast<uint64_t>(st.st_dev))
            return e;
    return nullptr;
}

// Compares addresses, not contents: a copy of a record does not count as listed. The bucket mutex
// must be held.
bool listed(const idlist *e, const AFILE *af) {
    if (e == nullptr) return false;
    for (const AFILE *r = e->list; r != nullptr; r = r->next)
        if (r == af) return true;
    return false;
}

void unlist(idlist *e, AFILE *af) {
    for (AFILE **p = &e->list; *p != nullptr; p = &(*p)->next) {
        if (*p == af) {
            *p = af->next;
            af->next = nullptr;
            return;
        }
    }
}

// Must run only when the entry counts no lock or is being removed, because each close drops the
// process's locks on the file. The more_orphan block is kept for later orphans; close_step frees
// it.
void close_orphans(idlist *e) {
    for (int i = 0; i < e->orphan_count; ++i) {
        const int fd = i < ORPHANS_INLINE ? e->orphan[i] : e->more_orphan[i - ORPHANS_INLINE];
        close(fd);
    }
    e->orphan_count = 0;
}

// The first 8 descriptors go into the entry, the others into a block that grows by 16. The 9th has
// k = 0 and allocates 16 places; the 25th has k = 16 and enlarges the block to 32. A block left
// from an earlier round is used again at k = 0.
void keep_orphan(idlist *e, int fd) {
    const int n = e->orphan_count;
    if (n < ORPHANS_INLINE) {
        e->orphan[n] = fd;
    } else {
        const int k = n - ORPHANS_INLINE;
        if (k == 0 && e->more_orphan == nullptr) {
            e->more_orphan = static_cast<int *>(std::malloc(ORPHANS_GROWTH * sizeof(int)));
        } else if (k > 0 && k % ORPHANS_GROWTH == 0) {
            void *p = std::realloc(e->more_orphan, (k + ORPHANS_GROWTH) * sizeof(int));
            // A failed realloc leaves the old block allocated. It is freed here, and the null
            // pointer then leads to the fatal stop below.
            if (p == nullptr) std::free(e->more_orphan);
            e->more_orphan = static_cast<int *>(p);
        }
        if (e->more_orphan == nullptr) af_fatal("cannot grow the kept-descriptor array");
        e->more_orphan[k] = fd;
    }
    e->orphan_count = n + 1;
}

// State of one table operation between the bucket work and its completion.
struct table_op {
    idbucket *bucket = nullptr;
    idlist *entry = nullptr;
    bool pending = false; // a waiting system request is to be made
    short pending_type = F_UNLCK;
    // Set when counts changed, so that the waiters of the bucket are woken after its mutex is
    // released.
    bool wake = false;
    // Set once this operation has put the record on the entry's list; a later failure must then
    // take it off again.
    bool added = false;
    // The starting values are the answer when no step applies, for instance an unlock of a record
    // that holds no lock: -1 with EINVAL.
    int result = -1;
    int err = EINVAL;
};

// A bit of 0 clears both lock flags, which is how aflock records a direct unlock.
void set_lock_bits(AFILE *af, int bit) {
    af->flags = (af->flags & ~LOCK_BITS) | bit;
}

// Takes the write lock, also as an upgrade from the record's own read lock. That hold is counted
// in own: with three readers, one of them this record, the upgrade waits until shlock has fallen
// from 3 to 1. The bucket mutex must be held.
void exclusive_acquire(AFILE *r, table_op &op) {
    idlist *e = op.entry;
    const int own = (r->flags & AF_SHLOCK) ? 1 : 0;
    auto ready = [&] { return e->locking == 0 && e->exlock == 0 && e->shlock == own; };
    if ((r->flags & AF_NDELAY) == 0) {
        while (!ready()) pthread_cond_wait(&op.bucket->cond, &op.bucket->mutex);
        // Set before the bucket mutex is released, so that no other record changes the lock while
        // finish_pending sleeps in the system call.
        e->locking = 1;
        op.pending = true;
        op.pending_type = F_WRLCK;
        op.result = 0;
        return;
    }
    // Another record of this process is in the way. A system request would not show this, since
    // fcntl never reports a conflict between locks of the same process.
    if (!ready()) {
        op.result = -1;
        op.err = EINVAL;
        return;
    }
    // A request that does not wait can be made with the bucket mutex held, so the counts change
    // together with the lock.
    if (af_setlock(r->fd, F_WRLCK, false) == 0) {
        e->exlock += 1;
        e->shlock = 0;
        set_lock_bits(r, AF_EXLOCK);
        op.wake = true;
        op.result = 0;
    } else {
        op.err = errno;
        af_fail(r->intern_flags, __LINE__, "fcntl F_SETLK", r->fname);
        op.result = -1;
    }
}

// Counts one more reader. The process must already hold the read lock, so no system request is
// made here. Clearing exlock covers the case where this record has just turned its write lock into
// a read lock.
void join_shared(AFILE *r, table_op &op) {
    op.entry->shlock += 1;
    op.entry->exlock = 0;
    set_lock_bits(r, AF_SHLOCK);
    op.wake = true;
    op.result = 0;
}

// Only the first reader needs a system request; later ones are just counted. The loop starts again
// after a wait because shlock may have dropped to 0 or the lock may have become exclusive in the
// meantime.
void shared_acquire(AFILE *r, table_op &op) {
    idlist *e = op.entry;
    for (;;) {
        if (e->shlock == 0) {
            // A record that holds the write lock itself may turn it into a read lock, so its own
            // hold must not count as a conflict.
            const int own = (r->flags & AF_EXLOCK) ? e->exlock : 0;
            if (r->flags & AF_NDELAY) {
                if (e->locking != 0 || e->exlock != own) {
                    op.result = -1;
                    op.err = EINVAL;
                    return;
                }
                if (af_setlock(r->fd, F_RDLCK, false) != 0) {
                    op.err = errno;
                    af_fail(r->intern_flags, __LINE__, "fcntl F_SETLK", r->fname);
                    op.result = -1;
                    return;
                }
                join_shared(r, op);
                return;
            }
            while (!(e->locking == 0 && e->exlock == own))
                pthread_cond_wait(&op.bucket->cond, &op.bucket->mutex);
            // While this thread waited, another record may have obtained the read lock. Then it is
            // enough to join it.
            if (e->shlock == 0) {
                e->locking = 1;
                op.pending = true;
                op.pending_type = F_RDLCK;
                op.result = 0;
                return;
            }
            join_shared(r, op);
            return;
        }
        // Readers are counted but a request is in flight: the last reader is being upgraded.
        // Joining now would add a reader to a lock that is about to become exclusive.
        if (e->locking == 1) {
            pthread_cond_wait(&op.bucket->cond, &op.bucket->mutex);
            continue;
        }
        join_shared(r, op);
        return;
    }
}

// Release step; `closing` for a close or the old file of a reopen.
void release_step(AFILE *r, table_op &op, bool closing) {
    idlist *e = op.entry;
    // Other readers remain, so the system lock must stay; only this record's share is given back.
    if ((r->flags & AF_SHLOCK) && e->shlock > 1) {
        e->shlock -= 1;
        r->flags &= ~AF_SHLOCK;
        op.wake = true; // an upgrade may be waiting for the last other holder
        op.result = 0;
        return;
    }
    // Nothing is held. The result is left as it was, and close_step sets its own afterwards.
    if ((r->flags & LOCK_BITS) == 0) return;
    if (e->locking != 0 || e->shlock > 1) af_fatal("lock released while the lock is changing");
    const bool ok = af_setlock(r->fd, F_UNLCK, true) == 0;
    if (!ok) {
        op.err = errno;
        af_fail(r->intern_flags, __LINE__, "fcntl F_SETLKW", r->fname);
    }
    // In a close, a failed unlock still counts as released, because closing the descriptor drops
    // the lock anyway. For a plain unlock the counts and flags stay, as the lock may still be
    // held.
    if (ok || closing) {
        op.result = 0;
        r->flags &= ~LOCK_BITS;
        e->exlock = 0;
        e->shlock = 0;
        op.wake = true;
        // With the lock gone, the descriptors kept from earlier closes can no longer do harm by
        // being closed.
        close_orphans(e);
    } else {
        op.result = -1;
    }
}

// Three cases: a record that is not in the table, the last record of its file, and a record whose
// file is still open through others. Only the last case may have to keep the descriptor open.
void close_step(idbucket *b, AFILE *r, table_op &op) {
    idlist *e = op.entry;
    if (!listed(e, r)) {
        if (r->fd != -1) {
            close(r->fd);
            r->fd = -1;
            af_trace(r->intern_flags, "hash nofind close", r->fname);
        }
        op.result = -1;
        op.err = EBADF;
        return;
    }
    // For the last record no separate unlock is needed, since the close drops the lock. The entry
    // goes away even when close reports an error.
    if (e->list == r && r->next == nullptr) {
        if (close(r->fd) != 0) {
            op.err = errno;
            af_fail(r->intern_flags, __LINE__, "close", r->fname);
            op.result = -1;
        } else {
            af_trace(r->intern_flags, "hash close", r->fname);
            op.result = 0;
        }
        r->fd = -1;
        r->flags &= ~LOCK_BITS;
        e->list = nullptr;
        close_orphans(e);
        // Must be freed before the entry returns to the free list: the next user clears the entry
        // with memset and would lose the pointer.
        std::free(e->more_orphan);
        e->more_orphan = nullptr;
        e->exlock = e->shlock = 0;
        for (idlist **p = &b->id; *p != nullptr; p = &(*p)->next) {
            if (*p == e) {
                *p = e->next;
                break;
            }
        }
        free_idlist(e);
        op.entry = nullptr;
        op.wake = true;
        return;
    }
    release_step(r, op, true);
    // Overrides the -1 that release_step leaves for a record without a lock; that is not an error
    // in a close.
    op.result = 0;
    if (e->exlock == 0 && e->shlock == 0 && e->locking == 0) {
        if (close(r->fd) != 0) {
            op.err = errno;
            af_fail(r->intern_flags, __LINE__, "close", r->fname);
            op.result = -1;
        } else {
            af_trace(r->intern_flags, "hash unlock close", r->fname);
        }
    } else {
        // Closing now would drop the lock that others hold or wait for. If A and B both read and A
        // closes, shlock falls from 2 to 1 and A's descriptor is kept until B's unlock closes it.
        keep_orphan(e, r->fd);
        af_trace(r->intern_flags, "hash orphan close", r->fname);
    }
    r->fd = -1;
    unlist(e, r);
}

int hash_lock_update(AFILE *af, hash_oper oper);

// The mutexes a table operation holds; whatever is still held when a fatal stop unwinds the
// operation is released, so that the rest of the process does not hang on them.
struct held_mutexes {
    pthread_mutex_t *m[3] = {nullptr, nullptr, nullptr};
    void take(int slot, pthread_mutex_t *mx) {
        pthread_mutex_lock(mx);
        m[slot] = mx;
    }
    // The slot is emptied so that the destructor does not unlock the mutex a second time.
    void drop(int slot) {
        pthread_mutex_unlock(m[slot]);
        m[slot] = nullptr;
    }
    ~held_mutexes() {
        for (int i = 2; i >= 0; --i)
            if (m[i] != nullptr) pthread_mutex_unlock(m[i]);
    }
};
// The slots follow the lock order, and the destructor unlocks them from the last to the first.
enum { HELD_REOPEN, HELD_BUCKET, HELD_SECOND };

// Completion of a waiting system request made with the bucket mutex released.
void finish_pending(AFILE *r, table_op &op) {
    // No mutex is held during this wait, so other files in the same bucket stay usable. The entry
    // cannot be changed by another lock request meanwhile, because locking is 1.
    const bool ok = af_setlock(r->fd, op.pending_type, true) == 0;
    const int e = errno;
    pthread_mutex_lock(&op.bucket->mutex);
    idlist *en = op.entry;
    if (ok) {
        // The counts change only after the system has granted the lock. When an upgrade fails, the
        // record's read lock and its flag stay as they were.
        if (op.pending_type == F_WRLCK) {
            en->exlock += 1;
            en->shlock = 0;
            set_lock_bits(r, AF_EXLOCK);
        } else {
            en->shlock += 1;
            en->exlock = 0;
            set_lock_bits(r, AF_SHLOCK);
        }
        op.result = 0;
    } else {
        op.result = -1;
        op.err = e;
    }
    en->locking = 0;
    // Records closed while the request was in flight kept their descriptors; with no lock
    // in the end they can go now.
    if (en->exlock == 0 && en->shlock == 0) close_orphans(en);
    pthread_mutex_unlock(&op.bucket->mutex);
    pthread_cond_broadcast(&op.bucket->cond);
}

// Works in stages: open and identify the file without a mutex, change the entry under its bucket
// mutex, then make any waiting request with the mutex released. Returns 0, or -1 with errno. A
// failed open or dup that had reached the list is undone by a nested HASH_CLOSE.
int hash_lock_update(AFILE *af, hash_oper oper) {
    idbucket *table = hash_table.load();
    if (table == nullptr) {
        const int e = hashinit();
        if (e != 0) {
            errno = e;
            af_fail(af->intern_flags, __LINE__, "hashinit", af->fname);
            errno = e;
            return -1;
        }
        table = hash_table.load();
    }
    table_op op;
    if (oper == HASH_OPEN) {
        // Done before any bucket mutex is taken, since opening a file can block.
        const int fd = afile_priv_open(af->fname, af->flags, af->intern_flags);
        if (fd < 0) return -1;
        af->fd = fd;
        af->stat_valid = 0;
    }
    // Device and inode choose the bucket, so they must be known before the table is used. They
    // stay cached in the record; only a new descriptor needs a new fstat.
    if (af->stat_valid == 0) {
        if (fstat(af->fd, &af->st) != 0) {
            const int e = errno;
            af_fail(af->intern_flags, __LINE__, "fstat", af->fname);
            if (oper == HASH_OPEN) {
                close(af->fd);
                af->fd = -1;
                af_trace(af->intern_flags, "hash/fstat close", af->fname);
            }
            errno = e;
            return -1;
        }
        af->stat_valid = 1;
    }
    AFILE temp;
    held_mutexes held;
    if (oper == HASH_REOPEN) {
        // Open the file now under the name with the same lock, before touching the old one.
        std::memcpy(&temp, af, sizeof temp);
        // The copy must not own the old descriptor or the mapping. If the nested open fails, af
        // has not been touched and still refers to the old file.
        temp.fd = -1;
        temp.next = nullptr;
        temp.mapaddr = nullptr;
        temp.maplen = 0;
        if (hash_lock_update(&temp, HASH_OPEN) != 0) return -1;
        // Taken only after the nested open, which may wait long for a lock. It lets one reopen at
        // a time hold two buckets; otherwise two reopens could each hold the bucket that the other
        // one needs.
        held.take(HELD_REOPEN, &reopen_mutex);
    }

    op.bucket = bucket_of(table, af->st);
    held.take(HELD_BUCKET, &op.bucket->mutex);
    op.entry = find_entry(op.bucket, af->st);
    const bool is_listed = listed(op.entry, af);

    switch (oper) {
    case HASH_OPEN:
    case HASH_DUP:
        if (is_listed) af_fatal("a record is opened twice");
        if (op.entry == nullptr) {
            idlist *e = take_idlist();
            // The record is not on a list yet, so added stays false and the descriptor must be
            // closed here instead of by the nested HASH_CLOSE.
            if (e == nullptr) {
                close(af->fd);
                af->fd = -1;
                af_fail(af->intern_flags, __LINE__, "newchunk allocation", af->fname);
                af_trace(af->intern_flags, "open/dup2 close", af->fname);
                op.err = ENOMEM;
                op.result = -1;
                break;
            }
            std::memset(e, 0, sizeof *e);
            e->inode = static_cast<uint64_t>(af->st.st_ino);
            e->device = static_cast<uint64_t>(af->st.st_dev);
            e->next = op.bucket->id;
            op.bucket->id = e;
            op.entry = e;
        }
        af->next = op.entry->list;
        op.entry->list = af;
        op.added = true;
        if (af->flags & AF_EXLOCK) {
            // The flags still express a wish at this point. Left set, they would make the record
            // look like a holder; they come back once the lock is granted.
            af->flags &= ~LOCK_BITS;
            exclusive_acquire(af, op);
        } else if (af->flags & AF_SHLOCK) {
            af->flags &= ~AF_SHLOCK;
            shared_acquire(af, op);
        } else {
            op.result = 0;
        }
        break;
    case HASH_EXLOCK:
        // A record that is not in the table, or that has the flag already, skips the step and ends
        // with the default EINVAL.
        if (is_listed && (af->flags & AF_EXLOCK) == 0) exclusive_acquire(af, op);
        break;
    case HASH_SHLOCK:
        if (is_listed && (af->flags & AF_SHLOCK) == 0) shared_acquire(af, op);
        break;
    case HASH_UNLOCK:
        if (is_listed && (af->flags & LOCK_BITS) != 0) release_step(af, op, false);
        break;
    case HASH_CLOSE:
    case HASH_REOPEN:
        close_step(op.bucket, af, op);
        break;
    }

    if (oper == HASH_REOPEN) {
        idbucket *b2 = bucket_of(table, temp.st);
        // When both files fall into the same bucket, its mutex is held already, and locking it
        // again would hang the thread.
        if (b2 != op.bucket) held.take(HELD_SECOND, &b2->mutex);
        idlist *e2 = find_entry(b2, temp.st);
        AFILE **slot = nullptr;
        if (e2 != nullptr)
            for (AFILE **p = &e2->list; *p != nullptr; p = &(*p)->next)
                if (*p == &temp) {
                    slot = p;
                    break;
                }
        // The nested open listed temp, which lives on this stack. Its address must be replaced by
        // af before the function returns, or the list would point to dead memory.
        if (slot == nullptr) af_fatal("the reopened record is missing from the table");
        const char *mapaddr = af->mapaddr;
        const uint32_t maplen = af->maplen;
        // Brings over the new descriptor, identity, lock flags and also next, so the list stays
        // whole when the slot is turned to af. The old mapping is put back for afreopen to remove.
        std::memcpy(af, &temp, sizeof temp);
        af->mapaddr = mapaddr;
        af->maplen = maplen;
        *slot = af;
        if (b2 != op.bucket) held.drop(HELD_SECOND);
        held.drop(HELD_REOPEN);
    }
    held.drop(HELD_BUCKET);

    // finish_pending locks the bucket again itself, so this must come after the drop above. It
    // also does its own wakeup.
    if (op.pending) {
        finish_pending(af, op);
    } else if (op.wake) {
        pthread_cond_broadcast(&op.bucket->cond);
    }
    if (op.result != 0 && op.added && af->fd != -1) {
        // The nested close overwrites errno, and the caller should see why the open or the lock
        // failed.
        const int e = op.err;
        hash_lock_update(af, HASH_CLOSE);
        op.err = e;
    }
    if (op.result != 0) errno = op.err;
    return op.result;
}

// Closes the descriptor and the mapping but does not free the record. The mapping goes first, even
// when fd is already -1, because afclose also comes here for a record that has only a mapping.
int af_priv_close(AFILE *af) {
    afunmap(af);
    if (af->fd == -1) {
        errno = EBADF;
        return -1;
    }
    int rc;
    if (af->flags & AF_DIRECT) {
        rc = close(af->fd);
        if (rc != 0)
            af_fail(af->intern_flags, __LINE__, "close", af->fname);
        else
            af_trace(af->intern_flags, "close", af->fname);
    } else {
        rc = hash_lock_update(af, HASH_CLOSE);
    }
    // Cleared even after a failed close, so that the number, which may soon belong to another
    // file, is not closed again.
    af->fd = -1;
    return rc;
}

// Opens the file named in the record and takes the lock named in its flags. On failure the
// descriptor is closed, but the record still belongs to the caller.
int afopen_now(AFILE *af) {
    if (af->fd != -1) {
        errno = EINVAL;
        return -1;
    }
    if (af->flags & AF_DIRECT) {
        const int fd = afile_priv_open(af->fname, af->flags, af->intern_flags);
        if (fd < 0) return -1;
        af->fd = fd;
        af->stat_valid = 0;
        af->flags &= ~OPEN_ONLY_FLAGS;
        const int lk = af->flags & LOCK_BITS;
        if (lk != 0) {
            // aflock treats a request for a lock already marked in the flags as a fatal error, so
            // the wish is cleared first; aflock sets the flag on success.
            af->flags &= ~lk;
            if (aflock(af, lk, 0, 0) != 0) {
                const int e = errno;
                af_priv_close(af);
                errno = e;
                return -1;
            }
        }
    } else {
        if (hash_lock_update(af, HASH_OPEN) != 0) return -1;
        af->flags &= ~OPEN_ONLY_FLAGS;
    }
    if ((af->flags & AF_UPDATE) && (af->flags & AF_EXLOCK)) {
        // The file may have been replaced while the open waited for the lock.
        if (afreopen(af, nullptr) != 0) {
            const int e = errno;
            af_fail(af->intern_flags, __LINE__, "afreopen", af->fname);
            af_priv_close(af);
            errno = e;
            return -1;
        }
    }
    return 0;
}

// AF_WORLDWRITE alone gives 0600 | 022 = 0622, and removing the write bit for others leaves 0620.
// The process umask is applied by the system on top of this.
mode_t file_mode(int flags) {
    mode_t m = 0600;
    if (flags & AF_WORLDREAD) m |= 044;
    if (flags & AF_WORLDWRITE) m |= 022;
    if (flags & AF_GROUPREAD) m |= 040;
    if (flags & AF_GROUPWRITE) m |= 020;
    return m & ~NEVER_MODE;
}

// Like file_mode, with the search bits that directories need: AF_WORLDREAD gives 0755, and
// AF_WORLDWRITE gives 0733, cut to 0731.
mode_t dir_mode(int flags) {
    mode_t m = 0700;
    if (flags & AF_WORLDREAD) m |= 055;
    if (flags & AF_WORLDWRITE) m |= 033;
    if (flags & AF_GROUPREAD) m |= 050;
    if (flags & AF_GROUPWRITE) m |= 030;
    return m & ~NEVER_MODE;
}

bool is_dir(const char *name) {
    struct stat st;
    return stat(name, &st) == 0 && S_ISDIR(st.st_mode);
}

} // namespace

namespace orve {

// Returns a descriptor, or -1 with errno. With neither AF_READ nor AF_WRITE the file is opened for
// reading. It touches neither the table nor a record, so both the direct and the table path use
// it.
int afile_priv_open(const char *name, int flags, int debug) {
    int oflags;
    if ((flags & AF_READ) && (flags & AF_WRITE))
        oflags = O_RDWR;
    else if (flags & AF_WRITE)
        oflags = O_WRONLY;
    else
        oflags = O_RDONLY;
    if (flags & AF_CREATE) oflags |= O_CREAT;
    if (flags & AF_APPEND) oflags |= O_APPEND;
    if (flags & AF_EXCL) oflags |= O_EXCL;
    if (flags & AF_TRUNC) oflags |= O_TRUNC;
    const mode_t mode = file_mode(flags);
    auto try_open = [&] {
        int fd;
        do {
            fd = open(name, oflags, mode);
        } while (fd < 0 && errno == EINTR);
        return fd;
    };
    int fd = try_open();
    // For "/a/b/f" the directory "/a/b" is made and the open is tried once more. A name without a
    // slash, or directly under the root, has no directory to make.
    if (fd < 0 && (flags & AF_MKPATH)) {
        int err = errno;
        const char *slash = std::strrchr(name, '/');
        if (slash != nullptr && slash != name) {
            char dir[AF_NAME_MAX];
            const size_t n = static_cast<size_t>(slash - name);
            if (n < sizeof dir) {
                std::memcpy(dir, name, n);
                dir[n] = '\0';
                if (afmkpath(dir, flags) == 0) {
                    fd = try_open();
                    err = errno;
                } else if (errno != EEXIST) {
                    err = errno;
                }
            }
        }
        if (fd < 0) errno = err;
    }
    if (fd < 0) {
        const int e = errno;
        af_fail(debug, __LINE__, "open", name);
        errno = e;
        return -1;
    }
    af_trace(debug, "open", name);
    return fd;
}

// Gives code outside this file access to the close step; the record itself is not returned to the
// free list.
int afile_close_record(AFILE *af) {
    return af_priv_close(af);
}

} // namespace orve

int afopen(const char *fname, int len, int flags, AFILE **afp) {
    // Wrong combinations stop the program before a record is taken, so nothing has to be given
    // back.
    if ((flags & AF_EXLOCK) && (flags & AF_SHLOCK)) af_fatal("afopen with both lock flags");
    if ((flags & AF_UPDATE) && (flags & AF_NATIVE)) af_fatal("afopen with AF_UPDATE and AF_NATIVE");
    if (fname == nullptr) af_fatal("afopen without a file name");
    if (afp == nullptr) af_fatal("afopen without a record pointer");
    if (no_threads.load() || (flags & AF_NATIVE)) flags |= AF_DIRECT;
    *afp = nullptr;
    AFILE *af = take_record();
    if (af == nullptr) {
        errno = ENOMEM;
        return -1;
    }
    // The record may have been used before, so its fields are set anew, with fd at -1 as
    // afopen_now requires.
    af->fd = -1;
    af->flags = flags;
    af->intern_flags = afile_debug.load();
    af->mapaddr = nullptr;
    af->maplen = 0;
    af->stat_valid = 0;
    af->next = nullptr;
    af->lstart = 0;
    af->llen = 0;
    // A length of zero or less means that the name ends at its NUL.
    const size_t n = len > 0 ? static_cast<size_t>(len) : std::strlen(fname);
    // A name with a NUL inside its length would open another, shorter name.
    if (n >= static_cast<size_t>(AF_NAME_MAX) || std::memchr(fname, '\0', n) != nullptr) {
        free_record(af);
        errno = EINVAL;
        return -1;
    }
    std::memcpy(af->fname, fname, n);
    af->fname[n] = '\0';
    af->flen = static_cast<int>(n);
    if (flags & AF_NEWEXT) {
        af->flags |= AF_EXLOCK;
        // Name, extension and final NUL must fit together into AF_NAME_MAX; the copy below
        // includes the NUL.
        if (n >= static_cast<size_t>(AF_NAME_MAX - NEW_EXT_LEN)) {
            free_record(af);
            errno = EINVAL;
            return -1;
        }
        std::memcpy(af->fname + n, new_ext, NEW_EXT_LEN + 1);
        af->flen += NEW_EXT_LEN;
    }
    // Read from the record and not from the argument, because AF_NEWEXT has just added the flag
    // there.
    const bool want_ex = (af->flags & AF_EXLOCK) != 0;
    if (afopen_now(af) != 0) {
        const int e = errno;
        // Frees the record, and closes the descriptor if afopen_now left one open. The error
        // number is kept across it.
        afclose(&af);
        errno = e;
        return -1;
    }
    if (want_ex && (af->flags & AF_EXLOCK) == 0) af_fatal("afopen did not get the exclusive lock");
    *afp = af;
    return 0;
}

// Always gives the record back, even when the close fails, and clears the caller's pointer. Other
// copies of that pointer become invalid, since the next afopen may reuse the record. A record
// already closed is simply freed.
int afclose(AFILE **afp) {
    if (afp == nullptr || *afp == nullptr) {
        errno = EINVAL;
        return -1;
    }
    AFILE *af = *afp;
    int rc = 0;
    int e = errno;
    if (af->fd != -1 || af->mapaddr != nullptr) {
        rc = af_priv_close(af);
        e = errno;
    }
    free_record(af);
    *afp = nullptr;
    errno = e;
    return rc;
}

int afdup2(AFILE *oldaf, AFILE **newaf) {
    if (oldaf == nullptr || oldaf->fd == -1) af_fatal("afdup2 of a record that is not open");
    AFILE *n = *newaf;
    if (n == nullptr) {
        n = take_record();
        if (n == nullptr) {
            errno = ENOMEM;
            return -1;
        }
    } else if (n->fd != -1 || n->mapaddr != nullptr) {
        // The old file of a reused record is closed without regard to the result; the record is
        // then overwritten as a whole.
        af_priv_close(n);
    }
    std::memcpy(n, oldaf, sizeof *n);
    // The duplicate starts without a lock and without a mapping, which stay with the old record.
    // The copied device and inode lead HASH_DUP to the same table entry without another fstat.
    n->flags &= ~LOCK_BITS;
    n->mapaddr = nullptr;
    n->maplen = 0;
    n->next = nullptr;
    *newaf = n;
    // The caller's pointer is set already, so after a failed dup the record, with fd -1, can still
    // be passed to afclose.
    n->fd = dup(oldaf->fd);
    if (n->fd < 0) {
        n->fd = -1;
        return -1;
    }
    if (n->flags & AF_DIRECT) return 0;
    if (hash_lock_update(n, HASH_DUP) != 0) {
        const int e = errno;
        // The table may have closed the descriptor and set it to -1 already; closing it twice
        // could hit a file opened by another thread.
        if (n->fd != -1) close(n->fd);
        n->fd = -1;
        errno = e;
        return -1;
    }
    return 0;
}

// A lock_type of 0 releases the lock; AF_NDELAY may be added to it for this call. Changing
// directly between read and write lock is allowed, but asking for the lock already held is a fatal
// error.
int aflock(AFILE *af, int lock_type, int32_t start, int32_t len) {
    if (af == nullptr || af->fd == -1) {
        errno = EBADF;
        return -1;
    }
    const bool call_nodelay = (lock_type & AF_NDELAY) != 0;
    const bool nodelay = call_nodelay || (af->flags & AF_NDELAY) != 0;
    lock_type &= ~AF_NDELAY;
    if (lock_type == AF_EXLOCK || lock_type == AF_SHLOCK) {
        if (af->flags & lock_type) af_fatal("aflock asks for the lock the record holds");
        if ((af->flags & LOCK_BITS) && (start != af->lstart || len != af->llen))
            af_fatal("aflock changes the lock with another range");
        af->lstart = start;
        af->llen = len;
    } else if (lock_type == 0) {
        af->lstart = 0;
        af->llen = 0;
    } else {
        errno = EINVAL;
        return -1;
    }
    if (af->flags & AF_DIRECT) {
        const short type = lock_type == AF_EXLOCK   ? F_WRLCK
                           : lock_type == AF_SHLOCK ? F_RDLCK
                                                    : F_UNLCK;
        if (af_setlock(af->fd, type, !nodelay) != 0) {
            const int e = errno;
            af_fail(af->intern_flags, __LINE__, "fcntl", af->fname);
            errno = e;
            return -1;
        }
        // Reached only after the system agreed, so a failed change leaves the flags describing the
        // earlier lock.
        set_lock_bits(af, lock_type);
        return 0;
    }
    const hash_oper oper = lock_type == AF_EXLOCK   ? HASH_EXLOCK
                           : lock_type == AF_SHLOCK ? HASH_SHLOCK
                                                    : HASH_UNLOCK;
    // A no-wait request made for this call alone holds for the call: a caller that asked not
    // to wait must not be left waiting on another thread or process.
    const bool borrowed = call_nodelay && (af->flags & AF_NDELAY) == 0;
    if (borrowed) af->flags |= AF_NDELAY;
    const int rc = hash_lock_update(af, oper);
    const int e = errno;
    if (borrowed) af->flags &= ~AF_NDELAY;
    errno = e;
    return rc;
}

int afreopen(AFILE *af, int *did_it) {
    if (did_it != nullptr) *did_it = 0;
    if ((af->flags & AF_UPDATE) == 0) af_fatal("afreopen of a record without AF_UPDATE");
    bool reopened = false;
    // Repeats until the name and the descriptor show the same file. Each round may wait for a
    // lock, and the name can be moved to yet another file during that wait.
    for (;;) {
        if (af->stat_valid == 0) {
            if (fstat(af->fd, &af->st) != 0) {
                const int e = errno;
                af_fail(af->intern_flags, __LINE__, "fstat", af->fname);
                errno = e;
                return -1;
            }
            af->stat_valid = 1;
        }
        struct stat now;
        int rc;
        do {
            rc = stat(af->fname, &now);
        } while (rc != 0 && errno == EINTR);
        if (rc != 0) {
            const int e = errno;
            af_fail(af->intern_flags, __LINE__, "stat", af->fname);
            errno = e;
            return -1;
        }
        // Inode numbers are unique only within one device, so both must agree. A mapping of the
        // old file is removed here after a reopen through the table.
        if (now.st_ino == af->st.st_ino && now.st_dev == af->st.st_dev) {
            if (reopened && af->mapaddr != nullptr) afunmap(af);
            return 0;
        }
        if (af->intern_flags & AF_DEBUG_FAILURES)
            wqx_write_server_message(0, "reopen: %s\n", af->fname);
        if (af->flags & AF_DIRECT) {
            // The new file is opened before the old one is closed, so a failed open leaves the
            // record as it was.
            const int fd = afile_priv_open(af->fname, af->flags, af->intern_flags);
            if (fd < 0) return -1;
            afunmap(af);
            close(af->fd);
            af_trace(af->intern_flags, "reopen close", af->fname);
            af->fd = fd;
            const int lk = af->flags & LOCK_BITS;
            if (lk != 0) {
                // The lock belonged to the old file, and aflock would stop on a flag that is still
                // set.
                af->flags &= ~lk;
                if (aflock(af, lk, 0, 0) != 0) return -1;
            }
            // Forces an fstat of the new descriptor in the next round; the old identity would make
            // the comparison fail forever.
            af->stat_valid = 0;
        } else if (hash_lock_update(af, HASH_REOPEN) != 0) {
            return -1;
        }
        reopened = true;
        if (did_it != nullptr) *did_it = 1;
    }
}

void afnothread() {
    no_threads.store(1);
}

// Returns the previous value. Records copy the setting in afopen, so those already open keep the
// old one.
int afsetdebug(int dbg) {
    return afile_debug.exchange(dbg);
}

// No mapping is a success. The fields are cleared even when munmap fails, so the same range is not
// unmapped twice.
int afunmap(AFILE *af) {
    if (af->mapaddr == nullptr) return 0;
    if (af->intern_flags & AF_DEBUG_MAPS)
        wqx_write_server_message(0, "munmap %08x %08x '%s'",
                                 static_cast<unsigned>(reinterpret_cast<uintptr_t>(af->mapaddr)),
                                 af->maplen, af->fname);
    int rc = 0;
    if (munmap(const_cast<char *>(af->mapaddr), af->maplen) != 0) {
        const int e = errno;
        af_fail(af->intern_flags, __LINE__, "munmap", af->fname);
        errno = e;
        rc = -1;
    }
    af->mapaddr = nullptr;
    af->maplen = 0;
    return rc;
}

int afmkpath(const char *dirname, int flags) {
    const int debug = afile_debug.load();
    const mode_t mode = dir_mode(flags);
    const size_t n = std::strlen(dirname);
    if (n >= static_cast<size_t>(AF_NAME_MAX - 1)) {
        errno = ENAMETOOLONG;
        return -1;
    }
    char buf[AF_NAME_MAX];
    std::memcpy(buf, dirname, n + 1);
    size_t k = n;
    while (k > 0 && buf[k - 1] == '/') buf[--k] = '\0';
    // Starts at 1 to pass over a leading slash. For "/a/b/c/" the final slash is already cut, the
    // loop makes "/a" and "/a/b", and the mkdir after it makes "/a/b/c".
    for (size_t i = 1; i < k; ++i) {
        if (buf[i] != '/') continue;
        buf[i] = '\0';
        // A failed mkdir is no obstacle when the directory is there, even if another process made
        // it a moment ago.
        if (mkdir(buf, mode) != 0 && !is_dir(buf)) {
            const int e = errno;
            buf[i] = '/';
            af_fail(debug, __LINE__, "mkdir", dirname);
            errno = e;
            // Leaves only the loop; the mkdir of the full path below decides the result.
            break;
        }
        buf[i] = '/';
    }
    if (mkdir(buf, mode) == 0) return 0;
    int e = errno;
    // EEXIST is returned only for an existing directory, which afile_priv_open relies on; any
    // other file under that name becomes ENOTDIR.
    if (e == EEXIST) e = is_dir(buf) ? EEXIST : ENOTDIR;
    af_fail(debug, __LINE__, "mkdir", dirname);
    errno = e;
    return -1;
}
