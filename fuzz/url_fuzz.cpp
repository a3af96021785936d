// Fuzzes the URL layer's text handling: the "$R" alias filter over arbitrary addresses, the
// item splitter of URL lines, the DN check and the data and file decoders.
// Checks: the filter that ldap_url_parse takes out of an expanded "$R" URL keeps the
// template's shape, "(mail=" value ")", and its value decodes back to the whole address;
// the splitter ends and its items fit; decoders never grow their text.
#include "config/master.h"
#include "rewrite/urls.h"
#include "rewrite/urltemplate.h"

#include <ldap.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

namespace {

// Names the broken check before stopping, so that a crash report says which one.
void require_at(bool ok, int line) {
    if (ok) return;
    fprintf(stderr, "url_fuzz: check at line %d failed\n", line);
    std::abort();
}
#define require(ok) require_at((ok), __LINE__)

mm_master_record *record() {
    static std::unique_ptr<mm_master_record> m = [] {
        auto r = std::make_unique<mm_master_record>();
        memcpy(r->ldap_mailaliaslist[1].body, "mail", 4);
        r->ldap_mailaliaslist[1].length = 4;
        return r;
    }();
    return m.get();
}

int hex(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

void alias_filter(const char *text, size_t size) {
    mm_master_table = record();
    vstring xadr{}, mbox{}, sub{};
    const size_t n = size > 256 ? 256 : size;
    memcpy(xadr.body, text, n);
    xadr.length = static_cast<int32_t>(n);
    const std::string a(text, n);
    const size_t at = a.rfind('@');
    // The caller's local part, so that no parse is needed.
    const std::string local = at == std::string::npos || at == 0 ? "x" : a.substr(0, at);
    memcpy(mbox.body, local.data(), local.size());
    mbox.length = static_cast<int32_t>(local.size());
    static const char TEMPLATE[] = "ldap:///o=x?mail?sub?$R";
    bigvstring url{};
    memcpy(url.body, TEMPLATE, sizeof TEMPLATE - 1);
    url.length = sizeof TEMPLATE - 1;
    const int32_t r = mmc_determine_url(nullptr, nullptr, MM_URL_LEVEL_CALLER, &xadr, &mbox, &sub, &url, 1024,
                                        nullptr, nullptr, nullptr);
    require(r == 1);
    require(url.length <= 1024);
    if (url.length == 1024) return; // cut: the shape cannot hold
    url.body[url.length] = '\0';
    LDAPURLDesc *d = nullptr;
    require(ldap_url_parse(url.body, &d) == LDAP_URL_SUCCESS);
    const std::string f = d->lud_filter != nullptr ? d->lud_filter : "";
    ldap_free_urldesc(d);
    require(f.size() >= 7 && f.compare(0, 6, "(mail=") == 0 && f.back() == ')');
    std::string value;
    for (size_t i = 6; i + 1 < f.size(); ++i) {
        const char c = f[i];
        require(c != '(' && c != ')' && c != '*' && c != '\0');
        if (c == '\\') {
            // The URL parser hands escapes on as "\XX" or in the older "\(" form.
            require(i + 2 < f.size());
            const char x = f[i + 1];
            if (x == '(' || x == ')' || x == '*' || x == '\\') {
                value += x;
                i += 1;
            } else {
                require(i + 3 < f.size() && hex(x) >= 0 && hex(f[i + 2]) >= 0);
                value += static_cast<char>(hex(x) * 16 + hex(f[i + 2]));
                i += 2;
            }
        } else {
            value += c;
        }
    }
    require(value == a);
}

void items(const char *text, size_t size, char sep) {
    bigvstring line{};
    const size_t n = size > 1024 ? 1024 : size;
    memcpy(line.body, text, n);
    line.length = static_cast<int32_t>(n);
    int32_t p = 1;
    bigvstring s{};
    int guard = 0;
    while (mmc_bigget_url_string(nullptr, 0, false, &s, 256, sep, &line, &p, true)) {
        require(s.length > 0 && s.length <= 256);
        require(++guard <= 2048);
    }
    require(p >= 1);
}

void decoders(const char *text, size_t size) {
    bigvstring b{};
    const size_t n = size > 1024 ? 1024 : size;
    memcpy(b.body, text, n);
    b.length = static_cast<int32_t>(n);
    mm_url_percent_decode(&b);
    require(b.length >= 0 && b.length <= static_cast<int32_t>(n));
    int32_t start = -1, rest = -1;
    mm_url_strip_file(b.body, b.length, &start, &rest);
    require(start >= 0 && rest >= 0 && start + rest == b.length);
    vstring v{};
    const size_t m = n > 256 ? 256 : n;
    memcpy(v.body, text, m);
    v.length = static_cast<int32_t>(m);
    (void)mm_is_DN(&v);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size < 1) return 0;
    const char *text = reinterpret_cast<const char *>(data + 1);
    switch (data[0] % 3) {
    case 0:
        alias_filter(text, size - 1);
        break;
    case 1:
        items(text, size - 1, ',');
        break;
    default:
        decoders(text, size - 1);
        break;
    }
    return 0;
}
