// The header container: disposal of nested field arrays with their parameter lists (checked by
// LeakSanitizer in the debug build), the read and write that are not provided, and the rewrite
// codes of header types.
#include "syntax/vcontainer.h"

#include "core/lists.h"
#include "datetime_support.h"
#include "os/optionlist.h"

#include <gtest/gtest.h>

#include <cstring>

using namespace dt_test;

namespace {

// Builds a field on the heap and links it behind prev in both directions. The caller hangs the
// chain on a slot, and the container then frees it with its parameters. The name is copied without
// a length check, so it must fit vname.body.
he_vfield_record *field(const char *name, he_vfield_record *prev) {
    auto *r = new he_vfield_record{};
    r->vname.length = static_cast<int32_t>(std::strlen(name));
    std::memcpy(r->vname.body, name, static_cast<size_t>(r->vname.length));
    vstring n = vs("charset"), v = vs("us-ascii");
    put_option_string(&r->vparameters, &n, &v);
    r->vprev = prev;
    if (prev != nullptr) prev->vnext = r;
    return r;
}

TEST(HeaderContainer, DisposesNestedArraysAndTheStore) {
    he_vcontainer c;
    he_init_vcontainer(&c);
    EXPECT_EQ(c.vtop, nullptr);
    he_dispose_vcontainer(&c); // empty: nothing to do

    c.vtop = new he_vheader_array{};
    he_vfield_record *a = field("Content-Type", nullptr);
    field("Content-Disposition", a);
    c.vtop->slot[0] = a;
    // Disposal has to follow every kind of link: the chain in a slot, the array nested under a
    // field, a slot far from the first, and the second block of the character store.
    a->vlink = new he_vheader_array{};
    a->vlink->slot[5] = field("Nested", nullptr);
    c.vtop->slot[63] = field("Last", nullptr);
    // This is a second pointer to a field that slot 0 already holds, so disposal must clear it
    // without freeing the field again.
    c.vcurrent = a;
    c.vcharstoreptr = orve::new_clear_bigvstringl();
    c.vcharstoreptr->link = orve::new_clear_bigvstringl();

    he_dispose_vcontainer(&c);
    EXPECT_EQ(c.vtop, nullptr);
    EXPECT_EQ(c.vcurrent, nullptr);
    EXPECT_EQ(c.vcharstoreptr, nullptr);
    he_dispose_vcontainer(&c);
}

int32_t never_called(void *, bigvstring *) {
    ADD_FAILURE() << "the container read calls no routine";
    return 9;
}
int32_t never_called_write(void *, const bigvstring *) {
    ADD_FAILURE() << "the container write calls no routine";
    return 9;
}

TEST(HeaderContainer, ReadAndWriteAreNotProvided) {
    he_vcontainer c{};
    // The address is not that of a field, so the read must reset the pointer without following it.
    c.vcurrent = reinterpret_cast<he_vfield_record *>(&c); // left over; the read clears it
    EXPECT_EQ(he_read_vcontainer(&c, nullptr, never_called), 201);
    EXPECT_EQ(c.vtop, nullptr);
    EXPECT_EQ(c.vcurrent, nullptr);
    EXPECT_EQ(he_write_vcontainer(&c, nullptr, never_called_write), 201);
}

TEST(HeaderContainer, RewriteCodesOfTypes) {
    // Inside the table the function is a plain lookup; the indexes just outside both ends give
    // no_rewriting.
    for (int32_t t = 0; t < HE_REWRITE_COUNT; ++t)
        EXPECT_EQ(he_get_rewrite_flags(t), he_rewrite_flags[t]);
    EXPECT_EQ(he_get_rewrite_flags(he_date), rewrite_datetime);
    EXPECT_EQ(he_get_rewrite_flags(-1), no_rewriting);
    EXPECT_EQ(he_get_rewrite_flags(HE_REWRITE_COUNT), no_rewriting);
}

} // namespace
