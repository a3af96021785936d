/* charset_fuzz.h - the character-set load for the fuzz targets of its readers.
 *
 * A private table directory, made once per fuzz process, holds small valid tables; each run
 * writes the fuzz input as one of them (`file`), loads everything from text with ch_init and
 * checks the outcome: 9, or 170 with a reply that is 170 or 201. A load that succeeded is then
 * asked the lookups that read the tables (names, mnemonics, content, magic, languages, the
 * break test) and ended, so that LeakSanitizer sees every table freed. The other files are
 * put back after the run.
 */
#ifndef ORVE_FUZZ_CHARSET_FUZZ_H
#define ORVE_FUZZ_CHARSET_FUZZ_H

#include "charset/charset.h"
#include "core/lists.h"
#include "core/vstring.h"
#include "os/options.h"
#include "os/tailor.h"
#include "scratch_file.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <unistd.h>

namespace charset_fuzz {

struct table_file {
    const char *name;
    const char *text;
};

inline constexpr table_file TABLES[] = {
    {"charnames.txt", "NU 0000 NULL\nSP 0020 SPACE\nA 0041 LATIN CAPITAL LETTER A\n"
                      "a 0061 LATIN SMALL LETTER A\ne 0065 LATIN SMALL LETTER E\n"
                      "e' 00E9 LATIN SMALL LETTER E WITH ACUTE\n\"' 0301 COMBINING ACUTE ACCENT\n"},
    {"charsubs.txt", "{e'} {e \"'}\n"},
    {"charsets.txt", "&charset US-ASCII\n&alias ascii\n&code 0\nNU SP A a e\n\n"
                     "&charset X-ONE\n&code 0\ne' \"'\n&comb2 e \"' e'\n\n&charset UTF-8\n&special 5\n"},
    {"names.txt", "*.txt TEXT text/plain 7BIT\n*.bin\n"},
    {"magic.dat", "0 string %PDF- application/pdf\n0 byte <5 x/small\n>1 short 16%0102 x/two\n"},
    {"countries.txt", "US United States\nDE Germany\n"},
    {"languages.txt", "en,eng(us-ascii) English\nde,deu(iso-8859-1) German\n"},
    {"charsets_ps.txt", "SP space\nA A\na a\ne' eacute\n"},
};

inline std::string &table_dir() {
    static std::string dir;
    if (dir.empty()) {
        std::string tmpl = fuzz_temp_dir() + "/orve-charset-fuzz-XXXXXX";
        if (mkdtemp(tmpl.data()) == nullptr) std::abort();
        dir = tmpl;
        const std::string tailor = dir + "/orve_tailor";
        FILE *t = std::fopen(tailor.c_str(), "w");
        if (t == nullptr) std::abort();
        std::fprintf(t, "ORVE_TABLE=%s/\nORVE_NAME_CONTENT_FILE=%s/names.txt\n", dir.c_str(), dir.c_str());
        std::fclose(t);
        setenv("ORVE_TAILOR", tailor.c_str(), 1);
        option *old = os_tailor_options_set(nullptr);
        dispose_options(&old);
        ch_set_force_config_read(1);
    }
    return dir;
}

inline bool write(const std::string &name, const void *data, size_t size) {
    FILE *f = std::fopen((table_dir() + "/" + name).c_str(), "wb");
    if (f == nullptr) return false;
    const bool ok = std::fwrite(data, 1, size, f) == size;
    return std::fclose(f) == 0 && ok;
}

inline void restore() {
    for (const table_file &t : TABLES) write(t.name, t.text, std::strlen(t.text));
}

// Asks every lookup something over the loaded tables.
inline void lookups() {
    for (const char *n : {"ascii", "X-ONE", "utf-8", "nosuch", ""}) {
        vstring v{};
        orve::cs_sets(&v, n);
        const int32_t i = ch_find_charset(&v);
        shortvstring name{};
        ch_index_to_name(i, &name);
        for (const char *mn : {"e'", "A", "zz"}) {
            vstring m{};
            orve::cs_sets(&m, mn);
            (void)ch_mnemonic_to_char(&m, i);
        }
        for (int32_t c = -1; c < 300; c += 37) {
            vstring m{};
            ch_char_to_mnemonic(c, i, &m);
        }
        (void)ch_break_ok("e\xC3\x1B$B", 5, 0, i);
    }
    vstring file{}, type{}, sub{};
    orve::cs_sets(&file, "a.txt");
    const int32_t k = ch_find_name(&file);
    uint8_t mode = 0, enc = 0;
    vstring sep{};
    option *params = nullptr;
    ch_get_name_info(k, &mode, &sep, &type, &sub, &params, &enc);
    ch_get_name_info(-k, &mode, &sep, &type, &sub, nullptr, &enc);
    dispose_options(&params);
    orve::cs_sets(&type, "text");
    orve::cs_sets(&sub, "plain");
    (void)ch_find_type(&type, &sub);
    bigvstring sample{};
    orve::cs_sets(&sample, "%PDF-1.4\x01\x01\x02");
    (void)ch_find_magic(&sample, &type, &sub, &params);
    dispose_options(&params);
    vstring lang{}, cs{};
    orve::cs_sets(&lang, "eng-GB (x)");
    ch_language_to_charset(&lang, &cs);
    bigvstring in{}, out{};
    orve::cs_sets(&in, "ENG, de_CH (comment \\) x)");
    bigvstringl *over = nullptr;
    ch_canonicalize_language(&in, nullptr, &out, &over);
    dispose_bigvstringl_list(&over);
    vstring code{}, country{};
    orve::cs_sets(&code, "us");
    (void)ch_country_code_to_name(&code, &country);
    (void)ch_country_name_to_code(&country, &code);
}

// Writes the input as `file`, loads and checks.
inline int run(const char *file, const uint8_t *data, size_t size) {
    table_dir();
    restore();
    if (!write(file, data, size)) return 0;
    const rp_replyval r = ch_init();
    rp_bufstruct reply{};
    ch_rrply(&reply);
    if (r == 9) {
        if (ch_master_table == nullptr || ch_loaded_state() != 1) std::abort();
        lookups();
        ch_end();
    } else if (r != 170 || (reply.rp_val != 170 && reply.rp_val != 201) || ch_master_table != nullptr) {
        std::abort();
    }
    return 0;
}

} // namespace charset_fuzz

#endif
