/* msgopen.cpp - taking the next message of a queue walk, opening its message file (held in
 * memory - read whole when small, mapped when large - or as a stream when neither works) and
 * reading the envelope lines into the context.
 *
 * Functions: quc_rfile/qu_rfile (next message of the walk), quc_rinit/qu_rinit (open one file
 * or attach a flow-through message).
 *
 * Status: quc_rinit 9 opened with the envelope read; 170 "cannot open message file" (missing,
 * locked by another process, or a path outside the queue directories); 201 "message file is
 * empty/bogus" (the file had no line, or a line before its return-address line was not of the
 * tag form: it is deleted, with an operator notice, and its cache entry removed). quc_rfile 9
 * with the next good message, 139 when the walk is exhausted, 201 when no walk can be set up.
 *
 * Envelope line: tag character, ";", value (cut to 256). Letters in either case. The envelope
 * ends with the return-address line (m, e, a or o: the four submit types). A later line of the
 * same tag wins; unknown tags are skipped.
 *
 * Traps: the path is checked before anything is opened, because the damaged-file rule deletes
 * what it opens: only a file inside a channel's directory under the queue prefix, with no "."
 * or ".." component, is opened. The file opening does not close a file still open.
 */
#include "queue/qu_context.h"

#include "config/master.h"
#include "core/numbers.h"
#include "core/vstring.h"
#include "os/osmsg.h"
#include "os/ostime.h"
#include "os/progutil.h"
#include "os/queuename.h"
#include "rewrite/hostlookup.h"

#include <climits>
#include <cstring>
#include <string_view>

using orve::qu_trace;

