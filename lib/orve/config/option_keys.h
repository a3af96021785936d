/* option_keys.h - the keys of the main option file, as constant tables in reading order.
 *
 * Each row names a key, the field of mm_master_record it sets, how the value is taken and the
 * default. The reader walks MM_OPTION_RUNS in order, and the rows of each run in order; a later
 * key may depend on a field set by an earlier one (HEADER_LIMIT on BLOCK_SIZE, RETURN_DELTA on
 * RETURN_UNITS, LOG_ALQ on LOG_DEQ), so the order is part of the behaviour and is tested.
 *
 * Kinds:
 *   integer    the value, or the default when the key is absent or not a number
 *   bounded    the default, replaced by the value when lo <= value <= hi
 *   switch_    the default, replaced by (value != 0)
 *   bit0       false, replaced by bit 0 of the value
 *   real_open  the default, replaced by a value strictly between lo and hi
 *   text       the text, or the default text; `nul` adds a NUL after it in the body
 *   store_text as text, falling back to the central store parameter `store`; the last spare
 *              byte of the body records the origin (1 option file, 0 elsewhere)
 *   int_list   up to `count` comma-separated integers over the defaults in `list`
 *   size_limit a table size: values of 0 or less keep the field; `add` is added; a value above
 *              hi marks the read failed with "<KEY> exceeds maximum" and stores min(value + add, hi)
 *              when add is set, else the value
 *   size_clamp a table size: values of 0 or less keep the field; above hi gives hi
 *   special    handled by `hook` alone
 * For the other kinds a `hook` computes the default in place of `def` / `text_def`, before the
 * value is looked at. Every row may also have an `after` routine, run once the row is done.
 */
#ifndef ORVE_CONFIG_OPTION_KEYS_H
#define ORVE_CONFIG_OPTION_KEYS_H

#include <cstddef>
#include <cstdint>
#include <span>

#include "config/master.h"

// Picks which members of a row count and how many bytes go to the field, so each kind has to suit
// the type of the field behind `offset`; the compiler cannot check that. The value 0 is `integer`,
// which is also what a row gets if it names no kind.
enum class mm_key_kind : uint8_t {
    // No range is applied: `lo` and `hi` of such a row have no effect, and negative values pass.
    // LDAP_DOMAIN_TIMEOUT, for one, has -900 as its default.
    integer,
    // A value outside the range is dropped, not moved to the nearest end: BUFFER_SIZE=300000 is
    // above 262144 and leaves 8192. The default itself need not lie in the range. MAX_MIME_PARTS
    // has default 0 with `lo` 1, so a 0 in that field shows that no accepted value was given.
    bounded,
    // The trailing underscore keeps the name apart from the C++ keyword. Any non-zero number,
    // negative ones included, counts as on, but the default is stored as given:
    // LDAP_DOMAIN_KNOWN_ATTRIBUTES starts from -1, a result that no explicit setting produces.
    switch_,
    // Differs from switch_ for even numbers: 2 gives false here and true there, while 3 gives true
    // in both. `def` plays no part, since the starting value is fixed at false.
    bit0,
    // Both ends are excluded. With the range 0 to 1 of MAX_HEADER_BLOCK_USE, the values 0 and 1
    // both leave the default 0.5, while 0.75 is taken.
    real_open,
    // The value is stored with no check of its content or length by the row itself; where a length
    // matters, the row carries an `after` routine such as cut_255_after.
    text,
    // The order of sources is option file, central store, `text_def`. LDAP_SCHEMATAG absent from
    // the first two becomes "oqt50" with origin 0. The origin byte shares the body with the text,
    // so code that later fills the body to its end destroys the mark.
    store_text,
    // Entries that the setting does not reach keep their defaults. LOG_SIZE_BINS=5,20 gives 5, 20,
    // 50, 100, 500, because only the first two of the five are replaced.
    int_list,
    // The limit is tested before `add` comes in. HOST_HASH_SIZE has hi 1000000 and add 2: the
    // value 1000000 is accepted and stored as 1000002, while 1000001 marks the read failed and
    // stores min(1000003, 1000000) = 1000000. For a row without `add`, 1000001 is stored unchanged
    // beside the failure.
    size_limit,
    // Unlike size_limit, too large a value is no failure: CONVERSION_SIZE=5000 quietly becomes
    // 2000. Both size kinds have no default in the row, so the field must hold a usable number
    // before the read begins.
    size_clamp,
    // The general handling does nothing with the value, so `hook` must be set. Other members may
    // still be filled in as arguments for the hook, as LOG_DEQ does with `def`, `lo` and `hi`. An
    // `after` routine still applies, as on SUBADDRESS_CHAR.
    special,
};

// Declared ahead of its definition because the hook type takes a row by reference, while the row
// in turn holds pointers of that hook type.
struct mm_option_key;
using mm_key_hook = void (*)(mm_master_record &m, const mm_option_key &key);

// Kept an aggregate with default member values, so that a row can be a compile-time constant
// naming just the members it needs. Designated initializers must follow the order of declaration;
// moving a member here therefore stops rows and helper functions from compiling. The pointers are
// not owned: they refer to literals, static arrays and functions that live as long as the program.
struct mm_option_key {
    // For size_limit rows the name is also the <KEY> part of the failure text, so it is visible to
    // users as well as being the word looked up.
    const char *name;
    // Has no default value of its own. A row that leaves it out still compiles and is treated as
    // `integer`.
    mm_key_kind kind;
    // A plain byte offset, since the fields differ in type and one pointer-to-member type could
    // not cover them all. It is 0 in special rows whose hook gets no field passed. As 0 is also
    // the offset of the first member of the record, it cannot serve as a sign for "no field".
    size_t offset;              // of the field in mm_master_record
    // Has no effect when a non-special row has a `hook`, which supplies the default instead. A
    // special row can use it to hand a number to its hook, as char_code() does with '+', '=' or
    // '#'.
    int32_t def = 0;            // integer and switch default
    // For bounded both ends are accepted values, for real_open neither is. The size kinds take
    // their upper limit from `hi` and leave `lo` alone, because their lower limit is fixed at 1.
    // Being integers, the two cannot express a real_open range such as 0.25 to 0.75.
    int64_t lo = 0, hi = 0;     // accepted range (bounded, real_open, sizes)
    // An empty literal and not a null pointer, so a text row without a default stores an empty
    // text and needs no separate case.
    const char *text_def = "";  // text default
    // Lets the body be handed to routines that expect a C string. store_text() and text_after()
    // always set it; text() sets it on request, as nearly all rows of run 23 do.
    bool nul = false;           // text: NUL after the text
    // Also filled in on LDAP_PORT, which is an integer row. That kind makes no use of it; the name
    // is there for the hook ldap_port_default, which receives the whole row.
    const char *store = nullptr; // store_text: parameter of the central store
    // Must point to at least `count` integers with static lifetime; the row keeps the pointer and
    // not a copy.
    const int32_t *list = nullptr; // int_list: defaults
    // Nothing ties this number to the length of `list` or of the array in the record. All three
    // have to be changed together, or the read goes past the end of one of them.
    int32_t count = 0;          // int_list: entries
    // Non-zero on two rows, HOST_HASH_SIZE with 2 and CHANNEL_TABLE_SIZE with 4. Besides enlarging
    // an accepted value, it decides what remains in the field after one that is too large: the
    // limit when set, the raw value when 0.
    int32_t add = 0;            // size_limit: added to an accepted value
    // Separate from `def` because that one is an integer and would turn 0.5 into 0.
    double rdef = 0;            // real_open default
    // On a row that is not special it runs even if the key is present, because the default is
    // settled before the value is looked at. It therefore must not do anything that would be wrong
    // when the user's value replaces its result.
    mm_key_hook hook = nullptr; // special: the whole handling; others: a computed default
    // Sees the settled field, whether the content came from the option file or from a default, so
    // a correction or derived field made here covers both cases. It runs before the next row
    // starts, and later rows may rely on its result.
    mm_key_hook after = nullptr;
};

