/* init.cpp - mm_init and mm_end: start-up and end of the configuration layer (see init.h for
 * the contract and the results).
 *
 * Functions: mm_init, mm_end, activate_ch, activate_log, mm_size_sieve_exp,
 * mm_dmap_debug_output, mm_pool_fingerprint.
 *
 * Start-up builds into a fresh record and marks what it made (tables, image mapping, pool,
 * map, caches); any failure undoes exactly that through release_loaded(), so that a failed
 * call never leaves a half-loaded configuration that the next call would take as started.
 * Mutexes are created once per process (os_create_mutex does nothing for one already made),
 * and a pool or domain map kept from an earlier start is ended before a new one is made.
 *
 * Traps: the record's table pointers point into the mapped image on the image path; only the
 * private copies (known-mapping table and map, header option arrays, personal conversions and
 * pool 4, the system filter's code) are freed there.
 */
#include "config/init.h"

#include <cerrno>
#include <cstdarg>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <initializer_list>
#include <memory>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

#include "config/aliasfile.h"
#include "config/channel.h"
#include "config/channel_keywords.h"
#include "config/configfile.h"
#include "config/context.h"
#include "config/datafiles.h"
#include "config/fruits.h"
#include "config/image.h"
#include "config/optionfile.h"
#include "config/pools.h"
#include "config/rwcontrol.h"
#include "config/startup.h"
#include "config/startup_texts.h"
#include "core/format.h"
#include "core/lists.h"
#include "core/vstring.h"
#include "os/configmsg.h"
#include "os/filemap.h"
#include "os/tailor.h"
#include "os/trace.h"

#include <orve/os_environment.h>

// Brings the configuration into a working state and takes it down again. mm_init builds
// mm_master_table either by mapping a compiled image or by reading the text files, then
// complete_start passes the settings to the log, the directory pool, the domain map and the
// caches. Much of the work goes through the routines of mm_startup_hooks, which must be filled in
// before the first call. mm_config_read tells which of the two ways was taken and so how the
// record has to be freed. Failures of a start collect in failed and failed_status, with the text
// in mm_global_reply.
config_states mm_config_read = config_unread;
OS_MUTEX mm_url_mutex;
OS_MUTEX mm_expression_mutex;
OS_MUTEX mm_header_option_mutex;
const shortvstring mm_master_sieve_name = {23, "ORVE_SYSTEM_FILTER_FILE", {}};

