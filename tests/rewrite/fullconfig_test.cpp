// A whole main configuration file, rules and channel blocks, read by the configuration reader;
// a hand-worked table of (address, direction, kind) to (channel, rewritten text).
#include "config/channel.h"
#include "config/configfile.h"
#include "config/context.h"
#include "config/image.h"
#include "config/master.h"
#include "core/lists.h"
#include "core/vstring.h"
#include "os/options.h"
#include "os/tailor.h"
#include "rewrite/driver.h"
#include "support/orve_test.h"

#include <orve/os_environment.h>

#include <cstring>
#include <memory>
#include <string>

// Declared here so that SetUp can hand this function to mm_set_channel_section_reader.
ORVE_API bool mm_read_channel_section(mm_config_state *state);

namespace orve_test {
namespace {

// Takes exactly cs_len bytes from the body, so the result does not depend on a terminating zero.
std::string str(const vstring &v) { return std::string(v.body, static_cast<size_t>(orve::cs_len(&v))); }

// Fixture that reads a real configuration file into its own master record. The code under test
// reaches that record through globals, so SetUp keeps the old master table, local channel and
// section reader, and TearDown puts them back.
class FullConfigTest : public TempDirTest {
  protected:
    void SetUp() override {
        TempDirTest::SetUp();
        write_tailor({"ORVE_CONFIG_FILE=" + path("main.cnf")});
        // Takes out the option list held so far and disposes of it, so that no earlier options
        // stay in force beside the new tailor file.
        option *old = os_tailor_options_set(nullptr);
        dispose_options(&old);
        write_file(path("main.cnf"),
                   "! Rewrite rules\n"
                   "example.com         $U@example.com\n"
                   "mail.example.com    $U%example.com\n"
                   ".example.com        $U%$H.example.com@intranet-daemon\n"
                   "[192.168.1.]        $U%[192.168.1.$L]@intranet-daemon\n"
                   ".                   $U%$H@tcp_local-daemon\n"
                   "\n"
                   "! Local delivery\n"
                   "l routelocal\n"
                   "example.com\n"
                   "mailhub\n"
                   "\n"
                   "tcp_intranet smtp\n"
                   "intranet-daemon\n"
                   "\n"
                   "tcp_local smtp\n"
                   "tcp_local-daemon\n"
                   "relay.example.net gw.example.net\n");
        rec_ = std::make_unique<mm_master_record>();
        saved_ = mm_master_table;
        mm_master_table = rec_.get();
        // Without this entry the lines of main.cnf that start with "!" would not count as
        // comments.
        mm_char_set_add(rec_->comment_chars, '!');
        // The table and pool sizes have to be in the record before mm_read_config_file runs,
        // because the tables are created during the read.
        rec_->domain_hash_size = 64;
        rec_->string_pool_size[0] = 32000;
        rec_->channel_table_size = 64;
        rec_->host_hash_size = 128;
        rec_->min_channel_blocklimit = MM_NO_LIMIT;
        saved_reader_ = mm_set_channel_section_reader(mm_read_channel_section);
        // Emptied first, so that the text printed when the read fails comes from this read.
        mm_global_reply = {};
        ASSERT_TRUE(mm_read_config_file()) << str(mm_global_reply.rp_line);
        saved_local_ = mm_local_channel;
        mm_local_channel = channel_index_to_ptr(static_cast<int16_t>(rec_->local_channel_index));
        ASSERT_NE(mm_local_channel, nullptr);
    }
    void TearDown() override {
        mm_local_channel = saved_local_;
        // The tables hang off rec_ as plain pointers, which its destructor is not relied on to
        // free; they are released here while the record still exists.
        mm_master_record &m = *rec_;
        for (void *p : {static_cast<void *>(m.domain_hash), static_cast<void *>(m.domain_template),
                        static_cast<void *>(m.channel_table), static_cast<void *>(m.channame_hash),
                        static_cast<void *>(m.host_hash), static_cast<void *>(m.host_channel),
                        static_cast<void *>(m.host_official), static_cast<void *>(m.host_main_entry)})
            os_free(p);
        // The loop variable is a reference, so the null is stored in the pool array itself.
        for (char *&p : m.string_pool) {
            os_free(p);
            p = nullptr;
        }
        // This list is a global outside the record, so freeing the record's tables does not cover
        // it.
        dispose_vstringl_list(&mm_file_member_list);
        mm_environment = {};
        mm_set_channel_section_reader(saved_reader_);
        mm_master_table = saved_;
        TempDirTest::TearDown();
    }
    // A channel code is 32 characters padded with blanks, without a terminator. The name ends at
    // the first blank; with no blank, find returns npos and all 32 characters are kept.
    std::string channel_name(const mm_channel *c) {
        if (c == nullptr) return "(none)";
        std::string s(c->chancode, 32);
        return s.substr(0, s.find(' '));
    }
    std::unique_ptr<mm_master_record> rec_;
    mm_master_record *saved_ = nullptr;
    mm_channel *saved_local_ = nullptr;
    mm_channel_section_reader saved_reader_ = nullptr;
};

TEST_F(FullConfigTest, AddressesToChannelsAndTexts) {
    struct {
        const char *address;
        bool envelope, backward;
        const char *channel, *text;
    } cases[] = {
        {"joe@example.com", true, false, "l", "joe@example.com"},
        {"joe@mail.example.com", true, false, "l", "joe@example.com"},
        {"joe@mailhub", true, false, "l", "joe@example.com"},
        {"Joe@Sales.Example.COM", true, false, "tcp_intranet", "Joe@Sales.example.com"},
        {"u@[192.168.1.7]", true, false, "tcp_intranet", "u@[192.168.1.7]"},
        {"u@elsewhere.org", true, false, "tcp_local", "u@elsewhere.org"},
        {"u@relay.example.net", true, false, "tcp_local", "u@gw.example.net"},
        {"u@relay.example.net", false, false, "tcp_local", "u@relay.example.net"},
        {"\"a%elsewhere.org\"@example.com", true, false, "tcp_local", "a@elsewhere.org"},
        {"\"elsewhere.org!a\"@example.com", true, false, "tcp_local", "a@elsewhere.org"},
        {"<@example.com:u@elsewhere.org>", false, false, "tcp_local", "u@elsewhere.org"},
        {"<@intranet-daemon:u@elsewhere.org>", false, false, "tcp_intranet",
         "<@intranet-daemon:u@elsewhere.org>"},
        {"\"two words\"@Elsewhere.ORG", false, true, "tcp_local", "\"two words\"@Elsewhere.ORG"},
    };
    for (const auto &c : cases) {
        bigvstring b{};
        orve::cs_set(&b, c.address, static_cast<int32_t>(std::strlen(c.address)));
        ap_address_list *list = mmc_address_to_tree(nullptr, &b, nullptr, 0, 0, -1, true);
        ap_mailbox *mb = ap_addr_list_ref_to_mbox_ref(list);
        // A null mailbox ends the whole test, since the call below needs one; the later EXPECT
        // checks let the remaining rows run.
        ASSERT_NE(mb, nullptr) << c.address;
        vstring text{}, name{}, mbox{}, r1{}, r2{};
        mm_mailbox_flags flags{};
        mm_channel *ch = mmc_tree_to_mailbox(nullptr, mb, &text, &name, &mbox, &r1, &r2, &flags,
                                             c.envelope, c.backward, sourceroute, 0, 0);
        // The parsed tree is finished with here: the checks below read only ch and the local text.
        ap_dispose_address_list(list);
        EXPECT_EQ(channel_name(ch), c.channel) << c.address;
        EXPECT_EQ(str(text), c.text) << c.address;
    }
}

} // namespace
} // namespace orve_test
