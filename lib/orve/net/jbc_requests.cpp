/* jbc_requests.cpp - every request of the job-controller protocol; see jbc.h.
 *
 * Each request checks its arguments first (a channel or file name over 32 characters, or a
 * text field holding CR, LF or NUL, is ORVE__NO with nothing sent: a line end inside a field
 * would add a request on a logged-in connection), formats one line into JBC_LINE_MAX bytes
 * (a line that would not fit is ORVE__NO, never sent cut), converses, and maps the reply
 * letter. Replies with fields: fields after "L:" separated by ':', each but the last followed
 * by ':' (else ORVE__NET, outputs already stored kept); the letter alone is ORVE__EOF.
 *
 * Listings hold Serialize from the send to the end line, callbacks included. A listing that
 * ends early closes the main connection, so that its unread lines are never taken as the
 * reply of a later request.
 */
#include "net/jbc_internal.h"

#include "config/master.h"
#include "core/vstring.h"
#include "net/wqx_socket.h"
#include "os/jbcseam.h"
#include "os/queuename.h"

#include <orve/qova_err.h>

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

using namespace jbc;

namespace {

// A blank stands in for a missing channel, host or owner, so that the field still holds one
// character; FAT_Hold with a null channel sends "Q: " and a line end.
constexpr char DEFAULT_BLANK[] = " ";
constexpr char DEFAULT_LOCAL[] = "l";
constexpr char DEFAULT_ALL[] = "*";
constexpr int FILE_NAME_ROOM = 258;

// A counted view that owns nothing: p points into a caller's argument, a constant or a reply
// buffer, and is valid no longer than that storage. It need not end in NUL, so it is printed with
// %.*s and copied with put_text.
struct text {
    const char *p;
    int n;
};

// A text argument: measured when its length is negative, the default for null or 0.
text arg(const char *p, int n, const char *def) {
    // Measuring comes first so that an empty string passed with a negative length becomes 0 and
    // takes the default on the next line.
    if (p != nullptr && n < 0) n = static_cast<int>(strlen(p));
    // With a null default the result is {nullptr, 0}; callers that pass one must test the length
    // themselves.
    if (p == nullptr || n <= 0) return {def, def != nullptr ? static_cast<int>(strlen(def)) : 0};
    return {p, n};
}

// NUL is looked for as well as line ends because %.*s stops at a NUL, which would make the
// formatted field shorter than the one that was checked.
bool unsafe(text t) {
    for (int i = 0; i < t.n; ++i)
        if (t.p[i] == '\r' || t.p[i] == '\n' || t.p[i] == '\0') return true;
    return false;
}

// A channel: cut at its first blank, refused when longer than 32 or unsafe. 0 or ORVE__NO.
int channel_arg(const char *p, int n, const char *def, text *out) {
    // The length must be known before the search for a blank below, which is skipped for a length
    // of 0 or less.
    if (p != nullptr && n < 0) n = static_cast<int>(strlen(p));
    if (p != nullptr) {
        const void *blank = n > 0 ? std::memchr(p, ' ', static_cast<size_t>(n)) : nullptr;
        // The cut comes before the default and the length test. "l   " with length 4 becomes "l"
        // with length 1, a name padded far beyond 32 passes if its first word is short enough, and
        // a name starting with a blank becomes empty and takes the default.
        if (blank != nullptr) n = static_cast<int>(static_cast<const char *>(blank) - p);
    }
    *out = arg(p, n, def);
    // An empty result is not refused here: with a null default, *out may be {nullptr, 0} while the
    // answer is 0. The listings that need a real channel therefore test c.n too.
    if (out->n > JBC_NAME_MAX || unsafe(*out)) return ORVE__NO;
    return 0;
}

// A host or pattern: its last 32 characters.
text host_arg(const char *p, int n, const char *def) {
    // This never fails, so callers run unsafe() on the result, which covers just the characters
    // that will be sent.
    text t = arg(p, n, def);
    if (t.n > JBC_NAME_MAX) {
        // The pointer moves by the excess: a 40-character host starts 8 characters later and keeps
        // 32. The start of the name is lost, not its end.
        t.p += t.n - JBC_NAME_MAX;
        t.n = JBC_NAME_MAX;
    }
    return t;
}

// Formats a request line; its length, or -1 when it does not fit the buffer.
int format_line(char *buf, const char *fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    const int n = vsnprintf(buf, JBC_LINE_MAX, fmt, ap);
    va_end(ap);
    // vsnprintf returns the length the whole line would have had, so a value of JBC_LINE_MAX or
    // more means it was cut. The longest accepted line is JBC_LINE_MAX - 1 characters, which
    // leaves room for the NUL.
    return n > 0 && n < JBC_LINE_MAX ? n : -1;
}

// A message file path split into channel (up to its first blank), subdirectory and name.
struct file_parts {
    vstring name;
    // There is no room for a NUL when the channel takes all 32 characters, so this must be read
    // through chan or with a bounded scan.
    char chancode[JBC_NAME_MAX];
    int32_t subdir;
    // Points into chancode of the same object. A copied file_parts would have a chan that still
    // refers to the original, so pass it by pointer, as split_path does.
    text chan;
};

// Fills *fp from a message file path and returns 0, or ORVE__NO for a null path, one longer than a
// vstring holds, or parts that may not be sent. A negative length means the path ends in NUL. The
// requests that name a file go through here before formatting anything.
int split_path(const char *fullname, int len, file_parts *fp) {
    if (fullname == nullptr) return ORVE__NO;
    if (len < 0) len = static_cast<int>(strlen(fullname));
    if (len > vstring::capacity) return ORVE__NO; // a path is never cut
    vstring path;
    initstring(&path, fullname, len);
    os_filename_to_channel(&path, &fp->name, fp->chancode, &fp->subdir);
    // The limit of 32 applies to the file name alone; the directories before it may be longer, as
    // they are not sent as text.
    if (fp->name.length > JBC_NAME_MAX || unsafe({fp->name.body, fp->name.length}))
        return ORVE__NO;
    int n = 0;
    while (n < JBC_NAME_MAX && fp->chancode[n] != ' ' && fp->chancode[n] != '\0') ++n;
    // The view is set up after the bounded scan, so neither the padding blanks nor a NUL of
    // chancode reach the request line.
    fp->chan = {fp->chancode, n};
    if (unsafe(fp->chan)) return ORVE__NO;
    return 0;
}

// Copies a field under the output rule: at most cap - 1 characters and a NUL.
void put_text(const char *p, int n, char *buf, int *len, int cap) {
    // A buffer without room for one character and a NUL gets an empty string if it has a byte at
    // all, and the length is reported as 0. A null buffer is thus a way to skip an output.
    if (buf == nullptr || cap < 2) {
        if (len != nullptr) *len = 0;
        if (buf != nullptr && cap >= 1) buf[0] = '\0';
        return;
    }
    // With n = 10 and cap = 8, k is 7: seven characters are stored, buf[7] is the NUL and *len
    // becomes 7. The reported length is what was stored, so a caller cannot see from it that the
    // field was longer.
    const int k = n < cap - 1 ? n : cap - 1;
    std::memcpy(buf, p, static_cast<size_t>(k));
    buf[k] = '\0';
    if (len != nullptr) *len = k;
}

// Builds the full path of a reply's file under the output rule; empty when it cannot be built.
void put_path(text chan, int subdir, const char *fnam, int flen, char *buf, int *len, int cap) {
    // Going through put_text with an empty text gives the unusable-buffer case the same results as
    // any other text output.
    if (buf == nullptr || cap < 2) {
        put_text("", 0, buf, len, cap);
        return;
    }
    // A local length is used because len may be null.
    int plen = 0;
    // A path that cannot be built gives an empty string and no error: the request goes on and
    // still delivers its other fields.
    if (os_channel_to_filename(buf, &plen, cap - 1, chan.p, chan.n, subdir, fnam, flen) != 0) {
        put_text("", 0, buf, len, cap);
        return;
    }
    if (len != nullptr) *len = plen;
}

// Reads the ':'-separated fields of a reply after "L:".
class fields {
  public:
    // Skips the letter and its colon. A line with no colon in second place reads as empty, so the
    // first field that is not the last one fails. Testing line[0] first keeps line[1] from being
    // read past the end of an empty line.
    explicit fields(const char *line) : p_(line[0] != '\0' && line[1] == ':' ? line + 2 : "") {}
    // The next field; false (missing separator) when it is not the last and no ':' follows.
    bool next(text *t, bool last) {
        // A failure sticks: after one missing separator each later call fails too, so no field can
        // be taken from the wrong place.
        if (failed_) return false;
        // For "12:5" the first call gives "12" and a call with last set gives "5". If a colon
        // follows the last field, the field ends there and the remainder is ignored, so a reply
        // with extra fields at its end is still accepted.
        const char *c = strchr(p_, ':');
        if (c == nullptr) {
            if (!last) {
                failed_ = true;
                return false;
            }
            *t = {p_, static_cast<int>(strlen(p_))};
            // Moves to the NUL, so that another read with last set gives an empty field and not
            // the same one again.
            p_ += t->n;
            return true;
        }
        *t = {p_, static_cast<int>(c - p_)};
        p_ = c + 1;
        return true;
    }
    template <class T> bool number(T *out, bool last) {
        text t;
        // The field is consumed before out is looked at; a null output skips storing but keeps the
        // following fields aligned.
        if (!next(&t, last)) return false;
        // The text is not checked to be a number: an empty or non-numeric field stores 0. The cast
        // narrows the 64-bit value to the caller's type.
        if (out != nullptr) *out = static_cast<T>(leading_number(t));
        return true;
    }
    // Reads an optional sign and the digits after it, and stops at the first other character:
    // "12ab" gives 12, "-5" gives -5 and an empty text gives 0. The length bounds the scan, since
    // a field inside a reply is followed by ':' and not by NUL.
    static long long leading_number(text t) {
        long long v = 0;
        int i = 0;
        bool neg = false;
        if (i < t.n && (t.p[i] == '-' || t.p[i] == '+')) neg = t.p[i++] == '-';
        for (; i < t.n && t.p[i] >= '0' && t.p[i] <= '9'; ++i) {
            v = v * 10 + (t.p[i] - '0');
            // Holding the value at 4294967295 after each digit keeps the next multiplication far
            // inside 64 bits however many digits arrive, and still lets every unsigned 32-bit
            // value through.
            if (v > 0xffffffffLL) v = 0xffffffffLL;
        }
        return neg ? -v : v;
    }
    const char *rest() const { return p_; }

