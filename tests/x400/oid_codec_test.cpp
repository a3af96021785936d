// The trace code's object-identifier codec is the character-set area's.
#include "charset/oid.h"
#include "core/vstring.h"
#include "x400/oid_codec.h"

#include <gtest/gtest.h>

namespace {

// Reads two identifiers through the codec's routine table, links the second behind the first
// through the slot that next returns, then disposes of the chain by its head.
TEST(X400OidCodec, ReadsAndWritesIdentifiers) {
    const x400_oid_routines &r = x400_oid_codec();
    vstring text{};
    orve::cs_sets(&text, "2.6.3.4.5");
    oid_list *first = r.read(&text);
    ASSERT_NE(first, nullptr);
    orve::cs_sets(&text, "iso(1) member-body(2)");
    *r.next(first) = r.read(&text);
    ASSERT_NE(first->link, nullptr);
    vstring out{};
    // Only the first identifier is written, although a second is linked behind it.
    r.write(first, &out);
    EXPECT_EQ(std::string(out.body, static_cast<size_t>(out.length)), "(2) (6) (3) (4) (5)");
    orve::cs_sets(&text, "not an identifier");
    EXPECT_EQ(r.read(&text), nullptr);
    r.dispose(&first);
    EXPECT_EQ(first, nullptr);
}

} // namespace
