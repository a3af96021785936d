/* optionwriter.cpp - the main option file writer (see optionwriter.h).
 *
 * Most keys are printed through their reader rows (option_keys.h), which give the field and
 * its kind, so that the writer and the reader agree on every field; the rest are spelled out
 * step by step in the order of the output.
 */
#include "config/optionwriter.h"

#include <cstring>

#include "auth/digest_names.h"
#include "config/option_keys.h"
#include "config/optionfile.h"
#include "core/compare.h"
#include "core/fatal.h"
#include "core/vstring.h"
#include "os/osfile.h"
#include "os/trace.h"
#include "syntax/header_labels.h"

namespace {

// Applied to a use count only when growth is asked for: 100 entries in use become 140 before any
// headroom is added.
constexpr double GROWTH_FACTOR = 1.4;
// Added to each string pool size whether or not growth is asked for, unlike the headroom of the
// other tables, which drops out without growth.
constexpr int32_t POOL_HEADROOM = 1000;
constexpr int32_t FILE_MEMBER_HEADROOM = 4;
// Bounds the loop over the spamfilter arrays of the master record, so those arrays need at least
// this many elements.
constexpr int32_t SPAM_FILTERS = 4;
// The numbered actions follow two fixed ones in spamfilter_actions, so each filter's row there
// needs at least 8 + 2 = 10 slots.
constexpr int32_t SPAM_NUMBERED_ACTIONS = 8;
// This and the DEFAULT_ constants below decide when a key is left out. An omitted key comes back
// as whatever the reader defaults to, so a constant has to move together with the reader's
// default; otherwise a written file reads back with a different value and no message.
constexpr int32_t DEFAULT_SNDOPR_PRIORITY = 5;
constexpr int32_t DEFAULT_QUEUE_CACHE_MODE = 2;
constexpr int32_t DEFAULT_NOTARY_QUOTE = 37;
constexpr int32_t DEFAULT_MM_MBC = 4;
constexpr int32_t DEFAULT_MM_MBF = 16;
constexpr int32_t DEFAULT_CHUNK_CACHE_LIMIT = 1024;
constexpr int32_t DEFAULT_DESCRIBE_CACHE_LIMIT = 256;
// Counted in bytes, while the header limit it is compared with is counted in blocks; it is divided
// by the block size at the point of use.
constexpr int32_t DEFAULT_HEADER_BYTES = 2048000;
// An ALIAS_MAGIC that reads back as the default without DIRSYNC_HACK.
constexpr int32_t ALIAS_MAGIC_IGNORED = 4321;

// Searches the runs in order with an exact, case-sensitive comparison, and the first row of that
// name wins. Each lookup is a linear scan, which is repeated for every key printed. Callers must
// cope with nullptr for a name that has no row.
const mm_option_key *row(const char *name) {
    for (const auto &run : MM_OPTION_RUNS)
        for (const mm_option_key &k : run)
            if (std::strcmp(k.name, name) == 0) return &k;
    return nullptr;
}

// Binds one open stream to one master record for the length of a single write. The when_ methods
// look up a key's reader row, test the stored value and hand the name to key(), which looks the
// row up again and picks the format from its kind. Nothing is copied from the record and the
// stream is not closed here, so both must outlive the writer.
class writer {
  public:
    writer(FILE *f, const mm_master_record &m) : f_(f), m_(m) {}

    // Reads a field through the byte offset held in its reader row. Nothing checks T against the
    // row's kind, so the caller must pick the matching type; a wrong one reinterprets whatever
    // bytes lie at that offset.
    template <class T> const T &at(const mm_option_key &k) const {
        return *reinterpret_cast<const T *>(reinterpret_cast<const char *>(&m_) + k.offset);
    }

    void text(const char *key, const char *body, int32_t n) const {
        // The clamp to 0 matters because printf takes a negative precision as no precision at all
        // and would print on to the next zero byte. With a precision given, the body needs no
        // terminator.
        std::fprintf(f_, "%s=%.*s\n", key, n < 0 ? 0 : n, body);
    }
    void text(const char *key, const vstring &v) const { text(key, v.body, v.length); }
    void number(const char *key, int32_t n) const { std::fprintf(f_, "%s=%d\n", key, n); }

