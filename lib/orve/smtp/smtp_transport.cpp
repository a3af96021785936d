/* smtp_transport.cpp - the default transport routines over the socket layer, and the
 * do-nothing routines that TURN uses (see smtp_io.h).
 *
 * Status: reply values 9, 136 (no data after ten reads; MX lookup to try again), 138
 * (the dummy MX lookup), 201 (socket error or time-out, other MX failures), 216 (no such
 * host). Limits: a system name of at most 255 characters; at most 32 MX hosts in a 4096-byte
 * work area. Traces only with os_environment.debug_tcp.
 */
#include "smtp/smtp_io.h"

#include "config/channel.h"
#include "config/context.h"
#include "core/lists.h"
#include "core/vstring.h"
#include "net/wqx_mx.h"
#include "net/wqx_socket.h"
#include "os/trace.h"

#include <string>
#include <strings.h>

#include <orve/os_environment.h>

#include <cstring>
#include <netdb.h>

namespace {

constexpr int MX_HOSTS = 32;
constexpr int MX_WORK_BYTES = 4096;
constexpr int HOST_BYTES = 256;

unsigned long trace_id(void *scontext) {
    return static_cast<unsigned long>(reinterpret_cast<uintptr_t>(scontext));
}

void set_timeout(int sd, int32_t timeout) {
    wqx_set_timeout(sd, timeout > 0 ? static_cast<uint32_t>(timeout) * static_cast<uint32_t>(smtp_minute()) : 0);
}

thread_local bool dumps_masked = false;

// The bytes as a dump may show them: everything while an AUTH exchange runs, else the text
// after the mechanism of each AUTH command line.
std::string dump_text(const char *p, int32_t n) {
    if (dumps_masked) return "********";
    std::string t(p, static_cast<size_t>(n));
    for (size_t start = 0; start < t.size();) {
        size_t end = t.find('\n', start);
        if (end == std::string::npos) end = t.size();
        size_t i = start;
        while (i < end && (t[i] == ' ' || t[i] == '\t')) ++i;
        if (end - i > 5 && strncasecmp(t.c_str() + i, "auth", 4) == 0 && (t[i + 4] == ' ' || t[i + 4] == '\t')) {
            size_t m = i + 5;
            while (m < end && (t[m] == ' ' || t[m] == '\t')) ++m;
            while (m < end && t[m] != ' ' && t[m] != '\t' && t[m] != '\r') ++m;
            size_t stop = end > m && t[end - 1] == '\r' ? end - 1 : end;
            if (stop > m + 1) {
                t.replace(m + 1, stop - m - 1, "********");
                end = t.find('\n', m);
                if (end == std::string::npos) end = t.size();
            }
        }
        start = end + 1;
    }
    return t;
}

void dump(const char *p, int32_t n) {
    if (os_environment.trace_level <= 1) return;
    const std::string t = dump_text(p, n);
    segdump_string(t.data(), static_cast<int32_t>(t.size()), -1, 0, nullptr, smtp_debug_output_line);
}

} // namespace

void smtp_mask_dumps(bool on) { dumps_masked = on; }

int32_t smtp_wqx_read(void *scontext, char *line_ptr, int32_t *line_length, int32_t timeout, read_type) {
    const int sd = smtp_scontext_socket(scontext);
    set_timeout(sd, timeout);
    const size_t room = *line_length > 0 ? static_cast<size_t>(*line_length) : 0;
    for (int tries = 1;; ++tries) {
        const long n = wqx_recvfrom(sd, line_ptr, room, 0, nullptr, nullptr);
        if (n > 0) {
            *line_length = static_cast<int32_t>(n);
            if (os_environment.debug_tcp) {
                debug_write_line("smtp_wqx_read: [0x%08lx] read %d bytes\n", trace_id(scontext), static_cast<int>(n));
                dump(line_ptr, static_cast<int32_t>(n));
            }
            return SMTP_OK;
        }
        if (n < 0) {
            if (os_environment.debug_tcp)
                debug_write_line("smtp_wqx_read: [0x%08lx] network read failed\n", trace_id(scontext));
            return SMTP_FAILURE;
        }
        if (tries >= WQX_READ_TRIES) break;
        if (os_environment.debug_tcp)
            debug_write_line("smtp_wqx_read: [0x%08lx] network read returned no data, repeating read\n",
                             trace_id(scontext));
    }
    if (os_environment.debug_tcp)
        debug_write_line("smtp_wqx_read: [0x%08lx] network read returned no data\n", trace_id(scontext));
    return SMTP_AGAIN;
}

