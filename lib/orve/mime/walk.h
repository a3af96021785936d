/* walk.h - the MIME walk: one message read as a tree of parts, one part at a time.
 *
 * A walk: da_init (optionally with the caller's header store), optionally da_binary_input
 * (the source then delivers raw bytes that the walk splits into lines), the caller sets the
 * switches of the context, then da_down / da_rtxt / da_up in a nested pattern, then da_end.
 *   da_down       enters the next part below the current one: 9, 139 (no further part), 201
 *                 (the current part is a leaf), or a failure of the source or preamble writer.
 *   da_rtxt       the next line of the current part, LF appended: 9, 139 at its end (again
 *                 until da_up), 201 without an open part, or a failure of the source.
 *   da_up         leaves the current part (reading and dropping what is left of it): 9, 201.
 *   da_gheader    the header store of any open level.
 * The source is read_line(rcontext1, line): a reply value, 128 or more ends the input; in
 * mode 0 one line (a trailing LF is dropped), in raw mode up to 1024 bytes.
 *
 * Limits: a walk opens containers at DA_MAX_DEPTH levels at most, whatever max_levels says;
 * a deeper container is read as a leaf with bit 1 of max_exceeded (bit 0: max_parts). The
 * readers recurse once per open level and keep no line buffer on the stack per level, so a
 * full walk stays within a small thread stack. Raw lines over 1024 bytes go on as 1024-byte
 * pieces; only the first piece of a line can be a delimiter or a header line (the others are
 * body, and are dropped inside a header). A header keeps its first 1024 lines.
 *
 * Ownership: the context owns its levels, their header stores, pending lines, part lists and
 * captured chunks; da_end frees all of it. A store handed to da_init is freed like the others
 * (he_dispose_header, then free: it must come from malloc) unless the caller clears
 * dealloc_headers of the first level. Contexts belong to one thread.
 *
 * max_levels counts open levels: each descent takes one, each ascent gives it back, and a
 * descent that opens no level (139, 201, a failure) gives its own back.
 *
 * Legacy attachment formats: header analysis recognises them and sets the structure; the
 * descent of such a container (structures 2, 3, 30-33, 38-66) goes through
 * da_down_legacy_routine, which the legacy handlers (walk_legacy.cpp) register when the
 * library loads (without one, such a container reads as one leaf). The reader's end-of-child
 * rules for those structures are all here.
 */
#ifndef ORVE_MIME_WALK_H
#define ORVE_MIME_WALK_H

#include <orve/encdec.h>
#include <orve/orve_api.h>
#include <orve/orve_types.h>
#include <orve/os_time.h>

#include "encoding/mimefields.h"
#include "mime/chunks.h"
#include "os/options.h"
#include "syntax/header_read.h"
#include "syntax/header_store.h"

#include <cstdint>

constexpr int32_t DA_UNLIMITED = 2147483647;
constexpr int32_t DA_MAX_DEPTH = 100;       // deepest level that may be a container
constexpr int32_t DA_HEADER_LINES = 1024;   // header lines fed to the parser
constexpr int32_t DA_LINE = 1024;           // longest line (piece) the readers hand on
constexpr int32_t DA_REPLY_NO_LEVEL = 201;  // no level open, or a leaf asked to descend
constexpr int32_t DA_REPLY_NOT_READY = 136; // binary re-encoder: no output line yet
constexpr int32_t DA_TAR_SEPARATOR = 32;    // tar container: a member's part ends
constexpr int32_t DA_TAR_HEADER = 96;       // tar container: a member's header block
constexpr int32_t DA_TAR_END = 11;          // tar container: the archive ends
constexpr int32_t DA_PENDING_UPS = 1000;    // pending status word: status + 1000 * ups
constexpr int32_t DA_NO_COUNT = 2147483647; // RFC 1154 element without a line count

enum da_message_handling : int32_t {
    da_message_keep = 0,
    da_message_delete = 1,
    da_message_top = 2,
    da_message_bottom = 3,
    da_message_merge = 4,
};

