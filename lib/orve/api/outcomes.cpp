/* outcomes.cpp - per-recipient outcomes of the dequeue side: whether a notice is due, and the
 * return and defer lists of a dequeue record.
 *
 * Holds: recipient_handling, add_to_list, add_to_list_, return_list_dispose, api_pack_status
 * and the registered change of a pending log entry. Contracts in outcomes.h.
 *
 * Both list calls check every address before anything is linked, then prepend one node to each
 * string chain (and an action node on the return list); nodes come from the vstringl free list.
 * Traps: an allocation failure after the first node keeps what was linked; the chains stay in
 * step only when the call succeeds, which is every case but exhausted memory.
 */
#include "api/outcomes.h"

#include "core/lists.h"
#include "queue/qu_reader.h"
#include "core/vstring.h"

#include <cstdlib>
#include <cstring>

namespace {

// Rest of the remainder per status number: each takes three decimal places.
constexpr int32_t STATUS_PLACE = 1000;

constexpr char REASON_DELIVERED[] = "Message successfully delivered";
constexpr char REASON_FAILED[] = "Message delivery failed";
constexpr char REASON_RELAYED[] =
    "Message relayed to a mail system which does not support delivery confirmation";
constexpr char REASON_RETURNED[] = "Message returned by the postmaster";
constexpr char REASON_TIMEDOUT[] = "Unable to deliver this message after repeated delivery attempts";
constexpr char REASON_DEFERRED[] = "Message delivery failed due to a temporary processing error";
// The log letter of a recipient that failed for good.
constexpr char LETTER_REJECTED = 'R';

api_adr_action_routine adr_action = quc_change_adr_action;

// One disposition with plain strings (descriptors already checked).
struct outcome {
    api_qu_context *dq;
    int32_t action;
    const char *adr;
    int32_t adr_len;
    const char *orig;
    int32_t orig_len;
    const char *inter; // null: none given
    int32_t inter_len;
    const char *why;
    int32_t why_len;
    int32_t packed;
    mm_action_types mm_action;
};

vstringl *push(vstringl **chain) {
    vstringl *node;
    new_vstringl_cache(&node);
    if (node == nullptr) return nullptr;
    node->link = *chain;
    *chain = node;
    return node;
}

int32_t record(QOVA_return_data **list, bool do_action, const outcome &o) {
    if (*list == nullptr) {
        *list = static_cast<QOVA_return_data *>(std::calloc(1, sizeof(QOVA_return_data)));
        if (*list == nullptr) return ORVE__INSVIRMEM;
    }
    QOVA_return_data *l = *list;
    if (do_action) {
        auto *a = static_cast<mm_action_list *>(std::malloc(sizeof(mm_action_list)));
        if (a == nullptr) return ORVE__INSVIRMEM;
        a->link = l->actions;
        a->action = o.mm_action;
        l->actions = a;
    }
    vstringl *node = push(&l->orig_adr);
    if (node == nullptr) return ORVE__INSVIRMEM;
    int32_t status = string_tovstring(o.orig, o.orig_len, &node->val);
    vstringl *adr = push(&l->adr);
    if (adr == nullptr) return ORVE__INSVIRMEM;
    adr->index = reinterpret_cast<void *>(static_cast<intptr_t>(o.packed));
    status = string_tovstring(o.adr, o.adr_len, &adr->val);
    node = push(&l->inter_adr);
    if (node == nullptr) return ORVE__INSVIRMEM;
    // The intermediate form stands for the address in a notice too: it carries the status.
    node->index = adr->index;
    node->val.length = 0;
    if (o.inter != nullptr && o.inter_len >= 1) status = string_tovstring(o.inter, o.inter_len, &node->val);
    if (node->val.length <= 0) status = string_tovstring(adr->val.body, adr->val.length, &node->val);
    vstringl *why = push(&l->why);
    if (why == nullptr) return ORVE__INSVIRMEM;
    why->val.length = 0;
    const bool given = o.why_len >= 1;
    if (given) status = string_tovstring(o.why, o.why_len, &why->val);

    const char *fallback = REASON_DEFERRED;
    char letter = ' ';
    if (do_action) {
        switch (o.action) {
        case api_action_delivered: fallback = REASON_DELIVERED; break;
        case api_action_failed:
            fallback = REASON_FAILED;
            letter = LETTER_REJECTED;
            break;
        case api_action_relayed: fallback = REASON_RELAYED; break;
        case api_action_returned: fallback = REASON_RETURNED; break;
        case api_action_timedout: fallback = REASON_TIMEDOUT; break;
        default: fallback = nullptr; break;
        }
    }
    if (!given && fallback != nullptr) initstrings(&why->val, fallback);
    if (o.dq != nullptr && o.dq->qova_dq_context != nullptr)
        adr_action(o.dq->qova_dq_context, &adr->val, letter, &why->val);
    return status;
}

void dispose_actions(mm_action_list **list) {
    while (*list != nullptr) {
        mm_action_list *next = (*list)->link;
        std::free(*list);
        *list = next;
    }
}

// A descriptor's text for the list calls: ORVE__INVSTRDES, or ORVE__STRTRUERR over `limit`.
int32_t desc_text(const api_descriptor *d, int32_t limit, const char **text, int32_t *length) {
    uint16_t n = 0;
    char *p = nullptr;
    const int32_t status = LIB_ANALYZE_SDESC(d, &n, &p);
    if (status != ORVE__OK) return status;
    if (limit > 0 && n > limit) return ORVE__STRTRUERR;
    *text = p;
    *length = n;
    return ORVE__OK;
}

} // namespace

