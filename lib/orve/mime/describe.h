/* describe.h - the description of a message (one record per part, in walk order), the part
 * capture behind it, the structure-preserving converter, the line weave, part copying, the
 * HTML header display and the receipt-request tests.
 *
 * Description: da_gmessage walks a message with the MIME walk and returns a list of
 * da_describe records (labels, inherited fields, statistics, optionally captured contents,
 * the rendered header and MD5 digests), a digest list and, in the first record, the merge
 * list of single-part multiparts. da_dispose_describe_list frees a list; records come from
 * the describe cache (chunks.h), which is sized for this record.
 * Capture (da_rtxt_all, da_rbin_all, da_rdump_all) reads the rest of the walk's current part,
 * decodes it and stores text in chunks, bytes in blobs or a block dump in chunks.
 * da_convert copies a message while regenerating the header and boundaries of every
 * structured part and hands each leaf to the caller's process_part; da_weave_* apply line
 * edits (insert before line n, delete line n) to a line stream.
 * da_copy_part copies a described part and its nested parts into a new list; da_enter_header
 * stores a Message-ID with a URL in the id-to-URL database; da_write_html_header prints a
 * header for HTML display (values HTML-escaped); da_dnr_present and da_rrr_present read the
 * delivery- and read-receipt request fields.
 *
 * Status: reply values (9 success, 139 end, 201 or another value of 128 or more a failure;
 * 32 from da_gmessage for an exceeded negative limit). Owners: a record owns its chunks,
 * blobs, merge list, header, option and string lists.
 */
#ifndef ORVE_MIME_DESCRIBE_H
#define ORVE_MIME_DESCRIBE_H

#include "auth/digest.h"
#include "encoding/modes.h"
#include "mime/chunks.h"
#include "mime/walk.h"
#include "syntax/header_options.h"
#include "syntax/header_output.h"

#include <orve/orve_api.h>
#include <orve/orve_types.h>
#include <orve/os_time.h>

#include <cstdint>

// The set of byte values that occurred (bit b of word b / 32).
struct da_chars_used {
    uint32_t w[9];
};

struct da_merge {
    da_merge *next;
    int32_t down;
};

struct da_describe {
    da_describe *prev;
    da_describe *next;
    da_describe *dprev;
    da_describe *dnext;
    int32_t level_count;
    int32_t part_count;
    int32_t low_char_count;
    int32_t printable_char_count;
    int32_t high_char_count;
    int32_t esc_char_count;
    int32_t line_count;
    int32_t max_line_length;
    da_chars_used chars_used;
    da_chunk *first_chunk_ptr;
    da_chunk *last_chunk_ptr;
    da_blob *first_blob_ptr;
    da_blob *last_blob_ptr;
    he_line_buffer **headers;
    vstringl *cservices;
    vstring ctype;
    vstring csubtype;
    vstring cdisposition;
    vstring digest;
    vstring detect_charset;
    vstring cmessage_context;
    option *cparameters;
    option *cdparameters;
    option *cmparameters;
    bigvstring csubject;
    bigvstring cdescription;
    bigvstring clanguage;
    bigvstring ca1_format;
    bigvstring ca1_type;
    bigvstring ca1_function;
    da_merge *merge;
    vstring new_charset_name;
    int32_t new_charset_index;
    vstring new_ctype;
    vstring new_csubtype;
    vstring new_cdisposition;
    vstring magic_ctype;
    vstring magic_csubtype;
    vstring new_cmessage_context;
    option *new_cparameters;
    option *new_cdparameters;
    option *magic_cparameters;
    vstringl *new_service_names;
    vstringl *new_service_commands;
    bigvstring new_ca1_format;
    bigvstring new_ca1_function;
    bigvstring new_ca1_type;
    bigvstring new_cdescription;
    bigvstring new_clanguage;
    bigvstring new_prefix_text;
    bigvstring new_suffix_text;
    int32_t da_dummy2;
    da_part is_structured;
    bool is_message;
    bool display_skip;
    time_vector ccreation_time;
    int32_t line_offset;
    int8_t new_encoding;
};

