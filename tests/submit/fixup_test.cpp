// Tests of the end of the header: trace counts and the loop hold, the language, forced
// senders, Date: and Date-warning:, Message-id:, merged and dropped address fields, the
// missing-recipient policies and the message kind.
#include "complete/complete_fixture.h"

#include "config/pools.h"
#include "config/image.h"
#include "rewrite/mapping.h"
#include "os/osfile.h"
#include "syntax/header_store.h"

#include <ctime>

using namespace complete_test;

namespace {

class FixupTest : public CompleteTest {
  protected:
    // With every limit lifted, Received: lines cannot cause a hold unless a test lowers a limit
    // itself. The two domains are fixed because they show up in generated text: id.example after
    // the @ of a Message-id:, mx.example in the Date-warning: field.
    void SetUp() override {
        CompleteTest::SetUp();
        mm_master_record &m = *master_;
        m.max_local_received_lines = m.max_received_lines = m.max_mr_received_lines = NO_LIMIT;
        m.max_x400_received_lines = m.max_total_received_lines = NO_LIMIT;
        m.id_domain = vs("id.example");
        m.received_domain = vs("mx.example");
    }
    // Gives one string per line of the field type, made of the line's own text followed by its
    // overflow chain. An absent field gives an empty vector, while a field that is present without
    // text gives a vector holding one empty string; the policy test relies on that difference.
    std::vector<std::string> field(he_line_types t) {
        std::vector<std::string> out;
        for (he_line_buffer *l = ctx_->mm_message_header[0][t]; l != nullptr; l = l->lnext) {
            std::string s(l->ltext.body, static_cast<size_t>(l->ltext.length));
            for (bigvstringl *o = l->lover; o != nullptr; o = o->link)
                s.append(o->val.body, static_cast<size_t>(o->val.length));
            out.push_back(s);
        }
        return out;
    }
    // The argument must end its last field with CRLF, because the CRLF added here then forms the
    // blank line that ends the header.
    void header(const std::string &h) { text(h + "\r\nbody\r\n"); }
};

// The capture routine is a plain function without an object, so the lines are kept in a static
// that lasts through the whole run; a test has to clear it before looking at it.
std::vector<std::string> &operator_lines() {
    static std::vector<std::string> v;
    return v;
}
void capture_operator(int, const char *text) { operator_lines().push_back(text); }

TEST_F(FixupTest, LoopHoldAndOperatorMessage) {
    os_syslog_routine saved = os_set_syslog_routine(capture_operator);
    master_->max_local_received_lines = 1;
    for (int sndopr : {0, 1}) {
        SCOPED_TRACE(sndopr);
        operator_lines().clear();
        master_->held_sndopr = sndopr;
        // The outcome of a header stays in the context, so each round ends the old context and
        // sets up a new one. Settings in the master record carry over, which is why the limit is
        // set once, before the loop.
        mmc_sbend(&ctx_);
        SetUp_context();
        header("Received: from a by local.example\r\nReceived: from b by LOCAL.example\r\nSubject: x\r\n");
        EXPECT_TRUE(ctx_->mm_held);
        // A held message is still accepted: the hold does not set the rejection result.
        EXPECT_FALSE(ctx_->mm_fixup_result);
        bool told = false;
        for (const auto &l : operator_lines())
            told = told || l.find("HELDMSG, Header count exceeded; message has been marked .HELD automatically.") !=
                               std::string::npos;
        EXPECT_EQ(told, sndopr == 1);
    }
    os_set_syslog_routine(saved);
    mmc_sbend(&ctx_);
    SetUp_context();
    header("Received: from a by local.example\r\nSubject: x\r\n");
    EXPECT_FALSE(ctx_->mm_held);
}

// The field is converted to local time, so the zone is pinned to UTC: 10:30 at +0100 becomes
// 09:30. The result is a fixed 23-character text, compared by width, and a date that cannot be
// parsed leaves it all blanks.
TEST_F(FixupTest, DeferredDeliveryInLocalTime) {
    const char *old_tz = getenv("TZ");
    // The text is copied because setenv may invalidate what getenv returned. The old pointer is
    // later compared with null only, to tell a variable that was unset from one that was empty.
    std::string saved_tz = old_tz != nullptr ? old_tz : "";
    setenv("TZ", "UTC", 1);
    tzset();
    header("Deferred-Delivery: Mon, 4 Jan 2027 10:30:00 +0100\r\nDate: x\r\n");
    EXPECT_EQ(std::string(ctx_->mm_header_deferred_delivery, 23), "04-Jan-2027 09:30:00.00");
    mmc_sbend(&ctx_);
    SetUp_context();
    header("Deferred-Delivery: not a date\r\nDate: x\r\n");
    EXPECT_EQ(std::string(ctx_->mm_header_deferred_delivery, 23), std::string(23, ' '));
    if (old_tz != nullptr)
        setenv("TZ", saved_tz.c_str(), 1);
    else
        unsetenv("TZ");
    tzset();
}

// A channel language of "*" takes the first tag of the header field, so "de, en" gives de. Text
// after the star is the fallback when the header names none, and a value without a star wins over
// the header.
TEST_F(FixupTest, LanguageFromTheHeader) {
    struct lang_case {
        const char *channel, *field, *want;
    } cases[] = {{"*", "Accept-Language: de, en\r\n", "de"},
                 {"*", "X-Accept-Language: fr\r\n", "fr"},
                 {"*en", "", "en"},
                 {"it", "Accept-Language: de\r\n", "it"}};
    for (const lang_case &k : cases) {
        SCOPED_TRACE(k.channel);
        mmc_sbend(&ctx_);
        SetUp_context();
        vstring l = vs(k.channel);
        chan(LOCAL).language = mm_put_pool_string(&l, 0, false);
        header(std::string(k.field) + "Subject: x\r\n");
        EXPECT_EQ(vtext(ctx_->mm_language), k.want);
    }
    // The channel refers to its language by a number from the string pool, so the reference is
    // cleared before the pool's buffers are released. Each buffer pointer is nulled so that
    // nothing later uses or frees it again.
    chan(LOCAL).language = 0;
    for (char *&p : master_->string_pool) {
        os_free(p);
        p = nullptr;
    }
}

// Modes 1 and 5 force Sender: and From:, but move to the Resent- form when the message has a
// Resent- field. Modes 2 and 6 stay with the plain field even then. The forced address replaces
// the text that was there, so it must be the field's one line.
TEST_F(FixupTest, ForcedSenderModes) {
    struct mode_case {
        int32_t mode;
        const char *extra;
        he_line_types type;
    } cases[] = {{1, "", he_sender},
                 {1, "Resent-From: r@x.example\r\n", he_resent_sender},
                 {2, "Resent-From: r@x.example\r\n", he_sender},
                 {5, "", he_from},
                 {5, "Resent-From: r@x.example\r\n", he_resent_from},
                 {6, "Resent-From: r@x.example\r\n", he_from}};
    for (const mode_case &k : cases) {
        SCOPED_TRACE(std::to_string(k.mode) + " " + k.extra);
        mmc_sbend(&ctx_);
        SetUp_context();
        chan(LOCAL).authrewrite = k.mode;
        // The forced sender belongs to the context and has to be set again after each
        // SetUp_context(), before the header is read.
        ctx_->mm_forced_sender = vs("forced@x.example");
        header(std::string("From: f@x.example\r\nSender: s@x.example\r\n") + k.extra);
        EXPECT_EQ(field(k.type), (std::vector<std::string>{"forced@x.example"}));
    }
    chan(LOCAL).authrewrite = 0;
}

// For a message without Date:, the default operation inserts one and adds a warning, submission
// inserts one silently, and relaying rejects the message and inserts nothing. The Message-id: is
// added in all three cases, the rejected one included.
TEST_F(FixupTest, DateMessageIdAndWarning) {
    struct date_case {
        int32_t operation;
        bool warning, rejected;
    } cases[] = {{mm_operation_default, true, false}, {mm_operation_submit, false, false}, {mm_operation_relay, false, true}};
    for (const date_case &k : cases) {
        SCOPED_TRACE(k.operation);
        mmc_sbend(&ctx_);
        SetUp_context();
        ctx_->mm_operation_type = k.operation;
        header("Subject: x\r\n");
        EXPECT_EQ(ctx_->mm_fixup_result, k.rejected);
        EXPECT_EQ(field(he_date).size(), k.rejected ? 0u : 1u);
        EXPECT_EQ(field(he_date_warning),
                  k.warning ? std::vector<std::string>{"Date header was inserted by mx.example"} : std::vector<std::string>{});
        EXPECT_EQ(field(he_message_id), (std::vector<std::string>{"<0ABCDEF0123456789@id.example>"}));
        if (k.rejected) {
            EXPECT_EQ(reply().rp_val, 200);
            EXPECT_EQ(reply().os_val1, 5006000);
            EXPECT_EQ(vtext(reply().rp_line), "message is missing required Date: header field");
        }
    }
    // Resent fields get a Resent-message-id: and, without one, the same Message-id:.
    mmc_sbend(&ctx_);
    SetUp_context();
    header("Resent-From: r@x.example\r\nDate: Mon, 1 Jan 2024 00:00:00 +0000\r\n");
    EXPECT_EQ(field(he_resent_message_id), field(he_message_id));
    EXPECT_EQ(field(he_message_id).size(), 1u);
}

// Repeated To: fields become one line joined with a comma and a blank, and fields without text
// vanish. The dropblank setting is on the channel, so it still applies to the second message after
// the context is replaced.
TEST_F(FixupTest, AddressFieldsMergeAndDropBlank) {
    chan(LOCAL).dropblank = 1;
    header("To: a@x.example\r\nTo: b@x.example\r\nResent-To:\r\nCc: c@x.example\r\nDate: x\r\n");
    EXPECT_EQ(field(he_to), (std::vector<std::string>{"a@x.example, b@x.example"}));
    EXPECT_TRUE(field(he_resent_to).empty());
    mmc_sbend(&ctx_);
    SetUp_context();
    header("To:\r\nCc: c@x.example\r\nDate: x\r\n");
    EXPECT_TRUE(field(he_to).empty());
    EXPECT_EQ(field(he_cc), (std::vector<std::string>{"c@x.example"}));
}

TEST_F(FixupTest, LongAddressFieldsKeepTheirOverflowWhenMergedOrAdded) {
    // Two To: fields whose joined text passes one line's 1024 characters: the merged field
    // holds all of it in its overflow chain, and releasing the header afterwards releases
    // that chain once. The spare-node lists are bypassed, so that a node released twice, or
    // used after its release, reaches the sanitizers instead of a spare list.
    struct lists_bypassed {
        // The old value is taken by the member initialiser before the constructor adds the flag.
        // Restoring it in the destructor covers an early return from a failed ASSERT too.
        const int32_t saved = os_environment.malloc_check;
        lists_bypassed() { os_environment.malloc_check |= OS_MALLOC_CHECK_NOCACHE; }
        ~lists_bypassed() { os_environment.malloc_check = saved; }
    } bypass;
    // The first list comes to 748 characters and the second to 788, so each fits in one line of
    // 1024 and only the joined text of 1538, with its separator, needs the overflow chain.
    std::string first, second;
    for (int i = 0; i < 40; ++i) {
        first += (i ? ", " : "") + std::string("first") + std::to_string(i) + "@x.example";
        second += (i ? ", " : "") + std::string("second") + std::to_string(i) + "@x.example";
    }
    header("To: " + first + "\r\nTo: " + second + "\r\nDate: x\r\n");
    ASSERT_GT(first.size() + second.size(), 1024u);
    EXPECT_EQ(field(he_to), (std::vector<std::string>{first + ", " + second}));
    mmc_sbend(&ctx_);
    SetUp_context();
    // A collected To: text of two parts added as the field: the line gets its own copy of
    // the parts, which the context still releases as its own.
    chan(LOCAL).missingrecipientpolicy = 2;
    // The parts are joined exactly as they stand, so the first one carries its own separator. Both
    // ends of the list must be set in the context, which takes over the two allocated nodes.
    auto *a = static_cast<bigvstringl *>(std::calloc(1, sizeof(bigvstringl)));
    auto *b = static_cast<bigvstringl *>(std::calloc(1, sizeof(bigvstringl)));
    biginitstrings(&a->val, "a@x.example, ");
    biginitstrings(&b->val, "b@x.example");
    a->link = b;
    ctx_->mm_to_line_first = a;
    ctx_->mm_to_line_last = b;
    header("Subject: x\r\nDate: x\r\n");
    EXPECT_EQ(field(he_to), (std::vector<std::string>{"a@x.example, b@x.example"}));
    chan(LOCAL).missingrecipientpolicy = 0;
    // Ending the context here releases the added line and the collected parts while the spare
    // lists are still bypassed; the fixture is then left with a fresh context.
    mmc_sbend(&ctx_);
    SetUp_context();
}

// No message here has a recipient field, though a collected address is at hand. Policies 0, 1 and
// 3 add nothing, 2 adds a To: with the collected address, 4 a To: with an empty group, 5 a Bcc:
// without text, and 6 rejects the message.
TEST_F(FixupTest, MissingRecipientPolicies) {
    struct policy_case {
        int32_t policy;
        std::vector<std::string> to, bcc;
        bool rejected;
    } cases[] = {{0, {}, {}, false},
                 {1, {}, {}, false},
                 {2, {"a@x.example"}, {}, false},
                 {3, {}, {}, false},
                 {4, {"recipients not specified: ;"}, {}, false},
                 {5, {}, {""}, false},
                 {6, {}, {}, true}};
    for (const policy_case &k : cases) {
        SCOPED_TRACE(k.policy);
        mmc_sbend(&ctx_);
        SetUp_context();
        chan(LOCAL).missingrecipientpolicy = k.policy;
        // A new node is needed for each case, because the previous one goes with its context. With
        // a single part, it is both first and last of the list.
        auto *n = static_cast<bigvstringl *>(std::calloc(1, sizeof(bigvstringl)));
        biginitstrings(&n->val, "a@x.example");
        ctx_->mm_to_line_first = ctx_->mm_to_line_last = n;
        header("Subject: x\r\nDate: x\r\n");
        EXPECT_EQ(field(he_to), k.to);
        EXPECT_EQ(field(he_bcc), k.bcc);
        EXPECT_EQ(ctx_->mm_fixup_result, k.rejected);
        if (k.rejected) {
            EXPECT_EQ(vtext(reply().rp_line), "message is missing required recipient header fields");
        }
    }
    chan(LOCAL).missingrecipientpolicy = 0;
}

// The conditional operation type has become full passthrough once the header is done.
// Content-Length: and Content-return: then survive, and no Date: is inserted although the message
// has none.
TEST_F(FixupTest, PassthroughKeepsFieldsAndReportIsNoted) {
    ctx_->mm_operation_type = mm_operation_condpass;
    header("Received: from a\r\nContent-Length: 5\r\nContent-return: allowed\r\n"
           "Content-Type: multipart/report; report-type=delivery-status; boundary=b\r\n");
    EXPECT_EQ(ctx_->mm_operation_type, mm_operation_passthrough);
    EXPECT_EQ(field(he_content_length), (std::vector<std::string>{"5"}));
    EXPECT_EQ(field(he_content_return).size(), 1u);
    EXPECT_EQ(ctx_->mm_report_type, 1);
    EXPECT_TRUE(field(he_date).empty());
}

// A rejection found while the header is read surfaces at mmc_wtend(), which returns 9 and keeps
// the earlier reply. Nothing is queued for the channel, although its recipient had been added.
TEST_F(FixupTest, RejectedFixupFailsTheCompletion) {
    ctx_->mm_operation_type = mm_operation_relay;
    add(TCP, "a@x.example");
    header("Subject: x\r\n");
    EXPECT_EQ(mmc_wtend(ctx_), 9);
    EXPECT_EQ(reply().rp_val, 200);
    EXPECT_TRUE(files(TCP).empty());
}

} // namespace

