/* hrewrite.cpp - rewriting a header store for the destination channel.
 *
 * mmc_rewrite_header(context, first, convert_charset, is_message) walks the header types 0..541
 * and handles each type's lines by its rewrite code (he_rewrite_flags): addresses through
 * mmc_sender_rewrite in the destination's direction and style, dates formatted again in the
 * destination's style (an unreadable Date: becomes now, with a Date-warning: quoting the old
 * value; other unreadable date lines go; a zone "-0000", offset unknown, stays "-0000"),
 * Received: and the other trace fields kept as written but for 8-bit bytes (hex escapes),
 * DSN recipient fields with their address type lower-cased, content fields written
 * anew, language lists canonical, 8-bit text RFC 2047-encoded in the source's header charsets.
 * With convert_charset the encoded words of each line go through the charset-conversion
 * machine (encwords.cpp); types of the text, structured, mixer, URL and unrewritten codes are
 * then decoded into the destination's charsets when it names any. A body-part header
 * (is_message false) treats address, date, reference, Received and envelope fields as
 * unrewritten: only its 8-bit bytes become "*".
 *
 * Values longer than the source channel's maxprocchars are left exactly as they are. A
 * rewritten address list that does not fit one field comes back through mm_header_overflow,
 * one new line of the type per finished part, placed before the remainder.
 *
 * mm_da_rewrite_header(context, header, is_message): the converter's callback for inner
 * headers: rewritten when the message has 8-bit content or the destination has rewriteinner
 * (not for relay), trimmed by the real channel's trim set when it has innertrim. The trim set
 * is loaded once per process under mm_header_option_mutex.
 *
 * No results: every failure leaves the value it concerns as it was.
 */
#include "complete/complete.h"
#include "complete/conversions.h"
#include "complete/hdrtext.h"

#include "charset/charset.h"
#include "config/channel.h"
#include "config/init.h"
#include "config/master.h"
#include "config/pools.h"
#include "core/blanks.h"
#include "core/lists.h"
#include "core/longvalue.h"
#include "core/vstring.h"
#include "encoding/mimefields.h"
#include "os/eightbit.h"
#include "os/optionlist.h"
#include "os/osfile.h"
#include "os/options.h"
#include "os/osmsg.h"
#include "os/ostime.h"
#include "rewrite/header_rewrite.h"
#include "syntax/datetime.h"
#include "syntax/encoded_words.h"
#include "syntax/header_options.h"
#include "syntax/header_output.h"
#include "syntax/header_read.h"

#include <orve/os_environment.h>

#include <cstring>
#include <string>

using orve::complete::line_text;
using orve::complete::set_line_text;
using orve::complete::vtext;

namespace {

// Limit on the characters of a date that format_date hands to the decoder; longer text is cut
// there, not refused.
constexpr int32_t PART = 1024;
constexpr int32_t CHANNEL_NAME_FIELD = 32;
constexpr int32_t TRIM_LINE_LENGTH = 80, TRIM_LINE_INCREMENT = 20;
// Replacement argument for bigcheck_for_8bit: minus the ASCII code of "*" (42), which is what ends
// up in place of each 8-bit byte.
constexpr int32_t STAR_8BIT = -42;

int32_t debug_of(const mm_context *c) { return c->mm_context_debug; }

// Length of the whole value: ltext plus each overflow node. The sum is 64 bits wide, so a long
// chain cannot wrap around and pass the test against the 32-bit maxproc.
int64_t value_length(const he_line_buffer *l) {
    int64_t n = orve::cs_len(&l->ltext);
    for (const bigvstringl *o = l->lover; o != nullptr; o = o->link)
        n += orve::cs_len(&o->val);
    return n;
}

// Working state of one mmc_rewrite_header call. h is the same array as rh->hcontext.first_ptr and
// has to stay so, because mm_header_overflow reaches the lists through the latter while rebuild
// works on h. src and dst may each be null, so every use supplies a default. The struct owns none
// of what it points to.
struct rewriter {
    LOC_mmc_rewrite_header *rh;
    mm_context *c;
    he_line_buffer **h;
    const mm_channel *src;
    const mm_channel *dst;
    int32_t maxproc;

    // A value of exactly maxproc characters is still processed; only longer ones are left alone.
    // Without a positive maxprocchars on the source channel maxproc is 2147483647.
    bool within(const he_line_buffer *l) const { return value_length(l) <= maxproc; }

