/* smtp_options.h - the channel option file keys of the SMTP channels, the TLS set-up they
 * start, and the IDENT reply parser.
 *
 *   smtpc_process_options(&ctx, options, channel, master)
 *       makes the context when *ctx is null (smtpc_init), then applies the option list: the 23
 *       integer and 3 real time-out and limit options by name, then the further keys
 *       (PACKET_SIZE_LIMIT ... SIZE_DELAY_AMOUNTS) with their rules. Names are matched
 *       without regard to ASCII case; a malformed number is skipped.
 *       PACKET_SIZE_LIMIT: above 4096, absent, or 0 and below (a limit that would ask the
 *       read routine for nothing) give 4096; a larger local packet size is lowered to it.
 *       Flags: any non-zero value gives 1. DISABLE_CIRCUIT, when absent, follows
 *       DISABLE_GENERAL as just read. MAX_MX_RECORDS and MAX_A_RECORDS are at least 1.
 *       The six delay lists: up to 10 comma-separated numbers; an empty element keeps its
 *       slot, one that is no number gives 0.
 *   smtp_process_options(options, channel, master)   the same on smtp_context_default.
 *   smtpc_read_options(&ctx, channel, master, debug) → true when the channel has an option
 *       file ("ORVE_TABLE:<channel>_option"): reads it, traces it with debug (values of keys
 *       naming a password or secret as "********"), applies it; then, when the channel's tls
 *       setting is not 0, sets TLS up (wqx_tls_init, result in smtp_tls_context) and, when
 *       ready, the certificate mapping (certmapglue_init with the store's local.serverroot and
 *       local.ugldapbasedn, the configuration's domain map and directory pool, and
 *       service.defaultdomain). A failed set-up on a channel that demands TLS (tls bit 2 or 8)
 *       stops the program: "Error initializing TLS library" and the status
 *       (mm_abort_program_int); where TLS is only offered the channel runs without it.
 *   smtp_read_options(channel, master, debug)        the same on smtp_context_default.
 *   rfc1413_parse(instring, outstring, &outlength)
 *       an IDENT reply "port , port : USERID : system : user" (one trailing LF and CR
 *       removed): when the second field, trimmed and blank-folded, is USERID (any case), the
 *       fourth field, trimmed and folded, goes to outstring (room for 256 characters; no NUL
 *       is added) with its length; otherwise both are left as they were.
 */
#ifndef ORVE_SMTP_SMTP_OPTIONS_H
#define ORVE_SMTP_SMTP_OPTIONS_H

#include <orve/orve_api.h>
#include <orve/orve_types.h>

#include "smtp/smtp_context.h"

// The names of the integer and real options, in the order of their tables.
ORVE_API extern const char *const smtp_integer_option_names[SMTP_INTEGER_OPTIONS];
ORVE_API extern const char *const smtp_real_option_names[SMTP_REAL_OPTIONS];

ORVE_API void smtpc_process_options(smtp_context **context, option *options, const char *channel,
                                    int32_t master_operation);
ORVE_API void smtp_process_options(option *options, const char *channel, int32_t master_operation);
ORVE_API bool smtpc_read_options(smtp_context **context, const char *channel, int32_t master_operation,
                                 bool debug);
ORVE_API bool smtp_read_options(const char *channel, int32_t master_operation, bool debug);
ORVE_API void rfc1413_parse(const vstring *instring, char *outstring, int32_t *outlength);

#endif
