/* orve_test.cpp - temporary directories, pthread hooks, fork helper and fast sleep for tests. */
#include "support/orve_test.h"

#include "os/options.h"
#include "os/tailor.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <pthread.h>
#include <sstream>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>

namespace orve_test {

hook_counts hooks_called;
std::atomic<long> fast_sleep_total{0};

static_assert(sizeof(pthread_mutex_t) <= sizeof(((OS_MUTEX *)nullptr)->storage),
              "a pthread mutex must fit in an OS_MUTEX");

namespace {
pthread_mutex_t *as_pthread(OS_MUTEX *m) {
    return reinterpret_cast<pthread_mutex_t *>(m->storage);
}
void hook_create(OS_MUTEX *m) {
    ++hooks_called.create;
    pthread_mutex_init(as_pthread(m), nullptr);
}
void hook_lock(OS_MUTEX *m) {
    ++hooks_called.lock;
    pthread_mutex_lock(as_pthread(m));
}
void hook_unlock(OS_MUTEX *m) {
    ++hooks_called.unlock;
    pthread_mutex_unlock(as_pthread(m));
}
void hook_delete(OS_MUTEX *m) {
    ++hooks_called.destroy;
    pthread_mutex_destroy(as_pthread(m));
}
} // namespace

void install_pthread_hooks() {
    hooks_called.create = 0;
    hooks_called.lock = 0;
    hooks_called.unlock = 0;
    hooks_called.destroy = 0;
    os_environment.create_mutex = hook_create;
    os_environment.lock_mutex = hook_lock;
    os_environment.unlock_mutex = hook_unlock;
    os_environment.delete_mutex = hook_delete;
}

void remove_mutex_hooks() {
    os_environment.create_mutex = nullptr;
    os_environment.lock_mutex = nullptr;
    os_environment.unlock_mutex = nullptr;
    os_environment.delete_mutex = nullptr;
}

void fast_centi_sleep(int hundredths) {
    fast_sleep_total += hundredths;
    usleep(1);
}

void install_fast_sleep() {
    os_environment.centi_sleep_routine = fast_centi_sleep;
}

int run_in_child(const std::function<int()> &body) {
    fflush(nullptr);
    pid_t pid = fork();
    if (pid < 0) {
        ADD_FAILURE() << "fork: " << std::strerror(errno);
        return -1;
    }
    if (pid == 0) {
        int rc = 99;
        try {
            rc = body();
        } catch (...) {
            rc = 98;
        }
        fflush(nullptr);
        _exit(rc);
    }
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {}
    if (WIFEXITED(status)) return WEXITSTATUS(status);
    if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
    return -1;
}

void write_file(const std::string &path, const std::string &text) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    ASSERT_TRUE(out.good()) << "cannot write " << path;
    out << text;
}

std::string read_file(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

void TempDirTest::SetUp() {
    const char *base = std::getenv("TMPDIR");
    std::string tmpl = std::string(base && *base ? base : "/tmp") + "/orve-test-XXXXXX";
    std::vector<char> buf(tmpl.begin(), tmpl.end());
    buf.push_back('\0');
    ASSERT_NE(mkdtemp(buf.data()), nullptr) << std::strerror(errno);
    dir_ = buf.data();
    tailor_ = path("orve_tailor");
    const char *old = std::getenv("ORVE_TAILOR");
    had_tailor_ = old != nullptr;
    if (old) saved_tailor_ = old;
    // ORVE_DB_TMP: a database environment of the test's own (tests run in parallel).
    write_tailor({"ORVE_TABLE=" + dir_ + "/table", "ORVE_QUEUE=" + dir_ + "/queue/", "ORVE_DB_TMP=" + dir_ + "/dbtmp/"});
    setenv("ORVE_TAILOR", tailor_.c_str(), 1);
    // The library keeps the tailor list it read for the process: an earlier test of the same
    // program may have loaded its own, which this test's file replaces.
    option *loaded = os_tailor_options_set(nullptr);
    dispose_options(&loaded);
}

void TempDirTest::write_tailor(const std::vector<std::string> &lines) {
    std::string text;
    for (const auto &l : lines) text += l + "\n";
    write_file(tailor_, text);
}

void TempDirTest::TearDown() {
    if (had_tailor_)
        setenv("ORVE_TAILOR", saved_tailor_.c_str(), 1);
    else
        unsetenv("ORVE_TAILOR");
    std::error_code ec;
    if (!dir_.empty()) std::filesystem::remove_all(dir_, ec);
}

} // namespace orve_test

// Under AddressSanitizer an impossible allocation must come back as null, the way the system
// allocator reports it, so that the library's own handling of an exhausted allocator is tested.
extern "C" __attribute__((visibility("default"))) const char *__asan_default_options() {
    return "allocator_may_return_null=1:max_allocation_size_mb=2048";
}
