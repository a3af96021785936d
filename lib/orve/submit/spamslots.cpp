/* spamslots.cpp - spam-filter slots: loading a library and starting it once per process,
 * making and feeding the per-message handle, failure texts and operator messages; milter
 * connections of a context.
 *
 * Functions: mm_init_spamfilter_mutex, mm_activate_spamfilter, mm_set_spamfilter_error
 * (library-error form), mm_spamfilter_end, mm_activate_milter, mm_close_milters.
 *
 * Slot state per message (mm_spamfilter_ok[s]): length 0 untried, negative in use, positive a
 * failure text. Loading and the system start run under mm_spamfilter_mutex with a test before
 * and after locking; the tables are then read without the lock. A missing required entry point
 * leaves the system handle nil, so a later activation loads again.
 *
 * Each slot's recipient table is MM_SPAMFILTER_HEADS pointer-sized bucket heads, zeroed at
 * every activation and kept from message to message (freed with the context).
 *
 * Texts handed to a library are NUL-terminated copies; counted strings are never read past
 * their length.
 */
#include "submit/spamslots.h"

#include "config/master.h"
#include "core/elements.h"
#include "core/numbers.h"
#include "core/vstring.h"
#include "net/wqx_socket.h"
#include "os/filemap.h"
#include "os/os_mutexes.h"
#include "os/osmsg.h"
#include "os/trace.h"

#include <orve/os_environment.h>

#include <arpa/inet.h>
#include <cstdlib>
#include <cstring>
#include <netinet/in.h>
#include <sys/socket.h>

bmi_handle mm_spamfilter_system[MM_SPAMFILTER_SLOTS] = {};
OS_MUTEX mm_spamfilter_mutex = {};

namespace {

constexpr char BMI_VERSION[] = "3.0";
constexpr int32_t TRANSPORT_REMOTE_ELEMENT = 3;
constexpr int OLD_VERDICT_NAME = 30; // bmiCreateOldStrFromVerdict in mm_spamfilter_names
constexpr int NEW_VERDICT_NAME = 31;
constexpr int FIRST_OPTIONAL_NAME = 9;
constexpr int LAST_OPTIONAL_NAME = 12;

int32_t optional_of(int32_t s) {
    return mm_master_table != nullptr ? mm_master_table->spamfilter_optional[s] : 0;
}

void operator_message(int32_t s, const vstring *out) {
    const int32_t o = optional_of(s);
    if (o <= 1 && o >= -1)
        return;
    vstring msg{};
    catvstrings(&msg, "SPAMFILTER");
    catinteger(&msg, s, 10, 0);
    catvstrings(&msg, ", ");
    catvstring(&msg, out);
    os_sndopr(&msg, mm_master_table != nullptr ? mm_master_table->sndopr_priority : 0);
}

// NUL-terminated copy of a counted string.
struct cstr {
    char text[vstring::capacity + 1];
    explicit cstr(const vstring &v) {
        const int32_t n = v.length > 0 ? v.length : 0;
        std::memcpy(text, v.body, static_cast<size_t>(n));
        text[n] = '\0';
    }
};

bool failed(const mm_spamfilter_routines &r, bmi_error e) {
    return r.bmiErrorIsFatal != nullptr && r.bmiErrorIsFatal(e) == 1;
}

// Resolves the names into the slot's table; the name of the first missing required one, or
// nil when all are there.
const char *load_library(int32_t s, const vstring &library) {
    void **entry = reinterpret_cast<void **>(&mm_spamfilter_table[s]);
    cstr file(library);
    int slot = 0;
    for (int n = 0; n < MM_SPAMFILTER_NAMES; n++) {
        void *value = nullptr;
        int stat = 0;
        os_find_image_symbol(file.text, mm_spamfilter_names[n], &value, &stat);
        if (n == OLD_VERDICT_NAME) {
            entry[slot] = value;
            continue; // the newer name fills the same entry when the older one is missing
        }
        if (n == NEW_VERDICT_NAME) {
            if (entry[slot] == nullptr)
                entry[slot] = value;
            if (entry[slot] == nullptr)
                return mm_spamfilter_names[NEW_VERDICT_NAME];
            slot++;
            continue;
        }
        entry[slot] = value;
        if (value == nullptr && (n < FIRST_OPTIONAL_NAME || n > LAST_OPTIONAL_NAME))
            return mm_spamfilter_names[n];
        slot++;
    }
    return nullptr;
}

bool start_system(mm_context *c, int32_t s) {
    const mm_master_record *m = mm_master_table;
    const vstring empty{};
    const vstring &library = m != nullptr ? m->spamfilter_library[s] : empty;
    if (c->mm_context_debug > 1)
        debug_write_line("Loading spam filter #%d, library %v\n", s, &library);
    if (const char *missing = load_library(s, library)) {
        vstring &ok = c->mm_spamfilter_ok[s];
        ok.length = 0;
        catvstrings(&ok, "Cannot load spam filter ");
        catvstrings(&ok, missing);
        operator_message(s, &ok);
        return false;
    }
    if (c->mm_context_debug > 1)
        debug_write_line("Initializaing spam filter %d system context\n", s);
    const mm_spamfilter_routines &r = mm_spamfilter_table[s];
    cstr config(m != nullptr ? m->spamfilter_config[s] : empty);
    bmi_error e = r.bmiInitSystem(BMI_VERSION, config.text, &mm_spamfilter_system[s]);
    if (failed(r, e)) {
        mm_spamfilter_system[s] = nullptr;
        mm_set_spamfilter_error(s, nullptr, e, "Spam filter system initialization failure",
                                &c->mm_spamfilter_ok[s]);
        return false;
    }
    return true;
}

// Frees the message handle after a failed feeding call.
bool feed_failure(mm_context *c, int32_t s, bmi_error e, const char *text) {
    const mm_spamfilter_routines &r = mm_spamfilter_table[s];
    mm_set_spamfilter_error(s, c->mm_spamfilter_message[s], e, text, &c->mm_spamfilter_ok[s]);
    r.bmiFreeMessage(c->mm_spamfilter_message[s]);
    c->mm_spamfilter_message[s] = nullptr;
    return false;
}

bool start_message(mm_context *c, int32_t s) {
    const mm_spamfilter_routines &r = mm_spamfilter_table[s];
    if (c->mm_context_debug > 1)
        debug_write_line("Initializing spam filter %d message context\n", s);
    bmi_error e = r.bmiInitMessage(mm_spamfilter_system[s], &c->mm_spamfilter_message[s]);
    if (failed(r, e)) {
        c->mm_spamfilter_message[s] = nullptr;
        mm_set_spamfilter_error(s, nullptr, e, "Spam filter message initialization failure",
                                &c->mm_spamfilter_ok[s]);
        return false;
    }
    vstring remote{};
    if (catelement(&remote, TRANSPORT_REMOTE_ELEMENT, '|', &c->mm_log_misc.transportinfo) &&
        remote.length > 0) {
        cstr text(remote);
        e = r.bmiProcessConnection(text.text, c->mm_spamfilter_message[s]);
        if (failed(r, e))
            return feed_failure(c, s, e, "Spam filter connection information processing failure");
    }
    cstr from(c->mm_mapped_return_address);
    e = r.bmiProcessFROM(from.text, c->mm_spamfilter_message[s]);
    if (failed(r, e))
        return feed_failure(c, s, e, "Spam filter mail from processing failure");
    if (r.bmiProcessAUTH != nullptr && c->mm_forced_sender.length > 0) {
        cstr auth(c->mm_forced_sender);
        e = r.bmiProcessAUTH(auth.text, nullptr, c->mm_spamfilter_message[s]);
        if (failed(r, e))
            return feed_failure(c, s, e, "Spam filter authenticated address processing failure");
    }
    return true;
}

} // namespace

