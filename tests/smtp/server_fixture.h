/* server_fixture.h - the server engine over the scripted transport with a real queue: one
 * session per run(), the reply lines written, and the queue files of the tcp_local channel read
 * back by the Python queue-file reader.
 */
#ifndef ORVE_TEST_SMTP_SERVER_FIXTURE_H
#define ORVE_TEST_SMTP_SERVER_FIXTURE_H

#include "smtp_fixture.h"

#include "complete/complete.h"
#include "config/channel.h"
#include "config/master.h"
#include "smtp/server_session.h"

#include <cstdio>
#include <filesystem>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

namespace smtp_test {

// The completion's follow-up (deferred copies, notices) is a later layer: accept it.
inline rp_replyval accept_followup(LOC_mmc_wtend *, bool, bool) { return 9; }

class TransactionTest : public SmtpTest {
  protected:
    void SetUp() override {
        SmtpTest::SetUp();
        channel_ = mm_lookup_channel(chan("tcp_local").c_str());
        ASSERT_NE(channel_, nullptr);
        saved_channel_ = *channel_;
        saved_master_ = *mm_master_table;
        initstrings(&ctx_->smtp_banner_host, "mx.test");
        saved_followup_ = mm_set_wtend_followup_routine(accept_followup);
        clear_queue();
    }
    void TearDown() override {
        mm_set_wtend_followup_routine(saved_followup_);
        *channel_ = saved_channel_;
        *mm_master_table = saved_master_;
        clear_queue();
        SmtpTest::TearDown();
    }

    static int32_t name_check(void *, const vstring *, vstring *result, mm_channel *) {
        initstrings(result, "localhost [127.0.0.1]");
        return 9;
    }
    // One session on the packets given (after a fresh transport); the result of smtpc_enqueue.
    int32_t run(const std::vector<std::string> &packets, bool batch = false,
                const std::string &transport = "TCP|127.0.0.1|25|127.0.0.1|4000") {
        io_ = {};
        io_.add_all(packets);
        io_.on_read = on_read_;
        return run_prepared(batch, transport);
    }
    // One session on the transport as the test prepared it (packets, read statuses, hooks).
    int32_t run_prepared(bool batch = false, const std::string &transport = "TCP|127.0.0.1|25|127.0.0.1|4000") {
        vstring t = vs(transport), a{};
        return smtpc_enqueue(&ctx_, io_.scontext(), &channel_, batch, true, true, false, name_check,
                             orve_test::scripted_transport::read, orve_test::scripted_transport::write, &t, &a);
    }
    // The reply lines written, without their CR LF and without the greeting.
    std::vector<std::string> replies() const {
        std::vector<std::string> out;
        std::istringstream in(io_.written());
        for (std::string l; std::getline(in, l);) {
            if (!l.empty() && l.back() == '\r') l.pop_back();
            out.push_back(l);
        }
        if (!out.empty() && out[0].rfind("220 ", 0) == 0) out.erase(out.begin());
        return out;
    }
    std::string dir() const { return queue_ + "/tcp_local"; }
    // Message files of the channel (not the spool directory).
    std::vector<std::string> files() const {
        std::vector<std::string> out;
        std::error_code ec;
        for (const auto &e : std::filesystem::recursive_directory_iterator(dir(), ec))
            if (e.is_regular_file() && e.path().parent_path().filename() != "spool") out.push_back(e.path().string());
        return out;
    }
    std::vector<std::string> markers() const {
        std::vector<std::string> out;
        std::error_code ec;
        for (const auto &e : std::filesystem::directory_iterator(dir() + "/spool", ec))
            out.push_back(e.path().filename().string());
        return out;
    }
    void clear_queue() const {
        std::error_code ec;
        for (const auto &e : std::filesystem::directory_iterator(dir(), ec)) std::filesystem::remove_all(e.path(), ec);
    }
    // Queue files as the reader sees them, one Python run for all: per file "file" and then
    // "rcpt <address> <notify>", "header <line>" and "body <line>" lines; "ERROR ..." when the
    // reader refused one.
    static std::string read_back_all(const std::vector<std::string> &paths) {
        std::string cmd = std::string("/usr/bin/python3 -c 'import io,json,runpy,sys,contextlib\n"
                                      "reader,paths=sys.argv[1],sys.argv[2:]\n"
                                      "for p in paths:\n"
                                      "    b=io.StringIO()\n"
                                      "    sys.argv=[\"r\",p]\n"
                                      "    try:\n"
                                      "        with contextlib.redirect_stdout(b): runpy.run_path(reader)\n"
                                      "    except SystemExit as e:\n"
                                      "        print(\"ERROR\",p,e); sys.exit(1)\n"
                                      "    d=json.loads(b.getvalue())\n"
                                      "    print(\"file\")\n"
                                      "    for r in d[\"recipients\"]: print(\"rcpt\", r[\"address\"], r.get(\"d\", \"\"))\n"
                                      "    for h in d[\"header\"]: print(\"header\", h)\n"
                                      "    for x in d[\"body\"]: print(\"body\", x)\n' ") +
                          ORVE_FIXTURES + "/../peers/queue_file_reader.py";
        for (const auto &p : paths) cmd += " " + p;
        FILE *p = popen(cmd.c_str(), "r");
        std::string out;
        char buf[4096];
        size_t n;
        while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
        return pclose(p) == 0 ? out : "ERROR " + out;
    }
    static std::string read_back(const std::string &path) { return read_back_all({path}); }
    static size_t count(const std::string &text, const std::string &what) {
        size_t n = 0;
        for (size_t p = text.find(what); p != std::string::npos; p = text.find(what, p + 1)) ++n;
        return n;
    }

    std::function<void()> on_read_;
    mm_channel *channel_ = nullptr;
    mm_channel saved_channel_{};
    mm_master_record saved_master_{};
    mm_wtend_followup_routine saved_followup_ = nullptr;
};

} // namespace smtp_test

#endif
