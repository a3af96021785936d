/* scripted_transport.h - a transport for the SMTP line I/O that plays packets from a script
 * and records every write, for tests of the server and the client engines.
 *
 * Reads: each read routine call takes the next packet (at most the room it is given; the
 * rest stays first in line) and answers the packet's status; a packet with a failing status
 * gives no bytes. When the script is used up, reads answer `exhausted_status` (201). The
 * read type and time-out of every call are recorded; `on_read` runs before each call (tests
 * advance a clock there).
 * Writes: every call is recorded with its bytes, flush flag and time-out; from call number
 * `fail_write_at` (0-based) on, writes answer `write_failure`.
 * The transport context handed to the routines is the object itself (scontext()).
 */
#ifndef ORVE_TEST_SCRIPTED_TRANSPORT_H
#define ORVE_TEST_SCRIPTED_TRANSPORT_H

#include "smtp/smtp_io.h"

#include <deque>
#include <functional>
#include <string>
#include <vector>

namespace orve_test {

struct scripted_transport {
    struct packet {
        std::string bytes;
        int32_t status = 9;
    };
    struct write_call {
        std::string bytes;
        bool flush;
        int32_t timeout;
    };

    std::deque<packet> input;
    int32_t exhausted_status = 201;
    std::vector<read_type> read_types;
    std::vector<int32_t> read_timeouts;
    std::vector<int32_t> read_rooms;
    std::function<void()> on_read;

    std::vector<write_call> writes;
    int fail_write_at = -1;
    int32_t write_failure = 201;
    int closes = 0;

    void add(const std::string &bytes, int32_t status = 9) { input.push_back({bytes, status}); }
    // Each string one packet.
    void add_all(const std::vector<std::string> &packets) {
        for (const auto &p : packets) add(p);
    }
    void *scontext() { return this; }
    std::string written() const;

    static int32_t read(void *scontext, char *line_ptr, int32_t *line_length, int32_t timeout, read_type what);
    static int32_t write(void *scontext, const char *line_ptr, int32_t line_length, int32_t flush,
                         int32_t timeout);
    static int32_t close(void *scontext);
};

} // namespace orve_test

#endif