    // The comment setting in force is the greater of the source's and the destination's; a missing
    // channel counts as atend. personalinc does the same for personal names, with atfront as the
    // default.
    mm_commentplaces commentinc() const {
        return max_commentinc(src != nullptr ? src->sourcecommentinc : atend, dst != nullptr ? dst->commentinc : atend);
    }
    mm_personalplaces personalinc() const {
        return max_personalinc(src != nullptr ? src->sourcepersonalinc : atfront,
                               dst != nullptr ? dst->personalinc : atfront);
    }
    // Packs two channel settings into one number, the source with weight 1 and the destination
    // with weight 2: with grey 1 on both sides the result is 3, with it on the destination alone
    // 2.
    int32_t grey() const { return (src != nullptr ? src->grey : 0) + 2 * (dst != nullptr ? dst->grey : 0); }
    // Same packing as grey(), but only a setting of exactly 1 counts, so the result lies in 0..3.
    int32_t restricted() const {
        return (src != nullptr && src->restricted_encoding == 1 ? 1 : 0) +
               2 * (dst != nullptr && dst->restricted_encoding == 1 ? 1 : 0);
    }

    // Measures again whether the value holds bytes of 128 or more (l8bit) or an ESC character,
    // code 27 (lesc). Later steps choose their work by these flags instead of scanning the text,
    // so call this after every change of a value; a stale flag would make encode_8bit or the "*"
    // replacement skip a line or treat it needlessly.
    static void refresh_flags(he_line_buffer *l) {
        bool eight = false, esc = false;
        orve::for_each_part(&l->ltext, l->lover, [&](const char *p, int32_t n) {
            for (int32_t i = 0; i < n; i++) {
                const auto ch = static_cast<unsigned char>(p[i]);
                eight |= ch >= 128;
                esc |= ch == 27;
            }
        });
        l->l8bit = eight;
        l->lesc = esc;
    }

    // Encodes the value as RFC 2047 words. The flags pick the charset label: 8-bit bytes take
    // mm_header_charset8 and have priority, ESC sequences alone take mm_header_charset7, and a
    // line with neither flag is not touched. comments_only is passed for structured fields, where
    // an encoded word outside a comment would break the syntax.
    void encode_8bit(he_line_buffer *l, bool comments_only) {
        if (!within(l))
            return;
        const vstring *cs = nullptr;
        if (l->l8bit)
            cs = &c->mm_header_charset8;
        else if (l->lesc)
            cs = &c->mm_header_charset7;
        if (cs == nullptr)
            return;
        bigvstring out;
        bigvstringl *over = nullptr;
        he_encode_bigvstring(&l->ltext, l->lover, &out, &over, cs, true, comments_only);
        // The result is built in separate storage and the old overflow chain is freed only after
        // encoding, since the encoder reads from it. The new chain then belongs to the line.
        copybigvstring(&l->ltext, &out);
        dispose_bigvstringl_list(&l->lover);
        l->lover = over;
        refresh_flags(l);
    }

    void compress_comments_of(he_line_buffer *l) {
        // Only the combined setting `total` compresses comments, so one channel asking for it is
        // enough if `total` is the greater value. The result is written back over the input.
        if (commentinc() == total)
            bigcompress_comments(&l->ltext, l->lover, &l->ltext, &l->lover);
    }

    // The type list being rebuilt.
    void keep(he_line_buffer *l) {
        // Appends l to the type's new list. The line's place in the weave, the order over all
        // types, is not changed here. last_line is shared with mm_header_overflow, which may have
        // appended finished parts just before, so the remainder lands behind them.
        l->lnext = nullptr;
        l->lprev = rh->hcontext.last_line;
        if (rh->hcontext.last_line != nullptr)
            rh->hcontext.last_line->lnext = l;
        else
            h[l->ltype] = l;
        rh->hcontext.last_line = l;
    }
    void drop(he_line_buffer *l) {
        // The line must leave the weave before it is freed, or the output order would still lead
        // to it.
        he_unweave_line(l, h);
        l->lnext = l->lprev = nullptr;
        dispose_bigvstringl_list(&l->lover);
        he_dispose_line_cache(&l);
    }

    // Takes the lines of type t off their list and builds the list again from those for which
    // `each` returns true; the others are freed. Any rewriting that can call mm_header_overflow
    // has to run inside this, because the callback depends on current_item, current_line and
    // last_line as set here. If no line is kept, h[t] stays null.
    template <class F> void rebuild(he_line_types t, F &&each) {
        he_line_buffer *l = h[t];
        h[t] = nullptr;
        rh->hcontext.last_line = nullptr;
        rh->hcontext.current_item = t;
        while (l != nullptr) {
            // Read before `each` runs, since keep() clears lnext and drop() frees the line.
            he_line_buffer *next = l->lnext;
            rh->hcontext.current_line = l;
            if (each(l))
                keep(l);
            else
                drop(l);
            l = next;
        }
    }

