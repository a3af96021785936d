// The alias variants of a mailbox, the postmaster rule, dequoting, the digest form of a list
// member and the recipient's envelope sender from the list template.
#include "recipient_fixture.h"

#include <cstdlib>

using namespace recipient_test;

namespace {

// Checks how a mailbox is turned into the ordered list of alias forms to look up, along with the
// small address helpers around that step. The fixture fills a fresh work record, runs
// mm_build_variants and returns the forms as strings; the record stays in st_ so a test can also
// check the positions and counts of its latest call. The remaining tests need no context: they
// pass strings to one helper and compare the result.
class VariantsTest : public RecipientTest {
  protected:
    std::vector<std::string> variants(const std::string &mbox, int32_t domains, int32_t transfer,
                                      int16_t channel, int32_t *url, bool all = true) {
        rec_->alias_domains = domains;
        chan(channel).subaddresstransfer = transfer;
        // A new zeroed record for every call, so no variants or counts carry over from the
        // previous one.
        st_ = std::make_unique<LOC_mm_wadr2>();
        std::memset(static_cast<void *>(st_.get()), 0, sizeof(LOC_mm_wadr2));
        st_->channel = &chan(channel);
        // Copied at this point, so a test must change the channel's localbehavior before calling
        // variants().
        st_->use_localbehavior = chan(channel).localbehavior;
        st_->mbox_dequoted = vs(mbox);
        vstring host = vs("local.example");
        mm_build_variants(st_.get(), &host);
        *url = st_->variant_url;
        std::vector<std::string> out;
        // variant_total covers every form that was built, variant_count only those that are to be
        // tried. Passing all as false limits the list to the latter.
        const int32_t n = all ? st_->variant_total : st_->variant_count;
        // Variants are numbered from 1, which leaves 0 free to mean that there is none.
        for (int32_t i = 1; i <= n; i++)
            out.push_back(str(st_->mbox_variants[i]));
        return out;
    }
    std::unique_ptr<LOC_mm_wadr2> st_;
};

TEST_F(VariantsTest, TenVariantsOfATildeSubaddress) {
    int32_t url = 0;
    const std::vector<std::string> want = {"~ann+box@local.example", "ann+box@local.example", "ann+*@local.example",
                                           "ann@local.example",      "*+*@local.example",     "*@local.example",
                                           "~ann+box",               "ann+box",               "ann+*",
                                           "ann"};
    EXPECT_EQ(variants("~ann+box", 7, 2, local_, &url), want);
    EXPECT_EQ(url, 4);
    EXPECT_EQ(st_->variant_count, 10);
    EXPECT_EQ(st_->variant_wild1, 5);
    EXPECT_EQ(st_->variant_wild2, 6);
    EXPECT_EQ(str(st_->mbox_subaddress), "box");
}

TEST_F(VariantsTest, SubaddressTransferOneHasNoBareUser) {
    int32_t url = 0;
    const std::vector<std::string> want = {"~ann+box@local.example", "ann+box@local.example", "ann+*@local.example",
                                           "*+*@local.example",      "*@local.example",       "~ann+box",
                                           "ann+box",                "ann+*"};
    EXPECT_EQ(variants("~ann+box", 7, 1, local_, &url), want);
    EXPECT_EQ(url, 2);
}

TEST_F(VariantsTest, WhichGroupsAreTried) {
    int32_t url = 0;
    // Host forms only: without the host flag no URL variant; the local-part forms count on the
    // local host.
    EXPECT_EQ(variants("ann", 1, 2, local_, &url, false), (std::vector<std::string>{"ann"}));
    // No form with a host was made, so there is no position to record.
    EXPECT_EQ(url, 0);
    EXPECT_EQ(variants("ann", 2, 2, local_, &url, false),
              (std::vector<std::string>{"ann@local.example", "ann"}));
    EXPECT_EQ(url, 1);
    // On another channel the local-part forms are built but not tried without flag 1.
    chan(tcp_).localbehavior = 2;
    EXPECT_EQ(variants("ann", 2, 0, tcp_, &url, false), (std::vector<std::string>{"ann@local.example"}));
    // Two forms were built but one is tried, which is why the list above ends after the host form.
    EXPECT_EQ(st_->variant_total, 2);
    // Local behaviour 16 brings the wildcard forms; no subaddress, no "*+*".
    chan(tcp_).localbehavior = 2 | 16;
    EXPECT_EQ(variants("ann+", 0, 2, tcp_, &url, false), (std::vector<std::string>{"*@local.example"}));
    // The subaddress character as the first or last character is no subaddress.
    EXPECT_EQ(variants("+ann", 2, 2, local_, &url, false), (std::vector<std::string>{"+ann@local.example", "+ann"}));
}

// The blank makes quotes necessary. They enclose the local part alone, so the host stays outside
// them.
TEST_F(VariantsTest, QuotedFormsNeedQuotes) {
    int32_t url = 0;
    std::vector<std::string> got = variants("ann smith", 2, 0, local_, &url, false);
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[0], "\"ann smith\"@local.example");
    EXPECT_EQ(got[1], "\"ann smith\"");
}

