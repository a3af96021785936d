/* The channel display: which lines a walk writes, their texts, the format bits and the
 * iterator's state. */
#include "config/channel_display.h"

#include "channel_fixture.h"

#include <vector>

namespace {

using line_list = std::vector<std::pair<int, std::string>>;

// Drives mm_display_channel, which writes one line of a channel's description for each call and
// keeps its place in a state number owned by the caller. walk collects a whole run as pairs of
// line number and text, and line picks one of them. The tests check which lines appear for a base
// channel, how single fields change the texts, and how the state behaves at its ends. The last
// test loads a real channel line and displays the result, so it joins the keyword reader to the
// display.
class ChannelDisplayTest : public orve_test::ChannelConfigTest {
  protected:
    // The fixture's own SetUp has to run first, since the channel base is made from the record it
    // prepares. The base has no name or host, so both are filled in here; one byte of name is
    // enough because the rest of the field stays as the base left it.
    void SetUp() override {
        ChannelConfigTest::SetUp();
        mm_make_channel_base(&base_, &rec());
        orve::cs_sets(&base_.official_hostname, "local.example");
        std::memcpy(base_.chancode, "l", 1);
    }
    // Every line of a walk with its line number.
    static line_list walk(const mm_channel &c, int32_t format = 0) {
        // The state goes in as 0 to start and comes back as the number of the written line plus 1,
        // hence the state - 1 below. It jumps over lines that have nothing to show, so the numbers
        // can have gaps, and a return to 0 means that no line was written.
        line_list out;
        int32_t state = 0;
        vstring b{};
        // The bound ends the test if the state should never return to 0. It is above the highest
        // line number seen here, 49.
        for (int calls = 0; calls < 60; calls++) {
            mm_display_channel(&state, &c, format, &b);
            if (state == 0) break;
            out.emplace_back(state - 1, orve_test::str(b));
        }
        return out;
    }
    static std::string line(const mm_channel &c, int n) {
        for (const auto &[k, t] : walk(c))
            if (k == n) return t;
        return "<none>";
    }
    mm_channel base_;
};

TEST_F(ChannelDisplayTest, BaseChannelWalk) {
    const line_list lines = walk(base_);
    std::vector<int> numbers;
    for (const auto &l : lines) numbers.push_back(l.first);
    EXPECT_EQ(numbers, (std::vector<int>{0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 21, 25,
                                         26, 27, 33, 35, 36, 37, 38, 39, 44}));
    // Blanks at the end of a text count. Most flag words bring their own blank after them, while
    // closing words such as DEFAULT and NOTURN do not.
    const line_list want = {
        {0, "channel                = l"},
        {1, "channel description    = "},
        {5, "channel flags #0       = BIDIRECTIONAL MULTIPLE IMMNORMAL NOSERVICEALL"},
        {6, "channel flags #1       = NOSMTP DEFAULT"},
        {7, "channel flags #2       = POSTHEADBODY HEADERINC NOEXPROUTE "},
        {8, "channel flags #3       = NOLOGGING NOGREY NORESTRICTED RETAINSECURITYMULTIPARTS "},
        {9, "channel flags #4       = EIGHTNEGOTIATE NOHEADERTRIM NOHEADERREAD RULES "},
        {10, "channel flags #5       = "},
        {11, "channel flags #6       = LOCALUSER NOBANGOVERPERCENT REPORTNOTARY "},
        {12, "channel flags #7       = ALLOWSWITCHCHANNEL NOREMOTEHOST DATEFOUR DAYOFWEEK "},
        {13, "channel flags #8       = NODEFRAGMENT EXQUOTA REVERSE NOCONVERT_OCTET_STREAM "},
        {14, "channel flags #9       = NOVOSTREL INTERPRETENCODING USEINTERMEDIATE RECEIVEDFROM NOTURN"},
        {21, "linelength             = 1023"},
        {25, "channel env addr type  = SOURCEROUTE "},
        {27, "channel official host  = local.example"},
        {33, "channel after params    = "},
        {35, "channel user name      = "},
        {36, "urgentnotices          = "},
        {39, "channel rightslist ids = "},
        {44, "local behavior flags   = %x0"},
    };
    for (const auto &[n, text] : want) EXPECT_EQ(line(base_, n), text) << "line " << n;
}

TEST_F(ChannelDisplayTest, FormatAndState) {
    EXPECT_EQ(walk(base_, 3).front(), (std::pair<int, std::string>{1, "channel description    = "}));
    EXPECT_EQ(walk(base_, 5).front().second, "forward channel        = l");
    EXPECT_EQ(walk(base_, 2).front().second, "backward channel       = l");
    // A call after the end starts over; a nil channel ends at once.
    int32_t state = 0;
    vstring b{};
    // The i == 0 test lets the first call through, because the state is 0 both before the walk and
    // after its end.
    for (int i = 0; i < 60 && (i == 0 || state != 0); i++) mm_display_channel(&state, &base_, 0, &b);
    EXPECT_EQ(state, 0);
    mm_display_channel(&state, &base_, 0, &b);
    EXPECT_EQ(state, 1);
    EXPECT_EQ(orve_test::str(b), "channel                = l");
    // A state in the middle of a walk, so the 0 that comes back is the effect of the nil channel
    // and not a value left from before.
    state = 7;
    mm_display_channel(&state, nullptr, 0, &b);
    EXPECT_EQ(state, 0);
    // 50 lies past the last line, 49. The walk ends without touching the buffer, so a caller must
    // look at the state before using the text.
    state = 50;
    b = orve_test::vs("kept");
    mm_display_channel(&state, &base_, 0, &b);
    EXPECT_EQ(state, 0);
    EXPECT_EQ(orve_test::str(b), "kept");
}

// Starts from the base and sets fields to values that add, change or remove a word or a whole
// line, then reads each affected line.
TEST_F(ChannelDisplayTest, FieldTexts) {
    mm_channel c = base_;
    int32_t urgent[5] = {3, 6, 0, 9, 12};
    std::memcpy(c.notices[MM_URGENT], urgent, sizeof urgent);
    c.expandlimit = 10;
    c.recipientlimit = 100;
    c.period = 0;
    c.localbehavior = 0xa7;
    c.linelength = 0;
    c.ehlo = -1;
    c.smtp = smtp_crorlf;
    c.mx = mxrandom;
    c.logicaldisk = 4;
    c.validatelocal = 1;
    c.etrn = mm_silent_etrn;
    // Slot 1 stays blank between the two ids. Unlike the 0 among the notices, the gap is passed
    // over and does not end the list.
    std::memcpy(c.ids[0][0], "idone", 5);
    std::memcpy(c.ids[0][2], "idtwo", 5);
    std::memcpy(c.tlschannel, "tcp_tls", 7);
    EXPECT_EQ(line(c, 36), "urgentnotices          = 3 6 ");
    EXPECT_EQ(line(c, 11), "channel flags #6       = LOCALUSER NOBANGOVERPERCENT REPORTNOTARY EXPANDLIMIT 10 RECIPIENTLIMIT 100 ");
    EXPECT_EQ(line(c, 10), "channel flags #5       = PERIOD 0");
    EXPECT_EQ(line(c, 44), "local behavior flags   = %xa7");
    EXPECT_EQ(line(c, 21), "<none>");
    EXPECT_EQ(line(c, 6), "channel flags #1       = SMTP RANDOMMX IDENTNONE NOEHLO DEFAULT");
    EXPECT_EQ(line(c, 14), "channel flags #9       = NOVOSTREL INTERPRETENCODING USEINTERMEDIATE RECEIVEDFROM LOGICALDISK 4 VALIDATELOCALSYSTEM SILENTETRN NOTURN");
    EXPECT_EQ(line(c, 39), "channel rightslist ids = idone idtwo ");
    EXPECT_EQ(walk(c).back(), (std::pair<int, std::string>{49, "tlsswitchchannel       = tcp_tls"}));
    // bangoverpercent by its stored values.
    const std::pair<int32_t, const char *> bang[] = {{0, "NOBANGORPERCENT "}, {3, "PERCENTONLY "},
                                                     {4, "BANGONLY "}, {7, "NOBANGOVERPERCENT "},
                                                     {28, "BANGOVERPERCENT "}, {1, ""}};
    for (const auto &[v, w] : bang) {
        c = base_;
        c.bangoverpercent = v;
        EXPECT_EQ(line(c, 11), std::string("channel flags #6       = LOCALUSER ") + w + "REPORTNOTARY ") << v;
    }
}

// Takes keywords through the reader and checks what the display makes of them, mainly where a
// general keyword and a special one such as after and urgentafter set the same fields.
TEST_F(ChannelDisplayTest, ConfiguredChannel) {
    const mm_charset_finder saved = mm_set_charset_finder(
        [](const vstring *n) { return orve_test::str(*n) == "utf-8" ? 4 : -1; });
    ASSERT_EQ(load("\nl\nlocal.example\n\ntcp_x defaulthost a.example b.example charset8 utf-8 charsetesc jis "
                   "returnaddress r@x personalomit lastresort last.example addrsperjob 3 filesperjob 4 "
                   "normalqueue qn thirdclassqueue q3 urgentqueue qu after pt5m urgentafter pt1m daemon d.x "
                   "user mailer interfaceaddress 10.1.1.1 expandchannel l notificationchannel tcp_n "
                   "dispositionchannel tcp_d saslswitchchannel tcp_s sendetrn host "
                   "backoff \"PT2H\" normalbackoff \"pt30m\" p1d sendpost\nx.example xalias\n"), "");
    mm_set_charset_finder(saved);
    const line_list lines = walk(*channel("tcp_x"));
    line_list some;
    for (const auto &l : lines)
        if (l.first >= 15 && l.first <= 20) some.push_back(l);
    EXPECT_EQ(some, (line_list{{15, "etrn to send           = host"},
                               {16, "defaulthost            = a.example b.example"},
                               {17, "returnaddress          = r@x"},
                               {19, "text/plain charset def = (8) utf-8 4 (esc) jis -1 "},
                               {20, "last resort host       = last.example"}}));
    const mm_channel &c = *channel("tcp_x");
    EXPECT_EQ(line(c, 7), "channel flags #2       = SENDPOST WARNPOST POSTHEADBODY HEADERINC NOEXPROUTE ");
    EXPECT_EQ(line(c, 22), "addrsperjob            = 3");
    EXPECT_EQ(line(c, 24), "<none>"); // the tcp kind sets smtp without the keyword's caps
    EXPECT_EQ(line(c, 28), "channel local alias    = xalias");
    EXPECT_EQ(line(c, 29), "channel queue 0 name   = q3");
    EXPECT_EQ(line(c, 30), "<none>");
    EXPECT_EQ(line(c, 32), "channel queue 3 name   = qn");
    // "after pt5m" fills all five entries, then urgentafter replaces the last one. The lower case
    // input comes back in capitals because the periods are decoded when read and encoded again for
    // display.
    EXPECT_EQ(line(c, 33), "channel after params    = [0] PT5M [1] PT5M [2] PT5M [3] PT5M [4] PT1M ");
    EXPECT_EQ(line(c, 34), "channel daemon name    = d.x");
    EXPECT_EQ(line(c, 35), "channel user name      = mailer");
    EXPECT_EQ(line(c, 40), "interface address      = 10.1.1.1");
    // The plain backoff keyword supplies the nonurgent and urgent lists, while normalbackoff has
    // its own two periods and keeps nothing of PT2H.
    EXPECT_EQ(line(c, 41), "nonurgentbackoff       = PT2H");
    EXPECT_EQ(line(c, 42), "normalbackoff          = PT30M P1D");
    EXPECT_EQ(line(c, 43), "urgentbackoff          = PT2H");
    EXPECT_EQ(line(c, 45), "expandchannel          = l");
    EXPECT_EQ(line(c, 46), "notificationchannel    = tcp_n");
    EXPECT_EQ(line(c, 47), "dispositionchannel     = tcp_d");
    EXPECT_EQ(line(c, 48), "saslswitchchannel      = tcp_s");
    // Without a period writer no backoff line is written.
    mm_set_period_encoder(nullptr);
    EXPECT_EQ(line(c, 42), "<none>");
}

} // namespace
