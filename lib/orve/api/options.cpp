/* options.cpp - the option, mapping, keyed-database and logging calls of the public interface:
 * thin layers that convert their arguments, call the facility and turn its result into a
 * condition value.
 *
 * Holds: QOVAcloseLogFile, QOVAcloseQueueCache, QOVAlog, QOVAmappingLoad, QOVAmappingApply,
 * QOVAaccessMappingApply, QOVAdatabaseAddEntry, QOVAdatabaseClose, QOVAdatabaseDeleteEntry,
 * QOVAdatabaseGetEntry, QOVAoptionRead, QOVAoptionDispose, QOVAoptionGetInteger,
 * QOVAoptionGetReal, QOVAoptionGetString, QOVAoptionGetStringCont, QOVAoptionLog, with their
 * underscore forms; and copy_flags, the 32-byte flag bitmap of the mapping calls.
 *
 * Status codes: ORVE__BAD for a database number outside 1..21 or a search type outside 1..6
 * (before anything else); ORVE__STRTRUERR for an input too long (names 256, values and mapping
 * inputs 1024); ORVE__STRTRU for a cut output (camel form); ORVE__NO for a mapping load before
 * QOVAinitialize, ORVE__NOMAPPING for an unknown table; ORVE__EOF for an absent record,
 * ORVE__CANOPNDAT for a database that cannot be opened, ORVE__DUPENTRY for a key present when
 * not replacing; ORVE__DONE for a missing option file (a success: the caller keeps its
 * defaults), ORVE__NO for a file the reader rejected (the records read so far stay).
 *
 * Access mappings: a result with a refusal flag (N, n, F, f) builds a connection record of
 * action "T"; it is written only when LOG_CONNECTION has bit 2 and the flags hold T or t. With
 * options bit 1, "<" (or ">" with a refusal) sends the first "|" element to the operator and
 * the caller gets the next one, and the one after it joined by "|".
 */
#include "api/apistrings.h"
#include "api/state.h"
#include "config/master.h"
#include "core/compare.h"
#include "core/elements.h"
#include "core/fatal.h"
#include "core/vstring.h"
#include "log/connection.h"
#include "log/logentry.h"
#include "log/logfile.h"
#include "os/database.h"
#include "os/osfile.h"
#include "os/osmsg.h"
#include "os/options.h"
#include "os/ostime.h"
#include "os/queuecache.h"
#include "os/trace.h"
#include "rewrite/mapping.h"

#include <orve/qova.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <strings.h>

