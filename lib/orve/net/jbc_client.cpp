/* jbc_client.cpp - the job-controller client's configuration, logins, line readers and
 * conversation; see jbc.h and jbc_internal.h.
 *
 * Configuration ("ORVE_TABLE:job_controller.cnf", NAME=value, read once per process until
 * FAT_WellDone): tcp_port (27442), interface_address (127.0.0.1; "localhost", "any", "all"
 * give 127.0.0.1; a value of 16 characters or more, or not digits and dots, keeps the
 * default), secret (empty; at most 256 characters), timeout (30 s, main connection only).
 * Only the precalculated HMAC key state is kept: the secret's copies (our counted string,
 * the option value, the file's read buffer) are overwritten before the call returns.
 *
 * Login line: letter ':' pid ':' channel ':' digest LF, the digest over letter, pid and
 * channel; the reply's first letter decides: the login letter OK, 'Z' ORVE__NOCHANNEL,
 * another ORVE__NO, no line ORVE__NET. An open socket always means a logged-in connection.
 */
#include "net/jbc_internal.h"

#include "core/format.h"
#include "core/vstring.h"
#include "net/wqx_socket.h"
#include "os/options.h"
#include "os/osfile.h"
#include "os/tailor.h"
#include "platform/p_thread.h"

#include <orve/os_environment.h>
#include <orve/qova_err.h>

#include <arpa/inet.h>
#include <cstdio>
#include <cstring>
#include <strings.h>
#include <sys/socket.h>
#include <unistd.h>

