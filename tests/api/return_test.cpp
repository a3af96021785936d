// QOVAreturnMessage on the dequeue road: the notice's layout, its recipients as the return
// channel's settings ask, the Return-path of the returned header, the item list, refused
// arguments, and a notice that cannot be queued. Then every new call of the header, copy and
// return family with handles that have no message, and the same calls from a C caller.
#include "header_fixture.h"
#include "config/init.h"
#include "submit/queuefile.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <sys/stat.h>
#include <string>
#include <vector>

namespace {

using api_test::files_in;
using api_test::text;

// One queued notice: its envelope recipients and its text lines (line ends removed).
struct notice {
    // These are the raw lines before the first marker line, sender line included; recipients()
    // picks the addresses out of them.
    std::vector<std::string> envelope;
    std::vector<std::string> lines;
};

class ReturnTest : public api_test::HeaderRoadTest {
  protected:
    // Runs only the base set-up, so that the library is initialised by init() after the test's
    // channel keywords have been written.
    void SetUp() override { ApiTest::SetUp(); }
    // Loads a configuration with the given keywords on the local and the relay channel.
    void init(const std::string &local_keywords, const std::string &relay_keywords = "") {
        // The keywords are pasted into the two channel lines, so each test chooses how a notice is
        // returned through the local or the relay channel. To load another configuration in the
        // same test, close the library first, as the settings test does.
        file("main.cnf", "! rules\n"
                         "local.example $U@local.example\n"
                         ".relay.example $U%$D@tcp_relay\n"
                         "\n"
                         // No existence check of local users: the test's addresses name no
                         // accounts of this machine.
                         "l validatelocalnone " + local_keywords + "\n"
                         "local.example\n"
                         "\n"
                         "tcp_local smtp\n"
                         "tcp-daemon\n"
                         "\n"
                         "tcp_relay smtp " + relay_keywords + "\n"
                         "relay.example\n");
        // This address appears as the sender of each notice and as the postmaster in its To: line.
        file("option.dat", "QUEUE_CACHE_MODE=1\nRETURN_ADDRESS=postmaster@local.example\n");
        ASSERT_EQ(QOVAinitialize(0), ORVE__OK) << text(mm_global_reply.rp_line);
    }
    // Reads every file queued for channel l, the channel of the local users who get the notices.
    // The result follows the order of files_in, which need not be the order in which the notices
    // were queued.
    std::vector<notice> notices() {
        std::vector<notice> out;
        const std::string dir = queue_ + "/l";
        for (const std::string &f : files_in(dir)) {
            const std::string content = orve_test::read_file(dir + "/" + f);
            std::vector<std::string> all;
            for (size_t at = 0; at < content.size();) {
                size_t end = content.find('\n', at);
                // A last line without a line end still counts as a line; the step to end + 1 then
                // passes the size and finishes the loop.
                if (end == std::string::npos) end = content.size();
                std::string l = content.substr(at, end - at);
                if (!l.empty() && l.back() == '\r') l.pop_back();
                all.push_back(l);
                at = end + 1;
            }
            notice n;
            size_t i = 0;
            // A line starting with the bytes 1 and 2 separates the sections: everything before the
            // first goes to the envelope, everything up to the second is the text. If there is no
            // marker at all, the next loop starts beyond the end and the text stays empty.
            for (; i < all.size() && all[i].rfind("\x01\x02", 0) != 0; ++i) n.envelope.push_back(all[i]);
            for (++i; i < all.size() && all[i].rfind("\x01\x02", 0) != 0; ++i) n.lines.push_back(all[i]);
            out.push_back(n);
        }
        return out;
    }
};

// Items of address texts, ended by an item with a null address.
struct item_texts {
    // The items point into these strings, so the vector must not grow after construction and an
    // item_texts must not be copied: a copy's items would still point at the original's texts.
    std::vector<std::string> texts;
    std::vector<QOVA_item_list> items;
    // A length given here replaces the real size of the text at the same position, which lets a
    // test pass 0 or -1. Positions without one use the text's own size.
    explicit item_texts(std::vector<std::string> t, std::vector<int32_t> lengths = {}) : texts(std::move(t)) {
        for (size_t i = 0; i < texts.size(); ++i)
            items.push_back({0, texts[i].data(), 0,
                             i < lengths.size() ? lengths[i] : static_cast<int32_t>(texts[i].size())});
        items.push_back({0, nullptr, 0, 0});
    }
    const QOVA_item_list *list() const { return items.data(); }
};

// The values of a field of the notice's header, unfolded.
std::vector<std::string> field(const notice &n, const std::string &label) {
    // A continuation line is appended with its leading blank kept, and only if the field above it
    // matched. The search stops at the first empty line, so a Subject: in the enclosed message is
    // not mistaken for the notice's own. The label must match in case and include the colon and
    // space.
    std::vector<std::string> out;
    bool in = false;
    for (const std::string &l : n.lines) {
        if (l.empty()) break;
        if (l[0] == ' ' || l[0] == '\t') {
            if (in) out.back() += l;
            continue;
        }
        in = l.rfind(label, 0) == 0;
        if (in) out.push_back(l.substr(label.size()));
    }
    return out;
}
// The lines after the notice's header.
std::vector<std::string> body(const notice &n) {
    // The first empty line is dropped and everything after it is kept, so a body that itself
    // begins with an empty line still shows it. Text without an empty line gives an empty body.
    auto at = std::find(n.lines.begin(), n.lines.end(), std::string());
    return at == n.lines.end() ? std::vector<std::string>{} : std::vector<std::string>(at + 1, n.lines.end());
}
std::vector<std::string> recipients(const notice &n) {
    std::vector<std::string> out;
    // Drops the lines whose second character is a semicolon, such as the sender line m;a@b, and
    // lines of at most one character. A bare local name like amy is kept.
    for (const std::string &l : n.envelope)
        if (l.size() > 1 && l[1] != ';') out.push_back(l);
    return out;
}
std::string marker_of(const notice &n) {
    // The label includes the opening quote, so the value left over is the marker and its closing
    // quote, which the next line cuts off. A notice that is not multipart gives an empty marker.
    const std::vector<std::string> ct = field(n, "Content-type: multipart/mixed; boundary=\"");
    return ct.empty() ? "" : ct[0].substr(0, ct[0].size() - 1);
}

// To: stands before Subject: here, while the expected notices have it last: the returned header is
// written anew in an order of its own and not copied line by line.
const char RETURNED_HEADER[] = "From: amy@local.example\nTo: a@relay.example\nSubject: lost\n";

TEST_F(ReturnTest, NoticeListsTheAddressesAndEnclosesTheMessage) {
    init("copysendpost");
    queue_file("tcp_relay", RETURNED_HEADER, "line one\n\nline three\n");
    ASSERT_EQ(open_next(), ORVE__OK);
    // Upper-case addresses that differ from the message's own To: show that the notice lists what
    // the caller passes. The list comes out in reverse order, C before B before A.
    item_texts items({"A@relay.example", "B@relay.example", "C@relay.example"});
    ASSERT_EQ(QOVAreturnMessage(&dq_, "", 0, "amy@local.example", 17, items.list()), ORVE__OK);
    EXPECT_TRUE(lines().empty()) << "the message is read to its end";
    const std::vector<notice> n = notices();
    ASSERT_EQ(n.size(), 1u);
    // The envelope holds bare local names while the To: line below holds full addresses, and the
    // two put the postmaster at opposite ends.
    EXPECT_EQ(recipients(n[0]), (std::vector<std::string>{"amy", "postmaster"}));
    EXPECT_EQ(field(n[0], "From: "), std::vector<std::string>{"ORVE Mail Server <postmaster@local.example>"});
    EXPECT_EQ(field(n[0], "To: "), std::vector<std::string>{"postmaster@local.example, amy@local.example"});
    EXPECT_EQ(field(n[0], "Subject: "), std::vector<std::string>{"Undeliverable mail: Processing failure"});
    EXPECT_EQ(field(n[0], "MIME-version: "), std::vector<std::string>{"1.0"});
    EXPECT_EQ(field(n[0], "Date: ").size(), 1u);
    const std::string m = marker_of(n[0]);
    ASSERT_EQ(m.size(), 36u) << "Boundary_(ID_ and 22 characters";
    EXPECT_EQ(m.rfind("Boundary_(ID_", 0), 0u);
    // The leading empty string is a line of the body itself, before the first delimiter. The
    // enclosed header then gains a Return-path: made from the address passed to the call.
    EXPECT_EQ(body(n[0]), (std::vector<std::string>{"",
                                                    "--" + m,
                                                    "",
                                                    "These addresses were rejected:",
                                                    "",
                                                    "  C@relay.example",
                                                    "  B@relay.example",
                                                    "  A@relay.example",
                                                    "",
                                                    "--" + m,
                                                    "Content-Type: message/rfc822",
                                                    "",
                                                    "Return-path: amy@local.example",
                                                    "From: amy@local.example",
                                                    "Subject: lost",
                                                    "To: a@relay.example",
                                                    "",
                                                    "line one",
                                                    "",
                                                    "line three",
                                                    "",
                                                    "--" + m + "--"}));

    // Python's email package reads the same structure.
    struct stat st;
    // Skipping returns from the test at this point, so all checks that need no Python have to stay
    // above this line.
    if (stat(ORVE_PYTHON, &st) != 0) GTEST_SKIP() << "no " ORVE_PYTHON;
    const std::string path = dir_ + "/notice.eml";
    // Only the text lines are written, without the envelope, and they end in a plain newline
    // because notices() has removed the carriage returns.
    std::string eml;
    for (const std::string &l : n[0].lines) eml += l + "\n";
    orve_test::write_file(path, eml);
    FILE *p = popen((std::string(ORVE_PYTHON " " ORVE_PEERS "/return_notice.py ") + path).c_str(), "r");
    ASSERT_NE(p, nullptr);
    std::vector<std::string> seen;
    char buf[2048];
    // The output is read to its end before pclose, which waits for the script. A line longer than
    // the buffer would arrive as two entries.
    while (std::fgets(buf, sizeof buf, p) != nullptr) {
        std::string l(buf);
        if (!l.empty() && l.back() == '\n') l.pop_back();
        seen.push_back(l);
    }
    ASSERT_EQ(pclose(p), 0);
    // The delimiters are gone from this view, and the line break just before each one belongs to
    // it. The empty line above a delimiter therefore survives only as the last, empty entry of its
    // part.
    EXPECT_EQ(seen, (std::vector<std::string>{"T multipart/mixed",
                                              "P 1 text/plain",
                                              "L 1 These addresses were rejected:",
                                              "L 1 ",
                                              "L 1   C@relay.example",
                                              "L 1   B@relay.example",
                                              "L 1   A@relay.example",
                                              "L 1 ",
                                              "P 2 message/rfc822",
                                              "H 2 Return-path: amy@local.example",
                                              "H 2 From: amy@local.example",
                                              "H 2 Subject: lost",
                                              "H 2 To: a@relay.example",
                                              "B 2 line one",
                                              "B 2 ",
                                              "B 2 line three",
                                              "B 2 "}));
}

// The address list: where it ends, and how long addresses are kept.
TEST_F(ReturnTest, ItemListEndsAndLongAddresses) {
    init("copysendpost");
    const std::string long_item(300, 'x');
    // With the 14 characters of @local.example this makes exactly 256, the longest sender
    // accepted; 257 is refused in the test of refused arguments. The list items behave
    // differently: one of 300 characters is cut to 256.
    const std::string long_from = std::string(256 - 14, 's') + "@local.example";
    // The first two rows show that a length of 0 or below ends the list even though more items
    // follow: only a@x is listed. The third passes no list at all and still gets a notice, with
    // the heading but no addresses.
    struct row {
        item_texts items;
        bool null_list;
        std::string from;
        std::vector<std::string> listed;
    } rows[] = {
        {item_texts({"a@x", "", "c@x"}, {3, 0, 3}), false, "amy@local.example", {"  a@x"}},
        {item_texts({"a@x", "b@x", "c@x"}, {3, -1, 3}), false, "amy@local.example", {"  a@x"}},
        {item_texts({}), true, "amy@local.example", {}},
        {item_texts({long_item, "b@x"}), false, long_from, {"  b@x", "  " + long_item.substr(0, 256)}},
    };
    for (const row &r : rows) {
        queue_file("tcp_relay", RETURNED_HEADER, "b\n");
        ASSERT_EQ(open_next(), ORVE__OK);
        ASSERT_EQ(QOVAreturnMessage(&dq_, "", 0, r.from.data(), static_cast<int32_t>(r.from.size()),
                                    r.null_list ? nullptr : r.items.list()),
                  ORVE__OK);
        // The message and the dequeue are both ended in each round, so that the next round can
        // queue a new file and open it from the start.
        end_message();
        end_dequeue();
        std::vector<notice> n = notices();
        ASSERT_EQ(n.size(), 1u);
        EXPECT_EQ(field(n[0], "To: "), std::vector<std::string>{"postmaster@local.example, " + r.from})
            << "one To: line, however long";
        const std::vector<std::string> b = body(n[0]);
        // Counting from 0, the body has an empty line, the delimiter, an empty line, the heading
        // at 3 and another empty line, so addresses begin at 5. With one address, the closing
        // empty line is at 6 and the next delimiter at 7.
        ASSERT_GT(b.size(), 5 + r.listed.size());
        EXPECT_EQ(b[3], "These addresses were rejected:");
        EXPECT_EQ(std::vector<std::string>(b.begin() + 5, b.begin() + 5 + static_cast<long>(r.listed.size())), r.listed);
        EXPECT_EQ(b[5 + r.listed.size()], "") << "then one empty line and the next delimiter";
        EXPECT_EQ(b[6 + r.listed.size()].rfind("--Boundary_(ID_", 0), 0u);
        // Removes this round's notice, since the next round expects to find exactly one.
        for (const std::string &f : files_in(queue_ + "/l")) std::remove((queue_ + "/l/" + f).c_str());
    }
}

// Who gets the notice, by the sender and the return channel's settings.
TEST_F(ReturnTest, RecipientsFollowTheChannelSettings) {
    // An empty sender is treated like <>: errsendpost sends nothing for it, while sendpost tells
    // the postmaster. A sender that cannot be reached goes to the postmaster under errsendpost and
    // to nobody under nosendpost. The call succeeds in every row, so sending nothing is not an
    // error.
    struct row {
        const char *keywords;
        std::string from;
        // An empty outer list means that no notice is queued at all, which differs from a notice
        // without a To: line.
        std::vector<std::vector<std::string>> notices; // To: of each notice
    } rows[] = {
        {"errsendpost", "<>", {}},
        {"errsendpost", "", {}},
        {"sendpost", "<>", {{"postmaster@local.example"}}},
        // The notice's To: is rewritten for its channel: the local domain in its official form.
        {"sendpost", "POSTMASTER@Local.Example", {{"POSTMASTER@local.example"}}},
        {"nosendpost", "amy@local.example", {{"amy@local.example"}}},
        {"errsendpost", "amy@local.example", {{"amy@local.example"}}},
        {"errsendpost", "x@nowhere.invalid", {{"postmaster@local.example"}}},
        {"nosendpost", "x@nowhere.invalid", {}},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(std::string(r.keywords) + " from " + r.from);
        // The keywords go on tcp_relay, not on l, because the blank channel argument below makes
        // the program's own channel the return channel.
        init("", r.keywords);
        queue_file("tcp_relay", RETURNED_HEADER, "b\n");
        ASSERT_EQ(open_next(), ORVE__OK);
        item_texts items({"a@relay.example"});
        EXPECT_EQ(QOVAreturnMessage(&dq_, "", 0, r.from.data(), static_cast<int32_t>(r.from.size()),
                                    items.list()),
                  ORVE__OK);
        end_message();
        end_dequeue();
        std::vector<std::vector<std::string>> to;
        for (const notice &n : notices()) to.push_back(field(n, "To: "));
        EXPECT_EQ(to, r.notices);
        for (const std::string &f : files_in(queue_ + "/l")) std::remove((queue_ + "/l/" + f).c_str());
        // Both closing calls are needed in each round, because init() writes new channel keywords
        // and the next initialisation has to read them.
        QOVAdone();
        mm_end(MM_QUIET_END);
    }
}

TEST_F(ReturnTest, HeaderOnlyCopyGoesToThePostmasterAfterTheNotice) {
    init("", "copysendpost postheadonly master_debug");
    queue_file("tcp_relay", RETURNED_HEADER, "secret body\n");
    ASSERT_EQ(open_next(), ORVE__OK);
    item_texts items({"a@relay.example"});
    // Capturing starts after the message is opened and just before the call, so the text examined
    // is that of the return itself.
    capture_trace();
    ASSERT_EQ(QOVAreturnMessage(&dq_, "", 0, "amy@local.example", 17, items.list()), ORVE__OK);
    // The return channel's master_debug traces each step, in order.
    const std::string trace = trace_text();
    // Each search starts where the previous step was found, so a step that appears only before its
    // predecessor fails the test. Other trace lines may stand between the steps.
    size_t at = 0;
    for (const char *step : {"return_bad_messages called.\n", "  Scanning message header.\n",
                             "  Adding Return-path:.\n", "  Initializing MM for submission.\n",
                             "  Initializing message from postmaster.\n",
                             "  Returning to: \"amy@local.example\"\n", "  Writing bad address list.\n",
                             "  Returning message body.\n",
                             "  Also sending header-only copy to postmaster.\n",
                             "Message return processing done. Deleting header.\n"}) {
        at = trace.find(step, at);
        ASSERT_NE(at, std::string::npos) << step;
    }
    std::vector<notice> n = notices();
    ASSERT_EQ(n.size(), 2u);
    // The two notices can be listed in either order, so the one addressed to amy alone is put
    // first before they are compared.
    if (recipients(n[0]) != std::vector<std::string>{"amy"}) std::swap(n[0], n[1]);
    EXPECT_EQ(recipients(n[0]), std::vector<std::string>{"amy"});
    EXPECT_EQ(field(n[0], "To: "), std::vector<std::string>{"amy@local.example"});
    EXPECT_EQ(body(n[0]).back(), "--" + marker_of(n[0]) + "--");
    EXPECT_EQ(recipients(n[1]), std::vector<std::string>{"postmaster"});
    EXPECT_EQ(field(n[1], "To: "), std::vector<std::string>{"postmaster@local.example, amy@local.example"});
    const std::string m = marker_of(n[1]);
    EXPECT_NE(m, marker_of(n[0])) << "a marker of its own";
    // The copy differs from the full notice in three ways: it starts directly with the delimiter,
    // its second part has no Content-Type: line, and it ends after the enclosed header. The text
    // "secret body" must not occur in it.
    EXPECT_EQ(body(n[1]), (std::vector<std::string>{"--" + m,
                                                    "",
                                                    "These addresses were rejected:",
                                                    "",
                                                    "  a@relay.example",
                                                    "",
                                                    "--" + m,
                                                    "",
                                                    "Return-path: amy@local.example",
                                                    "From: amy@local.example",
                                                    "Subject: lost",
                                                    "To: a@relay.example",
                                                    "",
                                                    "--" + m + "--"}))
        << "no preamble, no body";
}

TEST_F(ReturnTest, ReturnPathOfTheReturnedHeader) {
    init("nosendpost");
    // A Return-path: equal to the sender apart from case is kept in its own spelling and none is
    // added. The null path <> is replaced. A different address stays, after the new line for the
    // sender, so the notice then has two.
    struct row {
        std::string header_return_path;
        std::vector<std::string> expected;
    } rows[] = {
        {"", {"amy@local.example"}},
        {"AMY@local.example", {"AMY@local.example"}},
        {"<>", {"amy@local.example"}},
        {"other@local.example", {"amy@local.example", "other@local.example"}},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.header_return_path);
        // An empty entry means a header with no Return-path: line at all, not one with an empty
        // value.
        queue_file("tcp_relay",
                   (r.header_return_path.empty() ? "" : "Return-path: " + r.header_return_path + "\n") +
                       RETURNED_HEADER,
                   "b\n");
        ASSERT_EQ(open_next(), ORVE__OK);
        ASSERT_EQ(QOVAreturnMessage(&dq_, "", 0, "amy@local.example", 17, nullptr), ORVE__OK);
        end_message();
        end_dequeue();
        std::vector<notice> n = notices();
        ASSERT_EQ(n.size(), 1u);
        std::vector<std::string> paths;
        // Looks through the whole body, because the enclosed header is part of the notice's body.
        // The 13 characters cut off are the field name, its colon and the space.
        for (const std::string &l : body(n[0]))
            if (l.rfind("Return-path: ", 0) == 0) paths.push_back(l.substr(13));
        EXPECT_EQ(paths, r.expected);
        for (const std::string &f : files_in(queue_ + "/l")) std::remove((queue_ + "/l/" + f).c_str());
    }
}

