/* parse.h - the reader of log lines: the time stamp of a message or connection record and the
 * node and process fields that follow it under the calling process's settings.
 *
 * log_parse_entry(entry_ptr, entry_length_, parse_data, reason_): 1 when parsed, -1 on error
 * with reason_ holding the error text (cut at 256) and parse_data possibly partly filled. Sets
 * the date and time of `timestamp` (the zone fields are untouched; second 61 and hundredths 100
 * stand for "not written"), `node` and `pid` ({-1, 0} when LOG_NODE or LOG_PROCESS is off);
 * every other field is left as the caller set it. Offsets are 0-based positions in the record.
 *
 * Fields: a backslash takes the next character whatever it is, double quotes group blanks
 * (quotes and backslashes belong to the field), an unquoted blank or tab ends the field and is
 * consumed; at most LOG_PARSE_FIELD_MAX characters. Nothing is allocated; no lock is taken.
 */
#ifndef ORVE_LOG_PARSE_H
#define ORVE_LOG_PARSE_H

#include <orve/orve_api.h>
#include <orve/orve_types.h>
#include <orve/os_time.h>

#include <cstdint>

constexpr int32_t LOG_PARSE_FIELD_MAX = 1024;
constexpr int32_t LOG_PARSE_MIN_LENGTH = 20;
constexpr int32_t LOG_PARSE_OK = 1;
constexpr int32_t LOG_PARSE_ERROR = -1;
// Values of a time stamp written without seconds or hundredths.
constexpr uint16_t LOG_PARSE_NO_SECOND = 61;
constexpr uint16_t LOG_PARSE_NO_HUNDREDTHS = 100;

struct log_parse_desc {
    int32_t offset;
    int32_t length;
};

struct log_parse_data {
    time_vector timestamp;
    log_parse_desc node;
    log_parse_desc pid;
    log_parse_desc source_channel;
    log_parse_desc destination_channel;
    char action;
    int32_t size;
    log_parse_desc efrom;
    log_parse_desc eoto;
    log_parse_desc eto;
    log_parse_desc filename;
    log_parse_desc message_id;
    log_parse_desc username;
    int32_t sensitivity;
    int32_t priority;
    log_parse_desc diagnostic;
};

ORVE_API int32_t log_parse_entry(const char *entry_ptr, int32_t entry_length_,
                                 log_parse_data *parse_data, vstring *reason_);

#endif