namespace {

constexpr char TEXT_CANNOT_OPEN[] = "cannot open message file";
constexpr char TEXT_BOGUS[] = "message file is empty/bogus";
constexpr char NOTICE_INVALID[] = "EMPTYINVALIDFILE, Deleting empty/invalid message file ";
// Retries come from the 2-character base-36 prefix: 36 * 36 - 1 for "ZZ".
constexpr int32_t RETRY_BASE = 36;
constexpr int32_t RETRY_TOP = RETRY_BASE * RETRY_BASE - 1;
// Most characters of a `*`, `t` or `y` value considered for its number.
constexpr int32_t NUMBER_SPAN = 255;
// Content-transfer-encoding codes of the envelope's encoding lines.
constexpr int32_t ENCODING_8BIT = 1;
constexpr int32_t ENCODING_7BIT = 2;
constexpr int32_t ENCODING_BINARY = 23;

std::string_view text_of(const vstring &v) {
    return {v.body, static_cast<size_t>(orve::cs_len(&v))};
}

// True when `path` names a file inside a channel's queue directory: the queue prefix, then a
// channel, optional subdirectory levels and the file's name, none of them empty, "." or "..".
bool path_in_queue(const vstring *path) {
    os_get_qova_queue_dir_prefix_path();
    const std::string_view prefix(qova_queue_dir_prefix_path);
    const std::string_view p = text_of(*path);
    if (prefix.empty() || p.size() <= prefix.size() || p.substr(0, prefix.size()) != prefix)
        return false;
    if (p.size() >= static_cast<size_t>(vstring::capacity)) return false; // perhaps cut
    std::string_view rest = p.substr(prefix.size());
    int parts = 0;
    while (!rest.empty()) {
        const size_t slash = rest.find('/');
        const std::string_view part = rest.substr(0, slash);
        if (part.empty() || part == "." || part == ".." || part.find('\0') != part.npos)
            return false;
        ++parts;
        if (slash == std::string_view::npos) break;
        rest = rest.substr(slash + 1);
        if (rest.empty()) return false; // a directory, not a file
    }
    return parts >= 2;
}

// An unsigned decimal number from the start of the value; no digits give 0.
uint32_t leading_unsigned(const vstring &v, int32_t *used) {
    const int32_t n = orve::cs_len(&v) < NUMBER_SPAN ? orve::cs_len(&v) : NUMBER_SPAN;
    uint64_t x = 0;
    int32_t i = 0;
    for (; i < n && v.body[i] >= '0' && v.body[i] <= '9'; ++i) {
        x = x * 10 + static_cast<uint64_t>(v.body[i] - '0');
        if (x > UINT32_MAX) x = UINT32_MAX;
    }
    if (used != nullptr) *used = i;
    return static_cast<uint32_t>(x);
}

void set_chancode(char *field, const vstring &v) {
    std::memset(field, ' ', QU_CHANNEL_LEN);
    const int32_t n = orve::cs_len(&v) < QU_CHANNEL_LEN ? orve::cs_len(&v) : QU_CHANNEL_LEN;
    std::memcpy(field, v.body, static_cast<size_t>(n));
}

void not_given(vstring *v) { v->length = -1; }
void not_given(shortvstring *v) { v->length = -1; }

// The recipient values that the recipient lines then set, reset once per message.
void reset_recipient_values(qu_context *c) {
    for (vstring *v : {&c->qu_priority, &c->qu_rsensitivity, &c->qu_importance, &c->qu_precedence,
                       &c->qu_deferred, &c->qu_expiry, &c->qu_header_from, &c->qu_header_to,
                       &c->qu_list_tag, &c->qu_reply_to, &c->qu_errors_to, &c->qu_warnings_to,
                       &c->qu_comments, &c->qu_bcc})
        v->length = 0;
    c->qu_prefix_text.length = 0;
    c->qu_suffix_text.length = 0;
    c->qu_read_receipts = 0;
    c->qu_delivery_receipts = QU_DEFAULT_RECEIPTS;
    c->qu_sequence_number = 0;
    not_given(&c->qu_disk_quota);
    not_given(&c->qu_message_quota);
    for (vstring &v : c->qu_optin) not_given(&v);
    not_given(&c->qu_presence);
    not_given(&c->qu_autosecretary);
    not_given(&c->qu_addflag);
}

// Applies one envelope line; true when it was the return-address line.
bool apply_envelope_line(qu_context *c, const bigvstring &line) {
    vstring value{};
    orve::cs_set(&value, line.body + 2, line.length - 2);
    const char tag = static_cast<char>(lower_case(static_cast<unsigned char>(line.body[0])));
    auto return_line = [&](int32_t submit_type) {
        copyvstring(&c->qu_return_address, &value);
        c->qu_submit_type = submit_type;
        return true;
    };
    switch (tag) {
    case '(': copyvstring(&c->qu_log_misc.transportinfo, &value); break;
    case ')': copyvstring(&c->qu_log_misc.applicationinfo, &value); break;
    case '*': c->qu_delivery_flags = static_cast<int32_t>(leading_unsigned(value, nullptr)); break;
    case '7': c->qu_encoding = ENCODING_7BIT; break;
    case '8': c->qu_encoding = ENCODING_8BIT; break;
    case 'b': c->qu_encoding = ENCODING_BINARY; break;
    case 'a': return return_line(mm_submit_saml);
    case 'e': return return_line(mm_submit_send);
    case 'm': return return_line(mm_submit_mail);
    case 'o': return return_line(mm_submit_soml);
    case 'c': set_chancode(c->qu_source_channel, value); break;
    case 'd': set_chancode(c->qu_destination_channel, value); break;
    case 'f': copyvstring(&c->qu_solicit, &value); break;
    case 'h': copyvstring(&c->qu_message_id, &value); break;
    case 'i': copyvstring(&c->qu_envelope_id, &value); break;
    case 'j': copyvstring(&c->qu_source_auth, &value); break;
    case 'k': copyvstring(&c->qu_actual_deferred, &value); break;
    case 'n':
        if (value.length > 0) {
            switch (lower_case(static_cast<unsigned char>(value.body[0]))) {
            case 'f': c->qu_content_return = 2; break;
            case 'h': c->qu_content_return = 1; break;
            case 's': c->qu_content_return = 3; break;
            default: c->qu_content_return = 0; break;
            }
        }
        break;
    case 'p': {
        int32_t pos = 1, v = 0;
        static constexpr orve::byte_set ends = orve::byte_set_of(" \t");
        c->qu_log_misc.priority = getnum(&value, &pos, &v, ends) ? v : QU_DEFAULT_PRIORITY;
        break;
    }
    case 'q': copyvstring(&c->qu_auth_password, &value); break;
    case 's': copyvstring(&c->qu_source_system, &value); break;
    case 't':
        c->qu_log_misc.message_start_time = static_cast<int32_t>(leading_unsigned(value, nullptr));
        break;
    case 'u': copyvstring(&c->qu_entry_info.username, &value); break;
    case 'v': copyvstring(&c->qu_conversion_tag, &value); break;
    case 'y': {
        int32_t used = 0;
        c->qu_deliver_by.by_time = leading_unsigned(value, &used);
        const int32_t n = orve::cs_len(&value) < NUMBER_SPAN ? orve::cs_len(&value) : NUMBER_SPAN;
        if (used < n) {
            c->qu_deliver_by.by_mode = value.body[used];
            c->qu_deliver_by.by_trace = used + 1 < n ? value.body[used + 1] : ' ';
        } else {
            c->qu_deliver_by.by_mode = 'N';
            c->qu_deliver_by.by_trace = ' ';
        }
        break;
    }
    default: break; // other tags carry nothing the reader keeps
    }
    return false;
}

int32_t block_estimate(int32_t units) {
    const int32_t block_size = mm_master_table != nullptr ? mm_master_table->block_size : 0;
    double e;
    if (block_size > 1)
        e = static_cast<double>(units) * (static_cast<double>(QU_SIZE_UNIT) / block_size);
    else
        e = static_cast<double>(units) * QU_SIZE_UNIT;
    const auto r = e >= static_cast<double>(INT32_MAX) ? INT32_MAX : static_cast<int32_t>(e);
    return r <= 0 ? 1 : r;
}

// Step 13 of the open: copy the return address and envelope id out, reset per-recipient values.
void end_of_envelope(qu_context *c, vstring *return_address, vstring *envelope_id) {
    if (c->qu_return_address.length > 0)
        qu_trace("  Return address: %.*s\n", c->qu_return_address.length, c->qu_return_address.body);
    if (c->qu_envelope_id.length > 0)
        qu_trace("  Envelope id: %.*s\n", c->qu_envelope_id.length, c->qu_envelope_id.body);
    qu_trace("  Message time: %d\n", c->qu_log_misc.message_start_time);
    copyvstring(return_address, &c->qu_return_address);
    copyvstring(envelope_id, &c->qu_envelope_id);
    copyvstring(&c->qu_log_misc.envelopeid, &c->qu_envelope_id);
    copyvstring(&c->qu_envelope_from, &c->qu_return_address);
    copyvstring(&c->qu_rusername, &c->qu_entry_info.username);
    reset_recipient_values(c);
}

rp_replyval attach_flowthru(qu_context *c, vstring *filename, vstring *return_address,
                            vstring *envelope_id) {
    const mm_context *m = c->qu_flowthru_context;
    c->qu_logging = m->mm_destination_channel != nullptr && m->mm_destination_channel->logging != 0;
    orve::cs_sets(filename, QU_FLOWTHRU_NAME);
    orve::cs_sets(&c->qu_entry_info.filename, QU_FLOWTHRU_NAME);
    c->qu_process_first = 1;
    c->qu_retries = -1;
    c->qu_file_type = qu_type_flowthru;
    copyvstring(return_address, &c->qu_return_address);
    copyvstring(envelope_id, &c->qu_envelope_id);
    copyvstring(&c->qu_log_misc.envelopeid, &c->qu_envelope_id);
    reset_recipient_values(c);
    copyvstring(&c->qu_solicit, &m->mm_solicit);
    c->qu_backoff_override = -1;
    copyvstring(&c->qu_envelope_from, &c->qu_return_address);
    return RP_OK;
}

} // namespace

