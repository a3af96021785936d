/* addrtree.h - the order of recipients and the per-channel address trees; address lists made
 * from them, the reprocess moves and the message hash.
 *
 * Trees: a head node per channel (not a recipient: `right` is the root, `left` the last
 * recipient in arrival-order mode, the recipient count in MM_HEAD_COUNT), a top-down red-black
 * tree below it, every empty child the context's sentinel. A recipient that ranks equal to one
 * present is not inserted: mm_insert_address returns the present node.
 *
 * rank_address / rank_sieve / rank_header_addition / rank_header_trim: -1, 0 or 1.
 * mmc_flatten_addresses: true when any address has a prefix or suffix text.
 * mmc_good_to_reprocess: 9 when any address moved, else 138.
 *
 * The context is an explicit first argument of the tree calls (the sentinel, the order mode
 * and the copy estimate live there).
 *
 * Nodes: mm_new_address gives a zeroed recipient node from the context's node pool (blocks of
 * nodes, each node on a cache-line boundary); mm_free_address puts a pool node back for reuse
 * and passes any other node (made by malloc or calloc, as callers may insert their own) to
 * free(); mm_release_address_pool frees the pool's blocks with every node in them, and
 * mm_trees_pool_only tells whether every node that mm_insert_address took since then came
 * from the pool (so the trees hold no node of their own to free).
 */
#ifndef ORVE_SUBMIT_ADDRTREE_H
#define ORVE_SUBMIT_ADDRTREE_H

#include <orve/orve_api.h>
#include <orve/orve_types.h>

#include "config/context.h"

// Recipients counted in a head node: the length word of its message_quota.
#define MM_HEAD_COUNT(head) ((head)->message_quota.length)

ORVE_API int32_t rank_address(const mm_address *head, const mm_address *ptr1,
                              const mm_address *ptr2, int32_t direction);
ORVE_API int32_t rank_sieve(const mm_sieve *sieve1, const mm_sieve *sieve2);
ORVE_API int32_t rank_header_addition(const mm_header_addition_record *h1,
                                      const mm_header_addition_record *h2);
ORVE_API int32_t rank_header_trim(const mm_header_trim_record *h1, const mm_header_trim_record *h2);
ORVE_API mm_address *mm_insert_address(mm_context *context, mm_address **head_, mm_address *v,
                                       const mm_channel *channel);
ORVE_API mm_address *find(mm_context *context, mm_address *head, const mm_address *v,
                          const mm_channel *channel);

ORVE_API mm_address *mm_new_address(mm_context *context);
ORVE_API void mm_free_address(mm_context *context, mm_address *node);
ORVE_API bool mm_trees_pool_only(const mm_context *context);
ORVE_API void mm_release_address_pool(mm_context *context);

ORVE_API bool mmc_flatten_addresses(mm_context *context_, mm_address *head);
ORVE_API void mmc_print_addresses(mm_context *context_, mm_address *head);
ORVE_API rp_replyval mmc_good_to_reprocess(mm_context *context);
ORVE_API void mmc_good_force_bcc(mm_context *context);
ORVE_API void mmc_generate_message_hash(mm_context *context, bool body);
ORVE_API rp_replyval mmc_wkill_log(mm_context *context, const vstring *diagnostic,
                                   log_entry_type **log_entries, vstringl **log_vstrings);

#endif
