// The enqueue calls over a loaded configuration: envelope, recipients, text and the enqueue.
#include "api/enqueue.h"

#include "api/state.h"
#include "api_fixture.h"
#include "complete/complete.h"
#include "core/reply.h"
#include "config/context.h"
#include "os/database.h"
#include "submit/addrtree.h"
#include "submit/context.h"
#include "submit/recipient.h"

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <sys/wait.h>
#include <dirent.h>
#include <filesystem>
#include <set>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

using api_test::text;

// Drives the enqueue calls as a calling program would and checks the status of the calls, the
// mm_context behind the handle, the pieces of text passed on and the files left in the queue
// directories. A message goes through QOVAinitialize, the envelope start, recipients, an optional
// header, the body and its text, and ends in an enqueue or an abort. Tests share one handle in the
// fixture, and a message must be ended before the next start overwrites that handle. Follow-up
// routines and piece writers are process-wide hooks, so the fixture takes them out after each
// test. The listing helper skips names starting with a dot and gives an empty list for a directory
// that cannot be opened.
std::vector<std::string> files_in(const std::string &dir) {
    std::vector<std::string> out;
    if (DIR *d = opendir(dir.c_str())) {
        while (dirent *e = readdir(d))
            if (e->d_name[0] != '.') out.push_back(e->d_name);
        closedir(d);
    }
    return out;
}

// The pieces QOVAwriteText and its neighbours hand to the submission.
std::vector<std::string> pieces;
// The tag in front records which of the two writers was chosen, so a test sees both how the text
// was split and where each piece went. The text is only stored here. The writers are plain
// function pointers and cannot capture anything, which is why the list is a global.
rp_replyval small_piece(mm_context *, const char *t, int32_t n) {
    pieces.push_back("s:" + std::string(t, n));
    return 9;
}
rp_replyval big_piece(mm_context *, const char *t, int32_t n) {
    pieces.push_back("b:" + std::string(t, n));
    return 9;
}
const api_piece_writers recorders{small_piece, big_piece};

// Every path below root, directories included.
std::set<std::string> tree_of(const std::string &root) {
    std::set<std::string> out;
    std::error_code ec;
    for (auto it = std::filesystem::recursive_directory_iterator(root, ec);
         it != std::filesystem::recursive_directory_iterator(); it.increment(ec))
        out.insert(it->path().string());
    return out;
}

// The library keeps the first queue directory it resolves for the life of the process. A test
// that needs another one runs alone in a fresh copy of this program (marked by
// ORVE_TEST_ALONE), whose result is checked here; true when this is that copy.
bool alone_or_rerun() {
    if (std::getenv("ORVE_TEST_ALONE") != nullptr) return true;
    const ::testing::TestInfo *t = ::testing::UnitTest::GetInstance()->current_test_info();
    std::string filter = std::string("--gtest_filter=") + t->test_suite_name() + "." + t->name();
    int rc = orve_test::run_in_child([&] {
        setenv("ORVE_TEST_ALONE", "1", 1);
        char exe[] = "/proc/self/exe";
        // execv takes pointers to writable characters, hence the local array and filter.data(). It
        // returns only on failure, and the 127 then makes the check on rc fail.
        char *argv[] = {exe, filter.data(), nullptr};
        execv(exe, argv);
        return 127;
    });
    EXPECT_EQ(rc, 0) << "the test failed when run alone";
    return false;
}

// Holds the one handle the tests work on and clears up after a test that stops halfway through a
// message.
class EnqueueTest : public api_test::ApiTest {
  protected:
    void SetUp() override {
        ApiTest::SetUp();
        pieces.clear();
    }
    void TearDown() override {
        // A failed ASSERT leaves the test with its message still open, so the abort has to come
        // here, before the base class takes down what the message was started on. After a finished
        // enqueue or an abort the pointer is null and this is skipped.
        if (nq_.really_is_void != nullptr) QOVAabortMessage(&nq_);
        api_set_piece_writers(nullptr);
        mm_set_wtend_followup_routine(nullptr);
        ApiTest::TearDown();
    }
    // Null while no message is open, so it may be followed only between a start and the end of
    // that message. A start that is refused can still leave a context here.
    mm_context *ctx() const { return static_cast<mm_context *>(nq_.really_is_void); }
    int32_t start(const std::string &channel = "", const std::string &from = "amy@local.example") {
        return QOVAstartMessageEnvelope(&nq_, channel.data(), static_cast<int32_t>(channel.size()),
                                        from.data(), static_cast<int32_t>(from.size()));
    }
    // The channel code is a fixed field of 32 characters that may be padded with blanks. The name
    // is cut at the first blank, and if there is none, substr gets npos and keeps the whole field.
    std::string source() const {
        return std::string(ctx()->mm_source_channel->chancode,
                           strnlen(ctx()->mm_source_channel->chancode, 32))
            .substr(0, std::string(ctx()->mm_source_channel->chancode, 32).find(' '));
    }
    // Must start out zeroed: the teardown reads a null pointer as no open message.
    QOVA_nq nq_{};
};

