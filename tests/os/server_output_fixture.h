// A test whose server-output diagnostics go to server.log in its own directory, unbuffered,
// with the writers set up fresh and torn down after each test.
#ifndef ORVE_TESTS_OS_SERVER_OUTPUT_FIXTURE_H
#define ORVE_TESTS_OS_SERVER_OUTPUT_FIXTURE_H

#include "support/tailor_fixture.h"

#include "os/wqx.h"

#include <cstdio>
#include <string>

namespace orve_test {

class ServerOutputTest : public TailorTest {
  protected:
    void SetUp() override {
        TailorTest::SetUp();
        wqx_write_server_output_nil();
        os_environment.output_proc = nullptr;
        os_environment.output_file = fopen(path("server.log").c_str(), "w+");
        ASSERT_NE(os_environment.output_file, nullptr);
        setvbuf(os_environment.output_file, nullptr, _IONBF, 0);
        wqx_write_server_output_init();
    }
    void TearDown() override {
        wqx_write_server_output_nil();
        TailorTest::TearDown();
    }
    // What the writers have put in server.log.
    std::string server_text() { return read_file(path("server.log")); }
};

} // namespace orve_test

#endif
