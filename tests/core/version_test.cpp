// Version texts, image information and banner templates.
#include <orve/orve_version.h>

#include "core/vstring.h"

#include <gtest/gtest.h>

#include <regex>
#include <string>
#include <thread>
#include <vector>

namespace {

// Holds the version functions to one text: version() gives the full string, get_version() a prefix
// of it cut to a count, and the default banner embeds it whole. The threaded test compares
// pointers as well as contents, since callers on different threads share one buffer. The banner
// test sends templates through a single local buffer and ends with inputs around the 512 character
// limit.
TEST(Version, TextsHaveTheirFixedShape) {
    std::string v = version();
    EXPECT_TRUE(std::regex_match(
        v, std::regex(R"(6\.2-6\.01 \(built [A-Z][a-z]{2} [ 1-3][0-9] 20[0-9]{2}\))")))
        << v;
    EXPECT_EQ(std::string(version()), v); // same content every call
    vstring vs;
    get_version(&vs, 3);
    EXPECT_EQ(std::string(vs.body, vs.length), "6.2");
    get_version(&vs, 256);
    EXPECT_EQ(std::string(vs.body, vs.length), v);
    shortvstring ident, date;
    image_info(&ident, &date);
    EXPECT_EQ(std::string(ident.body, ident.length), "6.2-6.01");
    EXPECT_EQ(ident.body[ident.length], '\0');
    std::string d(date.body, date.length);
    EXPECT_TRUE(std::regex_match(
        d, std::regex(R"([0-2][0-9]:[0-5][0-9]:[0-5][0-9], [A-Z][a-z]{2} [ 1-3][0-9] 20[0-9]{2})")))
        << d;
}

TEST(Version, ThreadsShareOneFinishedText) {
    // Every thread gets the same buffer, already complete: it is filled once, never rewritten.
    constexpr int THREADS = 8;
    std::vector<const char *> seen(THREADS);
    std::vector<std::string> texts(THREADS);
    std::vector<std::thread> pool;
    // The vectors already have their full size, so each thread writes its own element and nothing
    // reallocates; i is captured by value because the loop goes on changing it.
    for (int i = 0; i < THREADS; ++i)
        pool.emplace_back([&, i] {
            seen[i] = version();
            // Copied inside the thread at once, so a text that was still incomplete would show up
            // in the comparison after the joins.
            texts[i] = seen[i];
        });
    for (auto &t : pool) t.join();
    for (int i = 0; i < THREADS; ++i) {
        EXPECT_EQ(seen[i], version());
        EXPECT_EQ(texts[i], std::string(version()));
    }
}

TEST(Version, BannerTemplates) {
    char buf[ORVE_BANNER_MAX + 1];
    std::string v = version();
    // A null template, like the empty one below, selects the default wording with the full version
    // text, whereas %v inserts just "6.2".
    EXPECT_EQ(std::string(generate_banner(buf, nullptr, "mx.example", "SMTP")),
              "mx.example SMTP service (" ORVE_PRODUCT_NAME " " + v + ")");
    EXPECT_EQ(std::string(generate_banner(buf, "", "h", "p")),
              "h p service (" ORVE_PRODUCT_NAME " " + v + ")");
    struct Case {
        const char *tmpl;
        std::string want;
    };
    // An unknown %x and a lone % at the end vanish, %% gives one %, and a null host or protocol
    // inserts nothing.
    for (Case c : {Case{"a%xb%%c", "ab%c"}, Case{"%v ready", "6.2 ready"}, Case{"end%", "end"},
                   Case{"[%h][%p]", "[][]"}}) {
        EXPECT_EQ(std::string(generate_banner(buf, c.tmpl, nullptr, nullptr)), c.want) << c.tmpl;
    }
    // The 600 character host is dropped whole and the template continues after it, whereas plain
    // template text is cut at 512.
    std::string host(600, 'h');
    EXPECT_EQ(std::string(generate_banner(buf, "%h ESMTP %v", host.c_str(), nullptr)),
              " ESMTP 6.2");
    std::string plain(600, 'p');
    EXPECT_EQ(std::string(generate_banner(buf, plain.c_str(), nullptr, nullptr)),
              plain.substr(0, 512));
    // An insert that would reach 512 characters is left out whole.
    std::string t = std::string(509, 't') + "%v";
    EXPECT_EQ(std::string(generate_banner(buf, t.c_str(), nullptr, nullptr)),
              std::string(509, 't'));
    // 508 + 3 = 511 stays below 512, so the insert is kept; one more leading character would drop
    // it.
    t = std::string(508, 't') + "%v";
    EXPECT_EQ(std::string(generate_banner(buf, t.c_str(), nullptr, nullptr)),
              std::string(508, 't') + "6.2");
}

} // namespace
