/* options.h - option lists: the record, reading option files, look-ups, disposal.
 *
 * An option list is a singly linked list of `option` records in file order, owned by whoever
 * holds the head pointer and freed with dispose_options. Values live end to end in shared
 * value chunks (bigvstringl nodes of up to 1024 characters): a value is optvallen characters
 * starting after optvalbase characters of chunk optvalptr and running on through `link`.
 * A chain belongs to the record whose value begins at position 0 of its first chunk
 * (optvalbase 0); only that record frees it. Charset and language texts follow the same rules.
 * Name length 0 marks a deleted record. The hash index lives in the first record only and
 * reflects the list as it was when hash_options ran: 2^hash_bits buckets (at least 128, and
 * at least four per record it holds), each chain in file order.
 *
 * File syntax (read_options): NAME=value lines, comments '!' ';' '#' in column 1, '<file' and
 * '@file' includes (depth 5), '&/name/' tailor substitution, '[NAME=value]' group headers,
 * a trailing '\' continues the value. Flags: 1 include failures fail the read, 2 trim lines
 * and skip empty ones, 4 no includes, 8 includes in readconfig mode, 16 group headers only in
 * the file itself, 32 no group headers, 64 no continuation, 128 no blank in a name (past the
 * line's indentation) nor at the start of a value.
 *
 * Limits: names 1..80 characters after blank compression; lines up to 1023 characters (longer
 * physical lines arrive as several); get_option_string cuts at 256, get_option_bigstring at
 * 1024. Nothing here locks: one thread builds or changes a list at a time.
 *
 * Traces (do_option_logging bit 0: each line read, bit 1: the list read) mask the values of
 * options whose names hold PASSWORD, PASSWD, SECRET or CRED.
 */
#ifndef ORVE_CORE_OPTIONS_H
#define ORVE_CORE_OPTIONS_H

#include <orve/orve_api.h>
#include <orve/orve_types.h>

#include <cstdio>
#include <string>

// The hash index: bucket bits for short lists, the most a long list gets, and the buckets a
// long list gets per record.
constexpr int OPTION_HASH_BITS = 7;
constexpr int OPTION_HASH_BITS_MAX = 24;
constexpr int OPTION_HASH_SPREAD = 4;
constexpr int OPTION_NAME_MAX = 80;
// Value chunks: capacity, and the fill above which the next value starts a new chain.
constexpr int OPTION_CHUNK_SIZE = 1024;
constexpr int OPTION_CHUNK_CLOSE = 1004;

// Flags of read_options.
enum : int32_t {
    OPT_INCLUDE_FAILS = 1,
    OPT_TRIM = 2,
    OPT_NO_INCLUDES = 4,
    OPT_READCONFIG = 8,
    OPT_GROUPS_TOP_ONLY = 16,
    OPT_NO_GROUPS = 32,
    OPT_NO_CONTINUATION = 64,
    OPT_NO_BLANK_AT_EQUALS = 128,
};

struct option {
    option *link;
    optionvstring optname;
    int32_t optvalbase;
    int32_t optvallen;
    bigvstringl *optvalptr;
    option **hash_table;
    option *hash_chain;
    bool groupname;
    int32_t charvalbase;
    int32_t charvallen;
    bigvstringl *charvalptr;
    int32_t langvalbase;
    int32_t langvallen;
    bigvstringl *langvalptr;
    int32_t optpart;
    int32_t hash_bits; // in the first record: log2 of the number of buckets of hash_table
};

// Callbacks.
using option_read_line_routine = int32_t (*)(void *icontext1, bigvstring *line);
using option_put_group_routine = int32_t (*)(void *icontext1, vstring *name, vstring *value,
                                             option *first_member);

ORVE_API extern int32_t do_option_logging;
ORVE_API int32_t option_log(int32_t value);

// Reading.
ORVE_API bool read_options(FILE *f, option **options, int32_t flags);
ORVE_API bool read_options_file(const vstring *filename, option **options, int32_t flags);
ORVE_API bool read_channel_options_file(const char *channel, option **options, bool debug);
ORVE_API bool read_options_func(void *icontext1, option_read_line_routine read_line,
                                option **options, int32_t flags);

// Why the last read_options or read_options_func of this thread returned false: the line it
// refused (or the include name it could not follow), where that line was, and a short reason.
// `file` is the include file the line came from (empty: the stream or callback passed in);
// `line_number` counts the physical lines of that file from 1 (0: a callback's lines, which
// are not counted). Cleared at the start of each read; `reason` is null while no read failed.
struct option_read_failure {
    const char *reason; // e.g. "no \"=\" in", "a blank next to \"=\" in"; a static text
    vstring file;
    int32_t line_number;
    bigvstring line;
};
ORVE_API const option_read_failure &read_options_failure();
// "<file>, line <n>: <reason> \"<line>\"" for the last failure: the include's name when the
// line came from one, else `top_file` (the name the caller opened); the quoted line is cut at
// `line_max` characters, shown by a trailing "...", and left out when empty. Empty while no
// read failed.
ORVE_API std::string read_options_failure_text(const char *top_file, int32_t line_max = 80);

// Look-ups. A negative length word of `opt` asks for iteration on an unindexed list.
ORVE_API void hash_options(option *first);
ORVE_API bool get_option_string(option **options, vstring *opt, vstring *val);
ORVE_API bool get_option_bigstring(option **options, vstring *opt, bigvstring *val);
ORVE_API bool get_option_int(option **options, vstring *opt, int32_t *optint);
ORVE_API bool get_option_real(option **options, vstring *opt, double *optreal);
ORVE_API bool get_option_chars(option **options, vstring *opt, vstring *optchars);
ORVE_API void get_option_group(option *first, const vstring *groupname_pattern, void *icontext1,
                               option_put_group_routine put_group);
ORVE_API void get_option_group_handle(option *first, const vstring *groupname_pattern,
                                      vstring *groupname_result, vstring *group_value,
                                      option **group_options);
ORVE_API void dispose_options(option **options);

// Internal helpers shared with optionlist.cpp.
namespace orve {

// True when an option of this name holds a secret whose value must not reach a trace.
bool option_name_is_secret(const char *name, int32_t length);

// Appends characters to value chunks under the chunk policy. `cur` is the chunk being filled
// (null: the next character starts a new chain).
struct chunk_writer {
    bigvstringl *cur = nullptr;
    // Starts a text: records where it begins (base, chunk) for the caller.
    void begin(int32_t *base, bigvstringl **ptr);
    void put(char c);
    void put(const char *p, int32_t n);
    // Ends a text: a chunk filled past OPTION_CHUNK_CLOSE closes its chain.
    void end();
    // Continues after the chain that holds `ptr` (its last chunk), or nothing when null.
    void resume(bigvstringl *ptr);
};

// Copies up to `cap` characters of a text stored in chunks into `out` and returns the count.
int32_t chunk_copy(const bigvstringl *ptr, int32_t base, int32_t len, char *out, int32_t cap);

// A fresh record with every text empty (bases -1, part -1), not linked.
option *new_option_record();

// Writes the list in option-file form; `mask` hides secret values (for traces).
void write_options_masked(FILE *f, option *first, int32_t flags, bool mask);

} // namespace orve

#endif
