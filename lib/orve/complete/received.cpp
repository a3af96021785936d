/* received.cpp - the Received field of this hop, and the removal of bracketed sequence numbers
 * from a subject.
 *
 * mmc_build_received(header, context, add_orig_recip, frame, via): composes
 *   "from S by H (V) [with P] id <I@J> [(original mail from R)] [for T] [(ORCPT X)]; date"
 * into `via` (nil: a private text) and, with a frame, puts it in front of the header's
 * Received lines with the mark lvalu 0, after removing a first Received line that already
 * carries the mark (so building again, as for each part of a fragmented copy, replaces this
 * hop's field instead of stacking a second one). Nothing happens with mm_keep_order or an
 * empty mm_source_system. "for" and ORCPT need the frame, a tested channel with receivedfor
 * and current_receivedfor. The date comes last; the optional clauses are left out when they
 * would push it beyond 1024 characters. "(", ")" and "\" inside the two comments are written
 * as quoted pairs, so that the comments stay balanced; 8-bit bytes become "$" and two hex
 * digits (high half first). No result; nothing fails.
 *
 * bigcompress_sequence_numbers(vs1, vo1, vs2, vo2, frame): three character steps over the
 * input: "[" digits "]" and "[]" vanish (a pending bracket passes on once it holds 256
 * characters), blanks and tabs are trimmed at both ends and each inner run becomes one blank,
 * and the output fills 1004 characters of vs2 before it continues in a chain of 1024-character
 * nodes. Input and output may be the same long value: the old output chain is disposed only
 * after the input has been read.
 */
#include "complete/complete.h"
#include "complete/hdrtext.h"

#include "config/channel.h"
#include "config/master.h"
#include "core/lists.h"
#include "core/longvalue.h"
#include "core/vstring.h"
#include "core/xtext.h"
#include "os/ostime.h"
#include "syntax/address.h"

#include <orve/orve_version.h>

#include <cstring>
#include <string>

using orve::complete::equal_ci;
using orve::complete::vtext;

namespace {

constexpr size_t TEXT_MAX = 1024;
constexpr int32_t XTEXT_LIMIT = 256;
constexpr int32_t XTEXT_RFC822_MODE = 1;
constexpr size_t VERSION_MAX = 50;
constexpr int32_t SEQUENCE_PENDING_MAX = 256;
constexpr int32_t SEQUENCE_PRIMARY_MAX = 1004;

void cat_cut(std::string &t, const std::string &s) {
    if (t.size() >= TEXT_MAX)
        return;
    t.append(s, 0, TEXT_MAX - t.size());
}

// The text of a comment: parentheses and backslashes as quoted pairs.
std::string comment_text(const std::string &s) {
    std::string out;
    for (char c : s) {
        if (c == '(' || c == ')' || c == '\\')
            out += '\\';
        out += c;
    }
    return out;
}

std::string local_host() {
    return mm_local_channel != nullptr ? vtext(mm_local_channel->official_hostname) : std::string();
}

} // namespace

void mm_remove_own_received(he_header header) {
    he_line_buffer *old = header != nullptr ? header[he_received] : nullptr;
    if (old == nullptr || old->lvalu != 0)
        return;
    header[he_received] = old->lnext;
    if (old->lnext != nullptr)
        old->lnext->lprev = nullptr;
    he_unweave_line(old, header);
    old->lnext = nullptr;
    he_dispose_line(&old);
}

