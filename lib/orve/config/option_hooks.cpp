/* option_hooks.cpp - main option keys that need more than one field or a computed default:
 * delivery options, comment characters, message-hash algorithm and fields, spam filters, error
 * texts, the directory name lists, invalid user-id characters, and the directory
 * attribute-name and object-class tables with the user/group search filter.
 *
 * Called by the option reader (optionfile.cpp) from the rows of option_keys.h. Failures are
 * marked through mm_keys::mark_failed (the read goes on); only the directory tables end the
 * read at once (mm_keys::stop_read) when they cannot be built.
 * Limits: 20 delivery options (names and templates of at most 40 characters), 32 message-hash
 * fields (more elements are counted and checked but not stored), 4 spam filters, 44 error
 * texts, 9 mail-alias and reverse names, 40 host aliases, 7 user and 7 group object-class sets.
 */
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "auth/digest_names.h"
#include "config/ldaptables.h"
#include "config/option_keys.h"
#include "config/optionfile.h"
#include "core/blanks.h"
#include "core/compare.h"
#include "core/elements.h"
#include "core/vstring.h"
#include "platform/configstore.h"
#include "syntax/header_labels.h"

#include <orve/os_environment.h>

namespace {

// These limits bound the loops that index arrays of the configuration record, so none may be
// raised above the dimension of its array there.
constexpr int32_t DELIVERY_OPTION_COUNT = 20;
// The test in delivery_options_key counts the '=' in, so the text before it, marks included, holds
// at most 39 characters, while the template may hold 40.
constexpr int32_t DELIVERY_NAME_MAX = 40;
constexpr int32_t HASH_FIELD_MAX = 32;
constexpr int32_t SPAM_FILTERS = 4;
constexpr int32_t SPAM_NUMBERED_ACTIONS = 8;
// Element 0 keeps the text as configured and elements 1 to 9 the separate names.
constexpr int32_t NAME_LIST_SLOTS = 10;
constexpr int32_t HOST_ALIAS_SLOTS = 40;
// Seven user sets and seven group sets take positions 1 to 14, which still fit the four bits that
// a class reference gives to a position.
constexpr int32_t OBJECT_CLASS_SETS = 7;
constexpr int32_t DIRECTORY_TEXT_MAX = 255;
// Both bounds are inclusive: codes 32 to 126 are the ones uid_invalid_chars_key leaves to the
// configuration.
constexpr unsigned char FIRST_PRINTABLE = 32;
constexpr unsigned char LAST_PRINTABLE = 126;

// Reaches a field through the byte offset in the key row. Nothing checks T against the field, so a
// row must be paired with a hook that uses the field's real type.
template <class T> T &field(mm_master_record &m, const mm_option_key &k) {
    return *reinterpret_cast<T *>(reinterpret_cast<char *>(&m) + k.offset);
}

// A negative length means "not set" and gives no place for the NUL, so such a text is left as it
// is. So is one whose length is capacity + 2 or more.
void nul_terminate(vstring &v) {
    if (v.length >= 0 && v.length < vstring::capacity + 2) v.body[v.length] = '\0';
}

// Gets element i, counted from 0, and returns false when there is none, which is what ends the
// loops over a list. The length is cleared first so that nothing of the preceding element is
// carried over.
bool element(vstring *out, int32_t i, char delim, const vstring &in) {
    out->length = 0;
    return catelement(out, i, delim, &in);
}

void clear_set(mm_char_set &s) { std::memset(&s, 0, sizeof s); }

// The 43 error texts and the keys that set them ("" for a kind without a key).
constexpr const char *error_options[] = {
    "MISSING_RECIPIENT_GROUP_TEXT", "", "ERROR_TEXT_UNKNOWN_HOST", "ERROR_TEXT_UNKNOWN_USER",
    "ERROR_TEXT_UNKNOWN_ALIAS", "ERROR_TEXT_ACCESS_FAILURE", "ERROR_TEXT_ALIAS_LOCKED",
    "ERROR_TEXT_ALIAS_AUTH", "ERROR_TEXT_ALIAS_FILEERROR", "ERROR_TEXT_ALIAS_FILEEXIST",
    "ERROR_TEXT_ALIAS_TEMP", "ERROR_TEXT_SEND_REMOTE_ERROR", "ERROR_TEXT_SEND_UNKNOWN_ERROR",
    "ERROR_TEXT_BLOCK_OVER", "ERROR_TEXT_LINE_OVER", "ERROR_TEXT_LIST_BLOCK_OVER",
    "ERROR_TEXT_LIST_LINE_OVER", "ERROR_TEXT_USER_BLOCK_OVER", "ERROR_TEXT_USER_LINE_OVER",
    "ERROR_TEXT_RECIPIENT_OVER", "ERROR_TEXT_SIEVE_ACCESS", "ERROR_TEXT_SIEVE_SYNTAX",
    "ERROR_TEXT_DISABLED_USER", "ERROR_TEXT_DISABLED_ALIAS", "ERROR_TEXT_OVER_QUOTA",
    "ERROR_TEXT_TEMPORARY_FAILURE", "ERROR_TEXT_PERMANENT_FAILURE", "", "",
    "ERROR_TEXT_RECEIPT_IT", "", "", "ERROR_TEXT_INACTIVE_USER", "ERROR_TEXT_INACTIVE_GROUP",
    "ERROR_TEXT_DISABLED_GROUP", "ERROR_TEXT_DELETED_USER", "ERROR_TEXT_DELETED_GROUP",
    "ERROR_TEXT_DUPLICATE_ADDRS", "ERROR_TEXT_SPAMFILTER_ERROR", "ERROR_TEXT_STILL_HELD",
    "ERROR_TEXT_EMPTY_ALIAS", "ERROR_TEXT_NOSOLICIT", "ERROR_TEXT_SPARE1_ERROR",
    "ERROR_TEXT_SPARE2_ERROR",
};
// A position in this table is also the index into error_texts, so the two must have the same size
// and order.
static_assert(sizeof error_options / sizeof error_options[0] == MM_ERROR_TEXT_COUNT);
// Position of ERROR_TEXT_SPAMFILTER_ERROR in the table above. It has to move with that entry,
// because error_text_keys uses it for the fallback key.
constexpr int32_t SPAMFILTER_ERROR_INDEX = 38;

// Schema tags and what they choose.
struct schema_tag {
    // Compared byte for byte by find_tag, so case matters.
    const char *tag;
    // The two mail lists are separated by commas and go through fill_name_list.
    const char *mail_aliases;
    const char *mail_reverses;
    // The three attribute columns stand in for an absent key of that attribute number. An empty
    // entry adds no name to the table.
    const char *user_status;       // attribute 1
    const char *group_mail_status; // attribute 4
    const char *alias_addresses;   // attribute 17
    // Classes joined by "+" form one set that an entry must match in full. The commas between sets
    // come from list_from_tags.
    const char *group_classes;
    const char *user_classes;
};
// The order of the rows has no effect on the results, which follow the order of the tags in
// ldap_schematag.
constexpr schema_tag schema_tags[] = {
    {"oqt50", "mail,mailAlternateAddress,mailEquivalentAddress", "mail,mailAlternateAddress",
     "inetuserstatus", "inetMailGroupStatus", "mailAlternateAddress",
     "inetLocalMailRecipient+inetmailgroup", "inetLocalMailRecipient+inetmailuser"},
    {"kfd41", "mail,mailAlternateAddress", "mail,mailAlternateAddress", "", "",
     "mailAlternateAddress", "mailGroup", "mailRecipient+kfdRecipientUser"},
    {"soqt40", "mail,rfc822mailalias", "mail,rfc822mailalias", "inetsubscriberstatus",
     "inetMailGroupStatus", "rfc822mailalias", "inetMailRouting+inetmailgroup",
     "inetMailRouting+inetmailuser"},
};

// The lengths are compared before the bytes, so a mere prefix such as "oqt5" does not match
// "oqt50". The result points into the constant table, or is null for an unknown tag.
const schema_tag *find_tag(const vstring &t) {
    for (const schema_tag &s : schema_tags)
        if (t.length == static_cast<int32_t>(std::strlen(s.tag)) &&
            std::memcmp(t.body, s.tag, static_cast<size_t>(t.length)) == 0)
            return &s;
    return nullptr;
}

// Calls `each` with every schema tag of the configuration, blanks compressed.
template <class F> void for_each_tag(const mm_master_record &m, F each) {
    vstring tag{};
    // An unknown tag is still passed on, with a null entry, and each caller decides whether that
    // is a failure or is passed over.
    for (int32_t i = 0; element(&tag, i, ',', m.ldap_schematag); i++) {
        compress_blanks(&tag, &tag);
        each(tag, find_tag(tag));
    }
}

// The failure is marked and the read goes on, so several bad tags can be marked in one run.
void unknown_tag(const vstring &tag) {
    mm_keys::mark_failed(201, "Unknown schema tag value ", tag.body, tag.length);
}

// Fills elements 1..9 of a name list from element 0, or, when it is empty, from the tags.
void fill_name_list(mm_master_record &m, vstring *list, bool aliases, bool check_tags) {
    // Element 0 stays as configured, whichever source fills the rest.
    nul_terminate(list[0]);
    // An empty element ends the list, so the list is valid even if no name is added.
    list[1].length = 0;
    // This is the next free element, not the number of names. It starts at 1 because element 0 is
    // the configured text.
    int32_t count = 1;
    auto add = [&](const vstring &name, bool drop_duplicates) {
        if (count >= NAME_LIST_SLOTS) return;
        // The name is put into the free element before it is checked and counts only once count
        // moves on, so a rejected name is simply overwritten by the next one.
        list[count] = name;
        if (drop_duplicates) {
            for (int32_t j = 1; j < count; j++)
                if (list[j].length == list[count].length && vstringequal(&list[j], 0, &list[count], 0)) {
                    // Emptying the duplicate makes the test below skip it, and count stays where
                    // it was.
                    list[count].length = 0;
                    break;
                }
        }
        if (list[count].length > 0) {
            count++;
            // Keeps an empty element after the last name. When all nine names are present there is
            // no room for one, so a reader must also stop at NAME_LIST_SLOTS.
            if (count < NAME_LIST_SLOTS) list[count].length = 0;
        }
    };
    vstring el{};
    if (list[0].length > 0) {
        const vstring given = list[0];
        // Configured names are taken as written: blanks are not compressed and duplicates are
        // kept. Empty elements are skipped, and names past the ninth are dropped without a
        // failure.
        for (int32_t i = 0; count < NAME_LIST_SLOTS && element(&el, i, ',', given); i++)
            add(el, false);
        // The tags are checked even though the configured list makes them unnecessary here,
        // because other defaults are still built from them.
        if (check_tags)
            for_each_tag(m, [](const vstring &tag, const schema_tag *s) {
                if (!s) unknown_tag(tag);
            });
        return;
    }
    // With the tags "oqt50,kfd41" the alias list gets mail, mailAlternateAddress and
    // mailEquivalentAddress in elements 1 to 3. The two names of kfd41 are each tried in element
    // 4, found to be duplicates and dropped, so element 4 ends the list.
    for_each_tag(m, [&](const vstring &tag, const schema_tag *s) {
        if (!s) {
            if (check_tags) unknown_tag(tag);
            return;
        }
        vstring names{};
        orve::cs_sets(&names, aliases ? s->mail_aliases : s->mail_reverses);
        for (int32_t i = 0; count < NAME_LIST_SLOTS && element(&el, i, ',', names); i++)
            add(el, true);
    });
}

// A list built from the schema tags: for each tag a comma (when not empty) and its entry.
void list_from_tags(const mm_master_record &m, vstring *out,
                    const char *schema_tag::*column) {
    out->length = 0;
    for_each_tag(m, [&](const vstring &, const schema_tag *s) {
        // The comma depends on what is already in the text, not on the tag number. For
        // user_status, "oqt50,kfd41" gives "inetuserstatus," with an empty last element, while
        // "kfd41,oqt50" gives "inetuserstatus" alone.
        if (out->length > 0) orve::cs_catchar(out, ',');
        // An unknown tag adds no entry and is not marked here, since mail_aliases_after already
        // does that.
        if (s) catvstrings(out, s->*column);
    });
}

// The directory attribute-name keys and their default lists, by attribute number.
struct attr_option {
    const char *key;
    // Names separated by commas, or "" for an attribute that stays out of the table until its key
    // is set.
    const char *defaults;
};
// The position is the attribute number, which becomes the code in ldap_attr_name_reference.
// Inserting or moving a row shifts the codes after it and breaks the numbers 1, 4 and 17 written
// out in ldap_attribute_tables.
constexpr attr_option ldap_attr_options[] = {
    {"LDAP_OBJECTCLASS", "objectclass"},
    {"LDAP_USER_STATUS", "inetuserstatus"},
    {"LDAP_USER_MAIL_STATUS", "mailuserstatus"},
    {"LDAP_GROUP_STATUS", ""},
    {"LDAP_GROUP_MAIL_STATUS", "inetMailGroupStatus"},
    {"LDAP_UID", "uid"},
    {"LDAP_CAPTURE", ""},
    {"LDAP_RECIPIENTLIMIT", ""},
    {"LDAP_RECIPIENTCUTOFF", ""},
    {"LDAP_SOURCEBLOCKLIMIT", ""},
    {"LDAP_PREFERRED_LANGUAGE", "preferredLanguage"},
    {"LDAP_NOSOLICIT", ""},
    {"LDAP_ROUTING_ADDRESS", "mailRoutingAddress"},
    {"LDAP_DELIVERY_OPTION", "mailDeliveryOption"},
    {"LDAP_PERSONAL_NAME", ""},
    {"LDAP_SOURCE_CONVERSION_TAG", ""},
    {"LDAP_PRIMARY_ADDRESS", "mail"},
    {"LDAP_ALIAS_ADDRESSES", "mailAlternateAddress"},
    {"LDAP_EQUIVALENCE_ADDRESSES", "mailEquivalentAddress"},
    {"LDAP_OPTIN", ""},
    {"LDAP_OPTIN1", ""},
    {"LDAP_OPTIN2", ""},
    {"LDAP_OPTIN3", ""},
    {"LDAP_OPTIN4", ""},
    {"LDAP_PRESENCE", ""},
    {"LDAP_AUTOSECRETARY", ""},
    {"LDAP_START_DATE", "vacationStartDate"},
    {"LDAP_END_DATE", "vacationEndDate"},
    {"LDAP_CONVERSION_TAG", "mailConversionTag"},
    {"LDAP_BLOCKLIMIT", "mailMsgMaxBlocks"},
    {"LDAP_DETOURHOST_OPTIN", ""},
    {"LDAP_MAILHOST", "mailhost"},
    {"LDAP_DISK_QUOTA", "mailQuota"},
    {"LDAP_MESSAGE_QUOTA", "mailMsgQuota"},
    {"LDAP_PROGRAM_INFO", "mailProgramDeliveryInfo"},
    {"LDAP_DELIVERY_FILE", "mailDeliveryFileURL,mailDeliveryFile"},
    {"LDAP_SPARE_1", ""},
    {"LDAP_SPARE_2", ""},
    {"LDAP_SPARE_3", ""},
    {"LDAP_SPARE_4", ""},
    {"LDAP_SPARE_5", ""},
    {"LDAP_AUTOREPLY_MODE", "mailAutoReplyMode"},
    {"LDAP_AUTOREPLY_SUBJECT", "mailAutoReplySubject"},
    {"LDAP_AUTOREPLY_TEXT", "mailAutoReplyText"},
    {"LDAP_AUTOREPLY_TEXT_INTERNAL", "mailAutoReplyTextInternal"},
    {"LDAP_AUTOREPLY_ADDRESSES", ""},
    {"LDAP_AUTOREPLY_TIMEOUT", "mailAutoReplyTimeOut"},
    {"LDAP_FILTER", "mailSieveRuleSource"},
    {"LDAP_PARENTAL_CONTROLS", ""},
    {"LDAP_FILTER_REFERENCE", ""},
    {"LDAP_FORWARDING_ADDRESS", "mailForwardingAddress"},
    {"LDAP_REPROCESS", "mailDeferProcessing"},
    {"LDAP_REJECT_ACTION", "mgrpMsgRejectAction"},
    {"LDAP_REJECT_TEXT", "mgrpRejectText,mgrpMsgRejectText"},
    {"LDAP_AUTH_POLICY", "mgrpBroadcasterPolicy"},
    {"LDAP_CANT_URL", "mgrpDisallowedBroadcaster"},
    {"LDAP_AUTH_URL", "mgrpAllowedBroadcaster"},
    {"LDAP_CANT_DOMAIN", "mgrpDisallowedDomain"},
    {"LDAP_AUTH_DOMAIN", "mgrpAllowedDomain"},
    {"LDAP_MAXIMUM_MESSAGE_SIZE", "mgrpMsgMaxSize"},
    {"LDAP_AUTH_PASSWORD", "mgrpAuthPassword"},
    {"LDAP_MODERATOR_URL", "mgrpModerator"},
    {"LDAP_GROUP_URL1", "mgrpDeliverTo"},
    {"LDAP_GROUP_URL2", "memberURL"},
    {"LDAP_GROUP_DN", "UniqueMember"},
    {"LDAP_GROUP_RFC822", "mgrpRFC822MailMember,rfc822MailMember"},
    {"LDAP_ERRORS_TO", "mgrpErrorsTo"},
    {"LDAP_ADD_HEADER", "mgrpAddHeader"},
    {"LDAP_REMOVE_HEADER", "mgrpRemoveHeader"},
    {"LDAP_ADD_TAG", ""},
    {"LDAP_PREFIX_TEXT", "mgrpMsgPrefixText"},
    {"LDAP_SUFFIX_TEXT", "mgrpMsgSuffixText"},
    {"LDAP_EXPANDABLE", "mgmanMemberVisibility,expandable"},
};
static_assert(sizeof ldap_attr_options / sizeof ldap_attr_options[0] == MM_LDAP_ATTR_COUNT);

// Allocates a table and its reference array of `size` entries (the old ones are freed).
bool allocate_tables(int32_t size, sy_tableentry **table, int32_t **reference,
                     const char *table_text, const char *reference_text) {
    os_free(*table);
    // The pointer is cleared straight after the free because a failed table allocation returns
    // before it is set again. A later call would otherwise free the same block twice.
    os_free(*reference);
    *reference = nullptr;
    *table = static_cast<sy_tableentry *>(os_malloc(static_cast<unsigned>(size) * sizeof(sy_tableentry)));
    // The reply text is set here, so the caller has only to stop the read.
    if (*table == nullptr) {
        mm_set_reply(201, table_text);
        return false;
    }
    *reference = static_cast<int32_t *>(os_malloc(static_cast<unsigned>(size) * sizeof(int32_t)));
    // The new table block stays with the record on this path, not yet initialized. It must not be
    // searched, and the next call frees it.
    if (*reference == nullptr) {
        mm_set_reply(201, reference_text);
        return false;
    }
    // References start at zero because a class reference is built up from its old value as
    // reference * 16 + position.
    std::memset(*reference, 0, static_cast<size_t>(size) * sizeof(int32_t));
    sy_initialize(*table, size, sy_caseinsensitive);
    return true;
}

// Object-class set from the key, or from the schema tags (origin mark 0).
void object_classes(mm_master_record &m, const char *key, vstring &out,
                    const char *schema_tag::*column) {
    vstring v{};
    // A key that is present replaces the sets of the schema tags altogether; the two are not
    // merged.
    if (mm_get_option_string(key, 0, &v)) {
        out = v;
        // The mark lies inside the body, so it has to be written after the assignment, which
        // replaces the whole body.
        out.body[MM_ORIGIN_MARK] = 1;
        return;
    }
    list_from_tags(m, &out, column);
    out.body[MM_ORIGIN_MARK] = 0;
}

// Adds object-class set k of `sets` under position *p and records its count; false on failure.
bool add_class_set(mm_master_record &m, const vstring &sets, int32_t k, int32_t *p) {
    vstring el{};
    // -1 records that this position has no classes to match.
    int32_t count = -1;
    // A missing or empty set adds nothing to the filter but still uses up its position, so the
    // user and group positions keep their fixed places.
    if (element(&el, k, ',', sets) && el.length > 0) {
        // The classes of one set are joined by AND: "inetMailRouting+inetmailuser" becomes
        // "(&(objectclass=inetMailRouting)(objectclass=inetmailuser))". The call below appends the
        // inner terms, so the bracket must be opened before it.
        orve::cs_append(&m.ldap_ug_filter, "(&", 2);
        const int32_t r = mm_add_ldap_object_class_hash(&el, *p);
        if (r < 0) return false;
        orve::cs_catchar(&m.ldap_ug_filter, ')');
        count = r == 0 ? -1 : r;
    }
    // Stored under the same position that was given to the class table as the code, so a reader
    // can compare the classes matched for a position with the number it needs.
    m.ldap_object_class_counts[*p] = count;
    (*p)++;
    return true;
}

} // namespace