    // A key printed as its reader row stores it.
    void key(const char *name) const {
        const mm_option_key *k = row(name);
        // A name without a reader row prints nothing and reports nothing, so a misspelt name in
        // one of the lists below simply loses its line in the output.
        if (k == nullptr) return;
        switch (k->kind) {
        case mm_key_kind::text:
        case mm_key_kind::store_text:
            text(name, at<vstring>(*k));
            break;
        case mm_key_kind::real_open:
            // The blank in the format reserves a sign column, so 1.5 comes out as " 1.50000E+00"
            // right after the equals sign and a negative value has its minus there.
            std::fprintf(f_, "%s=% .5E\n", name, at<double>(*k));
            break;
        case mm_key_kind::int_list: {
            // The row's offset points at the first element and count gives the length of the
            // array, so the elements must be adjacent int32_t values in the record.
            const int32_t *v = &at<int32_t>(*k);
            std::fprintf(f_, "%s=", name);
            // The first element goes out without a comma and the later ones with a leading one: 5,
            // 10, 15 gives "5,10,15". A count of 0 leaves the value empty but still ends the line.
            for (int32_t i = 0; i < k->count; i++) std::fprintf(f_, i ? ",%d" : "%d", v[i]);
            std::fputc('\n', f_);
            break;
        }
        case mm_key_kind::special:
            // Special rows are told apart by their hook, and only the character-code hook has a
            // printed form here. A key with another hook produces no line when it is passed to
            // key().
            if (k->hook == mm_keys::char_code_key) {
                // The cast keeps codes above 127 positive where char is signed: byte 0xE9 prints
                // as 233 rather than -23.
                number(name, static_cast<unsigned char>(at<char>(*k)));
                break;
            }
            break;
        default:
            // Every kind not handled above is taken to be a 32-bit integer. A new row kind with
            // another storage type needs its own case, or this reads it wrongly.
            number(name, at<int32_t>(*k));
            break;
        }
    }
    void keys(std::initializer_list<const char *> names) const {
        for (const char *n : names) key(n);
    }
    // A text key when its length is above 0 (set) or 0 and above (not negative).
    void when_set(std::initializer_list<const char *> names, int32_t min_length = 1) const {
        for (const char *n : names) {
            const mm_option_key *k = row(n);
            if (k && at<vstring>(*k).length >= min_length) key(n);
        }
    }
    // A text key when it differs from its default, ignoring case.
    void when_changed(std::initializer_list<const char *> names) const {
        for (const char *n : names) {
            const mm_option_key *k = row(n);
            if (k == nullptr) continue;
            vstring def{};
            // The row holds its default as a C string, so it is first turned into a vstring that
            // can be compared with the stored field.
            orve::cs_sets(&def, k->text_def);
            const vstring &v = at<vstring>(*k);
            if (!(v.length == def.length && vstringequal(&v, 0, &def, 0))) key(n);
        }
    }
    // An integer key when it differs from its reader default.
    void when_not_default(std::initializer_list<const char *> names) const {
        for (const char *n : names) {
            const mm_option_key *k = row(n);
            // Reads the field as int32_t whatever the row's kind, so only integer keys belong in
            // these lists. The default comes from the row itself and needs no constant in this
            // file.
            if (k && at<int32_t>(*k) != k->def) key(n);
        }
    }
    // Prints a text key when the marker byte kept inside its body, at index MM_ORIGIN_MARK, is 1.
    // The length plays no part in the test, so a marked but empty text is written as "KEY=".
    void when_origin(std::initializer_list<const char *> names) const {
        for (const char *n : names) {
            const mm_option_key *k = row(n);
            if (k && at<vstring>(*k).body[MM_ORIGIN_MARK] == 1) key(n);
        }
    }
    // Writes the members of a character set as decimal codes in ascending order, both bounds
    // included. A set holding '(' and ';' gives "40,59"; a set with no member in the range gives
    // an empty value, not a missing line.
    void char_codes(const char *key, const mm_char_set &s, int first, int last) const {
        std::fprintf(f_, "%s=", key);
        bool any = false;
        // The counter is an int so that the loop can pass 255 and end; an unsigned char would wrap
        // to 0 when last is 255.
        for (int c = first; c <= last; c++) {
            if (!mm_char_set_has(s, static_cast<unsigned char>(c))) continue;
            std::fprintf(f_, any ? ",%d" : "%d", c);
            any = true;
        }
        std::fputc('\n', f_);
    }

