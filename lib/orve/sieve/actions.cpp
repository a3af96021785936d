/* actions.cpp - the delivery actions of filters: keep, discard, fileinto, redirect, reject,
 * refuse, hold, jettison, capture and its synonym monitor.
 *
 * An action delivers nothing: it records its decision in the result record of the running
 * filter (bits of `handling`, the action lists, the texts), and the completion of the
 * submission carries the decisions out. The actions test what the same run recorded before
 * them, so the order of a script's actions matters:
 *   keep, fileinto, redirect   refuse to follow reject, refuse or jettison;
 *   reject, refuse, jettison   follow nothing but discard, vacation, capture and hold.
 *
 * Limits: MAX_FILEINTOS (max_fileintoops) fileintos and MAX_REDIRECTS (max_redirectops)
 * redirects per run; the call that would go past the limit fails (0 allows none). A count,
 * once raised, stays raised whatever happens next in the call.
 *
 * List nodes: fileinto's `val` is the folder, `generation` 1 for ":owner", `index` the header
 * additions current when it ran and `prev` its flags node; redirect's `val` the mailbox and
 * `prev` the header additions (both only for a non-system filter). Flags nodes are chained
 * into the submission's value nodes (mm_last_val), which frees them with the submission.
 *
 * Folder names with a byte of 128 or above or an "&" are converted from UTF-8 to the IMAP form
 * of mailbox names (UTF-7-IMAP) through the submission's conversion map; when either charset
 * is unknown or no map builds, 8-bit bytes become "*".
 *
 * Failures leave through the evaluator's error exit with the texts below; what the call had
 * recorded before a failure stays.
 */
#include "sieve/actions.h"
#include "sieve/args.h"
#include "sieve/match.h"

#include "charset/charset.h"
#include "charset/convmap.h"
#include "config/channel.h"
#include "config/master.h"
#include "os/eightbit.h"
#include "syntax/encoded_words.h"

#include <cstring>
#include <new>

using namespace orve::sieve;