  private:
    const char *p_;
    bool failed_ = false;
};

// "G" is a letter alone, while "G:" is not and goes on to the field reader. The line end must
// already be gone from the line.
bool letter_alone(const char *line) {
    return line[0] != '\0' && line[1] == '\0';
}

// The common single-line form: converse and map the letters ok/Z; anything else ORVE__NET.
int simple_reply(const char *login, int loginlen, char *buf, int n, char ok) {
    // buf goes in holding the request and comes back holding the reply, so the tests below look at
    // the answer's first letter.
    const int status = converse(login, loginlen, buf, n, JBC_LINE_MAX);
    if (status != ORVE__OK) return status;
    if (buf[0] == ok) return ORVE__OK;
    if (buf[0] == 'Z') return ORVE__NOCHANNEL;
    return ORVE__NET;
}

// Sends "<letter>:<channel>" and expects the same letter back. Case matters in this protocol: 'Q'
// holds a channel and 'q' releases it, so the letter must be passed on unchanged.
int simple_command(const char *chan, int chanlen, char letter) {
    text c;
    if (channel_arg(chan, chanlen, DEFAULT_BLANK, &c) != 0) return ORVE__NO;
    char buf[JBC_LINE_MAX];
    const int n = format_line(buf, "%c:%.*s\n", letter, c.n, c.p);
    if (n < 0) return ORVE__NO;
    // The connection is logged in, when that is needed, with the same channel the command names.
    return simple_reply(c.p, c.n, buf, n, letter);
}

// Sends a line again while the answer is 'Y', JBC_Y_SENDS sends at most.
int send_while_busy(text login, const char *line, int n, char ok) {
    char buf[JBC_LINE_MAX];
    for (int sends = 0; sends < JBC_Y_SENDS; ++sends) {
        // converse replaces the buffer with the reply, so each send starts from a fresh copy of
        // the line. The caller's line stays untouched for the next round.
        std::memcpy(buf, line, static_cast<size_t>(n));
        const int status = converse(login.p, login.n, buf, n, JBC_LINE_MAX);
        if (status != ORVE__OK) return status;
        // There is no wait in this loop; the next send follows at once. Here 'Y' means try again,
        // while in the message and host requests it maps to ORVE__DONE.
        if (buf[0] == 'Y') continue;
        if (buf[0] == ok) return ORVE__OK;
        if (buf[0] == 'Z') return ORVE__NOCHANNEL;
        return ORVE__NET;
    }
    // Reached when every one of the JBC_Y_SENDS sends was answered with 'Y'. Failures to converse
    // have returned earlier with their own status, so the two can be told apart.
    return ORVE__AGN;
}

// Reply letter of a message-data reply: the status before the fields are read, or 0 to read
// them. `plain` and `reload` are the letters of the request and of the reload variant.
int message_letter(const char *buf, char plain, char reload) {
    // The reload letter carries the same fields as the plain one and also asks for a configuration
    // reload. The flag is set before the letter is mapped, so a reply without fields sets it too.
    if (buf[0] == reload) mm_environment.reload_needed = 1;
    // A reload of 0 means that the request has no such variant; the test keeps a 0 from matching
    // the NUL of an empty reply.
    if (buf[0] == plain || (reload != 0 && buf[0] == reload))
        return letter_alone(buf) ? ORVE__EOF : 0;
    switch (buf[0]) {
    case 'X': return ORVE__DOK;
    case 'Y': return ORVE__DONE;
    case 'Z': return ORVE__NOCHANNEL;
    default: return ORVE__NET;
    }
}

// Sends a line on the main connection for a listing, logging in first when needed; one new
// login and send after a short send. Caller holds Serialize.
int listing_send(text login, text relogin, const char *line, int n) {
    if (Sock < 0) {
        const int status = hello(login.p, login.n);
        if (status != ORVE__OK) return status;
    }
    // A short send counts as a failure: the server may hold part of a line, and anything sent next
    // on that connection would be joined to it. Hence the close before the new login.
    if (wqx_send(Sock, line, static_cast<size_t>(n), 0) == n) return ORVE__OK;
    close_main();
    // The second login may name another channel than the first; FAT_NumOfMessagesPerHost starts
    // with "*" and logs in again with its own channel.
    const int status = hello(relogin.p, relogin.n);
    if (status != ORVE__OK) return status;
    if (wqx_send(Sock, line, static_cast<size_t>(n), 0) == n) return ORVE__OK;
    // The connection is closed after the second failure too, so that the next request starts with
    // a fresh login and not behind a partial line.
    close_main();
    return ORVE__NET;
}

// One listing: `entry(line, deliver)` answers 1 at the end line, 0 for an entry, or a failure
// status; `deliver` is false once a callback has answered 0 (the entry is checked, not passed).
template <class Entry> int listing(text login, text relogin, const char *line, int n, Entry entry) {
    jbc_fork_check();
    FAT_Init();
    // The lock is held while callbacks run, so a callback that starts another listing would come
    // back to this lock while its own thread holds it.
    pthread_mutex_lock(&Serialize);
    int status = listing_send(login, relogin, line, n);
    bool deliver = true;
    char buf[JBC_LINE_MAX];
    while (status == ORVE__OK) {
        // No close is needed on this path, because readline closes the main connection itself when
        // a receive fails.
        if (readline(Sock, buf, JBC_LINE_MAX) == 0) {
            status = ORVE__NET;
            break;
        }
        // The answer 1 is reserved for the end line and 0 for an entry, so a status returned by an
        // entry function must be neither. After a callback has asked to stop, the loop still reads
        // to the end line, which leaves the connection ready for the next request.
        const int r = entry(buf, &deliver);
        if (r == 1) break;
        if (r != 0) {
            status = r;
            close_main(); // the rest of the listing must not be read as another reply
        }
    }
    pthread_mutex_unlock(&Serialize);
    return status;
}

// A listing line: drops the CR that listing lines keep before their LF.
int line_length(char *buf) {
    int n = static_cast<int>(strlen(buf));
    // Without this the end line "C\r" would have length 2 and not be recognised by the length
    // tests in the entry functions, and the last field of each entry would end in a CR.
    if (n > 0 && buf[n - 1] == '\r') buf[--n] = '\0';
    return n;
}

// The GetFirst connection: send (one new login after a failed send) and read the reply.
int get_first_conversation(text login, char *buf, int n) {
    FAT_Init();
    jbc_fork_check();
    // This conversation has its own socket and mutex, so a GetFirst waiting for its answer does
    // not hold up requests on the main connection.
    pthread_mutex_lock(&GFSerialize);
    int status = ORVE__OK;
    if (Gf_Sock < 0) status = hello_get_first(login.p, login.n);
    // buf still holds the request after a failed send, so the same bytes can go out again after
    // the new login. It is overwritten once a send has succeeded and the reply is read.
    if (status == ORVE__OK && wqx_send(Gf_Sock, buf, static_cast<size_t>(n), 0) != n) {
        close_gf();
        status = hello_get_first(login.p, login.n);
        if (status == ORVE__OK && wqx_send(Gf_Sock, buf, static_cast<size_t>(n), 0) != n) {
            close_gf();
            status = ORVE__NET;
        }
    }
    // A failed read is not followed by another try, unlike a failed send. An empty reply line also
    // counts as 0 here, and closes the connection as well.
    if (status == ORVE__OK && read1line(Gf_Sock, buf, JBC_LINE_MAX) == 0) {
        close_gf();
        status = ORVE__NET;
    }
    pthread_mutex_unlock(&GFSerialize);
    return status;
}

// Reads "G:host:messages:type:depth", or the same after 'g'. From "G:h:12:x:3" it stores host "h",
// 12 messages and depth 3, and passes 'x' to queue_type. Outputs are stored as they are read, so
// after ORVE__NET the earlier ones may already have changed.
int get_first_reply(const char *buf, char ok, char *hostname, int *hostlen, int maxhostlen,
                    int *nmsg, FAT_QueueType_t *queuetype, int *threaddepth) {
    if (buf[0] != ok) {
        switch (buf[0]) {
        // 'X' means the end here, the same as a bare 'G' below, whereas message_letter maps 'X' to
        // ORVE__DOK. The two mappings cannot be merged.
        case 'X': return ORVE__EOF;
        case 'Y': return ORVE__DONE;
        case 'Z': return ORVE__NOCHANNEL;
        default: return ORVE__NET;
        }
    }
    if (letter_alone(buf)) return ORVE__EOF;
    fields f(buf);
    text t;
    if (!f.next(&t, false)) return ORVE__NET;
    put_text(t.p, t.n, hostname, hostlen, maxhostlen);
    if (!f.number(nmsg, false)) return ORVE__NET;
    if (!f.next(&t, false)) return ORVE__NET;
    // An empty type field is passed on as a blank, since t.p[0] would then be the separator that
    // follows it.
    if (queuetype != nullptr) queue_type(t.n > 0 ? t.p[0] : ' ', queuetype);
    if (!f.number(threaddepth, true)) return ORVE__NET;
    return ORVE__OK;
}

// Turns the caller's queue type into its request letter. A null pointer counts as type 0.
char wait_letter(const FAT_QueueType_t *queuetype) {
    const int v = queuetype != nullptr ? static_cast<int>(*queuetype) : 0;
    // The range test guards the table index: a value below 0 or above FAT_MORE gives a blank and
    // no read outside Waitletter.
    return v >= 0 && v <= FAT_MORE ? Waitletter[v] : ' ';
}

// The message fields of FAT_GetWithHost and FAT_ReserveMessage after subdirectory and name.
int message_tail(fields &f, FAT_QueueType_t *queuetype, int *recipients, char *owner,
                 int *ownerlen, int maxownerlen, int *priority, int *bytecount,
                 os_system_time *creation, os_system_time *last_try, os_system_time *due_date,
                 os_system_time *expiry) {
    // The order of the reads is the order of the fields on the line: type, recipients, owner,
    // priority, size, creation, last try, due date, expiry. The caller must have consumed
    // subdirectory and name first, or every value would land in the wrong output.
    text t;
    if (!f.next(&t, false)) return ORVE__NET;
    if (queuetype != nullptr) queue_type(t.n > 0 ? t.p[0] : ' ', queuetype);
    if (!f.number(recipients, false)) return ORVE__NET;
    if (!f.next(&t, false)) return ORVE__NET;
    put_text(t.p, t.n, owner, ownerlen, maxownerlen);
    // The || chain stops at the first missing field; outputs before it are already stored and
    // those after it stay as they were. Expiry is marked as last, so it needs no colon after it.
    if (!f.number(priority, false) || !f.number(bytecount, false) ||
        !f.number(creation, false) || !f.number(last_try, false) ||
        !f.number(due_date, false) || !f.number(expiry, true))
        return ORVE__NET;
    return ORVE__OK;
}

} // namespace

