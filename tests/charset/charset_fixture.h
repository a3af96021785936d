/* charset_fixture.h - a private ORVE_TABLE holding the small character-set tables.
 *
 * CharsetTest: the fixture files copied into the test's directory, a tailor file naming them
 * (ORVE_CHARSET_DATA names charset.img there, which does not exist until a test writes it),
 * and the module unloaded before and after each test. file() replaces one table file;
 * load() runs ch_init; reply() is the module reply's text.
 */
#ifndef ORVE_TEST_CHARSET_FIXTURE_H
#define ORVE_TEST_CHARSET_FIXTURE_H

#include "charset/charset.h"
#include "core/vstring.h"
#include "support/charset_tables.h"
#include "support/tailor_fixture.h"

#include <string>
#include <vector>

namespace charset_test {

inline std::string text(const vstring &v) { return std::string(v.body, static_cast<size_t>(v.length)); }
inline vstring vs(const std::string &s) {
    vstring v{};
    orve::cs_set(&v, s.data(), static_cast<int32_t>(s.size()));
    return v;
}

inline int32_t charset_index(const std::string &name) {
    const vstring v = vs(name);
    return ch_find_charset(&v);
}

class CharsetTest : public orve_test::TailorTest {
  protected:
    void SetUp() override {
        TailorTest::SetUp();
        ch_end();
        ch_environment = {};
        unsetenv("ORVE_CHARSET_DATA");
        tailor();
    }
    void TearDown() override {
        ch_end();
        ch_environment = {};
        TailorTest::TearDown();
    }
    void tailor(const std::vector<std::string> &extra = {}) {
        std::vector<std::string> t = {"ORVE_TABLE=" + dir_ + "/", orve_test::copy_charset_tables(dir_),
                                      "ORVE_CHARSET_DATA=" + path("charset.img")};
        t.insert(t.end(), extra.begin(), extra.end());
        write_tailor(t);
        drop_tailor();
    }
    void file(const std::string &name, const std::string &content) {
        orve_test::write_file(path(name), content);
    }
    rp_replyval load() { return ch_init(); }
    static std::string reply() {
        rp_bufstruct r{};
        ch_rrply(&r);
        return text(r.rp_line);
    }
    static rp_replyval reply_value() {
        rp_bufstruct r{};
        ch_rrply(&r);
        return r.rp_val;
    }
    static int32_t index(const std::string &name) {
        const vstring v = vs(name);
        return ch_find_charset(&v);
    }
    // Loads with `name` replaced by `content`: the reply value and text of the failure.
    std::string fails_with(const std::string &name, const std::string &content) {
        file(name, content);
        const rp_replyval r = load();
        EXPECT_EQ(r, 170) << name;
        EXPECT_EQ(ch_loaded_state(), 0);
        EXPECT_EQ(ch_master_table, nullptr);
        return reply();
    }
};

} // namespace charset_test

#endif
