/* startup_register.cpp - hands this area's routines to the seams of lower areas when the library
 * is loaded: the chunk store's start-up and end routines to the configuration's slots
 * (config/startup.h: the mutexes of its lookaside caches, their limits from the configuration
 * record, the flush at the end), and the message describer to the completion's filter phase
 * (complete/filters.h).
 */
#include "complete/filters.h"
#include "config/startup.h"
#include "core/lists.h"
#include "mime/chunks.h"
#include "mime/describe.h"
#include "rewrite/conversion.h"

namespace {

int32_t describe_message(const mm_describe_request *q, da_describe **first, da_describe **last) {
    vstring empty{};
    vstringl *digests = nullptr;
    const int32_t r = da_gmessage(first, last, &digests, false, q->save_flags, true, q->digest_operation, q->line_length,
                                  nullptr, &empty, &empty, &empty, &empty, &empty, &empty, &empty, &empty,
                                  q->message_handling, q->multipart_handling, q->max_mime_levels, q->max_mime_parts,
                                  q->do_security, q->vostrel, 0, 0, q->interpret_encoding, q->header_read_options,
                                  q->reader, q->read_line, q->initial_header, reinterpret_cast<void *>(mm_find_display_service),
                                  reinterpret_cast<void *>(mm_pumpvstring));
    dispose_vstringl_list(&digests);
    return r;
}

[[maybe_unused]] const bool registered = [] {
    mm_startup_routines &r = mm_startup_hooks();
    r.da_init_lookaside_caches = da_init_lookaside_caches;
    r.da_set_cache_limits = da_set_cache_limits;
    r.da_flush_lookaside_caches = da_flush_lookaside_caches;
    const mm_describe_routines describer{describe_message, da_dispose_describe_list};
    mm_set_describe_routines(&describer);
    return true;
}();

} // namespace
