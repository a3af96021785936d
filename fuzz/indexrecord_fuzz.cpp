// Fuzzes the parser of indexed-file entries. Checks: a refused text leaves the record all
// zero; an accepted one has its lengths within their arrays, and written back with
// make_valstr (when it fits) parses to the same entry.
#include "os/indexfile.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

void require(bool ok) {
    if (!ok) std::abort();
}

bool same(const indexed_record &a, const indexed_record &b) {
    return a.filename_length == b.filename_length && a.id_length == b.id_length &&
           std::memcmp(a.filename, b.filename, static_cast<size_t>(a.filename_length)) == 0 &&
           std::memcmp(a.id, b.id, static_cast<size_t>(a.id_length)) == 0 && a.number == b.number &&
           a.total == b.total && a.subdir == b.subdir && a.creation_time == b.creation_time &&
           a.host.length == b.host.length &&
           std::memcmp(a.host.body, b.host.body, static_cast<size_t>(a.host.length)) == 0;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    const std::string text(reinterpret_cast<const char *>(data), size); // NUL-terminated copy
    indexed_record r;
    std::memset(&r, 0x77, sizeof r);
    if (make_record(&r, text.c_str()) != 0) {
        indexed_record zero;
        std::memset(&zero, 0, sizeof zero);
        require(std::memcmp(&r, &zero, sizeof r) == 0);
        return 0;
    }
    require(r.filename_length >= 0 && r.filename_length <= INDEXED_FILENAME_MAX);
    require(r.id_length >= 0 && r.id_length <= INDEXED_ID_MAX);
    require(r.host.length >= 0 && r.host.length <= INDEXED_HOST_MAX);
    if (r.host.length > vstring::capacity) return 0; // the writer takes at most 256
    char buf[INDEXED_VALSTR_SIZE];
    const int n = make_valstr(buf, sizeof buf, &r);
    if (n < 0) return 0;
    require(static_cast<size_t>(n) == std::strlen(buf));
    // Texts holding a NUL stop the parser early, so only NUL-free entries round-trip.
    if (std::memchr(r.filename, 0, static_cast<size_t>(r.filename_length)) != nullptr ||
        std::memchr(r.id, 0, static_cast<size_t>(r.id_length)) != nullptr ||
        std::memchr(r.host.body, 0, static_cast<size_t>(r.host.length)) != nullptr)
        return 0;
    indexed_record back;
    require(make_record(&back, buf) == 0);
    require(same(r, back));
    return 0;
}
