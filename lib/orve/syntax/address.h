/* address.h - RFC 822 address trees: records, node pool, parser, renderers, repair.
 *
 * A parsed address list is a tree of small records (ap_address_list down to ap_local and
 * ap_domain). Tree nodes hold no characters: every text field is a segstring naming a slice of
 * one node of the tree's text pool, a vstringl chain owned by the list element whose `storage`
 * is set (the first element of a parsed list). Slices hold at most 256 characters.
 *
 * Node pool (address_pool.cpp): one process-wide pool of 200 slots of seven pointers each,
 * shared by all ten node kinds and handed out last-in first-out; further nodes come from the
 * heap. malloc_check bit 2 (OS_MALLOC_CHECK_NOCACHE) set before the first take turns pooling
 * off for the life of the process. ap_cache_mutex guards the slot list; take and give-back
 * find a slot by address arithmetic. ap_new_*_cache leaves the node's contents undefined.
 * Every whole-structure disposer accepts nil.
 *
 * Parser (address_parse.cpp): ap_parse is a strict LALR(1) parser; nil on any lexical or
 * syntax error, never a message. A local-part word or sub-domain over 256 characters fails the
 * parse (cutting it would name another mailbox); phrase words are cut at 256 and a comment
 * that would carry the address's comment text past 256 characters is dropped.
 *
 * Renderers (address_render.cpp): results are vstrings of at most 256 characters. A mailbox or
 * local part whose rendering does not fit gives an empty text, never a prefix. Bytes of 128
 * and above render as "*".
 *
 * Repair (address_fixup.cpp): ap_fixup_parse tries the strict parser, the text in angle
 * brackets, then splits and repairs element by element; nil when nothing could be made of it.
 *
 * Threads: a tree belongs to the thread that built it; only the pool is shared.
 */
#ifndef ORVE_SYNTAX_ADDRESS_H
#define ORVE_SYNTAX_ADDRESS_H

#include <orve/orve_api.h>
#include <orve/orve_types.h>

#include <atomic>
#include <cstdint>

struct ap_address_list;
struct ap_address;
struct ap_mailbox;
struct ap_mailbox_list;
struct ap_group;
struct ap_route_addr;
struct ap_route_list;
struct ap_addr_spec;
struct ap_local;
struct ap_domain;

enum ap_addr_kind : int32_t { ap_mailbox_kind = 0, ap_group_kind = 1 };
enum ap_mbx_kind : int32_t { ap_simple_kind = 0, ap_full_kind = 1 };

struct ap_address_list {
    ap_address_list *next;
    ap_address *elem;
    vstringl *storage; // the tree's text pool; set on the first element of a parsed list
};

struct ap_address {
    segstring comment; // the comments found inside this address; empty when none
    ap_addr_kind kind;
    union {
        ap_mailbox *mbx; // ap_mailbox_kind
        ap_group *grp;   // ap_group_kind
    } u;
};

struct ap_mailbox {
    ap_mbx_kind kind;
    union {
        ap_addr_spec *addr; // ap_simple_kind
        struct {            // ap_full_kind
            segstring name; // the phrase; empty for a bare angle-bracket address
            ap_route_addr *fulladdr;
        };
    } u;
};

struct ap_mailbox_list {
    ap_mailbox_list *next;
    ap_mailbox *mbox;
};

struct ap_group {
    segstring name;
    ap_mailbox_list *list; // nil for an empty group
};

struct ap_route_addr {
    ap_route_list *routes; // nil without a source route
    ap_addr_spec *addr;
};

struct ap_route_list {
    ap_route_list *next;
    ap_domain *elem; // one route domain
};

struct ap_addr_spec {
    ap_local *local;
    ap_domain *dmn;
};

struct ap_local {
    ap_local *next;
    segstring elem; // one word; a quoted word without its quotes and escapes
    int32_t quoted;
};

struct ap_domain {
    ap_domain *next;
    segstring elem; // one sub-domain; a domain literal keeps its brackets
    int32_t domlit;
};

// ---- node pool ----

// Slots in the pool, and the size of one slot in pointers (its last word links free slots).
constexpr int32_t AP_CACHE_SLOTS = 200;
constexpr int32_t AP_CACHE_SLOT_WORDS = 7;

struct ap_cache_entry {
    void *word[AP_CACHE_SLOT_WORDS];
};

struct ap_cache {
    ap_cache_entry cache[AP_CACHE_SLOTS];
    int32_t free; // 1-based number of the first free slot; 0 when none is free
};