namespace {

constexpr rp_replyval MM_CHANGED = 32;
constexpr rp_replyval MM_UNREADABLE = 170;
constexpr rp_replyval MM_FAILED = 201;
constexpr int32_t TEXT_DB_GENERAL = 1, TEXT_DB_REVERSE = 2, TEXT_DB_FORWARD = 4;
constexpr int32_t FINGERPRINT_WORD_ROTATION = 5;
constexpr int32_t FINGERPRINT_BYTE_ROTATION = 3;
constexpr int32_t CASE_DIVISOR = 8;
constexpr char CONFIG_DATA_NAME[] = "ORVE_CONFIG_DATA";

bool failed = false;          // the failure mark of one start
rp_replyval failed_status = 0; // its status
// Outlives mm_end, so that later starts in the same process do not set up the configuration
// messages again.
bool configmsg_started = false;
// Becomes true when complete_start has made the open caches; a start that fails earlier therefore
// does not dispose of caches that were never made.
bool caches_made = false;

mm_startup_routines &hooks() { return mm_startup_hooks(); }

// The low byte decides, from 128 upwards: 170 and 201 are failures, while 32, the result for
// changed files, is not and lets the start stand.
bool is_failure(rp_replyval v) { return (v & 0xff) >= 128; }

// The first status wins: after fail(170) a later fail(201) leaves failed_status at 170. mm_init
// clears both marks before it loads anything.
void fail(rp_replyval status) {
    if (!failed) failed_status = status;
    failed = true;
}

// Gives zeroed memory, which the tables need as their empty state. Null comes back for a count of
// zero or less and for sizes that os_malloc's unsigned argument could not carry: 600,000,000
// entries of 8 bytes make 4,800,000,000, more than UINT32_MAX, and would otherwise be cut to a
// much smaller block. Callers must tell a null for an empty table from a null for no memory by
// looking at the count.
template <class T> T *alloc_array(int64_t count, size_t each = sizeof(T)) {
    if (count <= 0 || each == 0) return nullptr;
    const uint64_t bytes = static_cast<uint64_t>(count) * each;
    if (bytes > UINT32_MAX) return nullptr;
    void *p = os_malloc(static_cast<unsigned>(bytes));
    if (p != nullptr) std::memset(p, 0, bytes);
    return static_cast<T *>(p);
}

// Clears the pointer after the free, so the record keeps no address of freed memory; the casts let
// tables of const elements through.
template <class T> void release(T *&p) {
    os_free(const_cast<void *>(static_cast<const void *>(p)));
    p = nullptr;
}

// Pointers that the hooks leave null are skipped. The three read/write controls are the ones
// mm_reload_configuration takes, so they must exist before a configuration is in use.
void create_mutexes() {
    mm_startup_routines &r = hooks();
    if (r.spamfilter_mutex) os_create_mutex(r.spamfilter_mutex);
    os_create_mutex(&mm_url_mutex);
    os_create_mutex(&mm_expression_mutex);
    os_create_mutex(&mm_reload_mutex);
    if (r.averages_mutex) os_create_mutex(r.averages_mutex);
    if (r.find_mapping_mutex) os_create_mutex(r.find_mapping_mutex);
    mm_create_read_write(&mm_mapping_control);
    mm_create_read_write(&mm_general_control);
    mm_create_read_write(&mm_option_control);
    os_create_mutex(&mm_header_option_mutex);
}

// The NUL-terminated text of a configuration field; nil when `nil_if_unset` and its length is
// negative. A negative length otherwise stands for its absolute value.
const char *field_text(const vstring &v, std::string &keep, bool nil_if_unset) {
    if (v.length < 0 && nil_if_unset) return nullptr;
    // A length of -5 gives the first 5 characters, and nothing beyond the 256 of the body is read.
    // The result points into keep, so it lasts only as long as that string stays alive and
    // unchanged, and two fields in use at once need two strings.
    int32_t n = v.length < 0 ? -v.length : v.length;
    if (n > 256) n = 256;
    keep.assign(v.body, static_cast<size_t>(n));
    return keep.c_str();
}
const char *set_text(const vstring &v, std::string &keep) {
    return v.length > 0 ? field_text(v, keep, false) : nullptr;
}

// One slot per channel in use, all null at first. The count must be final, so this runs after the
// channels are loaded; when no channel uses such options the array stays null.
void header_option_arrays(mm_master_record &m) {
    m.channel_headertrim_options =
        m.headertrimused ? alloc_array<he_header_options *>(m.channel_table_use) : nullptr;
    m.channel_headerread_options =
        m.headerreadused ? alloc_array<he_header_options *>(m.channel_table_use) : nullptr;
}

void dispose_header_option_arrays(mm_master_record &m) {
    for (he_header_options ***a : {&m.channel_headertrim_options, &m.channel_headerread_options}) {
        if (*a == nullptr) continue;
        // Relies on channel_table_use still having the value the arrays were made with. The
        // channel table itself may be gone already, as it is in release_text_record.
        for (int32_t i = 0; i < m.channel_table_use; i++)
            if ((*a)[i] != nullptr) hooks().he_dispose_options(&(*a)[i]);
        release(*a);
    }
}

// Pool 4 and the personal conversion table, for programs other than channel programs.
bool personal_conversions(mm_master_record &m) {
    m.personal_conversion = nullptr;
    m.string_pool[4] = nullptr;
    m.personal_conversion_use = 0;
    m.string_pool_use[4] = 0;
    // Channel programs get neither the table nor the pool, and that counts as success. For others
    // the result rests on the pool, so string_pool_size[4] has to be positive.
    if (os_environment.jacket_access) return true;
    m.personal_conversion = alloc_array<mm_conversion_type>(m.personal_conversion_size,
                                                            hooks().conversion_entry_bytes);
    m.string_pool[4] = alloc_array<char>(m.string_pool_size[4]);
    return m.string_pool[4] != nullptr;
}

// --- the end of what a start built --------------------------------------------------------

// Frees everything of a text configuration, in the end's order.
void release_text_record(mm_master_record &m) {
    dispose_options(&m.security_options);
    mm_security_options_valid = false;
    dispose_options(&mm_config_options);
    if (caches_made) hooks().dispose_open_caches();
    caches_made = false;
    hooks().close_urls(m.max_urls);
    release(m.options_hash);
    release(m.options_values);
    release(m.host_hash);
    release(m.host_channel);
    release(m.host_official);
    release(m.host_main_entry);
    release(m.alias_hash);
    release(m.alias_map);
    // Released only under the bit that made read_text_files load them; without it the pointers
    // were not filled from the text file.
    if (m.use_text_databases & TEXT_DB_GENERAL) {
        release(m.general_data);
        release(m.general_member);
    }
    if (m.use_text_databases & TEXT_DB_REVERSE) {
        release(m.reverse_data);
        release(m.reverse_member);
    }
    if (m.use_text_databases & TEXT_DB_FORWARD) {
        release(m.forward_data);
        release(m.forward_member);
    }
    release(m.domain_hash);
    release(m.domain_template);
    release(m.ldap_attr_name_hash);
    release(m.ldap_attr_name_reference);
    release(m.ldap_object_class_hash);
    release(m.ldap_object_class_reference);
    release(m.channel_table);
    release(m.channame_hash);
    release(m.alias_member);
    release(m.map_names);
    release(m.known_mapping);
    release(m.known_mapping_map);
    release(m.map_string_pool);
    release(m.map_wild_pool);
    release(m.map_count);
    release(m.conversion);
    release(m.personal_conversion);
    release(m.fruits);
    // Pools 0 to 3 come from allocate_text_tables, pool 4 from personal_conversions.
    for (int p = 0; p < 5; p++) release(m.string_pool[p]);
    release(m.wild_pool);
    release(m.monitor_paths);
    release(m.monitor_names);
    release(m.file_member);
    release(m.comment_member);
    dispose_header_option_arrays(m);
    hooks().sy_dispose_expression(&m.sieve_exp);
    hooks().dispose_filter_text(&m.sieve_str);
}

// Frees the private copies of an image configuration and unmaps the image.
void release_image_record(mm_master_record &m) {
    dispose_options(&m.security_options);
    mm_security_options_valid = false;
    if (caches_made) hooks().dispose_open_caches();
    caches_made = false;
    hooks().close_urls(m.max_urls);
    // These were allocated by copy_known_mappings and personal_conversions. Tables that still lie
    // in the mapping must not reach os_free.
    release(m.known_mapping);
    release(m.known_mapping_map);
    release(m.personal_conversion);
    release(m.string_pool[4]);
    dispose_header_option_arrays(m);
    hooks().sy_dispose_expression(&m.sieve_exp);
    m.sieve_str = nullptr;
    m.sieve_base = nullptr;
    // Unmapping comes last, when nothing above reads the image any more. All three slots are
    // visited, since after a reload the record points into both slot 0 and slot 1.
    for (os_mmap_handle_t *&h : mm_compiled_configurations) {
        if (h == nullptr) continue;
        int err = 0;
        os_unmap_file(&h, false, false, &err);
        h = nullptr;
    }
}

void end_directory() {
    // The map was given the pool when it was made, so it ends first. Both pointers are cleared,
    // which makes a second call do nothing.
    if (mm_environment.dmap != nullptr) hooks().dmap_end(mm_environment.dmap);
    mm_environment.dmap = nullptr;
    if (mm_environment.ld_pool != nullptr) hooks().ldpool_end(mm_environment.ld_pool);
    mm_environment.ld_pool = nullptr;
}

// Undoes a start: the record and whatever it holds, back to config_unread.
void release_loaded(config_states how) {
    mm_master_record *m = mm_master_table;
    if (m != nullptr) {
        // The argument must name the way the record was filled: taking an image for text would
        // pass addresses inside the mapping to os_free. The file list is dropped too, since a
        // failed read can leave names on it that were not yet dumped, and mm_local_channel is
        // cleared because its channel table is gone.
        if (how == config_mapped) release_image_record(*m);
        else release_text_record(*m);
        delete m;
    }
    mm_master_table = nullptr;
    dispose_vstringl_list(&mm_file_member_list);
    mm_local_channel = nullptr;
    mm_config_read = config_unread;
    mm_environment.config_status = config_unread;
}

// --- the compiled image -------------------------------------------------------------------

uint32_t image_word(const char *base, size_t offset) {
    uint32_t v;
    std::memcpy(&v, base + offset, sizeof v);
    return v;
}

bool image_name(vstring *path) {
    vstring name;
    orve::cs_sets(&name, CONFIG_DATA_NAME);
    // The environment variable counts only when os_environment_trusted allows it and it is not
    // empty; otherwise the tailor file decides. With neither, try_image finds no image and the
    // text files are read.
    if (os_environment_trusted() && os_get_env(&name, path) == 1 && path->length > 0) return true;
    return os_get_tailor(&name, path) == 1 && path->length > 0;
}

// Private copies of the tables the mapping lookup writes while it runs.
bool copy_known_mappings(mm_master_record &m) {
    const sy_tableentry *table = m.known_mapping;
    const mm_map_pool_type *map = m.known_mapping_map;
    // Cleared before the allocations, so that after a failure the record holds either null or
    // memory from os_malloc, which release_image_record can free; the old values were addresses in
    // the image.
    m.known_mapping = nullptr;
    m.known_mapping_map = nullptr;
    if (m.known_mapping_size <= 0) return true;
    m.known_mapping = alloc_array<sy_tableentry>(m.known_mapping_size);
    m.known_mapping_map = alloc_array<mm_map_pool_type>(m.known_mapping_size);
    if (m.known_mapping == nullptr || m.known_mapping_map == nullptr) return false;
    const size_t n = static_cast<size_t>(m.known_mapping_size);
    if (table) std::memcpy(m.known_mapping, table, n * sizeof(sy_tableentry));
    if (map) std::memcpy(m.known_mapping_map, map, n * sizeof(mm_map_pool_type));
    return true;
}

// The circuit-check paths are a record of the log area, whose size the relocation does not
// know: their extent is checked here, with the size the log area registered.
bool monitor_paths_fit(const mm_master_record &m, const char *base, size_t length) {
    if (m.monitor_paths == nullptr || m.monitor_paths_use <= 0) return true;
    const size_t each = hooks().monitor_path_bytes;
    if (each == 0) return false; // paths that nothing here can bound
    // Compares the bytes needed with the bytes left after the start of the table, in 64 bits to
    // keep the product from wrapping at 32. In an image of 10,000 bytes with the paths at 9,000
    // and 100 bytes each, 10 paths fit and 11 do not.
    const size_t at = static_cast<size_t>(reinterpret_cast<const char *>(m.monitor_paths) - base);
    return static_cast<uint64_t>(m.monitor_paths_use) * each <= length - at;
}

void load_image(const char *base, size_t length) {
    mm_master_record &m = *mm_master_table;
    bool accepted = length > MM_MASTER_RECORD_SIZE && mm_adjust_loaded_table(&m, base, length);
    if (accepted && !monitor_paths_fit(m, base, length)) {
        m = mm_master_record(); // its pointers lead into the image: nothing here to free
        accepted = false;
    }
    if (!accepted) {
        fail(MM_FAILED);
        mm_set_reply(MM_FAILED, MM_IMAGE_MISMATCH_TEXT);
        return;
    }
    if (!copy_known_mappings(m)) {
        fail(MM_FAILED);
        mm_set_reply(MM_FAILED, "no room for the known mapping table");
        return;
    }
    hooks().url_contexts_cut(m.max_urls);
    // The record in the image stores the filter as offsets from its start, so they are read raw
    // here and turned into pointers below. Offset 0 means absent: no filter code for the first, no
    // literal slots for the second.
    const uint32_t exp_at = image_word(base, offsetof(mm_master_image, sieve_exp));
    const uint32_t str_at = image_word(base, offsetof(mm_master_image, sieve_str));
    m.sieve_exp = nullptr;
    m.sieve_str = nullptr;
    m.sieve_base = nullptr;
    if (exp_at != 0) {
        if (!mm_size_sieve_exp(&m.sieve_exp, base, length, exp_at, str_at)) {
            fail(MM_FAILED);
            mm_set_reply(MM_FAILED, MM_IMAGE_MISMATCH_TEXT);
            return;
        }
        if (str_at != 0) {
            m.sieve_base = const_cast<char *>(base) + str_at;
            m.sieve_str = static_cast<vstringl *>(m.sieve_base);
        }
    }
    header_option_arrays(m);
    if (!personal_conversions(m)) {
        fail(MM_FAILED);
        mm_set_reply(MM_FAILED, "no room for the personal conversion table");
        return;
    }
    // Even with an image, the security file and the personal conversions are read from their own
    // files at start-up. A refusal by either reader gives status 170.
    if (!mm_read_security_file(os_environment.jacket_access != 0) ||
        !hooks().mm_read_conversion_file(true, &m.personal_conversion, &m.personal_conversion_size,
                                         &m.personal_conversion_use))
        fail(MM_UNREADABLE);
}

void try_image() {
    vstring path;
    if (!image_name(&path)) return;
    char name[OS_ENV_VALUE_MAX + 2];
    struct stat st;
    // A missing or empty file is no image: the text files are read, and nothing is reported.
    if (stat(orve::cs_cstr(&path, name, sizeof name), &st) != 0 || st.st_size == 0) return;
    void *start = nullptr;
    size_t length = 0;
    int err = 0;
    if (os_map_file(&mm_compiled_configurations[0], 0, &path, 0, &start, &length, false, &err) !=
        1) {
        mm_compiled_configurations[0] = nullptr;
        return;
    }
    // Marked as mapped before the image is checked. A refused image thus makes the start fail and
    // is released as an image, while a file that is missing, empty or cannot be mapped leaves
    // config_unread and lets mm_init go on to the text files.
    mm_config_read = config_mapped;
    mm_environment.config_status = config_mapped;
    load_image(static_cast<const char *>(start), length);
    // Character sets and the log are activated even for a refused image.
    if (!activate_ch()) fail(MM_FAILED);
    if (!activate_log()) fail(MM_FAILED);
}

// --- the text files -----------------------------------------------------------------------

void check_keyword_order() {
    const auto &k = mm_channel_keywords;
    for (size_t i = 1; i < k.size(); i++) {
        // Names must rise strictly: equal neighbours compare as 0 and are reported like a reversed
        // pair. A bad pair only writes a debug line and does not stop the start.
        if (std::memcmp(k[i - 1].name, k[i].name, MM_CHANNEL_KEYWORD_COMPARE) < 0) continue;
        debug_write_line("Channel keyword pair out of order: %.*s %.*s\n", MM_CHANNEL_NAME_LENGTH,
                         k[i - 1].name, MM_CHANNEL_NAME_LENGTH, k[i].name);
    }
}

bool allocate_text_tables(mm_master_record &m) {
    bool ok = true;
    auto table = [&ok](auto *&p, int32_t count, size_t each) {
        using T = std::remove_reference_t<decltype(*p)>;
        // A failure is noted and the rest still allocated, so on return each pointer is either its
        // own block or null and release_text_record can take them as they are. A count of 0 leaves
        // null without counting as a failure.
        p = alloc_array<T>(count, each);
        if (count > 0 && p == nullptr) ok = false;
    };
    table(m.options_hash, m.options_hash_size, sizeof(sy_tableentry));
    table(m.options_values, m.options_hash_size, sizeof(mm_options));
    table(m.host_hash, m.host_hash_size, sizeof(sy_tableentry));
    table(m.host_channel, m.host_hash_size, sizeof(mm_host_channel_type));
    table(m.host_official, m.host_hash_size, sizeof(sy_vstring));
    table(m.host_main_entry, m.host_hash_size, sizeof(int32_t));
    table(m.alias_hash, m.alias_hash_size, sizeof(sy_tableentry));
    table(m.alias_map, m.alias_hash_size, sizeof(mm_alias_map_type));
    table(m.domain_hash, m.domain_hash_size, sizeof(sy_tableentry));
    table(m.domain_template, m.domain_hash_size, sizeof(int32_t));
    table(m.channel_table, m.channel_table_size, sizeof(mm_channel));
    table(m.channame_hash, m.channel_table_size, sizeof(sy_tableentry));
    table(m.alias_member, m.alias_member_size, sizeof(int32_t));
    table(m.conversion, m.conversion_size, hooks().conversion_entry_bytes);
    m.monitor_paths = nullptr;
    // With an entry size of 0 alloc_array would return null and the table would count as failed,
    // so a program without the log area's size skips it.
    if (hooks().monitor_path_bytes > 0)
        table(m.monitor_paths, m.monitor_paths_size, hooks().monitor_path_bytes);
    table(m.monitor_names, m.monitor_paths_size, sizeof(sy_tableentry));
    table(m.fruits, m.fruits_size, sizeof(int32_t));
    for (int p = 0; p < 4; p++) table(m.string_pool[p], m.string_pool_size[p], 1);
    table(m.wild_pool, m.wild_pool_size, sizeof(match_wild_element));
    table(m.file_member, m.file_member_size, sizeof(mm_file_member_type));
    return ok;
}

// Runs the readers in order; false (status 170) at the first that refuses.
bool read_text_files(mm_master_record &m) {
    if (!mm_read_config_file() || !hooks().mm_read_mapping_file() || !mm_read_alias_file() ||
        !mm_read_options_files())
        return false;
    if ((m.use_text_databases & TEXT_DB_GENERAL) && !mm_read_general_file()) return false;
    if ((m.use_text_databases & TEXT_DB_REVERSE) && !mm_read_reverse_file()) return false;
    if ((m.use_text_databases & TEXT_DB_FORWARD) && !mm_read_forward_file()) return false;
    if (!mm_read_security_file(os_environment.jacket_access != 0)) return false;
    if (hooks().mmc_read_sieve_file(nullptr, &mm_master_sieve_name, &m.sieve_exp, &m.sieve_str,
                                    &mm_global_reply, nullptr, 1, 0, &m.sieve_required) < 0)
        return false;
    if (!hooks().mm_read_conversion_file(false, &m.conversion, &m.conversion_size,
                                         &m.conversion_use) ||
        !hooks().mm_read_conversion_file(true, &m.personal_conversion, &m.personal_conversion_size,
                                         &m.personal_conversion_use))
        return false;
    return hooks().mo_read_config_file(&mm_global_reply) != 0;
}

void read_text() {
    mm_master_record &m = *mm_master_table;
    // Order matters: the defaults go in first, the option file is read over them, and only then
    // are the tables allocated from the sizes in the record. Sizes changed by hand later would no
    // longer match the blocks.
    mm_set_table_size_defaults(&m);
    if (!mm_read_options_file()) {
        // The reader's own value: 170 for a file that cannot be opened, 201 for a file that
        // opened and holds a line or a value it refused.
        fail(is_failure(mm_global_reply.rp_val) ? mm_global_reply.rp_val : MM_UNREADABLE);
        return;
    }
    if (!allocate_text_tables(m) || !personal_conversions(m)) {
        fail(MM_FAILED);
        mm_set_reply(MM_FAILED, "no room for the configuration tables");
        return;
    }
    m.sieve_exp = nullptr;
    m.sieve_str = nullptr;
    m.sieve_base = nullptr;
    hooks().url_contexts_cut(m.max_urls);
    if (!activate_ch() || !activate_log()) {
        fail(MM_FAILED);
        return;
    }
    if (!read_text_files(m)) {
        fail(MM_UNREADABLE);
        return;
    }
    mm_read_fruits_file();
    // Follows the last reader, because the fruits list and its includes add file members of their
    // own. The dump stores the names in pool 0, so the fingerprint has to come after it to cover
    // them.
    if (is_failure(mm_dump_file_members())) fail(MM_FAILED);
    m.pool_hash = static_cast<int32_t>(mm_pool_fingerprint(m.string_pool[0], m.string_pool_use[0]));
    std::memset(m.version_string, 0, sizeof m.version_string);
    std::memcpy(m.version_string, MM_VERSION_STRING, MM_VERSION_LENGTH);
    mm_local_channel = channel_index_to_ptr(static_cast<int16_t>(m.local_channel_index));
    if (mm_local_channel != nullptr) {
        const vstring &host = mm_local_channel->official_hostname;
        // The option reader leaves an absent LDAP_HOST empty: empty counts as not set too.
        if (m.ldap_host_default.length <= 0) {
            int32_t n = orve::cs_len(&host);
            if (n > MM_LDAP_HOST_MAX) n = MM_LDAP_HOST_MAX;
            std::memcpy(m.ldap_host_default.body, host.body, static_cast<size_t>(n));
            m.ldap_host_default.body[n] = '\0';
            // The negative length marks a value that was derived and not configured: a host name
            // of 12 characters is stored with -12. field_text then gives the domain map the text,
            // but gives the pool null, because start_directory asks there for nil_if_unset.
            m.ldap_host_default.length = -n;
        }
        if (m.return_address.length <= 0) {
            orve::cs_sets(&m.return_address, MM_RETURN_ADDRESS_PREFIX);
            orve::cs_append(&m.return_address, host.body, orve::cs_len(&host));
        }
    }
    if (m.return_personal.length <= 0) orve::cs_sets(&m.return_personal, MM_RETURN_PERSONAL_DEFAULT);
    if (m.missing_address.length <= 0) orve::cs_sets(&m.missing_address, MM_MISSING_ADDRESS_DEFAULT);
    header_option_arrays(m);
    // Set last: a failure above leaves config_unread, and mm_init then names config_read itself
    // when it releases the partly filled record.
    mm_config_read = config_read;
    mm_environment.config_status = config_read;
}

// --- completion ---------------------------------------------------------------------------

void announce_known_attributes(const mm_master_record &m, void *dmap) {
    const vstring *names[] = {
        &m.ldap_domain_attr_alias,           &m.ldap_domain_attr_canonical,
        &m.ldap_domain_attr_uid_separator,   &m.ldap_domain_attr_smarthost,
        &m.ldap_domain_attr_blocklimit,      &m.ldap_domain_attr_report_address,
        &m.ldap_domain_attr_routing_hosts,   &m.ldap_domain_attr_conversion_tag,
        &m.ldap_domain_attr_src_conv_tag,    &m.ldap_domain_attr_istatus,
        &m.ldap_domain_attr_filter,          &m.ldap_domain_attr_catchall_addr,
        &m.ldap_domain_attr_mstatus,         &m.ldap_domain_attr_optin[0],
        &m.ldap_domain_attr_optin[1],        &m.ldap_domain_attr_optin[2],
        &m.ldap_domain_attr_optin[3],        &m.ldap_domain_attr_presence,
        &m.ldap_domain_attr_autosecretary,   &m.ldap_domain_attr_nosolicit,
        &m.ldap_domain_attr_autoreply_timeout, &m.ldap_domain_attr_disk_quota,
        &m.ldap_domain_attr_message_quota,   &m.ldap_domain_attr_sourceblocklimit,
        &m.ldap_domain_attr_recipientlimit,  &m.ldap_domain_attr_recipientcutoff,
    };
    for (const vstring *v : names) {
        std::string keep;
        hooks().dmap_list_known_attribute(dmap, field_text(*v, keep, false), 0);
    }
}

rp_replyval start_directory(const mm_master_record &m) {
    end_directory(); // a pool or map of an earlier start would otherwise leak its connections
    std::string user, pass, host, base, cert;
    // A negative port stands for its absolute value, as lengths do: -389 gives 389.
    const int32_t port = m.ldap_port_default < 0 ? -m.ldap_port_default : m.ldap_port_default;
    const int32_t rc = hooks().ldpool_new(
        field_text(m.ldap_username, user, true), field_text(m.ldap_password, pass, true),
        field_text(m.ldap_host_default, host, true), field_text(m.ldap_basedn, base, true),
        field_text(m.ldap_certpath, cert, true), port, m.ldap_initial_connections,
        m.ldap_max_connections, m.ldap_size_limit, m.ldap_timeout / 100,
        m.ldap_referral_hop_limit, MM_LDPOOL_ARG_A, MM_LDPOOL_ARG_B, MM_LDPOOL_ARG_C,
        &mm_environment.ld_pool);
    if (rc != 0) {
        // Cleared so that end_directory does not end a pool that was never made. The message is
        // assigned after mm_set_reply, which writes the reply itself.
        mm_environment.ld_pool = nullptr;
        vstring text;
        strvprintf(&text, "LDAP pool initialization error %d", rc);
        mm_set_reply(MM_FAILED, "");
        mm_global_reply.rp_line = text;
        return MM_FAILED;
    }
    // One string per text, because the settings point into them and they must stay unchanged until
    // dmap_new has run.
    std::string t[16];
    mm_dmap_settings s{};
    // The domain map traces its settings and lookups only while debugging is asked for.
    s.debug_output = m.mm_debug > 0 || os_environment.debug ? mm_dmap_debug_output : nullptr;
    s.ld_pool = mm_environment.ld_pool;
    s.port = port;
    // The map takes the option's value as it is, while the pool above got it divided by 100: 1500
    // arrives here as 1500 and there as 15.
    s.timeout = m.ldap_timeout;
    s.domain_timeout = m.ldap_domain_timeout < 0 ? -m.ldap_domain_timeout : m.ldap_domain_timeout;
    s.host = field_text(m.ldap_host_default, t[0], false);
    s.schemalevel = m.ldap_schemalevel < 0 ? -m.ldap_schemalevel : m.ldap_schemalevel;
    s.username = field_text(m.ldap_username, t[1], false);
    s.password = field_text(m.ldap_password, t[2], false);
    s.domain_root = field_text(m.ldap_domain_root, t[3], false);
    s.domain_filter_schema1 = set_text(m.ldap_domain_filter_schema1, t[4]);
    s.domain_filter_schema2 = set_text(m.ldap_domain_filter_schema2, t[5]);
    s.attr_domain1_schema2 = set_text(m.ldap_attr_domain1_schema2, t[6]);
    s.attr_domain2_schema2 = set_text(m.ldap_attr_domain2_schema2, t[7]);
    s.global_config_templates = set_text(m.ldap_global_config_templates, t[8]);
    s.attr_domain_search_filter = set_text(m.ldap_attr_domain_search_filter, t[9]);
    s.attr_basedn = field_text(m.ldap_domain_attr_basedn, t[10], false);
    s.attr_canonical = field_text(m.ldap_domain_attr_canonical, t[11], false);
    s.attr_alias = field_text(m.ldap_domain_attr_alias, t[12], false);
    mm_environment.dmap = hooks().dmap_new(&s);
    if (mm_environment.dmap == nullptr) {
        // The pool made above stays in mm_environment; mm_init ends it through end_directory when
        // this failure reaches it.
        mm_set_reply(MM_FAILED, "Domainmap initialization error");
        return MM_FAILED;
    }
    if (m.ldap_domain_known_attr > 0) announce_known_attributes(m, mm_environment.dmap);
    return RP_OK;
}

rp_replyval changed_files(const mm_master_record &m) {
    rp_replyval status = RP_OK;
    for (int32_t i = 0; i < m.file_member_use && m.file_member != nullptr; i++) {
        vstring name, path;
        mm_get_pool_string(&name, m.file_member[i].file_name);
        resolve(&path, &name, false, false);
        char cpath[sizeof path.body + 1];
        struct stat st;
        // A file that cannot be examined is passed over, so one recorded with time 0 because it
        // was missing raises nothing while it stays missing. Once it appears, its time differs
        // from 0 and it is reported.
        if (stat(orve::cs_cstr(&path, cpath, sizeof cpath), &st) != 0) continue;
        if (static_cast<int32_t>(st.st_mtime) == m.file_member[i].file_time) continue;
        // The loop goes on, so with several changed files the reply names the last one. The status
        // 32 is no failure and the configuration stays loaded.
        status = MM_CHANGED;
        mm_set_reply(MM_CHANGED, "Modification time mismatch for configuration file ", path.body,
                     path.length);
    }
    return status;
}

rp_replyval complete_start() {
    mm_master_record &m = *mm_master_table;
    mm_startup_routines &r = hooks();
    os_environment.queue_cache_mode = m.queue_cache_mode;
    os_environment.debug_flush = m.debug_flush;
    os_environment.subaddress_char[0] = m.mailer_configuration.subaddress_char[0];
    os_environment.token_char = m.mailer_configuration.token_char;
    os_environment.srs_char = m.mailer_configuration.srs_char;
    os_environment.mm_fsync = m.fsync;
    os_environment.queue_cache_close_routine = nullptr;
    // Integer division: 17 gives 2, and 0 to 7 give 0.
    os_environment.alias_case = m.alias_case / CASE_DIVISOR;
    os_environment.drovebox_case = m.drovebox_case / CASE_DIVISOR;
    // Set here as well as in read_text, because an image start does not pass through there.
    mm_local_channel = channel_index_to_ptr(static_cast<int16_t>(m.local_channel_index));
    r.log_format_control(m.log_format, m.log_deq, m.log_alq, m.log_sndopr, m.log_node,
                         m.log_process, m.log_filename, m.log_intermediate, m.log_notary,
                         m.log_message_id, m.log_envelope_id, m.log_username, m.log_connection,
                         m.log_sensitivity, m.log_priority, m.log_filter, m.log_sizes,
                         m.log_delays, m.separate_connection_log, m.log_messages_syslog,
                         m.log_connections_syslog, m.sndopr_priority, m.log_frustration_limit);
    r.sy_set_limits(MM_LIST_LIMIT_CODE, m.max_list_size);
    r.da_set_cache_limits(m.chunk_cache_limit, m.describe_cache_limit);
    if (m.log_local && mm_local_channel != nullptr)
        r.log_local_control(&mm_local_channel->official_hostname);
    // The directory comes before the caches, so a failure here leaves caches_made false and the
    // release has no caches to dispose of.
    const rp_replyval dir = start_directory(m);
    if (dir != RP_OK) return dir;
    r.create_open_caches(&m);
    caches_made = true;
    // Only an image can be older than its source files; a configuration just read from text needs
    // no comparison. A result of 32 is handed to the caller of mm_init as it is.
    if (mm_config_read == config_mapped && mm_environment.check_modtimes) return changed_files(m);
    return RP_OK;
}

void write_statistics(const char *heading, int32_t entrycount, double percentfull,
                      double percentchain, double avelength, int32_t maxlength, int32_t hits,
                      int32_t misses, int32_t adds, int32_t deletes, int32_t timeouts) {
    if (hits == 0 && misses == 0 && adds == 0 && deletes == 0) return;
    debug_write_line("%s", heading);
    debug_write_line("  Hits                %d\n", hits);
    debug_write_line("  Misses              %d\n", misses);
    debug_write_line("  Adds                %d\n", adds);
    debug_write_line("  Deletes             %d\n", deletes);
    debug_write_line("  Timeouts            %d\n", timeouts);
    debug_write_line("  Entries             %d\n", entrycount);
    debug_write_line("  Percent used        %e\n", percentfull);
    debug_write_line("  Percent chains used %e\n", percentchain);
    debug_write_line("  Ave chain length    %e\n", avelength);
    debug_write_line("  Max chain length    %d\n", maxlength);
}

void cache_statistics() {
    mm_startup_routines &r = hooks();
    struct block {
        const char *heading;
        mm_cache_statistics_routine plain;
        mm_dmap_statistics_routine dmap;
    };
    const block blocks[] = {
        {"Domain cache statistics:\n", r.domain_statistics, nullptr},
        {"Reverse cache statistics:\n", r.reverse_statistics, nullptr},
        {"Alias cache statistics:\n", r.alias_statistics, nullptr},
        {"URL result cache statistics:\n", r.url_result_statistics, nullptr},
        {"Domain map domain statistics:\n", nullptr, r.dmap_domain_statistics},
        {"Domain map basedn statistics:\n", nullptr, r.dmap_basedn_statistics},
        {"expression cache statistics:\n", r.expression_statistics, nullptr},
    };
    for (const block &b : blocks) {
        int32_t n = 0, mx = 0, hits = 0, misses = 0, adds = 0, deletes = 0, timeouts = 0;
        double pf = 0, pc = 0, al = 0;
        if (b.plain) b.plain(&n, &pf, &pc, &al, &mx, &hits, &misses, &adds, &deletes, &timeouts);
        else b.dmap(mm_environment.dmap, &n, &pf, &pc, &al, &mx, &hits, &misses, &adds, &deletes,
                    &timeouts);
        write_statistics(b.heading, n, pf, pc, al, mx, hits, misses, adds, deletes, timeouts);
    }
}

std::string reason_text(int error) {
    char buf[256];
    // Uses the returned pointer and not buf, since the GNU strerror_r may return a fixed text and
    // leave buf alone.
    return strerror_r(error, buf, sizeof buf);
}

using orve::vtext;

// The text files that the notices and the disposition notices take from ORVE_LANG (one per
// action or disposition type, with the prefix and suffix); a notice whose file is missing
// would go out with an empty human-readable part. The option files are not among them: their
// labels have built-in defaults.
constexpr const char *NOTIFICATION_TEXTS[] = {
    "return_prefix.txt",         "return_failed.txt",          "return_bounced.txt",
    "return_timedout.txt",       "return_delayed.txt",         "return_error.txt",
    "return_deferred.txt",       "return_delivered.txt",       "return_read.txt",
    "return_forwarded.txt",      "return_capture.txt",         "return_suffix.txt",
    "disposition_prefix.txt",    "disposition_displayed.txt",  "disposition_dispatched.txt",
    "disposition_processed.txt", "disposition_deleted.txt",    "disposition_denied.txt",
    "disposition_failed.txt",    "disposition_suffix.txt",
};

// 0 when the file opens and reads, else the reason.
int file_unreadable(const std::string &path) {
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    // EIO takes over when errno is 0, so that a failure cannot return 0, which means readable.
    if (fd < 0) return errno != 0 ? errno : EIO;
    char byte = 0;
    // Opening is not enough: a directory opens read-only but fails on read. An empty file gives 0
    // bytes and passes. The error is kept before close, which may change errno.
    const int error = read(fd, &byte, 1) < 0 ? (errno != 0 ? errno : EIO) : 0;
    close(fd);
    return error;
}

// The notification texts: when the tailor file names ORVE_LANG, that directory must open and
// read, and so must each of its text files, else start-up fails with 170, the directory or the
// file, and the reason (the notices would otherwise go out without their texts).
bool notification_texts_readable() {
    vstring dir{};
    if (os_get_tailors("ORVE_LANG", &dir) != 1) return true;
    const std::string path = vtext(dir);
    int error = 0;
    if (DIR *d = opendir(path.c_str())) {
        // readdir returns null both at the end and on an error, and only errno tells them apart.
        // It is cleared before the loop and saved before closedir can change it.
        errno = 0;
        while (readdir(d) != nullptr) {}
        error = errno;
        closedir(d);
    } else {
        error = errno != 0 ? errno : EIO;
    }
    std::string text;
    if (error != 0) {
        text = "cannot read the notification texts " + path + ": " + reason_text(error) + " (ORVE_LANG)";
    } else {
        for (const char *name : NOTIFICATION_TEXTS) {
            vstring file{}, resolved{};
            orve::cs_sets(&file, (std::string("ORVE_LANG:") + name).c_str());
            resolve(&resolved, &file, false, false);
            error = file_unreadable(vtext(resolved));
            if (error != 0) {
                text = mm_file_text("cannot read the notification text " + vtext(file), file, error);
                break;
            }
        }
        if (error == 0) return true;
    }
    mm_set_reply(MM_UNREADABLE, text.c_str());
    mm_global_reply.os_val1 = error;
    mm_global_reply.os_val2 = 0;
    return false;
}

// A start that fails without a tailor file blames whatever it missed first (a table, an
// option file); the missing tailor file is the cause to mend, so its text goes first.
void lead_with_unread_tailor() {
    const std::string tailor = os_tailor_unread_text();
    if (tailor.empty()) return;
    const std::string text = tailor + "; " + vtext(mm_global_reply.rp_line);
    orve::cs_set(&mm_global_reply.rp_line, text.data(), static_cast<int32_t>(text.size()));
}

} // namespace