    // Passes one value to the address rewriter with the destination's settings; without a
    // destination there is no reversal and no practical limit on field length. Finished parts of a
    // list that is too long come back through mm_header_overflow before this returns, and the
    // value itself is left with the remainder.
    void sender_rewrite(he_line_buffer *l, bool ids, bool backward, mm_commentplaces ci, mm_personalplaces pi,
                        int32_t maxaddrs) {
        mmc_sender_rewrite(c, &l->ltext, &l->lover, ids, dst != nullptr && dst->reverse != 0, backward,
                           dst != nullptr ? dst->header_address_type : mm_address_types{}, ci, pi, grey(),
                           restricted(), maxaddrs, dst != nullptr ? dst->maxheaderchars : 2147483647, &rh->hcontext,
                           mm_header_overflow);
    }

    // Rewrites address and reference fields and decides which lines survive. Forward and backward
    // header codes keep comments and personal names as the channels allow; the remaining codes
    // strip comments with `removed`. Message-Id and Return-Path types are passed with a limit of
    // one address.
    void addresses(he_line_types t, he_rewrite_codes code) {
        const int32_t maxaddrs = dst != nullptr ? dst->maxheaderaddrs : 2147483647;
        rebuild(t, [&](he_line_buffer *l) {
            // Taken before the rewriting, so that the tests below can tell a line that arrived
            // empty from one that the rewriting emptied.
            const int64_t len = value_length(l);
            if (len > 0 && len <= maxproc) {
                if (code == rewrite_forward || code == rewrite_backward)
                    sender_rewrite(l, false, code == rewrite_backward, commentinc(), personalinc(), maxaddrs);
                else if (t == he_message_id || t == he_resent_message_id)
                    sender_rewrite(l, true, false, removed, static_cast<mm_personalplaces>(3), 1);
                else if (t == he_return_path)
                    sender_rewrite(l, false, true, removed, static_cast<mm_personalplaces>(4), 1);
                else
                    sender_rewrite(l, code == rewrite_refs, code == rewrite_back_env, removed,
                                   static_cast<mm_personalplaces>(3), maxaddrs);
                refresh_flags(l);
            }
            // The two Bcc types stay even when empty, whatever dropblank says.
            if (t == he_bcc || t == he_resent_bcc)
                return true;
            // A line that arrived empty stays unless the source channel has dropblank. A line that
            // had text but was emptied by the rewriting is dropped by the last test, with or
            // without dropblank. A value over maxproc was not rewritten, still has its length and
            // so is kept.
            if (len == 0 && (src == nullptr || src->dropblank == 0))
                return true;
            return value_length(l) > 0;
        });
    }

    // Formats a date in the destination's style: datefour and dayofweek come from dst and are off
    // without one. Returns false, with `out` untouched, when the text cannot be decoded or the
    // encoder fails or yields nothing; dates() then keeps the original text.
    bool format_date(const std::string &text, std::string &out) {
        bigvstring b;
        biginitstring(&b, text.data(), static_cast<int32_t>(text.size() > PART ? PART : text.size()));
        time_vector t{};
        bool unknown_offset = false;
        if (!orve::he_decode_datetime_zone(&b, &t, &unknown_offset))
            return false;
        bigvstring f;
        f.length = 0;
        // "-0000" (offset unknown) stays "-0000": written as "+0000" it would claim UTC.
        if (!orve::he_encode_datetime_zone(&t, &f, dst != nullptr && dst->datefour != 0,
                                           dst != nullptr && dst->dayofweek != 0, &c->mm_header_charset8,
                                           unknown_offset) ||
            f.length <= 0)
            return false;
        out = vtext(f);
        return true;
    }

    // Host named in the Date-warning: text: the master record's received_domain when set, else the
    // local channel's official host name, else an empty string.
    std::string host_name() const {
        const mm_master_record *m = mm_master_table;
        if (m != nullptr && m->received_domain.length > 0)
            return vtext(m->received_domain);
        return mm_local_channel != nullptr ? vtext(mm_local_channel->official_hostname) : std::string();
    }

