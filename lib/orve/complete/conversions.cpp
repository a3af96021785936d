/* conversions.cpp - per-channel conversions of the completion and the part probes they share
 * with the relabelling pass.
 *
 * Functions: mm_wtend_conversions, mm_read_conversion_result, mm_probe_part_conversions,
 * mm_channel_header_options.
 *
 * For each destination channel the conversion mapping ("IN-CHAN=a;OUT-CHAN=b;CONVERT") says
 * whether the copies go through the conversion channel and may set engine options; failing
 * that, the charset-conversion mapping (same probe) says whether the engine converts character
 * sets, and then each part is looked up again (personal entries first) and its character set
 * probed ("...;IN-CHARSET=cs"). A result is a list of ","-separated elements: an encoding name
 * sets the engine's encoding, anything else is read by its leading letters (see
 * read_element). Partial messages and copies to filter_discard are never converted. 8-bit
 * content starts the line engine only for a channel that takes 7 bits: elsewhere a copy that
 * nothing else asks to convert keeps the message's bytes.
 */
#include "complete/conversions.h"

#include "charset/charset.h"
#include "config/channel.h"
#include "config/init.h"
#include "config/master.h"
#include "core/blanks.h"
#include "core/compare.h"
#include "core/elements.h"
#include "core/lists.h"
#include "core/numbers.h"
#include "core/vstring.h"
#include "encoding/names.h"
#include "mime/line_convert.h"
#include "config/pools.h"
#include "os/osfile.h"
#include "os/optionlist.h"
#include "os/options.h"
#include "os/osmsg.h"
#include "os/os_mutexes.h"
#include "rewrite/conversion.h"
#include "rewrite/hostlookup.h"
#include "rewrite/mapping.h"
#include "submit/addrtree.h"
#include "syntax/header_options.h"

#include <cctype>
#include <cstdio>
#include <cstring>

