// Fuzz target for the queue date-time parser, which reads texts from queue files and from the
// job controller.
//
// Input: any bytes, NUL-terminated here. The parser must end without reading past the NUL; a
// time it accepts must come back unchanged through the 23-character queue form (the zone is
// fixed to UTC so that no local-time gap or overlap can move it).
#include "os/ostime.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    setenv("TZ", "UTC", 1);
    tzset();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    std::string text(reinterpret_cast<const char *>(data), size);
    os_system_time t = 0;
    if (os_timestr_to_time(text.c_str(), &t) != 0) return 0;
    os_deliver_start_time_type form;
    os_deliver_start_timestr(&form, &t);
    std::string again(form, sizeof form);
    os_system_time back = 0;
    if (os_timestr_to_time(again.c_str(), &back) != 0 || back != t) std::abort();
    return 0;
}
