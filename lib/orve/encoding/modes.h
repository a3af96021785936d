/* modes.h - the format converter: the state record of one conversion between content modes,
 * its set-up and end (mode_setup.cpp), the streaming driver and the Macintosh container
 * conversions (mode_code.cpp, mode_mac.cpp).
 *
 * Calling order: mode_init(record, in_mode, out_mode, vscan, vcall) -> 9, or 201 for a pair
 * without a conversion (the record is then cleared and holds nothing); for block to MacBinary
 * or BinHex optionally mode_filename; mode_code for every piece of input, the last call of a
 * stream with in_last; mode_end releases the chains and text objects (also after a failure).
 * mode_code hands each output piece (at most 1024 bytes) to write_data(context1, data, stream,
 * last, reason); a result of 128 or more ends the call with that value. Format errors and
 * truncated input give 201 with the text in `reason`.
 * Container fields are big-endian; segment lengths are unsigned 32-bit.
 */
#ifndef ORVE_ENCODING_MODES_H
#define ORVE_ENCODING_MODES_H

#include "encoding/names.h"

#include <orve/orve_api.h>
#include <orve/orve_types.h>

#include <bit>
#include <cstdint>
#include <cstring>

enum mode_conversion : int32_t {
    single_to_macbinary = 0,
    double_to_macbinary = 1,
    macbinary_to_single = 2,
    macbinary_to_double = 3,
    single_to_binhex = 4,
    double_to_binhex = 5,
    binhex_to_single = 6,
    binhex_to_double = 7,
    binhex_to_macbinary = 8,
    macbinary_to_binhex = 9,
    single_to_block = 10,
    double_to_block = 11,
    macbinary_to_block = 12,
    binhex_to_block = 13,
    record_to_block = 14,
    block_to_record = 15,
    block_to_macbinary = 16,
    block_to_binhex = 17,
    block_to_single = 18,
    double_to_single = 19,
    single_to_double = 20,
    record_to_text = 21,
    enriched_to_text = 22,
    flowed_to_text = 23,
    html_to_text = 24,
    text_to_html = 25,
    text_to_enriched = 26,
    text_to_flowed = 27,
    flowed_to_flowed = 28,
    enriched_to_html = 29,
    block_to_block = 30,
    text_to_text = 31
};

enum vscan_states : int32_t {
    vscan_none = 0,
    vscan_preload = 1,
    vscan_predump = 2,
    vscan_predone = 3,
    vscan_postload = 4,
    vscan_postdump = 5,
    vscan_postdone = 6
};

enum mode_state : int32_t { mode_nowrap = 0, mode_wrap = 1, mode_fill = 2 };

enum mode_text_color_spec : int32_t {
    mode_text_red = 0,
    mode_text_blue = 1,
    mode_text_green = 2,
    mode_text_yellow = 3,
    mode_text_cyan = 4,
    mode_text_magenta = 5,
    mode_text_black = 6,
    mode_text_white = 7,
    mode_text_rgb = 8
};

struct mode_text_color {
    mode_text_color_spec spec;
    uint16_t red, green, blue;
};

struct mode_group {
    mode_group *prev;
    mode_group *next;
    shortvstring mgroup_name;
    mode_state mstate;
    uint32_t ljustify;
    uint32_t rjustify;
    int32_t rm;
    int32_t lm;
    int32_t size;
    mode_text_color color;
    int32_t bold;
    int32_t underline;
};

constexpr int32_t MODE_TEXT_LINE = 4096;

struct mode_text_flags {
    uint32_t bold;
    uint32_t underline;
};

struct mode_text_info {
    hugevstring line;
    vstring command;
    mode_text_flags flags[MODE_TEXT_LINE];
    double length;
    double widths[256];
    int32_t row;
    int32_t col;
    uint32_t flags_modified;
    int32_t sppos, spcnt, splast, tabcnt;
};

constexpr int32_t MODE_BLOCK_BUFFER = 8192;

struct mode_block_buffer {
    int32_t length;
    char body[MODE_BLOCK_BUFFER];
};

// The block file's description (mode_filename), kept in the body of in_buffer[2].
struct mode_stuff {
    vstring filename;
    unsigned char ftype[4];
    unsigned char fcreator[4];
};

constexpr int32_t MODE_CHAINS = 12;
constexpr int32_t MODE_COUNTS = 16;

struct mode_type {
    bigvstring in_buffer[3];
    bigvstring out_buffer;
    int32_t required[2];
    int32_t state;
    int32_t allowed;
    int32_t vscan_stream;
    int32_t counts[MODE_COUNTS];
    bigvstringl *chains_first[MODE_CHAINS];
    bigvstringl *chains_last[MODE_CHAINS];
    bigvstringl *buffer_first;
    bigvstringl *buffer_last;
    mode_group *group_first;
    mode_group *group_last;
    mode_text_info *text_info;
    shortvstring ftype_found;
    shortvstring fcreator_found;
    vstring filename_found;
    vstring vscan_call;
    vstring vscan_infile;
    vstring vscan_outfile;
    mode_conversion conversion;
    vscan_states vscan_state;
    uint32_t ordered_output;
    uint32_t do_checksums;
    uint32_t mode_debug;
    mode_block_buffer block_buffer;
    int32_t fd;
};
static_assert(sizeof(mode_stuff) <= sizeof(bigvstring::body), "mode_stuff fits in_buffer[2]");

typedef int32_t (*mode_write_data)(void *context1, bigvstring *data, int32_t stream, bool last,
                                   vstring *reason);

