// The seven CJK table readers on arbitrary file contents.
//
// Input: byte 0 chooses the file, the rest is its text. The reader either loads the file or
// fails with a 201 reply; afterwards the GB 18030 index table is rebuilt from what was read.
#include "charset/cjk.h"
#include "charset_fuzz.h"

namespace {

constexpr const char *FILES[] = {"ksx1001.txt", "jis0208.txt", "jis0212.txt", "gb18030.txt",
                                 "gb2312.txt",  "big5.txt",    "cns11643.txt"};

void load() {
    charset_fuzz::table_dir();
    charset_fuzz::restore();
    if (ch_init() != 9) std::abort();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    static const bool loaded = (load(), true);
    (void)loaded;
    if (size < 1) return 0;
    const int which = data[0] % 7;
    for (const char *f : FILES) std::remove((charset_fuzz::table_dir() + "/" + f).c_str());
    if (!charset_fuzz::write(FILES[which], data + 1, size - 1)) return 0;
    bool ok = false;
    if (which == 0) ok = ch_read_hangul_file();
    else if (which <= 2) ok = ch_read_jis_files();
    else ok = ch_read_cn_files();
    if (!ok) {
        rp_bufstruct r{};
        ch_rrply(&r);
        if (r.rp_val != 201 && r.rp_val != 170) std::abort();
    }
    ch_gb18030_build_index();
    return 0;
}
