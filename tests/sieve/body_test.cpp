// Tests of the multi-word body search over hand-built chunk lists, and of the Sieve functions
// bodycontains, size and body over a submission's stored body.
#include "action_fixture.h"

#include "sieve/body_search.h"

#include "mime/chunks.h"
#include "submit/msgtext.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

namespace {

// A chain of da_chunks, one per entry, each holding the lines given (padded records).
struct chunk_list {
    std::vector<std::unique_ptr<da_chunk>> chunks;
    explicit chunk_list(const std::vector<std::vector<std::string>> &contents) {
        for (const auto &lines : contents) {
            auto c = std::make_unique<da_chunk>();
            std::memset(c.get(), 0, sizeof(da_chunk));
            int32_t at = 0;
            auto word = [&](int32_t v) {
                std::memcpy(c->data + at, &v, 4);
                at += 4;
            };
            word(DA_MARK);
            for (const std::string &l : lines) {
                const int32_t n = static_cast<int32_t>(l.size());
                word(n);
                std::memcpy(c->data + at, l.data(), l.size());
                at += (n + 3) & ~3;
                word(n);
            }
            c->length = at;
            word(DA_MARK);
            if (!chunks.empty()) {
                chunks.back()->next = c.get();
                c->prev = chunks.back().get();
            }
            chunks.push_back(std::move(c));
        }
    }
    const da_chunk *first() const { return chunks.empty() ? nullptr : chunks.front().get(); }
};

struct searcher {
    search_context *c = nullptr;
    explicit searcher(int32_t charset = 0, const std::string &omit = "") {
        EXPECT_EQ(mm_search_init(&c, charset, reinterpret_cast<const unsigned char *>(omit.data()),
                                 static_cast<int32_t>(omit.size())),
                  0);
    }
    ~searcher() { mm_search_dispose(c); }
    searcher &add(const std::string &w) {
        EXPECT_EQ(mm_search_add_word(c, reinterpret_cast<const unsigned char *>(w.data()),
                                     static_cast<int32_t>(w.size())),
                  0);
        return *this;
    }
    int32_t search(const chunk_list &l, int32_t type) {
        mm_search_start_chunk_search(c, 1);
        return mm_search_chunk_list(c, l.first(), type);
    }
    std::vector<int32_t> counts() {
        std::vector<int32_t> out;
        mm_search_get_occurrences_start(c);
        for (const word_record *w = c->word_list; w != nullptr; w = w->next) {
            int32_t v = -1;
            mm_search_get_occurrences(c, &v);
            out.push_back(v);
        }
        return out;
    }
};

TEST(BodySearch, FoldingAndDroppedBytes) {
    struct row {
        int32_t charset;
        std::string omit, word, text;
        int32_t want; // type 1
    } rows[] = {
        {0, "", "abc", "xxabcxx", 1},
        {0, "", "ABC", "xxabcxx", 0},            // octet table: exact bytes
        {2, "", "ABC", "xxabcxx", 1},            // ISO 8859-1 folds case
        {2, "", "\xC9T\xC9", "l'\xE9t\xE9", 1},  // and accented capitals
        {0, " ", "a b", "ab", 1},                // omitted bytes vanish on both sides
        {0, " ", "ab", "a b", 1},
        {2, "", "a\x85" "b", "ab", 1},           // C1 controls are dropped
        {2, "", "a\xA0" "b", "a b", 1},          // no-break space is a blank
        {0, "", "ab", "aab", 1},
        {10, "", "\xDD", "\xFD", 1},             // ISO 8859-9: dotted capital I to dotless small i
        {4, "", "\xA9", "\xB9", 1},
    };
    for (const row &r : rows) {
        searcher s(r.charset, r.omit);
        s.add(r.word);
        EXPECT_EQ(s.search(chunk_list({{r.text}}), 1), r.want) << r.word << " in " << r.text;
    }
}

TEST(BodySearch, WordAcrossChunksAndLines) {
    chunk_list l({{"first line ends with fr"}, {"dropped"}, {"ee offer", "x"}});
    l.chunks[1]->length = 0; // an unused chunk is skipped and keeps the carried tail
    searcher s;
    s.add("free");
    EXPECT_EQ(s.search(l, 1), 1);
    // Consecutive calls continue one pass: the tail of the first list carries into the second.
    const chunk_list head({{"a fr"}}), rest({{"ee b"}});
    mm_search_start_chunk_search(s.c, 1);
    EXPECT_EQ(mm_search_chunk_list(s.c, head.first(), 1), 0);
    EXPECT_EQ(mm_search_chunk_list(s.c, rest.first(), 1), 1);
    // Lines are joined without separators, so a word may run over a line end too.
    searcher t;
    t.add("offerx");
    EXPECT_EQ(t.search(l, 1), 1);
}

TEST(BodySearch, SearchTypes) {
    const chunk_list l({{"nothing here but the second word"}});
    searcher s;
    s.add("first").add("second");
    EXPECT_EQ(s.search(l, 1), 2);
    EXPECT_EQ(s.search(l, 2), 0);
    searcher both;
    both.add("here").add("word").add("here");
    EXPECT_EQ(both.search(l, 2), 1); // the duplicate does not hold type 2 back
    searcher empty;
    empty.add("").add(std::string("\0\0", 2));
    EXPECT_EQ(empty.search(l, 0), 0);
    EXPECT_EQ(empty.search(l, 1), 0);
    searcher with_empty;
    with_empty.add("here").add("");
    EXPECT_EQ(with_empty.search(l, 2), 0); // a word that folds to nothing is never found
    EXPECT_EQ(s.search(chunk_list({}), 1), 0);
    EXPECT_EQ(mm_search_chunk_list(nullptr, l.first(), 0), -2);
}

TEST(BodySearch, CountsWithDuplicatesAndNoOverlap) {
    searcher s;
    s.add("aa").add("b").add("aa");
    EXPECT_EQ(s.search(chunk_list({{"aaaa", "b"}, {"aab"}}), 0), 0);
    EXPECT_EQ(s.counts(), (std::vector<int32_t>{3, 2, 3}));
    // A short word inside the carried tail is not counted a second time.
    searcher t;
    t.add("x").add("longer word");
    EXPECT_EQ(t.search(chunk_list({{"zzzzzzzzzzzzx"}, {"zz"}}), 0), 0);
    EXPECT_EQ(t.counts(), (std::vector<int32_t>{1, 0}));
    // Nor are overlapping occurrences, when the overlap straddles two chunks.
    searcher u;
    u.add("aa");
    EXPECT_EQ(u.search(chunk_list({{"xaa"}, {"a"}, {"aa"}}), 0), 0);
    EXPECT_EQ(u.counts(), (std::vector<int32_t>{2}));
    int32_t v = -1;
    mm_search_get_occurrences(t.c, &v); // past the end
    EXPECT_EQ(v, 0);
}

TEST(BodySearch, LongestWordOverFullChunks) {
    // Chunks filled to the end of their data area and a 1024-byte word split across two.
    const std::string word(1024, 'w');
    std::string line(DA_MAX_RECORD - 4, 'a');
    std::string a = line, b = line;
    a.replace(a.size() - 500, 500, word.substr(0, 500));
    b.replace(0, 524, word.substr(500));
    const chunk_list l({{a}, {b}, {line}});
    for (const auto &c : l.chunks) ASSERT_LE(c->length, DA_CHUNK_DATA);
    searcher s;
    s.add("short").add(word);
    EXPECT_EQ(s.search(l, 1), 2);
    EXPECT_EQ(s.search(l, 0), 0);
    EXPECT_EQ(s.counts(), (std::vector<int32_t>{0, 1}));
    searcher too_long;
    const std::string big(MM_SEARCH_WORD_MAX + 1, 'x');
    EXPECT_EQ(mm_search_add_word(too_long.c, reinterpret_cast<const unsigned char *>(big.data()),
                                 static_cast<int32_t>(big.size())),
              -1);
}

TEST(BodySearch, RecordsPastTheUsedLengthAreNotRead) {
    chunk_list l({{"hidden"}});
    l.chunks[0]->length = 8; // the record's length word is inside, its text is not
    searcher s;
    s.add("hidden");
    EXPECT_EQ(s.search(l, 1), 0);
}

class BodyTest : public orve_test::ActionTest {
  protected:
    void SetUp() override {
        ActionTest::SetUp();
        orve_test::use_case("debug", orve_test::debug_case);
        use_tailor({"ORVE_TMP=" + dir_ + "/"});
    }
    void body(const std::string &header, const std::string &text) {
        const std::string all = header + "\n" + text;
        mmc_charwtxt(ctx_, all.data(), static_cast<int32_t>(all.size()));
    }
    // "T" or "F" for a test condition, or "error: " and the reason.
    std::string cond(const std::string &test) {
        orve_test::case_log().clear();
        if (!run("if " + test + " { debug \"T\"; } else { debug \"F\"; }")) return "error: " + reason();
        return orve_test::case_log().empty() ? "none" : orve_test::case_log().back().substr(6);
    }
    int32_t number(const std::string &call) {
        if (!compile(call)) {
            ADD_FAILURE() << reason();
            return -99;
        }
        mm_wipe_eval_context(quick_);
        sy_value result{};
        result.tvalue = sy_numbop;
        if (!mm_eval_quick(quick_, exp_, &result, &reason_)) {
            sy_dispose_value(&result);
            return -98;
        }
        const int32_t n = result.tvalue == sy_numbop ? result.u.nvalue : -97;
        sy_dispose_value(&result);
        return n;
    }
};

TEST_F(BodyTest, BodycontainsNumbersTheWords) {
    body("Subject: x\n", "a special offer\nfor you\n");
    EXPECT_EQ(number("bodycontains(\"Free\", \"offer\")"), 2);
    EXPECT_EQ(number("bodycontains([\"nope\", \"you\"], \"special\")"), 2); // first in adding order
    EXPECT_EQ(number("bodycontains([\"nope\", \"none\"], \"special\")"), 3);
    EXPECT_EQ(number("bodycontains([\"for\", \"none\"], \"x\")"), 1);
    EXPECT_EQ(outcome("if bodycontains(1) { }"), "error: Argument to bodycontains must be string or list");
    EXPECT_EQ(outcome("if body(\"x\") { }"), "error: Body operator not supported");
    EXPECT_EQ(outcome("if body :text \"x\" { }"), "error: Body operator not supported");
}

TEST_F(BodyTest, BodycontainsIsCaseSensitiveAndEmptyBodyGivesZero) {
    EXPECT_EQ(number("bodycontains(\"free\")"), 0);
    body("Subject: x\n", "free for all\n");
    EXPECT_EQ(number("bodycontains(\"Free\", \"offer\")"), 0);
    EXPECT_EQ(number("bodycontains(\"free\")"), 1);
}

TEST_F(BodyTest, BodycontainsReadsTheBodyPastMemory) {
    rec_->max_internal_blocks = 1;
    std::string text;
    const std::string line(78, 'z');
    while (text.size() < 1024 * 1024) text += line + "\n";
    text += "needle at the end\n";
    body("Subject: big\n", text);
    ASSERT_EQ(ctx_->mm_tmpfile_open[0], mm_tmp_inuse);
    // The read cursor of the submission is left alone.
    mmc_reset_line(ctx_);
    bigvstring first{};
    ASSERT_EQ(mmc_read_line(ctx_, &first), 9);
    EXPECT_EQ(number("bodycontains(\"nothing\", \"needle\")"), 2);
    bigvstring second{};
    ASSERT_EQ(mmc_read_line(ctx_, &second), 9);
    EXPECT_EQ(orve_test::str(second), line);
}

// A size record as the submission keeps it: whole blocks carried out of the bytes.
mm_size_record sized(int32_t n, int32_t bs) {
    if (bs >= 2 && n > bs) return mm_size_record{n % bs, n / bs, 1};
    return mm_size_record{n, 0, 1};
}

TEST_F(BodyTest, SizeCountsOctetsAtAnyBlockSize) {
    // 1,000 header bytes and 4,000 body bytes.
    for (int32_t bs : {0, 1, 7, 1024, 4096}) {
        rec_->block_size = bs;
        ctx_->mm_header_size = sized(1000, bs);
        ctx_->mm_message_size = sized(4000, bs);
        EXPECT_EQ(number("size()"), 5000) << bs;
        EXPECT_EQ(cond("size :over 5000"), "F") << bs;
        EXPECT_EQ(cond("size :under 5001"), "T") << bs;
    }
}

TEST_F(BodyTest, SizeTestsAndFailures) {
    rec_->block_size = 1;
    ctx_->mm_message_size = mm_size_record{0, 0, 0};
    ctx_->mm_header_size = mm_size_record{4000, 0, 1};
    EXPECT_EQ(cond("size :over 4000"), "F");
    EXPECT_EQ(cond("size :under 4000"), "F");
    EXPECT_EQ(cond("size :under 4001"), "T");
    ctx_->mm_header_size = mm_size_record{102401, 0, 1};
    EXPECT_EQ(cond("size :over 100K"), "T");
    ctx_->mm_header_size = mm_size_record{102400, 0, 1};
    EXPECT_EQ(cond("size :over 100K"), "F");
    const std::pair<const char *, const char *> failures[] = {
        {"size :over", "Too few arguments given to size"},
        {"size(1, 2)", "No comparator argument given to size"},
        {"size :over [1, 2]", "Argument to size must be an integer"},
        {"size :over \"x\"", "Argument to size must be an integer"},
        {"size :over :under 1", "Multiple comparator arguments given to size"},
        {"size :above 1", "Unknown tag above given to size"},
    };
    for (const auto &[test, text] : failures) EXPECT_EQ(cond(test), std::string("error: ") + text) << test;
}

} // namespace
