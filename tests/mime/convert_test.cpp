// The structure-preserving converter: rebuilt headers and boundaries of structured parts, part
// numbers and header_needed handed to process_part, the inherited fields, the default copy (136)
// and the failure texts.
#include "mime/describe.h"
#include "walk_support.h"

#include "core/vstring.h"

#include <gtest/gtest.h>

#include <orve/os_environment.h>

#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace {

using walktest::source;

struct call {
    std::vector<int32_t> number;
    int32_t header_needed;
    std::string subject;
    bool inner_message_headers; // message_headers is not the top header
};

struct run {
    source src;
    std::string out;
    std::vector<call> calls;
    int32_t answer = 9;         // what process_part returns
    int32_t fail_write_at = -1; // the write that fails (0-based), -1 none
    int32_t writes = 0;
    vstring reason;
    int32_t result = 0;

    std::vector<std::string> written;
    static int32_t write(void *c, bigvstring *line) {
        auto *r = static_cast<run *>(c);
        if (r->writes++ == r->fail_write_at) return 201;
        r->out.append(line->body, static_cast<size_t>(line->length));
        r->written.emplace_back(line->body, static_cast<size_t>(line->length));
        return 9;
    }
    static int32_t part(da_context **context, he_line_buffer **, he_line_buffer **message_headers,
                        he_line_buffer **top_headers, const bigvstring *csubject,
                        const bigvstring *, const bigvstring *, const bigvstring *, const vstring *,
                        void *rcontext1, da_read_line_routine read_line, void *wcontext1,
                        da_write_line_routine write_line, void *mcontext1,
                        da_do_marker_routine do_marker, int32_t header_needed,
                        const int32_t *number, vstring *, bool) {
        auto *r = static_cast<run *>(wcontext1);
        call c;
        c.number.assign(number, number + 2 + number[1]);
        c.header_needed = header_needed;
        c.subject.assign(csubject->body, static_cast<size_t>(csubject->length));
        c.inner_message_headers = message_headers != top_headers;
        r->calls.push_back(c);
        if (r->answer == DA_REPLY_DEFAULT) return DA_REPLY_DEFAULT;
        int32_t v = do_marker(mcontext1, wcontext1, write_line);
        if (v != 9) return v;
        bigvstring line;
        while (da_rtxt(context, &line, rcontext1, read_line) == 9) {
            orve::cs_sets(
                &line,
                std::string("[" + std::string(line.body, static_cast<size_t>(line.length)) + "]")
                    .c_str());
            v = write_line(wcontext1, &line);
            if (v != 9) return v;
        }
        return r->answer;
    }
    explicit run(std::string msg, int32_t ans = 9, int32_t fail_at = -1,
                 int32_t source_end = DA_REPLY_EOF)
        : src(std::move(msg)), answer(ans), fail_write_at(fail_at) {
        src.fail_status = source_end;
        reason.length = 0;
        result =
            da_convert(0, 0, 0, 0, nullptr, &src, source::line, this, write, part, &reason, false);
    }
    std::string why() const { return std::string(reason.body, static_cast<size_t>(reason.length)); }
};

std::string boundary_of(const std::string &out) {
    const size_t at = out.find("boundary=");
    if (at == std::string::npos) return "";
    size_t s = at + 9;
    if (out[s] == '"') ++s;
    const size_t e = out.find_first_of("\";\n", s);
    return out.substr(s, e - s);
}

TEST(Convert, SinglePart) {
    run r("Subject: one\n\nhello\n");
    ASSERT_EQ(r.result, 9) << r.why();
    ASSERT_EQ(r.calls.size(), 1u);
    EXPECT_EQ(r.calls[0].number, (std::vector<int32_t>{0, 1, 1}));
    EXPECT_EQ(r.calls[0].header_needed, 1);
    EXPECT_EQ(r.calls[0].subject, "one");
    EXPECT_EQ(r.out, "[hello\n]");
}

