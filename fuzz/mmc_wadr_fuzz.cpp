// Fuzzes recipient entry: one address text (and an original address after a NUL) through
// mmc_wadr on a fresh submission context over a small routed configuration (a local channel
// with local processing and alias variants, a relay channel, a reprocessing channel, rules
// that fail with and without a status). The first byte picks the picky flags, the envelope
// switch and the recipient limit. Checks: every call leaves a reply with a defined value and
// a text of at most 256 characters; nothing leaks, overruns or crashes.
#include "config/channel.h"
#include "config/context.h"
#include "config/master.h"
#include "config/pools.h"
#include "core/symtab.h"
#include "core/vstring.h"
#include "submit/context.h"
#include "submit/recipient.h"
#include "../tests/support/rewrite_config.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace {

constexpr int32_t RULES = 32, HOSTS = 16, CHANNELS = 4;
constexpr rp_replyval UNSET = 0;

// Local, relay and reprocess channels, and rules that defer, refuse and relay.
orve_test::rewrite_configuration *setup() {
    auto *c = new orve_test::rewrite_configuration(RULES, HOSTS, CHANNELS);
    mm_master_record &rec = c->rec;
    rec.mailer_configuration.subaddress_char[0] = '+';
    rec.mailer_configuration.subaddress_char[1] = ' ';
    rec.max_alias_levels = 10;
    rec.alias_domains = 7;
    rec.block_size = 1024;
    const int16_t local = c->add_channel("l", "local.example");
    c->add_channel("tcp_local", "relay.example");
    rec.reprocess_channel_index = c->add_channel("reprocess", "reprocess.example");
    c->channel(local).subaddresstransfer = 2;
    mm_local_channel = &c->channel(local);
    c->add_rule(".later", "$4002001?try later");
    c->add_rule(".gone", "$?no such domain");
    c->add_rule(".", "$U%$H@relay.example");
    return c;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    static orve_test::rewrite_configuration *config = setup();
    (void)config;
    if (size == 0)
        return 0;
    const uint8_t flags = data[0];
    const char *body = reinterpret_cast<const char *>(data + 1);
    size_t n = size - 1;
    const char *nul = static_cast<const char *>(std::memchr(body, '\0', n));
    const size_t adr_len = nul != nullptr ? static_cast<size_t>(nul - body) : n;
    vstring adr{}, orig{};
    orve::cs_set(&adr, body, static_cast<int32_t>(adr_len > 256 ? 256 : adr_len));
    if (nul != nullptr) {
        const size_t rest = n - adr_len - 1;
        orve::cs_set(&orig, nul + 1, static_cast<int32_t>(rest > 256 ? 256 : rest));
    }
    mm_context *c = nullptr;
    mmc_sbinit(&c);
    c->mm_source_channel = mm_local_channel;
    c->mm_wadr_picky = flags & 15;
    c->mm_add_envelope = (flags & 16) != 0;
    c->mm_recipientlimit = (flags & 32) != 0 ? 1 : MM_NO_LIMIT;
    c->mm_expandlimit = (flags & 64) != 0 ? 0 : MM_NO_LIMIT;
    c->mm_arguments.delivery_receipt = 4;
    std::memset(c->mm_orig_adr_type, ' ', sizeof c->mm_orig_adr_type);
    orve::cs_set(&c->mm_return_address, "sender@relay.example", 20);
    if ((flags & 128) != 0)
        orve::cs_set(&c->mm_arguments.alias, "owner@relay.example", 19);
    for (int call = 0; call < 2; call++) {
        c->mm_local_reply.rp_val = UNSET;
        mmc_wadr(c, &orig, &adr);
        const rp_bufstruct &r = c->mm_local_reply;
        if (r.rp_val == UNSET || r.rp_val < 8 || r.rp_val > 224)
            std::abort();
        if (r.rp_line.length < 0 || r.rp_line.length > 256)
            std::abort();
    }
    mmc_waend(c);
    mmc_sbend(&c);
    return 0;
}
