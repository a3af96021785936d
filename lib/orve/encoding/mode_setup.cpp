/* mode_setup.cpp - set-up and end of a format conversion: mode_init chooses the conversion for
 * a pair of content modes and prepares the record (first requests, chain 0, text objects, the
 * scan file names), mode_filename gives block data its Macintosh name, type and creator,
 * mode_end releases what a conversion allocated.
 *
 * Status: 9; 201 for a pair without a conversion (the record stays cleared, nothing is
 * allocated) or for mode_filename on another conversion (record unchanged).
 * Only the content modes 0..12 form pairs; any other code (VIRUSSCAN, unknown) gives 201.
 */
#include "encoding/modes.h"

#include "core/lists.h"
#include "core/vstring.h"
#include "os/tailor.h"
#include "os/unique.h"

#include <cstdlib>
#include <cstring>
#include <new>

namespace {

constexpr int32_t MODE_PAIRS = 13; // content modes 0..12 form the index
constexpr int32_t TEXT_UNIT = 1024;
constexpr int32_t APPLEFILE_HEAD = 26;
constexpr int32_t MACBINARY_HEAD = 128;
constexpr int32_t TEXT_MARGIN = 80;

// Selects the extra preparation mode_init makes in its switch. A row with none falls to the
// default branch and gets the request sizes alone.
enum setup : int32_t { none = 0, chain0 = 1, single_mark = 2, text_wrap = 3, text_fill = 4 };
enum scan : int32_t { no_scan = 0, pre = 1, post = 2 };

// One supported pair. index is in_mode * 13 + out_mode, required0 and required1 become the first
// request sizes of input streams 0 and 1, and allow1 sets allowed to 1. In the table, scan_stream
// is 1 for a pre row just where the input is AppleDouble, and for a post row just where the output
// is.
struct pair_row {
    int32_t index;
    mode_conversion conversion;
    int32_t required0, required1;
    int32_t setup;
    bool allow1;
    int32_t scan, scan_stream;
};

// Index 113, for example, is 8 * 13 + 9, so it is input mode 8 and output mode 9. Renumbering a
// content mode changes the index of each row that uses it.
constexpr pair_row PAIRS[] = {
    {26, enriched_to_text, TEXT_UNIT, 0, text_wrap, false, no_scan, 0},
    {39, html_to_text, TEXT_UNIT, 0, text_fill, false, no_scan, 0},
    {52, record_to_text, TEXT_UNIT, 0, text_wrap, false, no_scan, 0},
    {65, record_to_text, TEXT_UNIT, 0, text_wrap, false, no_scan, 0},
    {87, block_to_binhex, TEXT_UNIT, 0, chain0, false, pre, 0},
    {88, block_to_macbinary, TEXT_UNIT, 0, chain0, false, pre, 0},
    {97, single_to_block, APPLEFILE_HEAD, 0, single_mark, false, post, 0},
    {99, single_to_double, APPLEFILE_HEAD, 0, none, false, post, 1},
    {100, single_to_binhex, APPLEFILE_HEAD, 0, single_mark, false, pre, 0},
    {101, single_to_macbinary, APPLEFILE_HEAD, 0, single_mark, false, pre, 0},
    {110, double_to_block, APPLEFILE_HEAD, TEXT_UNIT, chain0, true, post, 0},
    {113, double_to_binhex, APPLEFILE_HEAD, TEXT_UNIT, chain0, true, pre, 1},
    {114, double_to_macbinary, APPLEFILE_HEAD, TEXT_UNIT, chain0, true, pre, 1},
    {123, binhex_to_block, 1, 0, none, false, post, 0},
    {124, binhex_to_single, 1, 0, none, false, post, 0},
    {125, binhex_to_double, 1, 0, none, false, post, 1},
    {127, binhex_to_macbinary, 1, 0, none, false, pre, 0},
    {136, macbinary_to_block, MACBINARY_HEAD, 0, none, false, post, 0},
    {137, macbinary_to_single, MACBINARY_HEAD, 0, none, false, post, 0},
    {138, macbinary_to_double, MACBINARY_HEAD, 0, none, false, post, 1},
    {139, macbinary_to_binhex, MACBINARY_HEAD, 0, none, false, pre, 0},
};

// Both codes must be range-checked before they are combined. Without the check, input 1 with
// output 26 would also give 39 and select the html_to_text row.
const pair_row *find_pair(int32_t in_mode, int32_t out_mode) {
    if (in_mode < 0 || in_mode >= MODE_PAIRS || out_mode < 0 || out_mode >= MODE_PAIRS)
        return nullptr;
    const int32_t index = in_mode * MODE_PAIRS + out_mode;
    // Each index occurs once in the table, so the order of the rows doesn't matter.
    for (const pair_row &p : PAIRS)
        if (p.index == index) return &p;
    return nullptr;
}

// "ORVE_TMP:" resolved, a tag, a unique string and ".tmp".
void scan_file_name(vstring *out, const char *tag) {
    out->length = 0;
    os_get_tailors("ORVE_TMP:", out);
    orve::cs_append(out, tag, static_cast<int32_t>(std::strlen(tag)));
    catuniquestring(out);
    orve::cs_append(out, ".tmp", 4);
}

// Four bytes from a type or creator text: 4 characters as they are, 8 hexadecimal digits as
// four bytes, anything else four blanks.
void four_bytes(const vstring *text, unsigned char *out) {
    // A null text counts as length 0 and so ends in the four blanks.
    const int32_t n = text ? orve::cs_len(text) : 0;
    if (n == 4) {
        std::memcpy(out, text->body, 4);
    } else if (n == 8) {
        // Each pair of digits makes one byte, high digit first: "54455854" becomes 54 45 58 54
        // hexadecimal, which is "TEXT".
        for (int k = 0; k < 4; ++k)
            out[k] = static_cast<unsigned char>(
                convertci(static_cast<unsigned char>(text->body[2 * k])) * 16 +
                convertci(static_cast<unsigned char>(text->body[2 * k + 1])));
    } else {
        std::memset(out, ' ', 4);
    }
}

} // namespace