// Announces a new message file to the job controller. The path supplies channel, subdirectory and
// name; the start time can be given as a number, as text, or not at all.
int FAT_Add(const char *fullname, int fullnamelen, const char *host, int hostlen, int recipients,
            const char *owner, int ownerlen, int priority, int bytecount,
            os_system_time aftertime, os_system_time expiry, const char *afterstr) {
    file_parts fp;
    if (split_path(fullname, fullnamelen, &fp) != 0) return ORVE__NO;
    const text h = host_arg(host, hostlen, DEFAULT_BLANK);
    text o = arg(owner, ownerlen, DEFAULT_BLANK);
    // An owner that is too long keeps its first 32 characters, while host_arg keeps the last 32 of
    // a host.
    if (o.n > JBC_NAME_MAX) o.n = JBC_NAME_MAX;
    // afterstr is checked only when aftertime is 0, because otherwise it is not sent.
    if (unsafe(h) || unsafe(o) ||
        (aftertime == 0 && afterstr != nullptr && unsafe({afterstr, (int)strlen(afterstr)})))
        return ORVE__NO;
    char buf[JBC_LINE_MAX];
    int n;
    // The three lines differ after the expiry field. An aftertime of 500 ends the line in ":500",
    // an afterstr of "60" ends it in ":+60", and with neither the line stops at the expiry. A
    // nonzero aftertime wins over afterstr.
    if (aftertime != 0)
        n = format_line(buf, "A:%.*s:%d:%.*s:%.*s:%d:%.*s:%d:%d:%u:%u\n", fp.chan.n, fp.chan.p,
                        fp.subdir, fp.name.length, fp.name.body, h.n, h.p, recipients, o.n, o.p,
                        priority, bytecount, expiry, aftertime);
    else if (afterstr != nullptr)
        n = format_line(buf, "A:%.*s:%d:%.*s:%.*s:%d:%.*s:%d:%d:%u:+%s\n", fp.chan.n, fp.chan.p,
                        fp.subdir, fp.name.length, fp.name.body, h.n, h.p, recipients, o.n, o.p,
                        priority, bytecount, expiry, afterstr);
    else
        n = format_line(buf, "A:%.*s:%d:%.*s:%.*s:%d:%.*s:%d:%d:%u\n", fp.chan.n, fp.chan.p,
                        fp.subdir, fp.name.length, fp.name.body, h.n, h.p, recipients, o.n, o.p,
                        priority, bytecount, expiry);
    if (n < 0) return ORVE__NO;
    // converse_add takes no login channel, unlike converse; the channel of the path goes out as
    // the first field of the line.
    const int status = converse_add(buf, n, JBC_LINE_MAX);
    if (status != ORVE__OK) return status;
    if (buf[0] == 'A') return ORVE__OK;
    if (buf[0] == 'Z') return ORVE__NOCHANNEL;
    return ORVE__NET;
}

