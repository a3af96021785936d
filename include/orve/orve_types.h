/* orve_types.h - counted strings, fixed-width names, reply values, the byte set and the mutex
 * handle shared by every area.
 *
 * Counted strings: a signed 32-bit length, a body of capacity + 2 bytes (two spare bytes for a
 * terminating NUL) and two pad bytes. Five capacities: shortvstring 40, optionvstring 80,
 * vstring 256, bigvstring 1024, hugevstring 4096. The layout {int32 length, body C+2, pad 2}
 * is stored in files and images, so it is fixed (static_assert below); in C++ one template
 * serves all five, in C the same records are spelled out.
 *
 * Bytes are characters 0..255 (compare through unsigned char); NUL is an ordinary character
 * inside the counted text. Nothing past `length` is defined unless an operation says so.
 *
 * orve::byte_set (C++): a set of the byte values 0..255, 256 bits.
 *
 * OS_MUTEX: six pointer-sized words that belong to the caller's mutex hooks (a pthread_mutex_t
 * fits in place) and the `init` word, non-zero once the mutex exists.
 */
#ifndef ORVE_TYPES_H
#define ORVE_TYPES_H

#include <stdint.h>

#ifdef __cplusplus

template <int C> struct orve_counted_string {
    static constexpr int capacity = C;
    int32_t length;
    char body[C + 2];
    char pad[2];
};

using shortvstring = orve_counted_string<40>;
using optionvstring = orve_counted_string<80>;
using vstring = orve_counted_string<256>;
using bigvstring = orve_counted_string<1024>;
using hugevstring = orve_counted_string<4096>;

static_assert(sizeof(shortvstring) == 4 + 42 + 2, "shortvstring layout");
static_assert(sizeof(optionvstring) == 4 + 82 + 2, "optionvstring layout");
static_assert(sizeof(vstring) == 4 + 258 + 2, "vstring layout");
static_assert(sizeof(bigvstring) == 4 + 1026 + 2, "bigvstring layout");
static_assert(sizeof(hugevstring) == 4 + 4098 + 2, "hugevstring layout");

namespace orve {

// A set of byte values 0..255.
struct byte_set {
    uint32_t bits[8];

    constexpr bool has(unsigned char c) const { return (bits[c >> 5] >> (c & 31)) & 1u; }
    constexpr void add(unsigned char c) { bits[c >> 5] |= 1u << (c & 31); }
};

} // namespace orve

#else

#define ORVE_COUNTED_STRING(name, cap)                                                             \
    typedef struct name {                                                                          \
        int32_t length;                                                                            \
        char body[(cap) + 2];                                                                      \
        char pad[2];                                                                               \
    } name
ORVE_COUNTED_STRING(shortvstring, 40);
ORVE_COUNTED_STRING(optionvstring, 80);
ORVE_COUNTED_STRING(vstring, 256);
ORVE_COUNTED_STRING(bigvstring, 1024);
ORVE_COUNTED_STRING(hugevstring, 4096);
#undef ORVE_COUNTED_STRING

#endif

/* Fixed-width, blank-padded names and literal parameters, and their NUL-terminated forms. */
typedef char shortalfa[40];
typedef char optionalfa[80];
typedef char alfa_[256];
typedef char bigalfa[1024];
typedef char hugealfa[4096];
typedef char shortalfa_string[41];
typedef char alfa_string[257];
typedef char bigalfa_string[1025];

/* A 32-character blank-padded channel name field. */
typedef char ch_chancode[32];

/* A reply value of the library's modules: 9 is success, a low byte of 128 or above a failure. */
typedef int32_t rp_replyval;

/* A reply record: the value, the text of a failure and the operating-system error pair. */
typedef struct rp_bufstruct {
    rp_replyval rp_val;
    vstring rp_line;
    int32_t os_val1;
    int32_t os_val2;
} rp_bufstruct;

/* Seconds since 1970-01-01 00:00:00 UTC, unsigned 32-bit; all bits set marks a failed read. */
typedef uint32_t os_system_time;

typedef struct OS_MUTEX {
    void *storage[6]; /* belongs to the hook implementation; the library never reads it */
    int32_t init;     /* non-zero once created */
} OS_MUTEX;

/* List nodes: one counted string each, chained through `link`. `prev` is kept only where an
 * owner keeps a doubly linked list; `index` and `ptr` belong to the owner. The huge node has
 * no `ptr`. */
typedef struct vstringl {
    struct vstringl *link;
    struct vstringl *prev;
    void *index;
    void *ptr;
    int32_t entrytime;
    int32_t generation;
    vstring val;
} vstringl;

typedef struct bigvstringl {
    struct bigvstringl *link;
    struct bigvstringl *prev;
    void *index;
    void *ptr;
    int32_t entrytime;
    int32_t generation;
    bigvstring val;
} bigvstringl;

typedef struct hugevstringl {
    struct hugevstringl *link;
    struct hugevstringl *prev;
    void *index;
    int32_t entrytime;
    int32_t generation;
    hugevstring val;
} hugevstringl;

/* A slice of one node of a text pool: characters base+1 .. base+length (1-based) of the
 * node's val; never more than 256 characters, never across two nodes; link nil when empty. */
typedef struct segstring {
    vstringl *link;
    int32_t base;
    int32_t length;
} segstring;
typedef segstring bigsegstring;

#endif