    FILE *f_;
    const mm_master_record &m_;
};

// The names stored for directory attribute number i, comma-separated, in the order of the
// table's entries; *derived when they came from the schema tags (stored as -i). An entry is
// taken only when its name looks itself up at that entry.
void attribute_names(const mm_master_record &m, int32_t i, bigvstring *out, bool *derived) {
    // Both results are reset before the table check, so without a table the caller sees an empty
    // list that is not derived.
    out->length = 0;
    *derived = false;
    if (m.ldap_attr_name_reference == nullptr || m.ldap_attr_name_hash == nullptr) return;
    const int32_t size = m.ldap_attr_name_hash_size;
    // The hash table and the reference array run in parallel: slot k holds a name in one and its
    // attribute number in the other.
    for (int32_t k = 0; k < m.ldap_attr_name_hash_use && k + 1 < size; k++) {
        const int32_t code = m.ldap_attr_name_reference[k];
        // Attribute 0 has no distinct negative form, since -0 equals 0, so its entries always
        // count as directly given and never as derived.
        const bool negative = i != 0 && code == -i;
        if (code != i && !negative) continue;
        const sy_vstring &name = m.ldap_attr_name_hash[k].u.name;
        if (name.length < 1 || name.length > SY_NAME_MAX) continue;
        vstring v{};
        orve::cs_set(&v, name.body, name.length);
        sy_tableindex at = static_cast<sy_tableindex>(size);
        // sy_find reports positions counted from 1, hence the comparison with k + 1. A slot whose
        // name is found at another position, or not at all, is passed over.
        if (sy_find(&v, m.ldap_attr_name_hash, size, sy_oldsym, &at,
                    static_cast<sy_tableindex>(size)) != sy_success ||
            at != static_cast<sy_tableindex>(k + 1))
            continue;
        // One derived entry is enough to mark the whole attribute, even when other names for it
        // were given directly.
        if (negative) *derived = true;
        if (out->length > 0) orve::cs_catchar(out, ',');
        orve::cs_append(out, name.body, name.length);
    }
}

// Writes an attribute only when its rebuilt name list differs from the default. Because the list
// is joined in table order, the same names in another order count as a difference. An attribute
// without names but with a non-empty default is written with an empty value.
void write_attributes(const writer &w, const mm_master_record &m) {
    for (int32_t i = 0; i < MM_LDAP_ATTR_COUNT; i++) {
        bigvstring names{};
        bool derived = false;
        attribute_names(m, i, &names, &derived);
        // Derived names are left out altogether, as writing them would turn names that came from
        // the schema tags into explicit settings.
        if (derived) continue;
        bigvstring def{};
        orve::cs_sets(&def, mm_ldap_attr_default(i));
        if (names.length == def.length && bigvstringequal(&names, 0, &def, 0)) continue;
        std::fprintf(w.f_, "%s=%.*s\n", mm_ldap_attr_option(i), names.length, names.body);
    }
}

void write_spam_filters(const writer &w, const mm_master_record &m) {
    for (int32_t n = 1; n <= SPAM_FILTERS; n++) {
        // Key names count filters from 1 and the arrays from 0, so SPAMFILTER1 reads index 0.
        const int32_t f = n - 1;
        char key[64];
        // All names are built in the one key buffer, so a returned pointer holds good only until
        // the next call. Each is printed at once, before another is built.
        auto name = [&](const char *suffix) {
            std::snprintf(key, sizeof key, "SPAMFILTER%d%s", n, suffix);
            return key;
        };
        // The library decides whether the configuration file, optional and final lines appear.
        // Actions and verdicts below are tested on their own and may be written for a filter
        // without a library.
        if (m.spamfilter_library[f].length > 0) {
            w.text(name("_LIBRARY"), m.spamfilter_library[f]);
            w.text(name("_CONFIG_FILE"), m.spamfilter_config[f]);
            w.number(name("_OPTIONAL"), m.spamfilter_optional[f]);
            w.number(name("_FINAL"), m.spamfilter_final[f]);
        }
        // An exact comparison, case included, unlike when_changed. The lengths are compared first,
        // so memcmp never reads past the end of the default.
        auto differs = [](const vstring &v, const char *def) {
            return !(v.length == static_cast<int32_t>(std::strlen(def)) &&
                     std::memcmp(v.body, def, static_cast<size_t>(v.length)) == 0);
        };
        if (differs(m.spamfilter_actions[f][0], MM_SPAM_NULL_ACTION))
            w.text(name("_NULL_ACTION"), m.spamfilter_actions[f][0]);
        if (differs(m.spamfilter_actions[f][1], MM_SPAM_STRING_ACTION))
            w.text(name("_STRING_ACTION"), m.spamfilter_actions[f][1]);
        for (int32_t k = 0; k < SPAM_NUMBERED_ACTIONS; k++) {
            char suffix[32];
            std::snprintf(suffix, sizeof suffix, "_ACTION_%d", k);
            // Slots 0 and 1 hold the null and string actions, so numbered action k sits in slot k
            // + 2: _ACTION_0 comes from slot 2 and _ACTION_7 from slot 9. Verdicts have no such
            // offset.
            if (m.spamfilter_actions[f][k + 2].length > 0)
                w.text(name(suffix), m.spamfilter_actions[f][k + 2]);
            std::snprintf(suffix, sizeof suffix, "_VERDICT_%d", k);
            if (m.spamfilter_verdicts[f][k].length > 0)
                w.text(name(suffix), m.spamfilter_verdicts[f][k]);
        }
    }
}

void write_hash_fields(const writer &w, const mm_master_record &m) {
    std::fprintf(w.f_, "MESSAGE_HASH_FIELDS=");
    // Caps the count at 32, so a larger stored count cannot carry the loop beyond index 31. A
    // count of 0 still writes the key, with an empty value.
    const int32_t count = m.hash_field_count < 32 ? m.hash_field_count : 32;
    for (int32_t i = 0; i < count; i++) {
        bigvstring label{};
        // The record keeps header numbers, and the label of each is looked up so that the file
        // carries names.
        he_get_label(&label, m.hash_fields[i]);
        std::fprintf(w.f_, i ? ",%.*s" : "%.*s", label.length, label.body);
    }
    std::fputc('\n', w.f_);
}

} // namespace

