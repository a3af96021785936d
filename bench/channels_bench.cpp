// Loading 2,000 channel blocks with 20,000 host lines (a defaults line, keywords on every
// channel line, second words on half the host lines) into the channel and host tables,
// against std::getline plus std::unordered_map inserts of the same host/channel pairs, in the
// same run. The reader also tokenizes each channel line, copies the 7,444-byte channel record
// at each block, classifies the channel, grows the tables and adds the built-in channels.
// Reference: BM_getline_unordered_map (std::getline and std::unordered_map inserts of the same
// host/channel pairs). Target: BM_read_channels at most 3x the reference in the same run.
#include "config/configfile.h"
#include "config/master.h"

#include <orve/os_environment.h>

#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <string>
#include <unistd.h>
#include <unordered_map>

// The channel section reader; named here so that the static archive links it in.
ORVE_API bool mm_read_channel_section(mm_config_state *state);

namespace {

constexpr int CHANNELS = 2000;
constexpr int HOSTS_PER_CHANNEL = 10;

struct fixture {
    std::string dir, tailor, file;
    fixture() {
        char tmpl[] = "/tmp/orve-bench-XXXXXX";
        dir = mkdtemp(tmpl);
        tailor = dir + "/orve_tailor";
        file = dir + "/main.cnf";
        std::ofstream out(file);
        out << "\ndefaults notices 1 3 5 logging\n\nl localbehavior\nlocal.example\n";
        for (int c = 0; c < CHANNELS; c++) {
            out << "\ntcp_c" << c << " smtp mx maxjobs " << (c % 50 + 1)
                << " daemon relay" << c << ".example description \"Relay " << c << "\"\n";
            out << "relay" << c << ".example\n";
            for (int h = 1; h < HOSTS_PER_CHANNEL; h++) {
                out << "h" << h << ".c" << c << ".example";
                if (h % 2) out << " alias" << h << ".example";
                out << "\n";
            }
        }
        std::ofstream t(tailor);
        t << "ORVE_CONFIG_FILE=" << file << "\n";
        setenv("ORVE_TAILOR", tailor.c_str(), 1);
    }
    ~fixture() {
        unlink(file.c_str());
        unlink(tailor.c_str());
        rmdir(dir.c_str());
    }
};

fixture &data() {
    static fixture f;
    return f;
}

void BM_read_channels(benchmark::State &state) {
    data();
    mm_set_channel_section_reader(mm_read_channel_section);
    for (auto _ : state) {
        auto rec = std::make_unique<mm_master_record>();
        rec->domain_hash_size = 512;
        rec->channel_table_size = 256;
        rec->host_hash_size = 512;
        rec->string_pool_size[0] = 32000;
        mm_char_set_add(rec->comment_chars, '!');
        mm_master_table = rec.get();
        if (!mm_read_config_file()) {
            state.SkipWithError(std::string(mm_global_reply.rp_line.body, mm_global_reply.rp_line.length).c_str());
            break;
        }
        for (void *p : {static_cast<void *>(rec->domain_hash), static_cast<void *>(rec->domain_template),
                        static_cast<void *>(rec->channel_table), static_cast<void *>(rec->channame_hash),
                        static_cast<void *>(rec->host_hash), static_cast<void *>(rec->host_channel),
                        static_cast<void *>(rec->host_official), static_cast<void *>(rec->host_main_entry),
                        static_cast<void *>(rec->string_pool[0])})
            os_free(p);
        mm_master_table = nullptr;
    }
    state.SetItemsProcessed(state.iterations() * CHANNELS * HOSTS_PER_CHANNEL);
}

void BM_getline_unordered_map(benchmark::State &state) {
    data();
    for (auto _ : state) {
        std::unordered_map<std::string, std::pair<int, std::string>> hosts;
        std::ifstream in(data().file);
        std::string line, channel;
        bool official = false;
        int index = 0;
        while (std::getline(in, line)) {
            if (line.empty()) {
                channel.clear();
                continue;
            }
            const size_t sp = line.find(' ');
            if (channel.empty()) {
                channel = line.substr(0, sp);
                official = true;
                index++;
                continue;
            }
            std::string name = line.substr(0, sp);
            std::string second = sp == std::string::npos ? name : line.substr(sp + 1);
            hosts.emplace(std::move(name), std::make_pair(index, std::move(second)));
            official = false;
        }
        benchmark::DoNotOptimize(hosts.size());
        benchmark::DoNotOptimize(official);
    }
    state.SetItemsProcessed(state.iterations() * CHANNELS * HOSTS_PER_CHANNEL);
}

BENCHMARK(BM_read_channels)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_getline_unordered_map)->Unit(benchmark::kMillisecond);

} // namespace

BENCHMARK_MAIN();
