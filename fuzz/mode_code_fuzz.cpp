/* mode_code_fuzz.cpp - libFuzzer target for the format converter.
 *
 * Input layout: byte 0 picks one of the content-mode pairs that have a conversion, byte 1
 * seeds the cuts of the rest into calls, byte 2 switches the CRC checks and the holding back
 * of stream 1. The rest is converted once in calls of 1024 bytes and once in random cuts; the
 * two runs must agree on the status, the reason and every output stream's bytes, and no
 * output piece may exceed 1024 bytes.
 */
#include "encoding/modes.h"
#include "core/vstring.h"

#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

namespace {

const int PAIRS[][2] = {
    {cm_enriched, cm_text},        {cm_html, cm_text},
    {cm_record, cm_text},          {cm_record_attribute, cm_text},
    {cm_block, cm_binhex},         {cm_block, cm_macbinary},
    {cm_applesingle, cm_block},    {cm_applesingle, cm_appledouble},
    {cm_applesingle, cm_binhex},   {cm_applesingle, cm_macbinary},
    {cm_appledouble, cm_block},    {cm_appledouble, cm_binhex},
    {cm_appledouble, cm_macbinary}, {cm_binhex, cm_block},
    {cm_binhex, cm_applesingle},   {cm_binhex, cm_appledouble},
    {cm_binhex, cm_macbinary},     {cm_macbinary, cm_block},
    {cm_macbinary, cm_applesingle}, {cm_macbinary, cm_appledouble},
    {cm_macbinary, cm_binhex},
};

struct result {
    int32_t status = 0;
    std::string reason;
    std::string out[2];
    bool ended[2] = {false, false};
    static int32_t write(void *ctx, bigvstring *data, int32_t stream, bool last, vstring *) {
        auto *r = static_cast<result *>(ctx);
        if (data->length > 1024 || stream < 0 || stream > 1) abort();
        if (r->ended[stream]) abort(); // nothing after the last piece of a stream
        r->out[stream].append(data->body, static_cast<size_t>(data->length));
        if (last) r->ended[stream] = true;
        return 9;
    }
    bool operator==(const result &o) const {
        return status == o.status && reason == o.reason && out[0] == o.out[0] && out[1] == o.out[1];
    }
};

result convert(int pair, uint8_t flags, const std::string &in, uint32_t seed, bool random) {
    mode_type *m = new mode_type;
    result r;
    if (mode_init(m, static_cast<content_modes>(PAIRS[pair][0]),
                  static_cast<content_modes>(PAIRS[pair][1]), 0, nullptr) != 9)
        abort();
    m->do_checksums = flags & 1;
    m->ordered_output = (flags >> 1) & 1;
    vstring reason;
    reason.length = 0;
    size_t at = 0;
    r.status = 9;
    while (at < in.size() && r.status == 9) {
        size_t k = 1024;
        if (random) {
            seed = seed * 1103515245u + 12345u;
            k = 1 + (seed >> 16) % 1024;
        }
        k = std::min(k, in.size() - at);
        bigvstring b;
        orve::cs_set(&b, in.data() + at, static_cast<int32_t>(k));
        r.status = mode_code(&b, 0, false, &r, result::write, m, &reason);
        at += k;
    }
    if (r.status == 9) {
        bigvstring e;
        e.length = 0;
        r.status = mode_code(&e, 0, true, &r, result::write, m, &reason);
        if (r.status == 9 && m->allowed == 1)
            r.status = mode_code(&e, 1, true, &r, result::write, m, &reason);
    }
    r.reason.assign(reason.body, static_cast<size_t>(reason.length));
    mode_end(m);
    delete m;
    return r;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size < 3) return 0;
    const int pair = data[0] % (sizeof PAIRS / sizeof PAIRS[0]);
    const std::string rest(reinterpret_cast<const char *>(data) + 3, size - 3);
    const result whole = convert(pair, data[2], rest, data[1], false);
    const result cut = convert(pair, data[2], rest, data[1], true);
    if (!(whole == cut)) abort();
    return 0;
}