bool activate_ch() {
    mm_startup_routines &r = hooks();
    r.ch_set_force_config_read(mm_environment.force_config_read);
    if (!is_failure(r.ch_init())) return true;
    // The ch_ routines keep a reply of their own; its text and system values are carried over into
    // mm_global_reply, where the caller of mm_init looks.
    rp_bufstruct reply{};
    r.ch_rrply(&reply);
    std::string text = vtext(reply.rp_line);
    if (reply.os_val1 != 0) {
        // An open or read failure: name the table and the reason.
        vstring file{};
        r.ch_reply_file(&file);
        text = mm_file_text(text, file, reply.os_val1);
    }
    mm_set_reply(reply.rp_val, "error initializing ch_ facility: ", text.data(),
                 static_cast<int32_t>(text.size()));
    mm_global_reply.os_val1 = reply.os_val1;
    mm_global_reply.os_val2 = reply.os_val2;
    return false;
}

bool activate_log() {
    int32_t code = 0;
    const int32_t ok = hooks().log_init(false, 0, &code);
    // A log that does not start is fatal only when log_statistics is 2; with another setting, or
    // with no record, the start goes on.
    if (ok != 0 || mm_master_table == nullptr || mm_master_table->log_statistics != 2) return true;
    mm_set_reply(MM_FAILED, "error initializing log_ facility");
    mm_global_reply.os_val1 = code;
    mm_global_reply.os_val2 = 0;
    return false;
}