TEST_F(ReturnTest, BlankChannelWithoutOwnChannelReturnsThroughTheLocalChannel) {
    // The two channels have opposite settings, so the number of notices for the sender <> tells
    // which channel was used: none through tcp_relay, one to the postmaster through l.
    init("sendpost", "nosendpost");
    queue_file("tcp_relay", RETURNED_HEADER, "b\n");
    ASSERT_EQ(open_next(), ORVE__OK);
    ASSERT_EQ(QOVAreturnMessage(&dq_, "", 0, "<>", 2, nullptr), ORVE__OK);
    EXPECT_TRUE(notices().empty()) << "the program's own channel sends nothing for <>";
    // Without this variable the program has no channel of its own, and the blank argument falls
    // back to l. The same open message serves all three calls in this test.
    unsetenv("QOVA_CHANNEL");
    ASSERT_EQ(QOVAreturnMessage(&dq_, "", 0, "<>", 2, nullptr), ORVE__OK);
    EXPECT_EQ(notices().size(), 1u) << "through l, which sends to the postmaster";
    // The descriptors take non-const pointers, hence the casts from literals; the numbers are the
    // text lengths without the NUL.
    api_descriptor chan{const_cast<char *>("tcp_relay"), 9}, from{const_cast<char *>("<>"), 2};
    ASSERT_EQ(QOVA_return_message(&dq_, &chan, &from, nullptr), ORVE__OK);
    // The count is still 1 because tcp_relay has nosendpost: the named channel is used although
    // the variable is unset.
    EXPECT_EQ(notices().size(), 1u) << "a channel named explicitly";
}

