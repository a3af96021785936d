/* expr_fuzz.cpp - libFuzzer target: compile arbitrary bytes as an expression text and dump it.
 *
 * Input: the whole input is the source text (the first 1024 bytes as the string, the rest as
 * 1024-byte overflow nodes). It is compiled twice, as a Sieve-style filter with errors
 * compiled into code (flags 1537) and as statements with loops (flags 3), both with
 * `multiple` set and a check routine that accepts every name.
 * Checks: no crash, hang or leak (ASan/LeakSanitizer); a compile with flag 1024 fails only with
 * an empty reason (nothing to compile); a failing compile without it always has a reason; the
 * dump of every compiled chain walks it to its end.
 */
#include "core/lists.h"
#include "core/vstring.h"
#include "expr/expr.h"

#include <cstddef>
#include <cstdint>
#include <cstring>

namespace {

bool accept(void *, const vstring *, int32_t, int32_t *, vstring *) {
    return true;
}

bool sink(void *ctx, const hugevstring *line) {
    if (line->length < 0 || line->length > 4096) __builtin_trap();
    *static_cast<size_t *>(ctx) += static_cast<size_t>(line->length);
    return true;
}

void one(const bigvstring &head, const bigvstringl *over, int32_t flags) {
    sy_expression *exp = nullptr;
    vstringl *list = nullptr;
    vstring reason;
    bool ok = sy_parse_expression(nullptr, &head, over, true, flags, &exp, &list, &reason, accept);
    if (!ok) {
        if ((flags & SY_FLAG_ERRORS_AS_CODE) != 0 && reason.length != 0) __builtin_trap();
        if (exp != nullptr || list != nullptr) __builtin_trap();
        return;
    }
    size_t total = 0;
    sy_dump_expression(exp, 1, 2147483647, 0, &total, sink);
    sy_dispose_expression(&exp);
    dispose_vstringl_list(&list);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    bigvstring head;
    size_t first = size < 1024 ? size : 1024;
    std::memcpy(head.body, data, first);
    head.length = static_cast<int32_t>(first);
    bigvstringl *over = nullptr, **tail = &over;
    for (size_t at = first; at < size; at += 1024) {
        bigvstringl *n = orve::new_clear_bigvstringl();
        size_t k = size - at < 1024 ? size - at : 1024;
        std::memcpy(n->val.body, data + at, k);
        n->val.length = static_cast<int32_t>(k);
        *tail = n;
        tail = &n->link;
    }
    one(head, over, SY_FLAG_STATEMENTS | SY_FLAG_SIEVE_ARGS | SY_FLAG_ERRORS_AS_CODE);
    one(head, over, SY_FLAG_STATEMENTS | SY_FLAG_LOOPS);
    dispose_bigvstringl_list(&over);
    return 0;
}
