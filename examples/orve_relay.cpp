// orve_relay: the second example. It enqueues the sample message to bob@relay.example through
// the public calls, like orve_example, and then works as the program of the delivery channel
// tcp_relay: smtpc_dequeue takes the file from the channel's queue and sends it over SMTP to
// the server on 127.0.0.1 at the port given (every recipient routed to [127.0.0.1]), with the
// library's socket routines; a second call finds the queue empty and closes the connection
// with QUIT. Then it prints the server's dump files when their directory is named, the E and D records of
// the message log, and checks that the queue is empty.
//
//   orve_relay RUN_DIRECTORY PORT [DUMP_DIRECTORY]
//
// Exit status 0 when everything worked, 1 otherwise.
#include "example_common.h"

#include "config/channel.h"
#include "core/vstring.h"
#include "rewrite/hostlookup.h"
#include "smtp/client.h"
#include "smtp/smtp_context.h"
#include "smtp/smtp_io.h"

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <string>
#include <thread>

namespace {

bool relay(int port) {
    std::string name = CHANNEL;
    name.resize(sizeof(ch_chancode), ' ');
    mm_channel *channel = mm_lookup_channel(name.c_str());
    if (channel == nullptr) {
        std::fprintf(stderr, "orve_relay: no channel %s\n", CHANNEL);
        return false;
    }
    // The process-wide settings come before the first context: packets of up to 4 KiB (the
    // socket routines send lines with their CR LF), lines of at most 998 characters.
    smtp_environment.max_packet_size = SMTP_PACKET_MAX;
    smtp_environment.max_line_length = SMTP_DATA_LINE_MAX;
    smtp_context *ctx = nullptr;
    smtpc_init(&ctx, CHANNEL, 1);
    initstrings(&ctx->smtp_routing_system, "[127.0.0.1]");
    ctx->smtp_port = port;
    void *handle = SMTP_NO_SCONTEXT;
    vstring file{};
    rp_replyval r = smtpc_dequeue(&ctx, &handle, &channel, &file, false, 0, true, false, smtp_wqx_getmx,
                                  smtp_wqx_open, smtp_wqx_close, smtp_wqx_read, smtp_wqx_write);
    std::printf("smtpc_dequeue of %.*s: %d\n", file.length, file.body, r);
    bool ok = r == SMTP_OK;
    file.length = 0;
    r = smtpc_dequeue(&ctx, &handle, &channel, &file, false, 0, true, false, smtp_wqx_getmx, smtp_wqx_open,
                      smtp_wqx_close, smtp_wqx_read, smtp_wqx_write);
    std::printf("smtpc_dequeue again: %d (%s)\n", r, r == SMTP_NOOP ? "queue empty" : "unexpected");
    ok = ok && r == SMTP_NOOP && ctx->smtp_open_connection.length == 0;
    smtpc_end(&ctx);
    return ok;
}

// The files of the server's dump directory.
void print_dump(const char *dir) {
    // The server writes the message once the transaction is over; give it a moment.
    std::string text;
    for (int i = 0; i < 50 && text.empty(); ++i) {
        std::error_code ec;
        for (const auto &e : std::filesystem::directory_iterator(dir, ec)) {
            std::ifstream in(e.path());
            text.append(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
        }
        if (text.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    std::printf("---- the server's dump ----\n%s---- end of dump ----\n", text.c_str());
}

} // namespace

int main(int argc, char **argv) {
    if (argc < 3) {
        std::fprintf(stderr, "usage: orve_relay RUN_DIRECTORY PORT [DUMP_DIRECTORY]\n");
        return 1;
    }
    const char *dir = argv[1];
    const int port = std::atoi(argv[2]);
    if (!write_tailor(dir)) {
        std::fprintf(stderr, "orve_relay: cannot prepare %s\n", dir);
        return 1;
    }
    bool ok = check("initialize", QOVAinitialize(0), nullptr) && enqueue() &&
              check("initialize as a channel program", QOVAinitialize(1), nullptr) && relay(port);
    QOVAdone();
    if (argc > 3) print_dump(argv[3]);
    ok = ok && print_log(dir) && queue_empty(dir);
    std::printf(ok ? "relay example: done\n" : "relay example: FAILED\n");
    return ok ? 0 : 1;
}