// A macro because a member designator cannot be passed as a function argument. It also takes
// nested and indexed members, which the tables need for mailer_configuration.user_case and
// alias_urls[1]. The result is a constant expression, so the rows can stay constexpr.
#define MM_FIELD(f) offsetof(mm_master_record, f)

// Numbers and texts of the keys that the writer compares against as well.
constexpr int32_t MM_ALIAS_MAGIC_DEFAULT = 98764321;
// The second possible default of ALIAS_MAGIC, whose row holds no number and leaves the choice to
// alias_magic_default. DIRSYNC_HACK stands just before ALIAS_MAGIC in run 13, so that flag is
// already settled when the choice is made.
constexpr int32_t MM_ALIAS_MAGIC_DIRSYNC = 654321;
// The MAX_URLS row does not contain this cap: its range runs from 0 to NO_LIMIT, and
// max_urls_after is the routine attached to it for work on the accepted value.
constexpr int32_t MM_MAX_URLS_CAP = 2048;
// The standard port of LDAP without TLS. The LDAP_PORT row carries no `def`, as its default comes
// from a hook that can look at the central store first.
constexpr int32_t MM_LDAP_PORT_DEFAULT = 389;
// The tables do not hold a row for each of these texts. A single special row at the end of run 2
// stands for them, and the keys come from mm_error_option.
constexpr int32_t MM_ERROR_TEXT_COUNT = 44;
// As with the error texts, there is no row per attribute: the row at the end of run 24 has the
// handling, with names and defaults taken from mm_ldap_attr_option and mm_ldap_attr_default.
constexpr int32_t MM_LDAP_ATTR_COUNT = 73;
// A data URL: what follows the comma is the Sieve script itself, so no file has to exist for the
// action to work.
inline constexpr char MM_SPAM_NULL_ACTION[] = "data:,discard;";
// Sieve demands that the fileinto extension is required before it is used, hence the two
// statements in this order. $U sits inside the quotes as the folder argument of fileinto.
inline constexpr char MM_SPAM_STRING_ACTION[] = "data:,require \"fileinto\"; fileinto \"$U\";";
// The pieces below are joined by the compiler into one comma-separated text of ten entries, from
// mailbox to autoreply. The comma at the end of each piece is the separator between two entries;
// without it the entries on both sides would merge. The doubled backslash in the first entry is a
// single one in the resulting text.
inline constexpr char MM_DELIVERY_OPTIONS_DEFAULT[] =
    "*mailbox=$M%$\\$2I$_+$2S@oqt-ms-daemon,&members=*,*native=$M@native-daemon,"
    "/hold=@hold-daemon:$A,*unix=$M@native-daemon,&file=+$F@native-daemon,"
    "&@members_offline=*,program=$M%$P@pipe-daemon,#forward=**,*^!autoreply=$M+$D@bitbucket";
// Blank $ ~ = # * + % ! @ , { } ( ) / \ < > ; : " ` [ ] & ?
inline constexpr char MM_UID_INVALID_DEFAULT[] = " $~=#*+%!@,{}()/\\<>;:\"`[]&?";
static_assert(sizeof MM_UID_INVALID_DEFAULT == 28, "27 invalid user-id characters");

// The key of a directory attribute number, its default list, and the key of an error text.
const char *mm_ldap_attr_option(int32_t number);
// Takes the same number as mm_ldap_attr_option, so the key and its default for one attribute are
// found by one index and have to stay in step.
const char *mm_ldap_attr_default(int32_t number);
// Gives the key by index because the error texts are handled together by error_text_keys and have
// no row each from which the name could be read.
const char *mm_error_option(int32_t index);

