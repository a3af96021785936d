/* smtp_server_fuzz.cpp - libFuzzer target: arbitrary bytes as a client's side of an inbound
 * SMTP session, read by smtpc_enqueue's command loop and dispatched through its word table.
 *
 * Input: the first byte sets the packet size of the reads (1 to 256); the rest is the client's
 * byte stream, with the greeting on. The session runs on a context of its own over a zeroed
 * submission context, configuration and channel (no channel switching, no log files), with a
 * name check that answers a fixed text; writes are discarded. Checks: no crash, hang or leak,
 * a result that is 9 or a failure value, and a context left without transport text.
 * EXPN is switched off on the channel (as the zeroed session limits stop MAIL and VRFY before
 * they open a message): its lookup opens a message in the submission context, which a zeroed
 * record is not. The argument readers of VRFY and EXPN have a target of their own
 * (smtp_commands_fuzz).
 */
#include "config/channel.h"
#include "config/context.h"
#include "config/master.h"
#include "core/vstring.h"
#include "smtp/server_session.h"

#include <cstdlib>
#include <cstring>

namespace {

struct stream {
    const uint8_t *data;
    size_t size, at, packet;
};

int32_t read_packet(void *scontext, char *line, int32_t *length, int32_t, read_type) {
    auto *s = static_cast<stream *>(scontext);
    if (s->at >= s->size) {
        *length = 0;
        return 201;
    }
    size_t n = s->size - s->at;
    if (n > s->packet) n = s->packet;
    if (n > static_cast<size_t>(*length)) n = static_cast<size_t>(*length);
    std::memcpy(line, s->data + s->at, n);
    s->at += n;
    *length = static_cast<int32_t>(n);
    return 9;
}

int32_t write_nothing(void *, const char *, int32_t, int32_t, int32_t) { return 9; }

int32_t name_check(void *, const vstring *, vstring *result, mm_channel *) {
    initstrings(result, "client@host.example [192.0.2.1]");
    return 9;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size < 1) return 0;
    static mm_master_record record{};
    record.block_size = 1024;
    record.global_blocklimit = 2147483647;
    mm_master_table = &record;
    static mm_channel channel{};
    channel.smtp = data[0] & 1 ? 1 : 5;
    channel.disconnectbadcommandlimit = 50;
    channel.sourceblocklimit = 2147483647;
    channel.iexpn = -1;
    mm_channel *chan = &channel;
    smtp_context *c = nullptr;
    smtp_init_internal(&c);
    auto *m = static_cast<mm_context *>(std::calloc(1, sizeof(mm_context)));
    c->smtp_mmc_context = m;
    stream s{data + 1, size - 1, 0, static_cast<size_t>(data[0]) + 1};
    vstring transport{}, application{};
    const int32_t r = smtpc_enqueue(&c, &s, &chan, false, true, true, false, name_check, read_packet, write_nothing,
                                    &transport, &application);
    if (r != 9 && !smtp_failed(r)) std::abort();
    if (c->smtp_transportinfo.length != 0) std::abort();
    c->smtp_mmc_context = nullptr;
    std::free(m);
    smtpc_end(&c);
    return 0;
}
