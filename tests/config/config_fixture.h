/* A fresh, zeroed configuration record installed as mm_master_table for one test; the pools and
 * tables that the test made grow are freed at the end. */
#ifndef ORVE_TESTS_CONFIG_FIXTURE_H
#define ORVE_TESTS_CONFIG_FIXTURE_H

#include "config/master.h"
#include "config/pools.h"
#include "support/orve_test.h"

#include <memory>

namespace orve_test {

class ConfigRecordTest : public TempDirTest {
  protected:
    void SetUp() override {
        TempDirTest::SetUp();
        record_ = std::make_unique<mm_master_record>();
        saved_ = mm_master_table;
        mm_master_table = record_.get();
        mm_global_reply = {};
    }
    void TearDown() override {
        for (char *&p : record_->string_pool) {
            os_free(p);
            p = nullptr;
        }
        mm_master_table = saved_;
        TempDirTest::TearDown();
    }
    mm_master_record &rec() { return *record_; }

    std::unique_ptr<mm_master_record> record_;
    mm_master_record *saved_ = nullptr;
};

} // namespace orve_test

#endif
