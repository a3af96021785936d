/* users.cpp - the identity cache, user and group lookups, login records and terminal output.
 *
 * The cache is filled in two phases under os_uid_mutex: users (MTA user, second account, real
 * user) and then, only when asked for, the world group. A value once found is replaced only by
 * a later successful lookup of the same kind; a failed lookup never clears it. The tailor
 * names are resolved before the mutex is taken: a value that begins with "~" asks for the home
 * directory, which comes back into this module (see resolving_depth).
 *
 * Lookups use getpwnam_r, getpwuid_r and getgrnam_r with a buffer of 1024 bytes that doubles on
 * ERANGE up to 1 MiB, so that a group with many members is not taken for a missing one.
 *
 * Terminal messages: the message is copied with every control byte other than TAB, CR and LF
 * replaced by '?', so that no escape sequence reaches a user's terminal. Writes never block:
 * a terminal that is not ready loses the rest of the message.
 */
#include "os/users.h"

#include "core/blanks.h"
#include "core/fatal.h"
#include "core/vstring.h"
#include "os/os_mutexes.h"
#include "os/tailor.h"

#include <orve/os_environment.h>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <grp.h>
#include <mutex>
#include <paths.h>
#include <pwd.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <utmp.h>
#include <vector>

namespace {

constexpr size_t lookup_buffer_start = 1024;
constexpr size_t lookup_buffer_limit = 1u << 20;
constexpr int32_t cached_text_max = 255;

struct user_record {
    uid_t uid = 0;
    gid_t gid = 0;
    std::string name, home;
};

struct group_record {
    gid_t gid = 0;
    std::vector<std::string> members;
};

// Runs a reentrant lookup with a growing buffer; `call` returns the lookup's error number and
// fills its result pointer. True when an entry was found.
template <class Call> bool grow_lookup(Call call) {
    std::vector<char> buf(lookup_buffer_start);
    for (;;) {
        int r = call(buf.data(), buf.size());
        if (r == ERANGE && buf.size() < lookup_buffer_limit) {
            buf.resize(buf.size() * 2);
            continue;
        }
        return r == 0;
    }
}

void fill_user(const struct passwd &pw, user_record *out) {
    out->uid = pw.pw_uid;
    out->gid = pw.pw_gid;
    out->name = pw.pw_name ? pw.pw_name : "";
    out->home = pw.pw_dir ? pw.pw_dir : "";
}

bool user_by_name(const char *name, user_record *out) {
    return grow_lookup([&](char *buf, size_t size) {
        struct passwd pw, *res = nullptr;
        int r = getpwnam_r(name, &pw, buf, size, &res);
        if (r != 0) return r;
        if (res == nullptr) return ENOENT;
        fill_user(pw, out);
        return 0;
    });
}

bool user_by_uid(uid_t uid, user_record *out) {
    return grow_lookup([&](char *buf, size_t size) {
        struct passwd pw, *res = nullptr;
        int r = getpwuid_r(uid, &pw, buf, size, &res);
        if (r != 0) return r;
        if (res == nullptr) return ENOENT;
        fill_user(pw, out);
        return 0;
    });
}

bool group_by_name(const char *name, group_record *out) {
    return grow_lookup([&](char *buf, size_t size) {
        struct group gr, *res = nullptr;
        int r = getgrnam_r(name, &gr, buf, size, &res);
        if (r != 0) return r;
        if (res == nullptr) return ENOENT;
        out->gid = gr.gr_gid;
        out->members.clear();
        for (char **m = gr.gr_mem; m != nullptr && *m != nullptr; ++m)
            out->members.emplace_back(*m);
        return 0;
    });
}

// The identity cache.
uid_t save_uid = 0;
gid_t save_gid = 0;
uid_t save_uuid = 0;
uid_t save_myuid = 0;
bool save_have_name = false;
char save_name[cached_text_max + 1];
int32_t save_namelen = 0;
char save_home[cached_text_max + 1];
int32_t save_homelen = 0;
int save_hasworld = -1;
gid_t save_wgid = 0;
// Set once the world group was found: its id may be 0 (root), so save_wgid cannot say it.
bool save_have_wgid = false;

void store_cut(char *dst, int32_t *len, const std::string &src) {
    size_t n = src.size() < cached_text_max ? src.size() : cached_text_max;
    std::memcpy(dst, src.data(), n);
    dst[n] = '\0';
    *len = static_cast<int32_t>(n);
}

// The value of a tailor name as NUL-terminated text; false when the tailor file lacks it.
bool tailor_text(const char *name, char *out, size_t size) {
    vstring v{};
    bool found = os_get_tailors(name, &v) == 1;
    orve::cs_cstr(&v, out, size);
    return found;
}

// Depth of tailor resolutions made from inside os_get_ids on this thread. Resolving a tailor
// value that begins with "~" asks for the home directory, which comes back here; such an inner
// call looks up only the real user, so the resolution neither recurses nor runs under
// os_uid_mutex (which would deadlock on a non-recursive mutex).
thread_local int resolving_depth = 0;

struct resolved_names {
    bool have = false;
    char uuser[258] = "";
    char qova[258] = "";
    char world[258] = "";
};

void resolve_user_names(resolved_names *r) {
    if (resolving_depth > 0) return;
    ++resolving_depth;
    if (!tailor_text("ORVE_USER_USERNAME", r->uuser, sizeof r->uuser)) r->uuser[0] = '\0';
    os_get_qova_username(r->qova, sizeof r->qova);
    --resolving_depth;
    r->have = true;
}

bool resolve_world_name(resolved_names *r) {
    if (resolving_depth > 0) return false;
    ++resolving_depth;
    bool found = tailor_text("ORVE_WORLD_GROUP", r->world, sizeof r->world);
    --resolving_depth;
    return found && r->world[0] != '\0';
}

// First phase: the MTA user, the second account and the real user. Caller holds os_uid_mutex.
void fill_users(const resolved_names &r) {
    if (r.have && r.uuser[0] != '\0') {
        user_record u;
        if (user_by_name(r.uuser, &u) && u.uid != 0) save_uuid = u.uid;
    }
    if (r.have) {
        user_record q;
        if (user_by_name(r.qova, &q)) {
            if (q.uid != 0) save_uid = q.uid;
            if (q.gid != 0) save_gid = q.gid;
        }
    }
    save_myuid = getuid();
    user_record me;
    if (user_by_uid(save_myuid, &me)) {
        store_cut(save_name, &save_namelen, me.name);
        store_cut(save_home, &save_homelen, me.home);
        save_have_name = true;
        if (std::strcmp(save_name, "root") == 0 || (r.have && std::strcmp(save_name, r.qova) == 0))
            save_hasworld = 1;
    }
    endpwent();
}

// Second phase: the world group and, when still open, the real user's membership in it.
// Caller holds os_uid_mutex.
void fill_world_group(const char *world) {
    group_record g;
    if (group_by_name(world, &g)) {
        save_wgid = g.gid;
        save_have_wgid = true;
        if (save_hasworld == -1 && save_have_name) {
            save_hasworld = 0;
            for (const auto &m : g.members)
                if (m == save_name) save_hasworld = 1;
        }
    }
    endgrent();
}

int get_ids(uid_t *uid, uid_t *uuid, gid_t *gid, gid_t *world_gid, int *hasworld, vstring *myname,
            vstring *myhome) {
    bool need;
    {
        orve::mutex_guard guard(&os_uid_mutex);
        need = (uid && save_uid == 0) || (uuid && save_uuid == 0) || (gid && save_gid == 0) ||
               (hasworld && save_hasworld == -1) || ((myname || myhome) && !save_have_name);
    }
    resolved_names names;
    if (need) resolve_user_names(&names);
    {
        orve::mutex_guard guard(&os_uid_mutex);
        if (need) fill_users(names);
        if (uid) {
            if (save_uid == 0) return 0;
            *uid = save_uid;
        }
        if (uuid) {
            if (save_uuid == 0) return 0;
            *uuid = save_uuid;
        }
        if (gid) {
            if (save_gid == 0) return 0;
            *gid = save_gid;
        }
        if (myname) {
            if (!save_have_name) return 0;
            orve::cs_set(myname, save_name, save_namelen);
        }
        if (myhome) {
            if (!save_have_name) return 0;
            orve::cs_set(myhome, save_home, save_homelen);
        }
        need = (world_gid && !save_have_wgid) || (hasworld && save_hasworld == -1);
    }
    bool have_world = need && resolve_world_name(&names);
    orve::mutex_guard guard(&os_uid_mutex);
    if (have_world) fill_world_group(names.world);
    if (world_gid) {
        if (!save_have_wgid) return 0;
        *world_gid = save_wgid;
    }
    if (hasworld) {
        if (save_hasworld == -1) return 0;
        *hasworld = save_hasworld;
    }
    return 1;
}

// --- login records ---

std::mutex utmp_mutex;
std::string utmp_override; // empty: the system's file

// Calls fn(record) for each USER_PROCESS record until it returns false.
template <class Fn> void walk_logins(Fn fn) {
    std::lock_guard<std::mutex> lock(utmp_mutex);
    utmpname(utmp_override.empty() ? _PATH_UTMP : utmp_override.c_str());
    setutent();
    struct utmp buf, *rec = nullptr;
    while (getutent_r(&buf, &rec) == 0 && rec != nullptr) {
        if (rec->ut_type != USER_PROCESS) continue;
        if (!fn(*rec)) break;
    }
    endutent();
}

// True when the record names the user: its user field is a prefix of the name that ends the
// name, ends before a subaddress ('+' or '|'), or fills the whole field.
bool record_names(const struct utmp &rec, const char *name, size_t len) {
    size_t n = strnlen(rec.ut_user, sizeof rec.ut_user);
    if (n == 0 || n > len || std::memcmp(rec.ut_user, name, n) != 0) return false;
    return n == len || n == sizeof rec.ut_user || name[n] == '+' || name[n] == '|';
}

// The terminal path of a record's line into out; false for a line that is not a plain name
// under /dev.
bool terminal_path(const struct utmp &rec, char *out, size_t size) {
    size_t n = strnlen(rec.ut_line, sizeof rec.ut_line);
    std::string line(rec.ut_line, n);
    if (line == ":0") line = "console";
    if (line.empty() || line[0] == '/') return false;
    for (size_t p = 0; p <= line.size();) {
        size_t e = line.find('/', p);
        if (e == std::string::npos) e = line.size();
        if (line.compare(p, e - p, "..") == 0 && e - p == 2) return false;
        p = e + 1;
    }
    std::string path = "/dev/" + line;
    if (path.size() >= size) return false;
    std::memcpy(out, path.c_str(), path.size() + 1);
    return true;
}

// Writes text to a terminal without blocking; gives up when the terminal is not ready.
void write_terminal(int fd, const char *text, size_t len) {
    while (len > 0) {
        ssize_t w = write(fd, text, len);
        if (w < 0 && errno == EINTR) continue;
        if (w <= 0) return;
        text += w;
        len -= static_cast<size_t>(w);
    }
}

// Copies the name as NUL-terminated text (at most 256 characters).
size_t name_text(const vstring *user_name, char *out) {
    size_t n = user_name ? static_cast<size_t>(orve::cs_len(user_name)) : 0;
    std::memcpy(out, user_name ? user_name->body : "", n);
    out[n] = '\0';
    return n;
}

bool has_nonlocal_char(const vstring *name) {
    int32_t n = orve::cs_len(name);
    for (int32_t i = 0; i < n; ++i) {
        char c = name->body[i];
        if (c == ':' || c == '%' || c == '!') return true;
    }
    return false;
}

} // namespace