// Walk options of da_gmessage (save_flags).
enum : int32_t {
    DA_SAVE_STRUCTURE = 1,
    DA_SAVE_DUMP = 2,
    DA_SAVE_HEADERS = 32,
};

enum da_digest_tasks : int32_t {
    da_return_new_digest = 0,
    da_insert_new_digest = 1,
    da_compare_digest = 2,
    da_return_old_digest = 3,
    da_delete_old_digest = 4,
    da_compute_new_digest = 5,
};

constexpr int32_t DA_REPLY_LIMIT = 32;    // a negative MIME limit was exceeded
constexpr int32_t DA_REPLY_DEFAULT = 136; // process_part: copy the part as it is
constexpr int32_t DA_MESSAGE_NUMBER = 52; // entries of a part number
constexpr int32_t DA_CONVERT_LEVELS = 50; // deepest level numbered
constexpr int32_t DA_DISPLAY_HTML = 1;    // display_modes: text/html shown as text

using da_message_number = int32_t[DA_MESSAGE_NUMBER];

// Capture.
ORVE_API int32_t da_rtxt_all(da_context **context, bool read_into_chunks_, int32_t mode_convert_,
                             bool compute_statistics_, int32_t char_limit, int32_t rotate_,
                             int32_t digest_algorithm_, int8_t digest_encoding,
                             int32_t *line_count_, int32_t *max_line_length_,
                             int32_t *low_char_count_, int32_t *printable_char_count_,
                             int32_t *high_char_count_, int32_t *esc_char_count_,
                             da_chars_used *chars_used_, da_chunk **first_chunk_ptr,
                             da_chunk **last_chunk_ptr, vstring *digest_string,
                             vstring *encoding_filename, vstring *detect_charset, void *rcontext1,
                             da_read_line_routine read_line);
ORVE_API int32_t da_rbin_all(da_context **context, bool read_into_blobs, int32_t digest_algorithm,
                             int8_t digest_encoding, int32_t *byte_count, da_blob **first_blob_ptr,
                             da_blob **last_blob_ptr, vstring *digest_string,
                             vstring *encoding_filename, void *rcontext1,
                             da_read_line_routine read_line);
ORVE_API int32_t da_rdump_all(da_context **context, int32_t flags, bool read_into_chunks,
                              int32_t rotate, int32_t digest_algorithm, int8_t digest_encoding,
                              int32_t *byte_count, da_chunk **first_chunk_ptr,
                              da_chunk **last_chunk_ptr, vstring *digest_string,
                              vstring *encoding_filename, vstring *magic_ctype,
                              vstring *magic_csubtype, option **magic_cparameters, void *rcontext1,
                              da_read_line_routine read_line);

// Description.
using da_find_display_service_routine = void *;
using da_pump_routine = void *;

ORVE_API int32_t
da_gmessage(da_describe **first_describe_ptr_, da_describe **last_describe_ptr_,
            vstringl **first_digest_ptr_, bool read_into_chunks_, int32_t save_flags_,
            bool compute_statistics_, int32_t digest_operation_, int32_t line_length_,
            const he_header_options *header_options_, const vstring *bold_on_,
            const vstring *bold_off_, const vstring *underline_on_, const vstring *underline_off_,
            const vstring *reverse_on_, const vstring *reverse_off_, const vstring *charset_name_1_,
            const vstring *charset_name_2_, int32_t message_handling, int32_t multipart_handling,
            int32_t max_mime_levels, int32_t max_mime_parts, int32_t do_security, int32_t vostrel,
            int32_t rotate_, int32_t display_modes_, bool interpret_encoding,
            const he_header_read_options *header_read_options, void *rcontext1_,
            da_read_line_routine read_line_, he_line_buffer **initial_header,
            da_find_display_service_routine find_display_service, da_pump_routine pumpvstring);
