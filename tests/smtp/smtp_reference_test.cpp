// The library's line readers agree with the plain byte-at-a-time reference reader on random
// input, packet cuts, modes and read types (the fuzz target's check, run on fixed seeds).
#include "../../fuzz/smtp_line_reference.h"

#include <gtest/gtest.h>

#include <random>

namespace {

TEST(SmtpReadersAgree, OnRandomPacketsOfEveryMode) {
    std::mt19937 rng(20261227);
    // Bytes that matter to the readers come often.
    const char alphabet[] = "\r\n..\0 \tab,(.)\x80\x1b";
    for (int round = 0; round < 3000; ++round) {
        std::vector<uint8_t> c(3);
        c[0] = static_cast<uint8_t>(rng());
        c[1] = static_cast<uint8_t>(round % 5 == 0 ? 255 : rng() % 16);
        c[2] = static_cast<uint8_t>(rng());
        const size_t n = rng() % (round % 7 == 0 ? 3000 : 200);
        for (size_t i = 0; i < n; ++i)
            c.push_back(rng() % 4 == 0 ? static_cast<uint8_t>(rng()) : static_cast<uint8_t>(alphabet[rng() % 15]));
        const std::string why = smtp_reference::compare(c.data(), c.size());
        ASSERT_EQ(why, "") << "round " << round;
    }
}

} // namespace
