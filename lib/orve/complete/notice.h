/* notice.h - the working state of one notification file and the text steps shared by the
 * delivery status notices (notices.cpp) and the disposition notices (dispositions.cpp); the
 * texts, languages and option files live in notetexts.cpp. Internal to lib/orve/complete.
 *
 * A notice is written to output 2 of the context: envelope lines, the queue-file separator,
 * the header built in `header`, the body parts, the separator again. Lines are cut at the
 * queue-file line limit; nothing here fails except through the writer's mm_output_error.
 */
#ifndef ORVE_COMPLETE_NOTICE_H
#define ORVE_COMPLETE_NOTICE_H

#include "complete/complete.h"
#include "config/master.h"
#include "os/options.h"
#include "submit/recipient.h"

#include <string>
#include <vector>

namespace orve::complete {

struct notice {
    LOC_mmc_wtend *f = nullptr;
    mm_context *c = nullptr;
    bool dsn = true;                  // delivery status (else disposition)
    he_line_buffer **header = nullptr; // the notification's header, then each field group
    option *options = nullptr;         // the option file of the language
    mm_char_set flags{};               // flag letters of the language mapping's result
    std::vector<std::string> fields;   // the mapping result split at "|"
    std::string text_charset;          // charset of the text part
    std::string boundary;              // the MIME boundary (the queue-file marker)
    std::string current_return;        // the sender the notice reports to
    std::string message_id;            // Message-id: of the notice
    std::vector<std::string> later;    // kind-3 detail lines, written after the last file
    int32_t last_number = -1;          // the last number written by a time code (-1 none)
    ~notice();
};

// Lines and headers.
void put_line(mm_context *c, const std::string &s);
rp_replyval notice_line_writer(void *icontext, const bigvstring *line);
he_line_buffer **new_store();
void free_store(he_line_buffer **&h);
// Adds a field of type t at the front of its type's lines (any length).
void add_field(he_line_buffer **h, he_line_types t, const std::string &value);
bool has_field(he_line_buffer **h, he_line_types t);
std::string field_text(he_line_buffer **h, he_line_types t); // first line's value, "" if none
void write_store(mm_context *c, he_line_buffer **h);
void write_queue_separator(LOC_mmc_wtend *f);
std::string unique_id_domain();

// Steps shared by both kinds of notice (notices.cpp).
// False (error_type 1, `no_channel` in error_adr) when neither channel exists.
bool notice_setup(LOC_mmc_wtend *f, const ch_chancode *channel_name, const char *no_channel);
// Sets f->return_path: the source channel adds Return-path: and the message has one.
void notice_return_path(LOC_mmc_wtend *f);
int32_t notice_estimate(const mm_context *c, bool whole_message);
bool notice_create(LOC_mmc_wtend *f, int32_t estimate, int32_t *subdir, const char *what);
// The returned header's Return-path: for n.current_return (while the frame's return_path holds).
void return_path_step(notice &n);
void envelope_lines(notice &n);
void notice_log_entry(notice &n, const std::string &address, const vstringl *filter);
void notice_addressee(notice &n, const std::string &address, const vstringl *filter);
void standard_fields(notice &n);   // Received: and Date:
void content_type_field(notice &n, const char *type, const char *subtype, const char *report_type);
void returned_content(notice &n, int32_t return_type);
void close_notice(notice &n, int32_t subdir, int32_t count);

// Texts (notetexts.cpp), in the order a notice uses them.
void language_probe(notice &n, const std::string &head, const std::string &recipient);
void read_option_file(notice &n);
void add_from(notice &n, const mm_disposition *entry);
// Subject: the first choice (8-bit text encoded as UTF-8 words when asked), the SUBJECT
// option, the mapping field under T, else the built text (`fallback` for dispositions).
void add_subject(notice &n, const std::string &first_choice, bool encode, const std::string &fallback);
// True when UTF-8 texts can be converted into `charset` (known, not UTF-8, map in place).
bool charset_convertible(notice &n, const std::string &charset);
// One text file; `entries` are the group's entries whose action is `action` (DSN), or the
// disposition entry; returns false when the file did not open.
bool copy_text_file(notice &n, const std::string &word, bool prefix, int32_t action,
                    const std::vector<mm_notary *> &entries, const mm_disposition *entry);
void write_later_lines(notice &n);
// UTF-8 lines converted into the text part's charset (when known and not UTF-8).
std::string convert_from_utf8(notice &n, const std::string &line, const std::string &charset);
void write_free_text(notice &n, const bigvstringl *detail, bool convert, const std::string &charset);
std::string option_text(notice &n, const char *key, bool *present);

// Delivery-status field values: CR, LF, NUL as blanks, 8-bit bytes as "$XX".
std::string clean_value(const std::string &s);
// A value with its type: kept when it starts with "type;", else `prefix` is put in front.
std::string typed_value(const std::string &s, const char *prefix);
std::string trimmed_type(const char *type);
// The Original-Recipient value of every notice: the type, ";" and the address as the sender
// gave it when that is printable ASCII, else (8-bit bytes, controls) its xtext form, which a
// reader decodes back to the same bytes.
std::string original_recipient_value(const char *type, const vstring &address);

} // namespace orve::complete

#endif
