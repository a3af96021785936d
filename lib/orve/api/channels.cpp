/* channels.cpp - what a program may learn about the channels of the loaded configuration: the
 * message block size, its own channel name with a summary of some settings, a handle on any
 * channel's definition, up to 128 channel settings through an item list, and the
 * mail-protocol identifier of a channel. Nothing here changes the configuration.
 *
 * Holds: QOVAgetBlockSize, QOVAgetChannelName, QOVAchannelGet, QOVAchannelGetKeyword,
 * QOVAchannelDispose, QOVAchannelToMailProtocol, with their underscore forms.
 *
 * Status codes: ORVE__NOCHANNEL without an own channel, for an unknown channel and before
 * QOVAinitialize (QOVAchannelGet then also nulls the handle); ORVE__STRTRUERR for a channel
 * name over 32 characters; ORVE__BADCONTEXT for a keyword query on a null handle; ORVE__NO
 * for a null item list or a null continuation address. Item faults are per item
 * (ORVE__BADITEMADDR, ORVE__BADITEMSIZE, ORVE__BADITEMCODE, ORVE__STRTRU) and the call still
 * returns ORVE__OK. QOVAgetBlockSize is a plain number: 0 before QOVAinitialize.
 *
 * Item forms: integer and mapped values 4 bytes (length 4); flags a 32-bit 0 or 1 (length 1);
 * a character one byte; the notices list five 32-bit values; texts at most item_blength - 1
 * characters and a NUL, so nothing is written past the caller's buffer. A chain of
 * continuations (code 1) is followed at most ITEM_CONTINUATIONS_MAX times, so a list that
 * continues back into itself ends as a null continuation instead of looping.
 */
#include "api/apistrings.h"
#include "api/itemlist.h"
#include "api/state.h"
#include "config/master.h"
#include "config/pools.h"
#include "core/fatal.h"
#include "core/vstring.h"
#include "os/debugsw.h"
#include "rewrite/hostlookup.h"

#include <orve/qova.h>

#include <cstring>
#include <initializer_list>
#include <strings.h>
#include <utility>

