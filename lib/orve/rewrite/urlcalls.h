/* urlcalls.h - the calls of the rewriting lookups into the URL layer and the domain map, in
 * one place: open, read and close a URL; locate a hosted domain, read its names and
 * attribute values, release it.
 *
 * open: above 0 opened (*index names the URL context), 0 nothing there, below 0 an error.
 * read: above 0 for each further value. locate: 0 hosted (the entry handle returned), -1 not
 * hosted, another value a directory failure. values: a nil-terminated array owned by the
 * entry, or nil.
 */
#ifndef ORVE_REWRITE_URLCALLS_H
#define ORVE_REWRITE_URLCALLS_H

#include <orve/orve_types.h>

#include "config/context.h"

namespace orve::urlcalls {

int32_t open(mm_context *context, int32_t *index, const vstring *url, int32_t flags);
int32_t open(mm_context *context, int32_t *index, const bigvstring *url, int32_t flags);
int32_t read(int32_t index, bigvstring *value);
void close(mm_context *context, int32_t index, int32_t type);
// Expands a URL template (in `url` on entry) for a domain: no context, no channel, channel
// level 3, the domain as address, mailbox and subaddress; at most 256 characters. Above 0 on
// success.
int32_t determine_url(const vstring *domain, vstring *url);

// What the URL expansion tells of an address's hosted domain, for the reverse lookup.
struct reverse_domain {
    vstring alternateaddress, postmaster, source_conversion_tag;
    int32_t sourceblocklimit, recipientlimit, recipientcutoff;
};
// Expands the REVERSE_URL template (in `url` on entry, at most 1024 characters) for an
// address through the destination channel of the context, channel level 3, filling `domain`.
// Above 0 on success.
int32_t determine_reverse_url(mm_context *context, const vstring *address, bigvstring *url,
                              reverse_domain *domain);

void *locate(const vstring *domain, int32_t *status);
void list_known_attribute(const vstring *attribute);
const char *base_dn(void *entry);
const char *domain_dn(void *entry);
const char *canonical_name(void *entry);
const char *domain_name(void *entry);
char **values(void *entry, const vstring *attribute, int32_t selector);
void release(void *entry);

} // namespace orve::urlcalls

#endif