namespace mm_keys {

// The largest int32_t. As `hi` it makes the upper test pass for every 32-bit value; as `def` it
// makes a limit that no 32-bit count exceeds. Adding to it in 32 bits overflows, so it does not
// suit a size_limit row with `add`.
constexpr int32_t NO_LIMIT = 2147483647;

// Computed defaults and derived fields (optionfile.cpp).
void block_size_after(mm_master_record &m, const mm_option_key &);
// Works on the block size as block_size_after left it, since the BLOCK_SIZE row is complete,
// `after` included, before this row starts. Placed earlier, it would compute from the value the
// record held before the read.
void header_limit_default(mm_master_record &m, const mm_option_key &);
// Belongs to a text row, so what it supplies is a text and not a number. An explicit RETURN_DELTA
// replaces it whatever RETURN_UNITS says.
void return_delta_default(mm_master_record &m, const mm_option_key &);
// Hangs on SECOND_CLASS_BLOCK_LIMIT because that is the last of the four priority limits in run
// 20; only then are BLOCK_LIMIT and all four settled. The bounce and content limits are read later
// and still hold older values at this point.
void priority_limits_after(mm_master_record &m, const mm_option_key &);
// Attached to the last block limit of run 20, so it sees every global block limit, including
// changes made by priority_limits_after. A new block limit key has to go above that row to be
// visible here.
void min_channel_blocklimit_after(mm_master_record &m, const mm_option_key &);
// Runs after the first six switches of run 8, from DEBUG_FLUSH to OS_DEBUG, and can depend on
// them. FILTER_DEBUG and the keys below it are not read yet.
void mm_debug_default(mm_master_record &m, const mm_option_key &);
// Gets its default 1000 and the range 0 to 99999 through the row. It has a second duty: LOG_ALQ
// uses keep_field and has no default of its own, so log_alq must be set here for the case that
// LOG_ALQ is absent or outside 0 to 499999.
void log_deq_key(mm_master_record &m, const mm_option_key &);
// Leaves the field as an earlier key set it (the default of LOG_ALQ follows LOG_DEQ).
void keep_field(mm_master_record &m, const mm_option_key &);

// Services of the reader to the routines below (optionfile.cpp): mark the read failed with a
// reply (later keys are still read), end the read at once with false, store a text.
void mark_failed(rp_replyval value, const char *text, const char *tail = nullptr, int32_t n = 0);
// For conditions where reading on makes no sense. The keys after the current one are not looked
// at, so their fields, among them the table sizes of run 25, keep what they held before.
void stop_read();
// Hooks that store a text have to choose `nul` themselves, as the row's own flag is not seen here.
// It should match what users of that field expect of its end.
void put_text(vstring &v, const char *text, bool nul);

// Routing, aliases and delivery (option_hooks.cpp).
void char_code_key(mm_master_record &m, const mm_option_key &);
// Runs when char_code_key has already stored the character, so it derives from the final one.
// TOKEN_CHAR and SRS_CHAR share that hook but need no such follow-up.
void subaddress_after(mm_master_record &m, const mm_option_key &);
// The row passes neither an offset nor a default, so both the target field and the starting value
// are the routine's own business. The same holds for delivery_options_key and the two hash
// routines.
void comment_chars_key(mm_master_record &m, const mm_option_key &);
// Supplies the number used when ALIAS_MAGIC is absent or not a number; an explicit ALIAS_MAGIC
// replaces it even with DIRSYNC_HACK on.
void alias_magic_default(mm_master_record &m, const mm_option_key &);
void delivery_options_key(mm_master_record &m, const mm_option_key &);
// Stands before MESSAGE_HASH_FIELDS in run 13, so the algorithm is settled by the time the list of
// fields is handled.
void hash_algorithm_key(mm_master_record &m, const mm_option_key &);
void hash_fields_key(mm_master_record &m, const mm_option_key &);
// Sieve, spam filters and error texts.
void at_least_one_after(mm_master_record &m, const mm_option_key &);
// FILTER_DISCARD is read on the row before, so sieve_discard is settled and can shape this
// default. A value outside 1 to 2, such as FILTER_JETTISON=3, falls back to the computed default
// and not to a fixed number.
void jettison_default(mm_master_record &m, const mm_option_key &);
// Also runs when MAX_URLS is absent or negative and the field holds 128. It comes before
// MAX_REDIRECTS and the other operation limits of run 17, which are not yet read.
void max_urls_after(mm_master_record &m, const mm_option_key &);
// Comes after the VACATION and CARRYOVER keys of run 2 but before the whole directory connection
// of run 3, so it cannot rely on any LDAP field from the option file.
void spam_filter_keys(mm_master_record &m, const mm_option_key &);
// Closes run 2. Like the spam filter routine, it finds its fields without help from the row, whose
// offset is 0.
void error_text_keys(mm_master_record &m, const mm_option_key &);
// Directory connection, domain attributes, attribute names and object classes.
void not_set_default(mm_master_record &m, const mm_option_key &);
// Shared by eleven rows of run 3, so it can tell which field to treat only from the offset in the
// row it is given. Runs on defaults as well as on texts from the file.
void cut_255_after(mm_master_record &m, const mm_option_key &);
// Reads its store parameter from the row. As a default, the result gives way to any number in
// LDAP_PORT, so the option file has priority over the central store.
void ldap_port_default(mm_master_record &m, const mm_option_key &);
// Runs when the fallback to the central store is done, so one routine covers a list from either
// source. With neither present the text is empty, which is a normal case here.
void mail_aliases_after(mm_master_record &m, const mm_option_key &);
// The counterpart for LDAP_MAIL_REVERSES, which has no store parameter: without the key the text
// is empty.
void mail_reverses_after(mm_master_record &m, const mm_option_key &);
// Follows LDAP_LOCAL_HOST directly in run 3, so ldap_localhost is already set. Moving the row up
// would make the local host name unavailable to it.
void host_alias_list_key(mm_master_record &m, const mm_option_key &);
// A special kind because the default contains a comma, quotes and a blank, all of which belong to
// the set; the text must not be split or trimmed on the way.
void uid_invalid_chars_key(mm_master_record &m, const mm_option_key &);
// The first of the four optin attributes. The other three are plain text rows for elements 1 to 3
// of ldap_domain_attr_optin, with an empty default.
void optin_first_key(mm_master_record &m, const mm_option_key &);
// Last in run 24, behind the two hash sizes, so tables made here can use the sizes from the option
// file. If it ran before them, a size setting would come too late.
void ldap_attribute_tables(mm_master_record &m, const mm_option_key &);

// Five ascending limits, matched by the count 5 in the LOG_SIZE_BINS row. As a short setting keeps
// the remaining defaults, raising an early entry calls for the later ones too: LOG_SIZE_BINS=100
// gives 100, 10, 50, 100, 500.
inline constexpr int32_t log_size_bins[] = {2, 10, 50, 100, 500};
// Each limit is ten times the one before, from 60 to 600000. Five entries, as the LOG_DELAY_BINS
// row states.
inline constexpr int32_t log_delay_bins[] = {60, 600, 6000, 60000, 600000};
// Eight entries where the log bins have five; the count in the CIRCUITCHECK_COMPLETED_BINS row
// must follow if this list grows or shrinks.
inline constexpr int32_t completed_bins[] = {120, 300, 900, 1800, 3600, 7200, 14400, 28800};

using K = mm_key_kind;

// The helpers from here on leave all members they do not name at their defaults. Rows that need a
// hook or an `after` are mostly written out in full, because these helpers take neither.
constexpr mm_option_key integer(const char *n, size_t off, int32_t def) {
    return {.name = n, .kind = K::integer, .offset = off, .def = def};
}
// Takes the default before the range: bounded("MM_MBC", ..., 4, 0, 255) means default 4 and
// accepted values 0 to 255.
constexpr mm_option_key bounded(const char *n, size_t off, int32_t def, int64_t lo, int64_t hi) {
    return {.name = n, .kind = K::bounded, .offset = off, .def = def, .lo = lo, .hi = hi};
}
// Takes a bool, so the stored default is exactly 0 or 1. A row that needs another starting value,
// such as -1, has to be written out.
constexpr mm_option_key flag(const char *n, size_t off, bool def) {
    return {.name = n, .kind = K::switch_, .offset = off, .def = def ? 1 : 0};
}
// The default must be a literal or another static text, since the row keeps just the pointer.
// `nul` is off unless asked for, so a field used as a C string needs the fourth argument.
constexpr mm_option_key text(const char *n, size_t off, const char *def = "", bool nul = false) {
    return {.name = n, .kind = K::text, .offset = off, .text_def = def, .nul = nul};
}
// Fixes the range to fractions between 0 and 1, both excluded, and puts the default in `rdef`;
// `def` stays 0 and is not used.
constexpr mm_option_key real_open(const char *n, size_t off, double def) {
    return {.name = n, .kind = K::real_open, .offset = off, .lo = 0, .hi = 1, .rdef = def};
}
// The length is a separate argument because an array passed as a pointer loses its size.
constexpr mm_option_key int_list(const char *n, size_t off, const int32_t *list, int32_t count) {
    return {.name = n, .kind = K::int_list, .offset = off, .list = list, .count = count};
}
// Has no parameter for a default, since an absent key leaves the field as it is. `add` is for
// tables that need spare entries beyond the user's number: CHANNEL_TABLE_SIZE=100 with add 4
// stores 104.
constexpr mm_option_key size_limit(const char *n, size_t off, int64_t hi, int32_t add = 0) {
    return {.name = n, .kind = K::size_limit, .offset = off, .hi = hi, .add = add};
}
// Has no `add`: the stored size is the user's number or `hi`, never more than `hi` from a setting.
constexpr mm_option_key size_clamp(const char *n, size_t off, int64_t hi) {
    return {.name = n, .kind = K::size_clamp, .offset = off, .hi = hi};
}
// Always asks for the NUL, so a field filled this way can be used as a C string whichever source
// the text came from. Without `def` the last resort is an empty text.
constexpr mm_option_key store_text(const char *n, size_t off, const char *store,
                                   const char *def = "") {
    // The designators follow the order of the struct members, with `store` behind `nul`, as the
    // language requires.
    return {.name = n, .kind = K::store_text, .offset = off, .text_def = def, .nul = true,
            .store = store};
}

// Run 1: block size first, since the header limit's default follows from it.
inline constexpr mm_option_key run1[] = {
    {.name = "BLOCK_SIZE", .kind = K::integer, .offset = MM_FIELD(block_size), .def = 1024,
     .after = block_size_after},
    bounded("BUFFER_SIZE", MM_FIELD(buffer_size), 8192, 512, 262144),
    {.name = "HEADER_LIMIT", .kind = K::integer, .offset = MM_FIELD(global_headerlimit),
     .hook = header_limit_default},
};

// Defined after run 1, which does not need it, but ahead of run 2, because a constexpr function
// must be defined before a constant table can be built with it. Without an offset the hook has to
// know its fields itself.
constexpr mm_option_key special(const char *n, mm_key_hook hook, size_t off = 0) {
    return {.name = n, .kind = K::special, .offset = off, .hook = hook};
}
// Sets the NUL before `after` runs, so a routine that shortens the text, such as cut_255_after,
// has to keep the ending valid.
constexpr mm_option_key text_after(const char *n, size_t off, const char *def, mm_key_hook after) {
    return {.name = n, .kind = K::text, .offset = off, .text_def = def, .nul = true,
            .after = after};
}
// Hands the default character to the shared hook as a number, together with the field's offset;
// with these two the one routine can serve several keys. SUBADDRESS_CHAR is written out in run 11
// because it also needs an `after` routine.
constexpr mm_option_key char_code(const char *n, size_t off, int32_t def) {
    return {.name = n, .kind = K::special, .offset = off, .def = def, .hook = char_code_key};
}
// For counts where 0 is a legal setting, as in MAX_NOTIFYS, whose default is 0.
constexpr mm_option_key not_negative(const char *n, size_t off, int32_t def,
                                     int64_t hi = NO_LIMIT) {
    // Being a bounded row, it restores the default for a rejected value and does not clamp:
    // MAX_REDIRECTS=-1 gives 32, not 0, and MAX_VARIABLES=5000 gives 128, not 4096.
    return bounded(n, off, def, 0, hi);
}

// Run 2: vacations and carry-overs, then the spam filters and the error texts.
inline constexpr mm_option_key run2[] = {
    text("VACATION_TEMPLATE", MM_FIELD(vacation_template)),
    {.name = "VACATION_CLEANUP", .kind = K::integer, .offset = MM_FIELD(vacation_cleanup),
     .def = 200, .after = at_least_one_after},
    integer("OPTIN_USER_CARRYOVER", MM_FIELD(optin_user_carryover), 0),
    integer("SIEVE_USER_CARRYOVER", MM_FIELD(sieve_user_carryover), 0),
    special("SPAMFILTER_CONFIG_FILE", spam_filter_keys),
    special("MISSING_RECIPIENT_GROUP_TEXT", error_text_keys),
};

// Run 3: the directory connection and the domain attributes.
inline constexpr mm_option_key run3[] = {
    {.name = "LDAP_DEFAULT_ATTR", .kind = K::text, .offset = MM_FIELD(ldap_default_attr),
     .hook = not_set_default},
    store_text("LDAP_HOST", MM_FIELD(ldap_host_default), "local.ugldaphost"),
    store_text("LDAP_USERNAME", MM_FIELD(ldap_username), "local.ugldapbinddn"),
    store_text("LDAP_PASSWORD", MM_FIELD(ldap_password), "local.ugldapbindcred"),
    store_text("LDAP_DEFAULT_DOMAIN", MM_FIELD(ldap_default_domain), "service.defaultdomain"),
    store_text("LDAP_DOMAIN_ROOT", MM_FIELD(ldap_domain_root), "service.dcroot", "o=internet"),
    store_text("LDAP_USER_ROOT", MM_FIELD(ldap_user_root), "local.ugldapbasedn", "o=isp"),
    store_text("LDAP_SCHEMATAG", MM_FIELD(ldap_schematag), "local.orve.schematag", "oqt50"),
    {.name = "LDAP_MAIL_ALIASES", .kind = K::store_text, .offset = MM_FIELD(ldap_mailaliaslist),
     .nul = true, .store = "local.orve.mailaliases", .after = mail_aliases_after},
    store_text("LDAP_LOCAL_HOST", MM_FIELD(ldap_localhost), "local.hostname"),
    special("LDAP_HOST_ALIAS_LIST", host_alias_list_key),
    integer("LDAP_MAX_CONNECTIONS", MM_FIELD(ldap_max_connections), 1024),
    store_text("LDAP_BASE_DN", MM_FIELD(ldap_basedn), "local.ugldapbasedn"),
    {.name = "LDAP_PORT", .kind = K::integer, .offset = MM_FIELD(ldap_port_default),
     .store = "local.ugldapport", .hook = ldap_port_default},
    integer("LDAP_TIMEOUT", MM_FIELD(ldap_timeout), 180000),
    integer("LDAP_USE_ASYNC", MM_FIELD(ldap_use_async), 0),
    integer("LDAP_SCHEMALEVEL", MM_FIELD(ldap_schemalevel), -1),
    integer("LDAP_DOMAIN_TIMEOUT", MM_FIELD(ldap_domain_timeout), -900),
    {.name = "LDAP_DOMAIN_KNOWN_ATTRIBUTES", .kind = K::switch_,
     .offset = MM_FIELD(ldap_domain_known_attr), .def = -1},
    text_after("LDAP_MAIL_REVERSES", MM_FIELD(ldap_mailreverselist), "", mail_reverses_after),
    text_after("LDAP_DOMAIN_ATTR_BASEDN", MM_FIELD(ldap_domain_attr_basedn), "inetDomainBaseDn",
               cut_255_after),
    text_after("LDAP_DOMAIN_ATTR_ALIAS", MM_FIELD(ldap_domain_attr_alias), "aliasedObjectName",
               cut_255_after),
    text_after("LDAP_DOMAIN_ATTR_CANONICAL", MM_FIELD(ldap_domain_attr_canonical),
               "inetCanonicalDomainName", cut_255_after),
    text_after("LDAP_DOMAIN_FILTER_SCHEMA1", MM_FIELD(ldap_domain_filter_schema1), "",
               cut_255_after),
    text_after("LDAP_DOMAIN_FILTER_SCHEMA2", MM_FIELD(ldap_domain_filter_schema2), "",
               cut_255_after),
    text_after("LDAP_ATTR_DOMAIN1_SCHEMA2", MM_FIELD(ldap_attr_domain1_schema2), "",
               cut_255_after),
    text_after("LDAP_ATTR_DOMAIN2_SCHEMA2", MM_FIELD(ldap_attr_domain2_schema2), "",
               cut_255_after),
    text_after("LDAP_GLOBAL_CONFIG_TEMPLATES", MM_FIELD(ldap_global_config_templates), "",
               cut_255_after),
    text_after("LDAP_ATTR_DOMAIN_SEARCH_FILTER", MM_FIELD(ldap_attr_domain_search_filter), "",
               cut_255_after),
    text_after("LDAP_HOH_FILTER", MM_FIELD(ldap_attr_hoh_filter), "mailSieveRuleSource",
               cut_255_after),
    text_after("LDAP_HOH_OWNER", MM_FIELD(ldap_attr_hoh_owner), "mail", cut_255_after),
    text("GROUP_DN_TEMPLATE", MM_FIELD(group_dn_template), "ldap:///$A?mail?sub?mail=*"),
};

// Run 6: what discard and jettison do in filters.
inline constexpr mm_option_key run6[] = {
    bounded("FILTER_DISCARD", MM_FIELD(sieve_discard), 1, 1, 2),
    {.name = "FILTER_JETTISON", .kind = K::bounded, .offset = MM_FIELD(sieve_jettison), .lo = 1,
     .hi = 2, .hook = jettison_default},
};

// Run 7: the databases of aliases and rewriting.
inline constexpr mm_option_key run7[] = {
    flag("USE_ALIAS_DATABASE", MM_FIELD(use_alias_database), true),
    flag("USE_PERSONAL_ALIASES", MM_FIELD(use_personal_aliases), true),
    flag("USE_DOMAIN_DATABASE", MM_FIELD(use_domain_database), true),
    integer("USE_FORWARD_DATABASE", MM_FIELD(use_forward_database), 0),
    integer("USE_REVERSE_DATABASE", MM_FIELD(use_reverse_database), 5),
    integer("USE_TEXT_DATABASES", MM_FIELD(use_text_databases), 0),
    integer("USE_PERSONAL_NAMES", MM_FIELD(use_personal_names), 0),
    integer("USE_COMMENT_STRINGS", MM_FIELD(use_comment_strings), 0),
    integer("USE_ORIG_RETURN", MM_FIELD(use_orig_return), 0),
    integer("USE_CANONICAL_RETURN", MM_FIELD(use_canonical_return), 0),
    integer("INCLUDE_CONNECTIONINFO", MM_FIELD(include_connectioninfo), 0),
    integer("USE_PERMANENT_ERROR", MM_FIELD(use_permanent_error), 0),
};

// Run 9.
inline constexpr mm_option_key run9[] = {
    flag("STRICT_REQUIRE", MM_FIELD(strict_require), false),
    flag("OR_CLAUSES", MM_FIELD(or_clauses), false),
};

// Run 11: local delivery.
inline constexpr mm_option_key run11[] = {
    integer("USER_CASE", MM_FIELD(mailer_configuration.user_case), 1),
    flag("USE_MAIL_DELIVERY", MM_FIELD(mailer_configuration.use_mail_delivery), true),
    text("MAIL_DELIVERY_FILENAME", MM_FIELD(mailer_configuration.mail_delivery_filename),
         "MAIL.DELIVERY"),
    {.name = "SUBADDRESS_CHAR", .kind = K::special,
     .offset = MM_FIELD(mailer_configuration.subaddress_char), .def = '+',
     .hook = char_code_key, .after = subaddress_after},
    char_code("TOKEN_CHAR", MM_FIELD(mailer_configuration.token_char), '='),
    char_code("SRS_CHAR", MM_FIELD(mailer_configuration.srs_char), '#'),
    integer("LOCAL_FORMAT_RESTRICTIONS", MM_FIELD(mailer_configuration.format_restrictions), 1),
    integer("LOCAL_QUOTA_CHECKS", MM_FIELD(mailer_configuration.quota_checks), 0),
};

// Run 13: comments, alias handling, delivery options and message hashes.
inline constexpr mm_option_key run13[] = {
    integer("SAFE_TCL_MODE", MM_FIELD(safe_tcl_mode), 3),
    special("COMMENT_CHARS", comment_chars_key),
    integer("NOTARY_QUOTE", MM_FIELD(notary_quote), 37),
    integer("ALIAS_CASE", MM_FIELD(alias_case), 0),
    integer("ALIAS_DOMAINS", MM_FIELD(alias_domains), 1),
    integer("DROVEBOX_CASE", MM_FIELD(drovebox_case), 0),
    flag("DEFER_GROUP_PROCESSING", MM_FIELD(defer_group_processing), true),
    flag("DIRSYNC_HACK", MM_FIELD(dirsync_hack), false),
    {.name = "ALIAS_MAGIC", .kind = K::integer, .offset = MM_FIELD(alias_magic),
     .hook = alias_magic_default},
    text("ALIAS_URL0", MM_FIELD(alias_urls[0])),
    text("ALIAS_URL1", MM_FIELD(alias_urls[1])),
    text("ALIAS_URL2", MM_FIELD(alias_urls[2])),
    text("ALIAS_URL3", MM_FIELD(alias_urls[3])),
    special("DELIVERY_OPTIONS", delivery_options_key),
    text("REVERSE_URL", MM_FIELD(reverse_url)),
    special("MESSAGE_HASH_ALGORITHM", hash_algorithm_key),
    special("MESSAGE_HASH_FIELDS", hash_fields_key),
};

// Run 15: routing of envelopes.
inline constexpr mm_option_key run15[] = {
    integer("USE_PRECEDENCE", MM_FIELD(use_precedence), 1),
    flag("REVERSE_ENVELOPE", MM_FIELD(reverse_envelope), true),
    flag("EXPROUTE_FORWARD", MM_FIELD(exproute_forward), true),
    flag("IMPROUTE_FORWARD", MM_FIELD(improute_forward), true),
};

// Run 17: operation limits of filters.
inline constexpr mm_option_key run17[] = {
    {.name = "MAX_URLS", .kind = K::bounded, .offset = MM_FIELD(max_urls), .def = 128, .lo = 0,
     .hi = NO_LIMIT, .after = max_urls_after},
    not_negative("MAX_REDIRECTS", MM_FIELD(max_redirectops), 32),
    not_negative("MAX_FILEINTOS", MM_FIELD(max_fileintoops), 10),
    not_negative("MAX_VACATIONS", MM_FIELD(max_vacationops), 2),
    not_negative("MAX_NOTIFYS", MM_FIELD(max_notifyops), 0),
    not_negative("MAX_ADDHEADERS", MM_FIELD(max_addheaderops), 10),
    not_negative("MAX_VARIABLES", MM_FIELD(max_variables), 128, 4096),
    flag("ENABLE_SIEVE_REGEX", MM_FIELD(enable_regex), true),
};

// Run 19.
inline constexpr mm_option_key run19[] = {
    bounded("MAX_SIEVE_LIST_SIZE", MM_FIELD(max_list_size), 64, 1, 10000),
};

// Run 21: domain lookups.
inline constexpr mm_option_key run21[] = {
    text("DOMAIN_MATCH_URL", MM_FIELD(domain_match_url)),
    text("DOMAIN_FAILURE", MM_FIELD(domain_failure),
         "reprocess-daemon$Mtcp_local$1M$1~-error$4000000?Temporary lookup failure"),
    integer("DOMAIN_UPLEVEL", MM_FIELD(domain_uplevel), 0),
    flag("ROUTE_TO_ROUTING_HOST", MM_FIELD(route_to_routing_host), false),
};

// Run 23: invalid user-id characters and the attributes of hosted domains.
inline constexpr mm_option_key run23[] = {
    special("LDAP_UID_INVALID_CHARS", uid_invalid_chars_key),
    text("LDAP_DOMAIN_ATTR_UID_SEPARATOR", MM_FIELD(ldap_domain_attr_uid_separator),
         "domainUidSeparator", true),
    text("LDAP_DOMAIN_ATTR_ROUTING_HOSTS", MM_FIELD(ldap_domain_attr_routing_hosts),
         "mailRoutingHosts", true),
    text("LDAP_DOMAIN_ATTR_SMARTHOST", MM_FIELD(ldap_domain_attr_smarthost),
         "mailRoutingSmartHost", true),
    text("LDAP_DOMAIN_ATTR_STATUS", MM_FIELD(ldap_domain_attr_istatus), "inetDomainStatus", true),
    text("LDAP_DOMAIN_ATTR_MAIL_STATUS", MM_FIELD(ldap_domain_attr_mstatus), "mailDomainStatus",
         true),
    text("LDAP_DOMAIN_ATTR_BLOCKLIMIT", MM_FIELD(ldap_domain_attr_blocklimit),
         "mailDomainMsgMaxBlocks", true),
    text("LDAP_DOMAIN_ATTR_CONVERSION_TAG", MM_FIELD(ldap_domain_attr_conversion_tag),
         "mailDomainConversionTag", true),
    text("LDAP_DOMAIN_ATTR_SOURCE_CONVERSION_TAG", MM_FIELD(ldap_domain_attr_src_conv_tag), "",
         true),
    special("LDAP_DOMAIN_ATTR_OPTIN1", optin_first_key),
    text("LDAP_DOMAIN_ATTR_OPTIN2", MM_FIELD(ldap_domain_attr_optin[1]), "", true),
    text("LDAP_DOMAIN_ATTR_OPTIN3", MM_FIELD(ldap_domain_attr_optin[2]), "", true),
    text("LDAP_DOMAIN_ATTR_OPTIN4", MM_FIELD(ldap_domain_attr_optin[3]), "", true),
    text("LDAP_DOMAIN_ATTR_PRESENCE", MM_FIELD(ldap_domain_attr_presence), "", true),
    text("LDAP_DOMAIN_ATTR_AUTOSECRETARY", MM_FIELD(ldap_domain_attr_autosecretary), "", true),
    text("LDAP_DOMAIN_ATTR_NOSOLICIT", MM_FIELD(ldap_domain_attr_nosolicit), "", true),
    text("LDAP_DOMAIN_ATTR_AUTOREPLY_TIMEOUT", MM_FIELD(ldap_domain_attr_autoreply_timeout), "",
         true),
    text("LDAP_DOMAIN_ATTR_DISK_QUOTA", MM_FIELD(ldap_domain_attr_disk_quota), "", true),
    text("LDAP_DOMAIN_ATTR_MESSAGE_QUOTA", MM_FIELD(ldap_domain_attr_message_quota), "", true),
    text("LDAP_DOMAIN_ATTR_FILTER", MM_FIELD(ldap_domain_attr_filter),
         "mailDomainSieveRuleSource", true),
    text("LDAP_DOMAIN_ATTR_REPORT_ADDRESS", MM_FIELD(ldap_domain_attr_report_address),
         "mailDomainReportAddress", true),
    text("LDAP_DOMAIN_ATTR_CATCHALL_ADDRESS", MM_FIELD(ldap_domain_attr_catchall_addr),
         "mailDomainCatchallAddress", true),
    text("LDAP_DOMAIN_ATTR_SOURCEBLOCKLIMIT", MM_FIELD(ldap_domain_attr_sourceblocklimit), "",
         true),
    text("LDAP_DOMAIN_ATTR_RECIPIENTLIMIT", MM_FIELD(ldap_domain_attr_recipientlimit), "", true),
    text("LDAP_DOMAIN_ATTR_RECIPIENTCUTOFF", MM_FIELD(ldap_domain_attr_recipientcutoff), "",
         true),
};

// Run 24: the directory attribute-name and object-class tables.
inline constexpr mm_option_key run24[] = {
    size_limit("LDAP_ATTR_NAME_HASH_SIZE", MM_FIELD(ldap_attr_name_hash_size), 1000000),
    size_limit("LDAP_OBJECT_CLASS_HASH_SIZE", MM_FIELD(ldap_object_class_hash_size), 1000000),
    special("LDAP_OBJECTCLASS", ldap_attribute_tables),
};

// Run 4: returns and notifications.
inline constexpr mm_option_key run4[] = {
    text("RECEIVED_DOMAIN", MM_FIELD(received_domain)),
    text("RECEIVED_VERSION", MM_FIELD(received_version)),
    text("ID_DOMAIN", MM_FIELD(id_domain)),
    text("RETURN_ADDRESS", MM_FIELD(return_address), "", true),
    text("RETURN_PERSONAL", MM_FIELD(return_personal), "", true),
    text("MISSING_ADDRESS", MM_FIELD(missing_address)),
    integer("RETURN_ENVELOPE", MM_FIELD(global_returnenvelope), 0),
    bounded("MISSING_RECIPIENT_POLICY", MM_FIELD(global_missingrecipientpolicy), 0, 0, 6),
    integer("LINES_TO_RETURN", MM_FIELD(lines_to_return), 20),
    integer("HISTORY_TO_RETURN", MM_FIELD(history_to_return), 20),
    integer("MAX_INTERNAL_BLOCKS", MM_FIELD(max_internal_blocks), 30),
    text("DELIVERY_RECEIPT_ON", MM_FIELD(delivery_receipt_on), "(DELIVERY-RECEIPT)"),
    text("DELIVERY_RECEIPT_OFF", MM_FIELD(delivery_receipt_off), "(NO-DELIVERY-RECEIPT)"),
    text("READ_RECEIPT_ON", MM_FIELD(read_receipt_on), "(READ-RECEIPT)"),
    text("READ_RECEIPT_OFF", MM_FIELD(read_receipt_off), "(NO-READ-RECEIPT)"),
    text("DIGEST_ON", MM_FIELD(digest_on), "(DIGEST)"),
    text("MAIL_OFF", MM_FIELD(mail_off), "(NOMAIL)"),
    text("POST_OFF", MM_FIELD(post_off), "(NOPOST)"),
    text("BLOCKED_MAIL_FROM_IPS", MM_FIELD(blocked_mail_from_ips)),
    text("ALIASDETOURHOST_NULL_OPTIN", MM_FIELD(aliasdetourhost_null_optin)),
    integer("SNDOPR_PRIORITY", MM_FIELD(sndopr_priority), 5),
    text("FORM_NAMES", MM_FIELD(form_names), "fax-form,ph-form,x500-form,ldap-form"),
    integer("RETURN_UNITS", MM_FIELD(return_units), 0),
    {.name = "RETURN_DELTA", .kind = K::text, .offset = MM_FIELD(return_delta),
     .hook = return_delta_default},
    flag("RETURN_DELIVERY_HISTORY", MM_FIELD(return_delivery_history), true),
    flag("ALLOW_UNQUOTED_ADDRS_VIOLATE_RFC2798", MM_FIELD(allow_unquoted_addresses), false),
};

// Run 5: sizes and time-outs of the open hash caches.
inline constexpr mm_option_key run5[] = {
    integer("AVERAGES_CACHE_SIZE", MM_FIELD(averages_cache_size), 10000),
    integer("AVERAGES_CACHE_TIMEOUT", MM_FIELD(averages_cache_timeout), 6000),
    integer("DOMAIN_MATCH_CACHE_SIZE", MM_FIELD(domain_match_cache_size), 100000),
    integer("DOMAIN_MATCH_CACHE_TIMEOUT", MM_FIELD(domain_match_cache_timeout), 600),
    integer("REVERSE_ADDRESS_CACHE_SIZE", MM_FIELD(reverse_address_cache_size), 100000),
    integer("REVERSE_ADDRESS_CACHE_TIMEOUT", MM_FIELD(reverse_address_cache_timeout), 600),
    integer("ALIAS_ENTRY_CACHE_SIZE", MM_FIELD(alias_entry_cache_size), 1000),
    integer("ALIAS_ENTRY_CACHE_TIMEOUT", MM_FIELD(alias_entry_cache_timeout), 600),
    flag("ALIAS_ENTRY_CACHE_NEGATIVE", MM_FIELD(alias_entry_cache_negative), false),
    integer("URL_RESULT_CACHE_SIZE", MM_FIELD(url_result_cache_size), 10000),
    integer("URL_RESULT_CACHE_TIMEOUT", MM_FIELD(url_result_cache_timeout), 600),
    integer("FILTER_CACHE_SIZE", MM_FIELD(expression_cache_size), 500),
    integer("FILTER_CACHE_TIMEOUT", MM_FIELD(expression_cache_timeout), 600),
    integer("CACHE_MAGIC", MM_FIELD(cache_magic), 87654321),
};

// Run 8: debug switches.
inline constexpr mm_option_key run8[] = {
    flag("DEBUG_FLUSH", MM_FIELD(debug_flush), false),
    flag("RETURN_DEBUG", MM_FIELD(return_debug), false),
    flag("CACHE_DEBUG", MM_FIELD(cache_debug), false),
    flag("POST_DEBUG", MM_FIELD(post_debug), false),
    flag("DEQUEUE_DEBUG", MM_FIELD(dequeue_debug), false),
    flag("OS_DEBUG", MM_FIELD(os_debug), false),
    {.name = "MM_DEBUG", .kind = K::integer, .offset = MM_FIELD(mm_debug),
     .hook = mm_debug_default},
    integer("FILTER_DEBUG", MM_FIELD(sieve_debug), 0),
    flag("SYMBIONT_DEBUG", MM_FIELD(symbiont_debug), false),
    integer("AP_DEBUG", MM_FIELD(ap_debug), 0),
    flag("SEPARATE_CONNECTION_LOG", MM_FIELD(separate_connection_log), false),
    bounded("MM_MBC", MM_FIELD(mm_mbc), 4, 0, 255),
    bounded("MM_MBF", MM_FIELD(mm_mbf), 16, 0, 255),
};

// Run 10: what the message log records.
inline constexpr mm_option_key run10[] = {
    flag("LOG_SNDOPR", MM_FIELD(log_sndopr), false),
    flag("LOG_MESSAGE_ID", MM_FIELD(log_message_id), false),
    flag("LOG_ENVELOPE_ID", MM_FIELD(log_envelope_id), false),
    flag("LOG_SENSITIVITY", MM_FIELD(log_sensitivity), false),
    flag("LOG_PRIORITY", MM_FIELD(log_priority), false),
    flag("LOG_FILTER", MM_FIELD(log_filter), false),
    integer("LOG_FRUSTRATION_LIMIT", MM_FIELD(log_frustration_limit), 100),
    flag("LOG_FILENAME", MM_FIELD(log_filename), false),
    integer("LOG_INTERMEDIATE", MM_FIELD(log_intermediate), 0),
    flag("LOG_NOTARY", MM_FIELD(log_notary), false),
    flag("LOG_USERNAME", MM_FIELD(log_username), false),
    integer("LOG_FORMAT", MM_FIELD(log_format), 1),
    flag("LOG_LOCAL", MM_FIELD(log_local), false),
    integer("LOG_CONNECTION", MM_FIELD(log_connection), 0),
    flag("LOG_DEBUG", MM_FIELD(log_debug), false),
    flag("LOG_NODE", MM_FIELD(log_node), false),
    flag("LOG_PROCESS", MM_FIELD(log_process), false),
    integer("LOG_HEADER", MM_FIELD(log_header), 0),
};

// Run 12: log queues, counters, queue cache and synchronisation.
inline constexpr mm_option_key run12[] = {
    {.name = "LOG_DEQ", .kind = K::special, .offset = MM_FIELD(log_deq), .def = 1000, .lo = 0,
     .hi = 99999, .hook = log_deq_key},
    {.name = "LOG_ALQ", .kind = K::bounded, .offset = MM_FIELD(log_alq), .lo = 0, .hi = 499999,
     .hook = keep_field},
    integer("LOG_STATISTICS", MM_FIELD(log_statistics), 1),
    integer("LOG_CONNECTIONS_SYSLOG", MM_FIELD(log_connections_syslog), 0),
    integer("LOG_MESSAGES_SYSLOG", MM_FIELD(log_messages_syslog), 0),
    int_list("LOG_SIZE_BINS", MM_FIELD(log_sizes), log_size_bins, 5),
    int_list("LOG_DELAY_BINS", MM_FIELD(log_delays), log_delay_bins, 5),
    int_list("CIRCUITCHECK_COMPLETED_BINS", MM_FIELD(monitor_completed), completed_bins, 8),
    integer("QUEUE_CACHE_MODE", MM_FIELD(queue_cache_mode), 2),
    flag("FSYNC", MM_FIELD(fsync), true),
    flag("DEQUEUE_MAP", MM_FIELD(dequeue_map), true),
};

// Run 14.
inline constexpr mm_option_key run14[] = {
    integer("DECODE_ENCODED_WORDS", MM_FIELD(decode_encoded_words), 7),
    flag("HELD_SNDOPR", MM_FIELD(held_sndopr), false),
    text("NAME_TABLE_NAME", MM_FIELD(name_table_name)),
    integer("AUTOREPLY_TIMEOUT_DEFAULT", MM_FIELD(autoreply_timeout_default), 168),
    flag("ACCESS_ORCPT", MM_FIELD(access_orcpt), false),
};

// Run 16: header and loop limits.
inline constexpr mm_option_key run16[] = {
    integer("MAX_HEADER_LINES", MM_FIELD(max_header_lines), 10000),
    integer("MAX_HEADER_BLOCKS", MM_FIELD(max_header_blocks), NO_LIMIT),
    real_open("MAX_HEADER_BLOCK_USE", MM_FIELD(max_header_block_use), 0.5),
    real_open("MAX_HEADER_LINE_USE", MM_FIELD(max_header_line_use), 0.5),
    bounded("MAX_LOCAL_RECEIVED_LINES", MM_FIELD(max_local_received_lines), 10, 1, NO_LIMIT),
    bounded("MAX_RECEIVED_LINES", MM_FIELD(max_received_lines), 50, 1, NO_LIMIT),
    bounded("MAX_X400_RECEIVED_LINES", MM_FIELD(max_x400_received_lines), 50, 1, NO_LIMIT),
    bounded("MAX_MR_RECEIVED_LINES", MM_FIELD(max_mr_received_lines), 20, 1, NO_LIMIT),
    bounded("MAX_TOTAL_RECEIVED_LINES", MM_FIELD(max_total_received_lines), 100, 1, NO_LIMIT),
    bounded("MAX_ALIAS_LEVELS", MM_FIELD(max_alias_levels), 10, 1, NO_LIMIT),
    bounded("MAX_MIME_LEVELS", MM_FIELD(max_mime_levels), 100, 1, NO_LIMIT),
    bounded("MAX_MIME_PARTS", MM_FIELD(max_mime_parts), 0, 1, NO_LIMIT),
};

// Run 18.
inline constexpr mm_option_key run18[] = {
    integer("NOTARY_DECODE", MM_FIELD(notary_decode_flags), 0),
};

// Run 20: access errors and the global block limits.
inline constexpr mm_option_key run20[] = {
    {.name = "ACCESS_ERRORS", .kind = K::bit0, .offset = MM_FIELD(explicit_access_error)},
    integer("DIS_NESTING", MM_FIELD(dis_nesting), 10),
    flag("EXPANDABLE_DEFAULT", MM_FIELD(expandable_default), true),
    integer("LINE_LIMIT", MM_FIELD(global_linelimit), NO_LIMIT),
    integer("BLOCK_LIMIT", MM_FIELD(global_blocklimit), NO_LIMIT),
    integer("URGENT_BLOCK_LIMIT", MM_FIELD(urgent_global_blocklimit), NO_LIMIT),
    integer("NORMAL_BLOCK_LIMIT", MM_FIELD(normal_global_blocklimit), NO_LIMIT),
    integer("NON_URGENT_BLOCK_LIMIT", MM_FIELD(non_urgent_global_blocklimit), NO_LIMIT),
    {.name = "SECOND_CLASS_BLOCK_LIMIT", .kind = K::integer,
     .offset = MM_FIELD(second_class_global_blocklimit), .def = NO_LIMIT,
     .after = priority_limits_after},
    integer("BOUNCE_BLOCK_LIMIT", MM_FIELD(bounce_global_blocklimit), NO_LIMIT),
    {.name = "CONTENT_RETURN_BLOCK_LIMIT", .kind = K::integer,
     .offset = MM_FIELD(content_global_blocklimit), .def = NO_LIMIT,
     .after = min_channel_blocklimit_after},
    flag("ORIGINAL_CHANNEL_PROBE", MM_FIELD(original_channel_probe), false),
};

// Run 22: MIME store caches.
inline constexpr mm_option_key run22[] = {
    integer("CHUNK_CACHE_LIMIT", MM_FIELD(chunk_cache_limit), 1024),
    integer("DESCRIBE_CACHE_LIMIT", MM_FIELD(describe_cache_limit), 256),
};

// Run 25: table sizes, last.
inline constexpr mm_option_key run25[] = {
    size_limit("OPTIONS_HASH_SIZE", MM_FIELD(options_hash_size), 1000000),
    size_limit("HOST_HASH_SIZE", MM_FIELD(host_hash_size), 1000000, 2),
    size_limit("ALIAS_HASH_SIZE", MM_FIELD(alias_hash_size), 1000000),
    size_limit("GENERAL_DATA_SIZE", MM_FIELD(general_data_size), 1000000),
    size_limit("REVERSE_DATA_SIZE", MM_FIELD(reverse_data_size), 1000000),
    size_limit("FORWARD_DATA_SIZE", MM_FIELD(forward_data_size), 1000000),
    size_limit("DOMAIN_HASH_SIZE", MM_FIELD(domain_hash_size), 1000000),
    size_limit("CHANNEL_TABLE_SIZE", MM_FIELD(channel_table_size), 8192, 4),
    size_limit("ALIAS_MEMBER_SIZE", MM_FIELD(alias_member_size), 40000),
    size_limit("MAP_NAMES_SIZE", MM_FIELD(map_names_size), 1000000),
    size_clamp("CONVERSION_SIZE", MM_FIELD(conversion_size), 2000),
    size_clamp("PERSONAL_CONVERSION_SIZE", MM_FIELD(personal_conversion_size), 2000),
    size_clamp("CIRCUITCHECK_PATHS_SIZE", MM_FIELD(monitor_paths_size), 256),
    size_clamp("FRUITS_SIZE", MM_FIELD(fruits_size), 20000),
    size_clamp("STRING_POOL_SIZE_0", MM_FIELD(string_pool_size[0]), 10000000),
    size_clamp("STRING_POOL_SIZE_1", MM_FIELD(string_pool_size[1]), 10000000),
    size_clamp("STRING_POOL_SIZE_2", MM_FIELD(string_pool_size[2]), 10000000),
    size_clamp("STRING_POOL_SIZE_3", MM_FIELD(string_pool_size[3]), 10000000),
    size_clamp("STRING_POOL_SIZE_4", MM_FIELD(string_pool_size[4]), 10000000),
    size_clamp("WILD_POOL_SIZE", MM_FIELD(wild_pool_size), 200000),
    size_limit("FILE_MEMBER_SIZE", MM_FIELD(file_member_size), 8192),
};

} // namespace mm_keys

// The 25 runs in reading order.
inline constexpr std::span<const mm_option_key> MM_OPTION_RUNS[25] = {
    mm_keys::run1,  mm_keys::run2,  mm_keys::run3,  mm_keys::run4,  mm_keys::run5,
    mm_keys::run6,  mm_keys::run7,  mm_keys::run8,  mm_keys::run9,  mm_keys::run10,
    mm_keys::run11, mm_keys::run12, mm_keys::run13, mm_keys::run14, mm_keys::run15,
    mm_keys::run16, mm_keys::run17, mm_keys::run18, mm_keys::run19, mm_keys::run20,
    mm_keys::run21, mm_keys::run22, mm_keys::run23, mm_keys::run24, mm_keys::run25,
};

#endif
