// The line writer and reader on the wire: a small scripted responder built from smtp_write,
// big_smtp_read and the default socket routines, talking to swaks and to Python's smtplib
// (and a raw Python socket for the bare-line-end "end of data") on loopback.
#include "smtp_fixture.h"

#include "net/wqx_socket.h"
#include "support/peer_process.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <thread>
#include <unistd.h>

namespace smtp_test {
namespace {

// What one connection left behind: the command lines as received, and for each DATA the text lines
// after dot-unstuffing, without the end mark.
struct session_record {
    std::vector<std::string> commands;
    std::vector<std::vector<std::string>> messages;
    // Set by the command loop alone: when a read fails inside a text, this still holds the status
    // of the DATA line.
    int32_t last_status = 0;
};

class PeersTest : public SmtpTest {
  protected:
    void SetUp() override {
        SmtpTest::SetUp();
        smtp_set_clock(nullptr, 1); // time-outs in seconds: a stuck peer ends the test quickly
        listener_ = wqx_socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t n = sizeof a;
        ASSERT_GE(listener_, 0);
        // The port in a is still zero, so the system picks a free one; wqx_getsockname below is
        // what tells the test which.
        ASSERT_EQ(wqx_bind(listener_, reinterpret_cast<sockaddr *>(&a), sizeof a), 0);
        ASSERT_EQ(wqx_listen(listener_, 2), 0);
        ASSERT_EQ(wqx_getsockname(listener_, reinterpret_cast<sockaddr *>(&a), &n), 0);
        port_ = ntohs(a.sin_port);
    }
    void TearDown() override {
        if (listener_ >= 0) wqx_close(listener_);
        SmtpTest::TearDown();
    }

    // Lines given with no_flush wait in *wb until a later call with status_flush, so one session
    // must pass the same wb throughout.
    void reply(smtp_context *c, hugevstring *wb, const std::string &line, smtp_flush_type flush) {
        vstring v = vs(line);
        int32_t done = 0;
        smtp_write(c, &v, flush, 0, wb, 5, smtp_wqx_write, &done);
    }

