/* A fresh, zeroed configuration record installed as mm_master_table for one test; the pools and
 * tables that the test made grow are freed at the end. Each test reads its own tailor file (the
 * tailor list is dropped around it) and finds os_environment as it was before. */
#ifndef ORVE_TESTS_CONFIG_FIXTURE_H
#define ORVE_TESTS_CONFIG_FIXTURE_H

#include "config/master.h"
#include "config/pools.h"
#include "support/tailor_fixture.h"

#include <memory>

namespace orve_test {

class ConfigRecordTest : public TailorTest {
  protected:
    void SetUp() override {
        TailorTest::SetUp();
        record_ = std::make_unique<mm_master_record>();
        saved_table_ = mm_master_table;
        mm_master_table = record_.get();
        mm_global_reply = {};
    }
    void TearDown() override {
        for (char *&p : record_->string_pool) {
            os_free(p);
            p = nullptr;
        }
        mm_master_table = saved_table_;
        TailorTest::TearDown();
    }
    mm_master_record &rec() { return *record_; }
    // Frees the tables that the readers allocate, before the record is reset or dropped (not
    // for tables that point into a mapped image).
    void release_tables() {
        mm_master_record &m = *record_;
        auto release = [](auto *&p) {
            os_free(p);
            p = nullptr;
        };
        release(m.ldap_attr_name_hash);
        release(m.ldap_attr_name_reference);
        release(m.ldap_object_class_hash);
        release(m.ldap_object_class_reference);
        release(m.alias_hash);
        release(m.alias_map);
        release(m.alias_member);
        release(m.general_data);
        release(m.general_member);
        release(m.reverse_data);
        release(m.reverse_member);
        release(m.forward_data);
        release(m.forward_member);
        release(m.fruits);
        release(m.options_hash);
    }

    std::unique_ptr<mm_master_record> record_;
    mm_master_record *saved_table_ = nullptr;
};

} // namespace orve_test

#endif
