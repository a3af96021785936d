// Recipient records: the tag lines and their persistence, the override mark, the pending log
// entries, the boundary strings, a file that ends inside the list, the list reader with its
// mask, and a completed submission read through the flow-through road.
#include "reader_fixture.h"

#include "core/lists.h"
#include "submit/addrtree.h"
#include "submit/context.h"
#include "submit/msgtext.h"
#include "submit/queuefile.h"

using namespace queue_test;

namespace {

class RecipientTest : public ReaderTest {
  protected:
    // Opens a first-attempt message with these recipient lines and the boundary "\1\2M".
    void open_with(const std::string &recipient_lines, const std::string &name = "ZZ00000000RC1.00",
                   const std::string &boundary = "\x01\x02M") {
        // The text behind the boundary is the same for each test; what varies is the recipient
        // lines, the name and the boundary.
        ASSERT_EQ(open(put(name, "m;from@x\r\n" + recipient_lines + boundary + "\r\nSubject: s\r\n\r\nb\r\n")),
                  RP_OK);
    }
    // Reads one recipient with fresh strings, so nothing from an earlier call can pass for a
    // result. At the end of the list the address is overwritten too.
    rp_replyval next(std::string *addr, std::string *orig = nullptr) {
        vstring o{}, a{};
        rp_replyval r = quc_radr(qc_, &o, &a);
        *addr = str(a);
        if (orig != nullptr) *orig = str(o);
        return r;
    }
};

TEST_F(RecipientTest, TagLinesSetTheirFieldsAndMark) {
    struct row {
        std::string lines;
        rp_replyval result;
        std::function<void(const qu_context &)> check;
    };
    // The reply is 97 when a tag line marks the recipient and 96 when it does not. Quotas, the
    // intermediate address, an empty r and unknown tags leave it at 96. An upper case tag letter
    // works like the lower case one.
    const std::vector<row> rows = {
        {"0;in\r\n1;-\r\n", 97, [](auto &c) {
             EXPECT_EQ(str(c.qu_optin[0]), "in");
             EXPECT_EQ(c.qu_optin[1].length, -1);
             // A value of "-" and a tag that never appeared look alike afterwards: both leave a
             // length of -1.
             EXPECT_EQ(c.qu_optin[2].length, -1);
         }},
        {"&;here\r\n^;flag\r\n%;sec\r\n", 97, [](auto &c) {
             EXPECT_EQ(str(c.qu_presence), "here");
             EXPECT_EQ(str(c.qu_addflag), "flag");
             EXPECT_EQ(str(c.qu_autosecretary), "sec");
         }},
        {"#;12\r\n", 97, [](auto &c) { EXPECT_EQ(c.qu_sequence_number, 12); }},
        {"#;\r\n", 97, [](auto &c) { EXPECT_EQ(c.qu_sequence_number, 0); }},
        {"*;64\r\n", 97, [](auto &c) { EXPECT_EQ(c.qu_delivery_flags, 64); }},
        {"<;before\r\n>;" + std::string(1100, 's') + "\r\n", 97, [](auto &c) {
             EXPECT_EQ(std::string(c.qu_prefix_text.body, c.qu_prefix_text.length), "before");
             // An overlong value is cut and not refused: 1100 characters go in and 1022 stay.
             EXPECT_EQ(c.qu_suffix_text.length, 1022);
         }},
        {"(;" + std::string(50, 'q') + "\r\n);5M\r\n", 96, [](auto &c) {
             // The quota field is shorter, so 50 characters are cut to 40.
             EXPECT_EQ(std::string(c.qu_disk_quota.body, c.qu_disk_quota.length), std::string(40, 'q'));
             EXPECT_EQ(std::string(c.qu_message_quota.body, c.qu_message_quota.length), "5M");
         }},
        {"d;\r\n", 97, [](auto &c) { EXPECT_EQ(c.qu_delivery_receipts, 276); }},
        {"d;abc\r\n", 97, [](auto &c) { EXPECT_EQ(c.qu_delivery_receipts, 276); }},
        {"d;8\r\n", 97, [](auto &c) { EXPECT_EQ(c.qu_delivery_receipts, 8); }},
        {"r;\r\n", 96, [](auto &c) { EXPECT_EQ(c.qu_read_receipts, 0); }},
        {"r;x\r\n", 97, [](auto &c) { EXPECT_EQ(c.qu_read_receipts, 0); }},
        {"r;3\r\n", 97, [](auto &c) { EXPECT_EQ(c.qu_read_receipts, 3); }},
        {"h;inter@x\r\n", 96, [](auto &c) { EXPECT_EQ(str(c.qu_intermediate_address), "inter@x"); }},
        {"b;bcc\r\nc;com\r\ne;err@x\r\ni;high\r\nk;later\r\nm;env@x\r\no;to@x\r\np;urgent\r\nq;bulk\r\n"
         "s;private\r\nt;reply@x\r\nu;usr\r\nv;tag\r\nw;warn@x\r\nx;exp\r\ny;list\r\nz;from@z\r\n",
         97, [](auto &c) {
             EXPECT_EQ(str(c.qu_bcc), "bcc");
             EXPECT_EQ(str(c.qu_comments), "com");
             EXPECT_EQ(str(c.qu_errors_to), "err@x");
             EXPECT_EQ(str(c.qu_importance), "high");
             EXPECT_EQ(str(c.qu_deferred), "later");
             // The m line among the recipients replaces the envelope sender from@x that the first
             // line of the file had set.
             EXPECT_EQ(str(c.qu_envelope_from), "env@x");
             EXPECT_EQ(str(c.qu_header_to), "to@x");
             EXPECT_EQ(str(c.qu_priority), "urgent");
             EXPECT_EQ(str(c.qu_precedence), "bulk");
             EXPECT_EQ(str(c.qu_rsensitivity), "private");
             EXPECT_EQ(str(c.qu_reply_to), "reply@x");
             EXPECT_EQ(str(c.qu_rusername), "usr");
             EXPECT_EQ(str(c.qu_conversion_tag), "tag");
             EXPECT_EQ(str(c.qu_warnings_to), "warn@x");
             EXPECT_EQ(str(c.qu_expiry), "exp");
             EXPECT_EQ(str(c.qu_list_tag), "list");
             EXPECT_EQ(str(c.qu_header_from), "from@z");
         }},
        {"a;x\r\ng;x\r\nl;x\r\nn;x\r\n4;x\r\n9;x\r\n[;x\r\n];x\r\n", 96, [](auto &c) {
             EXPECT_EQ(str(c.qu_envelope_from), "from@x") << "unknown tags change nothing";
         }},
        {"P;Upper\r\n", 97, [](auto &c) { EXPECT_EQ(str(c.qu_priority), "Upper"); }},
    };
    int n = 0;
    for (const row &r : rows) {
        SCOPED_TRACE(r.lines.substr(0, 40));
        // The number gives each row a file name of its own, and the ZZ in front makes it a first
        // attempt, which the quota row needs.
        open_with(r.lines + "rcpt@x\r\n", "ZZ" + std::to_string(1000000000 + n++) + "R.00");
        std::string addr;
        EXPECT_EQ(next(&addr), r.result);
        EXPECT_EQ(addr, "rcpt@x");
        r.check(*qc_);
        quc_deend(&qc_);
    }
}

TEST_F(RecipientTest, QuotasCountOnlyOnTheFirstAttempt) {
    // The same quota line under a name that begins with ZY is no first attempt, so the quota stays
    // unset.
    open_with("(;10M\r\nrcpt@x\r\n", "ZY00000000RQ1.00");
    std::string addr;
    EXPECT_EQ(next(&addr), 96);
    EXPECT_EQ(qc_->qu_disk_quota.length, -1);
}

TEST_F(RecipientTest, OverridesPersistButMarkOnlyTheirOwnRecipient) {
    open_with("p;urgent\r\nfirst@x\r\nsecond@x\r\nh;hop@x\r\nthird@x\r\n");
    std::string addr;
    // The priority stands directly before first@x, so this recipient alone gets the mark. The
    // second still sees the value but returns 96.
    EXPECT_EQ(next(&addr), 97);
    EXPECT_EQ(next(&addr), 96);
    EXPECT_EQ(addr, "second@x");
    EXPECT_EQ(str(qc_->qu_priority), "urgent");
    EXPECT_EQ(next(&addr), 96);
    EXPECT_EQ(str(qc_->qu_intermediate_address), "hop@x");
    EXPECT_EQ(str(qc_->qu_priority), "urgent");
    const auto e = entries();
    ASSERT_EQ(e.size(), 3u);
    EXPECT_EQ(seg(e[2]->interdest), "hop@x") << "the intermediate address goes to its entry";
    EXPECT_EQ(seg(e[1]->interdest), "");
    // The head of the list keeps a pointer to its last entry, which must follow as recipients are
    // added.
    EXPECT_EQ(qc_->qu_log_entries->last, e[2]);
}

TEST_F(RecipientTest, OriginalAddressAndItsType) {
    // The blank and the tab behind the type are dropped before it is joined to the address with a
    // semicolon. The last line has a semicolon as its second character, like a tag line, and yet
    // is an address.
    open_with("j;rfc822 \t\r\nf;orig@x\r\nfirst@x\r\nf;alone@x\r\nsecond@x\r\n\";x\"@c\r\n");
    std::string addr, orig;
    EXPECT_EQ(next(&addr, &orig), 96);
    EXPECT_EQ(orig, "rfc822;orig@x");
    EXPECT_EQ(next(&addr, &orig), 96);
    EXPECT_EQ(orig, "alone@x") << "the type belongs to one recipient";
    EXPECT_EQ(next(&addr, &orig), 96);
    EXPECT_EQ(addr, "\";x\"@c") << "a line that begins with a double quote is an address";
    EXPECT_EQ(orig, "");
}

TEST_F(RecipientTest, LogEntriesAndFirstDeferralCount) {
    // The receipt value decides the action of the entry: 8 gives 'd' and 128 gives 'D'. An empty
    // value sets the default of 276 and does not keep the 128 of the line before.
    open_with("d;8\r\nok@x\r\nd;128\r\nlate@x\r\nd;\r\nplain@x\r\n");
    std::string addr;
    for (int i = 0; i < 3; ++i) ASSERT_LT(next(&addr), 128);
    const auto e = entries();
    ASSERT_EQ(e.size(), 3u);
    EXPECT_EQ(e[0]->action, 'd');
    EXPECT_EQ(e[1]->action, 'D');
    EXPECT_EQ(e[0]->delivery_receipts, 8);
    EXPECT_EQ(e[2]->delivery_receipts, 276);
    EXPECT_EQ(std::string(e[0]->source_channel, 32), chan32("tcp_local"));
    EXPECT_EQ(std::string(e[0]->dest_channel, 32), chan32(""));
    EXPECT_EQ(seg(e[0]->source), "from@x");
    EXPECT_EQ(seg(e[1]->dest), "late@x");
    EXPECT_TRUE(e[0]->save);
    EXPECT_EQ(qc_->qu_process_first, 2) << "one recipient asked for first-time deferral notices";
}

TEST_F(RecipientTest, BoundaryEndsTheListAndSetsBothStrings) {
    // The literal is split because B is a hexadecimal digit: unsplit, the escape would read as
    // 0x2B and swallow the letter.
    open_with("one@x\r\n", "ZZ00000000BD1.00", "\x01\x02" "Boundary_(ID_x)");
    std::string addr;
    EXPECT_EQ(next(&addr), 96);
    EXPECT_EQ(next(&addr), 139);
    EXPECT_EQ(str(qc_->qu_local_reply.rp_line), "Address list exhausted");
    EXPECT_EQ(str(qc_->qu_message_boundary_string), "\x01\x02" "Boundary_(ID_x)");
    // The reason boundary is derived from the message boundary by changing its second byte from
    // 0x02 to 0x01.
    EXPECT_EQ(str(qc_->qu_reason_boundary_string), "\x01\x01" "Boundary_(ID_x)");
    const int32_t pos = qc_->qu_position;
    EXPECT_EQ(next(&addr), 139) << "no further read";
    EXPECT_EQ(qc_->qu_position, pos);
    // The text starts where the boundary line ends, and further calls for a recipient must not
    // move either position.
    EXPECT_EQ(qc_->qu_text_position, pos);
    quc_deend(&qc_);

    // A bare 0x01 0x02 names no boundary of its own, so both strings become the fixed line of five
    // 0x01 bytes.
    open_with("one@x\r\n", "ZZ00000000BD2.00", "\x01\x02");
    EXPECT_EQ(next(&addr), 96);
    EXPECT_EQ(next(&addr), 139);
    EXPECT_EQ(str(qc_->qu_message_boundary_string), std::string(5, '\x01'));
    EXPECT_EQ(str(qc_->qu_reason_boundary_string), std::string(5, '\x01'));
}

TEST_F(RecipientTest, FileEndingInsideTheListIsDeleted) {
    const std::string p = put("ZZ00000000EF1.00", "m;from@x\r\none@x\r\ntwo@x\r\n");
    ASSERT_EQ(open(p), RP_OK);
    std::vector<rp_replyval> results;
    // Both addresses are still delivered; that the boundary is missing shows first on the third
    // call, which deletes the file and sends one notice.
    EXPECT_EQ(recipients(&results), (std::vector<std::string>{"one@x", "two@x"}));
    EXPECT_EQ(results.back(), 201);
    EXPECT_EQ(str(qc_->qu_local_reply.rp_line), "Message file is empty");
    EXPECT_FALSE(exists(p));
    ASSERT_EQ(notices().size(), 1u);
    EXPECT_NE(notices()[0].find("EMPTYFILE, Deleting empty message file " + p), std::string::npos);
    std::string addr;
    EXPECT_EQ(next(&addr), 139) << "the end flag is set";
}

class ListTest : public RecipientTest {
  protected:
    // The lists are freed before the base class ends the context, since their prev fields point at
    // its log entries.
    void TearDown() override {
        dispose_vstringl_list(&o_);
        dispose_vstringl_list(&i_);
        dispose_vstringl_list(&a_);
        RecipientTest::TearDown();
    }
    static std::vector<std::string> vals(vstringl *l) {
        std::vector<std::string> out;
        for (; l != nullptr; l = l->link) out.push_back(str(l->val));
        return out;
    }
    // Start as null so that TearDown can be run on lists a test never filled.
    vstringl *o_ = nullptr, *i_ = nullptr, *a_ = nullptr;
};

TEST_F(ListTest, MaskKeepsMatchingRecipients) {
    // Receipt values persist, so the third recipient needs its own line to get back to 4. With the
    // mask 8, 4 & 8 is 0 and the recipient is passed over, while 12 & 8 is 8 and two@x is kept.
    open_with("d;4\r\none@x\r\nd;12\r\nf;orig@x\r\nh;hop@x\r\ntwo@x\r\nd;4\r\nthree@x\r\n");
    const vstring diag = vs("why");
    EXPECT_EQ(quc_rlist(qc_, &o_, &i_, &a_, 'X', 8, &diag), RP_OK);
    EXPECT_EQ(vals(a_), std::vector<std::string>{"two@x"});
    EXPECT_EQ(vals(o_), std::vector<std::string>{"orig@x"});
    EXPECT_EQ(vals(i_), std::vector<std::string>{"hop@x"});
    // The index field is a pointer that carries a plain number: the receipt value in the list of
    // original addresses, the reply of the read in the list of addresses.
    EXPECT_EQ(reinterpret_cast<intptr_t>(o_->index), 12);
    EXPECT_EQ(reinterpret_cast<intptr_t>(a_->index), 97);
    const auto e = entries();
    ASSERT_EQ(e.size(), 3u);
    // Recipients that the mask passes over keep their log entry with action 'K', and the chosen
    // one gets the action of the caller. The diagnostic text goes to both kinds.
    EXPECT_EQ(e[0]->action, 'K');
    EXPECT_EQ(e[1]->action, 'X');
    EXPECT_EQ(e[2]->action, 'K');
    EXPECT_EQ(reinterpret_cast<log_entry_type *>(a_->prev), e[1]);
    for (auto *x : e) EXPECT_EQ(seg(x->diag), "why");
}

TEST_F(ListTest, AllRecipientsWithoutAMaskAndNoneSelected) {
    open_with("one@x\r\ntwo@x\r\n");
    // A mask of 0 selects each recipient, whatever its receipt value.
    EXPECT_EQ(quc_rlist(qc_, &o_, &i_, &a_, ' ', 0, nullptr), RP_OK);
    EXPECT_EQ(vals(a_), (std::vector<std::string>{"one@x", "two@x"}));
    EXPECT_EQ(vals(i_), (std::vector<std::string>{"one@x", "two@x"})) << "no intermediate: the address";
    EXPECT_EQ(entries()[0]->action, 'D') << "a blank action changes nothing";
    EXPECT_EQ(reinterpret_cast<log_entry_type *>(a_->link->prev), entries()[1]);
    // The heads are emptied before the second call, so that the null check after it speaks about
    // that call.
    dispose_vstringl_list(&o_);
    dispose_vstringl_list(&i_);
    dispose_vstringl_list(&a_);
    EXPECT_EQ(quc_rlist(qc_, &o_, &i_, &a_, ' ', 0, nullptr), QU_NONE_SELECTED) << "the list is read";
    EXPECT_EQ(a_, nullptr);
    quc_deend(&qc_);
    open_with("d;4\r\none@x\r\n", "ZZ00000000NS2.00");
    // The one recipient has 4, which shares no bit with 8. The reply is the same as for a list
    // already read, so it does not tell the two cases apart.
    EXPECT_EQ(quc_rlist(qc_, &o_, &i_, &a_, ' ', 8, nullptr), QU_NONE_SELECTED);
    EXPECT_EQ(o_, nullptr);
}

TEST_F(ListTest, FileEndingInsideTheListFreesTheLists) {
    ASSERT_EQ(open(put("ZZ00000000LE1.00", "m;from@x\r\none@x\r\ntwo@x\r\n")), RP_OK);
    // Two recipients had been read when the file ended, but the caller gets none of them: a
    // failure leaves the three heads null.
    EXPECT_EQ(quc_rlist(qc_, &o_, &i_, &a_, ' ', 0, nullptr), QU_FAILURE);
    EXPECT_EQ(o_, nullptr);
    EXPECT_EQ(i_, nullptr);
    EXPECT_EQ(a_, nullptr);
}

// Log entries reach the message log through the registered writer when a message ends.
std::vector<std::string> &written() {
    static std::vector<std::string> v;
    return v;
}
// Stands in for the log writer. It notes the action and the address of each entry and then frees
// the list and its strings, so the notes must be taken as copies first.
bool record_entries(log_entry_type **entries, vstringl **estrings, he_line_buffer **, int32_t, int32_t,
                    vstring *, const vstring *, const vstring *, const vstring *, const vstring *, log_misc *,
                    bool) {
    for (log_entry_type *e = *entries; e != nullptr; e = e->next) written().push_back(std::string(1, e->action) + seg(e->dest));
    log_dispose_entries(entries, estrings);
    return true;
}

TEST_F(RecipientTest, PendingEntriesReachTheLogWriter) {
    const log_routines r = {record_entries, nullptr, nullptr};
    // The table is a local of this test and the registration takes its address, so it is taken
    // back below before the test returns.
    log_set_routines(&r);
    written().clear();
    open_with("d;8\r\nok@x\r\nplain@x\r\n");
    std::string addr;
    // The entries arise as recipients are read, so the list has to be read to its end before there
    // is something to log.
    while (next(&addr) < 128) {
    }
    vstring stamp{};
    EXPECT_TRUE(log_make_entries(&qc_->qu_log_entries, &qc_->qu_log_vstrings, nullptr, 0, 0, &stamp,
                                 &qc_->qu_message_id, &qc_->qu_entry_info.filename, &qc_->qu_rusername,
                                 &qc_->qu_source_system, &qc_->qu_log_misc, qc_->qu_logging));
    log_set_routines(nullptr);
    // The value 8 persists from the first recipient to the second, so both entries have the action
    // 'd'.
    EXPECT_EQ(written(), (std::vector<std::string>{"dok@x", "dplain@x"}));
}

// A completed submission handed to the reader without a queue file.
class FlowthruTest : public RecipientTest {
  protected:
    void SetUp() override {
        // The base class comes first because the submission context and the channel pointers below
        // need its master record and tcp_local.
        RecipientTest::SetUp();
        ASSERT_EQ(mmc_sbinit(&mc_), RP_OK);
        mc_->mm_source_channel = tcp_local_;
        mc_->mm_destination_channel = tcp_local_;
        mc_->mm_real_channel = tcp_local_;
    }
    void TearDown() override {
        mm_set_reverse_address_routine(nullptr);
        // The reader ends before the submission it was reading from. The segments and text nodes
        // go last, because the addresses of the submission point into them.
        quc_deend(&qc_);
        mmc_sbend(&mc_);
        dispose_vstringl_list(&segs_);
        for (vstringl *t : texts_) std::free(t);
        RecipientTest::TearDown();
    }
    vstringl *text(const std::string &s) {
        auto *n = static_cast<vstringl *>(calloc(1, sizeof(vstringl)));
        initstring(&n->val, s.data(), static_cast<int32_t>(s.size()));
        texts_.push_back(n);
        return n;
    }
    // Builds one recipient and puts it in the table slot of tcp_local. Without an intermediate
    // address the recipient address takes its place, and without an original address the type
    // stays blank.
    mm_address *add(const std::string &addr, int32_t receipts, const std::string &orig = "",
                    const std::string &inter = "") {
        auto *a = static_cast<mm_address *>(calloc(1, sizeof(mm_address)));
        vstring v = vs(addr);
        copysegstring(&a->val, &segs_, &v);
        vstring in = vs(inter.empty() ? addr : inter);
        copysegstring(&a->inter, &segs_, &in);
        std::memset(a->original_address_type, ' ', sizeof a->original_address_type);
        if (!orig.empty()) {
            a->original_address = text(orig);
            // Copies six characters without a closing zero; the blanks set before fill the rest of
            // the field.
            std::memcpy(a->original_address_type, "rfc822", 6);
        }
        a->delivery_receipt = receipts;
        EXPECT_EQ(mm_insert_address(mc_, &mc_->mm_channel_addresses[1], a, tcp_local_), nullptr);
        return a;
    }
    mm_context *mc_ = nullptr;
    vstringl *segs_ = nullptr;
    std::vector<vstringl *> texts_;
};

// Changes the address in place and keeps its length, so a mapped sender is easy to tell from an
// unmapped one.
void reverse_to_upper(mm_context *, vstring *address) {
    for (int32_t i = 0; i < address->length; ++i)
        address->body[i] = static_cast<char>(upper_case(static_cast<unsigned char>(address->body[i])));
}

TEST_F(FlowthruTest, ReaderTakesEnvelopeRecipientsAndText) {
    mm_set_reverse_address_routine(reverse_to_upper);
    initstrings(&mc_->mm_return_address, "sender@x");
    initstrings(&mc_->mm_original_envelope_id, "ENV-1");
    initstrings(&mc_->mm_solicit, "sol");
    mc_->mm_log_misc.message_start_time = 1234;
    mc_->mm_deliver_by = mm_deliver_by_record{60, 'R', 'T'};
    add("a@x", 8, "orig-a@x");
    add("b@x", 128, "", "hop@x");
    ASSERT_NE(mc_->mm_channel_addresses[1], nullptr);
    mmc_flatten_addresses(mc_, mc_->mm_channel_addresses[1]);
    char body_line[] = "body line\n";
    // The length of 10 is the nine characters of the line and its LF.
    ASSERT_EQ(mmc_output_line(mc_, body_line, 10), RP_OK);
    mc_->mm_8bit = true;

    quc_deinit(&qc_, chan32("tcp_local").c_str());
    // Ties the submission to the reader and must come before quc_rinit. The file name given there
    // is then not opened but replaced by "*MM*".
    mmc_flowthru_prepare(mc_, qc_);
    vstring f = vs("ignored"), r{}, e{};
    ASSERT_EQ(quc_rinit(qc_, &f, &r, &e), RP_OK);
    EXPECT_EQ(str(f), "*MM*");
    EXPECT_EQ(str(qc_->qu_entry_info.filename), "*MM*");
    EXPECT_EQ(str(r), "SENDER@X") << "reverse-mapped";
    EXPECT_EQ(str(e), "ENV-1");
    EXPECT_EQ(str(qc_->qu_solicit), "sol");
    EXPECT_EQ(qc_->qu_encoding, 1);
    EXPECT_EQ(qc_->qu_deliver_by.by_mode, 'R');
    EXPECT_EQ(qc_->qu_log_misc.message_start_time, 1234);
    EXPECT_EQ(qc_->qu_file_type, qu_type_flowthru);
    EXPECT_EQ(qc_->qu_retries, -1);
    EXPECT_TRUE(qc_->qu_logging);

    std::vector<std::string> origs;
    std::vector<rp_replyval> results;
    EXPECT_EQ(recipients(&results, &origs), (std::vector<std::string>{"a@x", "b@x"}));
    // The end of the list adds no element here, and a recipient without an original address gives
    // an empty string.
    EXPECT_EQ(origs, (std::vector<std::string>{"rfc822;orig-a@x", ""}));
    EXPECT_EQ(results.back(), 139);
    EXPECT_EQ(qc_->qu_process_first, 2);
    const auto en = entries();
    ASSERT_EQ(en.size(), 2u);
    EXPECT_EQ(en[0]->action, 'd');
    EXPECT_EQ(seg(en[1]->interdest), "hop@x");
    vstring body{};
    ASSERT_TRUE(quc_read_line(qc_, &body));
    // The line comes back without the LF it was submitted with.
    EXPECT_EQ(str(body), "body line");
    EXPECT_FALSE(quc_read_line(qc_, &body));

    // A file request on a flow-through context opens the same message again.
    quc_deend(&qc_);
    // The first context has ended, so a new one is made and the submission tied to it again.
    // Clearing the 8-bit flag in between changes the encoding from 1 to 2, which shows that the
    // envelope is taken anew.
    quc_deinit(&qc_, chan32("tcp_local").c_str());
    mc_->mm_8bit = false;
    mmc_flowthru_prepare(mc_, qc_);
    ASSERT_EQ(quc_rfile(qc_, &f, &r, &e), RP_OK);
    EXPECT_EQ(qc_->qu_encoding, 2);
}

} // namespace
