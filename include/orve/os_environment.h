/* os_environment.h - the process-wide OS record, the mutex operations and os_malloc.
 *
 * os_environment is exported data: programs and the public interface hand switches and hook
 * operations to every module through it. It starts zero-filled; the hook fields are written
 * only by the mutex set-up call (before initialisation), by the program, or by the transport's
 * output set-up. Without hooks every mutex operation does nothing.
 *
 * malloc_check bits: 1 fill new blocks with 0xA5 and freed bytes with 0x52 (with 32 only),
 * 2 bypass every lookaside free list, 32 keep a 32-bit size word in front of each os_malloc
 * block. malloc_check must not change between an os_malloc and its os_free.
 */
#ifndef ORVE_OS_ENVIRONMENT_H
#define ORVE_OS_ENVIRONMENT_H

#include <orve/orve_api.h>
#include <orve/orve_types.h>

#include <dirent.h>
#include <stdio.h>

ORVE_BEGIN_C

typedef void (*os_mutex_routine)(OS_MUTEX *mutex);
typedef FILE *(*os_output_routine)(void);
typedef void (*os_centi_sleep_routine_t)(int hundredths);
typedef const char *(*os_locale_routine)(int message_id);

typedef enum os_database_states {
    os_database_closed = 0,
    os_database_opened = 1,
    os_database_openedwrite = 2,
    os_database_notexist = 3,
    os_database_openerror = 4
} os_database_states;

typedef enum os_parities {
    os_parity_none = 0,
    os_parity_mark = 1,
    os_parity_space = 2,
    os_parity_even = 3,
    os_parity_odd = 4
} os_parities;

enum { OS_MALLOC_CHECK_FILL = 1, OS_MALLOC_CHECK_NOCACHE = 2, OS_MALLOC_CHECK_SIZEWORD = 32 };

typedef struct os_environment_record {
    vstring qu_queue_dirname;
    DIR *queue_cache_database_dir;
    void *queue_cache_ctx;
    bigvstring term_buffer;
    int32_t rcv_cnt;
    char *rd_ptr;
    int32_t process_privileges;
    os_mutex_routine lock_mutex;
    os_mutex_routine unlock_mutex;
    os_mutex_routine create_mutex;
    os_output_routine output_proc;
    void *queue_cache_close_routine;
    os_mutex_routine delete_mutex;
    os_centi_sleep_routine_t centi_sleep_routine;
    ch_chancode channel_opened;
    void *mm_queue_cache_file;
    FILE *output_file;
    os_system_time queue_cache_open_time;
    os_system_time mm_queue_cache_open_time;
    int32_t queue_cache_mode;
    int32_t protect_database;
    int32_t terminal_channel;
    int32_t alias_case;
    int32_t drovebox_case;
    int32_t trace_level;
    int32_t debug_tcp;
    int32_t port_access_mapping;
    int32_t os_dummy6;
    int32_t malloc_check;
    int32_t debug;
    int32_t protect_on;
    int32_t term_has_lf;
    int32_t mm_queue_cache_fix_date;
    int32_t output_null;
    int32_t quota_only;
    int32_t jacket_access;
    int32_t mm_fsync;
    int32_t verbose;
    int32_t transcribe;
    int32_t deterministic_boundaries;
    int32_t debug_flush;
    int32_t os_dummy4;
    os_database_states mm_queue_cache_state;
    os_locale_routine locale_switch;
    int32_t privileges_initialized;
    vstring terminator;
    os_parities parity;
    char subaddress_char[2];
    char token_char;
    char srs_char;
} os_environment_record;

ORVE_API extern os_environment_record os_environment;

/* Switch for the file mutex around opens and closes of streams; set by the program only. */
ORVE_API extern int32_t os_use_file_mutex;

ORVE_API void os_create_mutex(OS_MUTEX *mutex);
ORVE_API void os_lock_mutex(OS_MUTEX *mutex);
ORVE_API void os_unlock_mutex(OS_MUTEX *mutex);
ORVE_API void os_delete_mutex(OS_MUTEX *mutex);
ORVE_API void os_lock_file_mutex(void);
ORVE_API void os_unlock_file_mutex(void);
ORVE_API void os_init_lookaside_caches(void);
ORVE_API void os_init_lookaside_caches_c(void);

ORVE_API void os_sleep(unsigned seconds);
ORVE_API void os_centi_sleep(int hundredths);
ORVE_API void csleep(int hundredths);

/* An exhausted allocator takes the fatal-error path with code -2: without a fatal handler the
 * process exits; with one installed (orve_set_fatal_handler) the handler runs and os_malloc
 * then returns null, so a caller that installs a handler checks the result. */
ORVE_API void *os_malloc(unsigned size);
ORVE_API void os_free(void *pointer);

/* Exported placeholder; does nothing. */
ORVE_API void lock_mutex(void);

ORVE_END_C

#endif
