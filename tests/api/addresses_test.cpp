// The address calls: list parsing and its two numberings, single addresses taken apart, the
// check that leaves bare addresses, quoting, and channels of hosts and addresses.
#include "api_fixture.h"

#include <gtest/gtest.h>

#include <string>

namespace {

// Holds one parsed list at a time in list_. parse() fills it, get() and property() read it, and
// TearDown releases it, so a test can parse several lines in a row without disposing anything
// itself. single() bypasses the list.
class AddressTest : public api_test::ApiTest {
  protected:
    // The base class writes the configuration files and the tailor list first, because
    // QOVAinitialize reads them. Argument and status are checked with ASSERT, so a failed start
    // skips the test body; TearDown still runs.
    void SetUp() override {
        ApiTest::SetUp();
        ASSERT_EQ(QOVAinitialize(0), ORVE__OK);
    }
    // The list goes first, ahead of the base class, which ends the library and puts the interface
    // state back.
    void TearDown() override {
        if (list_.really_is_void != nullptr) QOVAaddressDispose(list_);
        ApiTest::TearDown();
    }
    // Returns the mailbox count of the line. The status is checked with EXPECT because ASSERT
    // cannot be used in a function that returns a value.
    int32_t parse(const std::string &line) {
        if (list_.really_is_void != nullptr) QOVAaddressDispose(list_);
        // A count of -1 cannot come from a parse, so a call that leaves the count alone shows up
        // in the caller's comparison.
        int32_t count = -1;
        EXPECT_EQ(QOVAaddressParseList(&list_, &count, line.data(), static_cast<int32_t>(line.size())), ORVE__OK);
        return count;
    }
    // Status and text of QOVAaddressGet / QOVAaddressGetProperty.
    std::pair<int32_t, std::string> get(int32_t index) {
        char b[300];
        // The length goes in as the capacity and comes back as the text length. 299 leaves one
        // byte of b for a NUL.
        int32_t n = 299;
        const int32_t s = QOVAaddressGet(list_, index, b, &n);
        // b is not initialised, so its bytes are read only after success; a failure gives an empty
        // text.
        return {s, s == ORVE__OK ? std::string(b, n) : ""};
    }
    std::pair<int32_t, std::string> property(int32_t index, int32_t p) {
        char b[300];
        int32_t n = 299;
        const int32_t s = QOVAaddressGetProperty(list_, index, p, b, &n);
        // A cut text is still returned here, with its ORVE__STRTRU status beside it.
        return {s, s == ORVE__OK || s == ORVE__STRTRU ? std::string(b, n) : ""};
    }
    // Static because the address text itself is passed to the call and no parsed list is involved.
    static std::pair<int32_t, std::string> single(const std::string &a, int32_t p) {
        char b[300];
        int32_t n = 299;
        const int32_t s = QOVAgetAddressProperty(a.data(), static_cast<int32_t>(a.size()), p, b, &n);
        return {s, s == ORVE__OK ? std::string(b, n) : ""};
    }
    // Value-initialised to a null handle, which parse() and TearDown take to mean that there is
    // nothing to dispose.
    QOVA_addr list_{};
};

using result = std::pair<int32_t, std::string>;

TEST_F(AddressTest, ElementsAndMailboxesAreNumberedApart) {
    // The count is of mailboxes: a@x, b@y and c@z make 3, while the top-level elements are two,
    // a@x and the group G.
    EXPECT_EQ(parse("a@x, G: b@y, c@z;"), 3);
    EXPECT_EQ(get(1), result(ORVE__OK, "a@x"));
    EXPECT_EQ(get(2), result(ORVE__OK, "b@y")) << "a group stands for its first member";
    EXPECT_EQ(get(3).first, ORVE__NO) << "the list has two elements";
    EXPECT_EQ(get(0).first, ORVE__NO);
    EXPECT_EQ(property(3, 6), result(ORVE__OK, "c@z")) << "the property call counts mailboxes";
    EXPECT_EQ(property(4, 6).first, ORVE__NO);

    // Three elements but two mailboxes: the empty group E is element 2, and d@w is element 3 and
    // mailbox 2.
    EXPECT_EQ(parse("a@x, E: ;, d@w"), 2);
    EXPECT_EQ(get(2), result(ORVE__OK, "")) << "an empty group is an empty text";
    EXPECT_EQ(property(2, 1), result(ORVE__OK, "d@w")) << "and takes no mailbox position";
}

TEST_F(AddressTest, PropertiesOfAMailboxWithAPhrase) {
    ASSERT_EQ(parse("\"Joe Q\" <joe@host.example>"), 1);
    // Property 7 succeeds with an empty text for this mailbox, whereas 0, 3 and 8 are refused.
    // Property 3 is refused only in this list form; the single-address call answers it, as
    // SingleAddressProperties shows.
    const struct {
        int32_t property;
        int32_t status;
        const char *text;
    } cases[] = {
        {1, ORVE__OK, "joe@host.example"}, {2, ORVE__OK, "host.example"},
        {4, ORVE__OK, "joe"},              {5, ORVE__OK, "Joe Q"},
        {7, ORVE__OK, ""},                 {3, ORVE__BAD, ""},
        {8, ORVE__BAD, ""},                {0, ORVE__BAD, ""},
    };
    for (const auto &c : cases) EXPECT_EQ(property(1, c.property), result(c.status, c.text)) << c.property;
    // Property 6 is the whole mailbox with its phrase, so just the angle-bracketed part is looked
    // for and the way the phrase is written stays open.
    EXPECT_NE(property(1, 6).second.find("<joe@host.example>"), std::string::npos);
}

TEST_F(AddressTest, UnparsableAndNullLists) {
    int32_t count = 5;
    // A non-null junk handle shows that the parse overwrites the handle and does not follow it. It
    // has to be null again afterwards, or TearDown would pass the junk to the dispose call.
    list_.really_is_void = reinterpret_cast<void *>(1);
    // Text that cannot be parsed is not an error status: the caller gets ORVE__OK, a null list and
    // a count of 0, and the calls on that list answer ORVE__NO.
    ASSERT_EQ(QOVAaddressParseList(&list_, &count, "<<<@", 4), ORVE__OK);
    EXPECT_EQ(list_.really_is_void, nullptr);
    EXPECT_EQ(count, 0);
    EXPECT_EQ(get(1).first, ORVE__NO);
    EXPECT_EQ(property(1, 1).first, ORVE__NO);
    EXPECT_EQ(QOVAaddressDispose(list_), ORVE__OK);
    char host[300];
    std::string long_host(257, 'h');
    // A default host of 257 characters is refused outright; it is not cut to fit.
    EXPECT_EQ(QOVAaddressParseList2(&list_, &count, "a", 1, long_host.data(), 257), ORVE__STRTRUERR);
    EXPECT_EQ(QOVAaddressParseList2(&list_, &count, "a", 1, "d.example", 9), ORVE__OK);
    EXPECT_EQ(count, 1);
    int32_t n = 299;
    ASSERT_EQ(QOVAaddressGet(list_, 1, host, &n), ORVE__OK);
    EXPECT_EQ(std::string(host, n), "a@d.example") << "the default host completes a bare name";
}

TEST_F(AddressTest, SingleAddressProperties) {
    EXPECT_EQ(single("Amy Pond <amy@x.example>", 5), result(ORVE__OK, "Amy Pond"));
    EXPECT_EQ(single("\"Amy Pond\" <amy@x.example>", 5), result(ORVE__OK, "Amy Pond"))
        << "a quoted phrase loses its quotes";
    EXPECT_EQ(single("amy@x.example (Amy Pond)", 3), result(ORVE__OK, "Amy Pond"));
    EXPECT_EQ(single("amy@x.example", 3), result(ORVE__OK, "amy")) << "the local part as the last fallback";
    EXPECT_EQ(single("Amy <amy@x.example>", 3), result(ORVE__OK, "Amy"));
    // An O/R address as the local part: its personal-name attributes.
    EXPECT_EQ(single("\"/G=John/S=Smith/GQ=Jr/\"@x.example", 3), result(ORVE__OK, "John Smith Jr"));
    EXPECT_EQ(single("\"/S=Smith/\"@x.example", 3), result(ORVE__OK, "Smith"));
    EXPECT_EQ(single("\"/PN=John.Q.Smith/S=Other/\"@x.example", 3), result(ORVE__OK, "John Q Smith"))
        << "a personal name comes before the surname";
    EXPECT_EQ(single("\"/G=John/O=Org/\"@x.example", 3), result(ORVE__OK, "/G=John/O=Org/"))
        << "without a surname the local part stands";
    // The call takes one address, so a line with two is answered with ORVE__NO and neither is
    // chosen.
    EXPECT_EQ(single("a@x, b@y", 1).first, ORVE__NO);
    EXPECT_EQ(single("a@x", 8).first, ORVE__BAD);
    EXPECT_EQ(single("a@x", 0).first, ORVE__BAD);
    // 1025 characters are too many for this call, and the answer is the error status, not the
    // truncation warning.
    EXPECT_EQ(single(std::string(1025, 'a'), 1).first, ORVE__STRTRUERR);
}

TEST_F(AddressTest, ParseAddressCopiesRouteLocalAndDomain) {
    char r[40], l[40], d[40];
    // The three lengths are both input and output, so they must be set again before a further
    // call; otherwise the previous text lengths would serve as capacities.
    int32_t rl = 39, ll = 39, dl = 39;
    ASSERT_EQ(QOVAparseAddress("<@r.example:bob@b.example>", 26, r, &rl, l, &ll, d, &dl), ORVE__OK);
    EXPECT_EQ(std::string(r, rl), "@r.example:");
    EXPECT_EQ(std::string(l, ll), "bob");
    EXPECT_EQ(std::string(d, dl), "b.example");
    // Room for two characters of the local part: "bob" is stored as "bo" with length 2.
    rl = 39, ll = 2, dl = 39;
    EXPECT_EQ(QOVAparseAddress("bob@b.example", 13, r, &rl, l, &ll, d, &dl), ORVE__STRTRU);
    EXPECT_EQ(std::string(l, ll), "bo");
    EXPECT_EQ(std::string(d, dl), "b.example") << "a cut copy does not stop the next one";
    // Now the domain, the last of the three copies, is the one that is cut, and the status still
    // reports it.
    rl = 39, ll = 39, dl = 3;
    EXPECT_EQ(QOVAparseAddress("bob@b.example", 13, r, &rl, l, &ll, d, &dl), ORVE__STRTRU);
    EXPECT_EQ(QOVAparseAddress("a@x, b@y", 8, r, &rl, l, &ll, d, &dl), ORVE__NO);
}

TEST_F(AddressTest, CheckLeavesTheBareAddresses) {
    char adr[64] = "Joe <j@x>, k@y";
    int32_t len = static_cast<int32_t>(strlen(adr));
    ASSERT_EQ(QOVAaddressCheck(adr, &len, 63, "h.example", 9), ORVE__OK);
    // The text is rewritten in place: the phrase, the angle brackets and the blank after the comma
    // go, which leaves 7 characters.
    EXPECT_EQ(std::string(adr, len), "j@x,k@y");
    // Position 7 held the x of the input "Joe <j@x>", so the NUL found there was written by the
    // call.
    EXPECT_EQ(adr[len], '\0');
    char small[8] = "a@bc.de";
    len = 7;
    // The address is already bare and stays 7 characters long, one more than the stated maximum of
    // 6.
    EXPECT_EQ(QOVAaddressCheck(small, &len, 6, "h", 1), ORVE__STRTRUERR) << "a result longer than the buffer";
    std::string many;
    // Ten entries of 19 characters and twenty of 20 make 590, which fits the 1999 allowed below,
    // so the refusal comes from the limit on the result and not from the buffer.
    for (int i = 0; i < 30; ++i) many += "user" + std::to_string(i) + "@host.example,";
    char big[2000];
    std::memcpy(big, many.data(), many.size());
    len = static_cast<int32_t>(many.size());
    EXPECT_EQ(QOVAaddressCheck(big, &len, 1999, "h", 1), ORVE__STRTRUERR) << "over 256 characters";
    std::string long_host(257, 'h');
    len = 3;
    // The same overlong host that QOVAaddressParseList2 answers with ORVE__STRTRUERR gives
    // ORVE__NO here.
    EXPECT_EQ(QOVAaddressCheck(big, &len, 1999, long_host.data(), 257), ORVE__NO);
}

TEST_F(AddressTest, QuotingIsCutToTheInputLength) {
    char a[16] = "a b.cde";
    int32_t n = 7;
    EXPECT_EQ(QOVAquoteaddress(a, &n), ORVE__STRTRU);
    // Quoted, the text would be 9 characters. The input length of 7 is the limit although the
    // array has 16 bytes, so the last letter and the closing quote are lost.
    EXPECT_EQ(std::string(a, n), "\"a b.cd");
    char b[16] = "plain.dot";
    n = 9;
    EXPECT_EQ(QOVAquoteaddress(b, &n), ORVE__OK);
    EXPECT_EQ(std::string(b, n), "plain.dot");
    char c[16] = "x y";
    api_descriptor d{c, 3};
    uint16_t dn = 0;
    EXPECT_EQ(QOVA_quote_address(&d, &dn), ORVE__OK) << "the descriptor form cuts silently";
    // The quoted form needs 5 characters and the descriptor has 3, which leaves the opening quote,
    // x and the blank.
    EXPECT_EQ(std::string(c, dn), "\"x ");
}

TEST_F(AddressTest, ChannelsOfHostsAndAddresses) {
    char b[64];
    int32_t n = 63;
    ASSERT_EQ(QOVAchannelToHost("tcp_relay", 9, b, &n), ORVE__OK);
    // The answer is the host line under tcp_relay in API_MAIN_CNF.
    EXPECT_EQ(std::string(b, n), "relay.example");
    n = 63;
    EXPECT_EQ(QOVAchannelToHost("tcp_nowhere", 11, b, &n), ORVE__NO);
    // 33 characters are one more than a channel name holds.
    EXPECT_EQ(QOVAchannelToHost(std::string(33, 'c').data(), 33, b, &n), ORVE__STRTRUERR);
    QOVA_channel chan{reinterpret_cast<void *>(1)};
    n = 63;
    ASSERT_EQ(QOVAhostToChannel("local.example", 13, &chan, b, &n), ORVE__OK);
    EXPECT_EQ(std::string(b, n), "l");
    EXPECT_NE(chan.really_is_void, nullptr);
    n = 63;
    ASSERT_EQ(QOVAaddressToChannel("bob@relay.example", 17, 1, 0, b, &n), ORVE__OK);
    EXPECT_EQ(std::string(b, n), "tcp_relay");
    n = 63;
    EXPECT_EQ(QOVAaddressToChannel("a@x, b@y", 8, 1, 0, b, &n), ORVE__NO);
}

TEST_F(AddressTest, DescriptorForms) {
    char line[] = "a@x, G: b@y, c@z;";
    // The array size includes the terminating NUL, which is not part of the line.
    api_descriptor in{line, static_cast<int32_t>(sizeof line - 1)};
    int32_t count = 0;
    ASSERT_EQ(QOVA_address_parse_list(&list_, &count, &in), ORVE__OK);
    EXPECT_EQ(count, 3);
    // The descriptor covers three of the four bytes, an exact fit for "a@x" and "c@z", since this
    // form adds no NUL.
    char out[4];
    api_descriptor d{out, 3};
    uint16_t n = 0;
    EXPECT_EQ(QOVA_address_get(list_, 1, &d, &n), ORVE__OK);
    EXPECT_EQ(std::string(out, n), "a@x");
    EXPECT_EQ(QOVA_address_get_property(list_, 3, 6, &d, &n), ORVE__OK);
    EXPECT_EQ(std::string(out, n), "c@z");
    api_descriptor bad{nullptr, 3};
    EXPECT_EQ(QOVA_address_parse_list(&list_, &count, &bad), ORVE__INVSTRDES);
    // Even a refused descriptor leaves the handle null, not pointing at the earlier list.
    EXPECT_EQ(list_.really_is_void, nullptr);
}

// Before the configuration is loaded the calls that need it answer ORVE__NO.
TEST_F(AddressTest, BeforeInitialisation) {
    // Undoes the QOVAinitialize of SetUp. The base TearDown calls QOVAdone a second time, so the
    // call has to bear being repeated.
    QOVAdone();
    char b[64];
    int32_t n = 63;
    EXPECT_EQ(QOVAchannelToHost("tcp_relay", 9, b, &n), ORVE__NO);
    n = 63;
    QOVA_channel chan{};
    EXPECT_EQ(QOVAhostToChannel("local.example", 13, &chan, b, &n), ORVE__NO);
    EXPECT_EQ(QOVAaddressToChannel("a@local.example", 15, 1, 0, b, &n), ORVE__NO);
    EXPECT_EQ(parse("a@x.example"), 1) << "a list parses without the configuration";
}

} // namespace
