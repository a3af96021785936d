/* broadcast.cpp - terminal delivery of a SEND, SAML or SOML submission: for the local channel,
 * before its queue copies are cut, a short text composed from the message goes to the terminals
 * of the recipients who are logged in.
 *
 * Function: mm_wtend_broadcast(frame, head, merge), entered from the copy stage for the local channel.
 *
 * The terminal text of a group of recipients that would share a queue copy (the value split
 * tests of the copy stage find no difference) is composed once, in mm_body_line: the header
 * instance of the group (display options of "ORVE_TABLE:send_header.opt", loaded once per
 * context; every field when the file is missing), an empty line, and the body as the line
 * conversion engine decodes it, up to 15 lines and while the text is shorter than 800
 * characters. Each recipient then gets "Message from <sender>[ <source comments>] at <date>"
 * CR LF and the group's text. The login lookup and the terminal write get the recipient's
 * local part (the text before its last "@"), since login records hold user names; error
 * texts name the whole address.
 *
 * Outcome per submit type:
 *   SEND  every recipient ends processed (no queue copy); one who cannot be reached becomes an
 *         error of the submission: type 2 "cannot broadcast to remote user " (not a local
 *         name), 3 "unavailable user " (not logged in, or the terminal write failed, with the
 *         reason in parentheses), 4 "system error locating user " (nothing useful in the name).
 *   SOML  recipients reached on a terminal end processed; the others get a queue copy.
 *   SAML  every recipient gets a queue copy; those logged in also the terminal text.
 * Errors of one type are listed together ("unavailable user a, b"); a new type starts a new
 * clause after "; ". The driver turns them into reply 210 or 218.
 *
 * Terminals: the OS layer turns C0 controls and DEL into "?"; here C1 controls (U+0080 to
 * U+009F, as UTF-8 or as single bytes that are not part of a UTF-8 sequence) become "?" too,
 * the sender text included, so that no message can drive the terminal (an 8-bit CSI, say).
 */
#include "complete/complete.h"

#include "config/channel.h"
#include "config/master.h"
#include "core/blanks.h"
#include "core/lists.h"
#include "core/vstring.h"
#include "mime/line_convert.h"
#include "os/osfile.h"
#include "os/ostime.h"
#include "os/users.h"
#include "rewrite/conversion.h"
#include "rewrite/mapping.h"
#include "submit/msgtext.h"
#include "submit/queuefile.h"
#include "syntax/header_options.h"
#include "syntax/header_output.h"

#include <cstdlib>
#include <cstring>