void orve::set_utmp_path(const char *path) {
    std::lock_guard<std::mutex> lock(utmp_mutex);
    utmp_override = path ? path : "";
}

void orve::reset_identity_cache() {
    orve::mutex_guard guard(&os_uid_mutex);
    save_uid = 0;
    save_gid = 0;
    save_uuid = 0;
    save_myuid = 0;
    save_have_name = false;
    save_namelen = 0;
    save_homelen = 0;
    save_hasworld = -1;
    save_wgid = 0;
    save_have_wgid = false;
}

bool orve::lookup_group_id(const char *name, gid_t *gid) {
    group_record g;
    if (!group_by_name(name, &g)) return false;
    *gid = g.gid;
    return true;
}

int os_get_ids(uid_t *uid, uid_t *uuid, gid_t *gid, gid_t *world_gid, int *hasworld,
               vstring *myname, vstring *myhome) {
    return orve::guarded(
        0, [&] { return get_ids(uid, uuid, gid, world_gid, hasworld, myname, myhome); });
}

int32_t os_get_qova_username(char *buf, int32_t len) {
    if (buf == nullptr || len < 1) return 0;
    vstring v{};
    if (os_get_tailors("ORVE_USER", &v) != 1) v.length = 0;
    const char *text = v.body;
    int32_t n = orve::cs_len(&v);
    if (n == 0) {
        text = "qova";
        n = 4;
    }
    if (n > len - 1) n = len - 1;
    std::memcpy(buf, text, static_cast<size_t>(n));
    buf[n] = '\0';
    return n;
}

