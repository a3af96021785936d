/* checks.cpp - the opening stretch of the completion: closing the text, the temporary-file
 * failure, a header that never got a body, the message hash, the Approved: field, the spam
 * filters' end of body and message, the 8-bit, sensitivity, size, line and disk limits, the
 * header limits, an earlier fixup failure; then the message-wide settings: boundary marker, automatic hold,
 * default character sets, content return and the MIME description switches.
 *
 * Functions: mm_wtend_final_checks, mm_wtend_message_settings, mmc_wtend_good_to_bad.
 *
 * Each returns 0 to go on, or the early result of mmc_wtend: 201 (temporary file), 224 (disk,
 * spam filter, temporary fixup failure), 9 (the whole message refused: the failure is in the
 * reply record). A failed check the caller can no longer refuse turns every pending recipient
 * into a failure notice and lets the completion go on.
 *
 * The Approved: text is a password: traces say that it was added, never what it is.
 */
#include "complete/complete.h"

#include "auth/boundary.h"
#include "auth/digest.h"
#include "config/channel.h"
#include "config/master.h"
#include "config/pools.h"
#include "core/vstring.h"
#include "os/osmsg.h"
#include "submit/addrtree.h"
#include "submit/envelope.h"
#include "submit/msgtext.h"
#include "submit/recipient.h"
#include "submit/spamfilter.h"
#include "submit/spamslots.h"
#include "syntax/header_output.h"
#include "syntax/headerstruct.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

