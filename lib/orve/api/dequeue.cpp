/* dequeue.cpp - the exported calls with which a channel program delivers the messages of its
 * channel: start and end a dequeue, take a message, report each recipient's outcome, and end
 * the message (removed, deferred, or its temporarily failed recipients re-enqueued).
 *
 * Holds: dequeue_initialize, QOVAdequeueInitialize, QOVAgetMessage, QOVAmessageDelete,
 * QOVArecipientDisposition2, QOVArecipientDisposition, do_return, QOVAreturn,
 * QOVAdequeueMessage, QOVAdeferMessage, QOVAdequeueMessageEnd, dequeue_message_end and
 * QOVAdequeueEnd, with their underscore forms. QOVAmessageDelete reserves the file first in
 * job-controller mode (ORVE__AGN for a busy file, which stays).
 *
 * Status codes: reply values of the queue reader converted (rpvaluetoerror); ORVE__BADCONTEXT
 * for a null handle, and for a record without a reading context in the calls that use one;
 * ORVE__NOCHANNEL without an own channel and for an own channel the loaded configuration
 * lacks; at the start of a dequeue of the own channel with a handle, the failure of a queue
 * cache that cannot be opened
 * (ORVE__FIO for the queue directory of mode 1 or a mode that names no cache, the job
 * controller's start-up status in mode 2), with a text that names it; ORVE__INSVIRMEM; ORVE__EOF for any failure of the
 * queue walk; ORVE__STRTRU when a file name or return address was cut (the message stays
 * open); ORVE__BAD for a disposition action outside 1..7 (perm is still set).
 *
 * Single-file mode: a dequeue started with a null handle address works on the process-wide
 * default queue context; each QOVAgetMessage then makes a new record for the caller's handle.
 *
 * Notices: the return list goes to do_return, which hands it to the submission's return of bad
 * messages (mm_return_bad_messages) with the open message as its text.
 */
#include "api/apistrings.h"
#include "api/msgfile.h"
#include "api/outcomes.h"
#include "api/state.h"
#include "complete/complete.h"
#include "core/fatal.h"
#include "core/lists.h"
#include "core/reply.h"
#include "config/master.h"
#include "core/vstring.h"
#include "os/queuename.h"
#include "os/tailor.h"
#include "net/jbc.h"
#include "queue/qu_reader.h"
#include "rewrite/hostlookup.h"
#include "submit/context.h"
#include "submit/envelope.h"
#include "submit/msgtext.h"
#include "submit/recipient.h"
#include "complete/returnbad.h"

#include <orve/qova.h>

#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <string>
#include <type_traits>
#include <unistd.h>

