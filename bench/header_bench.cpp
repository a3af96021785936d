/* header_bench.cpp - header reading against GMime 3's message parser on the same header block.
 *
 * Input: a header of 40 fields, about 3.7 KB: eight Received: fields folded over three lines,
 * a folded signature field, folded address lists, MIME fields, list fields and X- fields, with
 * CR LF line ends and the empty line that ends it. Figures are bytes of header per second.
 *   BM_he_push_header: the block in one he_push_header call (each line unfolded, typed by its
 *     label through the field table), then a walk of the woven list fetching each line's label
 *     and value, then disposal.
 *   BM_he_push_header_chunks: the same fed in 512-byte chunks, as the SMTP server hands it on.
 *   BM_gmime_parse: GMime parses the same block as a message with an empty body, then the
 *     walk fetches each header's name and raw value.
 * Both run in the same program, so the ratio of the figures is the comparison.
 */
#include "syntax/header_read.h"

#include <benchmark/benchmark.h>
#include <gmime/gmime.h>

#include <string>

namespace {

constexpr size_t CHUNK = 512;
constexpr int RECEIVED_FIELDS = 8;

std::string header_block() {
    std::string h;
    for (int i = 0; i < RECEIVED_FIELDS; i++) {
        h += "Received: from relay" + std::to_string(i) +
             ".mail.example.net (relay" + std::to_string(i) +
             ".mail.example.net [192.0.2." + std::to_string(10 + i) + "])\r\n"
             "\tby mx" + std::to_string(i) +
             ".example.org (Postfix-like MTA 3.7) with ESMTPS id 4Qx" + std::to_string(i) +
             "ZkLmNp7z9Hq\r\n"
             "\tfor <recipient@example.org>; Mon, 4 Mar 2024 10:2" + std::to_string(i) +
             ":33 +0000 (UTC)\r\n";
    }
    h += "DKIM-Signature: v=1; a=rsa-sha256; c=relaxed/relaxed; d=example.net; s=sel1;\r\n"
         "\th=from:to:subject:date:message-id:mime-version:content-type;\r\n"
         "\tbh=47DEQpj8HBSa+/TImW+5JCeuQeRkm5NMpJWZG3hSuFU=;\r\n"
         "\tb=dGhpcyBpcyBub3QgYSByZWFsIHNpZ25hdHVyZSBidXQgaXQgaXMgbG9uZyBlbm91Z2gg\r\n"
         "\t dG8gbG9vayBsaWtlIG9uZSBpbiBhIGJlbmNobWFyayBoZWFkZXIgYmxvY2sgb2YgYSBt\r\n";
    h += "From: \"Sender, Some\" <sender@example.net>\r\n"
         "To: Alice Example <alice@example.org>, Bob Example <bob@example.org>,\r\n"
         "  \"Carol (work)\" <carol@example.org>, dave@example.org\r\n"
         "Cc: list-members@lists.example.org, \"Eve\" <eve@example.org>\r\n"
         "Reply-To: replies@example.net\r\n"
         "Sender: list-owner@lists.example.org\r\n"
         "Organization: Example Regional Offices\r\n"
         "User-Agent: Some Mail Client/12.3 (X11; Linux x86_64)\r\n"
         "X-Virus-Scanned: clean at mx.example.org\r\n"
         "Subject: Re: [list] Quarterly figures for the   regional offices,\r\n"
         " second draft with corrections\r\n"
         "Date: Mon, 4 Mar 2024 10:20:31 +0000\r\n"
         "Message-ID: <20240304102031.ABCDEF123456@mail.example.net>\r\n"
         "In-Reply-To: <20240301090000.1234@mail.example.org>\r\n"
         "References: <20240228080000.1111@mail.example.org>\r\n"
         " <20240301090000.1234@mail.example.org>\r\n"
         "MIME-Version: 1.0\r\n"
         "Content-Type: multipart/alternative;\r\n"
         "\tboundary=\"----=_Part_12345_67890.1709547631\"\r\n"
         "Content-Transfer-Encoding: 7bit\r\n"
         "Content-Language: en-GB\r\n"
         "List-Id: Regional list <list.lists.example.org>\r\n"
         "List-Unsubscribe: <mailto:list-leave@lists.example.org>,\r\n"
         " <https://lists.example.org/unsubscribe/list>\r\n"
         "List-Post: <mailto:list@lists.example.org>\r\n"
         "Precedence: list\r\n"
         "Return-Path: <bounce-list@lists.example.org>\r\n"
         "Delivered-To: alice@example.org\r\n"
         "X-Mailer: Some Mail Client 12.3\r\n"
         "X-Spam-Status: No, score=-1.9 required=5.0 tests=BAYES_00,DKIM_SIGNED,\r\n"
         "\tDKIM_VALID,SPF_PASS autolearn=ham version=3.4.6\r\n"
         "X-Spam-Score: -1.9\r\n"
         "X-Originating-IP: [198.51.100.23]\r\n"
         "X-Priority: 3\r\n"
         "Importance: normal\r\n"
         "Thread-Topic: Quarterly figures\r\n"
         "Authentication-Results: mx.example.org; dkim=pass header.d=example.net;\r\n"
         "\tspf=pass smtp.mailfrom=example.net\r\n"
         "\r\n";
    return h;
}

const std::string &block() {
    static const std::string b = header_block();
    return b;
}

// Fetches every line's label and value, as a caller of the header store does.
size_t walk(he_header h) {
    size_t sum = 0;
    bigvstring label;
    for (const he_line_buffer *l = h[he_weave_first]; l; l = l->lwnex) {
        he_get_label(&label, l->ltype);
        sum += static_cast<size_t>(label.length + l->ltext.length);
    }
    return sum;
}

void BM_he_push_header(benchmark::State &state) {
    const std::string &b = block();
    for (auto _ : state) {
        he_header h;
        he_init_header(h);
        he_state *s = nullptr;
        he_push_header(&s, h, b.data(), -static_cast<int32_t>(b.size()), nullptr);
        he_dispose_state(&s);
        benchmark::DoNotOptimize(walk(h));
        he_dispose_header(h);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * b.size()));
}

