/* conversion.h - conversion entries: the conversion files, matching a message part, new labels.
 *
 * mm_conversion_type is one entry as stored in the compiled image (296 bytes, 32-bit fields):
 * string fields hold pool handles (-1 keyword absent, 0 given empty), lists a first handle and
 * a count of strings lying one after another in the pool, integers their value or default.
 *
 * mm_read_conversion_file reads ORVE_CONVERSION_FILE (pool 0, includes in readconfig mode and
 * reported) or ORVE_PERSONAL_CONVERSION_FILE (pool 4; not read in channel programs; missing,
 * unreadable or failing includes are silent) into a table of at most MM_CONVERSION_MAX
 * entries. True when read or missing; false with mm_global_reply set (170 open failures,
 * 201 "no room ..." with the line and file).
 *
 * mm_find_conversion: the first entry (personal table first with actions bit 8) that matches
 * a part: n, n + MM_PERSONAL_ENTRY_BASE for personal entries, negated when the entry deletes
 * the part, 0 for none. mm_find_display_service: 1 routine, 2 command in service_output, else
 * 0. mm_apply_conversion writes the part's new labels from an entry number.
 * mm_pumpvstring expands a conversion template (see convtemplate.cpp).
 *
 * A label whose length word is negative is not available; patterns tested against it match
 * it as empty text.
 */
#ifndef ORVE_REWRITE_CONVERSION_H
#define ORVE_REWRITE_CONVERSION_H

#include <orve/orve_api.h>
#include <orve/orve_types.h>

#include <cstddef>
#include <cstdint>

#include "mime/pump_sources.h"
#include "os/options.h"

struct mm_conversion_multiples {
    int32_t first;
    int32_t count;
};

struct mm_conversion_type {
    mm_conversion_multiples in_parameter_name;
    mm_conversion_multiples in_parameter_value;
    mm_conversion_multiples in_parameter_default;
    mm_conversion_multiples in_dparameter_name;
    mm_conversion_multiples in_dparameter_value;
    mm_conversion_multiples in_dparameter_default;
    mm_conversion_multiples out_parameter_name;
    mm_conversion_multiples out_parameter_value;
    mm_conversion_multiples out_dparameter_name;
    mm_conversion_multiples out_dparameter_value;
    mm_conversion_multiples parameter_symbol;
    mm_conversion_multiples dparameter_symbol;
    mm_conversion_multiples mm_dummy12;
    mm_conversion_multiples mm_dummy19;
    mm_conversion_multiples parameter_copy;
    mm_conversion_multiples dparameter_copy;
    int32_t in_type;
    int32_t in_subtype;
    int32_t in_channel;
    int32_t out_type;
    int32_t out_subtype;
    int32_t out_channel;
    int32_t out_separator;
    int32_t out_a1_type;
    int32_t out_a1_format;
    int32_t out_a1_function;
    int32_t out_disposition;
    int32_t out_description;
    int32_t command;
    int32_t call;
    int32_t relabel;
    int32_t delete_part;
    int32_t fdl_override;
    int32_t in_a1_function;
    int32_t fdl_string;
    int32_t in_subject;
    int32_t in_description;
    int32_t in_disposition;
    int32_t in_a1_type;
    int32_t in_a1_format;
    int32_t original_header_file;
    int32_t override_header_file;
    int32_t override_option_file;
    int32_t service;
    int32_t service_call;
    int32_t service_command;
    int32_t message_header_file;
    int32_t attachment_number;
    int32_t out_mode;
    int32_t out_encoding;
    int32_t in_language;
    int32_t out_language;
    int32_t part_number;
    int32_t tag;
    int32_t in_message_context;
    int32_t out_message_context;
    int32_t mm_dummy21;
    int32_t mm_dummy28;
};