// Container constants.
constexpr uint32_t magic_applesingle = 0x00051600;
constexpr uint32_t magic_appledouble = 0x00051607;
constexpr uint32_t apple_versions[2] = {0x00020000, 0x00010000};
constexpr uint32_t mac_unknown_date = 0x80000000u;

ORVE_API int32_t mode_init(mode_type *mode_data, content_modes in_mode, content_modes out_mode,
                           int32_t vscan, const vstring *vcall);
ORVE_API int32_t mode_filename(mode_type *mode_data, const vstring *base, const vstring *ftype,
                               const vstring *fcreator);
ORVE_API void mode_end(mode_type *mode_data);
ORVE_API int32_t mode_code(bigvstring *in_data, int32_t in_stream, bool in_last, void *context1_,
                           mode_write_data write_data_, mode_type *mode_data_, vstring *reason_);
// CRC-16 (polynomial 0x1021) of BinHex 4.0, continued from `seed` over the buffer's bytes.
ORVE_API int32_t calc_hqx_crc(const bigvstring *buffer, int32_t seed);

// Container fields are big-endian on every host: these turn a field between that order and the
// host's (a byte swap on a little-endian host, a plain copy on a big-endian one).
constexpr uint16_t uword_order(uint16_t v) {
    if constexpr (std::endian::native == std::endian::big) return v;
    return static_cast<uint16_t>(__builtin_bswap16(v));
}
constexpr uint32_t ulong_order(uint32_t v) {
    if constexpr (std::endian::native == std::endian::big) return v;
    return __builtin_bswap32(v);
}
constexpr int32_t slong_order(int32_t v) {
    return static_cast<int32_t>(ulong_order(static_cast<uint32_t>(v)));
}

namespace orve {

// Container fields read from and written to unaligned bytes.
inline uint32_t mode_get_ulong(const char *p) {
    uint32_t v;
    std::memcpy(&v, p, 4);
    return ulong_order(v);
}
inline uint32_t mode_get_uword(const char *p) {
    uint16_t v;
    std::memcpy(&v, p, 2);
    return uword_order(v);
}
inline void mode_put_ulong(char *p, uint32_t v) {
    v = ulong_order(v);
    std::memcpy(p, &v, 4);
}
inline void mode_put_slong(char *p, int32_t v) {
    v = slong_order(v);
    std::memcpy(p, &v, 4);
}
inline void mode_put_uword(char *p, uint32_t v) {
    const uint16_t w = uword_order(static_cast<uint16_t>(v));
    std::memcpy(p, &w, 2);
}

// One conversion call's context, shared by the driver and the steps.
struct mode_call {
    mode_type *m;
    void *context1;
    mode_write_data write_data;
    vstring *reason;
    int32_t stream; // the input stream of this call
    bool complete;  // in_buffer[stream] holds the whole unit asked for
    bool in_last;
};

uint32_t crc_hqx_update(uint32_t crc, const unsigned char *p, size_t n);
// crc_hqx_update for a step: with mode_debug set, the seed, a dump of the bytes and the result
// go to the trace.
uint32_t mode_crc(const mode_type *m, uint32_t seed, const void *p, size_t n);
// Trace of an AppleFile header (26 bytes) and its `count` 12-byte entries.
void dump_applefile_header(const char *header, const char *entries, int32_t count);
// The AppleFile header under construction in out_buffer: af_start empties it (26 bytes of
// header, data from offset 98), make_entry adds an entry of entry_id and entry_length at the
// next data offset and, when data_direct, sets *entry_data to where its data goes inside
// out_buffer (else null); af_finish sets magic, version and entry count and cuts out_buffer
// after the direct data.
void af_start(mode_type *m);
void make_entry(mode_type *m, int32_t entry_id, uint32_t entry_length, char **entry_data,
                bool data_direct);
void af_finish(mode_type *m, uint32_t magic);
// Writes n bytes (any length) on an output stream in pieces of 1024, the last one marked
// `last`; pieces of stream 1 are held back while ordered_output is set. 9 or the failure.
int32_t mode_write(mode_call &c, const char *p, size_t n, int32_t stream, bool last);
// Writes the held-back pieces of stream 1 and clears ordered_output.
int32_t mode_release_held(mode_call &c);
// 201 with the text as the reason.
int32_t mode_fail(mode_call &c, const char *text);
// Appends bytes to chain i (nodes of up to 1024 bytes).
void mode_chain_append(mode_type *m, int32_t i, const char *p, int32_t n);
// Writes the nodes of chain i on stream 0, continuing *crc when given, and returns the nodes
// to the lookaside list. 9 or the writer's failure.
int32_t mode_write_chain(mode_call &c, int32_t i, uint32_t *crc);
// Sets found type and creator from four bytes each.
void mode_found_type(mode_type *m, const unsigned char *type, const unsigned char *creator);

// The steps of the Macintosh conversions (mode_mac.cpp); 9, 201 or a writer failure.
int32_t mode_from_macbinary(mode_call &c);
int32_t mode_from_binhex(mode_call &c);
int32_t mode_binhex_to_macbinary(mode_call &c);
int32_t mode_macbinary_to_binhex(mode_call &c);
// Record, enriched and HTML text to plain text (mode_text.cpp).
int32_t mode_text_step(mode_call &c);
// AppleSingle or AppleDouble to MacBinary, block data or BinHex (mode_applefile.cpp).
int32_t mode_from_applefile(mode_call &c);
// AppleSingle to block data or AppleDouble (mode_single.cpp).
int32_t mode_from_single(mode_call &c);
// Block data to MacBinary or BinHex (mode_block.cpp).
int32_t mode_from_block(mode_call &c);

} // namespace orve

#endif