// Checks the order in which an empty channel argument is resolved. With QOVAinitialize(0) the
// environment is ignored and the source is l. With QOVAinitialize(1) a name from
// QOVAsetChannelName comes first, then QOVA_CHANNEL, then l.
TEST_F(EnqueueTest, EmptyChannelIsLocalOrTheProgramsOwn) {
    ASSERT_EQ(QOVAinitialize(0), ORVE__OK) << text(mm_global_reply.rp_line);
    setenv("QOVA_CHANNEL", "tcp_local", 1);
    ASSERT_EQ(start(), ORVE__OK);
    EXPECT_EQ(source(), "l") << "not a channel program";
    ASSERT_EQ(QOVAabortMessage(&nq_), ORVE__OK);
    EXPECT_EQ(nq_.really_is_void, nullptr);

    ASSERT_EQ(QOVAinitialize(1), ORVE__OK);
    ASSERT_EQ(start(), ORVE__OK);
    EXPECT_EQ(source(), "tcp_local");
    ASSERT_EQ(QOVAabortMessage(&nq_), ORVE__OK);

    // The name set by the program wins; a name too long is refused and the old one stays.
    ASSERT_EQ(QOVAsetChannelName("tcp_relay", 9), ORVE__OK);
    EXPECT_EQ(QOVAsetChannelName(std::string(33, 'x').data(), 33), ORVE__STRTRUERR);
    ASSERT_EQ(start(), ORVE__OK);
    EXPECT_EQ(source(), "tcp_relay");
    ASSERT_EQ(QOVAabortMessage(&nq_), ORVE__OK);

    // Both sources of a name are removed, the environment variable and the flag that marks a name
    // as set, while the initialization as a channel program stays in force. That leaves only the
    // fallback.
    unsetenv("QOVA_CHANNEL");
    api_state.have_global_channel = false;
    ASSERT_EQ(start(), ORVE__OK);
    EXPECT_EQ(source(), "l") << "a channel program without a name of its own";
}

// A refused start still creates the context, so the caller owes an abort even though the status
// was not ORVE__OK. The last case leaves its context to the teardown.
TEST_F(EnqueueTest, TooLongInputsKeepTheContextForTheAbort) {
    ASSERT_EQ(QOVAinitialize(0), ORVE__OK);
    EXPECT_EQ(start(std::string(40, 'c')), ORVE__STRTRUERR);
    EXPECT_NE(ctx(), nullptr);
    ASSERT_EQ(QOVAabortMessage(&nq_), ORVE__OK);
    EXPECT_EQ(start("", std::string(257, 'f')), ORVE__STRTRUERR);
    EXPECT_NE(ctx(), nullptr);
    ASSERT_EQ(QOVAabortMessage(&nq_), ORVE__OK);
    // A descriptor without a body is refused with a status of its own, different from the one for
    // a name that is too long. The sender here is valid, so the channel descriptor alone causes
    // the refusal.
    api_descriptor ch{nullptr, 0};
    char from[] = "amy@local.example";
    api_descriptor fr{from, static_cast<int32_t>(sizeof from - 1)};
    EXPECT_EQ(QOVA_start_message_envelope(&nq_, &ch, &fr), ORVE__INVSTRDES);
    EXPECT_NE(ctx(), nullptr);
}