TEST(PostmasterRule, OnlyTheWholeWordOrWithASubaddress) {
    struct {
        const char *in, *out;
        bool applies;
    } cases[] = {
        {"PostMaster", "postmaster", true},   {"~POSTMASTER", "~postmaster", true},
        {"postMaster+x", "postmaster+x", true}, {"postmasters", "postmasters", false},
        {"xpostmaster", "xpostmaster", false}, {"postmast", "postmast", false},
    };
    for (const auto &c : cases) {
        vstring m = vs(c.in);
        // The rule rewrites its argument in place: when it applies, the word is put in lower case,
        // while a leading tilde and the subaddress are kept. "postmasters" fails because the word
        // is followed by something other than the given '+'.
        EXPECT_EQ(mm_postmaster_rule(&m, '+'), c.applies) << c.in;
        EXPECT_EQ(str(m), c.out);
    }
}

TEST(Dequote, QuotesAndEscapesGo) {
    struct {
        const char *in, *out;
    } cases[] = {{"\"a b\"", "a b"}, {"\"a\\\"b\"", "a\"b"}, {"plain", "plain"}, {"\"", "\""}, {"\"x", "\"x"}};
    // Quotes are removed only as a pair. A lone quote, or an opening one that is never closed,
    // stays in the text.
    for (const auto &c : cases) {
        vstring in = vs(c.in), out{};
        mm_dequote_mbox(&out, &in);
        EXPECT_EQ(str(out), c.out) << c.in;
    }
}

TEST(DigestAddress, MemberBecomesAPercentForm) {
    struct {
        const char *in, *out;
    } cases[] = {
        {"user@domain.example", "user%domain.example@7.L.digest.example"},
        {"\"a b\"@domain.example", "\"a b%domain.example\"@7.L.digest.example"},
        {"u@[1.2.3.4]", "\"u%[1.2.3.4]\"@7.L.digest.example"},
        {"plain", "plain@7.L.digest.example"},
    };
    for (const auto &c : cases) {
        vstring x = vs(c.in), list = vs("L"), host = vs("digest.example"), delta = vs("7");
        // The address is replaced in place: its @ becomes %, and the new host is the delta, list
        // and host joined by dots. In a quoted address the closing quote moves behind the old
        // domain; a domain in brackets makes quotes necessary; a name without a domain gets no %.
        mm_digest_address(&x, &delta, &list, &host);
        EXPECT_EQ(str(x), c.out) << c.in;
    }
}

TEST(RecipientEnvelopeFrom, TemplateTakesTheXtextAddress) {
    struct {
        const char *templ, *adr, *out;
    } cases[] = {
        {"owner+*@list.example", "ann+x@x.example", "owner+ann+2Bx+40x+2Eexample@list.example"},
        {"*owner-list@list.example", "ann@x.example", "*owner-list@list.example"},
        {"", "ann@x.example", ""},
    };
    // The star after the plus sign is replaced by the recipient in xtext, where special characters
    // become a plus sign and two hex digits: '+' gives +2B, '@' gives +40 and '.' gives +2E. A
    // star elsewhere is ordinary text, and an empty template gives an empty sender.
    for (const auto &c : cases) {
        vstring t = vs(c.templ), a = vs(c.adr), out{};
        mm_recipient_envelope_from(&out, &t, &a);
        EXPECT_EQ(str(out), c.out) << c.templ;
    }
}

TEST(CatSubaddress, RegisteredRoutineReplacesTheDouble) {
    mm_set_catsubaddress_routine([](vstring *r, const char *p, int32_t n, const vstring *) {
        catvstrings(r, "[");
        catnchar(r, p, n);
        catvstrings(r, "]");
    });
    vstring out{}, sub = vs("s");
    mm_catsubaddress(&out, "a+*", 3, &sub);
    EXPECT_EQ(str(out), "[a+*]");
    // The routine is shared by the whole process, so it is unset here both to test the default and
    // to keep it out of later tests.
    mm_set_catsubaddress_routine(nullptr);
    // The call appends, so the earlier result must be cleared first. The default then puts the
    // subaddress in place of the star, turning a+*b into a+sb.
    out.length = 0;
    mm_catsubaddress(&out, "a+*b", 4, &sub);
    EXPECT_EQ(str(out), "a+sb");
}

} // namespace
