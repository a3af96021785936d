/* ldaptables.cpp - directory attribute-name and object-class tables (see ldaptables.h).
 *
 * Growth: the closed table and its parallel reference array are grown from the same size with
 * the same need, so they keep one size; a failure of either leaves the table usable at its old
 * size and reports the table's "Unable to expand" text.
 */
#include "config/ldaptables.h"

#include "config/master.h"
#include "core/elements.h"
#include "core/symtab.h"
#include "core/vstring.h"

namespace {

// Both resizes work on local copies, and the shared size is stored only after the two results
// agree. Until then callers keep seeing the old size, which both arrays still cover.
bool grow(int32_t *size, sy_tableentry **table, int32_t **reference) {
    int32_t table_size = *size, ref_size = *size;
    sy_tableentry *t = *table;
    void *r = *reference;
    if (!sy_resize(&table_size, MM_LDAP_TABLE_MAX, 1, &t)) return false;
    *table = t;
    if (!sy_resize_array(&ref_size, MM_LDAP_TABLE_MAX, 1, sizeof(int32_t), &r) ||
        ref_size != table_size) {
        // The table grew but its reference array did not: keep using the old size.
        return false;
    }
    *reference = static_cast<int32_t *>(r);
    *size = table_size;
    return true;
}

void append_text(bigvstring *text, const vstring &piece) {
    orve::cs_append(text, piece.body, orve::cs_len(&piece));
}

} // namespace

// Splits attr_names at commas and enters each name with the signed code of its attribute. The
// first failure sets the reply and returns false; names handled before it stay in the list and the
// table, and the use count stays raised.
bool mm_add_ldap_attr_name_hash(const vstring *attr_names, int32_t attr_index, int32_t sign) {
    mm_master_record *m = mm_master_table;
    // One integer carries both index and sign: index 12 with sign -1 is stored as -12.
    const int32_t code = attr_index * sign;
    for (int32_t k = 0;; k++) {
        vstring name{};
        if (!catelement(&name, k, ',', attr_names)) break;
        // Empty elements are skipped but do not end the walk, so "a,,b" yields a and b.
        if (name.length == 0) continue;
        // The list keeps growing across calls, so the comma depends on what is already there and
        // not on k.
        if (m->ldap_attr_list.length > 0) orve::cs_catchar(&m->ldap_attr_list, ',');
        append_text(&m->ldap_attr_list, name);
        const int32_t n = ++m->ldap_attr_name_hash_use;
        // Growth starts as soon as the count reaches the size: with size 100, the 100th name grows
        // both arrays before it is entered.
        if (n >= m->ldap_attr_name_hash_size &&
            !grow(&m->ldap_attr_name_hash_size, &m->ldap_attr_name_hash,
                  &m->ldap_attr_name_reference)) {
            mm_set_reply(201, "Unable to expand LDAP attribute name hash table");
            return false;
        }
        sy_tableindex at = static_cast<sy_tableindex>(n);
        switch (sy_find(&name, m->ldap_attr_name_hash, m->ldap_attr_name_hash_size, sy_newsym, &at,
                        static_cast<sy_tableindex>(n))) {
        case sy_success:
            m->ldap_attr_name_reference[n - 1] = code;
            break;
        case sy_duplicate:
            // A repeated name is accepted only with the same signed code. The same index with the
            // opposite sign, 12 against -12, is a conflict and fails.
            if (m->ldap_attr_name_reference[at - 1] != code) {
                mm_set_reply(201, "Duplicate LDAP attribute name: ", name.body, name.length);
                return false;
            }
            break;
        case sy_toolong:
            mm_set_reply(201, "LDAP attribute name is too long: ", name.body, name.length);
            return false;
        default:
            mm_set_reply(201, "Internal LDAP attribute name hash error adding: ", name.body,
                         name.length);
            return false;
        }
    }
    return true;
}

// Splits object_classes at '+', adds a filter term for each class and records which attribute
// index it belongs to. Returns the number of non-empty classes handled, repeats included, so 0
// means there were none; -1 means failure with the reply set.
int32_t mm_add_ldap_object_class_hash(const vstring *object_classes, int32_t attr_index) {
    mm_master_record *m = mm_master_table;
    int32_t processed = 0;
    for (int32_t k = 0;; k++) {
        vstring cls{};
        if (!catelement(&cls, k, '+', object_classes)) break;
        if (cls.length == 0) continue;
        // Terms are simply placed side by side, as in "(objectclass=a)(objectclass=b)"; no
        // enclosing operator is added here. A class met again adds its term again.
        orve::cs_append(&m->ldap_ug_filter, "(objectclass=", 13);
        append_text(&m->ldap_ug_filter, cls);
        orve::cs_catchar(&m->ldap_ug_filter, ')');
        const int32_t n = ++m->ldap_object_class_hash_use;
        if (n >= m->ldap_object_class_hash_size &&
            !grow(&m->ldap_object_class_hash_size, &m->ldap_object_class_hash,
                  &m->ldap_object_class_reference)) {
            mm_set_reply(201, "Unable to expand LDAP object class hash table");
            return -1;
        }
        const sy_tableindex none = static_cast<sy_tableindex>(m->ldap_object_class_hash_size);
        sy_tableindex at = 0;
        switch (sy_find(&cls, m->ldap_object_class_hash, m->ldap_object_class_hash_size,
                        sy_newsym, &at, none)) {
        case sy_success:
            // Table positions count from 1 and the reference array from 0, hence at - 1.
            m->ldap_object_class_reference[at - 1] = attr_index;
            break;
        case sy_duplicate:
            // A class shared by several attributes packs their indexes as base-16 digits, latest
            // lowest: 2 followed by 3 gives 2 * 16 + 3 = 35. The digits can be told apart only
            // while each index is between 1 and 15.
            m->ldap_object_class_reference[at - 1] =
                m->ldap_object_class_reference[at - 1] * 16 + attr_index;
            // No new entry was made, so the increment taken before the lookup is undone.
            m->ldap_object_class_hash_use--;
            break;
        case sy_toolong:
            mm_set_reply(201, "LDAP object class is too long: ", cls.body, cls.length);
            return -1;
        default:
            mm_set_reply(201, "Internal LDAP object class hash error adding: ", cls.body,
                         cls.length);
            return -1;
        }
        processed++;
    }
    return processed;
}
