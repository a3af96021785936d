/* p_thread.cpp - thread identification and the post-identity-change hook; see p_thread.h. */
#include "platform/p_thread.h"

#include <pthread.h>
#include <unistd.h>

namespace {
pthread_mutex_t global_lock = PTHREAD_MUTEX_INITIALIZER;
}

extern "C" {

int p_thread_self_id_np(void) {
    return static_cast<int>(gettid());
}

int runuser_coresafe(void) {
    return 0;
}

void p_thread_lock_global_np(void) {
    pthread_mutex_lock(&global_lock);
}

void p_thread_unlock_global_np(void) {
    pthread_mutex_unlock(&global_lock);
}

} // extern "C"
