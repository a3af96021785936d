// Compiling the 40-verb command definition file against reading the same file with getline
// and cutting every line into words with strtok_r (the least any reader of it must do), and
// loading the compiled image of it against compiling it, in the same run. Report the ratios
// Compile/GetlineStrtok and Compile/LoadImage.
// Parsing the example utility's line "oqtorve digest -algorithm=sha1 -nonames a.txt,b.txt" and
// asking its three labels, against a getopt_long_only loop over the same arguments that
// stores the same values. Report ParseDigest/GetoptDigest.
// References: BM_GetlineStrtok and BM_LoadImage for BM_Compile, BM_GetoptDigest (a
// getopt_long_only loop) for BM_ParseDigest. Target: BM_ParseDigest at most 3x BM_GetoptDigest
// in the same run.
#include "cmdline/cldefs.h"
#include "cmdline/clparse.h"
#include "support/cl_image.h"
#include "core/vstring.h"

#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <getopt.h>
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

void BM_ParseDigest(benchmark::State &state) {
    vstring f{}, o{}, i{};
    orve::cs_sets(&f, (std::string(ORVE_FIXTURES) + "/../../examples/config/qova.cld").c_str());
    if (cl_init(&f, &o, &i, 0) != 9) {
        state.SkipWithError("definitions not loaded");
        return;
    }
    const std::string text = "oqtorve digest -algorithm=sha1 -nonames a.txt,b.txt";
    hugevstring line{};
    orve::cs_set(&line, text.data(), static_cast<int32_t>(text.size()));
    vstring alg{}, file{};
    for (auto _ : state) {
        if (cl_parse(&line, 2) != 9) state.SkipWithError("parse failed");
        cl_get_value("ALGORITHM", &alg);
        benchmark::DoNotOptimize(cl_present("NAMES"));
        std::string files;
        while ((cl_get_value("FILE", &file) & 0xff) < 128) files.append(file.body, static_cast<size_t>(file.length));
        benchmark::DoNotOptimize(files);
    }
    cl_end();
}

void BM_GetoptDigest(benchmark::State &state) {
    static const option options[] = {{"algorithm", required_argument, nullptr, 'a'},
                                     {"names", no_argument, nullptr, 'n'},
                                     {"nonames", no_argument, nullptr, 'N'},
                                     {nullptr, 0, nullptr, 0}};
    for (auto _ : state) {
        char a0[] = "oqtorve", a1[] = "digest", a2[] = "-algorithm=sha1", a3[] = "-nonames",
             a4[] = "a.txt,b.txt";
        char *argv[] = {a0, a1, a2, a3, a4, nullptr};
        optind = 0;
        std::string algorithm = "md5";
        bool names = true;
        int c;
        while ((c = getopt_long_only(5, argv, "", options, nullptr)) != -1) {
            if (c == 'a') algorithm = optarg;
            if (c == 'n') names = true;
            if (c == 'N') names = false;
        }
        std::string command, files;
        if (optind < 5) command = argv[optind++];
        std::vector<std::string> list;
        if (optind < 5) {
            std::string all = argv[optind];
            size_t start = 0, comma;
            while ((comma = all.find(',', start)) != std::string::npos) {
                list.push_back(all.substr(start, comma - start));
                start = comma + 1;
            }
            list.push_back(all.substr(start));
        }
        for (const std::string &l : list) files += l;
        benchmark::DoNotOptimize(algorithm);
        benchmark::DoNotOptimize(names);
        benchmark::DoNotOptimize(files);
    }
}

} // namespace

BENCHMARK(BM_ParseDigest);
BENCHMARK(BM_GetoptDigest);
BENCHMARK(BM_Compile);
BENCHMARK(BM_GetlineStrtok);
BENCHMARK(BM_LoadImage);
BENCHMARK_MAIN();
