/* optiongroups.cpp - the group look-ups of option lists: every header whose name matches a
 * wildcard pattern (case ignored, no quote character; an empty pattern matches all).
 *
 * Holds no state. Functions: get_option_group, get_option_group_handle. Values are handed out
 * cut at 256 characters; the walk ends at the end of the list or when the callback returns a
 * negative value.
 */
#include "os/options.h"

#include "core/lists.h"
#include "core/vstring.h"
#include "core/wild.h"

namespace {

bool group_matches(const vstring *pattern, const vstring *name) {
    if (orve::cs_len(pattern) == 0) return true;
    vstringl *saved = nullptr;
    const bool m = match_wild(pattern, name, true, false, -1, &saved);
    dispose_vstringl_list(&saved);
    return m;
}

void header_texts(const option *r, vstring *name, vstring *value) {
    orve::cs_set(name, r->optname.body, orve::cs_len(&r->optname));
    value->length =
        orve::chunk_copy(r->optvalptr, r->optvalbase, r->optvallen, value->body, vstring::capacity);
}

} // namespace

void get_option_group(option *first, const vstring *groupname_pattern, void *icontext1,
                      option_put_group_routine put_group) {
    for (option *r = first; r != nullptr; r = r->link) {
        if (!r->groupname) continue;
        vstring name, value;
        header_texts(r, &name, &value);
        if (!group_matches(groupname_pattern, &name)) continue;
        if (put_group(icontext1, &name, &value, r->link) < 0) return;
    }
}

void get_option_group_handle(option *first, const vstring *groupname_pattern,
                             vstring *groupname_result, vstring *group_value,
                             option **group_options) {
    *group_options = nullptr;
    groupname_result->length = 0;
    group_value->length = 0;
    for (option *r = first; r != nullptr; r = r->link) {
        if (!r->groupname) continue;
        vstring value;
        header_texts(r, groupname_result, &value);
        if (!group_matches(groupname_pattern, groupname_result)) continue;
        *group_value = value;
        *group_options = r->link;
        return;
    }
}