namespace {

constexpr uint32_t bit(mm_handling_options o) { return 1u << o; }

// What reject, refuse and jettison may follow.
constexpr uint32_t exclusive_allowed = bit(mm_handle_discard) | bit(mm_handle_vacation) | bit(mm_handle_capture) |
                                       bit(mm_handle_hold);

constexpr char imap_folder_charset[] = "UTF-7-IMAP";
constexpr char folder_source_charset[] = "UTF-8";

// The handle and its result record; `message` also needs the submission (checked before the
// record when `message_first`).
mm_expression_eval *record_of(LOC_mm_eval_function *st, const char *name, bool message = false,
                              bool message_first = false) {
    if (st->context == nullptr) mm_eval_function_error(st, "No evaluation context for %s", name);
    if (message && message_first && st->context->mcontext == nullptr)
        mm_eval_function_error(st, "No message context for %s", name);
    if (st->context->econtext == nullptr) mm_eval_function_error(st, "No expression context for %s", name);
    if (message && !message_first && st->context->mcontext == nullptr)
        mm_eval_function_error(st, "No message context for %s", name);
    return st->context->econtext;
}

// keep, fileinto and redirect after reject, refuse or jettison (`word` capitalised).
void no_delivery_conflict(LOC_mm_eval_function *st, const mm_expression_eval *e, const char *word) {
    if (e->handling & bit(mm_handle_reject)) mm_eval_function_error(st, "%s cannot be combined with reject", word);
    if (e->handling & bit(mm_handle_refuse)) mm_eval_function_error(st, "%s cannot be combined with refuse", word);
    if (e->handling & bit(mm_handle_jettison)) mm_eval_function_error(st, "%s cannot be combined with jettison", word);
}

void exclusive_conflict(LOC_mm_eval_function *st, const mm_expression_eval *e, const char *word) {
    if ((e->handling & ~exclusive_allowed) != 0)
        mm_eval_function_error(st, "%s cannot be combined with anything but discard", word);
}

// Marks the header additions current now as taken over by an action.
void mark_additions(mm_expression_eval *e, mm_header_addition_record *mm_expression_eval::*mark) {
    if (e->system) return;
    e->*mark = e->addheaderlist;
    e->addheaderrecreate = true;
}

// The value of ":flags" at argument `arg` added into `flags` (match is, ASCII case-blind).
void flags_argument(LOC_mm_eval_function *st, int32_t arg, vstring *flags, bool &passed) {
    if (!required(st, mm_handle_imap4flags))
        mm_eval_function_error(st, "Imap4flags not listed in require clause prior to use");
    value_guard v;
    passed = !eval(st, arg, &v.v);
    if (passed) return;
    const bool list = v.v.tvalue == sy_listop;
    if (v.v.tvalue != sy_stringop && !list) mm_eval_function_error(st, "Argument to :flags must be string or list");
    st->match = match_is;
    st->relation = relation_eq;
    st->comparator = sy_ascii_comparator;
    st->collapse = false;
    mm_eval_process_flags(list ? v.v.u.l.lvalue : v.v.u.s.svalue, flags, 1, list, st);
}

// A node holding a flags text, owned by the submission's value nodes.
vstringl *flags_node(mm_context *mc, const vstring &flags) {
    vstringl *n = orve::new_clear_vstringl(mc->mm_last_val);
    copyvstring(&n->val, &flags);
    mc->mm_last_val = n;
    return n;
}

// Converts a folder name to the IMAP mailbox form, or stars its 8-bit bytes.
void imap_folder(mm_context *mc, vstring *name) {
    vstring src_name{}, dst_name{};
    orve::cs_sets(&src_name, folder_source_charset);
    orve::cs_sets(&dst_name, imap_folder_charset);
    const int32_t src = ch_find_charset(&src_name);
    const int32_t dst = ch_find_charset(&dst_name);
    he_decode_map *m = nullptr;
    if (src >= 1 && dst >= 1) {
        if (mc->mm_charset_map == nullptr) mc->mm_charset_map = new (std::nothrow) he_decode_map{-1, -1, nullptr};
        m = mc->mm_charset_map;
    }
    if (m != nullptr && (m->srccs != src || m->dstcs != dst)) {
        if (m->map == nullptr) {
            m->map = new (std::nothrow) ch_map;
            if (m->map != nullptr) m->map->converter = ch_use_identity;
        } else if (m->srccs != -1 || m->dstcs != -1) {
            ch_dispose_map(m->map);
        }
        m->srccs = m->dstcs = -1;
        if (m->map != nullptr && ch_build_map(src, dst, m->map, 0) == 9) {
            m->srccs = src;
            m->dstcs = dst;
        }
    }
    if (m == nullptr || m->map == nullptr || m->srccs != src || m->dstcs != dst) {
        check_for_8bit(name, -'*');
        return;
    }
    char out[vstring::capacity];
    int32_t n = 0;
    ch_apply_map(name->body, orve::cs_len(name), out, &n, vstring::capacity, m->map);
    orve::cs_set(name, out, n);
}

bool same_folder(const vstringl *n, const vstring &name, int32_t owner) {
    return n->generation == owner && orve::cs_len(&n->val) == orve::cs_len(&name) &&
           std::memcmp(n->val.body, name.body, static_cast<size_t>(orve::cs_len(&name))) == 0;
}

int32_t limit_of(int32_t mm_master_record::*field, int32_t fallback) {
    return mm_master_table != nullptr ? mm_master_table->*field : fallback;
}

// reject, refuse and capture: argument 1 must be a string.
void string_argument(LOC_mm_eval_function *st, const char *name, value_guard &v, bool &passed) {
    passed = !eval(st, 1, &v.v);
    if (!passed && v.v.tvalue != sy_stringop) mm_eval_function_error(st, "Argument to %s must be a string", name);
}

} // namespace

// ---- the actions ----

void mm_sieve_keep_case(LOC_mm_eval_function *st) {
    mm_expression_eval *e = record_of(st, "keep", true, true);
    no_delivery_conflict(st, e, "Keep");
    e->handling |= bit(mm_handle_keep);
    vstring flags{};
    bool flagged = false;
    for (int32_t arg = 1; arg <= st->argc; ++arg) {
        vstring tag{};
        if (!keyword_at(st, arg, &tag)) mm_eval_function_error(st, "Untagged argument to keep not allowed");
        if (!tag_is(tag, "flags")) mm_eval_function_error(st, "Unknown tag %v given to keep", &tag);
        if (!required(st, mm_handle_imap4flags))
            mm_eval_function_error(st, "Imap4flags not listed in require clause prior to use");
        if (flagged) mm_eval_function_error(st, "More than one flag setting argument not allowed");
        flagged = true;
        if (++arg > st->argc) mm_eval_function_error(st, "Too few arguments given to keep");
        bool passed = false;
        flags_argument(st, arg, &flags, passed);
        if (passed) return;
    }
    if (flags.length > 0) e->addflagkeep = flags_node(st->context->mcontext, flags);
    mark_additions(e, &mm_expression_eval::addheaderkeep);
}