TEST_F(ReturnTest, RefusedArgumentsSendNothing) {
    init("sendpost");
    queue_file("tcp_relay", RETURNED_HEADER, "b\n");
    ASSERT_EQ(open_next(), ORVE__OK);
    // Each is one character over its limit, 256 for the sender and 32 for the channel. Both are
    // refused outright and not shortened.
    const std::string from257(257, 'f'), chan33(33, 'c');
    EXPECT_EQ(QOVAreturnMessage(&dq_, "", 0, from257.data(), 257, nullptr), ORVE__STRTRUERR);
    EXPECT_EQ(QOVAreturnMessage(&dq_, chan33.data(), 33, "<>", 2, nullptr), ORVE__STRTRUERR);
    EXPECT_EQ(QOVAreturnMessage(nullptr, "", 0, "<>", 2, nullptr), ORVE__BADCONTEXT);
    QOVA_dq none{};
    EXPECT_EQ(QOVAreturnMessage(&none, "", 0, "<>", 2, nullptr), ORVE__BADCONTEXT);
    // A descriptor with a null pointer is invalid even at length 0, and is refused both as the
    // channel and as the sender.
    api_descriptor bad{nullptr, 0}, from{const_cast<char *>("<>"), 2};
    EXPECT_EQ(QOVA_return_message(&dq_, &bad, &from, nullptr), ORVE__INVSTRDES);
    EXPECT_EQ(QOVA_return_message(&dq_, &from, &bad, nullptr), ORVE__INVSTRDES);
    EXPECT_EQ(QOVA_return_message(nullptr, &from, &from, nullptr), ORVE__BADCONTEXT);
    EXPECT_TRUE(notices().empty());
    // Three header lines, the empty line and the one body line make 5, so the refused calls have
    // not moved the read position.
    EXPECT_EQ(lines().size(), 5u) << "nothing of the message was read";
}