// Emits the keys in a fixed order, the option values first and the table sizes last. The use
// counts passed in cover tables counted by the caller; the remaining counts come from the record
// itself. The stream stays open and belongs to the caller.
void mm_write_options_file(FILE *option_file, const mm_master_record *master_table,
                           int32_t host_hash_use, int32_t alias_hash_use, int32_t domain_hash_use,
                           int32_t map_names_use, int32_t options_hash_use,
                           int32_t general_data_use, int32_t reverse_data_use,
                           int32_t forward_data_use, bool growth) {
    if (master_table == nullptr || option_file == nullptr) return;
    const mm_master_record &m = *master_table;
    const writer w(option_file, m);
    w.when_set({"RECEIVED_DOMAIN", "RECEIVED_VERSION", "ID_DOMAIN"});
    w.keys({"RETURN_ADDRESS", "RETURN_PERSONAL", "MISSING_ADDRESS", "RETURN_ENVELOPE",
            "MISSING_RECIPIENT_POLICY", "LINES_TO_RETURN", "HISTORY_TO_RETURN",
            "MAX_INTERNAL_BLOCKS", "DELIVERY_RECEIPT_ON", "DELIVERY_RECEIPT_OFF",
            "READ_RECEIPT_ON", "READ_RECEIPT_OFF", "DIGEST_ON", "MAIL_OFF", "POST_OFF",
            "BLOCKED_MAIL_FROM_IPS"});
    write_attributes(w, m);
    // Only codes 32 to 126, the printable ASCII range, are listed; a member of the set outside it
    // does not reach the file. COMMENT_CHARS below covers all 256 codes.
    w.char_codes("LDAP_UID_INVALID_CHARS", m.ldap_uid_invalid_chars, 32, 126);
    w.when_changed({"LDAP_DOMAIN_ATTR_UID_SEPARATOR", "LDAP_DOMAIN_ATTR_ROUTING_HOSTS",
                    "LDAP_DOMAIN_ATTR_SMARTHOST", "LDAP_DOMAIN_ATTR_STATUS",
                    "LDAP_DOMAIN_ATTR_MAIL_STATUS", "LDAP_DOMAIN_ATTR_BLOCKLIMIT",
                    "LDAP_DOMAIN_ATTR_CONVERSION_TAG"});
    w.when_set({"LDAP_DOMAIN_ATTR_SOURCE_CONVERSION_TAG"});
    for (int32_t i = 0; i < 4; i++) {
        char key[40];
        // The keys are numbered from 1 and the array from 0, so OPTIN1 comes from element 0.
        std::snprintf(key, sizeof key, "LDAP_DOMAIN_ATTR_OPTIN%d", i + 1);
        if (m.ldap_domain_attr_optin[i].length > 0) w.text(key, m.ldap_domain_attr_optin[i]);
    }
    w.when_set({"LDAP_DOMAIN_ATTR_PRESENCE", "LDAP_DOMAIN_ATTR_AUTOSECRETARY",
                "LDAP_DOMAIN_ATTR_NOSOLICIT", "LDAP_DOMAIN_ATTR_AUTOREPLY_TIMEOUT",
                "LDAP_DOMAIN_ATTR_DISK_QUOTA", "LDAP_DOMAIN_ATTR_MESSAGE_QUOTA"});
    w.when_changed({"LDAP_DOMAIN_ATTR_FILTER", "LDAP_DOMAIN_ATTR_REPORT_ADDRESS",
                    "LDAP_DOMAIN_ATTR_CATCHALL_ADDRESS"});
    w.when_set({"LDAP_DOMAIN_ATTR_SOURCEBLOCKLIMIT", "LDAP_DOMAIN_ATTR_RECIPIENTLIMIT",
                "LDAP_DOMAIN_ATTR_RECIPIENTCUTOFF"});
    // The same marker test as when_origin, made directly on the field instead of through a reader
    // row.
    if (m.ldap_group_object_classes.body[MM_ORIGIN_MARK] == 1)
        w.text("LDAP_GROUP_OBJECT_CLASSES", m.ldap_group_object_classes);
    if (m.ldap_user_object_classes.body[MM_ORIGIN_MARK] == 1)
        w.text("LDAP_USER_OBJECT_CLASSES", m.ldap_user_object_classes);
    // Written unconditionally, so an empty filter appears as an empty value.
    w.text("LDAP_UG_FILTER", m.ldap_ug_filter.body, m.ldap_ug_filter.length);
    w.when_set({"LDAP_DEFAULT_ATTR"}, 0);
    w.when_origin({"LDAP_HOST", "LDAP_USERNAME", "LDAP_PASSWORD", "LDAP_DEFAULT_DOMAIN",
                   "LDAP_DOMAIN_ROOT", "LDAP_USER_ROOT", "LDAP_SCHEMATAG", "LDAP_MAIL_ALIASES",
                   "LDAP_LOCAL_HOST"});
    w.keys({"LDAP_MAX_CONNECTIONS", "LDAP_TIMEOUT", "LDAP_USE_ASYNC"});
    // For this number and the three after it, 0 or less produces no line, which leaves the choice
    // to the reader.
    if (m.ldap_port_default > 0) w.number("LDAP_PORT", m.ldap_port_default);
    if (m.ldap_domain_timeout > 0) w.number("LDAP_DOMAIN_TIMEOUT", m.ldap_domain_timeout);
    if (m.ldap_schemalevel > 0) w.number("LDAP_SCHEMALEVEL", m.ldap_schemalevel);
    if (m.ldap_domain_known_attr > 0)
        w.number("LDAP_DOMAIN_KNOWN_ATTRIBUTES", m.ldap_domain_known_attr);
    w.when_set({"LDAP_MAIL_REVERSES"});
    w.when_set({"LDAP_DOMAIN_FILTER_SCHEMA1", "LDAP_DOMAIN_FILTER_SCHEMA2",
                "LDAP_ATTR_DOMAIN1_SCHEMA2", "LDAP_ATTR_DOMAIN2_SCHEMA2",
                "LDAP_GLOBAL_CONFIG_TEMPLATES", "LDAP_ATTR_DOMAIN_SEARCH_FILTER",
                "LDAP_DOMAIN_ATTR_BASEDN", "LDAP_DOMAIN_ATTR_ALIAS", "LDAP_HOH_FILTER",
                "LDAP_HOH_OWNER"},
               0);
    w.keys({"VACATION_TEMPLATE", "VACATION_CLEANUP", "OPTIN_USER_CARRYOVER",
            "SIEVE_USER_CARRYOVER"});
    write_spam_filters(w, m);
    for (int32_t i = 0; i < MM_ERROR_TEXT_COUNT; i++)
        if (*mm_error_option(i) && m.error_texts[i].length > 0)
            w.text(mm_error_option(i), m.error_texts[i]);
    if (m.sndopr_priority != DEFAULT_SNDOPR_PRIORITY) w.key("SNDOPR_PRIORITY");
    w.keys({"FORM_NAMES", "RETURN_UNITS", "RETURN_DELTA", "RETURN_DELIVERY_HISTORY"});
    if (m.allow_unquoted_addresses) w.number("ALLOW_UNQUOTED_ADDRS_VIOLATE_RFC2798", 1);
    w.keys({"RETURN_DEBUG",      "POST_DEBUG",       "CACHE_DEBUG",     "DEQUEUE_DEBUG",
            "DEBUG_FLUSH",       "OS_DEBUG",         "MM_DEBUG",        "FILTER_DEBUG",
            "SYMBIONT_DEBUG",    "AP_DEBUG",         "SEPARATE_CONNECTION_LOG",
            "STRICT_REQUIRE",    "OR_CLAUSES",       "LOG_SNDOPR",      "LOG_MESSAGE_ID",
            "LOG_ENVELOPE_ID",   "LOG_SENSITIVITY",  "LOG_PRIORITY",    "LOG_FILTER",
            "LOG_FRUSTRATION_LIMIT", "LOG_FILENAME", "LOG_INTERMEDIATE", "LOG_NOTARY",
            "LOG_USERNAME",      "LOG_FORMAT",       "LOG_LOCAL",       "LOG_CONNECTION",
            "LOG_DEQ"});
    // The yardstick is the current LOG_DEQ rather than a constant: with LOG_DEQ at 100, a LOG_ALQ
    // of 200 is omitted and 300 is written. LOG_DEQ itself is always written just before, so the
    // relation can be rebuilt from the file.
    if (m.log_alq != 2 * m.log_deq) w.key("LOG_ALQ");
    if (m.mm_mbc != DEFAULT_MM_MBC) w.key("MM_MBC");
    if (m.mm_mbf != DEFAULT_MM_MBF) w.key("MM_MBF");
    w.keys({"LOG_DEBUG", "LOG_NODE", "LOG_PROCESS", "LOG_HEADER", "LOG_STATISTICS",
            "LOG_CONNECTIONS_SYSLOG", "LOG_MESSAGES_SYSLOG", "LOG_SIZE_BINS", "LOG_DELAY_BINS",
            "CIRCUITCHECK_COMPLETED_BINS"});
    if (m.queue_cache_mode != DEFAULT_QUEUE_CACHE_MODE) w.key("QUEUE_CACHE_MODE");
    // Only the off state is written; an absent line stands for on.
    if (!m.fsync) w.number("FSYNC", 0);
    w.keys({"DEQUEUE_MAP", "SAFE_TCL_MODE"});
    w.char_codes("COMMENT_CHARS", m.comment_chars, 0, 255);
    if (m.notary_quote != DEFAULT_NOTARY_QUOTE) w.key("NOTARY_QUOTE");
    w.keys({"ALIAS_CASE", "ALIAS_DOMAINS", "DROVEBOX_CASE", "DEFER_GROUP_PROCESSING"});
    // The value of ALIAS_MAGIC that may be omitted depends on DIRSYNC_HACK, so the two are decided
    // together. With the hack on, only its own magic is left out; with it off, both the normal
    // default and ALIAS_MAGIC_IGNORED are.
    if (m.dirsync_hack) {
        w.number("DIRSYNC_HACK", 1);
        if (m.alias_magic != MM_ALIAS_MAGIC_DIRSYNC) w.key("ALIAS_MAGIC");
    } else if (m.alias_magic != MM_ALIAS_MAGIC_DEFAULT && m.alias_magic != ALIAS_MAGIC_IGNORED) {
        w.key("ALIAS_MAGIC");
    }
    w.when_set({"ALIAS_URL0", "ALIAS_URL1", "ALIAS_URL2", "ALIAS_URL3"});
    w.text("DELIVERY_OPTIONS", m.delivery_options_text.body, m.delivery_options_text.length);
    w.when_set({"REVERSE_URL"});
    std::fprintf(option_file, "MESSAGE_HASH_ALGORITHM=%s\n", md_hash_name(m.hash_algorithm));
    write_hash_fields(w, m);
    w.key("GROUP_DN_TEMPLATE");
    w.when_set({"DOMAIN_MATCH_URL"});
    {
        const mm_option_key *k = row("DOMAIN_FAILURE");
        const vstring &v = m.domain_failure;
        // Compares exactly, so a value differing from the default only in case is written, whereas
        // when_changed would drop it.
        if (k && !(v.length == static_cast<int32_t>(std::strlen(k->text_def)) &&
                   std::memcmp(v.body, k->text_def, static_cast<size_t>(v.length)) == 0))
            w.key("DOMAIN_FAILURE");
    }
    w.keys({"DOMAIN_UPLEVEL", "ROUTE_TO_ROUTING_HOST"});
    if (m.chunk_cache_limit != DEFAULT_CHUNK_CACHE_LIMIT) w.key("CHUNK_CACHE_LIMIT");
    if (m.describe_cache_limit != DEFAULT_DESCRIBE_CACHE_LIMIT) w.key("DESCRIBE_CACHE_LIMIT");
    w.when_not_default({"DOMAIN_MATCH_CACHE_SIZE", "DOMAIN_MATCH_CACHE_TIMEOUT",
                        "REVERSE_ADDRESS_CACHE_SIZE", "REVERSE_ADDRESS_CACHE_TIMEOUT",
                        "ALIAS_ENTRY_CACHE_SIZE", "ALIAS_ENTRY_CACHE_TIMEOUT",
                        "ALIAS_ENTRY_CACHE_NEGATIVE", "URL_RESULT_CACHE_SIZE",
                        "URL_RESULT_CACHE_TIMEOUT", "FILTER_CACHE_SIZE", "FILTER_CACHE_TIMEOUT"});
    w.keys({"FILTER_DISCARD", "FILTER_JETTISON", "DECODE_ENCODED_WORDS", "HELD_SNDOPR",
            "USER_CASE", "USE_MAIL_DELIVERY", "MAIL_DELIVERY_FILENAME", "SUBADDRESS_CHAR",
            "TOKEN_CHAR", "SRS_CHAR", "LOCAL_FORMAT_RESTRICTIONS", "LOCAL_QUOTA_CHECKS"});
    w.when_set({"NAME_TABLE_NAME"});
    w.keys({"USE_ALIAS_DATABASE",       "USE_DOMAIN_DATABASE",  "USE_REVERSE_DATABASE",
            "USE_TEXT_DATABASES",       "USE_ORIG_RETURN",      "USE_CANONICAL_RETURN",
            "INCLUDE_CONNECTIONINFO",   "USE_PERMANENT_ERROR",  "AUTOREPLY_TIMEOUT_DEFAULT",
            "ACCESS_ORCPT",             "USE_FORWARD_DATABASE", "USE_PERSONAL_ALIASES",
            "USE_PERSONAL_NAMES",       "USE_COMMENT_STRINGS",  "USE_PRECEDENCE",
            "REVERSE_ENVELOPE",         "EXPROUTE_FORWARD",     "IMPROUTE_FORWARD",
            "BLOCK_SIZE",               "BUFFER_SIZE",          "MAX_HEADER_LINES",
            "MAX_HEADER_BLOCKS",        "MAX_HEADER_BLOCK_USE", "MAX_HEADER_LINE_USE",
            "MAX_LOCAL_RECEIVED_LINES", "MAX_RECEIVED_LINES",   "MAX_X400_RECEIVED_LINES",
            "MAX_MR_RECEIVED_LINES",    "MAX_TOTAL_RECEIVED_LINES", "MAX_ALIAS_LEVELS",
            "MAX_MIME_LEVELS",          "MAX_MIME_PARTS",       "MAX_URLS",
            "MAX_REDIRECTS",            "MAX_FILEINTOS",        "MAX_VACATIONS",
            "MAX_NOTIFYS",              "MAX_ADDHEADERS",       "MAX_VARIABLES",
            "ENABLE_SIEVE_REGEX",       "NOTARY_DECODE",        "MAX_SIEVE_LIST_SIZE",
            "ACCESS_ERRORS",            "DIS_NESTING",          "EXPANDABLE_DEFAULT",
            "LINE_LIMIT",               "BLOCK_LIMIT"});
    // The default number of blocks depends on the block size through integer division: 1024-byte
    // blocks give 2048000 / 1024 = 2000, and a stored 2000 is then omitted. The first test guards
    // the division; with a block size of 0 or less no HEADER_LIMIT line is written.
    if (m.block_size > 0 && m.global_headerlimit != DEFAULT_HEADER_BYTES / m.block_size)
        w.key("HEADER_LIMIT");
    w.keys({"URGENT_BLOCK_LIMIT", "NORMAL_BLOCK_LIMIT", "NON_URGENT_BLOCK_LIMIT",
            "SECOND_CLASS_BLOCK_LIMIT", "BOUNCE_BLOCK_LIMIT", "CONTENT_RETURN_BLOCK_LIMIT",
            "ORIGINAL_CHANNEL_PROBE"});

    const double a = growth ? GROWTH_FACTOR : 1.0;
    // Acts as a switch for the headroom, so without growth the formula below collapses to the
    // plain use count.
    const double b = growth ? 1.0 : 0.0;
    auto size = [&](const char *key, int32_t use, int32_t headroom) {
        // The fraction is cut off after the headroom is added: 3 in use with a headroom of 5 gives
        // 4.2 + 5 = 9.2, written as 9. Without growth the same call writes 3.
        w.number(key, static_cast<int32_t>(use * a + b * headroom));
    };
    size("OPTIONS_HASH_SIZE", options_hash_use, 10);
    size("HOST_HASH_SIZE", host_hash_use, 10);
    size("ALIAS_HASH_SIZE", alias_hash_use, 20);
    size("GENERAL_DATA_SIZE", general_data_use, 20);
    size("REVERSE_DATA_SIZE", reverse_data_use, 20);
    size("FORWARD_DATA_SIZE", forward_data_use, 5);
    size("DOMAIN_HASH_SIZE", domain_hash_use, 20);
    // From here on most counts come from the record, while those above and MAP_NAMES_SIZE come
    // from the arguments.
    size("LDAP_ATTR_NAME_HASH_SIZE", m.ldap_attr_name_hash_use, 5);
    size("LDAP_OBJECT_CLASS_HASH_SIZE", m.ldap_object_class_hash_use, 5);
    size("CHANNEL_TABLE_SIZE", m.channel_table_use, 5);
    size("ALIAS_MEMBER_SIZE", m.alias_member_use, 40);
    size("MAP_NAMES_SIZE", map_names_use, 2);
    size("CONVERSION_SIZE", m.conversion_use, 2);
    size("PERSONAL_CONVERSION_SIZE", m.personal_conversion_use, 2);
    size("FRUITS_SIZE", m.fruits_use, 2);
    size("CIRCUITCHECK_PATHS_SIZE", m.monitor_paths_use, 2);
    // Covers pools 0 to 4, the ones that carry text; pools 5 to 7 are unused and get no line.
    for (int32_t p = 0; p < 5; p++) {
        char key[32];
        std::snprintf(key, sizeof key, "STRING_POOL_SIZE_%d", p);
        // The scaled use is cut to an integer before the fixed headroom is added: 1000 bytes in
        // use give 2400 with growth and 2000 without.
        w.number(key, static_cast<int32_t>(m.string_pool_use[p] * a) + POOL_HEADROOM);
    }
    size("WILD_POOL_SIZE", m.wild_pool_use, 100);
    // Follows the pool rule rather than size(): 12 in use give 16.8, cut to 16, plus 4, so 20;
    // without growth the result is 16.
    w.number("FILE_MEMBER_SIZE", static_cast<int32_t>(m.file_member_use * a) + FILE_MEMBER_HEADROOM);
}

