/* switch_fuzz.cpp - switch files of any shape: every entry stored must be a known source with
 * action bits only in bits 28 to 31, and every list must keep its end marks in place.
 */
#include "net/getsvc.h"

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    std::vector<char> text(data, data + size);
    FILE *f = fmemopen(text.empty() ? nullptr : text.data(), text.size(), "r");
    svcinfo s;
    svc_parse(f, &s);
    if (f != nullptr) fclose(f);
    for (const auto &db : s.svcpath) {
        bool ended = false;
        for (int32_t e : db) {
            if (e == SVC_END) {
                ended = true;
                continue;
            }
            const int32_t code = e & SVC_CODE_MASK;
            if (ended || (code != SVC_FILES && code != SVC_NIS && code != SVC_DNS && code != SVC_NISPLUS &&
                          code != SVC_COMPAT) ||
                (e & 0x0fffff00) != 0)
                __builtin_trap();
        }
    }
    return 0;
}
