/* wqx_packet_trace.h - the socket layer's calls into the dispatcher's packet trace and traffic
 * statistics.
 *
 *   wqx_trace(command, disp_conn, buffer, buffsize)
 *       a copy of connection data for the dispatcher: WQX_TRACE_SENT before a plain write of a
 *       traced socket, WQX_TRACE_RECEIVED after a plain read; buffsize <= 0 sends nothing.
 *   wqx_enqueue_stats(disp_conn, bytes_read, bytes_sent)
 *       the running totals of a socket with a dispatcher index, after each plain transfer.
 *   wqx_force_refresh()
 *       asks the statistics thread to report now (wqx_close of a socket with an index).
 *
 *   wqx_send_stats(disp_conn, bytes_read, bytes_sent)   one STATS packet.
 *   wqx_start_refresh_stats()    clears the table, starts the statistics thread (64 KB stack,
 *                                detached); 0, or -1 with errno when no thread could start.
 *   wqx_stop_refresh_stats()     the thread ends at its next look, without sending.
 *   wqx_stats_set_cycle_ms(ms)   the report cycle (15000 ms; a clock seam for tests).
 *   wqx_stats_threads_running()  statistics threads not yet ended.
 *
 * Packets go on master_socket (nothing when no link is open). Indexes outside 0..1023 are
 * not counted. The calls also count what they were given (wqx_trace_seen), so that the
 * socket layer's side of the contract can be checked; TLS traffic never reaches them.
 */
#ifndef ORVE_NET_WQX_PACKET_TRACE_H
#define ORVE_NET_WQX_PACKET_TRACE_H

#include <orve/orve_api.h>

#include <atomic>
#include <cstdint>

constexpr int WQX_TRACE_SENT = 18;
constexpr int WQX_TRACE_RECEIVED = 20;

ORVE_API void wqx_trace(int command, int disp_conn, const void *buffer, int buffsize);
ORVE_API void wqx_enqueue_stats(int disp_conn, uint32_t bytes_read, uint32_t bytes_sent);
ORVE_API void wqx_force_refresh();
ORVE_API void wqx_send_stats(int disp_conn, uint32_t bytes_read, uint32_t bytes_sent);
ORVE_API int wqx_start_refresh_stats();
ORVE_API void wqx_stop_refresh_stats();
ORVE_API void wqx_stats_set_cycle_ms(int ms);
ORVE_API int wqx_stats_threads_running();

// What the calls above have received in this process.
struct wqx_trace_counts {
    std::atomic<long> traced_sent{0}, traced_received{0}; // bytes handed to wqx_trace
    std::atomic<long> stats{0};                           // wqx_enqueue_stats calls
    std::atomic<uint32_t> last_read{0}, last_sent{0};     // totals of the last report
    std::atomic<long> refresh{0};                         // wqx_force_refresh calls
};
wqx_trace_counts &wqx_trace_seen();

#endif
