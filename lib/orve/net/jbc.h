/* jbc.h - the job-controller client: configuration, login, conversation, every request, and
 * the wake-up datagram.
 *
 * The job controller is a daemon outside the library. The client keeps two TCP connections
 * to it (the main one, and one for the long wait for the first host with work), logs in on
 * each with HMAC-MD5 over the login letter, the process id and the channel, keyed with the
 * shared secret of "ORVE_TABLE:job_controller.cnf", and carries one request line and one
 * reply line at a time. All state is module-level, one instance per process.
 *
 * Status codes (condition values of <orve/qova_err.h>): ORVE__OK; ORVE__FIO (configuration
 * file); ORVE__NET (transport, unexpected reply letter, missing separator); ORVE__NO (a field
 * too long or holding CR, LF or NUL, a refused login, a line over JBC_LINE_MAX); ORVE__NOCHANNEL
 * ('Z'); ORVE__EOF (no message); ORVE__DONE ('Y'); ORVE__DOK ('X'); ORVE__AGN (five 'Y'
 * answers to a request that is sent again on 'Y').
 *
 * Text arguments: pointer and length, a negative length measures up to the NUL; a null
 * pointer or length 0 selects the listed default. Channels and file names over 32 characters
 * are refused; hosts are cut to their last 32. Text outputs take at most capacity - 1
 * characters and a NUL.
 *
 * Concurrency: `Serialize` guards the main connection for one try or one whole listing,
 * `GFSerialize` the GetFirst connection; neither is held across the sleeps between tries.
 * Listing callbacks run under `Serialize` and must not call the client.
 *
 * Traps: after fork the child drops the inherited connections (it never speaks on the
 * parent's logins) and formats its own pid. FAT_Done, FAT_WellDone and FAT_Kill must not run
 * while another thread is inside a request.
 *
 * Wake-up datagram: os_wake_deliver sends one JBC_REQUEST (big-endian 32-bit fields) to the
 * UDP address of the tailor name ORVE_JBC_SERVICE ("host:port"); 1 when sent whole, -2
 * otherwise. os_init_deliver resolves and makes the socket: 0, or -1 (also for a value
 * without a port).
 */
#ifndef ORVE_NET_JBC_H
#define ORVE_NET_JBC_H

#include <orve/orve_api.h>
#include <orve/orve_types.h>

#include <cstdint>

// Buffer of every request and reply line, line end and NUL included.
constexpr int JBC_LINE_MAX = 512;
// Buffer of the login line and its reply.
constexpr int JBC_LOGIN_MAX = 100;
// Longest channel, file name and host field; longest filter field.
constexpr int JBC_NAME_MAX = 32;
constexpr int JBC_FILTER_MAX = 65;
// Tries of one conversation; sends of a request repeated on 'Y'.
constexpr int JBC_TRIES = 5;
constexpr int JBC_Y_SENDS = 5;
// Configuration defaults.
constexpr int32_t JBC_DEFAULT_PORT = 27442;
constexpr int32_t JBC_DEFAULT_TIMEOUT = 30;
constexpr int JBC_SECRET_MAX = 256;
// Longest address text that get_ip_option converts (15 characters).
constexpr int JBC_ADDRESS_TEXT_MAX = 15;
// Words of the statistics record.
constexpr int FAT_STATS_WORDS = 43;
// Bytes of the full path built from a listing line.
constexpr int JBC_PATH_BUFFER = 257;

enum FAT_QueueType_t : int {
    FAT_UNKNOWN = 0,
    FAT_NORMAL = 1,
    FAT_DELAY = 2,
    FAT_BOUNCE = 3,
    FAT_BUSY = 4,
    FAT_MORE = 5
};

enum FAT_ChannelState_t : int { FAT_HELD = 0, FAT_EMPTY = 1, FAT_ACTIVE = 2 };

enum FAT_ConfigType_t : int { FAT_CHANNEL = 'C', FAT_GLOBAL = 'G', FAT_CHANNEL_TEMPLATE = 'T' };

enum FAT_ConfigParameter_t : int {
    FAT_DEBUG = 'D',
    FAT_JOB_LIMIT = 'J',
    FAT_MASTER_JOB = 'M',
    FAT_MAX_MESSAGES = 'M',
    FAT_SLAVE_JOB = 'S',
    FAT_THREAD_DEPTH = 'T'
};

struct fat_cmd_count_t {
    uint32_t total;
    uint32_t good;
};

struct fat_stats_t {
    uint32_t selects;
    fat_cmd_count_t hellogetfirst, helloget, hello, add, getfirst, getwithhost, deletes,
        requeuehost, requeue, listchannels, listmessages, hold, release, submitmaster,
        submitslave, statistics, rebuild;
    uint32_t connections, closedconnections, starttime, inserts, headinserts, tailinserts,
        ipinserts, insertprobes;
};
static_assert(sizeof(fat_stats_t) == FAT_STATS_WORDS * 4, "fat_stats_t layout");

struct FAT_msg_info_t {
    int32_t chanlen, subdir;
    char *filename;
    int32_t filenamelen, priority, recipients, bytecount, ownerlen, hostlen;
    os_system_time creation, last_try, due_date, expiry;
    FAT_QueueType_t queuetype;
    char host[JBC_NAME_MAX + 1], owner[JBC_NAME_MAX + 1], channel[JBC_NAME_MAX + 1];
    vstring fullfilename;
};

using FAT_ChannelCallback = int (*)(void *context, const char *name, int namelen,
                                    FAT_ChannelState_t state);
