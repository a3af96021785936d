/* header_block.h - the header that the header benchmarks read: 40 fields, about 3.7 KB, eight
 * Received: fields folded over three lines, a folded signature field, folded address lists,
 * MIME fields, list fields and X- fields, with CR LF line ends and the empty line that ends it.
 *
 * gmime_read: the reference reader: GMime 3 parses the block as a message with an empty body,
 * then every header's name and raw value is fetched (g_mime_init must have run); gmime_bench
 * runs it as a benchmark over a block, in bytes per second.
 */
#ifndef ORVE_BENCH_HEADER_BLOCK_H
#define ORVE_BENCH_HEADER_BLOCK_H

#include <benchmark/benchmark.h>
#include <gmime/gmime.h>

#include <string>

namespace bench_header {

// With the 32 other fields this makes the 40 of the block. The index is also the last digit of the
// minute in each field, so more than 10 would give times such as 10:210.
constexpr int RECEIVED_FIELDS = 8;

// Builds the same text on every call, so that the readers compared get identical bytes. A line
// that starts with a tab or a blank continues the field above it; any other line starts a new
// field.
inline std::string header_block() {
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
    // One field over five lines. The last one starts with a tab and a blank, so a reader meets a
    // fold with more than one blank character.
    h += "DKIM-Signature: v=1; a=rsa-sha256; c=relaxed/relaxed; d=example.net; s=sel1;\r\n"
         "\th=from:to:subject:date:message-id:mime-version:content-type;\r\n"
         "\tbh=47DEQpj8HBSa+/TImW+5JCeuQeRkm5NMpJWZG3hSuFU=;\r\n"
         "\tb=dGhpcyBpcyBub3QgYSByZWFsIHNpZ25hdHVyZSBidXQgaXQgaXMgbG9uZyBlbm91Z2gg\r\n"
         "\t dG8gbG9vayBsaWtlIG9uZSBpbiBhIGJlbmNobWFyayBoZWFkZXIgYmxvY2sgb2YgYSBt\r\n";
    // These fields hold the forms a reader may trip over: a comma and parentheses inside quoted
    // names, folds that start with a tab, one blank or two, and a run of three blanks within the
    // subject. The last CR LF stands alone on its line and ends the header, so new fields go
    // before it.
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

// Parses b and returns the summed lengths of all names and raw values. The sum makes the walk
// touch every character and gives the caller a result to keep alive. A block that GMime refuses
// gives 0.
inline size_t gmime_read(const std::string &b) {
    GMimeStream *stream = g_mime_stream_mem_new_with_buffer(b.data(), b.size());
    GMimeParser *parser = g_mime_parser_new_with_stream(stream);
    // The null stands for the default parser options. The message returned belongs to this
    // function.
    GMimeMessage *msg = g_mime_parser_construct_message(parser, nullptr);
    size_t sum = 0;
    if (msg != nullptr) {
        // The list belongs to the message, as do the headers and strings fetched from it, so none
        // of them is released here and the message is let go only after the loop.
        GMimeHeaderList *list = g_mime_object_get_header_list(GMIME_OBJECT(msg));
        const int n = g_mime_header_list_get_count(list);
        for (int i = 0; i < n; i++) {
            GMimeHeader *hd = g_mime_header_list_get_header_at(list, i);
            sum += std::char_traits<char>::length(g_mime_header_get_name(hd));
            // The raw value is the text as it stood in the block, folds included, without
            // decoding.
            sum += std::char_traits<char>::length(g_mime_header_get_raw_value(hd));
        }
        g_object_unref(msg);
    }
    // Parser and stream are released on both paths, also when there was no message; otherwise
    // every iteration would leak them.
    g_object_unref(parser);
    g_object_unref(stream);
    return sum;
}

// Runs gmime_read over b, with the parser and stream made anew and released in each iteration, so
// that their setup counts in the figure.
inline void gmime_bench(benchmark::State &state, const std::string &b) {
    // The comma expression runs g_mime_init once, on the first call and before the timed loop;
    // later calls find the static already set.
    static bool ready = (g_mime_init(), true);
    benchmark::DoNotOptimize(ready);
    for (auto _ : state) benchmark::DoNotOptimize(gmime_read(b));
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * b.size()));
}

} // namespace bench_header

#endif
