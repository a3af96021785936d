// The dequeue context's accessors: copies of the envelope and recipient values, the signed
// encoding, sizes and quotas, the file-name classes, and the changes of pending log entries.
#include "reader_fixture.h"

#include "queue/qu_reader.h"

using namespace queue_test;

namespace {

class AccessorTest : public ReaderTest {
  protected:
    void open_with(const std::string &envelope, const std::string &groups) {
        ASSERT_EQ(open(put("ZZ00000000AC1.00", envelope + "m;from@x\r\n" + groups + "\x01\x02M\r\nSubject: s\r\n\r\n\x01\x02M\r\n")),
                  RP_OK);
        recipients();
    }
};

TEST_F(AccessorTest, CopiesOfEnvelopeAndRecipientValues) {
    open_with("c;tcp_intranet\r\nd;l\r\ns;mx.example\r\nu;joe\r\n",
              "t;reply@x\r\ne;err@x\r\nw;warn@x\r\nc;comment\r\nb;bcc@x\r\nu;ruser\r\np;urgent\r\ns;private\r\n"
              "i;high\r\nq;bulk\r\nk;later\r\nx;exp\r\ny;list\r\nz;hfrom@x\r\no;hto@x\r\n<;pre\r\n>;suf\r\n#;7\r\n"
              "r;2\r\nd;8\r\n*;5\r\nm;env@x\r\nrcpt@x\r\n");
    char source[QU_CHANNEL_LEN], dest[QU_CHANNEL_LEN];
    vstring system{}, user{};
    EXPECT_EQ(quc_sender_char(qc_, source, &system, &user), RP_OK);
    EXPECT_EQ(std::string(source, QU_CHANNEL_LEN), chan32("tcp_intranet"));
    EXPECT_EQ(str(system), "mx.example");
    EXPECT_EQ(str(user), "joe");
    EXPECT_EQ(quc_destination_char(qc_, dest), RP_OK);
    EXPECT_EQ(std::string(dest, QU_CHANNEL_LEN), chan32("l"));

    vstring v[16] = {};
    bigvstring prefix{}, suffix{};
    int32_t seq = 0, rr = 0, dr = 0, df = 0;
    EXPECT_EQ(quc_radr_char(qc_, &v[0], &v[1], &v[2], &v[3], &v[4], &v[5], &v[6], &v[7], &v[8], &v[9], &v[10],
                            &v[11], &v[12], &v[13], &v[14], &v[15], &prefix, &suffix, &seq, &rr, &dr, &df),
              RP_OK);
    const std::vector<std::string> want = {"env@x", "reply@x", "err@x", "warn@x", "comment", "bcc@x",
                                           "ruser", "urgent", "private", "high", "bulk", "later",
                                           "exp", "list", "hfrom@x", "hto@x"};
    for (size_t i = 0; i < want.size(); i++) EXPECT_EQ(str(v[i]), want[i]) << i;
    EXPECT_EQ(std::string(prefix.body, prefix.length), "pre");
    EXPECT_EQ(std::string(suffix.body, suffix.length), "suf");
    EXPECT_EQ(seq, 7);
    EXPECT_EQ(rr, 2);
    EXPECT_EQ(dr, 8);
    EXPECT_EQ(df, 5);
}

TEST_F(AccessorTest, EncodingSizesAndQuotas) {
    open_with("", "rcpt@x\r\n");
    const std::vector<std::pair<int32_t, int32_t>> encodings = {{255, -1}, {-1, -1}, {2, 2}, {0x17, 23}, {0x180, -128}};
    for (auto [word, want] : encodings) {
        qc_->qu_encoding = word;
        EXPECT_EQ(quc_get_encoding(qc_), want) << word;
    }
    EXPECT_EQ(quc_get_submit_type(qc_), 0);
    int32_t blocks = -9, lines = -9;
    qc_->qu_log_size.lines = 40;
    quc_get_sizes(qc_, &blocks, &lines);
    EXPECT_EQ(blocks, qc_->qu_block_estimate);
    EXPECT_EQ(lines, 0) << "whatever was read";
    // As a first attempt's "(" and ")" lines leave them for their recipient.
    orve::cs_sets(&qc_->qu_disk_quota, "250");
    orve::cs_sets(&qc_->qu_message_quota, "  -12kb");
    int32_t disk = 0, message = 0;
    quc_get_quotas(qc_, &disk, &message);
    EXPECT_EQ(disk, 250);
    EXPECT_EQ(message, -12) << "blanks and a sign, then digits up to the first other character";
    qc_->qu_disk_quota.length = -1;
    qc_->qu_message_quota = {2, {'k', 'b'}, {}};
    quc_get_quotas(qc_, &disk, &message);
    EXPECT_EQ(disk, -3);
    EXPECT_EQ(message, 0);
}

TEST(MessageType, FirstPatternThatOccursWins) {
    qu_init();
    const std::vector<std::pair<std::string, qu_message_types>> rows = {
        {"/q/l/ZZ01.00", qu_rfc822_message},
        {"/q/g3_to_fax/ZZ01.00", qu_fax_message},
        {"/q/X400_LOCAL/ZZ01.00", qu_x40088_message},
        {"/q/x40084_a/ZZ01.00", qu_x40084_message},
        {"/q/g3_to_fax_x400_/ZZ01.00", qu_fax_message},
        {"", qu_rfc822_message},
    };
    for (const auto &[name, want] : rows) {
        vstring v = vs(name);
        EXPECT_EQ(qu_message_type(&v), want) << name;
    }
}

TEST_F(AccessorTest, ChangesOfPendingEntries) {
    EXPECT_EQ(quc_change_adr_action(nullptr, nullptr, 'Q', nullptr), QU_FAILURE);
    quc_change_last_action(nullptr, 'Q', nullptr);
    open_with("", "a@x\r\nb@x\r\na@x\r\n");
    ASSERT_EQ(entries().size(), 3u);
    vstring adr = vs("A@X"), diag = vs("why"), empty{};
    EXPECT_EQ(quc_change_adr_action(qc_, &adr, 'Q', &diag), QU_ENTRY_CHANGED);
    EXPECT_EQ(entries()[0]->action, 'Q') << "case-blind, the oldest of two";
    EXPECT_EQ(seg(entries()[0]->diag), "why");
    EXPECT_EQ(entries()[2]->action, 'D');
    EXPECT_EQ(quc_change_adr_action(qc_, &adr, ' ', &empty), QU_ENTRY_CHANGED);
    EXPECT_EQ(entries()[0]->action, 'Q') << "a blank letter changes nothing";
    EXPECT_EQ(seg(entries()[0]->diag), "why") << "nor does an empty diagnostic";
    vstring other = vs("c@x");
    EXPECT_EQ(quc_change_adr_action(qc_, &other, 'Q', nullptr), QU_NONE_SELECTED);

    quc_change_last_action(qc_, 'R', &diag);
    EXPECT_EQ(entries()[2]->action, 'R');
    EXPECT_EQ(seg(entries()[2]->diag), "why");
    quc_change_last_action(qc_, 'D', nullptr);
    EXPECT_EQ(entries()[2]->action, 'D');
    EXPECT_EQ(seg(entries()[2]->diag), "why") << "no diagnostic keeps the old one";

    // The default-context form passes only the low byte of its letter.
    qu_context *saved = qu_context_default;
    qu_context_default = qc_;
    vstring b = vs("b@x");
    EXPECT_EQ(qu_change_adr_action(&b, 0x100 + 'K', nullptr), QU_ENTRY_CHANGED);
    EXPECT_EQ(entries()[1]->action, 'K');
    qu_context_default = saved;
}

TEST(DebugSwitch, IsProcessWide) {
    quc_set_debug(nullptr, true);
    EXPECT_TRUE(qu_debug);
    qu_set_debug(false);
    EXPECT_FALSE(qu_debug);
}

} // namespace
