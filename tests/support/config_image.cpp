#include "support/config_image.h"

#include <gtest/gtest.h>

#include "config/startup.h"
#include "expr/stored.h"

#include <vector>

#include <cstring>
#include <fcntl.h>
#include <unistd.h>

namespace orve_test {

namespace {

uint32_t append(std::string &out, const void *p, uint64_t bytes) {
    if (p == nullptr || bytes == 0) return 0;
    while (out.size() % 8) out.push_back('\0');
    const uint32_t at = static_cast<uint32_t>(out.size());
    out.append(static_cast<const char *>(p), bytes);
    return at;
}

} // namespace

std::string build_config_image(const mm_master_record &rec, const char *version) {
    mm_master_image img;
    std::memset(&img, 0, sizeof img);
    std::string out(sizeof img, '\0');
#define MM_CNT(f) static_cast<int64_t>(rec.f)
#define MM_NOCNT static_cast<int64_t>(0)
#define MM_VALUE(off, size, type, name, dims) std::memcpy(&img.name, &rec.name, sizeof img.name);
#define MM_TABLE(off, name, elem, esize, count, reloc)                                             \
    img.name = ((reloc) && (esize) > 0 && (count) > 0)                                             \
                   ? append(out, rec.name, static_cast<uint64_t>(esize) * (count))                 \
                   : 0;
#define MM_POOLS(off, name)                                                                        \
    for (int p = 0; p < 8; p++)                                                                    \
        img.name[p] = p < 4 && rec.string_pool_use[p] > 0                                          \
                          ? append(out, rec.name[p], rec.string_pool_use[p])                      \
                          : 0;
#define MM_POINTER(off, name) img.name = 0;
#include "config/master_fields.def"
#undef MM_VALUE
#undef MM_TABLE
#undef MM_POOLS
#undef MM_POINTER
#undef MM_CNT
#undef MM_NOCNT
    // The circuit-check paths: a record of the log area, of the size it registered.
    img.monitor_paths =
        rec.monitor_paths_use > 0
            ? append(out, rec.monitor_paths,
                     static_cast<uint64_t>(mm_startup_hooks().monitor_path_bytes) *
                         static_cast<uint64_t>(rec.monitor_paths_use))
            : 0;
    // The system filter in its stored form: the chunks, then the literal nodes in their
    // 512-byte slots. Only code compiled in the relative form can be stored.
    img.sieve_exp = img.sieve_str = 0;
    if (rec.sieve_exp != nullptr) {
        const int32_t n = sy_stored_chunks(rec.sieve_exp);
        std::vector<sy_stored_chunk> chunks(static_cast<size_t>(n));
        if (sy_store_expression(rec.sieve_exp, chunks.data(), n)) {
            img.sieve_exp = append(out, chunks.data(), chunks.size() * sizeof(sy_stored_chunk));
            std::vector<char> slots(static_cast<size_t>(sy_literal_count(rec.sieve_str)) *
                                    SY_RELATIVE_STEP);
            if (!slots.empty() && sy_layout_literals(rec.sieve_str, slots.data(), slots.size())) {
                while (out.size() % SY_RELATIVE_STEP) out.push_back('\0');
                img.sieve_str = append(out, slots.data(), slots.size());
            }
        }
    }
    std::memcpy(img.version_string, version, std::min<size_t>(std::strlen(version), 10));
    out.replace(0, sizeof img, reinterpret_cast<const char *>(&img), sizeof img);
    return out;
}

void write_config_image(const std::string &path, const mm_master_record &rec,
                        const char *version) {
    const std::string bytes = build_config_image(rec, version);
    const std::string tmp = path + ".new";
    int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::write(fd, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
    ASSERT_EQ(::close(fd), 0);
    ASSERT_EQ(::rename(tmp.c_str(), path.c_str()), 0);
}

} // namespace orve_test