enum da_multipart_handling : int32_t {
    da_multipart_keep = 0,
    da_multipart_flatten = 1,
};

enum da_part : int32_t {
    da_part_monolithic = 0,
    da_part_message = 1,
    da_part_mixed = 2,
    da_part_parallel = 3,
    da_part_alternative = 4,
    da_part_digest = 5,
    da_part_signed = 6,
    da_part_encrypted = 7,
    da_part_appledouble = 8,
    da_part_header_set = 9,
    da_part_unknown = 10,
    da_part_message_headers = 11,
    da_part_report = 12,
    da_part_tunnel = 13,
};

enum da_structure : int32_t {
    da_multipart_monolithic = 0,
    da_multipart_headerstart = 1,
    da_multipart_rfc1154_front = 2,
    da_multipart_rfc1154_middle = 3,
    da_multipart_mixed_front = 4,
    da_multipart_mixed_middle = 5,
    da_multipart_parallel_front = 6,
    da_multipart_parallel_middle = 7,
    da_multipart_alternative_front = 8,
    da_multipart_alternative_middle = 9,
    da_multipart_digest_front = 10,
    da_multipart_digest_middle = 11,
    da_multipart_undigest_front = 12,
    da_multipart_undigest_middle = 13,
    da_multipart_signed_front = 14,
    da_multipart_signed_middle = 15,
    da_multipart_encrypted_front = 16,
    da_multipart_encrypted_middle = 17,
    da_multipart_appledouble_front = 18,
    da_multipart_appledouble_middle = 19,
    da_multipart_related_front = 20,
    da_multipart_related_middle = 21,
    da_multipart_header_set_front = 22,
    da_multipart_header_set_middle = 23,
    da_multipart_report_front = 24,
    da_multipart_report_middle = 25,
    da_multipart_unknown_front = 26,
    da_multipart_unknown_middle = 27,
    da_multipart_rfc934_front = 28,
    da_multipart_rfc934_middle = 29,
    da_multipart_next_front = 30,
    da_multipart_next_middle = 31,
    da_multipart_novell_front = 32,
    da_multipart_novell_middle = 33,
    da_multipart_top_front = 34,
    da_multipart_top_middle = 35,
    da_multipart_bottom_front = 36,
    da_multipart_bottom_middle = 37,
    da_microsoft_mail_front = 38,
    da_microsoft_mail_middle1 = 39,
    da_microsoft_mail_middle2 = 40,
    da_microsoft_mail_end = 41,
    da_pathworks_mail_front = 42,
    da_pathworks_mail_middle1 = 43,
    da_pathworks_mail_middle2 = 44,
    da_pathworks_mail_end = 45,
    da_quickmail_mail_front = 46,
    da_quickmail_mail_middle1 = 47,
    da_quickmail_mail_middle2 = 48,
    da_quickmail_mail_middle3 = 49,
    da_quickmail_mail_end = 50,
    da_quicksing_mail_front = 51,
    da_quicksing_mail_middle1 = 52,
    da_quicksing_mail_middle2 = 53,
    da_quicksing_mail_middle3 = 54,
    da_quicksing_mail_end = 55,
    da_quickmacb_mail_front = 56,
    da_quickmacb_mail_middle1 = 57,
    da_quickmacb_mail_middle2 = 58,
    da_quickmacb_mail_middle3 = 59,
    da_quickmacb_mail_end = 60,
    da_multipart_yav_front = 61,
    da_multipart_yav_middle1 = 62,
    da_multipart_yav_middle2 = 63,
    da_multipart_yav_middle3 = 64,
    da_multipart_attmail_front = 65,
    da_multipart_attmail_middle = 66,
    da_multipart_message = 67,
    da_multipart_message_headers = 68,
    da_multipart_tunnel = 69,
    da_multipart_skip = 70,
    da_multipart_top_end = 71,
    da_multipart_bottom_end = 72,
    da_multipart_tunnel_skip = 73,
};

