/* queuefile.cpp - the queue-file writer: line buffers, durable close, file creation and the
 * envelope lines of a queue copy.
 *
 * Functions: mm_set_queue_io, mmc_open_line, mmc_write_line, mmci_write_line, mmc_flush_line,
 * mmc_close_line, mmc_delete_line, mmc_create_message, mmc_message_envelope_begin,
 * mmc_message_envelope_recipient, mm_receipt_compare.
 *
 * Durability: a file is written under "<name>.TMP" and renamed to its final name only after
 * its data reached the disk (when mm_fsync) and its close succeeded; the rename never replaces
 * a file (RENAME_NOREPLACE). A failure at any step removes the ".TMP" file and sets
 * mm_output_error, so no half file is left for the queue scan.
 *
 * Traps: the caller's line buffer must have two bytes of room beyond the line (CR LF are put
 * there). mm_fd is -1 while no output is open.
 */
#include "submit/queuefile.h"

#include "config/channel.h"
#include "config/master.h"
#include "core/fatal.h"
#include "core/lists.h"
#include "core/vstring.h"
#include "log/logentry.h"
#include "os/osmsg.h"
#include "os/privileges.h"
#include "os/queuename.h"
#include "os/tailor.h"
#include "os/unique.h"
#include "rewrite/reverse.h"

#include <orve/os_environment.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <sys/file.h>
#include <string>
#include <unistd.h>

namespace {

// Turns the envelope of a queue copy into tagged lines and carries lines through a memory buffer
// into the copy's file. mmc_create_message picks a name and opens it through mmc_open_line; the
// message-wide lines come next, then those of each recipient, and mmc_close_line publishes the
// file or mmc_delete_line discards it. A failed write does not stop the caller: it is remembered
// in the context and decides the outcome at close. System calls go through a replaceable table
// that the whole process shares, while names, buffers and the descriptor belong to one context.
int sys_open(const char *path, int flags, mode_t mode) {
    int fd;
    do
        fd = ::open(path, flags, mode);
    while (fd < 0 && errno == EINTR);
    return fd;
}

ssize_t sys_write(int fd, const void *buf, size_t len) {
    // Writes everything unless the system refuses: a short write is retried for the rest.
    size_t done = 0;
    const char *p = static_cast<const char *>(buf);
    while (done < len) {
        ssize_t n = ::write(fd, p + done, len - done);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            // A failure after some bytes went out returns the short count instead of -1;
            // write_buffer sees the mismatch and records EIO.
            return done > 0 ? static_cast<ssize_t>(done) : -1;
        }
        if (n == 0)
            break;
        done += static_cast<size_t>(n);
    }
    return static_cast<ssize_t>(done);
}

int sys_datasync(int fd) { return ::fdatasync(fd); }

int sys_close(int fd) {
    // A close interrupted by a signal has still released the descriptor on Linux.
    int rc = ::close(fd);
    // Counted as success, because closing again could hit a descriptor that another thread has
    // just been given.
    if (rc < 0 && errno == EINTR)
        return 0;
    return rc;
}

// The check and the rename are one atomic step. An occupied name fails with EEXIST, which
// mmc_close_line answers by choosing another name.
int sys_rename_noreplace(const char *from, const char *to) {
    return ::renameat2(AT_FDCWD, from, AT_FDCWD, to, RENAME_NOREPLACE);
}

int sys_unlink(const char *path) { return ::unlink(path); }

// Takes the path of a file and syncs the directory that holds it, since a rename is durable only
// once the directory has reached the disk.
int sys_sync_dir(const char *path) {
    std::string dir(path);
    size_t slash = dir.rfind('/');
    // For example "/q/a/x" gives "/q/a", "/x" gives "/", and a bare "x" gives ".".
    dir = slash == std::string::npos ? std::string(".") : (slash == 0 ? std::string("/") : dir.substr(0, slash));
    int fd = sys_open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC, 0);
    if (fd < 0)
        return -1;
    int rc = ::fsync(fd);
    // Kept across the close, which may overwrite the errno that the caller is about to record.
    int saved = errno;
    ::close(fd);
    errno = saved;
    return rc;
}

// Initialised by position, so the order must match the members of mm_queue_io.
const mm_queue_io system_io = {sys_open,   sys_write,  sys_datasync, sys_close,
                               sys_rename_noreplace, sys_unlink, sys_sync_dir};
const mm_queue_io *current_io = &system_io;
// The return address of a copy is reverse-mapped as its destination channel asks (the
// channel's reverse keyword, REVERSE_ENVELOPE and the reverse database), without the
// REVERSE_URL directory lookup and without capture.
void reverse_return(mm_context *context, vstring *address) {
    mmc_reverse_address(context, address, 0, nullptr, false);
}

mm_reverse_address_routine reverse_routine = reverse_return;

int32_t debug_of(const mm_context *c) { return c->mm_context_debug; }

// Asked once for each buffer, when it is first needed; a configuration change afterwards does not
// resize buffers that exist.
int32_t buffer_room() {
    int32_t size = mm_master_table != nullptr ? mm_master_table->buffer_size : 0;
    if (size <= 0)
        size = MM_DEFAULT_BUFFER_SIZE;
    return size < MM_MIN_BUFFER_SIZE ? MM_MIN_BUFFER_SIZE : size;
}

