// The library wires itself: behaviours that need a routine of a higher area work in a process
// that only calls the public start-up and submission calls. The reverse-mapped envelope From
// of a queued copy and its log records; the MX lookup's own local-host check; the closes of
// mm_close_log and a second start-up after them; a system filter's `mime` and `exists :inner`
// over the parts of a multipart message at completion. And the seam table: after start-up no
// seam that the library fills at load still holds its default.
#include "api/seams.h"

#include "api_fixture.h"
#include "config/master.h"
#include "net/wqx_mx.h"
#include "os/debugsw.h"
#include "submit/context.h"
#include "support/dnsmasq_fixture.h"

#include <gtest/gtest.h>

#include <dlfcn.h>
#include <filesystem>
#include <string>
#include <vector>

namespace {

using api_test::text;

// The paths of the files in `dir`.
std::vector<std::string> files_in(const std::string &dir) {
    std::vector<std::string> out;
    std::error_code ec;
    for (const auto &e : std::filesystem::directory_iterator(dir, ec)) out.push_back(e.path().string());
    return out;
}

// The sample configuration with a second name of the local host (mx-here.wired.test), and
// logging and reversal on every channel.
std::string wired_config() {
    std::string cnf = api_test::API_MAIN_CNF;
    cnf.insert(cnf.find(".relay.example"), "mx-here.wired.test $U@local.example\n");
    cnf.insert(cnf.find("\nl\n") + 1, "defaults logging reverse\n\n");
    return cnf;
}

class WiringTest : public api_test::ApiTest {
  protected:
    void SetUp() override {
        ApiTest::SetUp();
        file("main.cnf", wired_config());
        tailor({"ORVE_PRIMARY_LOG=" + path("mail.log")});
    }
    void TearDown() override {
        if (nq_.really_is_void != nullptr) QOVAabortMessage(&nq_);
        ApiTest::TearDown();
    }
    std::string error_text() {
        char err[300];
        int32_t len = 299;
        QOVAgetErrorText(&nq_, err, &len);
        return std::string(err, static_cast<size_t>(len));
    }
    // Submits one message from `from` to `to` with the header lines and body lines given.
    int32_t submit(const std::string &from, const std::string &to, const std::vector<std::string> &header,
                   const std::vector<std::string> &body) {
        if (int32_t s = QOVAstartMessageEnvelope(&nq_, "", 0, from.data(), static_cast<int32_t>(from.size()));
            s != ORVE__OK)
            return s;
        if (int32_t s = QOVAaddRecipient(&nq_, to.data(), static_cast<int32_t>(to.size()), nullptr, 0); s != ORVE__OK)
            return s;
        if (int32_t s = QOVAstartMessageHeader(&nq_); s != ORVE__OK) return s;
        for (const std::string &l : header)
            if (int32_t s = QOVAwriteLine(&nq_, l.data(), static_cast<int32_t>(l.size())); s != ORVE__OK) return s;
        if (int32_t s = QOVAstartMessageBody(&nq_); s != ORVE__OK) return s;
        for (const std::string &l : body)
            if (int32_t s = QOVAwriteLine(&nq_, l.data(), static_cast<int32_t>(l.size())); s != ORVE__OK) return s;
        return QOVAenqueueMessage(&nq_);
    }
    QOVA_nq nq_{};
};

TEST_F(WiringTest, EveryLoadTimeSeamIsFilledAfterStartUp) {
    ASSERT_EQ(QOVAinitialize(0), ORVE__OK) << text(mm_global_reply.rp_line);
    int32_t count = 0;
    const mm_seam *seams = mm_seams(&count);
    ASSERT_GT(count, 0);
    int32_t registered = 0;
    for (int32_t i = 0; i < count; ++i) {
        const mm_seam &s = seams[i];
        SCOPED_TRACE(s.name);
        EXPECT_NE(s.filled_by, nullptr);
        if (s.verdict == mm_seam_registered) {
            ++registered;
            ASSERT_NE(s.registered, nullptr);
            EXPECT_TRUE(s.registered()) << s.name << " still holds its default (filled by " << s.filled_by << ")";
        } else {
            EXPECT_TRUE(s.verdict == mm_seam_default_real || s.verdict == mm_seam_caller);
            EXPECT_EQ(s.registered, nullptr);
        }
    }
    EXPECT_GT(registered, 0);
}

// The REVERSE mapping gives amy@local.example its public form on every channel that asks for
// reversal: the envelope From of the queued copy carries it, as does the header From:, and so
// the relay channel's program reads it and its delivery record logs it. The enqueue record
// logs the envelope From as it was submitted.
TEST_F(WiringTest, EnvelopeFromOfTheQueuedCopyIsReverseMapped) {
    file("mappings", "REVERSE\n\n  amy@local.example  public-amy@relay.example$Y\n");
    file("option.dat", "QUEUE_CACHE_MODE=1\nUSE_REVERSE_DATABASE=1025\nREVERSE_ENVELOPE=1\n");
    ASSERT_EQ(QOVAinitialize(0), ORVE__OK) << text(mm_global_reply.rp_line);
    ASSERT_EQ(submit("amy@local.example", "bob@relay.example", {"From: amy@local.example", "Subject: hi"},
                     {"the body"}),
              ORVE__OK)
        << error_text();
    const std::vector<std::string> queued = files_in(queue_ + "/tcp_relay");
    ASSERT_EQ(queued.size(), 1u);
    const std::string copy = orve_test::read_file(queued[0]);
    EXPECT_NE(copy.find("\r\nm;public-amy@relay.example\r\n"), std::string::npos) << copy;
    EXPECT_NE(copy.find("\r\nFrom: public-amy@relay.example\r\n"), std::string::npos) << copy;
    EXPECT_EQ(copy.find("amy@local.example"), std::string::npos) << copy;

    setenv("QOVA_CHANNEL", "tcp_relay", 1);
    QOVA_dq dq{};
    ASSERT_EQ(QOVAdequeueInitialize(&dq), ORVE__OK);
    char name[300], from[300], adr[300];
    int32_t name_len = 299, from_len = 299, adr_len = 299;
    ASSERT_EQ(QOVAgetMessage(&dq, name, &name_len, from, &from_len), ORVE__OK);
    EXPECT_EQ(std::string(from, static_cast<size_t>(from_len)), "public-amy@relay.example");
    ASSERT_EQ(QOVAgetRecipient(&dq, adr, &adr_len, nullptr, nullptr), ORVE__OK);
    ASSERT_EQ(QOVArecipientDisposition(&dq, 4, 2, adr, adr_len, adr, adr_len, nullptr, 0), ORVE__OK);
    EXPECT_EQ(QOVAdequeueMessageEnd(&dq, 0, nullptr, 0), ORVE__OK);
    EXPECT_EQ(QOVAdequeueEnd(&dq), ORVE__OK);

    const std::string log = orve_test::read_file(path("mail.log"));
    std::string enqueued, delivered;
    for (size_t at = 0, end; at < log.size(); at = end + 1) {
        end = log.find('\n', at);
        if (end == std::string::npos) end = log.size();
        const std::string line = log.substr(at, end - at);
        if (line.find(" E ") != std::string::npos) enqueued = line;
        if (line.find(" D ") != std::string::npos) delivered = line;
    }
    EXPECT_NE(enqueued.find(" amy@local.example "), std::string::npos) << log;
    EXPECT_NE(delivered.find(" public-amy@relay.example "), std::string::npos) << log;
}

// mm_close_log closes the name-lookup service that the name table opened, the message log and
// the queue cache; start-up then works again in the same process, and so does the log.
TEST_F(WiringTest, CloseLogClosesTheNameLookupAndAllowsASecondStart) {
    file("option.dat", "QUEUE_CACHE_MODE=1\nNAME_TABLE_NAME=" + std::string(ORVE_TEST_PLUGIN) + "|orve_test_lookup\n");
    ASSERT_EQ(QOVAinitialize(0), ORVE__OK) << text(mm_global_reply.rp_line);
    ASSERT_NE(mm_master_table, nullptr);
    vstring name{}, equivalence{};
    orve::cs_sets(&name, "abc");
    ASSERT_EQ(os_lookup_name(&mm_master_table->name_table_name, &name, &equivalence, 0), 1);
    EXPECT_EQ(text(equivalence), "ABC");
    void *plugin = dlopen(ORVE_TEST_PLUGIN, RTLD_NOW | RTLD_NOLOAD);
    ASSERT_NE(plugin, nullptr) << "the name lookup loaded the plug-in";
    const int *closes = static_cast<const int *>(dlsym(plugin, "orve_test_close_calls"));
    ASSERT_NE(closes, nullptr);
    const int before = *closes;
    // The end of each message closes the log through mm_close_log, the name lookup with it.
    ASSERT_EQ(submit("amy@local.example", "bob@relay.example", {"Subject: one"}, {"the body"}), ORVE__OK)
        << error_text();
    EXPECT_EQ(*closes, before + 1);
    mm_close_log();
    EXPECT_EQ(*closes, before + 2);
    QOVAdone();
    mm_end(MM_QUIET_END);

    ASSERT_EQ(QOVAinitialize(0), ORVE__OK) << text(mm_global_reply.rp_line);
    ASSERT_EQ(submit("amy@local.example", "carl@relay.example", {"Subject: two"}, {"the body"}), ORVE__OK)
        << error_text();
    EXPECT_EQ(files_in(queue_ + "/tcp_relay").size(), 2u);
    const std::string log = orve_test::read_file(path("mail.log"));
    EXPECT_NE(log.find(" E 1 amy@local.example rfc822;carl@relay.example"), std::string::npos) << log;
    dlclose(plugin);
}

// A system filter's `mime` test looks into the headers of the message's parts, `header` does
// not (its branch would keep the message); `exists :inner` finds a field that only a part
// carries. Each discards its message.
TEST_F(WiringTest, SystemFilterSeesTheHeadersOfMimeParts) {
    file("system.filter", "require [\"mime\"];\n"
                          "if header :contains \"content-type\" \"application/pdf\" { keep; stop; }\n"
                          "if mime :contains \"content-type\" \"application/pdf\" { discard; stop; }\n"
                          "if exists :inner \"x-part-mark\" { discard; stop; }\n");
    ASSERT_EQ(QOVAinitialize(0), ORVE__OK) << text(mm_global_reply.rp_line);
    const std::vector<std::string> header = {"Subject: parts", "MIME-Version: 1.0",
                                             "Content-Type: multipart/mixed; boundary=\"b1\""};
    auto body = [](const std::string &second_part_header) {
        return std::vector<std::string>{"--b1", "Content-Type: text/plain", "", "the text", "--b1", second_part_header,
                                        "",     "AAAA",                     "--b1--"};
    };
    ASSERT_EQ(submit("amy@local.example", "bob@relay.example", header, body("Content-Type: application/pdf")),
              ORVE__OK)
        << error_text();
    EXPECT_EQ(files_in(queue_ + "/tcp_relay").size(), 0u) << "mime saw the pdf part";
    ASSERT_EQ(submit("amy@local.example", "bob@relay.example", header, body("X-Part-Mark: 1")), ORVE__OK)
        << error_text();
    EXPECT_EQ(files_in(queue_ + "/tcp_relay").size(), 0u) << "exists :inner saw the part's field";
    ASSERT_EQ(submit("amy@local.example", "bob@relay.example", header, body("Content-Type: image/png")), ORVE__OK)
        << error_text();
    EXPECT_EQ(files_in(queue_ + "/tcp_relay").size(), 1u) << "no branch taken";
}

// The MX lookup asks the submission whether a host is this system: a host that rewrites to the
// local channel is dropped with every host not better than it; when it is the best, the
// domain itself is returned.
class WiringMx : public WiringTest {
  protected:
    static void SetUpTestSuite() {
        dns = orve_test::dnsmasq_server::start({"--mx-host=second.wired.test,mx1.wired.test,10",
                                                "--mx-host=second.wired.test,mx-here.wired.test,20",
                                                "--mx-host=second.wired.test,mx3.wired.test,30",
                                                "--mx-host=first.wired.test,mx-here.wired.test,5",
                                                "--mx-host=first.wired.test,mx1.wired.test,10",
                                                "--server=127.0.0.1#1"},
                                               &why);
        if (dns) dns->point_resolver();
    }
    static void TearDownTestSuite() { dns.reset(); }
    void SetUp() override {
        WiringTest::SetUp();
        if (!dns) GTEST_SKIP() << why;
    }
    static std::vector<std::string> lookup(const char *domain) {
        char *mx[16];
        char buf[2048];
        int err = 0;
        const int n = wqx_getmxrr(domain, mx, 16, nullptr, 0, buf, sizeof buf, &err, 1, 0);
        std::vector<std::string> out;
        for (int i = 0; i < n; ++i) out.emplace_back(mx[i]);
        return out;
    }
    static inline std::unique_ptr<orve_test::dnsmasq_server> dns;
    static inline std::string why;
};

TEST_F(WiringMx, LocalHostIsCutWithTheHostsAfterIt) {
    ASSERT_EQ(QOVAinitialize(0), ORVE__OK) << text(mm_global_reply.rp_line);
    EXPECT_EQ(lookup("second.wired.test"), std::vector<std::string>{"mx1.wired.test"});
    EXPECT_EQ(lookup("first.wired.test"), std::vector<std::string>{"first.wired.test"});
}

} // namespace
