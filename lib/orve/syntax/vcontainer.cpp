/* vcontainer.cpp - the header container record and its disposal; the rewrite code of a type.
 *
 * Holds no state. Functions: see vcontainer.h. Disposal walks nested arrays depth first; a
 * chain is followed through vnext from the slot's head, so a record is freed exactly once as
 * long as each record belongs to one chain.
 */
#include "syntax/vcontainer.h"

#include "core/lists.h"
#include "os/options.h"

namespace {

void dispose_vheader(he_vheader_array *array) {
    if (array == nullptr) return;
    for (he_vfield_record *&head : array->slot) {
        he_vfield_record *r = head;
        while (r != nullptr) {
            he_vfield_record *next = r->vnext;
            dispose_vheader(r->vlink);
            dispose_options(&r->vparameters);
            delete r;
            r = next;
        }
        head = nullptr;
    }
    delete array;
}

} // namespace

void he_init_vcontainer(he_vcontainer *container) {
    container->vtop = nullptr;
    container->vcurrent = nullptr;
    container->vcharstoreptr = nullptr;
}

void he_dispose_vcontainer(he_vcontainer *container) {
    dispose_bigvstringl_list(&container->vcharstoreptr);
    dispose_vheader(container->vtop);
    container->vtop = nullptr;
    container->vcurrent = nullptr;
}

int32_t he_read_vcontainer(he_vcontainer *container, void *, he_vread_line_routine) {
    he_init_vcontainer(container);
    return HE_VCONTAINER_NOT_PROVIDED;
}

int32_t he_write_vcontainer(he_vcontainer *, void *, he_vwrite_line_routine) {
    return HE_VCONTAINER_NOT_PROVIDED;
}

he_rewrite_codes he_get_rewrite_flags(int32_t item) {
    if (item < 0 || item >= HE_REWRITE_COUNT) return no_rewriting;
    return he_rewrite_flags[item];
}
