/* notetexts.cpp - the human-readable side of the notices: the language probe and its mapping,
 * the option files, From: and Subject:, the text files with their substitution codes and the
 * inserted header, recipient and detail lines, and the conversion of UTF-8 texts into the
 * charset of the text part.
 *
 * Functions: the text steps of notice.h.
 *
 * Files: "ORVE_LANG:return_" or "ORVE_LANG:disposition_" + word + ".txt" and the option files
 * "ORVE_LANG:return_option.opt", "ORVE_LANG:disposition_option.opt"; a mapping result with
 * flag I puts its field 0 in place of "ORVE_LANG:". The prefix file starts with the MIME
 * header of the text part (its charset names the part's charset). A file that does not open
 * is skipped; a missing prefix still ends the part's header with an empty line. Lines are read
 * up to 1023 characters; the rest of a longer line is dropped, so that it can never become a
 * line of its own.
 *
 * Codes (the quote character notary_quote, "%" by default): B boundary, C/F/L/N/I the time
 * figures, S/s the plural letter, U/u the unit word, H the message header (indented two
 * blanks, encoded words decoded into the part's charset; in a US-ASCII part, 8-bit bytes in
 * their encoded-word form), R the recipient lines; two quote characters write one.
 * Disposition texts know B, H and R (the recipient's address).
 */
#include "complete/notice.h"

#include "charset/charset.h"
#include "charset/convmap.h"
#include "config/channel.h"
#include "config/pools.h"
#include "core/compare.h"
#include "core/lists.h"
#include "core/vstring.h"
#include "core/xtext.h"
#include "complete/hdrtext.h"
#include "os/osfile.h"
#include "os/osmsg.h"
#include "rewrite/mapping.h"
#include "submit/solicit.h"
#include "syntax/encoded_words.h"
#include "syntax/header_output.h"
#include "syntax/header_read.h"
#include "syntax/headerstruct.h"
#include "syntax/header_options.h"

#include <cstring>

