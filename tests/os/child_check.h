// child_check.h - checks inside forked children (run_in_child), where GoogleTest's own
// assertions would be lost: a failed check prints what it saw and makes the child exit 1.
#ifndef ORVE_TESTS_OS_CHILD_CHECK_H
#define ORVE_TESTS_OS_CHILD_CHECK_H

#include <cstdio>
#include <sstream>
#include <string>

namespace child_check {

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