namespace {

constexpr int32_t NO_LIMIT = 2147483647;
constexpr int32_t PICKY_ACCEPT_ALL = 2; // mm_wadr_picky: the caller can no longer refuse
constexpr int32_t MD_NONE = 8;          // digest code: no message hash
constexpr int32_t HASH_ENCODING = 7;
constexpr int32_t RETURN_HEADER_ONLY = 1;

int32_t debug_of(const mm_context *c) { return c->mm_context_debug; }

void set_reply(mm_context *c, rp_replyval val, const char *text, int32_t status) {
    c->mm_local_reply.rp_val = val;
    orve::cs_sets(&c->mm_local_reply.rp_line, text);
    c->mm_local_reply.os_val1 = status;
    c->mm_local_reply.os_val2 = 0;
}

// True when the caller can still refuse the message as a whole.
bool can_refuse(const mm_context *c) {
    return (c->mm_wadr_picky & PICKY_ACCEPT_ALL) == 0 && c->mm_wadr_out_count > 0;
}

// Whole-message refusal with `status`, else the pending recipients fail with 5.i.j.
// Returns 9 when the message was refused, 0 to go on.
rp_replyval refuse_or_fail(LOC_mmc_wtend *f, int32_t status, int32_t i, int32_t j) {
    mm_context *c = f->context;
    if (can_refuse(c)) {
        c->mm_local_reply.os_val1 = status;
        return MM_WTEND_OK;
    }
    mmc_wtend_good_to_bad(i, j, f);
    return 0;
}

void header_only_notices(mm_context *c) {
    for (mm_notary *n = c->mm_notary_recipients; n != nullptr; n = n->link)
        n->return_type = RETURN_HEADER_ONLY;
    for (mm_disposition *d = c->mm_disposition_recipients; d != nullptr; d = d->link)
        d->return_type = RETURN_HEADER_ONLY;
}

// The end of a failed size check: the whole message is refused with 5.3.4 while the caller can
// refuse it, else every pending recipient gets a failure notice that returns the header only.
rp_replyval refuse_or_fail_for_size(LOC_mmc_wtend *f) {
    mm_context *c = f->context;
    if (can_refuse(c)) {
        c->mm_local_reply.os_val1 = mm_pack_status(5, 3, 4);
        return MM_WTEND_OK;
    }
    header_only_notices(c);
    mmc_wtend_good_to_bad(3, 4, f);
    return 0;
}

bool slot_healthy(const mm_context *c, int32_t s) {
    return c->mm_spamfilter_message[s] != nullptr && c->mm_spamfilter_ok[s].length < 0;
}

bool slot_optional(int32_t s) {
    return mm_master_table != nullptr && mm_master_table->spamfilter_optional[s] > 0;
}

rp_replyval spam_failure(mm_context *c, const vstring &text) {
    c->mm_local_reply.rp_val = MM_WTEND_TEMPORARY;
    copyvstring(&c->mm_local_reply.rp_line, &text);
    c->mm_local_reply.os_val1 = mm_pack_status(4, 0, 0);
    c->mm_local_reply.os_val2 = 0;
    return MM_WTEND_TEMPORARY;
}

// End of body in every healthy slot.
rp_replyval spam_end_body(LOC_mmc_wtend *f) {
    mm_context *c = f->context;
    for (int32_t s = 0; s < MM_SPAMFILTER_SLOTS; s++) {
        if (c->mm_spamfilter_error_pending[s])
            return spam_failure(c, c->mm_spamfilter_ok[s]);
        if (!slot_healthy(c, s))
            continue;
        const mm_spamfilter_routines &r = mm_spamfilter_table[s];
        if (r.bmiEndBody == nullptr)
            continue;
        bmi_error e = r.bmiEndBody(c->mm_spamfilter_message[s]);
        if (r.bmiErrorIsFatal == nullptr || r.bmiErrorIsFatal(e) != 1)
            continue;
        mm_set_spamfilter_error(s, c->mm_spamfilter_message[s], e, "Spam filter failed to end body",
                                &c->mm_spamfilter_ok[s]);
        if (debug_of(c) > 1)
            os_write_message("%v\n", &c->mm_spamfilter_ok[s]);
        if (!slot_optional(s))
            return spam_failure(c, c->mm_spamfilter_ok[s]);
    }
    return 0;
}

// End of message in every healthy slot; an optional slot's failure ends the step.
rp_replyval spam_end_message(LOC_mmc_wtend *f) {
    mm_context *c = f->context;
    for (int32_t s = 0; s < MM_SPAMFILTER_SLOTS; s++) {
        if (!slot_healthy(c, s))
            continue;
        const mm_spamfilter_routines &r = mm_spamfilter_table[s];
        if (r.bmiEndMessage == nullptr)
            continue;
        bmi_error e = r.bmiEndMessage(c->mm_spamfilter_message[s]);
        if (r.bmiErrorIsFatal != nullptr && r.bmiErrorIsFatal(e) == 1) {
            mm_set_spamfilter_error(s, c->mm_spamfilter_message[s], e, "Spam filter end message failed",
                                    &c->mm_spamfilter_ok[s]);
            if (debug_of(c) > 1)
                os_write_message("%v\n", &c->mm_spamfilter_ok[s]);
            if (slot_optional(s))
                return 0;
            return spam_failure(c, c->mm_spamfilter_ok[s]);
        }
        rp_replyval v = mm_spamfilter_verdicts(f, s);
        if (v != 0)
            return v;
    }
    return 0;
}

void compute_rough_size(LOC_mmc_wtend *f) {
    const mm_context *c = f->context;
    int64_t bytes = static_cast<int64_t>(c->mm_message_size.bytes) + c->mm_header_size.bytes;
    int32_t b = mm_master_table != nullptr ? mm_master_table->block_size : 1;
    int64_t r = bytes;
    if (b > 1)
        r = static_cast<int64_t>(c->mm_message_size.blocks) + c->mm_header_size.blocks + (bytes + b - 1) / b;
    f->rough_size = r > NO_LIMIT ? NO_LIMIT : static_cast<int32_t>(r);
    if (debug_of(c) > 0)
        os_write_message("    Rough message size is %d\n", f->rough_size);
}

bool size_limits_apply(const mm_context *c) {
    const mm_master_record *m = mm_master_table;
    if (m == nullptr)
        return false;
    return m->priority_limits != 0 || c->mm_disklimit < NO_LIMIT || m->bounce_global_blocklimit < NO_LIMIT ||
           m->content_global_blocklimit < NO_LIMIT || m->min_channel_blocklimit < NO_LIMIT ||
           c->mm_blocklimit < NO_LIMIT || c->mm_linelimit < NO_LIMIT;
}

void cat_int(vstring *v, int64_t n) {
    char buf[24];
    std::snprintf(buf, sizeof buf, "%lld", static_cast<long long>(n));
    catvstrings(v, buf);
}

rp_replyval size_checks(LOC_mmc_wtend *f) {
    mm_context *c = f->context;
    if (!size_limits_apply(c)) {
        f->rough_size = -1;
        return 0;
    }
    if (debug_of(c) > 0)
        os_write_message("  Checking size limits.\n");
    compute_rough_size(f);
    int64_t lines = static_cast<int64_t>(c->mm_message_size.lines) + c->mm_header_size.lines;
    vstring &t = c->mm_local_reply.rp_line;
    if (f->rough_size > c->mm_blocklimit) {
        if (debug_of(c) > 0)
            os_write_message("  Message exceeds size limit of %d.\n", c->mm_blocklimit);
        c->mm_local_reply.rp_val = MM_WTEND_TEMPORARY;
        t.length = 0;
        catvstrings(&t, "a message size of ");
        cat_int(&t, f->rough_size);
        bbw(&t);
        catvstrings(&t, " exceeds the size limit of ");
        cat_int(&t, c->mm_blocklimit);
        bbw(&t);
        catvstrings(&t, " computed for this transaction");
    } else if (lines > c->mm_linelimit) {
        if (debug_of(c) > 0)
            os_write_message("  Message exceeds length limit of %d.\n", c->mm_linelimit);
        c->mm_local_reply.rp_val = MM_WTEND_TEMPORARY;
        t.length = 0;
        catvstrings(&t, "a message ");
        cat_int(&t, lines);
        catvstrings(&t, " lines long exceeds the line limit of ");
        cat_int(&t, c->mm_linelimit);
        catvstrings(&t, " lines computed for this transaction");
    } else if (f->rough_size > c->mm_disklimit) {
        if (debug_of(c) > 0)
            os_write_message("  Message exceeds available disk space.\n");
        set_reply(c, MM_WTEND_TEMPORARY, "message exceeds disk space available at this time",
                  mm_pack_status(4, 3, 4));
        return MM_WTEND_TEMPORARY;
    } else {
        if (debug_of(c) > 0)
            os_write_message("  Message size is OK\n");
        return 0;
    }
    return refuse_or_fail_for_size(f);
}

// A header past MAX_HEADER_LINES, MAX_HEADER_BLOCKS or the submission's header limit was not
// stored whole (the text writer stopped at the limit rather than move the later fields into
// the body): the message is refused, or bounced with its header only, as for its size.
rp_replyval header_checks(LOC_mmc_wtend *f) {
    mm_context *c = f->context;
    if (!mm_header_past_limits(c))
        return 0;
    const int32_t max_lines = mm_master_table != nullptr ? mm_master_table->max_header_lines : NO_LIMIT;
    const int32_t max_blocks = mm_master_table != nullptr ? mm_master_table->max_header_blocks : NO_LIMIT;
    if (debug_of(c) > 0)
        os_write_message("  Message header exceeds its limits.\n");
    c->mm_local_reply.rp_val = MM_WTEND_TEMPORARY;
    vstring &t = c->mm_local_reply.rp_line;
    t.length = 0;
    if (c->mm_header_size.lines > max_lines) {
        catvstrings(&t, "a message header of more than ");
        cat_int(&t, max_lines);
        catvstrings(&t, " lines exceeds the header line limit");
    } else {
        catvstrings(&t, "a message header of more than ");
        cat_int(&t, std::min(max_blocks, c->mm_headerlimit));
        bbw(&t);
        catvstrings(&t, " exceeds the header size limit");
    }
    return refuse_or_fail_for_size(f);
}

bool strict_eightbit(const mm_channel *chan) {
    return chan != nullptr && (chan->eightbit == 3 || chan->eightbit == 6); // eight_strict, utf8_strict
}

} // namespace