mm_buffer *buffer_of(mm_context *c, int32_t j) {
    // A bad index ends the process instead of writing into memory that belongs to something else.
    if (j < 0 || j >= MM_BLOCK_BUFFERS)
        orve::raise_fatal(-1, "mmc_write_line: output index out of range");
    // Made on first use and then kept for the following files of this context until
    // mm_free_block_buffers.
    if (c->mm_block_buffer[j] == nullptr) {
        int32_t room = buffer_room();
        auto *b = static_cast<mm_buffer *>(orve::xcalloc(1, sizeof(mm_buffer)));
        b->room = room;
        b->body = static_cast<char *>(orve::xmalloc(static_cast<size_t>(room) + 32));
        c->mm_block_buffer[j] = b;
    }
    return c->mm_block_buffer[j];
}

using orve::vtext;

// Built from mm_final_filename as it stands now. After fresh_final_name has changed that name, the
// result no longer matches the file that was opened.
std::string tmp_name(const mm_context *c) { return vtext(c->mm_final_filename) + MM_TMP_SUFFIX; }

// The flag stays set until the next mmc_open_line, while a later error replaces the code in
// os_val1.
void record_error(mm_context *c, int err) {
    c->mm_output_error = true;
    c->mm_local_reply.os_val1 = err;
}

// Writes n bytes of the buffer with one write(); a short write is an output error.
void write_buffer(mm_context *c, mm_buffer *b) {
    if (b->length <= 0)
        return;
    // With no file open the bytes are dropped and EBADF is recorded, so a stray write surfaces as
    // an output error.
    if (c->mm_fd < 0) {
        record_error(c, EBADF);
        b->length = 0;
        return;
    }
    ssize_t n = current_io->write(c->mm_fd, b->body, static_cast<size_t>(b->length));
    if (n != b->length) {
        record_error(c, n < 0 ? errno : EIO);
        if (debug_of(c) > 0)
            os_write_message("  Error in os_write_file: %d\n", c->mm_local_reply.os_val1);
    }
    // Emptied after a failure too, so the caller can go on writing lines without overrunning the
    // buffer; the recorded error still condemns the file.
    b->length = 0;
}

// Gives the final name a fresh unique string ("ZZ" + 11 characters after the last '/').
bool fresh_final_name(mm_context *c) {
    vstring &f = c->mm_final_filename;
    int32_t len = f.length;
    int32_t slash = len - 1;
    while (slash >= 0 && f.body[slash] != '/')
        slash--;
    // The two-character prefix and whatever follows the unique string are kept. In
    // "/q/ZZabcdefghijk.00" the slash is at 2, start is 5, the bytes from 5 to 15 are replaced and
    // ".00" remains.
    int32_t start = slash + 1 + OS_RETRY_PREFIX_LENGTH;
    // A name too short to hold a unique string is left alone, and the caller gives up its retries.
    if (start + UNIQUE_FILE_STRING_LENGTH > len)
        return false;
    vstring u;
    u.length = 0;
    catuniquefilestring(&u);
    if (u.length != UNIQUE_FILE_STRING_LENGTH)
        return false;
    std::memcpy(f.body + start, u.body, UNIQUE_FILE_STRING_LENGTH);
    // mm_filename follows when it holds the same tail.
    vstring &m = c->mm_filename;
    // The sum equals len - start, the length of the tail, so the copy below cannot begin before
    // the start of mm_filename.
    if (m.length >= UNIQUE_FILE_STRING_LENGTH + (len - start - UNIQUE_FILE_STRING_LENGTH)) {
        int32_t tail = len - start; // unique string and suffix
        std::memcpy(m.body + m.length - tail, u.body, UNIQUE_FILE_STRING_LENGTH);
    }
    return true;
}

// Copies `text` into the context's line buffer with CR, LF and NUL written as blanks.
void put_value(bigvstring *line, const char *text, int32_t len) {
    if (len <= 0)
        return;
    // A line holds at most 1024 bytes with its tag; what does not fit is cut off silently.
    int32_t room = 1024 - line->length;
    if (len > room)
        len = room;
    for (int32_t i = 0; i < len; i++) {
        char ch = text[i];
        // A line break inside a value would otherwise start a new line in the envelope, which its
        // reader could take for another tag or recipient.
        line->body[line->length + i] = (ch == '\r' || ch == '\n' || ch == '\0') ? ' ' : ch;
    }
    line->length += len;
}

void put_text(bigvstring *line, const char *s) { put_value(line, s, static_cast<int32_t>(std::strlen(s))); }

void emit(mm_context *c) { mmc_write_line(c, MM_QUEUE_OUTPUT, c->mm_line_buffer.body, c->mm_line_buffer.length); }

// Builds the line in the context's single line buffer and sends it at once, so value must not
// point into that buffer.
void tag_line(mm_context *c, const char *tag, const char *value, int32_t len) {
    c->mm_line_buffer.length = 0;
    put_text(&c->mm_line_buffer, tag);
    put_value(&c->mm_line_buffer, value, len);
    emit(c);
}

void tag_number(mm_context *c, const char *tag, long long value) {
    char num[32];
    int n = std::snprintf(num, sizeof num, "%lld", value);
    tag_line(c, tag, num, n);
}

