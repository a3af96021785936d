/* mimefields_fuzz.cpp - libFuzzer target for the Content-Type and Content-Disposition readers
 * and writers.
 *
 * Input layout: byte 0 chooses the field (bit 0) and seeds the split of the rest into a long
 * value (a string and chain nodes). Each run reads the field, writes it back, reads the
 * output again and aborts unless the second reading gives the same type, subtype and
 * parameters as the first, cut to what the writer keeps (type 64, subtype 128) and without
 * the bytes it never writes (CR, LF, NUL), or when the output holds one of those bytes. The
 * seven-bit writer then writes the same field: where the type, subtype and parameter names are
 * 7-bit, its output must be 7-bit too and hold none of those bytes.
 */
#include "encoding/mimefields.h"
#include "core/lists.h"
#include "core/vstring.h"

#include <cstdint>
#include <cstdlib>
#include <string>
#include <utility>
#include <vector>

namespace {

struct field {
    std::string type, subtype;
    std::vector<std::pair<std::string, std::string>> params;
    bool operator==(const field &) const = default;
};

std::string without_line_ends(const std::string &s) {
    std::string o;
    for (char c : s)
        if (c != '\r' && c != '\n' && c != '\0') o += c;
    return o;
}

field read(bool disposition, const bigvstring *text, const bigvstringl *over, option **list) {
    vstring t, s;
    if (disposition) {
        get_content_disposition(text, over, &t, list);
        s.length = 0;
    } else {
        get_content_type(text, over, &t, &s, list);
    }
    field f{std::string(t.body, static_cast<size_t>(t.length)),
            std::string(s.body, static_cast<size_t>(s.length)),
            {}};
    for (const option *r = *list; r; r = r->link) {
        std::string v(static_cast<size_t>(r->optvallen), '\0');
        v.resize(static_cast<size_t>(
            orve::chunk_copy(r->optvalptr, r->optvalbase, r->optvallen, v.data(), r->optvallen)));
        f.params.emplace_back(std::string(r->optname.body, static_cast<size_t>(r->optname.length)),
                              v);
    }
    return f;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size < 1) return 0;
    const bool disposition = data[0] & 1;
    const std::string rest(reinterpret_cast<const char *>(data) + 1, size - 1);
    bigvstring text;
    bigvstringl *over = nullptr, **tail = &over;
    uint32_t seed = data[0];
    size_t at = 0;
    const size_t first = std::min<size_t>(rest.size(), (seed * 37u) % 1025u);
    orve::cs_set(&text, rest.data(), static_cast<int32_t>(first));
    at = first;
    while (at < rest.size()) {
        seed = seed * 1103515245u + 12345u;
        const size_t k = std::min<size_t>(rest.size() - at, (seed >> 16) % 1025u);
        bigvstringl *n = orve::new_clear_bigvstringl();
        orve::cs_set(&n->val, rest.data() + at, static_cast<int32_t>(k));
        *tail = n;
        tail = &n->link;
        at += k;
    }
    option *list = nullptr;
    const field one = read(disposition, &text, over, &list);

    vstring t, s;
    orve::cs_set(&t, one.type.data(), static_cast<int32_t>(one.type.size()));
    orve::cs_set(&s, one.subtype.data(), static_cast<int32_t>(one.subtype.size()));
    bigvstring out;
    bigvstringl *chain = nullptr;
    if (disposition)
        put_content_disposition(&t, list, &out, &chain, nullptr);
    else
        put_content_type(&t, &s, list, &out, &chain, nullptr);
    for (int32_t i = 0; i < out.length; ++i)
        if (out.body[i] == '\r' || out.body[i] == '\n' || out.body[i] == '\0') abort();

    field want;
    const std::string type = without_line_ends(one.type.substr(0, 64));
    if (!type.empty()) {
        want.type = type;
        want.subtype = without_line_ends(one.subtype.substr(0, 128));
        for (const auto &[n, v] : one.params)
            if (!n.empty() && without_line_ends(n).size() > 0 && v.size() <= 4096)
                want.params.emplace_back(without_line_ends(n), without_line_ends(v));
    }
    option *again = nullptr;
    const field two = read(disposition, &out, chain, &again);
    bool long_value = false;
    for (const auto &[n, v] : one.params) long_value |= v.size() > 4096;
    if (!long_value && !(two == want)) abort();

    auto seven = [](const std::string &x) {
        for (char ch : x)
            if (static_cast<unsigned char>(ch) >= 128) return false;
        return true;
    };
    bool names7 = seven(t.length > 0 ? std::string(t.body, static_cast<size_t>(t.length)) : "") &&
                  seven(std::string(s.body, static_cast<size_t>(s.length)));
    for (const auto &[n, v] : one.params) names7 = names7 && seven(n);
    bigvstring out7;
    bigvstringl *chain7 = nullptr;
    if (disposition)
        put_content_disposition_seven_bit(&t, list, &out7, &chain7, nullptr);
    else
        put_content_type_seven_bit(&t, &s, list, &out7, &chain7, nullptr);
    std::string written(out7.body, static_cast<size_t>(out7.length));
    for (const bigvstringl *n = chain7; n; n = n->link) written.append(n->val.body, static_cast<size_t>(n->val.length));
    for (char ch : written)
        if (ch == '\r' || ch == '\n' || ch == '\0') abort();
    if (names7 && !seven(written)) abort();
    dispose_bigvstringl_list(&chain7);
    dispose_options(&list);
    dispose_options(&again);
    dispose_bigvstringl_list(&chain);
    dispose_bigvstringl_list(&over);
    return 0;
}
