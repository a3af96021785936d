/* dispatcher_debug.cpp - masked, stamped, folded and tagged debug lines of the dispatcher
 * code (see dispatcher_debug.h). The message is formatted under the platform's global lock,
 * so that messages are built one at a time; the folded lines are written after the lock is
 * released, each as one QOVAlog call, so lines of threads may interleave but never split.
 */
#include "net/dispatcher_debug.h"

#include "platform/p_thread.h"

#include <orve/qova.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <sys/time.h>

namespace {

constexpr size_t MESSAGE_BUFFER = 4096;
constexpr size_t FORMAT_LIMIT = 2047;
constexpr size_t TAG_BUFFER = 80;
constexpr int LINE_COLUMNS = 79;
constexpr int INDENT = 20;
constexpr size_t TAG_FOLD_LIMIT = 56; // keeps the fold width above the indent

std::atomic<uint32_t> debug_level{0};

// The thread's tag; a thread-local array needs no key and is gone with the thread.
thread_local char thread_tag[TAG_BUFFER];

void write_line(const std::string &line) {
    QOVAlog(line.data(), static_cast<int32_t>(line.size()), 0);
}

} // namespace

std::vector<std::string> dispatcher_fold_lines(const std::string &text, const std::string &tag) {
    const std::string t = tag.substr(0, TAG_FOLD_LIMIT);
    const size_t width = static_cast<size_t>(LINE_COLUMNS - 2) - t.size(); // W
    std::vector<std::string> lines;
    std::string rest = text;
    for (;;) {
        std::string line;
        bool last = rest.size() <= width;
        if (last) {
            line = rest;
        } else {
            const std::string window = rest.substr(0, width + 1);
            const size_t blank = window.find_last_of(' ');
            const size_t cut = (blank != std::string::npos && blank > static_cast<size_t>(INDENT))
                                   ? blank
                                   : width + 1;
            line = rest.substr(0, cut);
            size_t next = cut;
            while (next < rest.size() && rest[next] == ' ') ++next;
            rest = rest.substr(next);
            if (rest.empty()) last = true;
            else rest = std::string(INDENT, ' ') + rest;
        }
        if (!t.empty()) {
            const size_t room = static_cast<size_t>(LINE_COLUMNS) - t.size();
            if (line.size() < room) line.append(room - line.size(), ' ');
            line += t;
        }
        lines.push_back(line);
        if (last) break;
    }
    return lines;
}

void vDEBUG(uint32_t flagmask, const char *format, va_list args) {
    if (flagmask != 0 && (flagmask & debug_level.load(std::memory_order_relaxed)) == 0) return;
    if (format == nullptr) return;
    char fmt[FORMAT_LIMIT + 1];
    std::strncpy(fmt, format, FORMAT_LIMIT);
    fmt[FORMAT_LIMIT] = '\0';

    char message[MESSAGE_BUFFER];
    p_thread_lock_global_np();
    timeval now{};
    gettimeofday(&now, nullptr);
    const time_t secs = now.tv_sec;
    tm local{};
    localtime_r(&secs, &local);
    char clock[16];
    std::snprintf(clock, sizeof clock, "%02d:%02d:%02d", local.tm_hour, local.tm_min,
                  local.tm_sec);
    int n = std::snprintf(message, sizeof message, "%8.8s.%02d (%4d): ", clock,
                          static_cast<int>(now.tv_usec / 10000), p_thread_self_id_np());
    if (n < 0) n = 0;
    if (static_cast<size_t>(n) < sizeof message) {
        va_list copy;
        va_copy(copy, args);
        std::vsnprintf(message + n, sizeof message - static_cast<size_t>(n), fmt, copy);
        va_end(copy);
    }
    message[MESSAGE_BUFFER - 1] = '\0';
    const std::string tag(thread_tag);
    p_thread_unlock_global_np();

    for (const std::string &line : dispatcher_fold_lines(message, tag)) write_line(line);
}

void dispatcher_DEBUG(uint32_t flagmask, const char *format, ...) {
    va_list args;
    va_start(args, format);
    vDEBUG(flagmask, format, args);
    va_end(args);
}

void DISPATCHER_printf(const char *format, ...) {
    va_list args;
    va_start(args, format);
    vDEBUG(0, format, args);
    va_end(args);
}

void dispatcher_DEBUG_set_level(uint32_t level) { debug_level.store(level); }

uint32_t DEBUG_get_level() { return debug_level.load(); }

void dispatcher_DEBUG_set_tag(const char *format, ...) {
    if (format == nullptr) {
        thread_tag[0] = '\0';
        return;
    }
    va_list args;
    va_start(args, format);
    std::vsnprintf(thread_tag, sizeof thread_tag, format, args);
    va_end(args);
}