    // Accepts one connection and answers it until QUIT or a failed read.
    session_record serve() {
        session_record rec;
        // Bounds the wait for a peer that exits without connecting; serve then returns an empty
        // record and the join in converse can finish.
        wqx_set_timeout(listener_, 10);
        const int sd = wqx_accept(listener_, nullptr, nullptr);
        if (sd < 0) return rec;
        smtp_context *c = nullptr;
        // The session works on its own context, so its socket and line-end mode are not set on the
        // fixture's ctx_.
        smtpc_copy(&c, ctx_);
        c->smtp_sd = sd;
        c->smtp_scontext = smtp_socket_scontext(sd);
        // Bare CR or LF also ends a line here; the raw peer's "hello\n.\n" depends on it to arrive
        // as two lines.
        smtp_set_line_ends(c, smtp_crorlf);
        // rb and index carry over from read to read, commands and text alike: a peer may send
        // several lines in one packet, and the unread ones wait here.
        hugevstring rb{}, wb{};
        int32_t index = 1;
        reply(c, &wb, "220 peer.test ESMTP", status_flush);
        for (;;) {
            bigvstring line;
            int32_t st = big_smtp_read(c, &line, &rb, &index, 5, command_data, &wb, smtp_wqx_read, smtp_wqx_write);
            rec.last_status = st;
            if (smtp_failed(st)) break;
            const std::string cmd = text(line);
            rec.commands.push_back(cmd);
            std::string verb = cmd.substr(0, 4);
            // smtplib sends its verbs in lower case. The cast to unsigned char is needed because
            // toupper is undefined for negative values.
            for (auto &ch : verb) ch = static_cast<char>(toupper(static_cast<unsigned char>(ch)));
            if (verb == "EHLO") {
                reply(c, &wb, "250-peer.test", no_flush);
                reply(c, &wb, "250-PIPELINING", no_flush);
                reply(c, &wb, "250 8BITMIME", status_flush);
            } else if (verb == "DATA") {
                reply(c, &wb, "354 go ahead", status_flush);
                std::vector<std::string> body;
                for (;;) {
                    st = big_smtp_read(c, &line, &rb, &index, 5, dotstuffed_data, &wb, smtp_wqx_read, smtp_wqx_write);
                    // A negative length is the end of the text; an empty line has length 0 and is
                    // kept. This break leaves the inner loop only, hence the second status check
                    // after it.
                    if (smtp_failed(st) || line.length < 0) break;
                    body.push_back(text(line));
                }
                // Stored before that check, so a text cut short by a failed read still shows up in
                // the record.
                rec.messages.push_back(body);
                if (smtp_failed(st)) break;
                reply(c, &wb, "250 2.0.0 queued", status_flush);
            } else if (verb == "QUIT") {
                reply(c, &wb, "221 bye", status_flush);
                break;
            } else {
                reply(c, &wb, "250 2.0.0 ok", status_flush);
            }
        }
        // Has to come before smtpc_end, since the stream is reached through c.
        smtp_wqx_close(c->smtp_scontext);
        smtpc_end(&c);
        return rec;
    }
    // Runs the peer program while this process answers it.
    session_record converse(const std::vector<std::string> &argv, std::string *peer_output) {
        session_record rec;
        // The listener already listens since SetUp, so the peer may connect before the thread
        // reaches wqx_accept. rec belongs to the thread until the join.
        std::thread server([&] { rec = serve(); });
        const int rc = orve_test::run_command(argv, peer_output);
        server.join();
        *peer_output += "\n(exit " + std::to_string(rc) + ")";
        return rec;
    }
    int listener_ = -1;
    int port_ = 0;
};

// swaks stuffs the dots and the reader removes them: ".leading dot" travels as "..leading dot".
// Unstuffed, the lone "." would end the message before "last line".
TEST_F(PeersTest, SwaksSessionWithDotStuffedText) {
    if (orve_test::find_program("swaks").empty()) GTEST_SKIP() << "no swaks";
    std::string out;
    const session_record r =
        converse({"swaks", "--server", "127.0.0.1:" + std::to_string(port_), "--from", "a@test.example", "--to",
                  "b@test.example", "--helo", "client.test", "--pipeline", "--data",
                  "Subject: dots\n\n.leading dot\n..two dots\n.\nlast line\n"},
                 &out);
    ASSERT_EQ(r.messages.size(), 1u) << out;
    // swaks ends the text with a line end of its own: an empty last line.
    const std::vector<std::string> expected = {"Subject: dots", "", ".leading dot", "..two dots", ".", "last line", ""};
    EXPECT_EQ(r.messages[0], expected) << out;
    EXPECT_EQ(r.commands.front(), "EHLO client.test");
    EXPECT_EQ(r.commands.back(), "QUIT");
    // swaks prints the dialogue, so this shows that the last reply reached the peer before the
    // close.
    EXPECT_NE(out.find("221 bye"), std::string::npos) << out;
}

TEST_F(PeersTest, PythonSmtplibAndABareLineEndEnd) {
    if (orve_test::find_program("python3").empty()) GTEST_SKIP() << "no python3";
    // The raw branch counts replies: one greeting, then four lines for HELO, MAIL, RCPT and DATA,
    // then two for the queued text and QUIT. A reply of several lines to any of these would put it
    // out of step.
    const std::string script =
        "import smtplib, socket, sys\n"
        "port = int(sys.argv[1])\n"
        "if sys.argv[2] == 'smtplib':\n"
        "    s = smtplib.SMTP('127.0.0.1', port, local_hostname='py.test')\n"
        "    s.sendmail('a@test.example', ['b@test.example'],\n"
        "               'Subject: py\\r\\n\\r\\n.\\r\\n..\\r\\n.x\\r\\n' + 'w' * 900 + '\\r\\nend')\n"
        "    s.quit()\n"
        "else:\n"
        "    c = socket.create_connection(('127.0.0.1', port))\n"
        "    f = c.makefile('rb')\n"
        "    f.readline()\n"
        "    c.sendall(b'HELO raw.test\\r\\nMAIL FROM:<a@test.example>\\r\\nRCPT TO:<b@test.example>\\r\\nDATA\\r\\n')\n"
        "    for _ in range(4): f.readline()\n"
        "    c.sendall(b'hello\\n.\\nMAIL FROM:<evil@test.example>\\r\\nRCPT TO:<victim@test.example>\\r\\n'\n"
        "              b'\\r\\n.\\r\\nQUIT\\r\\n')\n"
        "    f.readline(); f.readline()\n";
    orve_test::write_file(path("peer.py"), script);
    std::string out;
    session_record r = converse({"python3", path("peer.py"), std::to_string(port_), "smtplib"}, &out);
    ASSERT_EQ(r.messages.size(), 1u) << out;
    // smtplib doubles each leading dot, so "." and ".." travel as ".." and "...". It also adds the
    // line end missing after "end", so no empty last line follows. The 900-character line stays
    // below the 998 at which long lines are split.
    EXPECT_EQ(r.messages[0], (std::vector<std::string>{"Subject: py", "", ".", "..", ".x", std::string(900, 'w'), "end"}))
        << out;

    r = converse({"python3", path("peer.py"), std::to_string(port_), "raw"}, &out);
    ASSERT_EQ(r.messages.size(), 1u) << out;
    // The dot between bare LFs is kept as the text line ".". The real end is the later CR LF, dot,
    // CR LF; its first CR LF follows a finished RCPT line and so gives the empty last line.
    EXPECT_EQ(r.messages[0],
              (std::vector<std::string>{"hello", ".", "MAIL FROM:<evil@test.example>", "RCPT TO:<victim@test.example>",
                                        ""}))
        << out;
    // The smuggled commands never reached the command loop: one MAIL, one RCPT.
    EXPECT_EQ(std::count_if(r.commands.begin(), r.commands.end(),
                            [](const std::string &c) { return c.rfind("MAIL", 0) == 0; }),
              1);
}

} // namespace
} // namespace smtp_test
