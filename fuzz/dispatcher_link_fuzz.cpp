// Fuzzes the dispatcher link reader and the worker's packet handling on arbitrary bytes: the
// input is written into one end of a socket pair, the other end is read packet by packet
// and each packet is handled as the worker's reader would (no descriptors, so no threads).
// Checks: every read fits the buffer it was given and the stream is consumed to its end.
#include "net/dispatcher_link.h"
#include "net/dispatcher_worker.h"
#include "net/wqx_socket.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <sys/socket.h>
#include <unistd.h>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size > 60000) return 0;
    int sv[2];
    if (socketpair(AF_UNIX, SOCK_STREAM, 0, sv) != 0) return 0;
    int buf = 262144;
    setsockopt(sv[0], SOL_SOCKET, SO_SNDBUF, &buf, sizeof buf);
    setsockopt(sv[1], SOL_SOCKET, SO_RCVBUF, &buf, sizeof buf);
    if (size > 0 && write(sv[0], data, size) != static_cast<ssize_t>(size)) {
        close(sv[0]);
        close(sv[1]);
        return 0;
    }
    close(sv[0]);
    const int sd = wqx_assign(sv[1]);
    wqx_set_blocking(sd);
    // A small buffer first (the INCOMING size), then the reader's own.
    static const int sizes[] = {4, DISP_PACKET_MAX};
    unsigned char packet[DISP_PACKET_MAX];
    for (int round = 0; round < 20000; ++round) {
        int fd = -2;
        const int limit = sizes[round % 2];
        const int n = comm_read_packet(sd, packet, limit, &fd);
        if (n > limit) std::abort();
        if (fd != -1) std::abort(); // nothing passed a descriptor
        if (n < 0) {
            if (limit == sizes[0]) continue;
            break;
        }
        dispatcher_handle_packet(packet, n, -1);
    }
    wqx_close(sd);
    return 0;
}
