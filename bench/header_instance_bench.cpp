/* header_instance_bench.cpp - the per-copy header against GMime 3, in the same run.
 *
 *   BM_convert_subject / BM_gmime_subject: a subject of about 200 bytes of ISO-8859-1 encoded
 *     words converted to UTF-8 encoded words: here mmc_rewrite_header with the conversion on,
 *     over a header holding the one Subject line whose text is put back before each run (the
 *     charset tables and the charset-conversion mapping loaded for real, the map built once
 *     and cached), there g_mime_utils_header_decode_text followed by
 *     g_mime_utils_header_encode_text. Bytes of the encoded subject per second.
 *   BM_instance_rewritten / BM_instance_relay / BM_gmime_instance: a header of 15 fields made
 *     into the copy's header and written out: mm_build_header_instance with this hop's
 *     Received and the rewriting for the destination channel (addresses, dates, content
 *     fields), or a relay copy that is not rewritten, then he_write_aligned_header; there
 *     GMime parses the header, prepends a Received field and writes the list with
 *     g_mime_header_list_to_string. Items are headers.
 * Ratios of the figures are the comparison: the conversion is asked to be within 1.5 times
 * GMime, the rewritten instance within 2 times, the relay copy faster.
 */
#include "complete/complete.h"
#include "complete/conversion_setup.h"
#include "syntax/header_output.h"
#include "syntax/header_read.h"

#include <benchmark/benchmark.h>
#include <gmime/gmime.h>

#include <string>

namespace {

struct gmime_once {
    gmime_once() { g_mime_init(); }
} gmime_init_once;

std::string iso_subject() {
    // About 200 bytes of encoded words in ISO-8859-1.
    return "=?ISO-8859-1?Q?R=E9sum=E9_of_the_na=EFve_caf=E9_meeting?= "
           "=?ISO-8859-1?Q?=FCber_die_Gr=F6=DFe_der_K=FCche_und_=E9t=E9?= "
           "=?ISO-8859-1?Q?plans_for_the_se=F1or's_fa=E7ade_and_more?=";
}

const std::string header_text =
    "Received: from a.example by b.example; Mon, 4 Mar 2024 10:20:33 +0000\n"
    "From: Alpha Beta <alpha@local.example>\n"
    "To: one@example.org, \"Two, Three\" <two@example.org>, four@example.org\n"
    "Cc: eight@example.org\n"
    "Reply-To: alpha@local.example\n"
    "Subject: a subject of an ordinary length for a message\n"
    "Date: Mon, 4 Mar 2024 10:20:33 +0000\n"
    "Message-ID: <abc.def.1234@example.org>\n"
    "MIME-Version: 1.0\n"
    "Content-Type: text/plain; charset=utf-8\n"
    "Content-Transfer-Encoding: 8bit\n"
    "References: <a1@example.org> <a2@example.org>\n"
    "In-Reply-To: <a2@example.org>\n"
    "X-Mailer: bench\n"
    "Keywords: one, two\n";

void BM_convert_subject(benchmark::State &state) {
    mm_context *c = orve_test::conversion_setup();
    const std::string s = iso_subject();
    he_header h;
    he_init_header(h);
    vstring v;
    orve::cs_set(&v, s.data(), static_cast<int32_t>(s.size()));
    he_add_vstring_header(&v, he_subject, he_subject, 0, h);
    he_line_buffer *line = h[he_subject];
    for (auto _ : state) {
        // The line gets its encoded text back before each conversion.
        orve::cs_set(&line->ltext, s.data(), static_cast<int32_t>(s.size()));
        mmc_rewrite_header(c, h, true, true);
        benchmark::DoNotOptimize(line->ltext.length);
    }
    he_dispose_header(h);
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * s.size()));
}
BENCHMARK(BM_convert_subject);

void BM_gmime_subject(benchmark::State &state) {
    const std::string s = iso_subject();
    for (auto _ : state) {
        char *d = g_mime_utils_header_decode_text(nullptr, s.c_str());
        char *e = g_mime_utils_header_encode_text(nullptr, d, "utf-8");
        benchmark::DoNotOptimize(e);
        g_free(e);
        g_free(d);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * s.size()));
}
BENCHMARK(BM_gmime_subject);

rp_replyval count_bytes(void *context, const bigvstring *line) {
    *static_cast<int64_t *>(context) += line->length;
    return 9;
}

void instance(benchmark::State &state, int32_t operation) {
    mm_context *c = orve_test::conversion_setup();
    he_dispose_header(c->mm_message_header[0]);
    he_state *st = nullptr;
    he_push_header(&st, c->mm_message_header[0], header_text.data(), static_cast<int32_t>(header_text.size()),
                   nullptr);
    he_push_header(&st, c->mm_message_header[0], "\n", 1, nullptr);
    he_dispose_state(&st);
    c->mm_readwhich = 0;
    c->mm_operation_type = operation;
    c->mm_keep_order = false;
    initstrings(&c->mm_source_system, "client.example");
    initstrings(&c->mm_session_unique_id, "0BENCH");
    LOC_mmc_wtend frame{};
    frame.context = c;
    he_header h;
    he_init_header(h);
    int64_t bytes = 0;
    for (auto _ : state) {
        mm_build_header_instance(h, false, true, false, &frame);
        he_write_aligned_header(h, 80, 0, 0, nullptr, nullptr, &bytes, count_bytes);
        he_dispose_header(h);
    }
    benchmark::DoNotOptimize(bytes);
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
}

void BM_instance_rewritten(benchmark::State &state) { instance(state, mm_operation_default); }
BENCHMARK(BM_instance_rewritten);

void BM_instance_relay(benchmark::State &state) { instance(state, mm_operation_relay); }
BENCHMARK(BM_instance_relay);

void BM_gmime_instance(benchmark::State &state) {
    const std::string text = header_text + "\n";
    for (auto _ : state) {
        GMimeStream *stream = g_mime_stream_mem_new_with_buffer(text.data(), text.size());
        GMimeParser *parser = g_mime_parser_new_with_stream(stream);
        GMimeObject *object = g_mime_parser_construct_part(parser, nullptr);
        if (object != nullptr) {
            GMimeHeaderList *list = g_mime_object_get_header_list(object);
            g_mime_header_list_prepend(list, "Received",
                                       "from client.example by local.example (bench) id <0BENCH@local.example>; "
                                       "Mon, 4 Mar 2024 10:20:33 +0000",
                                       nullptr);
            char *out = g_mime_header_list_to_string(list, nullptr);
            benchmark::DoNotOptimize(out);
            g_free(out);
            g_object_unref(object);
        }
        g_object_unref(parser);
        g_object_unref(stream);
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
}
BENCHMARK(BM_gmime_instance);

} // namespace

BENCHMARK_MAIN();
