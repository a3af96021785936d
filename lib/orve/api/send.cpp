/* send.cpp - QOVA_send: a whole message submitted in one call from an item list.
 *
 * The items fill one request (send.h); then the sender is worked out and checked, and one
 * submission runs: context, envelope, each recipient with its result, the recipients of the
 * header (item 116), the text from send_read_line (send_body.cpp), completion and the reply.
 * Every failing reply of the submission abandons the message and ends the call with the
 * reply's condition value, and so does a body that fails to be read part-way (the message is
 * never queued cut short); the request releases everything on every return.
 *
 * Safety: body files named by the caller are opened with the caller's own rights (the
 * privileged identity is enabled only around the submission, and dropped again for each
 * open), so the call cannot be used to read files the caller could not read itself. Item 97
 * continuations are bounded (more than 255 switches: ORVE__BADITEMADDR), and a null array is
 * never read.
 */
#include "api/send.h"

#include "api/x400_entry.h"
#include "config/context.h"
#include "config/init.h"
#include "config/master.h"
#include "core/fatal.h"
#include "core/reply.h"
#include "core/vstring.h"
#include "encoding/mimefields.h"
#include "api/headers.h"
#include "os/bstream.h"
#include "os/osmsg.h"
#include "os/privileges.h"
#include "os/users.h"
#include "submit/context.h"
#include "submit/envelope.h"
#include "submit/msgtext.h"
#include "submit/recipient.h"
#include "syntax/address.h"
#include "syntax/header_output.h"
#include "syntax/header_read.h"
#include "x400/avpl.h"

#include "complete/complete.h"

#include <orve/os_environment.h>

#include <cctype>
#include <cstdarg>
#include <cstdio>
#include <cstring>

// Frees the attribute list that item_scan::attribute builds up for fax and printer recipients. The
// list head must therefore be null or a valid chain from the moment the record exists.
address_list_rec::~address_list_rec() { x400_disp_avpl(&entry_.avpl); }

LOC_QOVA_send::LOC_QOVA_send() {
    // A length of -1 means that no pushback line was given. Zero cannot serve for that, because
    // item 130 with an empty text is a given line too, and open_submission picks the submit type
    // by this difference.
    pushback_line.length = -1;
    he_init_header(header);
}

LOC_QOVA_send::~LOC_QOVA_send() {
    he_dispose_header(header);
    da_dispose_chunk_list(&send_context.first);
    dispose_options(&part_cparameters);
    dispose_options(&part_cdparameters);
    // A negative channel means that no body file is open. A call that fails in the middle of a
    // body leaves the channel at zero or above, and it is closed here.
    if (input_channel >= 0) bs_close_read(&input_channel, false);
}

void send_trace(const LOC_QOVA_send *link, int32_t level, const char *format, ...) {
    // A message appears only when the debug value of item 132 is above its level, so level 0 needs
    // at least 1. Items scanned before item 132 are traced with the earlier value.
    if (link->debug <= level) return;
    char text[1200];
    va_list ap;
    va_start(ap, format);
    const int n = std::vsnprintf(text, sizeof text, format, ap);
    va_end(ap);
    // vsnprintf returns the length the full text would have had, not what it stored. A message of
    // 1500 characters is cut to the 1199 that fit before the terminator, and a negative result, a
    // formatting error, writes nothing.
    if (n > 0) os_write_output_file(text, n < static_cast<int>(sizeof text) ? n : static_cast<int>(sizeof text) - 1);
}

void send_local_host(vstring *host) {
    // Emptied first, so the result is an empty name rather than an old one when no local channel
    // is known. The channel pointer is read at the time of the call, which is why send() calls
    // this after mm_init.
    host->length = 0;
    if (mm_local_channel != nullptr) copyvstring(host, &mm_local_channel->official_hostname);
}

namespace {

// The highest code scan_items lets through. A new item needs this raised as well as a case in
// apply(), which ignores codes it does not know.
constexpr int32_t ITEM_CODE_MAX = 141;
// The limit for most text items, and also for texts put together here: the sender with its
// subaddress, an address with its host, and a rendered fax or printer address are all measured
// against it.
constexpr int32_t TEXT_MAX = 256;
constexpr int32_t LONG_TEXT_MAX = 1024;
constexpr int32_t ARRAY_SWITCHES_MAX = 255;
constexpr int32_t CHANNEL_NAME = 32;
// Comes to 276, the same value item 136 computes for an argument of 20 (16 + 4), so recipients
// listed before any item 136 are treated as if that had been given.
constexpr int32_t DEFAULT_DRECEIPTS = 256 + 16 + 4;

// Condition values carry success in their lowest bit: odd values are successes, even ones
// failures.
bool ok(int32_t status) { return (status & 1) != 0; }
// Only the low byte decides, and 128 and above is a failure. This is a different scale from the
// condition values that ok() tests, so the two must not be exchanged; step() converts from one to
// the other.
bool reply_failed(rp_replyval v) { return (v & 0xff) >= 128; }

// The whole call: the request, the settings only the call uses, and the submission context.
struct send_call {
    LOC_QOVA_send r;
    vstring envelope_from{};
    // Keeps a given but empty From apart from none at all: the first ends up as "<>", the second
    // falls back to the sender.
    bool envelope_from_given = false;
    vstring username{};
    vstring subaddress{};
    vstring channel{};
    // The value -1 stands for "no item gave a routine", since null is itself a choice, made by
    // item 100. Neither may be called; settle_sender turns -1 into null before passing the
    // pointers on.
    os_privilege_routine enable_privs_address = reinterpret_cast<os_privilege_routine>(-1);
    os_privilege_routine disable_privs_address = reinterpret_cast<os_privilege_routine>(-1);
    bool header_addrs = false;
    bool header_resent = true;
    int32_t max_blocks = -1, max_lines = -1, expand_limit = -1;
    int32_t auto_report = 0;
    // A running setting: recipient() copies it into each record, so item 136 affects the
    // recipients after it. Header recipients are handled after the scan and take the last value.
    int32_t current_dreceipts = DEFAULT_DRECEIPTS;
    bool check_qova_world_id = false;
    bool body_given = false;
    mm_context *context = nullptr;
    he_header header_addresses{};
    bool have_header_addresses = false;
    // Carries the kind from add_addresses to process_mailbox, which needs it again for each
    // mailbox of a line.
    address_types header_kind = to_addr;
    vstring local_host{};

