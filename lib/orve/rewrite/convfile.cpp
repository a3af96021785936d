/* convfile.cpp - the conversion file and the personal conversion file (see conversion.h).
 *
 * Entries: "NAME=value; ..." pairs over one or more lines (every line but the last ends with
 * ";", or the line ends inside a quoted string or a comment); an empty line or the end of the
 * file ends an entry, comment lines do not. Keywords ignore case, the first occurrence counts,
 * unknown names are ignored, values are cut at 256 (OUT-ENCODING reads up to 1024).
 * An entry is completed (`doend`) into the next table slot in the fixed keyword order below,
 * which fixes the order of its strings in the pool. A pool that cannot grow drops the entry
 * being filled; strings it had already put stay in the pool, unused.
 */
#include "rewrite/conversion.h"

#include <cstdio>

#include "config/aliasfile.h"
#include "config/image.h"
#include "config/master.h"
#include "config/pools.h"
#include "core/blanks.h"
#include "core/numbers.h"
#include "core/vstring.h"
#include "encoding/names.h"
#include "os/linereader.h"
#include "os/optionlist.h"
#include "os/osfile.h"

#include <orve/os_environment.h>

namespace {

// Reads the main or the personal conversion file into a growing table of entries whose strings
// live in a string pool. The read loop takes lines from a stack of include files and gathers their
// keyword pairs in one option list. When an entry is complete, doend takes a table slot and fill
// turns the pairs into pool handles and integers. A conv_reader carries the state between these
// steps, and its error flag ends the loop. The order of calls in fill matters, because the strings
// of a list must reach the pool back to back.
constexpr char CONVERSION_FILE[] = "ORVE_CONVERSION_FILE";
constexpr char PERSONAL_CONVERSION_FILE[] = "ORVE_PERSONAL_CONVERSION_FILE";
constexpr int32_t TRIM_TRAILING_BLANKS = 1;

// table, size and use point at the caller's variables, so growth and new entries show there at
// once. pairs is owned here and freed by doend. pool_full tells a failed put from an absent
// keyword, since both give a negative handle.
struct conv_reader {
    indirect_file_stack st{};
    bool personal = false;
    int32_t pool = MM_CONVERSION_POOL;
    mm_conversion_type **table = nullptr;
    int32_t *size = nullptr;
    int32_t *use = nullptr;
    option *pairs = nullptr;
    bool line_read = false;
    bool error = false;
    bool pool_full = false;
};

bool keyword(conv_reader &r, const char *name, vstring *value) {
    vstring key{};
    orve::cs_sets(&key, name);
    return get_option_string(&r.pairs, &key, value);
}

// sequence is true for the members of a list, which are later found by stepping from one string to
// the next, and false for single strings. The pool_full flag stays set, so fill can run on and
// doend looks at it once at the end.
int32_t put(conv_reader &r, const vstring &value, bool sequence) {
    const int32_t h = mm_put_pool_string(&value, r.pool, sequence);
    if (h < 0) r.pool_full = true;
    return h;
}

int32_t string_parameter(conv_reader &r, const char *name) {
    vstring value{};
    if (!keyword(r, name, &value)) return -1;
    return put(r, value, false);
}

int32_t integer_parameter(conv_reader &r, const char *name, int32_t dflt) {
    vstring key{};
    orve::cs_sets(&key, name);
    int32_t v = dflt;
    // The default is returned when the call reports false, whatever it may have left in v.
    return get_option_int(&r.pairs, &key, &v) ? v : dflt;
}

// Strings "NAME0", "NAME1", ... up to the first gap at or past the lower bound.
mm_conversion_multiples multiple_parameter(conv_reader &r, const char *name, int32_t lower) {
    const mm_master_record &m = *mm_master_table;
    const int32_t used = m.string_pool[r.pool] ? m.string_pool_use[r.pool] : 0;
    // This is the handle the next stored string will get. Offsets count from 1, so with 40 bytes
    // used the list starts at offset 41. It is set even if the list stays empty, so readers have
    // to go by count.
    mm_conversion_multiples list{(r.pool << MM_POOL_SHIFT) + used + 1, 0};
    int32_t gap = 0;
    for (;;) {
        char key[96];
        // The number tried is the strings stored so far plus the missing names passed over since
        // the last stored one.
        std::snprintf(key, sizeof key, "%s%d", name, list.count + gap);
        vstring value{};
        if (keyword(r, key, &value)) {
            const vstring empty{};
            // Missing names before a found one are stored as empty strings, so string k still
            // belongs to NAMEk. With lower 3 and only NAME0 and NAME2 given, NAME1 leaves gap 1,
            // then NAME2 stores an empty string and its own value, and count ends at 3.
            for (; gap > 0; gap--, list.count++)
                if (put(r, empty, true) < 0) return list;
            if (put(r, value, true) < 0) return list;
            list.count++;
        } else if (list.count + gap < lower) {
            // A gap is only noted here and not stored. With lower 3 and only NAME0 given, the
            // search ends at NAME3 with count 1, so missing names at the end shorten the list.
            gap++;
        } else {
            return list;
        }
    }
}

void fill(conv_reader &r, mm_conversion_type &e) {
    // Clears what the slot held before, and gives the mm_dummy fields, which are not set below,
    // the value 0.
    e = mm_conversion_type{};
    e.in_type = string_parameter(r, "IN-TYPE");
    e.in_subtype = string_parameter(r, "IN-SUBTYPE");
    e.in_parameter_name = multiple_parameter(r, "IN-PARAMETER-NAME-", 0);
    // The number of names is the lower bound, so a missing value or default does not end the list
    // early and the rest keep the index of their name. The OUT lists further down use 0 and end at
    // the first missing number.
    e.in_parameter_value = multiple_parameter(r, "IN-PARAMETER-VALUE-", e.in_parameter_name.count);
    e.in_parameter_default =
        multiple_parameter(r, "IN-PARAMETER-DEFAULT-", e.in_parameter_name.count);
    e.in_dparameter_name = multiple_parameter(r, "IN-DPARAMETER-NAME-", 0);
    e.in_dparameter_value =
        multiple_parameter(r, "IN-DPARAMETER-VALUE-", e.in_dparameter_name.count);
    e.in_dparameter_default =
        multiple_parameter(r, "IN-DPARAMETER-DEFAULT-", e.in_dparameter_name.count);
    e.in_subject = string_parameter(r, "IN-SUBJECT");
    e.in_description = string_parameter(r, "IN-DESCRIPTION");
    e.in_language = string_parameter(r, "IN-LANGUAGE");
    e.in_disposition = string_parameter(r, "IN-DISPOSITION");
    e.in_a1_format = string_parameter(r, "IN-A1-FORMAT");
    e.in_a1_function = string_parameter(r, "IN-A1-FUNCTION");
    e.in_a1_type = string_parameter(r, "IN-A1-TYPE");
    e.in_message_context = string_parameter(r, "IN-MESSAGE-CONTEXT");
    e.in_channel = string_parameter(r, "IN-CHAN");
    e.part_number = string_parameter(r, "PART-NUMBER");
    e.attachment_number = string_parameter(r, "ATTACHMENT-NUMBER");
    e.tag = string_parameter(r, "TAG");
    // IN-CHANNEL is a second spelling, looked up when IN-CHAN is absent. The pool_full test is
    // needed because -1 can also come from a failed put; OUT-CHAN works the same way.
    if (e.in_channel == -1 && !r.pool_full) e.in_channel = string_parameter(r, "IN-CHANNEL");
    e.out_channel = string_parameter(r, "OUT-CHAN");
    if (e.out_channel == -1 && !r.pool_full) e.out_channel = string_parameter(r, "OUT-CHANNEL");
    e.out_type = string_parameter(r, "OUT-TYPE");
    e.out_subtype = string_parameter(r, "OUT-SUBTYPE");
    e.out_a1_format = string_parameter(r, "OUT-A1-FORMAT");
    e.out_a1_function = string_parameter(r, "OUT-A1-FUNCTION");
    e.out_a1_type = string_parameter(r, "OUT-A1-TYPE");
    e.out_message_context = string_parameter(r, "OUT-MESSAGE-CONTEXT");
    e.out_language = string_parameter(r, "OUT-LANGUAGE");
    e.out_description = string_parameter(r, "OUT-DESCRIPTION");
    e.out_disposition = string_parameter(r, "OUT-DISPOSITION");
    e.out_parameter_name = multiple_parameter(r, "OUT-PARAMETER-NAME-", 0);
    e.out_parameter_value = multiple_parameter(r, "OUT-PARAMETER-VALUE-", 0);
    e.out_dparameter_name = multiple_parameter(r, "OUT-DPARAMETER-NAME-", 0);
    e.out_dparameter_value = multiple_parameter(r, "OUT-DPARAMETER-VALUE-", 0);
    e.parameter_symbol = multiple_parameter(r, "PARAMETER-SYMBOL-", 0);
    e.dparameter_symbol = multiple_parameter(r, "DPARAMETER-SYMBOL-", 0);
    e.parameter_copy = multiple_parameter(r, "PARAMETER-COPY-", 0);
    e.dparameter_copy = multiple_parameter(r, "DPARAMETER-COPY-", 0);
    vstring mode{};
    if (keyword(r, "OUT-MODE", &mode)) {
        vstring separator{};
        // One keyword fills two fields: the mode is returned as a number and the separator comes
        // back as text for the pool.
        e.out_mode = get_content_mode(&mode, &separator);
        e.out_separator = put(r, separator, false);
    } else {
        e.out_mode = -1;
        e.out_separator = -1;
    }
    vstring key{};
    orve::cs_sets(&key, "OUT-ENCODING");
    bigvstring encoding{};
    e.out_encoding = get_option_bigstring(&r.pairs, &key, &encoding)
                         ? get_content_encoding(&encoding)
                         : -1;
    e.command = string_parameter(r, "COMMAND");
    e.call = string_parameter(r, "CALL");
    e.fdl_string = string_parameter(r, "FDL-STRING");
    // RELABEL and DELETE take effect from 1 up when entries are matched, so the default -1 and a
    // given 0 act alike.
    e.relabel = integer_parameter(r, "RELABEL", -1);
    e.delete_part = integer_parameter(r, "DELETE", -1);
    e.service = string_parameter(r, "SERVICE");
    e.service_call = string_parameter(r, "SERVICE-CALL");
    e.service_command = string_parameter(r, "SERVICE-COMMAND");
    e.fdl_override = integer_parameter(r, "FDL-OVERRIDE", 0);
    e.original_header_file = integer_parameter(r, "ORIGINAL-HEADER-FILE", 0);
    e.message_header_file = integer_parameter(r, "MESSAGE-HEADER-FILE", 0);
    e.override_header_file = integer_parameter(r, "OVERRIDE-HEADER-FILE", 0);
    e.override_option_file = integer_parameter(r, "OVERRIDE-OPTION-FILE", 0);
}

void fail_here(conv_reader &r, const char *text) {
    mm_set_reply(201, text);
    mm_add_position(&r.st);
    r.error = true;
}

// Completes the entry collected since the last completion.
void doend(conv_reader &r) {
    // Makes a repeated call harmless: several empty lines in a row, or an empty line before the
    // end of the file, complete an entry once.
    if (!r.line_read) return;
    r.line_read = false;
    if (r.pairs != nullptr) {
        void *block = *r.table;
        // The call may replace the block, so the caller's pointer is written back before the
        // result is looked at.
        const bool room = mm_check_array_size(*r.use, r.size, MM_CONVERSION_MAX, 1,
                                              sizeof(mm_conversion_type), &block);
        *r.table = static_cast<mm_conversion_type *>(block);
        if (!room || block == nullptr) {
            fail_here(r, "no room in conversion table for conversion rule");
        } else {
            (*r.use)++;
            fill(r, (*r.table)[*r.use - 1]);
            // The slot is given back by lowering the count, so a half-filled entry stays out of
            // reach of the searches.
            if (r.pool_full) {
                (*r.use)--;
                fail_here(r, "no room in pool for conversion data");
            }
        }
    }
    dispose_options(&r.pairs);
}

// Expects a line with its trailing blanks already removed, else "A=1; " would seem to end the
// entry. The length test keeps the index from going below 0.
bool ends_entry(const bigvstring &line, const vstring_option_state &state) {
    if (state.quoted || state.comment_index > 0) return false;
    return line.length == 0 || line.body[line.length - 1] != ';';
}

} // namespace

