/* sieve_fuzz.cpp - libFuzzer target: arbitrary bytes compiled as a filter by the quick parse and
 * run by the filter evaluator on a message of the fuzzer's own.
 *
 * Input: the whole input is the filter text (1024-byte nodes). mm_parse_quick compiles it with
 * the filter check (flags 513, one unit) on a handle whose submission is a zeroed context with
 * an empty header store and no body; mm_eval_quick runs it with the filter callback. The case
 * routines that the build has registered run; the others fail cleanly. Checks: no crash, hang
 * or leak; every value, the code, the handle and what the filter left on the message are
 * released after each input.
 */
#include "config/context.h"
#include "config/master.h"
#include "core/lists.h"
#include "core/vstring.h"
#include "sieve/sieve.h"
#include "submit/recipient.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    // The capabilities that depend on the configuration are on.
    static mm_master_record record{};
    record.max_variables = 128;
    record.enable_regex = 1;
    mm_master_table = &record;
    bigvstringl *text = nullptr, **tail = &text;
    size_t at = 0;
    do {
        bigvstringl *n = orve::new_clear_bigvstringl();
        const size_t k = size - at < 1024 ? size - at : 1024;
        if (k) std::memcpy(n->val.body, data + at, k);
        n->val.length = static_cast<int32_t>(k);
        *tail = n;
        tail = &n->link;
        at += k;
    } while (at < size);
    auto *message = static_cast<mm_context *>(std::calloc(1, sizeof(mm_context)));
    mm_eval_context *handle = mm_init_eval_context(MM_QUICK_VARIABLES, MM_QUICK_UNDEFINED_MODE, nullptr, message);
    sy_expression *exp = nullptr;
    vstringl *list = nullptr;
    vstring reason{};
    if (mm_parse_quick(&handle, text, &exp, &list, &reason)) {
        mm_wipe_eval_context(handle);
        sy_value result{};
        result.tvalue = sy_numbop;
        mm_eval_quick(handle, exp, &result, &reason);
        sy_dispose_value(&result);
    }
    sy_dispose_expression(&exp);
    dispose_vstringl_list(&list);
    mm_dispose_eval_context(&handle);
    // What the filter left on the message (header additions) goes as at the end of a message.
    mm_dispose_recipient_pools(message);
    std::free(message);
    dispose_bigvstringl_list(&text);
    return 0;
}
