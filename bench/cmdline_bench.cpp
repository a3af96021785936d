// Compiling the 40-verb command definition file against reading the same file with getline
// and cutting every line into words with strtok_r (the least any reader of it must do), and
// loading the compiled image of it against compiling it, in the same run. Report the ratios
// Compile/GetlineStrtok and Compile/LoadImage.
#include "cmdline/cldefs.h"
#include "support/cl_image.h"
#include "core/vstring.h"

#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

const std::string definition = std::string(ORVE_FIXTURES) + "/cmdline/forty_verbs";

rp_replyval load(const char *image_name) {
    vstring f{}, o{}, i{};
    orve::cs_sets(&f, definition.c_str());
    orve::cs_sets(&i, image_name);
    return cl_init(&f, &o, &i, 0);
}

// The image of the fixture, written once (master record, then the three tables).
const std::string &image_path() {
    static std::string path;
    if (!path.empty()) return path;
    char tmpl[] = "/tmp/orve-bench-XXXXXX";
    path = std::string(mkdtemp(tmpl)) + "/commands.img";
    if (load("") != 9) std::abort();
    const std::vector<char> bytes = orve_test::cl_image_bytes(cl_master_table);
    std::ofstream out(path, std::ios::binary);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    cl_end();
    setenv("ORVE_COMMAND_DATA", path.c_str(), 1);
    return path;
}

void BM_Compile(benchmark::State &state) {
    for (auto _ : state) {
        if (load("") != 9) state.SkipWithError("compile failed");
        benchmark::DoNotOptimize(cl_master_table);
        cl_end();
    }
}

void BM_GetlineStrtok(benchmark::State &state) {
    const std::string file = definition + ".cld";
    for (auto _ : state) {
        FILE *f = std::fopen(file.c_str(), "r");
        char *line = nullptr;
        size_t cap = 0;
        size_t words = 0;
        while (getline(&line, &cap, f) > 0) {
            char *save = nullptr;
            for (char *w = strtok_r(line, " \t\n,()=", &save); w != nullptr;
                 w = strtok_r(nullptr, " \t\n,()=", &save))
                ++words;
        }
        std::free(line);
        std::fclose(f);
        benchmark::DoNotOptimize(words);
    }
}

void BM_LoadImage(benchmark::State &state) {
    image_path();
    for (auto _ : state) {
        if (load("ORVE_COMMAND_DATA") != 9 || cl_config_read != config_mapped)
            state.SkipWithError("image not mapped");
        benchmark::DoNotOptimize(cl_master_table);
        cl_end();
    }
}

} // namespace

BENCHMARK(BM_Compile);
BENCHMARK(BM_GetlineStrtok);
BENCHMARK(BM_LoadImage);
BENCHMARK_MAIN();