// The text is not NUL-ended where the segment stops, so it must be used together with seg_length,
// which is 0 for an unlinked string.
const char *seg_text(const segstring &s) { return s.link != nullptr ? s.link->val.body + s.base : ""; }
int32_t seg_length(const segstring &s) { return s.link != nullptr && s.length > 0 ? s.length : 0; }

int32_t text_length(const vstringl *v) { return v != nullptr && v->val.length > 0 ? v->val.length : 0; }

// Channel name up to its first blank (at most 32 characters).
int32_t chan_length(const char *name) {
    int32_t n = 0;
    // Channel names are blank-padded and may fill the whole field without a NUL, hence the bound
    // by size.
    while (n < static_cast<int32_t>(sizeof(ch_chancode)) && name[n] != ' ' && name[n] != '\0')
        n++;
    return n;
}

bool is_mode_marker(char ch) { return ch == '^' || ch == '&' || ch == '*'; }

// Removes a leading source route: up to the first ':' outside quotes, when it lies before the
// last '@'.
void strip_route(vstring *v) {
    if (v->length < 1 || v->body[0] != '@')
        return;
    int32_t colon = -1;
    bool quoted = false;
    for (int32_t i = 0; i < v->length; i++) {
        char ch = v->body[i];
        // Inside quotes a backslash also takes the next character, so an escaped quote does not
        // end the quoted part.
        if (ch == '\\' && quoted) {
            i++;
            continue;
        }
        if (ch == '"')
            quoted = !quoted;
        else if (ch == ':' && !quoted) {
            colon = i;
            break;
        }
    }
    int32_t last_at = -1;
    for (int32_t i = v->length - 1; i >= 0; i--)
        if (v->body[i] == '@') {
            last_at = i;
            break;
        }
    // Only a colon before the last '@' ends a route. In "@a,@b:user@c" the colon is at 5 and the
    // last '@' at 10, so 12 - 5 - 1 = 6 bytes, "user@c", remain. "@a:b" has its last '@' at 0 and
    // is left as it is.
    if (colon < 0 || colon > last_at)
        return;
    int32_t rest = v->length - colon - 1;
    std::memmove(v->body, v->body + colon + 1, static_cast<size_t>(rest));
    v->length = rest;
}

void seg_to_vstring(const segstring &s, vstring *out) {
    int32_t n = seg_length(s);
    // At most 256 bytes are copied; a longer text is cut.
    if (n > 256)
        n = 256;
    std::memcpy(out->body, seg_text(s), static_cast<size_t>(n));
    out->length = n;
}

// Compares bytes exactly, so letter case counts. For lengths of 0 or below the lengths alone
// decide, which lets -1 serve as a mark that equals no real text.
bool vequal(const vstring &a, const vstring &b) {
    return a.length == b.length && (a.length <= 0 || std::memcmp(a.body, b.body, static_cast<size_t>(a.length)) == 0);
}

} // namespace

const mm_queue_io *mm_default_queue_io() { return &system_io; }

void mmc_write_tag_line(mm_context *context, const char *tag, const char *value, int32_t length) {
    tag_line(context, tag, value, length);
}

// The table is referenced, not copied, so it must stay valid while installed. Null restores the
// system calls, and the returned table lets a caller put back what was there.
const mm_queue_io *mm_set_queue_io(const mm_queue_io *io) {
    const mm_queue_io *old = current_io;
    current_io = io != nullptr ? io : &system_io;
    return old;
}

mm_reverse_address_routine mm_set_reverse_address_routine(mm_reverse_address_routine r) {
    mm_reverse_address_routine old = reverse_routine;
    reverse_routine = r != nullptr ? r : reverse_return;
    return old;
}

// Bytes not yet flushed are lost. Cleared pointers let buffer_of allocate again if the context is
// used further.
void mm_free_block_buffers(mm_context *context) {
    for (auto &b : context->mm_block_buffer) {
        if (b != nullptr) {
            std::free(b->body);
            std::free(b);
            b = nullptr;
        }
    }
}

