/* client_fixture.h - a delivery frame of the SMTP client over the scripted transport, on the
 * SMTP fixture's context and configuration.
 */
#ifndef ORVE_TEST_CLIENT_FIXTURE_H
#define ORVE_TEST_CLIENT_FIXTURE_H

#include "smtp/client.h"
#include "smtp_fixture.h"
#include "queue/qu_context.h"
#include "submit/context.h"

#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace smtp_test {

class ClientFrameTest : public SmtpTest {
  protected:
    void SetUp() override {
        SmtpTest::SetUp();
        ch_ = mm_lookup_channel(chan("tcp_local").c_str());
        ASSERT_NE(ch_, nullptr);
        saved_ = *ch_;
        ctx_->smtp_channel = ch_;
        sctx_ = io_.scontext();
        frame_ = std::make_unique<smtpc_frame>();
        smtpc_frame_init(frame_.get(), &ctx_, &sctx_, 0, orve_test::scripted_transport::close,
                         orve_test::scripted_transport::read, orve_test::scripted_transport::write, false);
    }
    void TearDown() override {
        if (frame_) smtpc_frame_release(frame_.get());
        if (ch_ != nullptr) *ch_ = saved_;
        SmtpTest::TearDown();
    }
    // A fresh script of packets, the read buffer emptied.
    void script(const std::vector<std::string> &packets) {
        io_.input.clear();
        io_.add_all(packets);
        frame_->read_buffer.length = 0;
        frame_->read_index = 1;
    }
    // The bytes cut into packets at the given positions.
    static std::vector<std::string> split(const std::string &bytes, std::vector<size_t> cuts) {
        std::vector<std::string> out;
        size_t at = 0;
        for (size_t c : cuts) {
            if (c <= at || c >= bytes.size()) continue;
            out.push_back(bytes.substr(at, c - at));
            at = c;
        }
        out.push_back(bytes.substr(at));
        return out;
    }
    // True when fn left through an exit of the client (of the given kind).
    static bool aborted(const std::function<void()> &fn) {
        try {
            fn();
        } catch (const smtpc_exit &e) {
            return e.kind == smtpc_exit_kind::abort;
        }
        return false;
    }
    // Delivery over the real socket routines to 127.0.0.1: every recipient routed there, no
    // connection open, no transport handle.
    void route_to_loopback() {
        initstrings(&ctx_->smtp_routing_system, "[127.0.0.1]");
        ctx_->smtp_open_connection.length = 0;
        sctx_ = SMTP_NO_SCONTEXT;
        ctx_->smtp_scontext = SMTP_NO_SCONTEXT;
    }
    rp_bufstruct reply() {
        rp_bufstruct b{};
        mmc_rrply(ctx_->smtp_mmc_context, &b);
        return b;
    }

    mm_channel *ch_ = nullptr;
    mm_channel saved_{};
    void *sctx_ = nullptr;
    std::unique_ptr<smtpc_frame> frame_;
};

} // namespace smtp_test

#endif