int FAT_Delete(const char *fullname, int fullnamelen) {
    file_parts fp;
    if (split_path(fullname, fullnamelen, &fp) != 0) return ORVE__NO;
    char buf[JBC_LINE_MAX];
    const int n = format_line(buf, "D:%.*s:%d:%.*s\n", fp.chan.n, fp.chan.p, fp.subdir,
                              fp.name.length, fp.name.body);
    if (n < 0) return ORVE__NO;
    return simple_reply(fp.chan.p, fp.chan.n, buf, n, 'D');
}

int FAT_Reschedule(const vstring *oldfile, const vstring *newfile, int recipient_count,
                   int priority, os_system_time due_date) {
    if (oldfile == nullptr || newfile == nullptr) return ORVE__NO;
    file_parts older, newer;
    // Both paths are split and checked before anything is formatted. The request carries one
    // channel, that of the old file, so the channel of the new path is checked but not sent, and
    // neither subdirectory is.
    if (split_path(oldfile->body, orve::cs_len(oldfile), &older) != 0 ||
        split_path(newfile->body, orve::cs_len(newfile), &newer) != 0)
        return ORVE__NO;
    char buf[JBC_LINE_MAX];
    // The last field is always sent as 0; the one before it is the due date.
    const int n = format_line(buf, "R:%.*s:%.*s:%.*s:%d:%d:%u:%u\n", older.chan.n, older.chan.p,
                              older.name.length, older.name.body, newer.name.length,
                              newer.name.body, recipient_count, priority, due_date, 0u);
    if (n < 0) return ORVE__NO;
    return simple_reply(older.chan.p, older.chan.n, buf, n, 'R');
}

int FAT_ReleaseMessage(const char *fullname, int fullnamelen) {
    file_parts fp;
    if (split_path(fullname, fullnamelen, &fp) != 0) return ORVE__NO;
    char buf[JBC_LINE_MAX];
    // Just the file name is sent; the channel from the path serves for the login. Lower case 'o'
    // gives back what 'O' in FAT_ReserveMessage reserved.
    const int n = format_line(buf, "o:%.*s\n", fp.name.length, fp.name.body);
    if (n < 0) return ORVE__NO;
    const int status = converse(fp.chan.p, fp.chan.n, buf, n, JBC_LINE_MAX);
    if (status != ORVE__OK) return status;
    if (buf[0] == 'o') return ORVE__OK;
    if (buf[0] == 'Z') return ORVE__NOCHANNEL;
    // 'Y' is an answer of its own for this request, which is why simple_reply, where it would
    // become ORVE__NET, is not used.
    if (buf[0] == 'Y') return ORVE__DONE;
    return ORVE__NET;
}

