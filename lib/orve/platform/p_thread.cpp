/* p_thread.cpp - thread identification and the post-identity-change hook; see p_thread.h. */
#include "platform/p_thread.h"

#include <unistd.h>

extern "C" {

int p_thread_self_id_np(void) {
    return static_cast<int>(gettid());
}

int runuser_coresafe(void) {
    return 0;
}

} // extern "C"