void mm_sieve_discard_case(LOC_mm_eval_function *st) {
    mm_expression_eval *e = record_of(st, "discard");
    e->handling |= bit(mm_handle_discard);
    if ((e->handling & bit(mm_handle_jettison)) == 0) mark_additions(e, &mm_expression_eval::addheaderdiscard);
}

void mm_sieve_fileinto_case(LOC_mm_eval_function *st) {
    mm_expression_eval *e = record_of(st, "fileinto", true);
    no_delivery_conflict(st, e, "Fileinto");
    if (++e->fileintocount > limit_of(&mm_master_record::max_fileintoops, 10))
        mm_eval_function_error(st, "Too many fileintos specified");
    if (!e->fileintook) mm_eval_function_error(st, "Fileinto not allowed in this type of filter");
    bool copy = false, owner = false, flagged = false;
    vstring flags{};
    int32_t arg = 1;
    vstring tag{};
    while (keyword_at(st, arg, &tag)) {
        if (tag_is(tag, "flags")) {
            if (!required(st, mm_handle_imap4flags))
                mm_eval_function_error(st, "Imap4flags not listed in require clause prior to use");
            if (flagged) mm_eval_function_error(st, "More than one flag setting argument not allowed");
            flagged = true;
            if (++arg > st->argc) mm_eval_function_error(st, "Too few arguments given to fileinto");
            bool passed = false;
            flags_argument(st, arg, &flags, passed);
            if (passed) return;
        } else if (tag_is(tag, "copy")) {
            if (!required(st, mm_handle_cancelkeep))
                mm_eval_function_error(st, "Copy not listed in require clause prior to use");
            if (copy) mm_eval_function_error(st, "Copy used twice in one fileinto action");
            copy = true;
        } else if (tag_is(tag, "owner")) {
            if (owner) mm_eval_function_error(st, ":owner argument already given to fileinto");
            owner = true;
        } else {
            mm_eval_function_error(st, "Unknown tag %v given to fileinto", &tag);
        }
        if (++arg > st->argc) mm_eval_function_error(st, "Too few arguments given to fileinto");
    }
    value_guard folder;
    if (!eval(st, arg, &folder.v)) return;
    if (folder.v.tvalue != sy_stringop) mm_eval_function_error(st, "Argument to fileinto must be a string");
    e->handling |= bit(mm_handle_fileinto);
    if (!copy) e->handling |= bit(mm_handle_cancelkeep);
    vstring name{};
    join_text(folder.v, &name);
    bool convert = false;
    for (int32_t i = 0; i < name.length && !convert; ++i)
        convert = static_cast<unsigned char>(name.body[i]) >= 128 || name.body[i] == '&';
    mm_context *mc = st->context->mcontext;
    if (convert) imap_folder(mc, &name);
    const int32_t owned = owner ? 1 : 0;
    for (const vstringl *n = e->fileintolist; n != nullptr; n = n->link)
        if (same_folder(n, name, owned)) return;
    vstringl *node = orve::new_clear_vstringl(e->fileintolist);
    copyvstring(&node->val, &name);
    node->generation = owned;
    if (!e->system) {
        node->index = e->addheaderlist;
        if (flags.length > 0) node->prev = flags_node(mc, flags);
        e->addheaderrecreate = true;
    }
    e->fileintolist = node;
}

