/* envelope.h - starting one message on a submission context: source channel, limits, free
 * space, return address and its checks, spam-filter start, the envelope access mapping and the
 * no-solicitation list.
 *
 * mmc_winit(context, vianet, retadr, envelope_id) returns a reply value:
 *   9     envelope accepted (reply "return address and channel OK" or "... accepted anyway");
 *   96    refused by a policy check; the reply record says why, the context is kept;
 *   136, 201, 224  the envelope cannot be started; the message was abandoned (mmc_wkill).
 *                  201 with 4.3.5 when neither the tailor file nor the environment gives
 *                  ORVE_QUEUE (the text names it and the tailor file; the process's failure
 *                  text holds it too).
 * A nil context returns 201 with nothing done. mm_winit works on mm_context_default.
 * The reply record carries the packed enhanced status in os_val1 (class * 1000000 +
 * subject * 1000 + detail).
 *
 * Registered seams (mm_set_envelope_routines; nil fields keep the defaults):
 *   determine_url       the channel filter URL: 1 a URL, 0 none, -1 syntax, -2 access error
 *                       (default: the channel's template through mmc_determine_url);
 *   process_sieve_file  compiles a filter in front of a sieve list: above 0 attached, -8 access,
 *                       -9 syntax (reason set), -10 not allowed (default: not called);
 *   dispose_expression  drops one compiled source expression (default: nothing);
 *   reverse_address     reverse mapping of an address in place (default: mmc_reverse_address);
 *   queue_space         free queue and temporary space, -1 each when unknown
 *                       (default: os_queue_space_available);
 *   dmap_set_debug      the domain map's trace level (default: nothing).
 *
 * The local-user check expands the return address through url_expand_alias (rewrite/urlseams.h).
 *
 * Traps: vianet is a 32-character blank-padded name; envelope_id may be filled in (it is an
 * in-out argument). The return-address DNS check runs wqx_getmxrr in its strict mode.
 */
#ifndef ORVE_SUBMIT_ENVELOPE_H
#define ORVE_SUBMIT_ENVELOPE_H

#include <orve/orve_api.h>
#include <orve/orve_types.h>

#include "config/channel.h"
#include "config/context.h"

// Reply values of envelope start.
constexpr rp_replyval MM_WINIT_REFUSED = 96;
constexpr rp_replyval MM_WINIT_FAILED = 201;
constexpr rp_replyval MM_WINIT_TEMPORARY = 136;
constexpr rp_replyval MM_WINIT_NO_SPACE = 224;
constexpr rp_replyval MM_WINIT_NO_CHANNEL = 216;
constexpr rp_replyval MM_WINIT_NO_USER = 218;
constexpr rp_replyval MM_WINIT_POLICY = 217;

// returnenvelope bits.
constexpr int32_t MM_RETENV_POSTMASTER = 2;
constexpr int32_t MM_RETENV_ROUTABLE = 4;
constexpr int32_t MM_RETENV_DNS = 8;
constexpr int32_t MM_RETENV_USER = 16;
constexpr int32_t MM_RETENV_DNS_TEMPORARY = 32;

// Queue space below this (in the OS layer's units) abandons the envelope.
constexpr int MM_MIN_QUEUE_SPACE = 10;

// Packs an enhanced status code.
constexpr int32_t mm_pack_status(int32_t cls, int32_t subject, int32_t detail) {
    return cls * 1000000 + subject * 1000 + detail;
}

struct mm_envelope_routines {
    int32_t (*determine_url)(mm_context *context, mm_channel *channel, int32_t channel_level,
                             vstring *url_result);
    int32_t (*process_sieve_file)(mm_context *context, const vstring *url, const vstring *address,
                                  const vstring *owner, mm_sieve **sieve_next,
                                  int32_t channel_level, mm_channel *channel, vstring *reason);
    void (*dispose_expression)(mm_expression_eval *expression);
    void (*reverse_address)(mm_context *context, vstring *adr, int32_t force_reverse_url,
                            vstring *override_postmaster, bool capture);
    void (*queue_space)(int *queue_space, int *tmp_space);
    void (*dmap_set_debug)(void *dmap, int32_t level);
};

// Installs the seams (nil: all defaults; nil fields: their defaults).
ORVE_API void mm_set_envelope_routines(const mm_envelope_routines *routines);
// True when the filter layer's source-channel filter and its release are registered.
ORVE_API bool mm_envelope_routines_registered();

ORVE_API rp_replyval mmc_winit(mm_context *context, const char *vianet, const vstring *retadr,
                               vstring *envelope_id);
ORVE_API rp_replyval mm_winit(const char *vianet, const vstring *retadr, vstring *envelope_id);

// Drops the source channel's filter (its compiled expression and the list nodes in front of the
// system filter, freed with free()); the context ends with the system filter only.
ORVE_API void mm_release_source_filter(mm_context *context);

// The envelope access mapping (from_access) of a started envelope: true when it passes; on a
// refusal the context's reply holds the value (136 or 217), the text and the status.
ORVE_API bool mm_from_access_check(mm_context *context);

#endif
