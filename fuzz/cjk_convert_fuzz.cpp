// The CJK converters on arbitrary bytes and capacities.
//
// Input: byte 0 chooses the converter, bytes 1-2 the capacity, the rest is the text. The tables
// are filled with a mapping of their own (every code of each range to a CJK code point), so
// that every path of the converters is reachable. Checks: the output never passes the capacity,
// the ISO 2022 writers end in ASCII (their last escape is ESC ( B, their last shift SI) when the
// input holds no shift or escape bytes of its own, and UTF-8 written is well formed.
#include "charset/cjk.h"
#include "charset_fuzz.h"

#include <string>

namespace {

using converter = void (*)(const char *, int32_t, char *, int32_t *, int32_t);

struct entry {
    converter f;
    char closes; // 'J' ends in ESC ( B, 'K' ends shifted in, 'U' writes UTF-8, 0 other bytes
};
constexpr entry CONVERTERS[] = {
    {ch_jis_to_kanji_dec, 0},  {ch_kanji_dec_to_jis, 'J'}, {ch_euc_jp_to_kanji_dec, 0},
    {ch_shift_jis_to_jis, 'J'}, {ch_jis_to_shift_jis, 0},  {ch_jis_to_utf8, 'U'},
    {ch_euc_jp_to_utf8, 'U'},  {ch_shift_jis_to_utf8, 'U'}, {ch_utf8_to_jis, 'J'},
    {ch_utf8_to_euc_jp, 0},    {ch_utf8_to_shift_jis, 0},  {ch_2022_kr_to_euc_kr, 0},
    {ch_euc_kr_to_2022_kr, 'K'}, {ch_2022_cn_to_utf8, 'U'}, {ch_2022_kr_to_utf8, 'U'},
    {ch_utf8_to_2022_kr, 'K'}, {ch_euc_cn_to_utf8, 'U'},   {ch_utf8_to_euc_cn, 0},
    {ch_euc_kr_to_utf8, 'U'},  {ch_utf8_to_euc_kr, 0},     {ch_big5_to_utf8, 'U'},
    {ch_utf8_to_big5, 0},      {ch_euc_tw_to_utf8, 'U'},   {ch_utf8_to_euc_tw, 0},
    {ch_utf8_to_gb18030, 0},   {ch_gb18030_to_utf8, 'U'},
};
constexpr int N = sizeof CONVERTERS / sizeof CONVERTERS[0];

template <typename F> void each_code(uint32_t first, uint32_t last, F f) {
    for (uint32_t c = first; c <= last; c++) f(c, static_cast<uint16_t>(0x4E00 + (c - first) % 0x5000));
}

void fill_tables() {
    ch_master_record *m = ch_master_table;
    ch_jis_tables *j = m->jis_tables;
    ch_hangul_tables *k = m->hangul_tables;
    ch_cn_tables *c = m->cn_tables;
    each_code(0x2121, 0x7C7E, [&](uint32_t code, uint16_t u) {
        j->jis0208_to_unicode[code - 0x2121] = u;
        j->unicode_to_jis0208[u] = static_cast<uint16_t>(code);
    });
    each_code(0x2121, 0x7D7E, [&](uint32_t code, uint16_t u) {
        k->ksx1001_to_unicode[code - 0x2121] = u;
        k->unicode_to_ksx1001[u] = static_cast<uint16_t>(code);
    });
    each_code(0x2121, 0x777E, [&](uint32_t code, uint16_t u) {
        c->gb2312_to_unicode[code - 0x2121] = u;
        c->unicode_to_gb2312[u] = static_cast<uint16_t>(code);
    });
    each_code(0xA140, 0xF9D5, [&](uint32_t code, uint16_t u) {
        c->big5_to_unicode[code - 0xA140] = u;
        c->unicode_to_big5[u] = static_cast<uint16_t>(code);
    });
    each_code(0x2121, 0x7D4B, [&](uint32_t code, uint16_t u) {
        c->cns11643_to_unicode_1[code - 0x2121] = u;
        c->unicode_to_cns11643[u] = static_cast<int32_t>(0x10000 + code);
    });
    each_code(0x2121, 0x7244, [&](uint32_t code, uint16_t u) { c->cns11643_to_unicode_2[code - 0x2121] = u; });
    for (uint32_t u = 0x80; u < 0x10000; u++)
        if (u < 0xD800 || u > 0xDFFF) c->unicode_to_gb18030[u] = ch_gb18030_of_index(static_cast<int32_t>(u - 0x80));
    // a few two-byte codes through the hash
    for (uint32_t n = 1; n < 200; n++) {
        const uint32_t g = 0xB0A0 + n, u = 0x3000 + n;
        c->unicode_to_gb18030[u] = g;
        ch_cn_hash &head = c->gb18030_to_unicode[(g ^ (g >> 15) ^ (g >> 30)) & 0x7FFF];
        c->gb18030_to_unicode[n] = {0, head.indx, u, g};
        head.indx = static_cast<uint16_t>(n);
    }
    j->jis0208_valid = k->ksx1001_valid = c->gb2312_valid = c->big5_valid = c->cns11643_valid =
        c->gb18030_valid = 1;
    ch_gb18030_build_index();
}

void load() {
    charset_fuzz::table_dir();
    charset_fuzz::restore();
    if (ch_init() != 9) std::abort();
    fill_tables();
}

bool well_formed_utf8(const std::string &s) {
    size_t i = 0;
    while (i < s.size()) {
        const unsigned char c = static_cast<unsigned char>(s[i]);
        const size_t n = c < 0x80 ? 1 : c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : c >= 0xC2 ? 2 : 0;
        if (n == 0 || i + n > s.size()) return false;
        for (size_t k = 1; k < n; k++)
            if ((static_cast<unsigned char>(s[i + k]) & 0xC0) != 0x80) return false;
        i += n;
    }
    return true;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    static const bool loaded = (load(), true);
    (void)loaded;
    if (size < 3) return 0;
    const entry &e = CONVERTERS[data[0] % N];
    const int32_t cap = (data[1] << 8 | data[2]) % 4096;
    const std::string in(reinterpret_cast<const char *>(data + 3), size - 3);
    std::string out(static_cast<size_t>(cap) + 8, '\x55');
    int32_t len = -1;
    e.f(in.data(), static_cast<int32_t>(in.size()), out.data(), &len, cap);
    if (len < 0 || len > cap) std::abort();
    for (size_t i = static_cast<size_t>(cap); i < out.size(); i++)
        if (out[i] != '\x55') std::abort();
    out.resize(static_cast<size_t>(len));
    if (e.closes == 'U' && !well_formed_utf8(out)) std::abort();
    // shifts and escapes of the input itself are passed on; only ours must be closed
    const bool own_shifts = in.find_first_of("\x0e\x0f\x1b") == std::string::npos;
    if (e.closes == 'J' && own_shifts) {
        const size_t esc = out.rfind("\x1b$B");
        if (esc != std::string::npos && out.find("\x1b(B", esc) == std::string::npos) std::abort();
    }
    if (e.closes == 'K' && own_shifts) {
        const size_t shift = out.find_last_of("\x0e\x0f");
        if (shift != std::string::npos && out[shift] != '\x0f') std::abort();
    }
    return 0;
}
