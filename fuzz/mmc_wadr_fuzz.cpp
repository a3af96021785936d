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

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace {

constexpr int32_t RULES = 32, HOSTS = 16, CHANNELS = 4;
constexpr rp_replyval UNSET = 0;

struct setup {
    mm_master_record rec{};
    std::vector<sy_tableentry> rules = std::vector<sy_tableentry>(RULES), hosts = std::vector<sy_tableentry>(HOSTS),
                              names = std::vector<sy_tableentry>(CHANNELS);
    std::vector<int32_t> templates = std::vector<int32_t>(RULES), main_entry = std::vector<int32_t>(HOSTS);
    std::vector<mm_host_channel_type> host_channel = std::vector<mm_host_channel_type>(HOSTS);
    std::vector<sy_vstring> official = std::vector<sy_vstring>(HOSTS);
    std::vector<mm_channel> channels = std::vector<mm_channel>(CHANNELS);
    int32_t rule_use = 0;

    static vstring text(const char *s) {
        vstring v{};
        orve::cs_set(&v, s, static_cast<int32_t>(std::strlen(s)));
        return v;
    }
    int16_t add_channel(const char *name, const char *host) {
        const int32_t index = ++rec.channel_table_use;
        mm_channel &c = channels[index - 1];
        mm_make_channel_base(&c, &rec);
        std::memset(c.chancode, ' ', sizeof c.chancode);
        std::memcpy(c.chancode, name, std::strlen(name));
        for (auto &g : c.ids)
            for (auto &id : g) std::memset(id, ' ', sizeof id);
        c.official_hostname = text(host);
        vstring n = text(name);
        sy_tableindex at = static_cast<sy_tableindex>(index);
        sy_find(&n, rec.channame_hash, CHANNELS, sy_newsym, &at, at);
        vstring h = text(host);
        sy_tableindex hat = HOSTS;
        if (sy_find(&h, rec.host_hash, HOSTS, sy_newsym, &hat, HOSTS) != sy_success) std::abort();
        host_channel[hat - 1] = static_cast<int16_t>(index);
        official[hat - 1].length = h.length;
        std::memcpy(official[hat - 1].body, h.body, static_cast<size_t>(h.length));
        main_entry[hat - 1] = 1;
        return static_cast<int16_t>(index);
    }
    void add_rule(const char *pattern, const char *templ) {
        const int32_t use = ++rule_use;
        vstring key = text(pattern);
        key.body[key.length++] = '\0';
        sy_tableindex first = static_cast<sy_tableindex>(use);
        sy_find(&key, rec.domain_hash, RULES, sy_newsym, &first, first);
        vstring t = text(templ);
        templates[use - 1] = mm_put_pool_string(&t, 0, false);
    }
    setup() {
        rec.domain_hash_size = RULES;
        rec.domain_hash = rules.data();
        rec.domain_template = templates.data();
        sy_initialize(rec.domain_hash, RULES, sy_caseinsensitive);
        rec.host_hash_size = HOSTS;
        rec.host_hash = hosts.data();
        rec.host_channel = host_channel.data();
        rec.host_official = official.data();
        rec.host_main_entry = main_entry.data();
        sy_initialize(rec.host_hash, HOSTS, sy_caseinsensitive);
        rec.channel_table_size = CHANNELS;
        rec.channel_table = channels.data();
        rec.channame_hash = names.data();
        sy_initialize(rec.channame_hash, CHANNELS, sy_caseinsensitive);
        rec.mailer_configuration.subaddress_char[0] = '+';
        rec.mailer_configuration.subaddress_char[1] = ' ';
        rec.max_alias_levels = 10;
        rec.alias_domains = 7;
        rec.block_size = 1024;
        mm_master_table = &rec;
        const int16_t local = add_channel("l", "local.example");
        add_channel("tcp_local", "relay.example");
        rec.reprocess_channel_index = add_channel("reprocess", "reprocess.example");
        channels[local - 1].subaddresstransfer = 2;
        mm_local_channel = &channels[local - 1];
        add_rule(".later", "$4002001?try later");
        add_rule(".gone", "$?no such domain");
        add_rule(".", "$U%$H@relay.example");
    }
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    static setup config;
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
