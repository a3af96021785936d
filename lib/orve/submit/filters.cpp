/* filters.cpp - the per-recipient filters of a channel and of the recipient, and the
 * combination of two header-addition records.
 *
 * Functions: mmc_add_sieve_file, mmc_append_header_addition.
 *
 * mmc_add_sieve_file: the channel-level filter, then the recipient-level filter (whose owner is
 * the recipient); each URL template answers -2 (-8 returned), -1 (-9), 0 (no filter, 1) or 1
 * (the filter is attached through the filter layer's mmc_process_sieve_file). The smaller of
 * the two results is returned.
 *
 * mmc_append_header_addition: 0 when there is nothing to add; otherwise 1 with *dst holding the
 * record. A combined record (dst's header lines, then src2's, tags joined by one blank) is made
 * once per (first, second, tag) and kept on the context's list, so that recipients of the same
 * two lists keep sharing one record (equal pointers).
 */
#include "submit/recipient.h"

#include "config/pools.h"
#include "core/fatal.h"
#include "core/longvalue.h"
#include "core/vstring.h"
#include "os/trace.h"
#include "rewrite/urltemplate.h"
#include "syntax/header_store.h"
#include "syntax/headerstruct.h"

#include <cstdlib>

namespace {

int32_t one_filter(mm_context *c, mm_channel *channel, int32_t level, const vstring *xadr, vstring *mbox,
                   const vstring *owner, mm_sieve **sieve, mm_alias_arguments *args) {
    bigvstring url{};
    vstring subaddress{};
    const int32_t r = mmc_determine_url(c, channel, level, xadr, mbox, &subaddress, &url, vstring::capacity, nullptr,
                                        nullptr, nullptr);
    switch (r) {
    case -2: return -8;
    case -1: return -9;
    case 1: break;
    default: return 1;
    }
    vstring reason{};
    return mm_get_alias_source_routines().process_sieve_file(c, &url, xadr, owner, sieve, level, channel, &reason,
                                                             args);
}

} // namespace

int32_t mmc_add_sieve_file(mm_context *context, mm_channel *channel, const vstring *xadr, vstring *mbox,
                           mm_sieve **sieve, mm_alias_arguments *alias_arguments) {
    vstring owner{};
    if (channel != nullptr && channel->returnaddress > 0)
        mm_get_pool_string(&owner, channel->returnaddress);
    const int32_t first =
        one_filter(context, channel, 1, xadr, mbox, owner.length > 0 ? &owner : nullptr, sieve, alias_arguments);
    const int32_t second = one_filter(context, channel, 0, xadr, mbox, xadr, sieve, alias_arguments);
    return first < second ? first : second;
}

int32_t mmc_append_header_addition(mm_context *c, mm_header_addition_record **dst, mm_header_addition_record *src2) {
    if (src2 == nullptr)
        return 0;
    if (*dst == nullptr) {
        if (c->mm_context_debug > 3)
            debug_write_line("    Activating header additions and tags.\n");
        *dst = src2;
        return 1;
    }
    if (c->mm_context_debug > 3)
        debug_write_line("    Merging header additions and tags.\n");
    vstring tag{};
    copyvstring(&tag, &(*dst)->addtag);
    if (src2->addtag.length > 0) {
        if (tag.length > 0)
            catchar(&tag, ' ');
        catvstring(&tag, &src2->addtag);
    }
    for (mm_header_addition_record *h = c->mm_last_header_addition; h != nullptr; h = h->link) {
        if (h->comb1 == *dst && h->comb2 == src2 && h->addtag.length == tag.length &&
            (tag.length == 0 || std::memcmp(h->addtag.body, tag.body, static_cast<size_t>(tag.length)) == 0)) {
            *dst = h;
            return 1;
        }
    }
    auto *h = static_cast<mm_header_addition_record *>(std::calloc(1, sizeof(mm_header_addition_record)));
    if (h == nullptr)
        orve::raise_fatal(1, "no memory for a header addition record");
    he_init_header(h->header);
    h->comb1 = *dst;
    h->comb2 = src2;
    copyvstring(&h->addtag, &tag);
    he_copy_header(h->header, (*dst)->header, copy_over, nullptr);
    he_header second;
    he_init_header(second);
    he_copy_header(second, src2->header, copy_over, nullptr);
    he_append_header(h->header, second);
    he_dispose_header(second);
    h->link = c->mm_last_header_addition;
    c->mm_last_header_addition = h;
    *dst = h;
    return 1;
}
