// Fuzzes the rewriting of one address text through a small fixed configuration: rules with
// rescans, wildcards, literals, sections and local-part separators, a route-local local
// channel that unpicks '!', '%' and '@', and a relay channel. Checks: a channel comes back
// with reply 9 and a rewritten text, or nil with reply 216; nothing leaks, overruns or
// recurses without end on any input.
#include "config/channel.h"
#include "config/context.h"
#include "config/master.h"
#include "config/pools.h"
#include "core/symtab.h"
#include "core/vstring.h"
#include "rewrite/driver.h"
#include "../tests/support/rewrite_config.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace {

constexpr int32_t RULES = 64, HOSTS = 32, CHANNELS = 4;

// A local and a relay channel, a routed host entry, and rules of every template form.
orve_test::rewrite_configuration *setup() {
    auto *c = new orve_test::rewrite_configuration(RULES, HOSTS, CHANNELS);
    c->rec.mailer_configuration.subaddress_char[0] = '+';
    const int16_t local = c->add_channel("l", "local.example");
    const int16_t tcp = c->add_channel("tcp_local", "relay.example");
    c->channel(local).localbehavior = 4;
    c->channel(local).bangoverpercent = 28;
    c->channel(tcp).envelope_address_type = percents;
    mm_local_channel = &c->channel(local);
    c->add_host("later.example", tcp, "gw.example", false);
    c->add_rule("local.example", "$U@local.example");
    c->add_rule("$*", "$1U%$D");
    c->add_rule(".example", "$U%$&0.example@relay.example");
    c->add_rule("*.*", "$U%$H$?no such host");
    c->add_rule("[127.]", "$U%local.example");
    c->add_rule("$%", "$U%local.example");
    c->add_rule("loop", "$U%loop");
    c->add_rule(".", "$U%$H@relay.example$Mtcp*");
    c->add_rule("[*.*.*.*]", "$U%[$L]$7<$U>");
    return c;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    static orve_test::rewrite_configuration *config = setup();
    (void)config;
    if (size == 0) return 0;
    const bool envelope = data[0] & 1, backward = data[0] & 2;
    vstring address{}, name{}, mbox{}, route1{}, route2{};
    orve::cs_set(&address, reinterpret_cast<const char *>(data + 1),
                 static_cast<int32_t>(size - 1 > 256 ? 256 : size - 1));
    mm_channel *chan = mmc_parse_address(nullptr, &address, &name, &mbox, &route1, &route2,
                                         envelope, backward, data[0] >> 2 & 7, data[0] >> 5 & 7);
    if (chan != nullptr && mm_global_reply.rp_val != 9) std::abort();
    if (chan == nullptr && mm_global_reply.rp_val != 216) std::abort();
    if (address.length < 0 || address.length > 256) std::abort();
    return 0;
}
