// The description against Python's email package (tests/peers/mime_parts.py) on generated nested
// messages: the records follow its part tree, captured text equals its decoded payload line by
// line (plus the decoded path's final empty line), and blob bytes and their MD5 equal its
// decoded bytes.
#include "mime/describe.h"
#include "walk_support.h"

#include "core/lists.h"
#include "core/vstring.h"
#include "os/options.h"
#include "support/orve_test.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <cstdio>
#include <random>
#include <sstream>
#include <string>
#include <vector>

namespace {

using walktest::source;

// EVP_EncodeBlock writes four characters for every three input bytes, rounded up, and then a NUL,
// so the buffer has one byte more than the text. Its return value leaves the NUL out, and the
// resize drops it. For 16 input bytes the buffer is 4 * 6 + 1 = 25 and the result 24 characters;
// empty input gives an empty string.
std::string b64(const std::string &s) {
    std::string out(4 * ((s.size() + 2) / 3) + 1, '\0');
    const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char *>(out.data()),
                                  reinterpret_cast<const unsigned char *>(s.data()),
                                  static_cast<int>(s.size()));
    out.resize(static_cast<size_t>(n));
    return out;
}

// Wraps at 76 characters, the longest encoded line MIME allows. The last, shorter line also gets
// its LF, and empty input gives no line at all.
std::string b64_lines(const std::string &s) {
    const std::string all = b64(s);
    std::string out;
    for (size_t i = 0; i < all.size(); i += 76) out += all.substr(i, 76) + "\n";
    return out;
}

std::string md5_b64(const std::string &s) {
    unsigned char d[16];
    unsigned int n = 0;
    EVP_Digest(s.data(), s.size(), d, &n, EVP_md5(), nullptr);
    return b64(std::string(reinterpret_cast<char *>(d), 16));
}

// The peer's output is read token by token, and an empty token cannot be read, so "-" stands for
// an empty payload. A single digit left over at the end is ignored.
std::string unhex(const std::string &h) {
    std::string s;
    if (h == "-") return s;
    for (size_t i = 0; i + 1 < h.size(); i += 2)
        s += static_cast<char>(std::stoi(h.substr(i, 2), nullptr, 16));
    return s;
}

// A message of nested parts, made from a seed.
struct generator {
    // The C++ standard fixes mt19937's sequence and the code takes plain remainders of it, so a
    // failing seed gives the same message on every platform.
    std::mt19937 rng;
    // Counts up through the whole message, so nested multiparts get different delimiters: b1, b2
    // and so on.
    int boundary = 0;
    explicit generator(unsigned seed) : rng(seed) {}
    // Trailing spaces are stripped because qp() leaves spaces as they are, and a quoted-printable
    // decoder drops blanks at a line's end. The strip stops at the previous line's LF, so a line
    // of nothing but spaces becomes an empty line.
    std::string text_body() {
        std::string s;
        const int lines = 1 + static_cast<int>(rng() % 6);
        for (int i = 0; i < lines; ++i) {
            const int n = static_cast<int>(rng() % 50);
            // The literal has 13 characters, so the index stays off its NUL. It has no hyphen, so
            // no body line can be taken for a delimiter; '=' and 0xE9 are there to make qp()
            // escape something.
            for (int k = 0; k < n; ++k) s += "abcdefgh ij=\xe9"[rng() % 13];
            while (!s.empty() && s.back() == ' ') s.pop_back();
            s += "\n";
        }
        return s;
    }
    // Escapes just '=' and bytes from 128 up, so 0xE9 becomes "=E9". The loop variable is unsigned
    // because a signed char would be negative there and miss the c >= 128 test.
    std::string qp(const std::string &t) {
        std::string o;
        for (unsigned char c : t) {
            if (c == '\n')
                o += "\n";
            else if (c == '=' || c >= 128) {
                char buf[4];
                snprintf(buf, sizeof buf, "=%02X", c);
                o += buf;
            } else
                o += static_cast<char>(c);
        }
        return o;
    }
    // The charset on the first kind is what the test uses to expect the extra empty line, so
    // adding a charset to another kind would break the comparison.
    std::string leaf() {
        switch (rng() % 3) {
        case 0:
            return "Content-Type: text/plain; charset=iso-8859-1\nContent-Transfer-Encoding: "
                   "quoted-printable\n\n" +
                   qp(text_body());
        case 1: {
            // The size runs from 0 to 2999, so a part with no body lines can occur too.
            std::string bin(rng() % 3000, '\0');
            for (char &c : bin) c = static_cast<char>(rng());
            return "Content-Type: application/octet-stream\nContent-Transfer-Encoding: base64\n\n" +
                   b64_lines(bin);
        }
        default:
            return "Content-Type: text/plain\nContent-Transfer-Encoding: 8bit\n\n" + text_body();
        }
    }
    // Depth 3 forces a leaf, which ends the recursion. The returned text has to start with header
    // lines, because callers put it straight after a delimiter or after a header line of their
    // own.
    std::string part(int depth) {
        if (depth >= 3 || rng() % 3 == 0) return leaf();
        const int kind = static_cast<int>(rng() % 4);
        // No empty line follows the inner Subject: the header lines that part() returns continue
        // the same header block.
        if (kind == 3) return "Content-Type: message/rfc822\n\nSubject: inner\n" + part(depth + 1);
        const char *sub = kind == 0 ? "mixed" : kind == 1 ? "alternative" : "digest";
        const std::string b = "b" + std::to_string(++boundary);
        std::string s =
            std::string("Content-Type: multipart/") + sub + "; boundary=" + b + "\n\npreamble\n";
        const int n = 1 + static_cast<int>(rng() % 3);
        for (int i = 0; i < n; ++i) {
            s += "--" + b + "\n";
            // The members of a digest are messages that hold a leaf, so the nesting does not go on
            // below them.
            s += kind == 2 ? "Content-Type: message/rfc822\n\nSubject: m\n" + leaf()
                           : part(depth + 1);
        }
        return s + "--" + b + "--\n";
    }
};

