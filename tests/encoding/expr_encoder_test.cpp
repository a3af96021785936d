/* The expression engine's template output gets its base64 from the stream encoder, registered
 * when the library loads: values of every length, across the engine's blocks, match an
 * independent base64 (checked against the RFC 4648 vectors in the engine's tests). */
#include "expr/base64_double.h"
#include "expr/runtime_fixture.h"
#include "support/orve_test.h"

#include <gtest/gtest.h>

namespace {

TEST(ExprEncoder, TemplateValuesUseTheRegisteredEncoder) {
    for (int n : {1, 2, 3, 57, 58, 1000, 3000}) {
        std::string value(static_cast<size_t>(n), 'a');
        value[0] = '\xe9'; // an 8-bit byte makes the value base64
        for (int i = 1; i < n; i++) value[static_cast<size_t>(i)] = static_cast<char>('a' + i % 26);
        orve_test::runner r;
        std::string src = "x = chr(233) + \"" + value.substr(1) + "\"; template\ncn: 'x'\nendtemplate";
        const std::string out = r.run(src);
        // Unfold the 76-column lines before comparing.
        std::string unfolded;
        for (size_t i = 0; i < out.size(); i++) {
            if (out.compare(i, 3, "\r\n ") == 0) {
                i += 2;
                continue;
            }
            unfolded += out[i];
        }
        EXPECT_EQ(unfolded, "cn:: " + orve_test::base64_of(value) + "\r\n") << n;
    }
}

} // namespace
