/* urlcalls.cpp - the URL layer and domain map calls of the rewriting lookups (see
 * urlcalls.h). The domain map is the one start-up placed in mm_environment; without one every
 * locate is a directory failure. URLs go to the URL contexts and schemes, templates to the URL
 * template expansion.
 */
#include "rewrite/urlcalls.h"

#include <cstring>

#include "config/master.h"
#include "core/vstring.h"
#include "platform/dmap.h"
#include "rewrite/urls.h"
#include "rewrite/urltemplate.h"

#include <memory>

namespace orve::urlcalls {

// The value differs from 0 (hosted) and -1 (not hosted), so callers of locate take a missing map
// for a directory failure and not for an unknown domain.
constexpr int32_t NO_DOMAIN_MAP = -2;
constexpr int32_t MM_TEXT_CAPACITY = 256;

// Widens the URL into a bigvstring and hands it to the overload below, which does the opening.
int32_t open(mm_context *context, int32_t *index, const vstring *url, int32_t flags) {
    bigvstring u{};
    orve::cs_set(&u, url->body, orve::cs_len(url));
    return open(context, index, &u, flags);
}
// The index is zeroed before the call, so an open that sets no context leaves 0, which close
// ignores.
int32_t open(mm_context *context, int32_t *index, const bigvstring *url, int32_t flags) {
    *index = 0;
    return mmc_open_url(context, index, url, flags);
}
int32_t read(int32_t index, bigvstring *value) {
    // Emptied first, so that text from an earlier read cannot pass for a new value when this read
    // stores none.
    value->length = 0;
    return mmc_read_url(index, value);
}
void close(mm_context *context, int32_t index, int32_t type) {
    if (index > 0) mmc_close_url(context, index, static_cast<mm_url_types>(type));
}

int32_t determine_url(const vstring *domain, vstring *url) {
    bigvstring u{};
    orve::cs_set(&u, url->body, orve::cs_len(url));
    // The domain is const, so the expansion gets the addresses of local copies for mailbox and
    // subaddress; whatever it leaves in them is dropped.
    vstring mbox = *domain, subaddress = *domain;
    const int32_t r = mmc_determine_url(nullptr, nullptr, MM_URL_LEVEL_CALLER, domain, &mbox, &subaddress, &u,
                                        MM_TEXT_CAPACITY, nullptr, nullptr, nullptr);
    // Only a successful expansion is copied back; with a result of 0 or below, the caller's url
    // still holds the template.
    if (r > 0) orve::cs_set(url, u.body, orve::cs_len(&u));
    return r;
}

// Unlike determine_url, this expands directly in the caller's url, and it fills domain whatever
// the result, so callers must test for a result above 0 first. A null context means no destination
// channel.
int32_t determine_reverse_url(mm_context *context, const vstring *address, bigvstring *url, reverse_domain *domain) {
    auto args = std::make_unique<mm_domain_arguments>();
    // The limits start as unlimited, so a limit the expansion does not set reaches the caller as
    // no limit.
    args->sourceblocklimit = args->recipientlimit = args->recipientcutoff = MM_UNLIMITED;
    vstring mbox{}, subaddress{};
    mm_channel *channel = context != nullptr ? context->mm_destination_channel : nullptr;
    const int32_t r = mmc_determine_url(context, channel, MM_URL_LEVEL_CALLER, address, &mbox, &subaddress, url,
                                        MM_URL_MAX, args.get(), nullptr, nullptr);
    copyvstring(&domain->alternateaddress, &args->alternateaddress);
    copyvstring(&domain->postmaster, &args->postmaster);
    copyvstring(&domain->source_conversion_tag, &args->source_conversion_tag);
    domain->sourceblocklimit = args->sourceblocklimit;
    domain->recipientlimit = args->recipientlimit;
    domain->recipientcutoff = args->recipientcutoff;
    // The filter values are not passed on in reverse_domain, so they are released here, while args
    // still holds the pointer to them.
    if (args->filter != nullptr) dmap_free_values(args->filter);
    return r;
}

namespace {

dmap_map *the_map() { return static_cast<dmap_map *>(mm_environment.dmap); }

// A NUL-terminated copy of a counted text (attribute names, domain names).
struct c_text {
    // The extra byte is for the terminator: a full text of 256 characters puts its NUL at
    // body[256].
    char body[MM_TEXT_CAPACITY + 1];
    explicit c_text(const vstring *s) {
        const int32_t n = orve::cs_len(s);
        std::memcpy(body, s->body, static_cast<size_t>(n));
        body[n] = '\0';
    }
};

} // namespace

// On status 0 the caller owns the returned entry and must give it to release; on any other status
// the result is null and there is nothing to release.
void *locate(const vstring *domain, int32_t *status) {
    dmap_map *map = the_map();
    if (map == nullptr) {
        *status = NO_DOMAIN_MAP;
        return nullptr;
    }
    dmap_entry *entry = nullptr;
    *status = dmap_locate_domain(map, domain->body, orve::cs_len(domain), &entry, 0, 0, 0, 0, 0);
    if (*status != 0) {
        // An entry can be set even when the status is not 0; it is released here because the
        // caller gets only null.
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
// This and the next three pass the handle on without a null test, unlike values and release, so
// call them only after locate returned 0.
const char *base_dn(void *entry) { return dmap_get_base_dn(static_cast<dmap_entry *>(entry), nullptr); }
const char *domain_dn(void *entry) { return dmap_get_domain_dn(static_cast<dmap_entry *>(entry), 0); }
const char *canonical_name(void *entry) { return dmap_get_canonical_name(static_cast<dmap_entry *>(entry), 0); }
const char *domain_name(void *entry) { return dmap_get_domain_name(static_cast<dmap_entry *>(entry), 0); }
// Null stands for a null entry as well as for a failed fetch. The array belongs to the entry, so
// finish with it before calling release.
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
