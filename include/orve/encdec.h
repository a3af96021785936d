/* encdec.h - the stream record of the transfer encodings, their codes and line terminators.
 *
 * encdec_type is the state of one encoding or decoding stream, kept by the caller between the
 * streaming calls. Programs embed it in their own records, so the field order and widths are
 * fixed (checked below): counted strings, two list pointers, then 32-bit words.
 *
 * content_encodings: the transfer-encoding codes (-1 unknown, 0 none ... 23 binary), stored as
 * a signed 8-bit value. encdec_terminators: how line ends appear on the unencoded side.
 *
 * Fields that the codecs do not use (chain_first, chain_last, bufpos, exit_status, pid and the
 * encdec_dummy* words) are the caller's; encdec_init leaves the first five as they are.
 */
#ifndef ORVE_ENCDEC_H
#define ORVE_ENCDEC_H

#include <orve/orve_api.h>
#include <orve/orve_types.h>

#include <stddef.h>
#include <stdint.h>

ORVE_BEGIN_C

typedef int8_t content_encodings;

enum {
    ce_unknown = -1,
    ce_none = 0,
    ce_8bit = 1,
    ce_7bit = 2,
    ce_quoted_printable = 3,
    ce_binary_8bit = 4,
    ce_base32 = 5,
    ce_old_base64 = 6,
    ce_base64 = 7,
    ce_compressed_base64 = 8,
    ce_deflate_base64 = 9,
    ce_hexadecimal = 10,
    ce_uuencode = 11,
    ce_compressed_uuencode = 12,
    ce_deflate_uuencode = 13,
    ce_pathworks = 14,
    ce_binhex = 15,
    ce_btoa = 16,
    ce_base85 = 17,
    ce_c_data = 20,
    ce_compressed_binary = 21,
    ce_deflate_binary = 22,
    ce_binary = 23
};

typedef enum encdec_terminators {
    encdec_term_NONE = 0,
    encdec_term_CR = 1,
    encdec_term_LF = 2,
    encdec_term_CRLF = 3,
    encdec_term_UNIX = 4,
    encdec_term_TEXT = 5
} encdec_terminators;

typedef struct encdec_type {
    bigvstring buffer; /* the line being built, handed to the line writer */
    vstring overflow;  /* input of an unfinished group, carried to the next call */
    vstring filename;  /* encoder input / uuencode decoder output */
    bigvstringl *chain_first;
    bigvstringl *chain_last;
    int32_t maxlen; /* line length */
    int32_t first;  /* framing state, 2 after encdec_init */
    int32_t bufpos;
    int32_t ck_count; /* encoder: input bytes consumed, terminator bytes included */
    int32_t ck_sum;
    int32_t exit_status;
    uint32_t pid;
    uint32_t ck_xor;
    uint32_t ck_rotate;
    uint32_t quoted;     /* decoder skip mode between '*'; text: line continues */
    uint32_t finished;   /* the stream has ended */
    uint32_t header_ops; /* header mode (RFC 2047 Q form), set by a negative line length */
    uint32_t mailbox;    /* decoders keep bytes in buffer and never call the writer */
    int32_t encoding;    /* content_encodings code */
    int32_t terminator;  /* encdec_terminators value */
    int32_t encdec_dummy0;
    int32_t encdec_dummy1;
    vstring encdec_dummy2;
    vstring encdec_dummy3;
} encdec_type;

ORVE_END_C

#ifdef __cplusplus
static_assert(offsetof(encdec_type, overflow) == 1032, "encdec_type layout");
static_assert(offsetof(encdec_type, filename) == 1296, "encdec_type layout");
static_assert(offsetof(encdec_type, chain_first) == 1560, "encdec_type layout");
static_assert(offsetof(encdec_type, maxlen) == 1576, "encdec_type layout");
static_assert(offsetof(encdec_type, pid) == 1600, "encdec_type layout");
static_assert(offsetof(encdec_type, encoding) == 1628, "encdec_type layout");
static_assert(offsetof(encdec_type, encdec_dummy2) == 1644, "encdec_type layout");
static_assert(sizeof(encdec_type) == 2176, "encdec_type layout");
#endif

#endif
