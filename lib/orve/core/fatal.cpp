/* fatal.cpp - raising and delivering fatal internal errors; the checked allocators.
 * The handler pointer is set by the program before it starts threads; it is read atomically.
 * Without a handler the text goes to standard error ("<program>: <text>") before the process
 * exits with the code: a program that sets no handler and runs where no system log is read
 * still says why it stopped. say_in_log_and_on_stderr also puts a text in the server log, for
 * the troubles that do not stop mail (said once per process by each caller).
 */
#include "core/fatal.h"

#include "platform/zqlog.h"

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstdio>
#include <cstring>
#include <unistd.h>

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
    say_on_stderr(e.text, strnlen(e.text, sizeof e.text));
    std::exit(e.code);
}

void say_on_stderr(const char *text, size_t length) {
    // One write, so that the line is not interleaved with another thread's output.
    char line[1024];
    const char *program = program_invocation_short_name;
    const int n = std::snprintf(line, sizeof line, "%s: %.*s\n",
                                program != nullptr && *program != '\0' ? program : "liborve",
                                static_cast<int>(length < sizeof line ? length : sizeof line), text);
    if (n <= 0) return;
    const size_t all = static_cast<size_t>(n) < sizeof line ? static_cast<size_t>(n) : sizeof line - 1;
    (void)!write(STDERR_FILENO, line, all);
}

void say_in_log_and_on_stderr(const char *text, size_t length) {
    zqlog(4, "%.*s", static_cast<int>(length), text);
    say_on_stderr(text, length);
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