int FAT_ReserveMessage(const char *fullname, int fullnamelen, FAT_QueueType_t *queuetype,
                       int *subdir, int *recipients, char *owner, int *ownerlen, int maxownerlen,
                       int *priority, int *bytecount, os_system_time *creation,
                       os_system_time *last_try, os_system_time *due_date,
                       os_system_time *expiry) {
    file_parts fp;
    if (split_path(fullname, fullnamelen, &fp) != 0) return ORVE__NO;
    char buf[JBC_LINE_MAX];
    const int n = format_line(buf, "O:%.*s\n", fp.name.length, fp.name.body);
    if (n < 0) return ORVE__NO;
    const int status = converse(fp.chan.p, fp.chan.n, buf, n, JBC_LINE_MAX);
    if (status != ORVE__OK) return status;
    // This request has no reload variant, hence the 0.
    const int letter = message_letter(buf, 'O', 0);
    if (letter != 0) return letter;
    fields f(buf);
    text t;
    // The name in the reply must be read to reach the fields behind it, but it is dropped, since
    // the caller supplied the file name.
    if (!f.number(subdir, false) || !f.next(&t, false)) return ORVE__NET;
    return message_tail(f, queuetype, recipients, owner, ownerlen, maxownerlen, priority,
                        bytecount, creation, last_try, due_date, expiry);
}

int FAT_ReleaseHost(const char *chan, int chanlen, const char *hostname, int hostlen) {
    text c;
    if (channel_arg(chan, chanlen, DEFAULT_BLANK, &c) != 0) return ORVE__NO;
    const text h = host_arg(hostname, hostlen, DEFAULT_BLANK);
    if (unsafe(h)) return ORVE__NO;
    char buf[JBC_LINE_MAX];
    const int n = format_line(buf, "E:%.*s:%.*s\n", c.n, c.p, h.n, h.p);
    if (n < 0) return ORVE__NO;
    const int status = converse(c.p, c.n, buf, n, JBC_LINE_MAX);
    if (status != ORVE__OK) return status;
    if (buf[0] == 'E') return ORVE__OK;
    if (buf[0] == 'Z') return ORVE__NOCHANNEL;
    if (buf[0] == 'Y') return ORVE__DONE;
    return ORVE__NET;
}

int FAT_GetWithHost(const char *chan, int chanlen, const char *hostname, int hostlen, int *subdir,
                    char *filename, int *filelen, int maxfilelen, char *fullname, int *fulllen,
                    int maxfulllen, FAT_QueueType_t *queuetype, int *recipients, char *owner,
                    int *ownerlen, int maxownerlen, int *priority, int *bytecount,
                    os_system_time *creation, os_system_time *last_try, os_system_time *due_date,
                    os_system_time *expiry) {
    // queuetype is both input and output: its incoming value selects the letter in the request,
    // and message_tail overwrites it from the reply. A null pointer is therefore refused, although
    // most other outputs may be null.
    if (queuetype == nullptr) return ORVE__NO;
    text c;
    // A missing channel becomes "l" here, not the blank that most requests use.
    if (channel_arg(chan, chanlen, DEFAULT_LOCAL, &c) != 0) return ORVE__NO;
    const text h = host_arg(hostname, hostlen, DEFAULT_BLANK);
    if (unsafe(h)) return ORVE__NO;
    char buf[JBC_LINE_MAX];
    const int n = format_line(buf, "F:%.*s:%.*s:%c\n", c.n, c.p, h.n, h.p, wait_letter(queuetype));
    if (n < 0) return ORVE__NO;
    const int status = converse(c.p, c.n, buf, n, JBC_LINE_MAX);
    if (status != ORVE__OK) return status;
    const int letter = message_letter(buf, 'F', 'f');
    if (letter != 0) return letter;
    fields f(buf);
    // A local copy is kept because the full path needs the subdirectory even when the caller
    // passes no place for it.
    int32_t sub = -1;
    text t;
    if (!f.number(&sub, false)) return ORVE__NET;
    if (subdir != nullptr) *subdir = sub;
    if (!f.next(&t, false)) return ORVE__NET;
    put_text(t.p, t.n, filename, filelen, maxfilelen);
    // The path is built from the reply's own name field, not from filename, which may have been
    // shortened to fit the caller's buffer.
    put_path(c, sub, t.p, t.n, fullname, fulllen, maxfulllen);
    return message_tail(f, queuetype, recipients, owner, ownerlen, maxownerlen, priority,
                        bytecount, creation, last_try, due_date, expiry);
}

int FAT_GetNotify(char *chan, int *chanlen, int *subdir, char *filename, int *filelen,
                  int maxfilelen, char *fullname, int *fulllen, int maxfulllen, int *priority,
                  os_system_time *creation, os_system_time *last_try, os_system_time *due_date,
                  os_system_time *expiry, os_system_time *notice_due_date,
                  os_system_time *last_notice) {
    if (chan == nullptr || chanlen == nullptr) return ORVE__NO;
    char buf[JBC_LINE_MAX];
    // The length needs no test, as this fixed text always fits.
    const int n = format_line(buf, "f:\n");
    const int status = converse(DEFAULT_LOCAL, 1, buf, n, JBC_LINE_MAX);
    if (status != ORVE__OK) return status;
    // The letters are the reverse of those in FAT_GetWithHost: 'f' is the plain reply here and 'F'
    // the one that also asks for a reload.
    const int letter = message_letter(buf, 'f', 'F');
    // ORVE__EOF is the one special status passed on; the answers 'X', 'Y' and 'Z' all come back as
    // ORVE__NET.
    if (letter != 0) return letter == ORVE__EOF ? ORVE__EOF : ORVE__NET;
    fields f(buf);
    text c, t;
    if (!f.next(&c, false)) return ORVE__NET;
    if (c.n > JBC_NAME_MAX) c.n = JBC_NAME_MAX;
    // No size is passed for chan, so the caller must provide JBC_NAME_MAX + 1 bytes, which is 33
    // with the NUL.
    put_text(c.p, c.n, chan, chanlen, JBC_NAME_MAX + 1);
    int32_t sub = -1;
    if (!f.number(&sub, false)) return ORVE__NET;
    if (subdir != nullptr) *subdir = sub;
    if (!f.next(&t, false)) return ORVE__NET;
    put_text(t.p, t.n, filename, filelen, maxfilelen);
    put_path(c, sub, t.p, t.n, fullname, fulllen, maxfulllen);
    if (!f.number(priority, false) || !f.number(creation, false) ||
        !f.number(last_try, false) || !f.number(due_date, false) ||
        !f.number(expiry, false) || !f.number(notice_due_date, false) ||
        !f.number(last_notice, true))
        return ORVE__NET;
    return ORVE__OK;
}