ORVE_API int32_t da_header_to_chunk(he_line_buffer **header, int32_t line_length,
                                    const he_header_options *header_options, const vstring *bold_on,
                                    const vstring *bold_off, const vstring *underline_on,
                                    const vstring *underline_off, const vstring *reverse_on,
                                    const vstring *reverse_off, const vstring *charset_name_1,
                                    const vstring *charset_name_2, const vstring *digest,
                                    bool compare_digest, da_chunk **first_chunk_ptr,
                                    da_chunk **last_chunk_ptr);
ORVE_API int32_t da_redo_header_chunk(da_describe **first_describe_ptr,
                                      da_describe **last_describe_ptr, int32_t line_length,
                                      const he_header_options *header_options, bool compare_digest,
                                      const vstring *bold_on, const vstring *bold_off,
                                      const vstring *underline_on, const vstring *underline_off,
                                      const vstring *reverse_on, const vstring *reverse_off,
                                      const vstring *charset_name_1, const vstring *charset_name_2);
ORVE_API void da_dispose_describe_list(da_describe **describe_ptr);
ORVE_API void da_dispose_merge_list(da_merge **merge_list);

// Structure-preserving converter.
using da_do_marker_routine = int32_t (*)(void *mcontext, void *wcontext1,
                                         da_write_line_routine write_line);
using da_process_part_routine = int32_t (*)(
    da_context **context, he_line_buffer **part_headers, he_line_buffer **message_headers,
    he_line_buffer **top_headers, const bigvstring *csubject, const bigvstring *ca1_format,
    const bigvstring *ca1_function, const bigvstring *ca1_type, const vstring *cmessage_context,
    void *rcontext1, da_read_line_routine read_line, void *wcontext1,
    da_write_line_routine write_line, void *mcontext1, da_do_marker_routine do_marker,
    int32_t header_needed, const int32_t *message_number, vstring *reason, bool debug);

struct da_do_marker_context {
    bool marker;
    bool preblank; // set per sub-part: a digest part whose own header was empty
    vstring boundary_marker_raw;
    // The text before this boundary line ended at a delimiter that took its last line end:
    // that line end (already written) is the boundary line's own, so no empty line goes first.
    bool line_end_taken;
};

ORVE_API int32_t da_convert(int32_t max_mime_levels, int32_t max_mime_parts, int32_t do_security,
                            int32_t do_vostrel, const he_header_read_options *header_read_options,
                            void *rcontext1_, da_read_line_routine read_line_, void *wcontext1_,
                            da_write_line_routine write_line_,
                            da_process_part_routine process_part_, vstring *reason_, bool debug_);
ORVE_API int32_t da_boundary_do_marker(void *mcontext, void *wcontext1,
                                       da_write_line_routine write_line);
ORVE_API int32_t da_null_do_marker(void *mcontext, void *wcontext1,
                                   da_write_line_routine write_line);

struct da_weave_context {
    int32_t line_count;
    vstringl *line_list;
    bool line_wipe;
};

ORVE_API void da_weave_init(da_weave_context *context, vstringl *edit_list, bool wipe_list);
ORVE_API int32_t da_weave_convert(da_weave_context *context, bigvstring *line, void *wcontext1,
                                  da_read_line_routine get_line);

// Part copying, header display, receipt requests.
ORVE_API void da_copy_part(da_describe **dst, const da_describe *src_, int32_t init_dst_level,
                           int32_t init_dst_part);
ORVE_API int32_t da_enter_header(he_line_buffer **header, const vstring *this_url);
ORVE_API int32_t da_write_html_header(he_line_buffer **first, const he_header_options *options,
                                      void *dcontext1, he_line_writer da_write_line);
ORVE_API int32_t da_dnr_present(he_line_buffer **header, int32_t suppress);
ORVE_API int32_t da_rrr_present(he_line_buffer **header, int32_t suppress,
                                const vstring *envelope_from);

#endif
