/* log_workplace.h - a private place for the message log and its counter sections, shared by the
 * log benchmarks (header only: benchmarks link no test support library).
 *
 * log_workplace(prefix) makes a fresh directory on tmpfs (/dev/shm, else /tmp) named after the
 * prefix, writes a tailor file there (ORVE_TABLE, ORVE_USER of the current user, and the primary
 * log in the directory), points ORVE_TAILOR at it and starts the log with its sections
 * attached; it aborts when any step fails. The sections are marked for removal as soon as they
 * are attached: only this process uses them, and the system then removes them when it ends,
 * however it ends (a benchmark killed by a time limit or ended by exit() in its flag parsing
 * leaves no segment behind). The destructor closes the log files, detaches the sections and
 * removes the directory.
 */
#ifndef ORVE_TEST_LOG_WORKPLACE_H
#define ORVE_TEST_LOG_WORKPLACE_H

#include "log/logfile.h"
#include "log/sections.h"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <pwd.h>
#include <string>
#include <sys/shm.h>
#include <unistd.h>

namespace orve_test {

struct log_workplace {
    std::string dir;

    explicit log_workplace(const std::string &prefix) {
        const char *base = access("/dev/shm", W_OK) == 0 ? "/dev/shm" : "/tmp";
        std::string tmpl = std::string(base) + "/" + prefix + "_XXXXXX";
        if (mkdtemp(tmpl.data()) == nullptr) std::abort();
        dir = tmpl;
        const struct passwd *pw = getpwuid(geteuid());
        std::ofstream(dir + "/orve_tailor")
            << "ORVE_TABLE=" << dir << "\nORVE_USER=" << (pw ? pw->pw_name : "root")
            << "\nORVE_PRIMARY_LOG=" << dir << "/mail.log\n";
        setenv("ORVE_TAILOR", (dir + "/orve_tailor").c_str(), 1);
        unsetenv("ORVE_PRIMARY_LOG");
        int32_t err = 0;
        if (log_init(true, 0, &err) != 1) std::abort();
        int32_t stat = 0;
        if (log_delete_sections(&stat) != 1) std::abort();
    }
    ~log_workplace() {
        log_close_log_files();
        if (log_channel_data != nullptr) shmdt(log_channel_data_set(nullptr));
        if (log_association_data != nullptr) shmdt(log_association_data_set(nullptr));
        std::error_code ec;
        std::filesystem::remove_all(dir, ec);
    }
    log_workplace(const log_workplace &) = delete;
    log_workplace &operator=(const log_workplace &) = delete;
};

} // namespace orve_test

#endif
