/* state.cpp - the public interface's process-wide state and the calls that install mutex
 * routines, start and end the library, set debugging, stop the program and fetch the text of
 * the last failure.
 *
 * Holds: api_state, the API mutex operations, add_state/remove_state, our_channel, and the
 * calls QOVAsetMutex, p_thread_set_mutex, p_thread_mutex_init_1, QOVAinitialize, QOVAdone,
 * QOVAdebug, QOVAabortProgram, the four call-back calls and QOVAgetErrorText, each in both
 * string conventions where it has two.
 *
 * Status codes: ORVE__OK; QOVAsetMutex ORVE__BAD (a routine missing, checked first) and
 * ORVE__NO (already initialised); QOVAinitialize and QOVAdone the condition value of the
 * configuration start or end; QOVAgetErrorText ORVE__STRTRU when cut, the underscore form
 * ORVE__INVSTRDES for a bad output descriptor.
 *
 * Mutex routines: the caller's routines take the address of the storage inside an OS_MUTEX;
 * os_environment receives trampolines of the OS layer's type that call them with that address.
 * The routines stay installed after QOVAdone.
 *
 * Limits: an abort message keeps its first API_ABORT_MESSAGE_MAX characters. QOVAabortProgram
 * never returns: the fatal path goes to the program's handler, and if that handler returns the
 * process ends with the submission module's abort code.
 */
#include "api/state.h"

#include "api/apistrings.h"
#include "config/init.h"
#include "config/master.h"
#include "core/fatal.h"
#include "core/reply.h"
#include "core/vstring.h"
#include "log/logentry.h"
#include "net/wqx_sleep.h"
#include "os/queuecache.h"
#include "os/queuename.h"
#include "queue/qu_context.h"
#include "submit/context.h"
#include "submit/recipient.h"

#include <orve/qova.h>

#include <cstdlib>
#include <cstring>
#include <pthread.h>

static_assert(sizeof(pthread_mutex_t) <= sizeof(OS_MUTEX::storage),
              "an OS_MUTEX must hold a POSIX thread mutex");
static_assert(sizeof(QOVA_nq) == sizeof(void *) && sizeof(QOVA_dq) == sizeof(void *),
              "a handle is one pointer-sized word");

// Characters of a message that QOVAabortProgram keeps.
constexpr int32_t API_ABORT_MESSAGE_MAX = API_SHORTALFA_LENGTH;

api_state_record api_state{};