namespace {

// Compared with what channel_ptr_to_index gives for the destination, so it is a position in the
// channel table and holds only while filter_discard keeps that place.
constexpr int32_t FILTER_DISCARD_CHANNEL = 2;
constexpr int32_t MISC_RELABEL = 2;
constexpr int32_t DELIVERY_FLAG_CONVERSION_TAG = 128;
constexpr int32_t DEFAULT_LINE_LENGTH = 80;
constexpr int32_t ORIGINAL_CHANNEL_PROBE = 1;
constexpr int32_t PERSONAL_RELABEL = MM_CONV_RELABEL | MM_CONV_PERSONAL; // 10
constexpr int32_t PERSONAL_SERVICE = MM_CONV_SERVICE | MM_CONV_PERSONAL; // 12
constexpr int32_t OPERATION_NO_8BIT_TEST = 3;
constexpr int32_t PROBE_MAX = 1024;
// Bits of line_modes. They are OR-ed in, so several elements of one result can add up, while
// line_encoding and line_format keep just the last value written.
constexpr int32_t MODE_BLOCK = 64, MODE_SINGLE = 128, MODE_DOUBLE = 256, MODE_BINHEX = 512, MODE_MACBINARY = 1024;

int32_t debug_of(const mm_context *c) { return c->mm_context_debug; }

// A null channel gives an empty name, so the probe text then reads "IN-CHAN=;OUT-CHAN=b" and keeps
// its shape.
void chan_name(vstring *out, const mm_channel *chan) {
    out->length = 0;
    if (chan != nullptr)
        catchancode(out, static_cast<int32_t>(sizeof(ch_chancode)), chan->chancode);
}

// Handle 0 or below counts as no mapping. The bounds are tested before known_mapping_map is
// indexed, and the order of the conditions matters for that reason.
bool mapping_usable(int32_t handle) {
    const mm_master_record *m = mm_master_table;
    return m != nullptr && handle > 0 && m->known_mapping_map != nullptr && handle < m->known_mapping_size &&
           m->known_mapping_map[handle] > 0;
}

// Turns the number given by mm_find_conversion into its table entry. The sign is dropped, and
// numbers above MM_PERSONAL_ENTRY_BASE select the personal table. Both tables count from 1: -5
// gives conversion[4], and MM_PERSONAL_ENTRY_BASE + 3 gives personal_conversion[2]. Zero or a
// number past the table's use count gives null.
const mm_conversion_type *entry_of(int32_t n) {
    const mm_master_record *m = mm_master_table;
    if (m == nullptr)
        return nullptr;
    if (n < 0)
        n = -n;
    if (n > MM_PERSONAL_ENTRY_BASE) {
        n -= MM_PERSONAL_ENTRY_BASE;
        return n <= m->personal_conversion_use && m->personal_conversion != nullptr ? &m->personal_conversion[n - 1]
                                                                                    : nullptr;
    }
    return n >= 1 && n <= m->conversion_use && m->conversion != nullptr ? &m->conversion[n - 1] : nullptr;
}

// Adds at the tail, so lists that are filled in step keep matching positions. The node belongs to
// the list and goes with dispose_vstringl_list. The pointer field index carries a plain integer
// here, not an address.
void append_node(vstringl **list, const vstring *text, intptr_t index) {
    vstringl *node = orve::new_clear_vstringl();
    copyvstring(&node->val, text);
    node->index = reinterpret_cast<void *>(index);
    while (*list != nullptr)
        list = &(*list)->link;
    *list = node;
}

// One probe of the mapping behind `handle`; true when an entry matched.
bool probe(mm_context *c, int32_t handle, const vstring &text, bool tagged, vstring *result) {
    bigvstring in;
    orve::cs_set(&in, text.body, text.length);
    // The flag set works in both directions: 'T' goes in for a tagged channel, and character 0
    // comes back when an entry matched. Reading character 0 before the mapping has been applied
    // would say nothing.
    mm_char_set flags{};
    if (tagged)
        mm_char_set_add(flags, 'T');
    result->length = 0;
    mmc_apply_mapping(c, &in, handle, result, &flags);
    return mm_char_set_has(flags, 0);
}

// Channel indexes run from 1 to mm_channel_addresses_count. Only the first address of the
// channel's list is examined; an index out of range or an empty list counts as not tagged.
bool tagged_channel(const mm_context *c, int32_t index) {
    const mm_address *head = index >= 1 && index < c->mm_channel_addresses_count + 1 && c->mm_channel_addresses != nullptr
                                 ? c->mm_channel_addresses[index]
                                 : nullptr;
    return head != nullptr && (head->delivery_flags & DELIVERY_FLAG_CONVERSION_TAG) != 0;
}

// Gives '\0' past the end, so read_element can test fixed positions of a short element without
// checking its length. The cast to unsigned char is needed because toupper is undefined for
// negative char values.
char upper_at(const vstring &e, int32_t i) {
    return i < e.length ? static_cast<char>(std::toupper(static_cast<unsigned char>(e.body[i]))) : '\0';
}

// The text after the first "=", blanks trimmed; false when there is no "=".
bool value_after_equals(const vstring &e, vstring *value) {
    const void *eq = std::memchr(e.body, '=', static_cast<size_t>(e.length));
    if (eq == nullptr)
        return false;
    // For "CHANNEL=abc" the "=" is at offset 7, so the value starts at 8 and takes 11 - 8 = 3
    // characters. An element that ends in "=" gives an empty value and still returns true.
    auto at = static_cast<int32_t>(static_cast<const char *>(eq) - e.body) + 1;
    vstring raw;
    orve::cs_set(&raw, e.body + at, e.length - at);
    compress_blanks(&raw, value);
    return true;
}

// Outside the charset mapping a yes changes nothing: do_conversion stays 0, and
// mm_wtend_conversions decides later from the source channel.
void set_yes(mm_context *c, bool charset_only, mm_copy_conversion *) {
    if (charset_only)
        c->mm_convert_charset = true;
}

// The -1 differs from the undecided 0: mm_wtend_conversions raises 0 to 1 but leaves -1 alone.
// Elements are read in order, so a later "AL" element can still replace it.
void set_no(mm_context *c, bool charset_only, mm_copy_conversion *conv) {
    if (charset_only)
        c->mm_convert_charset = false;
    else
        conv->do_conversion = -1;
}

// One element that is not an encoding name, by its leading letters.
void read_element(mm_context *c, const vstring &e, bool charset_only, mm_copy_conversion *conv) {
    // The sixth letter tells apart names that share their first five: "APPLEDOUBLE" has D there
    // and "APPLESINGLE" has S. Positions not tested here are free, so misspelt elements can still
    // be accepted.
    const char a = upper_at(e, 0), b = upper_at(e, 1), third = upper_at(e, 2), sixth = upper_at(e, 5);
    int32_t &handling = c->mm_use_da_message_handling;
    switch (a) {
    case 'A':
        if (b == 'L') {
            // In the conversion mapping this sets 1 outright, which holds even when the message
            // comes from the conversion channel itself; a plain yes does not. The charset mapping
            // has no such difference, so there it is an ordinary yes.
            if (charset_only)
                set_yes(c, true, conv);
            else
                conv->do_conversion = 1;
        } else if (b == 'P') {
            if (sixth == 'D')
                conv->line_modes |= MODE_DOUBLE;
            else if (sixth == 'S')
                conv->line_modes |= MODE_SINGLE;
        }
        break;
    case 'B':
        if (b == 'A')
            conv->line_encoding = ce_base64;
        else if (b == 'I')
            conv->line_modes |= MODE_BINHEX;
        else if (b == 'L')
            conv->line_modes |= MODE_BLOCK;
        else if (b == 'O')
            handling = da_message_bottom;
        break;
    case 'C': {
        vstring name;
        // A channel can be named only in the conversion mapping and only with "=". In any other
        // form a "C" element is read as a no.
        if (charset_only || !value_after_equals(e, &name)) {
            set_no(c, charset_only, conv);
            break;
        }
        // Replaces the default conversion channel that was stored before the probe. If the lookup
        // gives null, the index becomes 0 and mm_wtend_conversions turns conversion off.
        mm_channel *chan = mm_lookup_channel_text(&name);
        c->mm_real_channel = chan;
        c->mm_real_channel_index = static_cast<sy_tableindex>(chan != nullptr ? channel_ptr_to_index(chan) : 0);
        break;
    }
    case 'D':
        if (b == 'E')
            handling = da_message_delete;
        else if (b == 'O')
            conv->line_modes |= MODE_DOUBLE;
        break;
    case 'E':
        handling = da_message_bottom;
        break;
    case 'F':
        // "FA" is a no, while "FL" only adds a mode bit. Other second letters are ignored, unlike
        // an unlisted first letter, which counts as a no.
        if (b == 'A')
            set_no(c, charset_only, conv);
        else if (b == 'L')
            conv->line_modes |= 4096;
        break;
    case 'H':
        if (b == 'E') {
            conv->line_format = da_format_mime_header_set;
            conv->line_modes |= MODE_DOUBLE;
        } else if (b == 'T') {
            conv->line_modes |= 8;
        }
        break;
    case 'K':
        handling = da_message_keep;
        break;
    case 'L':
        conv->use_merge = true;
        break;
    case 'M':
        // "MAC" and "MAI" share two letters, so the third one decides. The tests for "ME" and "MI"
        // can follow because they differ in the second letter.
        if (b == 'A' && third == 'C')
            conv->line_modes |= MODE_MACBINARY;
        else if (b == 'A' && third == 'I')
            conv->line_format = da_format_mailworks;
        else if (b == 'E')
            handling = da_message_merge;
        else if (b == 'I')
            conv->line_format = da_format_mime;
        break;
    case 'P':
        if (b == 'A')
            conv->line_encoding = ce_pathworks;
        else if (b == 'L')
            conv->line_modes |= 1;
        break;
    case 'Q':
        conv->line_encoding = ce_quoted_printable;
        break;
    case 'R':
        if (b == 'E')
            conv->line_modes |= 16;
        else if (b == 'F')
            conv->line_format = da_format_rfc1154;
        break;
    case 'S':
        conv->line_modes |= MODE_SINGLE;
        break;
    case 'T':
        if (b == 'E') {
            conv->line_modes |= 1;
            vstring v;
            int32_t pos = 1, n = 0;
            // The number must fill the whole value: getnum starts at position 1 and has to end
            // beyond the last character. "TEXT=72" gives 72, since the position ends at 3 with a
            // length of 2. A missing value, or one with trailing characters such as "72x", gives
            // 80.
            conv->line_length = value_after_equals(e, &v) && v.length > 0 && getnum(&v, &pos, &n, orve::byte_set{}) &&
                                        pos > v.length
                                    ? n
                                    : DEFAULT_LINE_LENGTH;
        } else if (b == 'H') {
            c->mm_use_da_vostrel = true;
        } else if (b == 'O') {
            handling = da_message_top;
        }
        break;
    case 'U':
        conv->line_encoding = ce_uuencode;
        break;
    case 'Y':
    case '1':
        set_yes(c, charset_only, conv);
        break;
    default: // "N", "0" and every letter not listed
        set_no(c, charset_only, conv);
        break;
    }
}

// The format must hold a single "%.*s", which takes the length and then the body, so the text
// needs no terminating zero.
void trace_probe(const mm_context *c, const char *format, const vstring &text) {
    if (debug_of(c) > 0)
        os_write_message(format, text.length, text.body);
}

// The part's character set for the charset probe: from the relabelled type when there is one.
void part_charset(const da_describe *d, const vstring &default_name, vstring *out) {
    out->length = 0;
    // Type, subtype and parameters are all taken from the same side. Mixing them could pair a
    // relabelled type with the character set of the old one.
    const bool relabelled = d->new_ctype.length > 0;
    const vstring &type = relabelled ? d->new_ctype : d->ctype;
    const vstring &subtype = relabelled ? d->new_csubtype : d->csubtype;
    option *params = relabelled ? d->new_cparameters : d->cparameters;
    vstring text;
    initstrings(&text, "TEXT");
    // Parts that are not text leave the result empty, and probe_charset then skips them.
    if (type.length != 4 || !vstringequal(&type, 0, &text, 0))
        return;
    vstring name;
    initstrings(&name, "CHARSET");
    if (get_option_string(&params, &name, out) && out->length > 0)
        return;
    vstring plain;
    initstrings(&plain, "PLAIN");
    out->length = 0;
    // Only text/plain without a CHARSET parameter takes the default name. A text/html part without
    // one stays empty and is not probed.
    if (subtype.length == 5 && vstringequal(&subtype, 0, &plain, 0))
        copyvstring(out, &default_name);
}

// Carries engine_settings' values through the untyped data pointer. Both pointers refer to strings
// owned by the caller, so the struct must not outlive the mm_probe_part_conversions call it is
// passed to.
struct charset_probe {
    const vstring *base;
    const vstring *default_name;
    bool tagged;
};

// Runs once for each part, as the extra routine of mm_probe_part_conversions, after the
// relabelling lookup for that part. That order matters because part_charset prefers the relabelled
// type.
void probe_charset(mm_context *c, da_describe *d, const int32_t *, void *data) {
    const auto *p = static_cast<const charset_probe *>(data);
    vstring cs;
    part_charset(d, *p->default_name, &cs);
    if (cs.length <= 0)
        return;
    vstring text;
    copyvstring(&text, p->base);
    catvstring(&text, &cs);
    vstring result;
    // mm_master_table is used without a null test because this routine runs only with
    // mm_convert_charset set, and mm_wtend_conversions sets that only after mapping_usable has
    // accepted this same mapping.
    if (!probe(c, mm_master_table->char_conversion_map_index, text, p->tagged, &result))
        return;
    // Here the result is parsed as options such as OUT-CHARSET=, not as the ","-separated elements
    // of the channel probes. The option list is owned by this routine and must be disposed of once
    // the values have been copied.
    option *opts = nullptr;
    vstring_option_state st{};
    vstring_options(&result, true, &opts, &st);
    vstring key, v;
    initstrings(&key, "OUT-CHARSET");
    if (get_option_string(&opts, &key, &v) && v.length > 0) {
        copyvstring(&d->new_charset_name, &v);
        d->new_charset_index = ch_find_charset(&v);
    }
    initstrings(&key, "OUT-ENCODING");
    if (get_option_string(&opts, &key, &v) && v.length > 0) {
        bigvstring b;
        orve::cs_set(&b, v.body, v.length);
        d->new_encoding = get_content_encoding(&b);
    }
    dispose_options(&opts);
}

// Removes whatever an earlier pass planned for the part, including the lists it owns. Two marks
// for "nothing planned" are in use: length 0 for type, subtype and character set name, and length
// -1 for the other text fields.
void clear_planned(da_describe *d) {
    d->new_ctype.length = 0;
    d->new_csubtype.length = 0;
    d->new_encoding = -1;
    dispose_options(&d->new_cparameters);
    dispose_options(&d->new_cdparameters);
    dispose_vstringl_list(&d->new_service_names);
    dispose_vstringl_list(&d->new_service_commands);
    d->new_ca1_format.length = -1;
    d->new_ca1_function.length = -1;
    d->new_ca1_type.length = -1;
    d->new_cdescription.length = -1;
    d->new_clanguage.length = -1;
    d->new_cmessage_context.length = -1;
    d->new_cdisposition.length = -1;
    d->new_charset_name.length = 0;
    d->new_charset_index = -1;
}

// E: whether the engine is needed, and the per-part settings.
void engine_settings(LOC_mmc_wtend *f, bool presufused, const vstring &base, bool tagged, mm_copy_conversion *conv) {
    mm_context *c = f->context;
    const mm_channel *dest = c->mm_destination_channel;
    // Step D has already made this the destination, and a charset result cannot name another
    // channel, so the innertrim test below concerns the destination.
    const mm_channel *real = c->mm_real_channel;
    // 8-bit content alone needs the engine only where the copy cannot carry it: a channel
    // that takes 8 bits (always or by negotiation; the client downgrades for a peer without
    // 8BITMIME when it sends) gets the message as it came, so that its bytes, and the
    // signatures over them, are kept.
    const bool seven_bit_destination = dest == nullptr || dest->eightbit == seven_only;
    // The longest line counts its line end; a channel's line length does not (998 for SMTP).
    const int32_t longest_line = c->mm_maximum_line_length > 0 ? c->mm_maximum_line_length - 1 : 0;
    // Any one condition is enough. For the last one, a counted maximum of 1000 gives a longest
    // line of 999, which exceeds a channel limit of 998 and starts the engine; a counted 999 gives
    // 998 and does not.
    const bool needed = c->mm_convert_charset || c->mm_use_da_vostrel ||
                        (c->mm_8bit && c->mm_operation_type != OPERATION_NO_8BIT_TEST && seven_bit_destination) ||
                        c->mm_miscellaneous_level != 0 || presufused || (dest != nullptr && dest->rewriteinner != 0) ||
                        (real != nullptr && real->innertrim != 0) ||
                        (dest != nullptr && dest->linelength > 0 && dest->linelength < longest_line);
    // On this return use_da_line_convert keeps its value from set-up, so it is still true when
    // there is a default character set name.
    if (!needed)
        return;
    // When relabelling is in force, these three formats override any encoding the mapping result
    // chose. This has to come after the result was read.
    if ((c->mm_miscellaneous_level & MISC_RELABEL) != 0 &&
        (conv->line_format == da_format_rfc1154 || conv->line_format == da_format_mailworks ||
         conv->line_format == da_format_next))
        conv->line_encoding = ce_uuencode;
    // For a 7-bit destination the 8-bit leaves inside signed and encrypted multiparts are
    // converted like any other, so the description (and the engine, which walks as the
    // description did) opens such multiparts; a destination that takes 8 bits keeps them whole.
    mmc_describe_it(c, seven_bit_destination);
    // Read after the description has been made, because it points into the list of parts. It stays
    // null unless an "L" element asked for merging.
    conv->merge_first = conv->use_merge && c->mm_describe_first != nullptr ? c->mm_describe_first->merge : nullptr;
    // Both branches settle the new_ fields: with charset conversion each part is looked up and
    // probed afresh, and without it the loop clears them, so that no plan from an earlier copy
    // carries over.
    if (c->mm_convert_charset) {
        vstring cbase;
        copyvstring(&cbase, &base);
        catvstrings(&cbase, ";IN-CHARSET=");
        charset_probe p{&cbase, &f->default_charset_name, tagged};
        mm_probe_part_conversions(c, c->mm_source_channel, dest, PERSONAL_RELABEL, PERSONAL_SERVICE, true,
                                  probe_charset, &p);
    } else {
        for (da_describe *d = c->mm_describe_first; d != nullptr; d = d->next)
            clear_planned(d);
    }
    conv->use_da_line_convert = true;
}

// Works on mm_real_channel, so it must be called once the receiving channel is settled. The
// pointer returned by mm_channel_header_options is not needed here.
void header_options(const mm_context *c) {
    const mm_master_record *m = mm_master_table;
    const mm_channel *real = c->mm_real_channel;
    if (m != nullptr && m->headertrimused != 0 && real != nullptr && real->headertrim != 0)
        mm_channel_header_options(real, static_cast<int32_t>(c->mm_real_channel_index));
}

} // namespace

