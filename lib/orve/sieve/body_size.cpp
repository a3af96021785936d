/* body_size.cpp - the Sieve functions that look at the message as a whole: bodycontains (the
 * words of its arguments searched in the stored body), size (the message's octets, or a test
 * against a limit with :over or :under) and body (reserved; always fails).
 *
 * bodycontains reads the whole stored body, the lines kept in memory and those spilled to the
 * temporary file, with its own reader (the submission's read cursor is not moved). Words are
 * exact bytes (octet table), numbered from 1 in argument order, list elements in list order;
 * the result is the first word found in the earliest 32 KiB slice holding any.
 *
 * size counts octets: bytes, plus the whole blocks that the size records carried over when the
 * block size is 2 or more, so the count does not depend on the block size.
 */
#include "sieve/args.h"
#include "sieve/body_search.h"

#include "config/master.h"
#include "expr/rtvalues.h"

namespace {

using namespace orve::sieve;

struct search_guard {
    search_context *c = nullptr;
    ~search_guard() { mm_search_dispose(c); }
};

void add_word(LOC_mm_eval_function *st, search_context *c, const bigvstring &text) {
    if (mm_search_add_word(c, reinterpret_cast<const unsigned char *>(text.body), orve::cs_len(&text)) != 0)
        mm_eval_function_error(st, "Insufficient memory for bodycontains operation");
}

void bodycontains_case(LOC_mm_eval_function *st) {
    if (st->context == nullptr) mm_eval_function_error(st, "No evaluation context for bodycontains");
    mm_context *mc = st->context->mcontext;
    if (mc == nullptr) mm_eval_function_error(st, "Bodycontains operator invalid without message context");
    search_guard search;
    if (mm_search_init(&search.c, 0, nullptr, 0) != 0)
        mm_eval_function_error(st, "Insufficient memory for body contains operation");
    for (int32_t arg = 1; arg <= st->argc; ++arg) {
        value_guard v;
        if (!eval(st, arg, &v.v)) return;
        if (v.v.tvalue == sy_stringop) {
            bigvstring word;
            join_text(v.v, &word, SY_NODE_TEXT);
            add_word(st, search.c, word);
        } else if (v.v.tvalue == sy_listop) {
            for (const bigvstringl *n = v.v.u.l.lvalue; n != nullptr; n = n->link) add_word(st, search.c, n->val);
        } else {
            mm_eval_function_error(st, "Argument to bodycontains must be string or list");
        }
    }
    mm_search_start_chunk_search(search.c, 1);
    const int32_t r = mm_search_message_body(search.c, mc, 1);
    if (r < 0) mm_eval_function_error(st, "Cannot read message body for bodycontains operation");
    orve::expr::set_integer(st->fresult, r);
}

int64_t octets(const mm_size_record &s, int32_t block_size) {
    return block_size > 1 ? static_cast<int64_t>(s.blocks) * block_size + s.bytes : s.bytes;
}

void size_case(LOC_mm_eval_function *st) {
    if (st->context == nullptr) mm_eval_function_error(st, "No evaluation context for size");
    const mm_context *mc = st->context->mcontext;
    if (mc == nullptr) mm_eval_function_error(st, "No message context for size");
    const int32_t bs = mm_master_table != nullptr ? mm_master_table->block_size : 0;
    int64_t size = octets(mc->mm_message_size, bs) + octets(mc->mm_header_size, bs);
    if (size > INT32_MAX) size = INT32_MAX;
    if (st->argc == 0) {
        orve::expr::set_integer(st->fresult, static_cast<int32_t>(size));
        return;
    }
    if (st->argc == 1) mm_eval_function_error(st, "Too few arguments given to size");
    int32_t compare = 0; // 1 over, -1 under
    int32_t arg = 1;
    vstring tag{};
    while (keyword_at(st, arg, &tag)) {
        int32_t which = 0;
        if (tag_is(tag, "over")) which = 1;
        else if (tag_is(tag, "under")) which = -1;
        else mm_eval_function_error(st, "Unknown tag %v given to size", &tag);
        if (compare != 0) mm_eval_function_error(st, "Multiple comparator arguments given to size");
        compare = which;
        ++arg;
    }
    if (arg > st->argc) mm_eval_function_error(st, "Too few arguments given to size");
    if (compare == 0) mm_eval_function_error(st, "No comparator argument given to size");
    if (st->argc - arg > 0) mm_eval_function_error(st, "Too many arguments given to size");
    value_guard limit;
    if (!eval(st, arg, &limit.v)) return;
    if (limit.v.tvalue != sy_numbop) mm_eval_function_error(st, "Argument to size must be an integer");
    const int64_t n = limit.v.u.nvalue;
    orve::expr::set_integer(st->fresult, (compare > 0 ? size > n : size < n) ? 1 : 0);
}

void body_case(LOC_mm_eval_function *st) { mm_eval_function_error(st, "Body operator not supported"); }

const bool installed = [] {
    mm_set_sieve_case(case_code("bodycontains"), bodycontains_case);
    mm_set_sieve_case(case_code("size"), size_case);
    mm_set_sieve_case(case_code("body"), body_case);
    return true;
}();

} // namespace
