/* channel.h - the channel record, its enumerations and sub-records, and the built-in defaults.
 *
 * mm_channel is stored in the channel table of the configuration record and so inside the
 * compiled configuration image: fields in declaration order, no pointers (texts are pool
 * handles, 0 meaning not set; names are blank-padded char[32]), enumerations of 32 bits; its
 * size is asserted so that a change of layout cannot pass unnoticed.
 *
 * mm_make_channel_base fills a record with the built-in defaults of every field, four of them
 * copied from the configuration record as it stands (global_returnenvelope,
 * global_missingrecipientpolicy, log_header, alias_magic). Fields that the channel reader sets
 * for every channel it enters (name, official host and its table indexes) are left cleared;
 * spares are cleared.
 *
 * Backoff periods: an entry is configured when its delay.valid is 0 (the OS layer's
 * time_vector convention); the defaults have every delay.valid -1.
 */
#ifndef ORVE_CONFIG_CHANNEL_H
#define ORVE_CONFIG_CHANNEL_H

#include <orve/orve_api.h>
#include <orve/orve_types.h>
#include <orve/os_time.h>

#include <cstddef>
#include <cstdint>

#include "config/master.h"
#include "core/symtab.h"
#include "encoding/content_control.h"
#include "syntax/header_read.h"
#include "syntax/recurrence.h"

constexpr int32_t MM_NO_LIMIT = 2147483647;
// Bytes of one stored channel record.
constexpr size_t MM_CHANNEL_RECORD_SIZE = 7444;

enum mm_address_types : int32_t { sourceroute = 0, percents = 1, bangstyle = 2 };
enum mm_directions : int32_t { bidirectional = 0, master_only = 1, slave_only = 2 };
enum mm_headerplaces : int32_t { attop = 0, atbottom = 1, nowhere = 2 };
enum mm_commentplaces : int32_t { atend = 0, removed = 1, comapping = 2, clean = 3, total = 4 };
enum mm_personalplaces : int32_t {
    atfront = 0,
    strip = 1,
    pemapping = 2,
    omit = 3,
    returnpathomit = 4
};
enum mm_postmaster_send : int32_t {
    never_send = 0,
    error_send = 1,
    copy_send = 2,
    controlled_send = 3,
    always_send = 4
};
enum mm_exquota_actions : int32_t { return_if_over = 0, hold_if_over = 1, deliver_if_over = 2 };
enum da_eightbit_handling : int32_t {
    seven_only = 0,
    eight_always = 1,
    eight_negotiate = 2,
    eight_strict = 3,
    utf8_always = 4,
    utf8_negotiate = 5,
    utf8_strict = 6
};
enum mm_mxsettings : int32_t { mxdontknow = 0, mxyes = 1, mxno = 2, mxrandom = 3, nodns = 4 };
enum mm_idents : int32_t {
    identnonesymbolic = 0,
    identtcpsymbolic = 1,
    identmibsymbolic = 2,
    identnonenumeric = 3,
    identtcpnumeric = 4,
    identmibnumeric = 5,
    identnoneboth = 6,
    identtcpboth = 7,
    identmibboth = 8,
    identnonelimited = 9,
    identtcplimited = 10,
    identmiblimited = 11,
    identnonehelo = 12,
    identtcphelo = 13,
    identmibhelo = 14
};
enum mm_forwardchecks : int32_t {
    mm_forwardchecknone = 0,
    mm_forwardchecktag = 1,
    mm_forwardcheckdelete = 2
};
enum mm_receipts : int32_t {
    receiptheader = 0,
    receiptnotary = 1,
    receiptsuppress = 2,
    receiptboth = 3
};
enum mm_multiplicities : int32_t { single_ = 0, multiple = 1, single_system = 2 };
enum mm_turn_handling : int32_t { turn_never = 0, turn_in = 1, turn_out = 2, turn_both = 3 };
enum mm_smtp_types : int32_t {
    smtp_none = 0,
    smtp_crlf = 1,
    smtp_cr = 2,
    smtp_lf = 3,
    smtp_crorlf = 4,
    lmtp_crlf = 5,
    lmtp_cr = 6,
    lmtp_lf = 7,
    lmtp_crorlf = 8
};
enum mm_cache_types : int32_t {
    cache_nothing = 0,
    cache_successes = 1,
    cache_failures = 2,
    cache_everything = 3
};
enum mm_etrn_types : int32_t {
    mm_default_etrn = 0,
    mm_block_etrn = 1,
    mm_silent_etrn = 2,
    mm_allow_etrn = 3,
    mm_domain_etrn = 4,
    mm_disable_etrn = 5
};
enum mm_signature_actions : int32_t {
    signature_tunnel = 0,
    signature_remove = 1,
    signature_process = 2,
    signature_verify = 3
};
enum mm_id_groups : int32_t { required_list = 0, granted_list = 1, revoked_list = 2 };