    void dates(he_line_types t) {
        rebuild(t, [&](he_line_buffer *l) {
            // Only ltext takes part from here on: the overflow chain is freed first, so a date is
            // decoded, quoted and formatted from the first part of its value.
            dispose_bigvstringl_list(&l->lover);
            // Copied now because the line is overwritten below, while both the warning and the
            // formatter need the old text.
            const std::string old = vtext(l->ltext);
            time_vector tv{};
            if (!he_decode_datetime(&l->ltext, &tv)) {
                // Returning false makes rebuild free the line; Date: is the one type that gets a
                // replacement value.
                if (t != he_date)
                    return false;
                vstring warn;
                initstrings(&warn, "Invalid date header replaced by ");
                const std::string rest = host_name() + "; original content: " + old;
                orve::cs_append(&warn, rest.data(), static_cast<int32_t>(rest.size()));
                // The warning goes on the list of another type, so it does not disturb the list
                // being rebuilt. The walk in mmc_rewrite_header still visits it if that type's
                // number is higher than the current one.
                he_add_vstring_header(&warn, he_date_warning, he_date_warning, HE_ADD_LAST, h);
                vstring now;
                // os_catdatetime appends, so the string must start out empty.
                now.length = 0;
                os_catdatetime(&now);
                set_line_text(l, vtext(now));
                refresh_flags(l);
            } else {
                std::string formatted;
                if (format_date(old, formatted)) {
                    set_line_text(l, formatted);
                    refresh_flags(l);
                } else {
                    // The date was readable but could not be formatted: its text stays, and only
                    // 8-bit text in comments is encoded.
                    encode_8bit(l, true);
                }
            }
            compress_comments_of(l);
            return true;
        });
    }

    // A trace field keeps its text as the hop that added it wrote it (RFC 5321 4.4): only
    // 8-bit bytes, which no header may carry to the next hop, are written as hex escapes.
    void received(he_line_types t) {
        // No line is dropped or split here, so the list is walked in place without rebuild. A line
        // flagged only for ESC comes out with the same text, because the escape covers bytes of
        // 128 and up only.
        for (he_line_buffer *l = h[t]; l != nullptr; l = l->lnext) {
            if ((l->l8bit || l->lesc) && within(l)) {
                set_line_text(l, orve::complete::escape_8bit_hex(line_text(l), '$'));
                refresh_flags(l);
            }
        }
    }

    // Handles fields of the form "type; address". The address type is lower-cased and its blanks
    // compressed before the comparison, so "RFC822" matches too; only that type has its address
    // rewritten, backward for rewrite_back_dsn. A value without a semicolon is kept as it is, or
    // dropped if empty.
    void dsn(he_line_types t, he_rewrite_codes code) {
        rebuild(t, [&](he_line_buffer *l) {
            const std::string s = line_text(l);
            const size_t p = s.find(';');
            if (p == std::string::npos)
                return !s.empty();
            std::string type = orve::complete::lower(s.substr(0, p));
            {
                vstring v, w;
                initstring(&v, type.data(), static_cast<int32_t>(type.size() > 256 ? 256 : type.size()));
                compress_blanks(&v, &w);
                type = vtext(w);
            }
            std::string rest = std::string(p + 1, ' ') + s.substr(p + 1);
            set_line_text(l, rest);
            if (type == "rfc822" && static_cast<int64_t>(rest.size()) <= maxproc) {
                sender_rewrite(l, false, code == rewrite_back_dsn, commentinc(), static_cast<mm_personalplaces>(3), 1);
                dispose_bigvstringl_list(&l->lover);
            }
            set_line_text(l, type + ";" + line_text(l));
            refresh_flags(l);
            return true;
        });
    }

    // Parses a content type or content disposition and writes it anew from the pieces, using the
    // destination's control settings when there is a destination. No line is removed, so the list
    // is walked in place.
    void content(he_line_types t, bool disposition) {
        for (he_line_buffer *l = h[t]; l != nullptr; l = l->lnext) {
            vstring ctype, csub;
            ctype.length = csub.length = 0;
            option *params = nullptr;
            if (disposition)
                get_content_disposition(&l->ltext, l->lover, &ctype, &params);
            else
                get_content_type(&l->ltext, l->lover, &ctype, &csub, &params);
            // True when the parse gave no disposition, or no subtype for a content type. Such a
            // value cannot be composed again, so its text is kept and handled like any structured
            // field: encoding in comments only, then comment compression.
            const bool structured = disposition ? ctype.length <= 0 : csub.length <= 0;
            if (structured) {
                encode_8bit(l, true);
                compress_comments_of(l);
            } else {
                if (debug_of(c) >= 4) {
                    os_write_message(disposition ? "Content disposition: %.*s\n" : "Content type: %.*s\n",
                                     ctype.length, ctype.body);
                    if (!disposition)
                        os_write_message("Content subtype: %.*s\n", csub.length, csub.body);
                    os_write_message(disposition ? "Content disposition parameters:\n" : "Content type parameters:\n");
                }
                // From here the field exists only in ctype, csub and params. The old text and
                // chain are cleared before the new value is written, and params is freed below on
                // both branches.
                dispose_bigvstringl_list(&l->lover);
                l->ltext.length = 0;
                if (disposition)
                    put_content_disposition(&ctype, params, &l->ltext, &l->lover,
                                            dst != nullptr ? &dst->control : nullptr);
                else
                    put_content_type(&ctype, &csub, params, &l->ltext, &l->lover,
                                     dst != nullptr ? &dst->control : nullptr);
                if (debug_of(c) >= 4)
                    os_write_message(disposition ? "Start of new content disposition field: %.*s\n"
                                                 : "Start of new content type field: %.*s\n",
                                     l->ltext.length, l->ltext.body);
                refresh_flags(l);
            }
            dispose_options(&params);
        }
    }

