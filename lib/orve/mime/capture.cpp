/* capture.cpp - part capture: the rest of the walk's current part read through da_rtxt,
 * its transfer encoding undone, and the contents stored, counted and digested.
 *
 *   da_rtxt_all   text: decoded lines into a chunk list (optionally converted from HTML to
 *                 text and letter-rotated), line and character statistics, the set of byte
 *                 values used, a digest.
 *   da_rbin_all   bytes: into a blob list (a line end of the source as CR LF), byte count,
 *                 digest; a binary-encoded part's bytes as they came (its line ends kept,
 *                 the last one left out where it was the delimiter's).
 *   da_rdump_all  a block dump of the decoded bytes into a chunk list, the content type
 *                 sniffed from the first piece, byte count, digest.
 * Each returns 9 when the part ended normally (139 from da_rtxt), else the failing value;
 * what was stored stays in the caller's lists. The name found in the encoding (a uuencode
 * begin line) goes to encoding_filename.
 * Statistics and digests are over the contents as decoded, before rotation; rotation applies
 * to the stored bytes only. With statistics the text also goes through the Japanese charset
 * detection, whose answer (empty while undecided) is detect_charset.
 */
#include "mime/describe.h"

#include "charset/charset.h"
#include "charset/jpdetect.h"
#include "core/vstring.h"
#include "encoding/encdec.h"
#include "os/trace.h"

#include <algorithm>
#include <cstring>
#include <memory>