// Flag values.
enum : int32_t {
    MM_LOCAL_ALIAS = 1,
    MM_LOCAL_EXPAND = 2,
    MM_LOCAL_ROUTE = 4,
    MM_LOCAL_ALIASPOSTMASTER = 8,
    MM_LOCAL_ALIASWILD = 16,
    MM_LOCAL_DEQUEUE_REMOVEROUTE = 32,
    MM_LOCAL_ENQUEUE_REMOVEROUTE = 64,
    MM_LOCAL_128 = 128,
    MM_FLOWTHRU_DESTINATION = 1,
    MM_FLOWTHRU_SOURCE = 2,
    MM_DELIVERY_FLAGTRANSFER = 64,
    MM_RETURNENVELOPE_DNSVERIFY = 8,
    MM_HEADER_RELAXTERMINATION = 1,
    MM_TLS_CLIENT_MAY = 1,
    MM_TLS_CLIENT_MUST = 2,
    MM_TLS_SERVER_MAY = 4,
    MM_TLS_SERVER_MUST = 8,
    MM_SASL_CLIENT_MAY = 1,
    MM_SASL_CLIENT_MUST = 2,
    MM_SASL_PASSAUTH = 4,
    MM_SASL_SERVER_MAY = 8,
    MM_SASL_SERVER_MUST = 16,
    MM_SASL_TRUSTAUTH = 32,
};

// Values of the spam-filter slots of a channel: not set, disabled, enabled; above 0 a pool
// handle of an opt-in value.
constexpr int32_t MM_SPAMFILTER_UNSET = -2;
constexpr int32_t MM_SPAMFILTER_DISABLED = -3;
constexpr int32_t MM_SPAMFILTER_ENABLED = 0;

// Priority indexes of afters/queue (five) and of notices/backoff (three).
enum : int { MM_THIRD_CLASS = 0, MM_SECOND_CLASS = 1, MM_NONURGENT5 = 2, MM_NORMAL5 = 3, MM_URGENT5 = 4 };
enum : int { MM_NONURGENT = 0, MM_NORMAL = 1, MM_URGENT = 2 };
constexpr int MM_BACKOFF_ENTRIES = 8;
constexpr int MM_NOTICE_ENTRIES = 5;

struct mm_charset {
    int32_t name;  // pool handle of the character set name
    int32_t index; // character set index, -1 when not known
};

// One retry period of a channel.
struct mm_backoff {
    time_vector delay;
    he_recurrence recurrence;
};

