// The dequeue context and its line readers: the framing of every line source (the byte
// layouts worked by hand), the cut of over-long lines, the walk's channel and the context's
// end with a file still open.
#include "reader_fixture.h"

#include <cstdio>

using namespace queue_test;

namespace {

// Feeds the line readers from memory: a test fills bytes_, points the context's source fields at
// it and pulls lines with no queue file behind them.
class LineTest : public ReaderTest {
  protected:
    // Points the context at `bytes` as a mapped source of the given type.
    void map(int32_t type, const std::string &bytes) {
        // A context made by an earlier call is reused; the assignments below rewind it, so a test
        // can go through several sources in turn.
        if (qc_ == nullptr) quc_deinit_one(&qc_);
        // The copy has to live in the fixture: the context keeps bare pointers into these bytes,
        // and each new call replaces what the earlier pointers referred to.
        bytes_ = bytes;
        qc_->qu_file_type = type;
        // The start, the current pointer and the position describe one place and have to be reset
        // together with the length.
        qc_->qu_file_start = qc_->qu_char_ptr = bytes_.data();
        qc_->qu_position = 0;
        qc_->qu_file_length = static_cast<int32_t>(bytes_.size());
    }
    // Collects lines until the first status other than RP_OK. A failure and a normal end look
    // alike here, so the caller asks for one more line to tell them apart.
    std::vector<std::string> next_lines() {
        std::vector<std::string> out;
        const char *p = nullptr;
        int32_t n = 0;
        while (quc_next_line(qc_, &p, &n) == RP_OK) out.emplace_back(p, n);
        return out;
    }
    std::string bytes_;
};

TEST_F(LineTest, MappedFramingOfEachSource) {
    struct row {
        int32_t type;
        std::string bytes;
        std::vector<std::string> lines;
    };
    // The explicit length 2 is needed because the first byte is NUL, which would end a plain C
    // string at once. The record is 00 03 x y z 00: an odd count of 3, so a pad byte follows.
    const std::string len3 = std::string("\x00\x03", 2) + "xyz" + std::string(1, '\0');
    // Type 1 ends lines at LF and drops a CR just before it, keeping a lone CR as in "d\re". Type
    // 2 keeps that CR. Type 3 ends at CR, so the final LF is an unterminated rest. Types 4 and 5
    // are counted records, high byte first and low byte first; the "pq" record has an even count
    // and no pad.
    const row rows[] = {
        {1, "abc\r\n\r\nd\re\n", {"abc", "", "d\re"}},
        {1, "one\ntwo\nno end", {"one", "two"}}, // the unterminated last line is never delivered
        {2, "abc\r\nx\n", {"abc\r", "x"}},
        {3, "ab\rcd\r\n", {"ab", "cd"}},
        {4, len3 + std::string("\x00\x02", 2) + "pq", {"xyz", "pq"}},
        {5, std::string("\x03\x00", 2) + "xyz" + std::string(1, '\0'), {"xyz"}},
        {4, std::string("\x00\x09", 2) + "abc", {}}, // a length beyond the file ends the source
    };
    for (const row &r : rows) {
        map(r.type, r.bytes);
        EXPECT_EQ(next_lines(), r.lines) << "type " << r.type;
        const char *p = nullptr;
        int32_t n = 0;
        EXPECT_EQ(quc_next_line(qc_, &p, &n), QU_END_OF_DATA) << "the end stays the end";
    }
}

TEST_F(LineTest, CountedRecordsStepOverTheirPadByte) {
    const std::string bytes = std::string("\x00\x03", 2) + "xyz" + std::string(1, '\0') + "rest";
    // The fixture reads from its own copy, which is why the pointer check below uses bytes_ and
    // not the local string.
    map(4, bytes);
    const char *p = nullptr;
    int32_t n = 0;
    ASSERT_EQ(quc_next_line(qc_, &p, &n), RP_OK);
    EXPECT_EQ(n, 3);
    // 2 length bytes + 3 data bytes + 1 pad byte = 6, the start of the next record.
    EXPECT_EQ(qc_->qu_position, 6);
    EXPECT_EQ(qc_->qu_char_ptr, bytes_.data() + 6);
    // The same length bytes read low byte first: 768.
    map(5, std::string("\x00\x03", 2) + std::string(768, 'q'));
    // Low byte first, 00 03 is 0 + 3 * 256 = 768, and exactly that many bytes follow, so the
    // record just fits.
    ASSERT_EQ(quc_next_line(qc_, &p, &n), RP_OK);
    EXPECT_EQ(n, 768);
}

TEST_F(LineTest, UnknownSourceFails) {
    // Values that name no line source. The status has to be QU_FAILURE, not the end of data, while
    // the two wrappers can report just false.
    for (int32_t type : {0, -1, -2, 8}) {
        map(type, "abc\n");
        const char *p = nullptr;
        int32_t n = 0;
        EXPECT_EQ(quc_next_line(qc_, &p, &n), QU_FAILURE);
        vstring v{};
        EXPECT_FALSE(quc_read_line(qc_, &v));
        EXPECT_FALSE(quc_bigread_linep(qc_, &p, &n));
    }
}

TEST_F(LineTest, MappedLinesAreCutAndTheirRestSkipped) {
    // The lines start at offsets 0, 301 (300 + LF) and 306 (301 + 5 for "next" and its LF).
    map(1, std::string(300, 'a') + "\nnext\n" + std::string(2000, 'b') + "\n");
    vstring v{};
    ASSERT_TRUE(quc_read_line(qc_, &v));
    // A vstring takes 256 of the 300 bytes. The other 44 are skipped, otherwise the next read
    // would return them instead of "next".
    EXPECT_EQ(v.length, 256);
    ASSERT_TRUE(quc_read_line(qc_, &v));
    EXPECT_EQ(str(v), "next");
    const char *p = nullptr;
    int32_t n = 0;
    ASSERT_TRUE(quc_bigread_linep(qc_, &p, &n));
    // The larger limit cuts the 2000 bytes at 1024; the remaining 976 are dropped, so the
    // following read finds the end.
    EXPECT_EQ(n, 1024);
    EXPECT_EQ(p, bytes_.data() + 306) << "a pointer into the mapping, not a copy";
    EXPECT_FALSE(quc_bigread_linep(qc_, &p, &n));
}

TEST_F(LineTest, StreamKeepsTheCrOnlyForTheInPlaceReader) {
    const std::string f = path("stream");
    // Five equal lines, one for each of the five reader calls below, so any difference in the
    // results comes from the reader and not from the data.
    orve_test::write_file(f, "abc\r\nabc\r\nabc\r\nabc\r\nabc\r\n");
    quc_deinit_one(&qc_);
    qc_->qu_file_type = qu_type_stream;
    qc_->qu_msgfile = std::fopen(f.c_str(), "r");
    ASSERT_NE(qc_->qu_msgfile, nullptr);
    const char *p = nullptr;
    int32_t n = 0;
    ASSERT_EQ(quc_next_line(qc_, &p, &n), RP_OK);
    // The raw reader hands out the CR before the LF; the four readers after it strip it.
    EXPECT_EQ(std::string(p, n), "abc\r");
    vstring v{};
    bigvstring b{};
    hugevstring h{};
    ASSERT_TRUE(quc_read_line(qc_, &v));
    ASSERT_TRUE(quc_bigread_line(qc_, &b));
    ASSERT_TRUE(quc_hugeread_line(qc_, &h));
    ASSERT_TRUE(quc_bigread_linep(qc_, &p, &n));
    EXPECT_EQ(str(v), "abc");
    EXPECT_EQ(std::string(b.body, b.length), "abc");
    EXPECT_EQ(std::string(h.body, h.length), "abc");
    EXPECT_EQ(std::string(p, n), "abc");
    EXPECT_FALSE(quc_read_line(qc_, &v));
    std::fclose(qc_->qu_msgfile);
    // Cleared after the close so that the context no longer refers to a closed stream.
    qc_->qu_msgfile = nullptr;
}

TEST_F(ReaderTest, WalkTakesTheChannelFromTheEnvironment) {
    put("ZZ00000000001.00", "m;a@b\r\nx@y\r\n\x01\x02M\r\n");
    // A blank channel makes the walk look to the environment for one.
    ASSERT_EQ(quc_deinit(&qc_, chan32("").c_str()), RP_OK);
    vstring f{}, r{}, e{};
    EXPECT_EQ(quc_rfile(qc_, &f, &r, &e), QU_FAILURE) << "neither a channel nor QOVA_CHANNEL";
    // The failed call must not leave a half-started walk behind, since the next call on this
    // context has to begin one.
    EXPECT_EQ(qc_->qu_cache_context, nullptr);
    setenv("QOVA_CHANNEL", "TCP_LOCAL", 1);
    ASSERT_EQ(quc_rfile(qc_, &f, &r, &e), RP_OK);
    // The upper-case name is folded to lower case and padded with blanks to the full channel
    // width.
    EXPECT_EQ(std::string(qc_->qu_cache_channel, QU_CHANNEL_LEN), chan32("tcp_local"));
    EXPECT_EQ(str(f), qpath("ZZ00000000001.00"));
    EXPECT_EQ(str(r), "a@b");
}

TEST_F(ReaderTest, EndUnmapsAnOpenFileAndKeepsIt) {
    const std::string p = put("ZZ00000000002.00", "m;\r\nx@y\r\n\x01\x02M\r\n");
    ASSERT_EQ(open(p), RP_OK);
    ASSERT_EQ(qc_->qu_file_type, qu_type_mapped_lf);
    EXPECT_EQ(quc_deend(&qc_), RP_OK);
    // The context is ended through its address, so the caller's pointer becomes null and the
    // second call is harmless.
    EXPECT_EQ(qc_, nullptr);
    EXPECT_TRUE(exists(p));
    EXPECT_EQ(quc_deend(&qc_), RP_OK) << "a null context is a no-op";
    // The file is no longer locked: it opens again.
    EXPECT_EQ(open(p), RP_OK);
}

TEST_F(ReaderTest, NewContextIsClearedAndKeepsItsDefaults) {
    // Memory of the same size, filled and released first, must not show through.
    void *junk = std::malloc(sizeof(qu_context));
    // If the allocator hands the same block back, a field left unset would show 0x5a bytes instead
    // of zero.
    std::memset(junk, 0x5a, sizeof(qu_context));
    std::free(junk);
    quc_deinit_one(&qc_);
    ASSERT_NE(qc_, nullptr);
    EXPECT_EQ(qc_->qu_entry_info.filename.length, 0);
    EXPECT_EQ(qc_->qu_envelope_from.length, 0);
    EXPECT_EQ(qc_->qu_prefix_text.length, 0);
    EXPECT_EQ(qc_->qu_log_entries, nullptr);
    EXPECT_EQ(qc_->qu_msgfile, nullptr);
    // These three defaults are not zero bytes (1, -1 and a blank-padded channel), so clearing the
    // memory alone would not produce them.
    EXPECT_EQ(qc_->qu_handle_notary, 1);
    EXPECT_EQ(qc_->qu_backoff_override, -1);
    EXPECT_EQ(std::string(qc_->qu_cache_channel, QU_CHANNEL_LEN), chan32(""));
    qu_context *same = qc_;
    quc_deinit(&qc_, chan32("l").c_str());
    EXPECT_EQ(qc_, same) << "an existing context only takes the channel";
    EXPECT_EQ(std::string(qc_->qu_cache_channel, QU_CHANNEL_LEN), chan32("l"));
}

TEST_F(ReaderTest, ReplyRecordIsCut) {
    quc_deinit_one(&qc_);
    const std::string longtext(300, 'r');
    // The 300 bytes are cut to the 256 a vstring holds; the reply value and the last argument are
    // kept beside the text.
    quc_wrply(qc_, 170, longtext.data(), 300, 2, 11);
    EXPECT_EQ(qc_->qu_local_reply.rp_val, 170);
    EXPECT_EQ(qc_->qu_local_reply.rp_line.length, 256);
    EXPECT_EQ(qc_->qu_local_reply.os_val2, 11);
    // A null text counts as empty even though a length of 5 is given with it.
    quc_wrply(qc_, 9, nullptr, 5, 0, 0);
    EXPECT_EQ(qc_->qu_local_reply.rp_line.length, 0);
    quc_wrply(nullptr, 9, "x", 1, 0, 0); // ignored
}

// The close routine is a plain function pointer without any state of its own, so the count has to
// sit outside the test.
int closes = 0;
bool count_close() {
    ++closes;
    return true;
}

TEST_F(ReaderTest, ModuleStartAndEnd) {
    rec_->dequeue_debug = 1;
    rec_->os_debug = 1;
    // Zeroed first, so that the 1 seen after qu_init must have come from the os_debug option.
    os_environment.debug = 0;
    capture_trace();
    EXPECT_EQ(qu_init(), RP_OK);
    EXPECT_TRUE(qu_debug);
    EXPECT_EQ(os_environment.debug, 1);
    EXPECT_EQ(qu_message_save_mapping, -1) << "no mapping tables are loaded";
    EXPECT_EQ(str(qu_fax_file_pattern), "g3_to_fax");
    EXPECT_EQ(str(qu_x40084_file_pattern), "x40084_");
    EXPECT_EQ(str(qu_x40088_file_pattern), "x400_");
    vstring o{}, a{};
    // The calls without a context argument work on qu_context_default, which qu_rinit creates
    // below.
    EXPECT_EQ(qu_radr(&o, &a), QU_FAILURE) << "no default context yet";
    vstring f = vs(put("ZZ00000000MS1.00", "m;a@b\r\nx@y\r\n\x01\x02M\r\n")), r{}, e{};
    ASSERT_EQ(qu_rinit(&f, &r, &e), RP_OK);
    ASSERT_NE(qu_context_default, nullptr);
    EXPECT_EQ(qu_radr(&o, &a), QU_RECIPIENT);
    const log_routines routines = {nullptr, count_close, nullptr};
    log_set_routines(&routines);
    // Counting starts just before qu_end, which has to close the log exactly once.
    closes = 0;
    EXPECT_EQ(qu_end(), RP_OK);
    log_set_routines(nullptr);
    EXPECT_EQ(closes, 1);
    EXPECT_EQ(qu_context_default, nullptr);
    EXPECT_NE(trace_text().find("qu_end returning."), std::string::npos);
    // This flag is global and would leave tracing on for later tests.
    qu_debug = false;
}

} // namespace
