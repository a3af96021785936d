/* hostline.h - splitting host lines of the main configuration file and reading enhanced
 * status codes.
 *
 * mm_parse_host_line compresses the blanks of `line` in place and gives its first word in
 * `left` and either its second word (`rest` false) or everything after the first word (`rest`
 * true) in `right`; a line starting with a comment character of the configuration gives a
 * `left` of length -1 and an empty `right`. Each part holds at most 256 characters: the result
 * is false when a word or the rest was longer and so was cut (callers report that as an error
 * of content rather than use another text), true otherwise.
 * mm_status_string_to_value reads "class.subject.detail" (class 2, 4 or 5; subject and detail
 * 0..999; the detail ends at a blank or at the end; no signs or radix forms; underscores are
 * ignored inside the numbers). False, with `status_value` unchanged, for anything else.
 */
#ifndef ORVE_CONFIG_HOSTLINE_H
#define ORVE_CONFIG_HOSTLINE_H

#include <orve/orve_api.h>
#include <orve/orve_types.h>

#include <cstdint>

struct mm_status_value {
    int32_t class_;
    int32_t subject;
    int32_t detail;
};

constexpr int32_t MM_STATUS_PART_MAX = 999;

ORVE_API bool mm_parse_host_line(bigvstring *line, vstring *left, vstring *right, bool rest);
ORVE_API bool mm_status_string_to_value(mm_status_value *status_value, const vstring *instr);

#endif
