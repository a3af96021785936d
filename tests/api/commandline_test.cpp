// The command-line calls of the public interface: loading a named definition file, parsing in
// both forms with their result texts, the label queries, and the utilities' start-up.
#include "support/tailor_fixture.h"

#include "cmdline/clparse.h"

#include <orve/qova.h>

#include <filesystem>
#include <string>
#include <vector>

extern "C" int orve_c_cmdline(const char *cld);

namespace {

class ApiCommandLineTest : public orve_test::TailorTest {
  protected:
    void SetUp() override {
        TailorTest::SetUp();
        cl_end();
    }
    void TearDown() override {
        cl_set_process_arguments(nullptr);
        cl_end();
        TailorTest::TearDown();
    }
    const std::string fixture = ORVE_FIXTURES "/cmdline/parse.cld";
    QOVA_cl cl{nullptr};
};

TEST_F(ApiCommandLineTest, EveryCallFromC) {
    EXPECT_EQ(orve_c_cmdline(fixture.c_str()), 0);
}

TEST_F(ApiCommandLineTest, BrokenDefinitionsGiveTheParsersText) {
    orve_test::write_file(path("bad.cld"), "DEFINE VERB\n");
    char result[300];
    int32_t len = 299;
    const std::string name = path("bad.cld");
    EXPECT_NE(QOVAcommandInitialize(cl, name.c_str(), static_cast<int32_t>(name.size()), result, &len) & 1, 1);
    EXPECT_EQ(std::string(result, static_cast<size_t>(len)), "verb name not supplied -- line #1 in file " + name);
    // A small buffer takes what fits.
    len = 10;
    EXPECT_NE(QOVAcommandInitialize(cl, name.c_str(), static_cast<int32_t>(name.size()), result, &len) & 1, 1);
    EXPECT_EQ(std::string(result, static_cast<size_t>(len)), "verb name ");
    // A name too long to convert.
    const std::string longer(300, 'x');
    len = 299;
    EXPECT_EQ(QOVAcommandInitialize(cl, longer.c_str(), 300, result, &len), ORVE__STRTRUERR);
}

TEST_F(ApiCommandLineTest, LongLinesAndResults) {
    char result[300];
    int32_t len = 299;
    ASSERT_EQ(QOVAcommandInitialize(cl, fixture.c_str(), static_cast<int32_t>(fixture.size()), result, &len),
              ORVE__OK);
    // 5000 characters: the camel form parses the first 4096, the underscore form refuses.
    std::string line = "COPY a" + std::string(4090, ' ') + "/COUNT=1" + std::string(5000 - 4104, ' ');
    ASSERT_EQ(line.size(), 5000u);
    len = 299;
    EXPECT_EQ(QOVAcommandParse(cl, line.data(), 5000, 1, result, &len), ORVE__OK);
    EXPECT_EQ(QOVAcommandPresent(cl, "COUNT", 5), ORVE__ABSENT);
    api_descriptor d{line.data(), 5000}, out{result, 299};
    uint16_t dlen = 0;
    EXPECT_EQ(QOVA_command_parse(cl, &d, 1, &out, &dlen), ORVE__STRTRUERR);
    // The result text of a failed parse, and a buffer too small for it.
    len = 299;
    EXPECT_EQ(QOVAcommandParse(cl, "COPY /XYZ", 9, 1, result, &len), rpvaluetoerror(201));
    EXPECT_EQ(std::string(result, static_cast<size_t>(len)), "Unrecognized qualifier XYZ");
    len = 5;
    EXPECT_EQ(QOVAcommandParse(cl, "COPY /XYZ", 9, 1, result, &len), rpvaluetoerror(201));
    EXPECT_EQ(len, 5);
    // A value cut to the caller's buffer on a good parse: the copy's status.
    ASSERT_EQ(QOVAcommandParse(cl, "COPY abcdefgh /COUNT=zz", 23, 1, result, &(len = 299)), ORVE__OK);
    char value[4];
    int32_t vlen = 3;
    EXPECT_EQ(QOVAcommandGetValue(cl, "P1", 2, value, &vlen), ORVE__STRTRU);
    EXPECT_EQ(std::string(value, static_cast<size_t>(vlen)), "abc");
    int32_t number = 99;
    EXPECT_EQ(QOVAcommandGetInteger(cl, "COUNT", 5, &number), rpvaluetoerror(194));
    EXPECT_EQ(number, 99);
}

TEST_F(ApiCommandLineTest, SetupStopsOnABadLine) {
    std::filesystem::create_directories(path("bin"));
    write_tailor({"ORVE_TABLE=" + dir_ + "/table", "ORVE_BIN=" + dir_ + "/bin"});
    drop_tailor();
    std::filesystem::copy_file(std::string(ORVE_FIXTURES) + "/../../examples/config/qova.cld", path("bin/qova.cld"));
    std::vector<std::string> args{"prog", "digest"};
    cl_set_process_arguments(&args);
    EXPECT_EXIT(QOVAcommandSetup(cl, 1), ::testing::ExitedWithCode(201), "Required parameter FILE is missing");
    EXPECT_EQ(QOVAcommandSetup(cl, 0), ORVE__OK); // a failure left to the caller
    EXPECT_EQ(QOVAcommandPresent(cl, "$VERB", 5), ORVE__OK);
}

} // namespace
