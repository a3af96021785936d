/* convert.h - conversion of RFC 822 addresses to X.400 O/R attribute lists and back, driven by
 * rule databases, and the message identifier forms of both worlds.
 *
 * Rules: a keyed database (os_search_database) maps a key to templates of at most 256
 * characters; further templates of one key are its further duplicate records, tried in order
 * (at most X400_RULE_TRIES per key and phase). Keys are compared lower-cased by the database
 * layer, templates keep their case. One template scanner serves both directions (the `$`
 * operators differ per direction); a template that fails changes nothing.
 *
 * RFC 822 to X.400:
 *   x400_822_to_avpl(&mbx, comment, &l, &flags, ...)   one parsed mailbox (or a null one) to
 *        pairs appended to l; true when rules converted it.
 *   x400_mailbox_action(list, ...)   every mailbox of an address list, one action each.
 *   x400_parse_822_address(text, ...)   one address: an x400_parse_result.
 *   rewrite_domain(...)   one lookup step with its templates (the interpreter itself).
 * X.400 to RFC 822:
 *   x400_avpl_to_822(&l, adr, org, &flags, ...)   true with the address in adr (organisation
 *        text in org); false when no rule consumed the list or it exceeds X400_MAX_AVPL_NODES.
 *   rewrite_avpl(pattern, mbox, state)   one lookup step.
 * Message identifiers: x400_msgid_p2_to_822, x400_msgid_822_to_p2, x400_msgid_mpduid_to_822,
 *   x400_msgid_822_to_mpduid (the reversible RFC 1327 text forms).
 *
 * Callbacks: the mapping routine gets the mapping name, its input, a result buffer (at most
 * 256 characters) and the flag letters ("R" backward or "F", then "E" envelope or "B") as a
 * NUL-terminated text; non-zero is success. A user routine named in a template as
 * $[[image,symbol,argument] is found through os_find_image_symbol_v and called as
 * routine(argument, &length, result, &result_length) with a 256-byte result buffer; a false
 * return or a result length outside 0..256 fails the template.
 *
 * Traces (debug): lookup keys, templates, the failure texts (a blank and brackets each), calls
 * and added pairs, on os_output_file().
 */
#ifndef ORVE_X400_CONVERT_H
#define ORVE_X400_CONVERT_H

#include <orve/orve_api.h>
#include <orve/orve_types.h>

#include <cstdint>

#include "rewrite/rules.h"
#include "x400/avpl.h"

struct ap_mailbox;

// Bits 0..9 that templates set and clear for the caller.
using x400_misc_flags = uint32_t;

// Templates tried per key and phase.
constexpr int32_t X400_RULE_TRIES = 128;
// Longest template, tag, call result and accumulated text.
constexpr int32_t X400_TEXT_MAX = 256;
// Largest number written before an operator.
constexpr int32_t X400_NUMBER_MAX = 1000000;
// Nested percent or bang routes followed in one local part.
constexpr int32_t X400_ROUTE_DEPTH_MAX = 32;
// Builder slots of the X.400 to RFC 822 direction.
constexpr int32_t X400_SLOTS = 10;

using x400_mapping_routine = int (*)(const vstring *name, const vstring *input, vstring *result,
                                     const char *mflags);
using x400_user_routine = int (*)(const char *argument, int32_t *argument_length, char *result,
                                  int32_t *result_length);

enum x400_parse_result : int32_t {
    x400_no_error = 0,
    x400_syntax_error = 1,
    x400_blank_address = 2,
    x400_complete_failure = 3,
};

enum x400_mailboxparse : int32_t { mp_none = 0, mp_bang = 1, mp_percent = 2 };
enum x400_mailboxinterpret : int32_t { mi_none = 0, mi_avpl = 1, mi_pn = 2, mi_database = 3 };

// Conversion state of one x400_822_to_avpl call.
struct x400_822_state {
    const vstring *comment;
    AVPL *avpl;
    x400_misc_flags *flags;
    const ORkeyname *keytable;
    int32_t keyfirst, keylast, unknown_stem;
    int32_t conversion_database;
    bool envelope, backward, debug, restricted_encoding, rhs_order;
    const vstring *header_charset7, *header_charset8;
    x400_mapping_routine x400_find_and_apply_mapping;
    int32_t psencode, precedence, activeunknown_stem, pn_mode, quoteaddition;
    bool nodup, defaults;
    x400_mailboxparse mailboxparse[2];
    x400_mailboxinterpret mailboxinterpret[3];
    ORattrvalue *listp;
    AVPL default_avpl;
    vstring tag;
    vstring personal_name;
};

enum addressparts : int32_t {
    unknown_ = 0,
    organizationname = 1,
    fullname = 2,
    wholething = 3,
    sourceroute_ = 4,
    bangroute = 5,
    mailbox = 6,
    percentroute = 7,
    hostdomain = 8,
    commentname = 9,
    reavpl = 10,
};

struct x400_address_slot {
    addressparts part;
    vstring content;
};