int FAT_GetFirst(const char *chan, int chanlen, int maxwait, int *threaddepth,
                 FAT_QueueType_t *queuetype, char *hostname, int *hostlen, int maxhostlen,
                 int *numberofmessages) {
    if (queuetype == nullptr) return ORVE__NO;
    text c;
    if (channel_arg(chan, chanlen, DEFAULT_BLANK, &c) != 0) return ORVE__NO;
    char buf[JBC_LINE_MAX];
    // maxwait is passed on as given; no range is checked here. The incoming queue type goes out as
    // a letter and is replaced from the reply, so null is refused above.
    const int n = format_line(buf, "G:%.*s:%d:%c\n", c.n, c.p, maxwait, wait_letter(queuetype));
    if (n < 0) return ORVE__NO;
    const int status = get_first_conversation(c, buf, n);
    if (status != ORVE__OK) return status;
    return get_first_reply(buf, 'G', hostname, hostlen, maxhostlen, numberofmessages, queuetype,
                           threaddepth);
}

int FAT_GetFirstWild(const char *chan, int chanlen, const char *hostpattern, int hostpatternlen,
                     FAT_QueueType_t *queuetype, char *hostname, int *hostlen, int maxhostlen,
                     int *nmsg, int *threaddepth) {
    if (queuetype == nullptr) return ORVE__NO;
    text c;
    if (channel_arg(chan, chanlen, DEFAULT_BLANK, &c) != 0) return ORVE__NO;
    const text h = host_arg(hostpattern, hostpatternlen, DEFAULT_ALL);
    if (unsafe(h)) return ORVE__NO;
    char buf[JBC_LINE_MAX];
    const int n =
        format_line(buf, "g:%.*s:%c:%.*s\n", c.n, c.p, wait_letter(queuetype), h.n, h.p);
    if (n < 0) return ORVE__NO;
    const int status = get_first_conversation(c, buf, n);
    if (status != ORVE__OK) return status;
    return get_first_reply(buf, 'g', hostname, hostlen, maxhostlen, nmsg, queuetype,
                           threaddepth);
}

int FAT_RescheduleHost(const char *chan, int chanlen, const char *hostname, int hostlen,
                       os_system_time due_date) {
    text c;
    if (channel_arg(chan, chanlen, DEFAULT_BLANK, &c) != 0) return ORVE__NO;
    const text h = host_arg(hostname, hostlen, DEFAULT_BLANK);
    if (unsafe(h)) return ORVE__NO;
    char line[JBC_LINE_MAX];
    const int n = format_line(line, "r:%.*s:%.*s:%u\n", c.n, c.p, h.n, h.p, due_date);
    if (n < 0) return ORVE__NO;
    // 'Y' answers are handled by sending the line again, so the caller gets ORVE__AGN if they do
    // not stop.
    return send_while_busy(c, line, n, 'r');
}

int FAT_SubmitMaster(const char *chan, int /*chanlen*/, FAT_QueueType_t queuetype,
                     const char *filter, int filterlen) {
    if (chan == nullptr) return ORVE__NO;
    // The length argument is ignored: the name runs to its first blank or NUL, or to 32
    // characters. chan must therefore hold 32 readable bytes or end earlier in one of those. A
    // longer name is cut here, not refused as in channel_arg.
    int len = 0;
    while (len < JBC_NAME_MAX && chan[len] != ' ' && chan[len] != '\0') ++len;
    text c{chan, len};
    if (unsafe(c)) return ORVE__NO;
    text fl{"", 0};
    // A filter length of 0 means no filter even when the pointer is set; a negative length is
    // measured by arg.
    if (filter != nullptr && filterlen != 0) fl = arg(filter, filterlen, "");
    if (fl.n > JBC_FILTER_MAX) {
        // Like a host, a filter that is too long keeps its end: the last JBC_FILTER_MAX characters
        // are sent.
        fl.p += fl.n - JBC_FILTER_MAX;
        fl.n = JBC_FILTER_MAX;
    }
    if (unsafe(fl)) return ORVE__NO;
    char line[JBC_LINE_MAX];
    const int n = format_line(line, "S:%.*s:%.*s:%c\n", c.n, c.p, fl.n, fl.p,
                              wait_letter(&queuetype));
    if (n < 0) return ORVE__NO;
    return send_while_busy(c, line, n, 'S');
}

int FAT_Hold(const char *chan, int chanlen) {
    return simple_command(chan, chanlen, 'Q');
}

int FAT_Release(const char *chan, int chanlen) {
    return simple_command(chan, chanlen, 'q');
}

int FAT_SubmitSlave(const char *chan, int chanlen) {
    return simple_command(chan, chanlen, 's');
}

int FAT_Sync() {
    // The command form needs a channel field, so the local channel "l" is sent, making the line
    // "B:l" and its line end.
    return simple_command(DEFAULT_LOCAL, 1, 'B');
}

int FAT_NumOfMessages(int *messages, int *delayedmessages) {
    if (messages == nullptr || delayedmessages == nullptr) return ORVE__NO;
    char buf[JBC_LINE_MAX];
    const int n = format_line(buf, "n:\n");
    const int status = converse(DEFAULT_ALL, 1, buf, n, JBC_LINE_MAX);
    if (status != ORVE__OK) return status;
    if (buf[0] != 'n') return ORVE__NET;
    if (letter_alone(buf)) return ORVE__EOF;
    fields f(buf);
    // The first count may already be stored when the second is missing, so neither output should
    // be used unless the status is ORVE__OK.
    if (!f.number(messages, false) || !f.number(delayedmessages, true)) return ORVE__NET;
    return ORVE__OK;
}

int FAT_Dump(int debug) {
    char buf[JBC_LINE_MAX];
    // An int takes at most 11 characters, so the line is at most 14 long and the length is not
    // tested.
    const int n = format_line(buf, "W:%d\n", debug);
    return simple_reply(DEFAULT_ALL, 1, buf, n, 'W');
}

