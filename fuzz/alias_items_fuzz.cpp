// Fuzzes the keyword items of an alias database value: the value is split into its comma items
// as the lookups take them, each item through the keyword splitter, and each keyword item
// through the dispatcher as an expansion request (which opens no file). Checks: names are 32
// lower-case, blank-free characters, arguments stay within 256 characters, and the dispatcher
// answers one of its statuses.
#include "alias/alias.h"
#include "config/context.h"
#include "config/master.h"
#include "core/lists.h"
#include "core/vstring.h"
#include "rewrite/urls.h"
#include "submit/recipient.h"

#include <cctype>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>

namespace {

void require(bool ok) {
    if (!ok) std::abort();
}

bool status_known(int32_t s) {
    return (s >= -11 && s <= 3) || s == -28;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    static std::unique_ptr<mm_master_record> master = [] {
        auto m = std::make_unique<mm_master_record>();
        m->mailer_configuration.subaddress_char[0] = '+';
        mm_master_table = m.get();
        return m;
    }();
    bigvstring line;
    biginitstring(&line, reinterpret_cast<const char *>(data), static_cast<int32_t>(size > 1024 ? 1024 : size));
    auto context = std::make_unique<mm_context>();
    std::memset(static_cast<void *>(context.get()), 0, sizeof(mm_context));
    mm_alias_arguments &a = context->mm_arguments;
    for (auto &o : a.optin) o.length = -1;
    int32_t lineptr = 1;
    bigvstring item;
    for (int guard = 0; guard < 2048 && mmc_bigget_url_string(nullptr, 0, false, &item, 1024, ',', &line, &lineptr, true);
         ++guard) {
        char name[MM_ALIAS_KEYWORD_NAME];
        vstring argument;
        if (!mm_alias_split_item(item.body, item.length, name, &argument)) continue;
        require(argument.length >= 0 && argument.length <= 256);
        for (char ch : name) require(ch != '\t' && !std::isupper(static_cast<unsigned char>(ch)));
        bool rfor = false, rfrom = false, prefix = true, strip = false, reply = false;
        vstring file{}, private_name{}, moderator{}, xadr{};
        int32_t bits = 0, sd = 0, sr = 0, holdit = 0;
        mm_sieve *sieve = nullptr;
        const int32_t s = mm_alias_keyword(context.get(), name, &argument, MM_EXPAND_REQUEST, &rfor, &rfrom, &file,
                                           &prefix, &strip, &bits, &reply, &sd, &sr, &private_name, &moderator,
                                           &holdit, &sieve, false, &xadr, &a);
        require(status_known(s));
        require(a.conversion_tag.length <= 256 && a.prefix_text.length <= 1024 && a.suffix_text.length <= 1024);
    }
    mm_dispose_recipient_pools(context.get());
    dispose_vstringl_list(&context->mm_last_main);
    return 0;
}