    void languages(he_line_types t) {
        for (he_line_buffer *l = h[t]; l != nullptr; l = l->lnext) {
            ch_canonicalize_language(&l->ltext, l->lover, &l->ltext, &l->lover);
            refresh_flags(l);
        }
    }

    // Feeds each value, one character at a time, to the charset-conversion machine. The machine
    // builds a replacement in hcontext and sets replace_started when there is something to change;
    // otherwise the line keeps its text.
    void encoded_words(he_line_types t) {
        for (he_line_buffer *l = h[t]; l != nullptr; l = l->lnext) {
            if (!within(l))
                continue;
            mm_rewrite_context_type &hc = rh->hcontext;
            hc.current_line = l;
            hc.current_item = t;
            // The machine's state starts afresh for each line, so an encoded word left unfinished
            // in one field cannot run on into the next.
            hc.replace_ltext.length = 0;
            hc.replace_lover_first = hc.replace_lover_last = nullptr;
            hc.replace_location = inprimary;
            hc.replace_started = false;
            rh->state = 0;
            rh->previous_char = 0;
            rh->current_lover = nullptr;
            rh->saved_lover = nullptr;
            const int32_t n = orve::cs_len(&l->ltext);
            for (int32_t i = 0; i < n; i++) {
                // Positions count from 1 within the current part. current_lover tells the machine
                // which part that is: null for ltext, else the overflow node.
                rh->current_position = i + 1;
                mm_rewrite_process_char(l->ltext.body[i], rh);
            }
            for (bigvstringl *o = l->lover; o != nullptr; o = o->link) {
                // State and previous character carry over from one part to the next, so an encoded
                // word that straddles the boundary between ltext and a node is still seen as one.
                rh->current_lover = o;
                const int32_t m = orve::cs_len(&o->val);
                for (int32_t i = 0; i < m; i++) {
                    rh->current_position = i + 1;
                    mm_rewrite_process_char(o->val.body[i], rh);
                }
            }
            if (hc.replace_started) {
                copybigvstring(&l->ltext, &hc.replace_ltext);
                dispose_bigvstringl_list(&l->lover);
                // Ownership of the replacement chain passes to the line. The pointers in hcontext
                // are cleared after both branches, so that the chain has one owner only.
                l->lover = hc.replace_lover_first;
                refresh_flags(l);
            } else {
                dispose_bigvstringl_list(&hc.replace_lover_first);
            }
            hc.replace_lover_first = hc.replace_lover_last = nullptr;
            hc.replace_started = false;
        }
    }

    // Decodes encoded words into the charsets the destination names; when it names neither a 7-bit
    // nor an 8-bit one, nothing is done. A line for which the decoder leaves `copied` false keeps
    // its value.
    void decode_to_destination(he_line_types t) {
        if (c->mm_dest_charset7.length <= 0 && c->mm_dest_charset8.length <= 0)
            return;
        for (he_line_buffer *l = h[t]; l != nullptr; l = l->lnext) {
            bigvstring out;
            out.length = 0;
            bigvstringl *over = nullptr;
            bool copied = false;
            he_decode_bigvstring(&l->ltext, l->lover, &out, &over, &c->mm_dest_charset7, &c->mm_dest_charset8, &copied,
                                 0, &c->mm_charset_map);
            if (!copied)
                continue;
            copybigvstring(&l->ltext, &out);
            dispose_bigvstringl_list(&l->lover);
            l->lover = over;
            refresh_flags(l);
        }
    }

