// Recipients over a started envelope: envelope start, recipient entry and the end of the
// recipient list on one context, as a submitting program calls them.
#include "envelope_fixture.h"

#include "submit/addrtree.h"
#include "submit/recipient.h"

namespace orve_test {
namespace {

class RecipientEnvelopeTest : public EnvelopeTest {
  protected:
    rp_bufstruct add(const std::string &adr) {
        vstring a = vs(adr), none{};
        EXPECT_EQ(mmc_wadr(ctx_, &none, &a), 9);
        rp_bufstruct r{};
        mmc_rrply(ctx_, &r);
        return r;
    }
    std::vector<std::string> listed(int16_t channel) {
        std::vector<std::string> out;
        mm_address *h = ctx_->mm_channel_addresses[channel];
        if (h == nullptr)
            return out;
        mmc_flatten_addresses(ctx_, h);
        for (mm_address *a = h->link; a != nullptr; a = a->link)
            out.emplace_back(a->val.link->val.body + a->val.base, static_cast<size_t>(a->val.length));
        return out;
    }
};

TEST_F(RecipientEnvelopeTest, RecipientsOfAStartedEnvelope) {
    ASSERT_EQ(winit("tcp_local", "someone@b.example"), 9) << reply_text();
    mmc_set_add(ctx_, 0, 0, 0, 0, 1);
    EXPECT_EQ(add("ann@b.example").rp_val, 96);
    EXPECT_EQ(add("Bob <bob@c.example>, ann@b.example").rp_val, 96);
    rp_bufstruct r = add("x@unroutable.example");
    EXPECT_EQ(r.rp_val, 216);
    EXPECT_EQ(str(r.rp_line), "no route to that domain: x@unroutable.example");
    EXPECT_EQ(r.os_val1, 5001002);
    EXPECT_EQ(listed(tcp_), (std::vector<std::string>{"ann@b.example", "bob@c.example"}));
    EXPECT_EQ(ctx_->mm_wadr_in_count, 3);
    EXPECT_EQ(ctx_->mm_wadr_out_count, 2);
    EXPECT_EQ(mmc_waend(ctx_), 9);
    // A second envelope on the same context starts with empty lists.
    ASSERT_EQ(winit("tcp_local", "other@b.example"), 9) << reply_text();
    EXPECT_TRUE(listed(tcp_).empty());
    EXPECT_EQ(add("carl@b.example").rp_val, 96);
    EXPECT_EQ(listed(tcp_), (std::vector<std::string>{"carl@b.example"}));
}

TEST_F(RecipientEnvelopeTest, CutoffAfterAStartedEnvelope) {
    tcp().recipientcutoff = 1;
    ASSERT_EQ(winit("tcp_local", "someone@b.example"), 9) << reply_text();
    mmc_set_add(ctx_, 0, 0, 0, 0, 1);
    add("a@b.example");
    add("b@b.example");
    EXPECT_EQ(mmc_waend(ctx_), 201);
    EXPECT_EQ(reply_text(), "Too many recipients specified for this message");
}

} // namespace
} // namespace orve_test
