// The server diagnostics writer: the time stamp, the errno line (its text, or the line for a
// number the system has no text for), the line flags, errno kept, and the set-up order.
#include "os/server_output_fixture.h"

#include "core/fatal.h"
#include "core/vstring.h"
#include "os/wqx.h"

#include <cerrno>
#include <regex>

namespace {

using WqxServerOutput = orve_test::ServerOutputTest;

// A match is 13 characters long, as in "09:41:07.25: ". The doubled backslash gives the regex a
// literal dot, and the seconds may reach 60, so a leap second still matches.
const char STAMP[] = "[0-2][0-9]:[0-5][0-9]:[0-6][0-9]\\.[0-9][0-9]: ";

TEST_F(WqxServerOutput, LineWithStampAndErrnoLine) {
    vstring v;
    orve::cs_sets(&v, "counted");
    // Set after cs_sets, so nothing that call does to errno can reach the writer.
    errno = ENOENT;
    wqx_write_server_message(1, "%s(%d): %v", "mod", 42, &v);
    EXPECT_EQ(errno, ENOENT) << "errno is kept for the caller";
    const std::regex want(std::string("^") + STAMP + "mod\\(42\\): counted\n" + STAMP +
                          "          ERRNO Error: No such file or directory\n$");
    // regex_match must cover the whole text, so a third line or a missing line feed fails here
    // too.
    EXPECT_TRUE(std::regex_match(server_text(), want)) << server_text();
}

TEST_F(WqxServerOutput, ErrnoWithoutText) {
    errno = 123456;
    wqx_write_server_message(1, "x");
    const std::regex want(std::string("^") + STAMP + "x\n" + STAMP +
                          "\\(No formatted text for errno = 123456\\)\n$");
    EXPECT_TRUE(std::regex_match(server_text(), want)) << server_text();
    char buf[8];
    EXPECT_EQ(wqx_strerror_r(123456, buf, sizeof buf), -1);
    EXPECT_EQ(wqx_strerror_r(ENOENT, buf, sizeof buf), 0);
    // Seven characters and the terminator fill the 8 bytes. A cut text still returns 0; -1 is kept
    // for a number without text.
    EXPECT_STREQ(buf, "No such");
}

TEST_F(WqxServerOutput, LongLinesAreCutAndFlagsObeyed) {
    const std::string big(400, 'z');
    wqx_write_server_message(0, "%s", big.c_str());
    const std::string t = server_text();
    // The colons inside the stamp are followed by digits, so the first ": " is the end of the
    // stamp.
    const size_t colon = t.find(": ");
    ASSERT_NE(colon, std::string::npos);
    // Of the 400 characters 257 are kept, and the line feed is added after the cut, so it is not
    // lost.
    EXPECT_EQ(t.substr(colon + 2), std::string(257, 'z') + "\n");
    vstring v;
    orve::cs_sets(&v, "raw");
    const uint32_t both = WQX_NO_STAMP | WQX_NO_NEWLINE;
    wqx_write_server_output_file(&v, &both);
    // Two writes with both flags must run together as "rawraw". The third write drops only the
    // line feed, so its stamp follows directly.
    wqx_write_server_output_file(&v, &both);
    const uint32_t stamp_only = WQX_NO_NEWLINE;
    wqx_write_server_output_file(&v, &stamp_only);
    EXPECT_TRUE(std::regex_match(server_text().substr(t.size()),
                                 std::regex(std::string("^rawraw") + STAMP + "raw$")))
        << server_text();
}

TEST_F(WqxServerOutput, SetUpOrder) {
    wqx_write_server_output_nil();
    EXPECT_EQ(os_environment.output_file, nullptr);
    // After a per-thread output routine is installed the shared set-up is a misuse.
    os_environment.output_proc = [] { return stderr; };
    try {
        wqx_write_server_output_init();
        ADD_FAILURE() << "no fatal error";
    } catch (const orve::fatal_error &e) {
        EXPECT_EQ(e.code, 0);
    }
    // os_environment is shared by the whole process, so a routine left here would also take the
    // output of later tests.
    os_environment.output_proc = nullptr;
}

} // namespace