namespace {

// Holds one bit for each of the 256 possible flag characters (32 * 8). It is also the smallest
// flag buffer the callers may pass, because copy_flags writes all 32 bytes every time.
constexpr int32_t FLAG_BYTES = 32;
// Sizes both DATABASES and search_contexts, and valid_database takes its upper bound from it. When
// it is raised, DATABASES needs its new entry in the same step: a missing initialiser is filled
// with zero without a compile error. The position in the table is the number callers pass, so
// existing entries must keep their places.
constexpr int32_t DATABASE_MAX = 21;
// Upper bound of the search type and size of SEARCH_TYPES, which is indexed with type - 1. The get
// calls check the type against it before search() uses the index.
constexpr int32_t SEARCH_MAX = 6;
// Key capacities of the copy back: alias and user-profile keys are longer.
constexpr int32_t LONG_KEY = 128, SHORT_KEY = 80;

// API database number (1-based) to keyed database.
constexpr os_databases DATABASES[DATABASE_MAX] = {
    alias_database,          directory_database,       domain_database,
    from_mr_database,        from_x400_database,       general_database,
    personal_alias_database, reverse_database,         to_mr_database,
    to_vmsmail_database,     to_x400_database,         user_profile_database,
    drovebox_forward_database, oem_private_database,   pipe_database,
    forward_database,        password_database,        drovebox_user_database,
    drovebox_group_database, oem_private2_database,    ssr_database};
// API search type (1-based) to search mode; 5 and 6 walk from an empty key.
constexpr os_search_types SEARCH_TYPES[SEARCH_MAX] = {search_first,      search_next,
                                                      search_first_root, search_next_root,
                                                      search_first_root, search_next_root};

// Byte i of bit_flags gets 2^b for every character 8i + b of the set.
void copy_flags(const mm_char_set &char_flags, unsigned char *bit_flags) {
    // Worked case: the flag 'T' is character 84 = 8 * 10 + 4, so it ends up as value 16 in
    // bit_flags[10]. Character 0, which the mapping calls test for a match, becomes value 1 in
    // bit_flags[0].
    for (int32_t i = 0; i < FLAG_BYTES; ++i) {
        unsigned char byte = 0;
        for (int b = 0; b < 8; ++b)
            if (mm_char_set_has(char_flags, static_cast<unsigned char>(8 * i + b))) byte |= 1u << b;
        bit_flags[i] = byte;
    }
}

// ---- log file, queue cache, diagnostic lines ----

void write_log_line(const char *text, int32_t n, int32_t stamp) {
    // The lock is held from the time stamp to the flush, so that lines logged by several threads
    // through this function do not mix. Without an output file nothing is written and the callers
    // still report success. A length of 0 gives an empty line, with the stamp if one was asked
    // for.
    FILE *f = os_output_file();
    api_mutex_lock();
    if (f != nullptr) {
        if (stamp != 0) os_write_datetime(f, false);
        if (n > 0) std::fwrite(text, 1, static_cast<size_t>(n), f);
        std::fputc('\n', f);
        std::fflush(f);
    }
    api_mutex_unlock();
}

// ---- mappings ----

struct out_camel {
    char *p;
    // In and out: the room in p on entry, the length of the text on return. It therefore has to be
    // set before put() or set_empty() is called.
    int32_t *n;
};
// Output target of the underscore calls. The room comes from the descriptor itself, so n carries
// the resulting length out and may be null in set_empty.
struct out_desc {
    const api_descriptor *d;
    uint16_t *n;
};
// The four put() overloads let the templates below be written once: the type of the output target
// picks the string or the descriptor conversion, and the type of the source picks the short or the
// long string.
int32_t put(const vstring *v, out_camel o) { return vstring_tostring(v, o.p, o.n); }
int32_t put(const vstring *v, out_desc o) { return vstring_todesc(v, o.d, o.n); }
int32_t put(const bigvstring *v, out_camel o) { return bigvstring_tostring(v, o.p, o.n); }
int32_t put(const bigvstring *v, out_desc o) { return bigvstring_todesc(v, o.d, o.n); }
// Reads *n as the room before it is overwritten with 0, so the order of the two steps matters. A
// negative length leaves the buffer untouched, and a null n leaves both alone.
void set_empty(out_camel o) {
    if (o.n != nullptr) {
        if (o.p != nullptr && *o.n >= 0) o.p[0] = '\0';
        *o.n = 0;
    }
}
// Sets the length alone; the text area of the descriptor keeps what it held, so a caller has to go
// by the length.
void set_empty(out_desc o) {
    if (o.n != nullptr) *o.n = 0;
}

// The state is tested ahead of the name, so a call made too early gets ORVE__NO even when its name
// is bad as well. A null mapping is accepted and turns the call into a test of whether the table
// exists. On failure *mapping is left as it was.
int32_t mapping_load(int32_t converted, const vstring *name, int32_t *mapping) {
    if (!has_state(qova_state_mm)) return ORVE__NO;
    const int32_t status = promote_strtru(converted);
    if (status != ORVE__OK) return status;
    const int32_t handle = mm_find_mapping(name, false);
    if (handle < 0) return ORVE__NOMAPPING;
    if (mapping != nullptr) *mapping = handle;
    return ORVE__OK;
}

// Shared body of both plain mapping calls. The caller converts the input and passes the status of
// that conversion in converted, so that a bad input is refused here, before the mapping runs. In
// that case the output and the flags are not written, while *match is already 0.
template <class O>
int32_t mapping_apply(int32_t mapping, int32_t converted, bigvstring *in, O out, unsigned char *flags,
                      int32_t *match) {
    if (match != nullptr) *match = 0;
    const int32_t status = promote_strtru(converted);
    if (status != ORVE__OK) return status;
    mm_char_set set{};
    vstring result;
    result.length = 0;
    // Text and flags come back separately: the rewritten text in result, the flags in set. result
    // is a vstring although the input is a bigvstring, so the output is held to the shorter of the
    // two limits.
    mmc_apply_mapping(nullptr, in, mapping, &result, &set);
    int32_t answer = ORVE__OK;
    // Flag character 0 in the set marks that an entry of the table matched. It cannot be confused
    // with a letter flag, and it reaches the caller too, as the lowest bit of the first flag byte.
    if (mm_char_set_has(set, 0)) {
        if (match != nullptr) *match = 1;
        answer = put(&result, out);
    } else {
        // No match is still ORVE__OK with an empty output. A caller that must tell it from a match
        // with an empty result has to look at *match.
        set_empty(out);
    }
    if (flags != nullptr) copy_flags(set, flags);
    return answer;
}

// The letters end at their zero byte, so this cannot ask for flag 0; the callers test that one
// with mm_char_set_has. Case counts, which is why they list both forms of a letter, as in "NnFf".
bool has_any(const mm_char_set &set, const char *letters) {
    for (; *letters != '\0'; ++letters)
        if (mm_char_set_has(set, static_cast<unsigned char>(*letters))) return true;
    return false;
}

// The connection record of a refusal: written only when asked for, its prefix built always.
void note_refusal(const vstring *input, const vstring *result, const mm_char_set &set) {
    // The record needs a channel code and a mapping check has none, so a placeholder of two
    // asterisks padded with blanks to the full code length is used.
    char chan[API_CHANCODE_LENGTH + 1];
    std::memset(chan, ' ', API_CHANCODE_LENGTH);
    chan[0] = chan[1] = '*';
    chan[API_CHANCODE_LENGTH] = '\0';
    // The log setting and the flags must both agree before the record is saved.
    // log_connection_info is called in either case, with save telling it which one applies.
    const bool save = (log_connection & LOG_CONNECTION_ACCESS) != 0 && has_any(set, "Tt");
    vstring prefix, empty, dummy;
    prefix.length = empty.length = dummy.length = 0;
    log_connection_info('T', chan, false, save, input, result, &prefix, &empty, &empty, &empty, &dummy);
}

// Differs from mapping_apply in three ways: the table is told that this is an access check, a
// refusal is passed on to the connection log, and the result is taken apart at its "|" signs
// before the caller gets it.
int32_t access_mapping_apply(int32_t mapping, const char *instr, int32_t instr_len, char *outstr,
                             int32_t *outstr_len, unsigned char *flags, int32_t *match, int32_t options) {
    if (match != nullptr) *match = 0;
    vstring input;
    // The input is converted to a vstring, so the limit for names applies here and not the larger
    // one of the plain mapping calls. note_refusal needs it in this form; the copy into a
    // bigvstring below serves mmc_apply_mapping.
    const int32_t status = promote_strtru(string_tovstring(instr, instr_len, &input));
    if (status != ORVE__OK) return status;
    mm_char_set set{};
    // The set works in both directions: 'A' goes in as a flag the table entries can test, and the
    // flags of the result come back in the same set. It has to be added before the mapping is
    // applied.
    mm_char_set_add(set, 'A');
    bigvstring in;
    in.length = 0;
    biginitstring(&in, input.body, input.length);
    vstring result;
    result.length = 0;
    mmc_apply_mapping(nullptr, &in, mapping, &result, &set);
    int32_t answer = ORVE__OK;
    if (mm_char_set_has(set, 0)) {
        const bool refused = has_any(set, "NnFf");
        // The log gets the complete result, before the operator's part is split off below.
        if (refused) note_refusal(&input, &result, set);
        int32_t i = 0;
        // Picks which elements the caller sees. For the result "a|b|c|d" with a notice due, "a"
        // goes to the operator, i becomes 1 and the caller gets "b|c". Without a notice i stays 0
        // and the caller gets "a|b". Elements after the second one are dropped in both cases.
        if ((options & 1) != 0 && (mm_char_set_has(set, '<') || (mm_char_set_has(set, '>') && refused))) {
            vstring notice;
            notice.length = 0;
            if (catelement(&notice, 0, '|', &result))
                os_sndopr(&notice, mm_master_table != nullptr ? mm_master_table->sndopr_priority : 0);
            i = 1;
        }
        vstring text;
        text.length = 0;
        // If the result has no element i, text stays empty. *match is still set to 1 below,
        // because an entry did match.
        if (catelement(&text, i, '|', &result)) {
            vstring next;
            next.length = 0;
            if (catelement(&next, i + 1, '|', &result)) {
                catchar(&text, '|');
                catvstring(&text, &next);
            }
        }
        if (match != nullptr) *match = 1;
        answer = vstring_tostring(&text, outstr, outstr_len);
    } else {
        set_empty(out_camel{outstr, outstr_len});
    }
    if (flags != nullptr) copy_flags(set, flags);
    return answer;
}

// ---- keyed databases ----

bool valid_database(int32_t database) { return database >= 1 && database <= DATABASE_MAX; }

// Maps the answers of os_bigmake_database_entry, where 1 is success; an answer not listed becomes
// ORVE__NO.
int32_t add_result(int r) {
    switch (r) {
    case 1: return ORVE__OK;
    case 0: return ORVE__ENTWONFIT;
    case -1: return ORVE__CANOPNDAT;
    case -2: return ORVE__DUPENTRY;
    case -3: return ORVE__CANTUPDAT;
    default: return ORVE__NO;
    }
}

// Kept apart from add_result because the meaning of the numbers belongs to the add call: -2 and -3
// have no condition of their own here and become ORVE__NO.
int32_t delete_result(int r) {
    switch (r) {
    case 1: return ORVE__OK;
    case 0: return ORVE__ENTWONFIT;
    case -1: return ORVE__CANOPNDAT;
    default: return ORVE__NO;
    }
}

// Receives both conversion results and reports the key's error first when key and value are both
// bad. Nothing is written to the database unless both were converted whole, so a shortened key
// cannot replace another record.
int32_t add_entry(int32_t database, int32_t key_converted, vstring *key, int32_t value_converted,
                  bigvstring *value, int32_t create_db, int32_t replace, int32_t setbits, int32_t bits) {
    if (!valid_database(database)) return ORVE__BAD;
    int32_t status = promote_strtru(key_converted);
    if (status == ORVE__OK) status = promote_strtru(value_converted);
    if (status != ORVE__OK) return status;
    // Database numbers start at 1 and the table at 0, hence the - 1; number 6, for example, is
    // general_database. The check at the top of the function is what keeps this index in range.
    return add_result(os_bigmake_database_entry(DATABASES[database - 1], key, value, create_db != 0,
                                                replace != 0 ? 1 : 0, setbits != 0,
                                                static_cast<os_status_bits>(bits)));
}

int32_t delete_entry(int32_t database, int32_t converted, vstring *key) {
    if (!valid_database(database)) return ORVE__BAD;
    const int32_t status = promote_strtru(converted);
    if (status != ORVE__OK) return status;
    return delete_result(os_delete_database_entry(DATABASES[database - 1], key));
}

// The walk position of search types 1 and 2, per thread and database.
thread_local os_search_context search_contexts[DATABASE_MAX];

// key holds the key on entry and the key found on return.
int32_t search(int32_t database, int32_t type, vstring *key, bigvstring *value, os_status_bits *bits) {
    // Neither number is checked here: both callers have done so before, and an unchecked one would
    // read outside the tables. Types 5 and 6 use the same modes as 3 and 4 but drop the caller's
    // key, so type 5 becomes search_first_root with an empty key. The context belongs to one
    // thread and one database, so a walk must go on in the thread that began it, and walks in
    // different databases do not disturb each other.
    value->length = 0;
    if (type >= 5) key->length = 0;
    return os_bigsearch_database(DATABASES[database - 1], key, value, bits, SEARCH_TYPES[type - 1],
                                 search_contexts[database - 1]);
}

// entry_ and entry_len are used both ways: the key to look for goes in and the key that was found
// comes out. Both lengths are therefore required, while bits may be null.
int32_t get_entry(int32_t database, int32_t type, char *entry_, int32_t *entry_len, char *val,
                  int32_t *value_len, int32_t *bits) {
    if (!valid_database(database) || type < 1 || type > SEARCH_MAX) return ORVE__BAD;
    if (entry_len == nullptr || value_len == nullptr) return ORVE__BADCONTEXT;
    // Types 5 and 6 ignore the key, so its length is cleared before the checks; the caller does
    // not have to set it for them.
    if (type >= 5) *entry_len = 0;
    // The length is tested here because the status of string_tovstring is not looked at. A key
    // that is too long is refused instead of being searched for in a cut form.
    if (*entry_len > OS_DB_KEY_MAX) return ORVE__STRTRUERR;
    vstring key;
    string_tovstring(entry_, *entry_len, &key);
    bigvstring value;
    os_status_bits status_bits = 0;
    const int r = search(database, type, &key, &value, &status_bits);
    // An answer of -2 means the database could not be opened; 0 and the other negative answers are
    // reported as no record. The value is emptied in both cases and *bits is left alone.
    if (r < 1) {
        set_empty(out_camel{val, value_len});
        return r == -2 ? ORVE__CANOPNDAT : ORVE__EOF;
    }
    if (bits != nullptr) *bits = static_cast<int32_t>(status_bits);
    const int32_t value_status = bigvstring_tostring(&value, val, value_len);
    *entry_len = database == 1 || database == 12 ? LONG_KEY : SHORT_KEY;
    // The length passed here is the fixed room set just above, not what the caller gave on entry.
    // The key buffer must therefore hold 128 characters for databases 1 and 12 and 80 for the
    // others, even if the key searched for was short.
    const int32_t key_status = vstring_tostring(&key, entry_, entry_len);
    // Both outputs have been written by now. If both were cut, the caller gets the status of the
    // value.
    return value_status == ORVE__OK ? key_status : value_status;
}

// Descriptor form of get_entry. The room for the key and the value comes from the descriptors, so
// the fixed key capacities are not needed and either length pointer may be null. Both descriptors
// are analysed before the search, so that a bad one does not move the walk position.
int32_t get_entry_desc(int32_t database, int32_t type, const api_descriptor *entry_, uint16_t *entry_len,
                       const api_descriptor *val, uint16_t *value_len, int32_t *bits) {
    if (!valid_database(database) || type < 1 || type > SEARCH_MAX) return ORVE__BAD;
    char *vp;
    uint16_t vn;
    if (LIB_ANALYZE_SDESC(val, &vn, &vp) != ORVE__OK) return ORVE__INVSTRDES;
    char *kp = nullptr;
    uint16_t kn = 0;
    if (LIB_ANALYZE_SDESC(entry_, &kn, &kp) != ORVE__OK) return ORVE__INVSTRDES;
    if (type >= 5 && entry_len != nullptr) *entry_len = 0;
    // The length of the key comes from *entry_len if given, otherwise from the descriptor, and is
    // then held to the size of the descriptor. With a descriptor of 80, an *entry_len of 12 gives
    // 12, an *entry_len of 100 gives 80, and a null pointer gives 80, trailing blanks included.
    int32_t klen = type >= 5 ? 0 : (entry_len != nullptr ? *entry_len : kn);
    if (klen > kn) klen = kn;
    if (klen > OS_DB_KEY_MAX) return ORVE__STRTRUERR;
    vstring key;
    string_tovstring(kp, klen, &key);
    bigvstring value;
    os_status_bits status_bits = 0;
    const int r = search(database, type, &key, &value, &status_bits);
    if (r < 1) {
        if (value_len != nullptr) *value_len = 0;
        return r == -2 ? ORVE__CANOPNDAT : ORVE__EOF;
    }
    if (bits != nullptr) *bits = static_cast<int32_t>(status_bits);
    const int32_t value_status = bigvstring_todesc(&value, val, value_len);
    const int32_t key_status = vstring_todesc(&key, entry_, entry_len);
    return value_status == ORVE__OK ? key_status : value_status;
}

// ---- option files ----

void opt_log_line(const char *fmt, const vstring *name, int e1 = 0, int e2 = 0) {
    // Every format must begin its conversions with "%.*s", since the length and the text of the
    // name are passed first. A null name becomes length 0 and prints nothing. e1 and e2 may be
    // passed to a format that does not use them, as printf ignores surplus arguments.
    FILE *f = os_output_file();
    if (f == nullptr) return;
    os_write_datetime(f, false);
    std::fprintf(f, fmt, name != nullptr ? name->length : 0, name != nullptr ? name->body : "", e1, e2);
    std::fflush(f);
}

int32_t option_read(QOVA_opt *option_ptr, int32_t converted, vstring *name, bool camel) {
    if (option_ptr == nullptr) return ORVE__BADCONTEXT;
    // Cleared before anything can fail, so that after an error the handle is an empty list, which
    // the get calls accept. A list the handle still holds is not freed here; it has to be disposed
    // of before the handle is used again.
    option_ptr->really_is_void = nullptr;
    // The underscore form passes camel as false and so writes none of these lines, even when
    // option logging is on.
    const bool logging = camel && has_state(qova_state_opt_log);
    const int32_t status = promote_strtru(converted);
    if (status != ORVE__OK) {
        if (logging)
            opt_log_line("%.*sAttempt to read option file failed; bad call arguments supplied\n", nullptr);
        return status;
    }
    FILE *f = nullptr;
    int e1 = 0, e2 = 0;
    // The answers are 1 for opened, 0 for a file that does not exist, and anything else for an
    // error. The last two differ in the logged line alone: both return ORVE__DONE, so a caller
    // cannot tell an unreadable file from an absent one by the status.
    const int opened = os_open_file(&f, name, read_only, 0, &e1, &e2);
    if (opened != 1) {
        if (logging) {
            if (opened == 0)
                opt_log_line("Optional option file \"%.*s\" does not exist; using defaults\n", name);
            else
                opt_log_line("Unable to open the option file \"%.*s\"; error codes %d and %d\n", name, e1, e2);
        }
        return ORVE__DONE;
    }
    if (logging) debug_write_line("Reading options from the option file \"%v\"\n", name);
    option *list = nullptr;
    const bool read = read_options(f, &list, OPT_INCLUDE_FAILS);
    os_close_file(f);
    // Stored even when the reader failed, because the records read up to that point belong to the
    // caller. The handle must be disposed of after ORVE__NO as well.
    option_ptr->really_is_void = list;
    return read ? ORVE__OK : ORVE__NO;
}

option *list_of(QOVA_opt handle) { return static_cast<option *>(handle.really_is_void); }

// Compares without regard to case. The lengths must be equal, so a name does not match a longer
// one that starts with it, and an empty name matches no record.
bool same_name(const option *r, const vstring *name) {
    return r->optname.length == name->length && name->length > 0 &&
           strncasecmp(r->optname.body, name->body, static_cast<size_t>(name->length)) == 0;
}

// The value of one record, at most 1024 characters.
void record_value(const option *r, bigvstring *val) {
    // The value is optvallen characters starting optvalbase characters into a chain of pieces.
    // With base 5, length 10 and pieces of 3, 8 and 20, the first piece is passed over and leaves
    // skip at 2, the second gives 6 characters and the third the last 4.
    val->length = 0;
    int32_t skip = r->optvalbase, left = r->optvallen;
    for (const bigvstringl *c = r->optvalptr; c != nullptr && left > 0; c = c->link) {
        const int32_t have = c->val.length - skip;
        if (have <= 0) {
            skip -= c->val.length;
            continue;
        }
        // What exceeds the capacity is dropped without a status, so the caller is not told that a
        // very long value was shortened here.
        const int32_t room = bigvstring::capacity - val->length;
        int32_t n = have < left ? have : left;
        if (n > room) n = room;
        std::memcpy(val->body + val->length, c->val.body + skip, static_cast<size_t>(n));
        val->length += n;
        left -= n;
        skip = 0;
        if (val->length >= bigvstring::capacity) break;
    }
}

// *copied tells whether the output was written: an absent option leaves it alone.
template <class O>
int32_t option_string(QOVA_opt handle, int32_t converted, vstring *name, O out, bool *copied) {
    *copied = false;
    const int32_t status = promote_strtru(converted);
    if (status != ORVE__OK) return status;
    // get_option_bigstring gets the address of this local copy, so whatever it does to the
    // pointer, the caller's handle stays as it was.
    option *list = list_of(handle);
    bigvstring value;
    value.length = 0;
    if (list == nullptr || !get_option_bigstring(&list, name, &value)) return ORVE__OK;
    *copied = true;
    return put(&value, out);
}

// Returns one matching record per call and moves the caller's handle along as a cursor. For the
// records A, B, A and the name A, the first call gives the first record and the second call the
// third; the next call finds nothing, returns ORVE__OK and leaves the output alone. The caller
// must keep a copy of the original handle, as the cursor no longer leads to the start of the list.
template <class O>
int32_t option_string_cont(QOVA_opt *cursor, int32_t converted, vstring *name, O out, bool *copied) {
    *copied = false;
    if (cursor == nullptr) return ORVE__BADCONTEXT;
    const int32_t status = promote_strtru(converted);
    if (status != ORVE__OK) return status;
    for (option *r = list_of(*cursor); r != nullptr; r = r->link) {
        if (!same_name(r, name)) continue;
        // Moved before the value is copied, so a cut output still counts as read and the next call
        // goes on with the following record. A bad name returns earlier and leaves the cursor in
        // place.
        cursor->really_is_void = r->link;
        bigvstring value;
        record_value(r, &value);
        *copied = true;
        return put(&value, out);
    }
    cursor->really_is_void = nullptr;
    return ORVE__OK;
}

// The entry points below run their bodies through this wrapper, with ORVE__FATERRLIB as the value
// for a fatal error, so that no entry point has to deal with one itself.
template <class F> int32_t guard(F &&body) { return orve::guarded<int32_t>(ORVE__FATERRLIB, body); }

} // namespace