namespace {

class AuthRewriteTest : public FixupTest {
  protected:
    // Writes the mapping file, points the settings at it and reads it with the sizes set
    // beforehand. The AUTH_REWRITE table is then looked up by name and its index kept in the
    // master record; an index above zero means it was found.
    void load(const std::string &mappings) {
        orve_test::write_file(path("mappings"), mappings);
        write_tailor({"ORVE_QUEUE=" + queue_, "ORVE_TMP=" + dir_ + "/", "ORVE_TABLE=" + dir_,
                      "ORVE_MAPPING_FILE=" + path("mappings"), "ORVE_CONVERSION_FILE=" + path("conversions"),
                      "ORVE_PERSONAL_CONVERSION_FILE=" + path("personal")});
        drop_tailor();
        master_->map_names_size = 32;
        master_->wild_pool_size = 8000;
        mm_char_set_add(master_->comment_chars, '!');
        ASSERT_TRUE(mm_read_mapping_file()) << vtext(mm_global_reply.rp_line);
        vstring name = vs("AUTH_REWRITE");
        master_->auth_rewrite_map_index = mm_find_mapping(&name, false);
        ASSERT_GT(master_->auth_rewrite_map_index, 0);
    }
    // The tables have different types, so their addresses are cast to void ** and released in one
    // loop. Nulling each pointer keeps the base teardown and the next load from meeting released
    // memory, so this runs before FixupTest::TearDown().
    void TearDown() override {
        mm_master_record &m = *master_;
        for (void **p : {reinterpret_cast<void **>(&m.map_names), reinterpret_cast<void **>(&m.map_string_pool),
                         reinterpret_cast<void **>(&m.map_wild_pool), reinterpret_cast<void **>(&m.map_count),
                         reinterpret_cast<void **>(&m.known_mapping), reinterpret_cast<void **>(&m.known_mapping_map),
                         reinterpret_cast<void **>(&m.wild_pool), reinterpret_cast<void **>(&m.conversion),
                         reinterpret_cast<void **>(&m.personal_conversion)}) {
            os_free(*p);
            *p = nullptr;
        }
        for (char *&p : m.string_pool) {
            os_free(p);
            p = nullptr;
        }
        dispose_vstringl_list(&mm_file_member_list);
        FixupTest::TearDown();
    }
};

// The three flags of the first row use up the elements of its result in order: return address,
// Sender:, From:. The message is still accepted.
TEST_F(AuthRewriteTest, FlagsTakeTheElementsInTurn) {
    load("AUTH_REWRITE\n"
         "  sender@x.example|*|f@x.example|*  ret@x.example|snd@x.example|frm@x.example$J$Y$Z\n"
         "  plain@x.example|*  $N\n"
         "  status@x.example|*  5.7.1|not_you$N$X\n");
    chan(LOCAL).authrewrite = 16 + 3; // forced, AUTH_REWRITE mode
    header("From: F <f@x.example>\r\nSender: s@x.example\r\nDate: x\r\n");
    EXPECT_EQ(vtext(ctx_->mm_return_address), "ret@x.example");
    EXPECT_EQ(field(he_sender), (std::vector<std::string>{"snd@x.example"}));
    EXPECT_EQ(field(he_from), (std::vector<std::string>{"frm@x.example"}));
    EXPECT_FALSE(ctx_->mm_fixup_result);

    // With $N alone, the reply has a standard text and status 5007000. With $X as well, the first
    // element supplies the status, 5.7.1 becoming 5007001, and the next one the text.
    struct reject_case {
        const char *sender, *text;
        int32_t status;
    } cases[] = {{"plain@x.example", "invalid originator address used", 5007000},
                 {"status@x.example", "not_you", 5007001}};
    for (const reject_case &k : cases) {
        SCOPED_TRACE(k.sender);
        mmc_sbend(&ctx_);
        SetUp_context();
        // The return address is the first element of the lookup key, so setting it selects the
        // mapping row. It must be in place before header() runs the lookup.
        ctx_->mm_return_address = vs(k.sender);
        ctx_->mm_context_debug = 2;
        capture_trace();
        header("From: f@x.example\r\nDate: x\r\n");
        EXPECT_TRUE(ctx_->mm_fixup_result);
        EXPECT_EQ(reply().rp_val, 217);
        EXPECT_EQ(vtext(reply().rp_line), k.text);
        EXPECT_EQ(reply().os_val1, k.status) << trace_text();
    }
    chan(LOCAL).authrewrite = 0;
}

} // namespace