int FAT_Statistics(fat_stats_t *stats) {
    char buf[JBC_LINE_MAX];
    const int n = format_line(buf, "T:\n");
    const int status = converse(DEFAULT_ALL, 1, buf, n, JBC_LINE_MAX);
    // With a null stats the request still goes out and the status tells whether a reply came.
    if (status != ORVE__OK || stats == nullptr) return status;
    // A reply without statistics leaves *stats as it was and still gives ORVE__OK. A caller that
    // must notice this should clear the structure first, as FAT_IsUp does.
    if (buf[0] != 'T' || buf[1] != ':') return ORVE__OK;
    // The structure is filled as a row of 32-bit words, so its members must keep the order and
    // width of the reply's fields, and FAT_STATS_WORDS must not exceed its size in words.
    uint32_t *words = reinterpret_cast<uint32_t *>(stats);
    const char *p = buf + 2;
    // "T:5:17:0" sets words 0, 1 and 2 to 5, 17 and 0. The loop ends at the first field that does
    // not begin with a digit, and the words not reached keep their old values.
    for (int i = 0; i < FAT_STATS_WORDS && *p >= '0' && *p <= '9'; ++i) {
        const char *c = strchr(p, ':');
        const text t{p, c != nullptr ? static_cast<int>(c - p) : static_cast<int>(strlen(p))};
        words[i] = static_cast<uint32_t>(fields::leading_number(t));
        if (c == nullptr) break;
        p = c + 1;
    }
    return ORVE__OK;
}

int FAT_Change_Config(FAT_ConfigType_t type, const char *name, FAT_ConfigParameter_t param,
                      const char *value) {
    const text nm = arg(name, -1, "");
    const text v = arg(value, -1, "");
    if (unsafe(nm) || unsafe(v)) return ORVE__NO;
    char buf[JBC_LINE_MAX];
    // The enum values are themselves the characters sent, so they must stay single printable
    // letters of the protocol. A null name or value goes out as an empty field.
    const int n = format_line(buf, "P:%c:%.*s:%c:%.*s\n", static_cast<char>(type), nm.n, nm.p,
                              static_cast<char>(param), v.n, v.p);
    if (n < 0) return ORVE__NO;
    // The reply letter is not examined: ORVE__OK says that the exchange took place, not what the
    // answer was.
    return converse(DEFAULT_ALL, 1, buf, n, JBC_LINE_MAX);
}

int FAT_ListChannels(void *context, FAT_ChannelCallback callback) {
    const text all{DEFAULT_ALL, 1};
    // The 3 is the length of "C:\n" and must change with the text.
    return listing(all, all, "C:\n", 3, [&](char *line, bool *deliver) -> int {
        const int len = line_length(line);
        if (line[0] != 'C') return ORVE__NET;
        // The end line is the letter alone; an entry such as "C:name:A" is longer. The letter is
        // tested first, so any other bare letter is a failure and not an end.
        if (len == 1) return 1;
        fields f(line);
        text name, state;
        if (!f.next(&name, false) || !f.next(&state, true) || state.n < 1) return ORVE__NET;
        FAT_ChannelState_t s;
        switch (state.p[0]) {
        case 'A': s = FAT_ACTIVE; break;
        case 'E': s = FAT_EMPTY; break;
        case 'H': s = FAT_HELD; break;
        // An unknown state letter ends the whole listing with ORVE__NET, even when delivery has
        // already been stopped.
        default: return ORVE__NET;
        }
        if (*deliver && callback != nullptr) {
            // The copy gives the callback a NUL-terminated name. The buffer is as large as the
            // line the name came from, so the name is never shortened and name.n matches it.
            char nm[JBC_LINE_MAX];
            put_text(name.p, name.n, nm, nullptr, sizeof nm);
            *deliver = callback(context, nm, name.n, s) != 0;
        }
        return 0;
    });
}

int FAT_ListMessages(void *context, const char *chan, int chanlen, FAT_MessageCallback callback) {
    if (chan == nullptr || chanlen == 0) return ORVE__NO;
    text c;
    // The null default leaves an empty channel empty, and a name that starts with a blank is cut
    // to nothing; both are refused here, because this request has no default channel.
    if (channel_arg(chan, chanlen, nullptr, &c) != 0 || c.n == 0) return ORVE__NO;
    char req[JBC_LINE_MAX];
    const int n = format_line(req, "M:%.*s\n", c.n, c.p);
    if (n < 0) return ORVE__NO;
    return listing(c, c, req, n, [&](char *line, bool *deliver) -> int {
        const int len = line_length(line);
        // 'Z' is a status for the caller, but listing treats it like any failure and closes the
        // main connection.
        if (line[0] == 'Z') return ORVE__NOCHANNEL;
        if (line[0] != 'M') return ORVE__NET;
        if (len == 1) return 1;
        fields f(line);
        text host, fname, qt, owner;
        int32_t sub = 0, rcpts = 0, prio = 0, size = 0;
        os_system_time creation = 0, last_try = 0, due = 0, expiry = 0;
        // All twelve fields are read into locals before the callback runs, so it never sees a
        // half-read entry, and a damaged line is noticed even when nothing is being delivered.
        if (!f.next(&host, false) || !f.number(&sub, false) || !f.next(&fname, false) ||
            !f.next(&qt, false) || !f.number(&rcpts, false) || !f.next(&owner, false) ||
            !f.number(&prio, false) || !f.number(&size, false) || !f.number(&creation, false) ||
            !f.number(&last_try, false) || !f.number(&due, false) || !f.number(&expiry, true))
            return ORVE__NET;
        if (*deliver && callback != nullptr) {
            char h[JBC_LINE_MAX], fn[JBC_LINE_MAX], ow[JBC_LINE_MAX], full[JBC_PATH_BUFFER];
            int fnlen = 0, fulllen = 0;
            put_text(host.p, host.n, h, nullptr, sizeof h);
            put_text(fname.p, fname.n, fn, &fnlen, sizeof fn);
            put_text(owner.p, owner.n, ow, nullptr, sizeof ow);
            // The entries carry no channel, so the path is built with the channel of the request.
            // If it cannot be built, the callback gets an empty path of length 0.
            put_path(c, sub, fname.p, fname.n, full, &fulllen, sizeof full);
            FAT_QueueType_t type = FAT_UNKNOWN;
            queue_type(qt.n > 0 ? qt.p[0] : ' ', &type);
            *deliver = callback(context, h, c.p, c.n, sub, fn, fnlen, full, fulllen, type, rcpts,
                                ow, prio, size, creation, last_try, due, expiry) != 0;
        }
        return 0;
    });
}