namespace jbc {

int32_t Port = -1;
uint32_t BindAddress = htonl(INADDR_LOOPBACK); // the default until configured
sockaddr_in Server{};
int32_t Timeout = JBC_DEFAULT_TIMEOUT;
char Pidstr[PID_TEXT] = "";
int Pidlen = 0;
int Sock = -1;
int Gf_Sock = -1;
pthread_mutex_t Serialize = PTHREAD_MUTEX_INITIALIZER;
pthread_mutex_t GFSerialize = PTHREAD_MUTEX_INITIALIZER;
const char Waitletter[7] = " NDB  ";

namespace {

constexpr char CONFIG_FILE[] = "ORVE_TABLE:job_controller.cnf";
constexpr char LOOPBACK[] = "127.0.0.1";
constexpr char HEX[] = "0123456789abcdef";
constexpr int32_t OPT_TRIM = 2;
constexpr unsigned char WIPE_FILL = 0xFF;
// The stdio buffer of the configuration file, wiped after reading (it held the secret).
constexpr size_t CONFIG_IOBUF = 4096;

// Process whose pid the text and the open connections belong to (0 before the first use).
pid_t owner_pid = 0;

void format_pid() {
    Pidlen = snprintf(Pidstr, sizeof Pidstr, "%d", static_cast<int>(getpid()));
}

void wipe(void *p, size_t n) {
    std::memset(p, WIPE_FILL, n);
    explicit_bzero(p, n);
}

option *find_key(option *list, const char *key) {
    const int32_t n = static_cast<int32_t>(strlen(key));
    for (option *o = list; o != nullptr; o = o->link)
        if (o->optname.length == n && strncasecmp(o->optname.body, key, n) == 0) return o;
    return nullptr;
}

// Overwrites the value text of an option in its value chunks.
void wipe_option_value(option *o) {
    if (o == nullptr || o->optvalbase < 0) return;
    int32_t left = o->optvallen;
    int32_t offset = o->optvalbase;
    for (bigvstringl *c = o->optvalptr; c != nullptr && left > 0; c = c->link) {
        const int32_t have = orve::cs_len(&c->val) - offset;
        if (have > 0) {
            const int32_t k = left < have ? left : have;
            wipe(c->val.body + offset, static_cast<size_t>(k));
            left -= k;
        }
        offset = 0;
    }
}

bool get_string_option(option **list, const char *key, vstring *out) {
    vstring name;
    initstrings(&name, key);
    return get_option_string(list, &name, out);
}

bool get_int_option(option **list, const char *key, int32_t *out) {
    vstring name;
    initstrings(&name, key);
    int32_t v = 0;
    if (!get_option_int(list, &name, &v)) return false;
    *out = v;
    return true;
}

bool get_ip_option(option **list, const char *key, uint32_t *address) {
    vstring value;
    value.length = 0;
    if (!get_string_option(list, key, &value)) return false;
    const int32_t n = orve::cs_len(&value);
    if (n > JBC_ADDRESS_TEXT_MAX) return false;
    char text[JBC_ADDRESS_TEXT_MAX + 1];
    std::memcpy(text, value.body, static_cast<size_t>(n));
    text[n] = '\0';
    if (strcasecmp(text, "localhost") == 0 || strcasecmp(text, "any") == 0 ||
        strcasecmp(text, "all") == 0) {
        *address = inet_addr(LOOPBACK);
        return true;
    }
    if (n == 0) return false;
    for (int32_t i = 0; i < n; ++i)
        if (!(text[i] == '.' || (text[i] >= '0' && text[i] <= '9'))) return false;
    *address = wqx_inet_addr(text);
    return true;
}

// Reads the configuration file; caller holds Serialize.
int configure() {
    format_pid();
    std::memset(&Server, 0, sizeof Server); // unconfigured: a zero address, never the old one
    vstring name, path;
    initstrings(&name, CONFIG_FILE);
    os_get_tailor(&name, &path);
    FILE *f = nullptr;
    int e1 = 0, e2 = 0;
    const int rc = os_open_file(&f, &path, read_only, 0, &e1, &e2);
    if (rc == 0 || rc == -1 || f == nullptr) return ORVE__FIO;
    static char iobuf[CONFIG_IOBUF];
    setvbuf(f, iobuf, _IOFBF, sizeof iobuf);
    option *list = nullptr;
    const bool ok = read_options(f, &list, OPT_TRIM);
    os_close_file(f);
    wipe(iobuf, sizeof iobuf);
    if (!ok) {
        wipe_option_value(find_key(list, "secret"));
        dispose_options(&list);
        return ORVE__FIO;
    }
    int32_t port = JBC_DEFAULT_PORT, timeout = JBC_DEFAULT_TIMEOUT;
    uint32_t address = inet_addr(LOOPBACK);
    vstring secret;
    secret.length = 0;
    // A port that is not a positive number keeps the default: Port > 0 marks the client
    // configured.
    if (get_int_option(&list, "tcp_port", &port) && (port <= 0 || port > UINT16_MAX))
        port = JBC_DEFAULT_PORT;
    get_int_option(&list, "timeout", &timeout);
    get_ip_option(&list, "interface_address", &address);
    get_string_option(&list, "secret", &secret);
    wipe_option_value(find_key(list, "secret"));
    dispose_options(&list);
    digest_precalc(reinterpret_cast<const unsigned char *>(secret.body),
                   orve::cs_len(&secret));
    wipe(&secret, sizeof secret);
    BindAddress = address;
    Timeout = timeout;
    std::memset(&Server, 0, sizeof Server);
    Server.sin_family = AF_INET;
    Server.sin_port = htons(static_cast<uint16_t>(port));
    Server.sin_addr.s_addr = BindAddress;
    __atomic_store_n(&Port, port, __ATOMIC_RELEASE);
    return ORVE__OK;
}

int open_socket(int *sock) {
    *sock = wqx_socket(AF_INET, SOCK_STREAM, 0);
    if (*sock < 0) {
        *sock = -1;
        return -1;
    }
    if (wqx_connect(*sock, reinterpret_cast<const sockaddr *>(&Server), sizeof Server) != 0) {
        wqx_close(*sock);
        *sock = -1;
        return -1;
    }
    return 0;
}

// Sends the login on *sock and reads the answer; closes *sock unless it succeeded.
int login(int *sock, char letter, const char *chan, int chanlen) {
    if (chanlen < 0) chanlen = chan != nullptr ? static_cast<int>(strlen(chan)) : 0;
    char digest[DIGEST_HEX];
    checksum(letter, Pidstr, Pidlen, chan, chanlen, digest);
    char line[JBC_LOGIN_MAX];
    const int n = snprintf(line, sizeof line, "%c:%.*s:%.*s:%s\n", letter, Pidlen, Pidstr,
                           chanlen, chan, digest);
    int status;
    if (n <= 0 || n >= static_cast<int>(sizeof line)) {
        status = ORVE__NO; // a channel too long for the login line
    } else if (wqx_send(*sock, line, static_cast<size_t>(n), 0) < n) {
        status = ORVE__NET;
    } else {
        const int got = read1line(*sock, line, JBC_LOGIN_MAX);
        if (got == 0) status = ORVE__NET;
        else if (line[0] == letter) status = ORVE__OK;
        else if (line[0] == 'Z') status = ORVE__NOCHANNEL;
        else status = ORVE__NO;
    }
    if (status != ORVE__OK) {
        wqx_close(*sock);
        *sock = -1;
    }
    return status;
}

} // namespace

void jbc_fork_check() {
    const pid_t me = getpid();
    if (__atomic_load_n(&owner_pid, __ATOMIC_ACQUIRE) == me) return;
    p_thread_lock_global_np();
    if (owner_pid != me) {
        // Sockets and pid text of another process (the parent before fork): close our copies
        // of its descriptors, never its logins, and speak with our own pid from now on.
        if (owner_pid != 0) {
            if (Sock >= 0) wqx_close(Sock);
            if (Gf_Sock >= 0) wqx_close(Gf_Sock);
            Sock = -1;
            Gf_Sock = -1;
            if (Port > 0) format_pid();
        }
        __atomic_store_n(&owner_pid, me, __ATOMIC_RELEASE);
    }
    p_thread_unlock_global_np();
}

void close_main() {
    if (Sock >= 0) wqx_close(Sock);
    Sock = -1;
}

void close_gf() {
    if (Gf_Sock >= 0) wqx_close(Gf_Sock);
    Gf_Sock = -1;
}

void checksum(char letter, const char *pid, int pidlen, const char *chan, int chanlen,
              char *digest) {
    if (pidlen < 0) pidlen = pid != nullptr ? static_cast<int>(strlen(pid)) : 0;
    if (chanlen < 0) chanlen = chan != nullptr ? static_cast<int>(strlen(chan)) : 0;
    const char *parts[3] = {&letter, pid != nullptr ? pid : "", chan != nullptr ? chan : ""};
    const int lens[3] = {1, pid != nullptr ? pidlen : 0, chan != nullptr ? chanlen : 0};
    unsigned char raw[DIGEST_BYTES];
    digest_parts(parts, lens, 3, raw);
    for (int i = 0; i < DIGEST_BYTES; ++i) {
        digest[2 * i] = HEX[raw[i] >> 4];
        digest[2 * i + 1] = HEX[raw[i] & 0x0f];
    }
    digest[2 * DIGEST_BYTES] = '\0';
}

void queue_type(char letter, FAT_QueueType_t *type) {
    switch (letter) {
    case 'N': *type = FAT_NORMAL; break;
    case 'D': *type = FAT_DELAY; break;
    case 'B': *type = FAT_BOUNCE; break;
    case 'I': *type = FAT_BUSY; break;
    case 'M': *type = FAT_MORE; break;
    default: *type = FAT_UNKNOWN; break;
    }
}

int hello(const char *chan, int chanlen) {
    if (Port <= 0) configure(); // its failure leaves a zero address, which fails to connect
    if (open_socket(&Sock) != 0) return ORVE__NET;
    wqx_set_timeout(Sock, static_cast<uint32_t>(Timeout > 0 ? Timeout : 0));
    return login(&Sock, 'h', chan, chanlen);
}

int hello_get_first(const char *chan, int chanlen) {
    if (open_socket(&Gf_Sock) != 0) return ORVE__NET;
    return login(&Gf_Sock, 'H', chan, chanlen);
}

int read1line(int sock, char *buffer, int maxlen) {
    int n = 0;
    while (n < maxlen - 1) {
        const long got = wqx_recv(sock, buffer + n, static_cast<size_t>(maxlen - 1 - n), MSG_PEEK);
        if (got <= 0) return 0;
        buffer[n + got] = '\0';
        char *lf = static_cast<char *>(std::memchr(buffer + n, '\n', static_cast<size_t>(got)));
        if (lf == nullptr) {
            if (wqx_recv(sock, buffer + n, static_cast<size_t>(got), 0) != got) return 0;
            n += static_cast<int>(got);
            continue;
        }
        const long take = (lf - (buffer + n)) + 1;
        if (wqx_recv(sock, buffer + n, static_cast<size_t>(take), 0) != take) return 0;
        int len = n + static_cast<int>(take) - 1; // LF dropped
        if (len > 0 && buffer[len - 1] == '\r') --len;
        buffer[len] = '\0';
        return len;
    }
    return 0; // the line does not fit
}

int readline(int sock, char *buffer, int maxlen) {
    int n = 0;
    while (n < maxlen - 1) {
        char c;
        if (wqx_recv(sock, &c, 1, 0) != 1) {
            if (sock == Sock) close_main();
            buffer[n] = '\0';
            return 0;
        }
        if (c == '\n') break;
        buffer[n++] = c;
    }
    buffer[n] = '\0';
    return 1;
}

int converse(const char *chan, int chanlen, char *buffer, int buflen, int maxlen) {
    jbc_fork_check();
    // The reply is read over the request; a later try must send the request, not the part
    // of a failed reply that the reader left in the buffer.
    char request[JBC_LINE_MAX];
    if (buflen <= 0 || buflen > static_cast<int>(sizeof request)) return ORVE__NO;
    std::memcpy(request, buffer, static_cast<size_t>(buflen));
    for (int tries = 0; tries < JBC_TRIES; ++tries) {
        if (tries > 0) os_centi_sleep(tries * CENTIS);
        std::memcpy(buffer, request, static_cast<size_t>(buflen));
        pthread_mutex_lock(&Serialize);
        if (Sock < 0 && hello(chan, chanlen) != ORVE__OK) {
            pthread_mutex_unlock(&Serialize);
            continue;
        }
        if (wqx_send(Sock, buffer, static_cast<size_t>(buflen), 0) == buflen &&
            read1line(Sock, buffer, maxlen) > 0) {
            pthread_mutex_unlock(&Serialize);
            return ORVE__OK;
        }
        close_main();
        pthread_mutex_unlock(&Serialize);
    }
    return ORVE__NET;
}

int converse_add(char *buffer, int buflen, int maxlen) {
    return converse("*", 1, buffer, buflen, maxlen);
}

} // namespace jbc

