// Tests of the submission context's life cycle, its reply record and the abort texts.
#include "syntax/encoded_words.h"
#include "submit_fixture.h"

#include "core/fatal.h"
#include "submit/msgtext.h"

#include <cstring>

using namespace submit_test;

namespace {

using ContextTest = SubmitTest;

// The count of 5 is a mark: a second initialisation that cleared the context in place would leave
// the pointer equal but lose the mark.
TEST_F(ContextTest, InitOnASetPointerChangesNothing) {
    mm_context *before = ctx_;
    ctx_->mm_transactioncount = 5;
    EXPECT_EQ(mmc_sbinit(&ctx_), 9);
    EXPECT_EQ(ctx_, before);
    EXPECT_EQ(ctx_->mm_transactioncount, 5);
    EXPECT_EQ(ctx_->mm_zero_address->left, ctx_->mm_zero_address);
    EXPECT_EQ(ctx_->mm_session_unique_id.length, 16);
    EXPECT_EQ(vtext(ctx_->mm_header_charset7), "UNKNOWN");
    EXPECT_EQ(ctx_->mm_solicit.length, -1);
}

// The first kill drops the text just written and goes back to the start state; the second meets a
// context with nothing left to drop and must still answer 9.
TEST_F(ContextTest, KillTwiceAndEndNil) {
    std::string text = "A: 1\n\nbody\n";
    mmc_charwtxt(ctx_, text.data(), static_cast<int32_t>(text.size()));
    EXPECT_EQ(mmc_wkill(ctx_), 9);
    EXPECT_EQ(ctx_->mm_in_place[0], mm_in_start);
    EXPECT_EQ(ctx_->mm_tmpchunk_first[0], nullptr);
    EXPECT_EQ(mmc_wkill(ctx_), 9);
    EXPECT_EQ(mmc_wkill(nullptr), 9);
    // A pointer to a null context counts as already ended, so mmc_sbend may be called on a context
    // that was not made.
    mm_context *none = nullptr;
    EXPECT_EQ(mmc_sbend(&none), 9);
    mm_context *other = nullptr;
    ASSERT_EQ(mmc_sbinit(&other), 9);
    EXPECT_EQ(mmc_sbend(&other), 9);
    EXPECT_EQ(other, nullptr);
}

TEST_F(ContextTest, EndReleasesTheDecodersCharsetMap) {
    // A map the RFC 2047 decoder cached in the context goes with the context (LeakSanitizer
    // reports it otherwise).
    mm_context *c = nullptr;
    ASSERT_EQ(mmc_sbinit(&c), 9);
    // The context owns the map from here on, and the test keeps no pointer to delete it by.
    c->mm_charset_map = new he_decode_map{-1, -1, nullptr};
    EXPECT_EQ(mmc_sbend(&c), 9);
    EXPECT_EQ(c, nullptr);
}

TEST_F(ContextTest, ReplyRecord) {
    // The text is longer than a reply line holds, so 300 characters are cut to 256, while the
    // value and the status are kept whole.
    std::string long_text(300, 'r');
    mmc_wrply(ctx_, 170, long_text.data(), 300, 2, 0);
    rp_bufstruct r;
    EXPECT_EQ(mmc_rrply(ctx_, &r), 9);
    EXPECT_EQ(r.rp_val, 170);
    EXPECT_EQ(r.rp_line.length, 256);
    EXPECT_EQ(r.os_val1, 2);
    // With a null context the reply goes to a record outside ctx_, and mmc_rrply finds it again
    // when it is also given null.
    mmc_wrply(nullptr, 136, "global", 6, 0, 0);
    EXPECT_EQ(mmc_rrply(nullptr, &r), 9);
    EXPECT_EQ(vtext(r.rp_line), "global");
    // The length argument decides, not the text: length 0 empties the line although "x" is passed,
    // and nothing of the older 256 characters stays.
    mmc_wrply(ctx_, 9, "x", 0, 0, 0);
    mmc_rrply(ctx_, &r);
    EXPECT_EQ(r.rp_line.length, 0);
}

TEST_F(ContextTest, SpilledTemporaryFileIsClosedAtTheEnd) {
    // With no blocks allowed in memory, about 2000 characters are enough to force the text out to
    // a temporary file.
    master_->max_internal_blocks = 0;
    std::string text = "A: 1\n\n" + std::string(2000, 'z') + "\n";
    mmc_charwtxt(ctx_, text.data(), static_cast<int32_t>(text.size()));
    EXPECT_EQ(ctx_->mm_tmpfile_open[0], mm_tmp_inuse);
    // The temporary file's name was removed when it was made: closed, not deleted, at the end.
    EXPECT_EQ(ctx_->mm_tmpfile_names[0].length, 0);
    mmc_wkill(ctx_);
    EXPECT_EQ(ctx_->mm_tmpfile_open[0], mm_tmp_inuse); // kept for the next message
}

// Runs the body and hands back the text of the fatal error it throws. "(returned)" marks a body
// that came back, so an abort that does not happen fails the comparison instead of passing unseen.
std::string abort_text(const std::function<void()> &body) {
    try {
        body();
    } catch (const orve::fatal_error &e) {
        return e.text;
    }
    return "(returned)";
}

TEST_F(ContextTest, AbortTexts) {
    mm_context *saved = mm_context_default;
    // The abort routines take no context and read the reply from the default one, so it is set to
    // ctx_ here and put back at the end for the tests that follow.
    mm_context_default = ctx_;
    mmc_wrply(ctx_, 170, "cannot open", 11, 2, 0);
    vstring err;
    err.length = 0;
    // The expected system text for status 2 is built at run time, because its wording belongs to
    // the platform. The length must be 0 first, since the routine appends.
    caterrormessage(&err, 2, false);
    EXPECT_EQ(abort_text([] { mm_abort_program("fatal", 5, true); }),
              "fatal -- cannot open:" + vtext(err) + " (2)");
    mmc_wrply(ctx_, 9, "fine", 4, 2, 0);
    EXPECT_EQ(abort_text([] { mm_abort_program_string("fatal", true); }), "fatal -- fine");
    EXPECT_EQ(abort_text([] { mm_abort_program_int("bad", 3, 7); }), "bad, status = 7");
    mm_context_default = saved;
}

} // namespace
