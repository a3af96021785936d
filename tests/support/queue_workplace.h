/* queue_workplace.h - private queue directories for the queue code, shared by tests and
 * benchmarks (header only: benchmarks link no test support library).
 *
 * process_queue_root(): one queue root per process under /tmp, removed when the process ends.
 * The library keeps the first queue directory it resolves for the life of the process, so
 * fixtures whose tests run in one process share this root and empty its channel directories.
 *
 * queue_workplace(prefix, channels): a fresh directory under $TMPDIR (or /tmp) named after the
 * prefix, with queue/<channel>/ for each channel, a tailor file naming queue/ as ORVE_QUEUE and
 * ORVE_TAILOR pointed at it. Its configuration record (dequeue_map 1, block size 1024) is
 * installed as mm_master_table by use_master(). The directory stays until the process ends.
 */
#ifndef ORVE_TEST_QUEUE_WORKPLACE_H
#define ORVE_TEST_QUEUE_WORKPLACE_H

#include "config/master.h"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <initializer_list>
#include <string>
#include <unistd.h>

namespace orve_test {

inline const std::string &process_queue_root() {
    // A forked child that exits (a death or exit test) leaves the root to the process that
    // made it.
    struct root {
        std::string path;
        pid_t owner = getpid();
        root() {
            char t[] = "/tmp/orve_qroot_XXXXXX";
            path = mkdtemp(t) != nullptr ? t : "/tmp";
        }
        ~root() {
            if (getpid() != owner || path == "/tmp") return;
            std::error_code ec;
            std::filesystem::remove_all(path, ec);
        }
    };
    static root r;
    return r.path;
}

struct queue_workplace {
    std::string dir;
    mm_master_record master{};

    explicit queue_workplace(const std::string &prefix,
                             std::initializer_list<const char *> channels = {"tcp_local"}) {
        const char *base = std::getenv("TMPDIR");
        std::string tmpl = std::string(base && *base ? base : "/tmp") + "/" + prefix + "-XXXXXX";
        if (mkdtemp(tmpl.data()) == nullptr) std::abort();
        dir = tmpl;
        for (const char *c : channels) std::filesystem::create_directories(queue() + "/" + c);
        std::ofstream(dir + "/orve_tailor") << "ORVE_QUEUE=" << queue() << "/\n";
        setenv("ORVE_TAILOR", (dir + "/orve_tailor").c_str(), 1);
        master.dequeue_map = 1;
        master.block_size = 1024;
    }
    queue_workplace(const queue_workplace &) = delete;
    queue_workplace &operator=(const queue_workplace &) = delete;

    std::string queue() const { return dir + "/queue"; }
    std::string channel(const std::string &name) const { return queue() + "/" + name; }
    void use_master() { mm_master_table = &master; }
};

} // namespace orve_test

#endif
