/* privileges.cpp - effective-identity switching between the real user and the MTA user.
 *
 * Enabling goes straight to the privileged identity. When the kernel refuses that (a
 * set-user-id root program run by an ordinary user: real user ordinary, saved uid root, the
 * MTA user none of the three), it goes through root, which the saved uid still allows;
 * otherwise such a program could disable its privileges once and never enable them again.
 *
 * A permanent switch as root first reduces the supplementary groups to the MTA user's group,
 * so that none of root's groups survive the change of identity.
 */
#include "os/privileges.h"

#include "core/vstring.h"
#include "os/osmsg.h"
#include "os/tailor.h"
#include "os/users.h"
#include "platform/p_thread.h"

#include <orve/os_environment.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <grp.h>
#include <unistd.h>

namespace {

os_privilege_routine os_user_enable_address = nullptr;
os_privilege_routine os_user_disable_address = nullptr;

bool installed(os_privilege_routine r) {
    return r != nullptr && reinterpret_cast<uintptr_t>(r) != ~uintptr_t{0};
}

uid_t privileged_uid() {
    return static_cast<uid_t>(os_environment.process_privileges);
}

// Takes a system call's result where the outcome is checked through the identity afterwards.
inline void ignore_result(int) {}

uid_t saved_uid() {
    uid_t r, e, s;
    if (getresuid(&r, &e, &s) != 0) return static_cast<uid_t>(-1);
    return s;
}

} // namespace

int os_seteuid(uid_t uid, const char *msg, const char *user) {
    int r = -1;
    for (int attempt = 1; attempt <= OS_SETEUID_ATTEMPTS; ++attempt) {
        r = seteuid(uid);
        if (r == 0) break;
        int e = errno;
        if (e == EPERM) break;
        os_write_message("%d: RETRY #%d: seteuid(%d) returned %d; msg=%s; user=%s; uid=%d; "
                         "euid=%d; errno=%d (%s)\n",
                         p_thread_self_id_np(), attempt, static_cast<int>(uid), r, msg ? msg : "",
                         user ? user : "", static_cast<int>(getuid()), static_cast<int>(geteuid()),
                         e, std::strerror(e));
        if (attempt < OS_SETEUID_ATTEMPTS) os_sleep(1);
        errno = e;
    }
    return r;
}

int os_become_qova(int permanent) {
    uid_t uid = 0;
    gid_t gid = 0;
    if (os_get_ids(&uid, nullptr, &gid, nullptr, nullptr, nullptr, nullptr) != 1) return 0;
    os_seteuid(0, "os_become_0", "-");
    if (permanent) {
        if (geteuid() == 0) setgroups(1, &gid);
        ignore_result(setgid(gid));
        ignore_result(setuid(uid));
        runuser_coresafe();
        return geteuid() == uid ? 1 : 0;
    }
    ignore_result(setegid(gid));
    if (os_seteuid(uid, "os_become_1", "-") == 0) return 1;
    return geteuid() == uid ? 1 : 0;
}

void os_init_privileges(int reset, int /*exquota*/) {
    if (os_environment.privileges_initialized == 0) {
        os_become_qova(0);
        os_environment.process_privileges = static_cast<int32_t>(geteuid());
        os_environment.privileges_initialized = 1;
    }
    if (reset) os_disable_privileges();
}

void os_run_as_root(void) {
    if (os_environment.privileges_initialized != 0) return;
    os_become_qova(0);
    os_user_disable_address = os_original_privileges;
    os_environment.process_privileges = static_cast<int32_t>(geteuid());
    ignore_result(seteuid(0));
    os_environment.privileges_initialized = 1;
}

int os_enable_privileges(int quota_only) {
    os_environment.quota_only = quota_only;
    if (os_environment.privileges_initialized == 0) return 1;
    if (installed(os_user_enable_address)) {
        os_user_enable_address();
        return 1;
    }
    uid_t want = privileged_uid();
    if (seteuid(want) != 0 && errno == EPERM && saved_uid() == 0 && seteuid(0) == 0)
        ignore_result(seteuid(want));
    return geteuid() == want ? 1 : 0;
}

void os_disable_privileges(void) {
    if (os_environment.privileges_initialized == 0) return;
    if (installed(os_user_disable_address)) {
        os_user_disable_address();
        return;
    }
    uid_t real = getuid();
    ignore_result(seteuid(real == 0 ? privileged_uid() : real));
}

void os_original_privileges(void) {
    if (os_environment.privileges_initialized == 0) return;
    ignore_result(seteuid(getuid()));
}

void os_set_user_privileges(os_privilege_routine enable, os_privilege_routine disable) {
    os_user_enable_address = enable;
    os_user_disable_address = disable;
}

int os_change_group_name(int permanent, gid_t *org_egid, const vstring *new_group) {
    *org_egid = getegid();
    vstring resolved{};
    os_get_tailor(new_group, &resolved);
    char text[256];
    orve::cs_cstr(&resolved, text, sizeof text);
    gid_t gid = 0;
    bool found = orve::lookup_group_id(text, &gid);
    endgrent();
    if (!found) return 0;
    if (permanent) {
        ignore_result(setgid(gid));
        return getgid() == gid ? 1 : 0;
    }
    ignore_result(setegid(gid));
    return getegid() == gid ? 1 : 0;
}

void os_restore_group_name(gid_t org_egid) {
    ignore_result(setegid(org_egid));
}