TEST(Convert, MultipartRebuiltWithANewBoundary) {
    const std::string msg =
        "Subject: two\nContent-Type: multipart/mixed; boundary=old\n\npreamble\n"
        "--old\n\nA\n--old\n\nB\n--old--\n";
    run r(msg);
    ASSERT_EQ(r.result, 9) << r.why();
    const std::string b = boundary_of(r.out);
    ASSERT_FALSE(b.empty()) << r.out;
    EXPECT_EQ(b.rfind("Boundary_(ID_", 0), 0u) << b;
    const size_t body = r.out.find("\n\n");
    ASSERT_NE(body, std::string::npos);
    EXPECT_EQ(r.out.substr(body + 2),
              "preamble\n--" + b + "\n[A\n]\n--" + b + "\n[B\n]\n--" + b + "--\n");
    ASSERT_EQ(r.calls.size(), 2u);
    EXPECT_EQ(r.calls[0].number, (std::vector<int32_t>{0, 2, 1, 1}));
    EXPECT_EQ(r.calls[1].number, (std::vector<int32_t>{1, 2, 1, 2}));
    EXPECT_EQ(r.calls[0].header_needed, 0);
    EXPECT_EQ(r.calls[1].subject, "two");
    // With deterministic boundaries a fresh process makes the same boundary every run.
    auto in_child = [&]() {
        int fds[2];
        EXPECT_EQ(pipe(fds), 0);
        const pid_t pid = fork();
        if (pid == 0) {
            close(fds[0]);
            os_environment.deterministic_boundaries = true;
            run c(msg);
            const std::string got = boundary_of(c.out);
            (void)!write(fds[1], got.data(), got.size());
            _exit(0);
        }
        close(fds[1]);
        std::string got;
        char buf[128];
        for (ssize_t n; (n = read(fds[0], buf, sizeof buf)) > 0;)
            got.append(buf, static_cast<size_t>(n));
        close(fds[0]);
        int st = 0;
        waitpid(pid, &st, 0);
        return got;
    };
    const std::string first = in_child();
    EXPECT_EQ(first.size(), b.size());
    EXPECT_EQ(in_child(), first);
}

TEST(Convert, DigestAndEmbeddedMessage) {
    run d("Content-Type: multipart/digest; boundary=d\n\n--d\n\nSubject: in\n\nx\n--d--\n");
    ASSERT_EQ(d.result, 9) << d.why();
    const std::string b = boundary_of(d.out);
    EXPECT_NE(d.out.find("\n--" + b + "\n\n"), std::string::npos) << d.out; // blank after marker

    run m("Subject: outer\nContent-Type: multipart/mixed; boundary=m\n\n--m\n"
          "Content-Type: message/rfc822\n\nSubject: inner\n\nbody\n--m--\n");
    ASSERT_EQ(m.result, 9) << m.why();
    ASSERT_EQ(m.calls.size(), 1u);
    EXPECT_EQ(m.calls[0].header_needed, 1);
    EXPECT_TRUE(m.calls[0].inner_message_headers);
    EXPECT_EQ(m.calls[0].subject, "inner");
    EXPECT_NE(m.out.find("message/rfc822"), std::string::npos) << m.out;
}