static_assert(sizeof(ap_address_list) <= sizeof(ap_cache_entry) &&
                  sizeof(ap_address) <= sizeof(ap_cache_entry) &&
                  sizeof(ap_mailbox) <= sizeof(ap_cache_entry) &&
                  sizeof(ap_mailbox_list) <= sizeof(ap_cache_entry) &&
                  sizeof(ap_group) <= sizeof(ap_cache_entry) &&
                  sizeof(ap_route_addr) <= sizeof(ap_cache_entry) &&
                  sizeof(ap_route_list) <= sizeof(ap_cache_entry) &&
                  sizeof(ap_addr_spec) <= sizeof(ap_cache_entry) &&
                  sizeof(ap_local) <= sizeof(ap_cache_entry) &&
                  sizeof(ap_domain) <= sizeof(ap_cache_entry),
              "every address node kind fits one pool slot");

ORVE_API extern std::atomic<ap_cache *> ap_cache_pointer;
ORVE_API extern std::atomic<int32_t> ap_cache_enabled;
ORVE_API extern OS_MUTEX ap_cache_mutex;
ORVE_API extern int32_t ap_debug;

ORVE_API void ap_new_address_list_cache(ap_address_list **p);
ORVE_API void ap_new_address_cache(ap_address **p);
ORVE_API void ap_new_mailbox_cache(ap_mailbox **p);
ORVE_API void ap_new_mailbox_list_cache(ap_mailbox_list **p);
ORVE_API void ap_new_group_cache(ap_group **p);
ORVE_API void ap_new_route_addr_cache(ap_route_addr **p);
ORVE_API void ap_new_route_list_cache(ap_route_list **p);
ORVE_API void ap_new_local_cache(ap_local **p);
ORVE_API void ap_new_domain_cache(ap_domain **p);
ORVE_API void ap_new_addr_spec_cache(ap_addr_spec **p);

ORVE_API void ap_dispose_address_list_cache(ap_address_list *p);
ORVE_API void ap_dispose_address_cache(ap_address *p);
ORVE_API void ap_dispose_mailbox_cache(ap_mailbox *p);
ORVE_API void ap_dispose_mailbox_list_cache(ap_mailbox_list *p);
ORVE_API void ap_dispose_group_cache(ap_group *p);
ORVE_API void ap_dispose_route_addr_cache(ap_route_addr *p);
ORVE_API void ap_dispose_route_list_cache(ap_route_list *p);
ORVE_API void ap_dispose_local_cache(ap_local *p);
ORVE_API void ap_dispose_domain_cache(ap_domain *p);
ORVE_API void ap_dispose_addr_spec_cache(ap_addr_spec *p);

ORVE_API void ap_dispose_local(ap_local *localptr);
ORVE_API void ap_dispose_domain(ap_domain *dptr);
ORVE_API void ap_dispose_addr_spec(ap_addr_spec *asptr);
ORVE_API void ap_dispose_route_list(ap_route_list *rlptr);
ORVE_API void ap_dispose_route_addr(ap_route_addr *raptr);
ORVE_API void ap_dispose_mailbox(ap_mailbox *mptr);
ORVE_API void ap_dispose_mailbox_list(ap_mailbox_list *mlptr);
ORVE_API void ap_dispose_group(ap_group *groupptr);
ORVE_API void ap_dispose_address(ap_address *aptr);
ORVE_API void ap_dispose_address_list(ap_address_list *alist);

ORVE_API ap_mailbox *ap_addr_list_ref_to_mbox_ref(ap_address_list *result);
ORVE_API ap_mailbox *ap_addr_list_ref_to_mbox_first(ap_address_list *result);

// Sets the address characters of os_environment to their defaults ("+ ", "=", "#").
ORVE_API void ap_init();
ORVE_API void ap_debug_control(int32_t debug);
ORVE_API void ap_init_lookaside_caches();

namespace orve {
// True once ap_init has run in this process.
bool ap_init_done();
} // namespace orve

// ---- parser ----

// Most frames on the parser stack; an address list of any length parses, other lists that
// need more frames fail.
constexpr int32_t AP_STACK_FRAMES = 1000;
// Longest token text kept; a local word or sub-domain beyond it fails the parse.
constexpr int32_t AP_TOKEN_MAX = 256;

ORVE_API ap_address_list *ap_parse(const bigvstring *bst_, const bigvstringl *bstl_);
namespace orve {
// ap_parse; after a failure *reach is the count of characters of `bst_` read, or -1.
ap_address_list *ap_parse_reach(const bigvstring *bst_, const bigvstringl *bstl_, int32_t *reach);
} // namespace orve

// ---- rendering and RFC 1137 ----