// Legacy part lists (built by header analysis, taken one entry per part by the descent).
struct da_rfc1154_part {
    da_rfc1154_part *next;
    int32_t part_line_count;
    int32_t part_char_count;
    vstring keyword;
    vstring options;
    vstring filename;
    time_vector creation_date;
};

struct da_microsoft_mail_part {
    da_microsoft_mail_part *next;
    vstring filename;
    time_vector creation_date;
};

struct da_dmw_part {
    da_dmw_part *next;
    bigvstring description;
    vstring filename;
};

enum : uint8_t {
    da_part_list_none = 0,
    da_part_list_rfc1154 = 1,
    da_part_list_microsoft_mail = 2,
    da_part_list_dmw = 3,
};

struct da_any_part_ptr {
    uint8_t ptype;
    union {
        void *any;
        da_rfc1154_part *rfc1154;
        da_microsoft_mail_part *microsoft_mail;
        da_dmw_part *dmw;
    } u;
};

struct da_pending_headers {
    da_pending_headers *next;
    da_pending_headers *prev;
    he_line_buffer **headers;
};

struct da_level {
    da_level *prev;
    da_level *next;
    he_line_buffer **headers;
    bigvstringl *pending_blank_line;
    bigvstringl *pending;
    int32_t ups_saved;
    int32_t count;
    int32_t size;
    da_any_part_ptr partlist;
    vstring boundary1;
    vstring boundary2;
    vstring ctype;
    vstring csubtype;
    vstring cdisposition;
    option *cparameters;
    option *cdparameters;
    encdec_type encdec_data_decode;
    encdec_type encdec_data_encode;
    da_structure structure;
    content_encodings encoding;
    bool message;
    bool initial;
    bool pending_blank;
    bool extra_up;
    bool dealloc_headers;
    bool labelled;
    da_chunk *storage_first;
    da_chunk *storage_last;
    // Walk-private state (not part of the record the callers read):
    bigvstring *scratch;  // raw line of a decoded container, on the heap (not the stack)
    bigvstring *carry;    // mode 2: a block tail that may start a split delimiter
    bool decode_cont;     // the decoder's last piece had no line end
    bool empty_header;    // digest and RFC 934 parts: an empty line came before the header,
                          // which is then that of the message the part holds (the part's
                          // own header was empty, its type the default message/rfc822)
    int64_t tar_size;     // tar: member bytes not yet passed on (64 bits)
    int64_t tar_count;    // tar: bytes left in the current region
};

struct da_context {
    da_level *level_top;
    da_level *level_bottom;
    bigvstringl *unpack_buffers;
    da_pending_headers *pending_headers_first;
    da_pending_headers *pending_headers_last;
    int32_t debug;
    int32_t ups_needed;
    int32_t read_count;
    int32_t do_security;
    int32_t binary_input;
    int32_t vostrel;
    int32_t max_levels;
    int32_t max_parts;
    int32_t max_exceeded;
    int32_t header_strictness;
    da_message_handling message_handling;
    da_multipart_handling multipart_handling;
    vstring multipart_subtype;
    option *multipart_parameters;
    bool remove;
    bool eof_source;
    bool level_last;
    bool do_double;
    bool lf_enough;
    bool cr_enough;
    bool interpret_encoding;
    bool do_message_headers;
    bool blank_removed;
    content_control control;
    const he_header_read_options *header_read_options;
    // Walk-private state:
    int32_t depth;         // levels open
    bool cont;             // the line just obtained continues a longer line (not a line start)
    bool unpack_cont;      // raw splitter: the next piece continues a cut line
    // The part that just ended (da_rtxt gave 139) ended at a MIME delimiter that took the line
    // end of the part's last line (RFC 2046: the line end before a delimiter is the
    // delimiter's). da_rtxt still hands that last line with an LF, so a reader that keeps
    // line ends as data drops the last one. False where an empty line before the delimiter
    // was removed (blank_removed: the last LF handed is data), at the end of a legacy part,
    // and at the source's end unless that comes inside a MIME multipart (whose missing
    // closing delimiter takes the line end, as readers take it).
    bool delimiter_line_end;
    int32_t unpack_term;   // raw splitter: the line end removed from the line it gave last
};

