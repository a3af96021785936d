// Fuzzes the server-side rules: the input, split at NUL bytes, is an array of rule texts for
// rules_build; the stored-record reader takes the same bytes (0 to 2,048 of them) as a database
// value. Checks: the list is sorted by key and keeps the values' order among equal keys, leaves
// out exactly the texts of key 0, the joined script is every text plus a line feed with the
// length it reports, and the long-value form holds the same text in parts of at most 1024
// characters; a record that reads has data_len in 0..1015 and, for a DN, a NUL in the field.
#include "alias/server_rules.h"
#include "core/lists.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

void require(bool ok) {
    if (!ok) std::abort();
}

void rules(const uint8_t *data, size_t size) {
    std::vector<std::string> texts;
    std::string cur;
    for (size_t i = 0; i < size; ++i) {
        if (data[i] == 0) {
            texts.push_back(cur);
            cur.clear();
        } else {
            cur += static_cast<char>(data[i]);
        }
    }
    texts.push_back(cur);
    std::vector<char *> vals;
    for (auto &t : texts) vals.push_back(t.data());
    vals.push_back(nullptr);

    std::string want;
    std::vector<std::pair<uint32_t, size_t>> kept;
    for (size_t i = 0; i < texts.size(); ++i) {
        const uint32_t k = rule_order(texts[i].data(), texts[i].size());
        if (k != 0) kept.emplace_back(k, i);
    }
    int32_t err = -1;
    rule_list_t *list = rules_build(vals.data(), &err);
    require(err == 0);
    require((list == nullptr) == kept.empty());
    size_t n = 0;
    uint32_t last = 0;
    size_t last_index = 0;
    for (const rule_list_t *r = list; r != nullptr; r = r->next, ++n) {
        require(r->order >= last);
        const size_t index = static_cast<size_t>(std::find_if(vals.begin(), vals.end(), [&](char *p) { return p == r->rule; }) - vals.begin());
        require(index < texts.size() && r->len == texts[index].size());
        if (r->order == last && n > 0) require(index > last_index);
        last = r->order;
        last_index = index;
        want.append(r->rule, r->len);
        want += '\n';
    }
    require(n == kept.size());
    int32_t len = -1;
    char *script = filter_build(list, &len, &err);
    if (list != nullptr) {
        require(script != nullptr && len == static_cast<int32_t>(want.size()) && want == std::string(script, len));
        require(script[len] == '\0');
    }
    filter_dispose(script);
    bigvstring first{};
    bigvstringl *chain = nullptr;
    filter_build_bigvstring(list, &first, &chain, &err);
    std::string parts(first.body, static_cast<size_t>(first.length));
    for (const bigvstringl *p = chain; p != nullptr; p = p->link) {
        require(p->val.length >= 0 && p->val.length <= bigvstring::capacity);
        parts.append(p->val.body, static_cast<size_t>(p->val.length));
    }
    require(parts == want);
    dispose_bigvstringl_list(&chain);
    rules_dispose(list);
}

void record(const uint8_t *data, size_t size) {
    if (size > 2048) size = 2048;
    ssr_db_entry_t e;
    if (!ssr_read_record(reinterpret_cast<const char *>(data), static_cast<int32_t>(size), &e)) return;
    require(size == SSR_RECORD_SIZE);
    require(e.data_len >= 0 && e.data_len <= SSR_DATA_MAX);
    if (e.is_script == 0 && e.data_len > 0) require(memchr(e.data, '\0', sizeof e.data) != nullptr);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    rules(data, size);
    record(data, size);
    return 0;
}
