/* Header readers against Python's email package: for every message of Python's own email test
 * data whose header Python reads without defects, the woven list built by he_read_legal_header
 * and by he_push_header (fed in random chunks) equals msg.items() under the compat32 policy,
 * labels compared case-blind and values with white-space runs collapsed and ends trimmed.
 * The same header written by the output engine (folded at 78 with a line increment) reads back,
 * in Python's parser and in ours, with the same values. */
#include "syntax/header_output.h"
#include "syntax/header_read.h"
#include "support/cs_fixtures.h"
#include "support/orve_test.h"

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <vector>

namespace {

using orve_test::text;

// Both sides of a comparison are built through normal(), so the plain member-wise equality is
// already case-blind on labels and blind to white-space differences in values.
struct Item {
    std::string label;
    std::string value;
    bool operator==(const Item &) const = default;
};
std::ostream &operator<<(std::ostream &o, const Item &i) {
    return o << "{" << i.label << ": \"" << i.value << "\"}";
}

// Only the ASCII letters change; bytes above 127 and the result itself do not depend on the
// locale.
std::string lower(std::string s) {
    for (char &c : s)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return s;
}

// White-space runs (blank, TAB, CR, LF) become one blank; both ends are trimmed.
std::string collapse(const std::string &s) {
    std::string out;
    bool space = false;
    for (char c : s) {
        if (c == ' ' || c == '\t' || c == '\r' || c == '\n') {
            // The blank is only noted here and written before the next visible character. A
            // leading run is dropped because out is still empty, and a trailing run because
            // nothing follows it: " a \r\n\tb " gives "a b".
            space = !out.empty();
            continue;
        }
        if (space) out += ' ';
        space = false;
        out += c;
    }
    return out;
}

Item normal(const std::string &label, const std::string &value) {
    return {lower(collapse(label)), collapse(value)};
}

// Turns two hex digits into one byte, "4142" into "AB". A lone "-" stands for the empty string, so
// that an empty value still fills its column when the line is split at white space.
std::string unhex(const std::string &h) {
    if (h == "-") return "";
    std::string out;
    for (size_t i = 0; i + 1 < h.size(); i += 2)
        out += static_cast<char>(std::stoi(h.substr(i, 2), nullptr, 16));
    return out;
}

// The woven list as items: a known type's label from the table, a catch-all's from its text.
std::vector<Item> items(he_header h) {
    std::vector<Item> out;
    for (const he_line_buffer *l = h[he_weave_first]; l; l = l->lwnex) {
        std::string t = text(l->ltext);
        // A field's text may continue in a chain of further strings; the value is complete only
        // with all of them appended in link order.
        for (const bigvstringl *n = l->lover; n; n = n->link) t += text(n->val);
        if (l->ltype == he_xother || l->ltype == he_contentother || l->ltype == he_other) {
            if (t.empty()) continue; // the push reader's leading line
            // Only the first colon separates label from value: "X-A: b:c" becomes label "x-a" and
            // value "b:c". Text without a colon is kept under an empty label, so it shows up as a
            // mismatch instead of vanishing.
            const size_t colon = t.find(':');
            if (colon == std::string::npos) {
                out.push_back(normal("", t));
            } else {
                out.push_back(normal(t.substr(0, colon), t.substr(colon + 1)));
            }
        } else {
            const headervstring &lab = he_text_labels[l->ltype];
            // The last character of the table's label is left out, to match labels that were cut
            // before their colon in the branch above.
            out.push_back(normal(std::string(lab.body, static_cast<size_t>(lab.length - 1)), t));
        }
    }
    return out;
}

// Cursor over the input of one read. It owns the strings that next_line hands out and must outlive
// the reader call; a second read needs a fresh one.
struct Lines {
    std::vector<std::string> lines;
    size_t next = 0;
};

// Line source for he_read_legal_header. After the last line every further call returns 139 and
// leaves the output line untouched.
rp_replyval next_line(void *context, bigvstring *line) {
    auto *s = static_cast<Lines *>(context);
    if (s->next >= s->lines.size()) return 139;
    const std::string &l = s->lines[s->next++];
    orve::cs_set(line, l.data(), static_cast<int32_t>(l.size()));
    return RP_OK;
}

// Each line keeps its newline, so the pieces joined together give the text back exactly; body_of
// relies on this when it adds up sizes. Empty text gives no lines.
std::vector<std::string> physical_lines(const std::string &text) {
    std::vector<std::string> out;
    size_t at = 0;
    while (at < text.size()) {
        size_t nl = text.find('\n', at);
        // A last line without newline ends at the final byte: for "a\nbc" the second round has at
        // = 2 and nl = 3, which yields "bc" and stops the loop.
        if (nl == std::string::npos) nl = text.size() - 1;
        out.push_back(text.substr(at, nl - at + 1));
        at = nl + 1;
    }
    return out;
}

// The header block: the lines before the first empty one, without a mailbox separator line.
std::string header_block(const std::string &message) {
    std::string out;
    bool first = true;
    for (const auto &l : physical_lines(message)) {
        if (l == "\n" || l == "\r\n") break;
        // The fifth character tells a mailbox separator "From x" from a real "From:" field. Only
        // the very first line is tested, so a later one stays in the block.
        if (first && l.size() >= 5 && lower(l.substr(0, 4)) == "from" &&
            (l[4] == ' ' || l[4] == '\t')) {
            first = false;
            continue;
        }
        first = false;
        out += l;
    }
    return out;
}

std::string read_all(const std::string &path) {
    std::ifstream f(path, std::ios::binary);
    std::stringstream s;
    s << f.rdbuf();
    return s.str();
}

struct Oracle {
    std::string name;
    bool defects = false;
    std::vector<Item> items;
};

// Runs the script once over all files. Callers pair result i with file i, so they must check that
// the sizes agree before indexing.
std::vector<Oracle> ask_python(const std::vector<std::string> &files) {
    std::string cmd = std::string(ORVE_PYTHON " ") + ORVE_PEERS "/header_items.py";
    for (const auto &f : files) cmd += " '" + f + "'";
    std::vector<Oracle> out;
    FILE *p = popen(cmd.c_str(), "r");
    if (p == nullptr) return out;
    char buf[65536];
    while (std::fgets(buf, sizeof buf, p)) {
        std::istringstream in(buf);
        std::string tag, a, b;
        in >> tag >> a >> b;
        if (tag == "M") {
            // An M line opens a message; the D and H lines after it belong to that message and are
            // ignored if none is open yet.
            out.push_back({a, false, {}});
        } else if (tag == "D" && !out.empty()) {
            out.back().defects = true;
        } else if (tag == "H" && !out.empty()) {
            out.back().items.push_back(normal(unhex(a), unhex(b)));
        }
    }
    // A failing script discards even the messages already parsed, so the callers' size check fails
    // instead of comparing a partial result.
    if (pclose(p) != 0) out.clear();
    return out;
}

std::vector<std::string> python_test_messages() {
    std::vector<std::string> files;
    if (DIR *d = opendir(ORVE_PYTHON_EMAIL_DATA)) {
        while (dirent *e = readdir(d)) {
            const std::string n = e->d_name;
            if (n.rfind("msg_", 0) == 0 && n.size() > 4 && n.substr(n.size() - 4) == ".txt")
                files.push_back(std::string(ORVE_PYTHON_EMAIL_DATA "/") + n);
        }
        closedir(d);
    }
    // readdir promises no order. Sorting keeps the sequence of messages, and with it the random
    // chunk sizes each one gets, the same between runs.
    std::sort(files.begin(), files.end());
    return files;
}

TEST(HeaderInterop, WovenListEqualsPythonItems) {
    struct stat st {};
    if (stat(ORVE_PYTHON, &st) != 0) GTEST_SKIP() << "no " ORVE_PYTHON;
    const std::vector<std::string> files = python_test_messages();
    if (files.empty()) GTEST_SKIP() << "Python's email test data (libpython3.11-testsuite) missing";
    const auto oracle = ask_python(files);
    ASSERT_EQ(oracle.size(), files.size()) << "the oracle script failed";

    // The fixed seed makes a failing chunk split repeatable.
    std::mt19937 rng(2024);
    int compared = 0;
    for (size_t i = 0; i < files.size(); i++) {
        if (oracle[i].defects) continue;
        SCOPED_TRACE(oracle[i].name);
        const std::string message = read_all(files[i]);
        // Guards against two empty lists passing as equal.
        EXPECT_FALSE(oracle[i].items.empty());

        he_header whole;
        // The reader gets the complete message, separator line and body included, and has to find
        // the end of the header itself; the push reader below gets only the extracted block.
        Lines src{physical_lines(message)};
        ASSERT_EQ(he_read_legal_header(whole, &src, next_line, nullptr), RP_OK);
        EXPECT_EQ(items(whole), oracle[i].items) << "he_read_legal_header";
        he_dispose_header(whole);

        const std::string block = header_block(message);
        he_header pushed;
        he_init_header(pushed);
        he_state *state = nullptr;
        size_t at = 0;
        // Chunks have 1 to 64 bytes and the loop runs only while more than 64 remain, so at least
        // one byte is left for the closing call: with 65 left and n = 64, the last chunk has
        // length 1.
        while (block.size() - at > 64) {
            const size_t n = 1 + rng() % 64;
            he_push_header(&state, pushed, block.data() + at, static_cast<int32_t>(n), nullptr);
            at += n;
        }
        // The negated length marks the final chunk. The state carries an unfinished line from call
        // to call and is disposed only after this.
        he_push_header(&state, pushed, block.data() + at, -static_cast<int32_t>(block.size() - at),
                       nullptr);
        he_dispose_state(&state);
        EXPECT_EQ(items(pushed), oracle[i].items) << "he_push_header";
        he_dispose_header(pushed);
        compared++;
    }
    // Without this floor the test could pass with nearly all messages skipped for defects.
    EXPECT_GT(compared, 30) << "most of Python's test messages serve as oracle";
}

// The body: what follows the first empty line.
std::string body_of(const std::string &message) {
    size_t at = 0;
    for (const auto &l : physical_lines(message)) {
        at += l.size();
        if (l == "\n" || l == "\r\n") return message.substr(at);
    }
    return "";
}

// Output sink of the writer; it appends by length, since the string is counted.
rp_replyval collect_line(void *context, const bigvstring *line) {
    static_cast<std::string *>(context)->append(line->body, static_cast<size_t>(line->length));
    return RP_OK;
}

// Items in a stable order: the output engine writes fields in its own canonical order.
std::vector<Item> sorted(std::vector<Item> v) {
    std::stable_sort(v.begin(), v.end(),
                     [](const Item &a, const Item &b) { return a.label < b.label; });
    return v;
}

TEST(HeaderInterop, FoldedOutputReadsBackWithTheSameValues) {
    struct stat st {};
    if (stat(ORVE_PYTHON, &st) != 0) GTEST_SKIP() << "no " ORVE_PYTHON;
    const std::vector<std::string> files = python_test_messages();
    if (files.empty()) GTEST_SKIP() << "Python's email test data (libpython3.11-testsuite) missing";
    const auto oracle = ask_python(files);
    ASSERT_EQ(oracle.size(), files.size()) << "the oracle script failed";

    // mkdtemp writes the final name over the X characters, so this must be a writable array.
    char dir_template[] = "/tmp/orve_fold_XXXXXX";
    ASSERT_NE(mkdtemp(dir_template), nullptr);
    const std::string dir = dir_template;
    // These and ours grow together, one entry per message without defects, so a single index fits
    // all three and Python's second answer; the index into files no longer does.
    std::vector<std::string> written, kept;
    std::vector<std::vector<Item>> ours;
    for (size_t i = 0; i < files.size(); i++) {
        if (oracle[i].defects) continue;
        SCOPED_TRACE(oracle[i].name);
        he_header h;
        Lines src{physical_lines(read_all(files[i]))};
        ASSERT_EQ(he_read_legal_header(h, &src, next_line, nullptr), RP_OK);
        std::string out;
        ASSERT_EQ(he_write_aligned_header(h, 78, 20, 0, nullptr, nullptr, &out, collect_line), RP_OK);
        he_dispose_header(h);
        // The extra one in the limit is the newline that physical_lines keeps.
        for (const std::string &l : physical_lines(out))
            EXPECT_LE(l.size(), 998u + 1u) << l; // the window widens, up to 998 at most

        he_header back;
        Lines again{physical_lines(out)};
        ASSERT_EQ(he_read_legal_header(back, &again, next_line, nullptr), RP_OK);
        EXPECT_EQ(sorted(items(back)), sorted(oracle[i].items)) << "read back by us:\n" << out;
        he_dispose_header(back);

        // Python reads the written header with the message's own body, so that a changed
        // boundary shows as a defect.
        const std::string name = dir + "/" + oracle[i].name;
        // The temporary stream is closed at the end of the statement, so the file is complete
        // before Python opens it. The empty line in between ends the header.
        std::ofstream(name, std::ios::binary) << out << "\n" << body_of(read_all(files[i]));
        written.push_back(name);
        kept.push_back(out);
        ours.push_back(oracle[i].items);
    }
    const auto python = ask_python(written);
    ASSERT_EQ(python.size(), written.size()) << "the oracle script failed";
    for (size_t i = 0; i < python.size(); i++) {
        SCOPED_TRACE(python[i].name);
        EXPECT_FALSE(python[i].defects) << kept[i];
        EXPECT_EQ(sorted(python[i].items), sorted(ours[i])) << "read back by Python:\n" << kept[i];
    }
    for (const std::string &f : written) std::remove(f.c_str());
    // rmdir removes only an empty directory, hence the files go first.
    rmdir(dir.c_str());
    EXPECT_GT(written.size(), 30u);
}

} // namespace
