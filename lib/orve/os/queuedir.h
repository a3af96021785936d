/* queuedir.h - the recursive directory walker, the process's open queue directory and its
 * scan for message files, and the free space of the queue and temporary file systems.
 *
 * Walker (os_findfile, os_findfile_wild, os_findfile_end): a walk is a chain of levels, one
 * open directory each, held by the caller as a handle to any level (null: no walk). Each call
 * reports the next entry's full path in fspec (NUL-terminated) and returns the handle, or
 * returns null when the walk is over (everything freed; fspec then undefined). Depth first,
 * in the order the directory delivers its entries. descend: -1 skips subdirectories, 0 reports
 * them as entries without entering, any other value enters them to any depth. An entry that
 * cannot be examined is reported; a directory that cannot be opened (or memory that runs out)
 * is treated as empty. Paths are never cut: a directory path over 256 characters starts no
 * walk, and an entry whose full path would exceed 255 characters is passed over, since a cut
 * path names another file.
 *
 * Open queue directory (os_environment.qu_queue_dirname, queue_cache_ctx, channel_opened):
 * one per process, unlocked except for the opening through os_insure_open_queue_dir, which
 * holds os_insure_open_cache_mutex. A multi-threaded program serialises its queue walks.
 * os_qu_get_dir reports every name ending in "." and two characters (active message files;
 * never .HELD, .BAD or temporary files): 0 with a file, -2 once at the end of a pass, after
 * which the next call starts a new pass.
 */
#ifndef ORVE_OS_QUEUEDIR_H
#define ORVE_OS_QUEUEDIR_H

#include <orve/orve_api.h>
#include <orve/orve_types.h>
#include <orve/os_environment.h>

#include "os/queuecache.h"

#include <dirent.h>

// Longest directory path a walk level holds.
constexpr int OS_FINDFILE_DSPEC_MAX = 256;
// Longest full path of a reported entry.
constexpr int OS_FINDFILE_FSPEC_MAX = 255;
// Expiry the directory scan gives a message file: one day from now.
constexpr os_system_time OS_QUEUE_DIR_EXPIRY = 86400;
// Result of os_qu_get_dir at the end of a pass.
constexpr int OS_QU_DIR_END = -2;

struct os_findfile_context {
    DIR *dir_ctx;
    int32_t dspec_len;
    os_findfile_context *prev;
    os_findfile_context *next;
    bool entry_regular; // the last entry this level reported is a regular file by its type
    char dspec[OS_FINDFILE_DSPEC_MAX + 1];
};

ORVE_API os_findfile_context *os_findfile(os_findfile_context *ctx_, int descend, const char *dspec,
                                          int dspec_len, vstring *fspec);
ORVE_API os_findfile_context *os_findfile_wild(os_findfile_context *ctx_, int descend,
                                               const char *pattern, int pattern_len,
                                               vstring *fspec);
ORVE_API void os_findfile_end(os_findfile_context *ctx_);

ORVE_API void os_qu_init_dir(const char *channel_name);
ORVE_API void os_qu_close_dir();
ORVE_API int os_qu_get_dir(const os_queue_cache_context *cache_context, vstring *filename,
                           os_system_time *creation, os_system_time *expiry, int *recipient_count,
                           int *priority);
ORVE_API bool os_insure_open_queue_dir(os_database_states *cache_state, const char *cache_channel,
                                       bool debug);
ORVE_API void os_queue_space_available(int *queue_space, int *tmp_space);

#endif
