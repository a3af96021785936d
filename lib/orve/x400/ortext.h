/* ortext.h - O/R address text forms: the slash/semicolon O/R text, the presentation form, the
 * personal-name local part, and the split RFC 822 domain-defined attribute.
 *
 * O/R text (x400_mbx_to_avpl reads, x400_avpl_to_mbx writes): name=value attributes introduced
 * or separated by "/" or ";" (a leading and a trailing separator allowed). Names: 1..40 plain
 * printable characters or "_", leading blanks skipped. Values: at most 256 bytes of any kind.
 * "$" takes the next character literally, "==" is one "=", a doubled separator one literal
 * separator; a single "=" in a value or a single separator in a name is an error. A separator
 * followed by "%" or "@" ends the O/R part (the rest is the RFC 822 side of a mixed address).
 * The writer puts "$" before "%", "/", "=", "$" and a leading blank in names and before "/",
 * ";", "=" and "$" in values, so that every list the reader built reads back equal.
 *
 * Functions (booleans unless said):
 *   x400_mbx_to_avpl(text, &l, rhs_order, precedence, psencode)  appends the attributes of a
 *        text of any length (with rhs_order in reverse order); all or nothing. psencode: 0 as
 *        read, 1 every value PrintableString-encoded, 2 only values that are not printable
 *        strings, 3 those first decoded from valid escapes; an encoding that is cut or meets
 *        an 8-bit byte fails the text.
 *   x400_avpl_to_mbx(l, &text, rhs_order, usekeytable, keyfirst, keylast, keytable)  appends
 *        the O/R text; false (text unchanged) when it does not fit or the list is too long.
 *   x400_presentation_to_avpl(text, &l, precedence, psencode)  "name = value; ..." pairs:
 *        blanks and tabs in names dropped, around values trimmed, "$" literal.
 *   x400_pn_decode(pn, &l, precedence, key_s, key_g, key_i, keystem, mode)  Given.I.Surname
 *        into G, I and S nodes (mode bit 0: a one-letter first element is a given name).
 *   x400_pn_encode(l, &pn, &ffn, &tn, mode)  -1 not a personal name (outputs untouched), 0 a
 *        personal name beside other attributes, 1 a pure personal name, 2 one with FFN or TN.
 *        mode bit 0 allows one-letter given names, bit 1 digits as initials.
 *   x400_dd_rfc822_encode(l, key_dd)  splits an RFC-822 value over 128 characters into the
 *        attribute and a "C1" continuation; x400_dd_rfc822_decode(&l, key_dd) joins the
 *        continuations C0..C3 back into the first such node.
 *
 * Limits: a reader refuses a text that would take the list past X400_MAX_AVPL_NODES nodes;
 * every reader disposes exactly the nodes it added when it fails, so the caller's list is as
 * it was. Nothing here reads past the given length or writes past a capacity.
 */
#ifndef ORVE_X400_ORTEXT_H
#define ORVE_X400_ORTEXT_H

#include <orve/orve_api.h>
#include <orve/orve_types.h>

#include <cstdint>
#include <string_view>

#include "x400/avpl.h"

// psencode values of the readers.
constexpr int32_t X400_PS_NONE = 0;
constexpr int32_t X400_PS_ALL = 1;
constexpr int32_t X400_PS_UNLESS_PRINTABLE = 2;
constexpr int32_t X400_PS_REDECODE = 3;
// An RFC-822 attribute value longer than this is split.
constexpr int32_t X400_DD_PIECE = 128;

ORVE_API bool x400_mbx_to_avpl(std::string_view mbx, AVPL *avpl, bool rhs_order,
                               int32_t precedence, int32_t psencode);
ORVE_API bool x400_mbx_to_avpl(const vstring *mbx, AVPL *avpl, bool rhs_order,
                               int32_t precedence, int32_t psencode);
ORVE_API bool x400_avpl_to_mbx(const ORattrvalue *avpl, vstring *mbx, bool rhs_order,
                               bool usekeytable, int32_t keyfirst, int32_t keylast,
                               const ORkeyname *keytable);
ORVE_API bool x400_avpl_to_mbx(const ORattrvalue *avpl, bigvstring *mbx, bool rhs_order,
                               bool usekeytable, int32_t keyfirst, int32_t keylast,
                               const ORkeyname *keytable);
ORVE_API bool x400_presentation_to_avpl(std::string_view present, AVPL *avpl,
                                        int32_t precedence, int32_t psencode);
ORVE_API bool x400_pn_decode(const vstring *pn, AVPL *avpl, int32_t precedence, int32_t key_s,
                             int32_t key_g, int32_t key_i, int32_t keystem, int32_t mode);
ORVE_API int32_t x400_pn_encode(const ORattrvalue *avpl, vstring *pn, vstring *ffns,
                                vstring *tns, int32_t mode);
ORVE_API void x400_dd_rfc822_encode(ORattrvalue *avpl, int32_t key_dd);
ORVE_API void x400_dd_rfc822_decode(AVPL *avpl, int32_t key_dd);

namespace orve {
// Applies a reader's psencode to the values of the chain that starts at `first`; false when an
// encoding is cut or meets an 8-bit byte.
bool x400_psencode_values(ORattrvalue *first, int32_t psencode);
// The tail link of a list and its length (counted up to X400_MAX_AVPL_NODES + 1).
ORattrvalue **x400_tail(AVPL *avpl, int32_t *count);
} // namespace orve

#endif
