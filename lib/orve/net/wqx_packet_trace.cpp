/* wqx_packet_trace.cpp - the packet trace and statistics entry points of the socket layer
 * (see wqx_packet_trace.h); they record what they receive and send nothing yet. */
#include "net/wqx_packet_trace.h"

wqx_trace_counts &wqx_trace_seen() {
    static wqx_trace_counts c;
    return c;
}

void wqx_trace(int command, int disp_conn, const void *buffer, int buffsize) {
    (void)disp_conn;
    if (buffer == nullptr || buffsize <= 0) return;
    if (command == WQX_TRACE_SENT) wqx_trace_seen().traced_sent += buffsize;
    if (command == WQX_TRACE_RECEIVED) wqx_trace_seen().traced_received += buffsize;
}

void wqx_enqueue_stats(int disp_conn, uint32_t bytes_read, uint32_t bytes_sent) {
    (void)disp_conn;
    wqx_trace_counts &c = wqx_trace_seen();
    ++c.stats;
    c.last_read = bytes_read;
    c.last_sent = bytes_sent;
}

void wqx_force_refresh() { ++wqx_trace_seen().refresh; }
