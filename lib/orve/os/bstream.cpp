/* bstream.cpp - byte-stream file channels over the byte-stream file calls of bsfile.h.
 *
 * Functions: set-up (bs_access, bs_deaccess, bs_new_channel), errors (bs_caterrormessage,
 * bs_abort_program*), files (bs_open_read, bs_close_read, bs_open_write, bs_close_write,
 * bs_wild, bs_delete, bs_rename), data (bs_read, bs_write, bs_rbin, bs_wbin, bs_bigwbin,
 * bs_rtxt, bs_bigrtxt, bs_push, bs_rrec, bs_wtxt, bs_bigwtxt) and bs_display.
 *
 * The channel table is static (16 records with a 65535-byte buffer each). Line readers share
 * one byte reader (next_byte) that refills through bs_read; writers share one byte appender
 * that flushes at 512 bytes. Fatal exits unwind with orve::fatal_error; the mutex guard
 * releases bs_channel_mutex on the way.
 */
#include "os/bstream.h"

#include "core/fatal.h"
#include "core/vstring.h"
#include "core/wild.h"
#include "os/bsfile.h"
#include "os/os_mutexes.h"
#include "os/osfile.h"
#include "os/osmsg.h"
#include "os/ostime.h"
#include "os/tailor.h"
#include "os/trace.h"

#include <cerrno>
#include <cstdarg>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <unistd.h>

// Channel numbers start at 1, so element i holds channel i + 1, and 0 in a caller's variable means
// no channel.
_REC_bs_channel_storage bs_channel_storage[BS_CHANNELS];
bool bs_debug = false;
// Text of the last failure reported by return value instead of a fatal exit. All channels share
// it, so read it with bs_caterrormessage before another open fails or bs_access clears it.
vstring bs_error;

