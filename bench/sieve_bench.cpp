// Attaching a cached filter against reading and compiling it, in the same run.
//
// The filter is a 50-line file of tests and actions. BM_ReadAndCompile is what a process-cache
// miss costs: mmc_read_sieve_file opens the file through the URL layer, reads it verbatim and
// compiles it. BM_AttachCached is what every later submission pays: mmc_process_sieve_file on a
// fresh submission cache finds the compiled filter in mm_expression_hash, takes a reference and
// builds the result record and the list node (released again after each attach). The ratio
// compile / attach is the figure to watch (50 or more). The threaded runs of the attach, through
// real pthread hooks, show how it scales from 1 to 16 threads: items_per_second is the total
// number of attaches per second of all threads together. The hits come from each thread's front
// of the process cache, which hands the records references from a stock of its own and counts
// the hits in the thread's own slot of the cache: on a hit no thread writes a line another
// thread writes. Run it pinned to idle cores (taskset); on a loaded machine the cpu time per
// attach at N threads against one thread shows whether the threads still get in each other's way.
// The outside references: BM_PlainCompile, the least plain C++ read and compile of the same file
// (std::ifstream and bench/plain_sieve_parser.h), and BM_PlainAttach, the least plain C++ cache
// hit (a std::unordered_map from URL to std::shared_ptr of the compiled filter under a
// std::mutex, the pointer copied, a result record and a list node allocated and freed).
// Targets: the read and compile within 3 times BM_PlainCompile, the attach within 3 times
// BM_PlainAttach at one thread.
#include "config/context.h"
#include "config/init.h"
#include "config/master.h"
#include "core/lists.h"
#include "core/vstring.h"
#include "rewrite/caches.h"
#include "rewrite/urls.h"
#include "sieve/sieve.h"
#include "submit/recipient.h"

#include "plain_sieve_parser.h"

#include <benchmark/benchmark.h>

#include <orve/os_environment.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <mutex>
#include <pthread.h>
#include <sstream>
#include <string>
#include <unordered_map>
#include <unistd.h>

