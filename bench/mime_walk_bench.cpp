/* mime_walk_bench.cpp - the whole MIME walk against GMime 3's parser, on the same messages.
 *
 * BM_walk: the walk from a memory source (one line per call): every part entered, every leaf
 *   read to its end and decoded by our transfer decoder into a sink that drops the bytes.
 * BM_gmime: GMime parses the message from a memory stream and writes each leaf's decoded
 *   content to a null stream.
 * Inputs: the message files of Python's email test suite (all of them, one after the other),
 *   a 50 KB multipart of text, quoted-printable and base64 parts, and a message of 100 parts.
 * Figures are message bytes per second; both run in the same program, so their ratio is the
 * comparison.
 */
#include "encoding/encdec.h"
#include "mime/walk.h"
#include "mime_messages.h"

#include <benchmark/benchmark.h>
#include <gmime/gmime.h>

#include <cstring>
#include <dirent.h>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace {

struct source {
    const std::string *data;
    size_t at;
    static int32_t line(void *ctx, bigvstring *out) {
        auto *s = static_cast<source *>(ctx);
        if (s->at >= s->data->size()) return DA_REPLY_EOF;
        const char *p = s->data->data() + s->at;
        const size_t left = s->data->size() - s->at;
        const void *nl = memchr(p, '\n', std::min<size_t>(left, 1024));
        const size_t n = nl ? static_cast<size_t>(static_cast<const char *>(nl) - p) + 1
                            : std::min<size_t>(left, 1024);
        memcpy(out->body, p, n);
        out->length = static_cast<int32_t>(n);
        s->at += n;
        return DA_REPLY_OK;
    }
};

size_t sink_bytes = 0;
void sink(void *, bigvstring *line, bool) {
    sink_bytes += static_cast<size_t>(line->length);
}

void read_leaf(da_context **c, source &src) {
    const content_encodings enc = (*c)->level_bottom->encoding;
    const bool decode = !(enc <= 2 || enc == 23 || enc == 4);
    encdec_type r;
    if (decode) {
        vstring none;
        none.length = 0;
        encdec_init(&r, false, enc, encdec_term_NONE, 1024, &none);
    }
    bigvstring line;
    while (da_rtxt(c, &line, &src, source::line) == DA_REPLY_OK) {
        if (decode)
            decode_bigvstring(&line, false, nullptr, sink, &r);
        else
            sink_bytes += static_cast<size_t>(line.length);
    }
    if (decode) {
        line.length = 0;
        decode_bigvstring(&line, true, nullptr, sink, &r);
    }
}

void walk_part(da_context **c, source &src) {
    da_part k;
    bool container = false;
    while (da_down(c, &src, source::line, &k) == DA_REPLY_OK) {
        container = true;
        walk_part(c, src);
        da_up(c, &src, source::line);
    }
    if (!container) read_leaf(c, src);
}

void walk_message(const std::string &m) {
    source src{&m, 0};
    da_context *c = nullptr;
    da_init(&c, nullptr, false, 0);
    da_part k;
    if (da_down(&c, &src, source::line, &k) == DA_REPLY_OK) {
        walk_part(&c, src);
        da_up(&c, &src, source::line);
    }
    da_end(&c);
}

void gmime_leaves(GMimeObject *o, GMimeStream *null) {
    if (GMIME_IS_MESSAGE_PART(o)) {
        GMimeMessage *m = g_mime_message_part_get_message(GMIME_MESSAGE_PART(o));
        if (m) gmime_leaves(g_mime_message_get_mime_part(m), null);
    } else if (GMIME_IS_MULTIPART(o)) {
        GMimeMultipart *mp = GMIME_MULTIPART(o);
        for (int i = 0; i < g_mime_multipart_get_count(mp); ++i)
            gmime_leaves(g_mime_multipart_get_part(mp, i), null);
    } else if (GMIME_IS_PART(o)) {
        GMimeDataWrapper *w = g_mime_part_get_content(GMIME_PART(o));
        if (w) g_mime_data_wrapper_write_to_stream(w, null);
    }
}

void gmime_message(const std::string &m, GMimeStream *null) {
    GMimeStream *s = g_mime_stream_mem_new_with_buffer(m.data(), m.size());
    GMimeParser *p = g_mime_parser_new_with_stream(s);
    GMimeMessage *msg = g_mime_parser_construct_message(p, nullptr);
    if (msg) {
        gmime_leaves(g_mime_message_get_mime_part(msg), null);
        g_object_unref(msg);
    }
    g_object_unref(p);
    g_object_unref(s);
}

std::vector<std::string> data_files() {
    std::vector<std::string> out;
    const std::string dir = ORVE_PYTHON_EMAIL_DATA;
    for (int i = 1; i <= 46; ++i) {
        char name[32];
        snprintf(name, sizeof name, "/msg_%02d.txt", i);
        std::ifstream f(dir + name, std::ios::binary);
        if (!f) continue;
        std::stringstream ss;
        ss << f.rdbuf();
        out.push_back(ss.str());
    }
    return out;
}

const std::vector<std::string> &inputs(int which) {
    static const std::vector<std::string> files = data_files();
    static const std::vector<std::string> mixed{mixed_50k()};
    static const std::vector<std::string> hundred{hundred_parts()};
    return which == 0 ? files : which == 1 ? mixed : hundred;
}

size_t total(const std::vector<std::string> &v) {
    size_t n = 0;
    for (const auto &s : v) n += s.size();
    return n;
}

void BM_walk(benchmark::State &st) {
    const auto &in = inputs(static_cast<int>(st.range(0)));
    for (auto _ : st)
        for (const auto &m : in) walk_message(m);
    benchmark::DoNotOptimize(sink_bytes);
    st.SetBytesProcessed(static_cast<int64_t>(st.iterations() * total(in)));
}

void BM_gmime(benchmark::State &st) {
    static const bool init = [] {
        g_mime_init();
        return true;
    }();
    (void)init;
    const auto &in = inputs(static_cast<int>(st.range(0)));
    GMimeStream *null = g_mime_stream_null_new();
    for (auto _ : st)
        for (const auto &m : in) gmime_message(m, null);
    g_object_unref(null);
    st.SetBytesProcessed(static_cast<int64_t>(st.iterations() * total(in)));
}

// 0: Python's message files, 1: 50 KB multipart of text, QP and base64, 2: 100 parts.
BENCHMARK(BM_walk)->Arg(0)->Arg(1)->Arg(2);
BENCHMARK(BM_gmime)->Arg(0)->Arg(1)->Arg(2);

} // namespace

BENCHMARK_MAIN();
