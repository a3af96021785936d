/* The envelope's local-user check of the return address through the real alias expansion: an
 * alias counts as a user, an address that is neither is refused. */
#include "alias/alias.h"
#include "config/aliasfile.h"
#include "submit/envelope_fixture.h"

namespace {

class EnvelopeUser : public orve_test::EnvelopeTest {
  protected:
    void SetUp() override {
        EnvelopeTest::SetUp();
        use_tailor({"ORVE_TABLE=" + dir_, "ORVE_ALIAS_FILE=" + path("aliases")});
        add_rule("b.example", "$U@local.example");
        chan(local_).localbehavior |= 2;
        chan(local_).aliasmagic = 4;
        rec_->alias_domains = 1;
        rec_->max_alias_levels = 10;
        rec_->expandable_default = 1; // the option's default
        mm_alias_register_expansion();
        orve_test::write_file(path("aliases"), "team-xq7: a@x.example, b@x.example\n");
        rec_->alias_hash_size = 8;
        rec_->alias_member_size = 4;
        mm_global_reply = {};
        ASSERT_TRUE(mm_read_alias_file()) << orve_test::str(mm_global_reply.rp_line);
    }
    void TearDown() override {
        for (auto **p : {reinterpret_cast<void **>(&rec_->alias_hash), reinterpret_cast<void **>(&rec_->alias_map),
                         reinterpret_cast<void **>(&rec_->alias_member)}) {
            os_free(*p);
            *p = nullptr;
        }
        EnvelopeTest::TearDown();
    }
};

TEST_F(EnvelopeUser, AnAliasCountsAsAUser) {
    tcp().returnenvelope = MM_RETENV_USER;
    EXPECT_EQ(winit("tcp_local", "team-xq7@b.example"), 9) << reply_text();
    EXPECT_EQ(winit("tcp_local", "no-such-user-xq7@b.example"), 96);
    EXPECT_EQ(reply_text(), "invalid/no-such-user return address");
}

} // namespace