void api_set_adr_action_routine(api_adr_action_routine routine) {
    adr_action = routine != nullptr ? routine : quc_change_adr_action;
}

int32_t api_pack_status(int32_t s1, int32_t s2, int32_t s3) {
    return ((s1 % STATUS_PLACE) * STATUS_PLACE + (s2 % STATUS_PLACE)) * STATUS_PLACE +
           (s3 % STATUS_PLACE);
}

int32_t recipient_handling(int32_t notary_flags, int32_t return_action, mm_action_types *mm_action,
                           int32_t *temp_err) {
    *temp_err = 0;
    const bool success_wanted = (notary_flags & API_NOTIFY_SUCCESS) != 0;
    // Failure notices go out unless the recipient asked for none at all.
    const bool failure_wanted =
        (notary_flags & API_NOTIFY_NEVER) == 0 || (notary_flags & API_NOTIFY_FAILURE) != 0;
    auto notice = [&](bool wanted, mm_action_types action) {
        if (!wanted) return 0;
        *mm_action = action;
        return 1;
    };
    switch (return_action) {
    case api_action_defer: *temp_err = 1; return 0;
    case api_action_delivered: return notice(success_wanted, mm_action_delivered);
    case api_action_failed: return notice(failure_wanted, mm_action_failed);
    case api_action_handled: return 0;
    case api_action_relayed: return notice(success_wanted, mm_action_forwarded);
    case api_action_returned: return notice(failure_wanted, mm_action_bounced);
    case api_action_timedout: return notice(failure_wanted, mm_action_timedout);
    default: return -1;
    }
}

int32_t add_to_list_(QOVA_return_data **list, bool do_action, LOC_QOVArecipientDisposition2 *LINK) {
    if (LINK->adrstr_len > API_OUTCOME_TEXT_MAX || LINK->orig_adrstr_len > API_OUTCOME_TEXT_MAX ||
        (LINK->inter_adrstr != nullptr && LINK->inter_adrstr_len > API_OUTCOME_TEXT_MAX))
        return ORVE__STRTRUERR;
    const outcome o{LINK->dq,           LINK->action,       LINK->adrstr,
                    LINK->adrstr_len,   LINK->orig_adrstr,  LINK->orig_adrstr_len,
                    LINK->inter_adrstr, LINK->inter_adrstr_len, LINK->whystr,
                    LINK->whystr_len,   api_pack_status(LINK->s1, LINK->s2, LINK->s3),
                    LINK->mm_action};
    return record(list, do_action, o);
}

int32_t add_to_list(QOVA_return_data **list, bool do_action, LOC_QOVA_recipient_disposition2 *LINK) {
    outcome o{};
    o.dq = LINK->dq;
    o.action = LINK->action;
    o.packed = api_pack_status(LINK->s1, LINK->s2, LINK->s3);
    o.mm_action = LINK->mm_action;
    int32_t status = desc_text(LINK->orig_adrstr, API_OUTCOME_TEXT_MAX, &o.orig, &o.orig_len);
    if (status == ORVE__OK) status = desc_text(LINK->adrstr, API_OUTCOME_TEXT_MAX, &o.adr, &o.adr_len);
    if (status == ORVE__OK && LINK->inter_adrstr != nullptr)
        status = desc_text(LINK->inter_adrstr, API_OUTCOME_TEXT_MAX, &o.inter, &o.inter_len);
    if (status == ORVE__OK) status = desc_text(LINK->whystr, 0, &o.why, &o.why_len);
    if (status != ORVE__OK) return status;
    return record(list, do_action, o);
}

void return_list_dispose(QOVA_return_data **list) {
    if (*list == nullptr) return;
    dispose_vstringl_list(&(*list)->orig_adr);
    dispose_vstringl_list(&(*list)->inter_adr);
    dispose_vstringl_list(&(*list)->adr);
    dispose_vstringl_list(&(*list)->why);
    dispose_actions(&(*list)->actions);
    std::free(*list);
    *list = nullptr;
}
