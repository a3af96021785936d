/* fatal.h - the library's one fatal-error path.
 *
 * orve::raise_fatal(code, text) throws orve::fatal_error; only module abort functions and the
 * checked allocators call it, for broken internal invariants and exhausted memory. Bad input,
 * peer and I/O trouble are status codes, never this path.
 *
 * Every exported extern "C" entry wraps its body in orve::guarded(fallback, body): a fatal error
 * (or std::bad_alloc) is caught there, reported to the handler of <orve/orve_fatal.h> or turned
 * into exit(code), and the entry returns `fallback`. Nothing unwinds out of an extern "C" call.
 */
#ifndef ORVE_CORE_FATAL_H
#define ORVE_CORE_FATAL_H

#include <orve/orve_api.h>
#include <orve/orve_fatal.h>

#include <cstddef>
#include <new>

namespace orve {

// The type is exported so that a C++ program calling engine entry points directly can catch it
// in its outermost handler, across the shared library's boundary.
struct ORVE_API fatal_error {
    int code;
    char text[256];
};

// Throws fatal_error with the code and a copy of the text (cut at 255 characters).
[[noreturn]] void raise_fatal(int code, const char *text);

// Hands a caught fatal error to the established handler, or exits with its code.
void deliver_fatal(const fatal_error &e);

// Writes "<program>: <text>" and a line end to standard error in one write (the line cut at
// 1023 bytes): for the reports that must reach a person where no system log is read.
void say_on_stderr(const char *text, size_t length);
// The same, with the text also in the server log (severity 4): for a trouble the library meets
// while mail still flows, said once per process by its caller.
void say_in_log_and_on_stderr(const char *text, size_t length);

// Run-time code of an exhausted allocator.
constexpr int fatal_no_memory = -2;

// malloc that never returns null: an exhausted allocator takes the fatal path.
void *xmalloc(size_t size);
void *xcalloc(size_t count, size_t size);

template <class R, class F> R guarded(R fallback, F &&body) noexcept {
    try {
        return body();
    } catch (const fatal_error &e) {
        deliver_fatal(e);
    } catch (const std::bad_alloc &) {
        deliver_fatal(fatal_error{fatal_no_memory, "Insufficient virtual memory"});
    }
    return fallback;
}

template <class F> void guarded_void(F &&body) noexcept {
    try {
        body();
    } catch (const fatal_error &e) {
        deliver_fatal(e);
    } catch (const std::bad_alloc &) {
        deliver_fatal(fatal_error{fatal_no_memory, "Insufficient virtual memory"});
    }
}

} // namespace orve

#endif