namespace {

// The caller's routines in their own type; api_state keeps the OS layer's view of them.
QOVA_mutex_routine caller_create, caller_lock, caller_unlock, caller_delete;

void call_create(OS_MUTEX *m) { caller_create(static_cast<void *>(m->storage)); }
void call_lock(OS_MUTEX *m) { caller_lock(static_cast<void *>(m->storage)); }
void call_unlock(OS_MUTEX *m) { caller_unlock(static_cast<void *>(m->storage)); }
void call_delete(OS_MUTEX *m) { caller_delete(static_cast<void *>(m->storage)); }

void ensure_created() {
    if (api_state.api_mutex.init == 0 && api_state.create_mutex_addr != nullptr) {
        api_state.create_mutex_addr(&api_state.api_mutex);
        api_state.api_mutex.init = 1;
    }
}

int32_t set_mutex(QOVA_mutex_routine create, QOVA_mutex_routine lock, QOVA_mutex_routine unlock,
                  QOVA_mutex_routine del, QOVA_sleep_routine centi_sleep) {
    if (create == nullptr || lock == nullptr || unlock == nullptr || del == nullptr)
        return ORVE__BAD;
    if (has_state(qova_state_mm)) return ORVE__NO;
    // The old mutex goes with the routines that made it.
    api_mutex_delete();
    caller_create = create;
    caller_lock = lock;
    caller_unlock = unlock;
    caller_delete = del;
    api_state.create_mutex_addr = call_create;
    api_state.lock_mutex_addr = call_lock;
    api_state.unlock_mutex_addr = call_unlock;
    api_state.delete_mutex_addr = call_delete;
    os_environment.create_mutex = call_create;
    os_environment.lock_mutex = call_lock;
    os_environment.unlock_mutex = call_unlock;
    os_environment.delete_mutex = call_delete;
    if (centi_sleep != nullptr) os_environment.centi_sleep_routine = centi_sleep;
    return ORVE__OK;
}

int pthread_lock(void *m) { return pthread_mutex_lock(static_cast<pthread_mutex_t *>(m)); }
int pthread_unlock(void *m) { return pthread_mutex_unlock(static_cast<pthread_mutex_t *>(m)); }
int pthread_destroy(void *m) { return pthread_mutex_destroy(static_cast<pthread_mutex_t *>(m)); }
void pthread_create_hook(void *m) { p_thread_mutex_init_1(m); }
void pthread_lock_hook(void *m) { pthread_lock(m); }
void pthread_unlock_hook(void *m) { pthread_unlock(m); }
void pthread_delete_hook(void *m) { pthread_destroy(m); }

int32_t initialize(int32_t ischannel) {
    api_mutex_create();
    api_state.lfstr.length = 1;
    api_state.lfstr.body[0] = '\n';
    os_environment.jacket_access = ischannel != 0 ? 1 : 0;
    if (has_state(qova_state_mm)) return ORVE__OK;
    const int32_t status = rpvaluetoerror(mm_init());
    if ((status & 1) != 0) add_state(qova_state_mm);
    return status;
}

int32_t done() {
    qu_end();
    remove_state(qova_state_qu);
    const int32_t status = rpvaluetoerror(mm_end(0));
    remove_state(qova_state_mm);
    os_close_queue_cache(nullptr);
    log_close_log();
    remove_state(qova_state_log);
    api_mutex_delete();
    return status;
}

[[noreturn]] void abort_program(const char *text, int32_t length, int32_t error_code) {
    orve::guarded_void([&] {
        if (error_code == 0) mm_abort_program(text, length, false);
        mm_abort_program_int(text, length, error_code);
    });
    // The program's fatal handler returned: the program still stops.
    std::exit(MM_ABORT_CODE);
}

int32_t error_reply(const QOVA_nq *nq_context, rp_bufstruct *reply) {
    mm_context *context =
        nq_context != nullptr ? static_cast<mm_context *>(nq_context->really_is_void) : nullptr;
    return mmc_rrply(context, reply);
}

} // namespace

void api_mutex_create() {
    if (api_state.create_mutex_addr != nullptr)
        ensure_created();
    else
        os_create_mutex(&api_state.api_mutex);
}

void api_mutex_lock() {
    if (api_state.lock_mutex_addr == nullptr) {
        os_lock_mutex(&api_state.api_mutex);
        return;
    }
    ensure_created();
    api_state.lock_mutex_addr(&api_state.api_mutex);
}

void api_mutex_unlock() {
    if (api_state.unlock_mutex_addr == nullptr) {
        os_unlock_mutex(&api_state.api_mutex);
        return;
    }
    ensure_created();
    api_state.unlock_mutex_addr(&api_state.api_mutex);
}

void api_mutex_delete() {
    if (api_state.api_mutex.init == 0) return;
    if (api_state.delete_mutex_addr != nullptr)
        api_state.delete_mutex_addr(&api_state.api_mutex);
    else
        os_delete_mutex(&api_state.api_mutex);
    api_state.api_mutex.init = 0;
}

void add_state(uint32_t state) {
    api_mutex_lock();
    api_state.qova_state |= state;
    api_mutex_unlock();
}

void remove_state(uint32_t state) {
    api_mutex_lock();
    api_state.qova_state &= ~state;
    api_mutex_unlock();
}

bool api_configured() { return has_state(qova_state_mm) && mm_master_table != nullptr; }

int channel_text_length(const char *chan) {
    int n = 0;
    while (n < static_cast<int>(sizeof(ch_chancode)) && chan[n] != ' ' && chan[n] != '\0') ++n;
    return n;
}

int our_channel(char *chan) {
    api_mutex_lock();
    if (api_state.have_global_channel) {
        std::memcpy(chan, api_state.global_channel, sizeof(ch_chancode));
        api_mutex_unlock();
        return 1;
    }
    api_mutex_unlock();
    return os_my_channel(chan);
}

