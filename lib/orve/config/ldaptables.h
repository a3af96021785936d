/* ldaptables.h - the directory attribute-name and object-class tables of the configuration.
 *
 * mm_add_ldap_attr_name_hash adds each non-empty ","-element of `attr_names` (taken as written,
 * blanks included) to ldap_attr_name_hash at the next number, with the code attr_index * sign
 * in ldap_attr_name_reference, and appends it to ldap_attr_list. The same name again with the
 * same code is accepted; with another code it fails. Returns true, or false with
 * mm_global_reply 201 and its text; elements before the failing one stay added.
 *
 * mm_add_ldap_object_class_hash adds each non-empty "+"-element of `object_classes` to
 * ldap_object_class_hash with the code attr_index (0..15); a class given again keeps its codes
 * four bits each, the newest lowest (reference * 16 + attr_index). Each class adds
 * "(objectclass=<class>)" to ldap_ug_filter. Returns the count processed, or -1 with
 * mm_global_reply set.
 *
 * Both tables grow with their reference arrays (need 1, at most MM_LDAP_TABLE_MAX entries).
 * The two texts hold at most 1024 characters; more is dropped.
 */
#ifndef ORVE_CONFIG_LDAPTABLES_H
#define ORVE_CONFIG_LDAPTABLES_H

#include <orve/orve_api.h>
#include <orve/orve_types.h>

#include <cstdint>

constexpr int32_t MM_LDAP_TABLE_MAX = 1000000;

ORVE_API bool mm_add_ldap_attr_name_hash(const vstring *attr_names, int32_t attr_index,
                                         int32_t sign);
ORVE_API int32_t mm_add_ldap_object_class_hash(const vstring *object_classes, int32_t attr_index);

#endif
