/* relabel_bench.cpp - the relabelling pass of the completion over a 1 MB two-part message,
 * beside GMime 3 in the same run.
 *
 * BM_relabel_pass: a submission context holding the message (text part and base64 part), a
 *   conversion file whose RELABEL entry matches the text part; the pass describes the message,
 *   probes both parts and writes the converted text as the second text set (mm_wtend_relabel).
 *   Setting up the context and writing the submitted text are not timed.
 * BM_gmime_parse_write: GMime parses the same message from memory and writes it to a memory
 *   stream: the least a MIME library does to rewrite a message.
 * Figures are bytes per second of the message; the pass is asked to be faster than GMime.
 */
#include "complete/conversions.h"
#include "config/channel.h"
#include "config/master.h"
#include "core/vstring.h"
#include "os/options.h"
#include "os/tailor.h"
#include "rewrite/conversion.h"
#include "submit/context.h"
#include "submit/msgtext.h"

#include <orve/os_environment.h>

#include <benchmark/benchmark.h>
#include <gmime/gmime.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

namespace {

constexpr int32_t NO_LIMIT = 2147483647;
constexpr size_t PART_BYTES = 500 * 1000;

std::string make_message(const char *eol) {
    std::string s = std::string("From: sender@x.example") + eol + "Subject: relabel" + eol + "MIME-Version: 1.0" + eol +
                    "Content-Type: multipart/mixed; boundary=b" + eol + eol + "--b" + eol +
                    "Content-Type: text/plain; charset=us-ascii" + eol + eol;
    size_t k = 0;
    while (s.size() < PART_BYTES) {
        for (int i = 0; i < 72; ++i, ++k)
            s += static_cast<char>('a' + k % 26);
        s += eol;
    }
    s += std::string("--b") + eol + "Content-Type: application/octet-stream" + eol +
         "Content-Transfer-Encoding: base64" + eol + eol;
    static const char b64[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    uint32_t x = 12345;
    while (s.size() < 2 * PART_BYTES) {
        for (int i = 0; i < 76; ++i) {
            x = x * 1103515245 + 12345;
            s += b64[(x >> 24) & 63];
        }
        s += eol;
    }
    return s + "--b--" + eol;
}

struct setup {
    std::string dir;
    mm_master_record master{};
    mm_channel channels[2]{};
    std::string message = make_message("\r\n");
    std::string gmime_message = make_message("\n");
    setup() {
        char tmpl[] = "/tmp/orve_relabel_bench_XXXXXX";
        dir = mkdtemp(tmpl);
        FILE *t = std::fopen((dir + "/tailor").c_str(), "w");
        std::fprintf(t, "ORVE_TMP=%s/\nORVE_CONVERSION_FILE=%s/conversions\n", dir.c_str(), dir.c_str());
        std::fclose(t);
        FILE *c = std::fopen((dir + "/conversions").c_str(), "w");
        std::fputs("IN-TYPE=text; IN-SUBTYPE=plain; RELABEL=1; OUT-TYPE=text; OUT-SUBTYPE=x-relabelled\n", c);
        std::fclose(c);
        setenv("ORVE_TAILOR", (dir + "/tailor").c_str(), 1);
        option *old = os_tailor_options_set(nullptr);
        dispose_options(&old);
        std::memset(static_cast<void *>(&master), 0, sizeof master);
        master.buffer_size = 32768;
        master.block_size = 1024;
        master.max_internal_blocks = 1 << 20;
        master.max_header_blocks = master.max_header_lines = NO_LIMIT;
        master.bounce_global_blocklimit = master.content_global_blocklimit = master.min_channel_blocklimit = NO_LIMIT;
        master.max_header_block_use = master.max_header_line_use = 0.5;
        master.max_mime_levels = 100;
        master.max_mime_parts = 1000;
        master.channel_table = channels;
        for (int i = 0; i < 2; i++) {
            mm_make_channel_base(&channels[i], &master);
            std::memset(channels[i].chancode, ' ', sizeof channels[i].chancode);
            std::memcpy(channels[i].chancode, i == 0 ? "l" : "tcp_local", i == 0 ? 1 : 9);
        }
        master.channel_table_use = 2;
        mm_master_table = &master;
        mm_local_channel = &channels[0];
        if (!mm_read_conversion_file(false, &master.conversion, &master.conversion_size, &master.conversion_use) ||
            master.conversion_use != 1)
            std::abort();
        g_mime_init();
    }
    ~setup() { std::system(("rm -rf " + dir).c_str()); }
};

setup &env() {
    static setup s;
    return s;
}

void BM_relabel_pass(benchmark::State &state) {
    setup &s = env();
    for (auto _ : state) {
        state.PauseTiming();
        mm_context *c = nullptr;
        mmc_sbinit(&c);
        c->mm_source_channel = &s.channels[0];
        c->mm_message_hash.algorithm = 8;
        c->mm_blocklimit = c->mm_linelimit = c->mm_disklimit = NO_LIMIT;
        c->mm_miscellaneous_level = 2;
        mmc_charwtxt(c, s.message.data(), static_cast<int32_t>(s.message.size()));
        auto frame = std::make_unique<LOC_mmc_wtend>();
        std::memset(static_cast<void *>(frame.get()), 0, sizeof *frame);
        frame->context = c;
        state.ResumeTiming();
        const bool converted = mm_wtend_relabel(frame.get());
        state.PauseTiming();
        if (!converted)
            state.SkipWithError("the pass did not convert the message");
        da_dispose_describe_list(&c->mm_describe_first);
        mmc_sbend(&c);
        state.ResumeTiming();
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * s.message.size()));
}

void BM_gmime_parse_write(benchmark::State &state) {
    setup &s = env();
    const std::string &m = s.gmime_message;
    for (auto _ : state) {
        GMimeStream *in = g_mime_stream_mem_new_with_buffer(m.data(), m.size());
        GMimeParser *parser = g_mime_parser_new_with_stream(in);
        GMimeMessage *msg = g_mime_parser_construct_message(parser, nullptr);
        GMimeStream *out = g_mime_stream_mem_new();
        g_mime_object_write_to_stream(GMIME_OBJECT(msg), nullptr, out);
        benchmark::DoNotOptimize(g_mime_stream_length(out));
        g_object_unref(out);
        g_object_unref(msg);
        g_object_unref(parser);
        g_object_unref(in);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * s.message.size()));
}

BENCHMARK(BM_relabel_pass)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_gmime_parse_write)->Unit(benchmark::kMillisecond);

} // namespace

BENCHMARK_MAIN();