void mmc_wtend_good_to_bad(int32_t i, int32_t j, LOC_mmc_wtend *frame) {
    mm_context *c = frame->context;
    mm_status_value status{5, i, j};
    vstring empty;
    empty.length = 0;
    vstring comment;
    copyvstring(&comment, &c->mm_local_reply.rp_line);
    mmc_good_to_bad(c, mm_action_failed, 1, status, &comment, &empty, &empty, nullptr, nullptr);
}

rp_replyval mm_wtend_final_checks(LOC_mmc_wtend *f) {
    mm_context *c = f->context;
    const int32_t set = c->mm_readwhich;
    // Last line.
    if (c->mm_line_buffer.length > 0) {
        if (debug_of(c) > 0)
            os_write_message("  Terminate final line.\n");
        vstring lf;
        initstrings(&lf, "\n");
        mmc_wtxt(c, &lf);
    }
    // Temporary file.
    if (c->mm_tmpfile_open[set] == mm_tmp_inuse && c->mm_output_error) {
        set_reply(c, MM_WTEND_TMPFILE, "error writing message temporary file", mm_pack_status(5, 6, 0));
        return MM_WTEND_TMPFILE;
    }
    // A header never completed by a body line.
    if (c->mm_in_place[set] == mm_in_start || c->mm_in_place[set] == mm_in_header) {
        if (debug_of(c) > 0)
            os_write_message("  Flush pending header.\n");
        mmc_fixup_header(c, c->mm_message_header[set]);
    }
    // Message hash: the second pass (set 1, the converted text) keeps the first pass's value,
    // and the spam filters keep their first-pass verdicts (their messages have ended).
    const bool second_pass = set != 0;
    if (c->mm_message_hash.algorithm != MD_NONE && !second_pass) {
        md_encode(&c->mm_message_hash, HASH_ENCODING, false, &c->mm_message_hash_string);
        if (debug_of(c) > 0)
            os_write_message("  Message hash value computed to be %v.\n", &c->mm_message_hash_string);
    }
    // Approved: the supplied text replaces every existing field; its value is never traced.
    if (c->mm_auth_password.length >= 0) {
        if (debug_of(c) > 2)
            os_write_message("  Removing any existing approved field.\n");
        he_unweave_header(he_approved, c->mm_message_header[set]);
        if (c->mm_auth_password.length > 0) {
            if (debug_of(c) > 2)
                os_write_message("  Inserting new approved field in header.\n");
            he_add_vstring_header(&c->mm_auth_password, he_approved, he_approved, 0, c->mm_message_header[set]);
        }
    }
    if (rp_replyval v = second_pass ? 0 : spam_end_body(f); v != 0)
        return v;
    // Unnegotiated 8-bit text.
    if (strict_eightbit(c->mm_source_channel)) {
        if (debug_of(c) > 0)
            os_write_message("  Checking 8bit limits.\n");
        if ((c->mm_8bit && !c->mm_8bitok) || c->mm_header_8bit) {
            set_reply(c, MM_WTEND_BAD_HEADER, "message contains unnegotiated 8bit", 0);
            if (rp_replyval v = refuse_or_fail(f, mm_pack_status(5, 6, 0), 6, 0); v != 0)
                return v;
        }
    }
    // Sensitivity.
    int32_t s = he_get_sensitivity(c->mm_message_header[set]);
    if (s > c->mm_sensitivityused)
        c->mm_sensitivityused = s;
    if (c->mm_sensitivityused > c->mm_sensitivitylimit) {
        if (debug_of(c) > 0)
            os_write_message("  Message doesn't conform to sensitivity restrictions.\n");
        set_reply(c, MM_WTEND_POLICY, "message too sensitive for one or more paths used", 0);
        if (can_refuse(c)) {
            c->mm_local_reply.os_val1 = mm_pack_status(5, 7, 1);
            return MM_WTEND_OK;
        }
        header_only_notices(c);
        mmc_wtend_good_to_bad(7, 1, f);
    }
    if (rp_replyval v = size_checks(f); v != 0)
        return v;
    if (rp_replyval v = header_checks(f); v != 0)
        return v;
    // An earlier fixup failure.
    if (c->mm_fixup_result) {
        if (debug_of(c) > 0)
            os_write_message("  Message failing due to previous fixup problem.\n");
        int32_t st = c->mm_local_reply.os_val1;
        if (st / 1000000 == 4) {
            c->mm_local_reply.rp_val = MM_WTEND_TEMPORARY;
            return MM_WTEND_TEMPORARY;
        }
        if (rp_replyval v = refuse_or_fail(f, st, (st / 1000) % 1000, st % 1000); v != 0)
            return v;
    }
    return 0;
}