// Creates the file, writes the heading and passes the counts on with growth switched on, so the
// sizes in the file leave room beyond present use. With a null record the file is still created
// but holds only the two heading lines.
void mm_output_options_file(vstring *opt_file_name, const mm_master_record *master_table,
                            int32_t host_hash_use, int32_t alias_hash_use, int32_t domain_hash_use,
                            int32_t map_names_use, int32_t options_hash_use,
                            int32_t general_data_use, int32_t reverse_data_use,
                            int32_t forward_data_use) {
    FILE *f = nullptr;
    int e1 = 0, e2 = 0;
    // Success needs both a return of 1 and a stream. The code after this block uses f without
    // another test, so it depends on raise_fatal not coming back.
    if (os_open_file(&f, opt_file_name, replace_exclusive, 0, &e1, &e2) != 1 || f == nullptr) {
        debug_write_line("Error opening option file for output\n");
        orve::raise_fatal(-1, "Error opening option file for output");
    }
    std::fputs("! option.dat - main QOVA option file\n", f);
    std::fputs("!\n", f);
    mm_write_options_file(f, master_table, host_hash_use, alias_hash_use, domain_hash_use,
                          map_names_use, options_hash_use, general_data_use, reverse_data_use,
                          forward_data_use, true);
    // The stream was opened here, so it is closed here; mm_write_options_file leaves it open.
    os_close_file(f);
}