TEST_F(EnqueueTest, EnvelopeSettingsReachTheContext) {
    ASSERT_EQ(QOVAinitialize(0), ORVE__OK);
    ASSERT_EQ(start(), ORVE__OK);
    // Each pair is the third argument of QOVAreceiptControl and the word it must leave in
    // delivery_receipt. The calls run on one context, so a word must replace the one before it: 21
    // has no 256 in it although 276 was stored just before. The 5 gives the same word as 0.
    const std::pair<int32_t, int32_t> receipts[] = {{-1, 278}, {0, 276}, {1, 21}, {2, 284}, {5, 276}};
    for (auto [arg, word] : receipts) {
        ASSERT_EQ(QOVAreceiptControl(&nq_, 3, arg, 1, 0, 7), ORVE__OK);
        EXPECT_EQ(ctx()->mm_arguments.delivery_receipt, word) << arg;
        EXPECT_EQ(ctx()->mm_read_receipts, 3);
    }
    // The word is 256 plus the bits that are kept. Of 3 only the 1 stays, giving 257, and of 68
    // only the 64 stays, giving 320. With 12 or 50 nothing is dropped: 256 + 12 = 268 and 256 + 50
    // = 306.
    const std::pair<int32_t, int32_t> flags[] = {{3, 257}, {68, 320}, {12, 268}, {0, 256}, {2 | 48, 306}};
    for (auto [arg, word] : flags) {
        ASSERT_EQ(QOVAsetRecipientFlags(&nq_, arg), ORVE__OK);
        EXPECT_EQ(ctx()->mm_arguments.delivery_receipt, word) << arg;
    }
    EXPECT_EQ(QOVA_set_recipient_flags(&nq_, 68), ORVE__OK);
    EXPECT_EQ(ctx()->mm_arguments.delivery_receipt, 320);
    // Unlike the two calls above, this one stores its argument unchanged, with no 256 added and no
    // bits dropped.
    ASSERT_EQ(QOVAsetNotary(&nq_, 12345), ORVE__OK);
    EXPECT_EQ(ctx()->mm_arguments.delivery_receipt, 12345);

    ASSERT_EQ(QOVAsetEnvelopeId(&nq_, "env-1", 5), ORVE__OK);
    EXPECT_EQ(text(ctx()->mm_original_envelope_id), "env-1");
    // A refused identifier must leave the earlier one whole, neither cleared nor replaced by the
    // first part of the long one.
    EXPECT_EQ(QOVAsetEnvelopeId(&nq_, std::string(300, 'e').data(), 300), ORVE__STRTRUERR);
    EXPECT_EQ(text(ctx()->mm_original_envelope_id), "env-1");
    ASSERT_EQ(QOVAsetReceiptAddresses(&nq_, "r@x", 3, "d@x", 3), ORVE__OK);
    EXPECT_EQ(text(ctx()->mm_read_receipt_address), "r@x");
    EXPECT_EQ(text(ctx()->mm_delivery_receipt_address), "d@x");
}

// The switch works without QOVAinitialize. The answer is 0 or 1, while the state holds
// API_ALIAS_ALL for on. The third call shows that switching off twice answers 0 the second time.
TEST_F(EnqueueTest, AliasSwitchAnswersItsPreviousValue) {
    EXPECT_EQ(QOVAexpandAliases(1), 0);
    EXPECT_EQ(api_state.do_alias_expansion, API_ALIAS_ALL);
    EXPECT_EQ(QOVAexpandAliases(0), 1);
    EXPECT_EQ(QOVAexpandAliases(0), 0);
    EXPECT_EQ(api_state.do_alias_expansion, 0);
}

// Checks where text is split and which writer gets each piece. Long text is cut at 1024
// characters, a short piece goes to the small writer and a longer one to the big writer: 1100
// characters become 1024 for the big one and 76 for the small one, and 300 go to the big one
// undivided.
TEST_F(EnqueueTest, TextGoesInPiecesOfTheRightSize) {
    ASSERT_EQ(QOVAinitialize(0), ORVE__OK);
    ASSERT_EQ(start(), ORVE__OK);
    // Installed only after the start, so the list holds nothing but what the write calls below
    // produce.
    api_set_piece_writers(&recorders);
    const std::string t1100(1100, 'a'), t300(300, 'b');
    ASSERT_EQ(QOVAwriteText(&nq_, t1100.data(), 1100), ORVE__OK);
    ASSERT_EQ(pieces.size(), 2u);
    EXPECT_EQ(pieces[0], "b:" + std::string(1024, 'a'));
    EXPECT_EQ(pieces[1], "s:" + std::string(76, 'a'));
    pieces.clear();
    ASSERT_EQ(QOVAwriteText(&nq_, t300.data(), 300), ORVE__OK);
    EXPECT_EQ(pieces, std::vector<std::string>{"b:" + t300});
    pieces.clear();
    // Null with length zero is valid input. It adds no piece at all, so the single piece checked
    // below comes from the QOVAwriteLine call alone.
    EXPECT_EQ(QOVAwriteText(&nq_, nullptr, 0), ORVE__OK);
    EXPECT_EQ(QOVAwriteLine(&nq_, nullptr, 0), ORVE__OK);
    EXPECT_EQ(pieces, std::vector<std::string>{"s:\n"}) << "an empty line is just its line feed";
    pieces.clear();

    const std::string adr(255, 'f');
    ASSERT_EQ(QOVAwriteFrom(&nq_, adr.data(), 255), ORVE__OK);
    // An address of 255 characters is accepted but shortened: the six characters of the label and
    // 249 of the address make 255, and the line feed comes on top. At 257 the address is refused
    // instead.
    EXPECT_EQ(pieces, std::vector<std::string>{"s:From: " + std::string(249, 'f') + "\n"});
    EXPECT_EQ(QOVAwriteFrom(&nq_, std::string(257, 'f').data(), 257), ORVE__STRTRUERR);
    pieces.clear();
    const std::string subject(600, 's');
    ASSERT_EQ(QOVAwriteSubject(&nq_, subject.data(), 600), ORVE__OK);
    // The label, the value and the line feed are separate pieces here, so the 600 characters go to
    // the big writer whole and nothing is cut, unlike the From line.
    EXPECT_EQ(pieces, (std::vector<std::string>{"s:Subject: ", "b:" + subject, "s:\n"}));
    pieces.clear();
    ASSERT_EQ(QOVAwriteDate(&nq_), ORVE__OK);
    ASSERT_EQ(pieces.size(), 1u);
    // rfind with position 0 looks only at the start of the string, so this is a test for a prefix.
    // The date itself changes from run to run and is not compared.
    EXPECT_EQ(pieces[0].rfind("s:Date: ", 0), 0u);
    EXPECT_EQ(pieces[0].back(), '\n');

    pieces.clear();
    char body[] = "line";
    api_descriptor d{body, 4}, bad{nullptr, 4};
    EXPECT_EQ(QOVA_write_line(&nq_, &d), ORVE__OK);
    EXPECT_EQ(QOVA_write_text(&nq_, &bad), ORVE__INVSTRDES);
    // The two pieces are from the QOVA_write_line call; the refused descriptor must not have
    // written anything before its status came back.
    EXPECT_EQ(pieces, (std::vector<std::string>{"s:line", "s:\n"}));
}

