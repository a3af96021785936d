// Fuzzes the password-record reader and writer: a stored record of any bytes is walked without
// reading past it; an extracted value fits its string; a record rebuilt from an entry that was
// read back yields the same value again; the digest layer's feeders accept any text.
#include "auth/digest.h"
#include "auth/passwords.h"
#include "core/vstring.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

namespace {

void require(bool ok) {
    if (!ok) std::abort();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size < 1) return 0;
    const int32_t code = data[0] % 4;
    vstring name, record, value;
    orve::cs_sets(&name, "fuzz.default.clear");
    orve::cs_set(&record, reinterpret_cast<const char *>(data + 1), static_cast<int32_t>(size - 1));
    if (md_extract_password_data(&name, &record, code, &value)) {
        require(value.length >= 0 && value.length <= vstring::capacity);
        vstring rebuilt, again;
        rebuilt.length = 0;
        if (md_insert_password_data(&name, &rebuilt, code, &value)) {
            require(md_extract_password_data(&name, &rebuilt, code, &again));
            require(again.length == value.length &&
                    std::memcmp(again.body, value.body, static_cast<size_t>(value.length)) == 0);
        }
    }
    for (int32_t alg = md2; alg <= mdnone; ++alg) {
        md_type md;
        md_init(&md, alg);
        md_buffer(&md, data, static_cast<int32_t>(size), (data[0] & 1) != 0);
        vstring line;
        md_encode(&md, MD_ENCODING_BASE64, true, &line);
        require(line.length >= 0 && line.length <= 28);
    }
    return 0;
}
