// The example program as a new user runs it: with no debug settings in its environment it prints
// exactly the lines it writes itself (the message it dequeued, the log records, the queue check)
// and nothing on its error output; no trace line of the library comes between them.
#include "support/orve_test.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fcntl.h>
#include <regex>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace {

std::vector<std::string> lines_of(const std::string &text) {
    std::vector<std::string> out;
    std::istringstream in(text);
    for (std::string l; std::getline(in, l);) out.push_back(l);
    return out;
}

class ExampleTest : public orve_test::TempDirTest {};

TEST_F(ExampleTest, PrintsOnlyWhatTheProgramWrites) {
    const std::string run = path("mta");
    ASSERT_EQ(mkdir(run.c_str(), 0700), 0);
    const std::string out = path("stdout"), err = path("stderr");
    const int rc = orve_test::run_in_child([&] {
        int o = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        int e = open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        if (o < 0 || e < 0 || dup2(o, 1) < 0 || dup2(e, 2) < 0) return 126;
        // The environment of a plain run: no tailor file, no debug switches of ours.
        std::vector<std::string> env = {"PATH=/usr/bin:/bin"};
        for (const char *keep : {"ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS"})
            if (const char *v = std::getenv(keep)) env.push_back(std::string(keep) + "=" + v);
        std::vector<char *> envp;
        for (std::string &s : env) envp.push_back(s.data());
        envp.push_back(nullptr);
        std::string prog = ORVE_EXAMPLE_PROGRAM, dir = run;
        char *argv[] = {prog.data(), dir.data(), nullptr};
        execve(prog.c_str(), argv, envp.data());
        return 127;
    });
    const std::string printed = orve_test::read_file(out);
    EXPECT_EQ(rc, 0) << printed << orve_test::read_file(err);
    EXPECT_EQ(orve_test::read_file(err), "");

    const std::string stamp = R"(\d\d-[A-Z][a-z]{2}-\d{4} \d\d:\d\d:\d\d\.\d\d )";
    const std::string entry = R"( 1 amy@local\.example rfc822;bob@relay\.example bob@relay\.example $)";
    const std::vector<std::string> expected = {
        "From: amy@local\\.example",
        "To:   bob@relay\\.example",
        "----",
        // This hop's Received field leads the copy's header (its folded lines joined here).
        R"(\| Received: from local\.example by local\.example \(Yav Tesk System Orve MTA .*\))"
        R"( id <[0-9A-Z]+@local\.example> for bob@relay\.example; .* [+-]\d{4} \(\w+\))",
        R"(\| Date: \w{3}, \d\d? \w{3} \d{4} \d\d:\d\d:\d\d [+-]\d{4} \(\w+\))",
        R"(\| From: amy@local\.example)",
        R"(\| Subject: An example)",
        // No To: or Cc: in the message: the missing-recipient policy's empty Bcc.
        R"(\| Bcc:)",
        R"(\| Message-id: <[0-9A-Z]+@local\.example>)",
        R"(\| )",
        R"(\| Hello Bob,)",
        R"(\| )",
        R"(\| this message went through the queue\.)",
        "----",
        stamp + "l +tcp_relay +E" + entry,
        stamp + "tcp_relay +D" + entry,
        R"(queue of tcp_relay: 0 file\(s\))",
        "example: done",
    };
    // Folded header lines (printed as "|" and the continuation's blank) join the line before.
    std::vector<std::string> got;
    for (const std::string &l : lines_of(printed)) {
        if (l.rfind("|  ", 0) == 0 && !got.empty() && got.back().rfind("| ", 0) == 0)
            got.back() += l.substr(2);
        else
            got.push_back(l);
    }
    ASSERT_EQ(got.size(), expected.size()) << printed;
    for (size_t i = 0; i < got.size(); ++i)
        EXPECT_TRUE(std::regex_match(got[i], std::regex(expected[i]))) << "line " << i + 1 << ": "
                                                                       << got[i];
}

} // namespace