// Covers both a handle holding a null context and a null pointer in place of the handle. The other
// arguments are short and well formed, so the handle is what gets refused. The index in a failure
// counts from 0: call 20 is the envelope start with a null handle.
TEST_F(EnqueueTest, NullHandleIsABadContextEverywhere) {
    QOVA_nq none{};
    api_descriptor d{const_cast<char *>("x"), 1};
    const int32_t results[] = {
        QOVAsetEnvelopeId(&none, "x", 1), QOVA_set_envelope_id(&none, &d),
        QOVAreceiptControl(&none, 0, 0, 0, 0, 0), QOVAsetNotary(&none, 1),
        QOVAsetReceiptAddresses(&none, "x", 1, "y", 1), QOVAsetLimits(&none, 1, 1, 1),
        QOVAsetRecipientType(&none, 1, 0, 0, 0), QOVAsetSpecials(&none, 1, 1),
        QOVAaliasNoExpansion(&none), QOVAaddRecipient(&none, "x", 1, nullptr, 0),
        QOVAstartMessageHeader(&none), QOVAwriteDate(&none), QOVAwriteFrom(&none, "x", 1),
        QOVAwriteSubject(&none, "x", 1), QOVAstartMessageBody(&none), QOVAwriteText(&none, "x", 1),
        QOVAwriteLine(&none, "x", 1), QOVAenqueueMessage(&none), QOVAabortMessage(&none),
        QOVAsetRecipientFlags(&none, 4), QOVAstartMessageEnvelope(nullptr, "", 0, "a", 1),
        QOVAenqueueMessage(nullptr), QOVA_write_text(nullptr, &d)};
    for (size_t i = 0; i < sizeof results / sizeof results[0]; ++i)
        EXPECT_EQ(results[i], ORVE__BADCONTEXT) << "call " << i;
}

// Stands in for the follow-up step and makes the completion fail. The value is both stored in the
// reply and returned, and the text is what QOVAgetErrorText must give back afterwards.
rp_replyval temporary_followup(LOC_mmc_wtend *f, bool, bool) {
    f->context->mm_local_reply.rp_val = 224;
    initstrings(&f->context->mm_local_reply.rp_line, "queue is full");
    return 224;
}

TEST_F(EnqueueTest, MessageIsQueuedForItsChannel) {
    ASSERT_EQ(QOVAinitialize(0), ORVE__OK);
    ASSERT_EQ(start(), ORVE__OK);
    EXPECT_EQ(QOVAaddRecipient(&nq_, "bob@relay.example", 17, nullptr, 0), ORVE__OK);
    ASSERT_EQ(QOVAstartMessageHeader(&nq_), ORVE__OK);
    ASSERT_EQ(QOVAwriteSubject(&nq_, "hello", 5), ORVE__OK);
    ASSERT_EQ(QOVAstartMessageBody(&nq_), ORVE__OK);
    ASSERT_EQ(QOVAwriteLine(&nq_, "the body", 8), ORVE__OK);
    char err[300];
    // The length goes in as the room for text and comes back as the length used, so it has to be
    // set again before the buffer is reused. One byte of the buffer is kept out of it.
    int32_t len = 299;
    ASSERT_EQ(QOVAenqueueMessage(&nq_), ORVE__OK)
        << (QOVAgetErrorText(&nq_, err, &len), std::string(err, len));
    EXPECT_EQ(nq_.really_is_void, nullptr);
    EXPECT_EQ(files_in(queue_ + "/tcp_relay").size(), 1u);
}