// Any number is accepted; one outside the table gives "", never a null pointer.
const char *mm_ldap_attr_option(int32_t number) {
    return number >= 0 && number < MM_LDAP_ATTR_COUNT ? ldap_attr_options[number].key : "";
}
// Gives the fixed default of the table. For attributes 1, 4 and 17 the list really loaded comes
// from the schema tags instead.
const char *mm_ldap_attr_default(int32_t number) {
    return number >= 0 && number < MM_LDAP_ATTR_COUNT ? ldap_attr_options[number].defaults : "";
}
// "" stands both for an index outside the table and for a kind that has no key.
const char *mm_error_option(int32_t index) {
    return index >= 0 && index < MM_ERROR_TEXT_COUNT ? error_options[index] : "";
}

namespace mm_keys {

void char_code_key(mm_master_record &m, const mm_option_key &k) {
    char &c = field<char>(m, k);
    // The default goes in first and stays when the key is absent.
    c = static_cast<char>(k.def);
    int32_t n = 0;
    // The option is a character code, cut to its low byte: 44 gives a comma, and so does 300.
    if (mm_get_option_int(k.name, 0, &n)) c = static_cast<char>(n & 0xff);
}

void subaddress_after(mm_master_record &m, const mm_option_key &) {
    // The field is two bytes wide, and its second byte is made a blank whatever was read.
    m.mailer_configuration.subaddress_char[1] = ' ';
}

void comment_chars_key(mm_master_record &m, const mm_option_key &k) {
    clear_set(m.comment_chars);
    // The semicolon is a comment character in every configuration, while '!' is one only by
    // default. A value of "#" therefore gives ';' and '#', and '!' has to be listed to be kept.
    mm_char_set_add(m.comment_chars, ';');
    vstring chars{};
    if (mm_get_option_chars(k.name, 0, &chars)) {
        for (int32_t i = 0; i < chars.length; i++)
            mm_char_set_add(m.comment_chars, static_cast<unsigned char>(chars.body[i]));
    } else {
        mm_char_set_add(m.comment_chars, '!');
    }
}

void alias_magic_default(mm_master_record &m, const mm_option_key &) {
    // Depends on dirsync_hack, which must have its final value before this hook runs.
    m.alias_magic = m.dirsync_hack ? MM_ALIAS_MAGIC_DIRSYNC : MM_ALIAS_MAGIC_DEFAULT;
}

void delivery_options_key(mm_master_record &m, const mm_option_key &k) {
    bigvstring &text = m.delivery_options_text;
    if (!mm_get_option_bigstring(k.name, 0, &text)) orve::cs_sets(&text, MM_DELIVERY_OPTIONS_DEFAULT);
    // Clears the entries of an earlier read, so elements that are missing or rejected below leave
    // an all-zero entry.
    std::memset(m.delivery_options, 0, sizeof m.delivery_options);
    for (int32_t i = 0; i < DELIVERY_OPTION_COUNT; i++) {
        vstring item{};
        // The entry number is the element number, so a rejected item leaves a gap and the later
        // ones do not move up.
        if (!catbigelement(&item, i, ',', &text, nullptr)) continue;
        compress_blanks(&item, &item);
        const char *eq = static_cast<const char *>(std::memchr(item.body, '=', static_cast<size_t>(item.length)));
        // p is the 1-based place of the '=', and so also the 0-based start of the template.
        // Without a '=' it is length + 1, which the next test rejects. For "*mail=%U" it is 6 in a
        // text of length 8.
        const int32_t p = eq ? static_cast<int32_t>(eq - item.body) + 1 : item.length + 1;
        // Drops, without a failure, an item with nothing before the '=', with no '=', with an
        // empty template, or with a part that is too long.
        if (p <= 1 || p >= item.length || p > DELIVERY_NAME_MAX ||
            item.length - p > DELIVERY_NAME_MAX)
            continue;
        mm_delivery_option &d = m.delivery_options[i];
        int32_t otype = 0, n = p - 1, at = 0;
        // Takes the marks off the front, moving the start of the name on as n shrinks. For
        // "*mail=%U" the type becomes 1, the name "mail" and the template "%U".
        for (; n > 0; n--, at++) {
            int32_t bit = 0;
            switch (item.body[at]) {
            case '*': bit = 1; break;
            case '&': bit = 2; break;
            case '@': bit = 16; break;
            case '^': bit = 32; break;
            case '#': bit = 64; break;
            case '/': bit = 128; break;
            case '!': bit = 256; break;
            default: break;
            }
            // The first character that is no mark ends the scan, so the same characters further on
            // belong to the name.
            if (bit == 0) break;
            otype |= bit;
        }
        // With neither '*' nor '&' given, both of their bits are set. A leading "#" alone thus
        // gives 64 + 3 = 67, while "&@" stays 18.
        if ((otype & 15) == 0) otype += 3;
        d.otype = otype;
        orve::cs_set(&d.dname, item.body + at, n);
        orve::cs_set(&d.dtemplate, item.body + p, item.length - p);
    }
}

void hash_algorithm_key(mm_master_record &m, const mm_option_key &k) {
    vstring v{};
    m.hash_algorithm = md5;
    if (!mm_get_option_string(k.name, 0, &v)) return;
    // Room for the leading dot, a text of full capacity and the closing NUL.
    char name[vstring::capacity + 2];
    name[0] = '.';
    std::memcpy(name + 1, v.body, static_cast<size_t>(v.length));
    name[v.length + 1] = '\0';
    // The lookup is given the name with a dot in front, so the option value "md5" is searched as
    // ".md5".
    m.hash_algorithm = md_cl_get_hash(name);
    // An unknown name leaves mdnone in the record, not the md5 default, and the read is marked as
    // failed.
    if (m.hash_algorithm == mdnone) {
        vstring t = v;
        catvstrings(&t, " is not a valid value for MESSAGE_HASH_ALGORITHM");
        mark_failed(201, "", t.body, t.length);
    }
}

void hash_fields_key(mm_master_record &m, const mm_option_key &k) {
    bigvstring v{};
    if (!mm_get_option_bigstring(k.name, 0, &v)) {
        // These fourteen fields apply when the key is absent. A given list replaces them and does
        // not add to them.
        constexpr he_line_types defaults[] = {
            he_message_id,  he_from,        he_to,        he_cc,
            he_bcc,         he_resent_message_id,         he_resent_from,
            he_resent_to,   he_resent_cc,   he_resent_bcc, he_subject,
            he_content_id,  he_content_type, he_content_description};
        int32_t n = 0;
        for (he_line_types t : defaults) m.hash_fields[n++] = t;
        m.hash_field_count = n;
        return;
    }
    int32_t count = 0;
    for (int32_t i = 0;; i++) {
        vstring el{};
        if (!catbigelement(&el, i, ',', &v, nullptr)) break;
        compress_blanks(&el, &el);
        // The label lookup gets its name with a colon, so "From" and "From:" are both accepted in
        // the option.
        if (std::memchr(el.body, ':', static_cast<size_t>(el.length)) == nullptr)
            orve::cs_catchar(&el, ':');
        const he_line_types t = he_find_label(&el);
        // Elements past the room of the table are still checked and counted, never stored.
        if (count < HASH_FIELD_MAX) m.hash_fields[count] = t;
        // The three catch-all types mean that the label is not a known one. The type has already
        // been stored, but the read is marked as failed.
        if (t == he_xother || t == he_contentother || t == he_other) {
            vstring text = el;
            catvstrings(&text, " is not a known header field for MESSAGE_HASH_FIELDS");
            mark_failed(201, "", text.body, text.length);
        }
        count++;
    }
    // The count is cut to what was stored: 35 elements give 32, so a reader never runs past the
    // table.
    m.hash_field_count = count < HASH_FIELD_MAX ? count : HASH_FIELD_MAX;
}

void at_least_one_after(mm_master_record &m, const mm_option_key &k) {
    int32_t &f = field<int32_t>(m, k);
    // Zero and negative values become 1 without a failure.
    if (f < 1) f = 1;
}

void jettison_default(mm_master_record &m, const mm_option_key &) {
    // Takes its default from sieve_discard, which must therefore be read earlier.
    m.sieve_jettison = m.sieve_discard;
}

void max_urls_after(mm_master_record &m, const mm_option_key &) {
    // A larger value is lowered to the cap silently.
    if (m.max_urls > MM_MAX_URLS_CAP) m.max_urls = MM_MAX_URLS_CAP;
}

void spam_filter_keys(mm_master_record &m, const mm_option_key &) {
    // Everything is reset before any key is read, because two passes below write filter 0. A reset
    // inside that loop would wipe what the first of them had found.
    for (int32_t f = 0; f < SPAM_FILTERS; f++) {
        m.spamfilter_config[f].length = 0;
        m.spamfilter_library[f].length = 0;
        m.spamfilter_optional[f] = 0;
        m.spamfilter_final[f] = 0;
        m.spamfilter_null_optin[f].length = 0;
        for (vstring &a : m.spamfilter_actions[f]) a.length = 0;
        for (vstring &v : m.spamfilter_verdicts[f]) v.length = 0;
        orve::cs_sets(&m.spamfilter_actions[f][0], MM_SPAM_NULL_ACTION);
        orve::cs_sets(&m.spamfilter_actions[f][1], MM_SPAM_STRING_ACTION);
    }
    for (int32_t number = 0; number <= SPAM_FILTERS; number++) {
        // The names without a number and those numbered 1 both mean filter 0, and number 4 means
        // filter 3. The numbered pass comes later, so SPAMFILTER1_LIBRARY, and even
        // BRIGHTMAIL1_LIBRARY, replaces SPAMFILTER_LIBRARY.
        const int32_t f = number == 0 ? 0 : number - 1;
        char first[32], second[32];
        if (number == 0) {
            std::snprintf(first, sizeof first, "SPAMFILTER");
            std::snprintf(second, sizeof second, "BRIGHTMAIL");
        } else {
            std::snprintf(first, sizeof first, "SPAMFILTER%d", number);
            std::snprintf(second, sizeof second, "BRIGHTMAIL%d", number);
        }
        auto name = [](char *out, const char *prefix, const char *suffix) {
            // The size is fixed at 64 because the pointer does not carry it; both callers pass
            // buffers of that size.
            std::snprintf(out, 64, "%s%s", prefix, suffix);
        };
        auto get_text = [&](const char *suffix, vstring &dst) {
            char a[64], b[64];
            name(a, first, suffix);
            name(b, second, suffix);
            vstring v{};
            // The second prefix is tried only when the first has no value. With neither present
            // the destination keeps its reset value or that of the pass without a number.
            if (mm_get_option_string(a, 0, &v) || mm_get_option_string(b, 0, &v)) dst = v;
        };
        auto get_int = [&](const char *suffix, int32_t &dst, bool as_switch) {
            char a[64], b[64];
            name(a, first, suffix);
            name(b, second, suffix);
            int32_t n = 0;
            if (mm_get_option_int(a, 0, &n) || mm_get_option_int(b, 0, &n))
                dst = as_switch ? (n != 0) : n;
        };
        get_text("_CONFIG_FILE", m.spamfilter_config[f]);
        get_text("_LIBRARY", m.spamfilter_library[f]);
        // The optional setting keeps its number, while the final setting below is reduced to 0 or
        // 1.
        get_int("_OPTIONAL", m.spamfilter_optional[f], false);
        get_int("_FINAL", m.spamfilter_final[f], true);
        get_text("_NULL_OPTIN", m.spamfilter_null_optin[f]);
        get_text("_NULL_ACTION", m.spamfilter_actions[f][0]);
        get_text("_STRING_ACTION", m.spamfilter_actions[f][1]);
        for (int32_t k = 0; k < SPAM_NUMBERED_ACTIONS; k++) {
            char suffix[32];
            std::snprintf(suffix, sizeof suffix, "_ACTION_%d", k);
            // Actions 0 and 1 are the null and string actions, so _ACTION_0 goes to element 2 and
            // _ACTION_7 to element 9. The verdicts have no such shift.
            get_text(suffix, m.spamfilter_actions[f][k + 2]);
            std::snprintf(suffix, sizeof suffix, "_VERDICT_%d", k);
            get_text(suffix, m.spamfilter_verdicts[f][k]);
        }
    }
    // Done after all passes, since a later pass may replace a text.
    for (int32_t f = 0; f < SPAM_FILTERS; f++) {
        nul_terminate(m.spamfilter_config[f]);
        nul_terminate(m.spamfilter_library[f]);
    }
}

void error_text_keys(mm_master_record &m, const mm_option_key &) {
    for (int32_t i = 0; i < MM_ERROR_TEXT_COUNT; i++) {
        vstring &t = m.error_texts[i];
        t.length = 0;
        // The length is cleared again after a failed read, so a kind without a key and one whose
        // key is absent both end up empty.
        if (*error_options[i] && !mm_get_option_string(error_options[i], 0, &t)) t.length = 0;
    }
    vstring &spam = m.error_texts[SPAMFILTER_ERROR_INDEX];
    // The older name is tried when the main text is empty, which includes a main key that was set
    // to nothing.
    if (spam.length == 0 && !mm_get_option_string("ERROR_TEXT_BRIGHTMAIL_ERROR", 0, &spam))
        spam.length = 0;
}

void not_set_default(mm_master_record &m, const mm_option_key &k) {
    vstring &f = field<vstring>(m, k);
    // -1 keeps "not set" apart from a text set to nothing. The NUL is written by hand because
    // nul_terminate passes over negative lengths.
    f.length = -1;
    f.body[0] = '\0';
}

void cut_255_after(mm_master_record &m, const mm_option_key &k) {
    vstring &f = field<vstring>(m, k);
    // Longer texts are cut without a failure, and the -1 of an unset text passes through
    // unchanged.
    if (f.length > DIRECTORY_TEXT_MAX) f.length = DIRECTORY_TEXT_MAX;
    nul_terminate(f);
}

void ldap_port_default(mm_master_record &m, const mm_option_key &k) {
    m.ldap_port_default = config_get_int(config_getdefaultcache(), k.store, MM_LDAP_PORT_DEFAULT);
}

void mail_aliases_after(mm_master_record &m, const mm_option_key &) {
    // Of the two name lists this one checks the tags, so an unknown tag is not marked a second
    // time for the reverse names.
    fill_name_list(m, m.ldap_mailaliaslist, true, true);
}

void mail_reverses_after(mm_master_record &m, const mm_option_key &) {
    fill_name_list(m, m.ldap_mailreverselist, false, false);
}

void host_alias_list_key(mm_master_record &m, const mm_option_key &k) {
    bigvstring v{};
    if (!mm_get_option_bigstring(k.name, 0, &v)) {
        v.length = 0;
        char *copy = config_get_stringcopy(config_getdefaultcache(), "local.orve.hostnamealiases",
                                           nullptr);
        // The copy belongs to this function and is freed below; freeing a null pointer does
        // nothing.
        if (copy) orve::cs_sets(&v, copy);
        std::free(copy);
    }
    // Empties the list before the early return, so that no names from an earlier read stay
    // visible.
    m.ldap_hostaliaslist[0].length = 0;
    if (v.length == 0) return;
    for (int32_t i = 0; i < HOST_ALIAS_SLOTS; i++) {
        vstring &slot = m.ldap_hostaliaslist[i];
        slot.length = 0;
        if (!catbigelement(&slot, i, ',', &v, nullptr)) {
            // The first element not found is left empty to end the list. Forty names fill the
            // table with no such end, and any further ones are dropped.
            slot.length = 0;
            break;
        }
    }
}

void uid_invalid_chars_key(mm_master_record &m, const mm_option_key &k) {
    mm_char_set &s = m.ldap_uid_invalid_chars;
    clear_set(s);
    for (int c = 0; c < FIRST_PRINTABLE; c++) mm_char_set_add(s, static_cast<unsigned char>(c));
    // The counter is an int because an unsigned char could never reach 256. Control characters,
    // code 127 and all codes above it are thus invalid whatever the key says.
    for (int c = LAST_PRINTABLE + 1; c < 256; c++) mm_char_set_add(s, static_cast<unsigned char>(c));
    vstring chars{};
    // The key replaces the default printable characters and cannot remove the codes added above.
    if (!mm_get_option_chars(k.name, 0, &chars)) orve::cs_sets(&chars, MM_UID_INVALID_DEFAULT);
    for (int32_t i = 0; i < chars.length; i++)
        mm_char_set_add(s, static_cast<unsigned char>(chars.body[i]));
}

void optin_first_key(mm_master_record &m, const mm_option_key &k) {
    vstring &f = m.ldap_domain_attr_optin[0];
    f.length = 0;
    vstring v{};
    // The key of this row wins, and the name without a number is read only when that key is
    // absent.
    if (mm_get_option_string(k.name, 0, &v) ||
        mm_get_option_string("LDAP_DOMAIN_ATTR_OPTIN", 0, &v))
        f = v;
    nul_terminate(f);
}

void ldap_attribute_tables(mm_master_record &m, const mm_option_key &) {
    // A size over the maximum has already failed the read; the tables are not built at that
    // size (hundreds of megabytes for nothing, since the start-up stops on the failure).
    if (m.ldap_attr_name_hash_size > MM_LDAP_TABLE_MAX ||
        m.ldap_object_class_hash_size > MM_LDAP_TABLE_MAX)
        return;
    if (!allocate_tables(m.ldap_attr_name_hash_size, &m.ldap_attr_name_hash,
                         &m.ldap_attr_name_reference,
                         "Unable to allocate LDAP attribute name hash array.",
                         "Unable to allocate LDAP attribute name reference array.")) {
        stop_read();
        return;
    }
    // The list and the use count restart with the new, empty table, since the calls below append
    // to both.
    m.ldap_attr_list.length = 0;
    m.ldap_attr_name_hash_use = 0;
    for (int32_t i = 0; i < MM_LDAP_ATTR_COUNT; i++) {
        vstring list{};
        // The sign tells where a name came from: 1 for a key or a fixed default, -1 for the schema
        // tags. The alias address attribute is thus stored as 17 when configured and as -17 when
        // taken from the tags.
        int32_t sign = 1;
        if (!mm_get_option_string(ldap_attr_options[i].key, 0, &list)) {
            if (i == 1) {
                list_from_tags(m, &list, &schema_tag::user_status);
                sign = -1;
            } else if (i == 4) {
                list_from_tags(m, &list, &schema_tag::group_mail_status);
                sign = -1;
            } else if (i == 17) {
                list_from_tags(m, &list, &schema_tag::alias_addresses);
                sign = -1;
            } else {
                orve::cs_sets(&list, ldap_attr_options[i].defaults);
            }
        }
        // One name cannot serve two attributes. Setting LDAP_SPARE_1 to "mail" asks for code 36
        // where the default of LDAP_PRIMARY_ADDRESS already gave 16, and the read stops. The same
        // name from two tags has the same code and is accepted.
        if (!mm_add_ldap_attr_name_hash(&list, i, sign)) {
            stop_read();
            return;
        }
    }
    if (!allocate_tables(m.ldap_object_class_hash_size, &m.ldap_object_class_hash,
                         &m.ldap_object_class_reference,
                         "Unable to allocate LDAP object class hash array.",
                         "Unable to allocate LDAP object class reference array.")) {
        stop_read();
        return;
    }
    m.ldap_object_class_hash_use = 0;
    // Both sets must be ready before the loop below, which takes them in turn.
    object_classes(m, "LDAP_GROUP_OBJECT_CLASSES", m.ldap_group_object_classes,
                   &schema_tag::group_classes);
    object_classes(m, "LDAP_USER_OBJECT_CLASSES", m.ldap_user_object_classes,
                   &schema_tag::user_classes);
    // Opens an OR over all sets; the add calls append to this text, so it must be set before the
    // first of them.
    orve::cs_sets(&m.ldap_ug_filter, "(|");
    m.ldap_object_class_counts[0] = -1;
    // Position 0 is never given to a set, because as a code it would leave a zero reference
    // unchanged. A class in user set 0 and group set 0 gets 0 * 16 + 1 = 1 and then 1 * 16 + 2 =
    // 18.
    int32_t p = 1;
    for (int32_t k = 0; k < OBJECT_CLASS_SETS; k++) {
        // User set k takes position 2k + 1 and group set k position 2k + 2. This order fixes both
        // the codes and the order of the terms in the filter.
        if (!add_class_set(m, m.ldap_user_object_classes, k, &p) ||
            !add_class_set(m, m.ldap_group_object_classes, k, &p)) {
            stop_read();
            return;
        }
    }
    orve::cs_catchar(&m.ldap_ug_filter, ')');
    if (m.ldap_ug_filter.length < bigvstring::capacity + 2)
        m.ldap_ug_filter.body[m.ldap_ug_filter.length] = '\0';
}

} // namespace mm_keys
