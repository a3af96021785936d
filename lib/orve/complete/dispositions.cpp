/* dispositions.cpp - disposition notifications: one queue file of the disposition channel per
 * mm_disposition entry, with a null envelope sender, in one of three shapes by return_type:
 *   0     a single text part (the entry's text, UTF-8 or converted into the text charset),
 *         an automatic reply: Auto-submitted: auto-replied, In-reply-to: and References:;
 *   1..4  multipart/report, report-type disposition-notification: the texts, the
 *         message/disposition-notification part and the returned content;
 *   5     multipart/mixed: the entry's text and the whole message.
 *
 * Functions: mm_wtend_dispositions.
 *
 * Addressees: the mailboxes of the message's first Disposition-notification-to: field (group
 * members too; not with modifier 16), else the sender the entry reports to, unless the message
 * is itself a report or that sender is empty or "<>"; no postmaster copies. An entry without
 * an addressee leaves no file. Every processed entry is freed; after a creation failure the
 * entries not yet handled stay on mm_disposition_recipients and error_type is 1.
 */
#include "complete/notice.h"

#include "complete/hdrtext.h"
#include "config/channel.h"
#include "core/lists.h"
#include "core/vstring.h"
#include "os/osmsg.h"
#include "rewrite/driver.h"
#include "submit/recipient.h"
#include "submit/queuefile.h"
#include "syntax/address.h"

#include <orve/orve_version.h>

#include <cstring>

using namespace orve::complete;

