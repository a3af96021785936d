// The utilities' start-up: loading, parsing the process arguments, stopping on a failure; the
// digest layer reading its algorithm from a label; and the example utility against md5sum and
// sha1sum.
#include "cl_fixture.h"

#include "auth/digest_names.h"
#include "cmdline/clparse.h"

#include <array>
#include <cstdio>
#include <filesystem>
#include <sys/wait.h>

using namespace orve_test;

namespace {

class ClSetupTest : public ClTest {
  protected:
    void SetUp() override {
        ClTest::SetUp();
        std::filesystem::create_directories(path("bin"));
        write_tailor({"ORVE_TABLE=" + dir_ + "/table", "ORVE_BIN=" + dir_ + "/bin"});
        drop_tailor();
        std::filesystem::copy_file(std::string(ORVE_FIXTURES) + "/../../examples/config/qova.cld",
                                   path("bin/qova.cld"));
    }
    void TearDown() override {
        cl_set_process_arguments(nullptr);
        ClTest::TearDown();
    }
    void arguments(std::vector<std::string> a) {
        args_ = std::move(a);
        cl_set_process_arguments(&args_);
    }
    std::vector<std::string> args_;
};

TEST_F(ClSetupTest, LoadsOnlyOrParsesAndLeavesTheReply) {
    arguments({"prog", "digest", "a.txt"});
    cl_qova_setup(-1);
    EXPECT_EQ(cl_config_read, config_read);
    EXPECT_EQ(cl_present("$VERB"), 201); // nothing parsed
    cl_end();

    cl_qova_setup(0);
    vstring v{};
    EXPECT_EQ(cl_get_value("$VERB", &v), 9);
    EXPECT_EQ(std::string(v.body, v.length), "OQTORVE");
    EXPECT_EQ(cl_get_value("FILE", &v), 9);
    EXPECT_EQ(std::string(v.body, v.length), "a.txt");
    EXPECT_EQ(md_cl_get_hash("ALGORITHM"), md5); // the default, read through the label
    cl_end();

    arguments({"prog", "digest", "-algorithm=sha1", "x"});
    cl_qova_setup(0);
    EXPECT_EQ(md_cl_get_hash("ALGORITHM"), sha);
    cl_end();

    arguments({"prog", "digest"});
    cl_qova_setup(0);
    rp_bufstruct reply{};
    cl_rrply(&reply);
    EXPECT_EQ(reply.rp_val, 201);
    EXPECT_EQ(std::string(reply.rp_line.body, reply.rp_line.length), "Required parameter FILE is missing");
}

TEST_F(ClSetupTest, StopsOnAFailureWhenAsked) {
    arguments({"prog", "digest"});
    EXPECT_EXIT(cl_qova_setup(1), ::testing::ExitedWithCode(201),
                "Required parameter FILE is missing\nUsage: oqtorve digest <File>\n");
    arguments({"prog", "digest", std::string(300, 'f')});
    EXPECT_EXIT(cl_qova_setup(1), ::testing::ExitedWithCode(201), "command line too long");
    // Definitions that cannot be loaded stop the process whatever eoe says.
    unlink(path("bin/qova.cld").c_str());
    EXPECT_EXIT(cl_qova_setup(-1), ::testing::ExitedWithCode(170), "");
}

// Runs a command and returns what it printed on its standard output, and its exit status.
std::string run(const std::string &command, int *status) {
    std::string out;
    FILE *p = popen(command.c_str(), "r");
    if (p == nullptr) return out;
    std::array<char, 512> buf{};
    size_t n;
    while ((n = std::fread(buf.data(), 1, buf.size(), p)) > 0) out.append(buf.data(), n);
    const int rc = pclose(p);
    *status = WIFEXITED(rc) ? WEXITSTATUS(rc) : -1;
    return out;
}

TEST_F(ClSetupTest, ExampleUtilityAgreesWithMd5sumAndSha1sum) {
    const std::string tool = std::string(ORVE_BUILD_DIR) + "/examples/oqtorve";
    if (access(tool.c_str(), X_OK) != 0) GTEST_SKIP() << "examples/oqtorve is not built";
    write_file(path("my file"), "some text\n");
    write_file(path("b"), std::string(100000, 'b'));
    const std::string cd = "cd '" + dir_ + "' && env -u ORVE_TAILOR ";
    int st = 0, ref_st = 0;
    EXPECT_EQ(run(cd + tool + " digest -algorithm=sha1 '\"my file\",b'", &st),
              run(cd + "sha1sum 'my file' b", &ref_st));
    EXPECT_EQ(st, 0);
    EXPECT_EQ(run(cd + tool + " dig -alg=md5 b", &st), run(cd + "md5sum b", &ref_st));
    const std::string alone = run(cd + tool + " digest -nonames b", &st);
    EXPECT_EQ(alone, run(cd + "md5sum b | cut -d' ' -f1", &ref_st));
    EXPECT_EQ(run(cd + tool + " digest 2>&1", &st),
              "Required parameter FILE is missing\nUsage: oqtorve digest <File>\n");
    EXPECT_EQ(st, 201);
}

// -help answers with the synopsis wherever it stands; a value the parser refuses without listing
// alternatives is followed by the synopsis, one it lists alternatives for by that list.
TEST_F(ClSetupTest, ExampleUtilityHelpAndUsageTexts) {
    const std::string tool = std::string(ORVE_BUILD_DIR) + "/examples/oqtorve";
    if (access(tool.c_str(), X_OK) != 0) GTEST_SKIP() << "examples/oqtorve is not built";
    write_file(path("b"), "b\n");
    const std::string cd = "cd '" + dir_ + "' && env -u ORVE_TAILOR ";
    const std::string synopsis =
        "Usage: oqtorve digest [-algorithm=md5|md2|md4|sha1|ripemd128|ripemd160] [-nonames] file[,file...]\n"
        "  Prints the digest of each file in lower-case hexadecimal, followed by two blanks and the\n"
        "  file name unless -nonames is given. The default algorithm is md5.\n";
    struct row {
        const char *arguments;
        int status;
        std::string output; // standard output and error together
    };
    const row rows[] = {
        {"-help", 0, synopsis},
        {"--help", 0, synopsis},
        {"digest -help", 0, synopsis},
        {"digest b -h", 0, synopsis},
        {"digest -algorithm=sha3 b", 201, "Value \"SHA3\" invalid as argument to ALGORITHM qualifier\n" + synopsis},
        // "NO" before a digest name is no digest name, not that digest.
        {"digest -algorithm=nosha1 b", 201, "Value \"NOSHA1\" invalid as argument to ALGORITHM qualifier\n" + synopsis},
        {"digest", 201, "Required parameter FILE is missing\nUsage: oqtorve digest <File>\n"},
        {"digest -bogus b", 201, "Unrecognized qualifier BOGUS\nUsage: oqtorve digest -algorithm\n                      -names\n"},
    };
    for (const row &r : rows) {
        int st = -1;
        EXPECT_EQ(run(cd + tool + " " + r.arguments + " 2>&1", &st), r.output) << r.arguments;
        EXPECT_EQ(st, r.status) << r.arguments;
    }
}

} // namespace
