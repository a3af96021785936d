// Byte-stream file channels: terminators on writing, the three line ends on reading, pushed
// lines, raw reads, records, channel exhaustion, wildcard walks, locks and the fatal exits.
//
// Expected bytes are written out by hand from the terminator rules; the files are read back
// with plain reads (read_file), not through the module.
#include "support/cs_fixtures.h"
#include "support/tailor_fixture.h"

#include "core/fatal.h"
#include "os/bstream.h"
#include "os/options.h"

#include <filesystem>
#include <set>
#include <string>
#include <vector>

namespace {

using orve_test::str;
using orve_test::vs;

// Runs the bs_ channel calls against files in the test directory, with each test starting from a
// freshly accessed module and a tailor file that defines ORVE_TMP. A channel variable of 0 means
// closed: an open stores a number in it, the reads and writes take that number, and a close sets
// it back to 0. Recoverable failures come back as false, while misuse and failed write opens raise
// orve::fatal_error, which fatal_text turns into a string to compare.
class BstreamTest : public orve_test::TailorTest {
  protected:
    void SetUp() override {
        TailorTest::SetUp();
        write_tailor({"ORVE_TMP=" + dir_ + "/"});
        // Channels and options belong to the process, not the fixture, so whatever an earlier test
        // left is dropped before access starts again without options.
        bs_deaccess();
        bs_access(nullptr, false);
    }
    // Undoes SetUp in reverse, ending the module's access while the base fixture's environment
    // still stands.
    void TearDown() override {
        bs_deaccess();
        TailorTest::TearDown();
    }
    // Writes lines through a channel with the given terminator; returns the file's bytes.
    std::string write_lines(const std::string &name, bs_term_types terms,
                            const std::vector<std::string> &lines, bool append = false) {
        int ch = 0;
        vstring n = vs(path(name));
        bs_open_write(&ch, &n, terms, append, nullptr);
        for (const auto &l : lines) {
            // A separate copy is needed because bs_wtxt may shorten the string it is given.
            vstring v = vs(l);
            bs_wtxt(ch, &v);
        }
        bs_close_write(&ch);
        EXPECT_EQ(ch, 0);
        return orve_test::read_file(path(name));
    }
    std::vector<std::string> read_lines(const std::string &name) {
        int ch = 0;
        vstring n = vs(path(name));
        std::vector<std::string> got;
        // The marker keeps a failed open from looking like an empty file, which gives an empty
        // list.
        if (!bs_open_read(&ch, &n, bs_term_none, false)) return {"<open failed>"};
        vstring line;
        while (bs_rtxt(ch, &line)) got.push_back(str(line));
        bs_close_read(&ch, false);
        return got;
    }
    // The text of the fatal error that body raises ("" when none).
    template <class F> std::string fatal_text(F body) {
        // Other exceptions pass through and fail the test. The empty result cannot match by
        // accident, since the callers compare with or search for nonempty text.
        try {
            body();
        } catch (const orve::fatal_error &e) {
            return e.text;
        }
        return "";
    }
};

TEST_F(BstreamTest, WritingEndsEachLineWithTheChannelTerminator) {
    struct row {
        bs_term_types terms;
        const char *want;
    } rows[] = {{bs_term_CRLF, "abc\r\n"},
                {bs_term_CR, "abc\r"},
                {bs_term_LF, "abc\n"},
                {bs_term_none, "abc"}};
    for (const row &r : rows) EXPECT_EQ(write_lines("t.txt", r.terms, {"abc"}), r.want) << r.terms;

    // A line that ends in LF loses it, in the caller's string too, before the terminator.
    int ch = 0;
    vstring n = vs(path("lf.txt")), line = vs("x\n");
    bs_open_write(&ch, &n, bs_term_CRLF, false, nullptr);
    bs_wtxt(ch, &line);
    bs_close_write(&ch);
    EXPECT_EQ(str(line), "x");
    // Without the stripping the file would hold "x\n\r\n", which reads back as two lines.
    EXPECT_EQ(orve_test::read_file(path("lf.txt")), "x\r\n");
}

TEST_F(BstreamTest, RewritingTruncatesAndAppendingAdds) {
    // The first content is longer than the second, so bytes left over from a missing truncation
    // would show up after "short\n".
    write_lines("r.txt", bs_term_LF, {"a much longer first content"});
    EXPECT_EQ(write_lines("r.txt", bs_term_LF, {"short"}), "short\n");
    EXPECT_EQ(write_lines("r.txt", bs_term_LF, {"more"}, true), "short\nmore\n");
}

TEST_F(BstreamTest, ReadingTakesLfCrLfAndLoneCrAsLineEnds) {
    // A CR followed by LF is one line end, a CR followed by anything else ends a line by itself.
    // So "\r\r\n" is two empty lines: the first CR alone, then the pair. A last line without an
    // end still counts, as "c" does, but an end at the very end of the file starts no further
    // line.
    struct row {
        std::string bytes;
        std::vector<std::string> lines;
    } rows[] = {
        {"a\rb\nc", {"a", "b", "c"}},
        {"x\r\ny\r", {"x", "y"}},
        {"\n\n", {"", ""}},
        {"\r\r\n", {"", ""}},
        {"", {}},
    };
    for (const row &r : rows) {
        orve_test::write_file(path("in.txt"), r.bytes);
        EXPECT_EQ(read_lines("in.txt"), r.lines) << r.bytes.size();
    }
}

TEST_F(BstreamTest, LinesCrossingTheBufferAndLongLinesKeepTheirCapacity) {
    std::string big(1024, 'b'), longer(300, 'l'), tail(2000, 't');
    // The 1023 characters and the CR fill 1024 bytes exactly, so the LF arrives with the next
    // bufferful and must still be taken as part of the same line end.
    std::string text = std::string(1023, 'p') + "\r\n" + longer + "\n" + big + "\n" + tail;
    orve_test::write_file(path("big.txt"), text);
    int ch = 0;
    vstring n = vs(path("big.txt"));
    ASSERT_TRUE(bs_open_read(&ch, &n, bs_term_none, false));
    bigvstring b;
    ASSERT_TRUE(bs_bigrtxt(ch, &b));
    EXPECT_EQ(orve_test::text(b), std::string(1023, 'p')) << "CR and LF split across two reads";
    vstring v;
    ASSERT_TRUE(bs_rtxt(ch, &v));
    // A vstring holds 256 characters, so 44 of the 300 are discarded and the next read begins at
    // the following line, not in the middle of this one.
    EXPECT_EQ(str(v), std::string(256, 'l')) << "the rest of a long line is dropped";
    ASSERT_TRUE(bs_bigrtxt(ch, &b));
    // Exactly 1024 characters fit a bigvstring, with nothing lost and no empty line left behind.
    EXPECT_EQ(orve_test::text(b), big);
    ASSERT_TRUE(bs_bigrtxt(ch, &b));
    EXPECT_EQ(orve_test::text(b), std::string(1024, 't'));
    bs_close_read(&ch, false);

    // Through a write channel, a 1024-character line survives the 512-byte flushes.
    int w = 0;
    vstring out = vs(path("out.txt"));
    bs_open_write(&w, &out, bs_term_LF, false, nullptr);
    // b still holds the 1024 characters of the last read. The text call adds the terminator and
    // the binary call does not, which gives 1024 + 1 + 1024 bytes.
    bs_bigwtxt(w, &b);
    bs_bigwbin(w, &b);
    bs_close_write(&w);
    EXPECT_EQ(orve_test::read_file(path("out.txt")),
              std::string(1024, 't') + "\n" + std::string(1024, 't'));
}

TEST_F(BstreamTest, PushedLineComesBackFirstAndRawReadsAreCapped) {
    orve_test::write_file(path("p.txt"), "first\n" + std::string(2500, 'r'));
    int ch = 0;
    vstring n = vs(path("p.txt")), pushed = vs("pushed");
    ASSERT_TRUE(bs_open_read(&ch, &n, bs_term_none, false));
    // The pushed line is handed out before anything from the file, and the file's own first line
    // follows it undamaged.
    bs_push(ch, &pushed);
    vstring v;
    ASSERT_TRUE(bs_rtxt(ch, &v));
    EXPECT_EQ(str(v), "pushed");
    ASSERT_TRUE(bs_rtxt(ch, &v));
    EXPECT_EQ(str(v), "first");
    bigvstring b;
    // A request for nothing succeeds with length 0; it is not the end of the file, which is
    // reported as false.
    EXPECT_TRUE(bs_rbin(ch, &b, 0));
    EXPECT_EQ(b.length, 0);
    ASSERT_TRUE(bs_rbin(ch, &b, 2000));
    EXPECT_EQ(b.length, BS_RBIN_MAX);
    ASSERT_TRUE(bs_rbin(ch, &b, 2000));
    EXPECT_EQ(b.length, BS_RBIN_MAX);
    ASSERT_TRUE(bs_rbin(ch, &b, 2000));
    // Two capped reads and this remainder must add up to all 2500 bytes, including those already
    // buffered by the line reads. The figures work only while 2500 lies between two and three
    // times BS_RBIN_MAX.
    EXPECT_EQ(b.length, 2500 - 2 * BS_RBIN_MAX);
    EXPECT_FALSE(bs_rbin(ch, &b, 10));
    bs_close_read(&ch, true);
    EXPECT_FALSE(std::filesystem::exists(path("p.txt"))) << "closed with deleteit";
}

TEST_F(BstreamTest, RecordsFillTheCallersBoundsOnly) {
    orve_test::write_file(path("rec.txt"), "abcdef\nxy\n");
    int ch = 0;
    vstring n = vs(path("rec.txt"));
    ASSERT_TRUE(bs_open_read(&ch, &n, bs_term_none, false));
    char buf[6];
    // Dots mark the bytes that bs_rrec must leave alone, here the two past the upper bound.
    std::memset(buf, '.', sizeof buf);
    int len = -1;
    // Index bounds 1..4: character k at buf[k - 1]; the rest of the line is dropped.
    ASSERT_TRUE(bs_rrec(ch, 1, 4, buf, &len));
    EXPECT_EQ(len, 4);
    EXPECT_EQ(std::string(buf, 6), "abcd..");
    // The "ef" that did not fit is gone, so this call gets the second line, and len reports the 2
    // characters it had instead of the bound.
    ASSERT_TRUE(bs_rrec(ch, 1, 4, buf, &len));
    EXPECT_EQ(len, 2);
    EXPECT_EQ(std::string(buf, 2), "xy");
    EXPECT_FALSE(bs_rrec(ch, 1, 4, buf, &len));
    bs_close_read(&ch, false);
}

TEST_F(BstreamTest, SeventeenthChannelIsRefused) {
    orve_test::write_file(path("c.txt"), "x\n");
    std::vector<int> open;
    vstring n = vs(path("c.txt"));
    for (int i = 0; i < BS_CHANNELS; ++i) {
        int ch = 0;
        ASSERT_TRUE(bs_open_read(&ch, &n, bs_term_none, false));
        open.push_back(ch);
    }
    // Distinct numbers show that opening one file repeatedly still takes a channel each time.
    EXPECT_EQ(std::set<int>(open.begin(), open.end()).size(), 16u);
    int more = 0;
    // Running out is an ordinary failure for a read, with the reason kept for bs_caterrormessage,
    // but fatal for a write.
    EXPECT_FALSE(bs_open_read(&more, &n, bs_term_none, false));
    vstring e = vs("error: ");
    bs_caterrormessage(&e);
    EXPECT_EQ(str(e), "error: Byte stream channels exhausted");
    int w = 0;
    EXPECT_EQ(fatal_text([&] { bs_open_write(&w, &n, bs_term_LF, false, nullptr); }),
              "Byte stream channels exhausted");
    for (int ch : open) bs_close_read(&ch, false);
}

TEST_F(BstreamTest, WildcardWalkReturnsMatchingNamesRegardlessOfCase) {
    std::string d = path("dir");
    std::filesystem::create_directories(d + "/xsub.TXT");
    for (const char *f : {"x1.txt", "x2.TXT", "x3.dat", "y.txt"})
        orve_test::write_file(d + "/" + f, "");
    int ch = 0;
    // Prefix and pattern join into "x*.TXT" within the directory, so x3.dat fails on its ending
    // and y.txt on its start.
    vstring spec = vs(d + "/x"), pattern = vs("*.TXT");
    std::set<std::string> got;
    // ch carries the walk: 0 starts it, a positive number continues it, and 0 again marks the end.
    // Each successful call overwrites spec with the name found.
    while (bs_wild(&ch, &spec, &pattern, false)) {
        EXPECT_GT(ch, 0);
        got.insert(str(spec));
    }
    EXPECT_EQ(ch, 0);
    EXPECT_EQ(got, (std::set<std::string>{d + "/x1.txt", d + "/x2.TXT", d + "/xsub.TXT"}))
        << "a matching directory is returned like a file";

    int c2 = 0;
    vstring all = vs(d + "/*"), none = vs("");
    int count = 0;
    while (bs_wild(&c2, &all, &none, false)) ++count;
    // With an empty pattern the wildcard in the first string is enough. The four files and the
    // subdirectory count; "." and ".." do not.
    EXPECT_EQ(count, 5);
}

TEST_F(BstreamTest, OpenFailuresAndMisuse) {
    int ch = 0;
    vstring missing = vs(path("missing.txt"));
    EXPECT_FALSE(bs_open_read(&ch, &missing, bs_term_none, false));
    EXPECT_EQ(ch, 0);
    // Only the start is compared, as the reason after the dash follows the system's own wording.
    EXPECT_EQ(str(bs_error).rfind("OS_OPEN_FILE_READ failed - ", 0), 0u) << str(bs_error);

    capture_trace();
    // Any nonzero number without an open file behind it will do for this misuse.
    int unused = 3;
    EXPECT_EQ(fatal_text([&] { bs_close_read(&unused, false); }), "Attempt to close unopened file");
    EXPECT_NE(trace_text().find("Attempt to close unopened file.\n\n"), std::string::npos);

    orve_test::write_file(path("o.txt"), "x");
    vstring n = vs(path("o.txt"));
    int r = 0;
    ASSERT_TRUE(bs_open_read(&r, &n, bs_term_none, false));
    // The refused calls work on a copy, so r keeps the number needed to close the channel at the
    // end.
    int same = r;
    EXPECT_EQ(fatal_text([&] { bs_open_read(&same, &n, bs_term_none, false); }),
              "Attempt to read file on open channel");
    EXPECT_EQ(fatal_text([&] { bs_open_write(&same, &n, bs_term_LF, false, nullptr); }),
              "Attempt to write file on open channel");
    vstring p = vs("");
    EXPECT_EQ(fatal_text([&] { bs_wild(&same, &n, &p, false); }),
              "Attempt to wildcard on open channel");
    bs_close_read(&r, false);

    vstring bad = vs(path("no/such/dir/f"));
    int w = 0;
    // Unlike the missing file at the top, which just returned false, a write open that cannot
    // create its file is fatal, and so is deleting a file that is not there.
    EXPECT_NE(fatal_text([&] {
                  bs_open_write(&w, &bad, bs_term_LF, false, nullptr);
              }).find("OS_OPEN_FILE_WRITE failed"),
              std::string::npos);
    EXPECT_NE(fatal_text([&] { bs_delete(&w, &bad); }).find("File delete failed"),
              std::string::npos);
}

TEST_F(BstreamTest, NamesResolveThroughTheTailorFileAndRenameAndDeleteWork) {
    int w = 0;
    // ORVE_TMP comes from the tailor file written in SetUp and stands for the test directory; the
    // trailing blanks must not become part of the file name.
    vstring logical = vs("ORVE_TMP:t.txt  ");
    bs_open_write(&w, &logical, bs_term_LF, false, nullptr);
    vstring v = vs("hi");
    bs_wtxt(w, &v);
    bs_close_write(&w);
    EXPECT_EQ(orve_test::read_file(path("t.txt")), "hi\n");
    vstring from = vs("ORVE_TMP:t.txt"), to = vs(path("u.txt"));
    // One side is a logical name and the other a plain path. w is 0 again after the close and
    // serves here as an unopened channel.
    EXPECT_TRUE(bs_rename(&w, &from, &to));
    EXPECT_TRUE(bs_delete(&w, &to));
    EXPECT_FALSE(std::filesystem::exists(path("u.txt")));
}

TEST_F(BstreamTest, LockedFileIsRetriedThenRefused) {
    orve_test::write_file(path("l.txt"), "x\n");
    orve_test::python_peer holder(orve_test::PY_HOLD_WRITE_LOCK, path("l.txt"));
    ASSERT_EQ(holder.ready(), "locked");
    // Sleeps are added up instead of waited for, in hundredths of a second, hence the factor of
    // 100 below. The total runs on across tests, so only the difference from before counts.
    orve_test::install_fast_sleep();
    long before = orve_test::fast_sleep_total;
    int ch = 0;
    vstring n = vs(path("l.txt"));
    EXPECT_FALSE(bs_open_read(&ch, &n, bs_term_none, true));
    EXPECT_EQ(orve_test::fast_sleep_total - before, BS_SLEEP_TIME_DEFAULT * 100)
        << "two attempts, one sleep of SLEEP_TIME seconds between them";
    EXPECT_TRUE(bs_open_read(&ch, &n, bs_term_none, false)) << "a shared open is not refused";
    bs_close_read(&ch, false);
}

TEST_F(BstreamTest, AccessMethodIsCheckedAndDescribed) {
    option *opts = nullptr;
    orve_test::write_file(path("o.opt"), "ACCESS_METHOD=5\n");
    vstring f = vs(path("o.opt"));
    ASSERT_TRUE(read_options_file(&f, &opts, 0));
    // SetUp has already accessed the module without options, so that access is ended before the
    // options with the bad value are passed in.
    bs_deaccess();
    EXPECT_EQ(fatal_text([&] { bs_access(opts, false); }), "Invalid ACCESS_METHOD specified");
    // The list made by read_options_file is the test's to free, and a fatal bs_access does not
    // change that.
    dispose_options(&opts);
    bs_access(nullptr, false);
    vstring t, s;
    // A non-null start value that is not a real address shows that bs_display itself stores the
    // null; it must not be dereferenced.
    option *params = reinterpret_cast<option *>(1);
    bs_display(1, &t, &s, &params);
    EXPECT_EQ(str(t), "APPLICATION");
    EXPECT_EQ(str(s), "OCTET-STREAM");
    EXPECT_EQ(params, nullptr);
}

} // namespace
