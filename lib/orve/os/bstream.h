/* bstream.h - byte-stream file channels: numbered channels on local files, for raw bytes,
 * text lines and records, and for walking the files that match a wildcard.
 *
 * Channels are numbered 1..16 and kept by the caller. Arguments by reference (int*) may
 * allocate a channel (a value of 0 or less asks for a new one; its number is stored back) or
 * release it (set to 0); data operations take the number by value and expect a channel open in
 * the matching state. Reads fill the buffer 1024 bytes at a time; writes flush as soon as the
 * buffer holds 512 bytes. Text lines are written with the channel's terminator and read with
 * LF, CR LF or a lone CR as terminator; text lines keep at most 256 (bs_rtxt) or 1024
 * (bs_bigrtxt) characters, the rest of a longer line is dropped.
 *
 * Failures. Fatal (a time-stamped message on the diagnostic stream, then the library's fatal
 * error, orve::fatal_error, which a C++ caller catches in its outermost handler): opening a
 * channel that is in use, closing one that is not open as expected, no free channel for
 * writing, ACCESS_METHOD above 4, failures to open for writing, write, close, delete, and a
 * read failure after data was read. Non-fatal (false, text in bs_error, fetched with
 * bs_caterrormessage): no free channel for reading or walking, "Byte stream channels
 * exhausted"; a failed open for reading, "OS_OPEN_FILE_READ failed - " and the system text.
 *
 * Names are resolved through the tailor file (trailing blanks and tabs ignored) for reading
 * and writing; bs_delete uses the name as given, bs_rename resolves both. A file opened for
 * writing without append is rewritten from its start and truncated, so no old bytes remain
 * behind the new content.
 *
 * Access methods 1..4 (option ACCESS_METHOD) carry out no file operation: opening for reading,
 * deleting and renaming report false, writing and closing only change the channel state,
 * reads find no data and writes are discarded.
 *
 * Concurrency: channel allocation and set-up under bs_channel_mutex; a channel is used by one
 * thread at a time; bs_error and bs_debug are process-wide.
 */
#ifndef ORVE_OS_BSTREAM_H
#define ORVE_OS_BSTREAM_H

#include <orve/orve_api.h>
#include <orve/orve_types.h>

#include "os/options.h"
#include "os/queuedir.h"

#include <cstdint>

enum bs_channel_states : int32_t {
    bs_state_unused = 0,
    bs_state_wildcard = 1,
    bs_state_reading = 2,
    bs_state_writing = 3
};

enum bs_term_types : int32_t { bs_term_none = 0, bs_term_CRLF = 1, bs_term_CR = 2, bs_term_LF = 3 };

constexpr int BS_CHANNELS = 16;
constexpr int BS_BUFFER_MAX = 65535;
constexpr int BS_READ_CHUNK = 1024;
constexpr int BS_WRITE_FLUSH = 512;
constexpr int BS_RBIN_MAX = 1024;
constexpr int32_t BS_ACCESS_METHOD_MAX = 4;
constexpr int32_t BS_SLEEP_TIME_DEFAULT = 2;
constexpr int32_t BS_REPEAT_COUNT_DEFAULT = 2;

struct bs_data_buffer {
    int32_t length;
    char body[BS_BUFFER_MAX];
};

struct _REC_bs_channel_storage {
    bs_channel_states state;
    bs_data_buffer data_buffer;
    int32_t data_position;
    int32_t data_count;
    vstring file_name;
    bs_term_types file_terms;
    vstring push_line; // length -1 when none
    union {
        int file_desp;
        os_findfile_context *file_contexts;
    } u;
};

ORVE_API extern _REC_bs_channel_storage bs_channel_storage[BS_CHANNELS];
ORVE_API extern bool bs_debug;
ORVE_API extern vstring bs_error;

// Set-up and errors.
ORVE_API void bs_access(option *options, bool debug);
ORVE_API void bs_deaccess();
ORVE_API int bs_new_channel(bs_channel_states new_state);
ORVE_API void bs_caterrormessage(vstring *st);
ORVE_API void bs_display(int channel, vstring *ctype, vstring *csubtype, option **cparameters);

// Files.
ORVE_API bool bs_open_read(int *channel, vstring *read_file_name, bs_term_types read_file_terms,
                           bool lock);
ORVE_API void bs_close_read(int *channel, bool deleteit);
ORVE_API bool bs_open_write(int *channel, vstring *write_file_name, bs_term_types write_file_terms,
                            bool append, option *cparameters);
ORVE_API void bs_close_write(int *channel);
ORVE_API bool bs_wild(int *channel, vstring *wild_file_name, vstring *wild_file_pattern,
                      bool extension_allowed);
ORVE_API bool bs_delete(int *channel, vstring *delete_file_name);
ORVE_API bool bs_rename(int *channel, vstring *old_file_name, vstring *new_file_name);

// Data.
ORVE_API bool bs_read(int channel);
ORVE_API void bs_write(int channel);
ORVE_API bool bs_rbin(int channel, bigvstring *line, int size);
ORVE_API void bs_wbin(int channel, vstring *line);
ORVE_API void bs_bigwbin(int channel, bigvstring *line);
ORVE_API bool bs_rtxt(int channel, vstring *line);
ORVE_API bool bs_bigrtxt(int channel, bigvstring *line);
ORVE_API void bs_push(int channel, vstring *line);
ORVE_API bool bs_rrec(int channel, int l1, int u1, char *line, int *length);
ORVE_API void bs_wtxt(int channel, vstring *line);
ORVE_API void bs_bigwtxt(int channel, bigvstring *line);

// Fatal exits.
[[noreturn]] ORVE_API void bs_abort_program(const char *message, int len);
[[noreturn]] ORVE_API void bs_abort_program_string(const char *message);
[[noreturn]] ORVE_API void bs_abort_program_code(const char *message, int stat_);

#endif