// An 8-bit recipient through the public calls: the SMTP channel refuses it as an 8-bit address,
// a channel that is not SMTP queues it with its bytes as they came; neither is starred into
// another mailbox.
TEST_F(EnqueueTest, EightBitRecipientIsRefusedOrKeptNeverStarred) {
    // The configuration with a channel d_box (not SMTP) for box.example.
    std::string cnf = std::string(api_test::API_MAIN_CNF) + "\nd_box\nbox.example\n";
    // The rewrite rule goes in right after the first line of the configuration, while the channel
    // block was appended at its end. The file has to be written before QOVAinitialize reads it.
    cnf.insert(cnf.find('\n') + 1, "box.example $U@box.example\n");
    file("main.cnf", cnf);
    mkdir((queue_ + "/d_box").c_str(), 0700);
    ASSERT_EQ(QOVAinitialize(0), ORVE__OK);
    ASSERT_EQ(start(), ORVE__OK);
    const std::string smtp = "caf\xc3\xa9@relay.example", box = "caf\xc3\xa9@box.example";
    // A refused recipient does not spoil the message: the second recipient is added to the same
    // envelope and the enqueue below succeeds with that one alone.
    EXPECT_NE(QOVAaddRecipient(&nq_, smtp.data(), static_cast<int32_t>(smtp.size()), nullptr, 0), ORVE__OK);
    char err[300];
    int32_t len = 299;
    QOVAgetErrorText(&nq_, err, &len);
    EXPECT_NE(std::string(err, static_cast<size_t>(len)).find("8bit"), std::string::npos)
        << std::string(err, static_cast<size_t>(len));
    EXPECT_EQ(QOVAaddRecipient(&nq_, box.data(), static_cast<int32_t>(box.size()), nullptr, 0), ORVE__OK);
    ASSERT_EQ(QOVAstartMessageBody(&nq_), ORVE__OK);
    ASSERT_EQ(QOVAwriteLine(&nq_, "the body", 8), ORVE__OK);
    len = 299;
    ASSERT_EQ(QOVAenqueueMessage(&nq_), ORVE__OK) << (QOVAgetErrorText(&nq_, err, &len), std::string(err, len));
    EXPECT_TRUE(files_in(queue_ + "/tcp_relay").empty());
    const auto queued = files_in(queue_ + "/d_box");
    ASSERT_EQ(queued.size(), 1u);
    const std::string bytes = orve_test::read_file(queue_ + "/d_box/" + queued[0]);
    EXPECT_NE(bytes.find(box), std::string::npos) << bytes;
    // The accented letter is two bytes, so replacing each with a star would give exactly this
    // text.
    EXPECT_EQ(bytes.find("caf**"), std::string::npos) << bytes;
}

// Two failures that leave the handle in different states. Without recipients the enqueue gives
// ORVE__NOOP and ends the message, so the handle can be started again directly. After the
// temporary failure the context is kept and the caller must abort it.
TEST_F(EnqueueTest, NoAddresseesEndsTheHandleAndTemporaryFailureKeepsIt) {
    ASSERT_EQ(QOVAinitialize(0), ORVE__OK);
    ASSERT_EQ(start(), ORVE__OK);
    ASSERT_EQ(QOVAstartMessageHeader(&nq_), ORVE__OK);
    ASSERT_EQ(QOVAstartMessageBody(&nq_), ORVE__OK);
    EXPECT_EQ(QOVAenqueueMessage(&nq_), ORVE__NOOP);
    EXPECT_EQ(nq_.really_is_void, nullptr);

    mm_set_wtend_followup_routine(temporary_followup);
    ASSERT_EQ(start(), ORVE__OK);
    ASSERT_EQ(QOVAaddRecipient(&nq_, "bob@relay.example", 17, nullptr, 0), ORVE__OK);
    mmc_good_to_reprocess(ctx());
    ASSERT_EQ(QOVAstartMessageHeader(&nq_), ORVE__OK);
    ASSERT_EQ(QOVAstartMessageBody(&nq_), ORVE__OK);
    EXPECT_EQ(QOVAenqueueMessage(&nq_), ORVE__NO);
    ASSERT_NE(nq_.really_is_void, nullptr) << "the context stays for its text and the abort";
    EXPECT_EQ(ctx()->mm_wadr_picky, 0) << "restored after the completion";
    char err[100];
    int32_t len = 99;
    EXPECT_EQ(QOVAgetErrorText(&nq_, err, &len), ORVE__OK);
    EXPECT_EQ(std::string(err, len), "queue is full");
    EXPECT_EQ(QOVAabortMessage(&nq_), ORVE__OK);
    EXPECT_EQ(nq_.really_is_void, nullptr);
}