namespace {

// Each capture function pulls raw lines with da_rtxt, passes them through the decoder where one
// applies, and lets a callback count, digest and store every decoded piece. The callbacks find
// their state in a record handed over as an untyped pointer, so each callback must be paired with
// its own record type. Decoders and converters hold back data between calls, so they need a final
// call before digests and totals are taken. A value other than 9 from da_rtxt ends the reading,
// and final_status turns 139 back into 9 for the caller.
constexpr int32_t OK = 9;
constexpr int32_t END = 139;
constexpr int32_t DUMP_BLOCK = 4096;
constexpr int32_t BLOB_NEW_AT = 262145; // a blob that would reach this gets a successor

// Shifts ASCII letters only and keeps their case; digits, punctuation and bytes from 128 up stay
// as they are. With rotate 13, 'y' is 24 + 13 = 37, and 37 % 26 = 11 gives 'l'. Zero or a negative
// value changes nothing, and neither does a multiple of 26.
void rotate_bytes(char *p, int32_t n, int32_t rotate) {
    if (rotate <= 0) return;
    const int32_t r = rotate % 26;
    for (int32_t i = 0; i < n; ++i) {
        const auto b = static_cast<unsigned char>(p[i]);
        if (b >= 'a' && b <= 'z')
            p[i] = static_cast<char>('a' + (b - 'a' + r) % 26);
        else if (b >= 'A' && b <= 'Z')
            p[i] = static_cast<char>('A' + (b - 'A' + r) % 26);
    }
}

// The next raw line of the part, one trailing LF removed; false with *status set when
// da_rtxt ended (the line is then empty).
bool next_line(da_context **context, bigvstring *line, void *rcontext1,
               da_read_line_routine read_line, int32_t *status) {
    const int32_t v = da_rtxt(context, line, rcontext1, read_line);
    if (v != OK) {
        // The line is emptied because callers still hand it to the decoder as the final, empty
        // input.
        line->length = 0;
        *status = v;
        return false;
    }
    // Only the LF goes; a CR before it stays part of the line.
    if (line->length > 0 && line->body[line->length - 1] == '\n') --line->length;
    return true;
}

// A fresh chunk after the caller's last one (or a new list).
void open_chunks(da_chunk **first, da_chunk **last) {
    // A list that already has chunks is extended, so *last must be its real last chunk whenever
    // *first is set: its `next` field receives the new chunk.
    if (*first == nullptr) {
        da_new_chunk_previous(nullptr, last);
        *first = *last;
    } else {
        da_chunk *l = *last;
        da_new_chunk_previous(l, &l->next);
        *last = l->next;
    }
}

// ---- text
struct rtxt_record {
    // Working state of one da_rtxt_all call, shared by the direct loop, the decoder callback and
    // the converter callback. The chunk pointers are the caller's own, so stored text shows up in
    // the caller's list at once, while the counts are copied out only at the end.
    int32_t line_count = 0;
    bool compute_statistics = false;
    int32_t digest_algorithm = mdnone;
    md_type md_context;
    // Length of the decoded line so far, since the decoder may deliver one line in several pieces.
    int32_t current_line_length = 0;
    int32_t max_line_length = 0;
    da_chars_used chars_used{};
    int32_t low_char_count = 0, printable_char_count = 0, high_char_count = 0, esc_char_count = 0;
    int32_t mode_convert = -1;
    bool read_into_chunks = false;
    int32_t rotate = 0;
    da_chunk **first_chunk_ptr_ptr = nullptr;
    da_chunk **last_chunk_ptr_ptr = nullptr;
    std::unique_ptr<mode_type> mode_data;
    vstring reason;
    uint32_t histogram[256]{};
    ch_detect_info detect_info;
};

// Bytes are counted per value while reading; the classes and the set of values used are
// worked out once at the end (finish_counts).
void classify(rtxt_record &r, const char *p, int32_t n) {
    const auto *u = reinterpret_cast<const unsigned char *>(p);
    for (int32_t i = 0; i < n; ++i) ++r.histogram[u[i]];
}

// Must run once only, after the last classify, because it adds to the totals.
void finish_counts(rtxt_record &r) {
    for (int b = 0; b < 256; ++b) {
        const uint32_t k = r.histogram[b];
        if (k == 0) continue;
        // One bit per byte value in 32-bit words: 'A' is 65, so it sets bit 1 of word 2.
        r.chars_used.w[b >> 5] |= 1u << (b & 31);
        const auto add = static_cast<int32_t>(std::min<uint32_t>(k, INT32_MAX));
        if (b >= 128)
            r.high_char_count += add;
        else if (b >= 32 && b <= 126)
            r.printable_char_count += add;
        else {
            // Control characters and 127 land here. ESC is counted both as a low character and on
            // its own, so the two figures overlap.
            r.low_char_count += add;
            if (b == 27) r.esc_char_count += add;
        }
    }
}

void store_text(rtxt_record &r, const char *p, int32_t n) {
    if (r.rotate > 0) {
        // Rotation works on a copy because the input is read-only here and may belong to the
        // decoder or the converter. The copy holds at most bigvstring::capacity characters.
        bigvstring copy;
        orve::cs_set(&copy, p, std::min(n, bigvstring::capacity));
        rotate_bytes(copy.body, copy.length, r.rotate);
        da_write_segment(r.first_chunk_ptr_ptr, r.last_chunk_ptr_ptr, copy.body, copy.length);
        return;
    }
    da_write_segment(r.first_chunk_ptr_ptr, r.last_chunk_ptr_ptr, p, n);
}

// Receives the converter's output and stores it without its line end, taking off the LF first and
// then a CR before it. Converted text therefore passes through the same rotation as unconverted
// text, but after the conversion, so that the converter sees the HTML unrotated.
int32_t da_rtxt_all_mode_write(void *context1, bigvstring *line, int32_t, bool, vstring *) {
    auto &r = *static_cast<rtxt_record *>(context1);
    if (!r.read_into_chunks) return OK;
    int32_t n = line->length;
    if (n > 0 && line->body[n - 1] == '\n') --n;
    if (n > 0 && line->body[n - 1] == '\r') --n;
    store_text(r, line->body, n);
    return OK;
}

void to_converter(rtxt_record &r, const char *p, int32_t n) {
    bigvstring b;
    orve::cs_set(&b, p, std::min(n, bigvstring::capacity));
    mode_code(&b, 0, false, &r, da_rtxt_all_mode_write, r.mode_data.get(), &r.reason);
}

// Takes one decoded piece; eol tells whether it completes a line. Counting and digesting come
// before storing, so they see the decoded text and not the converted or rotated one.
void da_rtxt_all_decode_write(void *context1, bigvstring *line, bool eol) {
    auto &r = *static_cast<rtxt_record *>(context1);
    if (eol) ++r.line_count;
    if (r.compute_statistics) {
        // Pieces of 600 and 500 characters, the second with eol, count as one line of 1100.
        r.current_line_length += line->length;
        ch_detect_charset(line->body, line->length, &r.detect_info);
        classify(r, line->body, line->length);
        if (eol) {
            r.max_line_length = std::max(r.max_line_length, r.current_line_length);
            r.current_line_length = 0;
            // Line ends are fed to the detection separately because the piece itself does not
            // contain them.
            ch_detect_charset("\n", 1, &r.detect_info);
        }
    }
    if (r.digest_algorithm != mdnone) md_bigvstring(&r.md_context, line, eol);
    if (!r.read_into_chunks) return;
    if (!r.mode_data) {
        store_text(r, line->body, line->length);
    } else {
        to_converter(r, line->body, line->length);
        // The line end goes as a call of its own, so a piece that fills the buffer does not lose
        // its last character to it.
        if (eol) to_converter(r, "\n", 1);
    }
}

int32_t final_status(int32_t status) {
    return status == END ? OK : status;
}

} // namespace

