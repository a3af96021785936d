// child_check.h - checks inside forked children (run_in_child), where GoogleTest's own
// assertions would be lost: a failed check prints what it saw and makes the child exit 1; and
// the child runner that starts from a fresh tailor list and identity cache.
#ifndef ORVE_TESTS_OS_CHILD_CHECK_H
#define ORVE_TESTS_OS_CHILD_CHECK_H

#include "os/tailor.h"
#include "os/users.h"
#include "support/orve_test.h"

#include <cstdio>
#include <functional>
#include <sstream>
#include <string>

namespace child_check {

// Runs body in a forked child that reads the tailor file afresh (the caller has just written
// it, while still root: the private directory is not readable by other users) and starts with
// an empty identity cache.
inline int run_with_fresh_identity(const std::function<int()> &body) {
    return orve_test::run_in_child([&] {
        os_tailor_options_set(nullptr);
        os_init_startup();
        orve::reset_identity_cache();
        return body();
    });
}

template <class A, class B>
bool report_unequal(const A &a, const B &b, const char *ea, const char *eb, const char *file,
                    int line) {
    if (a == b) return false;
    std::ostringstream os;
    os << file << ":" << line << ": in child: " << ea << " == " << eb << " failed: " << a << " vs "
       << b << "\n";
    std::fputs(os.str().c_str(), stderr);
    return true;
}

} // namespace child_check

#define CHILD_TRUE(c)                                                                              \
    do {                                                                                           \
        if (!(c)) {                                                                                \
            std::fprintf(stderr, "%s:%d: in child: %s failed\n", __FILE__, __LINE__, #c);          \
            return 1;                                                                              \
        }                                                                                          \
    } while (0)

#define CHILD_EQ(a, b)                                                                             \
    do {                                                                                           \
        if (child_check::report_unequal((a), (b), #a, #b, __FILE__, __LINE__)) return 1;           \
    } while (0)

#endif