bool mm_size_sieve_exp(sy_expression **exp, const void *base, size_t length, uint32_t exp_offset,
                       uint32_t str_offset) {
    *exp = nullptr;
    if (base == nullptr || exp_offset < MM_MASTER_RECORD_SIZE || exp_offset >= length ||
        exp_offset % alignof(int32_t) != 0)
        return false;
    // The literal slots may begin exactly at the end of the file, where they are empty; the code
    // may not, since it needs at least one byte.
    if (str_offset != 0 && (str_offset < MM_MASTER_RECORD_SIZE || str_offset > length))
        return false;
    // The code runs up to the literal slots when they follow it, else to the end of the file.
    const size_t code_end = str_offset > exp_offset ? str_offset : length;
    // With length 90,000, code at 60,000 and literals at 80,000, the code gets 20,000 bytes and
    // the literals 10,000. Without literals the code gets 30,000; with literals at 50,000, before
    // the code, it gets 30,000 as well and the literals count to the end, 40,000.
    const size_t literal_bytes = str_offset != 0 ? length - str_offset : 0;
    const char *b = static_cast<const char *>(base);
    return hooks().load_stored_filter(b + exp_offset, code_end - exp_offset, literal_bytes, exp);
}

void *mm_dmap_debug_output(void *context, const char *fmt, ...) {
    char text[MM_DMAP_DEBUG_MAX + 2];
    int32_t n = 0;
    va_list ap;
    va_start(ap, fmt);
    vstrprintf(text, MM_DMAP_DEBUG_MAX + 1, &n, fmt, ap);
    va_end(ap);
    if (n <= 0) return context;
    // Output is cut to MM_DMAP_DEBUG_MAX characters and ends with a newline: 5 characters without
    // one become 6, while a full buffer gives up its last character for it. The added newline can
    // overwrite the NUL, so the text is written by its length.
    if (n > MM_DMAP_DEBUG_MAX) n = MM_DMAP_DEBUG_MAX;
    if (text[n - 1] != '\n') {
        if (n == MM_DMAP_DEBUG_MAX) n--;
        text[n++] = '\n';
    }
    debug_write_line("%.*s", n, text);
    return context;
}

