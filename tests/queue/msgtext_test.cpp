// Reading the text of an open message: lines with their LF, the damage line of a file cut
// short, the escaped lines of the short separator, size accounting, the span read against
// memmem, the stored reasons, the rewind of mapped and stream files, and the header's ids.
#include "reader_fixture.h"

#include "queue/qu_reader.h"
#include "support/header_lines.h"

#include <random>

using namespace queue_test;

namespace {

// Neither hexadecimal escape runs on into the M, because M is not a hexadecimal digit; a letter
// from A to F at that place would need the literal split in two.
const std::string SEP = "\x01\x02M";
// Differs from SEP in the second byte alone, 0x01 in place of 0x02. It ends one stored reason,
// while SEP opens and closes the text.
const std::string REASON_SEP = "\x01\x01M";

// Builds a whole message file: an envelope line, two recipients, the separator, the text and then
// the closing part. A test that passes its own closing part can leave the separator out or put
// reasons behind it. With an empty text the file has 7 + 5 + 5 + 5 + 5 = 27 bytes.
std::string message(const std::string &text, const std::string &after = SEP + "\r\n") {
    return "m;a@b\r\nx@y\r\nz@y\r\n" + SEP + "\r\n" + text + after;
}

class TextTest : public ReaderTest {
  protected:
    // The default name is the same for each call, so a second call in one test overwrites the file
    // of the first. The loops below therefore end the open message with quc_deend before they come
    // back here.
    rp_replyval open_text(const std::string &bytes, const std::string &name = "ZZ00000000TX1.00") {
        return open(put(name, bytes));
    }
    // Every line quc_rtxt gives until 139.
    std::vector<std::string> lines() {
        std::vector<std::string> out;
        // The size limit in the loop makes a reader that never reports its end fail the comparison
        // instead of hanging the test. The string is built from the length, so the result includes
        // the LF that this form of read leaves on the line.
        bigvstring l{};
        while (quc_rtxt(qc_, &l) == RP_OK && out.size() < 10000) out.push_back(std::string(l.body, l.length));
        return out;
    }
    // The same walk through the pointer form, which hands out an address and a length and leaves
    // the line end off. The bytes are copied at once, so the result does not depend on how long
    // the pointer stays good.
    std::vector<std::string> pointer_lines() {
        std::vector<std::string> out;
        const char *p = nullptr;
        int32_t n = 0;
        while (quc_rtxtp(qc_, &p, &n) == RP_OK && out.size() < 10000) out.push_back(std::string(p, n));
        return out;
    }
};

TEST_F(TextTest, FirstReadSkipsRecipientsAndTheSeparatorEndsTheText) {
    // No recipient is read before the text, so the first text read has to walk over both recipient
    // lines and the separator by itself.
    ASSERT_EQ(open_text(message("Subject: s\r\n\r\nbody\r\n")), RP_OK);
    EXPECT_EQ(lines(), (std::vector<std::string>{"Subject: s\n", "\n", "body\n"}));
    EXPECT_EQ(qc_->qu_local_reply.rp_val, QU_END_OF_DATA);
    EXPECT_EQ(str(qc_->qu_local_reply.rp_line), "end of message found");
    EXPECT_EQ(entries().size(), 2u) << "the skipped recipients still get their entries";
    // Three text lines and the closing separator make 4.
    EXPECT_EQ(qc_->qu_log_size.lines, 4) << "the separator is counted";
    // The line starts with a length of 3, so that a read at the end which cleared or filled it
    // would show.
    bigvstring l = {3, {'k', 'e', 'p'}, {}};
    EXPECT_EQ(quc_rtxt(qc_, &l), QU_END_OF_DATA);
    EXPECT_EQ(l.length, 3) << "the line is left alone at the end";

    ASSERT_EQ(quc_rbtxt(qc_), RP_OK);
    // After the rewind the pointer form gives the same three lines without their LF; the blank
    // line comes back as an empty string and not as the end.
    EXPECT_EQ(pointer_lines(), (std::vector<std::string>{"Subject: s", "", "body"}));
}

TEST_F(TextTest, FileWithoutClosingSeparatorEndsWithTheDamageLine) {
    const std::string damage = "****** MESSAGE DAMAGED IN TRANSIT ******\n";
    // The damage line carries its LF in both forms, although the pointer form strips it from
    // stored lines. A caller of the pointer form must therefore expect one line with a line end.
    for (bool pointer : {false, true}) {
        // The tail has no line end and no separator follows it. It is not handed out as text: the
        // damage line comes in its place, and the count stays at the three complete lines.
        ASSERT_EQ(open_text(message("Subject: s\r\n\r\nbody\r\n", "tail without end")), RP_OK);
        std::vector<std::string> got = pointer ? pointer_lines() : lines();
        const std::vector<std::string> want = pointer ? std::vector<std::string>{"Subject: s", "", "body", damage}
                                                      : std::vector<std::string>{"Subject: s\n", "\n", "body\n", damage};
        EXPECT_EQ(got, want) << pointer;
        EXPECT_EQ(qc_->qu_local_reply.rp_val, QU_END_OF_DATA);
        EXPECT_EQ(str(qc_->qu_local_reply.rp_line), "end of message forced");
        EXPECT_EQ(qc_->qu_log_size.lines, 3) << "the damage line is not counted";
        quc_deend(&qc_);
    }
}

TEST_F(TextTest, ShortSeparatorUnescapesLinesThatBeginWith0x02) {
    // When the recipient list ends with a bare 0x01 0x02, the text is closed by five 0x01 bytes. A
    // text line that looks like this, or that begins with 0x02, is stored with one more 0x02 in
    // front.
    const std::string five(5, '\x01');
    // Reading takes one leading 0x02 away: 0x02 0x02 "line" becomes 0x02 "line", and 0x02 with
    // five 0x01 becomes five 0x01 without ending the text. The unescaped five at the end are the
    // real separator.
    const std::string bytes = "m;a@b\r\nx@y\r\n\x01\x02\r\nSubject: s\r\n\r\n\x02\x02line\r\n\x02" + five +
                              "\r\n\x02\r\n" + five + "\r\n";
    ASSERT_EQ(open_text(bytes), RP_OK);
    EXPECT_EQ(lines(), (std::vector<std::string>{"Subject: s\n", "\n", "\x02line\n", five + "\n", "\x02\n"}))
        << "an escaped copy of the separator is text; a lone 0x02 stays";
    ASSERT_EQ(quc_rbtxt(qc_), RP_OK);
    std::vector<std::string> p = pointer_lines();
    // Stops the test here on a wrong count, since the lines below index into the vector.
    ASSERT_EQ(p.size(), 5u);
    EXPECT_EQ(p[2], "\x02line");
    EXPECT_EQ(p[3], five);
}

TEST_F(TextTest, LongLinesAtTheCapacity) {
    const std::string long_line(1024, 'x');
    ASSERT_EQ(open_text(message(long_line + "\r\n")), RP_OK);
    bigvstring l{};
    ASSERT_EQ(quc_rtxt(qc_, &l), RP_OK);
    // The LF takes a place within the capacity of 1024. A stored line of 1024 characters therefore
    // gives 1023 of them and the LF in the first read.
    ASSERT_EQ(l.length, 1024);
    EXPECT_EQ(std::string(l.body, 1024), std::string(1023, 'x') + "\n");
    ASSERT_EQ(quc_rbtxt(qc_), RP_OK);
    // The larger string takes the line in one read, 1024 characters and the LF, which makes 1025.
    // The rewind before it is needed because the first read has already moved into the line.
    hugevstring h{};
    ASSERT_EQ(quc_hugertxt(qc_, &h), RP_OK);
    EXPECT_EQ(std::string(h.body, h.length), long_line + "\n");
    EXPECT_EQ(quc_hugertxt(qc_, &h), QU_END_OF_DATA);
}

TEST_F(TextTest, SizeAccountingCarriesBytesIntoBlocks) {
    struct row {
        int32_t block_size;
        std::vector<int> line_lengths; // text lines before the separator (5 counted bytes)
        int reads;                     // lines read; -1 to the end
        mm_size_record want;
    };
    // Each text line counts with its two line end bytes. In the first row 1030 is 2 * 512 + 6,
    // hence 6 bytes and 2 blocks. In the second row 510 + 2 is 512, and no carry takes place until
    // the bytes exceed the block size.
    const std::vector<row> rows = {
        {512, {498, 498, 23}, -1, {6, 2, 4}},  // 500 + 500 + 25 + 5 = 1030
        {512, {510}, 1, {512, 0, 1}},          // exactly one block stays in bytes
        {1, {498, 498, 23}, -1, {1030, 0, 4}}, // a block size of 1 keeps everything in bytes
    };
    for (const row &r : rows) {
        rec_->block_size = r.block_size;
        std::string text;
        for (int n : r.line_lengths) text += std::string(n, 'a') + "\r\n";
        ASSERT_EQ(open_text(message(text)), RP_OK);
        bigvstring l{};
        // A negative count leaves the loop to the break, so the closing separator is read and
        // counted too; with a count of 1 the reader stops inside the text.
        for (int i = 0; r.reads < 0 || i < r.reads; i++)
            if (quc_rtxt(qc_, &l) != RP_OK) break;
        EXPECT_EQ(qc_->qu_log_size.bytes, r.want.bytes) << r.block_size;
        EXPECT_EQ(qc_->qu_log_size.blocks, r.want.blocks) << r.block_size;
        EXPECT_EQ(qc_->qu_log_size.lines, r.want.lines) << r.block_size;
        ASSERT_EQ(quc_rbtxt(qc_), RP_OK);
        EXPECT_EQ(qc_->qu_log_size.bytes + qc_->qu_log_size.blocks + qc_->qu_log_size.lines, 0)
            << "a rewind clears the counts";
        quc_deend(&qc_);
    }
}

TEST_F(TextTest, SpanEndsWithTheLineEndBeforeTheSeparator) {
    // A stored reason is a time line, the lines of the reason and the reason separator.
    const std::string reason = "Sat, 26 Dec 2026 10:00:00 +0000 (GMT)\r\nfirst why\r\n" + REASON_SEP + "\r\n";
    ASSERT_EQ(open_text(message("Subject: s\r\n\r\nbody\r\n", SEP + "\r\n" + reason)), RP_OK);
    const char *p = nullptr;
    int32_t n = -1;
    ASSERT_EQ(quc_rptr(qc_, &p, &n), RP_OK);
    // The span is the raw file text: it keeps CR and LF, and the line end in front of the
    // separator belongs to it.
    EXPECT_EQ(std::string(p, n), "Subject: s\r\n\r\nbody\r\n");
    bigvstring l{};
    // Taking the span uses up the text for the line reader as well, and this is also what lets the
    // reasons be read next.
    EXPECT_EQ(quc_rtxt(qc_, &l), QU_END_OF_DATA);
    vstring when{};
    bigvstring why{};
    ASSERT_EQ(quc_rreason(qc_, &when, &why), RP_OK);
    EXPECT_EQ(str(when), "Sat, 26 Dec 2026 10:00:00 +0000 (GMT)");
    EXPECT_EQ(std::string(why.body, why.length), "first why\n");
    EXPECT_EQ(quc_rptr(qc_, &p, &n), RP_OK);
    EXPECT_EQ(n, 0) << "already at the end";
}

TEST_F(TextTest, SpanRefusalsAndMissingSeparator) {
    // Stream file (not mapped): 201 and length 0.
    rec_->dequeue_map = 0;
    ASSERT_EQ(open_text(message("body\r\n")), RP_OK);
    // Starts at -1 so that the 0 below proves that the refusal itself sets the length.
    int32_t n = -1;
    EXPECT_EQ(quc_rptr(qc_, nullptr, &n), QU_FAILURE);
    EXPECT_EQ(n, 0);
    quc_deend(&qc_);
    // Mapping is turned on again so that the next refusal can come from the short separator alone.
    rec_->dequeue_map = 1;
    // Short separator: 201.
    ASSERT_EQ(open_text("m;a@b\r\nx@y\r\n\x01\x02\r\nbody\r\n" + std::string(5, '\x01') + "\r\n"), RP_OK);
    n = -1;
    EXPECT_EQ(quc_rptr(qc_, nullptr, &n), QU_FAILURE);
    EXPECT_EQ(n, 0);
    quc_deend(&qc_);
    // No closing separator: 202 and the whole rest.
    ASSERT_EQ(open_text(message("Subject: s\r\n\r\nbody\r\n", "rest")), RP_OK);
    const char *p = nullptr;
    ASSERT_EQ(quc_rptr(qc_, &p, &n), QU_NO_BOUNDARY);
    EXPECT_EQ(std::string(p, n), "Subject: s\r\n\r\nbody\r\nrest");
    // The position moves to the end of the file even though no boundary was found. The line read
    // that follows reports the end and adds no damage line.
    EXPECT_EQ(qc_->qu_position, qc_->qu_file_length);
    bigvstring l{};
    EXPECT_EQ(quc_rtxt(qc_, &l), QU_END_OF_DATA);
}

TEST(BoyerMoore, AgreesWithMemmemOnRandomInputs) {
    // The fixed seed gives the same texts and patterns on each run, so a failing round can be
    // repeated.
    std::mt19937 rng(40);
    int found = 0;
    for (int round = 0; round < 20000; round++) {
        // Two to four different byte values keep the texts repetitive, which produces partial
        // matches. Texts have 0 to 63 bytes and patterns 1 to 6, so a text can be empty or shorter
        // than its pattern, but a pattern is never empty.
        const int alphabet = 2 + static_cast<int>(rng() % 3);
        const int n = static_cast<int>(rng() % 64);
        const int m = 1 + static_cast<int>(rng() % 6);
        std::string text(n, ' '), pattern(m, ' ');
        for (char &ch : text) ch = static_cast<char>('\x01' + rng() % alphabet);
        for (char &ch : pattern) ch = static_cast<char>('\x01' + rng() % alphabet);
        int32_t skip[QU_SKIP_ENTRIES];
        // The table belongs to one pattern and its length, so it is built again in each round
        // before the search.
        build_skip(skip, pattern.data(), m);
        const char *got = boyer_moore(text.data(), n, pattern.data(), m, skip);
        const void *want = memmem(text.data(), n, pattern.data(), m);
        // Comparing addresses demands the first occurrence, as memmem gives it, and not just some
        // match.
        ASSERT_EQ(static_cast<const void *>(got), want) << "text " << text.size() << " pattern " << m;
        if (got != nullptr) found++;
    }
    EXPECT_GT(found, 1000) << "the inputs must hold matches too";
}

// Small files are held as a copy, large ones mapped, and either can fall back to the stream:
// the text reads the same in every form, around the size where the copy gives way to the
// mapping.
TEST_F(TextTest, TextReadsAlikeCopiedMappedAndStreamed) {
    const std::string head = message("");
    for (const size_t size : {size_t{300}, OS_LOAD_COPY_MAX, OS_LOAD_COPY_MAX + 1}) {
        std::string text;
        std::vector<std::string> want;
        // What the text may take once the envelope and both separators are counted. For a size of
        // 300 this is 300 - 27 = 273.
        const size_t room = size - head.size();
        auto add = [&](const std::string &line) {
            text += line + "\r\n";
            want.push_back(line + "\n");
        };
        // Each line here is far shorter than 200 bytes, so the unsigned difference cannot wrap and
        // room is left for the last line. With 273 the loop adds seven lines of 8 to 14 bytes, 77
        // in total, and the last line fills the other 196 with 194 letters and its line end.
        for (int i = 0; room - text.size() > 200; ++i)
            add("line " + std::to_string(i) + std::string(static_cast<size_t>(i % 90), 'x'));
        add(std::string(room - text.size() - 2, 'y')); // the last line fills the file to its size
        const std::string bytes = message(text);
        ASSERT_EQ(bytes.size(), size);
        for (int map : {1, 0}) {
            SCOPED_TRACE(std::to_string(size) + (map ? " mapped" : " stream"));
            rec_->dequeue_map = map;
            ASSERT_EQ(open_text(bytes), RP_OK);
            EXPECT_EQ(qc_->qu_file_type, map ? qu_type_mapped_lf : qu_type_stream);
            // The limit itself still counts as small: a file of exactly OS_LOAD_COPY_MAX bytes is
            // held in memory, and one byte more is mapped.
            if (map) { EXPECT_EQ(qc_->qu_map_handle->in_memory, size <= OS_LOAD_COPY_MAX); }
            EXPECT_EQ(lines(), want);
            ASSERT_EQ(quc_rbtxt(qc_), RP_OK);
            std::vector<std::string> p = pointer_lines();
            ASSERT_EQ(p.size(), want.size());
            EXPECT_EQ(p.back() + "\n", want.back());
            quc_deend(&qc_);
        }
    }
}

TEST_F(TextTest, ReasonsComeBackInFileOrder) {
    const std::string two = "t1\r\nwhy one\r\n\r\nmore\r\n" + REASON_SEP + "\r\nt2\r\n" + REASON_SEP + "\r\n";
    for (int map : {1, 0}) {
        rec_->dequeue_map = map;
        ASSERT_EQ(open_text(message("Subject: s\r\n\r\nbody\r\n", SEP + "\r\n" + two)), RP_OK);
        vstring when{};
        bigvstring why{};
        // Reasons lie behind the text, so they are refused until the text has been read to its
        // end.
        EXPECT_EQ(quc_rreason(qc_, &when, &why), QU_FAILURE) << "the text is not read yet";
        EXPECT_EQ(lines().size(), 3u);
        ASSERT_EQ(quc_rreason(qc_, &when, &why), RP_OK);
        EXPECT_EQ(str(when), "t1");
        EXPECT_EQ(std::string(why.body, why.length), "why one\nmore\n") << "empty reason lines are dropped";
        ASSERT_EQ(quc_rreason(qc_, &when, &why), RP_OK);
        EXPECT_EQ(str(when), "t2");
        EXPECT_EQ(why.length, 0) << "a time line with no reason";
        EXPECT_EQ(quc_rreason(qc_, &when, &why), QU_END_OF_DATA);
        // The rewind starts the text again, for mapped and stream files alike.
        ASSERT_EQ(quc_rbtxt(qc_), RP_OK);
        bigvstring l{};
        ASSERT_EQ(quc_rtxt(qc_, &l), RP_OK);
        EXPECT_EQ(std::string(l.body, l.length), "Subject: s\n") << map;
        quc_deend(&qc_);
    }
}

TEST_F(TextTest, FileWithoutSeparatorCannotRewind) {
    // The recipient list runs into the end of the file, which is deleted: no text to rewind to,
    // mapped or stream, in either form's words.
    for (int map : {1, 0}) {
        rec_->dequeue_map = map;
        // Written anew in each round, because reading up to the missing separator deletes the
        // file. The line "no separator" is taken as one more recipient.
        ASSERT_EQ(open_text("m;a@b\r\nx@y\r\nno separator\r\n"), RP_OK);
        EXPECT_EQ(quc_rbtxt(qc_), QU_FAILURE) << map;
        EXPECT_EQ(str(qc_->qu_local_reply.rp_line), "inconsistent message file");
        // The end flag stays set after the failed rewind, so the read below reports the end and
        // gives no damage line.
        EXPECT_TRUE(qc_->qu_eof_flag);
        bigvstring l{};
        EXPECT_EQ(quc_rtxt(qc_, &l), QU_END_OF_DATA);
        quc_deend(&qc_);
    }
    // The qu_ calls work on qu_context_default and not on the context of the fixture. TearDown
    // does not end that one, so the test has to do it itself.
    vstring f = vs(put("ZZ00000000TX3.00", "m;a@b\r\nx@y\r\n")), r{}, e{};
    ASSERT_EQ(qu_rinit(&f, &r, &e), RP_OK);
    EXPECT_EQ(qu_rbtxt(), QU_FAILURE);
    EXPECT_EQ(str(qu_context_default->qu_local_reply.rp_line), "Inconsistent message file");
    quc_deend(&qu_context_default);
}

TEST_F(TextTest, HeaderKeepsAKnownIdOrTakesTheResentOne) {
    struct row {
        std::string envelope_id_line, header, want;
    };
    // The id on the envelope line wins over the header. Without it the Message-id field wins, even
    // when the resent one stands before it, and the resent one is used when it is alone.
    const std::vector<row> rows = {
        {"h;<known@x>\r\n", "Message-id: <m@x>\r\n", "<known@x>"},
        {"", "Resent-message-id: <r@x>\r\n", "<r@x>"},
        {"", "Resent-message-id: <r@x>\r\nMessage-id: <m@x>\r\n", "<m@x>"},
    };
    for (const row &r : rows) {
        ASSERT_EQ(open_text(r.envelope_id_line + message(r.header + "Sensitivity: Private\r\n\r\nbody\r\n")), RP_OK);
        he_header h;
        he_init_header(h);
        EXPECT_EQ(quc_rheader(qc_, h), RP_OK);
        std::string id = str(qc_->qu_message_id);
        // The stored id may have blanks in front. If it were all blank, the search would give npos
        // and the erase would empty the string.
        id.erase(0, id.find_first_not_of(' '));
        EXPECT_EQ(id, r.want);
        EXPECT_GT(qc_->qu_sensitivity, 0);
        he_dispose_header(h);
        quc_deend(&qc_);
    }
}

} // namespace

namespace {

// A stored header line longer than one read comes back as one line of the header, mapped or
// streamed: the fields after it keep their own lines.
TEST_F(TextTest, HeaderLineLongerThanOneReadStaysOneLine) {
    // The stored line has 12 + 2504 = 2516 characters, more than twice the 1024 that a bigvstring
    // holds.
    const std::string value = "<" + std::string(2500, 'v') + "@x>";
    for (int map : {1, 0}) {
        SCOPED_TRACE(map ? "mapped" : "stream");
        rec_->dequeue_map = map;
        ASSERT_EQ(open_text(message("References: " + value + "\r\nSubject: after\r\n\r\nbody\r\n")), RP_OK);
        he_header h;
        he_init_header(h);
        EXPECT_EQ(quc_rheader(qc_, h), RP_OK);
        const auto lines = orve_test::woven_lines(h);
        // A continued piece taken for a line of its own would raise this count above two.
        ASSERT_EQ(lines.size(), 2u);
        EXPECT_EQ(lines[0].first, he_references);
        EXPECT_EQ(lines[1].first, he_subject);
        he_dispose_header(h);
        quc_deend(&qc_);
    }
}

} // namespace
