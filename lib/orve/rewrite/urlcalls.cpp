/* urlcalls.cpp - the URL layer and domain map calls of the rewriting lookups (see
 * urlcalls.h). The domain map is the one start-up placed in mm_environment; without one every
 * locate is a directory failure. Without a URL layer in the build every open is an error, so
 * URL lookups fail as an unreachable directory would (not remembered as "nothing there").
 */
#include "rewrite/urlcalls.h"

#include <cstring>

#include "config/master.h"
#include "core/vstring.h"
#include "platform/dmap.h"

namespace orve::urlcalls {

constexpr int32_t NO_URL_LAYER = -1;
constexpr int32_t NO_DOMAIN_MAP = -2;
constexpr int32_t MM_TEXT_CAPACITY = 256;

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

namespace {

dmap_map *the_map() { return static_cast<dmap_map *>(mm_environment.dmap); }

// A NUL-terminated copy of a counted text (attribute names, domain names).
struct c_text {
    char body[MM_TEXT_CAPACITY + 1];
    explicit c_text(const vstring *s) {
        const int32_t n = orve::cs_len(s);
        std::memcpy(body, s->body, static_cast<size_t>(n));
        body[n] = '\0';
    }
};

} // namespace

void *locate(const vstring *domain, int32_t *status) {
    dmap_map *map = the_map();
    if (map == nullptr) {
        *status = NO_DOMAIN_MAP;
        return nullptr;
    }
    dmap_entry *entry = nullptr;
    *status = dmap_locate_domain(map, domain->body, orve::cs_len(domain), &entry, 0, 0, 0, 0, 0);
    if (*status != 0) {
        if (entry != nullptr) dmap_release_domain(entry, 0);
        return nullptr;
    }
    return entry;
}
void list_known_attribute(const vstring *attribute) {
    if (the_map() == nullptr) return;
    c_text a(attribute);
    dmap_list_known_attribute(the_map(), a.body, 0);
}
const char *base_dn(void *entry) { return dmap_get_base_dn(static_cast<dmap_entry *>(entry), nullptr); }
const char *domain_dn(void *entry) { return dmap_get_domain_dn(static_cast<dmap_entry *>(entry), 0); }
const char *canonical_name(void *entry) { return dmap_get_canonical_name(static_cast<dmap_entry *>(entry), 0); }
const char *domain_name(void *entry) { return dmap_get_domain_name(static_cast<dmap_entry *>(entry), 0); }
char **values(void *entry, const vstring *attribute, int32_t selector) {
    if (entry == nullptr) return nullptr;
    c_text a(attribute);
    char **v = nullptr;
    if (dmap_get_values(static_cast<dmap_entry *>(entry), a.body, &v, selector, 0) != 0) return nullptr;
    return v;
}
void release(void *entry) {
    if (entry != nullptr) dmap_release_domain(static_cast<dmap_entry *>(entry), 0);
}

} // namespace orve::urlcalls
