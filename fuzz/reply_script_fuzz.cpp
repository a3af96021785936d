// Fuzzes the automatic reply script: the input, split at NUL bytes, gives the mode and time-out
// (first two bytes), the subject, the reply text and then the reply addresses. Whatever the
// bytes, the script compiles with the filter layer's compiler without a message, and its long
// value holds exactly the text form.
#include "alias/directory_filters.h"
#include "alias/server_rules.h"
#include "config/master.h"
#include "core/lists.h"
#include "expr/expr.h"
#include "sieve/sieve.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

namespace {

void require(bool ok) {
    if (!ok) std::abort();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    static std::unique_ptr<mm_master_record> master = [] {
        auto m = std::make_unique<mm_master_record>();
        m->max_variables = 128;
        mm_master_table = m.get();
        return m;
    }();
    if (size < 2) return 0;
    const int32_t mode = data[0] % 3;
    const int32_t timeout = data[1];
    std::vector<std::string> parts(1);
    for (size_t i = 2; i < size; ++i) {
        if (data[i] == 0)
            parts.emplace_back();
        else
            parts.back() += static_cast<char>(data[i]);
    }
    const std::string_view subject(parts[0]);
    const std::string text = parts.size() > 1 ? parts[1] : std::string();
    std::vector<char *> addresses;
    for (size_t i = 2; i < parts.size(); ++i) addresses.push_back(parts[i].data());
    addresses.push_back(nullptr);
    char **list = addresses.size() > 1 ? addresses.data() : nullptr;
    const bool with_subject = !parts[0].empty() && (data[0] & 4) != 0;

    const std::string s = mm_autoreply_script_text(mode, timeout, with_subject ? &subject : nullptr, list, text);
    bigvstring first{};
    bigvstringl *chain = nullptr;
    mm_autoreply_script(&first, &chain, mode, timeout, with_subject ? &subject : nullptr, list, text);
    std::string held(first.body, static_cast<size_t>(first.length));
    for (const bigvstringl *p = chain; p != nullptr; p = p->link) held.append(p->val.body, static_cast<size_t>(p->val.length));
    require(held == s);

    sy_expression *exp = nullptr;
    vstringl *kept = nullptr;
    uint32_t required = 0;
    vstring reason{};
    const bool ok = mmc_compile_sieve_chain(nullptr, &first, chain, 0, false, &exp, &kept, &required, &reason);
    require(ok && reason.length == 0);
    require((required & MM_VACATION_REQUIRED) != 0);
    sy_dispose_expression(&exp);
    dispose_vstringl_list(&kept);
    dispose_bigvstringl_list(&chain);
    return 0;
}