void mmc_build_received(he_header header, mm_context *context, bool add_orig_recip, LOC_mmc_wtend *frame,
                        bigvstring *via) {
    bigvstring own;
    bigvstring *out = via != nullptr ? via : &own;
    out->length = 0;
    mm_context *c = context;
    if (c == nullptr || c->mm_keep_order || c->mm_source_system.length <= 0)
        return;
    if (frame != nullptr)
        mm_remove_own_received(header);
    const mm_master_record *m = mm_master_table;
    std::string t = "from ";
    cat_cut(t, vtext(c->mm_source_system));
    cat_cut(t, " by ");
    cat_cut(t, m != nullptr && m->received_domain.length > 0 ? vtext(m->received_domain) : local_host());
    if (m == nullptr || m->received_version.length <= 0) {
        std::string v = version();
        if (v.size() > VERSION_MAX)
            v.resize(VERSION_MAX);
        cat_cut(t, " (Yav Tesk System Orve MTA " + v);
    } else {
        cat_cut(t, " (" + vtext(m->received_version));
    }
    cat_cut(t, ")");
    if (c->mm_source_protocol.length > 0)
        cat_cut(t, " with " + vtext(c->mm_source_protocol));
    cat_cut(t, " id <" + vtext(c->mm_session_unique_id) + "@");
    cat_cut(t, m != nullptr && m->id_domain.length > 0 ? vtext(m->id_domain) : local_host());
    cat_cut(t, ">");
    if (frame != nullptr && frame->previous_envelope_from != nullptr && frame->current_receivedfrom &&
        c->mm_return_address.length > 0)
        cat_cut(t, " (original mail from " + comment_text(vtext(c->mm_return_address)) + ")");
    vstring now;
    now.length = 0;
    os_catdatetime(&now);
    const std::string date = "; " + vtext(now);

    const mm_channel *tested = c->mm_destination_channel;
    if (tested == nullptr && m != nullptr)
        tested = channel_index_to_ptr(static_cast<int16_t>(m->reprocess_channel_index));
    if (frame != nullptr && tested != nullptr && tested->receivedfor != 0 && frame->current_receivedfor) {
        const std::string to = vtext(frame->current_to);
        if (!to.empty() && to.size() + t.size() + date.size() + 5 < TEXT_MAX) {
            std::string r = to;
            if (r[0] == '@') {
                size_t colon = r.find(':'), quote = r.find('"');
                if (colon != std::string::npos && (quote == std::string::npos || colon < quote))
                    r = r.substr(colon + 1);
            }
            if (r.find('@') == std::string::npos) {
                r += '@';
                const std::string h = vtext(tested->official_hostname);
                r += h.find('.') != std::string::npos ? h : local_host();
            }
            cat_cut(t, " for " + r);
        }
        const std::string orig = vtext(frame->current_orig_to);
        if (!orig.empty()) {
            if (add_orig_recip) {
                vstring v;
                initstring(&v, orig.data(), static_cast<int32_t>(orig.size()));
                he_add_vstring_header(&v, he_original_recipient, he_original_recipient, 0, header);
            } else {
                std::string plain;
                bool ok = false;
                if (orig.size() >= 7 && equal_ci(orig.substr(0, 7), "rfc822;")) {
                    bigvstring b;
                    biginitstring(&b, orig.data() + 7, static_cast<int32_t>(orig.size() - 7));
                    ap_address_list *l = ap_parse(&b, nullptr);
                    const ap_mailbox *mb = ap_addr_list_ref_to_mbox_ref(l);
                    if (mb != nullptr) {
                        vstring a;
                        a.length = 0;
                        ap_mailbox_ref_to_vstring(&a, mb, false, ap_part(ap_local_part) | ap_part(ap_domain_part));
                        if (!equal_ci(vtext(a), to)) {
                            plain = "rfc822;" + vtext(a);
                            ok = true;
                        }
                    }
                    ap_dispose_address_list(l);
                } else {
                    plain = orig;
                    ok = true;
                }
                if (ok) {
                    vstring src, x;
                    initstring(&src, plain.data(), static_cast<int32_t>(plain.size() > 256 ? 256 : plain.size()));
                    x.length = 0;
                    encode_xtext(&x, &src, XTEXT_LIMIT, XTEXT_RFC822_MODE);
                    std::string xt = vtext(x);
                    // Mode 1 leaves a leading "rfc822;" out of the encoding; the comment names it.
                    if (plain.size() >= 7 && equal_ci(plain.substr(0, 7), "rfc822;") &&
                        !(xt.size() >= 7 && equal_ci(xt.substr(0, 7), "rfc822;")))
                        xt = "rfc822;" + xt;
                    xt = comment_text(xt);
                    if (xt.size() + t.size() + date.size() + 9 < TEXT_MAX)
                        cat_cut(t, " (ORCPT " + xt + ")");
                }
            }
        }
    }
    cat_cut(t, date);
    t = orve::complete::escape_8bit_hex(t, '$');
    if (t.size() > TEXT_MAX)
        t.resize(TEXT_MAX);
    biginitstring(out, t.data(), static_cast<int32_t>(t.size()));
    if (frame != nullptr && header != nullptr) {
        he_add_bigvstring_header(out, he_received, he_received, false, nullptr, header);
        header[he_received]->lvalu = 0;
    }
}

