// The address information file, the PostScript rendering (run through Ghostscript) and the
// small entry points: address-list parsing, the channel name, the node pool's start-up.
#include "x400/addrinfo.h"
#include "x400_support.h"

#include "config/startup.h"
#include "support/orve_test.h"
#include "support/peer_process.h"
#include "syntax/address.h"

#include <gtest/gtest.h>

#include <unistd.h>

using namespace x400_test;

namespace {

struct entry {
    int32_t number;
    std::string text;
    bool operator==(const entry &o) const { return number == o.number && text == o.text; }
};

// Flattens the chain of blocks, so tests can compare entries without regard to block limits. The
// texts are packed into addrlist, a length byte before each, while bytelist holds the numbers in
// the same order. For {3, "a1"} and {7, ""} the offset goes from 0 to 3 and then to 4.
std::vector<entry> entries(const x400_addr_bytes *b, std::vector<int32_t> *block_sizes = nullptr) {
    std::vector<entry> out;
    for (; b; b = b->link) {
        if (block_sizes) block_sizes->push_back(b->listsize);
        int32_t at = 0;
        for (int32_t i = 0; i < b->listsize; ++i) {
            // The length byte can be above 127, as with the 250-character text below, and a signed
            // char would turn it negative.
            const int32_t n = static_cast<unsigned char>(b->addrlist.body[at]);
            out.push_back({b->bytelist[i], std::string(b->addrlist.body + at + 1, n)});
            at += 1 + n;
        }
    }
    return out;
}

class X400AddrInfo : public orve_test::TempDirTest {
  protected:
    // Reads the file at `name`; the records stay owned by the fixture.
    void read_file(const std::string &name) {
        FILE *f = std::fopen(path(name).c_str(), "r");
        ASSERT_NE(f, nullptr);
        x400_read_addr_info(f, &info_, &from_);
        std::fclose(f);
    }
    std::string write_file(const x400_addr_info *info, const vstring &from) {
        FILE *f = std::fopen(path("out.txt").c_str(), "w");
        // ASSERT_NE returns without a value and so cannot be used in a function that returns a
        // string. In read_file it can, but it ends just the helper, not the test.
        EXPECT_NE(f, nullptr);
        x400_write_addr_info(f, info, &from);
        // Closing flushes the buffered text, which must be on disk before it is read back.
        std::fclose(f);
        return orve_test::read_file(path("out.txt"));
    }
    void TearDown() override {
        x400_dispose_addr_info(&info_);
        EXPECT_EQ(info_, nullptr);
        TempDirTest::TearDown();
    }
    x400_addr_info *info_ = nullptr;
    vstring from_{};
};

// The text form has a sender line and an empty line, then an identifier in the first column with
// its entries indented below, each a number and an optional text. Without a sender both leading
// lines are dropped.
TEST_F(X400AddrInfo, WritesAndReadsBack) {
    orve_test::write_file(path("in.txt"), "m;s1\n\nmta1\n  3 a1\n  7\n");
    read_file("in.txt");
    ASSERT_NE(info_, nullptr);
    EXPECT_EQ(str(info_->mtaid), "mta1");
    EXPECT_EQ(str(from_), "s1");
    EXPECT_EQ(entries(info_->bytes), (std::vector<entry>{{3, "a1"}, {7, ""}}));
    EXPECT_EQ(info_->link, nullptr);
    EXPECT_EQ(write_file(info_, from_), "m;s1\n\nmta1\n  3 a1\n  7\n");

    // No sender, no "m;" line and no empty line.
    const vstring none = vs("");
    EXPECT_EQ(write_file(info_, none), "mta1\n  3 a1\n  7\n");
    EXPECT_EQ(write_file(nullptr, none), "");
}

TEST_F(X400AddrInfo, BlocksHoldTenEntries) {
    std::string text = "mta1\n";
    for (int i = 1; i <= 11; ++i) text += "  " + std::to_string(i) + " addr" + std::to_string(i) + "\n";
    // Entries may be indented by a tab, inner runs of blanks shrink to one and trailing blanks go.
    // 16%ff is a number in base 16, hence 255. Writing gives the plain form, so this record comes
    // back changed while the first comes back as it was.
    text += "mta2\n\t-5   x   y  \n  16%ff\n";
    orve_test::write_file(path("in.txt"), text);
    read_file("in.txt");
    ASSERT_NE(info_, nullptr);
    std::vector<int32_t> sizes;
    const std::vector<entry> first = entries(info_->bytes, &sizes);
    EXPECT_EQ(sizes, (std::vector<int32_t>{10, 1}));
    ASSERT_EQ(first.size(), 11u);
    EXPECT_EQ(first[10], (entry{11, "addr11"}));
    ASSERT_NE(info_->link, nullptr);
    EXPECT_EQ(entries(info_->link->bytes), (std::vector<entry>{{-5, "x y"}, {255, ""}}));
    EXPECT_EQ(write_file(info_, from_), text.substr(0, text.find("mta2")) +
                                            "mta2\n  -5 x y\n  255\n");
}

// An indented line needs a record to belong to, so the first one is dropped. The line starting
// with x; makes neither a sender nor a record, 2x is not a number, and the sender is found even in
// a last line with a capital M.
TEST_F(X400AddrInfo, SkipsWhatItCannotUse) {
    orve_test::write_file(path("in.txt"), "  1 before any identifier\n"
                                          "! a comment\n"
                                          "\n"
                                          "x;abc\n"
                                          "mta   one  \n"
                                          "  2x not a number\n"
                                          "  3\tok\n"
                                          "!  4 commented entry\n"
                                          "M;abc\n");
    read_file("in.txt");
    ASSERT_NE(info_, nullptr);
    EXPECT_EQ(str(from_), "abc");
    EXPECT_EQ(info_->link, nullptr);
    EXPECT_EQ(str(info_->mtaid), "mta one");
    EXPECT_EQ(entries(info_->bytes), (std::vector<entry>{{3, "ok"}}));
}

// The block is built by hand in its packed form: length byte 250 and its text, then length byte 1
// and z. The 250-character text and the 256-character sender must survive whole, but an entry text
// of 256 and a line of 1025 characters are skipped. Entry 10 still lands in the first record, so
// the long line did not start a new one.
TEST_F(X400AddrInfo, LongLinesAreReadWholeOrSkipped) {
    const std::string text250(250, 't'), sender(256, 's');
    x400_addr_info rec{};
    initstrings(&rec.mtaid, "mta1");
    x400_addr_bytes block{};
    rec.bytes = &block;
    block.listsize = 2;
    block.bytelist[0] = 1234567;
    block.bytelist[1] = 2;
    hugecatchar(&block.addrlist, static_cast<char>(250));
    for (char c : text250) hugecatchar(&block.addrlist, c);
    hugecatchar(&block.addrlist, 1);
    hugecatchar(&block.addrlist, 'z');
    const vstring from = vs(sender);
    write_file(&rec, from);
    const std::string written = orve_test::read_file(path("out.txt"));
    orve_test::write_file(path("in.txt"), written + "  9 " + std::string(256, 'u') + "\n" +
                                              std::string(1025, 'L') + "\n  10 after\n");
    read_file("in.txt");
    ASSERT_NE(info_, nullptr);
    EXPECT_EQ(str(from_), sender);
    EXPECT_EQ(info_->link, nullptr);
    EXPECT_EQ(entries(info_->bytes),
              (std::vector<entry>{{1234567, text250}, {2, "z"}, {10, "after"}}));
}

TEST(X400Entry, ChannelNameIsReplaced) {
    // The name sits in a fixed field padded with blanks and without a terminator. Both copies are
    // 13 characters long, so the second fully covers the first, and its trailing blanks must not
    // become part of the name.
    char field[32];
    std::memset(field, ' ', sizeof field);
    std::memcpy(field, "tcp_localx400", 13);
    x400_set_channel_name(field);
    x400_set_channel_name(field);
    EXPECT_EQ(str(current_channel_name), "tcp_localx400");
    std::memcpy(field, "x400_local   ", 13);
    x400_set_channel_name(field);
    EXPECT_EQ(str(current_channel_name), "x400_local");
}

TEST(X400Entry, ParsesAddressListsWithRepair) {
    bigvstring text;
    biginitstrings(&text, "a@example.com, B <b@example.org>");
    ap_address_list *l = x400_ap_parse(&text);
    ASSERT_NE(l, nullptr);
    ASSERT_NE(l->next, nullptr);
    ap_dispose_address_list(l);
    biginitstrings(&text, "");
    EXPECT_EQ(x400_ap_parse(&text), nullptr);
}

TEST(X400Entry, StartUpCreatesThePoolMutex) {
    EXPECT_NE(mm_startup_hooks().x400_init_lookaside_caches,
              mm_startup_defaults().x400_init_lookaside_caches);
    // The check runs in a child process, so the reset mutex and the counting hooks do not affect
    // the other tests. The second initialisation must find the mutex already made: one create call
    // in total, and exit status 0 if that holds.
    EXPECT_EQ(orve_test::run_in_child([] {
                  avpl_cache_mutex = OS_MUTEX{}; // as at load, whatever ran before in this process
                  orve_test::install_pthread_hooks();
                  mm_startup_hooks().x400_init_lookaside_caches();
                  const int32_t first = avpl_cache_mutex.init;
                  x400_init_lookaside_caches();
                  return first != 0 && orve_test::hooks_called.create == 1 ? 0 : 1;
              }),
              0);
}

// PostScript rendering.

struct collected {
    std::vector<std::string> lines;
    // Counts lines from 1, so -1 matches none. The refused line is stored too, which is why the
    // failing run below ends with three.
    int fail_at = -1;
};

rp_replyval collect(void *context, const vstring *line) {
    collected *c = static_cast<collected *>(context);
    c->lines.push_back(str(*line));
    return static_cast<int>(c->lines.size()) == c->fail_at ? 201 : RP_OK;
}

headervstring label(const char *text) {
    headervstring h{};
    h.length = static_cast<int32_t>(std::strlen(text));
    std::memcpy(h.body, text, static_cast<size_t>(h.length));
    return h;
}

// Renders with 10 point type, a line spacing of 1.5 and the left edge at 72. Labels are numbered
// from 1 to u1, so the default 0 gives an empty range and no label is looked up. Each shown value
// lowers y by 10 * 1.5 = 15.
rp_replyval render(AVPL l, collected *out, double *y, const headervstring *labels = nullptr,
                   int32_t u1 = 0) {
    const double size = 10, spacing = 1.5, x = 72;
    return x400_avpl_to_ps(l, KEY_FIRST, KEY_LAST, KEYS, KEY_FIRST, KEY_LAST, KEYS, UNKNOWN_STEM,
                           1, u1, labels, &size, &spacing, &x, y, out, collect);
}

// The two fonts stay on the PostScript stack under each value until the final pop pop. If SHOW_C
// is defined, where leaves its dictionary on the stack; it is popped and the procedure takes the
// string. Otherwise the rolls put the string below the fonts, show the label in Courier and the
// value in Courier-Bold, and leave the fonts in their first order. S has no label in the range 1
// to 3, so its key name is used.
TEST(X400PostScript, Lines) {
    // The S value cannot be a PrintableString, so its node comes with its key already given.
    list_guard l(read("/C=US/XYZ=v/"));
    add(&l.l, "", "a(b)\\", 9000 + KEY_S);
    headervstring labels[3] = {label("Admin"), label("ADMD"), label("Country (C)")};
    collected out;
    double y = 700;
    EXPECT_EQ(render(l.l, &out, &y, labels, 3), RP_OK);
    EXPECT_EQ(y, 655);
    const std::vector<std::string> want = {
        "/Courier findfont 10 scalefont\n",
        "/Courier-Bold findfont 10 scalefont\n",
        "(US)\n",
        "/SHOW_C where\n",
        "{pop SHOW_C}\n",
        "{3 1 roll exch dup setfont 72 700  moveto (Country \\(C\\) ) show exch dup setfont 3 -1 "
        "roll show} ifelse\n",
        "(v)\n",
        "/SHOW_DD. where\n",
        "{pop SHOW_DD.}\n",
        "{3 1 roll exch dup setfont 72 685  moveto (DD. ) show exch dup setfont 3 -1 roll show} "
        "ifelse\n",
        "(a\\(b\\)\\\\)\n",
        "/SHOW_S where\n",
        "{pop SHOW_S}\n",
        "{3 1 roll exch dup setfont 72 670  moveto (S ) show exch dup setfont 3 -1 roll show} "
        "ifelse\n",
        "pop pop\n",
    };
    EXPECT_EQ(out.lines, want);

    collected empty;
    EXPECT_EQ(render(nullptr, &empty, &y), RP_OK);
    EXPECT_EQ(empty.lines, (std::vector<std::string>{"/Courier findfont 10 scalefont\n",
                                                    "/Courier-Bold findfont 10 scalefont\n",
                                                    "pop pop\n"}));
    collected failing;
    // The third line is the first value, after the two fonts. The collector's own code must come
    // back, with no line sent after it.
    failing.fail_at = 3;
    list_guard again(read("/C=US/O=Org/"));
    EXPECT_EQ(render(again.l, &failing, &y), 201);
    EXPECT_EQ(failing.lines.size(), 3u);
}

TEST(X400PostScript, RefusesAListOverTheLimit) {
    list_guard l;
    // The loop includes the limit, so the list is one node too long, and it must be refused before
    // the first line goes out.
    for (int i = 0; i <= X400_MAX_AVPL_NODES; ++i) add(&l.l, "", "x", 1000 + KEY_C);
    collected out;
    double y = 700;
    EXPECT_EQ(render(l.l, &out, &y), X400_PS_REFUSED);
    EXPECT_TRUE(out.lines.empty());
    EXPECT_EQ(x400_avpl_length(l.l, 10000), X400_MAX_AVPL_NODES + 1);
    bigvstring text;
    text.length = 0;
    EXPECT_FALSE(x400_avpl_to_mbx(l.l, &text, false, false, 0, 0, nullptr));
    EXPECT_EQ(text.length, 0);
}

TEST(X400PostScript, GhostscriptShowsEveryValueWhole) {
    if (access(ORVE_GHOSTSCRIPT, X_OK) != 0) GTEST_SKIP() << ORVE_GHOSTSCRIPT << " is not installed";
    // Each bracket and backslash needs a backslash before it, so the 243 characters grow to 2 *
    // 240 + 3 = 483. That is more than the 256 allowed in a line, so the value has to be split,
    // and not between a backslash and the character it protects.
    const std::string long_value = std::string(120, '(') + std::string(120, '\\') + "end";
    list_guard l;
    add(&l.l, "", "a(b)\\", 9000 + KEY_S);
    add(&l.l, "", long_value, 4000 + KEY_O);
    add(&l.l, "", std::string("tab\there") + '\x01', 5012);
    add(&l.l, "C", "US");
    collected out;
    double y = 700;
    ASSERT_EQ(render(l.l, &out, &y), RP_OK);
    // These procedures print the value they find on the stack, so what reaches standard output is
    // the string as the interpreter read it.
    std::string program = "/SHOW_S { (S:) print print (\\n) print } def\n"
                          "/SHOW_O { (O:) print print (\\n) print } def\n"
                          "/SHOW_OU1 { (OU1:) print print (\\n) print } def\n";
    for (const std::string &line : out.lines) {
        ASSERT_LE(line.size(), 256u);
        program += line;
    }
    // Prints how many objects are left on the stack, the 0 at the end of the expected output.
    // Values appear in the order of their keycodes, not in the order added.
    program += "count =\n";
    const std::string dir = orve_test::make_suite_dir("x400ps");
    const std::string file = dir + "/show.ps";
    orve_test::write_file(file, program);
    std::string output;
    const int rc = orve_test::run_command(
        {ORVE_GHOSTSCRIPT, "-q", "-dSAFER", "-dNODISPLAY", "-dBATCH", "-dNOPAUSE", file}, &output);
    orve_test::remove_tree(dir);
    EXPECT_EQ(rc, 0) << output;
    // C has no SHOW_C: it is shown at (x, y) instead, and the stack ends empty.
    EXPECT_EQ(output, "O:" + long_value + "\nOU1:tab\there\x01\nS:a(b)\\\n0\n");
}

} // namespace
