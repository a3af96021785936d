/* vacation.cpp - the automatic-reply actions of filters: vacation, notify and novacation.
 *
 * vacation decides whether the message deserves a reply and, when it does, records one
 * (an mm_vacation at the head of the result record's `vacation` list, bit 2 in `handling`).
 * No reply, each with its trace line: vacation switched off for the submission
 * (mm_no_vacation) or already handled for this record (vacation_done); a List-* field
 * (RFC 2369, RFC 2919); an Auto-Submitted field other than "no" (RFC 3834); NOTIFY=NEVER on
 * the recipient; an empty or "<>" sender; none of the filter's addresses in To, Cc, Bcc,
 * Resent-To, Resent-Cc or Resent-Bcc (unless :noaddresses).
 * notify records a notification by mail; novacation (system filters only) silences every
 * later vacation of the submission.
 *
 * Digest: `hash` is the Base64 text of an MD4 digest that names the reply for the completion's
 * vacation database: vacation digests its :subject and its text as written (before ${...}
 * substitution, so replies that differ only by a variable's value count as one) and a byte 3
 * for :mime; notify digests its second :options text, its recipient and its message.
 *
 * Limits: MAX_VACATIONS (max_vacationops) vacations and MAX_NOTIFYS (max_notifyops, 0 by
 * default) notifications per run; texts of subjects and addresses as the records hold them.
 * A vacation that fails after its record was made leaves that record at the head of the list.
 */
#include "sieve/actions.h"
#include "sieve/args.h"
#include "sieve/match.h"

#include "auth/digest.h"
#include "config/channel.h"
#include "config/master.h"
#include "os/trace.h"
#include "rewrite/reverse.h"

#include <climits>
#include <cstdlib>
#include <cstring>
#include <new>

using namespace orve::sieve;

