// A configuration of realistic size gives the same rewriting, mapping and conversion results
// when read from its text files, from the image written of it and after a reload.
#include "config/image.h"
#include "config/init.h"
#include "config/master.h"
#include "expr/expr.h"
#include "expr/stored.h"
#include "support/config_image.h"
#include "support/realistic_config.h"
#include "support/directory_end.h"
#include "support/tailor_fixture.h"

#include <gtest/gtest.h>

#include <algorithm>

namespace {

// The readable dump of compiled code whose literals are read at `store`.
std::string dump(const sy_expression *exp, const void *store) {
    std::vector<std::string> lines;
    sy_dump_expression(exp, 1, INT32_MAX, reinterpret_cast<intptr_t>(store), &lines,
                       [](void *c, const hugevstring *l) {
                           static_cast<std::vector<std::string> *>(c)->emplace_back(
                               l->body, static_cast<size_t>(l->length));
                           return true;
                       });
    std::string all;
    for (const std::string &l : lines) all += l + "\n";
    return all;
}

class RealisticInitTest : public orve_test::TailorTest {
  protected:
    void SetUp() override {
        TailorTest::SetUp();
        mm_environment = {};
        write_tailor(orve_test::write_realistic_config(dir_));
        drop_tailor();
    }
    void TearDown() override {
        mm_end(MM_QUIET_END);
        orve_test::end_directory_services();
        mm_environment = {};
        TailorTest::TearDown();
    }
    static std::string reply() { return orve_test::realistic_text(mm_global_reply.rp_line); }
};

TEST_F(RealisticInitTest, TextImageAndReloadAgree) {
    mm_environment.force_config_read = 1;
    mm_environment.store_sieve = 1;
    ASSERT_EQ(mm_init(), 9) << reply();
    ASSERT_GT(mm_master_table->channel_table_use, orve_test::REALISTIC_CHANNELS);
    ASSERT_NE(mm_master_table->sieve_exp, nullptr);
    const std::vector<std::string> from_text = orve_test::realistic_results();
    // The probes reach real answers, not only misses.
    EXPECT_EQ(from_text[0], "rewrite u0@d0.example -> tcp_c0 u0@d0.example");
    EXPECT_NE(std::find(from_text.begin(), from_text.end(), "map MAP3 k3x -> 1 v3.3-x"),
              from_text.end());
    EXPECT_NE(std::find(from_text.begin(), from_text.end(), "conversion s3 -> 4"),
              from_text.end());
    // The filter's literals laid out as an image holds them.
    std::vector<char> slots(static_cast<size_t>(sy_literal_count(mm_master_table->sieve_str)) *
                            SY_RELATIVE_STEP);
    ASSERT_TRUE(sy_layout_literals(mm_master_table->sieve_str, slots.data(), slots.size()));
    const std::string filter = dump(mm_master_table->sieve_exp, slots.data());
    EXPECT_NE(filter.find("winner"), std::string::npos) << filter;
    orve_test::write_config_image(path("config.img"), *mm_master_table);
    ASSERT_EQ(mm_end(0), 9);

    orve_test::end_directory_services();
    mm_environment = {};
    ASSERT_EQ(mm_init(), 9) << reply();
    ASSERT_EQ(mm_config_read, config_mapped);
    EXPECT_EQ(orve_test::realistic_results(), from_text);
    EXPECT_EQ(dump(mm_master_table->sieve_exp, mm_master_table->sieve_base), filter);

    // A reload of the same image exchanges the mapping and data tables.
    mm_environment.reload_needed = 1;
    mm_reload_configuration();
    ASSERT_NE(mm_compiled_configurations[1], nullptr);
    EXPECT_EQ(orve_test::realistic_results(), from_text);
}

} // namespace
