/* context.cpp - the process-wide default submission context and the local channel records,
 * and the texts of a filter's result record.
 *
 * All three records start nil: the submission layer creates the default context, start-up sets
 * the local channel from local_channel_index.
 *
 * Result texts (mm_result_texts): a record's texts are made on the first change
 * (mm_result_texts_to_set, or mm_set_result_text with a text that is not empty) and freed with
 * the record (mm_drop_result_texts); until then mm_result_texts_of reads empty ones. An
 * exhausted allocator takes the fatal path.
 */
#include "config/context.h"

#include "core/fatal.h"
#include "core/vstring.h"

#include <cstdlib>

mm_context *mm_context_default = nullptr;
mm_channel *mm_local_channel = nullptr;
mm_channel *mm_extra_local_channel = nullptr;

namespace {

const mm_result_texts no_texts{};

} // namespace

const mm_result_texts &mm_result_texts_of(const mm_expression_eval *e) {
    return e != nullptr && e->texts != nullptr ? *e->texts : no_texts;
}

mm_result_texts &mm_result_texts_to_set(mm_expression_eval *e) {
    if (e->texts == nullptr) e->texts = static_cast<mm_result_texts *>(orve::xcalloc(1, sizeof(mm_result_texts)));
    return *e->texts;
}

void mm_set_result_text(mm_expression_eval *e, vstring mm_result_texts::*text, const vstring *from) {
    // An empty text over no texts reads the same as before (copyvstring copies a null or
    // negative text as an empty one).
    if (e->texts == nullptr && (from == nullptr || orve::cs_len(from) == 0)) return;
    copyvstring(&(mm_result_texts_to_set(e).*text), from);
}

void mm_copy_result_texts(mm_expression_eval *to, const mm_expression_eval *from) {
    to->texts = nullptr;
    if (from->texts != nullptr) mm_result_texts_to_set(to) = *from->texts;
}

void mm_drop_result_texts(mm_expression_eval *e) {
    std::free(e->texts);
    e->texts = nullptr;
}