// Works in one of two ways: encoded parts go through the decoder and its callback, while other
// parts are handled line by line in the loop below. Both fill the same record, and the converter,
// digest and counts are closed in common code afterwards.
int32_t da_rtxt_all(da_context **context, bool read_into_chunks_, int32_t mode_convert_,
                    bool compute_statistics_, int32_t char_limit, int32_t rotate_,
                    int32_t digest_algorithm_, int8_t digest_encoding, int32_t *line_count_,
                    int32_t *max_line_length_, int32_t *low_char_count_,
                    int32_t *printable_char_count_, int32_t *high_char_count_,
                    int32_t *esc_char_count_, da_chars_used *chars_used_,
                    da_chunk **first_chunk_ptr, da_chunk **last_chunk_ptr, vstring *digest_string,
                    vstring *encoding_filename, vstring *detect_charset, void *rcontext1,
                    da_read_line_routine read_line) {
    encoding_filename->length = 0;
    detect_charset->length = 0;
    rtxt_record r;
    r.compute_statistics = compute_statistics_;
    r.digest_algorithm = digest_algorithm_;
    r.read_into_chunks = read_into_chunks_;
    r.rotate = rotate_;
    r.first_chunk_ptr_ptr = first_chunk_ptr;
    r.last_chunk_ptr_ptr = last_chunk_ptr;
    r.reason.length = 0;
    ch_initialize_detect_charset(&r.detect_info);
    if (read_into_chunks_)
        open_chunks(first_chunk_ptr, last_chunk_ptr);
    else
        *first_chunk_ptr = *last_chunk_ptr = nullptr;
    if (r.digest_algorithm != mdnone) md_init(&r.md_context, r.digest_algorithm);
    if (mode_convert_ >= 0) {
        r.mode_data = std::make_unique<mode_type>();
        // A converter that fails to start is dropped, and the later tests of mode_data then skip
        // both its final flush and mode_end.
        if (mode_init(r.mode_data.get(), static_cast<content_modes>(mode_convert_), cm_text, 0,
                      nullptr) != OK)
            r.mode_data.reset(); // the text is captured as it is
    }
    const content_encodings enc = (*context)->level_bottom->encoding;
    // When nothing is wanted from the contents there is no point in decoding; the lines are then
    // still read, so that the walk moves past them.
    const bool any = read_into_chunks_ || compute_statistics_ || r.digest_algorithm != mdnone;
    // Stays at END when the character limit stops the reading, so a capture cut short by the limit
    // returns 9 like a complete one.
    int32_t status = END;
    bigvstring line;
    int32_t budget = char_limit;
    // Charges each raw line its length plus 2 for the line end, before any decoding. With a limit
    // of 100, two lines of 48 use it up (50 + 50); the line that reaches the limit is still kept
    // whole. Zero or a negative limit means no limit.
    auto spend = [&](int32_t n) {
        if (char_limit <= 0) return false;
        budget -= n + 2;
        return budget <= 0;
    };
    if (enc >= 3 && enc <= 22 && any) {
        encdec_type dec;
        encdec_init(&dec, false, enc, encdec_term_UNIX, 1024, encoding_filename);
        for (;;) {
            const bool got = next_line(context, &line, rcontext1, read_line, &status);
            const bool stop = !got || spend(line.length);
            // The last call carries the stop flag, also when the limit ended the reading, so that
            // the decoder can hand out what it still holds.
            decode_bigvstring(&line, stop, &r, da_rtxt_all_decode_write, &dec);
            if (stop) break;
        }
        bigvstring empty;
        empty.length = 0;
        // Closes a last line that came without a line end: its length has been gathered in
        // current_line_length but reaches max_line_length only on eol.
        da_rtxt_all_decode_write(&r, &empty, true);
        orve::cs_set(encoding_filename, dec.filename.body, dec.filename.length);
    } else {
        while (next_line(context, &line, rcontext1, read_line, &status)) {
            ++r.line_count;
            if (compute_statistics_) {
                r.max_line_length = std::max(r.max_line_length, line.length);
                ch_detect_charset(line.body, line.length, &r.detect_info);
                ch_detect_charset("\n", 1, &r.detect_info);
                classify(r, line.body, line.length);
            }
            if (r.digest_algorithm != mdnone) md_bigvstring(&r.md_context, &line, true);
            if (read_into_chunks_) {
                if (r.mode_data) {
                    // The LF is written behind the line without changing line.length, so the
                    // charge below still uses the original length. Statistics and digest have
                    // already been taken at this point. A line that fills the buffer gives its
                    // last character up for the LF.
                    line.body[std::min(line.length, bigvstring::capacity - 1)] = '\n';
                    to_converter(r, line.body, std::min(line.length + 1, bigvstring::capacity));
                } else {
                    store_text(r, line.body, line.length);
                }
            }
            if (spend(line.length)) break;
        }
        // Without storage or statistics the caller gets a line count of 0 here, even when a digest
        // was computed.
        if (!read_into_chunks_ && !compute_statistics_) r.line_count = 0;
    }
    ch_return_detect_charset(detect_charset, &r.detect_info);
    if (read_into_chunks_ && r.mode_data) {
        bigvstring empty;
        empty.length = 0;
        // The final flag lets the converter write out text it has held back, so this must come
        // before mode_end.
        mode_code(&empty, 0, true, &r, da_rtxt_all_mode_write, r.mode_data.get(), &r.reason);
    }
    if (r.mode_data) mode_end(r.mode_data.get());
    digest_string->length = 0;
    if (r.digest_algorithm != mdnone)
        md_encode(&r.md_context, digest_encoding, false, digest_string);
    finish_counts(r);
    *line_count_ = r.line_count;
    *max_line_length_ = r.max_line_length;
    *low_char_count_ = r.low_char_count;
    *printable_char_count_ = r.printable_char_count;
    *high_char_count_ = r.high_char_count;
    *esc_char_count_ = r.esc_char_count;
    *chars_used_ = r.chars_used;
    return final_status(status);
}

