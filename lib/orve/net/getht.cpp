/* getht.cpp - the hosts table: loading, cleaning, hashing and the two lookups.
 *
 * Functions: yzk_init_htent, wqx_gethtbyname, wqx_gethtbyaddr, yzk_set_hosts_file,
 * yzk_hosts_file, yzk_hosts_buckets, ht_build, ht_byname, ht_byaddr (see getht.h).
 * The process-wide table is built once under p_thread_lock_global_np; `ht_init` is read
 * before and after the lock (acquire/release), so later lookups run without a lock.
 * Traps: the per-thread copy of a joined result is overwritten by the same thread's next
 * joining lookup; the table itself is never changed after it was built.
 */
#include "net/getht.h"

#include "net/wqx_socket.h"
#include "platform/p_thread.h"

#include <atomic>
#include <cstdio>
#include <cstring>
#include <netinet/in.h>
#include <sys/socket.h>

namespace {

constexpr size_t LOAD_CHUNK = 4096;

// Never destroyed: a thread may still look up while the process exits.
ht_table &process_table = *new ht_table;
std::atomic<bool> ht_init{false};
// A function-local object: the seam may be set from a static initialiser of the program.
std::string &hosts_path() {
    static std::string path = WQX_HOSTS_FILE;
    return path;
}

unsigned char fold(unsigned char c) { return c >= 'A' && c <= 'Z' ? c + ('a' - 'A') : c; }

bool same_name(const char *a, const char *b) {
    for (;; ++a, ++b) {
        if (fold(static_cast<unsigned char>(*a)) != fold(static_cast<unsigned char>(*b))) return false;
        if (*a == '\0') return true;
    }
}

unsigned compute_hash_name(const char *name, int hash_used) {
    unsigned sum = 0;
    for (const unsigned char *p = reinterpret_cast<const unsigned char *>(name); *p != 0; ++p) sum += fold(*p);
    return sum % static_cast<unsigned>(hash_used);
}

unsigned compute_hash_addr(const char *addr, int hash_used) {
    const auto *b = reinterpret_cast<const unsigned char *>(addr);
    return (static_cast<unsigned>(b[0]) + b[1] + b[2] + b[3]) % static_cast<unsigned>(hash_used);
}

// The whole file, with a line feed added; empty when it cannot be read.
std::string load_htbuff(const char *path) {
    std::string text;
    FILE *f = fopen(path, "r");
    if (f != nullptr) {
        char chunk[LOAD_CHUNK];
        size_t n;
        while ((n = fread(chunk, 1, sizeof chunk, f)) > 0) text.append(chunk, n);
        fclose(f);
    }
    text.push_back('\n');
    return text;
}

// Cleans in place: comments dropped, blank/TAB/CR runs as one blank, empty lines gone, each
// line ended by one line feed. Returns the number of lines.
int cleanup_htbuff(std::string *text) {
    std::string &s = *text;
    size_t out = 0;
    int records = 0;
    bool comment = false;
    for (size_t i = 0; i < s.size(); ++i) {
        const char c = s[i];
        if (c == '\n') {
            comment = false;
            if (out > 0 && s[out - 1] == ' ') --out;
            if (out > 0 && s[out - 1] != '\n') {
                s[out++] = '\n';
                ++records;
            }
            continue;
        }
        if (comment) continue;
        if (c == '#') {
            comment = true;
        } else if (c == ' ' || c == '\t' || c == '\r') {
            if (out > 0 && s[out - 1] != ' ' && s[out - 1] != '\n') s[out++] = ' ';
        } else {
            s[out++] = c;
        }
    }
    s.resize(out);
    return records;
}

void file_node(ht_table *t, hostent *entry, const char *name, unsigned bucket) {
    t->hash_chain.push_back(ht_node{entry, name, nullptr});
    ht_node *node = &t->hash_chain.back();
    if (t->hash_tail[bucket] == nullptr)
        t->hash_index[bucket] = node;
    else
        t->hash_tail[bucket]->next = node;
    t->hash_tail[bucket] = node;
}

// The calling thread's copy of a joined result.
struct thread_copy {
    hostent h{};
    std::vector<char *> addrs;
};
thread_copy &getht_copy() {
    thread_local thread_copy copy;
    return copy;
}

} // namespace