TEST_F(EnqueueTest, QueueDirectoryTooLongToNameQueuesNothing) {
    if (!alone_or_rerun()) return;
    // 300 characters and more, each component short enough to exist: a prefix cut at 255 would
    // name a directory inside the last component's parent.
    const std::string base = dir_ + "/q";
    // Each pass adds 91 characters. From a base of 30 the length goes 121, 212, 303 and the loop
    // stops, with no single component longer than 90.
    std::string deep = base;
    while (deep.size() < 300) deep += "/" + std::string(90, 'd');
    // The channel directories really exist, so a failed enqueue cannot be put down to a missing
    // directory.
    for (const char *c : {"l", "tcp_local", "tcp_relay"})
        std::filesystem::create_directories(deep + "/" + c);
    queue_ = deep;
    tailor();
    // Taken after the directories and the configuration are in place, so whatever is new later was
    // made by the calls below.
    const std::set<std::string> before = tree_of(dir_);

    ASSERT_EQ(QOVAinitialize(0), ORVE__OK);
    ASSERT_EQ(start(), ORVE__OK);
    ASSERT_EQ(QOVAaddRecipient(&nq_, "bob@relay.example", 17, nullptr, 0), ORVE__OK);
    ASSERT_EQ(QOVAstartMessageHeader(&nq_), ORVE__OK);
    ASSERT_EQ(QOVAstartMessageBody(&nq_), ORVE__OK);
    ASSERT_EQ(QOVAwriteLine(&nq_, "the body", 8), ORVE__OK);
    EXPECT_NE(QOVAenqueueMessage(&nq_), ORVE__OK);
    // The test does not fix whether this failure keeps the context, so both outcomes are handled.
    if (nq_.really_is_void != nullptr) QOVAabortMessage(&nq_);

    std::set<std::string> added;
    for (const std::string &p : tree_of(dir_))
        if (before.count(p) == 0 && p.find("/q/") != std::string::npos) added.insert(p);
    // Reading the first element is fine even though the set should be empty: the message is
    // evaluated only on failure, when there is at least one path.
    EXPECT_TRUE(added.empty()) << *added.begin();
}

// A SEND_ACCESS refusal of one recipient is that call's status and text; on a channel that
// accepts every address the same refusal becomes a failure notice to the sender, which the
// completion hands to the notification layer (the follow-up routine) with the message.
bool followup_notices = false;
rp_replyval record_notices(LOC_mmc_wtend *, bool, bool notices) {
    followup_notices = notices;
    return 9;
}

TEST_F(EnqueueTest, SendAccessRefusalOfARecipient) {
    // The entry names the destination channel and the full address in its last two fields, so bob
    // is refused and carl on the same host is not. The blank in the reply text is written with a
    // dollar sign in front, and the caller gets the text followed by the address.
    file("mappings", "SEND_ACCESS\n  *|*|tcp_relay|bob@relay.example  $N$X5.7.1|Relaying$ denied\n");
    ASSERT_EQ(QOVAinitialize(0), ORVE__OK);
    ASSERT_EQ(start(), ORVE__OK);
    EXPECT_EQ(QOVAaddRecipient(&nq_, "bob@relay.example", 17, nullptr, 0), rpvaluetoerror(217));
    char err[300];
    int32_t len = 299;
    EXPECT_EQ(QOVAgetErrorText(&nq_, err, &len), ORVE__OK);
    EXPECT_EQ(std::string(err, len), "Relaying denied: bob@relay.example");
    EXPECT_EQ(QOVAaddRecipient(&nq_, "carl@relay.example", 18, nullptr, 0), ORVE__OK);
    ASSERT_EQ(QOVAabortMessage(&nq_), ORVE__OK);
    // The library is closed down completely before main.cnf is rewritten, so the next
    // QOVAinitialize starts over with the changed channel.
    QOVAdone();
    mm_end(MM_QUIET_END);

    std::string cnf = api_test::API_MAIN_CNF;
    // The 14 is the length of the text searched for, so the keyword is added to the channel line
    // and the rest of it stays.
    cnf.replace(cnf.find("tcp_local smtp"), 14, "tcp_local smtp acceptalladdresses");
    file("main.cnf", cnf);
    followup_notices = false;
    mm_set_wtend_followup_routine(record_notices);
    ASSERT_EQ(QOVAinitialize(0), ORVE__OK);
    ASSERT_EQ(start("tcp_local"), ORVE__OK);
    EXPECT_EQ(QOVAaddRecipient(&nq_, "bob@relay.example", 17, nullptr, 0), ORVE__OK);
    EXPECT_EQ(QOVAaddRecipient(&nq_, "carl@relay.example", 18, nullptr, 0), ORVE__OK);
    // Adding bob answered ORVE__OK, so the refusal can be seen only here, as a failed entry on the
    // context. The enqueue must then report notices to the follow-up routine while carl's copy is
    // queued.
    ASSERT_NE(ctx()->mm_notary_recipients, nullptr);
    EXPECT_EQ(ctx()->mm_notary_recipients->action, mm_action_failed);
    EXPECT_EQ(text(ctx()->mm_notary_recipients->val), "bob@relay.example");
    ASSERT_EQ(QOVAstartMessageHeader(&nq_), ORVE__OK);
    ASSERT_EQ(QOVAstartMessageBody(&nq_), ORVE__OK);
    ASSERT_EQ(QOVAwriteLine(&nq_, "the body", 8), ORVE__OK);
    ASSERT_EQ(QOVAenqueueMessage(&nq_), ORVE__OK);
    EXPECT_TRUE(followup_notices);
    EXPECT_EQ(files_in(queue_ + "/tcp_relay").size(), 1u); // carl's copy
}

