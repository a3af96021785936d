/* wqx_packet_trace.cpp - the packet trace and the traffic statistics of handed-over
 * connections (see wqx_packet_trace.h), both sent on the dispatcher link (master_socket).
 *
 * Trace: data is cut into pieces of at most 4096 bytes, each sent as one packet (index,
 * time, length, data; 4108 bytes of payload at most) with the same time; later pieces of one
 * call go out as the _MORE commands. Statistics: a fixed table of 1024 entries keeps only
 * the latest totals of each connection; the statistics thread reports the changed entries
 * (one STATS each) at most once per cycle (15 seconds; wqx_stats_set_cycle_ms for tests),
 * or at once when asked (wqx_force_refresh). The thread sends while it holds stats_mutex, so
 * the first recording of a connection in a cycle waits for a report to finish; later ones
 * only store their totals. num_changed -1 ends the thread.
 */
#include "net/wqx_packet_trace.h"

#include "net/dispatcher_link.h"

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <ctime>
#include <mutex>
#include <pthread.h>

wqx_trace_counts &wqx_trace_seen() {
    static wqx_trace_counts c;
    return c;
}

namespace {

constexpr int STATS_ENTRIES = 1024;
constexpr int TRACE_PIECE = 4096;
constexpr size_t STATS_STACK = 65536;

// The totals are atomics so that a connection whose entry is already marked changed
// records without the table's mutex: only the first change of a cycle takes it (to count
// and signal). A recording stores the totals before it looks at `changed`, and the
// reporter clears `changed` before it reads the totals, so no last change is lost.
struct sd_stats {
    std::atomic<int32_t> bytes_read;
    std::atomic<int32_t> bytes_sent;
    std::atomic<int32_t> changed;
};
static_assert(sizeof(sd_stats) == 12);

sd_stats stats_table[STATS_ENTRIES];
int32_t num_changed = -1; // no thread yet
// Never destroyed: threads may still wait on it while the process ends.
std::mutex &stats_mutex = *new std::mutex;
// Never destroyed: threads may still wait on it while the process ends.
std::condition_variable &stats_cond = *new std::condition_variable;
// Never destroyed: threads may still wait on it while the process ends.
std::condition_variable &stats_force_cond = *new std::condition_variable;
std::atomic<int> cycle_ms{15000};
std::atomic<bool> force_pending{false};
std::atomic<int> threads_running{0};

int32_t now_seconds() { return static_cast<int32_t>(time(nullptr)); }

void *stats_thread(void *) {
    std::unique_lock<std::mutex> lock(stats_mutex);
    while (num_changed >= 0) {
        if (!force_pending.exchange(false))
            stats_force_cond.wait_for(lock, std::chrono::milliseconds(cycle_ms.load()), [] {
                return force_pending.load() || num_changed < 0;
            });
        force_pending.store(false);
        while (num_changed == 0) stats_cond.wait(lock);
        if (num_changed > 0) {
            for (int i = 0; i < STATS_ENTRIES && num_changed > 0; ++i) {
                sd_stats &e = stats_table[i];
                if (e.changed.load() == 0) continue;
                e.changed.store(0);
                wqx_send_stats(i, static_cast<uint32_t>(e.bytes_read.load()),
                               static_cast<uint32_t>(e.bytes_sent.load()));
                --num_changed;
            }
            num_changed = 0;
        }
    }
    lock.unlock();
    threads_running.fetch_sub(1);
    return nullptr;
}

void put32(unsigned char *p, int32_t v) { std::memcpy(p, &v, 4); }

} // namespace

void wqx_trace(int command, int disp_conn, const void *buffer, int buffsize) {
    if (buffer == nullptr || buffsize <= 0) return;
    if (command == WQX_TRACE_SENT) wqx_trace_seen().traced_sent += buffsize;
    if (command == WQX_TRACE_RECEIVED) wqx_trace_seen().traced_received += buffsize;
    const int32_t when = now_seconds();
    const auto *data = static_cast<const unsigned char *>(buffer);
    unsigned char packet[12 + TRACE_PIECE];
    int cmd = command;
    for (int done = 0; done < buffsize;) {
        const int piece = buffsize - done > TRACE_PIECE ? TRACE_PIECE : buffsize - done;
        put32(packet, disp_conn);
        put32(packet + 4, when);
        put32(packet + 8, piece);
        std::memcpy(packet + 12, data + done, static_cast<size_t>(piece));
        comm_send_packet_master(cmd, packet, 12 + piece);
        done += piece;
        if (command == WQX_TRACE_SENT || command == WQX_TRACE_RECEIVED) cmd = command + 1;
    }
}

void wqx_send_stats(int disp_conn, uint32_t bytes_read, uint32_t bytes_sent) {
    unsigned char payload[16];
    put32(payload, disp_conn);
    put32(payload + 4, now_seconds());
    put32(payload + 8, static_cast<int32_t>(bytes_read));
    put32(payload + 12, static_cast<int32_t>(bytes_sent));
    comm_send_packet_master(DISP_STATS, payload, 16);
}

void wqx_enqueue_stats(int disp_conn, uint32_t bytes_read, uint32_t bytes_sent) {
    wqx_trace_counts &c = wqx_trace_seen();
    c.stats.fetch_add(1, std::memory_order_relaxed);
    c.last_read.store(bytes_read, std::memory_order_relaxed);
    c.last_sent.store(bytes_sent, std::memory_order_relaxed);
    if (disp_conn < 0 || disp_conn >= STATS_ENTRIES) return;
    sd_stats &e = stats_table[disp_conn];
    e.bytes_read.store(static_cast<int32_t>(bytes_read));
    e.bytes_sent.store(static_cast<int32_t>(bytes_sent));
    if (e.changed.load() != 0) return; // already due for the next report
    std::lock_guard<std::mutex> hold(stats_mutex);
    if (num_changed < 0) return; // no statistics thread: nothing reports
    if (e.changed.load() == 0) {
        e.changed.store(1);
        ++num_changed;
        stats_cond.notify_all();
    }
}

void wqx_force_refresh() {
    ++wqx_trace_seen().refresh;
    // Remembered as well as signalled, so that a close while the thread is busy reporting
    // still reports at once instead of at the end of the next cycle.
    force_pending.store(true);
    stats_force_cond.notify_all();
    stats_cond.notify_all();
}

int wqx_start_refresh_stats() {
    {
        std::lock_guard<std::mutex> hold(stats_mutex);
        if (threads_running.load() > 0 && num_changed >= 0) return 0; // already running
        for (sd_stats &e : stats_table) {
            e.bytes_read.store(0);
            e.bytes_sent.store(0);
            e.changed.store(0);
        }
        num_changed = 0;
        force_pending.store(false);
    }
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    pthread_attr_setstacksize(&attr, STATS_STACK);
    pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
    pthread_t t;
    threads_running.fetch_add(1);
    const int rc = pthread_create(&t, &attr, stats_thread, nullptr);
    pthread_attr_destroy(&attr);
    if (rc != 0) {
        threads_running.fetch_sub(1);
        std::lock_guard<std::mutex> hold(stats_mutex);
        num_changed = -1;
        errno = rc;
        return -1;
    }
    return 0;
}

void wqx_stop_refresh_stats() {
    std::lock_guard<std::mutex> hold(stats_mutex);
    num_changed = -1;
    stats_force_cond.notify_all();
    stats_cond.notify_all();
}

void wqx_stats_set_cycle_ms(int ms) { cycle_ms.store(ms > 0 ? ms : 15000); }

int wqx_stats_threads_running() { return threads_running.load(); }