namespace orve {

void qu_delete_bad_file(qu_context *c, const char *notice) {
    c->qu_eof_flag = true;
    vstring message{};
    orve::cs_sets(&message, notice);
    catvstring(&message, &c->qu_entry_info.filename);
    os_sndopr(&message, mm_master_table != nullptr ? mm_master_table->sndopr_priority : 0);
    if (c->qu_file_type == qu_type_stream) {
        os_delete_file_with_name(c->qu_msgfile, &c->qu_entry_info.filename);
    } else if (c->qu_map_handle != nullptr) {
        int err = 0;
        os_unmap_file(&c->qu_map_handle, true, false, &err);
    }
    orve::qu_forget_file(c);
    os_qu_delete_outbound(&c->qu_entry_info.filename);
    c->qu_entry_info.filename.length = 0;
}

} // namespace orve

rp_replyval quc_rinit(qu_context *c, vstring *filename, vstring *return_address,
                      vstring *envelope_id) {
    qu_trace("quc_rinit called.\n");
    c->qu_log_misc.priority = QU_DEFAULT_PRIORITY;
    c->qu_log_size = mm_size_record{0, 0, 0};
    c->qu_log_misc.transportinfo.length = 0;
    c->qu_log_misc.applicationinfo.length = 0;
    c->qu_log_misc.envelopeid.length = 0;
    c->qu_conversion_tag.length = 0;
    c->qu_delivery_flags = 0;
    c->qu_deliver_by.by_time = MM_NO_DELIVER_BY;
    c->qu_deliver_by.by_trace = ' ';

    if (c->qu_flowthru_context != nullptr) return attach_flowthru(c, filename, return_address, envelope_id);

    if (!path_in_queue(filename)) {
        // Never opened, so never deleted: the damaged-file rule must not reach files elsewhere.
        qu_trace("  Refusing a message file outside the queue directories: %.*s\n",
                 orve::cs_len(filename), filename->body);
        c->qu_entry_info.filename.length = 0;
        quc_wrply(c, QU_CANNOT_OPEN, TEXT_CANNOT_OPEN, sizeof TEXT_CANNOT_OPEN - 1, 0, 0);
        return QU_CANNOT_OPEN;
    }

    vstring name{};
    int32_t subdir = -1;
    os_filename_to_channel(filename, &name, c->qu_log_channel, &subdir);
    if (name.length >= 2) {
        c->qu_retries = RETRY_TOP - (RETRY_BASE * os_charconv(name.body[0]) + os_charconv(name.body[1]));
    } else {
        c->qu_retries = -1;
    }
    qu_trace("  Compute that this is delivery attempt (retries) number %d.\n", c->qu_retries);
    c->qu_process_first = c->qu_retries <= 0 ? 1 : 0;
    c->qu_log_chanptr = mm_lookup_channel(c->qu_log_channel);
    c->qu_logging = c->qu_log_chanptr != nullptr && c->qu_log_chanptr->logging != 0;
    copyvstring(&c->qu_entry_info.filename, filename);

    int err1 = 0, err2 = 0;
    int32_t units = 0;
    const bool map = mm_master_table != nullptr && mm_master_table->dequeue_map != 0;
    if (map) {
        void *start = nullptr;
        size_t length = 0;
        c->qu_file_type = os_load_file(&c->qu_map_handle, filename, true, &start, &length, &err1);
        if (c->qu_file_type == qu_type_mapped_lf && length > static_cast<size_t>(INT32_MAX)) {
            // Positions are 32-bit: a larger file is read as a stream.
            int e = 0;
            os_unmap_file(&c->qu_map_handle, false, false, &e);
            c->qu_file_type = qu_type_open_failed;
        }
        if (c->qu_file_type == qu_type_mapped_lf) {
            c->qu_file_start = static_cast<const char *>(start);
            c->qu_file_length = static_cast<int32_t>(length);
        }
    } else {
        c->qu_file_type = qu_type_not_mapped;
    }
    if (c->qu_file_type == qu_type_mapped_lf) {
        c->qu_char_ptr = c->qu_file_start;
        c->qu_text_start = c->qu_file_start;
        c->qu_position = 0;
        c->qu_text_position = 0;
        units = c->qu_file_length / QU_SIZE_UNIT;
    } else {
        if (map) qu_trace("  Attempt to map file failed with error %d\n", err1);
        c->qu_map_handle = nullptr;
        const int r = os_open_file_crab(&c->qu_msgfile, c->qu_rab, filename, read_exclusive, 0,
                                        &err1, &err2);
        c->qu_file_type = r == 1 ? qu_type_stream : (r == 0 ? qu_type_not_found : qu_type_open_failed);
    }
    if (c->qu_file_type <= 0) {
        qu_trace("  Cannot open message file, statuses (%d,%d)\n", err1, err2);
        if (c->qu_file_type == qu_type_not_found) {
            qu_trace("  File not found error -- deleting queue cache entry.\n");
            os_qu_delete_outbound(filename);
        }
        c->qu_msgfile = nullptr;
        c->qu_entry_info.filename.length = 0;
        quc_wrply(c, QU_CANNOT_OPEN, TEXT_CANNOT_OPEN, sizeof TEXT_CANNOT_OPEN - 1, err1, err2);
        return QU_CANNOT_OPEN;
    }

    if (c->qu_cache_context != nullptr) c->qu_cache_context->cache_maxfiles--;
    c->qu_message_boundary_string.length = 0;
    c->qu_reason_boundary_string.length = 0;
    c->qu_eof_flag = false;
    c->qu_entry_info.username.length = 0;
    std::memset(c->qu_source_channel, ' ', QU_CHANNEL_LEN);
    std::memset(c->qu_destination_channel, ' ', QU_CHANNEL_LEN);
    for (vstring *v : {&c->qu_source_system, &c->qu_destination_system, &c->qu_message_id,
                       &c->qu_return_address, &c->qu_envelope_id, &c->qu_source_auth,
                       &c->qu_actual_deferred})
        v->length = 0;
    c->qu_sensitivity = -1;
    not_given(&c->qu_solicit);
    not_given(&c->qu_auth_password);
    c->qu_encoding = -1;
    c->qu_content_return = 0;
    c->qu_block_estimate = block_estimate(units);
    os_system_time now = 0;
    if (os_current_time(&now) != 1) now = 0;
    c->qu_log_misc.operation_start_time = static_cast<int32_t>(now);
    c->qu_log_misc.message_start_time = 0;

    rp_replyval result = RP_OK;
    for (;;) {
        if (!quc_bigread_line(c, &c->qu_line_buffer) || c->qu_line_buffer.length < 2 ||
            c->qu_line_buffer.body[1] != ';') {
            orve::qu_delete_bad_file(c, NOTICE_INVALID);
            qu_trace("  Deleting empty/bogus message file.\n");
            quc_wrply(c, QU_FAILURE, TEXT_BOGUS, sizeof TEXT_BOGUS - 1, 0, 0);
            result = QU_FAILURE;
            break;
        }
        qu_trace("Envelope line: %.*s\n", c->qu_line_buffer.length, c->qu_line_buffer.body);
        if (apply_envelope_line(c, c->qu_line_buffer)) break;
    }
    end_of_envelope(c, return_address, envelope_id);
    return result;
}