void ht_build(ht_table *t, std::string text, FILE *errors) {
    if (errors == nullptr) errors = stderr;
    t->htbuff = std::move(text);
    t->htrecords = cleanup_htbuff(&t->htbuff);
    const int n = t->htrecords;
    t->hash_used = n < HT_RECORDS_MEDIUM ? HT_BUCKETS_SMALL : n < HT_RECORDS_LARGE ? HT_BUCKETS_MEDIUM : HT_BUCKETS_LARGE;
    t->hash_index.assign(static_cast<size_t>(t->hash_used), nullptr);
    t->hash_tail.assign(static_cast<size_t>(t->hash_used), nullptr);
    t->htents.assign(static_cast<size_t>(n) + 1, hostent{});
    t->addresses.assign(static_cast<size_t>(n) * 4, 0);
    t->addr_lists.assign(static_cast<size_t>(n) * 2, nullptr);
    t->alias_lists.clear();
    t->hash_chain.clear();
    char *p = t->htbuff.data();
    char *end = p + t->htbuff.size();
    int built = 0;
    for (int record = 1; p < end; ++record) {
        char *eol = static_cast<char *>(memchr(p, '\n', static_cast<size_t>(end - p)));
        if (eol == nullptr) eol = end;
        *eol = '\0';
        char *line = p;
        p = eol + 1;
        char *field = line;
        char *sep = strchr(field, ' ');
        if (sep != nullptr) *sep = '\0';
        if (strchr(field, ':') != nullptr) continue; // an IPv6 line: not ours
        const bool numeric = *field != '\0' && strspn(field, "0123456789.") == strlen(field);
        if (!numeric || sep == nullptr) {
            fprintf(errors, "init_htent: error parsing IP address for host #%d\n", record);
            continue;
        }
        hostent *h = &t->htents[static_cast<size_t>(built)];
        unsigned char *a = &t->addresses[static_cast<size_t>(built) * 4];
        const uint32_t addr = wqx_inet_addr(field);
        memcpy(a, &addr, 4);
        char **list = &t->addr_lists[static_cast<size_t>(built) * 2];
        list[0] = reinterpret_cast<char *>(a);
        list[1] = nullptr;
        h->h_addrtype = AF_INET;
        h->h_length = 4;
        h->h_addr_list = list;
        h->h_name = sep + 1;
        std::vector<char *> &aliases = t->alias_lists.emplace_back();
        for (char *q = strchr(h->h_name, ' '); q != nullptr; q = strchr(q, ' ')) {
            *q++ = '\0';
            aliases.push_back(q);
        }
        aliases.push_back(nullptr);
        h->h_aliases = aliases.data();
        file_node(t, h, h->h_name, compute_hash_name(h->h_name, t->hash_used));
        for (char **al = h->h_aliases; *al != nullptr; ++al) file_node(t, h, *al, compute_hash_name(*al, t->hash_used));
        file_node(t, h, nullptr, compute_hash_addr(list[0], t->hash_used));
        ++built;
    }
}

hostent *ht_byname(const ht_table *t, const char *name) {
    if (t->hash_used == 0 || name == nullptr) return nullptr;
    hostent *result = nullptr;
    thread_copy *copy = nullptr;
    for (const ht_node *n = t->hash_index[compute_hash_name(name, t->hash_used)]; n != nullptr; n = n->next) {
        if (n->hashed_name == nullptr || !same_name(n->hashed_name, name)) continue;
        if (result == nullptr) {
            result = n->entry;
            continue;
        }
        if (n->entry->h_addr_list[0] == nullptr) continue;
        if (copy == nullptr) {
            copy = &getht_copy();
            copy->h = *result;
            copy->addrs.assign({result->h_addr_list[0]});
        }
        copy->addrs.push_back(n->entry->h_addr_list[0]);
    }
    if (copy == nullptr) return result;
    copy->addrs.push_back(nullptr);
    copy->h.h_addr_list = copy->addrs.data();
    return &copy->h;
}

hostent *ht_byaddr(const ht_table *t, const char *addr, int len, int type) {
    // Every record is 4 bytes long: other lengths match nothing (and are never read).
    if (t->hash_used == 0 || addr == nullptr || len != 4) return nullptr;
    for (const ht_node *n = t->hash_index[compute_hash_addr(addr, t->hash_used)]; n != nullptr; n = n->next) {
        const hostent *h = n->entry;
        if (n->hashed_name == nullptr && h->h_length == len && h->h_addrtype == type &&
            memcmp(h->h_addr_list[0], addr, static_cast<size_t>(len)) == 0)
            return n->entry;
    }
    return nullptr;
}

void yzk_init_htent() {
    if (ht_init.load(std::memory_order_acquire)) return;
    p_thread_lock_global_np();
    if (!ht_init.load(std::memory_order_relaxed)) {
        ht_build(&process_table, load_htbuff(hosts_path().c_str()), stderr);
        ht_init.store(true, std::memory_order_release);
    }
    p_thread_unlock_global_np();
}

hostent *wqx_gethtbyname(const char *name) {
    if (!ht_init.load(std::memory_order_acquire)) return nullptr;
    return ht_byname(&process_table, name);
}

hostent *wqx_gethtbyaddr(const char *addr, int len, int type) {
    if (!ht_init.load(std::memory_order_acquire)) return nullptr;
    return ht_byaddr(&process_table, addr, len, type);
}

int yzk_set_hosts_file(const char *path) {
    int r = -1;
    p_thread_lock_global_np();
    if (!ht_init.load(std::memory_order_relaxed) && path != nullptr) {
        hosts_path() = path;
        r = 0;
    }
    p_thread_unlock_global_np();
    return r;
}

const char *yzk_hosts_file() { return hosts_path().c_str(); }

int yzk_hosts_buckets() { return ht_init.load(std::memory_order_acquire) ? process_table.hash_used : 0; }
