/* wqx_sleep.cpp - the transport's hundredths-of-a-second sleep.
 *
 *   wqx_sleep(csecs)  below WQX_SLEEP_LONG (an hour) through csleep; from an hour on as whole
 *                     seconds (csecs / 100) through sleep. Negative values sleep 0.
 * The thread set-up installs it as os_environment.centi_sleep_routine; the job-controller
 * client waits between tries through os_centi_sleep, so tests replace it with a fast one.
 */
#include "net/wqx_sleep.h"

#include <orve/os_environment.h>

#include <unistd.h>

void wqx_sleep(int csecs) {
    if (csecs < WQX_SLEEP_LONG) {
        csleep(csecs < 0 ? 0 : csecs);
        return;
    }
    sleep(static_cast<unsigned>(csecs / WQX_CENTIS_PER_SECOND));
}