// Handles each described part in list order: relabelling first, then services, then the extra
// routine, which can therefore rely on the planned type. The message must have been described
// before; with no parts the result is 0. The count returned covers relabel and service matches,
// not what the extra routine finds.
int32_t mm_probe_part_conversions(mm_context *c, const mm_channel *in, const mm_channel *out, int32_t relabel_actions,
                                  int32_t service_actions, bool personal, mm_part_probe_routine extra, void *data) {
    // Element 0 is the attachment number, element 1 the depth, and the elements from 2 on hold one
    // counter for each level.
    da_message_number number{};
    int32_t attachment = 0, matches = 0;
    const char *in_code = in != nullptr ? in->chancode : nullptr;
    const char *out_code = out != nullptr ? out->chancode : nullptr;
    vstring empty;
    empty.length = 0;
    for (da_describe *d = c->mm_describe_first; d != nullptr; d = d->next) {
        int32_t depth = d->level_count + 1;
        // Parts nested deeper than DA_CONVERT_LEVELS share the counter of the last level, which
        // keeps the index below within the levels provided.
        if (depth > DA_CONVERT_LEVELS)
            depth = DA_CONVERT_LEVELS;
        if (depth < 1)
            depth = 1;
        number[1] = depth;
        // Parts at levels 0, 1, 1, 0 get the counters 1, then 1.1, then 1.2, then 2. The loop
        // clears the deeper counters; without it the last part would still carry the 2 of the
        // level below.
        number[1 + depth]++;
        for (int32_t k = 2 + depth; k < DA_MESSAGE_NUMBER; k++)
            number[k] = 0;
        const bool structured = d->is_structured != da_part_monolithic;
        // Monolithic parts are numbered from 0 in list order, and structured ones are looked up
        // with -1 and use up no number. A multipart with two leaves gives -1, 0, 1.
        number[0] = structured ? -1 : attachment;
        // The default is written into the part itself, so the lookups and later readers see TEXT.
        // A subtype that came without a type is kept.
        if (d->ctype.length <= 0) {
            initstrings(&d->ctype, "TEXT");
            if (d->csubtype.length <= 0)
                initstrings(&d->csubtype, "PLAIN");
        }
        auto find = [&](const vstring *service, int32_t actions) {
            return mm_find_conversion(&d->ctype, &d->csubtype, &d->cdisposition, &d->cparameters, &d->cdparameters,
                                      &d->csubject, &d->cdescription, &d->clanguage, &d->ca1_format, &d->ca1_function,
                                      &d->ca1_type, &d->cmessage_context, in_code, out_code, number, service, &empty,
                                      actions, c->mm_context_debug);
        };
        if (debug_of(c) > 1)
            os_write_message(personal ? "Checking CONVERSIONS file for (possible personal) RELABEL entries.\n"
                                      : "Checking CONVERSIONS file for RELABEL entries.\n");
        const int32_t r = find(&empty, relabel_actions);
        if (r != 0)
            matches++;
        // With personal set the call is made even without a match, when r is 0. Otherwise an
        // unmatched part keeps the new_ fields it already had.
        if (r != 0 || personal)
            mm_apply_conversion(r, &d->ctype, &d->csubtype, &d->cdisposition, &d->cparameters, &d->cdparameters,
                                &d->new_ctype, &d->new_csubtype, &d->new_cdisposition, &d->new_cparameters,
                                &d->new_cdparameters, &d->new_cdescription, &d->new_clanguage, &d->new_ca1_type,
                                &d->new_ca1_format, &d->new_ca1_function, &d->new_cmessage_context, &d->csubject,
                                &d->cdescription, &d->clanguage, &d->ca1_format, &d->ca1_function, &d->ca1_type,
                                &d->cmessage_context, &empty, &empty, c->mm_context_debug);
        // append_node only adds, so without this a second pass over the same parts would list
        // every service twice.
        dispose_vstringl_list(&d->new_service_names);
        dispose_vstringl_list(&d->new_service_commands);
        auto service_probe = [&](const vstring *option) {
            if (debug_of(c) > 1)
                os_write_message(personal ? "Checking CONVERSIONS file for (possible personal) SERVICE entries.\n"
                                          : "Checking CONVERSIONS file for SERVICE entries.\n");
            const int32_t s = find(option, service_actions);
            if (s == 0)
                return;
            matches++;
            // Names and commands are appended as a pair, so the nth command belongs to the nth
            // name. The pair is added even when the entry gives no command, with an empty text and
            // DA_SERVICE_NONE.
            append_node(&d->new_service_names, option, 0);
            vstring text;
            text.length = 0;
            intptr_t kind = DA_SERVICE_NONE;
            if (const mm_conversion_type *e = entry_of(s); e != nullptr) {
                mm_get_pool_string(&text, e->service_call);
                kind = DA_SERVICE_ROUTINE;
                // A service_call wins; service_command is fetched only when the call text is
                // empty. The kind is stored beside the text because the text alone does not show
                // which of the two it is.
                if (text.length <= 0) {
                    mm_get_pool_string(&text, e->service_command);
                    kind = text.length > 0 ? DA_SERVICE_COMMAND : DA_SERVICE_NONE;
                }
            }
            if (kind == DA_SERVICE_NONE)
                text.length = 0;
            append_node(&d->new_service_commands, &text, kind);
        };
        // A part that lists no services is still looked up once, with an empty service name.
        // Otherwise there is one lookup for each service, in the part's own order.
        if (d->cservices == nullptr)
            service_probe(&empty);
        for (const vstringl *o = d->cservices; o != nullptr; o = o->link)
            service_probe(&o->val);
        // Cleared before the extra routine runs, since probe_charset writes these only on a match
        // and an earlier character set would otherwise remain.
        d->new_charset_name.length = 0;
        d->new_charset_index = -1;
        if (extra != nullptr)
            extra(c, d, number, data);
        number[0] = attachment;
        if (!structured)
            number[0] = ++attachment;
    }
    return matches;
}

