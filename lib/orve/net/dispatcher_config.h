/* dispatcher_config.h - the dispatcher configuration file (ORVE_DISPATCHER_CONFIG): a
 * DEFAULT section and one [SERVICE=name] group per service, read into service records.
 *
 *   config_load(short_name, index, app)  1 found (record and stored name copied), 0 not
 *        found (DEFAULT record, short_name "DEFAULT"; for "*" past the end nothing copied),
 *        -1 the file did not open (errno of the open) or did not read (EEXIST). Names are
 *        compared exactly (upper case). "*" enumerates by index in file order; the file is
 *        re-read on every call except an enumeration with index > 0 while a load is held.
 *   config_set_wp_timeout(t)             the DEFAULT wp_timeout of later loads (30).
 *   dispatcher_svc_info_get(name, list)  count of nodes (services for "*" or null, in the
 *        reverse order of the file); -1 null list; -2 out of memory (nothing kept).
 *   dispatcher_svc_info_free(list)       null allowed.
 *   short_hostname                       the program's short host name, for logfile names
 *        ('?', "%s", "%S"); set before loading, never written here.
 *
 * Text fields hold at most 255 characters (user and group 15); a logfile name that the
 * substitution makes longer than its field is dropped with a message rather than cut. Not
 * thread-safe: one thread loads at a time (the worker loads once, before its threads).
 */
#ifndef ORVE_NET_DISPATCHER_CONFIG_H
#define ORVE_NET_DISPATCHER_CONFIG_H

#include <orve/orve_api.h>

#include <cstdint>
#include <pthread.h>

constexpr int DISP_MAX_PORTS = 10;
constexpr int DISP_MAX_CONNS = 50;
constexpr int DISP_DNS_DOMAINS = 5;

struct app_struct {
    void *commands;
    pthread_t thread_id;
    int32_t state, shutflag;
    int32_t num_ports;
    int32_t tcp_port[DISP_MAX_PORTS];
    int32_t num_tls_ports;
    int32_t tls_port[DISP_MAX_PORTS];
    pthread_mutex_t ports_accessed;
    int32_t ports_accessed_count;
    uint32_t bind_addr;
    char unix_domain_dir[256];
    char unix_domain[256];
    char short_name[16];
    char image_name[256];
    char logfile_name[256];
    int32_t min_procs, max_procs;
    int32_t cur_procs, tot_procs, pend_procs, fail_count;
    int32_t min_conns, max_conns, max_shutdown;
    int32_t cur_shutdown;
    int32_t max_life_time, max_life_conns, max_idle_time, debug, ucx_hold, historical_time;
    int32_t do_ident;
    int32_t backlog, astlm, biolm, bytlm, cpulm, diolm, enqlm, fillm, jtquota, pgflquota, prclm,
        tqelm, wsdefault, wsextent, wsquota, trace_total_buffer_size, trace_per_conn_buffer_size,
        priority;
    char parameter[256];
    int32_t stacksize;
    void *accepting;
    int32_t max_handoffs;
    int32_t accept_inprog;
    void **counts;
    pthread_mutex_t conn_handoff_mutex;
    pthread_cond_t conn_handoff_cond;
    pthread_mutex_t busy, procs_mutex;
    void *procs;
    void **procsort;
    int32_t needs_dcl, set_network, new_features, wp_timeout;
    char user[16], group[16];
    int32_t toomanyprocs_printed;
    int32_t rbl_verify;
    char dns_verify_domains[DISP_DNS_DOMAINS][256];
    int32_t min_bits;
    char bits_reject_msg[256];
};

struct dispatcher_svc_info_s {
    dispatcher_svc_info_s *next;
    int32_t num_ports;
    int32_t ports[DISP_MAX_PORTS];
    int32_t num_tls_ports;
    int32_t tls_ports[DISP_MAX_PORTS];
    char name[16];
    char ip_addr[32];
};

ORVE_API extern char short_hostname[64];

ORVE_API int config_load(char *short_name, int index, app_struct *app);
ORVE_API void config_set_wp_timeout(int timeout);
ORVE_API int dispatcher_svc_info_get(const char *service_name, dispatcher_svc_info_s **list);
ORVE_API void dispatcher_svc_info_free(dispatcher_svc_info_s *list);

#endif