void os_my_username(vstring *username) {
    if (os_get_ids(nullptr, nullptr, nullptr, nullptr, nullptr, username, nullptr) != 1)
        orve::cs_set(username, "nobody", 6);
}

void os_get_home_dir(vstring *dirname) {
    if (os_get_ids(nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, dirname) != 1)
        dirname->length = 0;
}

void os_my_node(vstring *node) {
    node->length = 0;
}

int os_has_world_priv(void) {
    int h = 0;
    if (os_get_ids(nullptr, nullptr, nullptr, nullptr, &h, nullptr, nullptr) != 1) return 0;
    return h == 1 ? 1 : 0;
}

int os_test_if_qova(void) {
    uid_t uid = 0;
    if (os_get_ids(&uid, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr) != 1) return 0;
    return getuid() == uid || geteuid() == uid ? 1 : 0;
}

int os_test_if_root(void) {
    return getuid() == 0 || geteuid() == 0 ? 1 : 0;
}

int os_user_info(const vstring *resource, const vstring *user) {
    int32_t ulen = user ? orve::cs_len(user) : 0;
    if (resource == nullptr || orve::cs_len(resource) == 0 ||
        (os_environment.jacket_access && ulen == 0))
        return 2;
    char name[cached_text_max + 1];
    if (ulen > 0) {
        int32_t n = ulen > cached_text_max ? cached_text_max : ulen;
        std::memcpy(name, user->body, static_cast<size_t>(n));
        name[n] = '\0';
    } else {
        vstring me{};
        if (os_get_ids(nullptr, nullptr, nullptr, nullptr, nullptr, &me, nullptr) != 1) return -2;
        orve::cs_cstr(&me, name, sizeof name);
    }
    char group_name[vstring::capacity + 1];
    orve::cs_cstr(resource, group_name, sizeof group_name);
    group_record g;
    if (!group_by_name(group_name, &g)) return -1;
    for (const auto &m : g.members) {
        const char *a = m.c_str(), *b = name;
        while (*a && *b &&
               lower_case(static_cast<unsigned char>(*a)) ==
                   lower_case(static_cast<unsigned char>(*b))) {
            ++a;
            ++b;
        }
        if (*a == '\0' && *b == '\0') return 1;
    }
    return 0;
}