void BM_he_push_header_chunks(benchmark::State &state) {
    const std::string &b = block();
    for (auto _ : state) {
        he_header h;
        he_init_header(h);
        he_state *s = nullptr;
        size_t at = 0;
        for (; b.size() - at > CHUNK; at += CHUNK)
            he_push_header(&s, h, b.data() + at, static_cast<int32_t>(CHUNK), nullptr);
        he_push_header(&s, h, b.data() + at, -static_cast<int32_t>(b.size() - at), nullptr);
        he_dispose_state(&s);
        benchmark::DoNotOptimize(walk(h));
        he_dispose_header(h);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * b.size()));
}

void BM_gmime_parse(benchmark::State &state) {
    static bool ready = (g_mime_init(), true);
    benchmark::DoNotOptimize(ready);
    const std::string &b = block();
    for (auto _ : state) {
        GMimeStream *stream = g_mime_stream_mem_new_with_buffer(b.data(), b.size());
        GMimeParser *parser = g_mime_parser_new_with_stream(stream);
        GMimeMessage *msg = g_mime_parser_construct_message(parser, nullptr);
        size_t sum = 0;
        if (msg != nullptr) {
            GMimeHeaderList *list = g_mime_object_get_header_list(GMIME_OBJECT(msg));
            const int n = g_mime_header_list_get_count(list);
            for (int i = 0; i < n; i++) {
                GMimeHeader *hd = g_mime_header_list_get_header_at(list, i);
                sum += std::char_traits<char>::length(g_mime_header_get_name(hd));
                sum += std::char_traits<char>::length(g_mime_header_get_raw_value(hd));
            }
            g_object_unref(msg);
        }
        benchmark::DoNotOptimize(sum);
        g_object_unref(parser);
        g_object_unref(stream);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * b.size()));
}

} // namespace

BENCHMARK(BM_he_push_header);
BENCHMARK(BM_he_push_header_chunks);
BENCHMARK(BM_gmime_parse);

BENCHMARK_MAIN();