namespace {

// Summary bits of keywords1.
constexpr int32_t SUM_ATTOP = 1, SUM_ATBOTTOM = 2, SUM_MASTER_DEBUG = 4, SUM_SLAVE_DEBUG = 8,
                  SUM_HOLD_IF_OVER = 16, SUM_DELIVER_IF_OVER = 32;
// This equals the highest code that answer handles. channel_get_keyword refuses codes above it
// before answer runs, so a case added for 129 would stay unreachable until this limit is raised
// too.
constexpr int32_t ITEM_CODE_MAX = 128;
// The text is 24 characters long, so a caller needs *oid_len of at least 24 and a 25-byte buffer.
// With *oid_len 10 the answer is "1.3.6.1.2." plus a NUL, and ORVE__STRTRU.
constexpr char MAIL_PROTOCOL_OID[] = "1.3.6.1.2.1.28.2.1.24.25";
constexpr char TCP_PREFIX[] = "tcp_";
// Must stay equal to the length of TCP_PREFIX without its NUL: it serves both as the comparison
// count and as the length a name has to exceed.
constexpr int32_t TCP_PREFIX_LEN = 4;

// Gates every use of the configuration here: the callers test it before they touch mm_master_table
// or look up a channel.
bool configured() { return api_configured(); }

// Gives a null pointer in three cases: no configuration, no own channel reported by our_channel,
// or a name the lookup does not find. Callers turn each of them into ORVE__NOCHANNEL.
mm_channel *own_channel() {
    if (!configured()) return nullptr;
    ch_chancode own;
    // Channel names are blank-padded fields without a NUL, so the whole field is blanked before
    // our_channel gets it and the lookup reads it.
    std::memset(own, ' ', sizeof own);
    if (our_channel(own) == 0) return nullptr;
    return mm_lookup_channel(own);
}

// Adds up one bit per setting. A channel with headerinc attop, master_debug on and exquota
// hold_if_over gives 1 + 4 + 16 = 21. The header bits exclude each other, as do the two quota
// bits, because each pair tests a single field.
int32_t summary(const mm_channel *c, bool environment) {
    int32_t k = 0;
    if (c->headerinc == attop) k += SUM_ATTOP;
    if (c->headerinc == atbottom) k += SUM_ATBOTTOM;
    // With environment set, os_channel_debug can turn the bit on even though the configured field
    // is 0. It is asked only in that case; its second argument is 1 for the master side and 0 for
    // the slave side.
    if (c->master_debug != 0 || (environment && os_channel_debug(c->chancode, 1) != 0)) k += SUM_MASTER_DEBUG;
    if (c->slave_debug != 0 || (environment && os_channel_debug(c->chancode, 0) != 0)) k += SUM_SLAVE_DEBUG;
    if (c->exquota == hold_if_over) k += SUM_HOLD_IF_OVER;
    if (c->exquota == deliver_if_over) k += SUM_DELIVER_IF_OVER;
    return k;
}

// A mapped field: its value's entry in the table, 0 when it has none.
int32_t mapped(int32_t value, std::initializer_list<std::pair<int32_t, int32_t>> table) {
    // The first match wins. No table in answer maps to 0, so a 0 reaching the caller means that
    // the internal value has no entry. For example, smtp value 4 is absent from the table of code
    // 93 and gives 0.
    for (const auto &[from, to] : table)
        if (from == value) return to;
    return 0;
}

void pool_text(const mm_channel *, int32_t handle, QOVA_keyword_item_list *it) {
    // The length is cleared first because a handle of 0 or below skips the pool lookup; the caller
    // then gets an empty text rather than an error.
    vstring v;
    v.length = 0;
    if (handle > 0) mm_get_pool_string(&v, handle);
    item_text(it, v.body, v.length);
}

void chancode_item(const ch_chancode name, QOVA_keyword_item_list *it) {
    // Trailing NULs are dropped as well as blanks, unlike chancode_length in apistrings.cpp, which
    // stops at anything but a blank. "tcp_local" followed by 23 blanks gives 9, and a field of
    // nothing but padding gives 0, an empty text.
    int32_t n = API_CHANCODE_LENGTH;
    while (n > 0 && (name[n - 1] == ' ' || name[n - 1] == '\0')) --n;
    item_text(it, name, n);
}

// Answers one item from a channel definition that must not be null; channel_get_keyword checks
// that. Results and faults go into the item itself, so nothing is returned. The case numbers and
// the right-hand numbers of the mapped tables are what callers see: internal enumerations may be
// renumbered freely, but these may not.
void answer(const mm_channel *c, QOVA_keyword_item_list *it) {
    const int32_t code = it->item_code;
    switch (code) {
    // Integers.
    case 2: return item_int(it, c->second_class_blocklimit);
    case 3: return item_int(it, c->addrsperfile);
    case 4: return item_int(it, c->addrsperjob);
    case 8: return item_int(it, c->blocklimit);
    case 16: return item_int(it, c->contposition);
    case 30: return item_int(it, c->expandlimit);
    case 33: return item_int(it, c->filesperjob);
    case 37: return item_int(it, c->headerlabelalignment);
    case 38: return item_int(it, c->headerlineincrement);
    case 39: return item_int(it, c->headerlinelength);
    case 50: return item_int(it, c->lastresort);
    case 51: return item_int(it, c->linelength);
    case 52: return item_int(it, c->linelimit);
    case 55: return item_int(it, c->logicaldisk);
    case 57: return item_int(it, c->maxblocks);
    case 58: return item_int(it, c->maxfiles);
    case 59: return item_int(it, c->maxheaderaddrs);
    case 60: return item_int(it, c->maxheaderchars);
    case 61: return item_int(it, c->maxjobs);
    case 62: return item_int(it, c->maxlines);
    case 63: return item_int(it, c->maxprocchars);
    case 69: return item_int(it, c->non_urgent_blocklimit);
    case 70: return item_int(it, c->normal_blocklimit);
    case 73: return item_int(it, c->pendingignore);
    case 74: return item_int(it, c->period);
    case 82: return item_int(it, c->returnenvelope);
    case 94: return item_int(it, c->streaming);
    case 95: return item_int(it, c->subaddresstransfer);
    case 96: return item_int(it, c->subdirs);
    case 98: return item_int(it, c->threaddepth);
    case 102: return item_int(it, c->urgent_blocklimit);
    case 104: return item_int(it, c->usereplyto);
    case 105: return item_int(it, c->useresent);
    case 120: return item_int(it, c->missingrecipientpolicy);
    case 123: return item_int(it, c->sortdirection);
    // Flags.
    case 5: return item_flag(it, c->add_line_addrs);
    case 7: return item_flag(it, c->bangoverpercent);
    case 14: return item_flag(it, c->connect_canonical);
    case 17: return item_flag(it, c->convert_octet_stream);
    case 19: return item_flag(it, c->datefour);
    case 20: return item_flag(it, c->dayofweek);
    case 22: return item_flag(it, c->deferred);
    case 23: return item_flag(it, c->defragment);
    case 31: return item_flag(it, c->exproute);
    case 34: return item_flag(it, c->foreign);
    case 35: return item_flag(it, c->grey);
    case 40: return item_flag(it, c->headerread);
    case 43: return item_flag(it, c->headertrim);
    case 47: return item_flag(it, c->improute);
    case 48: return item_flag(it, c->innertrim);
    case 49: return item_flag(it, c->interpret_encoding);
    case 54: return item_flag(it, c->logging);
    // Reports the configured field alone, as code 92 does for the slave side. The debug switches
    // that summary can consult through os_channel_debug do not show here.
    case 56: return item_flag(it, c->master_debug);
    case 64: return item_flag(it, c->msexchange);
    case 65: return item_flag(it, c->multigate);
    case 68: return item_flag(it, c->nolocaluser);
    case 78: return item_flag(it, c->receivedfor);
    case 79: return item_flag(it, c->receivedfrom);
    case 80: return item_flag(it, c->remotehost);
    case 83: return item_flag(it, c->reverse);
    case 84: return item_flag(it, c->rewriteinner);
    case 85: return item_flag(it, c->rules);
    case 86: return item_flag(it, c->searchqueues);
    case 87: return item_flag(it, c->sendhead);
    case 89: return item_flag(it, c->service_activate);
    case 90: return item_flag(it, c->service_all);
    case 92: return item_flag(it, c->slave_debug);
    case 99: return item_flag(it, c->vostrel);
    case 109: return item_flag(it, c->x_env_to);
    case 124: return item_flag(it, c->suppressfinal);
    case 128: return item_flag(it, c->via_alias);
    // A character.
    case 15: return item_char(it, c->contchar);
    // Texts.
    case 6: return item_text(it, c->afters[3].body, c->afters[3].length);
    case 72: return item_text(it, c->official_hostname.body, c->official_hostname.length);
    case 122: return item_text(it, c->sendetrn.body, c->sendetrn.length);
    case 18: return pool_text(c, c->daemon, it);
    case 24: return pool_text(c, c->description, it);
    case 53: return pool_text(c, c->local_alias, it);
    case 77: return pool_text(c, c->queue[3], it);
    case 110: return pool_text(c, c->sieve, it);
    case 111: return pool_text(c, c->destinationsieve, it);
    case 112: return pool_text(c, c->defaulthost[0], it);
    case 114: return pool_text(c, c->fileinto, it);
    // Channel names.
    case 10: return chancode_item(c->chancode, it);
    // The port and user fields are stored like channel names, as padded fields, so they need the
    // same trimming before they go out as text.
    case 76: return chancode_item(c->port, it);
    case 103: return chancode_item(c->user, it);
    case 113: return chancode_item(c->expandchannel, it);
    // Character-set names.
    case 11: return pool_text(c, c->charset7.name, it);
    case 12: return pool_text(c, c->charset8.name, it);
    case 41: return pool_text(c, c->headerset7.name, it);
    case 42: return pool_text(c, c->headerset8.name, it);
    // The first notices list.
    case 71: return item_ints(it, c->notices[0], 5);
    // Mapped values.
    case 9: return item_int(it, mapped(c->cache, {{0, 1}, {1, 2}, {2, 3}, {3, 4}}));
    // Internal values counted from 0 are shifted up by one, which keeps 0 free for "no entry":
    // cache 0 is reported as 1 and cache 3 as 4.
    case 13: return item_int(it, mapped(c->commentinc, {{atend, 1}, {removed, 2}, {clean, 3}, {total, 4}}));
    case 25: return item_int(it, mapped(c->direction, {{bidirectional, 1}, {master_only, 2}, {slave_only, 3}}));
    case 26:
        return item_int(it, mapped(c->dreceipts, {{receiptheader, 1}, {receiptnotary, 2}, {receiptsuppress, 3}}));
    // Not a plain shift: negative internal values are valid here and the order changes, so -2 is
    // reported as 5, -1 as 3 and 0 as 1.
    case 27: return item_int(it, mapped(c->ehlo, {{-2, 5}, {-1, 3}, {0, 1}, {1, 2}, {2, 4}}));
    case 28:
        return item_int(it, mapped(c->eightbit, {{seven_only, 1}, {eight_always, 2}, {eight_negotiate, 3},
                                                 {eight_strict, 4}}));
    case 29:
        return item_int(it, mapped(c->envelope_address_type, {{sourceroute, 1}, {percents, 2}, {bangstyle, 3}}));
    case 32:
        return item_int(it, mapped(c->exquota, {{return_if_over, 1}, {hold_if_over, 2}, {deliver_if_over, 3}}));
    case 36: return item_int(it, mapped(c->headerinc, {{attop, 1}, {atbottom, 2}, {nowhere, 3}}));
    case 44:
        return item_int(it, mapped(c->header_address_type, {{sourceroute, 1}, {percents, 2}, {bangstyle, 3}}));
    case 45:
        // All internal values from 0 to 8 are covered, but rotated in groups of three: 0 to 2
        // become 7 to 9, 3 to 5 become 4 to 6, and 6 to 8 become 1 to 3.
        return item_int(it, mapped(c->ident, {{0, 7}, {1, 8}, {2, 9}, {3, 4}, {4, 5}, {5, 6}, {6, 1}, {7, 2},
                                              {8, 3}}));
    case 46: return item_int(it, mapped(c->immediate, {{0, 1}, {1, 2}, {2, 3}, {3, 4}, {4, 5}}));
    case 66: return item_int(it, mapped(c->multiplicity, {{single_, 1}, {multiple, 2}, {single_system, 3}}));
    case 67: return item_int(it, mapped(c->mx, {{mxdontknow, 1}, {mxyes, 2}, {mxno, 3}, {mxrandom, 4}}));
    case 75: return item_int(it, mapped(c->personalinc, {{atfront, 1}, {strip, 2}, {omit, 3}}));
    case 81: return item_int(it, mapped(c->restricted_encoding, {{0, 2}, {1, 1}, {2, 3}}));
    case 88:
    case 108: {
        // Both codes share one table, since sendpost and warnpost take the same set of values;
        // only the field that is read differs.
        const int32_t v = code == 88 ? c->sendpost : c->warnpost;
        return item_int(it, mapped(v, {{never_send, 1}, {error_send, 2}, {copy_send, 3}, {controlled_send, 4},
                                       {always_send, 5}}));
    }
    case 91: return item_int(it, mapped(c->sigactions, {{0, 1}, {1, 2}, {2, 3}, {3, 4}}));
    case 93:
        return item_int(it, mapped(c->smtp, {{0, 1}, {1, 2}, {2, 3}, {3, 4}, {5, 5}, {6, 6}, {7, 7}, {8, 8}}));
    case 97: return item_int(it, mapped(c->switch_, {{0, 2}, {1, 3}, {2, 1}}));
    case 100: return item_int(it, mapped(c->tick, {{-1, 2}, {0, 1}, {1, 3}}));
    case 101:
        return item_int(it, mapped(c->turn, {{turn_never, 1}, {turn_in, 2}, {turn_out, 3}, {turn_both, 4}}));
    case 106: return item_int(it, mapped(c->verb, {{-2, 1}, {-1, 2}, {0, 4}, {1, 3}}));
    case 107: return item_int(it, mapped(c->ovrfy, {{-1, 2}, {0, 1}, {1, 3}}));
    case 115:
        return item_int(it, mapped(c->forwardcheck, {{mm_forwardchecknone, 1}, {mm_forwardchecktag, 2},
                                                     {mm_forwardcheckdelete, 3}}));
    // Same internal range as ovrfy under code 107, but reported as 4 to 6 instead of 1 to 3, so
    // the answers to the two codes do not overlap.
    case 116: return item_int(it, mapped(c->ivrfy, {{-1, 4}, {0, 5}, {1, 6}}));
    case 118: return item_int(it, mapped(c->maxperprio, {{0, 1}, {1, 2}, {2, 3}, {3, 4}, {4, 5}}));
    case 119: return item_int(it, mapped(c->minperprio, {{0, 1}, {1, 2}, {2, 3}, {3, 4}, {4, 5}}));
    case 121: return item_int(it, mapped(c->opertype, {{0, 1}, {1, 2}, {2, 3}}));
    case 126: return item_int(it, mapped(c->sensitivitylimit, {{0, 4}, {1, 1}, {2, 2}, {3, 3}}));
    case 127: return item_int(it, mapped(c->validatelocal, {{0, 3}, {1, 6}, {2, 5}, {3, 4}, {4, 2}, {5, 1}}));
    default: it->item_status = ORVE__BADITEMCODE; return;
    }
}

int32_t channel_get_keyword(QOVA_channel chanptr, QOVA_keyword_item_list *item_list) {
    // The handle carries an untyped pointer, and the cast relies on channel_get having stored an
    // mm_channel there. Only null can be recognised as a bad handle.
    const auto *c = static_cast<const mm_channel *>(chanptr.really_is_void);
    if (c == nullptr) return ORVE__BADCONTEXT;
    return walk_items(item_list, [&](QOVA_keyword_item_list *it) {
        // Codes 21, 117 and 125 are not assigned: the switch refuses them like unknown ones.
        if (it->item_code < 1 || it->item_code > ITEM_CODE_MAX)
            it->item_status = ORVE__BADITEMCODE;
        else
            answer(c, it);
    });
}

// Fills the 32-character name of a channel argument: blank for the program's own channel.
int32_t channel_get(QOVA_channel *chanptr, int32_t converted, const ch_chancode name, bool given) {
    if (chanptr == nullptr) return ORVE__BADCONTEXT;
    // Nulled before any other check, so that each failure below leaves a handle which a later
    // keyword query refuses with ORVE__BADCONTEXT.
    chanptr->really_is_void = nullptr;
    if (given) {
        // A cut name must be an error: its first 32 characters could name a different channel. The
        // test comes before the configuration check, so an overlong name gives ORVE__STRTRUERR
        // even before QOVAinitialize. Other conversion errors pass through unchanged.
        const int32_t status = promote_strtru(converted);
        if (status != ORVE__OK) return status;
    }
    if (!configured()) return ORVE__NOCHANNEL;
    mm_channel *c = nullptr;
    // Only the first character decides, so a name that begins with a blank selects the program's
    // own channel, just as a missing name does.
    if (!given || name[0] == ' ')
        c = own_channel();
    else
        c = mm_lookup_channel(name);
    // Stores the pointer from the lookup itself, not a copy of the definition, which is why
    // disposing of a handle has nothing to free.
    chanptr->really_is_void = c;
    return c != nullptr ? ORVE__OK : ORVE__NOCHANNEL;
}

// Works from the text of the name alone: the channel need not exist and no configuration is
// needed. "tcp_local" and "TCP_x" give the identifier; "tcp_" by itself is too short and gives an
// empty text with ORVE__OK.
int32_t to_mail_protocol(const char *channel, int32_t channel_len, char *oid, int32_t *oid_len) {
    if (oid_len == nullptr) return ORVE__BADCONTEXT;
    // The order matters: the null and length tests come first, so the comparison has at least four
    // characters to read. It ignores case.
    if (channel == nullptr || channel_len <= TCP_PREFIX_LEN || strncasecmp(channel, TCP_PREFIX, TCP_PREFIX_LEN) != 0) {
        // The NUL is written only for a positive capacity and a non-null buffer, so asking with
        // *oid_len 0 leaves the buffer alone. This differs from vstring_tostring, which stores a
        // NUL even at capacity 0.
        if (*oid_len > 0 && oid != nullptr) oid[0] = '\0';
        *oid_len = 0;
        return ORVE__OK;
    }
    vstring v;
    initstrings(&v, MAIL_PROTOCOL_OID);
    return vstring_tostring(&v, oid, oid_len);
}

// Common wrapper of the entry points that return a status, with ORVE__FATERRLIB as the value
// handed to guarded. QOVAgetBlockSize calls guarded directly with 0, because its result is a size
// and a status code would be mistaken for one.
template <class F> int32_t guard(F &&body) { return orve::guarded<int32_t>(ORVE__FATERRLIB, body); }

} // namespace