namespace {

OS_MUTEX bs_channel_mutex;
// Stays set across bs_deaccess, so a second bs_access reuses the mutex instead of creating it
// again.
std::once_flag bs_mutex_once;

// The channel mutex, created once before its first use (threads may race to the first call).
OS_MUTEX *channel_mutex() {
    std::call_once(bs_mutex_once, [] { os_create_mutex(&bs_channel_mutex); });
    return &bs_channel_mutex;
}

bool bs_initialized = false;
// At 0 the channels work on real files. With any other accepted value no file is touched:
// bs_open_read and bs_read return false, and written bytes are counted and dropped.
int32_t bs_access_method = 0;
int32_t bs_sleep_time = BS_SLEEP_TIME_DEFAULT;
int32_t bs_repeat_count = BS_REPEAT_COUNT_DEFAULT;

// The quote character of bs_wild's patterns, packed for match_wild (no offset or length).
constexpr int32_t wild_quote_dollar = '$';
constexpr char no_channels_text[] = "Byte stream channels exhausted";

// Maps a 1-based channel to its record. The range check comes first, so a channel variable already
// reset to 0 by a close ends in the fatal exit and not in element -1.
_REC_bs_channel_storage &rec(int channel) {
    if (channel < 1 || channel > BS_CHANNELS)
        bs_abort_program_string("Invalid byte stream channel");
    return bs_channel_storage[channel - 1];
}

void trace(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
void trace(const char *fmt, ...) {
    // Tested before the arguments are formatted, so trace calls cost little while bs_debug is off.
    if (!bs_debug) return;
    va_list ap;
    va_start(ap, fmt);
    debug_vwrite_line(fmt, ap);
    va_end(ap);
}

// Chooses the channel of an open or walk. False (with bs_error) when none is free and
// `fatal_when_full` is off.
bool choose_channel(int *channel, bs_channel_states state, const char *in_use_text,
                    bool fatal_when_full) {
    // A positive number names the caller's own choice of channel. An open needs it unused, while a
    // walk needs it already in the wildcard state, because bs_wild is called again with the same
    // number to continue.
    if (*channel > 0) {
        _REC_bs_channel_storage &r = rec(*channel);
        const bs_channel_states allowed =
            state == bs_state_wildcard ? bs_state_wildcard : bs_state_unused;
        if (r.state != allowed) bs_abort_program_string(in_use_text);
        r.state = state;
        return true;
    }
    int c = bs_new_channel(state);
    if (c == 0) {
        if (fatal_when_full) bs_abort_program_string(no_channels_text);
        initstrings(&bs_error, no_channels_text);
        return false;
    }
    *channel = c;
    return true;
}

// Zeroing the caller's variable makes its next open pick a new channel. The record is looked up
// first, since the number is gone afterwards.
void free_channel(int *channel) {
    rec(*channel).state = bs_state_unused;
    *channel = 0;
}

// The name resolved through the tailor file, trailing blanks and tabs ignored.
void resolve_name(const vstring *name, vstring *out) {
    // Works on a copy, so the caller's name keeps its blanks. For "a.txt" followed by two blanks
    // the length goes from 7 to 5.
    vstring trimmed = *name;
    int n = orve::cs_len(&trimmed);
    while (n > 0 && (trimmed.body[n - 1] == ' ' || trimmed.body[n - 1] == '\t')) --n;
    trimmed.length = n;
    os_get_tailor(&trimmed, out);
}

// The next byte of a reading channel, or -1 at the end of the data.
int next_byte(int channel, _REC_bs_channel_storage &r) {
    // bs_read sets the position back to 0 and returns true only with at least one byte in the
    // buffer, so the access below is valid after a refill.
    if (r.data_position >= r.data_buffer.length && !bs_read(channel)) return -1;
    // The unsigned cast keeps byte 0xFF at 255. As a signed char it could become -1 and look like
    // the end of the data.
    return static_cast<unsigned char>(r.data_buffer.body[r.data_position++]);
}

// Reads one line by the terminator rules; `put` stores each byte. True as bs_rtxt.
template <class Put> bool read_line(int channel, Put put) {
    _REC_bs_channel_storage &r = rec(channel);
    bool any = false;
    for (;;) {
        int c = next_byte(channel, r);
        if (c < 0) return any;
        if (c == '\n') return true;
        if (c == '\r') {
            int d = next_byte(channel, r);
            // Stepping back is valid even if the look-ahead refilled the buffer: the position is
            // then 1 and returns to 0. At the end of the data there is no byte to give back.
            if (d >= 0 && d != '\n') --r.data_position; // left for the next read
            return true;
        }
        put(static_cast<char>(c));
        any = true;
    }
}

void append_byte(int channel, _REC_bs_channel_storage &r, char c) {
    // There is room for the byte because the buffer is emptied whenever it reaches BS_WRITE_FLUSH,
    // so it is shorter than that on entry. With a limit of 512, a run of 1200 bytes into an empty
    // buffer causes two writes and leaves 176 bytes for later.
    r.data_buffer.body[r.data_buffer.length++] = c;
    if (r.data_buffer.length >= BS_WRITE_FLUSH) bs_write(channel);
}

void append_bytes(int channel, const char *p, int n) {
    _REC_bs_channel_storage &r = rec(channel);
    for (int i = 0; i < n; ++i) append_byte(channel, r, p[i]);
}

void append_terminator(int channel) {
    _REC_bs_channel_storage &r = rec(channel);
    // CR LF passes both tests, so the order of these two lines puts CR before LF. A terminator
    // type that matches neither test adds nothing.
    if (r.file_terms == bs_term_CRLF || r.file_terms == bs_term_CR) append_byte(channel, r, '\r');
    if (r.file_terms == bs_term_CRLF || r.file_terms == bs_term_LF) append_byte(channel, r, '\n');
}

// Drops a final LF from the caller's line, then writes it and the channel's terminator.
template <int C> void write_text(int channel, orve_counted_string<C> *line) {
    int n = orve::cs_len(line);
    // One LF at most is removed, so text already ending in LF does not get two line ends. The
    // shorter length stays in the caller's string: "abc" plus LF comes back with length 3.
    if (n > 0 && line->body[n - 1] == '\n') line->length = --n;
    append_bytes(channel, line->body, n);
    append_terminator(channel);
}

void start_file(_REC_bs_channel_storage &r, bs_term_types terms) {
    r.data_count = 0;
    // -1 means no line is pushed back. 0 would be a pushed empty line, which the next bs_rtxt
    // would return.
    r.push_line.length = -1;
    r.file_terms = terms;
    r.data_buffer.length = 0;
    r.data_position = 0;
}

[[noreturn]] void abort_with(const char *text) {
    orve::raise_fatal(EXIT_FAILURE, text);
}

} // namespace

// ---- Fatal exits -----------------------------------------------------------------------------

void bs_abort_program(const char *message, int len) {
    // The length is made 0 for a null message or a negative length. A negative precision counts as
    // none in printf, which would then read on to a NUL that the message need not have.
    if (message == nullptr) len = 0;
    if (len < 0) len = 0;
    FILE *out = os_output_file();
    if (out != nullptr) {
        fputc('\n', out);
        os_write_datetime(out, false);
        fprintf(out, "%.*s.\n\n", len, message != nullptr ? message : "");
    }
    char text[256];
    // The raised text is cut at 255 characters, while the output file above gets the full message.
    std::snprintf(text, sizeof text, "%.*s", len, message != nullptr ? message : "");
    abort_with(text);
}

// Does not return: the message goes to the output file, if there is one, and is then raised as the
// fatal error. Callers rely on this and do not guard the code after the call.
void bs_abort_program_string(const char *message) {
    if (message == nullptr) message = "";
    FILE *out = os_output_file();
    if (out != nullptr) {
        fputc('\n', out);
        os_write_datetime(out, false);
        fprintf(out, "%s.\n\n", message);
    }
    abort_with(message);
}

void bs_abort_program_code(const char *message, int stat_) {
    if (message == nullptr) message = "";
    vstring why;
    // caterrormessage adds to the string, so it has to start empty.
    why.length = 0;
    caterrormessage(&why, stat_, false);
    FILE *out = os_output_file();
    if (out != nullptr) {
        fputc('\n', out);
        os_write_datetime(out, false);
        fprintf(out, "%s (%d) -- %.*s.\n", message, stat_, why.length, why.body);
    }
    char text[256];
    // The raised text carries the status number only. The explanation of the status goes to the
    // output file alone.
    std::snprintf(text, sizeof text, "%s (%d)", message, stat_);
    abort_with(text);
}

// ---- Set-up ------------------------------------------------------------------------------------

void bs_access(option *options, bool debug) {
    bs_error.length = 0;
    bs_debug = debug;
    if (bs_initialized) return;
    orve::mutex_guard guard(channel_mutex());
    // Tested again under the mutex, because another thread may have finished the set-up while this
    // one waited.
    if (bs_initialized) return;
    for (auto &r : bs_channel_storage) r.state = bs_state_unused;
    option *list = options;
    int32_t v = 0;
    vstring name;
    bs_access_method = 0;
    initstrings(&name, "ACCESS_METHOD");
    if (list != nullptr && get_option_int(&list, &name, &v)) bs_access_method = v;
    if (bs_access_method < 0 || bs_access_method > BS_ACCESS_METHOD_MAX) {
        // Put back to 0 before the fatal exit, so the rejected value does not stay in force if the
        // error is caught.
        bs_access_method = 0;
        bs_abort_program_string("Invalid ACCESS_METHOD specified");
    }
    bs_sleep_time = BS_SLEEP_TIME_DEFAULT;
    initstrings(&name, "SLEEP_TIME");
    if (list != nullptr && get_option_int(&list, &name, &v)) bs_sleep_time = v;
    bs_repeat_count = BS_REPEAT_COUNT_DEFAULT;
    initstrings(&name, "REPEAT_COUNT");
    if (list != nullptr && get_option_int(&list, &name, &v)) bs_repeat_count = v;
    // Set last, so a set-up stopped by a bad ACCESS_METHOD is done afresh by the next call.
    bs_initialized = true;
}

// Only clears the flag. The next bs_access marks every record unused without closing its file, so
// close open channels first.
void bs_deaccess() {
    bs_initialized = false;
}

int bs_new_channel(bs_channel_states new_state) {
    // Finding and claiming a record happen under one hold of the mutex, so two threads cannot get
    // the same channel. The lowest free number is taken, and 0 means all are in use.
    orve::mutex_guard guard(channel_mutex());
    for (int i = 0; i < BS_CHANNELS; ++i)
        if (bs_channel_storage[i].state == bs_state_unused) {
            bs_channel_storage[i].state = new_state;
            return i + 1;
        }
    return 0;
}

void bs_caterrormessage(vstring *st) {
    catvstring(st, &bs_error);
}

void bs_display(int channel, vstring *ctype, vstring *csubtype, option **cparameters) {
    (void)channel;
    initstrings(ctype, "APPLICATION");
    initstrings(csubtype, "OCTET-STREAM");
    if (cparameters != nullptr) *cparameters = nullptr;
}

// ---- Files -------------------------------------------------------------------------------------

bool bs_open_read(int *channel, vstring *read_file_name, bs_term_types read_file_terms, bool lock) {
    if (!choose_channel(channel, bs_state_reading, "Attempt to read file on open channel", false))
        return false;
    _REC_bs_channel_storage &r = rec(*channel);
    start_file(r, read_file_terms);
    trace("Opening file \"%.*s\" for reading on channel %d\n", read_file_name->length,
          read_file_name->body, *channel);
    if (bs_access_method != 0) {
        free_channel(channel);
        return false;
    }
    resolve_name(read_file_name, &r.file_name);
    int fd = -1, err = 0, alq = 0, st = 0;
    // A repeat count of 0 or less still gives one attempt.
    const int attempts = bs_repeat_count > 0 ? bs_repeat_count : 1;
    for (int attempt = 1;; ++attempt) {
        st = os_open_file_read(&r.file_name, &fd, &err, lock ? 0 : 1, &alq);
        // Only -2, a file that could not be locked, is worth another try. With a count of 3 there
        // are up to three opens and two sleeps, as the last failure leaves before sleeping.
        if (st != -2 || attempt >= attempts) break;
        if (bs_sleep_time > 0) os_sleep(static_cast<unsigned>(bs_sleep_time));
    }
    if (st == 1) {
        r.u.file_desp = fd;
        return true;
    }
    initstrings(&bs_error, "OS_OPEN_FILE_READ failed - ");
    // A failed lock can leave err at 0, so EAGAIN stands in to give a usable text.
    caterrormessage(&bs_error, err != 0 ? err : EAGAIN, false);
    free_channel(channel);
    return false;
}

void bs_close_read(int *channel, bool deleteit) {
    _REC_bs_channel_storage &r = rec(*channel);
    if (r.state != bs_state_reading) bs_abort_program_string("Attempt to close unopened file");
    trace("Closing file \"%.*s\" for reading on channel %d\n", r.file_name.length, r.file_name.body,
          *channel);
    if (bs_access_method == 0) {
        int err = 0;
        if (!os_close_bsfile(r.u.file_desp, &r.file_name, &err, deleteit ? 1 : 0)) {
            // The channel is released before the fatal exit, so a caught error does not leave it
            // in the reading state.
            free_channel(channel);
            bs_abort_program_code("OS_CLOSE_FILE_READ failed", err);
        }
    }
    free_channel(channel);
}

bool bs_open_write(int *channel, vstring *write_file_name, bs_term_types write_file_terms,
                   bool append, option *cparameters) {
    (void)cparameters;
    // The result needs no test: with fatal_when_full set, a full table does not return.
    choose_channel(channel, bs_state_writing, "Attempt to write file on open channel", true);
    _REC_bs_channel_storage &r = rec(*channel);
    start_file(r, write_file_terms);
    trace("Opening file \"%.*s\" for writing on channel %d\n", write_file_name->length,
          write_file_name->body, *channel);
    if (bs_access_method == 0) {
        resolve_name(write_file_name, &r.file_name);
        int fd = -1, err = 0;
        // The last argument, 0, asks for an exclusive lock, and a refused lock is fatal here with
        // no retry by the sleep and repeat settings.
        if (!os_open_file_write(&r.file_name, &fd, &err, append ? 1 : 0, 0)) {
            free_channel(channel);
            bs_abort_program_code("OS_OPEN_FILE_WRITE failed", err);
        }
        // The file is ours under its exclusive lock: drop old content that the new would not
        // cover.
        if (!append && ftruncate(fd, 0) != 0) {
            err = errno;
            close(fd);
            free_channel(channel);
            bs_abort_program_code("OS_OPEN_FILE_WRITE failed", err);
        }
        r.u.file_desp = fd;
    }
    // True means the file was started empty, false that output was requested in append mode. It is
    // not a success flag, since failures do not return.
    return !append;
}

void bs_close_write(int *channel) {
    _REC_bs_channel_storage &r = rec(*channel);
    if (r.state != bs_state_writing) bs_abort_program_string("Attempt to close unopened file");
    trace("Closing file \"%.*s\" for writing on channel %d\n", r.file_name.length, r.file_name.body,
          *channel);
    if (bs_access_method == 0) {
        int err = 0;
        // Writes the tail that never reached the flush size. It is done here and not through
        // bs_write so that a failed write still closes the descriptor and frees the channel before
        // the fatal exit.
        if (r.data_buffer.length > 0) {
            trace("writing file \"%12d length %12d\n", r.u.file_desp, r.data_buffer.length);
            if (!os_write_file(r.u.file_desp, 0, r.data_buffer.length, &err, r.data_buffer.body)) {
                close(r.u.file_desp);
                free_channel(channel);
                bs_abort_program_code("OS_WRITE_FILE failed", err);
            }
            r.data_count += r.data_buffer.length;
            r.data_buffer.length = 0;
        }
        if (!os_close_bsfile(r.u.file_desp, &r.file_name, &err, 0)) {
            free_channel(channel);
            bs_abort_program_code("OS_CLOSE_BSFILE failed", err);
        }
    }
    free_channel(channel);
}

// Each call returns one match. The first call has a channel of 0 and sets it; later calls pass it
// back until false, which frees it. A walk given up earlier keeps its channel.
bool bs_wild(int *channel, vstring *wild_file_name, vstring *wild_file_pattern,
             bool extension_allowed) {
    (void)extension_allowed;
    // Must be taken before choose_channel, which fills in *channel and would make every walk look
    // continued.
    const bool fresh = *channel <= 0;
    if (!choose_channel(channel, bs_state_wildcard, "Attempt to wildcard on open channel", false))
        return false;
    _REC_bs_channel_storage &r = rec(*channel);
    if (fresh) {
        r.file_name = *wild_file_name;
        // A name without a star is treated as a prefix: "ab" becomes "ab*".
        if (std::memchr(r.file_name.body, '*', static_cast<size_t>(orve::cs_len(&r.file_name))) ==
            nullptr)
            catchar(&r.file_name, '*');
        r.u.file_contexts = nullptr;
        trace("Search for file \"%.*s\" on channel %d\n", r.file_name.length, r.file_name.body,
              *channel);
    }
    for (;;) {
        // The context returned by each step feeds the next one, and null marks the end of the
        // walk.
        r.u.file_contexts = os_findfile_wild(r.u.file_contexts, 0, r.file_name.body,
                                             orve::cs_len(&r.file_name), wild_file_name);
        if (r.u.file_contexts == nullptr) {
            free_channel(channel);
            return false;
        }
        trace("Found file \"%.*s\".\n", wild_file_name->length, wild_file_name->body);
        // Without a pattern every file found is accepted. Otherwise the loop goes on past rejected
        // names, so the caller sees only matches.
        if (wild_file_pattern == nullptr || wild_file_pattern->length <= 0) return true;
        if (match_wild(wild_file_pattern, wild_file_name, true, false, wild_quote_dollar, nullptr))
            return true;
        trace("  File rejected by pattern.\n");
    }
}

// Uses the name as given, without the tailor lookup of the opens. A failed removal is fatal.
bool bs_delete(int *channel, vstring *delete_file_name) {
    (void)channel;
    trace("Deleting file \"%.*s\".\n", delete_file_name->length, delete_file_name->body);
    if (bs_access_method != 0) return false;
    char path[vstring::capacity + 1];
    orve::cs_cstr(delete_file_name, path, sizeof path);
    if (unlink(path) != 0) bs_abort_program_code("File delete failed", errno);
    return true;
}

bool bs_rename(int *channel, vstring *old_file_name, vstring *new_file_name) {
    (void)channel;
    trace("Renaming file \"%.*s to %.*s\".\n", old_file_name->length, old_file_name->body,
          new_file_name->length, new_file_name->body);
    if (bs_access_method != 0) return false;
    // A failed rename is returned as false and not raised, unlike a failed bs_delete.
    return os_rename_file(old_file_name, new_file_name) != 0;
}

// ---- Data --------------------------------------------------------------------------------------

bool bs_read(int channel) {
    _REC_bs_channel_storage &r = rec(channel);
    const bool had_data = r.data_buffer.length > 0;
    // Adds the buffer about to be replaced, so while reading data_count leaves out the bytes of
    // the current buffer.
    r.data_count += r.data_buffer.length;
    r.data_buffer.length = 0;
    r.data_position = 0;
    if (bs_access_method != 0) return false;
    int got = 0, err = 0;
    if (os_read_file(r.u.file_desp, 0, BS_READ_CHUNK, &got, &err, r.data_buffer.body)) {
        r.data_buffer.length = got;
        return true;
    }
    // A read error is fatal only when the previous buffer held data. With an empty one, as on the
    // first read after an open, it is returned as false, just like the end of the file.
    if (err != 0 && had_data) bs_abort_program_code("OS_READ_FILE failed", err);
    return false;
}

// Leaves the buffer empty on return, which append_byte depends on. An empty buffer causes no write
// call.
void bs_write(int channel) {
    _REC_bs_channel_storage &r = rec(channel);
    r.data_count += r.data_buffer.length;
    if (bs_access_method == 0 && r.data_buffer.length > 0) {
        int err = 0;
        if (!os_write_file(r.u.file_desp, 0, r.data_buffer.length, &err, r.data_buffer.body))
            bs_abort_program_code("OS_WRITE_FILE failed", err);
    }
    r.data_buffer.length = 0;
}

// Line ends are ordinary data here, and a line held by bs_push is left alone. With 10 bytes
// remaining and a size of 8, the calls give 8 bytes, then 2 (both true), then false, so check the
// length as well as the result.
bool bs_rbin(int channel, bigvstring *line, int size) {
    if (size > BS_RBIN_MAX) size = BS_RBIN_MAX;
    line->length = 0;
    if (size <= 0) return true;
    _REC_bs_channel_storage &r = rec(channel);
    while (line->length < size) {
        int c = next_byte(channel, r);
        if (c < 0) return line->length > 0;
        line->body[line->length++] = static_cast<char>(c);
    }
    return true;
}

// Adds no terminator; the bytes may stay in the buffer until it fills or bs_close_write runs.
void bs_wbin(int channel, vstring *line) {
    append_bytes(channel, line->body, orve::cs_len(line));
}

void bs_bigwbin(int channel, bigvstring *line) {
    append_bytes(channel, line->body, orve::cs_len(line));
}

bool bs_rtxt(int channel, vstring *line) {
    _REC_bs_channel_storage &r = rec(channel);
    // A pushed line is handed out before any file data, even if it is empty. Taking it resets the
    // mark, so it is returned once.
    if (r.push_line.length >= 0) {
        *line = r.push_line;
        r.push_line.length = -1;
        return true;
    }
    line->length = 0;
    return read_line(channel, [line](char c) { orve::cs_catchar(line, c); });
}

bool bs_bigrtxt(int channel, bigvstring *line) {
    _REC_bs_channel_storage &r = rec(channel);
    if (r.push_line.length >= 0) {
        biginitstring(line, r.push_line.body, r.push_line.length);
        r.push_line.length = -1;
        return true;
    }
    line->length = 0;
    return read_line(channel, [line](char c) { orve::cs_catchar(line, c); });
}

// There is one place per channel, so a second push before a read replaces the first. bs_rtxt and
// bs_bigrtxt take the line back; bs_rrec and bs_rbin do not look at it.
void bs_push(int channel, vstring *line) {
    rec(channel).push_line = *line;
    // A negative length would read as nothing pushed, so it is stored as an empty line.
    if (rec(channel).push_line.length < 0) rec(channel).push_line.length = 0;
}

// Keeps columns l1 to u1, counted from 1, so the caller's buffer needs u1 - l1 + 1 bytes and gets
// no NUL. With l1 = 3 and u1 = 6, "abcdefgh" stores "cdef" and sets *length to 6: the last column
// reached, not the number of bytes stored.
bool bs_rrec(int channel, int l1, int u1, char *line, int *length) {
    *length = 0;
    int k = 0;
    return read_line(channel, [&](char c) {
        ++k;
        // Bytes past u1 are still read and dropped, so the next call starts at the next line.
        if (k > u1) return;
        if (k >= l1) line[k - l1] = c;
        *length = k;
    });
}

void bs_wtxt(int channel, vstring *line) {
    write_text(channel, line);
}

void bs_bigwtxt(int channel, bigvstring *line) {
    write_text(channel, line);
}
