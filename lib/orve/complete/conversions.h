/* conversions.h - the conversion work of the completion: the description of the message, the
 * relabelling pass over the submitted text, and the per-channel decision of how each copy is
 * converted while it is written.
 *
 * The description the relabelling pass and the conversions work on is made by mmc_describe_it
 *   (filters.h).
 * mm_wtend_relabel(frame): every part of the submitted text probed once for RELABEL and
 *   SERVICE entries between the source channel and itself; when one matches, the message is run
 *   through the line conversion engine into text set 1 and the result is true: the driver then
 *   starts again on set 1. Runs only on set 0. While set 1 is written, the spam-filter slots and
 *   the message hash are kept out of the way: their first-pass verdicts and value stand.
 * mm_wtend_conversions(frame, presufused, conv): the conversion and charset-conversion mapping
 *   probes for the current destination channel, mm_real_channel, and the engine settings every
 *   copy of the channel is written with; then the receiving channel's header trimming options.
 * mm_read_conversion_result: one result of the conversion mapping read into `conv` (the
 *   result-letter table); exposed for the tests.
 * mm_channel_header_options(real, index): the header option set of channel `index` (1-based),
 *   loaded once from "ORVE_TABLE:" + name + "_headers.opt" under mm_header_option_mutex (a file
 *   that does not open leaves the defaults); nil when the configuration keeps no sets.
 */
#ifndef ORVE_COMPLETE_CONVERSIONS_H
#define ORVE_COMPLETE_CONVERSIONS_H

#include "complete/complete.h"
#include "complete/filters.h"
#include "mime/describe.h"

struct he_header_options;

// How the copies of one channel are converted.
struct mm_copy_conversion {
    int32_t do_conversion;     // -1 no, 0 undecided, 1 through the conversion channel
    bool use_da_line_convert;  // run the line conversion engine while writing
    int32_t line_format;       // da_format
    int32_t line_encoding;     // content_encodings, 0 none chosen
    uint32_t line_modes;       // output mode bits
    int32_t line_length;       // wrap length
    bool use_merge;
    da_merge *merge_first;     // the description's merge list (not owned)
};

// Probes every described part between channels `in` and `out`: RELABEL entries with
// relabel_actions, then SERVICE entries with service_actions once per service option of the part
// (once with an empty option when it has none), filling the part's new_* fields and service
// lists. With `personal` the RELABEL answer is applied even when it is 0 (clearing the labels).
// `extra` runs for each part with its number vector before the attachment number moves on.
// Returns the number of probes that matched.
using mm_part_probe_routine = void (*)(mm_context *context, da_describe *part, const int32_t *number, void *data);
int32_t mm_probe_part_conversions(mm_context *context, const mm_channel *in, const mm_channel *out,
                                  int32_t relabel_actions, int32_t service_actions, bool personal,
                                  mm_part_probe_routine extra, void *data);
bool mm_wtend_relabel(LOC_mmc_wtend *frame);
void mm_wtend_conversions(LOC_mmc_wtend *frame, bool presufused, mm_copy_conversion *conv);
// charset_only: the result of the charset-conversion mapping (yes/no set mm_convert_charset,
// a channel element is a no).
void mm_read_conversion_result(mm_context *context, const vstring *result, bool charset_only,
                               mm_copy_conversion *conv);
he_header_options *mm_channel_header_options(const mm_channel *real, int32_t index);

#endif