using namespace jbc;

int FAT_Init() {
    jbc_fork_check();
    if (__atomic_load_n(&Port, __ATOMIC_ACQUIRE) > 0) return ORVE__OK;
    pthread_mutex_lock(&Serialize);
    const int status = Port > 0 ? ORVE__OK : configure();
    pthread_mutex_unlock(&Serialize);
    return status;
}

void FAT_Done() {
    jbc_fork_check();
    pthread_mutex_lock(&Serialize);
    close_main();
    pthread_mutex_unlock(&Serialize);
    pthread_mutex_lock(&GFSerialize);
    close_gf();
    pthread_mutex_unlock(&GFSerialize);
}

void FAT_WellDone() {
    FAT_Done();
    if (Port > 0) __atomic_store_n(&Port, -1, __ATOMIC_RELEASE);
}

int FAT_Kill() {
    FAT_Init();
    pthread_mutex_lock(&Serialize);
    if (Sock < 0) {
        const int status = hello("*", 1);
        if (status != ORVE__OK) {
            pthread_mutex_unlock(&Serialize);
            return status;
        }
    }
    static const char kill_line[] = "X:\n";
    (void)wqx_send(Sock, kill_line, sizeof kill_line - 1, 0);
    pthread_mutex_unlock(&Serialize);
    FAT_Done();
    return ORVE__OK;
}
