/* header_push_fuzz.cpp - libFuzzer target for the two header readers.
 *
 * Input layout: byte 0 holds the read options (bit 0 trim_trailing, bit 1 folds_to_tabs),
 * bytes 1..4 the seed of the chunk sizes; the rest is the header text.
 * he_push_header is fed the text once whole and once in random chunks of 1..CHUNK_MAX bytes
 * (split anywhere, also inside CR LF and labels); the two headers must hold the same lines, in
 * the same type lists and in the same woven order, with the same texts and flags.
 * he_read_legal_header reads the same bytes as physical lines cut after each LF.
 * Checks on every header: each line sits in the list of its own type, with lprev pointing
 * back; the woven list holds exactly the lines of the type lists and runs the same both ways;
 * no text is longer than its capacity. Headers and states are freed every run (leaks show
 * under ASan).
 */
#include "syntax/header_read.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

constexpr size_t PREFIX = 5;
constexpr uint32_t CHUNK_MAX = 17;
constexpr int32_t TEXT_CAPACITY = 1024;

void require(bool ok) {
    if (!ok) std::abort();
}

struct LineImage {
    int32_t type;
    std::string text;
    bool l8bit, lesc;
    bool operator==(const LineImage &) const = default;
};

std::string full_text(const he_line_buffer *l) {
    require(l->ltext.length >= 0 && l->ltext.length <= TEXT_CAPACITY);
    std::string s(l->ltext.body, static_cast<size_t>(l->ltext.length));
    for (const bigvstringl *n = l->lover; n; n = n->link) {
        require(n->val.length >= 0 && n->val.length <= TEXT_CAPACITY);
        s.append(n->val.body, static_cast<size_t>(n->val.length));
    }
    return s;
}

// Checks the structure and returns the woven list.
std::vector<LineImage> check(he_header h) {
    size_t in_types = 0;
    for (int32_t t = 0; t < HE_TYPE_COUNT; t++) {
        const he_line_buffer *prev = nullptr;
        for (const he_line_buffer *l = h[t]; l; l = l->lnext) {
            require(l->ltype == t && l->lprev == prev);
            prev = l;
            in_types++;
        }
    }
    std::vector<LineImage> woven;
    const he_line_buffer *prev = nullptr;
    for (const he_line_buffer *l = h[he_weave_first]; l; l = l->lwnex) {
        require(l->lwpre == prev);
        prev = l;
        woven.push_back({l->ltype, full_text(l), l->l8bit, l->lesc});
        require(woven.size() <= in_types);
    }
    require(h[he_weave_last] == prev);
    require(woven.size() == in_types);
    return woven;
}

struct Lines {
    std::vector<std::string> lines;
    size_t next = 0;
};

rp_replyval next_line(void *context, bigvstring *line) {
    auto *src = static_cast<Lines *>(context);
    if (src->next >= src->lines.size()) return 139;
    const std::string &l = src->lines[src->next++];
    const size_t n = l.size() < TEXT_CAPACITY ? l.size() : TEXT_CAPACITY;
    std::memcpy(line->body, l.data(), n);
    line->length = static_cast<int32_t>(n);
    return RP_OK;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size < PREFIX) return 0;
    const he_header_read_options options{data[0] & 1, (data[0] >> 1) & 1};
    uint32_t seed;
    std::memcpy(&seed, data + 1, sizeof seed);
    const char *text = reinterpret_cast<const char *>(data + PREFIX);
    const int32_t n = static_cast<int32_t>(size - PREFIX);

    he_header whole;
    he_init_header(whole);
    he_state *state = nullptr;
    he_push_header(&state, whole, text, -n, &options);
    he_dispose_state(&state);

    he_header pieces;
    he_init_header(pieces);
    int32_t at = 0;
    while (at < n) {
        seed = seed * 1103515245u + 12345u;
        int32_t k = static_cast<int32_t>(1 + (seed >> 16) % CHUNK_MAX);
        if (k > n - at) k = n - at;
        he_push_header(&state, pieces, text + at, k, &options);
        at += k;
    }
    he_push_header(&state, pieces, nullptr, -1, &options);
    he_dispose_state(&state);
    require(check(whole) == check(pieces));
    he_dispose_header(whole);
    he_dispose_header(pieces);

    Lines lines;
    for (int32_t i = 0, start = 0; i < n; i++)
        if (text[i] == '\n' || i == n - 1) {
            lines.lines.emplace_back(text + start, static_cast<size_t>(i - start + 1));
            start = i + 1;
        }
    he_header legal;
    require(he_read_legal_header(legal, &lines, next_line, &options) == RP_OK);
    check(legal);
    he_dispose_header(legal);
    return 0;
}
