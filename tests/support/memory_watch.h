/* memory_watch.h - the peak resident memory of a process above what it had when the watch
 * began, for the tests and benches that bound the memory a load holds.
 *
 *   resident_kib(pid)        the process's VmRSS in KiB (0: this process); -1 when unreadable
 *   memory_watch w(pid)      samples it every 2 ms on a thread of its own from now on
 *   w.base()                 the KiB it had when the watch began
 *   w.growth()               ends the sampling; the peak above the base in KiB (0 or more)
 */
#ifndef ORVE_TEST_MEMORY_WATCH_H
#define ORVE_TEST_MEMORY_WATCH_H

#include <sys/types.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>

namespace orve_test {

inline long resident_kib(pid_t pid = 0) {
    std::ifstream status(pid == 0 ? std::string("/proc/self/status") : "/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(status, line);)
        if (line.compare(0, 6, "VmRSS:") == 0) return std::strtol(line.c_str() + 6, nullptr, 10);
    return -1;
}

class memory_watch {
  public:
    explicit memory_watch(pid_t pid = 0) : pid_(pid), base_(resident_kib(pid)) {
        thread_ = std::thread([this] {
            while (!done_) {
                peak_ = std::max(peak_.load(), resident_kib(pid_));
                std::this_thread::sleep_for(std::chrono::milliseconds(2));
            }
        });
    }
    ~memory_watch() { growth(); }
    memory_watch(const memory_watch &) = delete;
    memory_watch &operator=(const memory_watch &) = delete;
    long base() const { return base_; }
    long growth() {
        done_ = true;
        if (thread_.joinable()) thread_.join();
        return std::max(0L, peak_.load() - base_);
    }

  private:
    pid_t pid_;
    long base_;
    std::atomic<long> peak_{0};
    std::atomic<bool> done_{false};
    std::thread thread_;
};

} // namespace orve_test

#endif
