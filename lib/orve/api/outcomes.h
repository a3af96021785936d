/* outcomes.h - the dequeue record of the public interface and the per-recipient outcome lists.
 *
 * api_qu_context: what a QOVA_dq designates (see dequeue calls). return_list collects the
 * recipients for which a notice is due, defer_list those to be tried again.
 *
 * QOVA_return_data: five chains, newest entry first. The four string chains run in step (the
 * n-th node of each belongs to one recipient); the index word of an adr node holds the packed
 * status ((s1 rem 1000) * 1000 + (s2 rem 1000)) * 1000 + (s3 rem 1000). inter_adr holds a copy
 * of the address when none was given; why holds the reason (at most 256) or a default text.
 * actions (return list only) holds the notification action of each entry.
 *
 * recipient_handling(flags, action, &mm_action, &temp_err): 1 a notice is due (mm_action set),
 * 0 none, -1 an action outside 1..7. Flags: 4 notify on failure, 8 on success, 64 never.
 * add_to_list (descriptors) / add_to_list_ (pointer and length): records one recipient.
 * Results ORVE__OK; ORVE__STRTRU when the reason was cut; ORVE__STRTRUERR an address over 256
 * (nothing changed); ORVE__INVSTRDES a bad descriptor (nothing changed); ORVE__INSVIRMEM.
 * return_list_dispose releases a list and nulls the pointer.
 *
 * Registered seam: api_set_adr_action_routine installs the queue reader's change of a pending
 * log entry's letter and diagnostic (default: quc_change_adr_action; tests install a recorder).
 */
#ifndef ORVE_API_OUTCOMES_H
#define ORVE_API_OUTCOMES_H

#include <orve/orve_api.h>
#include <orve/orve_types.h>
#include <orve/qova.h>

#include <cstdint>

#include "api/apistrings.h"
#include "queue/qu_context.h"
#include "complete/returnbad.h"

// Longest address or reason kept in an outcome list.
constexpr int32_t API_OUTCOME_TEXT_MAX = 256;
// Characters of the reserved host name and the channel name of a dequeue record.
constexpr int32_t API_HOST_MAX = 40;

// Disposition actions of the dequeue calls.
enum api_disposition_actions : int32_t {
    api_action_defer = 1,
    api_action_delivered = 2,
    api_action_failed = 3,
    api_action_handled = 4,
    api_action_relayed = 5,
    api_action_returned = 6,
    api_action_timedout = 7,
};

// NOTARY flags of the public calls.
constexpr int32_t API_NOTIFY_FAILURE = 4;
constexpr int32_t API_NOTIFY_SUCCESS = 8;
constexpr int32_t API_NOTIFY_NEVER = 64;

struct QOVA_return_data {
    vstringl *orig_adr;
    vstringl *adr;
    vstringl *inter_adr;
    vstringl *why;
    mm_action_list *actions;
};

struct api_qu_context {
    int32_t perm;
    int32_t temp;
    int32_t do_fat;
    char chan[API_CHANCODE_LENGTH + 1];
    int32_t chan_len;
    char host[API_HOST_MAX + 1];
    int32_t host_len;
    qu_context *qova_dq_context;
    QOVA_return_data *return_list;
    QOVA_return_data *defer_list;
};

// The arguments of one disposition, as the pointer-and-length calls receive them.
struct LOC_QOVArecipientDisposition2 {
    api_qu_context *dq;
    int32_t action;
    const char *adrstr;
    int32_t adrstr_len;
    const char *orig_adrstr;
    int32_t orig_adrstr_len;
    const char *inter_adrstr; // may be null
    int32_t inter_adrstr_len;
    const char *whystr;
    int32_t whystr_len;
    int32_t s1, s2, s3;
    mm_action_types mm_action; // from recipient_handling
};

// ... and as the descriptor calls receive them.
struct LOC_QOVA_recipient_disposition2 {
    api_qu_context *dq;
    int32_t action;
    const api_descriptor *adrstr;
    const api_descriptor *orig_adrstr;
    const api_descriptor *inter_adrstr; // may be null
    const api_descriptor *whystr;
    int32_t s1, s2, s3;
    mm_action_types mm_action;
};

// Changes the letter (a blank keeps it) and the diagnostic of the pending log entry of adr.
using api_adr_action_routine = rp_replyval (*)(qu_context *context, const vstring *adr,
                                               char letter, const vstring *reason);
ORVE_API void api_set_adr_action_routine(api_adr_action_routine routine);

int32_t recipient_handling(int32_t notary_flags, int32_t return_action, mm_action_types *mm_action,
                           int32_t *temp_err);
int32_t add_to_list(QOVA_return_data **list, bool do_action, LOC_QOVA_recipient_disposition2 *LINK);
int32_t add_to_list_(QOVA_return_data **list, bool do_action, LOC_QOVArecipientDisposition2 *LINK);
void return_list_dispose(QOVA_return_data **list);
int32_t api_pack_status(int32_t s1, int32_t s2, int32_t s3);

#endif
