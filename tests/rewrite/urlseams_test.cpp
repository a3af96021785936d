// The registered alias and filter routines: clean failures by default, doubles when set.
#include "rewrite/urlseams.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

// Swaps the routines behind alias expansion and filter lookup and checks what callers get with and
// without them. The registration is global: a null table brings back the failing defaults, and a
// table with some members set replaces just those. The doubles report addresses through a
// callback, which gathers them in this vector.
std::vector<std::string> expanded;

int32_t collect(void *, vstring *address) {
    expanded.emplace_back(address->body, static_cast<size_t>(address->length));
    return 0;
}

int32_t two_addresses(mm_context *, vstring *mbox, void *pcontext1, mm_expansion_callback cb) {
    vstring a{};
    for (const char *s : {"one@example.com", "two@example.com"}) {
        a.length = static_cast<int32_t>(strlen(s));
        memcpy(a.body, s, strlen(s));
        cb(pcontext1, &a);
    }
    // The result depends on the length, so the 2 expected below also shows that the raised length
    // reached the routine unchanged.
    return mbox->length >= URL_FULL_EXPANSION ? 2 : 1;
}

int32_t script(const char *, int32_t, char **filter, int32_t *len, time_t *, int32_t *err, int32_t) {
    *filter = strdup("keep;\n");
    *len = 6;
    *err = 0;
    return 9;
}

TEST(UrlSeams, DefaultsFailAndDoublesAnswer) {
    url_set_routines(nullptr);
    vstring mbox{};
    EXPECT_EQ(url_expand_alias(nullptr, &mbox, nullptr, collect), -1);
    // Starting from a non-null pointer and a length of 7 proves that the default routine clears
    // both outputs.
    char *filter = reinterpret_cast<char *>(1);
    int32_t len = 7, err = 0;
    EXPECT_EQ(url_filter_get_ssr("u", 1, &filter, &len, nullptr, &err, 0), URL_SSR_TRY_AGAIN);
    EXPECT_EQ(filter, nullptr);
    EXPECT_EQ(len, 0);
    EXPECT_EQ(err, URL_SSR_UNAVAILABLE);
    EXPECT_EQ(url_filter_get_ssr_direct("uid=u", nullptr, nullptr, nullptr, nullptr), URL_SSR_TRY_AGAIN);
    url_filter_dispose(nullptr);

    url_routines r{};
    r.expand_alias = two_addresses;
    r.get_ssr = script;
    url_set_routines(&r);
    expanded.clear();
    mbox.length = URL_FULL_EXPANSION + 3;
    EXPECT_EQ(url_expand_alias(nullptr, &mbox, nullptr, collect), 2);
    EXPECT_EQ(expanded, (std::vector<std::string>{"one@example.com", "two@example.com"}));
    EXPECT_EQ(url_filter_get_ssr("u", 1, &filter, &len, nullptr, &err, 0), 9);
    EXPECT_STREQ(filter, "keep;\n");
    url_filter_dispose(filter);
    // Members left null keep the routine already registered.
    EXPECT_EQ(url_filter_get_ssr_direct("uid=u", nullptr, nullptr, nullptr, &err), URL_SSR_TRY_AGAIN);
    // Restores the defaults, so that no double stays registered for a later test.
    url_set_routines(nullptr);
}

} // namespace
