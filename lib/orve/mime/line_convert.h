/* line_convert.h - the line conversion engine: a message copied one output line at a time,
 * its MIME parts relabelled, decoded, re-encoded, converted between character sets and
 * content modes, or passed through external conversion services on the way.
 *
 * Calling order: da_line_init (builds the context around a MIME walk of the message), then
 * the caller may set envelope_from / envelope_to_text / envelope_to_over, then da_line_convert
 * once per output line, then da_line_end (always, also after a failure).
 *   da_line_init     the status of the last da_init: 9, or 201 for formats 3, 6 and values
 *                    outside 0..6 (no walk is made; da_line_convert then answers 201).
 *   da_line_convert  9 with the next line in `line` (ending with one LF, except a line read
 *                    back from a service's result file, which has none); 96 once the
 *                    caller's own top-level header (header_ptr) is final: the caller writes
 *                    it and an empty line; 139 at the end (again on every later call); any
 *                    other failure value: the walker's or a header writer's status, or 201
 *                    after a service failure.
 *   da_line_end      releases the walk, services (their files unlinked), maps, mode converter.
 *
 * Output lines are at most 1023 characters before their LF; longer ones are cut. Nothing is
 * held per part but the lines queued between two calls.
 *
 * Conversion services (from the describe records' service lists): type 0 passes lines,
 * type 1 calls "image|routine" from a shared object, type 2 runs a command template with
 * INPUT_FILE, OUTPUT_FILE and INFO_FILE given in the child's environment and to the template
 * expander as options (never in this process's environment). Their files live in a private
 * 0700 directory made under ORVE_TMP (or /tmp) once per process, created O_EXCL|O_NOFOLLOW.
 * da_service_mutex serialises running services and reading their results back.
 *
 * A context belongs to one thread.
 */
#ifndef ORVE_MIME_LINE_CONVERT_H
#define ORVE_MIME_LINE_CONVERT_H

#include "charset/convmap.h"
#include "config/channel.h"
#include "config/master.h"
#include "encoding/encdec.h"
#include "encoding/modes.h"
#include "mime/describe.h"
#include "mime/walk.h"

#include <orve/encdec.h>
#include <orve/orve_api.h>
#include <orve/orve_types.h>

#include <cstdint>
#include <cstdio>

constexpr int32_t DA_LINE_HEADER_FINAL = 96;   // the caller's top-level header is final
constexpr int32_t DA_LINE_MAX = 1023;          // longest output line before its LF
constexpr int32_t DA_INFO_SLOTS = 4096;        // address slots of a routine's list
constexpr int32_t DA_SERVICE_NONE = 0;         // service types
constexpr int32_t DA_SERVICE_ROUTINE = 1;
constexpr int32_t DA_SERVICE_COMMAND = 2;

enum da_format : int32_t {
    da_format_mime = 0,
    da_format_rfc1154 = 1,
    da_format_mailworks = 2,
    da_format_next = 3,
    da_format_mime_header_set = 4,
    da_format_stream_decode = 5,
    da_format_stream_encode = 6,
};

// da_eightbit_handling (seven_only ... utf8_strict): config/channel.h.

enum da_line_state : int32_t {
    da_line_starting = 0,
    da_line_down_start = 1,
    da_line_down_headers = 2,
    da_line_wrap_up = 3,
    da_line_part_up = 4,
    da_line_eof = 5,
    da_line_wrap_start = 6,
    da_line_wrap_headers = 7,
    da_line_wrap_blank = 8,
    da_line_part_start = 9,
    da_line_part_headers = 10,
    da_line_part_blank = 11,
    da_line_encode_blank = 12,
    da_line_decode_blank = 13,
    da_line_recode_blank = 14,
    da_line_tran_blank = 15,
    da_line_entran_blank = 16,
    da_line_detran_blank = 17,
    da_line_retran_blank = 18,
    da_line_mode_blank = 19,
    da_line_enmode_blank = 20,
    da_line_demode_blank = 21,
    da_line_remode_blank = 22,
    da_line_part = 23,
    da_line_encode = 24,
    da_line_decode = 25,
    da_line_recode = 26,
    da_line_tran = 27,
    da_line_entran = 28,
    da_line_detran = 29,
    da_line_retran = 30,
    da_line_mode = 31,
    da_line_enmode = 32,
    da_line_demode = 33,
    da_line_remode = 34,
};

