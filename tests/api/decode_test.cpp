// The decode calls: messages made by Python's email package (tests/peers/decode_messages.py)
// walked through the caller's routines, from a line source and from a dequeued message; the
// routine calls and their order, the decoded content against the package's own decoding, and
// the failure paths.
#include "header_fixture.h"
#include "support/peer_process.h"

#include <orve/qova.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <sstream>
#include <string>
#include <vector>

using namespace api_test;

namespace {

// What the routines saw: "H mode level index" per header, "L text" per line, the blocks
// joined; a header routine can fail at one call, a line routine at one line.
struct recorder {
    std::vector<std::string> events;
    std::string blocks;
    std::vector<std::string> lines_of_source;
    size_t next = 0;
    int fail_header_at = 0, headers = 0;
    int fail_line_at = 0, lines = 0;
    bool objects = false;
    std::string content_type; // of each header, for the header-object form

    static int32_t input(void *ctx, char *line, int32_t *len) {
        auto *r = static_cast<recorder *>(ctx);
        if (*len != 1023) return ORVE__BAD;
        if (r->next >= r->lines_of_source.size()) return ORVE__EOF;
        const std::string &l = r->lines_of_source[r->next++];
        std::memcpy(line, l.data(), l.size());
        *len = static_cast<int32_t>(l.size());
        return ORVE__OK;
    }
    static int32_t header(void *ctx, void *hdr, int32_t mode, int32_t level, int32_t index) {
        auto *r = static_cast<recorder *>(ctx);
        r->events.push_back("H " + std::to_string(mode) + " " + std::to_string(level) + " " +
                            std::to_string(index));
        if (r->objects) {
            char *v = nullptr;
            int32_t n = 0;
            if (QOVAheaderGetLine(static_cast<QOVA_header_object>(hdr), 28, &v, &n) == ORVE__OK)
                r->events.back() += " " + std::string(v, static_cast<size_t>(n)).substr(0, 10);
            QOVAheaderGetLineDispose(v);
        } else {
            QOVA_hdr *a = static_cast<QOVA_hdr *>(hdr);
            if ((*a)[28] != nullptr) r->events.back() += " " + std::string((*a)[28]->line).substr(0, 24);
            QOVAdisposeHeader(&a);
        }
        return ++r->headers == r->fail_header_at ? 0x1230 : ORVE__OK;
    }
    static int32_t line(void *ctx, const char *text, int32_t n) {
        auto *r = static_cast<recorder *>(ctx);
        r->events.push_back("L " + std::string(text, static_cast<size_t>(n)));
        return ++r->lines == r->fail_line_at ? 0x2460 : ORVE__OK;
    }
    static int32_t block(void *ctx, const char *data, int32_t n) {
        static_cast<recorder *>(ctx)->blocks.append(data, static_cast<size_t>(n));
        return ORVE__OK;
    }
    void source(const std::string &message) {
        std::istringstream in(message);
        for (std::string l; std::getline(in, l);) lines_of_source.push_back(l + "\n");
    }
};

class DecodeTest : public HeaderRoadTest {
  protected:
    void SetUp() override {
        HeaderRoadTest::SetUp();
        std::string out;
        ASSERT_EQ(orve_test::run_command({"/usr/bin/python3", ORVE_PEERS "/decode_messages.py", dir_}, &out), 0)
            << out;
    }
    std::string fixture(const std::string &name) { return orve_test::read_file(dir_ + "/" + name); }
    int32_t decode(recorder &r, QOVA_dq *dq = nullptr, bool objects = false) {
        r.objects = objects;
        return (objects ? QOVAheaderDecodeMessage : QOVAdecodeMessage)(
            dq, &r, 0, dq == nullptr ? recorder::input : nullptr, recorder::header, recorder::line,
            recorder::block);
    }
    // The events a decode of mixed.eml gives: the text part's lines, the image in blocks.
    std::vector<std::string> mixed_events(const std::string &type_prefix) {
        std::vector<std::string> e{"H 0 1 1 " + type_prefix, "H 2 2 1"};
        std::istringstream in(fixture("text.txt"));
        for (std::string l; std::getline(in, l);) e.push_back("L " + l);
        e.push_back("H 1 2 2");
        return e;
    }
};

TEST_F(DecodeTest, PlainTextFromALineSource) {
    recorder r;
    r.source(fixture("plain.eml"));
    ASSERT_EQ(decode(r), ORVE__OK);
    const std::vector<std::string> want{"H 2 1 1 Content-type: text/plain", "L first line",
                                        "L second line", "L ", "L last line"};
    EXPECT_EQ(r.events, want);
    EXPECT_EQ(r.blocks, "");
}

TEST_F(DecodeTest, MultipartGivesTextLinesAndDecodedBlocks) {
    recorder r;
    r.source(fixture("mixed.eml"));
    ASSERT_EQ(decode(r), ORVE__OK);
    std::vector<std::string> got;
    for (const std::string &e : r.events) got.push_back(e.rfind("H ", 0) == 0 ? e.substr(0, 7) : e);
    std::vector<std::string> want = mixed_events("");
    want[0] = "H 0 1 1";
    EXPECT_EQ(got, want);
    EXPECT_EQ(r.blocks, fixture("image.bin"));
}

// Through a dequeue handle, with header objects: the same calls, and the walk's own header
// object readable inside the header routine.
TEST_F(DecodeTest, DequeuedMessageWithHeaderObjects) {
    const std::string message = fixture("mixed.eml");
    const size_t blank = message.find("\n\n");
    queue_file("tcp_relay", message.substr(0, blank + 1), message.substr(blank + 2));
    ASSERT_EQ(open_next(), ORVE__OK);
    recorder r;
    ASSERT_EQ(decode(r, &dq_, true), ORVE__OK);
    ASSERT_GE(r.events.size(), 2u);
    EXPECT_EQ(r.events[0], "H 0 1 1 multipart/");
    EXPECT_EQ(r.events[1], "H 2 2 1 text/plain");
    EXPECT_EQ(r.events.back(), "H 1 2 2 image/png");
    EXPECT_EQ(r.blocks, fixture("image.bin"));
}

TEST_F(DecodeTest, FailingRoutinesEndTheDecodeWithTheirAnswer) {
    {
        // The header routine fails at the second part: nothing of that part follows.
        recorder r;
        r.source(fixture("mixed.eml"));
        r.fail_header_at = 3;
        EXPECT_EQ(decode(r), 0x1230);
        EXPECT_EQ(r.events.back().substr(0, 7), "H 1 2 2");
        EXPECT_EQ(r.blocks, "");
    }
    {
        // A line routine failing on plain text lines ends it too.
        recorder r;
        r.source(fixture("plain.eml"));
        r.fail_line_at = 2;
        EXPECT_EQ(decode(r), 0x2460);
        EXPECT_EQ(r.events.back(), "L second line");
    }
}

TEST_F(DecodeTest, ArgumentsAndHandles) {
    recorder r;
    EXPECT_EQ(QOVAdecodeMessage(nullptr, &r, 0, nullptr, recorder::header, recorder::line,
                                recorder::block),
              ORVE__BAD);
    EXPECT_EQ(QOVA_header_decode_message(nullptr, &r, 0, nullptr, recorder::header, recorder::line,
                                         recorder::block),
              ORVE__BAD);
    // A handle with no message open.
    setenv("QOVA_CHANNEL", "tcp_relay", 1);
    ASSERT_EQ(QOVAdequeueInitialize(&dq_), ORVE__OK);
    EXPECT_EQ(QOVA_decode_message(&dq_, &r, 0, recorder::input, recorder::header, recorder::line,
                                  recorder::block),
              ORVE__BADCONTEXT);
    EXPECT_TRUE(r.events.empty());
    // A source line of length 0 is an empty line; the one before the body ends the header.
    recorder e;
    e.lines_of_source = {"Subject: x", "", "body"};
    e.lines_of_source[1].clear();
    ASSERT_EQ(decode(e), ORVE__OK);
    const std::vector<std::string> want{"H 2 1 1", "L body"};
    EXPECT_EQ(e.events, want);
}

} // namespace

extern "C" int orve_c_decode(void);

TEST(DecodeFromC, BothCallsInBothForms) { EXPECT_EQ(orve_c_decode(), 0); }
