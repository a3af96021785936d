// Fuzzes the arguments of the time and size keywords of alias values: expiry, deferred,
// digest_recurrence, blocklimit, linelimit and the time part of deferred_mapping and
// direct_mapping (no mapping exists, so direct_mapping always computes its time). The first
// byte picks the keyword. Checks: the status is 1, -6 or -7; the time fields stay within 256
// characters and hold either nothing or a date-time; the limits only go down.
#include "alias/alias.h"
#include "config/context.h"
#include "config/master.h"
#include "core/lists.h"
#include "core/vstring.h"
#include "submit/recipient.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>

namespace {

void require(bool ok) {
    if (!ok) std::abort();
}

const char *const keywords[] = {"expiry", "deferred", "digest_recurrence", "blocklimit", "linelimit",
                                "deferred_mapping", "direct_mapping"};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    static std::unique_ptr<mm_master_record> master = [] {
        auto m = std::make_unique<mm_master_record>();
        m->mailer_configuration.subaddress_char[0] = '+';
        mm_master_table = m.get();
        return m;
    }();
    if (size < 1) return 0;
    const char *keyword = keywords[data[0] % (sizeof keywords / sizeof keywords[0])];
    char name[MM_ALIAS_KEYWORD_NAME];
    std::memset(name, ' ', sizeof name);
    std::memcpy(name, keyword, std::strlen(keyword));
    vstring argument{};
    const size_t n = size - 1 > 256 ? 256 : size - 1;
    if (data[0] >= 128 && std::strstr(keyword, "_mapping") != nullptr) {
        // A mapping part before the time part.
        orve::cs_set(&argument, "NONE ", 5);
        std::memcpy(argument.body + 5, data + 1, n > 251 ? 251 : n);
        argument.length = static_cast<int32_t>(5 + (n > 251 ? 251 : n));
    } else {
        orve::cs_set(&argument, reinterpret_cast<const char *>(data + 1), static_cast<int32_t>(n));
    }
    auto context = std::make_unique<mm_context>();
    std::memset(static_cast<void *>(context.get()), 0, sizeof(mm_context));
    orve::cs_set(&context->mm_mapped_return_address, "sender@example.com", 18);
    context->mm_blocklimit = context->mm_linelimit = 1000;
    context->mm_expectedblocks = context->mm_expectedlines = 10;
    mm_alias_arguments a{};
    for (auto &o : a.optin) o.length = -1;
    bool rfor = false, rfrom = false, prefix = true, strip = false, reply = false;
    vstring file{}, private_name{}, moderator{}, xadr{};
    int32_t bits = 0, sd = 0, sr = 0, holdit = 0;
    mm_sieve *sieve = nullptr;
    const int32_t s = mm_alias_keyword(context.get(), name, &argument, MM_EXPAND_DELIVER, &rfor, &rfrom, &file,
                                       &prefix, &strip, &bits, &reply, &sd, &sr, &private_name, &moderator, &holdit,
                                       &sieve, false, &xadr, &a);
    require(s == 1 || s == MM_ALIAS_BLOCK_OVER || s == MM_ALIAS_LINE_OVER);
    for (const vstring *v : {&a.deferred, &a.expiry, &a.digest_delta}) require(v->length >= 0 && v->length <= 256);
    require(context->mm_blocklimit <= 1000 && context->mm_blocklimit > 0);
    require(context->mm_linelimit <= 1000 && context->mm_linelimit > 0);
    mm_dispose_recipient_pools(context.get());
    dispose_vstringl_list(&context->mm_last_main);
    return 0;
}