// Reads the elements from left to right, so a later one wins where two set the same field. The
// caller sets the starting values of do_conversion and mm_convert_charset first, because a result
// may touch neither.
void mm_read_conversion_result(mm_context *c, const vstring *result, bool charset_only, mm_copy_conversion *conv) {
    vstring text;
    copyvstring(&text, result);
    // A match with an empty result means no. A result of just "," is not empty, so it yields only
    // blank elements and changes nothing.
    if (text.length <= 0)
        initstrings(&text, "N");
    for (int32_t i = 0;; i++) {
        vstring raw, e;
        raw.length = 0;
        if (!catelement(&raw, i, ',', &text))
            break;
        compress_blanks(&raw, &e);
        if (e.length <= 0)
            continue;
        bigvstring b;
        orve::cs_set(&b, e.body, e.length);
        const content_encodings code = get_content_encoding(&b);
        // The excluded codes are not usable as an engine encoding here, so their elements are read
        // by letter instead; "BI", for example, sets a mode bit. For "BASE64,TEXT=72" the first
        // element sets the encoding, and the second sets a mode bit and the line length 72.
        if (code != ce_unknown && code != ce_none && code != ce_8bit && code != ce_7bit && code != ce_binhex)
            conv->line_encoding = code;
        else
            read_element(c, e, charset_only, conv);
    }
}