namespace {

constexpr int32_t SEND_WIDTH = 80, SEND_INCREMENT = 20;
constexpr int32_t MAX_BODY_LINES = 15;
constexpr int32_t MAX_TEXT_CHARS = 800;
constexpr int32_t MESSAGE_HANDLING_DELETE = 1;
constexpr int32_t STRICTNESS_STEP = 256;
constexpr int32_t ENGINE_FAILURE = 128;
constexpr uint8_t PROCESSED = 2;

constexpr const char *ERROR_TEXTS[] = {nullptr, nullptr, "cannot broadcast to remote user ", "unavailable user ",
                                       "system error locating user "};

// Results of os_user_logged_in.
constexpr int LOGGED_IN = 1, NOT_LOGGED_IN = -1, NO_USEFUL_NAME = 0, NOT_LOCAL = -2;

rp_replyval send_header_line(void *icontext, const bigvstring *line) {
    bigvstring copy = *line;
    return mm_send_line(icontext, &copy);
}

void load_send_header_options(mm_context *c) {
    if (c->mm_send_header_options != nullptr)
        return;
    he_init_options(&c->mm_send_header_options);
    vstring name;
    initstrings(&name, "ORVE_TABLE:send_header.opt");
    FILE *f = nullptr;
    int e1 = 0, e2 = 0;
    if (os_open_file(&f, &name, read_only, 0, &e1, &e2) == 1 && f != nullptr) {
        he_read_options(f, &c->mm_send_header_options);
        os_close_file(f);
    }
}

// The terminal text of the group led by `first`, into mm_body_line.
void compose(LOC_mmc_wtend *f, mm_address *first, da_merge *merge) {
    mm_context *c = f->context;
    const mm_channel *dest = c->mm_destination_channel;
    const mm_channel *src = c->mm_source_channel;
    c->mm_body_line.length = 0;
    mmc_reset_line(c);
    mm_take_previous_values(f, first);
    f->previous_delivery_receipt = first->delivery_receipt;
    c->mm_envelope_to_text.length = 0;
    dispose_bigvstringl_list(&c->mm_envelope_to_over);

    if (f->instance_header == nullptr) {
        f->instance_header =
            static_cast<he_line_buffer **>(std::calloc(HE_HEADER_ENTRIES, sizeof(he_line_buffer *)));
        if (f->instance_header == nullptr)
            std::abort();
        he_init_header(f->instance_header);
    } else {
        he_dispose_header(f->instance_header);
    }
    mm_build_header_instance(f->instance_header, false, false, false, f);

    const mm_master_record *m = mm_master_table;
    da_line_context lc{};
    da_line_init(&lc, c, mmci_reset_line, mmci_read_line, da_null_rewrite_header, mm_pumpvstring,
                 mm_find_and_apply_mapping, f->instance_header, c->mm_describe_first, merge,
                 m != nullptr ? m->max_mime_levels : 0, m != nullptr ? m->max_mime_parts : 0,
                 c->mm_describe_first != nullptr ? dest->linelength : 0, SEND_WIDTH, dest->eightbit,
                 &f->default_charset7_name, &f->default_charset8_name, &f->default_charsetesc_name,
                 src != nullptr ? src->charset7.index : 0, src != nullptr ? src->charset8.index : 0,
                 src != nullptr ? src->charsetesc.index : 0, false,
                 MESSAGE_HANDLING_DELETE + STRICTNESS_STEP * (src != nullptr ? src->headerstrictness : 0), 0,
                 c->mm_use_da_vostrel ? 1 : 0, src != nullptr && src->interpret_encoding != 0,
                 da_format_stream_decode, 0, 0, &dest->control, src != nullptr ? &src->header_read_options : nullptr,
                 c->mm_context_debug - 3);
    lc.hlinelength = dest->headerlinelength;
    lc.hlineincrement = dest->headerlineincrement;
    lc.hlabelalignment = dest->headerlabelalignment;
    bigvstring line;
    line.length = 0;
    // The first call settles the header.
    int32_t r = da_line_convert(&lc, c, mmci_read_line, da_null_rewrite_header, mm_pumpvstring, &line);

    c->mm_send_line_count = 0;
    load_send_header_options(c);
    he_write_aligned_header(f->instance_header, SEND_WIDTH, SEND_INCREMENT, 0, c->mm_send_header_options,
                            src != nullptr ? &src->header_read_options : nullptr, c, send_header_line);
    bigvstring blank;
    blank.length = 0;
    mm_send_line(c, &blank);
    c->mm_send_line_count = 0;

    // A line the first call already gave (no header stop) is the first body line.
    bool pending = r < ENGINE_FAILURE && r != DA_LINE_HEADER_FINAL;
    while (r < ENGINE_FAILURE && c->mm_send_line_count < MAX_BODY_LINES && c->mm_body_line.length < MAX_TEXT_CHARS) {
        if (!pending) {
            line.length = 0;
            r = da_line_convert(&lc, c, mmci_read_line, da_null_rewrite_header, mm_pumpvstring, &line);
            if (r >= ENGINE_FAILURE || r == DA_LINE_HEADER_FINAL)
                continue;
        }
        pending = false;
        mm_send_line(c, &line);
    }
    da_line_end(&lc);
}

// Length of a well-formed UTF-8 sequence starting at p[0] (2 to 4 bytes), or 0.
size_t utf8_sequence(const unsigned char *p, size_t left) {
    unsigned char b = p[0];
    size_t n = b >= 0xC2 && b <= 0xDF ? 2 : b >= 0xE0 && b <= 0xEF ? 3 : b >= 0xF0 && b <= 0xF4 ? 4 : 0;
    if (n == 0 || n > left)
        return 0;
    for (size_t k = 1; k < n; k++)
        if ((p[k] & 0xC0) != 0x80)
            return 0;
    // No overlong forms, surrogates or values past U+10FFFF.
    if ((b == 0xE0 && p[1] < 0xA0) || (b == 0xED && p[1] > 0x9F) || (b == 0xF0 && p[1] < 0x90) ||
        (b == 0xF4 && p[1] > 0x8F))
        return 0;
    return n;
}

// C1 controls into "?": the two-byte UTF-8 forms of U+0080..U+009F and single bytes
// 0x80..0x9F outside a UTF-8 sequence. Other text is kept byte for byte.
void mask_c1(bigvstring *text) {
    auto *p = reinterpret_cast<unsigned char *>(text->body);
    size_t n = text->length > 0 ? static_cast<size_t>(text->length) : 0, out = 0;
    for (size_t i = 0; i < n;) {
        size_t k = utf8_sequence(p + i, n - i);
        if (k == 2 && p[i] == 0xC2 && p[i + 1] <= 0x9F) {
            p[out++] = '?';
            i += 2;
        } else if (k > 0) {
            std::memmove(p + out, p + i, k);
            out += k;
            i += k;
        } else {
            p[out++] = p[i] >= 0x80 && p[i] <= 0x9F ? '?' : p[i];
            i++;
        }
    }
    text->length = static_cast<int32_t>(out);
}

void record_error(LOC_mmc_wtend *f, int32_t type, const vstring &address, const vstring *reason) {
    vstring &t = f->error_adr;
    if (f->error_type == type) {
        if (t.length > 0)
            catvstrings(&t, ", ");
    } else {
        if (t.length > 0)
            catvstrings(&t, "; ");
        catvstrings(&t, ERROR_TEXTS[type]);
        f->error_type = type;
    }
    catvstring(&t, &address);
    if (reason != nullptr && reason->length > 0) {
        catvstrings(&t, " (");
        catvstring(&t, reason);
        catvstrings(&t, ")");
    }
}

// "Message from <sender>[ <comments>] at <date>" CR LF and the group's text.
void terminal_text(mm_context *c, mm_address *a, bigvstring *out) {
    mmc_first_return_address(c, a);
    mmc_reverse_return_address(c, &c->mm_mapped_return_address);
    vstring head;
    initstrings(&head, "Message from ");
    catvstring(&head, &c->mm_mapped_return_address);
    vstring rest, comments;
    extract_comments(&c->mm_source_system, &rest, &comments);
    if (comments.length > 0) {
        catchar(&head, ' ');
        catvstring(&head, &comments);
    }
    catvstrings(&head, " at ");
    os_catdatetime(&head);
    out->length = 0;
    orve::cs_append(out, head.body, head.length);
    orve::cs_append(out, "\r\n", 2);
    orve::cs_append(out, c->mm_body_line.body, c->mm_body_line.length);
    mask_c1(out);
}

void deliver(LOC_mmc_wtend *f, mm_address *a) {
    mm_context *c = f->context;
    const bool send = c->mm_submit_type == mm_submit_send;
    vstring address;
    segcopystring(&address, &a->val);
    // The login records name users: the terminal calls get the part before the domain.
    vstring user = address;
    for (int32_t i = user.length - 1; i >= 0; i--)
        if (user.body[i] == '@') {
            user.length = i;
            break;
        }
    const int state = os_user_logged_in(&user);
    if (state != LOGGED_IN) {
        if (!send)
            return;
        record_error(f,
                     state == NOT_LOCAL        ? mm_wtend_broadcast_error
                     : state == NOT_LOGGED_IN  ? mm_wtend_user_error
                     : state == NO_USEFUL_NAME ? mm_wtend_locate_error
                                               : mm_wtend_user_error,
                     address, nullptr);
        a->processed = PROCESSED;
        return;
    }
    bigvstring text;
    terminal_text(c, a, &text);
    vstring reason;
    reason.length = 0;
    if (os_user_send(&user, &text, &reason)) {
        f->message_sent = true;
        if (send || c->mm_submit_type == mm_submit_soml)
            a->processed = PROCESSED;
    } else if (send) {
        record_error(f, mm_wtend_user_error, address, &reason);
        a->processed = PROCESSED;
    }
}

} // namespace

void mm_wtend_broadcast(LOC_mmc_wtend *f, mm_address *head, da_merge *merge) {
    mm_address *first = nullptr;
    for (mm_address *a = head->link; a != nullptr; a = a->link) {
        if (a->processed != 0)
            continue;
        if (first == nullptr || mm_recipient_values_split(f, a) != nullptr) {
            first = a;
            compose(f, first, merge);
        }
        deliver(f, a);
    }
    if (f->instance_header != nullptr)
        he_dispose_header(f->instance_header);
}
