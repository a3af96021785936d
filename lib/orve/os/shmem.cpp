/* shmem.cpp - shared memory segments, the share-info record and read-only file mappings.
 *
 * Holds no state. Functions: see shmem.h, which also gives the results.
 * Limits: names resolve to at most 255 characters (longer: ENAMETOOLONG, never cut); mapped
 * file names at most 256.
 * Traps: os_put_share_info leaves the process running as the MTA user with umask 022. A
 * segment outlives every process; only os_delete_share_memory removes it.
 */
#include "os/shmem.h"

#include <orve/os_environment.h>

#include "core/vstring.h"
#include "os/osmsg.h"
#include "os/privileges.h"
#include "os/tailor.h"
#include "os/users.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/ipc.h>
#include <sys/mman.h>
#include <sys/shm.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

constexpr int32_t SHM_PATH_MAX = 255;
constexpr mode_t SHARE_INFO_UMASK = 022;
// shmat reports failure with this address rather than null, so each attach is compared with it.
void *const NOT_ATTACHED = reinterpret_cast<void *>(-1);

// The key file of a segment name; false (errno ENAMETOOLONG) when the path does not fit.
bool key_path(const char *name, char *path) {
    vstring resolved;
    os_get_tailors(name, &resolved);
    // The longest accepted path, 255 characters, fills the callers' 256-byte buffers exactly once
    // its NUL is added. A name that resolves to nothing is refused with the same ENAMETOOLONG.
    if (resolved.length < 1 || resolved.length > SHM_PATH_MAX) {
        errno = ENAMETOOLONG;
        return false;
    }
    orve::cs_cstr(&resolved, path, SHM_PATH_MAX + 1);
    return true;
}

// Creates the key file empty when it is missing.
void ensure_key_file(const char *path) {
    struct stat st;
    // An existing key file is left alone: ftok builds the key from the file's identity, so a
    // replaced file could give another key and cut the name off from its segment.
    if (stat(path, &st) == 0) return;
    // When another process creates the file after the stat, O_EXCL makes this open fail. Nothing
    // is reported here; the caller's ftok finds the other process's file, or fails itself.
    const int fd =
        open(path, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, OS_SHM_KEYFILE_MODE);
    if (fd >= 0) close(fd);
}

bool may_manage() {
    return os_test_if_root() == 1 || os_test_if_qova() == 1;
}

// Segment id of an exclusive creation, removing an existing segment of the key once.
int create_segment(key_t key, int size) {
    int id = shmget(key, static_cast<size_t>(size), IPC_CREAT | IPC_EXCL | OS_SHM_MODE);
    if (id >= 0) return id;
    // Size 0 finds a segment of any size, so one made with a different size can be removed too.
    const int old = shmget(key, 0, OS_SHM_MODE);
    if (old < 0 || shmctl(old, IPC_RMID, nullptr) != 0) return -1;
    // There is no second removal: if another process takes the key in between, this fails and the
    // caller sees -1.
    return shmget(key, static_cast<size_t>(size), IPC_CREAT | IPC_EXCL | OS_SHM_MODE);
}

void give_to_mta_user(int id) {
    uid_t uid = 0;
    gid_t gid = 0;
    if (os_get_ids(&uid, nullptr, &gid, nullptr, nullptr, nullptr, nullptr) != 1) return;
    struct shmid_ds ds {};
    // IPC_SET writes owner, group and mode together, so the present values are read first and the
    // mode survives the change of owner.
    if (shmctl(id, IPC_STAT, &ds) != 0) return;
    ds.shm_perm.uid = uid;
    ds.shm_perm.gid = gid;
    if (shmctl(id, IPC_SET, &ds) != 0) {
        // The segment works; it keeps its creator as owner.
    }
}

} // namespace

int os_create_share_memory(const char *shm_key, int size, void **shmptr, int *err) {
    *err = 0;
    char path[SHM_PATH_MAX + 1];
    if (!key_path(shm_key, path)) {
        *err = errno;
        return 0;
    }
    if (!may_manage()) return 0;
    // Privileges cover the key file, the segment and its change of owner. Each exit from here on
    // gives them back, and the failing ones save errno first because os_disable_privileges may
    // change it.
    os_enable_privileges(0);
    ensure_key_file(path);
    const key_t key = ftok(path, OS_SHM_PROJECT);
    if (key == static_cast<key_t>(-1)) {
        *err = errno;
        os_disable_privileges();
        return 0;
    }
    const int id = create_segment(key, size);
    if (id < 0) {
        *err = errno;
        os_disable_privileges();
        return 0;
    }
    // With mode 0644 only the owner may write, so a segment left to root could not be attached
    // read-write by the MTA user.
    if (os_test_if_root() == 1 && os_test_if_qova() != 1) give_to_mta_user(id);
    os_disable_privileges();
    void *at = shmat(id, nullptr, 0);
    if (at == NOT_ATTACHED) {
        *err = errno;
        return 0;
    }
    *shmptr = at;
    return 1;
}