TEST(Convert, DefaultCopyAndFailures) {
    run copy("Subject: c\nContent-Type: text/plain\n\nline 1\nline 2\n", DA_REPLY_DEFAULT);
    ASSERT_EQ(copy.result, 9) << copy.why();
    EXPECT_NE(copy.out.find("Subject: c\n"), std::string::npos) << copy.out;
    EXPECT_NE(copy.out.find("\n\nline 1\nline 2\n"), std::string::npos) << copy.out;

    const std::string mixed = "Content-Type: multipart/mixed; boundary=o\n\n--o\n\nA\n--o--\n";
    // Copied parts inside a multipart keep their boundary lines; other parameters stay.
    run inside("Content-Type: multipart/mixed; boundary=o; report-type=x\n\n--o\n"
               "Content-Type: text/plain\n\nA\n--o\n\nB\n--o--\n",
               DA_REPLY_DEFAULT);
    ASSERT_EQ(inside.result, 9) << inside.why();
    const std::string b = boundary_of(inside.out);
    EXPECT_NE(inside.out.find("report-type=x"), std::string::npos) << inside.out;
    // Each copied text ended at a delimiter that took its last line end: no empty line
    // goes before the next boundary line.
    EXPECT_NE(inside.out.find("\n--" + b + "\nContent-type: text/plain\n\nA\n--" + b +
                              "\n\nB\n--" + b + "--\n"),
              std::string::npos)
        << inside.out;
    run header(mixed, 9, 0);
    EXPECT_EQ(header.result, 201);
    EXPECT_EQ(header.why(), "Error writing header to output routines");
    // The write after the header: the empty line.
    size_t header_lines = 0;
    {
        run ok(mixed);
        for (size_t i = 0; i < ok.out.find("\n\n") + 1; ++i) header_lines += ok.out[i] == '\n';
    }
    run blank(mixed, 9, static_cast<int32_t>(header_lines));
    EXPECT_EQ(blank.why(), "Error writing line to output routines");
    run part(mixed, 240);
    EXPECT_EQ(part.result, 240);
}

// Each failure text of the converter, the failing write found from a run that succeeds.
TEST(Convert, FailureTexts) {
    // The preamble ends with an empty line before the delimiter: the marker writes one.
    const std::string nested =
        "Content-Type: multipart/mixed; boundary=o\n\npre\n\n--o\n"
        "Content-Type: multipart/alternative; boundary=i\n\n--i\n\nA\n--i--\n"
        "--o--\n";
    run ok(nested);
    ASSERT_EQ(ok.result, 9) << ok.why();
    // The marker of the outer part before the inner part's header: its empty line.
    int32_t marker = -1;
    for (size_t i = 0; i + 1 < ok.written.size(); ++i)
        if (ok.written[i] == "\n" && ok.written[i + 1].rfind("--Boundary_", 0) == 0) {
            marker = static_cast<int32_t>(i);
            break;
        }
    ASSERT_GE(marker, 0);
    run outer(nested, 9, marker);
    EXPECT_EQ(outer.result, 201);
    EXPECT_EQ(outer.why(), "Error writing outer marker");
    // The closing delimiter of the inner part.
    int32_t closing = -1;
    for (size_t i = 0; i < ok.written.size(); ++i)
        if (ok.written[i].size() > 4 &&
            ok.written[i].compare(ok.written[i].size() - 3, 3, "--\n") == 0) {
            closing = static_cast<int32_t>(i);
            break;
        }
    ASSERT_GE(closing, 0);
    run close(nested, 9, closing);
    EXPECT_EQ(close.why(), "Error writing line to output routines");

    // The default copy: a body line that cannot be written, a source that fails.
    const std::string leaf = "Subject: c\n\nline 1\nline 2\n";
    run good(leaf, DA_REPLY_DEFAULT);
    ASSERT_EQ(good.result, 9);
    run body(leaf, DA_REPLY_DEFAULT, static_cast<int32_t>(good.written.size()) - 1);
    EXPECT_EQ(body.why(), "Error writing line to output routines");
    run source_fails(leaf, DA_REPLY_DEFAULT, -1, 201);
    EXPECT_EQ(source_fails.result, 201);
    EXPECT_EQ(source_fails.why(), "Error copying message body to output");
}

TEST(Convert, DeepNestingNumbersStopAtFifty) {
    std::string msg;
    for (int i = 0; i < 60; ++i)
        msg += "Content-Type: multipart/mixed; boundary=b" + std::to_string(i) + "\n\n--b" +
               std::to_string(i) + "\n";
    msg += "\nleaf\n";
    run r(msg);
    ASSERT_EQ(r.result, 9) << r.why();
    ASSERT_EQ(r.calls.size(), 1u);
    EXPECT_EQ(r.calls[0].number[1], DA_CONVERT_LEVELS);
}

} // namespace