namespace {

// ---- bytes
struct rbin_record {
    // Working state of one da_rbin_all call. The byte count has 64 bits so that contents beyond 2
    // GB do not wrap it; clamp32 narrows it at the end.
    md_type md_context;
    bool digest = false;
    bool store = false;
    int64_t byte_count = 0;
    da_blob *first_blob_ptr = nullptr;
    da_blob *last_blob_ptr = nullptr;
};

// A blob holds at most 262,144 bytes: a piece that would take it further starts a new blob;
// otherwise a full blob grows by half its capacity.
void blob_append(rbin_record &r, const char *p, int32_t n) {
    da_blob *b = r.last_blob_ptr;
    // A blob of 262,000 bytes takes 144 more and stays, but 145 more start a new one. An empty
    // blob is never passed over, so a large piece makes it grow instead of leaving an empty blob
    // in the list.
    if (static_cast<int64_t>(b->length) + n >= BLOB_NEW_AT && b->length > 0) {
        da_rbin_all_new_blob(b, &b->next);
        r.last_blob_ptr = b = b->next;
    }
    while (static_cast<int64_t>(b->length) + n > b->size) {
        da_rbin_all_resize_blob(&r.first_blob_ptr, &r.last_blob_ptr);
        // The resize gets both list pointers and may replace the blob, so the local pointer has to
        // be read again.
        b = r.last_blob_ptr;
    }
    std::memcpy(b->data + b->length, p, static_cast<size_t>(n));
    b->length += n;
}

void rbin_piece(void *context1, bigvstring *line, bool eol) {
    auto &r = *static_cast<rbin_record *>(context1);
    if (r.digest) md_bigvstring(&r.md_context, line, eol);
    // Counts 2 for a line end to match the CR LF stored below; counting goes on when nothing is
    // stored.
    r.byte_count += line->length + (eol ? 2 : 0);
    if (!r.store) return;
    blob_append(r, line->body, line->length);
    if (eol) blob_append(r, "\r\n", 2);
}

// A count of 3,000,000,000 is reported as 2,147,483,647 instead of turning negative.
int32_t clamp32(int64_t v) {
    return static_cast<int32_t>(std::min<int64_t>(v, INT32_MAX));
}

} // namespace