// A FROM_ACCESS refusal is the envelope start's status, permanent or temporary by its class,
// and nothing can be queued on the refused envelope however the caller goes on.
TEST_F(EnqueueTest, FromAccessRefusalIsReturnedAndQueuesNothing) {
    const struct {
        const char *result;
        rp_replyval reply; // the refusal's reply value: 217 permanent, 136 temporary
        const char *text;
    } rows[] = {{"$N", 217, "Initial access check failure"},
                {"$N$X4.2.1", 136, "Initial access check failure"},
                {"4.2.1|Try$ later$N$X", 136, "Try later"},
                {"5.1.0|Go$ away$N$X", 217, "Go away"}};
    for (const auto &r : rows) {
        SCOPED_TRACE(r.result);
        file("mappings", std::string("FROM_ACCESS\n  *  ") + r.result + "\n");
        ASSERT_EQ(QOVAinitialize(0), ORVE__OK);
        const int32_t status = start();
        EXPECT_EQ(status, rpvaluetoerror(r.reply)) << QOVAerrorToText(status);
        // Whatever the row, the low bit of the refusal status has to be clear.
        EXPECT_EQ(status & 1, 0);
        ASSERT_NE(nq_.really_is_void, nullptr) << "the context stays for its text and the abort";
        char err[300];
        int32_t len = 299;
        EXPECT_EQ(QOVAgetErrorText(&nq_, err, &len), ORVE__OK);
        EXPECT_EQ(std::string(err, len), r.text);
        // The refusal sticks to the context: adding a recipient and enqueuing must both give the
        // status of the start again.
        EXPECT_EQ(QOVAaddRecipient(&nq_, "bob@relay.example", 17, nullptr, 0), status);
        // The results of these three calls are deliberately not checked. The caller is one that
        // ignores errors, and what counts is that the enqueue still fails.
        QOVAstartMessageHeader(&nq_);
        QOVAstartMessageBody(&nq_);
        QOVAwriteLine(&nq_, "the body", 8);
        EXPECT_EQ(QOVAenqueueMessage(&nq_), status);
        ASSERT_NE(nq_.really_is_void, nullptr);
        EXPECT_EQ(QOVAabortMessage(&nq_), ORVE__OK);
        EXPECT_TRUE(files_in(queue_ + "/tcp_relay").empty());
        // Each row writes its own mappings file, so the library is closed down here and
        // initialized again at the top of the loop.
        QOVAdone();
        mm_end(MM_QUIET_END);
    }
}

