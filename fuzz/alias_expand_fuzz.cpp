// Fuzzes the alias expansion: one address text through mmc_expand_alias over a small alias file
// table (plain aliases, a loop, a self member, a list file, subaddress templates) and a routed
// configuration. The first byte picks a context or none, a full expansion and ALIAS_DOMAINS.
// Checks: the result is a count or a known status, every reported address fits in 256
// characters, the caller's text keeps a length below 512, every URL context opened is closed
// again, and nothing leaks, overruns or crashes.
#include "alias/alias.h"
#include "config/aliasfile.h"
#include "config/channel.h"
#include "config/context.h"
#include "config/master.h"
#include "core/vstring.h"
#include "rewrite/urls.h"
#include "rewrite/urlseams.h"
#include "submit/context.h"
#include "../tests/support/rewrite_config.h"

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <unistd.h>

namespace {

constexpr int32_t RULES = 16, HOSTS = 8, CHANNELS = 4;

void require(bool ok) {
    if (!ok) std::abort();
}

void write(const std::string &path, const std::string &text) {
    FILE *f = std::fopen(path.c_str(), "w");
    require(f != nullptr);
    std::fputs(text.c_str(), f);
    std::fclose(f);
}

orve_test::rewrite_configuration *setup() {
    char tmpl[] = "/tmp/orve-expand-fuzz-XXXXXX";
    require(mkdtemp(tmpl) != nullptr);
    const std::string dir = tmpl;
    write(dir + "/list.txt", "m1@relay.example, m2+*@relay.example\nm3\n");
    write(dir + "/aliases", "a: b, x@relay.example\nb: a, y@relay.example\nself: self, s@relay.example\n"
                            "sub: one+*@relay.example, *@relay.example, ~sub\nlist: <file:" + dir + "/list.txt\n"
                            "deep: a, sub, list, [and], self\n");
    write(dir + "/tailor", "ORVE_ALIAS_FILE=" + dir + "/aliases\nORVE_TABLE=" + dir + "\n");
    setenv("ORVE_TAILOR", (dir + "/tailor").c_str(), 1);
    auto *c = new orve_test::rewrite_configuration(RULES, HOSTS, CHANNELS);
    mm_master_record &rec = c->rec;
    rec.mailer_configuration.subaddress_char[0] = '+';
    rec.mailer_configuration.subaddress_char[1] = ' ';
    rec.max_alias_levels = 10;
    rec.expandable_default = 1;
    rec.alias_hash_size = 8;
    rec.alias_member_size = 4;
    const int16_t local = c->add_channel("l", "local.example");
    c->add_channel("tcp_local", "relay.example");
    c->channel(local).subaddresstransfer = 2;
    c->channel(local).localbehavior = 2;
    c->channel(local).aliasmagic = 4;
    mm_local_channel = &c->channel(local);
    c->add_rule(".", "$U%$H@relay.example");
    require(mm_read_alias_file());
    mm_url_init_contexts(16);
    mm_alias_register_expansion();
    return c;
}

int32_t check_address(void *, vstring *address) {
    require(address->length >= 0 && address->length <= 256);
    return 1;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    static orve_test::rewrite_configuration *config = setup();
    if (size == 0) return 0;
    const uint8_t flags = data[0];
    config->rec.alias_domains = flags & 7;
    vstring adr{};
    orve::cs_set(&adr, reinterpret_cast<const char *>(data + 1), static_cast<int32_t>(size - 1 > 256 ? 256 : size - 1));
    if ((flags & 8) != 0) adr.length += URL_FULL_EXPANSION;
    mm_context *c = nullptr;
    if ((flags & 16) != 0) {
        mmc_sbinit(&c);
        c->mm_source_channel = mm_local_channel;
        c->mm_aliases_allowed = 239;
    }
    int dummy = 0;
    const int32_t r = mmc_expand_alias(c, &adr, (flags & 32) != 0 ? &dummy : nullptr, check_address);
    require(r >= -28);
    require(adr.length >= 0 && adr.length < URL_FULL_EXPANSION);
    if (c != nullptr) mmc_sbend(&c);
    // Every list the expansion opened is closed again.
    for (int32_t i = 1; i <= MM_URL_CONTEXTS; ++i) require(!mm_url_contexts[i].url_inuse);
    return 0;
}
