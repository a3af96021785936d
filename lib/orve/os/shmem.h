/* shmem.h - System V shared memory segments named by key files, the share-info record, and
 * whole files mapped read-only.
 *
 * A segment is named by a text resolved through the tailor file (normally "ORVE_TABLE:..."):
 * the resolved path is the key file (created empty, mode 0600, when a segment is made) and
 * ftok(path, 7) is the key. Segments have mode 0644.
 *
 * Results: 1 done, 0 failed; `err` receives the system error of the failing step (0 when the
 * caller is neither root nor the MTA user, the only failure without one).
 *   os_create_share_memory    root or the MTA user only; an existing segment of the key is
 *                             removed first (processes attached to it keep the old one); a
 *                             segment made by root is given to the MTA user.
 *   os_attach_share_memory    the existing segment, read-write; creates nothing.
 *   os_delete_share_memory    removes the key file and the segment.
 *   os_put_share_info         root or the MTA user only: switches the effective identity to
 *                             the MTA user and the file creation mask to 022 (both stay), makes
 *                             the 512-byte segment of ORVE_TABLE:orve_share_info when missing
 *                             and copies the record in.
 *   os_get_share_info         copies the record out (read-only attach).
 *   os_attach_share_map_memory  maps the whole file (a resolved path) read-only; an empty or
 *                             missing file gives 0. The create and delete forms do nothing.
 * The operations take no lock: users of a segment's contents coordinate themselves.
 */
#ifndef ORVE_OS_SHMEM_H
#define ORVE_OS_SHMEM_H

#include <orve/orve_api.h>
#include <orve/orve_types.h>

#include <cstdint>

constexpr int OS_SHM_PROJECT = 7;
constexpr int OS_SHM_MODE = 0644;
constexpr int OS_SHM_KEYFILE_MODE = 0600;
constexpr const char *OS_SHARE_INFO_NAME = "ORVE_TABLE:orve_share_info";

struct os_share_info {
    int32_t cache_close_time;
    int32_t post_count;
    int32_t return_count;
    char dummy[500];
};
static_assert(sizeof(os_share_info) == 512, "os_share_info layout");

ORVE_API int os_create_share_memory(const char *shm_key, int size, void **shmptr, int *err);
ORVE_API int os_attach_share_memory(const char *shm_key, void **shmptr, int *err);
ORVE_API int os_delete_share_memory(const char *shm_key);
ORVE_API int os_put_share_info(const os_share_info *info);
ORVE_API int os_get_share_info(os_share_info *info);
ORVE_API void os_init_share_info(os_share_info *info);

ORVE_API int os_attach_share_map_memory(const vstring *filename, int shm_key, void **shmptr);
ORVE_API int os_create_share_map_memory(const vstring *filename, int shm_key);
ORVE_API int os_delete_share_map_memory(int shm_key);

#endif
