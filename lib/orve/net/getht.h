/* getht.h - the hosts table: the hosts file read once per process into hostent records with
 * one hash index for names and addresses.
 *
 *   yzk_init_htent()                builds the table on first call (under the process-wide
 *                                   lock; later calls take no lock). Never rebuilt: edits of
 *                                   the file after the first use are not seen.
 *   wqx_gethtbyname(name)           the record of the first line carrying `name` (name or alias,
 *                                   ASCII case ignored); when several lines carry it, the
 *                                   thread's copy with the first line's names and every line's
 *                                   address in file order (valid until the thread's next
 *                                   copying lookup); null when no line has it.
 *   wqx_gethtbyaddr(addr, len, type) the first record in file order with that address.
 *   yzk_set_hosts_file(path)        the file read instead of /etc/hosts; only before the
 *                                   table is built (0), else -1 and nothing changes. A seam
 *                                   for tests and for programs that keep their own file.
 *   yzk_hosts_file()                the file in use.
 *   yzk_hosts_buckets()             the bucket count of the built table (0 before).
 *
 * The loader (ht_build) serves the table and the fuzz target alike: comments, blank lines,
 * CR and TAB are cleaned away; a line whose first field is no dotted number, or that has no
 * name after it, is reported on stderr as "init_htent: error parsing IP address for host #N"
 * and skipped; a line whose address holds ':' (IPv6) is skipped silently.
 * Records are IPv4: h_addrtype AF_INET, h_length 4.
 */
#ifndef ORVE_NET_GETHT_H
#define ORVE_NET_GETHT_H

#include <orve/orve_api.h>

#include <cstddef>
#include <deque>
#include <netdb.h>
#include <string>
#include <vector>

// Default hosts file.
constexpr const char WQX_HOSTS_FILE[] = "/etc/hosts";
// Bucket counts by record count: below 1024, below 10240, from 10240 on.
constexpr int HT_BUCKETS_SMALL = 257;
constexpr int HT_BUCKETS_MEDIUM = 2003;
constexpr int HT_BUCKETS_LARGE = 7919;
constexpr int HT_RECORDS_MEDIUM = 1024;
constexpr int HT_RECORDS_LARGE = 10240;

ORVE_API void yzk_init_htent();
ORVE_API struct hostent *wqx_gethtbyname(const char *name);
ORVE_API struct hostent *wqx_gethtbyaddr(const char *addr, int len, int type);
ORVE_API int yzk_set_hosts_file(const char *path);
ORVE_API const char *yzk_hosts_file();
ORVE_API int yzk_hosts_buckets();

// One table: the cleaned text, the records and the hash index. Everything points into the
// table's own storage, which does not move once ht_build has run.
struct ht_node {
    hostent *entry;
    const char *hashed_name; // null for an address node
    ht_node *next;
};
struct ht_table {
    std::string htbuff;
    int htrecords = 0;
    std::vector<hostent> htents;
    std::vector<unsigned char> addresses;      // 4 bytes per record
    std::vector<char *> addr_lists;            // 2 slots per record
    std::deque<std::vector<char *>> alias_lists;
    int hash_used = 0;
    std::vector<ht_node *> hash_index;
    std::vector<ht_node *> hash_tail;
    std::deque<ht_node> hash_chain;
};

// Cleans `text` (the raw file) and builds `t` from it; error lines go to `errors` (stderr
// when null).
void ht_build(ht_table *t, std::string text, FILE *errors);
// Lookups on one table; the per-thread copy is shared by all tables.
hostent *ht_byname(const ht_table *t, const char *name);
hostent *ht_byaddr(const ht_table *t, const char *addr, int len, int type);

#endif
