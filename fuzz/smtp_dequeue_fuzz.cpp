/* smtp_dequeue_fuzz.cpp - libFuzzer target: smtpc_dequeue of one queued message with three
 * recipients against a server whose reply bytes are the input.
 *
 * Input: byte 0 sets the packet size of the reads (1 to 64), byte 1 the channel's line mode
 * (SMTP or LMTP) and pipelining; the rest is everything the server sends. The message is
 * queued over the example's sample configuration in a private directory (made once); the open
 * routine hands over the scripted connection. Checks: no crash, hang or leak; a result of 9,
 * 138 or a failure value; no recipient in two queue files afterwards (each one delivered,
 * returned or requeued once); no notice submission left running.
 */
#include "example_common.h"

#include "complete/complete.h"
#include "config/channel.h"
#include "core/vstring.h"
#include "rewrite/hostlookup.h"
#include "smtp/client.h"
#include "smtp/smtp_context.h"
#include "smtp/smtp_io.h"

#include <orve/os_environment.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <unistd.h>

namespace {

struct feed {
    const uint8_t *data;
    size_t size, at, packet;
};
feed input;

int32_t fuzz_read(void *, char *line_ptr, int32_t *line_length, int32_t, read_type) {
    if (input.at >= input.size) {
        *line_length = 0;
        return SMTP_FAILURE;
    }
    size_t n = input.size - input.at;
    if (n > input.packet) n = input.packet;
    if (n > static_cast<size_t>(*line_length)) n = static_cast<size_t>(*line_length);
    std::memcpy(line_ptr, input.data + input.at, n);
    input.at += n;
    *line_length = static_cast<int32_t>(n);
    return SMTP_OK;
}
int32_t fuzz_write(void *, const char *, int32_t, int32_t, int32_t) { return SMTP_OK; }
int32_t fuzz_close(void *) { return SMTP_OK; }
int32_t no_mx(const vstring *, vstringl **, int32_t) { return SMTP_NOOP; }
// Reconnect waits cost nothing here.
void no_sleep(int) {}
// Notices are handed to the completion's follow-up routine, which a channel program
// registers; this one takes them.
rp_replyval take_notices(LOC_mmc_wtend *, bool, bool) { return SMTP_OK; }
int32_t fuzz_open(void **scontext1, int32_t *ssd, const vstring *, const vstring *, const vstring *, const vstring *,
                  int32_t, bigvstring *, vstring *, vstring *, int32_t, int32_t, int32_t) {
    *scontext1 = &input;
    *ssd = -1;
    return SMTP_OK;
}

struct place {
    std::string dir, queue;
    mm_channel *channel = nullptr;
    place() {
        char tmpl[] = "/tmp/orve-fuzz-dq-XXXXXX";
        if (mkdtemp(tmpl) == nullptr) std::abort();
        dir = tmpl;
        queue = dir + "/queue/" + CHANNEL;
        if (!write_tailor(dir.c_str()) || !(QOVAinitialize(0) & 1) || !(QOVAinitialize(1) & 1)) std::abort();
        std::string name = CHANNEL;
        name.resize(sizeof(ch_chancode), ' ');
        channel = mm_lookup_channel(name.c_str());
        if (channel == nullptr) std::abort();
        smtp_environment.max_packet_size = SMTP_PACKET_MAX;
        os_environment.centi_sleep_routine = no_sleep;
        mm_set_wtend_followup_routine(take_notices);
    }
};

void clear(const std::string &dir) {
    std::error_code ec;
    for (const auto &e : std::filesystem::recursive_directory_iterator(dir, ec))
        if (e.is_regular_file()) std::filesystem::remove(e.path(), ec);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size < 2 || size > 8192) return 0;
    static place p;
    clear(p.queue);
    static const char *const rcpts[] = {"a@relay.example", "b@relay.example", "c@relay.example"};
    QOVA_nq nq = {};
    bool ok = (QOVAstartMessageEnvelope(&nq, "", 0, FROM, static_cast<int32_t>(std::strlen(FROM))) & 1) != 0;
    for (const char *r : rcpts)
        ok = ok && (QOVAaddRecipient(&nq, r, static_cast<int32_t>(std::strlen(r)), nullptr, 0) & 1) != 0;
    ok = ok && (QOVAstartMessageHeader(&nq) & 1) && (QOVAstartMessageBody(&nq) & 1) &&
         (QOVAwriteText(&nq, ".x\nbody\n", 8) & 1) && (QOVAenqueueMessage(&nq) & 1);
    if (nq.really_is_void != nullptr) QOVAabortMessage(&nq);
    if (!ok) std::abort();

    p.channel->smtp = (data[1] & 1) != 0 ? lmtp_crlf : smtp_crlf;
    p.channel->streaming = (data[1] & 2) != 0 ? 3 : 0;
    p.channel->notary = (data[1] & 4) != 0;
    p.channel->cache = cache_nothing;
    input = {data + 2, size - 2, 0, static_cast<size_t>(data[0] % 64) + 1};
    smtp_context *ctx = nullptr;
    smtpc_init(&ctx, CHANNEL, 1);
    initstrings(&ctx->smtp_routing_system, "[127.0.0.1]");
    void *handle = SMTP_NO_SCONTEXT;
    vstring file{};
    const rp_replyval r = smtpc_dequeue(&ctx, &handle, &p.channel, &file, true, 0, true, false, no_mx, fuzz_open,
                                        fuzz_close, fuzz_read, fuzz_write);
    if (r != SMTP_OK && r != SMTP_NOOP && !smtp_failed(r)) std::abort();
    if (ctx->smtp_mm_running != 0) std::abort();
    smtpc_end(&ctx);
    // Each recipient in at most one queue file.
    int seen[3] = {0, 0, 0};
    std::error_code ec;
    for (const auto &e : std::filesystem::recursive_directory_iterator(p.queue, ec)) {
        if (!e.is_regular_file()) continue;
        FILE *f = std::fopen(e.path().c_str(), "rb");
        if (f == nullptr) continue;
        std::string content;
        char buf[4096];
        size_t n;
        while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) content.append(buf, n);
        std::fclose(f);
        for (int k = 0; k < 3; ++k)
            if (content.find(std::string(rcpts[k]) + "\r\n") != std::string::npos) ++seen[k];
    }
    for (int k : seen)
        if (k > 1) std::abort();
    return 0;
}
