// Server reply bytes, cut into packets anywhere, through the client's reply checks and the
// RCPT judging: no crash, texts within their bounds, and every recipient in exactly one list.
// Byte 0 chooses the check, byte 1 the packet size; the rest is what the server sends.
#include "core/vstring.h"
#include "smtp/client.h"
#include "smtp/smtp_context.h"
#include "submit/context.h"

#include <cstdlib>
#include <cstring>
#include <string>

namespace {

// Hands out the scripted server reply piece by piece. `at` counts the bytes already given and
// `packet` is the largest piece for one read. It is a global because fuzz_read ignores its context
// pointer.
struct feed {
    const uint8_t *data;
    size_t size, at, packet;
};
feed input;

int32_t fuzz_read(void *, char *line_ptr, int32_t *line_length, int32_t, read_type) {
    if (input.at >= input.size) {
        *line_length = 0;
        // The end of the input is a failed read with length 0, not an empty success, so a reader
        // that waits for more bytes is told that none will come.
        return SMTP_FAILURE;
    }
    size_t n = input.size - input.at;
    if (n > input.packet) n = input.packet;
    // `*line_length` comes in as the room in the caller's buffer and goes out as the count copied,
    // so this cap keeps the memcpy inside that buffer. With 100 bytes left, a packet of 64 and
    // room for 20, the read gives 20.
    if (n > static_cast<size_t>(*line_length)) n = static_cast<size_t>(*line_length);
    std::memcpy(line_ptr, input.data + input.at, n);
    input.at += n;
    *line_length = static_cast<int32_t>(n);
    return SMTP_OK;
}
int32_t fuzz_write(void *, const char *, int32_t, int32_t, int32_t) {
    return SMTP_OK;
}
int32_t fuzz_close(void *) {
    return SMTP_OK;
}

int count(const vstringl *l) {
    int n = 0;
    for (; l != nullptr; l = l->link) ++n;
    return n;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size < 2) return 0;
    // Built on the first run and kept for the later ones, so reply state in it outlives a run. The
    // settings that depend on the input are therefore written again below, and the frame is new
    // each time.
    static smtp_context *ctx = [] {
        smtp_context *c = nullptr;
        smtp_init_internal(&c);
        mmc_sbinit(&c->smtp_mmc_context);
        return c;
    }();
    // The packet size is 1 to 64, never 0, so each read moves forward: byte 200 gives 200 % 64 + 1
    // = 9.
    input = {data + 2, size - 2, 0, static_cast<size_t>(data[1] % 64) + 1};
    ctx->smtp_enhanced_codes = data[0] & 8;
    initstrings(&ctx->smtp_552_permanent_error, "|5.2.2 quota|");
    void *sctx = nullptr;
    smtpc_frame *f = new smtpc_frame;
    smtpc_frame_init(f, &ctx, &sctx, 0, fuzz_close, fuzz_read, fuzz_write, false);
    constexpr int recipients = 5;
    try {
        // The remainder and the flag bits come from the same byte. A value of 12 picks case 0 (12
        // % 3) and has bits 4 and 8 set as well.
        switch (data[0] % 3) {
        case 0:
            while (input.at < input.size) check_reply(f, (data[0] & 4) != 0, "RSET");
            break;
        case 1: {
            bigvstring acc{};
            while (input.at < input.size) {
                check_accumulate_reply(f, (data[0] & 4) != 0, &acc);
                if (acc.length < 0 || acc.length > 1024) std::abort();
            }
            break;
        }
        default:
            for (int i = 0; i < recipients; ++i) {
                f->to_address = vstring{};
                initstrings(&f->to_address, "r@x.test");
                start_unchecked_address(f);
            }
            while (f->unchecked_addresses != nullptr) check_address(f, true, (data[0] & 4) != 0);
            break;
        }
    } catch (const smtpc_exit &) {
    }
    // Reached after a normal end and after an smtpc_exit alike, so the stored reply and the reason
    // text are also checked for a conversation that broke off.
    rp_bufstruct b{};
    mmc_rrply(ctx->smtp_mmc_context, &b);
    if (b.rp_line.length < 0 || b.rp_line.length > 256 || f->why.length < 0 || f->why.length > 1024) std::abort();
    if (data[0] % 3 == 2) {
        // Unchecked addresses count too, because an smtpc_exit can leave some unjudged. The sum
        // must still be 5, with one reason for each bad address.
        const int total = count(f->good_addresses) + count(f->bad_addresses) + count(f->ugly_addresses) +
                          count(f->unchecked_addresses);
        if (total != recipients || count(f->bad_reasons) != count(f->bad_addresses)) std::abort();
        if (count(f->good_addresses) != f->good_address_count) std::abort();
        for (const vstringl *r = f->bad_reasons; r != nullptr; r = r->link)
            if (r->val.length < 0 || r->val.length > 256) std::abort();
    }
    smtpc_frame_release(f);
    delete f;
    return 0;
}
