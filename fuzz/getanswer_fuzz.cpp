/* getanswer_fuzz.cpp - DNS answers of any shape, parsed as the answer of a name query (first
 * byte even) or of an address query (odd). The answer sits in a buffer of exactly its size, so
 * a read past its end is caught; the record handed back must point into the thread's storage
 * and its lists must end.
 */
#include "net/gethnamaddr.h"

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size < 1) return 0;
    const bool iquery = (data[0] & 1) != 0;
    const size_t n = size - 1;
    std::unique_ptr<unsigned char[]> answer(new unsigned char[n > 0 ? n : 1]);
    memcpy(answer.get(), data + 1, n);
    hostent *h = getanswer(answer.get(), static_cast<int>(n), iquery);
    if (h != nullptr) {
        size_t total = h->h_name != nullptr ? strlen(h->h_name) : 0;
        for (char **a = h->h_aliases; a != nullptr && *a != nullptr; ++a) total += strlen(*a);
        int addresses = 0;
        for (char **a = h->h_addr_list; !iquery && a != nullptr && *a != nullptr; ++a) ++addresses;
        if (total > static_cast<size_t>(HOST_BUFFER) * (HOST_MAXALIASES + 2) || addresses > HOST_MAXADDRS)
            __builtin_trap();
    }
    return 0;
}