struct da_line_level {
    da_line_level *prev;
    da_line_level *next;
    vstring boundary_marker_raw;
    int32_t inner_merge;
    bool marker;
    bool preblank;  // digest: the sub-part being entered had an empty header of its own
    bool sep1154;
    bool entered;         // a sub-part was entered
    bool line_end_taken;  // the text written last ends with the next boundary line's own LF
};

struct da_line_service {
    da_line_service *service_prev;
    da_line_service *service_next;
    da_chunk *pending_line_first;
    da_chunk *pending_line_last;
    da_chunk *pending_line_middle;
    int32_t pending_line_position;
    int32_t service;
    vstring service_command;
    vstring service_name;
    vstring service_input_name;
    vstring service_output_name;
    vstring service_info_name;
    int (*service_call)(const char *, int32_t, const char *, int32_t, const char *, int32_t,
                        const char **, int32_t);
    FILE *service_file;
    encdec_type encdec_data_out;
    da_level *level;
};

struct da_info_context {
    hugevstring info_data;
    const char *info_list[DA_INFO_SLOTS];
    int32_t info_count;
    int32_t left_out; // addresses that did not fit whole (traced by the caller)
};

using da_reset_line_routine = int32_t (*)(void *rcontext1);
using da_rewrite_header_routine = void (*)(void *rcontext1, he_line_buffer **header,
                                           bool is_message);
using da_pumpvstring_routine = bool (*)(vstring *outstring, const vstring *instring,
                                        option **options, option **doptions, char symbolchar,
                                        int32_t flags, const vstring *subject,
                                        const vstring *description, const vstring *language,
                                        const vstring *a1_format, const vstring *a1_function,
                                        const vstring *a1_type, const vstring *message_context,
                                        const vstring *disposition, const vstring *service_option,
                                        const vstring *conversion_tag);
using da_find_and_apply_routine = bool (*)(const vstring *mapping, const bigvstring *probe,
                                           vstring *result, const mm_char_set *flags);

