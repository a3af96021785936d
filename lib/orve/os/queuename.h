/* queuename.h - queue and temporary file names: building them, counting their retry prefix
 * down, and mapping between a full path and its channel, subdirectory and file name.
 *
 * Holds: the queue directory prefix (the tailor value of ORVE_QUEUE, else that of the
 * environment variable ORVE_QUEUE in a process whose environment is trusted, ending in "/", at
 * most 255 characters; the name itself when neither gives it), cached twice for the life of the process: once for the name builder and
 * the queue walks (under os_get_tailor_mutex), once as qova_queue_dir_prefix_path for the two
 * path mappings and the directory scan (under os_get_tailor_c_mutex); and the queue cache
 * database path. Each cache is filled on first use, with its flag tested before and after
 * taking the mutex, and never refreshed.
 *
 * Queue file name: prefix, channel (up to its first blank), ["/" NNN subdirectory],
 * ["/spool"], "/", retry prefix "ZZ", 11-character unique file string, suffix by count:
 *   0..255 "." + two upper-case hex digits    256..511 ".HELD"    512..767 ".BAD"
 *   768 and above "."    -1 and -3 none    -2 and -4 and below ".TMP"
 * Count -3, or a channel that begins and ends with '$', gives a temporary name instead: the
 * directory "/tmp/" (count -2) or the resolved "ORVE_TMP:", the channel with '$' written as
 * '-', then "." (-3), nothing (-2) or "_", the unique string and the suffix. A channel whose
 * first character is a blank gives only the unique string and the suffix.
 *
 * Subdirectory argument (in/out): its thousands part is carried through; -1 none; -n (n >= 2)
 * chooses one of n by a hash of the unique string and returns it; 0..999 that one.
 *
 * Status codes: os_increment_filename the retries now in the name (1 after the first count
 * down of "ZZ"), 1296 when the prefix cannot be counted down, 0 for an empty name;
 * os_channel_to_filename 0 written, 1 refused (null pointer, negative length, no room, a ".."
 * element or a NUL in the channel or file name); os_my_channel 1 QOVA_CHANNEL set, else 0;
 * charconv 0..35 or -1000; os_get_message_file_date always 1.
 *
 * Limits and traps: channel fields are 32 characters and are read up to the first NUL too, so
 * shorter NUL-terminated texts are safe. Names are cut at 256. os_channel_to_filename writes a
 * NUL; nothing else here does. A first attempt (count 0) never creates directories; a later one
 * (low byte of count non-zero) creates the missing queue directories, mode 0700, unless
 * protect_on is set. Name building allocates nothing; a queue file name under a queue directory
 * prefix that is too long (see os_queue_dir_prefix) comes back empty, with nothing created.
 */
#ifndef ORVE_OS_QUEUENAME_H
#define ORVE_OS_QUEUENAME_H

#include <orve/orve_api.h>
#include <orve/orve_types.h>

#include <cstdint>

// Length of the retry prefix in front of the unique file string.
constexpr int32_t OS_RETRY_PREFIX_LENGTH = 2;
// Returned by os_increment_filename when the prefix cannot be counted down (36 * 36).
constexpr int32_t OS_RETRIES_EXHAUSTED = 1296;
// Value charconv gives a byte outside the base-36 alphabet.
constexpr int32_t OS_NOT_BASE36 = -1000;

// Special counts of os_create_filename.
constexpr int32_t OS_NAME_BARE = -1;       // no suffix
constexpr int32_t OS_NAME_TMP_SLASH = -2;  // temporary name under "/tmp/", ".TMP"
constexpr int32_t OS_NAME_TMP_TAILOR = -3; // temporary name under ORVE_TMP, no suffix

// NUL-terminated caches (at most 255 characters), filled by their functions below. A longer
// value is never cut: the prefix then builds no path (os_channel_to_filename returns 1) and
// the database path stays empty.
ORVE_EXTERN_C ORVE_API char qova_queue_dir_prefix_path[256];
ORVE_EXTERN_C ORVE_API char qova_queue_cache_database_path[256];

ORVE_API void os_create_filename(const char *chancode, int32_t *subdir, int32_t count,
                                 vstring *filename, int32_t *chanpos, bool spool);
ORVE_API int32_t os_increment_filename(vstring *filename, bool apply, bool hold);
ORVE_API int32_t charconv(unsigned char ch);
ORVE_API char convchar(int32_t i);
ORVE_API int os_channel_to_filename(char *path, int *plen, int maxplen, const char *chan,
                                    int chanlen, int subdir, const char *fnam, int flen);
ORVE_API void os_filename_to_channel(vstring *filename, vstring *nameext, char *channel,
                                     int32_t *subdir);
ORVE_API int os_my_channel(char *channel_name);
ORVE_API void os_get_qova_queue_dir_prefix_path();
ORVE_API void os_get_qova_queue_cache_database_path();
ORVE_API int os_get_message_file_date(vstring *filename, os_system_time *filetime);

// The queue directory prefix of the name builder, resolved on first use; for the queue
// directory scan and walks. Null when the tailored directory is longer than 255 characters
// (it is refused, never cut).
const vstring *os_queue_dir_prefix();

// True when the tailor file or the environment gives ORVE_QUEUE. Without it the prefix is the
// name itself, a directory under each program's working directory, which a submitter and a
// channel program started elsewhere never share: a submission refuses to queue there.
bool os_queue_dir_defined();

// Forgets the queue directory and queue cache paths read from the tailor, so that the next use
// reads them from the tailor list in force then. Called when the tailor list is replaced; like
// that replacement it must not race with other threads' use of the paths.
void os_forget_queue_paths();

#endif
