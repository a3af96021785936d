/* seqnum_fuzz.cpp - libFuzzer target for the removal of bracketed sequence numbers from a
 * subject (bigcompress_sequence_numbers).
 *
 * Byte 0 seeds the split of the rest into a long value (the string part and chain nodes of 0
 * to 1024 characters). Each run compares the result with a plain std::string reference of the
 * three steps (brackets, blanks, output), checks that the output fills at most 1004 characters
 * of its string and 1024 of each node, and runs the call in place. Any mismatch aborts.
 */
#include "complete/complete.h"
#include "core/lists.h"
#include "core/longvalue.h"

#include <cstdint>
#include <cstdlib>
#include <string>

namespace {

std::string reference(const std::string &in) {
    std::string pending, blanks_out;
    int space = 0; // 0 starting, 1 not seen, 2 seen
    auto schar = [&](char c) {
        if (c == ' ' || c == '\t') {
            if (space == 1) space = 2;
            return;
        }
        if (space == 2) blanks_out += ' ';
        space = 1;
        blanks_out += c;
    };
    auto pass = [&]() {
        for (char c : pending) schar(c);
        pending.clear();
    };
    for (char c : in) {
        if (!pending.empty()) {
            if (c >= '0' && c <= '9') {
                if (pending.size() < 256)
                    pending += c;
                else {
                    pass();
                    schar(c);
                }
            } else if (c == ']') {
                pending.clear();
            } else {
                pass();
                schar(c);
            }
        } else if (c == '[') {
            pending += c;
        } else {
            schar(c);
        }
    }
    pass();
    return blanks_out;
}

void build(const uint8_t *data, size_t size, uint8_t seed, bigvstring *text, bigvstringl **over) {
    size_t at = 0;
    size_t first = size < 1024 ? size : 1024;
    if (seed & 1) first = first / 2;
    orve::cs_set(text, reinterpret_cast<const char *>(data), static_cast<int32_t>(first));
    at = first;
    bigvstringl **tail = over;
    while (at < size) {
        size_t k = size - at < 1024 ? size - at : 1024;
        if (seed & 2) k = k > 7 ? k - 7 : k;
        bigvstringl *n = orve::new_clear_bigvstringl();
        orve::cs_set(&n->val, reinterpret_cast<const char *>(data + at), static_cast<int32_t>(k));
        *tail = n;
        tail = &n->link;
        at += k;
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size < 1) return 0;
    const std::string in(reinterpret_cast<const char *>(data + 1), size - 1);
    bigvstring text, out;
    bigvstringl *over = nullptr, *out_over = nullptr;
    build(data + 1, size - 1, data[0], &text, &over);
    bigcompress_sequence_numbers(&text, over, &out, &out_over, nullptr);
    if (out.length < 0 || out.length > 1004) std::abort();
    std::string got(out.body, static_cast<size_t>(out.length));
    for (bigvstringl *n = out_over; n != nullptr; n = n->link) {
        if (n->val.length < 0 || n->val.length > 1024) std::abort();
        got.append(n->val.body, static_cast<size_t>(n->val.length));
    }
    if (got != reference(in)) std::abort();
    // In place: the same result.
    bigcompress_sequence_numbers(&text, over, &text, &over, nullptr);
    std::string again(text.body, static_cast<size_t>(text.length));
    for (bigvstringl *n = over; n != nullptr; n = n->link) again.append(n->val.body, static_cast<size_t>(n->val.length));
    if (again != got) std::abort();
    dispose_bigvstringl_list(&over);
    dispose_bigvstringl_list(&out_over);
    return 0;
}