    // Runs the steps for one header type in a fixed order: the rewriting proper, then charset
    // conversion, then decoding for the destination. Encoded words made by the first step thus
    // pass through the conversion as well, and decoding comes last, since encoding after it would
    // undo it.
    void type(he_line_types t, bool is_message, bool convert) {
        const he_rewrite_codes table_code = he_rewrite_flags[t];
        he_rewrite_codes code = table_code;
        // In a body-part header these fields are not treated as message fields. DSN, content,
        // language, text and structured codes are not in the list and act the same in both kinds
        // of header.
        if (!is_message && (code == rewrite_forward || code == rewrite_backward || code == rewrite_datetime ||
                            code == rewrite_refs || code == rewrite_received || code == rewrite_forw_env ||
                            code == rewrite_back_env))
            code = no_rewriting;
        rh->current_rewrite = code;
        rh->hcontext.current_item = t;
        switch (code) {
        case no_rewriting:
            for (he_line_buffer *l = h[t]; l != nullptr; l = l->lnext)
                if (l->l8bit && within(l)) {
                    bigcheck_for_8bit(&l->ltext, l->lover, STAR_8BIT);
                    // The flag is cleared by hand, since no 8-bit byte remains. lesc is left alone
                    // because ESC characters are not replaced here.
                    l->l8bit = false;
                }
            break;
        case rewrite_forward:
        case rewrite_backward:
        case rewrite_refs:
        case rewrite_forw_env:
        case rewrite_back_env:
            addresses(t, code);
            break;
        case rewrite_datetime:
            dates(t);
            break;
        case rewrite_received:
            received(t);
            break;
        case rewrite_text:
        case rewrite_mixer:
        case rewrite_url:
            for (he_line_buffer *l = h[t]; l != nullptr; l = l->lnext)
                encode_8bit(l, false);
            break;
        case rewrite_struct:
            for (he_line_buffer *l = h[t]; l != nullptr; l = l->lnext) {
                encode_8bit(l, true);
                compress_comments_of(l);
            }
            break;
        case rewrite_forw_dsn:
        case rewrite_back_dsn:
            dsn(t, code);
            break;
        case rewrite_ct:
            content(t, false);
            break;
        case rewrite_cd:
            content(t, true);
            break;
        case rewrite_lang:
            languages(t);
            break;
        }
        // The list is tested again because the rewriting may have dropped every line of the type.
        if (convert && h[t] != nullptr)
            encoded_words(t);
        // Decided by the table's code, not by the one in effect: an address field of a body part
        // runs as no_rewriting above, yet is not decoded here, because its table code is still an
        // address code.
        if (h[t] != nullptr && (table_code == no_rewriting || table_code == rewrite_text ||
                                table_code == rewrite_struct || table_code == rewrite_mixer || table_code == rewrite_url))
            decode_to_destination(t);
    }
};

// Copies a channel's name without its padding: it stops at the first blank or NUL, or at the end
// of the field. A null channel gives an empty name. The output is reset first, so one string can
// be used again for several channels.
void channel_name(vstring *out, const mm_channel *ch) {
    out->length = 0;
    if (ch == nullptr)
        return;
    int32_t n = 0;
    while (n < CHANNEL_NAME_FIELD && n < static_cast<int32_t>(sizeof(ch_chancode)) && ch->chancode[n] != ' ' &&
           ch->chancode[n] != '\0')
        n++;
    orve::cs_append(out, ch->chancode, n);
}

} // namespace

// Callback of the address rewriter for one finished part of a list that does not fit a single
// field. It makes a new line of the current type, copies the text of vs and takes over the chain
// vsl. It relies on rebuild having set current_item, current_line and last_line.
void mm_header_overflow(void *icontext, bigvstring *vs, bigvstringl *vsl) {
    auto *hc = static_cast<mm_rewrite_context_type *>(icontext);
    he_line_buffer *cur = hc->current_line;
    he_line_buffer *l = orve::he_make_line(hc->current_item);
    copybigvstring(&l->ltext, vs);
    l->lover = vsl;
    if (cur != nullptr) {
        l->lvalu = cur->lvalu;
        l->lpref = cur->lpref;
    }
    he_line_buffer **h = hc->first_ptr;
    // Woven in just before the line being rewritten, which keeps the remainder.
    if (cur != nullptr && (cur->lwpre != nullptr || h[he_weave_first] == cur)) {
        // Successive parts keep their order: part 1 goes in front of cur, part 2 between part 1
        // and cur, giving part 1, part 2, remainder. The type list gets the same order, as keep()
        // appends cur only after the rewriter returns.
        l->lwnex = cur;
        l->lwpre = cur->lwpre;
        if (cur->lwpre != nullptr)
            cur->lwpre->lwnex = l;
        else
            h[he_weave_first] = l;
        cur->lwpre = l;
    } else {
        he_weave_line(l, h, false);
    }
    l->lnext = nullptr;
    l->lprev = hc->last_line;
    if (hc->last_line != nullptr)
        hc->last_line->lnext = l;
    else
        h[hc->current_item] = l;
    hc->last_line = l;
}

