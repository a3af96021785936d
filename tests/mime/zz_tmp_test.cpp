/*
 * Prints, with no assertions, the last status, headers and text that the file named by ZZ yields
 * with caller_header 0, then 1, showing NULs as '@'.
 */
#include "line_support.h"
#include <gtest/gtest.h>
#include <fstream>
#include <sstream>
TEST(ZZ, Show) {
    std::ifstream f(getenv("ZZ"));
    std::stringstream ss; ss << f.rdbuf();
    for (int k = 0; k < 2; ++k) {
    linetest::engine_args a = linetest::smtp_client(); a.caller_header = k;
    linetest::run r(ss.str(), a);
    std::string t = r.text();
    for (char &c : t) if (c == 0) c = '@';
    printf("---- %d (%d)\n%s[%s]", k, r.statuses.back(), r.header_text.c_str(), t.c_str());
    }
}