namespace {

// An empty channel argument of the dequeue start: the program's own channel.
constexpr char BLANK_CHANNEL[] = " ";
// Reply values from here on end the walk.
constexpr rp_replyval WALK_FAILED_FROM = 128;
// quc_rkill flags: count the attempt and reschedule, or hand the file back unchanged.
constexpr int32_t RKILL_COUNTED = 3;
constexpr int32_t RKILL_UNCHANGED = 0;
// Log letter of a recipient handed to a new queue copy.
constexpr char LETTER_REQUEUED = 'Z';
constexpr int32_t API_WADR_PICKY = 2;
// Capacity of the full path of a file the job controller hands out.
constexpr int API_FAT_PATH_MAX = 256;

bool ok(int32_t status) { return (status & 1) != 0; }

api_qu_context *record_of(const QOVA_dq *dq) {
    return dq != nullptr ? static_cast<api_qu_context *>(dq->really_is_void) : nullptr;
}

api_qu_context *new_record() {
    auto *r = static_cast<api_qu_context *>(std::calloc(1, sizeof(api_qu_context)));
    if (r != nullptr) r->host_len = -1;
    return r;
}

// The queue cache modes (the option QUEUE_CACHE_MODE; 2 when it is not set).
constexpr int32_t CACHE_MODE_DIRECTORY = 1;
constexpr int32_t CACHE_MODE_JOB_CONTROLLER = 2;
constexpr char JBC_CONFIG_NAME[] = "ORVE_TABLE:job_controller.cnf";

std::string reason_text(int error) {
    char buf[128];
    return strerror_r(error != 0 ? error : EIO, buf, sizeof buf);
}

// Sets the process's failure text and returns the status: the text the caller reads with
// QOVAgetErrorText when it has no message handle.
int32_t refuse_start(int32_t status, const std::string &text) {
    mm_set_reply(201, text.c_str());
    return status;
}

// A channel program must name a channel of the configuration: another name would find an
// empty queue for ever, with nothing said.
int32_t check_channel(const ch_chancode chan) {
    if (!api_configured() || mm_lookup_channel(chan) != nullptr) return ORVE__OK;
    const std::string name(chan, static_cast<size_t>(channel_text_length(chan)));
    return refuse_start(ORVE__NOCHANNEL, "the configuration has no channel " + name);
}

// The queue cache the configured mode reads must be there: a walk over a cache that cannot
// be opened ends at once, which a channel program cannot tell from an empty queue.
int32_t check_queue_cache(const ch_chancode chan) {
    if (!api_configured()) return ORVE__OK;
    const int32_t mode = os_environment.queue_cache_mode;
    const std::string name(chan, static_cast<size_t>(channel_text_length(chan)));
    if (mode == CACHE_MODE_DIRECTORY) {
        const vstring *prefix = os_queue_dir_prefix();
        const std::string dir = (prefix != nullptr ? orve::vtext(*prefix) : std::string()) + name + "/";
        DIR *d = opendir(dir.c_str());
        if (d != nullptr) {
            closedir(d);
            return ORVE__OK;
        }
        const int error = errno;
        // The directory and the reason first: a cut at the text's capacity loses only the mode.
        return refuse_start(ORVE__FIO, "cannot open the queue directory " + dir + " of channel " +
                                           name + ": " + reason_text(error) + " (QUEUE_CACHE_MODE=1)");
    }
    if (mode == CACHE_MODE_JOB_CONTROLLER) {
        const int32_t status = FAT_Init();
        if (status == ORVE__OK) return ORVE__OK;
        vstring logical{}, path{};
        orve::cs_sets(&logical, JBC_CONFIG_NAME);
        resolve(&path, &logical, false, false);
        const std::string file = orve::vtext(path);
        const int error = access(file.c_str(), R_OK) == 0 ? EINVAL : errno;
        return refuse_start(status, "cannot reach the job controller: cannot read " + file +
                                        ": " + reason_text(error) +
                                        " (the queue cache of QUEUE_CACHE_MODE=2, the default; "
                                        "1 reads the queue directories)");
    }
    return refuse_start(ORVE__FIO, "QUEUE_CACHE_MODE=" + std::to_string(mode) +
                                       " names no queue cache (1: the queue directories, 2: the "
                                       "job controller)");
}

int32_t dequeue_initialize(QOVA_dq *dq, const char *log_channel) {
    api_state.do_delayed = std::getenv("QOVA_DELAYED") != nullptr;
    const int32_t status = rpvaluetoerror(qu_init());
    if (dq == nullptr) {
        if (ok(status)) add_state(qova_state_qu);
        return status;
    }
    ch_chancode chan;
    std::memset(chan, ' ', sizeof chan);
    std::memcpy(chan, log_channel, strnlen(log_channel, sizeof chan));
    const bool own = chan[0] == ' ';
    if (own && our_channel(chan) == 0) {
        dq->really_is_void = nullptr;
        return ORVE__NOCHANNEL;
    }
    // The program's own channel walks the queue cache; a channel named to QOVAqueueWait is
    // the job controller's to know (it answers for a channel it lacks).
    if (own && ok(status)) {
        int32_t refused = check_channel(chan);
        if (refused == ORVE__OK) refused = check_queue_cache(chan);
        if (refused != ORVE__OK) {
            dq->really_is_void = nullptr;
            return refused;
        }
    }
    qu_context *context = nullptr;
    if (ok(status)) {
        const int32_t opened = rpvaluetoerror(quc_deinit(&context, chan));
        if (!ok(opened)) {
            dq->really_is_void = nullptr;
            return opened;
        }
    }
    add_state(qova_state_quc);
    api_qu_context *r = new_record();
    if (r == nullptr) {
        quc_deend(&context);
        dq->really_is_void = nullptr;
        return ORVE__INSVIRMEM;
    }
    r->qova_dq_context = context;
    int32_t n = 0;
    while (n < API_CHANCODE_LENGTH && chan[n] != ' ' && chan[n] != '\0') {
        r->chan[n] = chan[n];
        ++n;
    }
    r->chan[n] = '\0';
    r->chan_len = n;
    dq->really_is_void = r;
    return status;
}

// The two output conventions of the message fetch.
struct out_camel {
    char *p;
    int32_t *n;
};
struct out_desc {
    const api_descriptor *d;
    uint16_t *n;
};
int32_t put(const vstring *v, out_camel o) { return vstring_tostring(v, o.p, o.n); }
int32_t put(const vstring *v, out_desc o) { return vstring_todesc(v, o.d, o.n); }

int32_t dequeue_end(QOVA_dq *dq);

// The next message of the reserved host from the job controller. A path that already failed
// to open in this call ends the host's queue: a controller that keeps offering it would
// otherwise be asked forever.
int32_t fat_rfile(QOVA_dq *dq, char *filename, int32_t *filename_len, char *from, int32_t *from_len) {
    api_qu_context *r = record_of(dq);
    if (r->host_len < 0) return ORVE__EOF;
    char failed[API_FAT_PATH_MAX + 1] = "";
    int32_t answer;
    for (;;) {
        char full[API_FAT_PATH_MAX + 1];
        int fulllen = 0;
        FAT_QueueType_t qt = api_state.do_delayed ? FAT_DELAY : FAT_NORMAL;
        answer = FAT_GetWithHost(r->chan, r->chan_len, r->host, r->host_len, nullptr, nullptr,
                                 nullptr, 0, full, &fulllen, API_FAT_PATH_MAX, &qt, nullptr,
                                 nullptr, nullptr, 0, nullptr, nullptr, nullptr, nullptr, nullptr,
                                 nullptr);
        if (answer != ORVE__OK) break;
        if (failed[0] != '\0' && std::strcmp(failed, full) == 0) {
            FAT_ReleaseMessage(full, fulllen);
            answer = ORVE__EOF;
            break;
        }
        vstring file, retadr, envid;
        initstring(&file, full, fulllen);
        retadr.length = envid.length = 0;
        if (ok(rpvaluetoerror(quc_rinit(r->qova_dq_context, &file, &retadr, &envid)))) {
            vstring_tostring(&file, filename, filename_len);
            vstring_tostring(&retadr, from, from_len);
            return ORVE__OK;
        }
        FAT_ReleaseMessage(full, fulllen);
        if (failed[0] == '\0') std::memcpy(failed, full, static_cast<size_t>(fulllen) + 1);
    }
    if (answer != ORVE__EOF) FAT_ReleaseHost(r->chan, r->chan_len, r->host, r->host_len);
    r->host[0] = '\0';
    r->host_len = -1;
    dequeue_end(dq);
    return answer;
}

int32_t queue_wait(QOVA_dq *dq, int32_t *flags, int32_t *msg_count, const char *channel,
                   int32_t channel_len, int32_t wait, int32_t thread_depth) {
    if (dq == nullptr) return ORVE__BADCONTEXT;
    ch_chancode chan;
    std::memset(chan, ' ', sizeof chan);
    if (channel == nullptr || channel_len < 1 || channel[0] == ' ') {
        if (our_channel(chan) == 0) return ORVE__NOCHANNEL;
    } else {
        std::memcpy(chan, channel, static_cast<size_t>(channel_len < API_CHANCODE_LENGTH ? channel_len : API_CHANCODE_LENGTH));
    }
    char padded[API_CHANCODE_LENGTH + 1];
    std::memcpy(padded, chan, sizeof chan);
    padded[API_CHANCODE_LENGTH] = '\0';
    int32_t status = dequeue_initialize(dq, padded);
    if (!ok(status)) return status;
    api_qu_context *r = record_of(dq);
    r->do_fat = 1;
    if (wait < 1) wait = 0;
    int depth = thread_depth < 1 ? 1 : thread_depth;
    FAT_QueueType_t qt = FAT_NORMAL;
    int hostlen = 0, count = 0;
    status = FAT_GetFirst(r->chan, r->chan_len, wait, &depth, &qt, r->host, &hostlen, API_HOST_MAX,
                          &count);
    if (status == ORVE__OK) {
        r->host_len = hostlen;
        if (msg_count != nullptr) *msg_count = count;
        if (count == 0) {
            dequeue_end(dq);
            if (flags != nullptr) *flags = 0;
            return ORVE__EOF;
        }
        if (flags != nullptr && qt == FAT_MORE) *flags = 1;
        return ORVE__OK;
    }
    dequeue_end(dq);
    if (msg_count != nullptr) *msg_count = 0;
    if (flags != nullptr) *flags = 0;
    return status;
}

template <class O> int32_t get_message(QOVA_dq *dq, O filename, O from) {
    if (dq == nullptr) return ORVE__BADCONTEXT;
    vstring file, retadr, envid;
    file.length = retadr.length = envid.length = 0;
    qu_context *context;
    rp_replyval reply;
    if (has_state(qova_state_qu)) {
        api_qu_context *r = new_record();
        if (r == nullptr) return ORVE__INSVIRMEM;
        dq->really_is_void = r;
        reply = qu_rfile(&file, &retadr, &envid);
        r->qova_dq_context = qu_context_default;
        context = qu_context_default;
    } else {
        api_qu_context *r = record_of(dq);
        if (r == nullptr || r->qova_dq_context == nullptr) return ORVE__BADCONTEXT;
        r->perm = r->temp = 0;
        return_list_dispose(&r->return_list);
        return_list_dispose(&r->defer_list);
        if constexpr (std::is_same_v<O, out_camel>) {
            if (r->do_fat != 0) return fat_rfile(dq, filename.p, filename.n, from.p, from.n);
        }
        context = r->qova_dq_context;
        reply = quc_rfile(context, &file, &retadr, &envid);
    }
    if (reply >= WALK_FAILED_FROM) return ORVE__EOF;
    int32_t status = put(&file, filename);
    if (status == ORVE__OK || status == ORVE__STRTRU) {
        const int32_t second = put(&retadr, from);
        if (second != ORVE__OK) status = second;
    }
    if (status != ORVE__OK && status != ORVE__STRTRU) quc_rkill(context, RKILL_UNCHANGED);
    return status;
}

int32_t disposition(api_qu_context *r, int32_t flags, int32_t action, mm_action_types *mm_action,
                    bool *to_return, bool *to_defer) {
    int32_t temp = 0;
    const int32_t result = recipient_handling(flags, action, mm_action, &temp);
    if (temp != 0)
        r->temp = 1;
    else
        r->perm = 1;
    *to_return = result == 1;
    *to_defer = result == 0 && temp != 0;
    return result < 0 ? ORVE__BAD : ORVE__OK;
}

int32_t disposition2(QOVA_dq *dq, int32_t flags, int32_t action, const char *adr, int32_t adr_len,
                     const char *orig, int32_t orig_len, const char *inter, int32_t inter_len,
                     const char *why, int32_t why_len, int32_t s1, int32_t s2, int32_t s3) {
    api_qu_context *r = record_of(dq);
    if (r == nullptr) return ORVE__BADCONTEXT;
    LOC_QOVArecipientDisposition2 frame{r,    action,    adr, adr_len, orig, orig_len, inter,
                                        inter_len, why, why_len, s1,  s2,      s3,   mm_action_failed};
    bool to_return, to_defer;
    const int32_t status = disposition(r, flags, action, &frame.mm_action, &to_return, &to_defer);
    if (status != ORVE__OK) return status;
    if (to_return) return add_to_list_(&r->return_list, true, &frame);
    if (to_defer) return add_to_list_(&r->defer_list, false, &frame);
    return ORVE__OK;
}

int32_t disposition2_desc(QOVA_dq *dq, int32_t flags, int32_t action, const api_descriptor *adr,
                          const api_descriptor *orig, const api_descriptor *inter,
                          const api_descriptor *why, int32_t s1, int32_t s2, int32_t s3) {
    api_qu_context *r = record_of(dq);
    if (r == nullptr) return ORVE__BADCONTEXT;
    LOC_QOVA_recipient_disposition2 frame{r, action, adr, orig, inter, why, s1, s2, s3,
                                          mm_action_failed};
    bool to_return, to_defer;
    const int32_t status = disposition(r, flags, action, &frame.mm_action, &to_return, &to_defer);
    if (status != ORVE__OK) return status;
    if (to_return) return add_to_list(&r->return_list, true, &frame);
    if (to_defer) return add_to_list(&r->defer_list, false, &frame);
    return ORVE__OK;
}

rp_replyval rewind_text(void *context) { return quci_rbtxt(context); }

void do_return(qu_context **context_, QOVA_return_data **list) {
    if (*list == nullptr) return;
    qu_context *c = *context_;
    mm_channel *channel = mm_lookup_channel(c->qu_log_channel);
    if (channel == nullptr) channel = mm_local_channel;
    vstring format;
    format.length = 0;
    for (int i = 0; i < API_CHANCODE_LENGTH && c->qu_log_channel[i] != ' ' &&
                    c->qu_log_channel[i] != '\0';
         ++i)
        catchar(&format, static_cast<char>(std::toupper(static_cast<unsigned char>(c->qu_log_channel[i]))));
    vstring detail;
    detail.length = 0;
    QOVA_return_data *l = *list;
    vstringl **shown = channel != nullptr && channel->suppressfinal == 1 ? &l->inter_adr : &l->adr;
    mm_return_bad_messages(channel, &c->qu_envelope_from, &c->qu_envelope_id, &l->orig_adr, shown,
                           &l->why, &l->actions, true, &format, &detail, c, rewind_text,
                           quci_rtxt);
    // The chains not handed over are ours to release.
    return_list_dispose(list);
}

int32_t dequeue_message(api_qu_context *r) {
    return_list_dispose(&r->defer_list);
    if (r->qova_dq_context == nullptr) return ORVE__BADCONTEXT;
    do_return(&r->qova_dq_context, &r->return_list);
    return rpvaluetoerror(quc_rend(r->qova_dq_context));
}

template <class R> int32_t defer_message(api_qu_context *r, bool increment, R &&reason_of) {
    if (r == nullptr) return ORVE__BADCONTEXT;
    return_list_dispose(&r->return_list);
    if (r->qova_dq_context == nullptr) {
        return_list_dispose(&r->defer_list);
        return ORVE__BADCONTEXT;
    }
    bigvstring reason;
    reason.length = 0;
    const int32_t converted = reason_of(&reason);
    if (converted != ORVE__OK && converted != ORVE__STRTRU) reason.length = 0;
    if (reason.length <= 0 && r->defer_list != nullptr && r->defer_list->why != nullptr)
        catbigvstring(&reason, &r->defer_list->why->val);
    const rp_replyval reply = reason.length <= 0
                                  ? quc_rkill(r->qova_dq_context, increment ? RKILL_COUNTED : RKILL_UNCHANGED)
                                  : quc_wreason(r->qova_dq_context, &reason);
    return_list_dispose(&r->defer_list);
    return rpvaluetoerror(reply);
}

// Re-enqueues the defer list as a new message, then ends the old one.
int32_t requeue_deferred(api_qu_context *r) {
    qu_context *q = r->qova_dq_context;
    if (q == nullptr) return ORVE__BADCONTEXT;
    mm_context *m = nullptr;
    int32_t status = rpvaluetoerror(mmc_sbinit(&m));
    if (!ok(status)) return status;
    auto fail = [&](int32_t s) {
        mmc_wkill(m);
        mmc_sbend(&m);
        return s;
    };
    bigvstringl *specials = nullptr;
    mmc_set_specials(m, &specials, api_state.do_alias_expansion, true);
    dispose_bigvstringl_list(&specials);
    const char *source = q->qu_source_channel[0] == ' ' ? q->qu_log_channel : q->qu_source_channel;
    vstring envelope_id = q->qu_envelope_id;
    status = rpvaluetoerror(mmc_winit(m, source, &q->qu_return_address, &envelope_id));
    if (!ok(status)) return fail(status);
    // The new message keeps the original's envelope, and per recipient the notification flags
    // the queue file gave it.
    orve::qu_copy_envelope(q, m);
    const int32_t default_receipts = m->mm_arguments.delivery_receipt;
    rp_bufstruct reply{};
    QOVA_return_data *d = r->defer_list;
    for (vstringl *adr = d->adr, *orig = d->orig_adr, *inter = d->inter_adr; adr != nullptr;
         adr = adr->link, orig = orig ? orig->link : nullptr, inter = inter ? inter->link : nullptr) {
        if (inter != nullptr) copyvstring(&m->mm_intermediate_address, &inter->val);
        const int32_t receipts = orve::qu_adr_receipts(q, &adr->val);
        m->mm_arguments.delivery_receipt = receipts >= 0 ? receipts : default_receipts;
        vstring original;
        original.length = 0;
        if (orig != nullptr) copyvstring(&original, &orig->val);
        status = rpvaluetoerror(mmc_wadr(m, &original, &adr->val));
        if (!ok(status)) return fail(status);
        mmc_rrply(m, &reply);
        status = rpvaluetoerror(reply.rp_val);
        if (!ok(status)) return fail(status);
        quc_change_adr_action(q, &adr->val, LETTER_REQUEUED, nullptr);
    }
    status = rpvaluetoerror(mmc_waend(m));
    if (ok(status)) status = rpvaluetoerror(quc_rbtxt(q));
    if (ok(status)) status = rpvaluetoerror(mmc_wall(m, q, quci_rtxt));
    if (!ok(status)) return fail(status);
    const int32_t picky = m->mm_wadr_picky;
    m->mm_wadr_picky = API_WADR_PICKY;
    status = rpvaluetoerror(mmc_wtend(m));
    m->mm_wadr_picky = picky;
    if (ok(status)) {
        mmc_rrply(m, &reply);
        status = rpvaluetoerror(reply.rp_val);
    }
    if (!ok(status)) return fail(status);
    mmc_sbend(&m);
    return_list_dispose(&r->defer_list);
    return dequeue_message(r);
}

int32_t dequeue_message_end(api_qu_context *r) {
    if (r->defer_list == nullptr || (r->perm != 0 && r->temp == 0)) return dequeue_message(r);
    return requeue_deferred(r);
}

template <class R> int32_t message_end(QOVA_dq *dq, bool defer, R &&reason_of) {
    api_qu_context *r = record_of(dq);
    if (r == nullptr) return ORVE__BADCONTEXT;
    if (r->defer_list == nullptr) r->temp = 0;
    if (!defer && (r->temp == 0 || r->perm != 0)) return dequeue_message_end(r);
    return defer_message(r, true, reason_of);
}

int32_t dequeue_end(QOVA_dq *dq) {
    api_qu_context *r = record_of(dq);
    if (r == nullptr) return ORVE__BADCONTEXT;
    if (r->qova_dq_context != nullptr) {
        const bool is_default = r->qova_dq_context == qu_context_default;
        quc_deend(&r->qova_dq_context);
        if (is_default) qu_context_default = nullptr;
    }
    return_list_dispose(&r->return_list);
    return_list_dispose(&r->defer_list);
    if (r->do_fat != 0 && r->host_len >= 0) FAT_ReleaseHost(r->chan, r->chan_len, r->host, r->host_len);
    std::free(r);
    dq->really_is_void = nullptr;
    return ORVE__OK;
}

int32_t message_delete(const char *filename, int32_t filename_len) {
    vstring file;
    int32_t status = promote_strtru(string_tovstring(filename, filename_len, &file));
    if (status != ORVE__OK) return status;
    // A file the job controller hands to another process is not removed under it.
    status = api_reserve_file(&file);
    if (status != ORVE__OK) return status;
    qu_context *c = nullptr;
    ch_chancode own;
    std::memset(own, ' ', sizeof own);
    status = rpvaluetoerror(quc_deinit(&c, own));
    if (!ok(status)) {
        api_release_file(&file);
        return status;
    }
    vstring retadr, envid;
    retadr.length = envid.length = 0;
    status = rpvaluetoerror(quc_rinit(c, &file, &retadr, &envid));
    if (ok(status)) {
        vstring orig, adr;
        while (ok(rpvaluetoerror(quc_radr(c, &orig, &adr)))) {
        }
        ch_chancode saved, chan;
        std::memcpy(saved, c->qu_log_channel, sizeof saved);
        vstring nameext;
        int32_t subdir = 0;
        os_filename_to_channel(&file, &nameext, chan, &subdir);
        std::memcpy(c->qu_log_channel, chan, sizeof chan);
        quc_rend(c);
        std::memcpy(c->qu_log_channel, saved, sizeof saved);
        status = ORVE__OK;
    } else {
        api_release_file(&file);
    }
    quc_deend(&c);
    return status;
}

template <class F> int32_t guard(F &&body) { return orve::guarded<int32_t>(ORVE__FATERRLIB, body); }

} // namespace

