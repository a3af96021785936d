// mail_meaning.h - what a reader takes from a message, for tests of a road that must carry the
// message's meaning: its wire form (CR LF line ends), whether every byte is below 128, and
// Python's email package reading it (tests/peers/mail_meaning.py, policy default: part tree,
// decoded payloads in hex, parameters, file names, display names, subject).
#ifndef ORVE_TEST_MAIL_MEANING_H
#define ORVE_TEST_MAIL_MEANING_H

#include "support/orve_test.h"
#include "support/peer_process.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

namespace orve_test {

// The text with each LF as CR LF (a message in its queue form put in its wire form).
inline std::string crlf(const std::string &lf) {
    std::string s;
    for (char c : lf) {
        if (c == '\n') s += '\r';
        s += c;
    }
    return s;
}

inline bool seven_bit(const std::string &s) {
    return std::all_of(s.begin(), s.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

// The reader's lines for the message bytes, written first to the file (a path of the test's
// own); a failed run of the reader fails the test.
inline std::string mail_meaning(const std::string &message, const std::string &file) {
    write_file(file, message);
    std::string out;
    EXPECT_EQ(run_command({"/usr/bin/python3", ORVE_FIXTURES "/../peers/mail_meaning.py", file}, &out),
              0)
        << out;
    return out;
}

// The RFC 2047 encoded words ("=?" ... "?=" with its two inner '?') of a text in their order,
// and the longest of them (RFC 2047 holds a word to 75 characters).
inline std::vector<std::string> encoded_words_of(const std::string &s) {
    std::vector<std::string> words;
    for (size_t at = s.find("=?"); at != std::string::npos; at = s.find("=?", at)) {
        const size_t q1 = s.find('?', at + 2);
        const size_t q2 = q1 == std::string::npos ? q1 : s.find('?', q1 + 1);
        const size_t end = q2 == std::string::npos ? q2 : s.find("?=", q2 + 1);
        if (end == std::string::npos) break;
        words.push_back(s.substr(at, end + 2 - at));
        at = end + 2;
    }
    return words;
}
inline size_t longest_encoded_word(const std::string &s) {
    size_t longest = 0;
    for (const std::string &w : encoded_words_of(s)) longest = std::max(longest, w.size());
    return longest;
}
// The longest line (without its line end) that holds an encoded word.
inline size_t longest_line_with_a_word(const std::string &s) {
    size_t longest = 0;
    for (size_t at = 0; at < s.size();) {
        size_t end = s.find('\n', at);
        if (end == std::string::npos) end = s.size();
        size_t n = end - at;
        if (n > 0 && s[end - 1] == '\r') --n;
        if (longest_encoded_word(s.substr(at, n)) > 0) longest = std::max(longest, n);
        at = end + 1;
    }
    return longest;
}

} // namespace orve_test

#endif
