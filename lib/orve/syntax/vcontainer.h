/* vcontainer.h - the header container record: an array of field chains with nested arrays,
 * each field's name, parameters and value span in a shared character store.
 *
 * Functions:
 *   he_init_vcontainer(c)      empties the three fields.
 *   he_dispose_vcontainer(c)   releases the character store, every field record of every
 *                              chain (nested arrays first, then its parameter list, then the
 *                              record) and the top array; c is left empty. Safe on an empty
 *                              container and on one disposed before.
 *   he_read_vcontainer, he_write_vcontainer   not provided: the read empties the container,
 *                              both return 201 (general failure) and call no routine.
 *   he_get_rewrite_flags(item) the rewrite code of a header type (no_rewriting outside the
 *                              table).
 *
 * Ownership: the container owns everything reachable from it; records and arrays come from the
 * heap (new/delete), the store from the counted-string node lists.
 */
#ifndef ORVE_SYNTAX_VCONTAINER_H
#define ORVE_SYNTAX_VCONTAINER_H

#include "syntax/header_labels.h"

#include <orve/orve_api.h>
#include <orve/orve_types.h>

#include <cstdint>

struct option;
struct he_vfield_record;

constexpr int32_t HE_VHEADER_SLOTS = 64;
// Reply of the container read and write.
constexpr int32_t HE_VCONTAINER_NOT_PROVIDED = 201;

struct he_vheader_array {
    he_vfield_record *slot[HE_VHEADER_SLOTS];
};

struct he_vfield_record {
    he_vfield_record *vprev;
    he_vfield_record *vnext;
    he_vheader_array *vlink; // nested fields, or nil
    headervstring vname;
    option *vparameters;
    int32_t vvalbase; // where the value lies in the character store
    int32_t vvallen;
};

struct he_vcontainer {
    he_vheader_array *vtop;
    he_vfield_record *vcurrent;
    bigvstringl *vcharstoreptr;
};

// Line routines of the container read and write: a reply value (9 to go on).
using he_vread_line_routine = int32_t (*)(void *vcontext1, bigvstring *line);
using he_vwrite_line_routine = int32_t (*)(void *vcontext1, const bigvstring *line);

ORVE_API void he_init_vcontainer(he_vcontainer *container);
ORVE_API void he_dispose_vcontainer(he_vcontainer *container);
ORVE_API int32_t he_read_vcontainer(he_vcontainer *container, void *vcontext1,
                                    he_vread_line_routine he_read_line);
ORVE_API int32_t he_write_vcontainer(he_vcontainer *container, void *vcontext1,
                                     he_vwrite_line_routine he_write_line);
ORVE_API he_rewrite_codes he_get_rewrite_flags(int32_t item);

#endif
