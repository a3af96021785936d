// Tab expansion and compression on arbitrary lines and tab settings.
//
// Input: byte 0 the regular stop spacing, byte 1 the last column (times 4), the rest the line.
// Checks: results stay within 1024 bytes, ch_entab never lengthens a line, and on a line of
// printable characters and blanks expanding the compressed line gives the expanded original.
#include "charset/tabs.h"
#include "core/vstring.h"

#include <memory>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size < 2) return 0;
    static std::unique_ptr<ch_tabsettings> t(new ch_tabsettings{});
    ch_initab(t.get());
    t->maxcol = data[1] * 4 + 1;
    ch_wiptab(t.get());
    ch_regtab(data[0] % 40, t.get());
    bigvstring line{};
    orve::cs_set(&line, reinterpret_cast<const char *>(data + 2), static_cast<int32_t>(size - 2));
    bigvstring a{}, b{}, c{};
    int32_t count = 0;
    ch_detab(&line, &a, t.get(), &count);
    ch_detbf(&line, &b, t.get(), nullptr);
    ch_entab(&line, &c, t.get(), &count);
    if (a.length > 1024 || b.length > 1024 || c.length > line.length) std::abort();
    ch_entbf(&line, &b, t.get(), &count);
    bool printable = true;
    for (int32_t i = 0; i < line.length; i++) {
        const unsigned char ch = static_cast<unsigned char>(line.body[i]);
        if (ch < 0x20 || ch >= 0x7F) printable = false;
    }
    // positions clamp at the last column, so only lines that fit are compared
    if (printable && line.length < t->maxcol) {
        bigvstring d{};
        ch_detab(&c, &d, t.get(), nullptr);
        if (d.length != line.length || std::string(d.body, d.length) != std::string(line.body, line.length))
            std::abort();
    }
    return 0;
}