namespace {

constexpr int32_t digest_md4 = 1;
constexpr int32_t dsn_notify_never = 1 << 6;
constexpr int32_t echo_unset = 4;
constexpr int32_t notify_echo = 5;
constexpr unsigned char mime_mark = 3;

constexpr he_line_types list_fields[] = {he_list_archive, he_list_help,      he_list_id,         he_list_owner,
                                         he_list_post,    he_list_subscribe, he_list_unsubscribe};
struct address_field {
    he_line_types type;
    const char *trace;
};
constexpr address_field address_fields[] = {
    {he_to, "  Checking To: fields\n"},
    {he_cc, "  Checking Cc: fields\n"},
    {he_bcc, "  Checking Bcc: fields\n"},
    {he_resent_to, "  Checking Resent-To: fields\n"},
    {he_resent_cc, "  Checking Resent-Cc: fields\n"},
    {he_resent_bcc, "  Checking Resent-Bcc: fields\n"},
};

void trace(const mm_context *mc, const char *text) {
    if (tracing(mc)) debug_write_line("%s", text);
}

// The handle, its result record and its submission, with the texts of `name`.
mm_expression_eval *message_record(LOC_mm_eval_function *st, const char *name) {
    if (st->context == nullptr) mm_eval_function_error(st, "No evaluation context for %s", name);
    if (st->context->econtext == nullptr) mm_eval_function_error(st, "No expression context for %s", name);
    if (st->context->mcontext == nullptr) mm_eval_function_error(st, "No message context for %s", name);
    return st->context->econtext;
}

// A fresh record at the head of the list.
mm_vacation *new_record(mm_expression_eval *e) {
    auto *v = static_cast<mm_vacation *>(std::calloc(1, sizeof(mm_vacation)));
    if (v == nullptr) throw std::bad_alloc();
    v->link = e->vacation;
    e->vacation = v;
    return v;
}

he_line_buffer **headers(mm_context *mc) { return mc->mm_message_header[mc->mm_readwhich]; }

// The value of a header line with its outer blanks removed.
std::string_view trimmed(const he_line_buffer *line) {
    std::string_view v(line->ltext.body, static_cast<size_t>(orve::cs_len(&line->ltext)));
    while (!v.empty() && (v.front() == ' ' || v.front() == '\t')) v.remove_prefix(1);
    while (!v.empty() && (v.back() == ' ' || v.back() == '\t')) v.remove_suffix(1);
    return v;
}

// Why this message gets no reply whatever the script says; nil when it may get one.
const char *suppressed(const mm_context *mc, const mm_expression_eval *e) {
    if (mc->mm_no_vacation) return "  No vacation flag disables vacation\n";
    if (e->vacation_done) return "  Vacation done flag disables vacation\n";
    he_line_buffer *const *h = mc->mm_message_header[mc->mm_readwhich];
    for (he_line_types t : list_fields)
        if (h[t] != nullptr) return "  List-* field disables vacation\n";
    if (const he_line_buffer *a = h[he_auto_submitted]; a != nullptr) {
        const std::string_view v = trimmed(a);
        if (!(v.size() == 2 && lower_case(static_cast<unsigned char>(v[0])) == 'n' &&
              lower_case(static_cast<unsigned char>(v[1])) == 'o'))
            return "  Auto-submitted field disables vacation\n";
    }
    if (e->relatedaddress != nullptr && (e->relatedaddress->delivery_receipt & dsn_notify_never) != 0)
        return "  NOTIFY=NEVER disables vacation\n";
    return nullptr;
}

// Appends an address (cut at 256, reversed) to the match keys.
void add_address(mm_context *mc, bigvstringl **&tail, const char *p, int32_t n) {
    vstring a{};
    orve::cs_set(&a, p, n);
    mmc_reverse_address(mc, &a, 2, nullptr, false);
    bigvstringl *node = orve::new_clear_bigvstringl();
    orve::cs_set(&node->val, a.body, orve::cs_len(&a));
    *tail = node;
    tail = &node->link;
}

// An integer tag value (days, hours): its checks and the hours it gives.
int32_t hours_value(LOC_mm_eval_function *st, int32_t arg, const char *tag, bool noaddresses, int32_t factor,
                    bool &passed) {
    value_guard v;
    passed = !eval(st, arg, &v.v);
    if (passed) return 0;
    if (v.v.tvalue != sy_numbop) mm_eval_function_error(st, ":%s argument to vacation must be an integer", tag);
    const int32_t n = v.v.u.nvalue;
    if (n < 0) mm_eval_function_error(st, "Negative :%s argument given to vacation", tag);
    if (n == 0 && noaddresses) mm_eval_function_error(st, "Zero :%s and :noaddresses given to vacation", tag);
    return n > INT32_MAX / factor ? INT32_MAX : n * factor;
}

// A string argument evaluated as written (no substitution): false when passed on.
bool raw_string(LOC_mm_eval_function *st, int32_t arg, value_guard &v) {
    const int32_t r = sy_eval_arg(st->context, arg, &v.v, st->freason, st->fparams);
    if (r == SY_STATUS_DONE) return true;
    checkerror(r, st);
    return false;
}

// Whether one of the addresses is in the message's address fields.
bool addressed(LOC_mm_eval_function *st, mm_context *mc) {
    st->match = match_is;
    st->relation = relation_eq;
    st->comparator = sy_ascii_comparator;
    st->collapse = false;
    st->parts = ap_part(ap_local_part) | ap_part(ap_domain_part);
    vstring host{};
    if (mm_local_channel != nullptr) copyvstring(&host, &mm_local_channel->official_hostname);
    auto hit = [&](const ap_mailbox *m) {
        const int32_t r = mm_eval_process_mailbox(true, mc, m, st);
        if (r < 0) mm_eval_function_error(st, nullptr);
        return r > 0;
    };
    for (const address_field &f : address_fields) {
        trace(mc, f.trace);
        for (const he_line_buffer *line = headers(mc)[f.type]; line != nullptr; line = line->lnext) {
            list_guard parsed;
            parsed.list = ap_fixup_parse(&line->ltext, line->lover, 0, &host, &host, nullptr);
            for (const ap_address_list *l = parsed.list; l != nullptr; l = l->next) {
                const ap_address *a = l->elem;
                if (a == nullptr) continue;
                if (a->kind == ap_mailbox_kind) {
                    if (hit(a->u.mbx)) {
                        trace(mc, "    Address match\n");
                        return true;
                    }
                } else if (a->u.grp != nullptr) {
                    for (const ap_mailbox_list *m = a->u.grp->list; m != nullptr; m = m->next)
                        if (hit(m->mbox)) return true;
                }
            }
        }
    }
    return false;
}

int32_t setting(int32_t mm_master_record::*field, int32_t fallback) {
    return mm_master_table != nullptr ? mm_master_table->*field : fallback;
}

// Takes a string value's chain as a record's text.
bigvstringl *take_chain(sy_value &v) {
    bigvstringl *c = v.u.s.svalue;
    v.u.s.svalue = nullptr;
    v.u.s.slength = 0;
    return c;
}

} // namespace

