/* A configuration record with comment characters set and a tailor file naming the mapping and
 * conversion files in the test's own directory; load_mappings() reads a mapping file text. */
#ifndef ORVE_TESTS_REWRITE_MAPPING_FIXTURE_H
#define ORVE_TESTS_REWRITE_MAPPING_FIXTURE_H

#include "../config/config_fixture.h"
#include "config/image.h"
#include "os/tailor.h"
#include "core/lists.h"
#include "rewrite/mapping.h"
#include "support/cs_fixtures.h"
#include "support/rewrite_config.h"

#include <cstdio>
#include <string>

namespace orve_test {

class MappingTest : public ConfigRecordTest {
  protected:
    void SetUp() override {
        ConfigRecordTest::SetUp();
        write_tailor({"ORVE_TABLE=" + dir_, "ORVE_DB_TMP=" + path("dbtmp/"), "ORVE_MAPPING_FILE=" + path("mappings"),
                      "ORVE_CONVERSION_FILE=" + path("conversions"),
                      "ORVE_PERSONAL_CONVERSION_FILE=" + path("personal")});
        drop_tailor();
        reset_record();
    }
    // The tailor file is read once per process: forget it so the test's own is read.
    static void drop_tailor() {
        option *old = os_tailor_options_set(nullptr);
        dispose_options(&old);
    }
    void TearDown() override {
        drop_tailor();
        dispose_vstringl_list(&mm_file_member_list);
        mm_environment = {};
        free_tables();
        ConfigRecordTest::TearDown();
    }
    void reset_record() {
        free_tables();
        for (char *&p : rec().string_pool) {
            os_free(p);
            p = nullptr;
        }
        rec() = mm_master_record{};
        rec().map_names_size = 32;
        rec().wild_pool_size = 8000;
        mm_char_set_add(rec().comment_chars, ';');
        mm_char_set_add(rec().comment_chars, '!');
    }
    void free_tables() {
        mm_master_record &m = rec();
        release_mapping_tables(m);
        os_free(m.conversion);
        os_free(m.personal_conversion);
        m.conversion = m.personal_conversion = nullptr;
    }
    bool load_mappings(const std::string &text) {
        reset_record();
        write_file(path("mappings"), text);
        mm_global_reply = {};
        return mm_read_mapping_file();
    }
    // Applies a mapping by name without context; the output and the result flags.
    std::string apply(const std::string &name, const std::string &input,
                      mm_char_set *flags = nullptr, const std::string &in_flags = "") {
        vstring n = vs(name);
        const int32_t handle = mm_find_mapping(&n, true);
        bigvstring in = cs<1024>(input);
        vstring out{};
        mm_char_set local{};
        mm_char_set *f = flags ? flags : &local;
        *f = mm_char_set{};
        for (char c : in_flags) mm_char_set_add(*f, static_cast<unsigned char>(c));
        mmc_apply_mapping(nullptr, &in, handle, &out, f);
        return str(out);
    }
    std::string reply() { return str(mm_global_reply.rp_line); }
};

// The flag letters (printable characters) of a set, in byte order.
inline std::string letters(const mm_char_set &f) {
    std::string s;
    for (int c = 33; c < 127; c++)
        if (mm_char_set_has(f, static_cast<unsigned char>(c))) s += static_cast<char>(c);
    return s;
}
// The match numbers 0..32 of a set, as "0,1".
inline std::string matches(const mm_char_set &f) {
    std::string s;
    for (int c = 0; c <= 32; c++)
        if (mm_char_set_has(f, static_cast<unsigned char>(c))) {
            if (!s.empty()) s += ',';
            s += std::to_string(c);
        }
    return s;
}

} // namespace orve_test

#endif
