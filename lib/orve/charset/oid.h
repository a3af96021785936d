/* oid.h - object identifiers: the OID name table (oids.dat) and the text codec of the X.400
 * conversion code.
 *
 * An `oid` holds up to OID_MAX_ARCS arcs of 96 bits (oid_value, charset.h). A `length` whose
 * absolute value exceeds OID_MAX_ARCS is refused by every routine (nothing written, false).
 *
 * ch_read_oid_table_file reads "ORVE_TABLE:oids.dat" into a forest of red-black trees in
 * oid_table (node 0 the sentinel, whose `n` is the head of the first-level tree); a missing
 * file leaves the table empty. The level of a line is the column of its first character; a
 * line may be one level deeper than the line before, the first line must be at level 1.
 *
 * x400_decode_oid reads the dotted form (1.2.840) or the named form (iso(1) member-body(2));
 * x400_encode_oid writes the dotted form, or with `kille` the named form with the table's
 * labels; x400_compare_oid treats an arc of x400_any_oid_value in `second` as a wildcard.
 */
#ifndef ORVE_CHARSET_OID_H
#define ORVE_CHARSET_OID_H

#include <orve/orve_api.h>
#include <orve/orve_types.h>

#include "charset/charset.h"
#include "charset/multi.h"

#include <cstdint>

constexpr int32_t OID_MAX_ARCS = 20;
constexpr int32_t OID_DIGITS = 3;

struct oid {
    int32_t length;
    oid_value body[OID_MAX_ARCS];
};

struct oid_list {
    oid val;
    oid_list *link;
};

ORVE_API extern const oid_value x400_any_oid_value;

ORVE_API bool ch_read_oid_table_file();
ORVE_API uint32_t oid_value_new();
ORVE_API uint32_t oid_value_insert(uint32_t *head, const oid_value v);

ORVE_API bool x400_decode_oid(const vstring *oid_string, oid *oid_number);
ORVE_API void x400_encode_oid(const oid *oid_number, vstring *oid_string, bool kille);
ORVE_API bool x400_compare_oid(const oid *first, const oid *second);
ORVE_API int32_t x400_find_oid(const oid *oid_number, const oid *oid_table, int32_t oid_table_length);
ORVE_API void x400_dispose_oid_list(oid_list **list);
ORVE_API oid *pointer_to_oid_array(void *p);

#endif
