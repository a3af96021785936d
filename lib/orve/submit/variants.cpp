/* variants.cpp - the pieces of a mailbox's expansion set-up: the recipient's envelope sender
 * from the list template, the postmaster rule, dequoting of the local part, the alias variants
 * and the digest form of a list member.
 *
 * Functions: mm_catsubaddress (through the registered routine), mm_set_catsubaddress_routine,
 * mm_recipient_envelope_from, mm_postmaster_rule, mm_dequote_mbox, mm_build_variants,
 * mm_digest_address.
 *
 * Variants are numbered from 1, at most MM_VARIANTS: the domain forms (alias_domains flag 2),
 * the wildcard forms (flag 4 or local behaviour 16), then the local-part forms, which the alias
 * sources try only with flag 1 or on the local host. Texts never exceed a vstring; a variant
 * that would not fit is left out rather than cut (a cut text names another alias).
 *
 * Seam: mm_catsubaddress is the alias layer's subaddress template, which that layer registers
 * at load (mm_set_catsubaddress_routine); before it does, a plain fill writes "+" and the
 * subaddress in place of "+*" and copies the rest.
 */
#include "submit/recipient.h"

#include "config/master.h"
#include "core/compare.h"
#include "core/vstring.h"
#include "core/xtext.h"

#include <cstdio>
#include <cstring>

namespace {

constexpr int32_t XTEXT_LIMIT = 100;
constexpr int32_t XTEXT_MODE = 5;
constexpr int32_t ALIAS_DOMAINS_LOCAL = 1;
constexpr int32_t ALIAS_DOMAINS_HOST = 2;
constexpr int32_t ALIAS_DOMAINS_WILD = 4;
constexpr int32_t LOCAL_WILD = 16;
constexpr char POSTMASTER[] = "postmaster";
constexpr int32_t POSTMASTER_LEN = 10;

void plain_catsubaddress(vstring *result, const char *ptr, int32_t length, const vstring *sub) {
    for (int32_t i = 0; i < length; i++) {
        if (ptr[i] == '+' && i + 1 < length && ptr[i + 1] == '*') {
            catchar(result, '+');
            catvstring(result, sub);
            i++;
        } else {
            catchar(result, ptr[i]);
        }
    }
}

mm_catsubaddress_routine catsubaddress_routine = plain_catsubaddress;

bool fits(int32_t a, int32_t b) { return a + b <= 256; }

// Adds `form` (quoted as a dot-atom when needed), with "@" and the host when given.
void add_variant(LOC_mm_wadr2 *st, const vstring *form, const vstring *host) {
    if (st->variant_total >= MM_VARIANTS)
        return;
    vstring q{};
    ap_make_quotedstring(&q, form, AP_QUOTE_DOT_ATOM);
    if (q.length <= 0)
        return;
    if (host != nullptr && !fits(q.length + 1, host->length))
        return;
    vstring &v = st->mbox_variants[++st->variant_total];
    copyvstring(&v, &q);
    if (host != nullptr) {
        catchar(&v, '@');
        catvstring(&v, host);
    }
}

// The local-part forms of groups 1 and 3; returns the number of the form that URL templates use.
int32_t add_local_forms(LOC_mm_wadr2 *st, const vstring *host) {
    const vstring &d = st->mbox_dequoted;
    const int32_t first = st->variant_total + 1;
    add_variant(st, &d, host);
    vstring last = d;
    if (d.length > 0 && d.body[0] == '~') {
        initstring(&last, d.body + 1, d.length - 1);
        add_variant(st, &last, host);
    }
    int32_t url = st->variant_total;
    if (st->mbox_subaddress.length > 0 && last.length > st->mbox_subaddress.length) {
        vstring star;
        initstring(&star, last.body, last.length - st->mbox_subaddress.length);
        catchar(&star, '*');
        add_variant(st, &star, host);
        if (st->channel != nullptr && st->channel->subaddresstransfer > 1 && star.length > 2) {
            vstring bare;
            initstring(&bare, star.body, star.length - 2);
            add_variant(st, &bare, host);
            url = st->variant_total;
        }
    }
    return url >= first ? url : 0;
}

} // namespace

void mm_set_catsubaddress_routine(mm_catsubaddress_routine routine) {
    catsubaddress_routine = routine != nullptr ? routine : plain_catsubaddress;
}

bool mm_catsubaddress_routine_registered() { return catsubaddress_routine != plain_catsubaddress; }

void mm_catsubaddress(vstring *addrresult, const char *ptr, int32_t length, const vstring *mbox_subaddress) {
    catsubaddress_routine(addrresult, ptr, length, mbox_subaddress);
}

void mm_recipient_envelope_from(vstring *result, const vstring *template_, const vstring *xadr) {
    result->length = 0;
    if (template_ == nullptr || template_->length <= 0)
        return;
    const char *t = template_->body;
    int32_t n = template_->length;
    if (t[0] == '*' || t[0] == '&' || t[0] == '^') {
        catchar(result, t[0]);
        t++;
        n--;
    }
    vstring encoded{};
    encode_xtext(&encoded, xadr, XTEXT_LIMIT, XTEXT_MODE);
    mm_catsubaddress(result, t, n, &encoded);
}