enum x400_avplinterpret : int32_t { ai_none = 0, ai_avpl = 1, ai_pn = 2 };

// Conversion state of one x400_avpl_to_822 call.
struct x400_from_state {
    x400_misc_flags *flags;
    int32_t conversion_database;
    bool backward, debug, envelope, rhs_order;
    x400_mapping_routine x400_find_and_apply_mapping;
    vstring tag;
    ORattrvalue *avplbegin;
    bool stripquotes, prepend, quoteequals, nodup;
    int32_t pn_mode, psdecode;
    int32_t dotelements;
    int32_t dotindices[10], dotlengths[10];
    bigvstring dotstring;
    int32_t addressplace;
    x400_address_slot addressstuff[X400_SLOTS];
    x400_avplinterpret avplinterpret_[2];
};

ORVE_API bool rewrite_domain(const vstring *inputhost, const vstring *inputdomain,
                             const vstring *inputliteral, vstring *mbox, wildactions wildaction,
                             x400_822_state *state);
ORVE_API bool rewrite_avpl(const vstring *pattern, const vstring *mbox, x400_from_state *state);

ORVE_API bool x400_822_to_avpl(ap_mailbox **addr, const vstring *comment, AVPL *avpl,
                               x400_misc_flags *flags, int32_t keyfirst, int32_t keylast,
                               const ORkeyname *keytable, int32_t unknown_stem,
                               int32_t conversion_database, bool envelope, bool backward,
                               bool debug, bool restricted_encoding, bool rhs_order,
                               const vstring *header_charset7, const vstring *header_charset8,
                               x400_mapping_routine x400_find_and_apply_mapping);

using x400_mailbox_action_routine = int (*)(void *xcontext1, AVPL *avpl, x400_misc_flags *flags,
                                            const vstring *mailbox, const vstring *comment);

ORVE_API void x400_mailbox_action(const bigvstring *addressf, const bigvstringl *addressl,
                                  const vstring *localhost, x400_misc_flags initialflags,
                                  void *xcontext1, x400_mailbox_action_routine action,
                                  int32_t *successes, int32_t *failures, int32_t keyfirst,
                                  int32_t keylast, const ORkeyname *keytable,
                                  int32_t unknown_stem, int32_t conversion_database,
                                  bool envelope, bool backward, bool debug,
                                  bool restricted_encoding, bool rhs_order,
                                  const vstring *header_charset7, const vstring *header_charset8,
                                  x400_mapping_routine x400_find_and_apply_mapping);

ORVE_API x400_parse_result x400_parse_822_address(
    const vstring *adr, const vstring *localhost, AVPL *avpl, x400_misc_flags *flags,
    int32_t keyfirst, int32_t keylast, const ORkeyname *keytable, int32_t unknown_stem,
    int32_t conversion_database, bool envelope, bool backward, bool debug,
    bool restricted_encoding, bool rhs_order, const vstring *header_charset7,
    const vstring *header_charset8, x400_mapping_routine x400_find_and_apply_mapping);

ORVE_API bool x400_avpl_to_822(AVPL *avpl, vstring *adr, vstring *org, x400_misc_flags *flags,
                               int32_t keyfirst, int32_t keylast, const ORkeyname *keytable,
                               int32_t conversion_database, bool backward, bool debug,
                               bool restricted_encoding, bool envelope, bool rhs_order,
                               x400_mapping_routine x400_find_and_apply_mapping);

using x400_msgid_action = void (*)(void *acontext1, AVPL *msgid_avpl, const vstring *msgid_ps);

ORVE_API void x400_msgid_p2_to_822(AVPL *msgid_avpl, const vstring *msgid_ps, int32_t fake_it,
                                   bool rhs_order, vstring *msgid_822);
ORVE_API void x400_msgid_822_to_p2(const bigvstring *msgid_822_text, bigvstringl **msgid_822_over,
                                   const vstring *msgid_gateway_domain, int32_t fake_it,
                                   int32_t max_ids, bool rhs_order, void *acontext1,
                                   x400_msgid_action action);
ORVE_API void x400_msgid_mpduid_to_822(const ORattrvalue *msgid_avpl, const vstring *msgid_ia5,
                                       const vstring *msgid_gateway_domain, bool p1_id,
                                       bigvstring *msgid_822, int32_t c_item_code,
                                       int32_t admd_item_code, int32_t prmd_item_code);
ORVE_API void x400_msgid_822_to_mpduid(
    const bigvstring *msgid_822_text, bigvstringl **msgid_822_over, bool p1_id, bool do_1327,
    bool rhs_order, const vstring *msgid_gateway_domain, AVPL *msgid_avpl, vstring *msgid_ia5,
    int32_t c_item_code, int32_t admd_item_code, int32_t prmd_item_code, int32_t keyfirst,
    int32_t keylast, const ORkeyname *keytable, int32_t unknown_stem,
    int32_t conversion_database, bool debug, x400_mapping_routine x400_find_and_apply_mapping);

#endif