void mmc_rewrite_header(mm_context *context_, he_header first, bool convert_charset, bool is_message) {
    mm_context *c = context_;
    if (debug_of(c) >= 2)
        os_write_message("mmc_rewrite_header: Rewriting header.\n");
    // The frame's text buffers are large and written before they are read: not cleared.
    LOC_mmc_rewrite_header rh;
    // rh is not zeroed as a whole, so a length, pointer or flag added to the frame needs its start
    // value in this block; otherwise the first line would be handled with an undefined one.
    rh.context = c;
    rh.hcontext.first_ptr = first;
    rh.hcontext.last_line = rh.hcontext.current_line = nullptr;
    rh.hcontext.current_item = he_other;
    rh.hcontext.replace_location = inprimary;
    rh.hcontext.replace_started = false;
    rh.hcontext.replace_ltext.length = rh.hcontext.bigtmpv2.length = 0;
    rh.hcontext.replace_lover_first = rh.hcontext.replace_lover_last = nullptr;
    rh.hcontext.old_encoding = 0;
    rh.hcontext.new_encoding = -1;
    rh.hcontext.new_charset_name.length = rh.hcontext.new_language_name.length = 0;
    rh.current_rewrite = no_rewriting;
    rh.state = rh.current_position = rh.saved_position = 0;
    rh.previous_char = 0;
    rh.old_charset_index = rh.new_charset_index = 0;
    rh.relabel_only = 0;
    rh.detect_charset = false;
    rh.bigtmpv1.length = 0;
    rh.current_lover = rh.saved_lover = nullptr;
    rh.probe_base.length = rh.old_charset_name.length = 0;
    rh.probe_cached = rh.cached_matched = false;
    rh.cached_name.length = rh.cached_result.length = 0;
    if (convert_charset) {
        if (debug_of(c) >= 2)
            os_write_message("  Charset conversion enabled.\n");
        // With bit 0 of mm_original_flags set and an original channel known, the conversion is
        // looked up under that channel instead of the source channel.
        const mm_channel *in =
            (c->mm_original_flags & 1) != 0 && c->mm_original_channel != nullptr ? c->mm_original_channel
                                                                                 : c->mm_source_channel;
        vstring name;
        // Prefix of the charset-conversion lookup. For channels "a" and "b" it reads
        // "IN-CHAN=a;OUT-CHAN=b;IN-CHARSET=", ending where the charset name belongs.
        initstrings(&rh.probe_base, "IN-CHAN=");
        channel_name(&name, in);
        catvstring(&rh.probe_base, &name);
        catvstrings(&rh.probe_base, ";OUT-CHAN=");
        channel_name(&name, c->mm_destination_channel);
        catvstring(&rh.probe_base, &name);
        catvstrings(&rh.probe_base, ";IN-CHARSET=");
        if (debug_of(c) >= 2)
            os_write_message("  Charset conversion probe base: %.*s\n", rh.probe_base.length, rh.probe_base.body);
    }
    rewriter r{&rh,
               c,
               first,
               c->mm_source_channel,
               c->mm_destination_channel,
               c->mm_source_channel != nullptr && c->mm_source_channel->maxprocchars > 0
                   ? c->mm_source_channel->maxprocchars
                   : 2147483647};
    constexpr int32_t STRIDE = 8;
    for (int32_t t = 0; t < HE_TYPE_COUNT; t++) {
        // Most types have no lines: skip empty runs eight entries at a time.
        if (t % STRIDE == 0 && t + STRIDE <= HE_TYPE_COUNT) {
            uintptr_t any = 0;
            for (int32_t k = 0; k < STRIDE; k++)
                any |= reinterpret_cast<uintptr_t>(first[t + k]);
            if (any == 0) {
                // Adds seven because the loop's own increment supplies the eighth step.
                t += STRIDE - 1;
                continue;
            }
        }
        if (first[t] == nullptr)
            continue;
        if (debug_of(c) >= 3)
            os_write_message("  %.*s header field(s) found.\n", he_text_labels[t].length, he_text_labels[t].body);
        r.type(static_cast<he_line_types>(t), is_message, convert_charset);
    }
    if (debug_of(c) >= 2)
        os_write_message("mmc_rewrite_header: Rewriting complete.\n");
}