// A write failure of the queue writer: never written, so nothing acknowledged.
ssize_t failing_write(int, const void *, size_t) {
    // Reports failure as the system call does, with -1 and errno set, so the queue writer takes
    // its normal error path.
    errno = EIO;
    return -1;
}

// Opens of queue files so far; writes of every file after the first one fail.
int opens = 0;
// Stands in for the open routine of the queue writer: it counts the call and then opens the file
// as usual, so only the writes are affected.
int counting_open(const char *path, int flags, mode_t mode) {
    ++opens;
    return mm_default_queue_io()->open(path, flags, mode);
}
ssize_t write_first_file_only(int fd, const void *buf, size_t len) {
    // The decision rests on how many files have been opened and not on the descriptor. This works
    // because the notice is written completely before the copy is opened.
    return opens > 1 ? failing_write(fd, buf, len) : mm_default_queue_io()->write(fd, buf, len);
}

TEST_F(ReturnTest, FailedHeaderOnlyCopyAfterTheNoticeIsNoFailure) {
    init("", "copysendpost postheadonly");
    queue_file("tcp_relay", RETURNED_HEADER, "b\n");
    ASSERT_EQ(open_next(), ORVE__OK);
    // Starts from the default routines and replaces two, so the others keep working.
    mm_queue_io io = *mm_default_queue_io();
    io.open = counting_open;
    io.write = write_first_file_only;
    // The counter is global to the file and must be zeroed before the call; the check for 2 opens
    // and the choice of which writes fail both depend on it.
    opens = 0;
    mm_set_queue_io(&io);
    const int32_t status = QOVAreturnMessage(&dq_, "", 0, "amy@local.example", 17, nullptr);
    // The default routines are put back before anything is checked, because io is a local variable
    // and a failed ASSERT would leave the test with its address still installed.
    mm_set_queue_io(nullptr);
    EXPECT_EQ(status, ORVE__OK);
    EXPECT_EQ(opens, 2) << "the notice, then the copy";
    const std::vector<notice> n = notices();
    ASSERT_EQ(n.size(), 1u);
    EXPECT_EQ(field(n[0], "To: "), std::vector<std::string>{"amy@local.example"}) << "the notice stays";
}