// Starts a new output: empties the buffer, forgets the previous file's error, translates
// mm_filename and creates the ".TMP" file. On failure it returns false with the system error in
// errno1 and a negative mm_fd.
bool mmc_open_line(mm_context *context, int32_t j, int32_t block_estimate, int32_t *errno1,
                   int32_t *errno2) {
    if (debug_of(context) > 3) {
        if (j == MM_QUEUE_OUTPUT)
            os_write_message("mmc_open_line: Opening %.*s\n, block estimate %d.\n",
                             context->mm_filename.length, context->mm_filename.body, block_estimate);
        else
            os_write_message("mmc_open_line: Opening temporary file #%d.\n", j);
    }
    mm_buffer *b = buffer_of(context, j);
    b->length = 0;
    b->position = 0;
    context->mm_output_error = false;
    *errno1 = 0;
    *errno2 = 0;
    context->mm_final_filename.length = 0;
    os_get_tailor(&context->mm_filename, &context->mm_final_filename);
    if (debug_of(context) > 1)
        os_write_message("  Translated filename: %.*s\n", context->mm_final_filename.length,
                         context->mm_final_filename.body);
    // A name that filled the counted string may have been cut: never open another file.
    if (context->mm_final_filename.length <= 0 || context->mm_final_filename.length >= 256 - 4) {
        *errno1 = ENAMETOOLONG;
        // Marks the output as closed, so a later write records EBADF instead of reaching a stale
        // descriptor.
        context->mm_fd = -1;
        if (debug_of(context) > 1)
            os_write_message("  File open error\n");
        return false;
    }
    std::string tmp = tmp_name(context);
    // O_EXCL refuses a name already present, so another writer's file is never opened, and
    // O_NOFOLLOW refuses a symbolic link. Mode 0600 limits access to the owner.
    context->mm_fd = current_io->open(tmp.c_str(),
                                      O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (context->mm_fd < 0) {
        *errno1 = errno;
        if (debug_of(context) > 1)
            os_write_message("  File open error\n");
        return false;
    }
    // Held until the close: the queue walk removes only the ".TMP" files whose lock is free
    // (their writer died). A descriptor of a test double that cannot be locked stays usable.
    (void)flock(context->mm_fd, LOCK_EX | LOCK_NB);
    if (debug_of(context) > 1)
        os_write_message("  File opened\n");
    return true;
}

// Adds CR LF in the caller's own memory and copies the result into the buffer, which goes to the
// file only when it cannot take the whole line. Write errors show in mm_output_error, not here.
void mmc_write_line(mm_context *context, int32_t j, char *line_body, int32_t line_length) {
    if (line_length < 0)
        line_length = 0;
    // One trailing newline is dropped before the length limit is applied, so a line of MM_LINE_MAX
    // characters plus its newline loses nothing; longer lines are cut.
    if (line_length > 0 && line_body[line_length - 1] == '\n')
        line_length--;
    if (line_length > MM_LINE_MAX)
        line_length = MM_LINE_MAX;
    if (debug_of(context) > 7)
        os_write_message("mmc_write_line: Output %d \"%.*s\"\n", j, line_length, line_body);
    line_body[line_length] = '\r';
    line_body[line_length + 1] = '\n';
    int32_t n = line_length + 2;
    mm_buffer *b = buffer_of(context, j);
    // A line may straddle two writes: with 4 bytes free and 10 to store, 4 fill the buffer, the
    // full buffer is written, and the other 6 start the next one. A buffer filled exactly waits
    // for the next line or a flush.
    int32_t take = b->room - b->length;
    if (take > n)
        take = n;
    std::memcpy(b->body + b->length, line_body, static_cast<size_t>(take));
    b->length += take;
    if (take < n) {
        write_buffer(context, b);
        std::memcpy(b->body, line_body + take, static_cast<size_t>(n - take));
        b->length = n - take;
    }
}

// The form for callers that hold only an untyped context pointer. It answers success in any case,
// so a caller learns of a write failure from mm_output_error.
rp_replyval mmci_write_line(void *icontext, bigvstring *line) {
    auto *c = static_cast<mm_context *>(icontext);
    // The line is copied: the caller's string need not have room beyond its text.
    char body[MM_LINE_MAX + 4];
    // One byte above the limit is let through because it may be the newline that mmc_write_line
    // strips; the four spare bytes of body cover it and the CR LF.
    int32_t n = line->length < 0 ? 0 : (line->length > MM_LINE_MAX + 1 ? MM_LINE_MAX + 1 : line->length);
    std::memcpy(body, line->body, static_cast<size_t>(n));
    mmc_write_line(c, MM_QUEUE_OUTPUT, body, n);
    return RP_OK;
}

void mmc_flush_line(mm_context *context, int32_t j) { write_buffer(context, buffer_of(context, j)); }

namespace {
// The queue directories are the MTA's: renaming and removing names in them takes the
// privileged identity, as creating the file does (a set-id caller runs with its own rights
// between these steps).
struct privileged_scope {
    // The destructor undoes this on every way out, so the early returns of the close cannot leave
    // the process privileged.
    privileged_scope() { os_enable_privileges(0); }
    ~privileged_scope() { os_disable_privileges(); }
};
} // namespace

// Flushes, syncs, closes, renames and syncs the directory, in that order, since the final name
// must not appear before the data is on disk. The result is mm_output_error, which the caller has
// to check.
void mmc_close_line(mm_context *context, int32_t j) {
    mmc_flush_line(context, j);
    const privileged_scope privileged;
    // Computed once up front: the retries below may change mm_final_filename, but the file on disk
    // keeps the temporary name it was created with.
    std::string tmp = tmp_name(context);
    int fd = context->mm_fd;
    // Cleared before the close, so a later mmc_delete_line cannot close the same descriptor again.
    context->mm_fd = -1;
    if (fd < 0) {
        record_error(context, EBADF);
        return;
    }
    int step_error = 0;
    // Skipped once the output has failed, as the file is about to be removed anyway.
    if (!context->mm_output_error && os_environment.mm_fsync && current_io->datasync(fd) != 0)
        step_error = errno;
    // The descriptor is closed whatever happened before, and an earlier sync error is kept over
    // one from the close.
    if (current_io->close(fd) != 0 && step_error == 0)
        step_error = errno;
    if (context->mm_output_error || step_error != 0) {
        if (step_error != 0) {
            record_error(context, step_error);
            if (debug_of(context) > 0)
                os_write_message("  Close error in os_close_bsfile: %d %d\n",
                                 context->mm_local_reply.os_val1, 0);
        }
        current_io->unlink(tmp.c_str());
        return;
    }
    // The final name: never replace a file that already holds it.
    for (int32_t tries = 0;; tries++) {
        std::string final_name = vtext(context->mm_final_filename);
        if (current_io->rename_noreplace(tmp.c_str(), final_name.c_str()) == 0)
            break;
        int err = errno;
        // Only a taken name is worth another try, and only with a fresh unique string; any other
        // error, or running out of tries, gives the file up. The errno was saved because making a
        // new name may change it.
        if (err != EEXIST || tries + 1 >= MM_CREATE_TRIES || !fresh_final_name(context)) {
            record_error(context, err);
            current_io->unlink(tmp.c_str());
            return;
        }
    }
    if (os_environment.mm_fsync) {
        std::string final_name = vtext(context->mm_final_filename);
        if (current_io->sync_dir(final_name.c_str()) != 0) {
            // The name may not survive a crash: take the file back and report the failure.
            record_error(context, errno);
            current_io->unlink(final_name.c_str());
        }
    }
}

// Discards the output in progress. After a close mm_fd is -1, so a finished queue file is not
// touched; only the output buffer is emptied, whatever j says.
void mmc_delete_line(mm_context *context, int32_t j) {
    (void)j;
    const privileged_scope privileged;
    std::string tmp = tmp_name(context);
    if (context->mm_fd >= 0) {
        // The name is removed while the descriptor, and with it the lock, is still held.
        current_io->unlink(tmp.c_str());
        current_io->close(context->mm_fd);
        context->mm_fd = -1;
    }
    if (context->mm_block_buffer[MM_QUEUE_OUTPUT] != nullptr)
        context->mm_block_buffer[MM_QUEUE_OUTPUT]->length = 0;
}

// Tries names until one opens, at most MM_CREATE_TRIES times, and reports the subdirectory used
// through subdir. If none opens, the operator gets a message with the status of the last attempt.
bool mmc_create_message(mm_context *context, mm_channel *chan, int32_t held,
                        int32_t block_estimate, int32_t *subdir, int32_t *errno1,
                        int32_t *errno2) {
    if (debug_of(context) > 7)
        os_write_message("mmc_create_message: open message file\n");
    *subdir = chan->subdirs >= 2 ? -chan->subdirs : -1;
    int32_t selector = *subdir;
    // Held over the whole loop, because both choosing the name and creating the file may need it;
    // no path leaves between here and the matching disable.
    os_enable_privileges(0);
    bool opened = false;
    for (int32_t attempt = 0; attempt < MM_CREATE_TRIES && !opened; attempt++) {
        // Each attempt starts from the same selector, since the call below can overwrite sd with
        // the directory it chose.
        int32_t sd = selector;
        int32_t chanpos = 0;
        context->mm_filename.length = 0;
        // The attempt number is part of the request, and a held message shifts it by MM_HELD_KIND.
        os_create_filename(chan->chancode, &sd, attempt + (held == 1 ? MM_HELD_KIND : 0),
                           &context->mm_filename, &chanpos, false);
        *subdir = sd;
        *errno1 = 0;
        if (mmc_open_line(context, MM_QUEUE_OUTPUT, block_estimate, errno1, errno2)) {
            if (debug_of(context) > 7)
                os_write_message("  Message file opened\n");
            // Taken when the file opens and written later as the "t;" line, so the envelope must
            // be begun after this. An unavailable clock gives 0.
            time_t now = time(nullptr);
            context->mm_log_misc.message_start_time = now == static_cast<time_t>(-1) ? 0 : static_cast<int32_t>(now);
            context->mm_log_misc.operation_start_time = 0;
            opened = true;
        }
    }
    os_disable_privileges();
    if (!opened) {
        vstring msg;
        msg.length = 0;
        char nums[64];
        std::snprintf(nums, sizeof nums, " failed, status = (%d,%d)", *errno1, *errno2);
        catvstrings(&msg, "MSGFILEFAIL, Attempt to create message file ");
        catvstring(&msg, &context->mm_filename);
        catvstrings(&msg, nums);
        os_sndopr(&msg, mm_master_table != nullptr ? mm_master_table->sndopr_priority : 0);
        if (debug_of(context) > 0)
            os_write_message("mmc_create_message: %v\n", &msg);
    }
    if (debug_of(context) > 7)
        os_write_message("mmc_create_message: Done\n");
    return opened;
}

// Fills mm_mapped_return_address for the copy and returns the envelope identifier that goes with
// it, or null when none should be written. ptr may be null, which means no recipient override.
const vstring *mmc_first_return_address(mm_context *context, mm_address *ptr) {
    mm_context *c = context;
    const vstring *id = nullptr;
    vstringl *override_from = ptr != nullptr ? ptr->envelope_from : nullptr;
    int32_t olen = text_length(override_from);
    // A marker counts only after at least one other character, so an override of "*" alone is
    // taken literally.
    bool marked = olen > 1 && is_mode_marker(override_from->val.body[olen - 1]);
    // A marked override is used here only when the submission has no return address. Then
    // "list@h^", of length 7, gives the 6 bytes "list@h"; otherwise the submission's own address
    // is copied. An override that exists but is empty yields an empty return address.
    if (override_from != nullptr && (!marked || c->mm_return_address.length <= 0)) {
        id = &c->mm_new_envelope_id;
        int32_t n = marked ? olen - 1 : olen;
        std::memcpy(c->mm_mapped_return_address.body, override_from->val.body, static_cast<size_t>(n));
        c->mm_mapped_return_address.length = n;
    } else {
        copyvstring(&c->mm_mapped_return_address, &c->mm_return_address);
        // The identifier that came with the message is preferred. A new one stands in only for a
        // source channel whose smtp setting is 0 or for a submit operation.
        if (c->mm_original_envelope_id.length > 0)
            id = &c->mm_original_envelope_id;
        else if ((c->mm_source_channel != nullptr && c->mm_source_channel->smtp == 0) ||
                 c->mm_operation_type == mm_operation_submit)
            id = &c->mm_new_envelope_id;
    }
    return id;
}

void mmc_reverse_return_address(mm_context *context, vstring *address) { reverse_routine(context, address); }

// Writes the lines that hold for the whole copy, ending with the return address. It uses the start
// time set by mmc_create_message, and leaves the envelope identifier in mm_log_misc for logging.
void mmc_message_envelope_begin(mm_context *context, mm_address *ptr) {
    mm_context *c = context;
    tag_number(c, "t;", c->mm_log_misc.message_start_time);
    if (debug_of(c) > 1)
        os_write_message("  Message time = %d\n", c->mm_log_misc.message_start_time);
    // Deferred delivery: the header's time. A per-recipient override needs the date reader.
    std::memcpy(c->mm_actual_deferred_delivery, c->mm_header_deferred_delivery, MM_DATE_TEXT);
    // A blank in the second position means that no deferred date is set, and the line is left out.
    if (c->mm_actual_deferred_delivery[1] != ' ')
        tag_line(c, "k;", c->mm_actual_deferred_delivery, MM_DATE_TEXT);
    tag_number(c, "p;", c->mm_log_misc.priority);
    if (debug_of(c) > 1)
        os_write_message("  Message priority = %d\n", c->mm_log_misc.priority);
    if (c->mm_deliver_by.by_time != MM_NO_DELIVER_BY) {
        char by[32];
        int n = std::snprintf(by, sizeof by, "%u%c", c->mm_deliver_by.by_time, c->mm_deliver_by.by_mode);
        // The trace mark is added only when it is not blank: 120 with mode 'R' gives "120R", and
        // with trace 'T' it gives "120RT".
        if (c->mm_deliver_by.by_trace != ' ')
            by[n++] = c->mm_deliver_by.by_trace;
        tag_line(c, "y;", by, n);
    }
    if (c->mm_delivery_flags != 0)
        tag_number(c, "*;", c->mm_delivery_flags);
    // 8-bit bytes in the header count as well: a client that meets a server without 8BITMIME
    // converts the message, header fields included, only when the file says it is 8-bit.
    if ((c->mm_8bit || c->mm_header_8bit) && c->mm_destination_channel != nullptr &&
        c->mm_destination_channel->eightbit != 0)
        tag_line(c, "8;", "", 0);
    if (ptr != nullptr && ptr->username != nullptr)
        tag_line(c, "u;", ptr->username->val.body, text_length(ptr->username));
    else
        tag_line(c, "u;", c->mm_username.body, c->mm_username.length);
    if (c->mm_source_auth.length > 0)
        tag_line(c, "j;", c->mm_source_auth.body, c->mm_source_auth.length);
    if (c->mm_solicit.length > 0)
        tag_line(c, "f;", c->mm_solicit.body, c->mm_solicit.length);
    if (c->mm_source_channel != nullptr)
        tag_line(c, "c;", c->mm_source_channel->chancode, chan_length(c->mm_source_channel->chancode));
    else
        tag_line(c, "c;", "", 0);
    if (c->mm_log_misc.transportinfo.length > 0)
        tag_line(c, "(;", c->mm_log_misc.transportinfo.body, c->mm_log_misc.transportinfo.length);
    if (c->mm_log_misc.applicationinfo.length > 0)
        tag_line(c, ");", c->mm_log_misc.applicationinfo.body, c->mm_log_misc.applicationinfo.length);
    if (c->mm_source_system.length > 0)
        tag_line(c, "s;", c->mm_source_system.body, c->mm_source_system.length);

    // Envelope identifier and return address.
    const vstring *id = mmc_first_return_address(c, ptr);
    if (id != nullptr && id->length > 0) {
        copyvstring(&c->mm_log_misc.envelopeid, id);
        tag_line(c, "i;", id->body, id->length);
    } else {
        // Cleared so that the log does not carry over the identifier of an earlier copy.
        c->mm_log_misc.envelopeid.length = 0;
    }
    // Values 2 and 5 both ask for the full form; a value not listed writes no line.
    switch (c->mm_content_return) {
    case 1: tag_line(c, "n;h", "", 0); break;
    case 2:
    case 5: tag_line(c, "n;f", "", 0); break;
    case 3: tag_line(c, "n;s", "", 0); break;
    default: break;
    }
    if (c->mm_message_id.length > 0)
        tag_line(c, "h;", c->mm_message_id.body, c->mm_message_id.length);
    // Written only when the copy is stored for one channel but finally meant for another.
    if (c->mm_real_channel != c->mm_destination_channel && c->mm_destination_channel != nullptr)
        tag_line(c, "d;", c->mm_destination_channel->chancode, chan_length(c->mm_destination_channel->chancode));
    if (ptr != nullptr && text_length(ptr->conversion_tag) > 0)
        tag_line(c, "v;", ptr->conversion_tag->val.body, text_length(ptr->conversion_tag));
    // Reversal changes the mapped copy alone; mm_return_address keeps its text for the log entries
    // and for the next copy.
    mmc_reverse_return_address(c, &c->mm_mapped_return_address);
    if (debug_of(c) > 0)
        os_write_message("  Envelope from: %.*s\n", c->mm_mapped_return_address.length,
                         c->mm_mapped_return_address.body);
    static constexpr const char *return_tags[] = {"m;", "e;", "a;", "o;"};
    // A submit type outside 0 to 3 falls back to the first tag, which keeps the index inside the
    // table. This line closes the message-wide part; recipient lines reuse letters such as "j;",
    // "f;", "h;" and "d;" with other contents.
    int32_t st = c->mm_submit_type >= 0 && c->mm_submit_type <= 3 ? c->mm_submit_type : 0;
    tag_line(c, return_tags[st], c->mm_mapped_return_address.body, c->mm_mapped_return_address.length);
}

namespace {

// The enqueue ('E') log entry of one recipient written to the copy: from the source channel
// to the channel the copy is for. A channel that delivers to local users without a domain
// logs the address with its official host name.
void enqueue_log_entry(mm_context *c, const mm_address *ptr, const vstring &current_address,
                       const vstring &log_original) {
    if (debug_of(c) > 0)
        os_write_message("  Creating log entry.\n");
    const mm_channel *real = c->mm_real_channel;
    if (real == nullptr)
        return;
    // A copy, so that the host name added for the log does not reach the address written to the
    // queue file.
    vstring logged = current_address;
    if ((real->localbehavior & MM_LOCALBEHAVIOR_LOCAL_HOST) != 0 &&
        std::memchr(logged.body, '@', static_cast<size_t>(logged.length)) == nullptr) {
        catchar(&logged, '@');
        catvstring(&logged, &real->official_hostname);
    }
    char blank[sizeof(ch_chancode)];
    std::memset(blank, ' ', sizeof blank);
    const char *source = c->mm_source_channel != nullptr ? c->mm_source_channel->chancode : blank;
    log_queue_entry(source, real->chancode, 'E', &c->mm_return_address, &logged, &log_original,
                    real->logging != 0, &c->mm_log_entries, &c->mm_log_vstrings);
    // The entry just added is the last of the list, so the details must be filled in before
    // another is logged.
    if (c->mm_log_entries != nullptr)
        mm_log_entry_details(c, c->mm_log_entries->last, ptr);
}

} // namespace

// Adds the filter, diagnostic, intermediate and initial addresses and receipt bits to a log entry.
// The texts go through the context's log string store; a null entry is ignored.
void mm_log_entry_details(mm_context *c, log_entry_type *e, const mm_address *ptr) {
    if (e == nullptr)
        return;
    if (ptr->filter != nullptr)
        copysegstring(&e->filter, &c->mm_log_vstrings, &ptr->filter->val);
    if (c->mm_diagnostic.length > 0)
        copysegstring(&e->diag, &c->mm_log_vstrings, &c->mm_diagnostic);
    vstring text;
    seg_to_vstring(ptr->inter, &text);
    copysegstring(&e->interdest, &c->mm_log_vstrings, &text);
    seg_to_vstring(ptr->initial, &text);
    copysegstring(&e->initialdest, &c->mm_log_vstrings, &text);
    e->delivery_receipts = ptr->delivery_receipt;
}

// Writes one recipient: first the lines that differ from the previous recipient, then those of its
// own, then the bare address. The previous and current arguments carry state between calls, so the
// caller must pass the same variables for all recipients of a copy.
void mmc_message_envelope_recipient(mm_context *context, mm_address *ptr,
                                    int32_t *previous_delivery_receipt,
                                    int32_t *previous_delivery_flags, vstringl *previous_addflag,
                                    vstring *current_address, vstring *current_to,
                                    vstring *current_orig_to, vstring *current_inter) {
    mm_context *c = context;
    // Only the part above the two lowest bits matters here: 14 is written as 12, and a following
    // 13 writes no line, since both give 3 when divided by 4.
    if (mm_receipt_compare(*previous_delivery_receipt, ptr->delivery_receipt, 0, false) != 0)
        tag_number(c, "d;", (ptr->delivery_receipt / 4) * 4);
    *previous_delivery_receipt = ptr->delivery_receipt;
    if (ptr->delivery_flags != *previous_delivery_flags) {
        tag_number(c, "*;", ptr->delivery_flags);
        *previous_delivery_flags = ptr->delivery_flags;
    }
    // Nodes are compared by address, not by text. The previous one comes in by value, so the
    // caller has to advance it after each recipient.
    if (ptr->addflag != previous_addflag && ptr->addflag != nullptr) {
        if (debug_of(c) > 0)
            os_write_message("  Addflag: %v\n", &ptr->addflag->val);
        tag_line(c, "^;", ptr->addflag->val.body, text_length(ptr->addflag));
    }
    struct quota {
        const char *tag;
        const shortvstring *value;
        const char *trace;
    } quotas[] = {{"(;", &ptr->disk_quota, "  Disk quota: %.*s\n"},
                  {");", &ptr->message_quota, "  Message quota: %.*s\n"},
                  {"[;", &ptr->domain_disk_quota, "  Domain disk quota: %.*s\n"},
                  {"];", &ptr->domain_message_quota, "  Domain message quota: %.*s\n"}};
    for (const quota &q : quotas) {
        // A negative length means that the quota is not set. Length 0 is a value and writes the
        // tag alone; longer values are cut at 40 characters.
        if (q.value->length < 0)
            continue;
        if (debug_of(c) > 0)
            os_write_message(q.trace, q.value->length, q.value->body);
        tag_line(c, q.tag, q.value->body, q.value->length > 40 ? 40 : q.value->length);
    }
    vstring log_original;
    log_original.length = 0;
    if (ptr->original_address != nullptr) {
        int32_t tl = static_cast<int32_t>(sizeof ptr->original_address_type);
        // The type is padded with blanks or NULs, which must not get into the file or the log.
        while (tl > 0 && (ptr->original_address_type[tl - 1] == ' ' || ptr->original_address_type[tl - 1] == '\0'))
            tl--;
        if (debug_of(c) > 0) {
            os_write_message("  Original address type: %.*s\n", tl, ptr->original_address_type);
            os_write_message("  Original address: %.*s\n", ptr->original_address->val.length,
                             ptr->original_address->val.body);
        }
        int32_t ol = text_length(ptr->original_address);
        if (ol > 0) {
            tag_line(c, "j;", ptr->original_address_type, tl);
            // Leaves room for the two characters of the tag within MM_ORIGINAL_LINE_MAX.
            int32_t keep = MM_ORIGINAL_LINE_MAX - 2;
            tag_line(c, "f;", ptr->original_address->val.body, ol > keep ? keep : ol);
        }
        // The log form joins type and address, as in "rfc822;a@b"; without a type the semicolon is
        // left out as well.
        catnchar(&log_original, ptr->original_address_type, tl);
        if (tl > 0)
            catchar(&log_original, ';');
        catvstring(&log_original, &ptr->original_address->val);
    }
    seg_to_vstring(ptr->val, current_address);
    seg_to_vstring(ptr->inter, current_inter);
    // Routes are removed before the comparison below, so two addresses that differ only in their
    // route do not cause an extra line.
    if (c->mm_destination_channel != nullptr &&
        (c->mm_destination_channel->localbehavior & MM_LOCALBEHAVIOR_STRIP_ROUTE) != 0) {
        strip_route(current_address);
        strip_route(current_inter);
    }
    if (!vequal(*current_inter, *current_address)) {
        if (debug_of(c) > 0)
            os_write_message("  Intermediate address: %.*s\n", current_inter->length, current_inter->body);
        tag_line(c, "h;", current_inter->body, current_inter->length);
    }
    if (debug_of(c) > 0)
        os_write_message("  Current address: %.*s\n", current_address->length, current_address->body);
    // The address goes out without a tag and after the lines that describe it, so nothing about
    // this recipient may be written later.
    c->mm_line_buffer.length = 0;
    put_value(&c->mm_line_buffer, current_address->body, current_address->length);
    emit(c);
    // Starts at length 0, takes the first recipient's address, and turns to -1 with the second. It
    // therefore names a recipient only when the copy has exactly one.
    if (current_to->length != 0)
        current_to->length = -1;
    else
        copyvstring(current_to, current_inter);
    // Survives further recipients as long as their original address is the same; the first
    // difference sets -1, which then equals no later text and so stays.
    if (current_orig_to->length == 0)
        copyvstring(current_orig_to, &log_original);
    else if (!vequal(*current_orig_to, log_original))
        current_orig_to->length = -1;
    enqueue_log_entry(c, ptr, *current_address, log_original);
}

// Orders two receipt values by the part that matters to the caller and returns -1, 0 or 1.
// notaryseparate overrides msg and compares the whole values, as does a msg outside 0 to 2.
int32_t mm_receipt_compare(int32_t one, int32_t two, int32_t msg, bool notaryseparate) {
    if (one == two)
        return 0;
    int32_t mode = notaryseparate ? 3 : msg;
    int32_t a = one, b = two;
    switch (mode) {
    // Take 6 and 5: mode 0 compares 1 with 1 and gives 0, mode 1 compares 2 with 1 and gives 1,
    // mode 2 compares 0 with 1 and gives -1.
    case 0: a = one / 4; b = two / 4; break;
    case 1: a = one % 4; b = two % 4; break;
    case 2: a = one % 2; b = two % 2; break;
    default: break;
    }
    return a < b ? -1 : (a > b ? 1 : 0);
}
