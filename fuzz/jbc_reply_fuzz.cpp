/* jbc_reply_fuzz.cpp - job-controller replies of any shape, read by the client's requests.
 *
 * The first byte picks a request; the rest is what the job controller answers, waiting on the
 * far end of a socket pair that stands in for a logged-in main connection (and its end of data
 * after it). The request must come back with a status and never read or write out of bounds.
 * A failed try reconnects to an unconfigured (zero) address, which fails at once; the sleeps
 * between tries are skipped.
 */
#include "net/jbc_internal.h"

#include <orve/os_environment.h>

#include <cstddef>
#include <cstdint>
#include <sys/socket.h>
#include <unistd.h>

namespace {

constexpr size_t MAX_REPLY = 4096;

void no_sleep(int) {}

int count_text(void *, const char *, int) { return 1; }
int count_number(void *, int) { return 1; }
int count_number_text(void *, int, const char *, int) { return 1; }
int count_channel(void *, const char *, int, FAT_ChannelState_t) { return 1; }
int count_hosts(void *, const char *, int, int) { return 1; }
int count_message(void *, const char *, const char *, int, int, const char *, int, const char *,
                  int, FAT_QueueType_t, int, const char *, int, int, os_system_time,
                  os_system_time, os_system_time, os_system_time) {
    return 1;
}

void run(uint8_t which) {
    FAT_QueueType_t qt = FAT_NORMAL;
    char a[33], b[40], c[300];
    int i1 = 0, i2 = 0, i3 = 0, i4 = 0, i5 = 0, i6 = 0;
    os_system_time t[6];
    fat_stats_t st;
    const char path[] = "/var/qova/queue/tcp_local/001/ZZ0123.00";
    switch (which % 12) {
    case 0:
        FAT_GetWithHost("tcp_local", 9, "mx1", 3, &i1, b, &i2, sizeof b, c, &i3, sizeof c, &qt,
                        &i4, a, &i5, 8, &i6, &i1, &t[0], &t[1], &t[2], &t[3]);
        break;
    case 1:
        FAT_GetNotify(a, &i1, &i2, b, &i3, sizeof b, c, &i4, sizeof c, &i5, &t[0], &t[1], &t[2],
                      &t[3], &t[4], &t[5]);
        break;
    case 2:
        FAT_ReserveMessage(path, -1, &qt, &i1, &i2, a, &i3, sizeof a, &i4, &i5, &t[0], &t[1],
                           &t[2], &t[3]);
        break;
    case 3: FAT_NumOfMessages(&i1, &i2); break;
    case 4: FAT_Statistics(&st); break;
    case 5: FAT_ListChannels(nullptr, count_channel); break;
    case 6: FAT_ListMessages(nullptr, "tcp_local", 9, count_message); break;
    case 7:
        FAT_ListJobs(nullptr, count_text, count_number, count_text, count_number_text);
        break;
    case 8: FAT_NumOfMessagesPerHost(nullptr, "tcp_local", 9, count_hosts); break;
    case 9: FAT_RescheduleHost("tcp_local", 9, "mx1", 3, 1); break;
    case 10: FAT_Reload_Jobs(); break;
    default:
        FAT_Add(path, -1, "mx1", 3, 1, "postmaster", -1, 0, 10, 0, 0, nullptr);
        break;
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size < 1 || size > MAX_REPLY + 1) return 0;
    os_environment.centi_sleep_routine = no_sleep;
    int sv[2];
    if (socketpair(AF_UNIX, SOCK_STREAM, 0, sv) != 0) return 0;
    if (size > 1 && write(sv[1], data + 1, size - 1) != static_cast<ssize_t>(size - 1)) {
        close(sv[0]);
        close(sv[1]);
        return 0;
    }
    shutdown(sv[1], SHUT_WR);
    jbc::Port = 1; // configured, with a zero server address: reconnections fail at once
    jbc::Sock = sv[0];
    run(data[0]);
    if (jbc::Sock == sv[0]) close(sv[0]);
    jbc::Sock = -1;
    close(sv[1]);
    return 0;
}