int os_user_exists(const vstring *user_name, const os_mailer_configuration *mailer_configuration,
                   vstring *user_directory, vstring * /*user_file*/, uint32_t *user_uic,
                   vstring * /*user_account*/, unsigned char *user_priority) {
    *user_priority = 0;
    int32_t len = user_name->length;
    if (len >= 512) len %= 512;
    if (len < 0) len = 0;
    if (len > vstring::capacity) len = vstring::capacity;
    const char *p = user_name->body;
    if (len >= 2 && p[0] == '"' && p[len - 1] == '"') {
        ++p;
        len -= 2;
    }
    if (len > 0 && p[0] == '~') {
        ++p;
        --len;
    }
    if (len == 0) {
        user_directory->length = 0;
        return OS_USER_NOT_FOUND;
    }
    char sub = mailer_configuration ? mailer_configuration->subaddress_char[0] : '\0';
    bool keep_case = mailer_configuration && mailer_configuration->user_case == 1;
    if (p[0] == sub) {
        user_directory->length = 0;
        return OS_USER_SUBADDRESS_ONLY;
    }
    char name[vstring::capacity + 1];
    int32_t k = 0;
    bool stopped = false, has_nul = false;
    for (int32_t i = 0; i < len; ++i) {
        char c = p[i];
        if (c == '@' || c == '%' || c == '!') return OS_USER_NOT_LOCAL;
        if (stopped) continue;
        if (c == sub) {
            stopped = true;
            continue;
        }
        if (c == '\0') has_nul = true;
        name[k++] = keep_case ? c : static_cast<char>(lower_case(static_cast<unsigned char>(c)));
    }
    name[k] = '\0';
    user_record u;
    // A NUL inside the name would cut it short for the system lookup: no such user.
    if (k == 0 || has_nul || !user_by_name(name, &u)) {
        user_directory->length = 0;
        return OS_USER_NOT_FOUND;
    }
    orve::cs_set(user_directory, u.home.data(), static_cast<int32_t>(u.home.size()));
    *user_uic = static_cast<uint32_t>(u.uid);
    return OS_USER_FOUND;
}