    send_call() {
        // Set to -1 for "not given", because an empty user name is a valid request of its own and
        // settle_sender treats the two differently.
        username.length = -1;
        he_init_header(header_addresses);
    }
    ~send_call() {
        // The destructor's body runs before the members are destroyed, so r can still be used for
        // tracing here. The context is null when the call failed before mmc_sbinit, and then there
        // is nothing to end.
        send_trace(&r, 0, "Terminating mm context; calling mmc_sbend\n");
        if (context != nullptr) mmc_sbend(&context);
        he_dispose_header(header_addresses);
    }
};

// A failure that ends the call with `status`.
struct send_failed {
    int32_t status;
};
[[noreturn]] void fail(int32_t status) { throw send_failed{status}; }

// A reply of the submission: a failure abandons the message and ends the call.
// A reply that means "not delivered" (224) is reported as ORVE__NO, as QOVAenqueueMessage
// reports it.
void step(send_call &c, rp_replyval v) {
    if (!reply_failed(v)) return;
    send_trace(&c.r, 0, "  try_something call returned an error %d\n", v);
    // The context test matters because mm_init is also run through step(), before a context
    // exists. The message is abandoned before the throw, while the context is still open;
    // ~send_call ends the context later.
    if (c.context != nullptr) mmc_wkill(c.context);
    const int32_t status = rpvaluetoerror(v);
    fail(status == ORVE__NDEL ? ORVE__NO : status);
}

// ---- item scan ----

struct item_scan {
    send_call &c;
    QOVA_item_list *it;
    // Counts from 1 within the current array and starts again after an item 97. It serves the
    // trace messages only.
    int32_t index;

    // A text item into a counted string of `capacity` with the limit `limit`.
    template <class S> void text(S *dst, int32_t limit = TEXT_MAX) {
        // Emptied before the checks, so a repeated item replaces the earlier text and an item of
        // length zero clears it. For fields that start at -1, this turns "not given" into "given,
        // but empty".
        dst->length = 0;
        const int32_t n = it->item_length;
        if (n == 0) return;
        if (n > limit) {
            send_trace(&c.r, 0, limit == TEXT_MAX ? "String size > %d for item #%d code %d\n"
                                                  : "String size > 1024 for item #%d code %d\n",
                       limit, index, it->item_code);
            fail(ORVE__STRTRUERR);
        }
        if (it->item_address == nullptr) {
            send_trace(&c.r, 0, "Zero string item address for item #%d code %d\n", index, it->item_code);
            fail(ORVE__BADITEMADDR);
        }
        // Reached with a negative length and a non-null address: the text stays empty. The test
        // must come before the memcpy, where the cast to size_t would make the length enormous.
        if (n < 0) return;
        std::memcpy(dst->body, it->item_address, static_cast<size_t>(n));
        dst->length = n;
    }
    int32_t integer() {
        if (it->item_address == nullptr) {
            send_trace(&c.r, 0, "Zero integer item address for item #%d code %d\n", index, it->item_code);
            fail(ORVE__BADITEMADDR);
        }
        int32_t v;
        // Copied bytewise because the caller's address need not be aligned for an int32_t. The
        // item's length is not consulted: four bytes are read whatever it says.
        std::memcpy(&v, it->item_address, sizeof v);
        return v;
    }
    void *routine() {
        if (it->item_address == nullptr) fail(ORVE__BADITEMADDR);
        return it->item_address;
    }

    void recipient(address_types kind, modes mode) {
        // With item 104 in force the recipient's reply is written back through this same address,
        // so fax and printer recipients, whose text is not read from it, need one as well.
        if (c.r.return_rp_line && it->item_address == nullptr) fail(ORVE__BADITEMADDR);
        auto a = std::make_unique<address_list_rec>();
        std::memset(static_cast<void *>(a.get()), 0, sizeof(address_list_rec));
        a->address_type = kind;
        a->entry_.entry_mode = mode;
        // Taken as it stands now; a later item 136 does not reach back to this recipient.
        a->dreceipts = c.current_dreceipts;
        a->item = it;
        // Only db_mode brings its address as text. The other modes stay empty here, collect
        // attributes from the items that follow, and get their text in complete_items.
        if (mode == db_mode) text(&a->address);
        c.r.address_list.push_back(std::move(a));
    }
    address_list_rec &latest() {
        // Attribute and domain items belong to the recipient item before them, so one that comes
        // first in the list has nothing to attach to and ends the call.
        if (c.r.address_list.empty()) fail(ORVE__MISGNSTART);
        return *c.r.address_list.back();
    }
    // An attribute or domain item's text (a negative length is an empty text).
    void attribute_text(vstring *v) {
        v->length = 0;
        const int32_t n = it->item_length;
        if (n != 0 && it->item_address == nullptr) fail(ORVE__BADITEMADDR);
        if (n > TEXT_MAX) fail(ORVE__STRTRUERR);
        if (n <= 0) return;
        std::memcpy(v->body, it->item_address, static_cast<size_t>(n));
        v->length = n;
    }
    void attribute(int32_t key) {
        address_list_rec &a = latest();
        vstring value;
        // The text is checked before the node is taken from the cache, so a failing item cannot
        // leave a node behind that no list owns.
        attribute_text(&value);
        ORattrvalue *n = nullptr;
        x400_new_avpl_cache(&n);
        n->link = nullptr;
        n->keycode = key;
        n->precedence = 0;
        n->attrnam.length = 0;
        n->attrval = value;
        // Appends at the end, which keeps the attributes in the order of the items. The walk
        // relies on the list head being null for a new recipient.
        AVPL *end = &a.entry_.avpl;
        while (*end != nullptr) end = &(*end)->link;
        *end = n;
    }
    void domain() {
        address_list_rec &a = latest();
        vstring value;
        attribute_text(&value);
        // The '@' put in front takes one place, so a text of exactly 256 characters passes
        // attribute_text but is refused here; 255 is the longest accepted. A second domain item
        // replaces the first.
        if (value.length + 1 > TEXT_MAX) fail(ORVE__STRTRUERR);
        a.entry_.domain.length = 0;
        catchar(&a.entry_.domain, '@');
        catvstring(&a.entry_.domain, &value);
    }

