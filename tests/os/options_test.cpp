// Reading option files into option lists, and looking options up.
#include "support/cs_fixtures.h"
#include "support/tailor_fixture.h"

#include "os/options.h"
#include "os/optionlist.h"
#include "core/vstring.h"

#include <algorithm>
#include <optional>
#include <random>
#include <string>
#include <vector>

namespace {

using orve_test::str;
using orve_test::vs;

// Builds the string from the counted length, so the result does not depend on a terminating zero
// in body.
std::string str(const bigvstring &v) {
    return std::string(v.body, static_cast<size_t>(v.length));
}
// Each test works on the one list in list_: parse() appends to it, get() and records() read it. A
// test that wants a fresh list has to call dispose_options(&list_) first, or the records of the
// previous read still stand in front of the new ones.
class Options : public orve_test::TailorTest {
  protected:
    void TearDown() override {
        dispose_options(&list_);
        // The log setting outlives a single test, so it goes back to 0 here even if a test that
        // raised it stopped at a failed assertion.
        option_log(0);
        TailorTest::TearDown();
    }
    // Reads `text` as an option file with `flags` into list_ (appending).
    bool parse(const std::string &text, int32_t flags = 0) {
        orve_test::write_file(path("opt.txt"), text);
        FILE *f = fopen(path("opt.txt").c_str(), "r");
        const bool ok = read_options(f, &list_, flags);
        // The stream is still open after read_options, whether or not the read succeeded, so it is
        // closed before the result is returned.
        fclose(f);
        return ok;
    }
    std::optional<std::string> get(const std::string &name) {
        // The look-up gets a copy of the head, because a negative key length makes it move the
        // pointer it is given. list_ has to stay on the first record for TearDown.
        option *head = list_;
        vstring n = vs(name), v;
        if (!get_option_string(&head, &n, &v)) return std::nullopt;
        return str(v);
    }
    // Names and values of the records, "[G]=v" for headers, "-" for deleted ones.
    std::vector<std::string> records() const {
        std::vector<std::string> out;
        for (const option *r = list_; r; r = r->link) {
            // A deleted record stays linked but has an empty name. The groupname test keeps a
            // header with an empty name, which ends a group, from being shown as deleted.
            if (r->optname.length == 0 && !r->groupname) {
                out.push_back("-");
                continue;
            }
            // A value can span several chunks, so it is gathered by chunk_copy into a buffer of
            // the full length, which is then cut to the count actually copied.
            std::string value(static_cast<size_t>(r->optvallen), '\0');
            value.resize(static_cast<size_t>(orve::chunk_copy(
                r->optvalptr, r->optvalbase, r->optvallen, value.data(), r->optvallen)));
            const std::string name(r->optname.body, static_cast<size_t>(r->optname.length));
            // The brackets tell headers from options: header G with value v gives "[G]=v", while
            // an option named "[X" with value "1]" gives "[X=1]".
            out.push_back((r->groupname ? "[" + name + "]" : name) + "=" + value);
        }
        return out;
    }
    option *list_ = nullptr;
};

using strings = std::vector<std::string>;

// Names lose outer blanks and inner runs shrink to one, but values keep theirs: "A = b" gives name
// "A" and value " b". Flag 2 drops blanks at the end of a value and lets a continuation pass over
// an empty line. Flag 32 turns headers into plain options, and flag 64 keeps a final backslash as
// text.
TEST_F(Options, LineSyntax) {
    struct row {
        std::string text;
        int32_t flags;
        bool ok;
        // For a failing row these are the records read before the bad line. In "A=1", "  # x",
        // "B=2" the indented mark starts no comment, so the read stops there and only A=1 remains.
        strings want;
    } rows[] = {
        {"A = b\n", 0, true, {"A= b"}},
        {"A=b=c\n", 0, true, {"A=b=c"}},
        {"  Two   words  =v \n", 0, true, {"Two words=v "}},
        {"  Two   words  =v \n", 2, true, {"Two words=v"}},
        {"! c\n; c\n# c\n\nA=1\n", 0, true, {"A=1"}},
        {"A=1\n  # x\nB=2\n", 0, false, {"A=1"}},
        {"[GROUP]\n", 0, true, {"[GROUP]="}},
        {"[ G =v ]  \n", 0, true, {"[G]=v "}},
        {"[X=1]\n", 32, true, {"[X=1]"}},
        {"[X=1] tail\n", 0, true, {"[X=1] tail"}},
        {"=v\n", 0, false, {}},
        {"novalue\n", 0, false, {}},
        {"A=\n", 0, true, {"A="}},
        {std::string(80, 'n') + "=1\n", 0, true, {std::string(80, 'n') + "=1"}},
        {std::string(81, 'n') + "=1\n", 0, false, {}},
        {"A=x\\\ny\n", 0, true, {"A=xy"}},
        {"A=x\\\n\nB=2\n", 0, true, {"A=x", "B=2"}},
        {"A=x\\\n\ny\n", 2, true, {"A=xy"}},
        {"A=\\\nz\n", 0, true, {"A=z"}},
        {"A=\\\n", 0, true, {"A="}},
        {"A=\\\n\\\nw\n", 0, true, {"A=w"}},
        {"A=x\\\n  y\\\nz\nB=1\n", 0, true, {"A=x  yz", "B=1"}},
        {"A=x\\\n# not a comment here? it is skipped\ny\n", 0, true, {"A=xy"}},
        {"A=x\\\n", 64, true, {"A=x\\"}},
        {"[G=v\\]\n", 0, true, {"[G]=v\\"}},
    };
    for (const row &r : rows) {
        // parse() appends, so without this each row would also see the records of the rows before
        // it.
        dispose_options(&list_);
        EXPECT_EQ(parse(r.text, r.flags), r.ok) << r.text;
        EXPECT_EQ(records(), r.want) << r.text;
    }
}

// The name and equals sign take two characters, so 1021 letters make a line of 1023 and 1022
// letters make one of 1024. The limit lies between these two.
TEST_F(Options, LongPhysicalLinesAreReadInPieces) {
    // 1023 characters and a line feed: a whole line, then an empty one.
    EXPECT_TRUE(parse("A=" + std::string(1021, 'a') + "\nB=1\n"));
    // The empty piece left by the line feed counts as a blank line, so it adds no record and B=1
    // follows directly.
    EXPECT_EQ(records(), (strings{"A=" + std::string(1021, 'a'), "B=1"}));
    dispose_options(&list_);
    // One character more: the rest arrives as a line of its own, without '='.
    EXPECT_FALSE(parse("A=" + std::string(1022, 'a') + "\nB=1\n"));
}

TEST_F(Options, LookUpsByName) {
    // The last line "[]" is neither a header nor an option with a name, so the read fails. The
    // records before it are already in the list, hence the dispose that follows.
    ASSERT_TRUE(parse("A=first\nb=x\na=second\n[G=1]\nINNER=g\nA=in group\n[]\n", 0) == false);
    dispose_options(&list_);
    ASSERT_TRUE(parse("A=first\nb=x\na=second\n[G=1]\nINNER=g\nA=in group\n"));
    // Names match without regard to case and the first record wins: "a" finds A=first, not the
    // later a=second.
    EXPECT_EQ(get("a"), "first");
    EXPECT_EQ(get("B"), "x");
    EXPECT_EQ(get("INNER"), std::nullopt) << "group members are not found by name";
    EXPECT_EQ(get("G"), std::nullopt) << "nor are group headers";
    EXPECT_EQ(get(""), std::nullopt);
    // A negative length iterates over an unindexed list.
    option *head = list_;
    vstring n = vs("A"), v;
    // The key keeps its one character but the length is negated from 1 to -1. Each successful call
    // then moves head past the match, so the same arguments find A=first, then a=second, then
    // nothing. The A inside group G is not reported.
    n.length = -1;
    ASSERT_TRUE(get_option_string(&head, &n, &v));
    EXPECT_EQ(str(v), "first");
    ASSERT_TRUE(get_option_string(&head, &n, &v));
    EXPECT_EQ(str(v), "second");
    EXPECT_FALSE(get_option_string(&head, &n, &v));
}

// Checks that hash_options takes a snapshot: look-ups go through the table hanging on the first
// record and do not fall back to walking the list.
TEST_F(Options, HashIndexReflectsTheListWhenBuilt) {
    std::string text;
    for (int i = 0; i < 300; ++i)
        text += "KEY" + std::to_string(i) + "=v" + std::to_string(i) + "\n";
    ASSERT_TRUE(parse(text));
    hash_options(list_);
    ASSERT_NE(list_->hash_table, nullptr);
    // Samples nine keys, from key0 to key296, in lower case although the file spells them in
    // capitals, so the index has to ignore case too.
    for (int i = 0; i < 300; i += 37)
        EXPECT_EQ(get("key" + std::to_string(i)), "v" + std::to_string(i));
    // An indexed look-up with a negative length returns the first match every time.
    option *head = list_;
    vstring n = vs("KEY5"), v;
    n.length = -4;
    ASSERT_TRUE(get_option_string(&head, &n, &v));
    // With an index the head must not move. On a plain list the same negative length would have
    // stepped past KEY5.
    EXPECT_EQ(head, list_);
    // Records appended after indexing are not in the index.
    ASSERT_TRUE(parse("LATE=1\n"));
    EXPECT_EQ(get("LATE"), std::nullopt);
    // Indexing again replaces the old table with one that covers the records appended since, so
    // LATE becomes visible.
    hash_options(list_);
    EXPECT_EQ(get("LATE"), "1");
}

// The index against a plain walk of the list: the first record outside groups whose name
// equals the key ignoring ASCII case. Names of 1 to 80 characters (every length a word can end
// at) are drawn from letters of both cases, their neighbours '@', '[', '`', '{' and bytes with
// the high bit set (0xC1, 0xE1 look like letters to a careless fold); keys are the names with
// their case flipped at random, near misses and keys that no record holds. The lists are
// rebuilt as they grow, so the index is resized and rebuilt in place; some records are deleted
// before indexing and some after.
std::optional<std::string> plain_lookup(const option *first, const std::string &key) {
    // Only A to Z are folded, by adding 32. Bytes such as 0xC1 come back unchanged, so 0xC1 and
    // 0xE1 stay different.
    auto fold = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; };
    bool in_group = false;
    for (const option *r = first; r != nullptr; r = r->link) {
        if (r->groupname) {
            // A named header opens a group and a header with an empty name closes it. Records in
            // between are skipped.
            in_group = r->optname.length > 0;
            continue;
        }
        // Comparing the lengths first keeps the loop below within both names. It also rules out
        // deleted records, whose length is 0, since the keys used here have at least one
        // character.
        if (in_group || static_cast<size_t>(r->optname.length) != key.size()) continue;
        bool same = true;
        for (size_t i = 0; i < key.size() && same; ++i) same = fold(r->optname.body[i]) == fold(key[i]);
        if (!same) continue;
        std::string value(static_cast<size_t>(std::max(r->optvallen, 0)), '\0');
        value.resize(static_cast<size_t>(
            orve::chunk_copy(r->optvalptr, r->optvalbase, r->optvallen, value.data(), 256)));
        return value;
    }
    return std::nullopt;
}