// Channel indexes count from 1, so channel 1 uses slot 0. Index 0, which goes with a null channel,
// gives null, as does an index past channel_table_use.
he_header_options *mm_channel_header_options(const mm_channel *real, int32_t index) {
    mm_master_record *m = mm_master_table;
    if (real == nullptr || m == nullptr || m->channel_headertrim_options == nullptr || index < 1 ||
        index > m->channel_table_use)
        return nullptr;
    return mm_channel_header_option_set(&m->channel_headertrim_options[index - 1], real, "_headers.opt");
}

// Leaves its answer in conv and in the context. There are three ways out: copies never converted,
// copies sent through the conversion channel, and the rest, for which the engine is considered.
// do_conversion above 0 means the conversion channel is used; both 0 and -1 mean it is not.
void mm_wtend_conversions(LOC_mmc_wtend *f, bool presufused, mm_copy_conversion *conv) {
    mm_context *c = f->context;
    mm_channel *dest = c->mm_destination_channel;
    const mm_channel *src = c->mm_source_channel;
    const mm_master_record *m = mm_master_table;
    *conv = mm_copy_conversion{};
    conv->line_length = DEFAULT_LINE_LENGTH;
    // A. Copies never converted.
    const int32_t dest_index = channel_ptr_to_index(dest);
    if (f->partial_defragment || dest_index == FILTER_DISCARD_CHANNEL) {
        // For a partial message mm_real_channel stays as the caller left it; only a discarded one
        // is pointed at its destination here.
        if (!f->partial_defragment) {
            c->mm_real_channel = dest;
            c->mm_real_channel_index = static_cast<sy_tableindex>(dest_index);
        }
        conv->do_conversion = -1;
        c->mm_use_da_vostrel = false;
        if (debug_of(c) > 0)
            os_write_message(f->partial_defragment ? "  Partial message; conversions and scanning disabled.\n"
                                                   : "  Discarding message; conversions and scanning disabled.\n");
        header_options(c);
        return;
    }
    // B. Set-up.
    conv->use_da_line_convert = f->default_charset_name.length > 0;
    // Uses use_da_line_convert as set just above, so the two must stay in this order. The vostrel
    // setting is enough alone, while uma also needs 8-bit content, a default character set or a
    // destination that rewrites inner headers. A "TH" element may still turn this on later.
    c->mm_use_da_vostrel = src != nullptr && (src->vostrel != 0 || (src->uma != 0 && (c->mm_8bit || conv->use_da_line_convert ||
                                                                                      dest->rewriteinner != 0)));
    int64_t parts = 1;
    if (f->partial_maxlines > 0) {
        // Worked out in 64 bits so that the sum of lines cannot overflow. With 900 body lines, 99
        // header lines and a limit of 300 this is 1000 / 300 = 3, rounded down.
        int64_t p = (static_cast<int64_t>(c->mm_message_size.lines) + c->mm_header_size.lines + 1) / f->partial_maxlines;
        if (p > parts)
            parts = p;
    }
    if (f->partial_maxblocks > 0) {
        // A copy, so that adding the header does not change the size held in the context. The
        // larger of the line and block estimates is the one kept.
        mm_size_record s = c->mm_message_size;
        s.blocks += c->mm_header_size.blocks;
        s.bytes += c->mm_header_size.bytes + 2;
        s.lines += c->mm_header_size.lines;
        int64_t p = mm_size_in_blocks(&s) / f->partial_maxblocks;
        if (p > parts)
            parts = p;
    }
    if (parts > 1) {
        // An estimate of 20 blocks over 3 parts becomes 6. One of 8 over 4 parts would become 2
        // and is raised to 3.
        f->block_estimate = static_cast<int32_t>(f->block_estimate / parts);
        if (f->block_estimate < 3)
            f->block_estimate = 3;
    }
    // Cleared for each call because read_element writes the handling only when an element asks for
    // it.
    c->mm_use_da_message_handling = 0;
    c->mm_use_da_multipart_handling = 0;
    vstring base, in_name, out_name;
    const mm_channel *in = (c->mm_original_flags & ORIGINAL_CHANNEL_PROBE) != 0 && c->mm_original_channel != nullptr
                               ? c->mm_original_channel
                               : src;
    chan_name(&in_name, in);
    chan_name(&out_name, dest);
    // The base is kept without ";CONVERT" because the character set probes of the parts extend it
    // with ";IN-CHARSET=" instead.
    initstrings(&base, "IN-CHAN=");
    catvstring(&base, &in_name);
    catvstrings(&base, ";OUT-CHAN=");
    catvstring(&base, &out_name);
    vstring probe_text;
    copyvstring(&probe_text, &base);
    catvstrings(&probe_text, ";CONVERT");
    const bool tagged = tagged_channel(c, f->save_channel_index);
    // C. Conversion mapping.
    const int32_t conversion_map = m != nullptr ? m->conversion_map_index : 0;
    // Only the conversion channel is ruled out here. The charset-conversion mapping is still
    // consulted below.
    if (!mapping_usable(conversion_map) || (c->mm_submit_type == mm_submit_send && dest == mm_local_channel)) {
        if (debug_of(c) > 0)
            os_write_message("  Conversions mapping not checked; local send or no conversion channel.\n");
        conv->do_conversion = -1;
    } else {
        trace_probe(c, "  Conversion mapping probe: %.*s\n", probe_text);
        const int32_t ci = m->conversion_channel_index;
        // Stored before the result is read, so that a "CHANNEL=" element can replace it. Without a
        // configured conversion channel this is null, and a match can enable conversion only by
        // naming a channel.
        c->mm_real_channel = ci > 0 ? channel_index_to_ptr(static_cast<int16_t>(ci)) : nullptr;
        c->mm_real_channel_index = static_cast<sy_tableindex>(ci);
        vstring result;
        if (!probe(c, conversion_map, probe_text, tagged, &result)) {
            conv->do_conversion = -1;
            if (debug_of(c) > 0)
                os_write_message("    Probe did not match.\n");
        } else {
            conv->do_conversion = 0;
            mm_read_conversion_result(c, &result, false, conv);
            if (c->mm_real_channel == nullptr)
                conv->do_conversion = -1;
            else if (conv->do_conversion == 0 && src != c->mm_real_channel)
                conv->do_conversion = 1;
            if (debug_of(c) > 0)
                os_write_message(conv->do_conversion > 0 ? "    Probe matched and enabled conversion.\n"
                                                         : "    Probe matched and disabled conversion.\n");
        }
    }
    if (conv->do_conversion > 0) {
        if (debug_of(c) > 0)
            os_write_message("    Conversion enabled; charset conversion disabled.\n");
        // Must follow the reading of the result, since an element may have changed which channel
        // receives the copy.
        mm_fix_priority(c->mm_real_channel, f);
        if (debug_of(c) > 1)
            os_write_message("    Message priority value recomputed to be: %d\n", c->mm_log_misc.priority);
        // On this path the parts are described only when one of these conditions holds, and no
        // character set probe is made for them.
        if (c->mm_8bit || c->mm_use_da_vostrel || presufused || c->mm_miscellaneous_level != 0) {
            mmc_describe_it(c);
            conv->use_da_line_convert = true;
        }
        header_options(c);
        return;
    }
    // D. Charset-conversion mapping.
    c->mm_real_channel = dest;
    // Undoes the conversion channel stored in step C, so that the later tests and the header
    // options use the destination.
    c->mm_real_channel_index = static_cast<sy_tableindex>(dest_index);
    const int32_t charset_map = m != nullptr ? m->char_conversion_map_index : 0;
    if (!mapping_usable(charset_map)) {
        c->mm_convert_charset = false;
    } else {
        trace_probe(c, "  Charset conversion mapping probe: %.*s\n", probe_text);
        vstring result;
        if (probe(c, charset_map, probe_text, tagged, &result)) {
            // Set before the result is read, so a match enables conversion unless an element says
            // no. An empty result is read as "N" and therefore disables it.
            c->mm_convert_charset = true;
            // Encodings, formats and modes left in conv by the conversion mapping are kept, and
            // the elements read here add to them or replace them.
            mm_read_conversion_result(c, &result, true, conv);
            if (debug_of(c) > 0)
                os_write_message(c->mm_convert_charset ? "    Probe matched, charset conversion enabled.\n"
                                                       : "    Probe matched, charset conversion disabled.\n");
        } else {
            c->mm_convert_charset = false;
            if (debug_of(c) > 0)
                os_write_message("    Probe did not match.\n");
        }
    }
    // E. Engine decision and per-part settings.
    engine_settings(f, presufused, base, tagged, conv);
    // F. Header trimming options of the receiving channel.
    header_options(c);
}
