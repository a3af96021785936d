// Start-up cost of the configuration, in the same run: the text start-up's readers (a 300-key
// main option file, a main configuration file of 300 rewrite rules and an alias file of 300
// aliases) against mapping and relocating a compiled image (the image start-up), which must be
// at least ten times faster. The option file alone is measured too.
// The outside reference: the least plain C++ reading the same files (bench/plain_reader.h,
// getline and one std::unordered_map per file), BM_plain_option_file and BM_plain_readers.
// Target: each text reader within 3 times its plain reading.
#include "plain_reader.h"
#include "config/aliasfile.h"
#include "config/configfile.h"
#include "config/master.h"
#include "config/option_keys.h"
#include "config/optionfile.h"
#include "os/filemap.h"
#include "core/vstring.h"

#include <benchmark/benchmark.h>

#include <orve/os_environment.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <unistd.h>

namespace {

// Total lines in the option file, real keys and fillers together.
constexpr int KEYS = 300;

// Writes all the input files once, points ORVE_TAILOR at them, and removes them at exit. The text
// readers, the plain readers and the image benchmark all take their input from here.
struct fixture {
    std::string dir, options, image, tailor, rules, aliases;
    fixture() {
        char tmpl[] = "/tmp/orve-bench-XXXXXX";
        dir = mkdtemp(tmpl);
        options = dir + "/option.dat";
        image = dir + "/config.dat";
        tailor = dir + "/orve_tailor";
        rules = dir + "/orve.cnf";
        aliases = dir + "/aliases";
        FILE *r = std::fopen(rules.c_str(), "w");
        // The doubled percent sign prints one, so rule 8 reads "host8.example.com
        // $U%$D@tcp-daemon-1", the daemon number being 8 modulo 7.
        for (int i = 0; i < 300; i++)
            std::fprintf(r, "host%d.example.com  $U%%$D@tcp-daemon-%d\n", i, i % 7);
        // The leading newline makes the blank line that separates the rewrite rules from the
        // channel blocks, and a further blank line separates the two blocks.
        std::fprintf(r, "\nl\nlocal.example.com\n\ntcp_local smtp mx\ntcp-daemon\n");
        std::fclose(r);
        FILE *a = std::fopen(aliases.c_str(), "w");
        for (int i = 0; i < 300; i++)
            std::fprintf(a, "list%d: member%d@example.com, other%d@example.org\n", i, i, i);
        std::fclose(a);
        FILE *f = std::fopen(options.c_str(), "w");
        int n = 0;
        for (const auto &run : MM_OPTION_RUNS)
            for (const auto &k : run) {
                // This leaves only the inner loop. The outer one goes on, but each later run stops
                // here at its first key because n no longer changes.
                if (n == KEYS) break;
                // Values that these kinds accept; the keys with their own syntax are left out.
                using K = mm_key_kind;
                if (k.kind == K::integer || k.kind == K::bounded || k.kind == K::switch_ ||
                           k.kind == K::size_clamp || k.kind == K::size_limit) {
                    std::fprintf(f, "%s=42\n", k.name);
                } else {
                    // Skips the count as well, so that n equals the number of lines really
                    // written.
                    continue;
                }
                n++;
            }
        // Tops the file up when the tables supply too few suitable keys: if they gave 120,
        // UNUSED_KEY_120 to UNUSED_KEY_299 would follow. The file has 300 lines either way.
        for (; n < KEYS; n++) std::fprintf(f, "UNUSED_KEY_%d=value %d\n", n, n);
        std::fclose(f);
        f = std::fopen(tailor.c_str(), "w");
        std::fprintf(f, "ORVE_OPTION_FILE=%s\nORVE_TABLE=%s\nORVE_CONFIG_FILE=%s\nORVE_ALIAS_FILE=%s\n",
                     options.c_str(), dir.c_str(), rules.c_str(), aliases.c_str());
        std::fclose(f);
        setenv("ORVE_TAILOR", tailor.c_str(), 1);
        // An image with a string pool of 32,000 bytes behind the record.
        std::string bytes(MM_MASTER_RECORD_SIZE + 32000, 'p');
        auto img = std::make_unique<mm_master_image>();
        // Zeroes every size, count and offset, so the single pool set below is the only content
        // the image describes.
        std::memset(img.get(), 0, sizeof *img);
        std::memcpy(img->version_string, MM_VERSION_STRING, MM_VERSION_LENGTH);
        img->string_pool_size[0] = img->string_pool_use[0] = 32000;
        // In the image this is an offset from the start of the file, not an address. The pool
        // begins right behind the record, and relocation has to add the address at which the image
        // was mapped.
        img->string_pool[0] = MM_MASTER_RECORD_SIZE;
        // Overwrites the front of the buffer only; the 32,000 bytes behind the record keep their
        // filler letter as the pool's text.
        std::memcpy(bytes.data(), img.get(), sizeof *img);
        f = std::fopen(image.c_str(), "w");
        std::fwrite(bytes.data(), 1, bytes.size(), f);
        std::fclose(f);
    }
    // rmdir succeeds only on an empty directory, so any file added to the fixture needs its own
    // unlink before it.
    ~fixture() {
        unlink(options.c_str());
        unlink(image.c_str());
        unlink(tailor.c_str());
        unlink(rules.c_str());
        unlink(aliases.c_str());
        rmdir(dir.c_str());
    }
};

fixture &data() {
    static fixture f;
    return f;
}

// Uses one record for all iterations and sets the table size defaults again before each read, so
// no pass starts from sizes left by the one before.
void BM_text_option_file(benchmark::State &state) {
    data();
    auto rec = std::make_unique<mm_master_record>();
    mm_master_table = rec.get();
    for (auto _ : state) {
        mm_set_table_size_defaults(rec.get());
        benchmark::DoNotOptimize(mm_read_options_file());
    }
    // The record is freed on return, so the global pointer must not keep referring to it.
    mm_master_table = nullptr;
}

// Frees every table and pool that the text readers allocated.
void release_tables(mm_master_record *m) {
// Expands the field list with only MM_TABLE and MM_POOLS producing code; the other kinds of field
// expand to nothing. A table or pool added to master_fields.def is therefore freed here without a
// change to this function.
#define MM_VALUE(off, size, type, name, dims)
#define MM_TABLE(off, name, elem, esize, count, reloc)                                             \
    os_free(m->name);                                                                              \
    m->name = nullptr;
// A pool field is an array of pointers, hence the loop; the reference lets it clear each slot
// after freeing it.
#define MM_POOLS(off, name)                                                                        \
    for (char *&p : m->name) os_free(p), p = nullptr;
#define MM_POINTER(off, name)
// The list passes counts as arguments, but freeing does not need them, so any value that compiles
// will do.
#define MM_CNT(f) 0
#define MM_NOCNT 0
#include "config/master_fields.def"
#undef MM_VALUE
#undef MM_TABLE
#undef MM_POOLS
#undef MM_POINTER
#undef MM_CNT
#undef MM_NOCNT
}

void BM_text_startup_readers(benchmark::State &state) {
    data();
    auto rec = std::make_unique<mm_master_record>();
    mm_master_table = rec.get();
    for (auto _ : state) {
        *rec = mm_master_record{};
        // Has to follow the reset of the record, which would wipe the defaults again.
        mm_set_table_size_defaults(rec.get());
        // The readers run in this order and stop at the first that fails, so the reply printed
        // below belongs to that one.
        bool ok = mm_read_options_file() && mm_read_config_file() && mm_read_alias_file();
        benchmark::DoNotOptimize(ok);
        if (!ok) {
            // The reply text is printed by its stored length instead of relying on a terminator.
            std::fprintf(stderr, "%.*s\n", mm_global_reply.rp_line.length, mm_global_reply.rp_line.body);
            state.SkipWithError("a reader failed");
            break;
        }
        // Must happen before the next iteration resets the record, since that would drop the only
        // pointers to these tables and leak them. The cost of freeing is part of the measured
        // time.
        release_tables(rec.get());
    }
    mm_master_table = nullptr;
}

// Maps, relocates and unmaps in every iteration, so the figure includes the system calls. The
// unmap comes last because relocation reads the mapped bytes; the record is not used afterwards.
void BM_image_map_and_relocate(benchmark::State &state) {
    vstring name{};
    orve::cs_sets(&name, data().image.c_str());
    auto rec = std::make_unique<mm_master_record>();
    for (auto _ : state) {
        os_mmap_handle_t *h = nullptr;
        void *base = nullptr;
        size_t len = 0;
        int err = 0;
        if (os_map_file(&h, 0, &name, 0, &base, &len, false, &err) != 1) {
            state.SkipWithError("cannot map the image");
            break;
        }
        benchmark::DoNotOptimize(mm_adjust_loaded_table(rec.get(), base, len));
        os_unmap_file(&h, false, false, &err);
    }
}

void BM_plain_option_file(benchmark::State &state) {
    const std::vector<std::string> files{data().options};
    for (auto _ : state) benchmark::DoNotOptimize(bench_plain::plain_read_files(files));
}

void BM_plain_readers(benchmark::State &state) {
    // The same three files that BM_text_startup_readers goes through, so the two results can be
    // divided directly. The list is built outside the timed loop.
    const std::vector<std::string> files{data().options, data().rules, data().aliases};
    for (auto _ : state) benchmark::DoNotOptimize(bench_plain::plain_read_files(files));
}

// Each text reader is registered next to its plain counterpart, which puts the rows to compare
// side by side in the report.
BENCHMARK(BM_text_option_file);
BENCHMARK(BM_plain_option_file);
BENCHMARK(BM_text_startup_readers);
BENCHMARK(BM_plain_readers);
BENCHMARK(BM_image_map_and_relocate);

} // namespace



namespace {
// Relocates an image held in ordinary memory, without files or mapping. Set against
// BM_image_map_and_relocate, it shows how much of that time goes to mapping and unmapping.
void BM_relocate_only(benchmark::State &state) {
    std::string bytes(MM_MASTER_RECORD_SIZE + 32000, 'p');
    // Unlike the fixture's image, this one leaves all sizes and offsets at zero and sets just the
    // version string, so it describes no pool even though the buffer has the same length.
    mm_master_image img{};
    std::memcpy(img.version_string, MM_VERSION_STRING, MM_VERSION_LENGTH);
    std::memcpy(bytes.data(), &img, sizeof img);
    auto rec = std::make_unique<mm_master_record>();
    for (auto _ : state) benchmark::DoNotOptimize(mm_adjust_loaded_table(rec.get(), bytes.data(), bytes.size()));
}
BENCHMARK(BM_relocate_only);
}
BENCHMARK_MAIN();
