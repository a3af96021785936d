/* circuit.cpp - the circuit-check configuration reader, the path texts and the monitor's fatal
 * exit (see circuit.h for the contract).
 *
 * A definition is a run of NAME=value pairs over one or more lines: a line that ends in ";"
 * (or inside an open quote or comment) continues it, any other line ends it, and an empty
 * line ends the one in progress. Each definition is checked in full before the next line is
 * read; the first error stops reading with reply 201 and its position.
 *
 * Traps: the name table's last entry is its header, so the tables grow when the path count
 * reaches their capacity; path records are copied whole when they grow.
 */
#include "log/circuit.h"

#include "config/aliasfile.h"
#include "config/master.h"
#include "config/pools.h"
#include "core/blanks.h"
#include "core/fatal.h"
#include "core/numbers.h"
#include "core/symtab.h"
#include "core/vstring.h"
#include "os/linereader.h"
#include "os/optionlist.h"
#include "os/options.h"
#include "os/osmsg.h"
#include "os/trace.h"
#include "syntax/datetime.h"
#include "syntax/iso8601.h"

#include <orve/os_environment.h>

#include <algorithm>
#include <cctype>
#include <climits>
#include <cstdarg>
#include <cstring>

rp_bufstruct mo_global_reply;

namespace {

constexpr rp_replyval MO_OPEN_FAILED = 170;
constexpr rp_replyval MO_CONTENT_ERROR = 201;
// Keep trailing blanks off, hand empty lines back (they end a definition).
constexpr int32_t TRIM_KEEP_EMPTY = 1;
constexpr int32_t INCLUDE_DEPTH_READCONFIG = -FILE_STACK_DEPTH;
constexpr int32_t EXPIRY_DEFAULT = 604800;
constexpr const char *DEFAULT_BASE = "19700101T000000Z";
// Local zone for date-times without "Z".
constexpr int32_t LOCAL_ZONE = 0;
// Abort code of the monitor's fatal exit.
constexpr int MO_ABORT_CODE = 2;

enum key_index {
    k_name,
    k_destination,
    k_recurrence,
    k_expiry,
    k_size,
    k_outstanding_max,
    k_average_threshold,
    k_average_threshold_command,
    k_maximum_threshold,
    k_priority,
    k_maximum_threshold_command,
    k_outstanding_command,
    k_expiry_command,
    k_failed_command,
    k_obsolete_command,
    key_count
};

constexpr const char *KEY_NAMES[key_count] = {
    "NAME",
    "DESTINATION",
    "RECURRENCE",
    "EXPIRY",
    "SIZE",
    "OUTSTANDING_MAX",
    "AVERAGE_THRESHOLD",
    "AVERAGE_THRESHOLD_COMMAND",
    "MAXIMUM_THRESHOLD",
    "PRIORITY",
    "MAXIMUM_THRESHOLD_COMMAND",
    "OUTSTANDING_COMMAND",
    "EXPIRY_COMMAND",
    "FAILED_COMMAND",
    "OBSOLETE_COMMAND",
};

struct integer_key {
    key_index key;
    int32_t mo_monitor_path::*slot;
    int32_t def, min, max;
};

constexpr integer_key SIZE_KEY{k_size, &mo_monitor_path::size, 0, 0, 5000000};
constexpr integer_key OUTSTANDING_KEY{k_outstanding_max, &mo_monitor_path::outstanding_limit, 5,
                                      1, 64};
constexpr integer_key MAX_THRESHOLD_KEY{k_maximum_threshold, &mo_monitor_path::max_threshold, 0,
                                        0, INT32_MAX};
constexpr integer_key PRIORITY_KEY{k_priority, &mo_monitor_path::priority, 3, 0, 4};
constexpr double AVERAGE_THRESHOLD_MAX = 1.0E31;

// The reader's working state.
struct LINK {
    rp_bufstruct *reply;
    bool error;
    bool between;
    option *options;
    indirect_file_stack stack;
};

void add_position(LINK &l) {
    const indirect_file_stack &st = l.stack;
    const int32_t depth = std::clamp(st.index, 1, FILE_STACK_DEPTH);
    catvstrings(&l.reply->rp_line, " -- line #");
    catinteger(&l.reply->rp_line, st.line_count[depth - 1], 10, 0);
    catvstrings(&l.reply->rp_line, " in file ");
    catvstring(&l.reply->rp_line, &st.names[depth - 1]);
}

// Reports an error of content: the text (with %v for a vstring argument), then the position.
void doerror(LINK &l, const char *fmt, const vstring *arg = nullptr) {
    l.reply->rp_val = MO_CONTENT_ERROR;
    l.reply->os_val1 = 0;
    l.reply->os_val2 = 0;
    l.reply->rp_line.length = 0;
    for (const char *p = fmt; *p != '\0'; ++p) {
        if (p[0] == '%' && p[1] == 'v' && arg != nullptr) {
            catvstring(&l.reply->rp_line, arg);
            ++p;
        } else {
            catnchar(&l.reply->rp_line, p, 1);
        }
    }
    add_position(l);
    l.error = true;
    mm_master_table->monitor_paths_use--;
    dispose_options(&l.options);
}

vstring key_name(key_index k) {
    vstring v{};
    orve::cs_sets(&v, KEY_NAMES[k]);
    return v;
}

// The value of a key cut at 1024 characters; false when the key is absent.
bool key_value(LINK &l, key_index k, bigvstring *val) {
    vstring name = key_name(k);
    val->length = 0;
    return get_option_bigstring(&l.options, &name, val);
}

// A value of up to 256 characters, for keys that hold no stored text.
bool short_value(LINK &l, key_index k, vstring *val) {
    bigvstring big{};
    if (!key_value(l, k, &big)) return false;
    orve::cs_set(val, big.body, std::min<int32_t>(big.length, vstring::capacity));
    return true;
}

// Stores a text key; absent gives `absent`, an empty value handle 0. False on an error.
bool simple_string_parameter(LINK &l, key_index k, int32_t *slot, int32_t absent) {
    bigvstring big{};
    if (!key_value(l, k, &big)) {
        *slot = absent;
        return true;
    }
    if (big.length > MO_TEXT_MAX) {
        vstring name = key_name(k);
        doerror(l, "Circuitcheck path value of %v is too long", &name);
        return false;
    }
    vstring v{};
    orve::cs_set(&v, big.body, big.length);
    const int32_t handle = mo_put_pool_string(&v);
    if (handle < 0) {
        doerror(l, "No room in string pool for circuitcheck string");
        return false;
    }
    *slot = handle;
    return true;
}

void simple_integer_parameter(LINK &l, const integer_key &k, mo_monitor_path &path) {
    int32_t value = k.def;
    vstring v{};
    if (short_value(l, k.key, &v) && v.length > 0) {
        int32_t pos = 1, n = 0;
        if (getnum(&v, &pos, &n, orve::byte_set_of(" \t"))) value = std::clamp(n, k.min, k.max);
    }
    path.*k.slot = value;
}

void simple_real_parameter(LINK &l, mo_monitor_path &path) {
    double value = 0.0;
    vstring v{};
    if (short_value(l, k_average_threshold, &v) && v.length > 0) {
        int32_t pos = 1;
        double x = 0.0;
        if (getreal(&v, &pos, &x, orve::byte_set_of(" \t")))
            value = std::min(x, AVERAGE_THRESHOLD_MAX);
    }
    path.average_threshold = value;
}

bool recurrence_parameter(LINK &l, mo_monitor_path &path) {
    vstring v{};
    if (short_value(l, k_recurrence, &v)) compress_blanks(&v, &v);
    if (v.length == 0) {
        doerror(l, "Circuitcheck path definition must contain a recurrence formula");
        return false;
    }
    vstring base{}, rule{};
    if (std::isdigit(static_cast<unsigned char>(v.body[0]))) {
        const char *blank = static_cast<const char *>(std::memchr(v.body, ' ', v.length));
        if (blank == nullptr) {
            doerror(l, "Invalid base time in recurrence specification");
            return false;
        }
        const int32_t word = static_cast<int32_t>(blank - v.body);
        orve::cs_set(&base, v.body, word);
        orve::cs_set(&rule, blank + 1, v.length - word - 1);
    } else {
        orve::cs_sets(&base, DEFAULT_BASE);
        rule = v;
    }
    path.base = time_vector{};
    if (!he_decode_iso_8601(&path.base, &base, LOCAL_ZONE)) {
        doerror(l, "Invalid base time in recurrence specification");
        return false;
    }
    he_shift_datetime(&path.base);
    path.recurrence = he_recurrence{};
    if (!he_decode_recurrence(&path.recurrence, &rule, LOCAL_ZONE)) {
        doerror(l, "Invalid recurrence specification in circuitcheck path");
        return false;
    }
    return true;
}

bool period_parameter(LINK &l, mo_monitor_path &path) {
    vstring v{};
    if (!short_value(l, k_expiry, &v)) {
        path.expiry = EXPIRY_DEFAULT;
        return true;
    }
    time_vector t{};
    if (!he_decode_iso_8601p(&t, &v)) {
        doerror(l, "Invalid period specification in circuitcheck path");
        return false;
    }
    const int64_t seconds =
        ((((int64_t{t.month} * 31 + t.day) * 24 + t.hour) * 60 + t.minute) * 60) + t.second;
    path.expiry = static_cast<int32_t>(std::min<int64_t>(seconds, INT32_MAX));
    return true;
}

bool legal_name(const vstring &name) {
    for (int32_t i = 0; i < name.length; i++) {
        const unsigned char c = static_cast<unsigned char>(name.body[i]);
        if (!std::isalnum(c) && c != '-') return false;
    }
    return true;
}

// Makes room for one more path: grows the name table and the path array together.
bool mo_check_array_size(mm_master_record &m) {
    if (m.monitor_paths_use < m.monitor_paths_size) return true;
    int32_t size = m.monitor_paths_size;
    if (!sy_resize_calc(&size, MO_PATHS_MAX, 1)) return false;
    auto *paths =
        static_cast<mo_monitor_path *>(os_malloc(static_cast<unsigned>(size) * sizeof(mo_monitor_path)));
    if (paths == nullptr) return false;
    int32_t names_size = m.monitor_paths_size;
    if (!sy_resize(&names_size, MO_PATHS_MAX, 1, &m.monitor_names) || names_size != size) {
        os_free(paths);
        return false;
    }
    std::memset(paths, 0, static_cast<size_t>(size) * sizeof(mo_monitor_path));
    if (m.monitor_paths != nullptr)
        std::memcpy(paths, m.monitor_paths,
                    static_cast<size_t>(m.monitor_paths_size) * sizeof(mo_monitor_path));
    os_free(m.monitor_paths);
    m.monitor_paths = paths;
    m.monitor_paths_size = size;
    return true;
}

void doend(LINK &l) {
    mm_master_record &m = *mm_master_table;
    if (l.between || l.options == nullptr) {
        dispose_options(&l.options);
        l.between = true;
        return;
    }
    hash_options(l.options);
    m.monitor_paths_use++;
    if (!mo_check_array_size(m)) {
        doerror(l, "Too many circuitcheck paths in paths file");
        return;
    }
    mo_monitor_path &path = m.monitor_paths[m.monitor_paths_use - 1];
    path = mo_monitor_path{};

    vstring name{};
    if (!short_value(l, k_name, &name)) return doerror(l, "Circuitcheck paths must be named");
    if (name.length == 0) return doerror(l, "Zero length circuitcheck path name");
    if (!legal_name(name))
        return doerror(l, "Circuitcheck path name %v contains an illegal character", &name);
    sy_tableindex at = static_cast<sy_tableindex>(m.monitor_paths_use);
    const sy_error added = sy_find(&name, m.monitor_names, m.monitor_paths_size, sy_newsym, &at,
                                   static_cast<sy_tableindex>(m.monitor_paths_use));
    if (added == sy_duplicate) return doerror(l, "Duplicate circuitcheck path name not allowed");
    if (added != sy_success) return doerror(l, "Internal error storing circuitcheck path name");

    bigvstring probe{};
    if (!key_value(l, k_destination, &probe))
        return doerror(l, "Circuitcheck path definition must contain a destination");
    if (!simple_string_parameter(l, k_destination, &path.destination_address, 0)) return;
    if (!recurrence_parameter(l, path) || !period_parameter(l, path)) return;
    simple_integer_parameter(l, SIZE_KEY, path);
    simple_integer_parameter(l, OUTSTANDING_KEY, path);
    simple_real_parameter(l, path);
    if (!simple_string_parameter(l, k_average_threshold_command, &path.average_threshold_command,
                                 -1))
        return;
    simple_integer_parameter(l, MAX_THRESHOLD_KEY, path);
    simple_integer_parameter(l, PRIORITY_KEY, path);
    const std::pair<key_index, int32_t mo_monitor_path::*> commands[] = {
        {k_maximum_threshold_command, &mo_monitor_path::max_threshold_command},
        {k_outstanding_command, &mo_monitor_path::outstanding_command},
        {k_expiry_command, &mo_monitor_path::expiry_command},
        {k_failed_command, &mo_monitor_path::failed_command},
        {k_obsolete_command, &mo_monitor_path::bogus_command},
    };
    for (const auto &[key, slot] : commands)
        if (!simple_string_parameter(l, key, &(path.*slot), -1)) return;
    dispose_options(&l.options);
    l.between = true;
}

// Allocates the two tables when start-up left them unset, and empties the name table.
bool prepare_tables(mm_master_record &m) {
    if (m.monitor_paths_size < 1) m.monitor_paths_size = MO_PATHS_START;
    m.monitor_paths_size = std::min(m.monitor_paths_size, MO_PATHS_MAX);
    const auto n = static_cast<unsigned>(m.monitor_paths_size);
    if (m.monitor_names == nullptr)
        m.monitor_names = static_cast<sy_tableentry *>(os_malloc(n * sizeof(sy_tableentry)));
    if (m.monitor_paths == nullptr) {
        m.monitor_paths = static_cast<mo_monitor_path *>(os_malloc(n * sizeof(mo_monitor_path)));
        if (m.monitor_paths != nullptr)
            std::memset(m.monitor_paths, 0, n * sizeof(mo_monitor_path));
    }
    if (m.monitor_names == nullptr || m.monitor_paths == nullptr) return false;
    sy_initialize(m.monitor_names, m.monitor_paths_size, sy_caseinsensitive);
    return true;
}

void set_reply(rp_bufstruct *reply, rp_replyval value, const char *text, int e1, int e2) {
    reply->rp_val = value;
    reply->rp_line.length = 0;
    catvstrings(&reply->rp_line, text);
    reply->os_val1 = e1;
    reply->os_val2 = e2;
}

} // namespace