bool mm_read_conversion_file(bool personal, mm_conversion_type **conversion,
                             int32_t *conversion_size, int32_t *conversion_use) {
    *conversion_use = 0;
    if (mm_master_table == nullptr) return false;
    if (personal && os_environment.jacket_access) return true;
    vstring name{};
    orve::cs_sets(&name, personal ? PERSONAL_CONVERSION_FILE : CONVERSION_FILE);
    FILE *f = nullptr;
    int e1 = 0, e2 = 0;
    const int opened = os_open_file(&f, &name, personal ? read_only : readconfig, 0, &e1, &e2);
    // For the personal file this covers both a missing file and a failed open. The two branches
    // below therefore concern the main file alone.
    if (opened != 1 && personal) return true;
    if (opened == 0) {
        mm_add_file_member(&name, 0);
        return true;
    }
    if (opened < 0) {
        mm_set_reply(170, "cannot open existing conversion file (check file protection)");
        mm_global_reply.os_val1 = e1;
        mm_global_reply.os_val2 = e2;
        return false;
    }
    if (!personal) mm_add_file_member(&name, e1);

    conv_reader r;
    r.personal = personal;
    r.pool = personal ? MM_PERSONAL_CONVERSION_POOL : MM_CONVERSION_POOL;
    r.table = conversion;
    r.size = conversion_size;
    r.use = conversion_use;
    r.st.first_ptr = &f;
    r.st.files[0] = f;
    r.st.index = 1;
    r.st.names[0] = name;
    r.st.trim = TRIM_TRAILING_BLANKS;
    r.st.report = !personal;
    r.st.report_names = !personal;
    r.st.maxind = personal ? FILE_STACK_DEPTH : -FILE_STACK_DEPTH;
    const orve::byte_set comments = mm_comment_set();
    bigvstring line{};
    vstring_option_state state{};
    while (!r.error) {
        const int32_t got = bigread_file_stack(&r.st, &comments, &line, &e1, &e2);
        if (got == 0) break;
        if (got == 2) {
            mm_add_file_member(&r.st.names[r.st.index - 1], e1);
            continue;
        }
        if (got < 0) {
            // The entry before the failed include is completed first. If that fails too, its own
            // reply is kept and not overwritten by the 170 below.
            doend(r);
            if (r.error) break;
            mm_set_reply(170, "cannot open conversion include file ", line.body, line.length);
            mm_global_reply.os_val1 = e1;
            mm_global_reply.os_val2 = e2;
            r.error = true;
            break;
        }
        bigtrim_blanks(&line);
        if (line.length == 0) {
            // An empty line completes the entry even while a quoted string or comment is still
            // open, since the parser state is not looked at here.
            doend(r);
            continue;
        }
        bigvstring_options(&line, r.pairs == nullptr, &r.pairs, &state);
        r.line_read = true;
        if (ends_entry(line, state)) doend(r);
    }
    // Completes a last entry whose final line ends in ";" with no empty line after it.
    if (!r.error) doend(r);
    dispose_options(&r.pairs);
    close_file_stack(&r.st);
    os_close_file(f);
    return !r.error;
}