namespace orve::complete {

namespace {

constexpr int32_t OPTION_FLAGS = 36;
// A bit mask, tested with & against mm_original_flags, while SUPPRESS_FINAL_ORIGINAL below is
// compared as a whole value. The two constants share the number 2 but cannot stand in for each
// other.
constexpr int32_t ORIGINAL_RETURN_SETTINGS = 2;
constexpr int32_t SUPPRESS_FINAL_ORIGINAL = 2;
constexpr int32_t CONVERTED_MAX = 1024;
constexpr char LANG_PREFIX[] = "ORVE_LANG:";

// Tests a letter in both cases, because flipping bit 0x20 turns an ASCII capital into its small
// letter and back: 'I' (0x49) also matches 'i' (0x69). It works for letters only; for a digit the
// flip would test an unrelated character.
bool flag(const notice &n, char letter) {
    return mm_char_set_has(n.flags, static_cast<unsigned char>(letter)) ||
           mm_char_set_has(n.flags, static_cast<unsigned char>(letter ^ 0x20));
}

// A field beyond the end reads as an empty string, so callers treat a short mapping result, an
// empty field and no mapping at all in the same way.
std::string field(const notice &n, size_t i) { return i < n.fields.size() ? n.fields[i] : std::string(); }

std::string file_name(const notice &n, const std::string &rest) {
    std::string name = std::string(LANG_PREFIX) + rest;
    if (flag(n, 'I') && !field(n, 0).empty())
        name = field(n, 0) + rest;
    return name;
}

// On failure both error numbers stay in mm_local_reply, where copy_text_file picks them up for its
// debug line. An opened file belongs to the caller, who ends it with os_close_file.
FILE *open_text(notice &n, const std::string &name) {
    vstring v;
    initstring(&v, name.data(), static_cast<int32_t>(name.size()));
    FILE *fp = nullptr;
    int e1 = 0, e2 = 0;
    // An odd status means success, so only the low bit is tested; a null file counts as a failure
    // as well.
    if ((os_open_file(&fp, &v, read_only, 0, &e1, &e2) & 1) == 0 || fp == nullptr) {
        n.c->mm_local_reply.os_val1 = e1;
        n.c->mm_local_reply.os_val2 = e2;
        return nullptr;
    }
    return fp;
}

// The original channel counts only when the flag bit is set and the channel exists. The result can
// still be null when there is no source channel, which is why add_from tests it.
const mm_channel *return_channel(const mm_context *c) {
    return (c->mm_original_flags & ORIGINAL_RETURN_SETTINGS) != 0 && c->mm_original_channel != nullptr
               ? c->mm_original_channel
               : c->mm_source_channel;
}

std::string pool(int32_t handle) {
    if (handle == 0)
        return {};
    vstring v;
    mm_get_pool_string(&v, handle);
    return vtext(v);
}

// Remembers the figure for a later S code, which picks singular or plural by it. "%C day%s"
// becomes "1 day" for 1 and "3 days" for 3, so the figure has to come before its S in the text.
std::string number(notice &n, int32_t value) {
    n.last_number = value;
    return std::to_string(value);
}

// An empty name gives 0, which charset_convertible takes as unknown.
int32_t charset_index(const std::string &name) {
    vstring v;
    initstring(&v, name.data(), static_cast<int32_t>(name.size()));
    return name.empty() ? 0 : ch_find_charset(&v);
}

// Header text with 8-bit bytes in a 7-bit form: UTF-8 encoded words for the words that need
// them when the text is UTF-8, else each byte of 128 or more as "$XX".
std::string seven_bit_text(const std::string &v) {
    bool eight = false;
    for (unsigned char ch : v)
        eight = eight || ch >= 128;
    // Returning plain 7-bit text as it came lets the caller compare input and result and leave
    // such header lines untouched.
    if (!eight)
        return v;
    // Bytes that are not valid UTF-8 cannot be put into encoded words labelled UTF-8, so each one
    // is shown in its hex form instead.
    if (!orve::valid_utf8(v))
        return escape_8bit_hex(v, '$');
    // Long text is held as a head string plus a chain of overflow pieces. Both chains, for input
    // and output, have to be disposed once the result has been copied into a std::string.
    bigvstring in, out;
    bigvstringl *in_over = nullptr, *out_over = nullptr;
    store_long(v, &in, &in_over);
    out.length = 0;
    vstring utf8;
    initstrings(&utf8, "UTF-8");
    he_encode_bigvstring(&in, in_over, &out, &out_over, &utf8, true, false);
    std::string encoded = long_text(&out, out_over);
    dispose_bigvstringl_list(&in_over);
    dispose_bigvstringl_list(&out_over);
    for (unsigned char ch : encoded)
        if (ch >= 128)
            return escape_8bit_hex(v, '$'); // no encoder registered: the bytes came back as they were
    return encoded;
}

void write_header_insert(notice &n) {
    mm_context *c = n.c;
    // The display options are read once and kept in the context, so later notices of the same
    // context reuse them. An error status and an empty result both lead to the defaults.
    if (c->mm_return_header_options == nullptr) {
        vstring name;
        initstrings(&name, "ORVE_TABLE:return_header.opt");
        if (he_read_options_file(&name, &c->mm_return_header_options) != RP_OK || c->mm_return_header_options == nullptr) {
            he_dispose_options(&c->mm_return_header_options);
            he_init_options(&c->mm_return_header_options); // the default display options
        }
    }
    he_line_buffer **h = c->mm_message_header[c->mm_readwhich];
    // Decoding works on a copy, because the message's own header is written again, undecoded, as
    // the returned content of the notice. The copy stays null while nothing calls for one, and
    // then the original is printed directly.
    const mm_master_record *m = mm_master_table;
    he_line_buffer **copy = nullptr;
    if (m != nullptr && m->notary_decode_flags >= 0 && !n.text_charset.empty()) {
        copy = new_store();
        he_copy_header(copy, h, copy_over, nullptr);
        vstring ascii, cs;
        initstrings(&ascii, "US-ASCII");
        initstring(&cs, n.text_charset.data(), static_cast<int32_t>(n.text_charset.size()));
        for (int32_t t = 0; t < HE_TYPE_COUNT; t++)
            for (he_line_buffer *l = copy[t]; l != nullptr; l = l->lnext) {
                bigvstring out;
                out.length = 0;
                bigvstringl *over = nullptr;
                bool copied = false;
                he_decode_bigvstring(&l->ltext, l->lover, &out, &over, &ascii, &cs, &copied, m->notary_decode_flags,
                                     &c->mm_charset_map);
                // Exactly one of the two chains is given up here. When text was decoded, the
                // line's old chain is freed and the line takes over the new one; otherwise the new
                // chain is freed and the line keeps what it had.
                if (copied) {
                    dispose_bigvstringl_list(&l->lover);
                    l->ltext = out;
                    l->lover = over;
                } else {
                    dispose_bigvstringl_list(&over);
                }
            }
    }
    // A part in US-ASCII (the label of the installed texts, and the default of a part without
    // one) cannot carry 8-bit header bytes: a field that still holds some is shown in its
    // encoded-word form (UTF-8 when the bytes are UTF-8, else each such byte as "$XX").
    if (c->mm_header_8bit && (n.text_charset.empty() || equal_ci(n.text_charset, "US-ASCII"))) {
        // If the decoding pass above already made a copy, this pass goes on with it and so sees
        // the decoded text. With an empty text_charset that pass was skipped, and the copy is made
        // here.
        if (copy == nullptr) {
            copy = new_store();
            he_copy_header(copy, h, copy_over, nullptr);
        }
        for (int32_t t = 0; t < HE_TYPE_COUNT; t++)
            for (he_line_buffer *l = copy[t]; l != nullptr; l = l->lnext) {
                const std::string v = line_text(l);
                const std::string seven = seven_bit_text(v);
                if (seven != v)
                    set_line_text(l, seven);
            }
    }
    he_write_aligned_header(copy != nullptr ? copy : h, 80, 20, 0, c->mm_return_header_options, nullptr, c,
                            mm_write_indented_line);
    free_store(copy);
}

// Looks for the wording in three places: the option file, then the mapping field when flag H is
// set, then the built-in text. An option that is set but empty does not blank the label, it just
// falls through to the next source.
std::string label(notice &n, const char *key, size_t fieldno, const char *fallback) {
    bool present = false;
    std::string v = option_text(n, key, &present);
    if (!v.empty())
        return v;
    if (flag(n, 'H') && fieldno < n.fields.size() && !n.fields[fieldno].empty())
        return n.fields[fieldno];
    return fallback;
}

// The index member of a detail string carries a small kind number in a pointer-sized slot, not an
// address, hence the cast. Strings of other kinds are passed over, and the matching ones are
// converted from UTF-8 to the part's charset.
void write_detail(notice &n, const bigvstringl *d, int32_t kind) {
    for (; d != nullptr; d = d->link)
        if (reinterpret_cast<intptr_t>(d->index) == kind)
            put_line(n.c, convert_from_utf8(n, vtext(d->val), n.text_charset));
}

// Runs over the entries twice. The first pass writes one block for each recipient with its kind-1
// detail; the second puts the kind 0 and 2 detail after all the blocks and sets kind 3 aside in
// n.later for write_later_lines.
void recipient_lines(notice &n, const std::vector<mm_notary *> &entries) {
    mm_context *c = n.c;
    const mm_channel *src = c->mm_source_channel;
    for (const mm_notary *e : entries) {
        std::string val = vtext(e->val), orig = vtext(e->orig_val);
        // The channel can ask for the original address in place of the final one. An entry without
        // an original address still shows the final one, so the line is never left without an
        // address for that reason.
        const bool show_orig = src != nullptr && src->suppressfinal == SUPPRESS_FINAL_ORIGINAL && !orig.empty();
        put_line(c, label(n, "RECIPIENT_ADDRESS", 2, "  Recipient address: ") + (show_orig ? orig : val));
        if (!orig.empty()) {
            vstring a, b;
            initstring(&a, orig.data(), static_cast<int32_t>(orig.size()));
            initstring(&b, val.data(), static_cast<int32_t>(val.size()));
            // The original address gets its own line only when it differs from the final one, so
            // an address that was not rewritten is not listed twice.
            if (!vaddressequal(&a, &b, 0))
                put_line(c, label(n, "ORIGINAL_ADDRESS", 3, "  Original address: ") + orig);
        }
        // The status doubles as an option name: class 5, subject 1 and detail 1 look up the option
        // "5.1.1", whose text is then printed as a line of explanation. Without such an option
        // nothing is written.
        std::string code = std::to_string(e->status_value.class_) + "." + std::to_string(e->status_value.subject) +
                           "." + std::to_string(e->status_value.detail);
        bool present = false;
        std::string explanation = option_text(n, code.c_str(), &present);
        if (!explanation.empty())
            put_line(c, explanation);
        if (e->status_comment != nullptr) {
            present = false;
            std::string reason = option_text(n, "REASON", &present);
            // Unlike the other labels, REASON can be switched off: an option that is present but
            // empty drops the whole line. Only a missing option leads to mapping field 4 under H,
            // and then to the built-in wording.
            if (!present)
                reason = flag(n, 'H') && !field(n, 4).empty() ? field(n, 4) : "  Reason: ";
            if (!(present && reason.empty()))
                put_line(c, reason + vtext(e->status_comment->val));
        }
        if (e->diagnostic_code != nullptr)
            put_line(c, label(n, "DIAGNOSTIC_CODE", 5, "  Diagnostic code: ") + vtext(e->diagnostic_code->val));
        if (e->remote_mta != nullptr)
            put_line(c, label(n, "REMOTE_SYSTEM", 6, "  Remote system: ") + vtext(e->remote_mta->val));
        // Looks ahead for kind-1 detail so that the separating empty line is written only when
        // something follows it.
        bool any = false;
        for (const bigvstringl *d = e->detail; d != nullptr; d = d->link)
            any = any || reinterpret_cast<intptr_t>(d->index) == 1;
        if (any) {
            put_line(c, "");
            write_detail(n, e->detail, 1);
        }
    }
    for (const mm_notary *e : entries) {
        // Reset for each entry, so every entry with such detail opens with one empty line and an
        // entry without any adds none.
        bool first = true;
        for (const bigvstringl *d = e->detail; d != nullptr; d = d->link) {
            intptr_t kind = reinterpret_cast<intptr_t>(d->index);
            if (kind == 0 || kind == 2) {
                if (first)
                    put_line(c, "");
                first = false;
                put_line(c, convert_from_utf8(n, vtext(d->val), n.text_charset));
            } else if (kind == 3) {
                // Stored still in UTF-8, because write_later_lines does the conversion; converting
                // here as well would do it twice.
                n.later.push_back(vtext(d->val));
            }
        }
    }
}

// One text line with its substitutions; what the codes asked for follows the line.
void substitute(notice &n, const std::string &in, const std::vector<mm_notary *> &entries,
                const mm_disposition *entry) {
    mm_context *c = n.c;
    // A quote character of zero or below in the master record counts as not set and gives "%".
    const char q = static_cast<char>(mm_master_table != nullptr && mm_master_table->notary_quote > 0
                                         ? mm_master_table->notary_quote
                                         : '%');
    std::string out;
    bool header = false, recipients = false;
    for (size_t i = 0; i < in.size(); i++) {
        // A quote character at the very end of the line has no code behind it and is copied as
        // plain text. This test also keeps the read of the next character inside the string.
        if (in[i] != q || i + 1 >= in.size()) {
            out += in[i];
            continue;
        }
        char code = in[++i];
        if (code == q) {
            out += q;
            continue;
        }
        // Disposition texts have their own short list of codes. A code outside it, such as one of
        // the time figures, disappears together with its quote character.
        if (!n.dsn) {
            switch (code) {
            case 'B': case 'b': out += n.boundary; break;
            case 'H': case 'h': header = true; break;
            case 'R': case 'r': if (entry != nullptr) out += vtext(entry->val); break;
            default: break;
            }
            continue;
        }
        // This setting only chooses between the hour and day words. The figures themselves are
        // written as the context holds them, without any conversion.
        const bool hours = mm_master_table != nullptr && mm_master_table->return_units == 1;
        bool present = false;
        switch (code) {
        case 'B': case 'b': out += n.boundary; break;
        case 'C': case 'c': out += number(n, c->mm_daysqueued); break;
        case 'F': case 'f': out += number(n, c->mm_lastnotice); break;
        case 'L': case 'l': out += number(n, c->mm_lastnotice - c->mm_daysqueued); break;
        case 'N': case 'n': out += number(n, c->mm_nextnotice); break;
        case 'I': case 'i': out += number(n, c->mm_nextnotice - c->mm_daysqueued); break;
        case 'S': case 's':
            // Appends the code letter itself, so "S" and "s" give the plural in the matching case.
            // Zero counts as plural, and so does the starting value -1 when no figure has been
            // written yet.
            if (n.last_number != 1)
                out += code;
            break;
        case 'U': case 'u': {
            // A word from the option file is used as it stands for both U and u; the case of the
            // code matters only for the built-in words.
            std::string w = option_text(n, hours ? "HOUR" : "DAY", &present);
            if (w.empty())
                w = code == 'U' ? (hours ? "Hour" : "Day") : (hours ? "hour" : "day");
            out += w;
            break;
        }
        case 'H': case 'h': header = true; break;
        case 'R': case 'r': recipients = true; break;
        default: break;
        }
    }
    // The line is written even when its codes left nothing of it, so a line holding just "%R" puts
    // an empty line above the recipients. The header always comes before the recipients, whatever
    // their order in the line, and a repeated code still inserts its block once.
    put_line(c, out);
    if (header)
        write_header_insert(n);
    if (recipients)
        recipient_lines(n, entries);
}

} // namespace


// The present flag tells an option that is set to nothing from one that is missing. add_subject
// and the REASON label depend on that difference, while the returned string is empty in both
// cases.
std::string option_text(notice &n, const char *key, bool *present) {
    *present = false;
    if (n.options == nullptr)
        return {};
    vstring k, v;
    initstrings(&k, key);
    v.length = 0;
    if (!get_option_string(&n.options, &k, &v))
        return {};
    *present = true;
    return vtext(v);
}

void language_probe(notice &n, const std::string &head, const std::string &recipient) {
    mm_context *c = n.c;
    const mm_master_record *m = mm_master_table;
    // Cleared before the early returns, so a notice without a mapping goes on with no flags and no
    // fields and therefore uses the default files and texts.
    n.fields.clear();
    n.flags = mm_char_set{};
    if (m == nullptr)
        return;
    const int32_t handle = n.dsn ? m->notification_lang_map_index : m->disposition_lang_map_index;
    // The handle indexes the known-mapping cache, whose entry is the loaded mapping (or none).
    if (handle <= 0 || m->known_mapping_map == nullptr || handle >= m->known_mapping_size ||
        m->known_mapping_map[handle] <= 0)
        return;
    std::string probe = head + "|";
    if (c->mm_source_channel != nullptr) {
        vstring v;
        v.length = 0;
        catchancode(&v, 256, c->mm_source_channel->chancode);
        probe += vtext(v);
    }
    probe += "|";
    he_line_buffer **h = c->mm_message_header[c->mm_readwhich];
    // The first of these fields that the message has settles the matter, even if no language can
    // be read from it; the later ones are not looked at.
    for (he_line_types t : {he_accept_language, he_preferred_language, he_x_accept_language}) {
        if (h[t] == nullptr)
            continue;
        bigvstring canon;
        canon.length = 0;
        bigvstringl *over = nullptr;
        ch_canonicalize_language(&h[t]->ltext, h[t]->lover, &canon, &over);
        std::string langs = long_text(&canon, over), joined;
        dispose_bigvstringl_list(&over);
        size_t start = 0;
        // Reduces the list to bare language tags: "de;q=0.8, en" is cut at the comma, loses
        // everything from ";" on and the blanks around it, and becomes "de,en". An empty piece is
        // left out instead of leaving a doubled comma.
        while (start <= langs.size()) {
            size_t comma = langs.find(',', start);
            std::string e = langs.substr(start, comma == std::string::npos ? std::string::npos : comma - start);
            e = e.substr(0, e.find(';'));
            e.erase(0, e.find_first_not_of(' '));
            e.erase(e.find_last_not_of(' ') + 1);
            if (!e.empty())
                joined += (joined.empty() ? "" : ",") + e;
            if (comma == std::string::npos)
                break;
            start = comma + 1;
        }
        probe += joined;
        break;
    }
    probe += "|" + n.current_return + "|" + recipient;
    if (c->mm_context_debug > 0)
        os_write_message(n.dsn ? "  Notification language probe: %.*s.\n" : "  Disposition language probe: %.*s.\n",
                         static_cast<int>(probe.size()), probe.data());
    bigvstring in;
    // The mapping sees at most the first 1024 bytes of the probe, so with a very long language
    // list or sender the last fields can be cut short or missing.
    biginitstring(&in, probe.data(), static_cast<int32_t>(probe.size() > 1024 ? 1024 : probe.size()));
    vstring out;
    out.length = 0;
    {
        // The output starts out as the beginning of the probe, at most 256 bytes, so that it has
        // defined content when the mapping is applied.
        int32_t k = in.length > 256 ? 256 : in.length;
        orve::cs_set(&out, in.body, k);
    }
    mmc_apply_mapping(c, &in, handle, &out, &n.flags);
    std::string result = vtext(out);
    if (c->mm_context_debug > 0)
        os_write_message(n.dsn ? "  Notification language result: %.*s.\n" : "  Disposition language result: %.*s.\n",
                         static_cast<int>(result.size()), result.data());
    // Empty fields are kept, since the meaning of a field lies in its position: "a||b" gives three
    // fields with the middle one empty. Even an empty result yields one field.
    size_t start = 0;
    for (;;) {
        size_t bar = result.find('|', start);
        n.fields.push_back(result.substr(start, bar == std::string::npos ? std::string::npos : bar - start));
        if (bar == std::string::npos)
            break;
        start = bar + 1;
    }
}

// Drops the options of an earlier read first. If the file does not open, n.options has nothing in
// it and option_text reports each key as missing.
void read_option_file(notice &n) {
    dispose_options(&n.options);
    FILE *fp = open_text(n, file_name(n, n.dsn ? "return_option.opt" : "disposition_option.opt"));
    if (fp != nullptr) {
        read_options(fp, &n.options, OPTION_FLAGS);
        os_close_file(fp);
    }
    // A disposition takes its charset from the option or from mapping field 1. A delivery status
    // notice does not, as its field 1 is the subject; its charset comes from the prefix file.
    if (!n.dsn) {
        bool present = false;
        n.text_charset = option_text(n, "TEXT_CHARSET", &present);
        if (n.text_charset.empty())
            n.text_charset = field(n, 1);
    }
}

// A From: already in the header is left alone. Otherwise a disposition entry with new_from set
// comes first, then the override postmaster, and last an address built from the option file, the
// channel and the master record.
void add_from(notice &n, const mm_disposition *entry) {
    mm_context *c = n.c;
    if (has_field(n.header, he_from))
        return;
    if (!n.dsn) {
        if (c->mm_context_debug > 0)
            os_write_message("  Computing From: field\n");
        if (entry != nullptr && entry->new_from.length > 0) {
            add_field(n.header, he_from, vtext(entry->val));
            return;
        }
    }
    if (c->mm_override_postmaster.length > 0) {
        if (c->mm_context_debug > 0)
            os_write_message("  Using override postmaster for From: %v.\n", &c->mm_override_postmaster);
        add_field(n.header, he_from, vtext(c->mm_override_postmaster));
        return;
    }
    const mm_channel *ch = return_channel(c);
    bool present = false;
    // The display name and the address are looked up separately, so the name can come from the
    // option file while the address comes from the channel or the master record.
    std::string personal = option_text(n, "RETURN_PERSONAL", &present);
    if (personal.empty() && ch != nullptr)
        personal = pool(ch->returnpersonal);
    if (personal.empty() && mm_master_table != nullptr)
        personal = vtext(mm_master_table->return_personal);
    std::string address = ch != nullptr ? pool(ch->returnaddress) : std::string();
    if (address.empty() && mm_master_table != nullptr)
        address = vtext(mm_master_table->return_address);
    // A name P and an address A give "P <A>"; without a name the bare address is used.
    std::string from = personal.empty() ? address : personal + " <" + address + ">";
    if (c->mm_context_debug > 0)
        os_write_message("  Constructed From: %.*s.\n", static_cast<int>(from.size()), from.data());
    add_field(n.header, he_from, from);
}

void add_subject(notice &n, const std::string &first_choice, bool encode, const std::string &fallback) {
    mm_context *c = n.c;
    if (has_field(n.header, he_subject))
        return;
    if (!n.dsn && c->mm_context_debug > 0)
        os_write_message("  Computing Subject: field\n");
    std::string s = first_choice;
    // Encoding applies to the first choice only; texts from the option file, the mapping or the
    // list below are used as they are stored.
    if (!s.empty() && encode) {
        bool eight = false;
        for (unsigned char ch : s)
            eight = eight || ch >= 128;
        if (eight) {
            bigvstring in, out;
            // The text is passed without an overflow chain, so it has to fit into the one string
            // and is cut at 1024 bytes.
            biginitstring(&in, s.data(), static_cast<int32_t>(s.size() > 1024 ? 1024 : s.size()));
            out.length = 0;
            bigvstringl *over = nullptr;
            vstring utf8;
            initstrings(&utf8, "UTF-8");
            he_encode_bigvstring(&in, nullptr, &out, &over, &utf8, false, false);
            s = long_text(&out, over);
            dispose_bigvstringl_list(&over);
        }
    }
    bool present = false;
    if (s.empty())
        s = option_text(n, "SUBJECT", &present);
    // Setting present here ends the search even if the field is empty, so a mapping with flag T
    // can ask for an empty subject. The field number differs because field 1 of a disposition
    // result is the charset.
    if (s.empty() && !present && flag(n, 'T'))
        s = field(n, n.dsn ? 1 : 2), present = true;
    if (s.empty() && !present && n.dsn) {
        // The prefix and suffix bits stand for text files, not for delivery results, and would
        // keep the tests below from matching.
        const int32_t a = c->mm_notary_actions & ~((1 << mm_action_prefix) | (1 << mm_action_suffix));
        // True when at least one action happened and none lies outside the set. Failed with
        // timedout matches the wider failure set below; failed with delivered matches no set and
        // leaves the plain "Delivery Notification".
        auto only = [&](std::initializer_list<int32_t> set) {
            int32_t m = 0;
            for (int32_t x : set)
                m |= 1 << x;
            return a != 0 && (a & ~m) == 0;
        };
        if (only({mm_action_errorreport}))
            s = "Problem during delivery processing";
        else if (only({mm_action_capture}))
            s = "Message Capture Copy";
        else
            s = "Delivery Notification";
        // The single actions are tested before the wider sets that contain them; in the other
        // order a manual abort would be announced as a general failure.
        if (only({mm_action_bounced}))
            s += ": Delivery has been manually aborted";
        else if (only({mm_action_timedout}))
            s += ": Delivery has timed out and failed";
        else if (only({mm_action_failed, mm_action_bounced, mm_action_timedout}))
            s += ": Delivery has failed";
        else if (only({mm_action_deferred}))
            s += ": Delivery has been deferred";
        else if (only({mm_action_delayed, mm_action_deferred}))
            s += ": Delivery has been delayed";
        else if (only({mm_action_delivered}))
            s += ": Delivery has been successful";
        else if (only({mm_action_forwarded}))
            s += ": Message successfully forwarded";
        else if (only({mm_action_security}))
            s += ": Potential security problem found";
    }
    if (s.empty() && !present && !n.dsn)
        s = fallback;
    add_field(n.header, he_subject, s);
}

bool copy_text_file(notice &n, const std::string &word, bool prefix, int32_t, const std::vector<mm_notary *> &entries,
                    const mm_disposition *entry) {
    mm_context *c = n.c;
    std::string name = file_name(n, std::string(n.dsn ? "return_" : "disposition_") + word + ".txt");
    if (c->mm_context_debug > 0)
        os_write_message(n.dsn ? "  Opening notification file: %.*s.\n" : "  Opening disposition file: %.*s.\n",
                         static_cast<int>(name.size()), name.data());
    FILE *fp = open_text(n, name);
    if (fp == nullptr) {
        if (c->mm_context_debug > 0)
            os_write_message("     File open failed (%d,%d)\n", c->mm_local_reply.os_val1, c->mm_local_reply.os_val2);
        return false;
    }
    if (prefix) {
        he_line_buffer **block = new_store();
        // The header reader is handed the context and not the file, so the open file is passed to
        // it through mm_option_file.
        c->mm_option_file = fp;
        const mm_channel *src = c->mm_source_channel;
        he_read_legal_header(block, c, mm_he_read_line, src != nullptr ? &src->header_read_options : nullptr);
        if (block[he_content_type] != nullptr) {
            std::string ct = line_text(block[he_content_type]);
            // The search runs on a lower-case copy, while the value is cut from the original at
            // the same place, so the charset keeps its spelling. The 8 is the length of
            // "charset=".
            std::string lc = lower(ct);
            size_t p = lc.find("charset=");
            if (p != std::string::npos) {
                std::string v = ct.substr(p + 8);
                // For "\"utf-8\"; x" the closing quote is at index 6, so five characters from
                // index 1 give utf-8. Without a closing quote the rest of the text is taken and
                // then cut at the first ";", blank or tab.
                if (!v.empty() && v.front() == '"')
                    v = v.substr(1, v.find('"', 1) == std::string::npos ? std::string::npos : v.find('"', 1) - 1);
                v = v.substr(0, v.find_first_of("; \t"));
                // Has to be known before the text lines are read, because the inserted header and
                // the detail lines are converted to this charset. A prefix that names no charset
                // leaves the earlier value in place.
                n.text_charset = v;
            }
        }
        he_write_aligned_header(block, 80, 20, 0, nullptr, nullptr, c, notice_line_writer);
        put_line(c, "");
        free_store(block);
    }
    bigvstring line;
    c->mm_option_file = fp;
    while (readbigvstring(fp, &line, 0)) {
        std::string t = vtext(line);
        // put_line writes a complete line of its own, so the file's line end is removed; files
        // with CR LF and with LF alone give the same output.
        while (!t.empty() && (t.back() == '\n' || t.back() == '\r'))
            t.pop_back();
        substitute(n, t, entries, entry);
    }
    // Keeps the context from holding on to a file that is closed in the next step.
    c->mm_option_file = nullptr;
    os_close_file(fp);
    return true;
}

// Called after the last text file, when the part's charset is settled. The list is emptied, so a
// second call writes nothing.
void write_later_lines(notice &n) {
    for (const std::string &l : n.later)
        put_line(n.c, convert_from_utf8(n, l, n.text_charset));
    n.later.clear();
}

// A true result also means that mm_charset_map holds the map from UTF-8 to this charset, and
// convert_from_utf8 uses that map straight afterwards. Empty, unknown and UTF-8 charsets all give
// false, and the text then stays as it is.
bool charset_convertible(notice &n, const std::string &charset) {
    if (charset.empty() || equal_ci(charset, "UTF-8"))
        return false;
    const int32_t to = charset_index(charset), from = charset_index("UTF-8");
    return to > 0 && from > 0 && mm_ensure_charset_map(n.c, from, to);
}

std::string convert_from_utf8(notice &n, const std::string &line, const std::string &charset) {
    if (!charset_convertible(n, charset))
        return line;
    char buf[CONVERTED_MAX + 8];
    int32_t len = 0;
    // The converted line is held to CONVERTED_MAX bytes, however long the input is; the buffer is
    // a few bytes larger than that limit.
    ch_apply_map(line.data(), static_cast<int32_t>(line.size()), buf, &len, CONVERTED_MAX, n.c->mm_charset_map->map);
    return std::string(buf, static_cast<size_t>(len > 0 ? len : 0));
}

// The strings are joined before they are split at line feeds, because a line may run on from one
// string into the next: "ab" and "c\nd" give the lines "abc" and "d".
void write_free_text(notice &n, const bigvstringl *detail, bool convert, const std::string &charset) {
    std::string all;
    for (const bigvstringl *d = detail; d != nullptr; d = d->link)
        all += vtext(d->val);
    std::string line;
    // Converts a whole line at a time, so a multi-byte UTF-8 character that was split between two
    // strings is complete again by then.
    auto flush = [&] { put_line(n.c, convert ? convert_from_utf8(n, line, charset) : line); line.clear(); };
    for (char ch : all) {
        if (ch == '\n')
            flush();
        else if (ch != '\r' && ch != '\0')
            line += ch;
    }
    // Writes a last line that has no line feed; a text that does end in one gets no extra empty
    // line here.
    if (!line.empty())
        flush();
}

} // namespace orve::complete