// The length is the seed; whole 4-byte words are mixed first, then the bytes left over. With use
// 10 that is two words and two bytes. Words are read in the machine's byte order, so the value
// does not compare across machines of different order.
uint32_t mm_pool_fingerprint(const char *pool, int32_t use) {
    auto rotl = [](uint32_t v, int32_t k) { return (v << k) | (v >> (32 - k)); };
    uint32_t h = static_cast<uint32_t>(use);
    if (pool == nullptr || use <= 0) return h;
    const size_t n = static_cast<size_t>(use);
    size_t i = 0;
    for (; i + sizeof(uint32_t) <= n; i += sizeof(uint32_t)) {
        uint32_t w;
        std::memcpy(&w, pool + i, sizeof w);
        h = rotl(h ^ w, FINGERPRINT_WORD_ROTATION);
    }
    for (; i < n; i++)
        h = rotl(h ^ static_cast<unsigned char>(pool[i]), FINGERPRINT_BYTE_ROTATION);
    return h;
}

rp_replyval mm_init() {
    // A second call without mm_end is a success that changes nothing; the same holds after an
    // mm_end that kept the image loaded.
    if (mm_config_read != config_unread) return RP_OK;
    create_mutexes();
    mm_startup_routines &r = hooks();
    init_lookaside_caches();
    os_init_lookaside_caches();
    r.ap_init_lookaside_caches();
    r.md_init_lookaside_caches();
    r.x400_init_lookaside_caches();
    r.da_init_lookaside_caches();
    r.he_init_lookaside_caches();
    mm_environment.debug = mm_debug_level;
    mm_extra_local_channel = nullptr;
    mm_environment.config_status = config_unread;
    r.url_contexts_prepare();
    failed = false;
    failed_status = 0;
    r.ap_init();
    mm_master_table = new mm_master_record();
    // With force_config_read the image is not tried, and this is also the case in which
    // mm_add_file_member records the files.
    if (!mm_environment.force_config_read) try_image();
    else check_keyword_order();
    // Remembered here because read_text changes the state later: at this point it is config_mapped
    // or config_unread, and the latter is released as text below.
    const config_states how = mm_config_read;
    if (mm_config_read != config_unread) {
        if (!configmsg_started) {
            configmsg_started = true;
            wqx_init_configmsg_noexit();
        }
    } else if (!failed) {
        read_text();
    }
    if (!failed && !notification_texts_readable()) fail(MM_UNREADABLE);
    if (failed) {
        release_loaded(how == config_mapped ? config_mapped : config_read);
        lead_with_unread_tailor();
        return failed_status;
    }
    const rp_replyval status = complete_start();
    if (is_failure(status)) {
        // The directory has to be ended here, as release_loaded does not do it; the pool may exist
        // although the domain map failed.
        end_directory();
        release_loaded(mm_config_read);
        lead_with_unread_tailor();
    } else {
        mm_note_working_directory_names();
    }
    return status;
}

