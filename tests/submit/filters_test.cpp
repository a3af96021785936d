// Header-addition records combined for recipients of two lists, and the per-recipient filters
// of a channel and of the recipient.
#include "recipient_fixture.h"

#include "config/pools.h"
#include "syntax/headerstruct.h"

#include <cstdlib>

using namespace recipient_test;

namespace {

// Follows the lwnex chain from he_weave_first rather than the lnext chain of one field type, so
// the result shows the order of the header as a whole. A line's overflow chain is not read, so
// this suits short lines.
std::vector<std::string> woven(he_header h) {
    std::vector<std::string> out;
    for (he_line_buffer *l = h[he_weave_first]; l != nullptr; l = l->lwnex)
        out.push_back(std::string(l->ltext.body, static_cast<size_t>(l->ltext.length)));
    return out;
}

class HeaderAdditionTest : public RecipientTest {
  protected:
    // The record becomes the head of the context's list, which owns it, so a test must not free
    // it. An empty line leaves the header initialised but without lines.
    mm_header_addition_record *record(const std::string &tag, const std::string &line) {
        auto *h = static_cast<mm_header_addition_record *>(std::calloc(1, sizeof(mm_header_addition_record)));
        he_init_header(h->header);
        h->addtag = vs(tag);
        if (!line.empty()) {
            vstring v = vs(line);
            he_add_vstring_header(&v, he_comments, he_comments, HE_ADD_LAST, h->header);
        }
        h->link = ctx_->mm_last_header_addition; // freed with the context
        ctx_->mm_last_header_addition = h;
        return h;
    }
};

// A null source returns 0 and leaves the destination alone. Two real records give a combined one
// that is found again for the same pair in the same order, while the reverse order gets a record
// of its own.
TEST_F(HeaderAdditionTest, CombinedOncePerOrderedPair) {
    mm_header_addition_record *a = record("ta", "from a"), *b = record("tb", "from b");
    mm_header_addition_record *dst = a;
    EXPECT_EQ(mmc_append_header_addition(ctx_, &dst, nullptr), 0);
    EXPECT_EQ(dst, a);
    dst = nullptr;
    EXPECT_EQ(mmc_append_header_addition(ctx_, &dst, b), 1);
    EXPECT_EQ(dst, b); // taken as it is, not copied

    // The call replaces the pointer it is given, so each combination starts from its own variable.
    // Reusing ab1 would append b to the combined record instead of asking for the pair a, b again.
    mm_header_addition_record *ab1 = a, *ab2 = a, *ba = b;
    ASSERT_EQ(mmc_append_header_addition(ctx_, &ab1, b), 1);
    ASSERT_EQ(mmc_append_header_addition(ctx_, &ab2, b), 1);
    ASSERT_EQ(mmc_append_header_addition(ctx_, &ba, a), 1);
    EXPECT_EQ(ab1, ab2);
    EXPECT_NE(ab1, ba);
    EXPECT_EQ(str(ab1->addtag), "ta tb");
    EXPECT_EQ(str(ba->addtag), "tb ta");
    EXPECT_EQ(woven(ab1->header), (std::vector<std::string>{"from a", "from b"}));
    EXPECT_EQ(woven(ba->header), (std::vector<std::string>{"from b", "from a"}));
    // The sources keep their own lines.
    EXPECT_EQ(woven(a->header), (std::vector<std::string>{"from a"}));
    EXPECT_EQ(woven(b->header), (std::vector<std::string>{"from b"}));
}

// An empty tag adds neither text nor a separator, so the blank appears in the last row alone. Each
// row builds new records, so no earlier pair can answer for it.
TEST_F(HeaderAdditionTest, NoStrayBlanksInTags) {
    struct row {
        std::string first, second, joined;
    };
    const row rows[] = {{"ta", "", "ta"}, {"", "tb", "tb"}, {"", "", ""}, {"ta", "tb", "ta tb"}};
    for (const row &r : rows) {
        mm_header_addition_record *dst = record(r.first, ""), *src = record(r.second, "");
        ASSERT_EQ(mmc_append_header_addition(ctx_, &dst, src), 1);
        EXPECT_EQ(str(dst->addtag), r.joined) << r.first << "+" << r.second;
    }
}

// The filter layer's attachment, counted; it answers the next of `results`.
struct attach_double {
    // The double is installed as a plain function pointer and has no object to keep state in,
    // hence the function-local statics. They outlive a test, so SetUp clears them.
    static std::vector<int32_t> &results() {
        static std::vector<int32_t> r;
        return r;
    }
    static std::vector<std::string> &calls() {
        static std::vector<std::string> c;
        return c;
    }
    // Logs "level:url:owner", with "-" for a null owner, and takes its answer from the front of
    // the queue. An empty queue answers 1.
    static int32_t run(mm_context *, const bigvstring *url, const vstring *, const vstring *owner, mm_sieve **,
                       int32_t level, mm_channel *, vstring *, mm_alias_arguments *) {
        calls().push_back(std::to_string(level) + ":" + std::string(url->body, static_cast<size_t>(url->length)) +
                          ":" + (owner != nullptr ? str(*owner) : std::string("-")));
        const int32_t r = results().empty() ? 1 : results().front();
        if (!results().empty())
            results().erase(results().begin());
        return r;
    }
};

class SieveFileTest : public RecipientTest {
  protected:
    // The whole routine table is saved, and one entry is replaced in a copy, so the other routines
    // keep working as before.
    void SetUp() override {
        RecipientTest::SetUp();
        saved_ = mm_get_alias_source_routines();
        mm_alias_source_routines r = saved_;
        r.process_sieve_file = attach_double::run;
        mm_set_alias_source_routines(&r);
        attach_double::calls().clear();
        attach_double::results().clear();
    }
    void TearDown() override {
        mm_set_alias_source_routines(&saved_);
        RecipientTest::TearDown();
    }
    int32_t pool(const std::string &text) {
        vstring t = vs(text);
        return mm_put_pool_string(&t, 0, false);
    }
    int32_t run() {
        vstring x = vs("ann@x.example"), mbox = vs("ann");
        mm_sieve *sieve = nullptr;
        return mmc_add_sieve_file(ctx_, &chan(tcp_), &x, &mbox, &sieve, &ctx_->mm_arguments);
    }
    mm_alias_source_routines saved_{};
};

// With both templates set, the channel's filter is attached first at level 1, owned by the return
// address, then the recipient's at level 0, owned by the recipient.
TEST_F(SieveFileTest, ChannelThenRecipientLevelAndTheSmallerResult) {
    // Neither template applies: 1, nothing attached.
    EXPECT_EQ(run(), 1);
    EXPECT_TRUE(attach_double::calls().empty());
    chan(tcp_).sieve = pool("file:///filters/channel.sieve");
    chan(tcp_).destinationsieve = pool("file:///filters/user.sieve");
    chan(tcp_).returnaddress = pool("postmaster@x.example");
    EXPECT_EQ(run(), 1);
    ASSERT_EQ(attach_double::calls().size(), 2u);
    // rfind with position 0 can match only at the start, so this is a prefix test.
    EXPECT_EQ(attach_double::calls()[0].rfind("1:", 0), 0u);
    EXPECT_NE(attach_double::calls()[0].find(":postmaster@x.example"), std::string::npos);
    EXPECT_EQ(attach_double::calls()[1].rfind("0:", 0), 0u);
    EXPECT_NE(attach_double::calls()[1].find(":ann@x.example"), std::string::npos);
    // The negative answer is placed first, then second, so returning simply the first or the last
    // result would fail one of the two checks.
    attach_double::results() = {-9, 1};
    EXPECT_EQ(run(), -9);
    attach_double::results() = {1, -8};
    EXPECT_EQ(run(), -8);
}

} // namespace