void mm_da_rewrite_header(void *mcontext, he_header header, bool is_message) {
    auto *c = static_cast<mm_context *>(mcontext);
    if (debug_of(c) > 0)
        os_write_message("mm_da_rewrite_header called.\n");
    const mm_channel *dest = c->mm_destination_channel;
    const bool relay = c->mm_operation_type == mm_operation_relay;
    // 8-bit content causes rewriting even on relay; rewriteinner does so only off relay. Charset
    // conversion below depends on rewriteinner and not on mm_8bit, so a header rewritten just for
    // its 8-bit bytes is not converted.
    if (c->mm_8bit || (dest != nullptr && dest->rewriteinner != 0 && !relay)) {
        if (debug_of(c) > 0)
            os_write_message("Rewriting inner header...\n");
        // The destination's local alias is in the context only while the header is being
        // rewritten; it is cleared again straight after.
        if (dest != nullptr)
            mm_get_pool_string(&c->mm_local_alias, dest->local_alias);
        mmc_rewrite_header(c, header, c->mm_convert_charset && dest != nullptr && dest->rewriteinner != 0 && !relay,
                           is_message);
        c->mm_local_alias.length = 0;
    } else if (debug_of(c) > 0) {
        os_write_message("Inner header not rewritten.\n");
    }
    const mm_channel *real = c->mm_real_channel;
    mm_master_record *m = mm_master_table;
    const int32_t index = static_cast<int32_t>(c->mm_real_channel_index);
    // Channel indexes count from 1 and the options table from 0, hence the range test here and
    // index - 1 below. Any missing piece means no trimming, and the header stays as the rewriting
    // left it.
    if (real == nullptr || real->innertrim == 0 || m == nullptr || m->channel_headertrim_options == nullptr ||
        index < 1 || index > m->channel_table_use) {
        if (debug_of(c) > 0)
            os_write_message("Inner header not trimmed.\n");
        return;
    }
    if (debug_of(c) > 0)
        os_write_message("Trimming inner message header...\n");
    he_header_options *set = mm_channel_header_option_set(&m->channel_headertrim_options[index - 1], real,
                                                          "_headers.opt");
    if (set->filladd)
        copyvstring(&set->subst[0], &c->mm_return_address);
    // The trim set belongs to the real channel, but the read options come from the source channel,
    // and may be null.
    const he_header_read_options *ro =
        c->mm_source_channel != nullptr ? &c->mm_source_channel->header_read_options : nullptr;
    mm_rewrite_header_with_options(c, header, set, ro, TRIM_LINE_LENGTH, TRIM_LINE_INCREMENT);
}

// Returns the option set of a slot, loading it on first use from "ORVE_TABLE:" plus channel name
// plus suffix: channel "a" with "_headers.opt" gives "ORVE_TABLE:a_headers.opt". The set belongs
// to the slot and callers must not free it.
he_header_options *mm_channel_header_option_set(he_header_options **slot, const mm_channel *channel,
                                                const char *suffix) {
    if (*slot == nullptr) {
        os_lock_mutex(&mm_header_option_mutex);
        // Another thread may have filled the slot while this one waited for the mutex. Without the
        // second test its set would be replaced while that thread may be using it.
        if (*slot == nullptr) {
            he_header_options *fresh = nullptr;
            he_init_options(&fresh);
            vstring name, file;
            channel_name(&name, channel);
            initstrings(&file, "ORVE_TABLE:");
            catvstring(&file, &name);
            catvstrings(&file, suffix);
            FILE *f = nullptr;
            int e1 = 0, e2 = 0;
            // A file that cannot be opened is no error: the slot gets the set as he_init_options
            // made it. It is then no longer null, so the file is not tried again in this process.
            if (os_open_file(&f, &file, read_only, 0, &e1, &e2) == 1 && f != nullptr) {
                he_read_options(f, &fresh);
                os_close_file(f);
            }
            *slot = fresh;
        }
        os_unlock_mutex(&mm_header_option_mutex);
    }
    return *slot;
}

// Applies the options by writing the header out as text lines and reading these back into a fresh
// header through mm_push_line. The caller's header is replaced only if the writing succeeded;
// otherwise it is unchanged.
void mm_rewrite_header_with_options(mm_context *c, he_header header, const he_header_options *set,
                                    const he_header_read_options *ro, int32_t line_length, int32_t increment) {
    he_header fresh;
    he_init_header(fresh);
    mm_push_target target{c, fresh, nullptr};
    const rp_replyval r = he_write_aligned_header(header, line_length, increment, 0, set, ro, &target, mm_push_line);
    // The low byte of the reply tells success (below 128) from failure.
    if ((r & 0xff) < 128) {
        // The bare newline is the empty line that ends a header, so the reader can complete the
        // last field before its state is disposed.
        he_push_header(&target.state, fresh, "\n", 1, ro);
        he_dispose_state(&target.state);
        he_dispose_header(header);
        // Moves the list heads: the lines now belong to the caller's header, so fresh must not be
        // disposed on this branch. The size is taken from the type because the parameter `header`
        // is only a pointer.
        std::memcpy(header, fresh, sizeof(he_header));
    } else {
        he_dispose_state(&target.state);
        he_dispose_header(fresh);
    }
}