// Clears the record without releasing anything it points to, so a record that has been in use must
// go through mode_end first or its chains and text objects are lost. The defaults are set before
// the pair is looked up, so they are present after a 201 too.
int32_t mode_init(mode_type *m, content_modes in_mode, content_modes out_mode, int32_t vscan,
                  const vstring *vcall) {
    std::memset(static_cast<void *>(m), 0, sizeof *m);
    m->do_checksums = 1;
    m->ordered_output = 1;
    m->vscan_state = vscan_none;
    // Narrowing to a signed byte turns codes 128 to 255 negative, and find_pair refuses those.
    const pair_row *p = find_pair(static_cast<int8_t>(in_mode), static_cast<int8_t>(out_mode));
    if (p == nullptr) return 201;
    m->conversion = p->conversion;
    m->required[0] = p->required0;
    m->required[1] = p->required1;
    if (p->allow1) m->allowed = 1;
    switch (p->setup) {
    case chain0:
        // Chain 0 starts as one empty element that is both first and last. mode_end disposes of it
        // with the other chains.
        new_bigvstringl_cache(&m->chains_first[0]);
        m->chains_first[0]->val.length = 0;
        m->chains_first[0]->link = nullptr;
        m->chains_last[0] = m->chains_first[0];
        break;
    case single_mark:
        // mode_single.cpp uses the same slot for the Finder info offset, and its header state sets
        // it again before choose reads it.
        m->counts[8] = 1;
        break;
    case text_wrap:
    case text_fill: {
        // calloc leaves the fields not set below at zero, including the group's next link, on
        // which the loop in mode_end relies to stop.
        auto *g = static_cast<mode_group *>(std::calloc(1, sizeof(mode_group)));
        auto *t = static_cast<mode_text_info *>(std::calloc(1, sizeof(mode_text_info)));
        // Both results are tested together. Freeing a null pointer does nothing, so whichever
        // allocation succeeded is released, and the record doesn't point to either when the
        // exception leaves.
        if (g == nullptr || t == nullptr) {
            std::free(g);
            std::free(t);
            throw std::bad_alloc();
        }
        g->mstate = p->setup == text_wrap ? mode_wrap : mode_fill;
        g->ljustify = 1;
        g->rm = TEXT_MARGIN;
        for (double &w : t->widths) w = 1.0;
        t->row = 1;
        t->col = 1;
        // The record owns both objects from here on, and mode_end frees them.
        m->group_first = m->group_last = g;
        m->text_info = t;
        break;
    }
    default:
        break;
    }
    // The text conversions have no_scan, so a positive vscan has no effect on them.
    if (vscan > 0 && p->scan != no_scan) {
        m->vscan_state = p->scan == pre ? vscan_preload : vscan_postload;
        m->vscan_stream = p->scan_stream;
        scan_file_name(&m->vscan_infile, "$VSIN$");
        scan_file_name(&m->vscan_outfile, "$VSOUT$");
        // With a null vcall the call text stays empty from the clearing at the top.
        if (vcall) copyvstring(&m->vscan_call, vcall);
    } else {
        m->vscan_call.length = 0;
    }
    m->buffer_first = nullptr;
    return 9;
}

// Must follow mode_init, which sets the conversion tested here and would wipe in_buffer[2] if it
// ran later.
int32_t mode_filename(mode_type *m, const vstring *base, const vstring *ftype,
                      const vstring *fcreator) {
    if (m->conversion != block_to_macbinary && m->conversion != block_to_binhex) return 201;
    mode_stuff stuff{};
    if (base) copyvstring(&stuff.filename, base);
    four_bytes(ftype, stuff.ftype);
    four_bytes(fcreator, stuff.fcreator);
    // The structure is stored as raw bytes, so whatever reads it back must use the same mode_stuff
    // layout.
    std::memcpy(m->in_buffer[2].body, &stuff, sizeof stuff);
    return 9;
}

// Follows the pointers in the record, so the record must have been through mode_init at least
// once. A 201 from mode_init is enough, as the pointers are then null. Other fields, such as
// conversion and state, keep their values.
void mode_end(mode_type *m) {
    for (int32_t i = 0; i < MODE_CHAINS; ++i) {
        dispose_bigvstringl_list(&m->chains_first[i]);
        m->chains_last[i] = nullptr;
    }
    dispose_bigvstringl_list(&m->buffer_first);
    m->buffer_last = nullptr;
    if (m->text_info) {
        std::free(m->text_info);
        m->text_info = nullptr;
    }
    for (mode_group *g = m->group_first; g != nullptr;) {
        // The link has to be read before the group is freed.
        mode_group *next = g->next;
        std::free(g);
        g = next;
    }
    m->group_first = m->group_last = nullptr;
}