int os_attach_share_memory(const char *shm_key, void **shmptr, int *err) {
    *err = 0;
    char path[SHM_PATH_MAX + 1];
    key_t key;
    int id;
    void *at;
    // The steps run left to right and stop at the first failure, so errno belongs to the step that
    // failed.
    if (!key_path(shm_key, path) || (key = ftok(path, OS_SHM_PROJECT)) == static_cast<key_t>(-1) ||
        (id = shmget(key, 0, OS_SHM_MODE)) < 0 || (at = shmat(id, nullptr, 0)) == NOT_ATTACHED) {
        *err = errno;
        return 0;
    }
    *shmptr = at;
    return 1;
}

int os_delete_share_memory(const char *shm_key) {
    char path[SHM_PATH_MAX + 1];
    key_t key;
    int id;
    if (!key_path(shm_key, path) || (key = ftok(path, OS_SHM_PROJECT)) == static_cast<key_t>(-1) ||
        (id = shmget(key, 0, OS_SHM_MODE)) < 0)
        return 0;
    // The key file goes only after ftok has used it. IPC_RMID then marks the segment, which lasts
    // until the last attached process detaches.
    unlink(path);
    return shmctl(id, IPC_RMID, nullptr) == 0 ? 1 : 0;
}

int os_put_share_info(const os_share_info *info) {
    char path[SHM_PATH_MAX + 1];
    if (!key_path(OS_SHARE_INFO_NAME, path)) return 0;
    const bool tracing = os_environment.debug != 0;
    if (!may_manage()) {
        if (tracing)
            os_write_message("os_put_share_info: euid = %d, uid = %d", static_cast<int>(geteuid()),
                             static_cast<int>(getuid()));
        return 0;
    }
    // The switch comes before the key file and segment are made, so that a new one belongs to the
    // MTA user.
    os_become_qova(0);
    umask(SHARE_INFO_UMASK);
    ensure_key_file(path);
    const key_t key = ftok(path, OS_SHM_PROJECT);
    if (key == static_cast<key_t>(-1)) return 0;
    // Without IPC_EXCL an existing segment is reused, unlike in create_segment, so processes
    // attached to it see the new record. One smaller than 512 bytes makes shmget fail.
    const int id = shmget(key, sizeof(os_share_info), IPC_CREAT | OS_SHM_MODE);
    if (id < 0) {
        if (tracing) os_write_message("os_put_share_info: shmget failed - %d", errno);
        return 0;
    }
    void *at = shmat(id, nullptr, 0);
    if (at == NOT_ATTACHED) {
        if (tracing) os_write_message("os_put_share_info: shmat failed - %d", errno);
        return 0;
    }
    std::memcpy(at, info, sizeof(os_share_info));
    // Detaching ends only this process's view; the record stays in the segment for later readers.
    if (shmdt(at) != 0) {
        if (tracing) os_write_message("os_put_share_info: shmdt failed - %d", errno);
        return 0;
    }
    return 1;
}

int os_get_share_info(os_share_info *info) {
    char path[SHM_PATH_MAX + 1];
    const bool tracing = os_environment.debug != 0;
    key_t key;
    // A name that key_path refuses is traced with the ftok message too, with ENAMETOOLONG as the
    // number.
    if (!key_path(OS_SHARE_INFO_NAME, path) ||
        (key = ftok(path, OS_SHM_PROJECT)) == static_cast<key_t>(-1)) {
        if (tracing) os_write_message("os_get_share_info: ftok failed - %d", errno);
        return 0;
    }
    const int id = shmget(key, 0, OS_SHM_MODE);
    if (id < 0) {
        if (tracing) os_write_message("os_get_share_info: shmget failed - %d", errno);
        return 0;
    }
    void *at = shmat(id, nullptr, SHM_RDONLY);
    if (at == NOT_ATTACHED) {
        if (tracing) os_write_message("os_get_share_info: shmat failed - %d", errno);
        return 0;
    }
    std::memcpy(info, at, sizeof(os_share_info));
    if (shmdt(at) != 0) {
        if (tracing) os_write_message("os_get_share_info: shmdt failed - %d", errno);
        return 0;
    }
    return 1;
}

void os_init_share_info(os_share_info *info) {
    info->cache_close_time = 0;
    info->post_count = 0;
    info->return_count = 0;
}

int os_attach_share_map_memory(const vstring *filename, int /*shm_key*/, void **shmptr) {
    char path[vstring::capacity + 1];
    orve::cs_cstr(filename, path, sizeof path);
    struct stat st;
    if (stat(path, &st) != 0) return 0;
    const int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return 0;
    // mmap refuses a length of 0, so an empty file takes the failure path without a call.
    void *at = st.st_size > 0
                   ? mmap(nullptr, static_cast<size_t>(st.st_size), PROT_READ, MAP_SHARED, fd, 0)
                   : MAP_FAILED;
    // The mapping outlives the descriptor, so closing here serves success and failure alike. The
    // length is not handed back; a caller that wants to unmap must find it itself.
    close(fd);
    if (at == MAP_FAILED) return 0;
    *shmptr = at;
    return 1;
}

int os_create_share_map_memory(const vstring * /*filename*/, int /*shm_key*/) {
    return 1;
}

// No mapping is undone here: one made by os_attach_share_map_memory stays until munmap or the end
// of the process.
int os_delete_share_map_memory(int /*shm_key*/) {
    return 1;
}
