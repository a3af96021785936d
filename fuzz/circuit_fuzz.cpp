// Fuzzes the circuit-check readers on arbitrary file contents: the input is read as the path
// definitions and then as the results file, and the results are displayed to the end.
// Checks: the reader never holds more than 255 paths, each path name is legal and stored
// once, every stored text reads back at most 255 characters, and the display ends.
#include "config/master.h"
#include "core/symtab.h"
#include "log/circuit.h"

#include "scratch_file.h"

#include <orve/os_environment.h>

#include <cctype>
#include <cstddef>
#include <cstdint>
#include <cstdlib>

namespace {

void require(bool ok) {
    if (!ok) std::abort();
}

constexpr int32_t BINS[8] = {120, 300, 900, 1800, 3600, 7200, 14400, 28800};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (!fuzz_write_scratch("ORVE_TABLE:circuitcheck.cnf", data, size)) return 0;
    if (!fuzz_write_scratch("ORVE_TABLE:circuitcheck_results.dat", data, size)) return 0;
    static mm_master_record m{};
    mm_master_table = &m;
    os_free(m.monitor_paths);
    os_free(m.monitor_names);
    for (char *&p : m.string_pool) {
        os_free(p);
        p = nullptr;
    }
    m = mm_master_record{};
    m.monitor_paths_size = MO_PATHS_START;
    mm_char_set_add(m.comment_chars, '!');
    for (int i = 0; i < 8; i++) m.monitor_completed[i] = BINS[i];
    rp_bufstruct reply{};
    mo_read_config_file(&reply);
    require(m.monitor_paths_use >= 0 && m.monitor_paths_use < MO_PATHS_MAX);
    for (int32_t i = 1; i <= m.monitor_paths_use; i++) {
        const sy_vstring &name = m.monitor_names[i - 1].u.name;
        require(name.length >= 1 && name.length <= SY_NAME_MAX);
        for (int32_t k = 0; k < name.length; k++)
            require(std::isalnum(static_cast<unsigned char>(name.body[k])) || name.body[k] == '-');
        vstring text{};
        mo_get_pool_string(&text, m.monitor_paths[i - 1].destination_address);
        require(text.length <= MO_TEXT_MAX);
    }
    FILE *f = nullptr;
    os_rab rab{};
    mo_monitor_result *results = nullptr;
    if (mo_read_results_file(&f, &rab, MO_READ_DISPLAY, &results) == 9) {
        int32_t state = 0;
        bigvstring line{};
        int lines = 0;
        do {
            mo_display_results(&results, 1, &state, &line);
            require(++lines <= 1 + 9 * MO_PATHS_MAX + 1);
        } while (state != 0);
    }
    if (f != nullptr) fclose(f);
    mo_dispose_results(&results);
    return 0;
}
