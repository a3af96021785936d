/* jbc_digest.cpp - the job-controller login digest: HMAC-MD5 (RFC 2104) from the precalculated
 * key state.
 *
 * digest_precalc keeps only the key's HMAC_MD5_STATE (the inner and outer MD5 chaining values
 * after the padded key, 32 bytes); digest_parts imports it into an HMAC context, feeds the
 * parts to the inner RFC 1321 context and finishes. The state is set under the client's
 * configuration mutex and read by logins on either connection (each works on its own context,
 * wiped after use).
 */
#include "net/jbc_internal.h"

#include "auth/digest.h"
#include "auth/hmac.h"

#include <cstring>
#include <strings.h>

namespace jbc {
namespace {

HMAC_MD5_STATE hmac_md5_state;
bool state_made = false;

} // namespace

void digest_precalc(const unsigned char *key, int keylen) {
    static const unsigned char empty[1] = {0};
    hmac_md5_precalc(&hmac_md5_state, key != nullptr ? key : empty, keylen > 0 ? keylen : 0);
    state_made = true;
}

void digest_parts(const char *const parts[], const int lens[], int count,
                  unsigned char out[DIGEST_BYTES]) {
    if (!state_made) digest_precalc(nullptr, 0);
    HMAC_MD5_CTX ctx;
    hmac_md5_import(&ctx, &hmac_md5_state);
    for (int i = 0; i < count; ++i)
        orve_md5update(&ctx.ictx, reinterpret_cast<const unsigned char *>(parts[i]),
                       static_cast<unsigned int>(lens[i]));
    hmac_md5_final(out, &ctx);
    explicit_bzero(&ctx, sizeof ctx);
}

} // namespace jbc
