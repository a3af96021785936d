/* startup_register.cpp - hands the filter layer's routines to the seams of the lower areas when
 * the library is loaded (mm_sieve_register, see sieve.h):
 *   start-up      the system filter reader (config/startup.h);
 *   templates     the check and evaluation pair of expressions (rewrite/lookups.h);
 *   caches        the release of a compiled filter leaving mm_expression_hash;
 *   envelope      the source-channel filter and its release (submit/envelope.h);
 *   verdicts      the spam-filter verdict filters (complete/complete.h);
 *   submission    the release of result records and of the compile handle (submit/recipient.h);
 *   aliases       the "filter" keyword's attachment and the directory filters' compile
 *                 (alias/alias.h);
 *   recipients    the access and channel filters of a recipient (submit/recipient.h);
 *   MIME parts    the header stores of the message's parts for `mime` and `exists :inner`,
 *                 from the completion's description of the message (complete/filters.h).
 */
#include "sieve/sieve.h"

#include "alias/alias.h"
#include "complete/complete.h"
#include "complete/filters.h"
#include "config/startup.h"
#include "core/vstring.h"
#include "mime/describe.h"
#include "rewrite/caches.h"
#include "rewrite/lookups.h"
#include "sieve/match.h"
#include "submit/envelope.h"
#include "submit/recipient.h"

#include <cstdlib>

namespace {

int32_t read_system_filter(mm_context *context, const shortvstring *sieve_filename, sy_expression **sieve_exp,
                           vstringl **sieve_str, rp_bufstruct *valstr, vstring *reason, int32_t system,
                           int32_t debug, int32_t *sieve_required) {
    bigvstring url{};
    orve::cs_set(&url, sieve_filename->body, orve::cs_len(sieve_filename));
    return mmc_read_sieve_file(context, &url, sieve_exp, sieve_str, valstr, reason, system, debug, sieve_required);
}

void release_compiled(void *payload) { mm_release_expression_cache(static_cast<mm_expression_cache *>(payload)); }

int32_t envelope_filter(mm_context *context, const vstring *url, const vstring *address, const vstring *owner,
                        mm_sieve **sieve_next, int32_t channel_level, mm_channel *channel, vstring *reason) {
    bigvstring big{};
    orve::cs_set(&big, url->body, orve::cs_len(url));
    return mmc_process_sieve_file(context, &big, address, owner, sieve_next, channel_level, channel, reason,
                                  nullptr);
}

// The "filter" keyword of an alias value attaches its filter to the alias's chain.
int32_t alias_filter(mm_context *context, const vstring *url, const vstring *address, const vstring *owner,
                     mm_sieve **sieve_next, bool channel_level, mm_channel *channel, vstring *reason,
                     mm_alias_arguments *alias_arguments) {
    bigvstring big{};
    orve::cs_set(&big, url->body, orve::cs_len(url));
    return mmc_process_sieve_file(context, &big, address, owner, sieve_next, channel_level ? 1 : 0, channel,
                                  reason, alias_arguments);
}

void verdict_filter(mm_context *context, const vstring *url, mm_address *address, int32_t level) {
    if (address == nullptr) return;
    bigvstring big{};
    orve::cs_set(&big, url->body, orve::cs_len(url));
    vstring reason{};
    mmc_process_sieve_file(context, &big, nullptr, nullptr, &address->sieve, level, nullptr, &reason, nullptr);
}

// The submission's end of a message frees its result records; the end of the context also its
// compile handle (whose result record, when one is set, belongs to the records freed here).
void release_filters(mm_context *c, bool end) {
    for (mm_expression_eval *&head : c->mm_last_expression) {
        while (head != nullptr) {
            mm_expression_eval *e = head;
            head = e->link;
            mm_dispose_expression_eval(e);
        }
    }
    if (end && c->mm_int_eval_context != nullptr) {
        sy_dispose_eval_context(&c->mm_int_eval_context->scontext);
        std::free(c->mm_int_eval_context);
        c->mm_int_eval_context = nullptr;
    }
}

// The header store of the message's part `index` after the first description (the message
// itself); the description is made (or kept) when the walk starts at index 0.
he_line_buffer **part_headers(mm_context *context, int32_t index) {
    if (index == 0) mmc_describe_it(context);
    const da_describe *d = context->mm_describe_first;
    if (d != nullptr) d = d->next;
    for (int32_t k = 0; d != nullptr && k < index; ++k) d = d->next;
    return d != nullptr ? d->headers : nullptr;
}

} // namespace

void mm_sieve_register() {
    mm_startup_hooks().mmc_read_sieve_file = read_system_filter;
    mm_set_filter_functions(mm_check_function, mm_eval_function);
    mm_set_expression_free_routine(release_compiled);
    mm_envelope_routines e{};
    e.process_sieve_file = envelope_filter;
    e.dispose_expression = mm_dispose_expression_eval;
    mm_set_envelope_routines(&e);
    mm_verdict_routines v{};
    v.process_sieve_file = verdict_filter;
    mm_set_verdict_routines(&v);
    mm_set_filter_release_routine(release_filters);
    mm_set_alias_filter_routine(alias_filter);
    mm_alias_sieve_routines a{};
    a.compile = mmc_compile_sieve_chain;
    a.new_eval = mm_new_expression_eval;
    mm_set_alias_sieve_routines(&a);
    mm_alias_source_routines sources = mm_get_alias_source_routines();
    sources.process_sieve_file = mmc_process_sieve_file;
    mm_set_alias_source_routines(&sources);
    mm_sieve_set_part_headers(part_headers);
}

namespace {
[[maybe_unused]] const bool registered = [] {
    mm_sieve_register();
    return true;
}();
} // namespace
