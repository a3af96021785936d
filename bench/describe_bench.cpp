/* describe_bench.cpp - the message description against GMime 3, on the same messages.
 *
 * BM_describe: da_gmessage from a memory source (one line per call) with statistics and an MD5
 *   digest of every leaf, then the description freed.
 * BM_gmime_md5: GMime parses the message from a memory stream, builds it, and each leaf's
 *   decoded content is written to a memory stream and MD5-hashed with OpenSSL.
 * Inputs: a 50 KB multipart of text, quoted-printable and base64 parts, and a message of 100
 * parts (CR LF lines; the description's source hands them on with LF alone, as the MTA stores
 * them). Figures are messages per second; both run in the same program.
 */
#include "core/lists.h"
#include "mime/describe.h"
#include "mime_messages.h"

#include <benchmark/benchmark.h>
#include <gmime/gmime.h>
#include <openssl/evp.h>

#include <cstring>
#include <string>

namespace {

struct source {
    const std::string *data;
    size_t at;
    static int32_t line(void *ctx, bigvstring *out) {
        auto *s = static_cast<source *>(ctx);
        if (s->at >= s->data->size()) return DA_REPLY_EOF;
        const char *p = s->data->data() + s->at;
        const size_t left = std::min<size_t>(s->data->size() - s->at, 1024);
        const void *nl = memchr(p, '\n', left);
        const size_t n = nl ? static_cast<size_t>(static_cast<const char *>(nl) - p) + 1 : left;
        memcpy(out->body, p, n);
        out->length = static_cast<int32_t>(n);
        // Lines reach the walk as the MTA stores them: LF alone ends a line.
        if (n >= 2 && out->body[n - 2] == '\r' && out->body[n - 1] == '\n') {
            out->body[n - 2] = '\n';
            --out->length;
        }
        s->at += n;
        return DA_REPLY_OK;
    }
};

// The number of records and of records with a digest (the last description run).
int32_t da_gmessage_result_check(const da_describe *d, int32_t *records) {
    int32_t with_digest = 0;
    *records = 0;
    for (; d; d = d->next) {
        ++*records;
        with_digest += d->digest.length > 0;
    }
    return with_digest;
}

const std::string &input(int which) {
    static const std::string mixed = mixed_50k();
    static const std::string hundred = hundred_parts();
    return which == 0 ? mixed : hundred;
}

void BM_describe(benchmark::State &st) {
    const std::string &m = input(static_cast<int>(st.range(0)));
    vstring e;
    e.length = 0;
    int32_t result = 0, records = 0;
    for (auto _ : st) {
        source src{&m, 0};
        da_describe *first = nullptr, *last = nullptr;
        vstringl *digests = nullptr;
        da_gmessage(&first, &last, &digests, false, 0, true, 1 << da_compute_new_digest, 80,
                    nullptr, &e, &e, &e, &e, &e, &e, &e, &e, 0, 0, 0, 0, 0, 0, 0, 0, false, nullptr,
                    &src, source::line, nullptr, nullptr, nullptr);
        result = da_gmessage_result_check(first, &records);
        benchmark::DoNotOptimize(first);
        da_dispose_describe_list(&first);
    }
    st.SetItemsProcessed(static_cast<int64_t>(st.iterations()));
    st.SetLabel(std::to_string(records) + " records, digests " + std::to_string(result));
}

void gmime_leaves(GMimeObject *o) {
    if (GMIME_IS_MESSAGE_PART(o)) {
        GMimeMessage *msg = g_mime_message_part_get_message(GMIME_MESSAGE_PART(o));
        if (msg) gmime_leaves(g_mime_message_get_mime_part(msg));
    } else if (GMIME_IS_MULTIPART(o)) {
        GMimeMultipart *mp = GMIME_MULTIPART(o);
        for (int i = 0; i < g_mime_multipart_get_count(mp); ++i)
            gmime_leaves(g_mime_multipart_get_part(mp, i));
    } else if (GMIME_IS_PART(o)) {
        GMimeDataWrapper *w = g_mime_part_get_content(GMIME_PART(o));
        if (!w) return;
        GMimeStream *mem = g_mime_stream_mem_new();
        g_mime_data_wrapper_write_to_stream(w, mem);
        GByteArray *bytes = g_mime_stream_mem_get_byte_array(GMIME_STREAM_MEM(mem));
        unsigned char d[EVP_MAX_MD_SIZE];
        unsigned int n = 0;
        EVP_Digest(bytes->data, bytes->len, d, &n, EVP_md5(), nullptr);
        benchmark::DoNotOptimize(d);
        g_object_unref(mem);
    }
}

void BM_gmime_md5(benchmark::State &st) {
    static const bool init = [] {
        g_mime_init();
        return true;
    }();
    (void)init;
    const std::string &m = input(static_cast<int>(st.range(0)));
    for (auto _ : st) {
        GMimeStream *s = g_mime_stream_mem_new_with_buffer(m.data(), m.size());
        GMimeParser *p = g_mime_parser_new_with_stream(s);
        GMimeMessage *msg = g_mime_parser_construct_message(p, nullptr);
        if (msg) {
            gmime_leaves(g_mime_message_get_mime_part(msg));
            g_object_unref(msg);
        }
        g_object_unref(p);
        g_object_unref(s);
    }
    st.SetItemsProcessed(static_cast<int64_t>(st.iterations()));
}

// 0: the 50 KB multipart, 1: the message of 100 parts.
BENCHMARK(BM_describe)->Arg(0)->Arg(1);
BENCHMARK(BM_gmime_md5)->Arg(0)->Arg(1);

} // namespace

BENCHMARK_MAIN();
