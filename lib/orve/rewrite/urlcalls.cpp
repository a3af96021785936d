/* urlcalls.cpp - the URL layer and domain map calls of the rewriting lookups (see
 * urlcalls.h). Without a URL layer in the build every open and every locate is an error, so
 * lookups fail as an unreachable directory would (not remembered as "nothing there").
 */
#include "rewrite/urlcalls.h"

namespace orve::urlcalls {

constexpr int32_t NO_URL_LAYER = -1;
constexpr int32_t NO_DOMAIN_MAP = -2;

int32_t open(mm_context *, int32_t *index, const vstring *, int32_t) {
    *index = 0;
    return NO_URL_LAYER;
}
int32_t open(mm_context *, int32_t *index, const bigvstring *, int32_t) {
    *index = 0;
    return NO_URL_LAYER;
}
int32_t read(int32_t, bigvstring *) { return 0; }
int32_t determine_reverse_url(mm_context *, const vstring *, bigvstring *, reverse_domain *) { return NO_URL_LAYER; }
void close(mm_context *, int32_t, int32_t) {}
int32_t determine_url(const vstring *, vstring *) { return NO_URL_LAYER; }

void *locate(const vstring *, int32_t *status) {
    *status = NO_DOMAIN_MAP;
    return nullptr;
}
void list_known_attribute(const vstring *) {}
const char *base_dn(void *) { return nullptr; }
const char *domain_dn(void *) { return nullptr; }
const char *canonical_name(void *) { return nullptr; }
const char *domain_name(void *) { return nullptr; }
char **values(void *, const vstring *, int32_t) { return nullptr; }
void release(void *) {}

} // namespace orve::urlcalls
