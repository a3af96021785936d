/* smtp_fixture.h - SMTP contexts over a small text configuration (a local channel and SMTP
 * channels with ports, line modes and TLS settings), a private queue and table directory,
 * and helpers for the line I/O over the scripted transport.
 */
#ifndef ORVE_TEST_SMTP_FIXTURE_H
#define ORVE_TEST_SMTP_FIXTURE_H

#include "config/channel.h"
#include "config/context.h"
#include "config/init.h"
#include "config/master.h"
#include "core/vstring.h"
#include "rewrite/hostlookup.h"
#include "smtp/smtp_context.h"
#include "smtp/smtp_io.h"
#include "support/charset_tables.h"
#include "support/scripted_transport.h"
#include "support/directory_end.h"
#include "support/tailor_fixture.h"

#include <cstdlib>
#include <cstring>
#include <algorithm>
#include <filesystem>
#include <string>
#include <sys/stat.h>
#include <vector>

namespace smtp_test {

// A negative length reads as empty; cast to size_t without the check, it would become a huge
// count.
inline std::string text(const vstring &v) {
    return std::string(v.body, static_cast<size_t>(v.length > 0 ? v.length : 0));
}
inline std::string text(const bigvstring &v) {
    return std::string(v.body, static_cast<size_t>(v.length > 0 ? v.length : 0));
}
// The length is taken from the string object and not from a terminator, so test data may contain
// NUL bytes.
inline vstring vs(const std::string &s) {
    vstring v;
    initstring(&v, s.data(), static_cast<int32_t>(s.size()));
    return v;
}
// A 32-character blank-padded channel name.
inline std::string chan(const std::string &name) {
    // "tcp_local" has 9 characters and gets 23 blanks. A name longer than 32 would be cut by the
    // same resize.
    std::string n = name;
    n.resize(32, ' ');
    return n;
}

// A blank line ends the rewrite rules, and further ones separate the channel blocks, so they are
// part of the syntax. The tests rely on single entries: 2525 for tcp_local, no port for tcp_blank,
// the unreadable "x25" for tcp_bad, and the two TLS keywords. A channel added here also needs its
// queue directory in SetUp.
constexpr const char *SMTP_MAIN_CNF = "! rules\n"
                                      "local.example $U@local.example\n"
                                      "x.test $U%x.test@tcp-daemon\n"
                                      "\n"
                                      "l\n"
                                      "local.example\n"
                                      "\n"
                                      "tcp_local smtp port 2525\n"
                                      "tcp-daemon\n"
                                      "\n"
                                      "tcp_blank smtp\n"
                                      "tcp-blank\n"
                                      "\n"
                                      "tcp_bad smtp port x25\n"
                                      "tcp-bad\n"
                                      "\n"
                                      "tcp_wrap smtp wrapsmtplonglines\n"
                                      "tcp-wrap\n"
                                      "\n"
                                      "tcp_maytls smtp maytls\n"
                                      "tcp-maytls\n"
                                      "\n"
                                      "tcp_musttls smtp musttls\n"
                                      "tcp-musttls\n";

// The files below dir written since `since` (but the named inputs of the test) that hold any of
// the secrets: one "secret in path" line each.
inline std::string secrets_in_files(const std::string &dir, std::filesystem::file_time_type since,
                                    const std::vector<std::string> &secrets,
                                    const std::vector<std::string> &inputs) {
    std::string found;
    std::error_code ec;
    // With the error code passed in, a directory that cannot be opened gives an empty loop instead
    // of an exception, so an empty result also comes back when dir does not exist.
    for (const auto &e : std::filesystem::recursive_directory_iterator(dir, ec)) {
        // A file written exactly at `since` is still searched; only older ones are skipped.
        if (!e.is_regular_file() || e.last_write_time() < since) continue;
        // Inputs are matched by bare file name, so a file of that name is left out in whatever
        // subdirectory it lies.
        if (std::find(inputs.begin(), inputs.end(), e.path().filename().string()) != inputs.end()) continue;
        const std::string text = orve_test::read_file(e.path().string());
        // There is no break after a hit: a file with two of the secrets gives two lines.
        for (const std::string &secret : secrets)
            if (text.find(secret) != std::string::npos) found += secret + " in " + e.path().string() + "\n";
    }
    return found;
}

// The path is settled on the first call and stays the same for the whole process, so the tests in
// one run share their queue root, while each has its own dir_ for the other files.
inline const std::string &queue_root() {
    struct root {
        std::string path;
        root() {
            // mkdtemp writes the final name over the X characters, which is why this is a writable
            // array and not a pointer to a literal.
            char t[] = "/tmp/orve_smtp_queue_XXXXXX";
            path = mkdtemp(t) != nullptr ? t : "/tmp";
        }
        ~root() {
            std::error_code ec;
            std::filesystem::remove_all(path, ec);
        }
    };
    static root r;
    return r.path;
}

// Every test starts with a loaded configuration and a session context for tcp_local that is joined
// to the scripted transport. The order in SetUp matters: the files come first, then the tailor
// settings that name them, then mm_init, and the context last, since it takes its port from the
// configuration.
class SmtpTest : public orve_test::TailorTest {
  protected:
    void SetUp() override {
        TailorTest::SetUp();
        // The record is emptied before mm_init, so nothing that an earlier test put there takes
        // part in the start-up.
        mm_environment = {};
        mm_environment.force_config_read = 1;
        unsetenv("ORVE_CONFIG_DATA");
        queue_ = queue_root();
        // The results of mkdir are not looked at: the queue root outlives a single test, and from
        // the second test on the directories already exist.
        for (const char *c : {"l", "tcp_local", "tcp_blank", "tcp_bad", "tcp_wrap", "tcp_maytls", "tcp_musttls"})
            mkdir((queue_ + "/" + c).c_str(), 0700);
        file("main.cnf", SMTP_MAIN_CNF);
        file("aliases", "");
        file("mappings", "");
        file("option.dat", "QUEUE_CACHE_MODE=1\n");
        tailor();
        // Only the low byte of the status counts, and a value below 128 is success. On failure the
        // test body is skipped but TearDown still runs, so its smtpc_end then gets a null ctx_.
        ASSERT_LT(mm_init() & 0xff, 128) << "configuration: " << std::string(mm_global_reply.rp_line.body, mm_global_reply.rp_line.length);
        saved_env_ = smtp_environment;
        // This has to come before smtpc_init, because a context takes its packet limit from the
        // environment when it is made.
        smtp_environment.max_packet_size = 4096;
        smtpc_init(&ctx_, chan("tcp_local").c_str(), 0);
        ctx_->smtp_scontext = io_.scontext();
        rb_.length = 0;
        wb_.length = 0;
    }
    void TearDown() override {
        // The session context is ended while the configuration it was made from is still loaded;
        // mm_end comes after it.
        smtpc_end(&ctx_);
        smtp_environment = saved_env_;
        smtp_set_clock(nullptr, 0);
        mm_end(MM_QUIET_END);
        orve_test::end_directory_services();
        mm_environment = {};
        TailorTest::TearDown();
    }
    void file(const std::string &name, const std::string &content) { orve_test::write_file(path(name), content); }
    // SetUp calls this without arguments; a test can call it again with `extra`, whose lines
    // follow the standard ones. File settings give a full path, directory settings end with a
    // slash. The queue is the one directory here that lies outside the test's own dir_.
    void tailor(const std::vector<std::string> &extra = {}) {
        std::vector<std::string> t = {"ORVE_CONFIG_FILE=" + path("main.cnf"),
                                      "ORVE_OPTION_FILE=" + path("option.dat"),
                                      "ORVE_MAPPING_FILE=" + path("mappings"),
                                      "ORVE_ALIAS_FILE=" + path("aliases"),
                                      "ORVE_CONVERSION_FILE=" + path("conversions"),
                                      "ORVE_SYSTEM_FILTER_FILE=" + path("system.filter"),
                                      "ORVE_GENERAL_DATA=" + path("general.txt"),
                                      "ORVE_REVERSE_DATA=" + path("reverse.txt"),
                                      "ORVE_FORWARD_DATA=" + path("forward.txt"),
                                      "ORVE_FRUITS_LIST=" + path("fruits"),
                                      "ORVE_SECURITY_CONFIG_FILE=" + path("security.dat"),
                                      "ORVE_CONFIG_STORE=" + path("store.conf"),
                                      "ORVE_QUEUE=" + queue_ + "/",
                                      "ORVE_TMP=" + dir_ + "/",
                                      // The database environment of the test's own (parallel
                                      // tests must not share one).
                                      "ORVE_DB_TMP=" + dir_ + "/dbtmp/",
                                      "ORVE_LOG=" + dir_ + "/",
                                      "ORVE_TABLE=" + dir_ + "/",
                                      // The character-set start-up reads its tables there.
                                      orve_test::copy_charset_tables(dir_)};
        t.insert(t.end(), extra.begin(), extra.end());
        write_tailor(t);
        drop_tailor();
    }

    // One command or status line through smtp_read.
    int32_t read_small(vstring *line, read_type what = command_data, int32_t timeout = 10) {
        // The buffers and index_ are members, so input left over from one call is still there for
        // the next one, as in a real session with several commands in one packet.
        return smtp_read(ctx_, line, &rb_, &index_, timeout, what, &wb_, orve_test::scripted_transport::read,
                         orve_test::scripted_transport::write);
    }
    // This reads on from the same buffers as read_small, so a test can take a command line first
    // and the message data after it from a single script.
    int32_t read_big(bigvstring *line, read_type what = dotstuffed_data, int32_t timeout = 10) {
        return big_smtp_read(ctx_, line, &rb_, &index_, timeout, what, &wb_, orve_test::scripted_transport::read,
                             orve_test::scripted_transport::write);
    }

    smtp_context *ctx_ = nullptr;
    orve_test::scripted_transport io_;
    hugevstring rb_{}, wb_{};
    // The read position starts at 1, together with the zero length that SetUp gives rb_: nothing
    // is buffered yet.
    int32_t index_ = 1;
    smtp_environment_record saved_env_{};
    std::string queue_;
};

} // namespace smtp_test

#endif