static_assert(sizeof(mm_conversion_type) == 296, "conversion entry layout");
static_assert(offsetof(mm_conversion_type, parameter_copy) == 112 &&
                  offsetof(mm_conversion_type, in_type) == 128 &&
                  offsetof(mm_conversion_type, relabel) == 184 &&
                  offsetof(mm_conversion_type, in_a1_function) == 196 &&
                  offsetof(mm_conversion_type, service) == 236 &&
                  offsetof(mm_conversion_type, out_mode) == 256 &&
                  offsetof(mm_conversion_type, tag) == 276 &&
                  offsetof(mm_conversion_type, mm_dummy28) == 292,
              "conversion entry offsets");

constexpr int32_t MM_CONVERSION_MAX = 2000;              // entries per table
constexpr int32_t MM_PERSONAL_ENTRY_BASE = 10000000;     // added to personal entry numbers
constexpr int32_t MM_CONVERSION_POOL = 0;
constexpr int32_t MM_PERSONAL_CONVERSION_POOL = 4;

// Bits of the actions of mm_find_conversion.
constexpr int32_t MM_CONV_NEEDS_ACTION = 1;
constexpr int32_t MM_CONV_RELABEL = 2;
constexpr int32_t MM_CONV_SERVICE = 4;
constexpr int32_t MM_CONV_PERSONAL = 8;
constexpr int32_t MM_CONV_NO_OUT_CHANNEL = 16;

// Sources of mm_pumpvstring: MM_PUMP_* (mime/pump_sources.h).

ORVE_API bool mm_read_conversion_file(bool personal, mm_conversion_type **conversion,
                                      int32_t *conversion_size, int32_t *conversion_use);

ORVE_API int32_t mm_find_conversion(
    const vstring *outfile_type, const vstring *outfile_subtype, const vstring *outfile_disposition,
    option **outfile_parameters, option **outfile_dparameters, const bigvstring *outfile_subject,
    const bigvstring *outfile_description, const bigvstring *outfile_language,
    const bigvstring *outfile_a1_format, const bigvstring *outfile_a1_function,
    const bigvstring *outfile_a1_type, const vstring *outfile_message_context,
    const char *src_channel, const char *dst_channel, const int32_t *message_number,
    const vstring *service_option, const vstring *conversion_tag, int32_t actions, int32_t debug);

ORVE_API int32_t mm_find_display_service(
    const vstring *outfile_type, const vstring *outfile_subtype, const vstring *outfile_disposition,
    option **outfile_parameters, option **outfile_dparameters, const bigvstring *outfile_subject,
    const bigvstring *outfile_description, const bigvstring *outfile_language,
    const bigvstring *outfile_a1_format, const bigvstring *outfile_a1_function,
    const bigvstring *outfile_a1_type, const vstring *outfile_message_context,
    const int32_t *message_number, const vstring *service_option, vstring *service_output,
    const vstring *conversion_tag);

ORVE_API void mm_apply_conversion(
    int32_t table_scan, const vstring *outfile_type, const vstring *outfile_subtype,
    const vstring *outfile_disposition, option **outfile_parameters, option **outfile_dparameters,
    vstring *infile_type, vstring *infile_subtype, vstring *infile_disposition,
    option **infile_parameters, option **infile_dparameters, bigvstring *infile_description,
    bigvstring *infile_language, bigvstring *infile_a1_type, bigvstring *infile_a1_format,
    bigvstring *infile_a1_function, vstring *infile_message_context,
    const bigvstring *outfile_subject, const bigvstring *outfile_description,
    const bigvstring *outfile_language, const bigvstring *outfile_a1_format,
    const bigvstring *outfile_a1_function, const bigvstring *outfile_a1_type,
    const vstring *outfile_message_context, const vstring *service_option,
    const vstring *conversion_tag, int32_t debug);

ORVE_API bool mm_pumpvstring(vstring *outstring, const vstring *instring, option **options,
                             option **doptions, char symbolchar, int32_t flags,
                             const vstring *outfile_subject, const vstring *outfile_description,
                             const vstring *outfile_language, const vstring *outfile_a1_format,
                             const vstring *outfile_a1_function, const vstring *outfile_a1_type,
                             const vstring *outfile_message_context,
                             const vstring *outfile_disposition, const vstring *service_option,
                             const vstring *conversion_tag);

#endif