// ---- subject sequence numbers ----

void bigcompress_sequence_numbers_cchar(char ch, LOC_bigcompress_sequence_numbers *LINK) {
    if (LINK->location == inprimary) {
        if (LINK->vs3.length < SEQUENCE_PRIMARY_MAX) {
            LINK->vs3.body[LINK->vs3.length++] = ch;
            return;
        }
        LINK->location = insecondary;
    }
    if (LINK->vl3 == nullptr || LINK->vl3->val.length >= static_cast<int32_t>(TEXT_MAX)) {
        bigvstringl *n = orve::new_clear_bigvstringl();
        if (LINK->vl3 == nullptr)
            LINK->vo3 = n;
        else
            LINK->vl3->link = n;
        LINK->vl3 = n;
    }
    LINK->vl3->val.body[LINK->vl3->val.length++] = ch;
}

void bigcompress_sequence_numbers_schar(char ch, LOC_bigcompress_sequence_numbers *LINK) {
    if (ch == ' ' || ch == '\t') {
        if (LINK->space == not_seen)
            LINK->space = seen;
        return;
    }
    if (LINK->space == seen)
        bigcompress_sequence_numbers_cchar(' ', LINK);
    LINK->space = not_seen;
    bigcompress_sequence_numbers_cchar(ch, LINK);
}

namespace {
void pass_pending(LOC_bigcompress_sequence_numbers *LINK) {
    for (int32_t i = 0; i < LINK->sequence.length; i++)
        bigcompress_sequence_numbers_schar(LINK->sequence.body[i], LINK);
    LINK->sequence.length = 0;
}
} // namespace

void bigcompress_sequence_numbers_pchar(char ch, LOC_bigcompress_sequence_numbers *LINK) {
    if (LINK->sequence.length > 0) {
        if (ch >= '0' && ch <= '9') {
            if (LINK->sequence.length < SEQUENCE_PENDING_MAX) {
                LINK->sequence.body[LINK->sequence.length++] = ch;
            } else {
                pass_pending(LINK);
                bigcompress_sequence_numbers_schar(ch, LINK);
            }
        } else if (ch == ']') {
            LINK->sequence.length = 0;
        } else {
            pass_pending(LINK);
            bigcompress_sequence_numbers_schar(ch, LINK);
        }
        return;
    }
    if (ch == '[')
        LINK->sequence.body[LINK->sequence.length++] = ch;
    else
        bigcompress_sequence_numbers_schar(ch, LINK);
}

void bigcompress_sequence_numbers(const bigvstring *vs1, const bigvstringl *vo1, bigvstring *vs2, bigvstringl **vo2,
                                  LOC_mmc_wtend *frame) {
    LOC_bigcompress_sequence_numbers run{};
    run.LINK = frame;
    run.sequence.length = 0;
    run.vs3.length = 0;
    run.location = inprimary;
    run.space = starting;
    orve::for_each_part(vs1, vo1, [&](const char *p, int32_t n) {
        for (int32_t i = 0; i < n; i++)
            bigcompress_sequence_numbers_pchar(p[i], &run);
    });
    pass_pending(&run);
    copybigvstring(vs2, &run.vs3);
    dispose_bigvstringl_list(vo2);
    *vo2 = run.vo3;
}