TEST_F(Options, IndexedLookUpMatchesAPlainWalk) {
    // The fixed seed gives the same names, groups and keys on each run, so a failure can be
    // repeated.
    std::mt19937 rng(5);
    const std::string alphabet = "abcxyzABCXYZ@[`{_09\xC1\xE1";
    auto name_of = [&](size_t len) {
        std::string n;
        for (size_t i = 0; i < len; ++i) n += alphabet[rng() % alphabet.size()];
        return n;
    };
    auto flip = [&](std::string n) {
        for (char &c : n)
            if (rng() % 2 && ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'))) c ^= 0x20;
        return n;
    };
    std::vector<std::string> names;
    // The names and the list carry over between rounds: the second round adds 130 names to the
    // first 10 and indexes the longer list again.
    for (int size : {10, 140, 700, 2100}) {
        std::string text;
        while (static_cast<int>(names.size()) < size) {
            // Now and then a name met before (in another case), and a record in a group.
            if (!names.empty() && rng() % 8 == 0)
                names.push_back(flip(names[rng() % names.size()]));
            else
                names.push_back(name_of(1 + rng() % 80));
            if (names.back()[0] == '[') names.back()[0] = '_'; // not a group header
            // An open group hides the records after it until an [END] line. The count in the
            // header name makes each group name different.
            if (rng() % 16 == 0) text += "[GROUP" + std::to_string(names.size()) + "=x]\n";
            text += names.back() + "=v" + std::to_string(names.size()) + " of " + names.back() + "\n";
            if (rng() % 8 == 0) text += "[END]\n";
        }
        ASSERT_TRUE(parse(text)) << size;
        // A file cannot spell a header with an empty name, which ends a group: make them.
        for (option *r = list_; r != nullptr; r = r->link)
            if (r->groupname && std::string(r->optname.body, 3) == "END" && r->optname.length == 3)
                r->optname.length = 0;
        // These deletions come before indexing, so the table is built over a list with deleted
        // records in it. A name drawn may be a duplicate or lie in a group, which is why no result
        // is expected here.
        for (int d = 0; d < 3; ++d) {
            vstring n = vs(names[rng() % names.size()]);
            delete_option(list_, &n);
        }
        hash_options(list_);
        vstring late = vs(names[rng() % names.size()]);
        // This record is deleted while the table already exists, so an indexed look-up has to
        // notice the deletion and go on to a later duplicate, if there is one.
        delete_option(list_, &late);
        std::vector<std::string> keys;
        for (const std::string &n : names) {
            keys.push_back(flip(n));
            std::string miss = n;
            // Flipping the lowest bit turns 'a' into '`' and 'Z' into '[', the neighbours that a
            // loose fold would mix up with letters. The result may happen to be another real name,
            // so it is compared with the plain walk and not expected to be missing.
            miss[rng() % miss.size()] ^= 0x01;
            keys.push_back(miss);
            // 0xC1 and 0xE1 differ in the bit that case differs in, but are no letters.
            std::string high = n;
            for (char &c : high)
                if (c == '\xC1') c = '\xE1';
            if (high != n) keys.push_back(high);
        }
        size_t found = 0;
        for (const std::string &k : keys) {
            SCOPED_TRACE(k);
            ASSERT_EQ(get(k), plain_lookup(list_, k));
            found += get(k).has_value();
            // Iteration is not offered on an indexed list: the first match, head unmoved.
            option *head = list_;
            vstring n = vs(k), v;
            n.length = -n.length;
            ASSERT_EQ(get_option_string(&head, &n, &v), plain_lookup(list_, k).has_value());
            ASSERT_EQ(head, list_);
        }
        // Guards against both look-ups agreeing merely because they find nothing.
        EXPECT_GT(found, names.size() / 2) << size; // most names stay outside groups
    }
}

// A number may have a blank before it and text after a blank, so " 12 apples" is 12 but "12apples"
// fails. 2147483648 is one above the int32_t maximum and fails, and 16%ff is read in base 16 as
// 255.
TEST_F(Options, TypedGetters) {
    ASSERT_TRUE(parse("N= 12 apples\nBAD=12apples\nBIG=2147483648\nHEX=16%ff\nR=-2.5e3\n"
                      "C=65,66:68\nC2=65 ,66\nC3=65:\nC4=70:65, 66\nC5=300\nC6=65,\n"));
    option *h = list_;
    int32_t i = 0;
    vstring n = vs("N");
    EXPECT_TRUE(get_option_int(&h, &n, &i));
    EXPECT_EQ(i, 12);
    n = vs("BAD");
    EXPECT_FALSE(get_option_int(&h, &n, &i));
    n = vs("BIG");
    EXPECT_FALSE(get_option_int(&h, &n, &i));
    n = vs("HEX");
    EXPECT_TRUE(get_option_int(&h, &n, &i));
    EXPECT_EQ(i, 255);
    n = vs("MISSING");
    EXPECT_FALSE(get_option_int(&h, &n, &i));
    double d = 0;
    n = vs("R");
    EXPECT_TRUE(get_option_real(&h, &n, &d));
    EXPECT_DOUBLE_EQ(d, -2500.0);
    vstring chars;
    // Character lists hold codes and ranges: 65,66:68 is 65, 66, 67, 68, or "ABCD". The backward
    // range 70:65 adds nothing, so C4 leaves only 66. C6 fails at its missing last item yet keeps
    // the "A" already gathered.
    struct row {
        const char *name;
        bool ok;
        const char *want;
    } rows[] = {{"C", true, "ABCD"}, {"C2", false, ""}, {"C3", false, ""},
                {"C4", true, "B"},   {"C5", false, ""}, {"C6", false, "A"}};
    for (const row &r : rows) {
        n = vs(r.name);
        EXPECT_EQ(get_option_chars(&h, &n, &chars), r.ok) << r.name;
        EXPECT_EQ(str(chars), r.want) << r.name;
    }
}

TEST_F(Options, LongValuesSpanChunks) {
    std::string text;
    const std::string part(250, 'p');
    // Five parts of 250 characters joined by continuations make a value of 1250, longer than
    // either string type returns.
    text += "LONG=" + part + "\\\n" + part + "\\\n" + part + "\\\n" + part + "\\\n" + part + "\n";
    for (int i = 0; i < 40; ++i)
        text += "K" + std::to_string(i) + "=" + std::string(100, 'k') + "\n";
    ASSERT_TRUE(parse(text));
    option *h = list_;
    vstring n = vs("LONG"), v;
    bigvstring b;
    ASSERT_TRUE(get_option_bigstring(&h, &n, &b));
    // A value too long for the result is cut, not refused: 1024 characters here and 256 in the
    // vstring below, while the record still holds 1250.
    EXPECT_EQ(b.length, 1024);
    EXPECT_EQ(str(b), std::string(1024, 'p'));
    ASSERT_TRUE(get_option_string(&h, &n, &v));
    EXPECT_EQ(v.length, 256);
    // The last of the 40 later records must read back whole, which shows that the long value did
    // not disturb the storage after it.
    EXPECT_EQ(get("K39"), std::string(100, 'k'));
    EXPECT_EQ(list_->optvallen, 1250);
}

TEST_F(Options, ReadingFilesIncludesAndChannels) {
    write_tailor({"ORVE_TABLE=" + dir_ + "/table"});
    mkdir((dir_ + "/table").c_str(), 0700);
    orve_test::write_file(dir_ + "/table/tcp_local_option", "PORT=25\n<ORVE_TABLE:inc\n");
    orve_test::write_file(dir_ + "/table/inc", "[G=1]\nFROM_INCLUDE=yes\n");
    char chan[32];
    // The channel name is a blank-padded field of 32 characters without a terminating zero.
    memset(chan, ' ', sizeof chan);
    memcpy(chan, "tcp_local", 9);
    capture_trace();
    ASSERT_TRUE(read_channel_options_file(chan, &list_, true));
    EXPECT_EQ(records(), (strings{"PORT=25", "[G]=1", "FROM_INCLUDE=yes"}));
    EXPECT_NE(
        trace_text().find(": Checking for channel options file: ORVE_TABLE:tcp_local_option\n"),
        std::string::npos);
    dispose_options(&list_);
    // Nine characters, three of them blanks, are needed to cover all of "tcp_local".
    memcpy(chan, "nosuch   ", 9);
    EXPECT_TRUE(read_channel_options_file(chan, &list_, false));
    EXPECT_EQ(list_, nullptr) << "a missing option file is an empty one";
    // Include failures: skipped without flag 1, fatal with it; flag 4 refuses every include.
    EXPECT_TRUE(parse("A=1\n<ORVE_TABLE:missing\nB=2\n", 0));
    EXPECT_EQ(records(), (strings{"A=1", "B=2"}));
    dispose_options(&list_);
    EXPECT_FALSE(parse("A=1\n<ORVE_TABLE:missing\nB=2\n", 1));
    EXPECT_EQ(records(), (strings{"A=1"}));
    dispose_options(&list_);
    // Flags 5 combine 1 and 4: the include is refused although the file exists, and flag 1 makes
    // that refusal fail the read. With 4 alone the line is passed over.
    EXPECT_FALSE(parse("A=1\n<ORVE_TABLE:inc\n", 5));
    dispose_options(&list_);
    EXPECT_TRUE(parse("A=1\n<ORVE_TABLE:inc\n", 4));
    EXPECT_EQ(records(), (strings{"A=1"}));
    dispose_options(&list_);
    // Flag 16: group headers only in the file itself.
    EXPECT_TRUE(parse("[TOP]\n<ORVE_TABLE:inc\n", 16));
    // The included "[G=1]" becomes an option named "[G" with value "1]", while [TOP] in the file
    // itself remains a header.
    EXPECT_EQ(records(), (strings{"[TOP]=", "[G=1]", "FROM_INCLUDE=yes"}));
}

// opt.txt counts as the first level, so n2 to n5 are read and the include of n6 is dropped. D6
// must therefore be absent, and the missing n7 is not reached.
TEST_F(Options, IncludesNestFiveDeep) {
    for (int i = 2; i <= 6; ++i)
        orve_test::write_file(path("n" + std::to_string(i)), "D" + std::to_string(i) + "=1\n<" +
                                                                 path("n" + std::to_string(i + 1)) +
                                                                 "\n");
    EXPECT_TRUE(parse("D1=1\n<" + path("n2") + "\n"));
    EXPECT_EQ(records(), (strings{"D1=1", "D2=1", "D3=1", "D4=1", "D5=1"}));
    dispose_options(&list_);
    EXPECT_FALSE(parse("D1=1\n<" + path("n2") + "\n", 1)) << "too deep fails with flag 1";
}

TEST_F(Options, TracesMaskSecrets) {
    capture_trace();
    option_log(3);
    ASSERT_TRUE(parse("LDAP_PASSWORD=hunter2\nldap_bind_cred=s3cr3t\nMY_SECRET_KEY=k\n"
                      "PLAIN=visible\n"));
    const std::string t = trace_text();
    EXPECT_EQ(t.find("hunter2"), std::string::npos) << t;
    EXPECT_EQ(t.find("s3cr3t"), std::string::npos) << t;
    // Searched with the equals sign, because a lone k could turn up anywhere in the trace.
    EXPECT_EQ(t.find("=k"), std::string::npos) << t;
    EXPECT_NE(t.find("  Input: LDAP_PASSWORD=********\n"), std::string::npos) << t;
    EXPECT_NE(t.find("  Input: PLAIN=visible\n"), std::string::npos) << t;
    EXPECT_NE(t.find("---- interpreted options start --------------\n"), std::string::npos);
    // The leading line feed picks out the listing of interpreted options; in the input trace the
    // same text follows "  Input: ".
    EXPECT_NE(t.find("\nPLAIN=visible\n"), std::string::npos) << t;
    EXPECT_EQ(option_log(0), 3);
    // The secret values are intact in the list itself.
    EXPECT_EQ(get("LDAP_PASSWORD"), "hunter2");
}

struct lines_feed {
    std::vector<std::string> lines;
    size_t next = 0;
    int32_t fail_at = -1;
};
// Hands out one line per call with result 9, then returns 139 when the lines run out, which the
// reader takes as a normal end. At fail_at it returns 201, which makes the read fail; the default
// -1 matches no index.
int32_t feed_line(void *ctx, bigvstring *line) {
    auto *f = static_cast<lines_feed *>(ctx);
    if (static_cast<int32_t>(f->next) == f->fail_at) return 201;
    if (f->next >= f->lines.size()) return 139;
    orve::cs_sets(line, f->lines[f->next++].c_str());
    return 9;
}

TEST_F(Options, ReadingThroughACallback) {
    // A continuation takes the next line as it comes: "# kept" is joined to A here, while the file
    // reader in LineSyntax skips such a line.
    lines_feed feed{{"# comment", "", "A=x\\", "# kept", "[G=v]", "B=1"}};
    EXPECT_TRUE(read_options_func(&feed, feed_line, &list_, 0));
    EXPECT_EQ(records(), (strings{"A=x# kept", "[G]=v", "B=1"}));
    dispose_options(&list_);
    // The second request fails, so A=1 is already in the list and stays there although the read
    // reports failure.
    lines_feed failing{{"A=1", "B=2"}, 0, 1};
    EXPECT_FALSE(read_options_func(&failing, feed_line, &list_, 0));
    EXPECT_EQ(records(), (strings{"A=1"}));
}

struct groups_seen {
    std::vector<std::string> names;
    int stop_after = 100;
};
// first may be null or the next group's header when a group has no members, so both cases give an
// empty member. The -1 returned at stop_after ends the enumeration.
int32_t put_group(void *ctx, vstring *name, vstring *value, option *first) {
    auto *g = static_cast<groups_seen *>(ctx);
    std::string member =
        first && !first->groupname
            ? std::string(first->optname.body, static_cast<size_t>(first->optname.length))
            : "";
    g->names.push_back(str(*name) + "=" + str(*value) + ":" + member);
    return static_cast<int>(g->names.size()) >= g->stop_after ? -1 : 0;
}

TEST_F(Options, GroupLookUps) {
    ASSERT_TRUE(parse("TOP=1\n[ALPHA=a]\nA1=1\n[beta=b]\nB1=1\n[ALTO]\n"));
    groups_seen g;
    vstring pattern = vs("al*");
    get_option_group(list_, &pattern, &g, put_group);
    EXPECT_EQ(g.names, (strings{"ALPHA=a:A1", "ALTO=:"}));
    g = groups_seen{};
    // An empty pattern matches every group, so only the callback's -1 after two groups keeps ALTO
    // out of the result.
    pattern.length = 0;
    g.stop_after = 2;
    get_option_group(list_, &pattern, &g, put_group);
    EXPECT_EQ(g.names, (strings{"ALPHA=a:A1", "beta=b:B1"}));
    vstring name, value;
    option *members = nullptr;
    pattern = vs("BETA");
    get_option_group_handle(list_, &pattern, &name, &value, &members);
    EXPECT_EQ(str(name), "beta");
    EXPECT_EQ(str(value), "b");
    ASSERT_NE(members, nullptr);
    EXPECT_EQ(std::string(members->optname.body, 2), "B1");
    pattern = vs("nothing");
    get_option_group_handle(list_, &pattern, &name, &value, &members);
    // members still held beta's first record from the call before, so the null shows that a failed
    // look-up clears it.
    EXPECT_EQ(members, nullptr);
}

TEST_F(Options, MissingFileIsAnEmptyListOtherFailuresAreNot) {
    list_ = reinterpret_cast<option *>(0);
    vstring n = vs(path("nothing.opt"));
    // Flag 1 makes a missing include fatal but not a missing main file.
    EXPECT_TRUE(read_options_file(&n, &list_, 1));
    EXPECT_EQ(list_, nullptr);
    n = vs(dir_); // a directory: opening it for reading works, reading it fails
    orve_test::write_file(path("x"), "A=1\n");
    // x is a plain file, so going through it as a directory gives ENOTDIR instead of ENOENT.
    n = vs(path("x/y"));
    EXPECT_TRUE(read_options_file(&n, &list_, 1)) << "ENOTDIR counts as missing";
}

} // namespace
