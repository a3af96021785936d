/* wild_fuzz.cpp - libFuzzer target: compile a wildcard pattern and match it.
 *
 * Input: byte 0 flags (bit 0 fold, bit 1 save texts, bits 2-4 the options "?", shortest "*" and
 * literal "%", bits 5-6 the quote character "$", "\", "/" or none, bit 7 the big target), byte 1
 * the start offset and byte 2 the pattern length; then the pattern, then the target (at most
 * 1024 bytes).
 * Checks: compiling never uses more elements than pattern characters and fails only when the
 * array is full; match_wild / bigmatch_wild and pattern_match_wild never overrun (ASan) and
 * always end (run with -timeout=); the packed calls give the same answer with and without
 * saving texts (plain patterns take a path of their own without); on inputs small enough for plain backtracking the result and
 * the saved texts equal those of the reference matcher in tests/core/wild_reference.h.
 */
#include "core/lists.h"
#include "core/vstring.h"
#include "core/wild.h"

#include "../tests/core/wild_reference.h"

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

namespace {

std::vector<std::string> texts(vstringl **list) {
    std::vector<std::string> out;
    for (vstringl *n = *list; n; n = n->link) {
        if (n->val.length < 0 || n->val.length > 256) __builtin_trap();
        out.emplace_back(n->val.body, static_cast<size_t>(n->val.length));
    }
    dispose_vstringl_list(list);
    return out;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size < 3) return 0;
    const uint8_t flags = data[0], offset = data[1];
    size_t plen = data[2];
    data += 3;
    size -= 3;
    if (plen > size) plen = size;
    std::string pattern(reinterpret_cast<const char *>(data), plen);
    std::string target(reinterpret_cast<const char *>(data + plen), size - plen);
    if (target.size() > 1024) target.resize(1024);

    const bool fold = flags & 1, save = flags & 2, big = flags & 128;
    static const int32_t quotes[4] = {'$', '\\', '/', -1};
    int32_t quote = quotes[(flags >> 5) & 3];
    if (quote >= 0) quote |= static_cast<int32_t>((flags >> 2) & 7) << 8;

    // Compile after a first pattern in the same array, as the mapping loader does.
    match_wild_element el[2 * wild_pattern_max];
    int32_t pos = 0;
    if (!build_wild_pattern("x*", 2, el, &pos, 2 * wild_pattern_max, false, '$')) __builtin_trap();
    const int32_t start = pos;
    bool built = build_wild_pattern(pattern.data(), static_cast<int32_t>(pattern.size()), el, &pos,
                                    2 * wild_pattern_max, fold, quote);
    if (!built || pos - start > static_cast<int32_t>(pattern.size())) __builtin_trap();

    // The packed entry points (which compile again into their own buffer).
    vstring vpat;
    initstring(&vpat, pattern.data(), static_cast<int32_t>(pattern.size()));
    int32_t packed_quote = quote < 0 ? -(offset << 18) - 1 : (offset << 18) | (quote & 0x1FF);
    // Without saving, plain patterns take a path of their own: the answer must be the one of
    // the call that saves.
    vstringl *list = nullptr;
    bool saving, plain;
    if (big || target.size() > 256) {
        bigvstring t;
        biginitstring(&t, target.data(), static_cast<int32_t>(target.size()));
        int32_t q = quote < 0 ? -(offset << 20) - 1 : (offset << 20) | (quote & 0x1FF);
        saving = bigmatch_wild(&vpat, &t, fold, true, q, &list);
        texts(&list);
        plain = bigmatch_wild(&vpat, &t, fold, save, q, &list);
    } else {
        vstring t;
        initstring(&t, target.data(), static_cast<int32_t>(target.size()));
        saving = match_wild(&vpat, &t, fold, true, packed_quote, &list);
        texts(&list);
        plain = match_wild(&vpat, &t, fold, save, packed_quote, &list);
    }
    texts(&list);
    if (saving != plain) __builtin_trap();

    // The elements directly, against the reference on small inputs.
    std::string cmp = target;
    if (fold)
        for (char &c : cmp) c = static_cast<char>(lower_case(static_cast<unsigned char>(c)));
    int32_t off = offset % 4;
    if (off > static_cast<int32_t>(target.size())) off = 0;
    int32_t len = static_cast<int32_t>(target.size()) - off;
    bool got =
        pattern_match_wild(el, start + 1, pos, cmp.data(), len, target.data(), off, true, &list);
    std::vector<std::string> saved = texts(&list);
    if (len <= 10 && pos - start <= 8 && !wild_reference::uses_ip6(el, start + 1, pos)) {
        auto ref = wild_reference::reference_match(el, start + 1, pos, cmp.data(), len,
                                                   target.data(), off);
        if (ref.matched != got || ref.saved != saved) __builtin_trap();
    }
    return 0;
}
