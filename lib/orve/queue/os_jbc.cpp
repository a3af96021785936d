/* os_jbc.cpp - the job-controller client's share of the OS layer's start-up: its wake-up mutex.
 */
#include "os/os_mutexes.h"

OS_MUTEX os_wake_deliver_mutex;

void os_init_lookaside_caches_jbc() {
    os_create_mutex(&os_wake_deliver_mutex);
}