void mm_sieve_vacation_case(LOC_mm_eval_function *st) {
    mm_expression_eval *e = message_record(st, "vacation");
    if (e->system) mm_eval_function_error(st, "Vacation specified in a system sieve script");
    mm_context *mc = st->context->mcontext;
    if (const char *why = suppressed(mc, e); why != nullptr) {
        trace(mc, why);
        return;
    }
    if (e->cache == nullptr || orve::cs_len(&e->cache->addr) == 0)
        mm_eval_function_error(st, "No associated address for vacation");
    if (++e->vacationcount > setting(&mm_master_record::max_vacationops, 2))
        mm_eval_function_error(st, "Too many vacations specified");
    mm_vacation *v = new_record(e);
    v->stext.length = -1;
    v->hours = -1;
    v->echo = echo_unset;

    // The addresses the message must be sent to: the filter's own, then :addresses.
    chain_guard keys;
    bigvstringl **tail = &keys.head;
    add_address(mc, tail, e->cache->addr.body, orve::cs_len(&e->cache->addr));
    if (tracing(mc))
        debug_write_line("  Vacation recipient match address %.*s\n", keys.head->val.length, keys.head->val.body);
    md_type md;
    md_init(&md, digest_md4);

    bool noaddresses = false, addresses = false;
    int32_t arg = 1;
    auto next = [&] {
        if (++arg > st->argc) mm_eval_function_error(st, "Too few arguments given to vacation");
    };
    vstring tag{};
    while (keyword_at(st, arg, &tag)) {
        bool passed = false;
        if (tag_is(tag, "days") || tag_is(tag, "hours")) {
            const bool days = tag_is(tag, "days");
            if (v->hours >= 0) mm_eval_function_error(st, "Multiple :%v arguments given to vacation", &tag);
            next();
            v->hours = hours_value(st, arg, days ? "days" : "hours", noaddresses, days ? 24 : 1, passed);
        } else if (tag_is(tag, "mime")) {
            if (v->mime) mm_eval_function_error(st, "Multiple :mime arguments given to vacation");
            v->mime = true;
        } else if (tag_is(tag, "reply") || tag_is(tag, "headers") || tag_is(tag, "echo")) {
            if (v->echo != echo_unset) mm_eval_function_error(st, "Multiple :%v arguments given to vacation", &tag);
            v->echo = tag_is(tag, "reply") ? 0 : tag_is(tag, "headers") ? 1 : 2;
        } else if (tag_is(tag, "subject")) {
            if (v->stext.length >= 0) mm_eval_function_error(st, "Multiple :subject arguments given to vacation");
            next();
            value_guard raw;
            if (!raw_string(st, arg, raw)) return;
            if (raw.v.tvalue != sy_stringop) mm_eval_function_error(st, ":subject argument to vacation must be a string");
            join_text(raw.v, &v->stext);
            md_bigvstring(&md, &v->stext, true);
            value_guard subject;
            if (!eval(st, arg, &subject.v)) return;
            if (subject.v.tvalue != sy_stringop)
                mm_eval_function_error(st, ":subject argument to vacation must be a string");
            join_text(subject.v, &v->stext);
        } else if (tag_is(tag, "noaddresses")) {
            if (noaddresses) mm_eval_function_error(st, ":noaddresses argument already given to vacation");
            if (addresses) mm_eval_function_error(st, "Both :addresses and :noaddresses given to vacation");
            if (v->hours == 0) mm_eval_function_error(st, "Zero :days and :noaddresses given to vacation");
            noaddresses = true;
        } else if (tag_is(tag, "addresses")) {
            if (noaddresses) mm_eval_function_error(st, "Both :addresses and :noaddresses given to vacation");
            if (addresses) mm_eval_function_error(st, "Multiple :addresses arguments given to vacation");
            addresses = true;
            next();
            value_guard list;
            if (!eval(st, arg, &list.v)) return;
            if (list.v.tvalue == sy_stringop) {
                bigvstring one{};
                join_text(list.v, &one);
                add_address(mc, tail, one.body, orve::cs_len(&one) < vstring::capacity ? orve::cs_len(&one)
                                                                                        : vstring::capacity);
            } else if (list.v.tvalue == sy_listop) {
                for (const bigvstringl *n = list.v.u.l.lvalue; n != nullptr; n = n->link) {
                    const int32_t k = orve::cs_len(&n->val);
                    add_address(mc, tail, n->val.body, k < vstring::capacity ? k : vstring::capacity);
                }
            } else {
                mm_eval_function_error(st, ":addresses argument to vacation must be a string or list");
            }
        } else {
            mm_eval_function_error(st, "Unknown tag %v given to vacation", &tag);
        }
        if (passed) return;
        next();
    }
    if (v->echo == echo_unset) v->echo = 0;

    bool reply = noaddresses;
    if (!reply) {
        const mm_address *related = e->relatedaddress;
        vstring sender{};
        if (related != nullptr && related->envelope_from != nullptr)
            copyvstring(&sender, &related->envelope_from->val);
        else
            copyvstring(&sender, &mc->mm_return_address);
        if (sender.length == 0 || (sender.length == 2 && std::memcmp(sender.body, "<>", 2) == 0)) {
            trace(mc, "  Empty return address disables vacation\n");
        } else {
            bigvstringl *saved = st->v;
            st->v = keys.head;
            reply = addressed(st, mc);
            st->v = saved;
            if (!reply) trace(mc, "  No address match; vacation disabled\n");
        }
    }
    dispose_bigvstringl_list(&keys.head);

    value_guard raw;
    if (!raw_string(st, arg, raw)) return;
    if (raw.v.tvalue != sy_stringop) mm_eval_function_error(st, "Text argument to vacation must be a string");
    for (const bigvstringl *n = raw.v.u.s.svalue; n != nullptr; n = n->link) md_bigvstring(&md, &n->val, false);
    value_guard text;
    if (!eval(st, arg, &text.v)) return;
    if (text.v.tvalue != sy_stringop) mm_eval_function_error(st, "Text argument to vacation must be a string");

    if (!reply) {
        e->vacation = v->link;
        std::free(v);
        return;
    }
    if (v->hours < 0) v->hours = setting(&mm_master_record::autoreply_timeout_default, 168);
    if (v->stext.length < 0) {
        v->stext.length = 0;
        const he_line_buffer *s = headers(mc)[he_subject];
        if (s != nullptr && orve::cs_len(&s->ltext) > 0) {
            if (!(orve::cs_len(&s->ltext) >= 4 && std::memcmp(s->ltext.body, "Re: ", 4) == 0))
                orve::cs_sets(&v->stext, "Re: ");
            orve::cs_append(&v->stext, s->ltext.body, orve::cs_len(&s->ltext));
        }
    }
    v->atext = take_chain(text.v);
    if (v->mime) md_char(&md, mime_mark);
    md_encode(&md, MD_ENCODING_BASE64, false, &v->hash);
    e->handling |= 1u << mm_handle_vacation;
}