namespace {

// Bit 4 of dmodifier, just above the four bits that index MOD_WORD, so masking with 15 keeps it
// out of the written disposition value.
constexpr int32_t MOD_IGNORE_DNT = 16;
// Value of the source channel's suppressfinal at which Final-recipient: is given the original
// recipient value instead of the entry's own address.
constexpr int32_t SUPPRESS_FINAL_ORIGINAL = 2;
// Indexed by dtype, so the order has to follow the numbering of the mm_disp_type values, with
// "failed" last.
const char *const TYPE_WORD[] = {"displayed", "dispatched", "processed", "deleted", "denied", "failed"};
// The index is the bit number in dmodifier: bits 0 and 2 set (value 5) give "error" and
// "superseded".
const char *const MOD_WORD[] = {"error", "warning", "superseded", "expired"};

// A dtype outside the table reads as "failed" instead of indexing past the end. The word goes into
// the disposition value, the language probe and the default subject, and it also picks the text
// file that write_entry copies, so changing a word changes which file is looked for.
const char *type_word(const mm_disposition *e) {
    return e->dtype >= 0 && e->dtype <= mm_disp_type_failed ? TYPE_WORD[e->dtype] : "failed";
}

// Addressees from the message's Disposition-notification-to: field.
int32_t header_addressees(notice &n, const mm_disposition *e) {
    // Does two jobs in one pass: each mailbox gets its envelope lines in the open queue file and a
    // To: entry in n.header. It therefore has to run after envelope_lines and before the queue
    // separator, with n.header already allocated. A result of 0 sends write_entry to the sender
    // instead.
    mm_context *c = n.c;
    he_line_buffer **h = c->mm_message_header[c->mm_readwhich];
    if ((e->dmodifier & MOD_IGNORE_DNT) != 0 || h[he_disposition_notification_to] == nullptr)
        return 0;
    he_line_buffer *l = h[he_disposition_notification_to];
    ap_address_list *list = mmc_address_to_tree(c, &l->ltext, l->lover, 0, 0, 0, false);
    if (list == nullptr)
        return 0;
    int32_t count = 0;
    // Handles one mailbox, whether it stands alone or in a group. A mailbox with no address text
    // is passed over without being counted, so the count matches the addressees really written.
    auto one = [&](const ap_mailbox *mb) {
        vstring bare, named;
        bare.length = named.length = 0;
        // The envelope takes the address without its display name; the second rendering below adds
        // the name for the To: field.
        ap_mailbox_ref_to_vstring(&bare, mb, false, ap_part(ap_route_part) | ap_part(ap_local_part) | ap_part(ap_domain_part));
        if (bare.length <= 0)
            return;
        ap_mailbox_ref_to_vstring(&named, mb, false,
                                  ap_part(ap_route_part) | ap_part(ap_local_part) | ap_part(ap_domain_part) | ap_part(ap_name_part));
        std::string a = vtext(bare);
        if (c->mm_context_debug > 0)
            os_write_message("  Disposition being sent to %.*s.\n", static_cast<int>(a.size()), a.data());
        mmc_write_tag_line(c, "j;", "rfc822", 6);
        // The tagged form is cut at 256 characters, while the untagged address line after it
        // carries the full length: a 300 character address gives 256 here and 300 there.
        mmc_write_tag_line(c, "f;", a.data(), static_cast<int32_t>(a.size() > 256 ? 256 : a.size()));
        mmc_write_tag_line(c, "", a.data(), static_cast<int32_t>(a.size()));
        vstring none;
        none.length = 0;
        he_append_vstring_header(&named, &none, true, he_to, n.header);
        notice_log_entry(n, a, e->dfilter);
        count++;
    };
    for (ap_address_list *l2 = list; l2 != nullptr; l2 = l2->next) {
        ap_address *ad = l2->elem;
        if (ad == nullptr)
            continue;
        if (ad->kind == ap_mailbox_kind)
            one(ad->u.mbx);
        else if (ad->u.grp != nullptr)
            for (ap_mailbox_list *m = ad->u.grp->list; m != nullptr; m = m->next)
                one(m->mbox);
    }
    // The tree is freed after the last mailbox has been rendered into local strings, so nothing
    // written above still points into it.
    ap_dispose_address_list(list);
    return count;
}

// Any action or sending mode other than the automatic one is reported as manual. With both
// automatic, dtype 0 and dmodifier 3 the result is
// "automatic-action/MDN-sent-automatically;displayed/error,warning".
std::string disposition_value(const mm_disposition *e) {
    std::string v = e->daction == mm_disp_action_automatic ? "automatic-action/" : "manual-action/";
    v += e->dsending == mm_disp_sending_automatic ? "MDN-sent-automatically;" : "MDN-sent-manually;";
    v += type_word(e);
    // Without the mask, an entry carrying just modifier 16 would end in a bare "/" with no word
    // after it.
    if ((e->dmodifier & 15) != 0) {
        v += "/";
        bool first = true;
        for (int32_t b = 0; b < 4; b++)
            if ((e->dmodifier & (1 << b)) != 0) {
                if (!first)
                    v += ",";
                v += MOD_WORD[b];
                first = false;
            }
    }
    return v;
}

// Writes the machine-readable part of a report. It reuses n.header for the part's fields, so it
// may run only after write_entry has written the message header out of that store.
void disposition_part(notice &n, const mm_disposition *e) {
    mm_context *c = n.c;
    put_line(c, "");
    put_line(c, "--" + n.boundary);
    put_line(c, "Content-type: message/disposition-notification");
    // This blank line ends the part's own MIME header; the fields collected below are the body of
    // the part.
    put_line(c, "");
    free_store(n.header);
    n.header = new_store();
    std::string ua = vtext(e->reporting_ua);
    // With no reporting agent in the entry, one is built as host name, "; " and a version text:
    // the configured received_version if there is one, else the built-in product name and version.
    if (ua.empty()) {
        ua = mm_local_channel != nullptr ? vtext(mm_local_channel->official_hostname) : "";
        if (mm_master_table != nullptr && mm_master_table->received_version.length > 0) {
            ua += "; " + vtext(mm_master_table->received_version);
        } else {
            vstring v;
            v.length = 0;
            get_version(&v, 50);
            ua += "; Yav Tesk System Orve MTA " + vtext(v);
        }
    }
    add_field(n.header, he_reporting_ua, clean_value(ua));
    std::string orig;
    if (e->orig_val.length > 0) {
        orig = original_recipient_value(e->orig_val_type, e->orig_val);
        add_field(n.header, he_original_recipient, orig);
    }
    const mm_channel *src = c->mm_source_channel;
    // With suppression on, the final address stays out of this field, but that needs an original
    // recipient to put in its place; without one the entry's own address is written after all.
    if (!orig.empty() && src != nullptr && src->suppressfinal == SUPPRESS_FINAL_ORIGINAL)
        add_field(n.header, he_final_recipient, orig);
    else
        add_field(n.header, he_final_recipient, trimmed_type(e->val_type) + ";" + clean_value(vtext(e->val)));
    he_line_buffer **h = c->mm_message_header[c->mm_readwhich];
    if (h[he_message_id] != nullptr)
        add_field(n.header, he_original_message_id, clean_value(line_text(h[he_message_id])));
    add_field(n.header, he_disposition, disposition_value(e));
    if (e->dfailure.length > 0)
        add_field(n.header, he_failure, clean_value(vtext(e->dfailure)));
    if (e->derror.length > 0)
        add_field(n.header, he_error, clean_value(vtext(e->derror)));
    if (e->dwarning.length > 0)
        add_field(n.header, he_warning, clean_value(vtext(e->dwarning)));
    write_store(c, n.header);
    if (e->extra_headers != nullptr)
        write_store(c, e->extra_headers);
}

// One entry's file; false when the file could not be created.
bool write_entry(LOC_mmc_wtend *f, mm_disposition *e) {
    // The order is fixed by the queue file: envelope lines and addressees, separator, header, then
    // body. Header fields are gathered in n.header along the way and written in one go once they
    // are complete.
    mm_context *c = f->context;
    notice n;
    n.f = f;
    n.c = c;
    n.dsn = false;
    n.boundary = vtext(f->boundary_marker_raw);
    n.current_return = e->envelope_from != nullptr ? vtext(e->envelope_from->val) : vtext(c->mm_return_address);
    return_path_step(n);
    const int32_t rt = e->return_type;
    std::memset(f->expiry_date, ' ', sizeof f->expiry_date);
    std::memset(c->mm_actual_deferred_delivery, ' ', sizeof c->mm_actual_deferred_delivery);
    int32_t subdir = 0;
    // Return types 2 and 5 are the ones that send the whole message back, so the size estimate has
    // to include it.
    if (!notice_create(f, notice_estimate(c, rt == 2 || rt == 5), &subdir, "error creating disposition queue entry "))
        return false;
    envelope_lines(n);
    n.header = new_store();
    int32_t count = header_addressees(n, e);
    // The sender is used only if the field gave no addressee. Refusing reports and the null sender
    // keeps one notification from setting off another.
    if (count == 0 && c->mm_report_type == 0 && !n.current_return.empty() && n.current_return != "<>") {
        notice_addressee(n, n.current_return, e->dfilter);
        count++;
    }
    // The file already exists at this point, because addressees are written straight into it, so
    // it is deleted. The result is still true: having nobody to notify is not a failure.
    if (count == 0) {
        mmc_delete_line(c, MM_QUEUE_OUTPUT);
        return true;
    }
    write_queue_separator(f);
    he_line_buffer **h = c->mm_message_header[c->mm_readwhich];
    add_field(n.header, he_message_id, n.message_id);
    if (h[he_priority] != nullptr)
        add_field(n.header, he_priority, line_text(h[he_priority]));
    if (h[he_sensitivity] != nullptr)
        add_field(n.header, he_sensitivity, line_text(h[he_sensitivity]));
    // Builds the probe key from the type and modifier words: dtype 0 with dmodifier 3 gives
    // "displayed|error,warning", and with no modifiers "displayed|".
    std::string head = type_word(e);
    head += "|";
    bool first = true;
    for (int32_t b = 0; b < 4; b++)
        if ((e->dmodifier & (1 << b)) != 0) {
            head += first ? "" : ",";
            head += MOD_WORD[b];
            first = false;
        }
    language_probe(n, head, vtext(e->val));
    read_option_file(n);
    add_from(n, e);
    add_subject(n, vtext(e->dsubject), true,
                std::string("Message has ") +
                    (e->dtype == mm_disp_type_failed ? std::string("failed") : std::string("been ") + type_word(e)));
    standard_fields(n);
    if (rt == 0) {
        if (c->mm_context_debug > 0)
            os_write_message("  Adding Auto-submitted: auto-replied field\n");
        add_field(n.header, he_auto_submitted, "auto-replied");
        std::string id = field_text(h, he_message_id);
        if (!id.empty()) {
            add_field(n.header, he_in_reply_to, id);
            add_field(n.header, he_references, id);
        }
    }
    if (!has_field(n.header, he_mime_version))
        add_field(n.header, he_mime_version, "1.0");
    std::string charset = "UTF-8";
    if (rt != 0) {
        content_type_field(n, "multipart", rt == 5 ? "mixed" : "report",
                           rt == 5 ? nullptr : "disposition-notification");
    } else if (!e->dmime) {
        // The text charset is named only if the text can be converted to it; otherwise the part
        // stays UTF-8. The same choice is handed to write_free_text below, so label and content
        // agree.
        if (charset_convertible(n, n.text_charset))
            charset = n.text_charset;
        // The field is built from n.text_charset, so the chosen charset is swapped in for the call
        // and the configured one put back afterwards.
        std::string keep = n.text_charset;
        n.text_charset = charset;
        content_type_field(n, "TEXT", "PLAIN", nullptr);
        n.text_charset = keep;
    }
    if (c->mm_context_debug > 0)
        os_write_message("  Writing header\n");
    write_store(c, n.header);
    if (rt != 0) {
        // The first blank line ends the message header; the second stands before the opening
        // boundary.
        put_line(c, "");
        put_line(c, "");
        put_line(c, "--" + n.boundary);
        if (rt == 5)
            put_line(c, "");
    } else if (!e->dmime) {
        put_line(c, "");
    }
    // An entry with dmime set supplies finished MIME content, so its text goes out without
    // conversion and without the prefix, type and suffix files.
    if (rt == 0 || rt == 5 || e->dmime) {
        write_free_text(n, e->detail, rt == 0 && !e->dmime, charset);
    } else {
        std::vector<mm_notary *> none;
        // If no prefix file was copied, the blank line ends the header of the first part; without
        // it the text that follows would be read as header lines.
        if (!copy_text_file(n, "prefix", true, 0, none, e))
            put_line(c, "");
        copy_text_file(n, type_word(e), false, 0, none, e);
        write_free_text(n, e->detail, true, n.text_charset);
        copy_text_file(n, "suffix", false, 0, none, e);
    }
    if (rt >= 1 && rt <= 4)
        disposition_part(n, e);
    if (rt >= 1 && rt <= 5) {
        put_line(c, "");
        put_line(c, "--" + n.boundary);
        // Type 5 is passed on as 2, so both return the message in the same way.
        returned_content(n, rt == 5 ? 2 : rt);
    } else {
        write_queue_separator(f);
    }
    close_notice(n, subdir, count);
    return true;
}

} // namespace

void mm_wtend_dispositions(LOC_mmc_wtend *f) {
    mm_context *c = f->context;
    if (c->mm_disposition_recipients == nullptr || f->error_type == mm_wtend_queue_error)
        return;
    // The switch of the delivery status step, when that did not run.
    if (c->mm_notary_recipients == nullptr) notice_return_path(f);
    if (c->mm_context_debug > 0)
        os_write_message("  Writing dispositions.\n");
    if (!notice_setup(f, c->mm_source_channel != nullptr ? &c->mm_source_channel->dispositionchannel : nullptr,
                      "no channel for dispositions"))
        return;
    if (c->mm_context_debug > 1)
        os_write_message("  Disposition priority value determined to be: %d\n", c->mm_log_misc.priority);
    // The result of write_entry is not used; the loop stops on error_type. The head moves to the
    // next entry before the current one is freed, so the list never points at freed memory, and
    // the entry whose file failed is freed too.
    while (c->mm_disposition_recipients != nullptr && f->error_type != mm_wtend_queue_error) {
        mm_disposition *e = c->mm_disposition_recipients;
        write_entry(f, e);
        c->mm_disposition_recipients = e->link;
        mm_free_disposition(e);
    }
}
