/* auth_fixture.h - helpers of the digest and password tests.
 *
 * digest_of(alg, text, encoding): runs one digest through the layer and returns the line.
 * hex(bytes): lower-case hexadecimal of a byte string.
 * python_oracle(script, input): runs Debian's /usr/bin/python3 on `script` with `input` on its
 * standard input (through a file) and returns its standard output without the final line end;
 * have_python_module(name) tells whether the oracle can import a module.
 */
#ifndef ORVE_TEST_AUTH_FIXTURE_H
#define ORVE_TEST_AUTH_FIXTURE_H

#include "auth/digest.h"
#include "core/vstring.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <unistd.h>

namespace auth_test {

inline std::string line_text(const vstring &v) {
    return std::string(v.body, static_cast<size_t>(orve::cs_len(&v)));
}

inline std::string digest_of(int32_t alg, const std::string &text, int8_t encoding = MD_ENCODING_HEX,
                             bool eol = false, bool boundary = false) {
    md_type md;
    md_init(&md, alg);
    md_buffer(&md, text.data(), static_cast<int32_t>(text.size()), eol);
    vstring line;
    md_encode(&md, encoding, boundary, &line);
    return line_text(line);
}

inline std::string hex(const std::string &bytes) {
    static const char digits[] = "0123456789abcdef";
    std::string out;
    for (unsigned char c : bytes) {
        out += digits[c >> 4];
        out += digits[c & 15];
    }
    return out;
}

inline std::string upper(std::string s) {
    for (char &c : s)
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    return s;
}

constexpr const char *ORACLE_PYTHON = "/usr/bin/python3";

inline bool have_python_module(const std::string &module) {
    if (access(ORACLE_PYTHON, X_OK) != 0) return false;
    const std::string cmd = std::string(ORACLE_PYTHON) + " -c 'import " + module + "' 2>/dev/null";
    return std::system(cmd.c_str()) == 0;
}

// Runs the script with `input` as standard input; the output without its last line end.
inline std::string python_oracle(const std::string &script, const std::string &input,
                                 const std::string &dir) {
    const std::string script_path = dir + "/oracle.py";
    const std::string input_path = dir + "/oracle.in";
    FILE *f = fopen(script_path.c_str(), "w");
    EXPECT_NE(f, nullptr);
    if (f == nullptr) return {};
    fwrite(script.data(), 1, script.size(), f);
    fclose(f);
    f = fopen(input_path.c_str(), "wb");
    EXPECT_NE(f, nullptr);
    if (f == nullptr) return {};
    fwrite(input.data(), 1, input.size(), f);
    fclose(f);
    const std::string cmd =
        std::string(ORACLE_PYTHON) + " " + script_path + " < " + input_path;
    FILE *p = popen(cmd.c_str(), "r");
    EXPECT_NE(p, nullptr);
    if (p == nullptr) return {};
    std::string out;
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
    EXPECT_EQ(pclose(p), 0) << "oracle failed: " << script;
    while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
    return out;
}

} // namespace auth_test

#endif