extern "C" {

int32_t QOVAdequeueInitialize(QOVA_dq *dq_context) {
    return guard([&] { return dequeue_initialize(dq_context, BLANK_CHANNEL); });
}
int32_t QOVA_dequeue_initialize(QOVA_dq *dq_context) { return QOVAdequeueInitialize(dq_context); }

int32_t QOVAgetMessage(QOVA_dq *dq_context, char *filename, int32_t *filename_len, char *from,
                       int32_t *from_len) {
    return guard([&] {
        return get_message(dq_context, out_camel{filename, filename_len}, out_camel{from, from_len});
    });
}
int32_t QOVA_get_message(QOVA_dq *dq_context, const api_descriptor *filename,
                         uint16_t *filename_len, const api_descriptor *from, uint16_t *from_len) {
    return guard([&] {
        char *p;
        int32_t status = check_descriptor(filename, &p, filename_len);
        if (status == ORVE__OK) status = check_descriptor(from, &p, from_len);
        if (status != ORVE__OK) return status;
        return get_message(dq_context, out_desc{filename, filename_len}, out_desc{from, from_len});
    });
}

int32_t QOVAqueueWait(QOVA_dq *dq_context, int32_t *flags, int32_t *msg_count,
                      const char *channel, int32_t channel_len, int32_t wait, int32_t thread_depth) {
    return guard([&] {
        return queue_wait(dq_context, flags, msg_count, channel, channel_len, wait, thread_depth);
    });
}

int32_t QOVAmessageDelete(const char *filename, int32_t filename_len) {
    return guard([&] { return message_delete(filename, filename_len); });
}

int32_t QOVArecipientDisposition2(QOVA_dq *dq_context, int32_t flags, int32_t action,
                                  const char *adrstr, int32_t adrstr_len, const char *orig_adrstr,
                                  int32_t orig_adrstr_len, const char *inter_adrstr,
                                  int32_t inter_adrstr_len, const char *whystr, int32_t whystr_len,
                                  int32_t s1, int32_t s2, int32_t s3) {
    return guard([&] {
        return disposition2(dq_context, flags, action, adrstr, adrstr_len, orig_adrstr,
                            orig_adrstr_len, inter_adrstr, inter_adrstr_len, whystr, whystr_len,
                            s1, s2, s3);
    });
}
int32_t QOVArecipientDisposition(QOVA_dq *dq_context, int32_t flags, int32_t action,
                                 const char *adrstr, int32_t adrstr_len, const char *orig_adrstr,
                                 int32_t orig_adrstr_len, const char *whystr, int32_t whystr_len) {
    return QOVArecipientDisposition2(dq_context, flags, action, adrstr, adrstr_len, orig_adrstr,
                                     orig_adrstr_len, nullptr, 0, whystr, whystr_len, 0, 0, 0);
}
int32_t QOVA_recipient_disposition2(QOVA_dq *dq_context, int32_t flags, int32_t action,
                                    const api_descriptor *adrstr, const api_descriptor *orig_adrstr,
                                    const api_descriptor *inter_adrstr,
                                    const api_descriptor *whystr, int32_t s1, int32_t s2,
                                    int32_t s3) {
    return guard([&] {
        return disposition2_desc(dq_context, flags, action, adrstr, orig_adrstr, inter_adrstr,
                                 whystr, s1, s2, s3);
    });
}
int32_t QOVA_recipient_disposition(QOVA_dq *dq_context, int32_t flags, int32_t action,
                                   const api_descriptor *adrstr, const api_descriptor *orig_adrstr,
                                   const api_descriptor *whystr) {
    return QOVA_recipient_disposition2(dq_context, flags, action, adrstr, orig_adrstr, nullptr,
                                       whystr, 0, 0, 0);
}

int32_t QOVAreturn(QOVA_dq *dq_context) {
    return guard([&] {
        api_qu_context *r = record_of(dq_context);
        if (r == nullptr || r->qova_dq_context == nullptr) return ORVE__BADCONTEXT;
        do_return(&r->qova_dq_context, &r->return_list);
        return ORVE__OK;
    });
}
int32_t QOVA_return(QOVA_dq *dq_context) { return QOVAreturn(dq_context); }

int32_t QOVAdequeueMessage(QOVA_dq *dq_context) {
    return guard([&] {
        api_qu_context *r = record_of(dq_context);
        return r == nullptr ? ORVE__BADCONTEXT : dequeue_message(r);
    });
}
int32_t QOVA_dequeue_message(QOVA_dq *dq_context) { return QOVAdequeueMessage(dq_context); }

int32_t QOVAdeferMessage(QOVA_dq *dq_context, int32_t increment, const char *reason,
                         int32_t reason_len) {
    return guard([&] {
        return defer_message(record_of(dq_context), increment != 0, [&](bigvstring *b) {
            return reason != nullptr ? string_tobigvstring(reason, reason_len, b) : ORVE__OK;
        });
    });
}
int32_t QOVA_defer_message(QOVA_dq *dq_context, int32_t increment, const api_descriptor *reason) {
    return guard([&] {
        return defer_message(record_of(dq_context), increment != 0, [&](bigvstring *b) {
            return reason != nullptr ? desc_tobigvstring(reason, b) : ORVE__OK;
        });
    });
}

int32_t QOVAdequeueMessageEnd(QOVA_dq *dq_context, int32_t defer, const char *reason,
                              int32_t reason_len) {
    return guard([&] {
        return message_end(dq_context, defer != 0, [&](bigvstring *b) {
            return reason != nullptr ? string_tobigvstring(reason, reason_len, b) : ORVE__OK;
        });
    });
}
int32_t QOVA_dequeue_message_end(QOVA_dq *dq_context, int32_t defer, const api_descriptor *reason) {
    return guard([&] {
        return message_end(dq_context, defer != 0, [&](bigvstring *b) {
            return reason != nullptr ? desc_tobigvstring(reason, b) : ORVE__OK;
        });
    });
}

int32_t QOVAdequeueEnd(QOVA_dq *dq_context) { return guard([&] { return dequeue_end(dq_context); }); }
int32_t QOVA_dequeue_end(QOVA_dq *dq_context) { return QOVAdequeueEnd(dq_context); }

} // extern "C"
