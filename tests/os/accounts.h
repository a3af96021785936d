// accounts.h - the accounts and groups of this machine that the identity tests use, looked up
// rather than assumed: the account "nobody" with its primary group, and ordinary service
// accounts. A test that needs one that is missing skips, saying which.
#ifndef ORVE_TESTS_OS_ACCOUNTS_H
#define ORVE_TESTS_OS_ACCOUNTS_H

#include <grp.h>
#include <optional>
#include <pwd.h>
#include <set>
#include <string>
#include <sys/types.h>
#include <vector>

namespace accounts {

struct account {
    uid_t uid;
    gid_t gid;
    std::string name, home;
};

inline std::optional<account> by_name(const char *name) {
    const passwd *pw = getpwnam(name);
    if (pw == nullptr) return std::nullopt;
    return account{pw->pw_uid, pw->pw_gid, pw->pw_name, pw->pw_dir ? pw->pw_dir : ""};
}

inline std::optional<account> nobody() {
    return by_name("nobody");
}

inline std::optional<std::string> group_name(gid_t gid) {
    const group *gr = getgrgid(gid);
    if (gr == nullptr) return std::nullopt;
    return std::string(gr->gr_name);
}

inline std::optional<gid_t> group_id(const char *name) {
    const group *gr = getgrnam(name);
    if (gr == nullptr) return std::nullopt;
    return gr->gr_gid;
}

// A name of lower-case letters only: tests change its case, quote it or add to it, and the
// result must be no account.
inline bool plain_name(const std::string &n) {
    if (n.empty()) return false;
    for (char c : n)
        if (c < 'a' || c > 'z') return false;
    return true;
}

// Up to `count` accounts other than root and nobody, in the order of the user database, with
// plain names, their own uids and primary groups (none 0, no two alike) that have a name.
inline std::vector<account> service_accounts(size_t count) {
    std::vector<account> out;
    std::set<uid_t> uids;
    std::set<gid_t> gids;
    std::vector<account> candidates;
    setpwent();
    while (const passwd *pw = getpwent())
        candidates.push_back({pw->pw_uid, pw->pw_gid, pw->pw_name, pw->pw_dir ? pw->pw_dir : ""});
    endpwent();
    for (const auto &a : candidates) {
        if (out.size() == count) break;
        if (a.uid == 0 || a.gid == 0 || a.name == "nobody" || !plain_name(a.name)) continue;
        if (uids.count(a.uid) || gids.count(a.gid) || !group_name(a.gid)) continue;
        const std::optional<account> again = by_name(a.name.c_str());
        if (!again || again->uid != a.uid) continue; // listed twice: names must be unique
        uids.insert(a.uid);
        gids.insert(a.gid);
        out.push_back(a);
    }
    const std::optional<account> nb = nobody();
    if (nb)
        for (auto it = out.begin(); it != out.end();)
            it = it->uid == nb->uid ? out.erase(it) : it + 1;
    return out;
}

} // namespace accounts

#endif