    void body(file_contents what, QOVA_send_reader reader, QOVA_send_reader2 reader2, bool file) {
        if (it->item_address == nullptr) {
            send_trace(&c.r, 0, file ? "Zero file item address for item #%d code %d\n"
                                     : "Zero string item address for item #%d code %d\n",
                       index, it->item_code);
            fail(ORVE__BADITEMADDR);
        }
        auto f = std::make_unique<file_list_rec>();
        std::memset(static_cast<void *>(f.get()), 0, sizeof(file_list_rec));
        if (file) {
            if (it->item_length <= 0) {
                send_trace(&c.r, 0, "Zero file name length for item #%d code %d\n", index, it->item_code);
                fail(ORVE__BADITEMSIZE);
            }
            if (it->item_length > TEXT_MAX) {
                send_trace(&c.r, 0, "File name length > %d for item #%d code %d\n", TEXT_MAX, index,
                           it->item_code);
                fail(ORVE__STRTRUERR);
            }
            std::memcpy(f->filename.body, it->item_address, static_cast<size_t>(it->item_length));
            f->filename.length = it->item_length;
        }
        f->filecont = what;
        f->proc_address = reader;
        f->proc_address2 = reader2;
        // The record takes a copy of the settings in force, so encoding, mode, separator and
        // content type items must come before the body they are meant for. They apply to
        // contains_body only; the name, disposition and dot-stuffing settings further down are
        // copied for header and combined items too.
        if (what == contains_body) {
            f->encoding = c.r.current_encoding;
            f->content_mode = c.r.current_mode;
            f->separator = c.r.current_separator;
            if (c.r.content_type.length > 0) {
                bigvstring v;
                v.length = 0;
                catbigvstring(&v, &c.r.content_type);
                get_content_type(&v, nullptr, &f->ctype, &f->csubtype, &f->cparameters);
            }
        }
        f->naminc = c.r.current_naminc;
        f->dispos = c.r.current_dispos;
        f->dotstuff = c.r.current_dotstuff;
        c.r.file_list.push_back(std::move(f));
        // Set for header-only items as well, so a call that supplies just a header item does not
        // get the default stream body from complete_items.
        c.body_given = true;
    }

    void mode(int8_t m, const char *separator) {
        c.r.current_mode = m;
        c.r.current_separator.length = 0;
        shortinitstrings(&c.r.current_separator, separator);
    }

