// A realistic rule section read by the configuration reader, with channels and hosts as the
// channel section would enter them, and a hand-worked table of addresses to channels and
// rewritten texts.
#include "rewrite_fixture.h"

#include "config/configfile.h"

namespace orve_test {
namespace {

// Writes a small rule file, has the configuration reader load it, and then sends addresses through
// parsing and rewriting to see which channel and text come out. SetUp adds the channels and host
// by hand, since the file holds rules only, and the test looks the channels up by the indices kept
// in the fixture.
class RealisticConfigTest : public RewriteTest {
  protected:
    void SetUp() override {
        RewriteTest::SetUp();
        use_tailor({"ORVE_CONFIG_FILE=" + path("main.cnf")});
        write_file(path("main.cnf"),
                   "! Rewrite rules of a small site\n"
                   "example.com           $U@example.com\n"
                   "mail.example.com      $U%example.com\n"
                   ".example.com          $U%$H.example.com@intranet-daemon\n"
                   "[192.168.1.]          $U%[192.168.1.$L]@intranet-daemon\n"
                   "!  everything else leaves through the relay\n"
                   ".                     $U%$H@tcp_local-daemon\n"
                   "\n");
        mm_char_set_add(rec_->comment_chars, '!');
        // Both pointers start out null, so what TearDown frees is what was put there after this
        // point.
        rec_->domain_hash = nullptr;
        rec_->domain_template = nullptr;
        rec_->domain_hash_size = 64;
        ASSERT_TRUE(mm_read_config_file()) << str(mm_global_reply.rp_line);
        chan(local_).official_hostname = vs("example.com");
        add_host("example.com", local_, "example.com", true);
        // The second name has to equal the host after the last @ in the rule templates, here
        // intranet-daemon, for a rewritten address to find its channel.
        intranet_ = add_channel("tcp_intranet", "intranet-daemon");
        relay_ = add_channel("tcp_local", "tcp_local-daemon");
    }
    void TearDown() override {
        // Freed and set to null before the base TearDown runs, so that it cannot meet pointers to
        // freed memory.
        os_free(rec_->domain_hash);
        os_free(rec_->domain_template);
        rec_->domain_hash = nullptr;
        rec_->domain_template = nullptr;
        RewriteTest::TearDown();
    }
    int16_t intranet_ = 0, relay_ = 0;
};

TEST_F(RealisticConfigTest, AddressesToChannelsAndTexts) {
    struct {
        const char *address;
        bool envelope, backward;
        int which; // 0 local, 1 intranet, 2 relay
        const char *text;
    } cases[] = {
        {"joe@example.com", true, false, 0, "joe@example.com"},
        {"joe@mail.example.com", true, false, 0, "joe@example.com"},
        {"Joe@Sales.Example.COM", true, false, 1, "Joe@Sales.example.com"},
        {"u@[192.168.1.7]", true, false, 1, "u@[192.168.1.7]"},
        {"u@elsewhere.org", true, false, 2, "u@elsewhere.org"},
        {"\"a b\"@elsewhere.org", false, true, 2, "\"a b\"@elsewhere.org"},
        {"Joe <joe@mail.example.com>", false, false, 0, "joe@example.com"},
        {"<@mail.example.com:u@elsewhere.org>", false, false, 0, "<@example.com:u@elsewhere.org>"},
    };
    for (const auto &c : cases) {
        bigvstring b{};
        orve::cs_set(&b, c.address, static_cast<int32_t>(std::strlen(c.address)));
        ap_address_list *list = mmc_address_to_tree(nullptr, &b, nullptr, 0, 0, -1, true);
        ap_mailbox *mb = ap_addr_list_ref_to_mbox_ref(list);
        ASSERT_NE(mb, nullptr) << c.address;
        vstring text{}, name{}, mbox{}, r1{}, r2{};
        mm_mailbox_flags flags{};
        mm_channel *ch = mmc_tree_to_mailbox(nullptr, mb, &text, &name, &mbox, &r1, &r2, &flags,
                                             c.envelope, c.backward, sourceroute, 0, 0);
        // mb points into this tree and must not be used from here on; the checks below need only
        // the channel and the text.
        ap_dispose_address_list(list);
        const int16_t want = c.which == 0 ? local_ : c.which == 1 ? intranet_ : relay_;
        EXPECT_EQ(ch, channel_index_to_ptr(want)) << c.address;
        EXPECT_EQ(str(text), c.text) << c.address;
    }
}

} // namespace
} // namespace orve_test