struct da_line_context {
    da_context *context;
    da_line_service *service_first;
    da_line_service *service_last;
    da_line_level *line_level_first;
    da_line_level *line_level_last;
    da_describe *describe_list;
    da_merge *new_merge;
    he_line_buffer **pushed_header;
    da_rfc1154_part *rfc1154_list_first;
    da_rfc1154_part *rfc1154_list_last;
    vstring default_charset7_name;
    vstring default_charset8_name;
    vstring default_charsetesc_name;
    vstring mode_boundary;
    vstring default_date;
    vstring envelope_from;
    vstring da_dummyx;
    int32_t default_charset7_index;
    int32_t default_charset8_index;
    int32_t default_charsetesc_index;
    int32_t max_line_length;
    int32_t line_count;
    int32_t char_count;
    int32_t outer_merge;
    int32_t down_count;
    int32_t mode_in_stream;
    int32_t mode_out_stream;
    int32_t mode_state_;
    int32_t hlinelength;
    int32_t hlineincrement;
    int32_t hlabelalignment;
    int32_t linewraplength;
    int32_t do_prefix;
    int32_t do_suffix;
    int32_t da_dummyw;
    int32_t da_dummy3;
    int32_t da_dummy4;
    bigvstring prefix_text;
    bigvstring suffix_text;
    ch_map *addition_map;
    ch_map *charset_map;
    encdec_type encdec_data_in;
    mode_type *mode_context;
    int32_t eightbit;
    int32_t first_header;
    int32_t formatting_pass;
    int32_t inner_header_rewrite;
    int32_t mode_error;
    int32_t debug;
    int32_t da_dummy8;
    int32_t da_dummy9;
    da_line_state state;
    content_modes mode_in;
    content_modes mode_out;
    da_part inner_structured;
    da_part outer_structured;
    da_format format;
    content_encodings oencoding;
    uint32_t omodes;
    bigvstring envelope_to_text;
    bigvstringl *envelope_to_over;
    da_find_and_apply_routine find_and_apply_address;
    void *da_dummyk;
    void *da_dummyh;
    vstring reason;
    vstring da_dummy5;
    // Engine-private state (not read by callers):
    void *rcontext1;
    da_read_line_routine get_line;
    da_rewrite_header_routine rewrite_header;
    da_pumpvstring_routine pumpvstring;
    he_line_buffer **stolen_header;  // the header of a dropped level, until the next part's
    bool stolen_release;             // the stolen header is ours to free
    int32_t read_status;             // status of the last body read (0 before one)
    int32_t init_status;             // what da_line_init returned
    const content_control *control;  // the caller's limits for written parameters
    he_line_buffer **caller_header;  // the caller's top-level header (first_header)
    da_rfc1154_part *rfc1154_open;   // counting pass: the record of the part being counted
    int32_t rfc1154_parts;           // RFC 1154 forms: parts entered so far in this pass
    bool preamble_dropping;          // a dropped preamble line goes on in the next piece
    bool held_eol;                   // encoding a part: the last line's end, not yet encoded
    bool decoded_eol;                // decoding a part: the last decoded piece ended a line
    bool seven_bit_part;             // a copied part that must be 7-bit data as it stands
};

ORVE_API int32_t da_line_init(
    da_line_context *line_context, void *rcontext1, da_reset_line_routine reset_line,
    da_read_line_routine get_line, da_rewrite_header_routine rewrite_header,
    da_pumpvstring_routine pumpvstring, da_find_and_apply_routine find_and_apply_mapping,
    he_line_buffer **header_ptr, da_describe *describe, da_merge *merge, int32_t max_mime_levels,
    int32_t max_mime_parts, int32_t max_length, int32_t wrap_length, int32_t eig,
    const vstring *def_charset7_name, const vstring *def_charset8_name,
    const vstring *def_charsetesc_name, int32_t def_charset7_index, int32_t def_charset8_index,
    int32_t def_charsetesc_index, bool ihr, int32_t message_handling, int32_t multipart_handling,
    int32_t vostrel, bool interpret_encoding, int32_t output_format, int32_t output_encoding,
    uint32_t output_modes, const content_control *control,
    const he_header_read_options *header_read_options, int32_t dbg);
ORVE_API int32_t da_line_convert(da_line_context *line_context, void *rcontext1,
                                 da_read_line_routine get_line,
                                 da_rewrite_header_routine rewrite_header,
                                 da_pumpvstring_routine pumpvstring, bigvstring *line);
ORVE_API void da_line_end(da_line_context *line_context);
ORVE_API void da_null_rewrite_header(void *rcontext, he_line_buffer **header, bool is_message);

// The sink and the writers (used by the engine; exported for the services' tests).
ORVE_API int32_t da_convert_line_to_pending(void *icontext, bigvstring *line);
ORVE_API int32_t da_service_read_line(void *icontext, bigvstring *line);
ORVE_API int32_t da_service_write_line(void *icontext, bigvstring *line);
ORVE_API void da_info_action(void *icontext, const vstring *addr);
using da_mailbox_action_routine = void (*)(void *dcontext1, const vstring *addr);
ORVE_API void da_mailbox_action(const bigvstring *vs, const bigvstringl *vsl, void *dcontext1,
                                da_mailbox_action_routine action, bool percenthack,
                                bool includename);

#endif