// Submitters killed at random points (SIGKILL, inside the keyed-database environment that the
// return-address mapping opens at envelope start, or anywhere else) do not stop the host: a new
// process enqueues at once. Bounded: 500 kills or four seconds, whichever comes first, but at
// least 50 kills (forks are slow under the sanitizers and on a loaded machine).
TEST_F(EnqueueTest, KilledSubmittersDoNotStopTheNextOne) {
    if (!alone_or_rerun()) return;
    ASSERT_EQ(QOVAinitialize(0), ORVE__OK);
    // Runs a whole message on a handle of its own and returns the first status that is not
    // ORVE__OK, skipping the later steps. The abort covers a message that stopped halfway; after a
    // successful enqueue the pointer is null.
    auto submit = [] {
        QOVA_nq nq{};
        int32_t s = QOVAstartMessageEnvelope(&nq, "", 0, "amy@local.example", 17);
        if (s == ORVE__OK) s = QOVAaddRecipient(&nq, "bob@relay.example", 17, nullptr, 0);
        if (s == ORVE__OK) s = QOVAstartMessageHeader(&nq);
        if (s == ORVE__OK) s = QOVAstartMessageBody(&nq);
        if (s == ORVE__OK) s = QOVAwriteLine(&nq, "the body", 8);
        if (s == ORVE__OK) s = QOVAenqueueMessage(&nq);
        if (nq.really_is_void != nullptr) QOVAabortMessage(&nq);
        return s;
    };
    // The reverse database exists, so that every submitter opens a handle on it too.
    ASSERT_EQ(orve_test::run_in_child([] {
                  vstring k, v;
                  orve::cs_sets(&k, "someone@else.example");
                  orve::cs_sets(&v, "other@else.example");
                  return os_make_database_entry(reverse_database, &k, &v, true, 1, false, 0) == 1 ? 0 : 1;
              }),
              0);
    // The fixed seed repeats the sequence of delays, but the point a submitter has reached when it
    // is killed still depends on scheduling.
    std::mt19937 rng(45);
    // Four seconds, or longer on a loaded machine until the 50 kills the test needs are done
    // (never past 30 seconds).
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(4);
    const auto last_chance = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    constexpr int BATCH = 10;
    int killed = 0;
    // With 40 kills after five seconds it goes on, with 60 it stops, and after 30 seconds it stops
    // either way. It is asked only between batches, so the count can end a little above 500.
    auto more = [&] {
        const auto now = std::chrono::steady_clock::now();
        return killed < 500 && now < last_chance && (now < deadline || killed < 50);
    };
    while (more()) {
        pid_t kids[BATCH];
        // Output still buffered at the fork would be copied into the children and could be printed
        // more than once.
        std::fflush(nullptr);
        for (pid_t &k : kids) {
            k = fork();
            if (k == 0) {
                // Until killed, at whatever point it is; a few messages at most, so that the
                // queue stays small.
                for (int i = 0; i < 3; ++i) submit();
                // A child that finishes its messages early waits here to be killed. It must not
                // run on into the parent's loop or the test framework, which is why _exit follows.
                pause();
                _exit(0);
            }
        }
        // Up to about 8 milliseconds for the batch, then up to half a millisecond before each
        // kill, so the children die at scattered points of their work.
        usleep(static_cast<useconds_t>(rng() % 8000));
        for (pid_t k : kids) {
            // A failed fork leaves -1 here, and kill with -1 would signal every process this user
            // may signal. Such an entry is not counted either.
            if (k <= 0) continue;
            usleep(static_cast<useconds_t>(rng() % 500));
            kill(k, SIGKILL);
            // Waiting collects the dead child, so hundreds of ended processes do not pile up, and
            // it makes sure the child is gone before it is counted.
            waitpid(k, nullptr, 0);
            ++killed;
        }
    }
    EXPECT_GE(killed, 50) << "too few submitters were started and killed in the time";
    // The check runs in a new process, as the next submitter on the host would. Exit code 1 means
    // the enqueue failed, and 2 means it worked but took more than a second, as it would if it had
    // to wait for something a killed process left behind.
    const int rc = orve_test::run_in_child([&] {
        const auto start = std::chrono::steady_clock::now();
        const int32_t s = submit();
        const double took =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        if (s != ORVE__OK) {
            std::fprintf(stderr, "the enqueue after %d kills gave %s\n", killed, QOVAerrorToText(s));
            return 1;
        }
        if (took > 1.0) {
            std::fprintf(stderr, "the enqueue after %d kills took %.2f s\n", killed, took);
            return 2;
        }
        return 0;
    });
    EXPECT_EQ(rc, 0) << "after " << killed << " kills";
}

} // namespace

// An 8-bit original address given to QOVAaddRecipient reaches the queue file byte for byte, with
// or without its address type.
TEST_F(EnqueueTest, EightBitOriginalAddressIsQueuedAsGiven) {
    ASSERT_EQ(QOVAinitialize(0), ORVE__OK);
    const std::string stored = "caf\xc3\xa9+x=y@relay.example";
    // Both forms must give the same lines in the queue file. The type is split off to a line of
    // its own when given and filled in as rfc822 when not.
    for (const std::string &orig : {stored, "rfc822;" + stored}) {
        SCOPED_TRACE(orig);
        ASSERT_EQ(start(), ORVE__OK);
        ASSERT_EQ(QOVAaddRecipient(&nq_, "bob@relay.example", 17, orig.data(), static_cast<int32_t>(orig.size())),
                  ORVE__OK);
        ASSERT_EQ(QOVAstartMessageBody(&nq_), ORVE__OK);
        ASSERT_EQ(QOVAwriteLine(&nq_, "the body", 8), ORVE__OK);
        ASSERT_EQ(QOVAenqueueMessage(&nq_), ORVE__OK);
        const auto queued = files_in(queue_ + "/tcp_relay");
        ASSERT_EQ(queued.size(), 1u);
        const std::string path = queue_ + "/tcp_relay/" + queued[0];
        const std::string bytes = orve_test::read_file(path);
        // The line ends are part of the search, so the address must fill its line completely and
        // stand directly between the type and the recipient it belongs to.
        EXPECT_NE(bytes.find("\r\nj;rfc822\r\nf;" + stored + "\r\nbob@relay.example\r\n"), std::string::npos) << bytes;
        // The queue directory is shared by both rounds, and the second one again expects exactly
        // one file.
        std::remove(path.c_str());
    }
}
