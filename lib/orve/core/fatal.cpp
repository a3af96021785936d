/* fatal.cpp - raising and delivering fatal internal errors; the checked allocators.
 * The handler pointer is set by the program before it starts threads; it is read atomically.
 */
#include "core/fatal.h"

#include <atomic>
#include <cstdlib>
#include <cstring>

namespace {
std::atomic<orve_fatal_handler_t> fatal_handler{nullptr};
std::atomic<void *> fatal_handler_arg{nullptr};
} // namespace

extern "C" void orve_set_fatal_handler(orve_fatal_handler_t handler, void *arg) {
    fatal_handler_arg.store(arg);
    fatal_handler.store(handler);
}

namespace orve {

void raise_fatal(int code, const char *text) {
    fatal_error e{};
    e.code = code;
    if (text) {
        std::strncpy(e.text, text, sizeof e.text - 1);
        e.text[sizeof e.text - 1] = '\0';
    }
    throw e;
}

void deliver_fatal(const fatal_error &e) {
    orve_fatal_handler_t h = fatal_handler.load();
    if (h) {
        h(e.code, e.text, fatal_handler_arg.load());
        return;
    }
    std::exit(e.code);
}

void *xmalloc(size_t size) {
    void *p = std::malloc(size == 0 ? 1 : size);
    if (p == nullptr) raise_fatal(fatal_no_memory, "Insufficient virtual memory");
    return p;
}

void *xcalloc(size_t count, size_t size) {
    void *p = std::calloc(count == 0 ? 1 : count, size == 0 ? 1 : size);
    if (p == nullptr) raise_fatal(fatal_no_memory, "Insufficient virtual memory");
    return p;
}

} // namespace orve
