/* oid_codec.cpp - gives the trace and EIT code (x400/trace.h) the object-identifier codec of
 * the character-set area when the library is loaded: identifiers are read in the dotted or
 * named form and written in the named form, with the names of the OID table.
 */
#include "charset/oid.h"
#include "core/vstring.h"
#include "x400/oid_codec.h"

#include <new>

namespace {

oid_list *read_oid(const vstring *text) {
    oid value{};
    if (!x400_decode_oid(text, &value)) return nullptr;
    oid_list *node = new (std::nothrow) oid_list{};
    if (!node) return nullptr;
    node->val = value;
    return node;
}

oid_list **next_oid(oid_list *node) { return &node->link; }

void write_oid(const oid_list *node, vstring *text) {
    vstring named{};
    x400_encode_oid(&node->val, &named, true);
    catvstring(text, &named);
}

constexpr x400_oid_routines CODEC = {read_oid, next_oid, write_oid, x400_dispose_oid_list};

[[maybe_unused]] const bool registered = [] {
    x400_oid_hooks() = CODEC;
    return true;
}();

} // namespace

const x400_oid_routines &x400_oid_codec() { return CODEC; }
