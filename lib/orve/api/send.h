/* send.h - the request state of QOVA_send: the records the item scan fills (send.cpp) and the
 * header and body assembly reads (send_body.cpp), with its line source send_read_line.
 *
 * One request per call; its lists own their nodes and are released with the request on every
 * path. Body parts and extra header lines are consumed from the front while the text is built.
 *
 * send_read_line(line, request): the next line of the message (header, then body), ending in
 * LF, at most 1024 characters with it: ORVE__OK, ORVE__EOF at the end, ORVE__ERRPROCINP when a
 * part's reader failed, ORVE__MSGWRTERR when the boundary digest failed.
 */
#ifndef ORVE_API_SEND_H
#define ORVE_API_SEND_H

#include <orve/encdec.h>
#include <orve/orve_types.h>
#include <orve/qova.h>

#include "encoding/encdec.h"
#include "mime/chunks.h"
#include "os/options.h"
#include "syntax/header_store.h"

#include <cstdint>
#include <deque>
#include <memory>
#include <string>

enum address_types : int32_t {
    to_addr = 0,
    cc_addr = 1,
    bcc_addr = 2,
    to_hdr_addr = 3,
    cc_hdr_addr = 4,
    bcc_hdr_addr = 5,
    to_env_addr = 6,
    cc_env_addr = 7,
    bcc_env_addr = 8,
};
enum file_contents : int32_t { contains_header = 0, contains_body = 1, contains_both = 2 };
enum send_anyway_type : int32_t { send_ignore = 0, send_never = 1, send_sometimes = 2 };
// Scoped: other areas have states of these names.
enum class send_file_status_type : int32_t { starting = 0, moving = 1, processing = 2, ending = 3, finished = 4 };

// Content modes of the body parts.
constexpr int8_t SEND_MODE_UNSET = -1, SEND_MODE_TEXT = 0, SEND_MODE_RECORD = 4,
                 SEND_MODE_RECORD_ATTRIBUTE = 5, SEND_MODE_BLOCK = 6;

// The reader of the default part: reads nothing.
inline const QOVA_send_reader SEND_NULL_STREAM = reinterpret_cast<QOVA_send_reader>(-1);

struct address_list_rec {
    vstring address;
    address_types address_type;
    X400_entry_record entry_;
    int32_t dreceipts;
    QOVA_item_list *item;
    ~address_list_rec();
};

struct file_list_rec {
    file_contents filecont;
    content_encodings encoding;
    int8_t content_mode;
    shortvstring separator;
    QOVA_send_reader proc_address;
    QOVA_send_reader2 proc_address2;
    vstring naminc;
    vstring dispos;
    vstring filename;
    vstring ctype, csubtype;
    option *cparameters;
    int32_t dotstuff;
    ~file_list_rec() { dispose_options(&cparameters); }
};

struct header_list_rec {
    bigvstring hvalue;
};

struct LOC_QOVA_send {
    std::deque<std::unique_ptr<address_list_rec>> address_list;
    bool bad_addresses = false;
    bool return_rp_line = false;
    bigvstring boundary_marker_raw{};
    bigvstring pushback_line{};
    vstring comments{}, content_type{}, delivery_receipt_to{}, errors_to{}, from{}, fruit_of_the_day{},
        importance{}, keywords{}, organization{}, priority{}, read_receipt_to{}, references{},
        resent_from{}, resent_reply_to{}, reply_to{}, sensitivity{}, subject{}, warnings_to{},
        x_ps_qualifiers{};
    vstring current_naminc{}, current_dispos{};
    vstring file_current_name{};
    shortvstring file_send_separator{};
    vstring sender_address{};
    content_encodings current_encoding = -1;
    int8_t current_mode = SEND_MODE_UNSET;
    shortvstring current_separator{};
    QOVA_send_prompt get_input_address = nullptr;
    send_anyway_type send_anyway = send_never;
    int32_t *header_addrs_retlen = nullptr;
    bool file_eof_seen = false, multipart = false, isafile = false, file_open = false,
         user_headers = false;
    encdec_type encdec_data{};
    int32_t file_count = 0;
    int32_t debug = 0;
    int32_t good_address_count = 0;
    int32_t current_dotstuff = 0;
    int32_t istat = ORVE__OK;
    std::deque<std::unique_ptr<file_list_rec>> file_list;
    send_file_status_type file_status = send_file_status_type::starting;
    int8_t file_send_mode = SEND_MODE_TEXT;
    content_encodings file_send_encoding = 0;
    int32_t file_send_dotstuff = 0;
    char *header_addrs_body = nullptr;
    int32_t header_addrs_length = 0;
    int32_t file_read_status = ORVE__OK;
    he_header header{};
    std::deque<header_list_rec> header_list;
    da_chunk_pair send_context{};
    std::unique_ptr<unsigned char[]> record_buffer_ref; // 4 + 65535 + 40 bytes
    QOVA_send_reader read_proc = nullptr;
    QOVA_send_reader2 read_proc2 = nullptr;
    int input_channel = -1;
    // The current part's own values after it opened (send_body.cpp).
    bool part_has_header = false, part_has_body = false;
    vstring part_ctype{}, part_csubtype{}, part_cdisposition{};
    option *part_cparameters = nullptr, *part_cdparameters = nullptr;
    LOC_QOVA_send();
    ~LOC_QOVA_send();
};

int32_t send_read_line(bigvstring *line, LOC_QOVA_send *link);
// Writes a trace line when the request's trace level is above `level`.
void send_trace(const LOC_QOVA_send *link, int32_t level, const char *format, ...)
    __attribute__((format(printf, 3, 4)));
// The local host name (the local channel's official name).
void send_local_host(vstring *host);

#endif
