/* mapfile_fuzz.cpp - libFuzzer target: the mapping file reader and the application of what it
 * read.
 *
 * Input: the text of a mapping file (written to a private temporary file named through the
 * ORVE_MAPPING_FILE variable). Checks: the reader ends, never overruns (ASan), fails only with
 * reply 170 or 201; after a successful read every mapping applies to a few inputs with an
 * output of at most 256 characters.
 */
#include "config/master.h"
#include "config/pools.h"
#include "rewrite/mapping.h"
#include "core/vstring.h"

#include <orve/os_environment.h>

#include "scratch_file.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <unistd.h>

namespace {


void release(mm_master_record &m) {
    for (void *p : {static_cast<void *>(m.map_names), static_cast<void *>(m.map_string_pool),
                    static_cast<void *>(m.map_wild_pool), static_cast<void *>(m.map_count),
                    static_cast<void *>(m.known_mapping), static_cast<void *>(m.known_mapping_map),
                    static_cast<void *>(m.wild_pool)})
        os_free(p);
    for (char *p : m.string_pool) os_free(p);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (!fuzz_write_scratch("ORVE_MAPPING_FILE", data, size)) return 0;
    auto rec = std::make_unique<mm_master_record>();
    rec->map_names_size = 4;
    rec->wild_pool_size = 16;
    mm_char_set_add(rec->comment_chars, ';');
    mm_char_set_add(rec->comment_chars, '!');
    mm_master_table = rec.get();
    mm_global_reply = {};
    if (mm_read_mapping_file()) {
        for (int32_t index = 1; index < rec->map_names_size && index <= 8; index++) {
            for (const char *input : {"", "a", "User@Example.COM", "$Y$|x;y|"}) {
                bigvstring in{};
                orve::cs_sets(&in, input);
                vstring out{};
                mm_char_set flags{};
                mmc_apply_mapping(nullptr, &in, -index, &out, &flags);
                if (out.length < 0 || out.length > 256) std::abort();
            }
        }
    } else if (mm_global_reply.rp_val != 170 && mm_global_reply.rp_val != 201) {
        std::abort();
    }
    release(*rec);
    mm_master_table = nullptr;
    return 0;
}
