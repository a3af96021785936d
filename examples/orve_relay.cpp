// orve_relay: the mail road of the library, as small as a caller can be. It serves one SMTP
// session on 127.0.0.1 at LISTEN_PORT with the server engine (smtpc_enqueue), which puts the
// message into the queue of the delivery channel tcp_relay; it names the queue file; then, as
// that channel's program, it sends the file with the client engine (smtpc_dequeue) to the
// server on 127.0.0.1 at SINK_PORT (every recipient routed to [127.0.0.1]), printing the
// replies it reads; a second call finds the queue empty and closes the connection with QUIT.
// At the end it prints the E and D records of the message log and checks that the queue is
// empty.
//
//   orve_relay RUN_DIRECTORY LISTEN_PORT SINK_PORT
//
// The file RUN_DIRECTORY/ready appears once the port listens. Exit status 0 when everything
// worked, 1 otherwise.
#include "example_common.h"

#include <orve/smtp.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

namespace {

mm_channel *channel_named(const char *name) {
    std::string padded = name;
    padded.resize(sizeof(ch_chancode), ' ');
    mm_channel *channel = mm_lookup_channel(padded.c_str());
    if (channel == nullptr) std::fprintf(stderr, "orve_relay: no channel %s\n", name);
    return channel;
}

// The client names itself; it is on loopback, so that is what it gets.
int32_t loopback_name(void *, const vstring *name, vstring *result, mm_channel *) {
    const std::string text = std::string(name->body, static_cast<size_t>(name->length)) + " [127.0.0.1]";
    initstring(result, text.data(), static_cast<int32_t>(text.size()));
    return 9;
}

// One inbound session on the channel tcp_local.
bool serve(const char *dir, int port) {
    mm_channel *channel = channel_named("tcp_local");
    if (channel == nullptr) return false;
    const int listener = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(static_cast<uint16_t>(port));
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const int on = 1;
    setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    if (listener < 0 || bind(listener, reinterpret_cast<sockaddr *>(&sa), sizeof sa) != 0 || listen(listener, 1) != 0) {
        std::perror("orve_relay: listen");
        return false;
    }
    std::ofstream(std::string(dir) + "/ready").put('\n');
    sockaddr_in peer{};
    socklen_t len = sizeof peer;
    const int accepted = accept(listener, reinterpret_cast<sockaddr *>(&peer), &len);
    close(listener);
    if (accepted < 0) {
        std::perror("orve_relay: accept");
        return false;
    }
    // The socket routines adopt the descriptor, as a real server does with every connection
    // it accepts: without that the reads block and the session's time-outs never apply, so an
    // idle client would hold the session for good.
    const int sd = wqx_assign(accepted);
    if (sd < 0) {
        std::fprintf(stderr, "orve_relay: the socket routines cannot take the connection\n");
        close(accepted);
        return false;
    }
    // The process-wide settings come before the first context: packets of up to 4 KiB (the
    // socket routines send lines with their CR LF), lines of at most 998 characters.
    smtp_environment.max_packet_size = SMTP_PACKET_MAX;
    smtp_environment.max_line_length = SMTP_DATA_LINE_MAX;
    smtp_context *ctx = nullptr;
    smtpc_init(&ctx, "tcp_local", 0);
    initstrings(&ctx->smtp_banner_host, "local.example");
    const std::string t = "TCP|127.0.0.1|" + std::to_string(port) + "|127.0.0.1|" + std::to_string(ntohs(peer.sin_port));
    vstring transport{}, application{};
    initstring(&transport, t.data(), static_cast<int32_t>(t.size()));
    const int32_t r = smtpc_enqueue(&ctx, smtp_socket_scontext(sd), &channel, false, true, true, false, loopback_name,
                                    smtp_wqx_read, smtp_wqx_write, &transport, &application);
    smtpc_end(&ctx);
    wqx_close(sd);
    if (r != 9) std::fprintf(stderr, "orve_relay: the SMTP session ended with %d\n", r);
    return r == 9;
}

// The name of each file in the queue of the delivery channel.
bool print_queue_files(const char *dir) {
    int files = 0;
    std::error_code ec;
    for (const auto &e : std::filesystem::directory_iterator(std::string(dir) + "/queue/" + CHANNEL, ec)) {
        std::printf("queue file: %s\n", e.path().filename().c_str());
        ++files;
    }
    if (files == 0) std::fprintf(stderr, "orve_relay: nothing was queued for %s\n", CHANNEL);
    return files > 0;
}

// The client's reads, shown line by line as they arrive.
int32_t read_and_show(void *scontext, char *line, int32_t *length, int32_t timeout, read_type what) {
    const int32_t r = smtp_wqx_read(scontext, line, length, timeout, what);
    if (r == 9) {
        std::string data(line, static_cast<size_t>(*length));
        for (size_t at = 0; at < data.size();) {
            size_t end = data.find('\n', at);
            if (end == std::string::npos) end = data.size();
            std::string l = data.substr(at, end - at);
            if (!l.empty() && l.back() == '\r') l.pop_back();
            std::printf("<- %s\n", l.c_str());
            at = end + 1;
        }
        std::fflush(stdout);
    }
    return r;
}

bool relay(int port) {
    mm_channel *channel = channel_named(CHANNEL);
    if (channel == nullptr) return false;
    smtp_context *ctx = nullptr;
    smtpc_init(&ctx, CHANNEL, 1);
    initstrings(&ctx->smtp_routing_system, "[127.0.0.1]");
    ctx->smtp_port = port;
    void *handle = SMTP_NO_SCONTEXT;
    vstring file{};
    rp_replyval r = smtpc_dequeue(&ctx, &handle, &channel, &file, false, 0, true, false, smtp_wqx_getmx,
                                  smtp_wqx_open, smtp_wqx_close, read_and_show, smtp_wqx_write);
    bool ok = r == SMTP_OK;
    if (!ok) std::fprintf(stderr, "orve_relay: smtpc_dequeue of %.*s gave %d\n", file.length, file.body, r);
    file.length = 0;
    r = smtpc_dequeue(&ctx, &handle, &channel, &file, false, 0, true, false, smtp_wqx_getmx, smtp_wqx_open,
                      smtp_wqx_close, read_and_show, smtp_wqx_write);
    if (r != SMTP_NOOP) std::fprintf(stderr, "orve_relay: the second smtpc_dequeue gave %d, not an empty queue\n", r);
    ok = ok && r == SMTP_NOOP && ctx->smtp_open_connection.length == 0;
    smtpc_end(&ctx);
    return ok;
}

} // namespace

int main(int argc, char **argv) {
    if (argc < 4) {
        std::fprintf(stderr, "usage: orve_relay RUN_DIRECTORY LISTEN_PORT SINK_PORT\n");
        return 1;
    }
    const char *dir = argv[1];
    if (!write_tailor(dir)) {
        std::fprintf(stderr, "orve_relay: cannot prepare %s\n", dir);
        return 1;
    }
    bool ok = check("initialize", QOVAinitialize(0), nullptr) && serve(dir, std::atoi(argv[2])) &&
              print_queue_files(dir) && check("initialize as a channel program", QOVAinitialize(1), nullptr) &&
              relay(std::atoi(argv[3]));
    QOVAdone();
    ok = ok && print_log(dir) && queue_empty(dir);
    return ok ? 0 : 1;
}
