// Fuzzes both X.400 address conversions over the test gateway's rules (written once at start
// into databases of a private directory through the library's own database layer): the input
// as an RFC 822 address through x400_parse_822_address, and read as O/R text through
// x400_avpl_to_822. Checks: no crash, no leak, every result within its capacity, lists within
// the node limit; a conversion always ends.
#include "core/vstring.h"
#include "os/database.h"
#include "x400/avpl.h"
#include "x400/convert.h"
#include "x400/ortext.h"

#include "../tests/x400/x400_keys.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <string_view>
#include <unistd.h>

namespace {

using x400_test::KEYS;

void require(bool ok) {
    if (!ok) std::abort();
}

struct rule {
    const char *key, *tmpl;
};

// The fixture rules of tests/fixtures/x400, and a few that exercise routes and calls.
constexpr rule TO_RULES[] = {
    {"x.example", "/C=US/ADMD= /PRMD=Example/O=X/"},
    {".x.example", "/C=US/ADMD= /PRMD=Example/O=X/OU=$+$H$-/"},
    {"gw.x.example", "$Y$O"},
    {"$H", "/C=US/ADMD= /PRMD=Example/O=Gateway/$EDD.RFC-822=$+$U@$H$-/$Y$Tgw-"},
    {"gw-$U", "$S"},
    {"$P", "/O=Unknown/"},
    {"$E", "/O=Empty/"},
    {"$D", "$E/DD.RFC-822=$+$H$-/"},
};
constexpr rule FROM_RULES[] = {
    {"/C=US/ADMD= /PRMD=Example/O=X", "$N$Hx.example"},
    {"/C=US/ADMD= /PRMD=Example/O=X/OU=*/S=*/G=*/", "$N$H$4*.x.example$2&$</S=$5*/G=$6*/"},
    {"/C=US/ADMD= /PRMD=Example/O=Gateway/DD.RFC-822=*/", "$1D$W$4*"},
    {"/S=*/", "$O$M$0*$1&$Hs.example$0&"},
    {"/C=*", "$<$0*"},
    {"$N", "$1&$M$U"},
    {"$O", "$M$U"},
    {"$D", "$G$W$U@gw.x.example"},
};

void store(int32_t database, const rule *rules, size_t n) {
    for (size_t i = 0; i < n; ++i) {
        vstring k, v;
        initstrings(&k, rules[i].key);
        initstrings(&v, rules[i].tmpl);
        require(os_make_database_entry(database, &k, &v, true, 1, false, 0) == 1);
    }
}

bool setup() {
    char dir[] = "/tmp/x400_convert_fuzzXXXXXX";
    if (!mkdtemp(dir)) std::abort();
    const std::string d = dir;
    std::ofstream(d + "/tailor") << "ORVE_DB_TMP=" << d << "/dbtmp/\n"
                                 << "ORVE_TO_X400_DATABASE=" << d << "/to\n"
                                 << "ORVE_FROM_X400_DATABASE=" << d << "/from\n";
    setenv("ORVE_TAILOR", (d + "/tailor").c_str(), 1);
    store(to_x400_database, TO_RULES, sizeof TO_RULES / sizeof TO_RULES[0]);
    store(from_x400_database, FROM_RULES, sizeof FROM_RULES / sizeof FROM_RULES[0]);
    return true;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    static const bool ready = setup();
    (void)ready;
    if (size > 600) return 0;
    const std::string_view text(reinterpret_cast<const char *>(data), size);
    vstring none;
    none.length = 0;
    if (size <= 256) {
        vstring adr, host;
        initstring(&adr, text.data(), static_cast<int32_t>(size));
        initstrings(&host, "gw.x.example");
        AVPL l = nullptr;
        x400_misc_flags f = 0;
        const x400_parse_result r = x400_parse_822_address(
            &adr, &host, &l, &f, 1, 25, KEYS, 4, to_x400_database, size & 1, size & 2, false,
            size & 4, false, &none, &none, nullptr);
        require(r >= x400_no_error && r <= x400_complete_failure);
        require(x400_avpl_length(l, X400_MAX_AVPL_NODES) <= X400_MAX_AVPL_NODES);
        x400_disp_avpl(&l);
    }
    AVPL l = nullptr;
    if (x400_mbx_to_avpl(text, &l, false, 0, X400_PS_NONE)) {
        x400_avpl_key_decode(l, 1, 25, KEYS, 4);
        vstring adr, org;
        x400_misc_flags f = 0;
        x400_avpl_to_822(&l, &adr, &org, &f, 1, 25, KEYS, from_x400_database, size & 1, false,
                         size & 4, size & 2, false, nullptr);
        require(adr.length >= 0 && adr.length <= 256 && org.length >= 0 && org.length <= 256);
    }
    x400_disp_avpl(&l);
    return 0;
}
