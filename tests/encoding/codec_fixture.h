/* codec_fixture.h - streams for the codec tests: run data through the encoder or decoder and
 * collect the lines the writers receive.
 */
#ifndef ORVE_TEST_CODEC_FIXTURE_H
#define ORVE_TEST_CODEC_FIXTURE_H

#include "encoding/encdec.h"
#include "support/cs_fixtures.h"

#include <string>
#include <utility>
#include <vector>

namespace orve_test {

// Pass the object as the writer's `ctx`; the lines pile up in call order over the whole stream.
struct encoded {
    std::vector<std::string> lines;
    // The default -1 matches no line, since the index compared is at least 0.
    int stop_after = -1; // writer returns `stop_value` on this line (0-based)
    int32_t stop_value = 201;

    static int32_t writer(void *ctx, bigvstring *line) {
        auto *e = static_cast<encoded *>(ctx);
        e->lines.push_back(text(*line));
        // Tested after the line is stored, so the refused line is kept too: `stop_after` 0 leaves
        // one line and returns 201.
        if (static_cast<int>(e->lines.size()) - 1 == e->stop_after) return e->stop_value;
        return ENCDEC_OK;
    }
    std::string joined() const {
        std::string s;
        for (const auto &l : lines) s += l;
        return s;
    }
};

struct decoded {
    std::vector<std::pair<std::string, bool>> lines;

    // Returns nothing, so unlike the encoder's writer it cannot stop a call.
    static void writer(void *ctx, bigvstring *line, bool eol) {
        static_cast<decoded *>(ctx)->lines.emplace_back(text(*line), eol);
    }
    // Drops the `eol` flags and adds no line breaks.
    std::string joined() const {
        std::string s;
        for (const auto &l : lines) s += l.first;
        return s;
    }
};

// A stream in one direction; push() feeds a piece.
class stream {
  public:
    // `code` and `term` are plain ints so that tests can pass codes outside the enum, such as -3.
    stream(bool encode, int code, int term = encdec_term_NONE, int32_t maxlen = 0,
           const std::string &filename = "")
        : encode_(encode) {
        vstring f = vs(filename);
        encdec_init(&rec, encode, static_cast<content_encodings>(code),
                    static_cast<encdec_terminators>(term), maxlen, &f);
    }
    // `eol` matters only when encoding.
    int32_t push(const std::string &data, bool last, bool eol = false) {
        // The codec works on this local copy, so its changes to the input do not reach the caller.
        bigvstring b = cs<1024>(data);
        return encode_ ? encode_bigvstring(&b, eol, last, &enc, encoded::writer, &rec)
                       : decode_bigvstring(&b, last, &dec, decoded::writer, &rec);
    }
    // Carries the state from push to push; tests set fields such as `mailbox` before the first
    // one.
    encdec_type rec{};
    encoded enc;
    decoded dec;

  private:
    bool encode_;
};

// Encodes a whole blob in pieces of `piece` bytes and joins the lines.
inline std::vector<std::string> encode_all(int code, const std::string &data, size_t piece = 700,
                                           int32_t maxlen = 0) {
    stream s(true, code, encdec_term_NONE, maxlen);
    size_t at = 0;
    // Runs once even for empty data, so the stream still gets its last call. `piece` must be at
    // least 1, or `at` never advances.
    do {
        const size_t k = std::min(piece, data.size() - at);
        // 1400 bytes in pieces of 700 make two pushes, the second one last.
        s.push(data.substr(at, k), at + k >= data.size());
        at += k;
    } while (at < data.size());
    return s.enc.lines;
}

// Cuts ignore line ends, so this suits codes that accept any cut.
inline std::string decode_all(int code, const std::string &text_in, size_t piece = 1000) {
    stream s(false, code);
    size_t at = 0;
    do {
        const size_t k = std::min(piece, text_in.size() - at);
        s.push(text_in.substr(at, k), at + k >= text_in.size());
        at += k;
    } while (at < text_in.size());
    return s.dec.joined();
}

} // namespace orve_test

#endif
