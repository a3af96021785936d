/* getsvc.cpp - the name-service switch parser.
 *
 * Functions: yzk_init_svc, yzk_getsvc, yzk_set_svc_file, svc_defaults, svc_parse.
 * The file is read under p_thread_lock_global_np with `svcs_initted` tested before and after;
 * once read the table never changes. The tokenizer keeps its line on the caller's stack, so
 * svc_parse needs no lock of its own.
 * Words: letters (folded to lower case) and digits; every other character separates them,
 * '#' ends the line. Lines longer than SVC_LINE_MAX are read in pieces.
 */
#include "net/getsvc.h"

#include "platform/p_thread.h"

#include <atomic>
#include <cstring>
#include <string>

namespace {

constexpr svcinfo default_table() {
    svcinfo s{};
    for (auto &db : s.svcpath)
        for (int32_t &e : db) e = SVC_END;
    s.svcpath[SVC_HOSTS][0] = SVC_FILES;
    s.svcpath[SVC_HOSTS][1] = SVC_DNS;
    return s;
}

// The defaults from the start (constant initialisation); the table read from the file is
// published once, by pointer, and never changed or freed, so readers need no lock.
svcinfo svcs = default_table();
std::atomic<svcinfo *> svcs_current{&svcs};
std::atomic<bool> svcs_initted{false};
// A function-local object: the seam may be set from a static initialiser of the program.
std::string &svc_path() {
    static std::string path = WQX_SVC_FILE;
    return path;
}

struct keyword {
    const char *word;
    int value;
};
constexpr keyword databases[] = {
    {"aliases", SVC_ALIASES},     {"group", SVC_GROUP},        {"hosts", SVC_HOSTS},
    {"netgroup", SVC_NETGROUP},   {"networks", SVC_NETWORKS},  {"passwd", SVC_PASSWD},
    {"protocols", SVC_PROTOCOLS}, {"rpc", SVC_RPC},            {"services", SVC_SERVICES},
    {"automount", SVC_OTHERS},    {"bootparams", SVC_OTHERS},  {"ethers", SVC_OTHERS},
    {"netmasks", SVC_OTHERS},     {"publickey", SVC_OTHERS},   {"sendmailvars", SVC_OTHERS},
    {"shadow", SVC_OTHERS},       {"ipnodes", SVC_OTHERS}};
constexpr keyword sources[] = {{"files", SVC_FILES},     {"local", SVC_FILES},   {"nis", SVC_NIS},
                               {"dns", SVC_DNS},         {"bind", SVC_DNS},      {"nisplus", SVC_NISPLUS},
                               {"compat", SVC_COMPAT},   {"xfn", SVC_COMPAT},    {"nds", SVC_COMPAT}};
constexpr keyword statuses[] = {{"success", SVC_STATUS_SUCCESS},
                                {"unavail", SVC_STATUS_UNAVAIL},
                                {"notfound", SVC_STATUS_NOTFOUND},
                                {"tryagain", SVC_STATUS_TRYAGAIN}};

template <size_t N> int find(const keyword (&table)[N], const char *word) {
    for (const keyword &k : table)
        if (strcmp(k.word, word) == 0) return k.value;
    return -1;
}

// The words of a stream, one at a time.
struct tokenizer {
    FILE *f = nullptr;
    char line[SVC_LINE_MAX + 1] = "";
    size_t pos = 0;
    bool have_line = false;

    // Keeps letters (lower-cased) and digits; runs of anything else become one blank, none at
    // the start; a final blank goes; '#' ends the line.
    static void cleanup(char *s) {
        char *out = s;
        for (char *p = s; *p != '\0' && *p != '#'; ++p) {
            unsigned char c = static_cast<unsigned char>(*p);
            if (c >= 'A' && c <= 'Z') c = static_cast<unsigned char>(c + ('a' - 'A'));
            if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'))
                *out++ = static_cast<char>(c);
            else if (out > s && out[-1] != ' ')
                *out++ = ' ';
        }
        if (out > s && out[-1] == ' ') --out;
        *out = '\0';
    }

    // The next word into `word` (at most SVC_LINE_MAX characters); false at the end.
    bool get_token(char *word) {
        for (;;) {
            if (have_line && line[pos] != '\0') {
                size_t n = 0;
                while (line[pos] != '\0' && line[pos] != ' ') word[n++] = line[pos++];
                word[n] = '\0';
                if (line[pos] == ' ') ++pos;
                return true;
            }
            if (fgets(line, sizeof line, f) == nullptr) return false;
            cleanup(line);
            pos = 0;
            have_line = true;
        }
    }
};

} // namespace

void svc_defaults(svcinfo *s) { *s = default_table(); }

void svc_parse(FILE *f, svcinfo *s) {
    svc_defaults(s);
    if (f == nullptr) return;
    tokenizer tok;
    tok.f = f;
    char word[SVC_LINE_MAX + 1];
    int db = -1;           // current database
    int count = 0;         // sources stored for it
    int target = -1;       // the entry an item applies to: the source word just before it
    uint32_t pending = 0;  // a status waiting for its action
    while (tok.get_token(word)) {
        int v;
        if ((v = find(databases, word)) >= 0) {
            db = v;
            for (int32_t &e : s->svcpath[db]) e = SVC_END;
            count = 0;
            target = -1;
            pending = 0;
        } else if (strcmp(word, "seclevel") == 0 || strcmp(word, "bsd") == 0) {
            // ignored; the database stays current
        } else if ((v = find(sources, word)) >= 0) {
            pending = 0;
            if (db < 0) continue;
            if (count < SVC_SOURCES) {
                s->svcpath[db][count] = v;
                target = count++;
            } else {
                target = SVC_SOURCES - 1; // items after the extra sources go to the eighth
            }
        } else if ((v = find(statuses, word)) >= 0) {
            pending = static_cast<uint32_t>(v);
        } else if (pending != 0 && (strcmp(word, "return") == 0 || strcmp(word, "continue") == 0)) {
            const bool ret = word[0] == 'r';
            // Success returns by default; the others continue by default.
            const bool differs = pending == SVC_STATUS_SUCCESS ? !ret : ret;
            if (differs && db >= 0 && target >= 0)
                s->svcpath[db][target] =
                    static_cast<int32_t>(static_cast<uint32_t>(s->svcpath[db][target]) | (pending << SVC_ACTION_SHIFT));
            pending = 0;
        } else {
            // An unknown source (or any other word): the items after it have no source.
            target = -1;
            pending = 0;
        }
    }
}

int yzk_init_svc() {
    if (svcs_initted.load(std::memory_order_acquire)) return 0;
    p_thread_lock_global_np();
    if (!svcs_initted.load(std::memory_order_relaxed)) {
        // A file that cannot be opened leaves the defaults in force; the next call tries again.
        FILE *f = fopen(svc_path().c_str(), "r");
        if (f != nullptr) {
            auto *fresh = new svcinfo;
            svc_parse(f, fresh);
            fclose(f);
            svcs_current.store(fresh, std::memory_order_release);
            svcs_initted.store(true, std::memory_order_release);
        }
    }
    p_thread_unlock_global_np();
    return 0;
}

svcinfo *yzk_getsvc() { return svcs_current.load(std::memory_order_acquire); }

int yzk_set_svc_file(const char *path) {
    int r = -1;
    p_thread_lock_global_np();
    if (!svcs_initted.load(std::memory_order_relaxed) && path != nullptr) {
        svc_path() = path;
        r = 0;
    }
    p_thread_unlock_global_np();
    return r;
}
