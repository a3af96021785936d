/* users.h - system users and groups, the MTA's own identity, logins and terminal messages.
 *
 * Identity cache (process-wide, under os_uid_mutex, filled on first need): the MTA user's uid
 * and primary gid (tailor name ORVE_USER, default user "qova"), the uid of ORVE_USER_USERNAME,
 * the real user's login name and home directory (each at most 255 characters), the gid of the
 * ORVE_WORLD_GROUP group and the real user's world privilege. An id of 0 means "unavailable":
 * an account with id 0 is never reported, so root can never be taken for the MTA user.
 *
 * Functions and results:
 *   os_get_ids             fills every output given (any may be null), in argument order; 1
 *                          when all requested values are available, 0 at the first missing one
 *                          (later outputs untouched).
 *   os_get_qova_username   the MTA user's name into buf[len], NUL-terminated, cut at len - 1;
 *                          returns the characters copied.
 *   os_my_username         the caller's login name, "nobody" when unknown.
 *   os_get_home_dir        the caller's home directory, empty when unknown.
 *   os_my_node             always empty.
 *   os_has_world_priv      1 or 0; os_test_if_qova, os_test_if_root: 1 when the real or the
 *                          effective uid is the MTA user's (unknown: 0), or 0.
 *   os_user_info           group membership: 1 member, 0 not, -1 no such group, -2 the caller's
 *                          name unknown, 2 empty group name (or a channel program asking for
 *                          the caller).
 *   os_user_exists         2 user exists (home directory, at most 256 characters, and uid set),
 *                          0 no such user or nothing left of the name, 8 name begins with the
 *                          subaddress character, -2 name holds '@', '%' or '!'.
 *   os_condition_user_name normalises a local part in place and returns the length of the part
 *                          before the first subaddress character or '|'.
 *   os_user_send           true, or false with one of three reason texts.
 *   os_user_logged_in      1 logged in, -1 not, 0 nothing useful in the name, -2 non-local.
 *   os_user_on_system      1 when a login record names the user, else -1.
 *   os_user_sendterminal   1 when at least one of the user's terminals was opened, else -1.
 *
 * Login records: USER_PROCESS records of the utmp file whose user field (up to its width) is
 * a prefix of the name, followed in the name by its end, '+' or '|' (a subaddress), so that
 * "bob+x" finds bob but "bobby" does not. Terminals are "/dev/" + the record's line (":0" is
 * "console"); lines holding ".." or starting with "/" are skipped. A terminal is opened
 * write-only, without becoming the controlling terminal and without blocking, and written
 * only when it is a terminal; control bytes other than TAB, CR and LF go out as '?'.
 *
 * Traps: the utmp walk uses the C library's process-wide enumeration; this module serialises
 * its own walks, but other code of the process that enumerates utmp is not kept out. User and
 * group lookups are the reentrant forms with a buffer that starts at 1024 bytes and grows for
 * entries that need more (large groups).
 */
#ifndef ORVE_OS_USERS_H
#define ORVE_OS_USERS_H

#include <orve/orve_api.h>
#include <orve/orve_types.h>

#include <cstdint>
#include <sys/types.h>

// The local delivery settings of the configuration record (stored in the compiled image, so
// 32-bit switches, 552 bytes); os_user_exists reads only user_case and the first subaddress
// character.
struct os_mailer_configuration {
    int32_t quota_checks;
    int32_t user_case; // 1 keeps the case of user names, any other value folds to lower case
    int32_t format_restrictions;
    char subaddress_char[2];
    char token_char;
    char srs_char;
    int32_t use_mail_delivery;
    int32_t use_mta_sieve;
    vstring mail_delivery_filename;
    vstring mta_sieve_filename;
};
static_assert(sizeof(os_mailer_configuration) == 552, "os_mailer_configuration layout");

// Results of os_user_exists.
constexpr int OS_USER_FOUND = 2;
constexpr int OS_USER_NOT_FOUND = 0;
constexpr int OS_USER_SUBADDRESS_ONLY = 8;
constexpr int OS_USER_NOT_LOCAL = -2;

ORVE_API int os_get_ids(uid_t *uid, uid_t *uuid, gid_t *gid, gid_t *world_gid, int *hasworld,
                        vstring *myname, vstring *myhome);
ORVE_API int32_t os_get_qova_username(char *buf, int32_t len);
ORVE_API void os_my_username(vstring *username);
ORVE_API void os_get_home_dir(vstring *dirname);
ORVE_API void os_my_node(vstring *node);
ORVE_API int os_has_world_priv(void);
ORVE_API int os_test_if_qova(void);
ORVE_API int os_test_if_root(void);

ORVE_API int os_user_info(const vstring *resource, const vstring *user);
ORVE_API int os_user_exists(const vstring *user_name,
                            const os_mailer_configuration *mailer_configuration,
                            vstring *user_directory, vstring *user_file, uint32_t *user_uic,
                            vstring *user_account, unsigned char *user_priority);

ORVE_API int32_t os_condition_user_name(vstring *user_name, int32_t *block_forwarding,
                                        int32_t *block_mail_delivery, char subaddress_char);
ORVE_API bool os_user_send(const vstring *user_name, const bigvstring *message, vstring *reason);
ORVE_API int os_user_logged_in(const vstring *user_name);
ORVE_API int os_user_on_system(const vstring *user_name);
ORVE_API int os_user_sendterminal(const vstring *user_name, const bigvstring *message);

namespace orve {

// The login-record file the walks read; null restores the system's. For tests.
void set_utmp_path(const char *path);

// Forgets every cached identity, as at process start. For tests that change identities in a
// forked child.
void reset_identity_cache();

// The id of the group `name` (NUL-terminated); false when there is no such group.
bool lookup_group_id(const char *name, gid_t *gid);

} // namespace orve

#endif
