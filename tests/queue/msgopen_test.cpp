// Opening message files: the attempt count from the name, the envelope tags, the block
// estimate, the damaged, vanished and locked files of a walk, paths outside the queue, and the
// submission side's golden file read back against the Python reader of the same bytes.
#include "reader_fixture.h"

#include "os/jbcseam.h"

#include <orve/qova_err.h>

#include <array>
#include <functional>
#include <map>

using namespace queue_test;

namespace {

// Records the cache-entry removals that reach the job controller (queue cache mode 2).
std::vector<std::string> &deleted_entries() {
    static std::vector<std::string> v;
    return v;
}
int record_delete(const char *fullname, int len) {
    deleted_entries().emplace_back(fullname, len < 0 ? std::strlen(fullname) : static_cast<size_t>(len));
    return ORVE__OK;
}

class OpenTest : public ReaderTest {
  protected:
    void TearDown() override {
        os_set_jbc_routines(nullptr);
        ReaderTest::TearDown();
    }
    // Cache-entry removals are recorded: the test runs in queue cache mode 2 for quc_rinit.
    void record_cache_deletes() {
        deleted_entries().clear();
        static const os_jbc_routines r = {nullptr, nullptr, record_delete, nullptr, nullptr, nullptr};
        os_set_jbc_routines(&r);
        os_environment.queue_cache_mode = 2;
    }
    static std::string msg(const std::string &envelope) {
        return envelope + "x@y\r\n\x01\x02M\r\nSubject: s\r\n\r\nbody\r\n\x01\x02M\r\n";
    }
};

TEST_F(OpenTest, AttemptCountComesFromTheNamePrefix) {
    const std::array<std::tuple<const char *, int, int>, 5> rows = {{
        {"ZZ", 0, 1}, {"ZY", 1, 0}, {"ZX", 2, 0}, {"Z0", 35, 0}, {"zy", 1, 0}}};
    for (auto [prefix, retries, first] : rows) {
        const std::string p = put(std::string(prefix) + "000000000AA.00", msg("m;a@b\r\n"));
        ASSERT_EQ(open(p), RP_OK) << prefix;
        EXPECT_EQ(qc_->qu_retries, retries) << prefix;
        EXPECT_EQ(qc_->qu_process_first, first) << prefix;
        EXPECT_EQ(std::string(qc_->qu_log_channel, QU_CHANNEL_LEN), chan32("tcp_local"));
        EXPECT_TRUE(qc_->qu_logging);
        quc_deend(&qc_);
    }
}

TEST_F(OpenTest, EnvelopeTags) {
    using check = std::function<void(const qu_context &)>;
    const std::string c40(40, 'c');
    const std::vector<std::pair<std::string, check>> rows = {
        {"c;tcp_intranet\r\n", [](auto &c) { EXPECT_EQ(std::string(c.qu_source_channel, 32), chan32("tcp_intranet")); }},
        {"C;tcp_intranet\r\n", [](auto &c) { EXPECT_EQ(std::string(c.qu_source_channel, 32), chan32("tcp_intranet")); }},
        {"c;" + c40 + "\r\n", [](auto &c) { EXPECT_EQ(std::string(c.qu_source_channel, 32), std::string(32, 'c')); }},
        {"d;l\r\n", [](auto &c) { EXPECT_EQ(std::string(c.qu_destination_channel, 32), chan32("l")); }},
        {"n;F\r\n", [](auto &c) { EXPECT_EQ(c.qu_content_return, 2); }},
        {"n;h\r\n", [](auto &c) { EXPECT_EQ(c.qu_content_return, 1); }},
        {"n;s\r\n", [](auto &c) { EXPECT_EQ(c.qu_content_return, 3); }},
        {"n;h\r\nn;x\r\n", [](auto &c) { EXPECT_EQ(c.qu_content_return, 0); }},
        {"n;h\r\nn;\r\n", [](auto &c) { EXPECT_EQ(c.qu_content_return, 1) << "an empty value changes nothing"; }},
        {"p;abc\r\n", [](auto &c) { EXPECT_EQ(c.qu_log_misc.priority, 3); }},
        {"p;5\r\n", [](auto &c) { EXPECT_EQ(c.qu_log_misc.priority, 5); }},
        {"p;7\r\np;2\r\n", [](auto &c) { EXPECT_EQ(c.qu_log_misc.priority, 2) << "a later line wins"; }},
        {"y;3600\r\n", [](auto &c) {
             EXPECT_EQ(c.qu_deliver_by.by_time, 3600u);
             EXPECT_EQ(c.qu_deliver_by.by_mode, 'N');
             EXPECT_EQ(c.qu_deliver_by.by_trace, ' ');
         }},
        {"y;3600RT\r\n", [](auto &c) {
             EXPECT_EQ(c.qu_deliver_by.by_mode, 'R');
             EXPECT_EQ(c.qu_deliver_by.by_trace, 'T');
         }},
        {"", [](auto &c) { EXPECT_EQ(c.qu_deliver_by.by_time, MM_NO_DELIVER_BY); }},
        {"*;12x\r\n", [](auto &c) { EXPECT_EQ(c.qu_delivery_flags, 12); }},
        {"*;none\r\n", [](auto &c) { EXPECT_EQ(c.qu_delivery_flags, 0); }},
        {"t;1700000000\r\n", [](auto &c) { EXPECT_EQ(c.qu_log_misc.message_start_time, 1700000000); }},
        {"7;\r\n", [](auto &c) { EXPECT_EQ(c.qu_encoding, 2); }},
        {"8;\r\n", [](auto &c) { EXPECT_EQ(c.qu_encoding, 1); }},
        {"b;\r\n", [](auto &c) { EXPECT_EQ(c.qu_encoding, 23); }},
        {"", [](auto &c) { EXPECT_EQ(c.qu_encoding, -1); }},
        {"(;tls\r\n);app\r\n", [](auto &c) {
             EXPECT_EQ(str(c.qu_log_misc.transportinfo), "tls");
             EXPECT_EQ(str(c.qu_log_misc.applicationinfo), "app");
         }},
        {"u;joe\r\n", [](auto &c) {
             EXPECT_EQ(str(c.qu_entry_info.username), "joe");
             EXPECT_EQ(str(c.qu_rusername), "joe");
         }},
        {"i;ENV1\r\nh;<m@x>\r\ns;mx.example\r\nj;auth@x\r\nk;when\r\nv;conv\r\nf;sol\r\nq;pw\r\n", [](auto &c) {
             EXPECT_EQ(str(c.qu_envelope_id), "ENV1");
             EXPECT_EQ(str(c.qu_log_misc.envelopeid), "ENV1");
             EXPECT_EQ(str(c.qu_message_id), "<m@x>");
             EXPECT_EQ(str(c.qu_source_system), "mx.example");
             EXPECT_EQ(str(c.qu_source_auth), "auth@x");
             EXPECT_EQ(str(c.qu_actual_deferred), "when");
             EXPECT_EQ(str(c.qu_conversion_tag), "conv");
             EXPECT_EQ(str(c.qu_solicit), "sol");
             EXPECT_EQ(str(c.qu_auth_password), "pw");
         }},
        {"", [](auto &c) {
             EXPECT_EQ(c.qu_solicit.length, -1);
             EXPECT_EQ(c.qu_auth_password.length, -1);
             EXPECT_EQ(c.qu_disk_quota.length, -1);
             EXPECT_EQ(c.qu_delivery_receipts, 276);
         }},
        {"g;ignored\r\nl;x\r\n[;y\r\n", [](auto &c) { EXPECT_EQ(c.qu_submit_type, 0) << "unknown tags skipped"; }},
    };
    int n = 0;
    for (const auto &[envelope, expect] : rows) {
        const std::string p = put("ZZ" + std::to_string(1000000000 + n++) + "A.00", msg(envelope + "m;a@b\r\n"));
        ASSERT_EQ(open(p), RP_OK) << envelope;
        SCOPED_TRACE(envelope);
        expect(*qc_);
        quc_deend(&qc_);
    }
}

TEST_F(OpenTest, ReturnAddressLineGivesTheSubmitType) {
    const std::array<std::pair<const char *, int>, 5> rows = {
        {{"m;", 0}, {"e;x@y", 1}, {"a;x@y", 2}, {"O;x@y", 3}, {"m;\"odd ;\" <x@y>", 0}}};
    int n = 0;
    for (auto [line, type] : rows) {
        const std::string p = put("ZZ" + std::to_string(2000000000 + n++) + "A.00", msg(std::string(line) + "\r\n"));
        ASSERT_EQ(open(p), RP_OK);
        EXPECT_EQ(qc_->qu_submit_type, type) << line;
        EXPECT_EQ(str(ret_), std::string(line).substr(2)) << "taken as it stands";
        EXPECT_EQ(str(qc_->qu_envelope_from), str(ret_));
        quc_deend(&qc_);
    }
}

TEST_F(OpenTest, BlockEstimate) {
    const std::string body = msg("m;a@b\r\n");
    const std::string bytes = body + std::string(5000 - body.size(), 'z');
    const std::array<std::tuple<int32_t, int32_t, int32_t>, 4> rows = {{
        {1, 1024, 4}, {1, 0, 4608}, {1, 1, 4608}, {0, 1024, 1}}};
    for (auto [map, block, estimate] : rows) {
        rec_->dequeue_map = map;
        rec_->block_size = block;
        ASSERT_EQ(open(put("ZZ00000000BE1.00", bytes)), RP_OK);
        EXPECT_EQ(qc_->qu_file_type, map ? qu_type_mapped_lf : qu_type_stream);
        EXPECT_EQ(qc_->qu_block_estimate, estimate) << map << " " << block;
        quc_deend(&qc_);
    }
}

TEST_F(OpenTest, StreamReadsTheSameEnvelopeAndRecipients) {
    rec_->dequeue_map = 0;
    ASSERT_EQ(open(put("ZZ00000000ST1.00", "c;tcp_local\r\nm;a@b\r\nd;8\r\nx@y\r\nz@w\r\n\x01\x02M\r\n")), RP_OK);
    EXPECT_EQ(qc_->qu_file_type, qu_type_stream);
    EXPECT_EQ(str(ret_), "a@b");
    EXPECT_EQ(recipients(), (std::vector<std::string>{"x@y", "z@w"}));
    EXPECT_EQ(str(qc_->qu_message_boundary_string), "\x01\x02M");
}

TEST_F(OpenTest, EmptyAndUntaggedFilesAreDeletedAndTheWalkGoesOn) {
    const std::string empty = put("ZZ00000000EM1.00", "");
    const std::string untagged = put("ZZ00000000EM2.00", "a@b\r\nm;x\r\n");
    const std::string good = put("ZY00000000EM3.00", msg("m;good@x\r\n"));
    quc_deinit(&qc_, chan32("tcp_local").c_str());
    vstring f{}, r{}, e{};
    ASSERT_EQ(quc_rfile(qc_, &f, &r, &e), RP_OK);
    EXPECT_EQ(str(f), good);
    EXPECT_EQ(str(r), "good@x");
    EXPECT_FALSE(exists(empty));
    EXPECT_FALSE(exists(untagged));
    ASSERT_EQ(notices().size(), 2u);
    for (const auto &n : notices()) {
        EXPECT_NE(n.find("EMPTYINVALIDFILE, Deleting empty/invalid message file " + queue_root() + "/tcp_local/ZZ00000000EM"),
                  std::string::npos) << n;
    }
    quc_deend(&qc_);

    record_cache_deletes();
    const std::string bad = put("ZZ00000000EM4.00", "c;tcp_local\r\n");
    EXPECT_EQ(open(bad), QU_FAILURE) << "ends before its return-address line";
    EXPECT_EQ(qc_->qu_local_reply.rp_val, QU_FAILURE);
    EXPECT_EQ(str(qc_->qu_local_reply.rp_line), "message file is empty/bogus");
    EXPECT_EQ(qc_->qu_entry_info.filename.length, 0);
    EXPECT_FALSE(exists(bad));
    EXPECT_EQ(deleted_entries(), std::vector<std::string>{bad});
}

TEST_F(OpenTest, VanishedFileLosesItsEntry) {
    record_cache_deletes();
    const std::string gone = qpath("ZZ00000000VA1.00");
    EXPECT_EQ(open(gone), QU_CANNOT_OPEN);
    EXPECT_EQ(str(qc_->qu_local_reply.rp_line), "cannot open message file");
    EXPECT_EQ(deleted_entries(), std::vector<std::string>{gone});
    EXPECT_TRUE(notices().empty());
}

TEST_F(OpenTest, FileLockedByAnotherProcessIsSkipped) {
    const std::string locked = put("ZZ00000000LK1.00", msg("m;locked@x\r\n"));
    const std::string good = put("ZY00000000LK2.00", msg("m;good@x\r\n"));
    orve_test::python_peer peer(orve_test::PY_HOLD_WRITE_LOCK, locked);
    ASSERT_EQ(peer.ready(), "locked");
    for (int32_t map : {1, 0}) {
        rec_->dequeue_map = map;
        record_cache_deletes();
        EXPECT_EQ(open(locked), QU_CANNOT_OPEN) << map;
        EXPECT_TRUE(deleted_entries().empty()) << "the entry stays";
        EXPECT_TRUE(exists(locked));
        quc_deend(&qc_);
    }
    os_environment.queue_cache_mode = 1;
    quc_deinit(&qc_, chan32("tcp_local").c_str());
    vstring f{}, r{}, e{};
    ASSERT_EQ(quc_rfile(qc_, &f, &r, &e), RP_OK);
    EXPECT_EQ(str(f), good);
    EXPECT_EQ(quc_deend(&qc_), RP_OK);
    quc_deinit(&qc_, chan32("tcp_local").c_str());
    peer.finish();
    EXPECT_TRUE(exists(locked));
}

TEST_F(OpenTest, PathsOutsideTheQueueAreRefusedUntouched) {
    const std::string outside = path("ZZ00000000OUT.00");
    orve_test::write_file(outside, "not a queue file\r\n");
    const std::string dotdot = qpath("../tcp_local/ZZ00000000DD1.00");
    put("ZZ00000000DD1.00", "not a queue file\r\n");
    for (const std::string &p : {outside, dotdot, queue_root() + "/tcp_local/", queue_root() + "/ZZ00000000TOP.00",
                                 queue_root() + "/tcp_local/./ZZ00000000DD1.00"}) {
        record_cache_deletes();
        EXPECT_EQ(open(p), QU_CANNOT_OPEN) << p;
        EXPECT_EQ(str(qc_->qu_local_reply.rp_line), "cannot open message file");
        EXPECT_TRUE(deleted_entries().empty()) << p;
    }
    EXPECT_TRUE(exists(outside));
    EXPECT_TRUE(exists(qpath("ZZ00000000DD1.00")));
    EXPECT_TRUE(notices().empty());
}

// The golden file of the queue-file writer, read by the Python reader and by ours.
TEST_F(OpenTest, GoldenFileReadsBackFieldForField) {
    const std::string golden = std::string(ORVE_FIXTURES) + "/queue/two_recipients_one_reason.golden";
    const std::string p = put("ZZ00000000GD1.00", orve_test::read_file(golden));
    const std::string script =
        "import json,subprocess,sys\n"
        "d=json.loads(subprocess.check_output([sys.executable,sys.argv[1],sys.argv[2]]))\n"
        "m=d['message']\n"
        "for k in sorted(m): print('m.%s=%s' % (k, m[k]))\n"
        "for r in d['recipients']:\n"
        "  print('r=' + ','.join('%s:%s' % (k, r[k]) for k in sorted(r)))\n"
        "print('marker=' + d['marker'])\n";
    const std::string out_path = path("oracle.txt"), script_path = path("oracle.py");
    orve_test::write_file(script_path, script);
    const std::string cmd = std::string(ORVE_PYTHON) + " " + script_path + " " + ORVE_PEERS +
                            "/queue_file_reader.py " + p + " > " + out_path;
    ASSERT_EQ(std::system(cmd.c_str()), 0);
    std::map<std::string, std::string> oracle;
    std::vector<std::string> oracle_rcpts;
    std::string text = orve_test::read_file(out_path), line;
    for (size_t at = 0; at < text.size();) {
        size_t nl = text.find('\n', at);
        line = text.substr(at, nl - at);
        at = nl == std::string::npos ? text.size() : nl + 1;
        if (line.rfind("r=", 0) == 0)
            oracle_rcpts.push_back(line.substr(2));
        else if (auto eq = line.find('='); eq != std::string::npos)
            oracle[line.substr(0, eq)] = line.substr(eq + 1);
    }

    ASSERT_EQ(open(p), RP_OK);
    EXPECT_EQ(str(ret_), oracle["m.return"]);
    EXPECT_EQ(std::to_string(qc_->qu_submit_type), oracle["m.submit_type"]);
    EXPECT_EQ(std::to_string(qc_->qu_log_misc.message_start_time), oracle["m.t"]);
    EXPECT_EQ(std::to_string(qc_->qu_log_misc.priority), oracle["m.p"]);
    EXPECT_EQ(std::to_string(qc_->qu_delivery_flags), oracle["m.*"]);
    EXPECT_EQ(str(qc_->qu_entry_info.username), oracle["m.u"]);
    EXPECT_EQ(std::string(qc_->qu_source_channel, 32), chan32(oracle["m.c"]));
    EXPECT_EQ(str(qc_->qu_source_system), oracle["m.s"]);
    EXPECT_EQ(str(qc_->qu_message_id), oracle["m.h"]);
    EXPECT_EQ(qc_->qu_content_return, oracle["m.n"] == "h" ? 1 : -1);

    // Recipients: the values their tag lines set, in the Python reader's form.
    std::vector<std::string> ours;
    for (;;) {
        vstring orig{}, addr{};
        rp_replyval r = quc_radr(qc_, &orig, &addr);
        if (r >= 128) break;
        std::map<std::string, std::string> rec;
        rec["address"] = str(addr);
        rec["*"] = std::to_string(qc_->qu_delivery_flags);
        if (qc_->qu_delivery_receipts != 276) rec["d"] = std::to_string(qc_->qu_delivery_receipts);
        if (qc_->qu_intermediate_address.length > 0) rec["h"] = str(qc_->qu_intermediate_address);
        std::string s;
        for (const auto &[k, v] : rec) s += (s.empty() ? "" : ",") + k + ":" + v;
        ours.push_back(s);
    }
    EXPECT_EQ(ours, oracle_rcpts);
    EXPECT_EQ(str(qc_->qu_message_boundary_string), "\x01\x02" + oracle["marker"]);
    EXPECT_EQ(str(qc_->qu_reason_boundary_string), "\x01\x01" + oracle["marker"]);
    const char *hp = nullptr;
    int32_t hn = 0;
    ASSERT_EQ(quc_next_line(qc_, &hp, &hn), RP_OK);
    EXPECT_EQ(std::string(hp, hn), "Subject: hi") << "the text starts at the header";
    EXPECT_EQ(qc_->qu_text_start, hp);
}

} // namespace