rp_replyval mm_wtend_message_settings(LOC_mmc_wtend *f) {
    mm_context *c = f->context;
    if (rp_replyval v = c->mm_readwhich != 0 ? 0 : spam_end_message(f); v != 0)
        return v;
    // Boundary marker: the same for every copy, new with a new header.
    if (debug_of(c) > 2)
        os_write_message("  Generating boundary marker\n");
    vstring seed;
    initstrings(&seed, "MM_WTEND_BOUNDARY");
    if (mm_local_channel != nullptr)
        catvstring(&seed, &mm_local_channel->official_hostname);
    for (int32_t n : {c->mm_message_size.bytes, c->mm_header_size.bytes}) {
        char bits[40];
        int32_t k = 0;
        auto u = static_cast<uint32_t>(n);
        do {
            bits[k++] = static_cast<char>('0' + (u & 1));
            u >>= 1;
        } while (u != 0);
        while (k > 0)
            catchar(&seed, bits[--k]);
    }
    md_type md;
    md_boundary_startup(&md, &seed);
    he_header_to_md(c->mm_message_header[c->mm_readwhich], &md);
    md_boundary_encode(&md, &f->boundary_marker_raw);
    if (debug_of(c) > 2)
        os_write_message("  Boundary marker %v generated\n", &f->boundary_marker_raw);
    // Automatic hold. The second pass (the converted text) finds it done: the first pass held
    // the message, moved its recipients to the reprocess copy and told the operator once.
    const mm_channel *src = c->mm_source_channel;
    if (c->mm_reprocessing == 0 && src != nullptr && c->mm_readwhich == 0) {
        int32_t limit = src->holdlimit < c->mm_holdlimit ? src->holdlimit : c->mm_holdlimit;
        if (c->mm_wadr_out_count > limit) {
            if (debug_of(c) > 0)
                os_write_message("  Max recipient count exceeded; message held.\n");
            if (mm_master_table != nullptr && mm_master_table->held_sndopr != 0) {
                vstring msg;
                initstrings(&msg, "HELDMSG, Max recipient count exceeded; message has been marked .HELD automatically.");
                os_sndopr(&msg, mm_master_table->sndopr_priority);
            }
            c->mm_held = true;
            mmc_good_to_reprocess(c);
        }
    }
    // Default character sets.
    if (src != nullptr) {
        mm_get_pool_string(&f->default_charset7_name, src->charset7.name);
        mm_get_pool_string(&f->default_charset8_name, src->charset8.name);
        mm_get_pool_string(&f->default_charsetesc_name, src->charsetesc.name);
        if (c->mm_8bit)
            copyvstring(&f->default_charset_name, &f->default_charset8_name);
        else if (c->mm_esc && src->charsetesc.index > 0)
            copyvstring(&f->default_charset_name, &f->default_charsetesc_name);
        else
            copyvstring(&f->default_charset_name, &f->default_charset7_name);
    }
    // Content return and the MIME description switches.
    if (c->mm_content_return == 0 && mm_master_table != nullptr &&
        f->rough_size > mm_master_table->content_global_blocklimit)
        c->mm_content_return = 1;
    c->mm_prev_da_message_handling = 0;
    c->mm_prev_da_multipart_handling = 0;
    c->mm_prev_da_vostrel = false;
    c->mm_prev_da_save_headers = false;
    c->mm_use_da_message_handling = 0;
    c->mm_use_da_multipart_handling = 0;
    c->mm_use_da_vostrel = false;
    c->mm_use_da_save_headers = true;
    return 0;
}