extern "C" {

int32_t QOVAcloseLogFile(void) {
    return guard([] { return log_close_log() ? ORVE__OK : ORVE__EOF; });
}
int32_t QOVA_close_log_file(void) { return QOVAcloseLogFile(); }

int32_t QOVAcloseQueueCache(void) {
    return guard([] {
        os_close_queue_cache(nullptr);
        return ORVE__OK;
    });
}
int32_t QOVA_close_queue_cache(void) { return QOVAcloseQueueCache(); }

int32_t QOVAlog(const char *txt, int32_t txt_len, int32_t stamp) {
    return guard([&] {
        // A null text is taken as length 0 whatever txt_len says, so the call writes an empty line
        // and does not read through the pointer.
        write_log_line(txt, txt != nullptr ? txt_len : 0, stamp);
        return ORVE__OK;
    });
}
int32_t QOVA_log(const api_descriptor *txt, int32_t stamp) {
    return guard([&] {
        char *p;
        uint16_t n;
        if (LIB_ANALYZE_SDESC(txt, &n, &p) != ORVE__OK) return ORVE__INVSTRDES;
        write_log_line(p, n, stamp);
        return ORVE__OK;
    });
}

int32_t QOVAmappingLoad(const char *table, int32_t table_len, int32_t *mapping) {
    return guard([&] {
        vstring name;
        const int32_t converted = string_tovstring(table, table_len, &name);
        return mapping_load(converted, &name, mapping);
    });
}
int32_t QOVA_mapping_load(const api_descriptor *table, int32_t *mapping) {
    return guard([&] {
        vstring name;
        const int32_t converted = desc_tovstring(table, &name);
        return mapping_load(converted, &name, mapping);
    });
}

int32_t QOVAmappingApply(int32_t mapping, const char *instr, int32_t instr_len, char *outstr,
                         int32_t *outstr_len, unsigned char *flags, int32_t *match) {
    return guard([&] {
        bigvstring in;
        const int32_t converted = string_tobigvstring(instr, instr_len, &in);
        return mapping_apply(mapping, converted, &in, out_camel{outstr, outstr_len}, flags, match);
    });
}
int32_t QOVA_mapping_apply(int32_t mapping, const api_descriptor *instr, const api_descriptor *outstr,
                           uint16_t *outstr_len, const api_descriptor *flags, int32_t *match) {
    return guard([&] {
        // Cleared here as well as in mapping_apply, because the descriptor checks below can return
        // before that function is reached.
        if (match != nullptr) *match = 0;
        char *op, *fp;
        uint16_t fn;
        if (check_descriptor(outstr, &op, outstr_len) != ORVE__OK) return ORVE__INVSTRDES;
        if (LIB_ANALYZE_SDESC(flags, &fn, &fp) != ORVE__OK) return ORVE__INVSTRDES;
        // Unlike the plain form, where flags may be null, this one insists on a descriptor with
        // room for the whole bitmap. copy_flags does not know the size of its target and would
        // write past a shorter one.
        if (fn < FLAG_BYTES) return ORVE__STRTRUERR;
        bigvstring in;
        const int32_t converted = desc_tobigvstring(instr, &in);
        return mapping_apply(mapping, converted, &in, out_desc{outstr, outstr_len},
                             reinterpret_cast<unsigned char *>(fp), match);
    });
}

int32_t QOVAaccessMappingApply(int32_t mapping, const char *instr, int32_t instr_len, char *outstr,
                               int32_t *outstr_len, unsigned char *flags, int32_t *match,
                               int32_t options) {
    return guard([&] {
        return access_mapping_apply(mapping, instr, instr_len, outstr, outstr_len, flags, match, options);
    });
}

int32_t QOVAdatabaseAddEntry(int32_t database, const char *entry_, int32_t entry_len, const char *val,
                             int32_t value_len, int32_t create_db, int32_t replace, int32_t setbits,
                             int32_t bits) {
    return guard([&] {
        // add_entry tests the number again, but the test has to come first here too, so that a bad
        // number is reported without touching the key and value arguments.
        if (!valid_database(database)) return ORVE__BAD;
        vstring key;
        bigvstring value;
        const int32_t kc = string_tovstring(entry_, entry_len, &key);
        const int32_t vc = string_tobigvstring(val, value_len, &value);
        return add_entry(database, kc, &key, vc, &value, create_db, replace, setbits, bits);
    });
}
int32_t QOVA_database_add_entry(int32_t database, const api_descriptor *entry_, const api_descriptor *val,
                                int32_t create_db, int32_t replace, int32_t setbits, int32_t bits) {
    return guard([&] {
        if (!valid_database(database)) return ORVE__BAD;
        vstring key;
        bigvstring value;
        const int32_t kc = desc_tovstring(entry_, &key);
        const int32_t vc = desc_tobigvstring(val, &value);
        return add_entry(database, kc, &key, vc, &value, create_db, replace, setbits, bits);
    });
}

// Closes one database by its number. The walk positions in search_contexts are not reset here.
int32_t QOVAdatabaseClose(int32_t database) {
    return guard([&] {
        if (!valid_database(database)) return ORVE__BAD;
        os_close_database(DATABASES[database - 1]);
        return ORVE__OK;
    });
}
int32_t QOVA_database_close(int32_t database) { return QOVAdatabaseClose(database); }

int32_t QOVAdatabaseDeleteEntry(int32_t database, const char *entry_, int32_t entry_len) {
    return guard([&] {
        if (!valid_database(database)) return ORVE__BAD;
        vstring key;
        const int32_t converted = string_tovstring(entry_, entry_len, &key);
        return delete_entry(database, converted, &key);
    });
}
int32_t QOVA_database_delete_entry(int32_t database, const api_descriptor *entry_) {
    return guard([&] {
        if (!valid_database(database)) return ORVE__BAD;
        vstring key;
        const int32_t converted = desc_tovstring(entry_, &key);
        return delete_entry(database, converted, &key);
    });
}

int32_t QOVAdatabaseGetEntry(int32_t database, int32_t search, char *entry_, int32_t *entry_len,
                             char *val, int32_t *value_len, int32_t *bits) {
    return guard([&] { return get_entry(database, search, entry_, entry_len, val, value_len, bits); });
}
int32_t QOVA_database_get_entry(int32_t database, int32_t search, const api_descriptor *entry_,
                                uint16_t *entry_len, const api_descriptor *val, uint16_t *value_len,
                                int32_t *bits) {
    return guard([&] {
        return get_entry_desc(database, search, entry_, entry_len, val, value_len, bits);
    });
}

int32_t QOVAoptionRead(QOVA_opt *option_ptr, const char *filespec, int32_t filespec_len) {
    return guard([&] {
        vstring name;
        const int32_t converted = string_tovstring(filespec, filespec_len, &name);
        return option_read(option_ptr, converted, &name, true);
    });
}
int32_t QOVA_option_read(QOVA_opt *option_ptr, const api_descriptor *filespec) {
    return guard([&] {
        vstring name;
        const int32_t converted = desc_tovstring(filespec, &name);
        return option_read(option_ptr, converted, &name, false);
    });
}

// The handle is passed by value, so the caller's variable still holds the old pointer afterwards
// and must not be used or disposed of again. The same goes for cursors of the Cont calls, which
// point into the same list. Pass the handle that the read call filled in, not a cursor that has
// moved on. An empty handle is accepted.
int32_t QOVAoptionDispose(QOVA_opt option_ptr) {
    return guard([&] {
        option *list = list_of(option_ptr);
        if (list != nullptr) dispose_options(&list);
        return ORVE__OK;
    });
}
int32_t QOVA_option_dispose(QOVA_opt option_ptr) { return QOVAoptionDispose(option_ptr); }

// An option that is not in the list leaves *option_value unchanged and still gives ORVE__OK.
// Callers therefore store their default there before the call; a null handle, as left by a missing
// file, works in the same way.
int32_t QOVAoptionGetInteger(QOVA_opt option_ptr, const char *option_name, int32_t option_name_len,
                             int32_t *option_value) {
    return guard([&] {
        vstring name;
        const int32_t status = promote_strtru(string_tovstring(option_name, option_name_len, &name));
        if (status != ORVE__OK) return status;
        option *list = list_of(option_ptr);
        // The number is read into a local variable and handed over after success, so the caller's
        // default cannot be spoiled by a failed lookup.
        int32_t v = 0;
        if (list != nullptr && option_value != nullptr && get_option_int(&list, &name, &v)) *option_value = v;
        return ORVE__OK;
    });
}
int32_t qova_option_get_integer(QOVA_opt option_ptr, const api_descriptor *option_name,
                                int32_t *option_value) {
    return guard([&] {
        vstring name;
        const int32_t status = promote_strtru(desc_tovstring(option_name, &name));
        if (status != ORVE__OK) return status;
        option *list = list_of(option_ptr);
        int32_t v = 0;
        if (list != nullptr && option_value != nullptr && get_option_int(&list, &name, &v)) *option_value = v;
        return ORVE__OK;
    });
}

// Follows the same rule as the integer call: the default in *option_value stays when the option is
// absent or the list is empty.
int32_t QOVAoptionGetReal(QOVA_opt option_ptr, const char *option_name, int32_t option_name_len,
                          double *option_value) {
    return guard([&] {
        vstring name;
        const int32_t status = promote_strtru(string_tovstring(option_name, option_name_len, &name));
        if (status != ORVE__OK) return status;
        option *list = list_of(option_ptr);
        double v = 0;
        if (list != nullptr && option_value != nullptr && get_option_real(&list, &name, &v)) *option_value = v;
        return ORVE__OK;
    });
}
int32_t qova_option_get_real(QOVA_opt option_ptr, const api_descriptor *option_name, double *option_value) {
    return guard([&] {
        vstring name;
        const int32_t status = promote_strtru(desc_tovstring(option_name, &name));
        if (status != ORVE__OK) return status;
        option *list = list_of(option_ptr);
        double v = 0;
        if (list != nullptr && option_value != nullptr && get_option_real(&list, &name, &v)) *option_value = v;
        return ORVE__OK;
    });
}

// max_len is the room in option_value and *option_value_len is output alone, so the caller does
// not have to set it for the room. It is written when a value was copied, even a cut one;
// otherwise a default text and its length stay together.
int32_t QOVAoptionGetString(QOVA_opt option_ptr, const char *option_name, int32_t option_name_len,
                            char *option_value, int32_t *option_value_len, int32_t max_len) {
    return guard([&] {
        vstring name;
        const int32_t converted = string_tovstring(option_name, option_name_len, &name);
        int32_t len = max_len;
        // Needs no starting value: option_string sets it to false before its first return.
        bool copied;
        const int32_t status = option_string(option_ptr, converted, &name, out_camel{option_value, &len}, &copied);
        if (copied && option_value_len != nullptr) *option_value_len = len;
        return status;
    });
}
int32_t qova_option_get_string(QOVA_opt option_ptr, const api_descriptor *option_name,
                               const api_descriptor *option_value, uint16_t *option_value_len) {
    return guard([&] {
        vstring name;
        const int32_t converted = desc_tovstring(option_name, &name);
        bool copied;
        // The caller's length pointer goes straight into the output target. It stays unchanged for
        // an absent option, because put() is not reached then.
        return option_string(option_ptr, converted, &name, out_desc{option_value, option_value_len}, &copied);
    });
}

// The handle comes by address because it is moved on to the record after the one returned. max_len
// and *option_value_len work as in QOVAoptionGetString.
int32_t QOVAoptionGetStringCont(QOVA_opt *option_ptr, const char *option_name, int32_t option_name_len,
                                char *option_value, int32_t *option_value_len, int32_t max_len) {
    return guard([&] {
        vstring name;
        const int32_t converted = string_tovstring(option_name, option_name_len, &name);
        int32_t len = max_len;
        bool copied;
        const int32_t status =
            option_string_cont(option_ptr, converted, &name, out_camel{option_value, &len}, &copied);
        if (copied && option_value_len != nullptr) *option_value_len = len;
        return status;
    });
}
int32_t qova_option_get_string_cont(QOVA_opt *option_ptr, const api_descriptor *option_name,
                                    const api_descriptor *option_value, uint16_t *option_value_len) {
    return guard([&] {
        vstring name;
        const int32_t converted = desc_tovstring(option_name, &name);
        bool copied;
        return option_string_cont(option_ptr, converted, &name, out_desc{option_value, option_value_len},
                                  &copied);
    });
}

int32_t QOVAoptionLog(int32_t log) {
    // The fallback for a fatal error is 0 here and not a condition value, since this call returns
    // the previous log setting.
    return orve::guarded<int32_t>(0, [&] {
        // Two places are switched together: option_log holds the setting of the option reader, and
        // the state flag is what option_read tests before it writes its own lines.
        const int32_t previous = option_log(log);
        if (log != 0)
            add_state(qova_state_opt_log);
        else
            remove_state(qova_state_opt_log);
        return previous;
    });
}

} // extern "C"