namespace {

pthread_mutex_t *as_pthread(OS_MUTEX *m) { return reinterpret_cast<pthread_mutex_t *>(m->storage); }
// Adaptive mutexes, as a threaded caller with short critical sections installs them.
void hook_create(OS_MUTEX *m) {
    pthread_mutexattr_t a;
    pthread_mutexattr_init(&a);
    pthread_mutexattr_settype(&a, PTHREAD_MUTEX_ADAPTIVE_NP);
    pthread_mutex_init(as_pthread(m), &a);
    pthread_mutexattr_destroy(&a);
}
void hook_lock(OS_MUTEX *m) { pthread_mutex_lock(as_pthread(m)); }
void hook_unlock(OS_MUTEX *m) { pthread_mutex_unlock(as_pthread(m)); }
void hook_delete(OS_MUTEX *m) { pthread_mutex_destroy(as_pthread(m)); }

std::string filter_text() {
    std::string f = "require [\"fileinto\", \"envelope\"];\n";
    for (int i = 0; i < 48; ++i) {
        switch (i % 4) {
        case 0:
            f += "if header :contains \"subject\" \"offer " + std::to_string(i) + "\" { fileinto \"junk\"; stop; }\n";
            break;
        case 1:
            f += "if anyof(address :is \"from\" \"a" + std::to_string(i) +
                 "@example.com\", size :over 100k) { fileinto \"big\"; }\n";
            break;
        case 2:
            f += "if envelope :matches \"to\" \"*+list" + std::to_string(i) + "@*\" { keep; } # a comment\n";
            break;
        default:
            f += "if not exists [\"x-spam\", \"x-virus\"] { fileinto \"clean" + std::to_string(i) + "\"; }\n";
            break;
        }
    }
    f += "keep;\n";
    return f;
}

struct setting {
    mm_master_record record{};
    std::string url;
    setting() {
        os_environment.create_mutex = hook_create;
        os_environment.lock_mutex = hook_lock;
        os_environment.unlock_mutex = hook_unlock;
        os_environment.delete_mutex = hook_delete;
        os_create_mutex(&mm_expression_mutex);
        record.max_variables = 128;
        record.enable_regex = 1;
        record.expression_cache_size = 500;
        record.expression_cache_timeout = 3600;
        mm_master_table = &record;
        mm_create_open_caches(&record);
        mm_url_init_contexts(MM_URL_CONTEXTS);
        char dir[] = "/tmp/sieve_benchXXXXXX";
        if (mkdtemp(dir) == nullptr) std::abort();
        const std::string path = std::string(dir) + "/filter.sieve";
        FILE *f = std::fopen(path.c_str(), "w");
        const std::string text = filter_text();
        if (f == nullptr || std::fwrite(text.data(), 1, text.size(), f) != text.size() || std::fclose(f) != 0)
            std::abort();
        url = "file:" + path;
    }
};

setting &the_setting() {
    static setting s;
    return s;
}

bigvstring big(const std::string &s) {
    bigvstring b{};
    orve::cs_set(&b, s.data(), static_cast<int32_t>(s.size()));
    return b;
}

void BM_ReadAndCompile(benchmark::State &state) {
    const bigvstring url = big(the_setting().url);
    auto *c = static_cast<mm_context *>(std::calloc(1, sizeof(mm_context)));
    for (auto _ : state) {
        sy_expression *exp = nullptr;
        vstringl *str = nullptr;
        int32_t required = 0;
        vstring reason{};
        if (mmc_read_sieve_file(c, &url, &exp, &str, nullptr, &reason, 0, 0, &required) != 1) {
            state.SkipWithError("the filter did not compile");
            break;
        }
        benchmark::DoNotOptimize(exp);
        sy_dispose_expression(&exp);
        dispose_vstringl_list(&str);
    }
    std::free(c->mm_int_eval_context);
    std::free(c);
}
BENCHMARK(BM_ReadAndCompile);

std::string read_file(const std::string &path) {
    std::ifstream in(path);
    std::ostringstream all;
    all << in.rdbuf();
    return all.str();
}

void BM_PlainCompile(benchmark::State &state) {
    const std::string path = the_setting().url.substr(5);
    for (auto _ : state)
        if (bench_plain::plain_sieve_compile(read_file(path)) <= 0) {
            state.SkipWithError("the plain parser refused the filter");
            break;
        }
}
BENCHMARK(BM_PlainCompile);

void BM_AttachCached(benchmark::State &state) {
    const bigvstring url = big(the_setting().url);
    auto *c = static_cast<mm_context *>(std::calloc(1, sizeof(mm_context)));
    {
        // The first attach of the run fills the process cache.
        mm_sieve *list = nullptr;
        vstring reason{};
        mmc_process_sieve_file(c, &url, nullptr, nullptr, &list, MM_FILTER_LEVEL_USER, nullptr, &reason, nullptr);
        mm_release_filters(c, false);
    }
    // One reason buffer for the run, as a caller keeps one for a submission: the attach writes
    // it only on a failure, and sets its length before any text it writes.
    vstring reason{};
    for (auto _ : state) {
        mm_sieve *list = nullptr;
        if (mmc_process_sieve_file(c, &url, nullptr, nullptr, &list, MM_FILTER_LEVEL_USER, nullptr, &reason,
                                   nullptr) != 1 ||
            list == nullptr) {
            state.SkipWithError("the filter was not attached");
            break;
        }
        benchmark::DoNotOptimize(list->exp);
        // A new submission's cache: the records and nodes go, the compiled filter stays cached.
        for (mm_expression_eval *&head : c->mm_last_expression)
            while (head != nullptr) {
                mm_expression_eval *e = head;
                head = e->link;
                mm_dispose_expression_eval(e);
            }
        while (c->mm_last_sieve != nullptr) {
            mm_sieve *s = c->mm_last_sieve;
            c->mm_last_sieve = s->link;
            std::free(s);
        }
    }
    state.SetItemsProcessed(state.iterations());
    std::free(c->mm_int_eval_context);
    std::free(c);
}
BENCHMARK(BM_AttachCached)->ThreadRange(1, 16)->UseRealTime();

struct plain_compiled {
    std::string text;
};
struct plain_result {
    std::shared_ptr<plain_compiled> filter;
    int handling;
};
struct plain_node {
    plain_result *result;
    plain_node *link;
};
std::mutex plain_cache_mutex;
std::unordered_map<std::string, std::shared_ptr<plain_compiled>> plain_cache;

void BM_PlainAttach(benchmark::State &state) {
    const std::string url = the_setting().url;
    if (state.thread_index() == 0) {
        std::lock_guard<std::mutex> hold(plain_cache_mutex);
        plain_cache.emplace(url, std::make_shared<plain_compiled>(plain_compiled{filter_text()}));
    }
    for (auto _ : state) {
        std::shared_ptr<plain_compiled> f;
        {
            std::lock_guard<std::mutex> hold(plain_cache_mutex);
            auto it = plain_cache.find(url);
            if (it != plain_cache.end()) f = it->second;
        }
        auto *r = new plain_result{std::move(f), 0};
        auto *n = new plain_node{r, nullptr};
        benchmark::DoNotOptimize(n->result->filter.get());
        delete n->result;
        delete n;
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_PlainAttach)->ThreadRange(1, 16)->UseRealTime();

} // namespace

BENCHMARK_MAIN();
