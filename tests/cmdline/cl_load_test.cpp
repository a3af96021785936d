// Loading and unloading the command definitions: image or compilation, the option files and
// their table sizes, version and damage checks of images, repeated starts and ends.
#include "cl_fixture.h"

#include <filesystem>
#include <sys/stat.h>

using namespace orve_test;

namespace {

// Compiles to a verb header, its member SHOW and the qualifier FULL. DamagedImagesAreRefused
// relies on this layout: type entry 1 has to be a header and entry 2 an ordinary member.
const char *const small_definition = "DEFINE VERB SHOW\n    QUALIFIER FULL\n";

class ClLoadTest : public ClTest {
  protected:
    // Compiles the small definition and writes it as an image at `name`.
    std::string write_image(const std::string &name = "cmds.img") {
        // Compiled as img.cld, so a test can still write its own cmds.cld beside the image. EXPECT
        // is used because the ASSERT macros return without a value and do not compile in a
        // function that returns a string.
        EXPECT_EQ(compile(small_definition, "img"), 9) << reply_text();
        // The bytes have to be taken before cl_end, which leaves cl_master_table null. Ending here
        // also matters to the callers: with a table still loaded, their init would return 9
        // without looking at the image.
        const std::vector<char> bytes = cl_image_bytes(cl_master_table);
        cl_end();
        write_bytes(path(name), bytes);
        return path(name);
    }
};

TEST_F(ClLoadTest, ImageIsMappedOnlyForItsOwnNameInAnyCase) {
    const std::string image = write_image();
    setenv("ORVE_COMMAND_DATA", image.c_str(), 1);
    // The image defines SHOW and this file OTHER, so the verb that can be found tells which source
    // was loaded, independently of the status fields.
    write_file(path("cmds.cld"), "DEFINE VERB OTHER\n");
    struct Case {
        const char *name;
        config_states expected;
    } cases[] = {
        {"ORVE_COMMAND_DATA", config_mapped},
        {"orve_command_data", config_mapped},
        {"Orve_Command_Data", config_mapped},
        {"X", config_read},
        {"", config_read},
        {"ORVE_COMMAND_DATA2", config_read},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_EQ(init(path("cmds"), "", c.name), 9) << reply_text();
        EXPECT_EQ(cl_environment.config_status, c.expected);
        EXPECT_EQ(cl_config_read, c.expected);
        // The mapped image holds SHOW; the compiled file OTHER.
        EXPECT_NE(verb_syntax(c.expected == config_mapped ? "SHOW" : "OTHER"), 0);
        // Each pass has to unload, since an init on loaded definitions keeps the table it finds
        // and the next case would see this one's result.
        EXPECT_EQ(cl_end(), 9);
    }
}

TEST_F(ClLoadTest, ImageFoundThroughTheTailorFileAndRefusedWhenForced) {
    const std::string image = write_image();
    // SetUp has removed ORVE_COMMAND_DATA from the environment, so the image path can come from
    // the tailor entry alone.
    write_tailor({"ORVE_TABLE=" + dir_ + "/table", "ORVE_COMMAND_DATA=" + image});
    drop_tailor();
    write_file(path("cmds.cld"), "DEFINE VERB OTHER\n");
    ASSERT_EQ(init(path("cmds"), "", "ORVE_COMMAND_DATA"), 9) << reply_text();
    EXPECT_EQ(cl_config_read, config_mapped);
    cl_end();
    // The second init has the same arguments as the first; with this flag set the image is passed
    // over and cmds.cld is compiled. The cl_end before it is needed for the init to load at all.
    cl_environment.force_config_read = true;
    ASSERT_EQ(init(path("cmds"), "", "ORVE_COMMAND_DATA"), 9) << reply_text();
    EXPECT_EQ(cl_config_read, config_read);
    EXPECT_NE(verb_syntax("OTHER"), 0);
}

// An image path that leads to no file is not an error: init goes on to the definition file. An
// image that exists but is damaged or of another version fails with 201 instead, even where a
// definition file is given.
TEST_F(ClLoadTest, MissingImageFileCompilesTheDefinitions) {
    setenv("ORVE_COMMAND_DATA", path("absent.img").c_str(), 1);
    write_file(path("cmds.cld"), small_definition);
    ASSERT_EQ(init(path("cmds"), "", "ORVE_COMMAND_DATA"), 9) << reply_text();
    EXPECT_EQ(cl_config_read, config_read);
}

TEST_F(ClLoadTest, ImageOfAnotherVersionIsRefusedAndTheNextStartTriesAgain) {
    const std::string image = write_image();
    std::vector<char> bytes;
    {
        std::ifstream f(image, std::ios::binary);
        bytes.assign(std::istreambuf_iterator<char>(f), {});
    }
    // The image begins with its version, a field of 10 characters padded with blanks: "6.1-3" and
    // five blanks. Exactly 10 bytes are copied, so no NUL is written into what follows.
    std::memcpy(bytes.data(), "6.1-3     ", 10);
    write_bytes(image, bytes);
    setenv("ORVE_COMMAND_DATA", image.c_str(), 1);
    EXPECT_EQ(init(path("cmds"), "", "ORVE_COMMAND_DATA"), 201);
    EXPECT_EQ(reply_value(), 201);
    EXPECT_EQ(reply_text(), "compiled command definition version mismatch");
    EXPECT_EQ(cl_config_read, config_unread);
    EXPECT_EQ(cl_master_table, nullptr);

    std::memcpy(bytes.data(), CL_VERSION_STRING, 10);
    write_bytes(image, bytes);
    // No cl_end comes between the two starts: the refused one left config_unread and no table,
    // which is enough for this init to load again.
    EXPECT_EQ(init(path("cmds"), "", "ORVE_COMMAND_DATA"), 9);
    EXPECT_EQ(cl_config_read, config_mapped);
}

TEST_F(ClLoadTest, DamagedImagesAreRefused) {
    const std::string image = write_image();
    std::vector<char> good;
    {
        std::ifstream f(image, std::ios::binary);
        good.assign(std::istreambuf_iterator<char>(f), {});
    }
    setenv("ORVE_COMMAND_DATA", image.c_str(), 1);
    // An unchanged copy of the image header. The helpers below take their table offsets from it,
    // so a case that alters an offset or size does not move the entries they address.
    cl_master_image head;
    std::memcpy(&head, good.data(), sizeof head);
    // Builds one damaged image from the good bytes. The header copy h is written back last, over
    // the start of b, so header changes have to be made through h; a change to those bytes through
    // b would be lost. Table entries are changed through b.
    auto with = [&](auto change) {
        std::vector<char> b = good;
        cl_master_image h = head;
        change(h, b);
        std::memcpy(b.data(), &h, sizeof h);
        return b;
    };
    // Entry numbers start at 1 and type_def is a byte offset from the start of the image, so entry
    // 1 lies at the offset itself and entry 2 one cl_type_info further on.
    auto type_at = [&](std::vector<char> &b, int32_t k) {
        return reinterpret_cast<cl_type_info *>(b.data() + head.type_def) + (k - 1);
    };
    auto syntax_at = [&](std::vector<char> &b, int32_t k) {
        return reinterpret_cast<cl_syntax_info *>(b.data() + head.syntax_def) + (k - 1);
    };
    // Each case breaks one rule and leaves the rest of the image as it was, so a refusal points to
    // the check for that rule. Several values lie just past a bound: type_use is one more than
    // type_size, and 8193 is the first syntax size that the option file refuses too.
    struct Case {
        const char *what;
        std::vector<char> bytes;
    } cases[] = {
        {"short file", std::vector<char>(good.begin(), good.begin() + 4000)},
        {"use above size", with([](cl_master_image &h, auto &) { h.type_use = h.type_size + 1; })},
        {"size above limit", with([](cl_master_image &h, auto &) { h.syntax_size = 8193; })},
        {"table past the end", with([](cl_master_image &h, auto &) { h.disallow_def = 1u << 30; })},
        {"label size 0", with([](cl_master_image &h, auto &) { h.label_size = 0; })},
        {"verb base out of range", with([](cl_master_image &h, auto &) { h.verb_base = 9999; })},
        {"verb base not a header", with([](cl_master_image &h, auto &) { h.verb_base = 2; })},
        {"qualifier header out of range",
         with([&](cl_master_image &, auto &b) { syntax_at(b, 1)->cl_qualifiers = 500; })},
        {"syntax reference out of range",
         with([&](cl_master_image &, auto &b) { type_at(b, 2)->cl_syntax = 77; })},
        {"type reference not a header",
         with([&](cl_master_image &, auto &b) { type_at(b, 2)->cl_value.cl_type = 2; })},
        {"header count past the table",
         with([&](cl_master_image &, auto &b) { type_at(b, 1)->cl_value.cl_count = 400; })},
        {"name without its NUL",
         with([&](cl_master_image &, auto &b) { std::memset(type_at(b, 2)->cl_name, 'A', 41); })},
        {"ident without its NUL",
         with([](cl_master_image &h, auto &) { std::memset(h.cl_ident, 'I', 41); })},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        write_bytes(image, c.bytes);
        EXPECT_EQ(init(path("cmds"), "", "ORVE_COMMAND_DATA"), 201);
        EXPECT_EQ(reply_text(), "compiled command definition image is damaged");
        EXPECT_EQ(cl_config_read, config_unread);
    }
    // The undamaged bytes load again under the same name, which shows that the refusals came from
    // the changes and that they left nothing behind to block a later start.
    write_bytes(image, good);
    EXPECT_EQ(init(path("cmds"), "", "ORVE_COMMAND_DATA"), 9);
}

TEST_F(ClLoadTest, DefinitionAndOptionFileNames) {
    // No extension: ".cld" is added, and ".cop" for the option file beside it.
    write_file(path("cmds.cld"), small_definition);
    write_file(path("cmds.cop"), "TYPE_SIZE=20\n");
    ASSERT_EQ(init(path("cmds")), 9) << reply_text();
    EXPECT_EQ(cl_master_table->type_size, 20);
    cl_end();
    // Without an option file the default sizes hold.
    unlink(path("cmds.cop").c_str());
    ASSERT_EQ(init(path("cmds")), 9);
    EXPECT_EQ(cl_master_table->syntax_size, CL_SYNTAX_DEFAULT);
    EXPECT_EQ(cl_master_table->type_size, CL_TYPE_DEFAULT);
    EXPECT_EQ(cl_master_table->label_size, CL_LABEL_DEFAULT);
    EXPECT_EQ(cl_master_table->disallow_size, CL_DISALLOW_DEFAULT);
    cl_end();
    // A "." in a directory is not an extension, for either file.
    ASSERT_EQ(mkdir(path("v6.1").c_str(), 0700), 0);
    write_file(path("v6.1/qova.cld"), small_definition);
    write_file(path("v6.1/qova.cop"), "SYNTAX_SIZE=7\n");
    // A decoy: if the extension were cut at the last "." of the whole path, "v6.1/qova" would
    // become "v6" and this file would give 9. The expected 7 comes from v6.1/qova.cop.
    write_file(path("v6.cop"), "SYNTAX_SIZE=9\n");
    ASSERT_EQ(init(path("v6.1/qova")), 9) << reply_text();
    EXPECT_EQ(cl_master_table->syntax_size, 7);
    cl_end();
    // With ".cld" written out, the option file is still qova.cop: the extension is replaced, not
    // added to.
    ASSERT_EQ(init(path("v6.1/qova.cld")), 9) << reply_text();
    EXPECT_EQ(cl_master_table->syntax_size, 7);
    cl_end();
    // An option name of its own; ".cop" only when it has no extension.
    write_file(path("sizes.cop"), "LABEL_SIZE=100\n");
    // Both files exist with different sizes, so label_size tells which was opened: "sizes" gives
    // 100 from sizes.cop, "sizes.opt" gives 200.
    write_file(path("sizes.opt"), "LABEL_SIZE=200\n");
    ASSERT_EQ(init(path("cmds"), path("sizes")), 9);
    EXPECT_EQ(cl_master_table->label_size, 100);
    cl_end();
    ASSERT_EQ(init(path("cmds"), path("sizes.opt")), 9);
    EXPECT_EQ(cl_master_table->label_size, 200);
}

TEST_F(ClLoadTest, SizeOptions) {
    write_file(path("cmds.cld"), small_definition);
    // Zero and negative sizes count as not given and leave the default. The maximum itself is
    // accepted: 512 passes for LABEL_SIZE and 513 fails. In the failing rows label_size is a
    // filler that is not compared.
    struct Case {
        const char *options;
        rp_replyval result;
        const char *text;
        int32_t label_size;
    } cases[] = {
        {"LABEL_SIZE=0\n", 9, "", CL_LABEL_DEFAULT},
        {"LABEL_SIZE=-4\n", 9, "", CL_LABEL_DEFAULT},
        {"LABEL_SIZE=512\n", 9, "", 512},
        {"LABEL_SIZE=513\n", 170, "LABEL_SIZE value exceeds maximum", 0},
        {"SYNTAX_SIZE=8193\n", 170, "SYNTAX_SIZE value exceeds maximum", 0},
        {"TYPE_SIZE=16385\n", 170, "TYPE_SIZE value exceeds maximum", 0},
        {"DISALLOW_SIZE=4097\n", 170, "DISALLOW_SIZE value exceeds maximum", 0},
        // Every key is looked at; the last failure's text stays.
        {"SYNTAX_SIZE=9000\nDISALLOW_SIZE=5000\n", 170, "DISALLOW_SIZE value exceeds maximum", 0},
        {"NOT AN OPTION LINE\n", 170, "incorrect command option file", 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.options);
        write_file(path("cmds.cop"), c.options);
        EXPECT_EQ(init(path("cmds")), c.result);
        if (c.result == 9) {
            EXPECT_EQ(cl_master_table->label_size, c.label_size);
        } else {
            // The two codes differ here: init returns 170, while the reply record holds 201 with
            // the text of the option error. For a missing definition file both are 170.
            EXPECT_EQ(reply_value(), 201);
            EXPECT_EQ(reply_text(), c.text);
            EXPECT_EQ(cl_config_read, config_unread);
        }
        cl_end();
    }
}

TEST_F(ClLoadTest, MaximumOptionFileComesFirst) {
    write_file(path("cmds.cld"), small_definition);
    write_file(path("cmds.cop"), "TYPE_SIZE=300\nSYNTAX_SIZE=30\n");
    cl_environment.maximum_options = true;
    // The missing maximum file fails the whole start, although cmds.cop is present and valid.
    EXPECT_EQ(init(path("cmds")), 170);
    EXPECT_EQ(reply_text(), "missing MAXIMUM command option file");
    EXPECT_EQ(reply_value(), 170);

    std::filesystem::create_directories(path("table"));
    write_file(path("table/maximum_command.dat"), "TYPE_SIZE=900\n");
    ASSERT_EQ(init(path("cmds")), 9) << reply_text();
    // The files are merged key by key and the maximum file wins: TYPE_SIZE is 900, not the 300 of
    // cmds.cop, while SYNTAX_SIZE, which the maximum file does not name, keeps the 30 of cmds.cop.
    EXPECT_EQ(cl_master_table->type_size, 900);
    EXPECT_EQ(cl_master_table->syntax_size, 30);
}

TEST_F(ClLoadTest, MissingDefinitionFile) {
    EXPECT_EQ(init(path("nothing")), 170);
    EXPECT_EQ(reply_value(), 170);
    // The message names the path with the added ".cld", the file that was really tried, and the
    // system's error number is kept in os_val1.
    EXPECT_EQ(reply_text(), "cannot open command definition file " + path("nothing.cld"));
    EXPECT_EQ(cl_global_reply.os_val1, ENOENT);
    EXPECT_EQ(cl_config_read, config_unread);
}

TEST_F(ClLoadTest, RepeatedStartsAndEnds) {
    write_file(path("cmds.cld"), small_definition);
    ASSERT_EQ(init(path("cmds"), "", "", 1), 9);
    cl_master_record *first = cl_master_table;
    // A second start changes nothing but the trace level.
    write_file(path("cmds.cld"), "this would not compile\n");
    EXPECT_EQ(init(path("cmds"), "", "", 3), 9);
    EXPECT_EQ(cl_master_table, first);
    EXPECT_EQ(cl_environment.debug, 3);
    EXPECT_EQ(cl_end(), 9);
    EXPECT_EQ(cl_end(), 9);
    EXPECT_EQ(cl_master_table, nullptr);
    // After a failed compilation the next start compiles.
    EXPECT_EQ(init(path("cmds")), 170);
    EXPECT_EQ(cl_config_read, config_unread);
    write_file(path("cmds.cld"), small_definition);
    EXPECT_EQ(init(path("cmds")), 9);
    EXPECT_EQ(cl_config_read, config_read);
}

} // namespace
