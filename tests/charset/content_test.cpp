// The file-name-to-content table and the magic-number table.
#include "charset_fixture.h"

#include "os/options.h"

#include <gtest/gtest.h>

#include <string>

namespace {

using namespace charset_test;

// The numbers are int and not uint8_t, so that -1 can mark a result that was not filled in.
struct name_info {
    int32_t index;
    int mode;
    std::string separator, type, subtype;
    int encoding;
};

// Looks a file name up and returns what the table holds for it. With pattern set, the index is
// negated before the second call, and separator then carries the pattern of the matching entry. A
// name without a match has index 0, which has no negative, so it comes back with empty texts and
// -1 for mode and encoding.
name_info info_of(const std::string &file_name, bool pattern = false) {
    const vstring v = vs(file_name);
    name_info r{ch_find_name(&v), -1, "", "", "", -1};
    // No expectation here asks for 99, so a mode or encoding that the call does not write shows up
    // as a mismatch.
    uint8_t mode = 99, enc = 99;
    vstring sep{}, type{}, sub{};
    option *params = nullptr;
    ch_get_name_info(pattern ? -r.index : r.index, &mode, &sep, &type, &sub, &params, &enc);
    dispose_options(&params);
    if (r.index != 0) {
        r.mode = mode;
        r.encoding = enc;
        r.separator = text(sep);
        r.type = text(type);
        r.subtype = text(sub);
    }
    return r;
}

// Returns "type/subtype" for a recognised sample and an empty string for no match, so one
// comparison checks both the verdict and the content type. The option list is disposed of on both
// paths.
std::string magic(const std::string &sample) {
    bigvstring b{};
    // The size is passed explicitly because samples may hold zero bytes, as the ZIP one does.
    orve::cs_set(&b, sample.data(), static_cast<int32_t>(sample.size()));
    vstring t{}, s{};
    option *p = nullptr;
    const bool found = ch_find_magic(&b, &t, &s, &p);
    dispose_options(&p);
    return found ? text(t) + "/" + text(s) : "";
}

TEST_F(CharsetTest, NameContentEntries) {
    ASSERT_EQ(load(), 9) << reply();
    const name_info txt = info_of("Notes.TXT");
    EXPECT_EQ(txt.index, 1);
    EXPECT_EQ(txt.type, "text");
    EXPECT_EQ(txt.subtype, "plain");
    EXPECT_EQ(txt.encoding, 2); // 7BIT
    const name_info html = info_of("page.html");
    EXPECT_EQ(html.type + "/" + html.subtype, "text/html"); // stored without its quotes
    EXPECT_EQ(html.encoding, 3); // QUOTED-PRINTABLE
    // a pattern alone: RECORD, CR LF, no type, no encoding
    const name_info dat = info_of("x.dat");
    EXPECT_EQ(dat.mode, 4);
    EXPECT_EQ(dat.separator, "\r\n");
    EXPECT_EQ(dat.type, "");
    EXPECT_EQ(dat.encoding, 0);
    // an unknown mode: RECORD-ATTRIBUTE with CR LF
    const name_info bin = info_of("a.bin");
    EXPECT_EQ(bin.mode, 5);
    EXPECT_EQ(bin.separator, "\r\n");
    EXPECT_EQ(bin.encoding, 0);
    EXPECT_EQ(info_of("a.bin", true).separator, "*.bin"); // a negative index gives the pattern
    EXPECT_EQ(info_of("no.match").index, 0);
}

TEST_F(CharsetTest, NameContentIncludesAndErrors) {
    file("more.txt", "*.eml TEXT message/rfc822\n*.zzz TEXT text/plain FROB\n");
    file("names.txt", "*.a TEXT text/plain\n<" + path("more.txt") + "\n");
    EXPECT_EQ(load(), 170);
    EXPECT_EQ(reply(), "invalid encoding in name content entry: FROB -- line #2 in file " + path("more.txt"));
    // After the C++ escapes the file holds a quoted content type with backslash-quoted inner
    // quotes, so the blank in "x y" must not end the field.
    file("names.txt", "*.a TEXT \"text/plain; charset=\\\"x y\\\"\"\n");
    ASSERT_EQ(load(), 9) << reply();
    EXPECT_EQ(info_of("b.a").type, "text");
    ch_end();
    std::remove(path("names.txt").c_str());
    EXPECT_EQ(load(), 170);
    EXPECT_EQ(reply(), "cannot open name content file");
    // With room for two entries, the third pattern is the one refused, hence line #3. This reply
    // names the file by its logical name and not by its path.
    file("charset_option.dat", "NAME_CONTENT_SIZE=2\n");
    tailor({"ORVE_CHARSET_OPTION_FILE=" + path("charset_option.dat")});
    file("names.txt", "*.a\n*.b\n*.c\n");
    EXPECT_EQ(load(), 170);
    EXPECT_EQ(reply(), "name content array size exceeded -- line #3 in file ORVE_NAME_CONTENT_FILE");
}

TEST_F(CharsetTest, MagicSamples) {
    ASSERT_EQ(load(), 9) << reply();
    EXPECT_EQ(magic(std::string("\x89PNG\r\n\x1a\n", 8)), "image/png");
    EXPECT_EQ(magic("GIF89a...."), "image/gif");
    EXPECT_EQ(magic("%PDF-1.7\n"), "application/pdf");
    EXPECT_EQ(magic(std::string("PK\x03\x04\x14\0", 6)), "application/zip");
    EXPECT_EQ(magic("%PDF"), ""); // shorter than the value
    EXPECT_EQ(magic("x%PDF-1.7"), ""); // not at the offset
    EXPECT_EQ(magic(""), "");
    EXPECT_EQ(ch_master_table->magic_entry[2].magic_index, 0); // no file-name pattern matches the type
}

TEST_F(CharsetTest, MagicValuesChainsAndComparisons) {
    // Order decides, as the first entry that holds wins. Lines starting with ">" continue the
    // entry above, and "16%" introduces a hexadecimal value. A sample starting with byte 2 also
    // satisfies "<5", but the chain for 2 stands earlier and is taken when its second test holds.
    file("magic.dat", "! values\n"
                      "0 string \\123\\t\\Q x/escaped\n"
                      "0 byte 1 x/one\n"
                      ">1 short 16%0203 x/never\n"
                      "0 byte 2 x/two\n"
                      ">1 short 16%0304 x/two-chain\n"
                      "0 byte <5 x/small\n"
                      "2 long >=16%01000000 x/big\n"
                      "8 byte <>0 x/far\n");
    ASSERT_EQ(load(), 9) << reply();
    // Entry 0 is the string line, so the "!" line before it takes no entry. The stored text comes
    // with a length, which is used to build the string.
    const ch_text s = ch_pool_text(ch_master_table->magic_entry[0].u.magic_string);
    EXPECT_EQ(std::string(s.body, static_cast<size_t>(s.length)), "S\tQ"); // \123 is 0x53
    EXPECT_EQ(magic("S\tQ"), "x/escaped");
    EXPECT_EQ(magic(std::string("\x02\x03\x04", 3)), "x/two-chain"); // both tests of the chain
    EXPECT_EQ(magic(std::string("\x01\x03\x04", 3)), "x/small"); // the chain of 1 fails as a whole
    // Multi-byte values are read high byte first: the long at offset 2 is 0x01020304, which is not
    // below 0x01000000.
    EXPECT_EQ(magic(std::string("\x06\x00\x01\x02\x03\x04", 6)), "x/big");
    // Here the long at offset 2 is 0x00020304, too small for x/big, so the test of byte 8 decides:
    // 7 matches, and 0 in the next sample does not.
    EXPECT_EQ(magic(std::string("\x06\x00\x00\x02\x03\x04\x05\x06\x07", 9)), "x/far");
    EXPECT_EQ(magic(std::string("\x06\x00\x00\x02\x03\x04\x05\x06\x00", 9)), "");
    EXPECT_EQ(magic(std::string("\x06", 1)), ""); // every offset beyond the sample
}

TEST_F(CharsetTest, MagicFileErrors) {
    struct row {
        const char *line;
        const char *reply;
    };
    // The size rows use the first value that no longer fits: 256 for a byte and 65536 for a short.
    const row rows[] = {
        {"> 0 byte 1 a/b", "first magic entry is a continuation"},
        {"x string a a/b", "offset value must be an integer"},
        {"-4 string a a/b", "offset value must not be negative"},
        {"0", "no type string specified"},
        {"0 word 1 a/b", "unknown type string encountered: word"},
        {"0 byte", "no value string specified"},
        {"0 byte 256 a/b", "value will not fit in byte field"},
        {"0 short 65536 a/b", "value will not fit in short field"},
        {"0 long <=q a/b", "comparison value must be an integer"},
        {"0 byte 1", "no content-type string specified"},
    };
    for (const row &r : rows)
        EXPECT_EQ(fails_with("magic.dat", std::string("# comment\n") + r.line + "\n"),
                  std::string(r.reply) + " -- line #2 of magic number file")
            << r.line;
}

TEST_F(CharsetTest, NoMagicFile) {
    // A missing magic file leaves an empty table and the load still succeeds, whereas a missing
    // name content file makes it fail with 170.
    std::remove(path("magic.dat").c_str());
    ASSERT_EQ(load(), 9) << reply();
    EXPECT_EQ(ch_master_table->magic_entry_use, 0);
    EXPECT_EQ(magic("%PDF-1.7"), "");
}

} // namespace