struct mm_channel {
    ch_chancode chancode;
    ch_chancode user;
    ch_chancode port;
    ch_chancode expandchannel;
    ch_chancode saslchannel;
    ch_chancode tlschannel;
    ch_chancode alternatechannel;
    ch_chancode notificationchannel;
    ch_chancode dispositionchannel;
    shortvstring afters[5];
    shortvstring sendetrn;
    vstring official_hostname;
    int32_t period;
    int32_t contposition;
    int32_t linelength;
    int32_t maxlines;
    int32_t maxblocks;
    int32_t linelimit;
    int32_t blocklimit;
    int32_t urgent_blocklimit;
    int32_t normal_blocklimit;
    int32_t non_urgent_blocklimit;
    int32_t second_class_blocklimit;
    int32_t maxjobs;
    int32_t maxfiles;
    int32_t streaming;
    int32_t filesperjob;
    int32_t addrsperjob;
    int32_t expandlimit;
    int32_t holdlimit;
    int32_t maxheaderaddrs;
    int32_t maxheaderchars;
    int32_t flowthru;
    int32_t subdirs;
    int32_t addrsperfile;
    int32_t returnenvelope;
    int32_t headerlinelength;
    int32_t headerlineincrement;
    int32_t headerlabelalignment;
    int32_t threaddepth;
    int32_t useresent;
    int32_t usereplyto;
    int32_t maxprocchars;
    int32_t lastresort;
    int32_t pendingignore;
    int32_t subaddresstransfer;
    int32_t maxperprio;
    int32_t sensitivitylimit;
    int32_t minperprio;
    int32_t sortdirection;
    int32_t logicaldisk;
    int32_t headerstrictness;
    int32_t validatelocal;
    int32_t missingrecipientpolicy;
    int32_t sieve;
    int32_t destinationsieve;
    int32_t sourcesieve;
    int32_t sourceblocklimit;
    int32_t description;
    int32_t returnaddress;
    int32_t returnpersonal;
    int32_t local_alias;
    int32_t daemon;
    int32_t fileinto;
    int32_t saslruleset;
    int32_t language;
    int32_t nameservers;
    int32_t authrewrite;
    int32_t queuepriority;
    int32_t bangoverpercent;
    int32_t localbehavior;
    int32_t interfaceaddress;
    int32_t deliveryflags;
    int32_t socks;
    int32_t do_security;
    int32_t alternateblocklimit;
    int32_t alternatelinelimit;
    int32_t alternaterecipientlimit;
    int32_t disconnectbadauthlimit;
    int32_t disconnectbadcommandlimit;
    int32_t smtp_wrap;
    int32_t logheader;
    int32_t presence;
    int32_t autosecretary;
    int32_t recipientlimit;
    int32_t recipientcutoff;
    int32_t disconnectrecipientlimit;
    int32_t disconnectrejectlimit;
    int32_t disconnecttransactionlimit;
    int32_t deferralrejectlimit;
    int32_t aliasmagic;
    int32_t headerlimit;
    int32_t transactionlimit;
    int32_t sourcenosolicit;
    int32_t destinationnosolicit;
    int32_t aliasdetourhost;
    int32_t aliasoptindetourhost;
    int32_t sourcespamfilter[4];
    int32_t destinationspamfilter[4];
    int32_t defaulthost[2];
    he_header_read_options header_read_options;
    mm_options channel_options;
    mm_address_types envelope_address_type;
    mm_address_types header_address_type;
    mm_directions direction;
    mm_headerplaces headerinc;
    mm_commentplaces commentinc;
    mm_commentplaces sourcecommentinc;
    mm_personalplaces personalinc;
    mm_personalplaces sourcepersonalinc;
    mm_postmaster_send sendpost;
    mm_postmaster_send warnpost;
    mm_exquota_actions exquota;
    da_eightbit_handling eightbit;
    mm_mxsettings mx;
    mm_idents ident;
    mm_forwardchecks forwardcheck;
    mm_receipts dreceipts;
    mm_multiplicities multiplicity;
    mm_turn_handling turn;
    int32_t smtp;
    int32_t cache;
    int32_t sigactions;
    int32_t opertype;
    mm_etrn_types etrn;
    mm_charset charset7;
    mm_charset charset8;
    mm_charset headerset7;
    mm_charset headerset8;
    mm_charset charsetesc;
    mm_charset headersetesc;
    int32_t queue[5];
    ch_chancode ids[3][4]; // indexed by mm_id_groups
    sy_tableindex official_first;
    sy_tableindex official_last;
    int32_t exproute;
    int32_t improute;
    int32_t logging;
    int32_t grey;
    int32_t receivedfor;
    int32_t multigate;
    int32_t master_debug;
    int32_t slave_debug;
    int32_t vostrel;
    int32_t nolocaluser;
    int32_t x_env_to;
    int32_t msexchange;
    int32_t mm_dummyb;
    int32_t rules;
    int32_t headertrim;
    int32_t foreign;
    int32_t convert_octet_stream;
    int32_t headerread;
    int32_t sendhead;
    int32_t datefour;
    int32_t dayofweek;
    int32_t defragment;
    int32_t service_all;
    int32_t remotehost;
    int32_t generatemessagehash;
    int32_t add_line_addrs;
    int32_t connect_canonical;
    int32_t reverse;
    int32_t rewriteinner;
    int32_t mm_dummydd;
    int32_t deferred;
    int32_t notary;
    int32_t searchqueues;
    int32_t interpret_encoding;
    int32_t service_activate;
    int32_t innertrim;
    int32_t receivedfrom;
    int32_t via_alias;
    int32_t mm_dummy1;
    int32_t notaryseparate;
    int32_t uma;
    int32_t dropblank;
    int32_t loopcheck;
    int32_t addreturnpath;
    int32_t acceptall;
    int32_t mm_dummyj;
    int8_t goldmail;
    int8_t iexpn;
    int8_t restricted_encoding;
    int8_t switch_;
    int8_t immediate;
    int8_t tick;
    int8_t verb;
    int8_t ehlo;
    int8_t ivrfy;
    int8_t ovrfy;
    char contchar;
    uint8_t tls;
    uint8_t sasl;
    int32_t notices[3][5];
    mm_backoff backoff[3][8];
    content_control control;
    char suppressfinal;
    char mm_dummyu;
    char mm_dummyf;
    char mm_dummyz;
};

static_assert(sizeof(mm_backoff) == 224, "mm_backoff layout");
static_assert(sizeof(mm_charset) == 8 && sizeof(content_control) == 16, "channel sub-records");
static_assert(alignof(mm_channel) == 4, "channel records hold no pointers");
static_assert(sizeof(mm_channel) == MM_CHANNEL_RECORD_SIZE, "mm_channel layout");

// Fills `c` with the built-in defaults, taking the four configuration-dependent ones from `m`.
ORVE_API void mm_make_channel_base(mm_channel *c, const mm_master_record *m);

// The record of a 1-based channel index, and back. An index outside 1..channel_table_use gives
// nil and a record outside the table gives 0, rather than an address outside the table.
ORVE_API mm_channel *channel_index_to_ptr(int16_t channel_index);
ORVE_API int16_t channel_ptr_to_index(const mm_channel *channel_ptr);

#endif
