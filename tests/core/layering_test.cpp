// The bottom of the include graph: a file of the core area includes only core and platform
// headers of the library (and public or system headers), never one of an area above it, such as
// os. Mutex hooks, the one thing core needs of the OS record, come from the public header.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <string>

namespace {

TEST(CoreLayering, IncludesNoHeaderOfAHigherArea) {
    const std::filesystem::path core =
        std::filesystem::path(ORVE_FIXTURES).parent_path().parent_path() / "lib/orve/core";
    ASSERT_TRUE(std::filesystem::is_directory(core)) << core;
    const std::regex local_include(R"(^\s*#\s*include\s*"([^"/]+)/)");
    int files = 0;
    for (const auto &entry : std::filesystem::directory_iterator(core)) {
        std::ifstream in(entry.path());
        ++files;
        int line_no = 0;
        for (std::string line; std::getline(in, line);) {
            ++line_no;
            std::smatch m;
            if (!std::regex_search(line, m, local_include)) continue;
            EXPECT_TRUE(m[1] == "core" || m[1] == "platform")
                << entry.path().filename().string() << ":" << line_no << ": " << line;
        }
    }
    EXPECT_GT(files, 10);
}

} // namespace
