/* digest_text.h - the transfer encoding of digest results.
 *
 * orve::digest_text_encode(text, encoding, boundary): encodes the bytes of `text` in place:
 * 10 upper-case hexadecimal, 7 base64 with "=" padding, no line ends; with `boundary` only
 * the characters allowed in a MIME boundary remain. Other codes leave the text empty.
 * A digest is at most 20 bytes, so the result always fits.
 */
#ifndef ORVE_AUTH_DIGEST_TEXT_H
#define ORVE_AUTH_DIGEST_TEXT_H

#include <orve/orve_types.h>

#include <cstdint>

namespace orve {

void digest_text_encode(bigvstring *text, int8_t encoding, bool boundary);

} // namespace orve

#endif
