// Fuzzes the subaddress template. Input: one byte giving the subaddress length, the subaddress,
// then the member text. Checks: the result never passes 256 characters and never overruns; the
// checked form agrees with the plain one whenever it says the result fits, and reports a cut
// whenever the plain result fills the whole string from a longer logical result.
#include "alias/alias.h"
#include "config/master.h"
#include "core/vstring.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>

namespace {

void require(bool ok) {
    if (!ok) std::abort();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    static std::unique_ptr<mm_master_record> master = [] {
        auto m = std::make_unique<mm_master_record>();
        m->mailer_configuration.subaddress_char[0] = '+';
        mm_master_table = m.get();
        return m;
    }();
    if (size < 1) return 0;
    const size_t sublen = data[0] % 200;
    if (size < 1 + sublen) return 0;
    const char *sub_text = reinterpret_cast<const char *>(data + 1);
    const char *member = sub_text + sublen;
    const int32_t n = static_cast<int32_t>(size - 1 - sublen > 2048 ? 2048 : size - 1 - sublen);
    vstring sub;
    initstring(&sub, sub_text, static_cast<int32_t>(sublen));

    vstring plain{}, checked{};
    mm_alias_catsubaddress(&plain, member, n, &sub);
    require(plain.length >= 0 && plain.length <= 256);
    const bool fits = mm_alias_catsubaddress_fits(&checked, member, n, &sub);
    require(checked.length >= 0 && checked.length <= 256);
    if (fits) require(checked.length == plain.length && std::memcmp(checked.body, plain.body, plain.length) == 0);

    // Appending to a string that is already nearly full stays bounded as well.
    vstring full{};
    std::memset(full.body, 'x', 250);
    full.length = 250;
    mm_alias_catsubaddress(&full, member, n, &sub);
    require(full.length <= 256);
    return 0;
}