rp_replyval qu_rinit(vstring *filename, vstring *return_address, vstring *envelope_id) {
    quc_deinit_one(&qu_context_default);
    return quc_rinit(qu_context_default, filename, return_address, envelope_id);
}

rp_replyval quc_rfile(qu_context *c, vstring *filename, vstring *return_address,
                      vstring *envelope_id) {
    if (c->qu_flowthru_context != nullptr) return quc_rinit(c, filename, return_address, envelope_id);
    if (c->qu_cache_context == nullptr && quc_deinit_two(c) != RP_OK) return QU_FAILURE;
    for (;;) {
        qu_message_queue_entry &e = c->qu_entry_info;
        const int32_t r = os_qu_get_outbound(&c->qu_cache_context, filename, &e.username,
                                             &e.recipient_system, &e.creation, &e.expiry,
                                             &e.deferred, &e.last_try, &e.recipient_count,
                                             &e.priority, nullptr, &e.message_info);
        if (r >= 128) return QU_END_OF_DATA;
        if (quc_rinit(c, filename, return_address, envelope_id) == RP_OK) return RP_OK;
    }
}

rp_replyval qu_rfile(vstring *filename, vstring *return_address, vstring *envelope_id) {
    quc_deinit_one(&qu_context_default);
    return quc_rfile(qu_context_default, filename, return_address, envelope_id);
}
