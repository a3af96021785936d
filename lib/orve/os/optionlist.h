/* optionlist.h - changing, copying and writing option lists; 'name=value; ...' parameters.
 *
 * Every operation keeps the chunk policy and the ownership rule of options.h, so that
 * dispose_options frees each value chain exactly once and copies never share chunks with
 * their source.
 *
 * put_option_string / put_option_bigstring: a positive name length puts the record first and
 * deletes (name length 0) every later non-header record of that name, group members
 * included; a negative one appends and keeps older records. Names outside 1..80 are ignored.
 * A record put in front leaves the hash index behind in the old first record, so look-ups
 * walk the list afterwards.
 *
 * write_options / write_options_func: lines "NAME=value" and "[NAME=value]" of at most 256
 * characters; unless flag 64, a value is split with "\" + line feed once a line holds 254
 * characters, and a value ending in '\' gets a second '\' and an empty line after it so
 * that the reader gives the value back unchanged.
 *
 * vstring_options / bigvstring_options: parameter strings with quotes ("..."), backslash
 * escapes, (comments), ';' between pairs; blanks, tabs, ')', ':', '<', '>' and ',' outside
 * quotes are dropped. The state carries over between pieces unless `first`.
 */
#ifndef ORVE_CORE_OPTIONLIST_H
#define ORVE_CORE_OPTIONLIST_H

#include <orve/orve_api.h>
#include <orve/orve_types.h>

#include "os/options.h"

#include <cstdio>

enum vstring_option_places { einname = 0, invalue = 1 };

struct vstring_option_state {
    bool quoted;
    bool literal;
    vstring_option_places place;
    bigvstringl *sptr;
    int32_t comment_index;
    option *option_current;
    option *option_last;
};

using option_write_line_routine = int32_t (*)(void *icontext1, vstring *line);

ORVE_API void put_option_string(option **options, const vstring *opt, const vstring *val);
ORVE_API void put_option_bigstring(option **options, const vstring *opt, const bigvstring *val,
                                   const bigvstringl *valover);
ORVE_API void delete_option(option *first, const vstring *opt);
ORVE_API void cat_options(option **dst, const option *src);
ORVE_API void write_options(FILE *f, option *first, int32_t flags);
ORVE_API int32_t write_options_func(option *first, void *icontext1,
                                    option_write_line_routine write_line);
namespace orve {
// write_options_func for traces: values of options that hold secrets are written "********".
int32_t write_options_func_masked(option *first, void *icontext1, option_write_line_routine write_line);
} // namespace orve

ORVE_API void vstring_options(const vstring *line, bool first, option **option_first,
                              vstring_option_state *state);
ORVE_API void bigvstring_options(const bigvstring *line, bool first, option **option_first,
                                 vstring_option_state *state);

#endif