int32_t da_rbin_all(da_context **context, bool read_into_blobs, int32_t digest_algorithm,
                    int8_t digest_encoding, int32_t *byte_count, da_blob **first_blob_ptr,
                    da_blob **last_blob_ptr, vstring *digest_string, vstring *encoding_filename,
                    void *rcontext1, da_read_line_routine read_line) {
    encoding_filename->length = 0;
    rbin_record r;
    // The list is worked on through copies that are handed back at the end. Without storage the
    // caller's blobs therefore come back unchanged, whereas the text and dump captures set their
    // list pointers to null in that case.
    r.first_blob_ptr = *first_blob_ptr;
    r.last_blob_ptr = *last_blob_ptr;
    r.digest = digest_algorithm != mdnone;
    r.store = read_into_blobs;
    if (r.digest) md_init(&r.md_context, digest_algorithm);
    encdec_type dec;
    encdec_init(&dec, false, (*context)->level_bottom->encoding, encdec_term_NONE, 1024,
                encoding_filename);
    if (r.store && r.first_blob_ptr == nullptr) {
        da_rbin_all_new_blob(nullptr, &r.first_blob_ptr);
        r.last_blob_ptr = r.first_blob_ptr;
    }
    int32_t status = END;
    bigvstring line;
    if ((*context)->level_bottom->encoding == ce_binary) {
        // Binary contents are the bytes as they came, line ends included, but for the last
        // one where it was the delimiter's: each line end is stored when the next line comes.
        bigvstring lf;
        orve::cs_set(&lf, "\n", 1);
        bool held = false;
        // Calls da_rtxt directly, because next_line would drop the LF without telling whether
        // there was one.
        while ((status = da_rtxt(context, &line, rcontext1, read_line)) == OK) {
            const bool eol = line.length > 0 && line.body[line.length - 1] == '\n';
            if (eol) --line.length;
            // For "ab" LF, "c" LF and then the delimiter, the pieces are "ab", LF and "c". The LF
            // after "c" is still held when the loop ends and is left out if it belonged to the
            // delimiter, which gives 4 bytes instead of 5.
            if (held) rbin_piece(&r, &lf, false);
            rbin_piece(&r, &line, false);
            held = eol;
        }
        if (held && !(*context)->delimiter_line_end) rbin_piece(&r, &lf, false);
    } else {
        for (;;) {
            const bool got = next_line(context, &line, rcontext1, read_line, &status);
            // After the last line an empty one is passed with the final flag set, so that the
            // decoder releases what it still holds.
            decode_bigvstring(&line, !got, &r, rbin_piece, &dec);
            if (!got) break;
        }
    }
    digest_string->length = 0;
    if (r.digest) md_encode(&r.md_context, digest_encoding, false, digest_string);
    orve::cs_set(encoding_filename, dec.filename.body, dec.filename.length);
    *byte_count = clamp32(r.byte_count);
    *first_blob_ptr = r.first_blob_ptr;
    *last_blob_ptr = r.last_blob_ptr;
    return final_status(status);
}