TEST_F(ReturnTest, NoticeThatCannotBeQueuedIsAFailureAndTheMessageStaysOpen) {
    init("nosendpost");
    queue_file("tcp_relay", RETURNED_HEADER, "b\n");
    ASSERT_EQ(open_next(), ORVE__OK);
    mm_queue_io io = *mm_default_queue_io();
    // Here every write fails from the first file on, so the notice itself is lost, unlike in the
    // test above where only the extra copy is.
    io.write = failing_write;
    mm_set_queue_io(&io);
    const int32_t status = QOVAreturnMessage(&dq_, "", 0, "amy@local.example", 17, nullptr);
    mm_set_queue_io(nullptr);
    // Success statuses have their lowest bit set, so any even value is a failure; the test does
    // not depend on which one is returned.
    EXPECT_NE(status & 1, 1) << "a failure, not ORVE__OK";
    EXPECT_TRUE(notices().empty());
    // The 1 defers the message and 13 is the length of the reason text. Ending it this way keeps
    // the file in the queue, so a return that failed can be tried again.
    ASSERT_EQ(QOVAdequeueMessageEnd(&dq_, 1, "notice failed", 13), ORVE__OK) << "deferred";
    EXPECT_EQ(files_in(queue_ + "/tcp_relay").size(), 1u) << "the message is kept";
}

} // namespace