void mm_init_spamfilter_mutex() { os_create_mutex(&mm_spamfilter_mutex); }

bool mm_activate_spamfilter(mm_context *c, int32_t s) {
    if (c == nullptr || s < 0 || s >= MM_SPAMFILTER_SLOTS)
        return false;
    if (c->mm_spamfilter_ok[s].length != 0)
        return c->mm_spamfilter_ok[s].length < 0;
    if (c->mm_keep_order)
        return true;
    if (__atomic_load_n(&mm_spamfilter_system[s], __ATOMIC_ACQUIRE) == nullptr) {
        orve::mutex_guard lock(&mm_spamfilter_mutex);
        if (mm_spamfilter_system[s] == nullptr) {
            bmi_handle started = nullptr;
            if (!start_system(c, s))
                return false;
            started = mm_spamfilter_system[s];
            __atomic_store_n(&mm_spamfilter_system[s], started, __ATOMIC_RELEASE);
        }
    }
    if (c->mm_spamfilter_message[s] == nullptr && !start_message(c, s))
        return false;
    c->mm_spamfilter_adrcount[s] = 0;
    if (c->mm_spamfilter_addresses[s] == nullptr)
        c->mm_spamfilter_addresses[s] =
            static_cast<mm_address **>(std::calloc(MM_SPAMFILTER_HEADS, sizeof(mm_address *)));
    if (c->mm_spamfilter_addresses[s] != nullptr)
        std::memset(c->mm_spamfilter_addresses[s], 0, MM_SPAMFILTER_HEADS * sizeof(mm_address *));
    c->mm_spamfilter_ok[s].length = -1;
    return true;
}