namespace {

// ---- dump
struct rdump_record {
    // Working state of one da_rdump_all call. It embeds a hugevstring as block buffer, and
    // da_rdump_all allocates the record on the heap rather than on the stack.
    bool magic_done = false;
    bool digest = false;
    bool store = false;
    md_type md_context;
    int32_t block_count = 0;
    int64_t byte_count = 0;
    hugevstring huge_buffer;
    int32_t flags = 0;
    da_chunk **first_chunk_ptr_ptr = nullptr;
    da_chunk **last_chunk_ptr_ptr = nullptr;
    vstring *magic_ctype_ptr = nullptr;
    vstring *magic_csubtype_ptr = nullptr;
    option **magic_cparameters_ptr = nullptr;
    int32_t rotate = 0;
};

int32_t da_rdump_all_dump_write(void *context1, bigvstring *line) {
    auto &r = *static_cast<rdump_record *>(context1);
    da_write_segment(r.first_chunk_ptr_ptr, r.last_chunk_ptr_ptr, line->body, line->length);
    return OK;
}

// Formats the buffer as block number block_count, counted from 0, and empties it for the next one.
void dump_block(rdump_record &r) {
    hugedump_string(&r.huge_buffer, r.block_count, r.flags, &r, da_rdump_all_dump_write);
    ++r.block_count;
    r.huge_buffer.length = 0;
}

// A full buffer is dumped only when another byte arrives, so no empty block is ever written. With
// 4097 bytes the first block goes out at the last byte, and the single byte left waits for the
// final dump_block in da_rdump_all.
void dump_bytes(rdump_record &r, const char *p, int32_t n) {
    for (int32_t i = 0; i < n; ++i) {
        if (r.huge_buffer.length >= DUMP_BLOCK) dump_block(r);
        char b = p[i];
        // The byte is rotated in a local copy, after the sniffing and the digest have seen the
        // original.
        rotate_bytes(&b, 1, r.rotate);
        r.huge_buffer.body[r.huge_buffer.length++] = b;
    }
}

void rdump_piece(void *context1, bigvstring *line, bool eol) {
    auto &r = *static_cast<rdump_record *>(context1);
    // Only the first piece is sniffed, even if it is empty, and this happens whether or not a dump
    // is stored.
    if (!r.magic_done) {
        ch_find_magic(line, r.magic_ctype_ptr, r.magic_csubtype_ptr, r.magic_cparameters_ptr);
        r.magic_done = true;
    }
    if (r.digest) md_bigvstring(&r.md_context, line, eol);
    r.byte_count += line->length + (eol ? 2 : 0);
    if (!r.store) return;
    dump_bytes(r, line->body, line->length);
    if (eol) dump_bytes(r, "\r\n", 2);
}

} // namespace

int32_t da_rdump_all(da_context **context, int32_t flags, bool read_into_chunks, int32_t rotate,
                     int32_t digest_algorithm, int8_t digest_encoding, int32_t *byte_count,
                     da_chunk **first_chunk_ptr, da_chunk **last_chunk_ptr, vstring *digest_string,
                     vstring *encoding_filename, vstring *magic_ctype, vstring *magic_csubtype,
                     option **magic_cparameters, void *rcontext1, da_read_line_routine read_line) {
    const content_encodings enc = (*context)->level_bottom->encoding;
    const bool decoded = enc >= 3 && enc <= 23;
    encoding_filename->length = 0;
    auto r = std::make_unique<rdump_record>();
    r->flags = flags;
    r->rotate = rotate;
    r->store = read_into_chunks;
    r->digest = digest_algorithm != mdnone;
    r->first_chunk_ptr_ptr = first_chunk_ptr;
    r->last_chunk_ptr_ptr = last_chunk_ptr;
    r->magic_ctype_ptr = magic_ctype;
    r->magic_csubtype_ptr = magic_csubtype;
    r->magic_cparameters_ptr = magic_cparameters;
    r->huge_buffer.length = 0;
    if (r->digest) md_init(&r->md_context, digest_algorithm);
    if (read_into_chunks)
        open_chunks(first_chunk_ptr, last_chunk_ptr);
    else
        *first_chunk_ptr = *last_chunk_ptr = nullptr;
    encdec_type dec;
    if (decoded) encdec_init(&dec, false, enc, encdec_term_NONE, 1024, encoding_filename);
    int32_t status = END;
    bigvstring line;
    for (;;) {
        const bool got = next_line(context, &line, rcontext1, read_line, &status);
        if (decoded)
            decode_bigvstring(&line, !got, r.get(), rdump_piece, &dec);
        else
            rdump_piece(r.get(), &line, true);
        if (!got) break;
    }
    if (decoded) orve::cs_set(encoding_filename, dec.filename.body, dec.filename.length);
    // Writes the last block, which is usually shorter than 4096 bytes; this must follow the loop,
    // since the decoder's final call can still add bytes.
    if (read_into_chunks && r->huge_buffer.length > 0) dump_block(*r);
    digest_string->length = 0;
    if (r->digest) md_encode(&r->md_context, digest_encoding, false, digest_string);
    *byte_count = clamp32(r->byte_count);
    return final_status(status);
}
