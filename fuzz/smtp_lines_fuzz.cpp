// The SMTP line readers on arbitrary bytes and packet cuts, against the plain byte-at-a-time
// reference reader: the same lines, statuses and flags.
#include "smtp_line_reference.h"

#include <cstdio>
#include <cstdlib>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    const std::string why = smtp_reference::compare(data, size);
    if (!why.empty()) {
        std::fprintf(stderr, "readers differ: %s\n", why.c_str());
        std::abort();
    }
    return 0;
}