rp_replyval mm_end(int32_t ok) {
    if (mm_config_read == config_unread) return RP_OK;
    mm_startup_routines &r = hooks();
    const rp_replyval status = r.mmc_sbend(&mm_context_default);
    for (int32_t slot = 0; slot < MM_STARTUP_SPAMFILTER_SLOTS; slot++) {
        void **system = r.spamfilter_system(slot);
        if (system == nullptr) continue;
        // Both null and the pointer made from -1 mean that there is nothing to free in the slot;
        // the slot is cleared in either case.
        if (*system != nullptr && *system != reinterpret_cast<void *>(-1)) {
            void (*free_system)(void *) = r.spamfilter_free_system(slot);
            if (free_system) free_system(*system);
        }
        *system = nullptr;
    }
    mm_master_record *m = mm_master_table;
    // Printed before anything is released, since the figures come from caches and a map that are
    // still up.
    if (ok != MM_QUIET_END && m != nullptr && m->cache_debug) cache_statistics();
    r.mm_close_log();
    if (mm_config_read == config_read) {
        // The directory pool and domain map are not ended here: they stay in mm_environment until
        // the next start_directory replaces them.
        release_loaded(config_read);
        mm_debug_level = 0;
        flush_lookaside_caches();
        r.da_flush_lookaside_caches();
        r.he_flush_lookaside_caches();
    } else if (ok == MM_QUIET_END) {
        release_loaded(config_mapped);
    } else {
        // The image stays loaded and the next start returns at once: keep the system filter,
        // so that filtering goes on after this end.
        r.clear_open_caches();
    }
    return status;
}
