// Drives the C11 caller of the address ... system-information calls (qova_info_c.c): every call
// in both forms before QOVAinitialize, then with null or ended handles and small buffers.
#include "api_fixture.h"
#include "log/sections.h"

#include <gtest/gtest.h>

#include <pwd.h>
#include <sys/shm.h>

extern "C" int orve_c_info_before(void);
extern "C" int orve_c_info_after(void);

namespace {

class InfoCTest : public api_test::ApiTest {
  protected:
    void SetUp() override {
        ApiTest::SetUp();
        const passwd *pw = getpwuid(geteuid());
        ASSERT_NE(pw, nullptr);
        tailor({"ORVE_USER=" + std::string(pw->pw_name)});
    }
    void TearDown() override {
        // The counter sections the C caller attached are this test's to remove.
        if (log_channel_data != nullptr) shmdt(log_channel_data_set(nullptr));
        if (log_association_data != nullptr) shmdt(log_association_data_set(nullptr));
        int32_t stat = 0;
        log_delete_sections(&stat);
        ApiTest::TearDown();
    }
};

TEST_F(InfoCTest, EveryCallInBothFormsGivesItsStatus) {
    EXPECT_EQ(orve_c_info_before(), 0) << "the first check that failed";
    ASSERT_EQ(QOVAinitialize(0), ORVE__OK);
    setenv("QOVA_CHANNEL", "tcp_local", 1);
    EXPECT_EQ(orve_c_info_after(), 0) << "the first check that failed";
}

} // namespace