    void apply() {
        LOC_QOVA_send &r = c.r;
        const int32_t code = it->item_code;
        static const int32_t fax_keys[] = {1, 2, 3, 5, 6, 7, 8, 9, 10, 11, 12, 13}; // codes 9..20
        static const content_encodings encodings_68[] = {-1, 0, 1, 2, 3, 5, 6, 7, 10, 11, 17, 23};
        static const content_encodings encodings_106[] = {8, 12, 14, 15, 16, 21};
        // Indexed by code minus 35, so the order is part of the interface: code 35 is from, 53 is
        // subject. Organization stands twice, for codes 48 and 49, and the later item wins.
        vstring *header_values[] = {&r.from, &r.resent_from, &r.reply_to, &r.resent_reply_to,
                                    &r.comments, &r.errors_to, &r.warnings_to, &r.keywords,
                                    &r.references, &r.priority, &r.sensitivity, &r.importance,
                                    &r.fruit_of_the_day, &r.organization, &r.organization,
                                    &r.x_ps_qualifiers, &r.delivery_receipt_to, &r.read_receipt_to,
                                    &r.subject};
        // Runs of codes go through tables before the switch. Code 12 takes fax_keys[3], which is
        // key 5; the keys skip 4, which code 24 sets. Each table must hold exactly one entry for
        // each code of its range, as the index is not checked again.
        if (code >= 9 && code <= 20) return attribute(fax_keys[code - 9]);
        if (code >= 25 && code <= 33) return attribute(5);
        if (code >= 35 && code <= 53) return text(header_values[code - 35]);
        if (code >= 68 && code <= 79) {
            r.current_encoding = encodings_68[code - 68];
            return;
        }
        if (code >= 106 && code <= 111) {
            r.current_encoding = encodings_106[code - 106];
            return;
        }
        switch (code) {
        case 1:
            text(&c.envelope_from);
            c.envelope_from_given = true;
            break;
        case 2: text(&c.username); break;
        case 3: text(&c.subaddress); break;
        case 4: recipient(to_addr, db_mode); break;
        case 5: recipient(cc_addr, db_mode); break;
        case 6: recipient(bcc_addr, db_mode); break;
        case 7: recipient(to_addr, fax_mode); break;
        case 8: recipient(cc_addr, fax_mode); break;
        case 21: recipient(to_addr, prt_mode); break;
        case 22: case 23: attribute(1); break;
        case 24: attribute(4); break;
        case 34: attribute(15); break;
        case 123: attribute(3); break;
        case 54: {
            header_list_rec h{};
            text(&h.hvalue, LONG_TEXT_MAX);
            r.header_list.push_back(h);
            break;
        }
        case 55: body(contains_header, reinterpret_cast<QOVA_send_reader>(routine()), nullptr, false); break;
        case 56: body(contains_body, reinterpret_cast<QOVA_send_reader>(routine()), nullptr, false); break;
        case 114: body(contains_both, reinterpret_cast<QOVA_send_reader>(routine()), nullptr, false); break;
        case 57: body(contains_header, nullptr, nullptr, true); break;
        case 58: body(contains_body, nullptr, nullptr, true); break;
        case 115: body(contains_both, nullptr, nullptr, true); break;
        case 139: body(contains_header, nullptr, reinterpret_cast<QOVA_send_reader2>(routine()), false); break;
        case 140: body(contains_body, nullptr, reinterpret_cast<QOVA_send_reader2>(routine()), false); break;
        case 141: body(contains_both, nullptr, reinterpret_cast<QOVA_send_reader2>(routine()), false); break;
        // Accepted without effect: these codes pass the scan and change nothing.
        case 59: case 60: case 61: case 62: break;
        case 63: mode(SEND_MODE_UNSET, ""); break;
        case 64: mode(SEND_MODE_TEXT, ""); break;
        case 65: mode(SEND_MODE_RECORD, ""); break;
        case 66: mode(SEND_MODE_RECORD_ATTRIBUTE, "\r"); break;
        case 67: mode(SEND_MODE_BLOCK, ""); break;
        case 88: mode(SEND_MODE_RECORD_ATTRIBUTE, "\n"); break;
        case 89: mode(SEND_MODE_RECORD_ATTRIBUTE, "\r\n"); break;
        case 80: r.send_anyway = send_ignore; break;
        case 81: r.send_anyway = send_never; break;
        case 82:
            (void)routine(); // recorded, never called
            r.send_anyway = send_sometimes;
            break;
        case 83: c.enable_privs_address = reinterpret_cast<os_privilege_routine>(routine()); break;
        case 84: c.disable_privs_address = reinterpret_cast<os_privilege_routine>(routine()); break;
        case 85: r.get_input_address = reinterpret_cast<QOVA_send_prompt>(routine()); break;
        case 86: case 87: domain(); break;
        case 90: c.max_blocks = integer(); break;
        case 91: c.max_lines = integer(); break;
        case 92: c.expand_limit = integer(); break;
        case 93: text(&r.content_type); break;
        case 94: (void)integer(); break;
        // Unlike the other settings this one goes into the shared os_environment, not into the
        // call. settle_sender reads it to decide what a missing user name means.
        case 95: os_environment.jacket_access = 1; break;
        case 96: os_environment.jacket_access = 0; break;
        case 98: text(&c.channel); break;
        // Turns a limit in bytes into blocks, using the master table's block size when the table
        // is loaded and 1024 otherwise. The division drops the rest: 5000 bytes at 1024 give 4
        // blocks. Items 90 and 99 set the same field, so the later one counts.
        case 99: {
            const int32_t bytes = integer();
            const int32_t block = mm_master_table != nullptr && mm_master_table->block_size > 0
                                      ? mm_master_table->block_size
                                      : 1024;
            c.max_blocks = bytes / block;
            break;
        }
        case 100: c.enable_privs_address = c.disable_privs_address = nullptr; break;
        case 101: recipient(bcc_addr, fax_mode); break;
        case 102: recipient(cc_addr, prt_mode); break;
        case 103: recipient(bcc_addr, prt_mode); break;
        case 104: r.return_rp_line = true; break;
        case 105: r.return_rp_line = false; break;
        case 112: c.check_qova_world_id = true; break;
        case 113: c.check_qova_world_id = false; break;
        // Both the buffer and the item's length field are used for output until the call returns,
        // so the caller's list must stay in place. The capacity has to be read before the length
        // is set to zero, because from then on that field counts the failure text written so far.
        case 116:
            c.header_addrs = true;
            r.header_addrs_body = static_cast<char *>(it->item_address);
            r.header_addrs_length = it->item_length;
            r.header_addrs_retlen = &it->item_length;
            if (r.header_addrs_body != nullptr && r.header_addrs_length > 0) r.header_addrs_body[0] = '\0';
            it->item_length = 0;
            break;
        case 117: c.header_addrs = false; break;
        case 118: c.header_resent = true; break;
        case 119: c.header_resent = false; break;
        // The name setting has three states: a text, length 0 (item 121) and length -1, which an
        // empty item 120 sets. For the disposition the two are the other way round: an empty item
        // 133 gives 0 and item 134 gives -1.
        case 120:
            if (it->item_length > 0 && it->item_address != nullptr) text(&r.current_naminc);
            else r.current_naminc.length = -1;
            break;
        case 121: r.current_naminc.length = 0; break;
        case 122: c.auto_report = integer(); break;
        case 124: recipient(to_hdr_addr, db_mode); break;
        case 125: recipient(cc_hdr_addr, db_mode); break;
        case 126: recipient(bcc_hdr_addr, db_mode); break;
        case 127: recipient(to_env_addr, db_mode); break;
        case 128: recipient(cc_env_addr, db_mode); break;
        case 129: recipient(bcc_env_addr, db_mode); break;
        case 130: text(&r.pushback_line, LONG_TEXT_MAX); break;
        case 131: r.pushback_line.length = -1; break;
        case 132: r.debug = integer(); break;
        case 133:
            if (it->item_length > 0 && it->item_address != nullptr) text(&r.current_dispos);
            else r.current_dispos.length = 0;
            break;
        case 134: r.current_dispos.length = -1; break;
        case 135: r.current_dotstuff = integer(); break;
        case 136: {
            const int32_t v = integer();
            // Bit 1 wins over bit 2, and bit 64 shuts out the bits 4 to 32. An argument of 21 (1 +
            // 4 + 16) gives 256 + 1 + 20 = 277; 70 (2 + 4 + 64) gives 256 + 2 + 64 = 322, with the
            // 4 dropped.
            int32_t f = 256 + ((v & 1) != 0 ? 1 : (v & 2) != 0 ? 2 : 0);
            if ((v & 64) != 0) f += 64;
            else f += (v & (4 | 8 | 16 | 32));
            c.current_dreceipts = f;
            break;
        }
        case 137: r.user_headers = true; break;
        case 138: r.user_headers = false; break;
        default: break;
        }
    }
};

void scan_items(send_call &c, QOVA_item_list *list) {
    if (list == nullptr) fail(ORVE__BADITEMADDR);
    int32_t switches = 0;
    bool pushback_given = false;
    for (int32_t index = 1;; ++index) {
        QOVA_item_list *it = &list[index - 1];
        if (it->item_code == 0) break;
        c.r.istat = ORVE__OK;
        if (it->item_code < 1 || it->item_code > ITEM_CODE_MAX) fail(ORVE__BADITEMCODE);
        // Handled here and not in apply(), because it replaces the array being walked. It acts as
        // a jump: entries after it in the old array are not read. The count bounds a chain that
        // leads back to itself, as the 256th switch fails.
        if (it->item_code == 97) {
            if (it->item_address == nullptr || ++switches > ARRAY_SWITCHES_MAX) fail(ORVE__BADITEMADDR);
            list = static_cast<QOVA_item_list *>(it->item_address);
            // The loop's increment makes this 1 again, so the walk goes on with the first entry of
            // the new array.
            index = 0;
            continue;
        }
        item_scan{c, it, index}.apply();
        if (it->item_code == 130) pushback_given = c.r.pushback_line.length >= 0;
        if (it->item_code == 131) pushback_given = false;
    }
    (void)pushback_given;
}

// ---- results and header recipients ----

// Adds a text to the caller's buffer of item 116, LF-separated, when it fits whole.
void add_failure_text(LOC_QOVA_send &r, const char *text, int32_t n) {
    if (r.header_addrs_body == nullptr || r.header_addrs_retlen == nullptr) return;
    int32_t i = *r.header_addrs_retlen;
    // The 1 covers the separator, and >= keeps room for the terminator. With a capacity of 20 and
    // 5 characters present, a text of 13 gives 19 and fits: newline at 5, text at 6 to 18, zero at
    // 19. A text of 14 gives 20 and is dropped whole.
    if (static_cast<int64_t>(i) + n + 1 >= r.header_addrs_length) return;
    if (i > 0) r.header_addrs_body[i++] = '\n';
    std::memcpy(r.header_addrs_body + i, text, static_cast<size_t>(n));
    i += n;
    r.header_addrs_body[i] = '\0';
    *r.header_addrs_retlen = i;
}

struct add_flags {
    int32_t to, cc, bcc, envelope;
};
// Plain kinds go to both header and envelope, the _hdr_ kinds to the header only, and the _env_
// kinds set the envelope flag with 8 in place of 1 for to and cc. The default covers bcc_env_addr,
// which has the envelope flag alone.
add_flags flags_of(address_types t) {
    switch (t) {
    case to_addr: return {1, 0, 0, 1};
    case cc_addr: return {0, 1, 0, 1};
    case bcc_addr: return {0, 0, 1, 1};
    case to_hdr_addr: return {1, 0, 0, 0};
    case cc_hdr_addr: return {0, 1, 0, 0};
    case bcc_hdr_addr: return {0, 0, 1, 0};
    case to_env_addr: return {8, 0, 0, 1};
    case cc_env_addr: return {0, 8, 0, 1};
    default: return {0, 0, 0, 1};
    }
}

void set_add(send_call &c, address_types t) {
    // The flags are set on the context, not passed with the address, so this has to be called
    // before each mmc_wadr; otherwise a recipient would go in under the kind of the one before it.
    const add_flags f = flags_of(t);
    mmc_set_add(c.context, f.to, f.cc, f.bcc, 0, f.envelope);
}

void process_mailbox(send_call &c, const ap_mailbox *m, const vstring &comment) {
    vstring text;
    ap_mailbox_ref_to_vstring(&text, m, false,
                              ap_part(ap_route_part) | ap_part(ap_local_part) | ap_part(ap_domain_part) |
                                  ap_part(ap_name_part));
    catvstring(&text, &comment);
    set_add(c, c.header_kind);
    step(c, mmc_wadr(c.context, &text, &text));
    rp_bufstruct reply{};
    // Two results are at play. step() looks at whether the reply could be fetched and ends the
    // call if not; the verdict on this recipient is in reply.rp_val, and a refusal there is only
    // recorded, so the remaining addresses still get their turn.
    step(c, mmc_rrply(c.context, &reply));
    if (!reply_failed(reply.rp_val)) {
        ++c.r.good_address_count;
    } else {
        add_failure_text(c.r, reply.rp_line.body, reply.rp_line.length);
        if (c.r.send_anyway != send_ignore) c.r.bad_addresses = true;
    }
}

// The text of a slice of the parser's pool.
void seg_append(vstring *v, const segstring &s) {
    // The slice does not own its characters: base is an offset into the pool string behind link,
    // which must still exist when they are copied.
    if (s.link != nullptr && s.length > 0) orve::cs_append(v, s.link->val.body + s.base, s.length);
}

void add_addresses(send_call &c, address_types kind, const he_line_buffer *line) {
    bigvstring value = line->ltext;
    if (line->lover == nullptr) {
        // Trailing blanks are cut only when the whole value is in ltext; with a continuation in
        // lover, the end of this piece is not the end of the value. A line left empty is skipped
        // without counting as a bad address.
        while (value.length > 0 && (value.body[value.length - 1] == ' ' || value.body[value.length - 1] == '\t'))
            --value.length;
        if (value.length == 0) return;
    }
    c.header_kind = kind;
    ap_address_list *list =
        ap_fixup_parse(&value, line->lover, 1, &c.local_host, &c.local_host, ap_null_fixup);
    if (list == nullptr) {
        // The 20 extra places hold the prefix and the terminator: 16 characters of "Invalid
        // syntax: " and at most 256 of the value make 272, plus the zero.
        char text[TEXT_MAX + 20];
        const int32_t n = value.length < TEXT_MAX ? value.length : TEXT_MAX;
        const int k = std::snprintf(text, sizeof text, "Invalid syntax: %.*s", n, value.body);
        add_failure_text(c.r, text, k);
        if (c.r.send_anyway != send_ignore) c.r.bad_addresses = true;
        return;
    }
    // process_mailbox can throw through step(), so the parsed list is released by a destructor and
    // not by a call after the loop.
    struct holder {
        ap_address_list *l;
        ~holder() { ap_dispose_address_list(l); }
    } hold{list};
    for (const ap_address_list *e = list; e != nullptr; e = e->next) {
        if (e->elem == nullptr) continue;
        vstring comment;
        comment.length = 0;
        if (e->elem->comment.link != nullptr && e->elem->comment.length > 0) {
            catchar(&comment, ' ');
            seg_append(&comment, e->elem->comment);
        }
        // A group is flattened: each mailbox in it is submitted as a recipient of its own, and the
        // comment of the group element is added to every one of them.
        if (e->elem->kind == ap_mailbox_kind) {
            if (e->elem->u.mbx != nullptr) process_mailbox(c, e->elem->u.mbx, comment);
        } else if (e->elem->u.grp != nullptr) {
            for (const ap_mailbox_list *m = e->elem->u.grp->list; m != nullptr; m = m->next)
                if (m->mbox != nullptr) process_mailbox(c, m->mbox, comment);
        }
    }
}

void header_recipients(send_call &c) {
    send_trace(&c.r, 0, "Processing header for addresses\n");
    // One setting for all header recipients, made before any of them is submitted;
    // submit_recipients sets it anew for each listed recipient instead.
    mmc_set_receipts(c.context, 0, c.current_dreceipts, false, false, false);
    c.have_header_addresses = true;
    he_state *state = nullptr;
    bigvstring line;
    for (;;) {
        // Reads from the same line source as submit_text. The header lines are used up here, and
        // the text later continues with the line after the blank one.
        const int32_t s = send_read_line(&line, &c.r);
        c.r.istat = s;
        if (!ok(s)) {
            // The input ended without a blank line, so one is supplied to finish the header under
            // way. The status stays in istat, where submit_text picks it up and tells a normal end
            // from a failed read.
            he_push_header(&state, c.header_addresses, "\n", 1, nullptr);
            break;
        }
        he_push_header(&state, c.header_addresses, line.body, line.length, nullptr);
        if (line.length <= 1) break;
    }
    he_dispose_state(&state);
    // One resent field is enough to switch all three kinds. With Resent-To present, the plain Cc
    // and Bcc lines give no recipients, even if there is no Resent-Cc. Item 119 turns this off.
    const bool resent = c.header_resent && (c.header_addresses[he_resent_to] != nullptr ||
                                            c.header_addresses[he_resent_cc] != nullptr ||
                                            c.header_addresses[he_resent_bcc] != nullptr);
    const he_line_types types[3] = {resent ? he_resent_to : he_to, resent ? he_resent_cc : he_cc,
                                    resent ? he_resent_bcc : he_bcc};
    const address_types kinds[3] = {to_addr, cc_addr, bcc_addr};
    for (int i = 0; i < 3; ++i) {
        for (const he_line_buffer *l = c.header_addresses[types[i]]; l != nullptr; l = l->lnext)
            add_addresses(c, kinds[i], l);
        he_unweave_header(types[i], c.header_addresses);
    }
}

void plain_recipient_results(send_call &c, address_list_rec &a, const rp_bufstruct &reply) {
    QOVA_item_list *it = a.item;
    if (reply_failed(reply.rp_val)) {
        if (c.r.return_rp_line && it->item_address != nullptr) {
            std::memcpy(it->item_address, reply.rp_line.body, static_cast<size_t>(reply.rp_line.length));
            // The sign tells the caller which text is in the buffer: negative for the reply to a
            // refused recipient, positive for the "address is okay" text below.
            it->item_length = -reply.rp_line.length;
        }
        if (c.r.send_anyway != send_ignore) c.r.bad_addresses = true;
        return;
    }
    if (c.r.return_rp_line && it->item_address != nullptr) {
        static const char okay[] = "address is okay: ";
        constexpr int32_t prefix = sizeof okay - 1;
        // The prefix has 17 characters, so 239 of the address fill the 256 in all. The length
        // reported afterwards is held to the same 256.
        const int32_t n = a.address.length < 239 ? a.address.length : 239;
        char *buf = static_cast<char *>(it->item_address);
        std::memcpy(buf, okay, prefix);
        std::memcpy(buf + prefix, a.address.body, static_cast<size_t>(n));
        if (a.address.length == 0) buf[prefix] = '\0';
        const int32_t total = prefix + a.address.length;
        it->item_length = total < TEXT_MAX ? total : TEXT_MAX;
    }
    ++c.r.good_address_count;
}

// ---- the call ----

bool differs_from(const vstring &sender, const vstring &me) {
    // An empty sender counts as someone else, so sending without a sender needs the privilege too.
    if (sender.length == 0) return true;
    // Only the part before a '+' is compared, without regard to case: the sender "ops+news" is the
    // same user as "OPS" (3 characters each), while "op" differs by length alone.
    int32_t n = 0;
    while (n < sender.length && sender.body[n] != '+') ++n;
    if (n != me.length) return true;
    for (int32_t i = 0; i < n; ++i)
        if (std::tolower(static_cast<unsigned char>(sender.body[i])) != std::tolower(static_cast<unsigned char>(me.body[i])))
            return true;
    return false;
}

void append_host(vstring *v, const vstring &host) {
    // The 1 is for the '@'. An address of 200 characters takes a host of up to 55; with 56 the
    // call fails rather than going on with a cut address.
    if (v->length + host.length + 1 > TEXT_MAX) fail(ORVE__STRTRUERR);
    catchar(v, '@');
    catvstring(v, &host);
}

// Completes the item list: a body read from the caller's stream where no body item was
// given, the multipart flag, and the X.400 addresses rendered as text.
void complete_items(send_call &c) {
    LOC_QOVA_send &r = c.r;
    if (!c.body_given) {
        auto f = std::make_unique<file_list_rec>();
        std::memset(static_cast<void *>(f.get()), 0, sizeof(file_list_rec));
        f->filecont = contains_body;
        f->encoding = 0;
        f->content_mode = SEND_MODE_TEXT;
        f->proc_address = SEND_NULL_STREAM;
        r.file_list.push_back(std::move(f));
    }
    int32_t with_body = 0;
    // Header-only items do not count. One header and one body item stay a plain message; two items
    // with a body make it multipart, for which submit_text writes the closing boundary.
    for (const auto &f : r.file_list) with_body += f->filecont != contains_header;
    r.multipart = with_body > 1;
    // This waits for the end of the scan because attribute and domain items follow their
    // recipient. From here on every recipient is text and submit_recipients need not know its
    // mode.
    for (auto &a : r.address_list) {
        if (a->entry_.entry_mode == db_mode) continue;
        bigvstring rendered;
        X400_from_entry(&a->entry_, &rendered);
        x400_disp_avpl(&a->entry_.avpl);
        if (rendered.length > TEXT_MAX) fail(ORVE__STRTRUERR);
        std::memcpy(a->address.body, rendered.body, static_cast<size_t>(rendered.length));
        a->address.length = rendered.length;
    }
    if (r.address_list.empty() && !c.header_addrs) {
        send_trace(&r, 0, "No addresses found\n");
        fail(ORVE__NOADDRESSES);
    }
}

// Whether a caller without world privilege may send as another user: only where the call
// asks for the check and the caller holds the "qova_world" or "qova_world_<sender>" right.
bool may_send_as_other(send_call &c, const vstring &me) {
    if (!c.check_qova_world_id) return false;
    const int32_t saved = os_environment.jacket_access;
    // Cleared for the lookups only and put back before the return, since os_environment is shared
    // beyond this call.
    os_environment.jacket_access = 0;
    vstring id;
    initstrings(&id, "qova_world");
    bool allowed = os_user_info(&id, &me) > 0;
    if (!allowed) {
        catchar(&id, '_');
        // For the sender "ops" the second lookup asks for "qova_world_ops". The subaddress of item
        // 3 is not part of it, as settle_sender adds that after this check.
        catvstring(&id, &c.r.sender_address);
        allowed = os_user_info(&id, &me) > 0;
    }
    os_environment.jacket_access = saved;
    return allowed;
}

// The sender: the user named in the call (the caller's own name otherwise), checked against
// the caller's privilege, with its subaddress. The caller's privilege routines are set here.
void settle_sender(send_call &c, const vstring &me) {
    LOC_QOVA_send &r = c.r;
    // With jacket access on, a missing user name becomes an empty sender instead of the caller's
    // own name.
    if (c.username.length < 0 && os_environment.jacket_access != 0) c.username.length = 0;
    r.sender_address = c.username.length >= 0 ? c.username : me;
    // A subaddress is appended to a name, so it cannot go with an empty sender.
    if (r.sender_address.length == 0 && c.subaddress.length > 0) {
        send_trace(&r, 0, "Cannot specify both sender and subaddress\n");
        fail(ORVE__INCOMPITMS);
    }
    send_trace(&r, 0, "Establishing privilege control routines\n");
    const auto given = [](os_privilege_routine p) {
        return p != reinterpret_cast<os_privilege_routine>(-1) ? p : nullptr;
    };
    os_set_user_privileges(given(c.enable_privs_address), given(c.disable_privs_address));
    // The cheap comparison comes first: a caller who sends under their own name needs no privilege
    // lookup at all.
    if (differs_from(r.sender_address, me) && os_has_world_priv() <= 0 && !may_send_as_other(c, me)) {
        send_trace(&r, 0, "Insufficient privilege to override user\n");
        fail(ORVE__INSUFPRIV);
    }
    if (c.subaddress.length > 0) {
        if (r.sender_address.length + c.subaddress.length + 1 > TEXT_MAX) fail(ORVE__STRTRUERR);
        catchar(&r.sender_address, '+');
        catvstring(&r.sender_address, &c.subaddress);
    }
}

// The envelope From: the one the call gives (angle brackets off, the local host added to a
// bare local part), else the sender; "<>" when empty.
vstring envelope_from(const send_call &c) {
    vstring envelope;
    if (c.envelope_from_given) {
        envelope = c.envelope_from;
        if (envelope.length >= 2 && envelope.body[0] == '<' && envelope.body[envelope.length - 1] == '>') {
            // memmove because source and target overlap. "<ops>" moves 3 characters and becomes
            // "ops", to which the local host is added; "<>" becomes empty, skips the host, and is
            // set to "<>" again at the end.
            std::memmove(envelope.body, envelope.body + 1, static_cast<size_t>(envelope.length - 2));
            envelope.length -= 2;
        }
        if (envelope.length > 0 && std::memchr(envelope.body, '@', static_cast<size_t>(envelope.length)) == nullptr)
            append_host(&envelope, c.local_host);
    } else {
        // No host is added in this branch, because send() has already put it on a non-empty
        // sender; that step must stay ahead of this call.
        envelope = c.r.sender_address;
    }
    if (envelope.length == 0) initstrings(&envelope, "<>");
    return envelope;
}

// The source channel, blank-padded to its field: the one the call names, else the local one.
void source_channel(const send_call &c, char (&channel)[CHANNEL_NAME + 1]) {
    if (c.channel.length > CHANNEL_NAME) fail(ORVE__STRTRUERR);
    if (c.channel.length == 0) {
        // The field is blank-filled first, so it has its full 32 characters even when no local
        // channel is known.
        std::memset(channel, ' ', CHANNEL_NAME);
        channel[CHANNEL_NAME] = '\0';
        if (mm_local_channel != nullptr) std::memcpy(channel, mm_local_channel->chancode, CHANNEL_NAME);
    } else {
        std::snprintf(channel, sizeof channel, "%-32.*s", c.channel.length, c.channel.body);
    }
}

// Opens the submission on `channel` with the envelope From and the call's limits.
void open_submission(send_call &c, const char *channel, const vstring *envelope) {
    LOC_QOVA_send &r = c.r;
    vstring envelope_id;
    envelope_id.length = 0;
    send_trace(&r, 0, "Initializing mm context with mmc_sbinit\n");
    step(c, mmc_sbinit(&c.context));
    send_trace(&r, 0, "Calling mmc_winit\n");
    mmc_set_submit_type(c.context, r.pushback_line.length >= 0 ? mm_submit_soml : mm_submit_mail);
    const rp_replyval started = mmc_winit(c.context, channel, envelope, &envelope_id);
    if (started == MM_WINIT_REFUSED) {
        // The envelope From was refused (the From-access rules, the no-solicitation list):
        // the refusal's own reply is the status.
        rp_bufstruct refusal{};
        mmc_rrply(c.context, &refusal);
        // If the fetched reply turns out not to be a failure, control falls through to the step()
        // below, which judges the value mmc_winit returned.
        if (reply_failed(refusal.rp_val)) step(c, refusal.rp_val);
    }
    step(c, started);
    c.context->mm_wadr_picky = c.auto_report;
    if (c.username.length > 0) copyvstring(&c.context->mm_username, &c.username);
    mmc_set_maximums(c.context, c.max_blocks, c.max_lines, c.expand_limit);
}

// Submits the listed recipients and those of the header; the message is abandoned when
// none is good.
void submit_recipients(send_call &c) {
    LOC_QOVA_send &r = c.r;
    send_trace(&r, 0, "Submitting addresses\n");
    r.bad_addresses = false;
    r.good_address_count = 0;
    while (!r.address_list.empty()) {
        // Each record is taken off the list before it is submitted, so it is freed at the end of
        // its round, or during the throw if a step fails.
        std::unique_ptr<address_list_rec> a = std::move(r.address_list.front());
        r.address_list.pop_front();
        set_add(c, a->address_type);
        mmc_set_receipts(c.context, 0, a->dreceipts, true, true, false);
        step(c, mmc_wadr(c.context, &a->address, &a->address));
        rp_bufstruct reply{};
        step(c, mmc_rrply(c.context, &reply));
        plain_recipient_results(c, *a, reply);
    }
    if (c.header_addrs) header_recipients(c);
    if (r.good_address_count == 0) {
        send_trace(&r, 0, "No valid recipient addresses\n");
        mmc_wkill(c.context);
        // A refused address sets bad_addresses only when send_anyway is not send_ignore. Under
        // send_ignore, a call whose recipients were all refused therefore ends with
        // ORVE__NOADDRESSES.
        fail(r.bad_addresses ? ORVE__ALLADDRBAD : ORVE__NOADDRESSES);
    }
    send_trace(&r, 0, "Calling mmc_waend\n");
    step(c, mmc_waend(c.context));
}

// Writes the message text: the header addresses and a blank line where given, then every
// line of the body files, and the closing boundary of a multipart body. Returns the status
// of the call; a body that cannot be read whole abandons the message.
int32_t submit_text(send_call &c) {
    LOC_QOVA_send &r = c.r;
    int32_t status = ORVE__OK;
    if (c.have_header_addresses) {
        send_trace(&r, 0, "Writing header address information\n");
        // The header was read ahead for its addresses, so its lines can no longer come from
        // send_read_line and are written from the collected header before the rest of the text.
        step(c, he_write_aligned_header(c.header_addresses, 80, 20, 0, nullptr, nullptr, c.context,
                                        api_write_to_submission));
        send_trace(&r, 0, "Writing intermediate blank line\n");
        bigvstring blank;
        biginitstring(&blank, "\n", 1);
        step(c, mmc_bigwtxt(c.context, &blank));
        // Takes up the status left by header_recipients. If the input ended within the header, it
        // is not a success, the loop below is skipped, and the checks after it handle the end or
        // the failure.
        status = r.istat;
    }
    bigvstring line;
    while (ok(status)) {
        status = send_read_line(&line, &r);
        if (ok(status)) step(c, mmc_bigwtxt(c.context, &line));
    }
    if (status != ORVE__EOF && !ok(status)) {
        // A body that could not be read whole is never submitted cut short: the message
        // is abandoned, so that a caller that retries delivers it once and whole.
        send_trace(&r, 0, "Reading the message text failed; abandoning the message\n");
        mmc_wkill(c.context);
        fail(status);
    }
    if (status == ORVE__EOF) {
        status = ORVE__OK;
        if (r.multipart && r.boundary_marker_raw.length > 0) {
            // Works on a copy, so the stored marker stays as it is. The two dashes after the
            // marker make it the closing one of a MIME multipart body.
            bigvstring closing = r.boundary_marker_raw;
            orve::cs_append(&closing, "--\n", 3);
            step(c, mmc_bigwtxt(c.context, &closing));
        }
    }
    return status;
}

// Ends the submission and takes its reply as the result.
void end_submission(send_call &c) {
    LOC_QOVA_send &r = c.r;
    r.record_buffer_ref.reset();
    send_trace(&r, 0, "Submitting message; calling mmc_wtend\n");
    step(c, mmc_wtend(c.context));
    send_trace(&r, 0, "Checking result using mmc_rrply\n");
    rp_bufstruct reply{};
    step(c, mmc_rrply(c.context, &reply));
    send_trace(&r, 0, "  Result %d: %.*s\n", reply.rp_val, reply.rp_line.length, reply.rp_line.body);
    // mmc_wtend and mmc_rrply can both succeed while the reply they deliver is a refusal, so that
    // reply is judged as well before the call may count as a success.
    step(c, reply.rp_val);
}

int32_t send(QOVA_item_list *item_list) {
    // Declared before the try, so its destructor releases the request and ends the context on the
    // normal return and on a caught failure alike.
    send_call c;
    LOC_QOVA_send &r = c.r;
    try {
        // The caller's own rights, except around the submission (body files are opened with
        // the caller's rights).
        os_init_privileges(0, 0);
        os_disable_privileges();
        scan_items(c, item_list);
        send_trace(&r, 0, "Item list scan completed\n");
        bs_access(nullptr, r.debug > 2);
        complete_items(c);
        vstring me;
        // The caller's name is taken before privileges are enabled, and settle_sender checks the
        // sender against it, so a caller who may not use another name is turned away before a
        // submission is opened.
        os_my_username(&me);
        settle_sender(c, me);
        os_enable_privileges(0);
        // The tables are loaded once and kept for later calls. The local host can be read only
        // after this, and both the sender and the envelope From need it.
        if (mm_master_table == nullptr) step(c, mm_init());
        send_local_host(&c.local_host);
        if (r.sender_address.length > 0) append_host(&r.sender_address, c.local_host);
        vstring envelope = envelope_from(c);
        char channel[CHANNEL_NAME + 1];
        source_channel(c, channel);
        open_submission(c, channel, &envelope);
        submit_recipients(c);
        const int32_t status = submit_text(c);
        end_submission(c);
        os_disable_privileges();
        return status;
    } catch (const send_failed &f) {
        os_disable_privileges();
        return f.status;
    }
}

} // namespace

extern "C" int32_t QOVA_send(QOVA_item_list *item_list) {
    // Failures raised by fail() have become status values inside send(); the guard stands around
    // whatever else may be raised, at the boundary to C callers.
    return orve::guarded<int32_t>(ORVE__FATERRLIB, [&] { return send(item_list); });
}