int32_t os_condition_user_name(vstring *user_name, int32_t *block_forwarding,
                               int32_t *block_mail_delivery, char subaddress_char) {
    int32_t n = orve::cs_len(user_name);
    char *b = user_name->body;
    if (n >= 3 && b[0] == '"' && b[n - 1] == '"') {
        char tmp[vstring::capacity];
        int32_t k = 0;
        for (int32_t i = 1; i < n - 1; ++i) {
            if (b[i] == '\\') {
                if (i + 1 < n - 1) tmp[k++] = b[++i];
                continue;
            }
            tmp[k++] = b[i];
        }
        std::memcpy(b, tmp, static_cast<size_t>(k));
        user_name->length = k;
    }
    compress_blanks(user_name, user_name);
    n = orve::cs_len(user_name);
    char first = n > 0 ? b[0] : '\0';
    if (first == '_' || first == '`' || first == '~') {
        *block_forwarding = 1;
        *block_mail_delivery = first == '_' ? 1 : 0;
        std::memmove(b, b + 1, static_cast<size_t>(n - 1));
        user_name->length = --n;
    } else {
        *block_forwarding = 0;
        *block_mail_delivery = 0;
    }
    int32_t stop = n + 1;
    for (int32_t i = 0; i < n; ++i)
        if (b[i] == subaddress_char || b[i] == '|') {
            stop = i + 1;
            break;
        }
    return stop - 1;
}

bool os_user_send(const vstring *user_name, const bigvstring *message, vstring *reason) {
    vstring name = *user_name;
    int32_t bf = 0, bm = 0;
    int32_t user_part = os_condition_user_name(&name, &bf, &bm, '+');
    if (has_nonlocal_char(&name)) {
        initstrings(reason, "Cannot send to a non-local user");
        return false;
    }
    if (user_part < 1) {
        initstrings(reason, "User's name contains no useful info");
        return false;
    }
    if (os_user_sendterminal(&name, message) == -1) {
        initstrings(reason, "Cannot send to terminal");
        return false;
    }
    return true;
}

int os_user_logged_in(const vstring *user_name) {
    vstring name = *user_name;
    int32_t bf = 0, bm = 0;
    int32_t user_part = os_condition_user_name(&name, &bf, &bm, '+');
    if (has_nonlocal_char(&name)) return -2;
    if (user_part < 1) return 0;
    return os_user_on_system(&name);
}

int os_user_on_system(const vstring *user_name) {
    char name[vstring::capacity + 1];
    size_t len = name_text(user_name, name);
    bool found = false;
    walk_logins([&](const struct utmp &rec) {
        found = record_names(rec, name, len);
        return !found;
    });
    return found ? 1 : -1;
}

int os_user_sendterminal(const vstring *user_name, const bigvstring *message) {
    char name[vstring::capacity + 1];
    size_t len = name_text(user_name, name);
    char text[bigvstring::capacity];
    size_t tlen = message ? static_cast<size_t>(orve::cs_len(message)) : 0;
    for (size_t i = 0; i < tlen; ++i) {
        unsigned char c = static_cast<unsigned char>(message->body[i]);
        bool control = c < 32 || c == 127;
        text[i] = control && c != '\t' && c != '\r' && c != '\n' ? '?' : static_cast<char>(c);
    }
    bool any = false;
    walk_logins([&](const struct utmp &rec) {
        char path[sizeof "/dev/" + sizeof rec.ut_line + 8];
        if (!record_names(rec, name, len) || !terminal_path(rec, path, sizeof path)) return true;
        int fd = open(path, O_WRONLY | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
        if (fd < 0) return true;
        if (isatty(fd)) {
            any = true;
            write_terminal(fd, text, tlen);
        }
        close(fd);
        return true;
    });
    return any ? 1 : -1;
}
