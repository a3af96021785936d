/* returnbad.h - returning a queued message to its sender for a list of addresses that failed.
 *
 * mm_return_bad_messages runs a new submission whose sender is the original sender, whose
 * recipients are delivery-status entries (mmc_wnadr) for the bad addresses and whose text is the
 * original message read back through the caller's line reader; the completion turns the entries
 * into the notification. envelope_from is left as the caller gave it (each entry works on a
 * copy), so that a dequeue context's sender serves a later return too. Nothing is reported to
 * the caller: failures are traced (with the return channel's master_debug) and end the attempt;
 * with wipe the three address lists and the action records are released in every case.
 *
 * Lists: orig_bad_addresses, bad_addresses and bad_reasons are walked in step; the index word
 * of a bad_addresses node is its packed status (class * 1000000 + subject * 1000 + detail).
 * bad_reasons may be empty. bad_actions (mm_action_list records) may be shorter: the rest are
 * reported as mm_action_failed.
 *
 * Format texts: the environment variable "ORVE_" + name + "_ADDRESS_FORMAT" names a file whose
 * lines are added to the notification of the last address. format_names is a ","-separated
 * list; element 0 is the default format, used when no later element gives a file.
 */
#ifndef ORVE_COMPLETE_RETURNBAD_H
#define ORVE_COMPLETE_RETURNBAD_H

#include <orve/orve_api.h>
#include <orve/orve_types.h>

#include "config/channel.h"
#include "submit/msgtext.h"
#include "submit/recipient.h"

// One notification action of a list of bad addresses.
struct mm_action_list {
    mm_action_list *link;
    mm_action_types action;
};

// Rewinds the caller's message; a reply value.
using mm_rewind_routine = rp_replyval (*)(void *qcontext1);

ORVE_API void mm_return_bad_messages(mm_channel *return_channel_, vstring *envelope_from,
                                     vstring *envelope_id, vstringl **orig_bad_addresses,
                                     vstringl **bad_addresses, vstringl **bad_reasons,
                                     mm_action_list **bad_actions, bool wipe,
                                     const vstring *format_names, const vstring *detail,
                                     void *qcontext1, mm_rewind_routine quc_rbtxt,
                                     mm_read_line_routine quc_rtxt);

#endif
