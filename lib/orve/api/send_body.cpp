/* send_body.cpp - the text of a QOVA_send message, one line at a time: the header built from
 * items, environment variables, extra lines and the first part's own header lines, then the
 * body parts in item order, each read from a file or a caller routine and encoded, wrapped in
 * multipart/mixed when more than one part carries body.
 *
 * Lines that come many at once (a header block, encoder output, boundaries) wait as pending
 * lines in chunks and are handed out one per call before anything is read on.
 *
 * Safety: a caller routine that reports more than the room it was given, or a negative count,
 * ends its part with ORVE__ERRPROCINP (nothing past the buffer is ever read); a prompt answer
 * is taken up to its NUL or 256 characters. Body files are opened with the caller's rights.
 */
#include "api/send.h"

#include "auth/boundary.h"
#include "charset/charset.h"
#include "config/context.h"
#include "config/master.h"
#include "config/pools.h"
#include "core/compare.h"
#include "core/longvalue.h"
#include "core/vstring.h"
#include "encoding/mimefields.h"
#include "encoding/names.h"
#include "os/bstream.h"
#include "os/ostime.h"
#include "os/privileges.h"
#include "os/tailor.h"
#include "os/unique.h"
#include "syntax/address.h"
#include "syntax/header_output.h"
#include "syntax/header_read.h"
#include "syntax/headerstruct.h"

#include <cctype>
#include <cstring>
#include <ctime>
#include <string>