namespace {

// Every new call that takes a handle: a null handle, a dequeue handle with no message open
// (before the first QOVAgetMessage and after the message ended).
class CallOrderTest : public api_test::HeaderRoadTest {};

TEST_F(CallOrderTest, HandlesWithoutAMessage) {
    QOVA_hdr *h = nullptr;
    QOVA_header_object o = nullptr;
    QOVA_nq nq{};
    QOVA_dq none{};
    // Makes the six calls that read from a dequeue handle and collects their statuses, so each
    // state of the handle can be checked with one comparison. The calls share h, o and nq, which
    // must stay untouched when the handle is refused.
    auto calls = [&](QOVA_dq *dq) {
        std::vector<int32_t> s;
        s.push_back(QOVAreadHeader(dq, &h));
        s.push_back(QOVA_read_header(dq, &h));
        s.push_back(QOVAheaderRead(dq, &o));
        s.push_back(QOVAcopyMessage(dq, &nq));
        s.push_back(QOVA_copy_message(dq, &nq));
        s.push_back(QOVAreturnMessage(dq, "", 0, "amy@local.example", 17, nullptr));
        return s;
    };
    const std::vector<int32_t> bad(6, ORVE__BADCONTEXT);
    EXPECT_EQ(calls(nullptr), bad);
    EXPECT_EQ(calls(&none), bad);
    // At this point nq is still null, so the write calls are refused for their handle; the null
    // header passed with it is not what decides the status.
    EXPECT_EQ(QOVAwriteHeader(&nq, nullptr), ORVE__BADCONTEXT);
    EXPECT_EQ(QOVAheaderWrite(&nq, nullptr), ORVE__BADCONTEXT);

    setenv("QOVA_CHANNEL", "tcp_relay", 1);
    ASSERT_EQ(QOVAdequeueInitialize(&dq_), ORVE__OK);
    // From here nq is a started envelope, so the refusals that follow can only be due to the
    // dequeue handle having no message.
    ASSERT_EQ(QOVAstartMessageEnvelope(&nq, "", 0, "amy@local.example", 17), ORVE__OK);
    EXPECT_EQ(calls(&dq_), bad) << "before the first message";
    // Both pointers began as null and two rounds of refused calls came before, so this shows that
    // a refusal hands out no header.
    EXPECT_EQ(h, nullptr);
    EXPECT_EQ(o, nullptr);

    queue_file("tcp_relay", "Subject: s\n", "b\n");
    ASSERT_EQ(open_next(), ORVE__OK);
    // The only recipient is given its outcome before the message ends. The dequeue handle itself
    // stays open afterwards, which is the state tested next.
    ASSERT_EQ(QOVArecipientDisposition(&dq_, 0, 2, "bob@relay.example", 17, "bob@relay.example", 17,
                                       nullptr, 0),
              ORVE__OK);
    end_message();
    EXPECT_EQ(calls(&dq_), bad) << "after the message ended";
    EXPECT_TRUE(files_in(queue_ + "/l").empty());
    // The envelope was started only to have a valid handle, so it is dropped without anything
    // being queued.
    QOVAabortMessage(&nq);
}

} // namespace

// Both are defined in C and need C linkage to be found by the linker. They return 0 or the number
// of the step that failed.
extern "C" int orve_c_headers(void);
extern "C" int orve_c_headers_dequeue(QOVA_dq *dq);

namespace {

TEST_F(CallOrderTest, EveryCallFromC) {
    EXPECT_EQ(orve_c_headers(), 0) << "the failing step";
    queue_file("tcp_relay", "Subject: from a C caller\n", "b\n");
    // The second C routine works on a message that is already open, so the fixture opens it and
    // remains the owner of the handle.
    ASSERT_EQ(open_next(), ORVE__OK);
    EXPECT_EQ(orve_c_headers_dequeue(&dq_), 0) << "the failing step";
}

} // namespace