extern "C" {

int32_t QOVAsetMutex(QOVA_mutex_routine create_mutex, QOVA_mutex_routine lock_mutex,
                     QOVA_mutex_routine unlock_mutex, QOVA_mutex_routine delete_mutex,
                     QOVA_sleep_routine centi_sleep) {
    return orve::guarded<int32_t>(ORVE__BAD, [&] {
        return set_mutex(create_mutex, lock_mutex, unlock_mutex, delete_mutex, centi_sleep);
    });
}

int32_t QOVA_set_mutex(QOVA_mutex_routine create_mutex, QOVA_mutex_routine lock_mutex,
                       QOVA_mutex_routine unlock_mutex, QOVA_mutex_routine delete_mutex,
                       QOVA_sleep_routine centi_sleep) {
    return QOVAsetMutex(create_mutex, lock_mutex, unlock_mutex, delete_mutex, centi_sleep);
}

int p_thread_mutex_init_1(void *mutex) {
    return pthread_mutex_init(static_cast<pthread_mutex_t *>(mutex), nullptr);
}

int32_t p_thread_set_mutex(void) {
    // The platform's thread wrappers need no set-up here: POSIX threads are the platform.
    return QOVAsetMutex(pthread_create_hook, pthread_lock_hook, pthread_unlock_hook,
                        pthread_delete_hook, wqx_sleep);
}

int32_t QOVAinitialize(int32_t ischannel) {
    return orve::guarded<int32_t>(ORVE__FATERRLIB, [&] { return initialize(ischannel); });
}

int32_t QOVA_initialize(int32_t ischannel) { return QOVAinitialize(ischannel); }

int32_t QOVAdone(void) {
    return orve::guarded<int32_t>(ORVE__FATERRLIB, [&] { return done(); });
}

int32_t QOVA_done(void) { return QOVAdone(); }

int32_t QOVAdebug(int32_t enqueue_debug, int32_t dequeue_debug) {
    return orve::guarded<int32_t>(ORVE__FATERRLIB, [&] {
        mm_set_debug(enqueue_debug);
        qu_debug = dequeue_debug != 0;
        return ORVE__OK;
    });
}

int32_t QOVA_debug(int32_t enqueue_debug, int32_t dequeue_debug) {
    return QOVAdebug(enqueue_debug, dequeue_debug);
}

void QOVAabortProgram(const char *message, int32_t message_len, int32_t error_code) {
    shortalfa text;
    int32_t length = 0;
    string_toshortalfa(message, message_len, text, &length);
    abort_program(text, length, error_code);
}

void QOVA_abort_program(const api_descriptor *message, int32_t error_code) {
    shortalfa text;
    int32_t length = 0;
    if (desc_toshortalfa(message, text, &length) != ORVE__OK) {
        std::memcpy(text, "???", 3);
        length = 3;
    }
    abort_program(text, length, error_code);
}

int32_t QOVAsetCallBack(void *, const char *, int32_t, void *, void *) { return ORVE__OK; }
int32_t QOVA_set_call_back(void *, const api_descriptor *, void *, void *) { return ORVE__OK; }
int32_t QOVAcancelCallBack(void *) { return ORVE__OK; }
int32_t QOVA_cancel_call_back(void *) { return ORVE__OK; }

int32_t QOVAgetErrorText(const QOVA_nq *nq_context, char *line, int32_t *line_len) {
    return orve::guarded<int32_t>(ORVE__FATERRLIB, [&] {
        rp_bufstruct reply{};
        error_reply(nq_context, &reply);
        return vstring_tostring(&reply.rp_line, line, line_len);
    });
}

int32_t QOVA_get_error_text(const QOVA_nq *nq_context, const api_descriptor *line,
                            uint16_t *line_len) {
    return orve::guarded<int32_t>(ORVE__FATERRLIB, [&] {
        char *data;
        const int32_t ok = check_descriptor(line, &data, line_len);
        if (ok != ORVE__OK) return ok;
        rp_bufstruct reply{};
        error_reply(nq_context, &reply);
        return vstring_todesc(&reply.rp_line, line, line_len);
    });
}

} // extern "C"