struct python_part {
    int depth;
    std::string type;
    // Set when a T record follows the P record; a part without one counts as structured.
    bool leaf = false;
    std::string payload;
};

// A "P" token starts a part with its depth and type, and a "T" token gives the hex payload of the
// part before it. Other words are skipped. Error output is mixed in, so a script that fails before
// its first part gives an empty list, which the test asserts against.
std::vector<python_part> python_parts(const std::string &path) {
    const std::string cmd =
        std::string(ORVE_PYTHON) + " " + ORVE_PEERS + "/mime_parts.py " + path + " 2>&1";
    FILE *p = popen(cmd.c_str(), "r");
    std::string out;
    char buf[4096];
    for (size_t n; (n = fread(buf, 1, sizeof buf, p)) > 0;) out.append(buf, n);
    pclose(p);
    std::vector<python_part> v;
    std::istringstream in(out);
    for (std::string tag; in >> tag;) {
        if (tag == "P") {
            python_part x;
            in >> x.depth >> x.type;
            v.push_back(x);
        } else if (tag == "T" && !v.empty()) {
            std::string h;
            in >> h;
            v.back().leaf = true;
            v.back().payload = unhex(h);
        }
    }
    return v;
}

// A record without a content type counts as text/plain, the default that MIME sets.
std::string type_of(const da_describe *d) {
    std::string t(d->ctype.body, static_cast<size_t>(d->ctype.length));
    std::string s(d->csubtype.body, static_cast<size_t>(d->csubtype.length));
    if (t.empty()) return "text/plain";
    return walktest::lower(t + "/" + s);
}

// The temporary directory is needed because Python reads the message from a file, while the
// description reads the same string from memory.
class DescribeOracle : public orve_test::TempDirTest {};

TEST_F(DescribeOracle, RecordsAndContentsEqualPythonsTree) {
    for (unsigned seed = 1; seed <= 40; ++seed) {
        generator g(seed);
        const std::string msg = "Subject: generated\n" + g.part(0);
        orve_test::write_file(path("m.eml"), msg);
        const std::vector<python_part> py = python_parts(path("m.eml"));
        ASSERT_FALSE(py.empty()) << seed;
        source src(msg);
        da_describe *first = nullptr, *last = nullptr;
        vstringl *digests = nullptr;
        vstring e;
        e.length = 0;
        // 32 asks for records of the structured parts as well, without which the lists could not
        // match Python's tree. Task 1 << 5 fills the digest that is compared for blobs.
        ASSERT_EQ(da_gmessage(&first, &last, &digests, true, 32, true, 1 << 5, 80, nullptr, &e, &e,
                              &e, &e, &e, &e, &e, &e, 0, 0, 0, 0, 0, 0, 0, 0, false, nullptr, &src,
                              source::line, nullptr, nullptr, nullptr),
                  9);
        std::vector<const da_describe *> ours;
        for (const da_describe *d = first; d; d = d->next) ours.push_back(d);
        // This has to be an assertion that stops the test, since the loop below indexes both lists
        // with one counter.
        ASSERT_EQ(ours.size(), py.size()) << seed << "\n" << msg;
        for (size_t i = 0; i < py.size(); ++i) {
            const da_describe *d = ours[i];
            SCOPED_TRACE("seed " + std::to_string(seed) + " part " + std::to_string(i));
            EXPECT_EQ(d->level_count, py[i].depth);
            EXPECT_EQ(type_of(d), py[i].type);
            EXPECT_EQ(d->is_structured == da_part_monolithic, py[i].leaf);
            if (!py[i].leaf) continue;
            if (d->first_blob_ptr) {
                std::string bytes;
                for (const da_blob *b = d->first_blob_ptr; b; b = b->next)
                    bytes.append(reinterpret_cast<const char *>(b->data),
                                 static_cast<size_t>(b->length));
                EXPECT_EQ(bytes, py[i].payload);
                EXPECT_EQ(std::string(d->digest.body, static_cast<size_t>(d->digest.length)),
                          md5_b64(py[i].payload));
                continue;
            }
            std::vector<std::string> lines;
            // da_read_line moves the chunk pointer and the position together, so both have to be
            // carried from call to call.
            int32_t pos = DA_CHUNK_START;
            bigvstring b;
            da_chunk *c = d->first_chunk_ptr;
            while (c && da_read_line(&c, &pos, &b))
                lines.emplace_back(b.body, static_cast<size_t>(b.length));
            std::vector<std::string> want;
            std::istringstream in(py[i].payload);
            // getline drops the LF and adds nothing after the last one: "a\nb\n" gives two
            // entries, and an empty payload gives none.
            for (std::string l; std::getline(in, l);) want.push_back(l);
            // The quoted-printable leaves (the generator labels only them with a charset) go
            // through the decoded path, which ends with one more, empty, line.
            vstring cs, value;
            orve::cs_sets(&cs, "charset");
            // The lookup takes the address of a list pointer, and the record is const here, so it
            // gets a copy of the pointer.
            option *params = d->cparameters;
            if (get_option_string(&params, &cs, &value)) want.emplace_back();
            EXPECT_EQ(lines, want) << type_of(d) << " " << d->line_count;
        }
        // The pointers in ours refer to this list and are dead after the call.
        da_dispose_describe_list(&first);
        dispose_vstringl_list(&digests);
    }
}

} // namespace