int32_t mo_put_pool_string(const vstring *str) {
    if (str->length > MO_TEXT_MAX) return -1;
    return mm_put_pool_string(str, MO_STRING_POOL, false);
}

void mo_get_pool_string(vstring *str, int32_t pool_index) {
    mm_get_pool_string(str, pool_index);
}

bool mo_read_config_file(rp_bufstruct *mm_global_reply_) {
    mm_master_record &m = *mm_master_table;
    m.monitor_paths_use = 0;
    if (!prepare_tables(m)) {
        set_reply(mm_global_reply_, MO_CONTENT_ERROR,
                  "Internal error storing circuitcheck path name", 0, 0);
        return false;
    }
    FILE *f = nullptr;
    vstring fname{};
    orve::cs_sets(&fname, MO_CONFIG_FILE);
    int e1 = 0, e2 = 0;
    const int opened = os_open_file(&f, &fname, readconfig, 0, &e1, &e2);
    if (opened == 0) return true;
    if (opened != 1) {
        set_reply(mm_global_reply_, MO_OPEN_FAILED,
                  "cannot open existing circuitcheck configuration file (check file protection)",
                  e1, e2);
        return false;
    }
    LINK l{};
    l.reply = mm_global_reply_;
    l.between = true;
    l.stack.first_ptr = &f;
    l.stack.index = 1;
    l.stack.names[0] = fname;
    l.stack.report = true;
    l.stack.report_names = false;
    l.stack.trim = TRIM_KEEP_EMPTY;
    l.stack.maxind = INCLUDE_DEPTH_READCONFIG;
    const orve::byte_set comments = mm_comment_set();
    vstring_option_state state{};
    bigvstring line{};
    while (!l.error) {
        const int32_t r = bigread_file_stack(&l.stack, &comments, &line, &e1, &e2);
        if (r == 0) break;
        if (r < 0) {
            set_reply(l.reply, MO_OPEN_FAILED, "cannot open circuitcheck include file ", e1, e2);
            vstring name{};
            orve::cs_set(&name, line.body, std::min<int32_t>(line.length, vstring::capacity));
            catvstring(&l.reply->rp_line, &name);
            dispose_options(&l.options);
            l.error = true;
            break;
        }
        if (r != 1) continue;
        if (line.length == 0) {
            doend(l);
            continue;
        }
        bigvstring_options(&line, l.between, &l.options, &state);
        l.between = false;
        const bool open = state.quoted || state.comment_index > 0;
        if (line.body[line.length - 1] != ';' && !open) doend(l);
    }
    if (!l.error) doend(l);
    dispose_options(&l.options);
    close_file_stack(&l.stack);
    os_close_file(f);
    return !l.error;
}

void mo_abort_program(const char *message, int32_t len, bool mo_issue_reply) {
    vstring text{};
    if (message != nullptr && len > 0) catnchar(&text, message, len);
    if (mo_issue_reply) {
        const rp_bufstruct &r = mo_global_reply;
        catvstrings(&text, " -- ");
        catvstring(&text, &r.rp_line);
        if ((r.rp_val == 169 || r.rp_val == 170) && r.os_val1 != 0 && r.os_val1 % 2 == 0) {
            catvstrings(&text, ": ");
            caterrormessage(&text, r.os_val1, false);
            catvstrings(&text, " (");
            catinteger(&text, r.os_val1, 10, 0);
            catvstrings(&text, ")");
            if (r.os_val2 != 0 && r.os_val2 % 2 == 0) {
                catvstrings(&text, " (");
                catinteger(&text, r.os_val2, 10, 0);
                catvstrings(&text, ")");
            }
        }
    }
    debug_write_line("%.*s\n\n", text.length, text.body);
    char buf[vstring::capacity + 1];
    std::memcpy(buf, text.body, static_cast<size_t>(text.length));
    buf[text.length] = '\0';
    orve::raise_fatal(MO_ABORT_CODE, buf);
}