void mm_sieve_redirect_case(LOC_mm_eval_function *st) {
    mm_expression_eval *e = record_of(st, "redirect");
    no_delivery_conflict(st, e, "Redirect");
    if (++e->redirectcount > limit_of(&mm_master_record::max_redirectops, 32))
        mm_eval_function_error(st, "Too many redirects specified");
    bool copy = false;
    int32_t arg = 1;
    vstring tag{};
    while (keyword_at(st, arg, &tag)) {
        if (!tag_is(tag, "copy")) mm_eval_function_error(st, "Unknown tag %v given to redirect", &tag);
        if (!required(st, mm_handle_cancelkeep))
            mm_eval_function_error(st, "Copy not listed in require clause prior to use");
        if (copy) mm_eval_function_error(st, "Copy used twice in one action");
        copy = true;
        if (++arg > st->argc) mm_eval_function_error(st, "Too few arguments given to redirect");
    }
    value_guard address;
    if (!eval(st, arg, &address.v)) return;
    if (address.v.tvalue != sy_stringop) mm_eval_function_error(st, "Argument to redirect must be a string");
    bigvstring text{};
    join_text(address.v, &text);
    vstring host{};
    if (mm_local_channel != nullptr) copyvstring(&host, &mm_local_channel->official_hostname);
    list_guard parsed;
    parsed.list = ap_fixup_parse(&text, nullptr, 0, &host, &host, nullptr);
    const ap_mailbox *mbox = ap_addr_list_ref_to_mbox_ref(parsed.list);
    if (mbox == nullptr) mm_eval_function_error(st, "Argument to redirect must be a valid address");
    e->handling |= bit(mm_handle_redirect);
    if (!copy) e->handling |= bit(mm_handle_cancelkeep);
    vstringl *node = orve::new_clear_vstringl(e->redirectlist);
    ap_mailbox_ref_to_vstring(&node->val, mbox, false,
                              ap_part(ap_route_part) | ap_part(ap_local_part) | ap_part(ap_domain_part));
    if (!e->system) {
        // The list node's back pointer carries the header additions of this redirect.
        node->prev = reinterpret_cast<vstringl *>(e->addheaderlist);
        e->addheaderrecreate = true;
    }
    e->redirectlist = node;
}

void mm_sieve_reject_case(LOC_mm_eval_function *st) {
    mm_expression_eval *e = record_of(st, "reject");
    exclusive_conflict(st, e, "Reject");
    value_guard text;
    bool passed = false;
    string_argument(st, "reject", text, passed);
    if (passed) return;
    e->handling |= bit(mm_handle_reject);
    join_text(text.v, &mm_result_texts_to_set(e).reject);
}

void mm_sieve_refuse_case(LOC_mm_eval_function *st) {
    mm_expression_eval *e = record_of(st, "refuse");
    exclusive_conflict(st, e, "Refuse");
    value_guard text;
    bool passed = false;
    string_argument(st, "refuse", text, passed);
    if (passed) return;
    e->handling |= bit(mm_handle_refuse);
    // One line: line feeds become "\", carriage returns go.
    vstring &refuse = mm_result_texts_to_set(e).refuse;
    refuse.length = 0;
    for (const bigvstringl *n = text.v.u.s.svalue; n != nullptr; n = n->link)
        for (int32_t i = 0; i < orve::cs_len(&n->val) && refuse.length < vstring::capacity; ++i) {
            const char c = n->val.body[i];
            if (c == '\r') continue;
            refuse.body[refuse.length++] = c == '\n' ? '\\' : c;
        }
}

void mm_sieve_hold_case(LOC_mm_eval_function *st) { record_of(st, "hold")->handling |= bit(mm_handle_hold); }

void mm_sieve_jettison_case(LOC_mm_eval_function *st) {
    mm_expression_eval *e = record_of(st, "jettison");
    exclusive_conflict(st, e, "Jettison");
    e->handling |= bit(mm_handle_jettison);
    mark_additions(e, &mm_expression_eval::addheaderdiscard);
}

// capture and monitor: one case, reported as capture; a second argument is not evaluated.
void mm_sieve_capture_case(LOC_mm_eval_function *st) {
    mm_expression_eval *e = record_of(st, "capture");
    ++e->capturecount;
    value_guard text;
    bool passed = false;
    string_argument(st, "capture", text, passed);
    if (passed) return;
    e->handling |= bit(mm_handle_capture);
    vstringl *node = orve::new_clear_vstringl(e->capturelist);
    join_text(text.v, &node->val);
    e->capturelist = node;
}

namespace {


const bool installed = [] {
    mm_set_sieve_case(case_code("keep"), mm_sieve_keep_case);
    mm_set_sieve_case(case_code("discard"), mm_sieve_discard_case);
    mm_set_sieve_case(case_code("fileinto"), mm_sieve_fileinto_case);
    mm_set_sieve_case(case_code("redirect"), mm_sieve_redirect_case);
    mm_set_sieve_case(case_code("reject"), mm_sieve_reject_case);
    mm_set_sieve_case(case_code("refuse"), mm_sieve_refuse_case);
    mm_set_sieve_case(case_code("hold"), mm_sieve_hold_case);
    mm_set_sieve_case(case_code("jettison"), mm_sieve_jettison_case);
    mm_set_sieve_case(case_code("capture"), mm_sieve_capture_case);
    mm_set_sieve_case(case_code("monitor"), mm_sieve_capture_case);
    return true;
}();

} // namespace
