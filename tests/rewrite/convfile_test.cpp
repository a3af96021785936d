/* The conversion file reader: entries over lines, comments and empty lines, keyword kinds and
 * their defaults, numbered lists, the table and pool limits, includes, the personal file. */
#include "config/pools.h"
#include "mapping_fixture.h"
#include "encoding/names.h"
#include "rewrite/conversion.h"

#include <string>
#include <vector>

namespace {

using orve_test::str;

// Writes conversion files, runs the reader on them, and inspects the entries, the pool texts and
// the reply that result. Entries hold handles into the string pools instead of text, so the
// helpers turn handles and numbered lists back into strings. Most cases go through one loader that
// starts from a reset record; cases that need a prepared record or a missing file call the reader
// directly.
class ConvFileTest : public orve_test::MappingTest {
  protected:
    // Resets the record and clears the global reply before reading, so counts and messages belong
    // to this text alone. The personal flag selects the file, the target table and the reader's
    // first argument together.
    bool load(const std::string &text, bool personal = false) {
        reset_record();
        orve_test::write_file(path(personal ? "personal" : "conversions"), text);
        mm_global_reply = {};
        mm_master_record &m = rec();
        return personal ? mm_read_conversion_file(true, &m.personal_conversion,
                                                  &m.personal_conversion_size,
                                                  &m.personal_conversion_use)
                        : mm_read_conversion_file(false, &m.conversion, &m.conversion_size,
                                                  &m.conversion_use);
    }
    // Counts from 1, so entry(1) is conversion[0]. There is no range check, so the caller must
    // know that the entry exists.
    const mm_conversion_type &entry(int i) { return rec().conversion[i - 1]; }
    // A negative handle means the keyword was not given and is never looked up in the pool; an
    // empty text that was given has a valid handle and comes back as "".
    static std::string text(int32_t handle) {
        if (handle < 0) return "<absent>";
        vstring v{};
        mm_get_pool_string(&v, handle);
        return str(v);
    }
    // Items lie one after another in the pool, each followed by one extra byte, and only the first
    // handle is stored. With "n0" at h, "n1" is at h + 3; an empty item moves the handle by 1.
    static std::vector<std::string> list(const mm_conversion_multiples &l) {
        std::vector<std::string> out;
        int32_t h = l.first;
        for (int32_t k = 0; k < l.count; k++) {
            vstring v{};
            mm_get_pool_string(&v, h);
            out.push_back(str(v));
            h += v.length + 1;
        }
        return out;
    }
};

using V = std::vector<std::string>;

// A line ending in ";" carries its entry on to the next line, and the comment line between does
// not break it. The first entry therefore runs until the line ending in IN-TYPE=second, and the
// five entries are text, image, one, two and the unknown keyword.
TEST_F(ConvFileTest, EntriesOverLinesCommentsAndKinds) {
    ASSERT_TRUE(load("in-type=text; in-subtype=plain;\n"
                     "! a comment inside the entry\n"
                     "  IN-CHAN=; IN-CHANNEL=tcp_*; RELABEL=yes; DELETE=1;\n"
                     "OUT-MODE=RECORD; OUT-ENCODING=base64; IN-TYPE=second\n"
                     "IN-TYPE=image; OUT-CHANNEL=l; out-encoding=nonsense; "
                     "SERVICE=\"a;b\"; FDL-OVERRIDE=3\n"
                     "IN-TYPE=one;\n"
                     "\n"
                     "IN-TYPE=two\n"
                     "\n"
                     "UNKNOWN=1\n"))
        << reply();
    ASSERT_EQ(rec().conversion_use, 5) << "an entry of unknown names still counts";
    const mm_conversion_type &e = entry(1);
    EXPECT_EQ(text(e.in_type), "text") << "the first occurrence counts";
    EXPECT_EQ(text(e.in_subtype), "plain");
    EXPECT_EQ(e.in_channel, 0) << "IN-CHAN given empty; IN-CHANNEL not consulted";
    EXPECT_EQ(e.relabel, -1);
    EXPECT_EQ(e.delete_part, 1);
    EXPECT_EQ(e.out_mode, cm_record);
    EXPECT_EQ(e.out_encoding, 7);
    // A missing FDL-OVERRIDE reads as 0, while a missing COMMAND reads as -1.
    EXPECT_EQ(e.fdl_override, 0);
    EXPECT_EQ(e.command, -1);
    const mm_conversion_type &f = entry(2);
    EXPECT_EQ(text(f.out_channel), "l");
    // An unknown encoding name gives -1 and does not make the load fail.
    EXPECT_EQ(f.out_encoding, -1);
    EXPECT_EQ(f.out_mode, -1);
    EXPECT_EQ(f.out_separator, -1);
    // Inside quotes the semicolon belongs to the value, and the quotes themselves are not stored.
    EXPECT_EQ(text(f.service), "a;b");
    EXPECT_EQ(f.fdl_override, 3);
    EXPECT_EQ(text(entry(3).in_type), "one") << "an empty line ends an entry ending in \";\"";
    EXPECT_EQ(text(entry(4).in_type), "two");
}

TEST_F(ConvFileTest, NumberedLists) {
    ASSERT_TRUE(load("IN-TYPE=a; IN-PARAMETER-NAME-1=x\n"
                     "IN-TYPE=b; IN-PARAMETER-NAME-0=n0; IN-PARAMETER-NAME-1=n1; "
                     "IN-PARAMETER-VALUE-1=v1; IN-PARAMETER-DEFAULT-0=d0; "
                     "PARAMETER-COPY-0=*; PARAMETER-COPY-2=skipped\n"))
        << reply();
    EXPECT_EQ(entry(1).in_parameter_name.count, 0) << "numbering starts at 0";
    EXPECT_EQ(list(entry(2).in_parameter_name), (V{"n0", "n1"}));
    // Value 0 is missing but is held as an empty text, so v1 keeps the same index as its name n1.
    EXPECT_EQ(list(entry(2).in_parameter_value), (V{"", "v1"}));
    EXPECT_EQ(list(entry(2).in_parameter_default), (V{"d0"}));
    EXPECT_EQ(list(entry(2).parameter_copy), (V{"*"})) << "a list stops at its first gap";
}

TEST_F(ConvFileTest, TableLimitAndPoolExhaustion) {
    std::string text;
    for (int i = 0; i < MM_CONVERSION_MAX; i++) text += "IN-TYPE=t" + std::to_string(i) + "\n";
    text += "IN-TYPE=over;\nIN-SUBTYPE=x\n";
    EXPECT_FALSE(load(text));
    EXPECT_EQ(mm_global_reply.rp_val, 201);
    EXPECT_EQ(reply(), "no room in conversion table for conversion rule -- line #2002 in file "
                       "ORVE_CONVERSION_FILE");
    EXPECT_EQ(rec().conversion_use, MM_CONVERSION_MAX);

    reset_record();
    orve_test::write_file(path("conversions"), "IN-TYPE=a\nIN-TYPE=b\n");
    rec().string_pool_size[0] = MM_POOL_MAX;
    rec().string_pool_use[0] = MM_POOL_MAX - 3;
    rec().string_pool[0] = static_cast<char *>(os_malloc(MM_POOL_MAX));
    // Called directly because load() would reset the record and lose the pool figures just set.
    EXPECT_FALSE(mm_read_conversion_file(false, &rec().conversion, &rec().conversion_size,
                                         &rec().conversion_use));
    EXPECT_EQ(reply(), "no room in pool for conversion data -- line #2 in file ORVE_CONVERSION_FILE");
    EXPECT_EQ(rec().conversion_use, 1) << "the entry being filled is dropped";
}

TEST_F(ConvFileTest, IncludesAndMissingFiles) {
    mm_environment.force_config_read = 1;
    EXPECT_TRUE(load("")) << reply();
    std::remove(path("conversions").c_str());
    // Emptied first, so that the name found at the head afterwards comes from the next read. The
    // missing main file counts as success and is still noted in the list.
    dispose_vstringl_list(&mm_file_member_list);
    reset_record();
    EXPECT_TRUE(mm_read_conversion_file(false, &rec().conversion, &rec().conversion_size,
                                        &rec().conversion_use));
    ASSERT_NE(mm_file_member_list, nullptr);
    EXPECT_EQ(str(mm_file_member_list->val), "ORVE_CONVERSION_FILE");

    orve_test::write_file(path("inc"), "IN-TYPE=included\n");
    EXPECT_TRUE(load("IN-TYPE=top\n<" + path("inc") + "\n")) << reply();
    EXPECT_EQ(rec().conversion_use, 2);
    EXPECT_EQ(text(entry(2).in_type), "included");

    // The entry ends in ";" and is still waiting for more when the include line arrives.
    EXPECT_FALSE(load("IN-TYPE=open;\n<" + path("missing") + "\n"));
    EXPECT_EQ(mm_global_reply.rp_val, 170);
    EXPECT_EQ(reply(), "cannot open conversion include file " + path("missing"));
    EXPECT_EQ(rec().conversion_use, 1) << "the open entry is completed first";
}

TEST_F(ConvFileTest, PersonalFile) {
    // The same missing include that fails the ordinary file is passed over here, and reading goes
    // on to the entry after it.
    EXPECT_TRUE(load("IN-TYPE=mine\n<" + path("missing") + "\nIN-TYPE=more\n", true)) << reply();
    EXPECT_EQ(rec().personal_conversion_use, 2) << "a failing include is skipped silently";
    vstring v{};
    mm_get_pool_string(&v, rec().personal_conversion[0].in_type);
    EXPECT_EQ(str(v), "mine");
    // The shift leaves the top four bits of the handle, which hold the pool number: 0x40000000 >>
    // 28 is 4.
    EXPECT_EQ(rec().personal_conversion[0].in_type >> 28, 4) << "personal texts live in pool 4";
    os_environment.jacket_access = 1;
    // The load still reports success, with no entries. EXPECT lets the test run on after a
    // failure, so the global flag is set back below in either case.
    EXPECT_TRUE(load("IN-TYPE=mine\n", true));
    EXPECT_EQ(rec().personal_conversion_use, 0) << "channel programs do not read it";
    os_environment.jacket_access = 0;
}

} // namespace
