/* The alias fixture with a mapping file of the test's directory and a helper that applies one
 * keyword item the way an alias value's walk does. */
#ifndef ORVE_TESTS_ALIAS_ACCESS_FIXTURE_H
#define ORVE_TESTS_ALIAS_ACCESS_FIXTURE_H

#include "alias_fixture.h"

#include "config/image.h"
#include "core/lists.h"
#include "rewrite/mapping.h"

#include <cstring>

namespace alias_test {

// The caller's side of one alias value: the out-parameters that mm_alias_keyword changes.
struct item_state {
    bool receivedfor = false, receivedfrom = false, sequence_prefix = true, sequence_strip = false,
         originator_reply = true;
    vstring sequence_file_name{}, private_name{}, moderator_address{};
    int32_t status_bits = MM_ALIAS_PUBLIC, suppress_delivery = 0, suppress_read = 0, holdit = 0;
    mm_sieve *sieve = nullptr;
};

class AccessTest : public AliasTest {
  protected:
    void SetUp() override {
        AliasTest::SetUp();
        ctx_->mm_mapped_return_address = vs("sender@x.example");
        ctx_->mm_return_address = vs("sender@x.example");
    }
    void TearDown() override {
        mm_master_record &m = *rec_;
        for (void **p : {reinterpret_cast<void **>(&m.map_names), reinterpret_cast<void **>(&m.map_string_pool),
                         reinterpret_cast<void **>(&m.map_wild_pool), reinterpret_cast<void **>(&m.map_count),
                         reinterpret_cast<void **>(&m.known_mapping), reinterpret_cast<void **>(&m.known_mapping_map),
                         reinterpret_cast<void **>(&m.wild_pool)}) {
            os_free(*p);
            *p = nullptr;
        }
        dispose_vstringl_list(&mm_file_member_list);
        AliasTest::TearDown();
    }
    // Reads `text` as the mapping file.
    void load_mappings(const std::string &text) {
        orve_test::write_file(path("mappings"), text);
        use_tailor({"ORVE_TABLE=" + dir_, "ORVE_ALIAS_FILE=" + path("aliases"), "ORVE_DB_TMP=" + path("dbtmp/"),
                    "ORVE_ALIAS_DATABASE=" + path("aliasesdb"), "ORVE_PERSONAL_ALIAS_DATABASE=" + path("personaldb"),
                    "ORVE_MAPPING_FILE=" + path("mappings")});
        rec_->map_names_size = 32;
        rec_->wild_pool_size = 8000;
        mm_global_reply = {};
        ASSERT_TRUE(mm_read_mapping_file()) << str(mm_global_reply.rp_line);
    }
    // A list file of the test's directory, one member a line; its URL.
    std::string list(const std::string &name, const std::string &content) {
        orve_test::write_file(path(name), content);
        return "file:" + path(name);
    }
    // Splits and applies one item; the status.
    int32_t apply(const std::string &item, int32_t expanding = 0, bool private_list = false,
                  mm_context *context = reinterpret_cast<mm_context *>(-1)) {
        char name[MM_ALIAS_KEYWORD_NAME];
        vstring arg{};
        EXPECT_TRUE(mm_alias_split_item(item.data(), static_cast<int32_t>(item.size()), name, &arg)) << item;
        vstring x = vs("list@local.example");
        mm_context *c = context == reinterpret_cast<mm_context *>(-1) ? ctx_ : context;
        return mm_alias_keyword(c, name, &arg, expanding, &s.receivedfor, &s.receivedfrom, &s.sequence_file_name,
                                &s.sequence_prefix, &s.sequence_strip, &s.status_bits, &s.originator_reply,
                                &s.suppress_delivery, &s.suppress_read, &s.private_name, &s.moderator_address,
                                &s.holdit, &s.sieve, private_list, &x, &args);
    }
    // Applies the items in turn from a fresh start of the alias value; the statuses.
    std::vector<int32_t> run(const std::vector<std::string> &items, int32_t expanding = 0, bool private_list = false) {
        start();
        std::vector<int32_t> out;
        for (const std::string &i : items) out.push_back(apply(i, expanding, private_list));
        return out;
    }
    void start() {
        args = mm_alias_arguments{};
        for (auto &o : args.optin) o.length = -1;
        args.orclauses = rec_->or_clauses;
        s = item_state{};
    }
    mm_alias_arguments args{};
    item_state s;
};

} // namespace alias_test

#endif
