/* Digest algorithm names: literal names, abbreviations, the long names the writer prints,
 * command-line labels through the registered routine, and the names of the codes. */
#include "auth/digest_names.h"
#include "core/reply.h"
#include "core/vstring.h"

#include <gtest/gtest.h>

#include <cstring>

namespace {

// The table covers four rules: case and blanks do not matter (". sha " gives sha), a prefix is
// enough when it fits one algorithm (".t" gives tiger), a prefix of several gives mdnone (".MD1"
// could be MD128 or MD160), and extra letters are refused (".md5x").
TEST(DigestNames, LiteralNames) {
    struct Case {
        const char *name;
        md_algorithms want;
    } cases[] = {
        {".md5", md5},      {".MD5", md5},       {".Md2", md2},        {".md4", md4},
        {".S", sha},        {".sha", sha},       {".SHA1", sha},       {". sha ", sha},
        {".h", haval},      {".haval", haval},   {".MD12", rmd128},    {".md160", rmd160},
        {".t", tiger},      {".MD1", mdnone},    {".MD", mdnone},      {".", mdnone},
        {"", mdnone},       {".sha2", mdnone},   {".ripemd128", rmd128},
        {".RIPEMD160", rmd160}, {".ripemd", mdnone}, {".md5x", mdnone},
    };
    for (const auto &c : cases) EXPECT_EQ(md_cl_get_hash(c.name), c.want) << c.name;
    EXPECT_EQ(md_cl_get_hash(nullptr), mdnone);
}

TEST(DigestNames, NamesOfTheCodesReadBack) {
    const char *want[] = {"md2", "md4", "md5", "sha1", "haval", "ripemd128", "ripemd160", "tiger"};
    // want is indexed by the code itself, so this holds only while the codes run without gaps from
    // md2 at 0 to tiger at 7.
    for (int32_t a = md2; a <= tiger; a++) {
        EXPECT_STREQ(md_hash_name(a), want[a]);
        char name[32] = ".";
        // The dot marks a literal name; without it the text would be looked up as a command-line
        // label.
        std::strcat(name, md_hash_name(a));
        EXPECT_EQ(md_cl_get_hash(name), a) << name;
    }
    EXPECT_STREQ(md_hash_name(mdnone), "");
    EXPECT_STREQ(md_hash_name(-1), "");
}

int32_t command_line(const vstring *label, vstring *value) {
    if (std::strncmp(label->body, "hash", 4) == 0 && label->length == 4) {
        orve::cs_sets(value, "SHA");
        return RP_OK;
    }
    return RP_NOOP;
}

TEST(DigestNames, CommandLineLabels) {
    EXPECT_EQ(md_cl_get_hash("hash"), mdnone) << "no routine registered";
    md_set_command_line_routine(command_line);
    EXPECT_EQ(md_cl_get_hash("hash"), sha);
    EXPECT_EQ(md_cl_get_hash("other"), mdnone) << "an absent value";
    // The routine is global state, so it is unregistered before other tests can meet it.
    md_set_command_line_routine(nullptr);
    vstring t{};
    orve::cs_sets(&t, "SH");
    EXPECT_TRUE(check_unique("SHA1", 1, &t));
    EXPECT_FALSE(check_unique("MD128", 4, &t));
}

} // namespace