int32_t smtp_wqx_write(void *scontext, const char *line_ptr, int32_t line_length, int32_t, int32_t timeout) {
    const int sd = smtp_scontext_socket(scontext);
    set_timeout(sd, timeout);
    const size_t len = line_length > 0 ? static_cast<size_t>(line_length) : 0;
    const long n = wqx_sendto(sd, line_ptr, len, 0, nullptr, 0);
    if (os_environment.debug_tcp) {
        if (n < 0) {
            debug_write_line("smtp_wqx_write: [0x%08lx] network write failed\n", trace_id(scontext));
        } else if (static_cast<size_t>(n) != len) {
            debug_write_line("smtp_wqx_write: [0x%08lx] network write incomplete, wrote %d expected %d\n",
                             trace_id(scontext), static_cast<int>(n), line_length);
        } else if (os_environment.trace_level > 1) {
            debug_write_line("smtp_wqx_write: [0x%08lx] sent %d bytes\n", trace_id(scontext), line_length);
            dump(line_ptr, line_length);
        }
    }
    return n >= 0 && static_cast<size_t>(n) == len ? SMTP_OK : SMTP_FAILURE;
}

int32_t smtp_wqx_close(void *scontext) {
    const int status = wqx_close(smtp_scontext_socket(scontext));
    if (os_environment.debug_tcp) debug_write_line("smtp_wqx_close: [0x%08lx] status %d\n", trace_id(scontext), status);
    return SMTP_OK;
}

int32_t smtp_wqx_getmx(const vstring *system, vstringl **mxlist, int32_t) {
    *mxlist = nullptr;
    char host[HOST_BYTES];
    int32_t n = orve::cs_len(system);
    if (n > HOST_BYTES - 1) n = HOST_BYTES - 1;
    std::memcpy(host, system->body, static_cast<size_t>(n));
    host[n] = '\0';
    char official[HOST_BYTES] = "";
    char own[HOST_BYTES] = "";
    char *local[2];
    int nlocal = 0;
    if (mm_local_channel != nullptr && mm_local_channel->official_hostname.length > 0) {
        orve::cs_cstr(&mm_local_channel->official_hostname, official, sizeof official);
        local[nlocal++] = official;
    }
    if (wqx_gethostname(own, sizeof own) == 0) local[nlocal++] = own;
    char *mx[MX_HOSTS];
    char work[MX_WORK_BYTES];
    int err = 0;
    const int count =
        wqx_getmxrr(host, mx, MX_HOSTS, local, nlocal, work, MX_WORK_BYTES, &err, os_domain_mx, os_debug_mx);
    if (count < 0) return err == HOST_NOT_FOUND ? SMTP_NO_HOST : (err == TRY_AGAIN ? SMTP_AGAIN : SMTP_FAILURE);
    vstringl **tail = mxlist;
    for (int i = 0; i < count; ++i) {
        vstringl *node = nullptr;
        new_vstringl_cache(&node);
        node->link = nullptr;
        node->prev = nullptr;
        initstrings(&node->val, mx[i]);
        *tail = node;
        tail = &node->link;
    }
    return SMTP_OK;
}

int32_t smtp_getmx_dummy(const vstring *, vstringl **mxlist, int32_t) {
    *mxlist = nullptr;
    return SMTP_NOOP;
}

int32_t smtp_open_dummy(void **, int32_t *, const vstring *, const vstring *, const vstring *, const vstring *,
                        int32_t, bigvstring *, vstring *transportinfo, vstring *applicationinfo, int32_t, int32_t,
                        int32_t) {
    if (transportinfo != nullptr) transportinfo->length = 0;
    if (applicationinfo != nullptr) applicationinfo->length = 0;
    return SMTP_OK;
}

int32_t smtp_close_dummy(void *) {
    return SMTP_OK;
}
