// The small calls that shape a submission and the calls the programs use directly.
#include "recipient_fixture.h"

#include "config/optionfile.h"
#include "core/fatal.h"
#include "syntax/headerstruct.h"

#include <cstdlib>

using namespace recipient_test;

namespace {

// Exercises the setters that store submission options in a context, then reads the context's
// fields back to see what was kept. Several setters build on what an earlier call left behind, so
// the calls inside a test depend on their order. The later tests call helpers directly: a walk
// over a mailbox list that reports through a callback, host and logging queries, the channel
// lookup by environment variable and the debug level. The environment and the debug levels belong
// to the whole process, so the tests that change them clean up at their end.
class SettingsTest : public RecipientTest {};

// Replace and delete switches stay on once set, while the add switches follow the latest call. A
// To value of 1 in the second row turns on mm_replace_to, which is still on in the fourth row
// although To is 0 there; mm_add_to has dropped back to false by then.
TEST_F(SettingsTest, HeaderChangeSwitchesOnlyEverTurnOn) {
    struct step {
        int32_t to, cc, bcc;
        bool add_to, replace_to, delete_to, add_cc, replace_cc, delete_cc;
        int32_t add_bcc;
        bool replace_bcc, delete_bcc;
    } steps[] = {
        {8, 0, 0, true, false, false, false, false, false, 0, false, false},
        {1, 4, 2, true, true, false, false, false, true, 2, true, false},
        {8, 8, 4, true, true, false, true, false, true, 0, true, true},
        {0, 1, 0, false, true, false, true, true, true, 0, true, true},
    };
    // The rows run in order on one context and are not independent: the third and fourth expect
    // switches that were turned on by earlier rows, so reordering or removing a row changes the
    // expected values after it.
    for (const step &s : steps) {
        mmc_set_add(ctx_, s.to, s.cc, s.bcc, 1, 0);
        SCOPED_TRACE(s.to);
        EXPECT_EQ(ctx_->mm_add_to, s.add_to);
        EXPECT_EQ(ctx_->mm_replace_to != 0, s.replace_to);
        EXPECT_EQ(ctx_->mm_delete_to, s.delete_to);
        EXPECT_EQ(ctx_->mm_add_cc, s.add_cc);
        EXPECT_EQ(ctx_->mm_replace_cc, s.replace_cc);
        EXPECT_EQ(ctx_->mm_delete_cc, s.delete_cc);
        // Compared as a number and not as a truth value: a Bcc value of 2 is stored as 2, whereas
        // 4 leaves 0 here and turns on the delete switch.
        EXPECT_EQ(ctx_->mm_add_bcc, s.add_bcc);
        EXPECT_EQ(ctx_->mm_replace_bcc, s.replace_bcc);
        EXPECT_EQ(ctx_->mm_delete_bcc, s.delete_bcc);
        EXPECT_TRUE(ctx_->mm_add_local);
        EXPECT_FALSE(ctx_->mm_add_envelope);
    }
}

// Zero means different things here. For blocks and lines, zero or less becomes MM_NO_LIMIT, but an
// expansion limit of 0 is kept as a real 0 and -1 is what lifts it.
TEST_F(SettingsTest, MaximaAndSizes) {
    struct {
        int32_t b, l, e, want_b, want_l, want_e;
    } cases[] = {
        {0, -5, -1, MM_NO_LIMIT, MM_NO_LIMIT, MM_NO_LIMIT},
        {0, 0, 0, MM_NO_LIMIT, MM_NO_LIMIT, 0},
        {7, 1, 100, 7, 1, 100},
    };
    for (const auto &c : cases) {
        mmc_set_maximums(ctx_, c.b, c.l, c.e);
        EXPECT_EQ(ctx_->mm_maxblocks, c.want_b);
        EXPECT_EQ(ctx_->mm_maxlines, c.want_l);
        EXPECT_EQ(ctx_->mm_expandlimit, c.want_e);
    }
    // Expected sizes have no such marker: a negative count is stored as 0, and the other argument
    // is taken unchanged.
    mmc_set_sizes(ctx_, -1, 20);
    EXPECT_EQ(ctx_->mm_expectedblocks, 0);
    EXPECT_EQ(ctx_->mm_expectedlines, 20);
    mmc_set_sizes(ctx_, 0, 1);
    EXPECT_EQ(ctx_->mm_expectedblocks, 0);
    EXPECT_EQ(ctx_->mm_expectedlines, 1);
}

TEST_F(SettingsTest, SpecialsAndLocalListsAreHandedOver) {
    // One cell serves as both head and tail, which is the smallest list the context can hold.
    ctx_->mm_specials_first = ctx_->mm_specials_last = orve::new_clear_bigvstringl();
    mmc_set_specials(ctx_, nullptr, 7, true);
    EXPECT_EQ(ctx_->mm_aliases_allowed, 7);
    EXPECT_TRUE(ctx_->mm_keep_order);
    EXPECT_NE(ctx_->mm_specials_first, nullptr); // an absent list only sets the switches
    bigvstringl *got = nullptr;
    mmc_set_specials(ctx_, &got, 239, false);
    EXPECT_NE(got, nullptr);
    EXPECT_EQ(ctx_->mm_specials_first, nullptr);
    // The list has moved to the caller and the context no longer points at it, so the caller must
    // dispose of it. The same holds for the local lines below.
    dispose_bigvstringl_list(&got);

    ctx_->mm_local_line_first = ctx_->mm_local_line_last = orve::new_clear_bigvstringl();
    mmc_get_local(ctx_, &got);
    EXPECT_NE(got, nullptr);
    EXPECT_EQ(ctx_->mm_local_line_first, nullptr);
    EXPECT_EQ(ctx_->mm_local_line_last, nullptr);
    dispose_bigvstringl_list(&got);
}

TEST_F(SettingsTest, ReceiptsSubmitTypeAndSourceSystem) {
    vstring r = vs("read@x.example"), d = vs("dsn@x.example");
    mmc_set_receipt_addresses(ctx_, &r, &d);
    EXPECT_EQ(str(ctx_->mm_read_receipt_address), "read@x.example");
    EXPECT_EQ(str(ctx_->mm_delivery_receipt_address), "dsn@x.example");
    // The two numbers and three flags are positional: read before delivery, then suppression. The
    // comment flags differ so that swapping them would show.
    mmc_set_receipts(ctx_, 3, 12, true, false, true);
    EXPECT_EQ(ctx_->mm_read_receipts, 3);
    // The delivery setting is kept in mm_arguments, while the read setting sits directly in the
    // context.
    EXPECT_EQ(ctx_->mm_arguments.delivery_receipt, 12);
    EXPECT_TRUE(ctx_->mm_read_comment_control);
    EXPECT_FALSE(ctx_->mm_delivery_comment_control);
    EXPECT_TRUE(ctx_->mm_suppress_receipts);
    mmc_set_submit_type(ctx_, mm_submit_saml);
    EXPECT_EQ(ctx_->mm_submit_type, 2);
    vstring s = vs("client.example");
    mmc_set_source_system(ctx_, &s);
    EXPECT_EQ(str(ctx_->mm_source_system), "client.example");
}

TEST_F(SettingsTest, ListCharacteristicsAndTheListTag) {
    vstring ef = vs("owner+*@x.example"), rt = vs("reply@x.example"), none{}, tag = vs("[list]"),
            sens = vs("Private");
    bigvstring pre{}, suf{};
    biginitstrings(&pre, "prefix");
    mmc_set_list_char(ctx_, &ef, &rt, &none, &none, &none, &none, &none, &none, &sens, &none, &none, &none, &none,
                      &none, &none, &none, &pre, &suf, 5, 64);
    // A reference into the context, not a copy, so the checks after the later calls see the new
    // values.
    const mm_alias_arguments &a = ctx_->mm_arguments;
    EXPECT_EQ(str(a.envelope_from), "owner+*@x.example");
    EXPECT_EQ(str(a.reply_to), "reply@x.example");
    EXPECT_EQ(str(a.sensitivity), "Private");
    // Built from body and length because the text is measured by its length field.
    EXPECT_EQ(std::string(a.prefix_text.body, a.prefix_text.length), "prefix");
    EXPECT_EQ(a.sequence_number, 5);
    EXPECT_EQ(ctx_->mm_delivery_flags, 64);
    // An empty tag without a header addition in force leaves it absent.
    EXPECT_EQ(a.header_addition, nullptr);
    // Same call as before except for the fourteenth argument after the context, which now carries
    // the tag. That alone makes the header addition record appear.
    mmc_set_list_char(ctx_, &ef, &rt, &none, &none, &none, &none, &none, &none, &sens, &none, &none, &none, &none,
                      &tag, &none, &none, &pre, &suf, 5, 64);
    ASSERT_NE(a.header_addition, nullptr);
    EXPECT_EQ(str(a.header_addition->addtag), "[list]");
    mm_header_addition_record *first = a.header_addition;
    // Once one is in force, every later call makes a new record that copies its store.
    mmc_set_list_char(ctx_, &ef, &rt, &none, &none, &none, &none, &none, &none, &sens, &none, &none, &none, &none,
                      &none, &none, &none, &pre, &suf, 5, 64);
    ASSERT_NE(a.header_addition, nullptr);
    EXPECT_NE(a.header_addition, first);
    // The new record links to the previous one, so the chain runs from newest to oldest; the empty
    // tag belongs to the new record alone.
    EXPECT_EQ(a.header_addition->link, first);
    EXPECT_EQ(str(a.header_addition->addtag), "");
}

// The walk hands the caller's pointer back untouched, so it must point to a vector of strings or
// the cast is invalid.
void collect(void *ctx, const vstring *text) { static_cast<std::vector<std::string> *>(ctx)->push_back(str(*text)); }

// Members of the group are reported in place, before the mailbox that follows the group, and the
// group name "team" yields no entry of its own.
TEST_F(SettingsTest, MailboxActionWalksGroupsInOrder) {
    bigvstring b{};
    biginitstrings(&b, "team: Ann <ann@x.example>, bob@y.example;, Carl <carl@x.example>");
    std::vector<std::string> got;
    mmc_mailbox_action(ctx_, &b, nullptr, &got, collect, false, false);
    EXPECT_EQ(got, (std::vector<std::string>{"ann@x.example", "bob@y.example", "carl@x.example"}));
    got.clear();
    mmc_mailbox_action(ctx_, &b, nullptr, &got, collect, false, true);
    ASSERT_EQ(got.size(), 3u);
    EXPECT_NE(got[0].find("Ann"), std::string::npos);
    got.clear();
    biginitstrings(&b, "");
    mmc_mailbox_action(ctx_, &b, nullptr, &got, collect, false, false);
    EXPECT_TRUE(got.empty());
}

TEST_F(SettingsTest, LocalHostAndConnectionLogging) {
    vstring h{};
    mm_local_hostname(&h);
    EXPECT_EQ(str(h), "local.example");
    vstring local = vs("local.example"), remote = vs("x.example");
    EXPECT_TRUE(mm_is_local_host(&local));
    EXPECT_FALSE(mm_is_local_host(&remote));
    // A nonzero setting is not enough: 1 leaves connection logging off and 3 turns it on.
    rec_->log_connection = 1;
    EXPECT_FALSE(mm_log_connection());
    rec_->log_connection = 3;
    EXPECT_TRUE(mm_log_connection());
}

TEST_F(SettingsTest, MyChannelFromTheEnvironment) {
    char name[32];
    setenv("QOVA_CHANNEL", "tcp_local", 1);
    EXPECT_EQ(mm_my_channel(name), &chan(tcp_));
    // An unset variable and an unknown channel name are both fatal; there is no fallback channel.
    unsetenv("QOVA_CHANNEL");
    EXPECT_THROW(mm_my_channel(name), orve::fatal_error);
    setenv("QOVA_CHANNEL", "no_such", 1);
    EXPECT_THROW(mm_my_channel(name), orve::fatal_error);
    unsetenv("QOVA_CHANNEL");
}

TEST_F(SettingsTest, SetDebugReachesTheConfigurationLayer) {
    // Both levels are globals and are put back by hand. The checks between are EXPECT, so a failed
    // one does not skip the restore.
    const int32_t saved = mm_environment.debug, saved_level = mm_debug_level;
    mm_set_debug(3);
    EXPECT_EQ(mm_environment.debug, 3);
    EXPECT_EQ(mm_debug_level, 3);
    mm_environment.debug = saved;
    mm_debug_level = saved_level;
}

} // namespace
