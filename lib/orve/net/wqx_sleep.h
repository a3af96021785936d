/* wqx_sleep.h - the transport's sleep routine (see wqx_sleep.cpp). */
#ifndef ORVE_NET_WQX_SLEEP_H
#define ORVE_NET_WQX_SLEEP_H

#include <orve/orve_api.h>

// Hundredths of a second from which the sleep is taken in whole seconds (an hour).
constexpr int WQX_SLEEP_LONG = 360000;
constexpr int WQX_CENTIS_PER_SECOND = 100;

ORVE_API void wqx_sleep(int csecs);

#endif