void mm_set_spamfilter_error(int32_t s, bmi_handle message, bmi_error e, const char *text,
                             vstring *out) {
    if (s < 0 || s >= MM_SPAMFILTER_SLOTS || out == nullptr)
        return;
    const mm_spamfilter_routines &r = mm_spamfilter_table[s];
    bool done = false;
    if (r.bmiCreateStrFromError != nullptr) {
        char *str = nullptr;
        bmi_error e2 = r.bmiCreateStrFromError(message, e, &str);
        if (!failed(r, e2) && str != nullptr) {
            out->length = 0;
            catvstrings(out, str);
            if (r.bmiFreeStr != nullptr)
                r.bmiFreeStr(str);
            done = true;
        }
    }
    if (!done) {
        static const char *const locations[] = {" - client", " - network", " - server"};
        static const char *const types[] = {" - memory",      " - network",  " - timeout",
                                            " - data",        " - module down", " - type arg",
                                            " - bad version"};
        out->length = 0;
        catvstrings(out, text);
        if (r.bmiErrorGetLocation != nullptr) {
            const int l = r.bmiErrorGetLocation(e);
            if (l >= 1 && l <= 3)
                catvstrings(out, locations[l - 1]);
        }
        if (r.bmiErrorGetType != nullptr) {
            const int t = r.bmiErrorGetType(e);
            if (t >= 1 && t <= 7)
                catvstrings(out, types[t - 1]);
        }
    }
    if (out->length == 0)
        catvstrings(out, text); // a slot that failed always holds a text
    operator_message(s, out);
}

void mm_spamfilter_end() {
    orve::mutex_guard lock(&mm_spamfilter_mutex);
    for (int32_t s = 0; s < MM_SPAMFILTER_SLOTS; s++) {
        if (mm_spamfilter_system[s] == nullptr)
            continue;
        if (mm_spamfilter_table[s].bmiFreeSystem != nullptr)
            mm_spamfilter_table[s].bmiFreeSystem(mm_spamfilter_system[s]);
        __atomic_store_n(&mm_spamfilter_system[s], nullptr, __ATOMIC_RELEASE);
    }
}

bool mm_activate_milter(mm_context *c, const char *mname) {
    const int32_t debug = c != nullptr ? c->mm_context_debug : 0;
    if (c == nullptr || mname == nullptr)
        return false;
    const char *colon = std::strchr(mname, ':');
    const size_t hlen = colon != nullptr ? static_cast<size_t>(colon - mname) : std::strlen(mname);
    char host[vstring::capacity + 1];
    if (hlen > vstring::capacity)
        return false;
    std::memcpy(host, mname, hlen);
    host[hlen] = '\0';
    // The port is read before the host is resolved, so that a malformed name costs no lookup.
    int32_t port = MM_MILTER_PORT;
    if (colon != nullptr) {
        vstring ptext{};
        catvstrings(&ptext, colon + 1);
        int32_t at = 1, value = 0;
        if (ptext.length <= 0 || !getnum(&ptext, &at, &value, orve::byte_set{}) || value < 1 ||
            value > 65535) {
            if (debug > 1)
                debug_write_line("  Invalid milter port %.*s specified\n", ptext.length,
                                 ptext.body);
            return false;
        }
        port = value;
    }
    in_addr addr{};
    if (inet_pton(AF_INET, host, &addr) == 1) {
        addr.s_addr = wqx_inet_addr(host);
    } else {
        int err = 0;
        hostent *h = wqx_gethostbyname(host, &err);
        if (h == nullptr || h->h_addr_list == nullptr || h->h_addr_list[0] == nullptr) {
            if (debug > 1)
                debug_write_line("  Attempt to resolve milter host %s failed with error %d\n",
                                 host, err);
            return false;
        }
        std::memcpy(&addr, h->h_addr_list[0], sizeof addr);
    }
    auto *rec = static_cast<mm_milter_record *>(std::calloc(1, sizeof(mm_milter_record)));
    if (rec == nullptr)
        return false;
    rec->msock = wqx_socket(AF_INET, SOCK_STREAM, 0);
    if (rec->msock < 0) {
        if (debug > 1)
            debug_write_line("  Unable to get socket for milter\n");
        std::free(rec);
        return false;
    }
    wqx_set_timeout(rec->msock, MM_MILTER_TIMEOUT);
    if (debug > 1)
        debug_write_line("  Connecting to milter host %s on port %d\n", host, port);
    sockaddr_in sin{};
    sin.sin_family = AF_INET;
    sin.sin_port = htons(static_cast<uint16_t>(port));
    sin.sin_addr = addr;
    if (wqx_connect(rec->msock, reinterpret_cast<sockaddr *>(&sin), sizeof sin) < 0) {
        if (debug > 1)
            debug_write_line("  Unable to connect to milter\n");
        wqx_close(rec->msock);
        std::free(rec);
        return false;
    }
    rec->link = c->mm_milter;
    c->mm_milter = rec;
    return true;
}

void mm_close_milters(mm_context *c) {
    if (c == nullptr)
        return;
    while (mm_milter_record *r = c->mm_milter) {
        c->mm_milter = r->link;
        wqx_close(r->msock);
        std::free(r);
    }
}
