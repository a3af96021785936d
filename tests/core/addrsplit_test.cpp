// Address list splitting: separators, comments, quotes, backslashes, blanks and line ends.
#include "core/addrsplit.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

struct Split {
    std::vector<std::string> addresses;
    bool inside = true;           // every pointer points into the text
    bool terminated_list = false; // the slot after the last address is nil, when there is one
    size_t slots = 0;
};

Split split(const std::string &in) {
    std::vector<char> buf(in.begin(), in.end());
    buf.push_back('\0');
    char **list = nullptr;
    int32_t n = addr_parse(buf.data(), &list);
    Split out;
    EXPECT_NE(list, nullptr);
    size_t seps = 0;
    for (char c : in) seps += (c == ',' || c == '\n' || c == '\r');
    out.slots = seps + 1;
    for (int32_t i = 0; i < n; ++i) {
        const char *a = list[i];
        out.inside = out.inside && a >= buf.data() && a < buf.data() + buf.size();
        out.addresses.emplace_back(a);
    }
    out.terminated_list = static_cast<size_t>(n) < out.slots ? list[n] == nullptr : true;
    std::free(list);
    return out;
}

using list = std::vector<std::string>;

TEST(AddrSplit, Cases) {
    struct Case {
        std::string in;
        list want;
    };
    const Case cases[] = {
        {"A1, A2", {"A1", "A2"}},
        {"A1\n# note\nA2", {"A1", "A2"}},
        {"  # note\nA1", {"A1"}}, // blanks before the "#" still make a comment
        {"\t! note, with comma\nA1", {"A1"}},
        {"A1, #A2", {"A1", "#A2"}}, // not at the start of a line
        {"x#y", {"x#y"}},
        {"a\n# tail without line end", {"a"}},
        {"\"Doe, John\" <jd@x>, b", {"\"Doe, John\" <jd@x>", "b"}},
        {"a\\,b, c", {"a\\,b", "c"}},               // an escaped comma stays in the address
        {"\"a\\\"b,c\", d", {"\"a\\\"b,c\"", "d"}}, // an escaped quote does not close
        {"A1\r\nA2\r\n\r\n\nA3", {"A1", "A2", "A3"}},
        {"A1   ", {"A1"}},
        {"  A1 \t, \tA2\t", {"A1", "A2"}},
        {"a b , c", {"a b", "c"}}, // inner blanks stay
        {",,, \n ,\t", {}},
        {"A1,,A2, ,A3", {"A1", "A2", "A3"}}, // no empty addresses between separators
        {", #x", {"#x"}},                    // a comma ends the start of the line
        {"", {}},
        {"\"unbalanced, rest\nof text", {"\"unbalanced, rest\nof text"}},
        {"a\r#b", {"a", "#b"}},     // only a line feed starts a new line
        {"a,b,c", {"a", "b", "c"}}, // the array is exactly full
        {"a\\", {"a\\"}},
    };
    for (const Case &c : cases) {
        Split s = split(c.in);
        EXPECT_EQ(s.addresses, c.want) << "input: " << c.in;
        EXPECT_TRUE(s.inside) << c.in;
        EXPECT_TRUE(s.terminated_list) << c.in;
    }
}

TEST(AddrSplit, WritesNulsIntoTheText) {
    char text[] = "a  ,b\nc";
    char **list = nullptr;
    ASSERT_EQ(addr_parse(text, &list), 3);
    EXPECT_EQ(list[0], text);
    EXPECT_EQ(list[1], text + 4);
    EXPECT_EQ(list[2], text + 6);
    const char want[] = {'a', 0, 0, 0, 'b', 0, 'c', 0};
    EXPECT_EQ(std::memcmp(text, want, sizeof want), 0);
    std::free(list);

    // An empty text: no addresses and one nil slot; a nil text behaves the same.
    char empty[] = "";
    ASSERT_EQ(addr_parse(empty, &list), 0);
    EXPECT_EQ(list[0], nullptr);
    std::free(list);
    ASSERT_EQ(addr_parse(nullptr, &list), 0);
    EXPECT_EQ(list[0], nullptr);
    std::free(list);
}

TEST(AddrSplit, ManyAddresses) {
    std::string in;
    list want;
    for (int i = 0; i < 2000; ++i) {
        std::string a = "user" + std::to_string(i) + "@example.org";
        want.push_back(a);
        in += (i % 3 == 0 ? "\n  " : ", ") + a;
        if (i % 100 == 0) in += "\n# comment " + std::to_string(i) + ", not an address\n";
    }
    EXPECT_EQ(split(in).addresses, want);
}

} // namespace