void mm_sieve_notify_case(LOC_mm_eval_function *st) {
    mm_expression_eval *e = message_record(st, "notify");
    if (e->system) mm_eval_function_error(st, "Notify specified in a system sieve script");
    if (++e->notifycount > setting(&mm_master_record::max_notifyops, 0))
        mm_eval_function_error(st, "Too many notifys specified");
    bool method = false, id = false, options = false, priority = false, echo = false, mime = false;
    vstring recip{};
    bigvstring second{};
    int32_t arg = 1;
    auto next = [&] {
        if (++arg > st->argc) mm_eval_function_error(st, "Too few arguments given to notify");
    };
    // A tag's string value, joined and cut at the text's capacity.
    auto string_value = [&](const char *what, auto *out, bool &passed) {
        value_guard v;
        passed = !eval(st, arg, &v.v);
        if (passed) return;
        if (v.v.tvalue != sy_stringop) mm_eval_function_error(st, ":%s argument to notify must be a string", what);
        join_text(v.v, out);
    };
    auto once = [&](bool &given, const char *what) {
        if (given) mm_eval_function_error(st, "Multiple :%s arguments given to notify", what);
        given = true;
    };
    vstring tag{};
    while (keyword_at(st, arg, &tag)) {
        bool passed = false;
        if (tag_is(tag, "method")) {
            once(method, "method");
            next();
            vstring m{};
            string_value("method", &m, passed);
            if (!passed && !(m.length == 5 && std::memcmp(m.body, "email", 5) == 0))
                mm_eval_function_error(st, "Unrecognized notify :method argument");
        } else if (tag_is(tag, "id")) {
            once(id, "id");
            next();
            vstring ignored{};
            string_value("id", &ignored, passed);
        } else if (tag_is(tag, "options")) {
            once(options, "options");
            next();
            string_value("options", &recip, passed);
            // A second options text, unless it is the message itself.
            vstring after{};
            if (!passed && arg + 1 < st->argc && !keyword_at(st, arg + 1, &after)) {
                next();
                string_value("options", &second, passed);
            }
        } else if (tag_is(tag, "low") || tag_is(tag, "normal") || tag_is(tag, "high")) {
            if (priority) mm_eval_function_error(st, "Multiple priority arguments given to notify");
            priority = true;
        } else if (tag_is(tag, "echo")) {
            once(echo, "echo");
        } else if (tag_is(tag, "mime")) {
            once(mime, "mime");
        } else {
            mm_eval_function_error(st, "Unknown tag %v given to notify", &tag);
        }
        if (passed) return;
        next();
    }
    value_guard message;
    if (!eval(st, arg, &message.v)) return;
    if (message.v.tvalue != sy_stringop) mm_eval_function_error(st, "Message argument to notify must be a string");
    mm_vacation *v = new_record(e);
    v->notify = true;
    v->hours = echo ? 0 : 1;
    v->mime = mime;
    v->echo = echo ? notify_echo : 0;
    v->stext = second;
    v->recip = recip;
    v->atext = take_chain(message.v);
    md_type md;
    md_init(&md, digest_md4);
    md_bigvstring(&md, &v->stext, true);
    md_vstring(&md, &v->recip, false);
    for (const bigvstringl *n = v->atext; n != nullptr; n = n->link) md_bigvstring(&md, &n->val, false);
    md_encode(&md, MD_ENCODING_BASE64, false, &v->hash);
    e->handling |= 1u << mm_handle_vacation;
}

void mm_sieve_novacation_case(LOC_mm_eval_function *st) {
    mm_expression_eval *e = message_record(st, "novacation");
    if (!e->system) mm_eval_function_error(st, "Novacation specified in a non-system sieve script");
    st->context->mcontext->mm_no_vacation = true;
}

namespace {
const bool installed = [] {
    mm_set_sieve_case(case_code("vacation"), mm_sieve_vacation_case);
    mm_set_sieve_case(case_code("notify"), mm_sieve_notify_case);
    mm_set_sieve_case(case_code("novacation"), mm_sieve_novacation_case);
    return true;
}();
} // namespace
