/* trace.h - the RFC 822 texts of X.400 trace information and encoded-information types, and
 * the global domain identifier.
 *
 * Trace text: ";"-separated elements ("by mta NAME in O/R", "deferred until DATE",
 * "converted (EIT, ...)", "attempted mta NAME" or "attempted md O/R", the actions
 * "Relayed, Expanded, ...", then the arrival date). ";" and "," inside double quotes do not
 * separate; the text continues into its overflow chain and every element is read whole.
 * EIT text: ","-separated names of the built-in types (matched at the start of an item, case
 * ignored) and object identifiers.
 *
 * Functions:
 *   x400_decode_trace(...)   true when a "by" part, the actions and a readable arrival date
 *                            were found; otherwise the lists and the identifier chain it
 *                            built are disposed (names, sets and times keep what was read).
 *   x400_encode_trace(...)   false without a "by" part or actions, when a date cannot be
 *                            written, or when the text does not fit 1024 characters.
 *   x400_decode_eit, x400_encode_eit   the EIT list alone.
 *   x400_gblid_to_avpl(id, &l, precedence, psencode)  "C*ADMD[*PRMD]" into C, ADMD and PRMD
 *                            nodes; false (list untouched) on a misplaced "*" or, under
 *                            psencode, an 8-bit byte or a value whose encoding does
 *                            not fit.
 *
 * Object identifiers (extended EITs) are read and written by the character-set area's OID
 * codec, reached through x400_oid_hooks(). Until a codec is installed every item that names no
 * built-in type is dropped as unreadable and no identifier is written.
 */
#ifndef ORVE_X400_TRACE_H
#define ORVE_X400_TRACE_H

#include <orve/orve_api.h>
#include <orve/orve_types.h>
#include <orve/os_time.h>

#include <cstdint>

#include "x400/avpl.h"

struct oid_list;

enum x400_trace_actions : int32_t {
    x400_action_redirected = 0,
    x400_action_expanded = 1,
    x400_action_relayed = 2,
    x400_action_rerouted = 3,
    x400_action_reassigned = 4,
};
using x400_trace_actions_set = uint32_t;

enum x400_eits : int32_t {
    x400_eit_undefined = 0,
    x400_eit_telex = 1,
    x400_eit_ia5_text = 2,
    x400_eit_g3_fax = 3,
    x400_eit_tif0 = 4,
    x400_eit_teletex = 5,
    x400_eit_videotex = 6,
    x400_eit_voice = 7,
    x400_eit_sfd = 8,
    x400_eit_tif1 = 9,
};
using x400_eits_set = uint32_t;
constexpr int32_t X400_EIT_COUNT = 10;
constexpr int32_t X400_ACTION_COUNT = 5;

// The object-identifier codec of the character-set area. `read` makes a heap node (link nil)
// from an identifier text, or gives nil; `next` is the address of a node's link; `write`
// appends the named form of a node's identifier; `dispose` frees a chain and clears its head.
struct x400_oid_routines {
    oid_list *(*read)(const vstring *text);
    oid_list **(*next)(oid_list *node);
    void (*write)(const oid_list *node, vstring *text);
    void (*dispose)(oid_list **first);
};
ORVE_API x400_oid_routines &x400_oid_hooks();
ORVE_API const x400_oid_routines &x400_oid_defaults();

ORVE_API bool x400_decode_trace(const bigvstring *trace_822_text,
                                const bigvstringl *trace_822_over, bool rhs_order,
                                vstring *by_mtaname, vstring *attempted_mtaname, AVPL *by_avpl,
                                AVPL *attempted_avpl, bool *deferred_time_present,
                                time_vector *arrival_time, time_vector *deferred_time,
                                x400_eits_set *converted_builtin_eits,
                                oid_list **converted_extended_eits_first,
                                x400_trace_actions_set *actions);
ORVE_API bool x400_encode_trace(const vstring *by_mtaname, const vstring *attempted_mtaname,
                                const ORattrvalue *by_avpl, const ORattrvalue *attempted_avpl,
                                int32_t keyfirst, int32_t keylast, const ORkeyname *keytable,
                                bool usekeytable, bool deferred_time_present,
                                const time_vector *arrival_time,
                                const time_vector *deferred_time,
                                x400_eits_set converted_builtin_eits,
                                const oid_list *converted_extended_eits,
                                x400_trace_actions_set actions, bool rhs_order,
                                bigvstring *trace_822_text);
ORVE_API void x400_decode_eit(const bigvstring *eit_822_text, const bigvstringl *eit_822_over,
                              x400_eits_set *builtin_eits, oid_list **extended_eits_first);
ORVE_API void x400_encode_eit(x400_eits_set builtin_eits, const oid_list *extended_eits,
                              bigvstring *eit_822_text);
ORVE_API bool x400_gblid_to_avpl(const vstring *id, AVPL *avpl, int32_t precedence,
                                 bool psencode);

#endif
