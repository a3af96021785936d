/* sender_rewrite_fuzz.cpp - libFuzzer target for header address rewriting.
 *
 * A small configuration is built once in memory: a local channel and a tcp_local channel
 * with their host entries, and rewrite rules ("." sends every domain to tcp_local,
 * "local.example" keeps the mailbox, "$*" fails through an error text). Byte 0 of the input
 * selects the settings (ids, reverse, backward, the comment and personal-name places, 1 or 2
 * addresses per line); the rest is the header line, cut to 1024 bytes with any further bytes
 * going to the overflow chain. Every emitted line must fit its 1024-byte buffers; the rewrite
 * must neither crash nor leak.
 */
#include "config/channel.h"
#include "config/context.h"
#include "config/master.h"
#include "config/pools.h"
#include "core/lists.h"
#include "core/symtab.h"
#include "core/vstring.h"
#include "rewrite/header_rewrite.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

namespace {

constexpr int32_t RULES = 64, HOSTS = 64, CHANNELS = 4;

struct configuration {
    mm_master_record m{};
    std::vector<sy_tableentry> domain_hash, host_hash, channame;
    std::vector<int32_t> domain_template, host_main;
    std::vector<mm_host_channel_type> host_channel;
    std::vector<sy_vstring> host_official;
    std::unique_ptr<mm_channel[]> channels;
};

vstring text(const char *s) {
    vstring v{};
    initstrings(&v, s);
    return v;
}

void add_host(configuration &c, const char *host, int16_t channel) {
    vstring h = text(host);
    sy_tableindex at = HOSTS;
    if (sy_find(&h, c.m.host_hash, HOSTS, sy_newsym, &at, HOSTS) != sy_success) std::abort();
    c.m.host_channel[at - 1] = channel;
    sy_vstring &o = c.m.host_official[at - 1];
    o.length = h.length;
    std::memcpy(o.body, h.body, static_cast<size_t>(h.length));
    c.m.host_main_entry[at - 1] = 1;
}

int16_t add_channel(configuration &c, const char *name, const char *official) {
    const int32_t index = ++c.m.channel_table_use;
    mm_channel &ch = c.m.channel_table[index - 1];
    mm_make_channel_base(&ch, &c.m);
    std::memset(ch.chancode, ' ', sizeof ch.chancode);
    std::memcpy(ch.chancode, name, std::strlen(name));
    ch.official_hostname = text(official);
    vstring n = text(name);
    sy_tableindex at = static_cast<sy_tableindex>(index);
    sy_find(&n, c.m.channame_hash, CHANNELS, sy_newsym, &at, static_cast<sy_tableindex>(index));
    add_host(c, official, static_cast<int16_t>(index));
    return static_cast<int16_t>(index);
}

void add_rule(configuration &c, int32_t use, const char *pattern, const char *templ) {
    vstring key = text(pattern);
    key.body[key.length++] = '\0';
    sy_tableindex first = static_cast<sy_tableindex>(use);
    sy_find(&key, c.m.domain_hash, RULES, sy_newsym, &first, static_cast<sy_tableindex>(use));
    vstring t = text(templ);
    c.m.domain_template[use - 1] = mm_put_pool_string(&t, 0, false);
}

configuration *setup() {
    auto *c = new configuration;
    c->domain_hash.assign(RULES, sy_tableentry{});
    c->domain_template.assign(RULES, 0);
    c->host_hash.assign(HOSTS, sy_tableentry{});
    c->host_channel.assign(HOSTS, 0);
    c->host_official.assign(HOSTS, sy_vstring{});
    c->host_main.assign(HOSTS, 0);
    c->channame.assign(CHANNELS, sy_tableentry{});
    c->channels = std::make_unique<mm_channel[]>(CHANNELS);
    mm_master_record &m = c->m;
    m.domain_hash_size = RULES;
    m.domain_hash = c->domain_hash.data();
    m.domain_template = c->domain_template.data();
    sy_initialize(m.domain_hash, RULES, sy_caseinsensitive);
    m.host_hash_size = HOSTS;
    m.host_hash = c->host_hash.data();
    m.host_channel = c->host_channel.data();
    m.host_official = c->host_official.data();
    m.host_main_entry = c->host_main.data();
    sy_initialize(m.host_hash, HOSTS, sy_caseinsensitive);
    m.channel_table_size = CHANNELS;
    m.channel_table = c->channels.get();
    m.channame_hash = c->channame.data();
    sy_initialize(m.channame_hash, CHANNELS, sy_caseinsensitive);
    m.mailer_configuration.subaddress_char[0] = '+';
    m.mailer_configuration.subaddress_char[1] = ' ';
    mm_master_table = &m;
    mm_local_channel = channel_index_to_ptr(add_channel(*c, "l", "local.example"));
    const int16_t tcp = add_channel(*c, "tcp_local", "gw.example");
    add_host(*c, "tcp_local", tcp);
    add_rule(*c, 1, ".", "$U%$H@tcp_local");
    add_rule(*c, 2, "local.example", "$U@local.example@l");
    add_rule(*c, 3, "$*", "$?refused$~");
    return c;
}

void collect(void *, bigvstring *line, bigvstringl *overflow) {
    if (line->length < 0 || line->length > MM_HEADER_LINE_MAX) std::abort();
    for (bigvstringl *p = overflow; p != nullptr; p = p->link)
        if (p->val.length < 0 || p->val.length > MM_HEADER_LINE_MAX) std::abort();
    dispose_bigvstringl_list(&overflow);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    static configuration *config = setup();
    (void)config;
    if (size < 1) return 0;
    const uint8_t f = data[0];
    bigvstring vs{};
    bigvstringl *vsl = nullptr;
    const size_t n = size - 1;
    const size_t head = n < MM_HEADER_LINE_MAX ? n : MM_HEADER_LINE_MAX;
    orve::cs_set(&vs, reinterpret_cast<const char *>(data + 1), static_cast<int32_t>(head));
    bigvstringl **tail = &vsl;
    for (size_t at = head; at < n; at += MM_HEADER_LINE_MAX) {
        bigvstringl *node = nullptr;
        new_bigvstringl_cache(&node);
        if (node == nullptr) break;
        node->link = nullptr;
        const size_t k = n - at < MM_HEADER_LINE_MAX ? n - at : MM_HEADER_LINE_MAX;
        orve::cs_set(&node->val, reinterpret_cast<const char *>(data + 1 + at), static_cast<int32_t>(k));
        *tail = node;
        tail = &node->link;
    }
    const auto comments = static_cast<mm_commentplaces>((f >> 3) % 5);
    const auto personal = static_cast<mm_personalplaces>((f >> 5) % 5);
    mmc_sender_rewrite(nullptr, &vs, &vsl, (f & 1) != 0, (f & 2) != 0, (f & 4) != 0, sourceroute, comments,
                       personal, 0, 0, (f & 0x80) ? 1 : 2, 1000, nullptr, collect);
    collect(nullptr, &vs, vsl);
    return 0;
}
