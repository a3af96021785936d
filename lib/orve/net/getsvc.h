/* getsvc.h - the name-service switch table: up to eight sources per database, with their
 * [STATUS=action] items, read once per process from the switch file.
 *
 *   yzk_init_svc()       reads the file unless it was read; always 0. While the file cannot
 *                        be opened the defaults stand and the next call tries again.
 *   yzk_getsvc()         the process-wide table (defaults until the file was read).
 *   yzk_set_svc_file(p)  the file read instead of /etc/nsswitch.conf; only before it was
 *                        read (0), else -1.
 *   svc_parse(f, s)      the parser itself, for any stream (the fuzz target and the tests).
 *
 * Entries: low 8 bits the source code (SVC_FILES, SVC_NIS, SVC_DNS, SVC_NISPLUS,
 * SVC_COMPAT); bits 28..31 the actions that differ from the defaults; SVC_END ends a list
 * shorter than eight. Defaults: every list empty except hosts: files, dns.
 * An item belongs to the source word just before it: after an unknown source (or any other
 * word) it is dropped, before any source it is ignored. Words are case-blind.
 */
#ifndef ORVE_NET_GETSVC_H
#define ORVE_NET_GETSVC_H

#include <orve/orve_api.h>

#include <cstdint>
#include <cstdio>

constexpr const char WQX_SVC_FILE[] = "/etc/nsswitch.conf";
constexpr int SVC_DATABASES = 20;
constexpr int SVC_SOURCES = 8;
constexpr int32_t SVC_END = 99;

// Database indices.
constexpr int SVC_ALIASES = 0, SVC_GROUP = 2, SVC_HOSTS = 3, SVC_NETGROUP = 4, SVC_NETWORKS = 5,
              SVC_PASSWD = 6, SVC_PROTOCOLS = 7, SVC_RPC = 8, SVC_SERVICES = 9, SVC_OTHERS = 19;
// Source codes.
constexpr int32_t SVC_FILES = 0, SVC_NIS = 1, SVC_DNS = 2, SVC_NISPLUS = 97, SVC_COMPAT = 98;
constexpr int32_t SVC_CODE_MASK = 0xff;
// Statuses; an item's bit is the status shifted left by SVC_ACTION_SHIFT.
constexpr uint32_t SVC_STATUS_SUCCESS = 1, SVC_STATUS_UNAVAIL = 2, SVC_STATUS_NOTFOUND = 4,
                   SVC_STATUS_TRYAGAIN = 8;
constexpr int SVC_ACTION_SHIFT = 28;
constexpr uint32_t SVC_SUCCESS_CONTINUE = SVC_STATUS_SUCCESS << SVC_ACTION_SHIFT;
constexpr uint32_t SVC_UNAVAIL_RETURN = SVC_STATUS_UNAVAIL << SVC_ACTION_SHIFT;
constexpr uint32_t SVC_NOTFOUND_RETURN = SVC_STATUS_NOTFOUND << SVC_ACTION_SHIFT;
constexpr uint32_t SVC_TRYAGAIN_RETURN = SVC_STATUS_TRYAGAIN << SVC_ACTION_SHIFT;
// Longest line read, without its NUL.
constexpr int SVC_LINE_MAX = 1023;

struct svcauth_record {
    int32_t passlenmin;
    int32_t passlenmax;
    int32_t softexp;
    int32_t seclevel;
};
struct svcinfo {
    int32_t svcdate;
    int32_t svcpath[SVC_DATABASES][SVC_SOURCES];
    svcauth_record svcauth;
};
static_assert(sizeof(svcinfo) == 4 + SVC_DATABASES * SVC_SOURCES * 4 + 16, "svcinfo layout");

ORVE_API int yzk_init_svc();
ORVE_API svcinfo *yzk_getsvc();
ORVE_API int yzk_set_svc_file(const char *path);

// Sets `s` to the defaults, then reads the items of `f` into it.
void svc_defaults(svcinfo *s);
void svc_parse(FILE *f, svcinfo *s);

#endif