int FAT_ListJobs(void *context, FAT_TextCallback chancallback, FAT_NumberCallback jobcallback,
                 FAT_TextCallback hostcallback, FAT_NumberTextCallback msgcallback) {
    const text all{DEFAULT_ALL, 1};
    return listing(all, all, "J:\n", 3, [&](char *line, bool *deliver) -> int {
        const int len = line_length(line);
        if (len <= 1) return 1; // a letter alone ends the listing, whatever the letter
        // The colon after the letter is optional here. For "J:42" body points at "42" and blen is
        // 4 - 2 = 2.
        const char *body = line[1] == ':' ? line + 2 : line + 1;
        const int blen = static_cast<int>(line + len - body);
        // A line without a callback for its letter counts as a wish to continue.
        int keep = 1;
        switch (line[0]) {
        case 'C':
            if (*deliver && chancallback) keep = chancallback(context, body, blen);
            break;
        case 'H':
            if (*deliver && hostcallback) keep = hostcallback(context, body, blen);
            break;
        case 'J':
            if (*deliver && jobcallback)
                keep = jobcallback(context,
                                   static_cast<int>(fields::leading_number({body, blen})));
            break;
        case 'M': {
            // For "M:7:name" the number is 7 and the text is "name", with length 8 - 3 - 1 = 4.
            // Later colons stay part of the text, since the search stops at the first one.
            const char *c = static_cast<const char *>(std::memchr(body, ':', blen));
            if (c == nullptr) return ORVE__NET;
            const int number = static_cast<int>(
                fields::leading_number({body, static_cast<int>(c - body)}));
            if (*deliver && msgcallback)
                keep = msgcallback(context, number, c + 1, static_cast<int>(line + len - c - 1));
            break;
        }
        default: return ORVE__NET;
        }
        // Once delivery has stopped, keep is still its initial 1, and storing it without this test
        // would turn the callbacks on again.
        if (*deliver) *deliver = keep != 0;
        return 0;
    });
}

int FAT_NumOfMessagesPerHost(void *context, const char *chan, int chanlen,
                             FAT_HostCountCallback callback) {
    if (chan == nullptr || chanlen == 0) return ORVE__NO;
    text c;
    if (channel_arg(chan, chanlen, nullptr, &c) != 0 || c.n == 0) return ORVE__NO;
    char req[JBC_LINE_MAX];
    const int n = format_line(req, "N:%.*s\n", c.n, c.p);
    if (n < 0) return ORVE__NO;
    // The first login uses "*" and a login after a failed send uses the requested channel; the two
    // arguments must not be swapped.
    return listing({DEFAULT_ALL, 1}, c, req, n, [&](char *line, bool *deliver) -> int {
        const int len = line_length(line);
        if (line[0] == 'Z') return ORVE__NOCHANNEL;
        if (line[0] != 'N') return ORVE__NET;
        if (len == 1) return 1;
        fields f(line);
        text host;
        int32_t first = 0, second = 0;
        if (!f.next(&host, false) || !f.number(&first, false) || !f.number(&second, true))
            return ORVE__NET;
        if (*deliver && callback != nullptr) {
            char h[JBC_LINE_MAX];
            put_text(host.p, host.n, h, nullptr, sizeof h);
            *deliver = callback(context, h, first, second) != 0;
        }
        return 0;
    });
}

int FAT_Reload_Jobs() {
    jbc_fork_check();
    FAT_Init();
    pthread_mutex_lock(&Serialize);
    int status = ORVE__OK;
    if (Sock < 0) status = hello(DEFAULT_ALL, 1);
    if (status == ORVE__OK) {
        static const char line[] = "Y:\n";
        char buf[JBC_LINE_MAX];
        // This request does its own sending and reading under the lock, with a single try. Here
        // 'Y' is the expected answer and not a sign to send again. Any other outcome closes the
        // connection, so that a late or unexpected line is not read by the next request.
        if (wqx_send(Sock, line, sizeof line - 1, 0) != static_cast<long>(sizeof line - 1) ||
            readline(Sock, buf, JBC_LINE_MAX) == 0 || buf[0] != 'Y') {
            close_main();
            status = ORVE__NET;
        }
    }
    pthread_mutex_unlock(&Serialize);
    return status;
}

int FAT_GetFatInfo(int item_code, void *pointer) {
    if (pointer == nullptr) return ORVE__NO;
    if (item_code != 0 && item_code != 1) return ORVE__NO;
    // Initialisation must run before Port and BindAddress are read below; the arguments are
    // checked first, so a bad call does not trigger it.
    FAT_Init();
    if (item_code == 0) {
        *static_cast<int *>(pointer) = Port;
        return ORVE__OK;
    }
    // For item 1 the pointer is a character buffer that receives the address text and its NUL, so
    // it should hold WQX_INET_TEXT bytes; for item 0 it is an int.
    char text_addr[WQX_INET_TEXT];
    wqx_inet_ntoa(BindAddress, text_addr);
    std::memcpy(pointer, text_addr, strlen(text_addr) + 1);
    return ORVE__OK;
}

int FAT_IsUp(os_system_time *uptime, int reload_config) {
    if (reload_config != 0) FAT_WellDone();
    // Cleared first, because FAT_Statistics can answer ORVE__OK without filling it; *uptime is
    // then 0 and not an undefined value.
    fat_stats_t stats{};
    const int status = FAT_Statistics(&stats);
    // The starttime word of the reply is passed on as it is; no elapsed time is computed from it.
    if (uptime != nullptr) *uptime = status == ORVE__OK ? stats.starttime : 0;
    return status;
}

namespace {

// The OS layer's queue cache reaches the job controller through these, registered while the
// library loads (the OS layer includes nothing above itself).
int seam_get_with_host(const char *chan, int chanlen, const char *hostname, int hostlen,
                       int *subdir, char *filename, int *filelen, int maxfilelen, char *fullname,
                       int *fulllen, int maxfulllen, int *queuetype, int *recipients, char *owner,
                       int *ownerlen, int maxownerlen, int *priority, int *bytecount,
                       os_system_time *creation, os_system_time *last_try,
                       os_system_time *due_date, os_system_time *expiry) {
    if (queuetype == nullptr) return ORVE__NO;
    // The OS layer passes the type as a plain int, so it is checked before the cast; anything
    // outside FAT_UNKNOWN to FAT_MORE becomes FAT_UNKNOWN. The result is copied back whatever the
    // status is.
    FAT_QueueType_t qt = *queuetype >= FAT_UNKNOWN && *queuetype <= FAT_MORE
                             ? static_cast<FAT_QueueType_t>(*queuetype)
                             : FAT_UNKNOWN;
    const int status = FAT_GetWithHost(chan, chanlen, hostname, hostlen, subdir, filename,
                                       filelen, maxfilelen, fullname, fulllen, maxfulllen, &qt,
                                       recipients, owner, ownerlen, maxownerlen, priority,
                                       bytecount, creation, last_try, due_date, expiry);
    *queuetype = qt;
    return status;
}

// The one object of this type exists for its constructor, which runs during static initialisation;
// nothing reads it afterwards.
struct seam_registration {
    seam_registration() {
        // The order of the entries must match the members of os_jbc_routines. FAT_GetWithHost goes
        // in through seam_get_with_host because its queue type parameter differs; the others are
        // entered directly.
        const os_jbc_routines table{FAT_Add,        seam_get_with_host, FAT_Delete,
                                    FAT_Reschedule, FAT_Hold,           FAT_Release};
        os_set_jbc_routines(&table);
    }
} registered;

} // namespace
