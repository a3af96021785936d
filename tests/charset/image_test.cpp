// The compiled character-set image: written from a text load it answers every lookup alike;
// a wrong version, a short header or a table outside the file is refused with the version
// text. Mapping is for the life of the process, so those tests run in forked children.
#include "charset_fixture.h"

#include "core/lists.h"
#include "os/options.h"
#include "support/orve_test.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

namespace {

using namespace charset_test;

// One line per lookup, so that two loads can be compared.
std::vector<std::string> probe() {
    // The raw index goes into the output next to the name, so an image that numbered its charsets
    // differently would be noticed even if every name still resolved. The tables must be loaded
    // before the call, since the last entry dereferences ch_master_table.
    std::vector<std::string> out;
    for (const char *name : {"US-ASCII", "ascii", "Latin1", "ISO-8859-1", "X-NATIONAL", "utf8",
                             "Shift_JIS", "nosuch"}) {
        const int32_t i = charset_index(name);
        shortvstring n{};
        ch_index_to_name(i, &n);
        out.push_back(std::string(name) + " " + std::to_string(i) + " " +
                      std::string(n.body, static_cast<size_t>(n.length)));
    }
    const int32_t latin1 = charset_index("latin1");
    for (const char *mn : {"e'", "A", "Eu", "NS", "zz"}) {
        const vstring v = vs(mn);
        out.push_back(std::string(mn) + " " + std::to_string(ch_mnemonic_to_char(&v, latin1)));
    }
    const vstring euro = vs("Eu");
    out.push_back(std::to_string(ch_mnemonic_to_char(&euro, charset_index("utf-8")))); // mnemonic table
    const vstring text_type = vs("text"), plain = vs("plain");
    out.push_back(std::to_string(ch_find_type(&text_type, &plain)));
    vstring m{};
    ch_char_to_mnemonic(0xE9, latin1, &m);
    out.push_back(text(m));
    for (const char *f : {"a.txt", "b.PDF", "c.dat", "d.none"}) {
        const vstring v = vs(f);
        const int32_t k = ch_find_name(&v);
        // Cleared for every file name, so that an output the call leaves alone prints the same in
        // both runs and not as a leftover of the previous name.
        uint8_t mode = 0, enc = 0;
        vstring sep{}, type{}, sub{};
        ch_get_name_info(k, &mode, &sep, &type, &sub, nullptr, &enc);
        out.push_back(std::string(f) + " " + std::to_string(k) + " " + std::to_string(mode) + " " +
                      text(type) + "/" + text(sub) + " " + std::to_string(enc));
    }
    for (const char *s : {"\x89PNG....", "GIF89a", "%PDF-1.4", "PK\x03\x04zz", "plain"}) {
        bigvstring b{};
        orve::cs_sets(&b, s);
        vstring t{}, st{};
        option *p = nullptr;
        const bool found = ch_find_magic(&b, &t, &st, &p);
        // The parameter list is received only to be freed; it takes no part in the comparison.
        dispose_options(&p);
        out.push_back(std::to_string(found) + " " + text(t) + "/" + text(st));
    }
    vstring country{};
    const vstring us = vs("us");
    out.push_back(std::to_string(ch_country_code_to_name(&us, &country)) + text(country));
    vstring cs{};
    const vstring tag = vs("de-AT");
    ch_language_to_charset(&tag, &cs);
    out.push_back(text(cs));
    bigvstring in{}, lang{};
    orve::cs_sets(&in, "ENG, ger-CH (x)");
    bigvstringl *over = nullptr;
    ch_canonicalize_language(&in, nullptr, &lang, &over);
    out.push_back(std::string(lang.body, static_cast<size_t>(lang.length)));
    dispose_bigvstringl_list(&over);
    // \xC3 is the lead byte of a two-byte UTF-8 character, so this answer depends on the charset's
    // kind having come through the image.
    out.push_back(std::to_string(ch_break_ok("\xC3", 1, 0, charset_index("utf-8"))));
    const vstring a = vs("latin1"), b = vs("l1");
    out.push_back(std::to_string(ch_vstringequal_charset(&a, &b)));
    // Read straight from the record and not through a lookup, so that esc_table itself is
    // exercised in both loads.
    out.push_back(std::to_string(ch_master_table->esc_table[0x2D41 - CH_ESC_FIRST]));
    return out;
}

TEST_F(CharsetTest, ImageAnswersAsTheTextLoad) {
    // Each step in the child returns its own number instead of using EXPECT, because a failure
    // recorded in a forked process does not reach the parent's test result. A status of 3, for
    // instance, means that the second load worked but config_status was not config_mapped.
    const int status = orve_test::run_in_child([&] {
        if (load() != 9) return 1;
        const std::vector<std::string> from_text = probe();
        // The image is built from the live tables, so it has to be written before ch_end drops
        // them. The end is needed too: with the tables still loaded the next load would return at
        // once and never look at the image. State 2 then tells a mapped image from state 1, a text
        // load.
        orve_test::write_charset_image(path("charset.img"), *ch_master_table);
        ch_end();
        if (load() != 9 || ch_loaded_state() != 2) return 2;
        if (ch_environment.config_status != config_mapped) return 3;
        if (probe() != from_text) return 4;
        // the end leaves a mapped image alone
        if (ch_end() != 9 || ch_master_table == nullptr || ch_loaded_state() != 2) return 5;
        return 0;
    });
    EXPECT_EQ(status, 0);
}

TEST_F(CharsetTest, ForcedReadIgnoresTheImage) {
    const int status = orve_test::run_in_child([&] {
        if (load() != 9) return 1;
        // The version is padded with blanks to ten characters, the width of the version field. An
        // image with this version is refused with 201 when it is looked at, so a load that
        // succeeds with state 1 shows that the forced read passed it by.
        orve_test::write_charset_image(path("charset.img"), *ch_master_table, "6.0-1     ");
        ch_end();
        ch_set_force_config_read(1);
        if (load() != 9 || ch_loaded_state() != 1) return 2;
        return 0;
    });
    EXPECT_EQ(status, 0);
}

TEST_F(CharsetTest, WrongVersionIsRefusedEachTime) {
    const int status = orve_test::run_in_child([&] {
        if (load() != 9) return 1;
        orve_test::write_charset_image(path("charset.img"), *ch_master_table, "6.0-1     ");
        ch_end();
        // The second round shows that a refusal is not remembered as a load: the image is checked
        // again, and there is no quiet fallback to the text files, which would give 9 and state 1.
        for (int i = 0; i < 2; i++) {
            if (load() != 201 || ch_loaded_state() != 0 || ch_master_table != nullptr) return 2;
            if (reply() != CH_IMAGE_MISMATCH_TEXT || reply_value() != 201) return 3;
        }
        return 0;
    });
    EXPECT_EQ(status, 0);
}

// Damaged images, checked by the loader directly (nothing is mapped).
TEST_F(CharsetTest, DamagedImagesAreRefused) {
    ASSERT_EQ(load(), 9) << reply();
    const std::string good = orve_test::build_charset_image(*ch_master_table);
    ch_master_record rec{};
    ASSERT_EQ(ch_load_image(good.data(), good.size(), &rec), 9);
    EXPECT_EQ(rec.charset_def_use, ch_master_table->charset_def_use);
    ASSERT_NE(rec.chars, nullptr);
    EXPECT_EQ(std::memcmp(rec.chars, ch_master_table->chars, static_cast<size_t>(rec.chars_use)), 0);

    // Offsets are in bytes and the image is a plain char buffer, so both helpers copy with memcpy
    // and do not cast to a uint32_t pointer, which could break alignment and aliasing rules.
    // Values are in the byte order of the host.
    auto word = [](std::string &img, size_t at, uint32_t v) { std::memcpy(img.data() + at, &v, 4); };
    auto field = [](const std::string &img, size_t at) {
        uint32_t v;
        std::memcpy(&v, img.data() + at, 4);
        return v;
    };
    struct damage {
        const char *what;
        std::string image;
    };
    std::vector<damage> cases;
    // One byte less than the 200 bytes of the stored master record.
    cases.push_back({"short header", good.substr(0, 199)});
    cases.push_back({"empty", std::string()});
    std::string v = good;
    v[4] = '9';
    cases.push_back({"version", v});
    cases.push_back({"cut before the last table", good.substr(0, good.size() - 4)});
    std::string t = good;
    // An offset equal to the file size is the first one outside it, so this catches a bounds test
    // that is off by one.
    word(t, offsetof(ch_master_image, esc_table), static_cast<uint32_t>(good.size()));
    cases.push_back({"table at the end", t});
    t = good;
    // Offset 100 lies within the file but inside the 200-byte header, so a check against the end
    // of the file alone would accept it.
    word(t, offsetof(ch_master_image, charnames), 100);
    cases.push_back({"table inside the header", t});
    t = good;
    word(t, offsetof(ch_master_image, charnames), field(good, offsetof(ch_master_image, charnames)) + 2);
    cases.push_back({"misaligned table", t});
    t = good;
    // The definitions default to 256 and can be raised to 1024, so a use count of 5000 fits no
    // permitted size.
    word(t, offsetof(ch_master_image, charset_def_use), 5000);
    cases.push_back({"use beyond its size", t});
    t = good;
    // The largest positive 32-bit value: it has to be refused before it is multiplied by an entry
    // width, since a 32-bit product could overflow and look small enough to fit.
    word(t, offsetof(ch_master_image, mnemonic_size), 0x7FFFFFFF);
    cases.push_back({"size beyond its maximum", t});
    t = good;
    word(t, offsetof(ch_master_image, cn_tables), 0);
    cases.push_back({"fixed table missing", t});
    for (const damage &d : cases) {
        ch_master_record r{};
        EXPECT_EQ(ch_load_image(d.image.data(), d.image.size(), &r), 201) << d.what;
        EXPECT_EQ(reply(), CH_IMAGE_MISMATCH_TEXT) << d.what;
    }
}

} // namespace