enum ap_quoting_type : int32_t {
    quotes_removed = 0,
    quotes_remain = 1,
    quotes_absent = 2,
    quotes_conditional = 3
};
enum ap_lhs_type : int32_t {
    ap_user_only = 0,
    ap_subaddress_only = 1,
    ap_entire_local = 2,
    ap_token_only = 3
};
enum ap_parts : int32_t {
    ap_route_part = 0,
    ap_local_part = 1,
    ap_domain_part = 2,
    ap_name_part = 3,
    ap_tld_part = 4,
    ap_user_part = 5,
    ap_subaddress_part = 6,
    ap_token_part = 7
};
using ap_parts_set = uint32_t;
constexpr ap_parts_set ap_part(ap_parts p) {
    return ap_parts_set{1} << p;
}
constexpr ap_parts_set AP_ALL_PARTS = 0xff;

// ap_make_quotedstring types.
constexpr int32_t AP_QUOTE_PHRASE = 0;
constexpr int32_t AP_QUOTE_DOT_ATOM = 1;
constexpr int32_t AP_QUOTE_ATOM = 2;
constexpr int32_t AP_QUOTE_LOCAL = 3;
constexpr int32_t AP_QUOTE_QUOTED_PHRASE = 4;

ORVE_API extern const bool isatomchar_array[256];
inline bool ap_isatomchar(unsigned char c) {
    return isatomchar_array[c];
}

ORVE_API void ap_make_quotedstring(vstring *dst, const vstring *src, int32_t typ);
ORVE_API void ap_make_mailbox(vstring *dst, ap_quoting_type *quotes, ap_lhs_type lhs_type,
                              const ap_local *local1);
ORVE_API void ap_mailbox_ref_to_vstring(vstring *adr_, const ap_mailbox *mailbox,
                                        bool percenthack_, ap_parts_set partswanted_);

ORVE_API void ap_restricted_encode(vstring *dest, const vstring *src);
ORVE_API void ap_restricted_decode(vstring *dest, const vstring *src);
ORVE_API void ap_restricted_mailbox(ap_local *local, bool encode);
ORVE_API void ap_restricted_mailbox_ref(ap_mailbox *mptr, bool encode);
ORVE_API void ap_restricted_address(ap_address *aptr, bool encode);
ORVE_API void ap_restricted_address_list(ap_address_list *alist, bool encode);

namespace orve {
// Stores n bytes as a new slice in the text pool that `anchor` belongs to: at the end of the
// anchor node when it has room, else in a fresh node linked in right after it. The chain's
// owner (the list element's `storage`) keeps every node reachable.
void ap_pool_store(segstring *seg, vstringl *anchor, const char *text, int32_t n);
} // namespace orve

// ---- repair, Grey Book order, dequoting ----

using ap_local_fixup_routine = int32_t (*)(void **context, int32_t defaults,
                                           ap_address_list **resultlist, bigvstring *resultbuf,
                                           bigvstringl **resultbufl, const bigvstring *addrbuf,
                                           const bigvstringl *addrbufl);

// Codes a local_fixup callback returns.
constexpr int32_t AP_FIXUP_ORIGINAL = 0;
constexpr int32_t AP_FIXUP_MODIFIED = 1;
constexpr int32_t AP_FIXUP_MODIFIED_LOOP = 2;
constexpr int32_t AP_FIXUP_LIST = 3;
constexpr int32_t AP_FIXUP_LIST_LOOP = 4;

// `repaired`, when given, tells whether the element-by-element repair ran: the strict parse
// and the angle-bracket retry depend on the text alone, the repair also on the defaults and
// the callback.
ORVE_API ap_address_list *ap_fixup_parse(const bigvstring *bst, const bigvstringl *bstl,
                                         int32_t local_fixup_defaults_,
                                         const vstring *localhostlocal_,
                                         const vstring *localhostremote_,
                                         ap_local_fixup_routine local_fixup_,
                                         bool *repaired = nullptr);
ORVE_API int32_t ap_null_fixup(void **context, int32_t null_fixup_defaults,
                               ap_address_list **resultlist, bigvstring *resultbuf,
                               bigvstringl **resultbufl, const bigvstring *addrbuf,
                               const bigvstringl *addrbufl);

ORVE_API void grey_convert_domain(ap_domain **dptr);
ORVE_API void grey_convert_mailbox(ap_mailbox *mptr);
ORVE_API void grey_convert_address(ap_address *aptr);
ORVE_API void grey_convert_address_list(ap_address_list *alist);
ORVE_API void grey_convert_vstring(vstring *host);

ORVE_API void ap_dequote_vstring(vstring *dest, const vstring *src);

#endif