bool mm_postmaster_rule(vstring *mbox, char subaddress_char) {
    const int32_t at = mbox->length > 0 && mbox->body[0] == '~' ? 1 : 0;
    if (mbox->length < at + POSTMASTER_LEN)
        return false;
    for (int32_t i = 0; i < POSTMASTER_LEN; i++)
        if (lower_case(static_cast<unsigned char>(mbox->body[at + i])) != POSTMASTER[i])
            return false;
    if (mbox->length > at + POSTMASTER_LEN && mbox->body[at + POSTMASTER_LEN] != subaddress_char)
        return false;
    std::memcpy(mbox->body + at, POSTMASTER, POSTMASTER_LEN);
    return true;
}

void mm_dequote_mbox(vstring *dst, const vstring *mbox) {
    const int32_t n = mbox->length;
    if (n < 2 || mbox->body[0] != '"' || mbox->body[n - 1] != '"') {
        copyvstring(dst, mbox);
        return;
    }
    dst->length = 0;
    for (int32_t i = 1; i < n - 1; i++) {
        if (mbox->body[i] == '\\' && i + 1 < n - 1)
            i++;
        catchar(dst, mbox->body[i]);
    }
}

void mm_build_variants(LOC_mm_wadr2 *st, const vstring *host) {
    const mm_master_record *m = mm_master_table;
    const int32_t domains = m != nullptr ? m->alias_domains : 0;
    const char sub = m != nullptr ? m->mailer_configuration.subaddress_char[0] : '+';
    st->variant_total = st->variant_count = st->variant_url = 0;
    st->variant_wild1 = st->variant_wild2 = 0;
    // Subaddress: after the first character (the second after "~"), before the last.
    st->mbox_subaddress.length = 0;
    const vstring &d = st->mbox_dequoted;
    if (st->channel != nullptr && st->channel->subaddresstransfer > 0 && sub != ' ') {
        const char *p = static_cast<const char *>(std::memchr(d.body, sub, static_cast<size_t>(d.length)));
        const int32_t at = p != nullptr ? static_cast<int32_t>(p - d.body) : -1;
        const int32_t min = d.length > 0 && d.body[0] == '~' ? 2 : 1;
        if (at >= min && at < d.length - 1)
            initstring(&st->mbox_subaddress, d.body + at + 1, d.length - at - 1);
    }
    if ((domains & ALIAS_DOMAINS_HOST) != 0)
        st->variant_url = add_local_forms(st, host);
    if ((domains & ALIAS_DOMAINS_WILD) != 0 || (st->use_localbehavior & LOCAL_WILD) != 0) {
        vstring w;
        if (st->mbox_subaddress.length > 0) {
            initstrings(&w, "*+*");
            if (st->variant_total < MM_VARIANTS && fits(4, host->length)) {
                vstring &v = st->mbox_variants[++st->variant_total];
                copyvstring(&v, &w);
                catchar(&v, '@');
                catvstring(&v, host);
                st->variant_wild1 = st->variant_total;
            }
        }
        if (st->variant_total < MM_VARIANTS && fits(2, host->length)) {
            vstring &v = st->mbox_variants[++st->variant_total];
            initstrings(&v, "*@");
            catvstring(&v, host);
            if (st->variant_wild1 == 0)
                st->variant_wild1 = st->variant_total;
            st->variant_wild2 = st->variant_total;
        }
    }
    st->variant_count = st->variant_total;
    add_local_forms(st, nullptr);
    const bool local_host = st->channel != nullptr && st->channel == mm_local_channel &&
                            vstringequal(&mm_local_channel->official_hostname, 0, host, 0);
    if ((domains & ALIAS_DOMAINS_LOCAL) != 0 || local_host)
        st->variant_count = st->variant_total;
}

void mm_digest_address(vstring *xadr, const vstring *digest_delta, const vstring *list_name, const vstring *digest_host) {
    // The last "@" outside a domain literal becomes "%".
    int32_t at = -1;
    bool literal = false;
    for (int32_t i = 0; i < xadr->length; i++) {
        const char ch = xadr->body[i];
        if (ch == '\\') {
            i++;
        } else if (ch == '[') {
            literal = true;
        } else if (ch == ']') {
            literal = false;
        } else if (ch == '@' && !literal) {
            at = i;
        }
    }
    vstring local{}, rest{};
    if (at >= 0) {
        initstring(&local, xadr->body, at);
        initstring(&rest, xadr->body + at + 1, xadr->length - at - 1);
    } else {
        copyvstring(&local, xadr);
    }
    // A quoted local part loses its quotes and escapes unless it holds a bare quote.
    if (local.length >= 2 && local.body[0] == '"' && local.body[local.length - 1] == '"') {
        vstring plain{};
        bool bare_quote = false;
        for (int32_t i = 1; i < local.length - 1; i++) {
            if (local.body[i] == '\\' && i + 1 < local.length - 1) {
                catchar(&plain, local.body[++i]);
            } else {
                if (local.body[i] == '"')
                    bare_quote = true;
                catchar(&plain, local.body[i]);
            }
        }
        if (!bare_quote)
            local = plain;
    }
    vstring whole = local;
    if (at >= 0) {
        catchar(&whole, '%');
        catvstring(&whole, &rest);
    }
    xadr->length = 0;
    ap_make_quotedstring(xadr, &whole, AP_QUOTE_DOT_ATOM);
    catchar(xadr, '@');
    catvstring(xadr, digest_delta);
    catchar(xadr, '.');
    catvstring(xadr, list_name);
    catchar(xadr, '.');
    catvstring(xadr, digest_host);
}
