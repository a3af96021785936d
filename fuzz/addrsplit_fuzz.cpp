// Fuzzes address list splitting on arbitrary text.
// Checks: the count fits the array (1 + separators); every address starts inside the text, is
// NUL-terminated inside it, has no leading or trailing blank or tab and is not empty; the
// addresses come in order and do not overlap.
#include "core/addrsplit.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace {
void require(bool ok) {
    if (!ok) std::abort();
}
} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    std::vector<char> text(data, data + size);
    text.push_back('\0');
    const size_t len = std::strlen(text.data()); // the text ends at its first NUL
    size_t seps = 0;
    for (size_t i = 0; i < len; ++i) seps += text[i] == ',' || text[i] == '\n' || text[i] == '\r';

    char **list = nullptr;
    const int32_t n = addr_parse(text.data(), &list);
    require(list != nullptr);
    require(n >= 0 && static_cast<size_t>(n) <= seps + 1);
    const char *lo = text.data(), *end = text.data() + len;
    for (int32_t i = 0; i < n; ++i) {
        const char *a = list[i];
        require(a >= lo && a < end);
        const size_t alen = std::strlen(a);
        require(a + alen <= end);
        require(alen > 0);
        require(a[0] != ' ' && a[0] != '\t' && a[alen - 1] != ' ' && a[alen - 1] != '\t');
        lo = a + alen + 1;
    }
    std::free(list);
    return 0;
}
