/* driver.h - the address rewriting driver: address text to tree, tree to channel and
 * rewritten address text, and the two combined for one address.
 *
 * mmc_address_to_tree: parses an address list with repair; nil when nothing could be parsed.
 *   `repaired`, when given, tells whether the repair scan ran (see ap_fixup_parse).
 * mmc_tree_to_mailbox: rewrites one mailbox of a tree (the tree changes in place: rewritten
 *   hosts replace the hop's labels, local route hops are removed, Grey Book output reverses
 *   the domains) and returns the channel serving it, or nil. The reply of the context
 *   (mm_local_reply), or mm_global_reply without one, is 9 with an empty text on success and
 *   216 with the rule's error text on failure. A rewritten address text that would pass 256
 *   characters gives no channel and an empty text rather than a cut address.
 * mmc_parse_address: the single address in `addressp`, rewritten into `addressp`; 216 with
 *   "multiple addresses found in: " or "illegal address syntax in: " and the text when the
 *   text is not exactly one mailbox.
 * The mm_ forms work on mm_context_default.
 *
 * Limits: nested local-part addresses stop at MM_REPARSE_LEVEL_MAX levels, rescans after
 * MM_RESCAN_MAX + 1 rounds; frames of a nested rewrite live on the heap, so the depth costs
 * little stack.
 */
#ifndef ORVE_REWRITE_DRIVER_H
#define ORVE_REWRITE_DRIVER_H

#include <orve/orve_api.h>
#include <orve/orve_types.h>

#include "config/channel.h"
#include "config/context.h"
#include "rewrite/rules.h"
#include "syntax/address.h"

constexpr int32_t MM_REPARSE_LEVEL_MAX = 101;
constexpr int32_t MM_RESCAN_MAX = 100;
constexpr rp_replyval MM_REPLY_NO_CHANNEL = 216;

ORVE_API ap_address_list *mmc_address_to_tree(mm_context *context, const bigvstring *addressf,
                                              const bigvstringl *addressl, int32_t grey,
                                              int32_t restricted_encoding,
                                              int32_t local_fixup_defaults, bool use_right_default,
                                              bool *repaired = nullptr);
ORVE_API mm_channel *mmc_tree_to_mailbox(mm_context *context, ap_mailbox *addr, vstring *addresst,
                                         vstring *name, vstring *mbox, vstring *route1,
                                         vstring *route2, mm_mailbox_flags *mailbox_flags,
                                         bool envelope, bool backward,
                                         mm_address_types result_type, int32_t grey,
                                         int32_t restricted_encoding);
ORVE_API mm_channel *mmc_parse_address(mm_context *context, vstring *addressp, vstring *name,
                                       vstring *mbox, vstring *route1, vstring *route2,
                                       bool envelope, bool backward, int32_t grey,
                                       int32_t restricted_encoding);

ORVE_API ap_address_list *mm_address_to_tree(const bigvstring *addressf,
                                             const bigvstringl *addressl, int32_t grey,
                                             int32_t restricted_encoding,
                                             int32_t local_fixup_defaults, bool use_right_default);
ORVE_API mm_channel *mm_tree_to_mailbox(ap_mailbox *addr, vstring *addresst, vstring *name,
                                        vstring *mbox, vstring *route1, vstring *route2,
                                        bool envelope, bool backward,
                                        mm_address_types result_type, int32_t grey,
                                        int32_t restricted_encoding);
ORVE_API mm_channel *mm_parse_address(vstring *addressp, vstring *name, vstring *mbox,
                                      vstring *route1, vstring *route2, bool envelope,
                                      bool backward, int32_t grey, int32_t restricted_encoding);

#endif
