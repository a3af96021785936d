/* charset_image_fuzz.cpp - libFuzzer target: the loader of compiled character-set images.
 *
 * Input: the bytes of an image, or, when the input starts with "M", those bytes written over a
 * valid image (made once from the small tables) from the offset given by the next two bytes,
 * so that runs reach past the header checks. Checks: ch_load_image answers 9 or 201; an
 * accepted image has every table inside the input, and the lookups over it stay in bounds
 * (ASan reads outside the copy of the input).
 */
#include "charset_fuzz.h"
#include "support/charset_tables.h"

#include <vector>

namespace {

const std::string &valid_image() {
    static std::string image;
    if (image.empty()) {
        charset_fuzz::table_dir();
        charset_fuzz::restore();
        if (ch_init() != 9) std::abort();
        image = orve_test::build_charset_image(*ch_master_table);
        ch_end();
    }
    return image;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    std::vector<char> bytes;
    if (size >= 3 && data[0] == 'M') {
        const std::string &v = valid_image();
        const size_t at = (static_cast<size_t>(data[1]) << 8 | data[2]) % (sizeof(ch_master_image) + 64);
        bytes.assign(v.begin(), v.end());
        for (size_t i = 3; i < size && at + i - 3 < bytes.size(); i++) bytes[at + i - 3] = static_cast<char>(data[i]);
    } else {
        bytes.assign(data, data + size);
    }
    ch_master_record rec{};
    const rp_replyval r = ch_load_image(bytes.data(), bytes.size(), &rec);
    if (r != 9 && r != 201) std::abort();
    if (r != 9) return 0;
    ch_master_record *saved = ch_master_table;
    ch_master_table = &rec;
    charset_fuzz::lookups();
    ch_master_table = saved;
    return 0;
}