extern "C" {

int32_t QOVAgetBlockSize(void) {
    return orve::guarded<int32_t>(0, [] { return configured() ? mm_master_table->block_size : 0; });
}
int32_t QOVA_get_block_size(void) { return QOVAgetBlockSize(); }

// On entry *channel_len is the capacity without the NUL, on return the length stored. Without an
// own channel none of the outputs is written.
int32_t QOVAgetChannelName(char *channel, int32_t *channel_len, int32_t *keywords1, void *) {
    return guard([&] {
        const mm_channel *c = own_channel();
        if (c == nullptr) return ORVE__NOCHANNEL;
        // Set before the name is converted, so the summary is valid even when the name is cut and
        // the call gives ORVE__STRTRU. The pointer may be null if the caller does not want it.
        if (keywords1 != nullptr) *keywords1 = summary(c, false);
        return chancode_tostring(c->chancode, channel, channel_len);
    });
}
int32_t QOVA_get_channel_name(const api_descriptor *channel, uint16_t *channel_len, int32_t *keywords1,
                              void *) {
    return guard([&] {
        const mm_channel *c = own_channel();
        if (c == nullptr) return ORVE__NOCHANNEL;
        // Passes true where QOVAgetChannelName passes false, so the two forms can report different
        // debug bits for the same channel. The name is also treated differently: this form cuts it
        // to the descriptor without a warning.
        if (keywords1 != nullptr) *keywords1 = summary(c, true);
        return chancode_todesc(c->chancode, channel, channel_len);
    });
}

int32_t QOVAchannelGet(QOVA_channel *chanptr, const char *channel, int32_t channel_len) {
    return guard([&] {
        ch_chancode name;
        std::memset(name, ' ', sizeof name);
        // A length of 0 or less asks for the own channel, and the channel pointer is then never
        // read.
        const bool given = channel_len > 0;
        const int32_t converted = given ? string_tochancode(channel, channel_len, name) : ORVE__OK;
        return channel_get(chanptr, converted, name, given);
    });
}
int32_t QOVA_channel_get(QOVA_channel *chanptr, const api_descriptor *channel) {
    return guard([&] {
        ch_chancode name;
        std::memset(name, ' ', sizeof name);
        // A null descriptor, a null pointer in it or a length whose low 16 bits are zero all mean
        // the own channel. Testing this here matters, because desc_tochancode would answer the
        // first two with ORVE__INVSTRDES.
        const bool given = channel != nullptr && channel->dsc_a_pointer != nullptr &&
                           (channel->dsc_w_length & API_DESCRIPTOR_LENGTH_MASK) != 0;
        const int32_t converted = given ? desc_tochancode(channel, name) : ORVE__OK;
        return channel_get(chanptr, converted, name, given);
    });
}

int32_t QOVAchannelGetKeyword(QOVA_channel chanptr, QOVA_keyword_item_list *item_list) {
    return guard([&] { return channel_get_keyword(chanptr, item_list); });
}
int32_t QOVA_channel_get_keyword(QOVA_channel chanptr, QOVA_keyword_item_list *item_list) {
    // Item lists hold no descriptors to convert, so both forms share one implementation, including
    // its guard.
    return QOVAchannelGetKeyword(chanptr, item_list);
}

// The handle borrows the configuration's own definition, so there is nothing to release. The
// argument is not read or cleared: null is accepted, and the caller's handle keeps its value.
int32_t QOVAchannelDispose(QOVA_channel *) { return ORVE__OK; }
int32_t QOVA_channel_dispose(QOVA_channel *) { return ORVE__OK; }

int32_t QOVAchannelToMailProtocol(const char *channel, int32_t channel_len, char *oid, int32_t *oid_len) {
    return guard([&] { return to_mail_protocol(channel, channel_len, oid, oid_len); });
}

} // extern "C"
