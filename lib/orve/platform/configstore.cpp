/* configstore.cpp - our central configuration store over a small key=value file (see
 * configstore.h). Values are kept in one table built at opening; nothing is written back. */
#include "platform/configstore.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <map>
#include <string>
#include <strings.h>
#include <unistd.h>

namespace {

// Parses the named file into one process-wide table and answers typed reads from it. Both handle
// calls return that same object, and lookup gives nothing until configmsg_init_default has set the
// open flag, so the typed reads fall back to their defaults before opening and after
// configmsg_free. The order is config_store_set_file, then configmsg_init_default, then reads;
// each opening discards the earlier table. The pid file calls need no open store: they use only
// the file's path, whose directory they share.
struct store {
    std::string file;
    std::map<std::string, std::string, std::less<>> values; // looked up by C text without a copy
    bool open = false;
};

store &the_store() {
    static store s;
    return s;
}

std::string trim(const std::string &s) {
    size_t b = s.find_first_not_of(" \t\r");
    if (b == std::string::npos) return "";
    size_t e = s.find_last_not_of(" \t\r");
    return s.substr(b, e - b + 1);
}

const std::string *lookup(void *cache, const char *name) {
    store *s = static_cast<store *>(cache);
    if (s == nullptr || !s->open || name == nullptr) return nullptr;
    auto it = s->values.find(std::string_view(name));
    return it == s->values.end() ? nullptr : &it->second;
}

// The path "/etc/orve/store.conf" and the service "imap" give "/etc/orve/imap.pid"; a path without
// a slash, or no path at all, gives "./imap.pid".
std::string pid_path(const char *service) {
    const std::string &f = the_store().file;
    const size_t slash = f.rfind('/');
    const std::string dir = slash == std::string::npos ? "." : f.substr(0, slash);
    return dir + "/" + service + ".pid";
}

// The name becomes part of a path, so a slash in it would lead out of the store's directory.
bool safe_service(const char *service) {
    return service && *service && std::strchr(service, '/') == nullptr &&
           std::strcmp(service, ".") != 0 && std::strcmp(service, "..") != 0;
}

} // namespace

extern "C" {

// The table changes only at the next opening, but the pid file calls follow the new path at once.
void config_store_set_file(const char *path) { the_store().file = path ? path : ""; }

int configmsg_init_default(void) {
    store &s = the_store();
    s.values.clear();
    s.open = false;
    if (s.file.empty()) {
        s.open = true;
        return 0;
    }
    FILE *f = std::fopen(s.file.c_str(), "re");
    if (f == nullptr) {
        if (errno == ENOENT) {
            s.open = true;
            return 0;
        }
        // The fallback -1 keeps a failed open from being returned as 0, which means success.
        return errno ? errno : -1;
    }
    char *line = nullptr;
    size_t cap = 0;
    int result = 0;
    while (getline(&line, &cap, f) >= 0) {
        // trim does not strip the line feed, so blanks before it survive the first pass; once it
        // is popped, the second trim drops them along with the carriage return of a CRLF line.
        std::string l = trim(line);
        if (!l.empty() && l.back() == '\n') l.pop_back();
        l = trim(l);
        if (l.empty() || l[0] == '#' || l[0] == ';') continue;
        const size_t eq = l.find('=');
        if (eq == std::string::npos || eq == 0) {
            result = EINVAL;
            break;
        }
        // emplace leaves an existing key alone, which is what makes the first line of a name win.
        // Only the first '=' splits: "a = b=c" stores "b=c" under "a".
        s.values.emplace(trim(l.substr(0, eq)), trim(l.substr(eq + 1)));
    }
    // getline returns -1 both at the end of the file and on a read error; ferror tells them apart,
    // so a partly read file is not taken for a complete one.
    if (std::ferror(f) && result == 0) result = EIO;
    std::free(line);
    std::fclose(f);
    if (result != 0) {
        s.values.clear();
        return result;
    }
    s.open = true;
    return 0;
}

void configmsg_free(void) {
    store &s = the_store();
    s.values.clear();
    s.open = false;
}

void *config_getdefaultcache(void) { return &the_store(); }

void *configmsg_get_pset(void) { return &the_store(); }

// The returned text points into the table, so a new configmsg_init_default ends its life just as
// configmsg_free does.
const char *config_get_string(void *cache, const char *name, const char *def) {
    const std::string *v = lookup(cache, name);
    return v ? v->c_str() : def;
}

char *config_get_stringcopy(void *cache, const char *name, const char *def) {
    const std::string *v = lookup(cache, name);
    if (v) return strdup(v->c_str());
    return def ? strdup(def) : nullptr;
}

int config_get_int(void *cache, const char *name, int def) {
    const std::string *v = lookup(cache, name);
    if (v == nullptr || v->empty()) return def;
    errno = 0;
    char *end = nullptr;
    const long n = std::strtol(v->c_str(), &end, 10);
    // The whole value must be a number in the 32-bit range: "12k" stops at 'k' and gives def, as
    // does "3000000000".
    if (errno != 0 || *end != '\0' || n < INT32_MIN || n > INT32_MAX) return def;
    return static_cast<int>(n);
}

int config_get_switch(void *cache, const char *name, int def) {
    const std::string *v = lookup(cache, name);
    if (v == nullptr) return def;
    for (const char *t : {"1", "yes", "true", "on"})
        if (strcasecmp(v->c_str(), t) == 0) return 1;
    for (const char *f : {"0", "no", "false", "off"})
        if (strcasecmp(v->c_str(), f) == 0) return 0;
    return def;
}

int configmsg_writepidfile(const char *service, const char *state) {
    if (!safe_service(service)) return -1;
    const std::string path = pid_path(service), tmp = path + ".new";
    // O_NOFOLLOW makes the open fail when the temporary name is a symbolic link, instead of
    // writing through it.
    int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (fd < 0) return -1;
    char text[64];
    const int n = std::snprintf(text, sizeof text, "%ld %s\n", static_cast<long>(getpid()),
                                state ? state : "");
    const bool ok = n > 0 && ::write(fd, text, static_cast<size_t>(n)) == n;
    // close stands first so that the descriptor is released whatever the write did. rename runs
    // only when both succeeded and replaces the file in one step, so a reader finds the old file
    // or the new one.
    if (::close(fd) != 0 || !ok || ::rename(tmp.c_str(), path.c_str()) != 0) {
        ::unlink(tmp.c_str());
        return -1;
    }
    return 0;
}

int configmsg_readpidfile(const char *service, int *pid) {
    if (!safe_service(service) || pid == nullptr) return -1;
    FILE *f = std::fopen(pid_path(service).c_str(), "re");
    if (f == nullptr) return -1;
    long p = 0;
    const int got = std::fscanf(f, "%ld", &p);
    std::fclose(f);
    // Zero and negative numbers are refused because kill would take them for process groups.
    if (got != 1 || p <= 0) return -1;
    *pid = static_cast<int>(p);
    return 0;
}

int configmsg_removepidfile(const char *service) {
    if (!safe_service(service)) return -1;
    return ::unlink(pid_path(service).c_str()) == 0 ? 0 : -1;
}

// The server root is a store parameter; the program path does not change it here.
const char *getpath_serverroot(const char * /*progname*/, int /*flag*/) {
    return config_get_string(config_getdefaultcache(), "local.serverroot", "");
}

} // extern "C"