using FAT_MessageCallback = int (*)(void *context, const char *host, const char *chan,
                                    int chanlen, int subdir, const char *filename,
                                    int filenamelen, const char *fullname, int fullnamelen,
                                    FAT_QueueType_t queuetype, int recipients, const char *owner,
                                    int priority, int bytecount, os_system_time creation,
                                    os_system_time last_try, os_system_time due_date,
                                    os_system_time expiry);
using FAT_TextCallback = int (*)(void *context, const char *text, int textlen);
using FAT_NumberCallback = int (*)(void *context, int number);
using FAT_NumberTextCallback = int (*)(void *context, int number, const char *text, int textlen);
using FAT_HostCountCallback = int (*)(void *context, const char *host, int first, int second);

// Client life cycle.
ORVE_API int FAT_Init();
ORVE_API void FAT_Done();
ORVE_API void FAT_WellDone();
ORVE_API int FAT_Kill();

// Requests.
ORVE_API int FAT_Add(const char *fullname, int fullnamelen, const char *host, int hostlen,
                     int recipients, const char *owner, int ownerlen, int priority, int bytecount,
                     os_system_time aftertime, os_system_time expiry, const char *afterstr);
ORVE_API int FAT_Delete(const char *fullname, int fullnamelen);
ORVE_API int FAT_Reschedule(const vstring *oldfile, const vstring *newfile, int recipient_count,
                            int priority, os_system_time due_date);
ORVE_API int FAT_ReleaseMessage(const char *fullname, int fullnamelen);
ORVE_API int FAT_ReserveMessage(const char *fullname, int fullnamelen, FAT_QueueType_t *queuetype,
                                int *subdir, int *recipients, char *owner, int *ownerlen,
                                int maxownerlen, int *priority, int *bytecount,
                                os_system_time *creation, os_system_time *last_try,
                                os_system_time *due_date, os_system_time *expiry);
ORVE_API int FAT_ReleaseHost(const char *chan, int chanlen, const char *hostname, int hostlen);
ORVE_API int FAT_GetWithHost(const char *chan, int chanlen, const char *hostname, int hostlen,
                             int *subdir, char *filename, int *filelen, int maxfilelen,
                             char *fullname, int *fulllen, int maxfulllen,
                             FAT_QueueType_t *queuetype, int *recipients, char *owner,
                             int *ownerlen, int maxownerlen, int *priority, int *bytecount,
                             os_system_time *creation, os_system_time *last_try,
                             os_system_time *due_date, os_system_time *expiry);
ORVE_API int FAT_GetNotify(char *chan, int *chanlen, int *subdir, char *filename, int *filelen,
                           int maxfilelen, char *fullname, int *fulllen, int maxfulllen,
                           int *priority, os_system_time *creation, os_system_time *last_try,
                           os_system_time *due_date, os_system_time *expiry,
                           os_system_time *notice_due_date, os_system_time *last_notice);
ORVE_API int FAT_GetFirst(const char *chan, int chanlen, int maxwait, int *threaddepth,
                          FAT_QueueType_t *queuetype, char *hostname, int *hostlen,
                          int maxhostlen, int *numberofmessages);
ORVE_API int FAT_GetFirstWild(const char *chan, int chanlen, const char *hostpattern,
                              int hostpatternlen, FAT_QueueType_t *queuetype, char *hostname,
                              int *hostlen, int maxhostlen, int *nmsg, int *threaddepth);
ORVE_API int FAT_RescheduleHost(const char *chan, int chanlen, const char *hostname, int hostlen,
                                os_system_time due_date);
ORVE_API int FAT_SubmitMaster(const char *chan, int chanlen, FAT_QueueType_t queuetype,
                              const char *filter, int filterlen);
ORVE_API int FAT_Hold(const char *chan, int chanlen);
ORVE_API int FAT_Release(const char *chan, int chanlen);
ORVE_API int FAT_SubmitSlave(const char *chan, int chanlen);
ORVE_API int FAT_Sync();
ORVE_API int FAT_NumOfMessages(int *messages, int *delayedmessages);
ORVE_API int FAT_Dump(int debug);
ORVE_API int FAT_Statistics(fat_stats_t *stats);
ORVE_API int FAT_Change_Config(FAT_ConfigType_t type, const char *name,
                               FAT_ConfigParameter_t param, const char *value);
ORVE_API int FAT_ListChannels(void *context, FAT_ChannelCallback callback);
ORVE_API int FAT_ListMessages(void *context, const char *chan, int chanlen,
                              FAT_MessageCallback callback);
ORVE_API int FAT_ListJobs(void *context, FAT_TextCallback chancallback,
                          FAT_NumberCallback jobcallback, FAT_TextCallback hostcallback,
                          FAT_NumberTextCallback msgcallback);
ORVE_API int FAT_NumOfMessagesPerHost(void *context, const char *chan, int chanlen,
                                      FAT_HostCountCallback callback);
ORVE_API int FAT_Reload_Jobs();
ORVE_API int FAT_GetFatInfo(int item_code, void *pointer);
ORVE_API int FAT_IsUp(os_system_time *uptime, int reload_config);

// Wake-up datagram.
ORVE_API int os_wake_deliver(const char *chancode, const vstring *queuename,
                             const shortvstring *aftertime, bool spawnflag, int32_t dopoll,
                             int32_t numberofjobs, int32_t min_prio, int32_t max_prio,
                             const char *start_time, const vstring *start_id,
                             const vstring *name_filter);
ORVE_API int os_init_deliver();

#endif
