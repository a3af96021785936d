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
 * Until the dispatcher link and its statistics thread are built these calls only count what
 * they were given (wqx_trace_seen), so that the socket layer's side of the contract can be
 * checked; TLS traffic never reaches them.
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

// What the calls above have received in this process.
struct wqx_trace_counts {
    std::atomic<long> traced_sent{0}, traced_received{0}; // bytes handed to wqx_trace
    std::atomic<long> stats{0};                           // wqx_enqueue_stats calls
    std::atomic<uint32_t> last_read{0}, last_sent{0};     // totals of the last report
    std::atomic<long> refresh{0};                         // wqx_force_refresh calls
};
wqx_trace_counts &wqx_trace_seen();

#endif