namespace {

using enum send_file_status_type;

// A line is cut to 1023 characters so that next_pending can still put its LF behind the text; with
// the LF a line is 1024 characters at most.
constexpr int32_t LINE_MAX_TEXT = 1023;
constexpr int32_t TEXT_READ = 1024;
constexpr int32_t RECORD_MAX = 65535;
// The first 4 bytes lie in front of the address record_buffer gives out. The 40 bytes at the end
// take the separator that process_part appends, so it still has room behind a record of the full
// 65535 bytes.
constexpr int32_t RECORD_BUFFER = 4 + RECORD_MAX + 40;
// Added to pushback_line.length as a mark that an empty line comes before the held one. A held
// line of 20 characters is stored with length 532: the first take yields an empty line and leaves
// 20, the second yields the text.
constexpr int32_t PUSHBACK_EMPTY_FIRST = 512;
const char INTERNAL_STREAM[] = "--internal-stream--";

// Status codes carry success in the lowest bit: odd values are good, even ones are failures or the
// end of data.
bool ok(int32_t status) { return (status & 1) != 0; }


// ---- pending lines ----

void to_pending(LOC_QOVA_send *r, const char *text, int32_t n) {
    // One LF is taken off because next_pending adds it again when the line is handed out; without
    // this the line would end in two.
    if (n > 0 && text[n - 1] == '\n') --n;
    bigvstring l;
    biginitstring(&l, text, n > 1024 ? 1024 : n);
    da_write_line(&r->send_context.first, &r->send_context.last, &l);
}

// Called by he_write_aligned_header for the lines it lays out; context must be the LOC_QOVA_send
// whose pending list they join.
rp_replyval line_to_pending(void *context, const bigvstring *line) {
    to_pending(static_cast<LOC_QOVA_send *>(context), line->body, line->length);
    return 9;
}
// The same hand-over for encoder output, with the line type encode_bigvstring expects. One call of
// the encoder may deliver no line, one or several, which is why they are queued.
int32_t encoder_to_pending(void *context, bigvstring *line) {
    to_pending(static_cast<LOC_QOVA_send *>(context), line->body, line->length);
    return 9;
}

// The next pending line into `line` with its LF; false when none is left (the chunks go).
bool next_pending(LOC_QOVA_send *r, bigvstring *line) {
    da_chunk_pair &p = r->send_context;
    if (p.first == nullptr) return false;
    // A null middle means reading of this list has not begun, so the read position is set to the
    // start of the first chunk. Later calls go on from middle and position.
    if (p.middle == nullptr) {
        p.middle = p.first;
        p.position = DA_CHUNK_START;
    }
    if (!da_read_line(&p.middle, &p.position, line)) {
        // All three pointers are cleared with the chunks, so the next to_pending starts a fresh
        // list and the next read begins at its start. read_line produces new lines only after this
        // point, so a half-read list is not added to.
        da_dispose_chunk_list(&p.first);
        p.first = p.last = p.middle = nullptr;
        return false;
    }
    if (line->length > LINE_MAX_TEXT) line->length = LINE_MAX_TEXT;
    line->body[line->length++] = '\n';
    return true;
}

// Queues the lines of r->header and the blank line that closes a header block, then leaves
// r->header empty and ready for the next part's fields. Whatever still needs the header must look
// at it before this call.
void header_to_pending(LOC_QOVA_send *r) {
    he_write_aligned_header(r->header, 80, 20, 0, nullptr, nullptr, r, line_to_pending);
    to_pending(r, "", 0);
    he_dispose_header(r->header);
    he_init_header(r->header);
}

// ---- reading a part ----

unsigned char *record_buffer(LOC_QOVA_send *r) {
    // Allocated on first use and then kept for the later parts. Callers get the address 4 bytes
    // in, with room for one record and its separator behind it.
    if (!r->record_buffer_ref) r->record_buffer_ref.reset(new unsigned char[RECORD_BUFFER]);
    return r->record_buffer_ref.get() + 4;
}

// Hands back the line that was read too early, if there is one. A negative length means nothing is
// held; 512 or more means an empty line goes first and the text stays for the next call. The
// output must have room for the held text.
bool take_pushback(LOC_QOVA_send *r, char *out, int32_t *n) {
    if (r->pushback_line.length < 0) return false;
    if (r->pushback_line.length >= PUSHBACK_EMPTY_FIRST) {
        r->pushback_line.length -= PUSHBACK_EMPTY_FIRST;
        *n = 0;
        return true;
    }
    std::memcpy(out, r->pushback_line.body, static_cast<size_t>(r->pushback_line.length));
    *n = r->pushback_line.length;
    r->pushback_line.length = -1;
    return true;
}

// One read of the current routine part into `out` of `capacity`: its status.
int32_t read_routine(LOC_QOVA_send *r, char *out, int32_t capacity, int32_t *n) {
    *n = 0;
    // A part with the null stream or with no routine at all has no data: it ends at its first
    // read, and so still gets its header but an empty body.
    if (r->read_proc == SEND_NULL_STREAM || (r->read_proc == nullptr && r->read_proc2 == nullptr)) {
        r->file_eof_seen = true;
        return ORVE__EOF;
    }
    // This kind of routine returns a count and points data at its own storage, so the text is
    // copied out at once. A negative count or a null pointer is its normal end; a count of 0 is an
    // empty line. More than 1024 is refused even when the caller's buffer is larger.
    if (r->read_proc2 != nullptr) {
        char *data = nullptr;
        const int32_t got = r->read_proc2(&data);
        if (got < 0 || data == nullptr) {
            r->file_eof_seen = true;
            return ORVE__EOF;
        }
        if (got > TEXT_READ || got > capacity) {
            r->file_eof_seen = true;
            return ORVE__STRTRUERR;
        }
        std::memcpy(out, data, static_cast<size_t>(got));
        *n = got;
        return ORVE__OK;
    }
    // len goes in as the room available and comes back as the count written, so it has to be set
    // before every call and checked after it.
    int32_t len = capacity;
    const int32_t s = r->read_proc(out, &len);
    // The routine's own status is passed on unchanged. ORVE__EOF is how it ends the part normally;
    // end_part turns other failures into ORVE__ERRPROCINP.
    if (!ok(s)) {
        r->file_eof_seen = true;
        return s;
    }
    if (len < 0 || len > capacity) {
        r->file_eof_seen = true;
        return ORVE__ERRPROCINP;
    }
    *n = len;
    return ORVE__OK;
}

// One line of the current part read as text (no line end added).
int32_t inner_read_line(LOC_QOVA_send *r, bigvstring *line) {
    int32_t n = 0;
    // The held line goes out before anything new is read, which keeps the lines of the part in
    // order. It came from this same part while its header or boundary was being looked for.
    if (take_pushback(r, line->body, &n)) {
        line->length = n;
        return ORVE__OK;
    }
    if (r->file_eof_seen) return ORVE__EOF;
    if (r->isafile) {
        if (!r->file_open || !bs_bigrtxt(r->input_channel, line)) {
            r->file_eof_seen = true;
            return ORVE__EOF;
        }
        return ORVE__OK;
    }
    // A routine may leave a line end on its text; it stays on here, and the callers take it off
    // with strip_line_end.
    const int32_t s = read_routine(r, line->body, TEXT_READ, &n);
    line->length = n;
    return s;
}

// One record of the current part into the record buffer.
int32_t read_record(LOC_QOVA_send *r, int32_t *n) {
    char *buf = reinterpret_cast<char *>(record_buffer(r));
    // A line held back while the message header was read in text form is the first record of an
    // encoded body, so it has to be taken here too.
    if (take_pushback(r, buf, n)) return ORVE__OK;
    if (r->file_eof_seen) return ORVE__EOF;
    if (r->isafile) {
        int len = 0;
        if (!r->file_open || !bs_rrec(r->input_channel, 1, RECORD_MAX, buf, &len)) {
            r->file_eof_seen = true;
            return ORVE__EOF;
        }
        *n = len;
        return ORVE__OK;
    }
    return read_routine(r, buf, RECORD_MAX, n);
}

// Takes off one LF and the CR directly before it. "ab\r\n" becomes "ab", while a CR without an LF
// stays as part of the text.
void strip_line_end(bigvstring *l) {
    if (l->length > 0 && l->body[l->length - 1] == '\n') {
        --l->length;
        if (l->length > 0 && l->body[l->length - 1] == '\r') --l->length;
    }
}

// Dot handling: true when the line ends the part; a leading dot may go.
template <class T> bool dot_ends(int32_t dotstuff, char *text, T *n) {
    // Values 1 and 2 turn dot handling on. With both, a line of one dot ends the part; with 2 a
    // leading dot is also removed, so "..x" becomes ".x". The line end must be gone before the
    // call, or a lone dot is not recognised.
    if (dotstuff != 1 && dotstuff != 2) return false;
    if (*n == 1 && text[0] == '.') return true;
    if (dotstuff == 2 && *n > 0 && text[0] == '.') {
        std::memmove(text, text + 1, static_cast<size_t>(*n - 1));
        --*n;
    }
    return false;
}

// Feeds data of any length to the encoder, which takes at most 1024 characters at a time. 2500
// bytes go in as 1024, 1024 and 452, and the line end is asked for with the last piece alone. The
// loop body runs once even for n = 0, so an empty text line still gives its line end.
void encode_pieces(LOC_QOVA_send *r, const char *data, int32_t n, bool eol_on_last) {
    bigvstring piece;
    int32_t at = 0;
    do {
        const int32_t k = n - at > 1024 ? 1024 : n - at;
        biginitstring(&piece, data + at, k);
        at += k;
        encode_bigvstring(&piece, eol_on_last && at >= n, false, r, encoder_to_pending, &r->encdec_data);
    } while (at < n);
}

void end_reading(LOC_QOVA_send *r, int32_t status) {
    // Plain text does not use the encoder. In the other cases a last call with an empty string and
    // the final flag makes it give out what it still holds; without it the tail of the body would
    // be lost.
    if (r->file_send_encoding != 0 || r->file_send_mode != SEND_MODE_TEXT) {
        bigvstring none;
        none.length = 0;
        encode_bigvstring(&none, false, true, r, encoder_to_pending, &r->encdec_data);
    }
    r->file_read_status = status;
    // The flushed lines are pending now. read_line hands them out first and gets to end_part after
    // that.
    r->file_status = ending;
}

// Does one step of the body: reads a single line, record or block and queues what comes of it. A
// step may queue nothing, for example while the encoder gathers input; read_line then simply calls
// again.
void process_part(LOC_QOVA_send *r) {
    const int8_t mode = r->file_send_mode;
    // Text without an encoding is passed on line by line, and what goes beyond 1023 characters of
    // a line is cut off. Encoded text takes the record path below and keeps lines up to 65535.
    if (mode == SEND_MODE_TEXT && r->file_send_encoding == 0) {
        bigvstring l;
        int32_t s = inner_read_line(r, &l);
        if (ok(s)) {
            strip_line_end(&l);
            if (dot_ends(r->file_send_dotstuff, l.body, &l.length)) s = ORVE__EOF;
        }
        if (!ok(s)) return end_reading(r, s);
        to_pending(r, l.body, l.length > LINE_MAX_TEXT ? LINE_MAX_TEXT : l.length);
        return;
    }
    if (mode == SEND_MODE_TEXT || mode == SEND_MODE_RECORD || mode == SEND_MODE_RECORD_ATTRIBUTE ||
        mode == SEND_MODE_BLOCK) {
        char *buf = reinterpret_cast<char *>(record_buffer(r));
        int32_t n = 0, s;
        // A file in block mode is read as raw bytes in pieces of up to 1024, with no regard to
        // line ends. A routine in block mode has its own idea of a record and goes through
        // read_record.
        if (mode == SEND_MODE_BLOCK && r->isafile) {
            bigvstring b;
            if (r->file_eof_seen || !r->file_open || !bs_rbin(r->input_channel, &b, 1024)) {
                r->file_eof_seen = true;
                s = ORVE__EOF;
            } else {
                s = ORVE__OK;
                std::memcpy(buf, b.body, static_cast<size_t>(b.length));
                n = b.length;
            }
        } else {
            s = read_record(r, &n);
        }
        if (ok(s) && mode == SEND_MODE_TEXT && !r->isafile) {
            // A routine's text line is a record without its line end, as a file's is.
            if (n > 0 && buf[n - 1] == '\n') --n;
            if (n > 0 && buf[n - 1] == '\r') --n;
        }
        // Tested after the line end is off, since ".\r\n" would not count as a single dot.
        if (ok(s) && mode == SEND_MODE_TEXT && dot_ends(r->file_send_dotstuff, buf, &n)) s = ORVE__EOF;
        if (!ok(s)) return end_reading(r, s);
        if (mode == SEND_MODE_RECORD || mode == SEND_MODE_RECORD_ATTRIBUTE) {
            // Records lose their boundaries in the encoded stream, so the separator is put behind
            // each one as data, inside the spare room at the end of the buffer.
            std::memcpy(buf + n, r->file_send_separator.body, static_cast<size_t>(r->file_send_separator.length));
            n += r->file_send_separator.length;
        }
        // Text lines get a line end from the encoder. Records already carry their separator and
        // blocks must come out byte for byte, so neither gets one.
        encode_pieces(r, buf, n, mode == SEND_MODE_TEXT);
        return;
    }
    end_reading(r, ORVE__EOF);
}

// ---- header values ----

void move_lines(he_header h, he_line_types from, he_line_types to) {
    // Taken from the end so that they stay in their order in front of the other type's lines.
    he_line_buffer *last = h[from];
    while (last != nullptr && last->lnext != nullptr) last = last->lnext;
    while (last != nullptr) {
        // The neighbour is noted before the line is unlinked, because moving it to the other type
        // changes its links.
        he_line_buffer *prev = last->lprev;
        he_unweave_line(last, h);
        last->ltype = to;
        he_weave_line(last, h, true);
        last = prev;
    }
}

// Picks an entry by the number of days since 1970, so the choice changes at midnight UTC. With 30
// entries day 20000 gives index 20000 % 30 = 20. Without a table the value stays as it was.
void fruit_of_today(vstring *value) {
    const mm_master_record *m = mm_master_table;
    if (m == nullptr || m->fruits_use <= 0 || m->fruits == nullptr) return;
    const int64_t days = static_cast<int64_t>(std::time(nullptr)) / 86400;
    mm_get_pool_string(value, m->fruits[days % m->fruits_use]);
}

// Adds one header field from an item or environment value. A value of the form ?prompt|default? is
// asked for through get_input_address first. Lines already present under type are moved to moved,
// so that an existing From can become Sender when a new From is added.
void do_hdr(LOC_QOVA_send *r, vstring value, he_line_types type, he_line_types moved, bool split) {
    send_trace(r, 1, "  do_hdr called for regular item #%d , moved item #%d, and initial value \"%.*s\".\n",
               static_cast<int>(type), static_cast<int>(moved), value.length, value.body);
    bool forced = false;
    // At least three characters are needed, so a lone "?" is not a prompt and stays available for
    // the fruit of the day. "?Subject|None?" gives the prompt "Subject" and the default "None".
    if (value.length >= 3 && value.body[0] == '?' && value.body[value.length - 1] == '?') {
        const std::string inner(value.body + 1, static_cast<size_t>(value.length - 2));
        const size_t bar = inner.find('|');
        const std::string prompt = inner.substr(0, bar);
        std::string dflt;
        if (bar != std::string::npos) {
            // The default ends at a second bar: from "?Topic|a|b?" it is "a", and the rest is
            // ignored. Without any bar the default is empty.
            const size_t bar2 = inner.find('|', bar + 1);
            dflt = inner.substr(bar + 1, bar2 == std::string::npos ? std::string::npos : bar2 - bar - 1);
        }
        char answer[257] = {};
        char question[257];
        std::snprintf(question, sizeof question, "%.256s", prompt.c_str());
        if (r->get_input_address != nullptr && r->get_input_address(question, answer) != 0) {
            initstring(&value, answer, static_cast<int32_t>(strnlen(answer, 256)));
            // A given answer counts even when it is empty, so the field is still added. An empty
            // default, by contrast, adds nothing.
            forced = true;
        } else {
            initstring(&value, dflt.data(), static_cast<int32_t>(dflt.size()));
        }
    }
    if (value.length == 0 && !forced) return;
    // Must come before the new value is added, or the new line would be moved along with the old
    // ones.
    if (moved != type && r->header[type] != nullptr) move_lines(r->header, type, moved);
    if (type == he_fruit_of_the_day && value.length == 1 && value.body[0] == '?') {
        fruit_of_today(&value);
        send_trace(r, 1, "  Adding Julian date fruit-of-the day: %.*s\n", value.length, value.body);
    }
    he_add_vstring_header(&value, type, type, split ? HE_ADD_SPLIT : 0, r->header);
}

// Gives length -1 when os_get_env reports nothing found. Callers that only want a non-empty value
// test for > 0; do_user_headers tests for < 0.
vstring env(const char *name) {
    vstring n, v;
    initstrings(&n, name);
    v.length = 0;
    if (os_get_env(&n, &v) <= 0) v.length = -1;
    return v;
}

bool has(const LOC_QOVA_send *r, he_line_types t) { return r->header[t] != nullptr; }

void drop_types(he_header h, std::initializer_list<he_line_types> types) {
    for (he_line_types t : types) he_unweave_header(t, h);
}

// Parses the caller's extra lines into a header of their own, so that unwanted fields can be
// removed before they join the message header. The list is emptied on the way, so the lines are
// used once.
void do_extra_headers(LOC_QOVA_send *r) {
    if (r->header_list.empty()) return;
    he_header extra;
    he_init_header(extra);
    he_state *state = nullptr;
    for (header_list_rec &h : r->header_list) {
        bigvstring l = h.hvalue;
        if (l.length > LINE_MAX_TEXT) l.length = LINE_MAX_TEXT;
        l.body[l.length++] = '\n';
        he_push_header(&state, extra, l.body, l.length, nullptr);
    }
    // An empty line closes the header for the parser, as in build_message_header.
    he_push_header(&state, extra, "\n", 1, nullptr);
    he_dispose_state(&state);
    r->header_list.clear();
    // Origin and date fields are set elsewhere by fixed rules, so extra lines may not supply them.
    drop_types(extra, {he_from, he_sender, he_resent_from, he_resent_sender, he_date, he_resent_date});
    he_prepend_header(r->header, extra);
    he_dispose_header(extra);
}

// Adds the fields given as items. already_there tells that the first part brought header lines of
// its own; for some fields those then win over the items. It runs before do_user_headers, so that
// items win over the variables marked none_yet there.
void do_headers(LOC_QOVA_send *r, bool already_there) {
    send_trace(r, 1, "do_headers called.\n");
    do_hdr(r, r->resent_from, he_resent_from, he_resent_sender, false);
    do_hdr(r, r->resent_reply_to, he_resent_reply_to, he_resent_reply_to, false);
    // A From or Sender in the part's own header is kept and the item is not used. Otherwise the
    // item is taken, and QOVA_FROM if the item is empty.
    if (!already_there || (!has(r, he_from) && !has(r, he_sender))) {
        vstring v = r->from.length > 0 ? r->from : env("QOVA_FROM");
        if (v.length > 0) do_hdr(r, v, he_from, he_sender, false);
    }
    if (!already_there || !has(r, he_reply_to)) {
        vstring v = r->reply_to.length > 0 ? r->reply_to : env("QOVA_REPLY_TO");
        if (v.length > 0) do_hdr(r, v, he_reply_to, he_reply_to, false);
    }
    do_hdr(r, r->comments, he_comments, he_comments, true);
    if (!has(r, he_errors_to)) do_hdr(r, r->errors_to, he_errors_to, he_errors_to, false);
    if (!has(r, he_warnings_to)) do_hdr(r, r->warnings_to, he_warnings_to, he_warnings_to, false);
    do_hdr(r, r->keywords, he_keywords, he_keywords, true);
    do_hdr(r, r->references, he_references, he_references, true);
    do_hdr(r, r->priority, he_priority, he_priority, false);
    do_hdr(r, r->sensitivity, he_sensitivity, he_sensitivity, false);
    do_hdr(r, r->importance, he_importance, he_importance, false);
    do_hdr(r, r->fruit_of_the_day, he_fruit_of_the_day, he_fruit_of_the_day, false);
    // The organization is left out altogether when the part has its own header lines, even if they
    // name none.
    if (!already_there && !has(r, he_organization))
        do_hdr(r, r->organization, he_organization, he_organization, true);
    if (!has(r, he_x_ps_qualifiers)) do_hdr(r, r->x_ps_qualifiers, he_x_ps_qualifiers, he_x_ps_qualifiers, false);
    if (!has(r, he_delivery_receipt_to))
        do_hdr(r, r->delivery_receipt_to, he_delivery_receipt_to, he_delivery_receipt_to, false);
    if (!has(r, he_read_receipt_to)) do_hdr(r, r->read_receipt_to, he_read_receipt_to, he_read_receipt_to, false);
    do_hdr(r, r->subject, he_subject, he_subject, false);
    do_extra_headers(r);
}

// The QOVA_HEADER lines: the variable itself, then QOVA_HEADER_1, _2, ... up to a missing one.
struct extra_hdr_context_type {
    int32_t eindex = 0;
    vstring query{};
    vstring first_line{};
    bool debug = false;
    const LOC_QOVA_send *r = nullptr;
};

// Supplies one header line per call. With QOVA_HEADER and QOVA_HEADER_1 set and QOVA_HEADER_2
// missing, the third call gives just an LF, and that blank line ends the header for the reader. A
// gap in the numbering therefore hides the variables after it.
rp_replyval extra_header_read_line(void *context, bigvstring *line) {
    auto *x = static_cast<extra_hdr_context_type *>(context);
    line->length = 0;
    vstring v;
    if (x->eindex == 0) {
        v = x->first_line;
    } else {
        std::string name = "QOVA_HEADER_" + std::to_string(x->eindex);
        v = env(name.c_str());
    }
    ++x->eindex;
    if (v.length > 0) {
        send_trace(x->r, 1, "  Extra header: %.*s\n", v.length, v.body);
        catbigvstring(line, &v);
    }
    orve::cs_append(line, "\n", 1);
    return 9;
}

void do_user_headers(LOC_QOVA_send *r) {
    struct row {
        const char *name;
        he_line_types type;
        // split lets do_hdr break the value into several lines; none_yet skips the variable when
        // the header already has a field of that type.
        bool split, none_yet;
    };
    static const row rows[] = {
        {"QOVA_RESENT_FROM", he_resent_from, false, false},
        {"QOVA_RESENT_REPLY_TO", he_resent_reply_to, false, false},
        {"QOVA_COMMENTS", he_comments, true, true},
        {"QOVA_ERRORS_TO", he_errors_to, false, true},
        {"QOVA_WARNINGS_TO", he_warnings_to, false, true},
        {"QOVA_KEYWORDS", he_keywords, true, false},
        {"QOVA_REFERENCES", he_references, true, false},
        {"QOVA_PRIORITY", he_priority, false, true},
        {"QOVA_SENSITIVITY", he_sensitivity, false, true},
        {"QOVA_IMPORTANCE", he_importance, false, true},
        {"QOVA_FRUIT_OF_THE_DAY", he_fruit_of_the_day, false, true},
        {"QOVA_X_PS_QUALIFIERS", he_x_ps_qualifiers, false, true},
        {"QOVA_X_FAX_DEFAULTS", he_x_fax_defaults, false, true},
        {"QOVA_DELIVERY_RECEIPT_TO", he_delivery_receipt_to, false, true},
        {"QOVA_READ_RECEIPT_TO", he_read_receipt_to, false, true},
    };
    for (const row &w : rows) {
        send_trace(r, 1, "  do_hdr called for regular item #%d , moved item #%d, and symbol \"%s\".\n",
                   static_cast<int>(w.type), static_cast<int>(w.type), w.name);
        if (w.none_yet && has(r, w.type)) continue;
        const vstring v = env(w.name);
        if (v.length < 0) continue;
        send_trace(r, 1, "Adding header specified by %s environment variable.\n", w.name);
        do_hdr(r, v, w.type, w.type == he_resent_from ? he_resent_sender : w.type, w.split);
    }
    extra_hdr_context_type x;
    x.first_line = env("QOVA_HEADER");
    if (x.first_line.length < 0) return;
    x.debug = r->debug > 1;
    x.r = r;
    send_trace(r, 1, "Adding extra user-specified headers:\n");
    he_header extra;
    he_init_header(extra);
    // A result of 128 or more means the lines could not be read as a header; none of them is then
    // used and the message goes on without them.
    if (he_read_legal_header(extra, &x, extra_header_read_line, nullptr) < 128) {
        drop_types(extra, {he_from, he_sender, he_resent_from, he_resent_sender, he_date});
        he_prepend_header(r->header, extra);
    }
    he_dispose_header(extra);
}

// ---- the message header and the part headers ----

void add_field(he_header h, he_line_types t, bigvstring *line, bigvstringl *over) {
    he_add_bigvstring_header(line, t, t, false, over, h);
}

// Parameters alone are enough to call this: a part with a name but no type is written as
// TEXT/PLAIN with that name. type and subtype are copies, so the default does not reach the part's
// own fields.
void add_content_type(LOC_QOVA_send *r, vstring type, vstring subtype, const option *params) {
    if (type.length == 0) {
        initstrings(&type, "TEXT");
        initstrings(&subtype, "PLAIN");
    }
    bigvstring line;
    bigvstringl *over = nullptr;
    put_content_type(&type, &subtype, params, &line, &over, nullptr);
    add_field(r->header, he_content_type, &line, over);
}

// Writes the type, disposition and encoding of the current part into r->header. With only_missing,
// fields already there are kept. Encoding 0 means plain text and gets no field.
void add_part_fields(LOC_QOVA_send *r, bool only_missing) {
    if ((r->part_ctype.length > 0 || r->part_cparameters != nullptr) &&
        !(only_missing && has(r, he_content_type)))
        add_content_type(r, r->part_ctype, r->part_csubtype, r->part_cparameters);
    if (r->part_cdisposition.length > 0 && !(only_missing && has(r, he_content_disposition))) {
        bigvstring line;
        bigvstringl *over = nullptr;
        put_content_disposition(&r->part_cdisposition, r->part_cdparameters, &line, &over, nullptr);
        add_field(r->header, he_content_disposition, &line, over);
    }
    if (r->file_send_encoding > 0 && !(only_missing && has(r, he_content_transfer_encoding))) {
        bigvstring line;
        line.length = 0;
        put_content_encoding(&line, r->file_send_encoding);
        add_field(r->header, he_content_transfer_encoding, &line, nullptr);
    }
}

std::string line_text(const he_line_buffer *l) { return orve::long_text(&l->ltext, l->lover); }

// Builds the whole message header in r->header and queues it. The order matters: the part's own
// lines come first, then items and environment, then the content type, which for multipart needs
// the finished fields for its boundary, then sender, date and message id.
int32_t build_message_header(LOC_QOVA_send *r) {
    vstring host;
    send_local_host(&host);
    if (r->part_has_header) {
        he_dispose_header(r->header);
        he_init_header(r->header);
        he_state *state = nullptr;
        for (;;) {
            bigvstring l;
            // The end of the data or a failed read is treated as a blank line, so a part without a
            // body still closes its header.
            if (!ok(inner_read_line(r, &l))) l.length = 0;
            strip_line_end(&l);
            while (l.length > 0 && (l.body[l.length - 1] == ' ' || l.body[l.length - 1] == '\t')) --l.length;
            // A line that is neither a continuation (leading blank or tab) nor holds a colon
            // cannot be a header line, so the header ends here even without a blank line. "Hello
            // there" is kept for the body, and a blank line is pushed in its place.
            if (l.length > 0 && l.body[0] != ' ' && l.body[0] != '\t' &&
                std::memchr(l.body, ':', static_cast<size_t>(l.length)) == nullptr) {
                r->pushback_line = l; // the first body line
                l.length = 0;
            }
            if (l.length > LINE_MAX_TEXT) l.length = LINE_MAX_TEXT;
            l.body[l.length++] = '\n';
            he_push_header(&state, r->header, l.body, l.length, nullptr);
            if (l.length == 1) break;
        }
        he_dispose_state(&state);
        if (he_line_buffer *rp = r->header[he_return_path]) {
            he_unweave_line(rp, r->header);
            he_dispose_line(&rp);
        }
    }
    do_headers(r, r->part_has_header);
    if (r->user_headers) do_user_headers(r);
    if (!r->multipart) {
        add_part_fields(r, true);
    } else {
        md_type md;
        vstring init;
        initstrings(&init, "QOVA_SEND_");
        catvstring(&init, &host);
        md_boundary_startup(&md, &init);
        // The boundary is made from a digest over the seed text, the host and the header fields
        // gathered so far. It is needed before the Content-Type below can be written.
        if (he_header_to_md(r->header, &md) >= 128) return ORVE__MSGWRTERR;
        vstring marker;
        marker.length = 0;
        md_boundary_encode(&md, &marker);
        r->boundary_marker_raw.length = 0;
        orve::cs_append(&r->boundary_marker_raw, "--", 2);
        catbigvstring(&r->boundary_marker_raw, &marker);
        // The message becomes multipart/mixed, so a type and encoding from the first part's header
        // lines no longer fit it. The type and encoding held in the part_ fields are written with
        // the part itself in open_part.
        drop_types(r->header, {he_content_type, he_content_transfer_encoding});
        std::string ct = "multipart/mixed; boundary=\"" + std::string(marker.body, static_cast<size_t>(marker.length)) + "\"";
        bigvstring v;
        biginitstring(&v, ct.data(), static_cast<int32_t>(ct.size()));
        vstring t, s;
        option *params = nullptr;
        // The text is parsed back into type, subtype and parameters so that add_content_type can
        // lay it out like any other content type.
        get_content_type(&v, nullptr, &t, &s, &params);
        add_content_type(r, t, s, params);
        dispose_options(&params);
    }
    if (!has(r, he_mime_version)) {
        vstring one;
        initstrings(&one, "1.0");
        he_add_vstring_header(&one, he_mime_version, he_mime_version, 0, r->header);
    }
    // If the first mailbox in From is the sender's own address, compared without regard to case,
    // sender_address is cleared and no Sender field is added below.
    if (he_line_buffer *f = r->header[he_from]; f != nullptr && r->sender_address.length > 0) {
        const std::string text = line_text(f);
        bigvstring b;
        biginitstring(&b, text.data(), static_cast<int32_t>(text.size() > 1024 ? 1024 : text.size()));
        if (ap_address_list *list = ap_parse(&b, nullptr)) {
            if (const ap_mailbox *m = ap_addr_list_ref_to_mbox_ref(list)) {
                vstring a;
                ap_mailbox_ref_to_vstring(&a, m, false,
                                          ap_part(ap_route_part) | ap_part(ap_local_part) | ap_part(ap_domain_part));
                if (a.length == r->sender_address.length &&
                    strncasecmp(a.body, r->sender_address.body, static_cast<size_t>(a.length)) == 0)
                    r->sender_address.length = 0;
            }
            ap_dispose_address_list(list);
        }
    }
    if (r->sender_address.length > 0) {
        // Sender fields supplied by the part or by items are replaced by the real sender address.
        // It goes into Sender when there is a From, and becomes the From when there is none.
        drop_types(r->header, {he_sender, he_resent_sender});
        he_add_vstring_header(&r->sender_address, has(r, he_from) ? he_sender : he_from,
                              has(r, he_from) ? he_sender : he_from, 0, r->header);
    }
    drop_types(r->header, {he_resent_date});
    vstring now;
    now.length = 0;
    os_catdatetime(&now);
    // A Date that came with the part stays, and the present time is then written as Resent-Date. A
    // message without one gets the present time as Date. An old Resent-Date has just been dropped,
    // so there is one such line at most.
    const he_line_types date = has(r, he_date) ? he_resent_date : he_date;
    he_add_vstring_header(&now, date, date, 0, r->header);
    if (!has(r, he_message_id)) {
        vstring id;
        initstrings(&id, "<");
        catuniquestring(&id);
        catchar(&id, '@');
        catvstring(&id, &host);
        catchar(&id, '>');
        he_add_vstring_header(&id, he_message_id, he_message_id, 0, r->header);
    }
    header_to_pending(r);
    // With a header and no body there is nothing to process: the part goes straight to ending, so
    // that end_part still closes its file.
    if (!r->part_has_body) {
        r->file_read_status = ORVE__EOF;
        r->file_status = ending;
    }
    return ORVE__OK;
}

// Appends a parameter `name`=`value` to a parameter list.
void add_parameter(option **params, const char *name, const vstring &value) {
    // The parameter is wrapped in a made-up content type and parsed by get_content_type, whose
    // type and subtype are thrown away. Quotes and backslashes in the value get a backslash so
    // that they do not end the quoted string: a"b is written as "a\"b".
    std::string v = std::string("x/y; ") + name + "=\"";
    for (int32_t i = 0; i < value.length; ++i) {
        const char c = value.body[i];
        if (c == '"' || c == '\\') v += '\\';
        v += c;
    }
    v += '"';
    bigvstring b;
    biginitstring(&b, v.data(), static_cast<int32_t>(v.size() > 1024 ? 1024 : v.size()));
    vstring t, s;
    get_content_type(&b, nullptr, &t, &s, params);
}

// Opens the next part; ORVE__OK, or a status for read_line to return.
int32_t open_part(LOC_QOVA_send *r) {
    // file_list must not be empty; read_line checks this. The entry is owned here and released on
    // return, so anything needed later has to be copied or moved into r.
    std::unique_ptr<file_list_rec> f = std::move(r->file_list.front());
    r->file_list.pop_front();
    r->file_eof_seen = false;
    r->isafile = f->proc_address == nullptr && f->proc_address2 == nullptr;
    r->read_proc = f->proc_address;
    r->read_proc2 = f->proc_address2;
    vstring own;
    if (r->isafile) {
        // The caller names the file: it is opened with the caller's own rights.
        os_disable_privileges();
        const bool opened = bs_open_read(&r->input_channel, &f->filename, bs_term_LF, false);
        os_enable_privileges(0);
        if (!opened) {
            // file_status is left alone, so if the first file cannot be opened, the next one still
            // counts as first and gets the message header.
            r->input_channel = -1;
            return ORVE__OK; // skipped; the next part follows
        }
        r->file_open = true;
        r->file_current_name = f->filename;
        // Finds the last slash, so own becomes the bare file name: "/a/b.txt" gives "b.txt".
        // Without a slash the index stays -1 and the whole name is used.
        int32_t slash = -1;
        for (int32_t i = 0; i < f->filename.length; ++i)
            if (f->filename.body[i] == '/') slash = i;
        initstring(&own, f->filename.body + slash + 1, f->filename.length - slash - 1);
    } else {
        initstrings(&r->file_current_name, INTERNAL_STREAM);
        initstrings(&own, INTERNAL_STREAM);
    }
    const bool first = r->file_status == starting;
    // Header lines can come from the first part alone; later parts are read as body whatever
    // filecont says.
    r->part_has_header = first && f->filecont != contains_body;
    r->part_has_body = !first || f->filecont != contains_header;
    // Mode, encoding and separator are settled in steps: unset here, then the table entry for the
    // file name, then the caller's values, and last the defaults. Later steps override earlier
    // ones.
    int8_t mode = SEND_MODE_UNSET;
    content_encodings enc = -1;
    shortvstring sep{};
    r->part_ctype.length = r->part_csubtype.length = r->part_cdisposition.length = 0;
    dispose_options(&r->part_cparameters);
    dispose_options(&r->part_cdparameters);
    if (r->isafile && f->filecont == contains_body) {
        const int32_t idx = ch_find_name(&own);
        if (idx > 0) {
            uint8_t omode = 0, oenc = 0;
            vstring osep;
            osep.length = 0;
            ch_get_name_info(idx, &omode, &osep, &r->part_ctype, &r->part_csubtype, &r->part_cparameters, &oenc);
            mode = static_cast<int8_t>(omode);
            enc = static_cast<content_encodings>(oenc);
            orve::cs_set(&sep, osep.body, osep.length);
        }
    }
    if (f->dispos.length > 0) {
        bigvstring d;
        d.length = 0;
        catbigvstring(&d, &f->dispos);
        get_content_disposition(&d, nullptr, &r->part_cdisposition, &r->part_cdparameters);
    }
    if (f->ctype.length > 0) {
        r->part_ctype = f->ctype;
        r->part_csubtype = f->csubtype;
        // The caller's type replaces the one found by name together with its parameters. The list
        // then moves from f to r, and f's pointer is cleared so that one owner is left.
        dispose_options(&r->part_cparameters);
        r->part_cparameters = f->cparameters;
        f->cparameters = nullptr;
    }
    // A length of 0 means no name is wanted, a negative one means the file's own name, and a
    // positive one gives the name itself.
    if (f->naminc.length != 0) {
        const vstring &name = f->naminc.length < 0 ? own : f->naminc;
        add_parameter(&r->part_cparameters, "NAME", name);
        // A negative dispos length asks for no disposition, so the name then goes into the content
        // type alone. With length 0 the disposition becomes "attachment".
        if (f->dispos.length >= 0) {
            if (r->part_cdisposition.length == 0) initstrings(&r->part_cdisposition, "attachment");
            add_parameter(&r->part_cdparameters, "filename", name);
        }
    }
    if (f->content_mode != SEND_MODE_UNSET) {
        mode = f->content_mode;
        if (f->separator.length > 0) sep = f->separator;
    }
    if (f->encoding != -1) enc = f->encoding;
    if (mode == SEND_MODE_UNSET) mode = SEND_MODE_TEXT;
    if (enc == -1) enc = 0;
    // Records and blocks may hold any bytes and cannot go out as plain lines. With an encoding
    // outside 3 to 23 they are given one: a block with encoding 0 is sent as base64.
    if (!(enc >= 3 && enc <= 23)) {
        if (mode == SEND_MODE_RECORD || mode == SEND_MODE_RECORD_ATTRIBUTE) enc = ce_quoted_printable;
        if (mode == SEND_MODE_BLOCK) enc = ce_base64;
    }
    r->file_send_mode = mode;
    r->file_send_encoding = enc;
    r->file_send_separator = sep;
    r->file_send_dotstuff = f->dotstuff;
    vstring none;
    none.length = 0;
    // The encoder is set up in the cases where process_part uses it, and afresh for each part, so
    // nothing carries over. Text is encoded with CRLF line ends, records and blocks without any.
    if (mode == SEND_MODE_TEXT && enc != 0) {
        record_buffer(r);
        encdec_init(&r->encdec_data, true, enc, encdec_term_CRLF, 80, &none);
    } else if (mode == SEND_MODE_RECORD || mode == SEND_MODE_RECORD_ATTRIBUTE || mode == SEND_MODE_BLOCK) {
        if (mode == SEND_MODE_BLOCK && r->isafile && r->part_ctype.length == 0) {
            initstrings(&r->part_ctype, "APPLICATION");
            initstrings(&r->part_csubtype, "OCTET-STREAM");
        }
        record_buffer(r);
        encdec_init(&r->encdec_data, true, enc, encdec_term_NONE, 80, &none);
    }
    // A ready-made multipart body has to name its boundary in the content type, and that header
    // goes out before the body. So the lines are read up to the first boundary line, and those
    // before it are dropped. "--abc" gives the boundary "abc" and is held with length 5 + 512, so
    // the body starts with an empty line and then "--abc".
    if (f->filecont == contains_body && mode == SEND_MODE_TEXT && enc == 0 && streqs(&r->part_ctype, "multipart")) {
        bigvstring l;
        for (;;) {
            if (!ok(inner_read_line(r, &l))) break;
            strip_line_end(&l);
            if (l.length > 2 && l.body[0] == '-' && l.body[1] == '-') {
                r->pushback_line = l;
                r->pushback_line.length += PUSHBACK_EMPTY_FIRST;
                vstring b;
                initstring(&b, l.body + 2, l.length - 2 > 256 ? 256 : l.length - 2);
                add_parameter(&r->part_cparameters, "boundary", b);
                break;
            }
        }
    }
    // The message header is queued before the first boundary and part header. It also has to come
    // after the boundary search above, which may have added a parameter to the type.
    if (first) {
        const int32_t s = build_message_header(r);
        if (s != ORVE__OK) return s;
        if (!r->part_has_body) return ORVE__OK;
    }
    if (r->multipart && r->part_has_body) {
        // The empty line ends the text before it, so that the boundary starts on a line of its
        // own.
        to_pending(r, "", 0);
        to_pending(r, r->boundary_marker_raw.body, r->boundary_marker_raw.length);
        he_dispose_header(r->header);
        he_init_header(r->header);
        if (r->part_ctype.length > 0 || r->part_cparameters != nullptr)
            add_content_type(r, r->part_ctype, r->part_csubtype, r->part_cparameters);
        // The content type was added just above and is kept, so this call adds the disposition and
        // the encoding.
        add_part_fields(r, true);
        header_to_pending(r);
    }
    // Set last, because first above depends on the status still being starting.
    r->file_status = processing;
    return ORVE__OK;
}

int32_t end_part(LOC_QOVA_send *r) {
    if (r->file_open) {
        bs_close_read(&r->input_channel, false);
        r->input_channel = -1;
        r->file_open = false;
    }
    // Set before the status is checked, so a call made after an error goes on with the next part
    // instead of ending this one again.
    r->file_status = moving;
    const int32_t s = r->file_read_status;
    // ORVE__EOF, 0 and success values are a normal end. Any other status from reading is reported
    // as ORVE__ERRPROCINP, and the part is not counted.
    if (s != ORVE__EOF && s != 0 && !ok(s)) return ORVE__ERRPROCINP;
    ++r->file_count;
    return ORVE__OK;
}

// Loops until there is a line or a status to return. Pending lines go first; when none are left,
// one step of the state machine runs: open, process or end a part. Parts run from starting or
// moving through processing and ending to moving again.
int32_t read_line(bigvstring *line, LOC_QOVA_send *r) {
    for (;;) {
        if (next_pending(r, line)) return ORVE__OK;
        // next_pending may have left something in the line, so it is emptied; a return with
        // ORVE__EOF or an error then carries no text.
        line->length = 0;
        switch (r->file_status) {
        case starting:
        case moving:
            if (r->file_list.empty()) {
                // Once finished, further calls return ORVE__EOF again without touching the list.
                r->file_status = finished;
                return ORVE__EOF;
            }
            if (const int32_t s = open_part(r); s != ORVE__OK) return s;
            break;
        case processing: process_part(r); break;
        case ending:
            if (const int32_t s = end_part(r); s != ORVE__OK) return s;
            break;
        case finished: return ORVE__EOF;
        }
    }
}

} // namespace

int32_t send_read_line(bigvstring *line, LOC_QOVA_send *link) {
    const int32_t s = read_line(line, link);
    if (ok(s)) {
        // The LF at the end of the line is left out of the trace, which adds its own.
        send_trace(link, 2, "Read_line: %.*s\n", line->length > 0 ? line->length - 1 : 0, line->body);
    } else {
        send_trace(link, 2, "Read_line returning status = %d\n", s);
    }
    return s;
}
