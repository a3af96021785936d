#include "support/charset_tables.h"

#include <cstring>
#include <fstream>
#include <sstream>

namespace orve_test {

namespace {

constexpr const char *TABLE_FILES[] = {"charnames.txt",  "charsubs.txt",  "charsets.txt",
                                       "names.txt",      "magic.dat",     "countries.txt",
                                       "languages.txt",  "maximum_charset.dat",
                                       "charsets_ps.txt"};

// Appends `bytes` bytes at an 8-byte boundary and returns their offset (0 for none).
uint32_t put(std::string &image, const void *data, size_t bytes) {
    if (data == nullptr || bytes == 0) return 0;
    image.resize((image.size() + 7) / 8 * 8, '\0');
    const uint32_t at = static_cast<uint32_t>(image.size());
    image.append(static_cast<const char *>(data), bytes);
    return at;
}

size_t n(int32_t count) { return count < 0 ? 0 : static_cast<size_t>(count); }

} // namespace

std::string copy_charset_tables(const std::string &table_dir) {
    for (const char *name : TABLE_FILES) {
        std::ifstream in(std::string(ORVE_FIXTURES) + "/charset/" + name, std::ios::binary);
        std::ofstream out(table_dir + "/" + name, std::ios::binary | std::ios::trunc);
        out << in.rdbuf();
    }
    return "ORVE_NAME_CONTENT_FILE=" + table_dir + "/names.txt";
}

std::string build_charset_image(const ch_master_record &m, const char *version) {
    ch_master_image h{};
    ch_copy_values(m, h);
    std::memcpy(h.version_string, version, CH_VERSION_LENGTH);
    std::string image(sizeof h, '\0');
    h.chars = put(image, m.chars, n(m.chars_use));
    h.charnames = put(image, m.charnames, CH_CHARNAMES_SIZE * sizeof(int32_t));
    h.charset_def = put(image, m.charset_def, n(m.charset_def_use) * sizeof(ch_charset_def));
    h.chardup_def = put(image, m.chardup_def, n(m.chardup_def_use) * sizeof(ch_chardup_def));
    h.mnemonic_table = put(image, m.mnemonic_table, n(m.mnemonic_size) * sizeof(sy_tableentry));
    h.charset_name = put(image, m.charset_name, n(m.charset_name_size) * sizeof(sy_tableentry));
    h.charset_ref = put(image, m.charset_ref, n(m.charset_name_size) * sizeof(int16_t));
    h.charsub_def = put(image, m.charsub_def, n(m.charsub_def_use) * sizeof(int32_t));
    h.charsub_unit = put(image, m.charsub_unit, n(m.charsub_unit_use) * sizeof(ch_charsub_unit));
    h.country_code_hash = put(image, m.country_code_hash, n(m.country_hash_size) * sizeof(sy_tableentry));
    h.country_name_hash = put(image, m.country_name_hash, n(m.country_hash_size) * sizeof(sy_tableentry));
    h.language_code_hash = put(image, m.language_code_hash, n(m.language_hash_size) * sizeof(sy_tableentry));
    h.language_number = put(image, m.language_number,
                            n(m.language_hash_size) * sizeof(ch_language_number_record));
    h.name_content = put(image, m.name_content, n(m.name_content_use) * sizeof(ch_name_content));
    h.magic_entry = put(image, m.magic_entry, n(m.magic_entry_use) * sizeof(ch_magic_entry));
    h.oid_table = put(image, m.oid_table, n(m.oid_table_use) * sizeof(ch_oid_node));
    h.hangul_tables = put(image, m.hangul_tables, sizeof(ch_hangul_tables));
    h.jis_tables = put(image, m.jis_tables, sizeof(ch_jis_tables));
    h.cn_tables = put(image, m.cn_tables, sizeof(ch_cn_tables));
    h.esc_table = put(image, m.esc_table, CH_ESC_TABLE_SIZE * sizeof(int32_t));
    std::memcpy(image.data(), &h, sizeof h);
    return image;
}

void write_charset_image(const std::string &path, const ch_master_record &rec, const char *version) {
    std::ofstream(path, std::ios::binary | std::ios::trunc) << build_charset_image(rec, version);
}

} // namespace orve_test