using da_write_line_routine = int32_t (*)(void *wcontext1, bigvstring *line);

// Walk context and levels.
ORVE_API int32_t da_init(da_context **context, he_line_buffer **header_ptr, bool remove_headers,
                         int32_t debug_level);
ORVE_API void da_binary_input(da_context **context);
ORVE_API void da_new_level(da_context **context, bool is_message, bool allocate_headers);
ORVE_API void da_dispose_level(da_context **context);
ORVE_API void da_dispose_part(da_context **context, da_level *level_current, bool all);
ORVE_API void da_dispose_rfc1154_part(da_rfc1154_part **list, bool all);
ORVE_API void da_dispose_microsoft_mail_part(da_microsoft_mail_part **list, bool all);
ORVE_API void da_dispose_dmw_part(da_dmw_part **list, bool all);
ORVE_API int32_t da_end(da_context **context);

// Part text reader.
ORVE_API int32_t da_rtxt(da_context **context, bigvstring *line, void *rcontext1,
                         da_read_line_routine read_line);
ORVE_API int32_t da_rtxt_internal(da_context **context, bigvstring *line, void *rcontext1,
                                  da_read_line_routine read_line);

// Descent and ascent.
ORVE_API int32_t da_down(da_context **context, void *rcontext1, da_read_line_routine read_line,
                         da_part *structured);
ORVE_API int32_t da_down_preamble(da_context **context, void *rcontext1,
                                  da_read_line_routine read_line, void *wcontext1,
                                  da_write_line_routine write_line, da_part *structured);
ORVE_API int32_t da_up(da_context **context, void *rcontext1, da_read_line_routine read_line);
ORVE_API int32_t da_gheader(da_context **context, int32_t offset, he_line_buffer ***header_ptr,
                            bool *is_message);
ORVE_API int32_t da_down_write_line_dummy(void *icontext, bigvstring *line);
ORVE_API int32_t da_down_line_to_pending(void *pcontext1, const bigvstring *line);

// Legacy part lists and attachment dates.
ORVE_API bool build_rfc1154_partlist(da_context *context, da_level *level);
ORVE_API bool build_microsoft_mail_partlist(da_context *context, da_level *level, bool pmail);
ORVE_API void build_dmw_partlist(da_context *context, da_level *level);
ORVE_API bool ff_encode_datetime(time_vector *time_structure, vstring *date_string,
                                 vstring *time_string, bool att);
ORVE_API bool ff_decode_datetime(const vstring *date_string_, const vstring *time_string_,
                                 time_vector *time_structure, bool att);
ORVE_API void ff_do_year_encode(vstring *s, int32_t year);
ORVE_API void ff_do_month_encode(vstring *s, int32_t month);
ORVE_API void ff_do_day_encode(vstring *s, int32_t day);
// Read a number at 0-based *pos (moved past it and its terminator); 0 on success, 1 on failure.
ORVE_API int32_t ff_do_year_decode(const vstring *s, int32_t *pos, int32_t *year);
ORVE_API int32_t ff_do_month_decode(const vstring *s, int32_t *pos, int32_t *month);
ORVE_API int32_t ff_do_day_decode(const vstring *s, int32_t *pos, int32_t *day);

// The descent of a legacy container (structures 2, 3, 30-33, 38-66). It returns 9 with a new
// bottom level pushed, 139 when the container has no further part, or a failure; `handled`
// false means no handler knows the structure. The default reads such a container as a leaf.
struct da_descent;
using da_down_legacy_routine = int32_t (*)(da_descent *step, bool *handled);
ORVE_API void da_set_down_legacy(da_down_legacy_routine routine);
ORVE_API bool da_down_legacy_registered();

#endif
