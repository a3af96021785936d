/* clload.cpp - loading and unloading the command definitions (see cldefs.h for the contract).
 *
 * Functions: cl_init, cl_end, cl_read_options_file, cl_image_is_sound; the module globals
 * cl_environment, cl_master_table, cl_config_read, cl_global_reply.
 *
 * An image is trusted with nothing: before the loader uses it, every size is checked against
 * its limit, every table against the mapping, every stored index (qualifier and keyword
 * headers, syntax and type references, the verb table, disallow headers and counts) against
 * its table, and every fixed text for its NUL. A refused image is released and the module
 * stays unloaded, so a later cl_init tries again.
 */
#include "cmdline/cldefs.h"

#include "cmdline/clcompiler.h"
#include "core/compare.h"
#include "core/format.h"
#include "core/vstring.h"
#include "os/filemap.h"
#include "os/options.h"
#include "os/osfile.h"
#include "os/tailor.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <sys/stat.h>

// Brings the command definitions into memory as one master record, reached through
// cl_master_table, and takes them down again. The record comes either from a compiled image mapped
// into memory, whose tables are used in place once cl_image_is_sound accepts them, or from option
// files that set the table sizes followed by a compile of the definition file. cl_config_read
// tells which way was taken: it turns a repeated cl_init into a quick return and tells cl_end who
// owns the tables. It is set only after a load has succeeded, and the reason for a failure is left
// in cl_global_reply.
cl_environment_record cl_environment = {false, false, config_unread, 0};
cl_master_record *cl_master_table = nullptr;
config_states cl_config_read = config_unread;
rp_bufstruct cl_global_reply = {};

namespace {

// Set only while an image is mapped. The syntax, type and disallow tables of a mapped record point
// into that mapping, so it must stay until the record is gone.
os_mmap_handle_t *cl_image_handle = nullptr;

constexpr const char COMMAND_DATA_NAME[] = "ORVE_COMMAND_DATA";
constexpr const char MAXIMUM_FILE[] = "ORVE_TABLE:maximum_command.dat";

// Each call overwrites the whole reply, so the last failure reported is the one the caller finds;
// leaving out the error numbers sets them to 0.
void reply(rp_replyval value, const char *text, int errno1 = 0, int errno2 = 0) {
    cl_global_reply.rp_val = value;
    orve::cs_sets(&cl_global_reply.rp_line, text);
    cl_global_reply.os_val1 = errno1;
    cl_global_reply.os_val2 = errno2;
}

// A fixed text holds its NUL. Texts are short, so a plain scan that stops at the first NUL
// beats a library call per field (an image has thousands of them).
template <size_t N> bool terminated(const char (&field)[N]) {
    // N comes from the array's type, so the scan stays inside the field even when no NUL is there.
    for (size_t i = 0; i < N; ++i)
        if (field[i] == '\0') return true;
    return false;
}

bool same_text_ignoring_case(const vstring *a, const char *b) {
    const size_t n = std::strlen(b);
    // Equal lengths are established first, so the loop's index is valid in both texts.
    if (orve::cs_len(a) != static_cast<int32_t>(n)) return false;
    for (size_t i = 0; i < n; ++i)
        if (upper_case(static_cast<unsigned char>(a->body[i])) !=
            upper_case(static_cast<unsigned char>(b[i])))
            return false;
    return true;
}

// `mapped` says who owns the syntax, type and disallow tables: in a mapped record they are
// addresses inside the image and must not reach free. The record may be half built, since free
// accepts the null pointer of a table that was not yet allocated.
void free_tables(cl_master_record *m, bool mapped) {
    if (m == nullptr) return;
    if (!mapped) {
        std::free(m->syntax_def);
        std::free(m->type_def);
        std::free(m->disallow_def);
    }
    // The label tables come from allocate_labels in both kinds of load, so they are freed either
    // way.
    std::free(m->label_name_def);
    std::free(m->label_info_def);
    delete m;
}

void release_image() {
    if (cl_image_handle == nullptr) return;
    int err = 0;
    os_unmap_file(&cl_image_handle, false, false, &err);
    cl_image_handle = nullptr;
}

// Makes the two label tables from m->label_size, which must be set before. On failure, whatever
// was allocated stays in the record for free_tables to release.
bool allocate_labels(cl_master_record *m) {
    m->label_name_def =
        static_cast<sy_tableentry *>(std::calloc(static_cast<size_t>(m->label_size), sizeof(sy_tableentry)));
    // One more record than there are labels: the records are indexed by the slot itself, 1 to
    // label_size, while the entry of a slot in the name table is at slot - 1.
    m->label_info_def = static_cast<cl_label_info *>(
        std::calloc(static_cast<size_t>(m->label_size) + 1, sizeof(cl_label_info)));
    if (m->label_name_def == nullptr || m->label_info_def == nullptr) return false;
    sy_initialize(m->label_name_def, m->label_size, sy_casesensitive);
    return true;
}

// Reads one of the four SIZE keys; a value of 1 or more replaces *size, one above `limit`
// fails with its text.
bool size_option(option **options, const char *key, int32_t limit, int32_t *size) {
    vstring name;
    orve::cs_sets(&name, key);
    int32_t value = 0;
    // A missing key, or a value below 1, is no error: the size already in the record stays.
    if (!get_option_int(options, &name, &value) || value < 1) return true;
    if (value > limit) {
        char text[64];
        strprintf(text, sizeof text, "%s value exceeds maximum", key);
        reply(201, text);
        return false;
    }
    *size = value;
    return true;
}

// Where a name's last component starts (after its last "/").
int32_t last_component(const vstring *v) {
    // "conf/edit.cld" gives 5, a name without "/" gives 0, and a name ending in "/" gives its
    // length, an empty last component.
    int32_t start = 0;
    for (int32_t i = 0; i < orve::cs_len(v); ++i)
        if (v->body[i] == '/') start = i + 1;
    return start;
}
// Position of the last dot in the last component, or -1. Stopping at that component keeps a
// directory's dot from counting: "conf.d/edit" gives -1, "conf.d/edit.cld" gives 11.
int32_t last_dot(const vstring *v) {
    for (int32_t i = orve::cs_len(v) - 1, start = last_component(v); i >= start; --i)
        if (v->body[i] == '.') return i;
    return -1;
}

// Maps the compiled image named by ORVE_COMMAND_DATA. 9 mapped, 201 refused, 0 no image.
rp_replyval map_image(cl_master_record *m) {
    vstring name, path;
    orve::cs_sets(&name, COMMAND_DATA_NAME);
    // The environment is asked first and the tailor settings only when it has no such name.
    if (!os_get_env(&name, &path) && !os_get_tailor(&name, &path)) return 0;
    char cpath[vstring::capacity + 2];
    struct stat st;
    // A missing or empty file is no image: the definition file is compiled, silently.
    if (stat(orve::cs_cstr(&path, cpath, sizeof cpath), &st) != 0 || st.st_size == 0) return 0;
    void *start = nullptr;
    size_t length = 0;
    int err = 0;
    // A file that cannot be mapped counts as no image, so cl_init goes on to compile.
    if (os_map_file(&cl_image_handle, 0, &path, 0, &start, &length, false, &err) != 1) {
        cl_image_handle = nullptr;
        return 0;
    }
    const char *base = static_cast<const char *>(start);
    // The version is compared before the soundness check so that an image of another version gets
    // its own message instead of being called damaged. A file too short for the header skips the
    // comparison and is refused by the check below.
    if (length >= CL_MASTER_RECORD_SIZE &&
        std::memcmp(base, CL_VERSION_STRING, CL_VERSION_LENGTH) != 0) {
        reply(201, "compiled command definition version mismatch");
        release_image();
        return 201;
    }
    if (!cl_image_is_sound(base, length)) {
        reply(201, "compiled command definition image is damaged");
        release_image();
        return 201;
    }
    cl_master_image img;
    std::memcpy(&img, base, sizeof img);
    std::memcpy(m->version_string, img.version_string, CL_VERSION_LENGTH);
    m->syntax_size = img.syntax_size;
    m->syntax_use = img.syntax_use;
    // The image stores tables as byte offsets from its start, since its address differs from one
    // mapping to the next; here they become pointers into the mapping, with nothing copied.
    m->syntax_def = reinterpret_cast<cl_syntax_info *>(const_cast<char *>(base) + img.syntax_def);
    m->type_size = img.type_size;
    m->type_use = img.type_use;
    m->type_def = reinterpret_cast<cl_type_info *>(const_cast<char *>(base) + img.type_def);
    m->disallow_size = img.disallow_size;
    m->disallow_use = img.disallow_use;
    m->disallow_def =
        reinterpret_cast<cl_disallow_node *>(const_cast<char *>(base) + img.disallow_def);
    // For labels the image supplies only the size. The tables themselves are made on the heap
    // below, because a parse writes into them.
    m->label_size = img.label_size;
    std::memcpy(m->local_prefix, img.local_prefix, sizeof m->local_prefix);
    std::memcpy(m->qualifier_list_name, img.qualifier_list_name, sizeof m->qualifier_list_name);
    m->qualifier_list_suffix = img.qualifier_list_suffix;
    std::memcpy(m->parameter_list_name, img.parameter_list_name, sizeof m->parameter_list_name);
    m->parameter_list_suffix = img.parameter_list_suffix;
    m->verb_base = img.verb_base;
    std::memcpy(m->cl_ident, img.cl_ident, sizeof m->cl_ident);
    std::memcpy(m->cl_module, img.cl_module, sizeof m->cl_module);
    m->line_copy = img.line_copy;
    m->casesensitive = img.casesensitive;
    // Returning 201 makes cl_init stop instead of compiling; it then frees the record along with
    // any label table that was allocated.
    if (!allocate_labels(m)) {
        reply(170, "insufficient memory for the command label table");
        release_image();
        return 201;
    }
    return 9;
}

} // namespace

// Sets the table sizes in the record at cl_master_table, so it has to run after that record is in
// place and before the tables are allocated. The option name is passed by value and can be edited
// here without touching the caller's copy.
bool cl_read_options_file(vstring command_option_name, vstring *command_file_name) {
    option *options = nullptr;
    bool ok = true;
    bool read_any = false;
    int e1 = 0, e2 = 0;
    FILE *f = nullptr;

    if (cl_environment.maximum_options) {
        vstring name;
        orve::cs_sets(&name, MAXIMUM_FILE);
        // This file is required once maximum_options is set: any result but 1 is a failure, unlike
        // the optional file further down.
        if (os_open_file(&f, &name, read_only, 0, &e1, &e2) != 1) {
            reply(170, "missing MAXIMUM command option file", e1, e2);
            ok = false;
        } else {
            if (!read_options(f, &options, OPT_INCLUDE_FAILS)) {
                reply(201, "incorrect MAXIMUM command option file");
                ok = false;
            }
            read_any = true;
            os_close_file(f);
        }
    }

    if (ok) {
        if (orve::cs_len(&command_option_name) <= 0 && command_file_name != nullptr &&
            orve::cs_len(command_file_name) > 0) {
            // The definition file's name (without its "|names" part) up to its extension.
            int32_t n = orve::cs_len(command_file_name);
            // "lib/edit.cld|a" is cut to "lib/edit.cld" here, then to "lib/edit" at its last dot,
            // and becomes "lib/edit.cop" below.
            for (int32_t i = 0; i < n; ++i)
                if (command_file_name->body[i] == '|') {
                    n = i;
                    break;
                }
            orve::cs_set(&command_option_name, command_file_name->body, n);
            const int32_t dot = last_dot(&command_option_name);
            if (dot >= 0) command_option_name.length = dot;
        }
        if (orve::cs_len(&command_option_name) > 0) {
            bool fits = true;
            if (last_dot(&command_option_name) < 0) {
                // The 4 is the length of ".cop".
                if (command_option_name.length + 4 > vstring::capacity)
                    fits = false; // a cut name would be another file
                else
                    catvstrings(&command_option_name, ".cop");
            }
            const int opened =
                fits ? os_open_file(&f, &command_option_name, read_only, 0, &e1, &e2) : -1;
            // Nothing was opened in this case, so the error number is supplied here for the reply
            // below.
            if (!fits) e1 = ENAMETOOLONG;
            // A negative result is a failure and 1 is an open file; anything else passes silently,
            // which makes this option file optional.
            if (opened < 0) {
                reply(170, "cannot open extant command option file", e1, e2);
                ok = false;
            } else if (opened == 1) {
                if (!read_options(f, &options, OPT_INCLUDE_FAILS)) {
                    reply(201, "incorrect command option file");
                    ok = false;
                }
                read_any = true;
                os_close_file(f);
            }
        }
    }

    // Without a file read, the sizes the caller put in the record stand.
    if (ok && read_any && cl_master_table != nullptr) {
        cl_master_record *m = cl_master_table;
        // Every key is looked at; the text of the last failure stays.
        ok &= size_option(&options, "SYNTAX_SIZE", CL_SYNTAX_MAX, &m->syntax_size);
        ok &= size_option(&options, "TYPE_SIZE", CL_TYPE_MAX, &m->type_size);
        ok &= size_option(&options, "LABEL_SIZE", CL_LABEL_MAX, &m->label_size);
        ok &= size_option(&options, "DISALLOW_SIZE", CL_DISALLOW_MAX, &m->disallow_size);
    }
    // Reached on failure too, so options read before an error are also released.
    dispose_options(&options);
    return ok;
}

// Loads the definitions once, from the image when the compiled name asks for it and otherwise by
// compiling. Each failure path frees the record and leaves cl_config_read at config_unread, so a
// later call starts afresh.
rp_replyval cl_init(vstring *command_file_name, vstring *command_option_name,
                    vstring *compiled_command_name, int32_t debug) {
    cl_environment.debug = debug;
    // With definitions already loaded the names passed are ignored; only the debug value above
    // takes effect.
    if (cl_config_read != config_unread) return RP_OK;
    cl_environment.config_status = config_unread;
    cl_global_reply = rp_bufstruct{};
    cl_global_reply.rp_val = RP_OK;

    auto *m = new (std::nothrow) cl_master_record();
    if (m == nullptr) {
        reply(170, "insufficient memory for the command definitions");
        return 170;
    }

    if (!cl_environment.force_config_read && compiled_command_name != nullptr &&
        same_text_ignoring_case(compiled_command_name, COMMAND_DATA_NAME)) {
        // There are three outcomes: 201 ends the load, RP_OK publishes the mapped record, and 0
        // falls through to compiling. map_image writes nothing into the record before it returns
        // 0, so the same record is used again.
        const rp_replyval mapped = map_image(m);
        if (mapped == 201) {
            // Passing true matters although the image is already released: the table pointers may
            // still hold addresses from it.
            free_tables(m, true);
            return 201;
        }
        if (mapped == RP_OK) {
            cl_master_table = m;
            cl_config_read = config_mapped;
            cl_environment.config_status = config_mapped;
            return RP_OK;
        }
    }

    // Compile the definition file.
    m->casesensitive = 0;
    m->type_size = CL_TYPE_DEFAULT;
    m->syntax_size = CL_SYNTAX_DEFAULT;
    m->label_size = CL_LABEL_DEFAULT;
    m->disallow_size = CL_DISALLOW_DEFAULT;
    // Published before it is complete because cl_read_options_file stores the sizes through this
    // pointer; each failure below therefore clears the pointer before freeing the record.
    cl_master_table = m;
    vstring option_name{};
    if (command_option_name != nullptr) copyvstring(&option_name, command_option_name);
    if (!cl_read_options_file(option_name, command_file_name)) {
        cl_master_table = nullptr;
        free_tables(m, false);
        return 170;
    }
    // The compiler fills every entry it takes, so the tables need no clearing up front.
    m->syntax_def = static_cast<cl_syntax_info *>(
        std::malloc(static_cast<size_t>(m->syntax_size) * sizeof(cl_syntax_info)));
    m->type_def = static_cast<cl_type_info *>(
        std::malloc(static_cast<size_t>(m->type_size) * sizeof(cl_type_info)));
    m->disallow_def = static_cast<cl_disallow_node *>(
        std::malloc(static_cast<size_t>(m->disallow_size) * sizeof(cl_disallow_node)));
    if (m->syntax_def == nullptr || m->type_def == nullptr || m->disallow_def == nullptr ||
        !allocate_labels(m)) {
        cl_master_table = nullptr;
        free_tables(m, false);
        reply(170, "insufficient memory for the command definitions");
        return 170;
    }
    // The new tables hold indeterminate bytes, so these counts must be 0 before the compiler runs:
    // no entry is valid yet.
    m->syntax_use = m->type_use = m->disallow_use = 0;
    vstring empty{};
    if (command_file_name == nullptr) command_file_name = &empty;
    if (!cl_read_command_file(command_file_name)) {
        cl_master_table = nullptr;
        free_tables(m, false);
        // Keeps a failed compile from leaving a reply below 128, such as the RP_OK set at the
        // start; a reply of 128 or more is kept.
        if (cl_global_reply.rp_val < 128) cl_global_reply.rp_val = 170;
        return 170;
    }
    std::memcpy(m->version_string, CL_VERSION_STRING, CL_VERSION_LENGTH);
    cl_config_read = config_read;
    cl_environment.config_status = config_read;
    return RP_OK;
}

rp_replyval cl_end() {
    if (cl_config_read == config_unread) return RP_OK;
    // Noted before the state is reset, since both the freeing and the unmapping depend on it.
    const bool mapped = cl_config_read == config_mapped;
    free_tables(cl_master_table, mapped);
    if (mapped) release_image(); // nothing refers to the image any more
    cl_master_table = nullptr;
    cl_config_read = config_unread;
    cl_environment.config_status = config_unread;
    return RP_OK;
}

// Checks in an order where each step makes the next one's reads valid: the header's length, the
// sizes, the tables' places in the mapping, and only then the entries.
bool cl_image_is_sound(const void *image, size_t length) {
    if (image == nullptr || length < CL_MASTER_RECORD_SIZE) return false;
    const char *base = static_cast<const char *>(image);
    cl_master_image img;
    std::memcpy(&img, base, sizeof img);

    // Requires 0 <= use <= size <= limit. As size cannot be negative after this, its conversion to
    // unsigned in table_ok keeps its value.
    auto sizes_ok = [](int32_t use, int32_t size, int32_t limit) {
        return use >= 0 && size >= use && size <= limit;
    };
    if (!sizes_ok(img.syntax_use, img.syntax_size, CL_SYNTAX_MAX) ||
        !sizes_ok(img.type_use, img.type_size, CL_TYPE_MAX) ||
        !sizes_ok(img.disallow_use, img.disallow_size, CL_DISALLOW_MAX) || img.label_size < 1 ||
        img.label_size > CL_LABEL_MAX)
        return false;
    // The sum is taken in 64 bits so that a large offset cannot wrap round. A table at offset 4000
    // with 10 entries of 100 bytes ends at 5000 and fits a mapping of just that length.
    auto table_ok = [&](uint32_t offset, int32_t size, size_t entry) {
        return offset % 4 == 0 && static_cast<uint64_t>(offset) +
                                          static_cast<uint64_t>(size) * entry <= length;
    };
    if (!table_ok(img.syntax_def, img.syntax_size, sizeof(cl_syntax_info)) ||
        !table_ok(img.type_def, img.type_size, sizeof(cl_type_info)) ||
        !table_ok(img.disallow_def, img.disallow_size, sizeof(cl_disallow_node)))
        return false;
    if (!terminated(img.local_prefix) || !terminated(img.qualifier_list_name) ||
        !terminated(img.parameter_list_name) || !terminated(img.cl_ident) ||
        !terminated(img.cl_module) || img.line_copy.length < 0 ||
        img.line_copy.length > hugevstring::capacity)
        return false;

    const auto *syntaxes = reinterpret_cast<const cl_syntax_info *>(base + img.syntax_def);
    const auto *types = reinterpret_cast<const cl_type_info *>(base + img.type_def);
    const auto *nodes = reinterpret_cast<const cl_disallow_node *>(base + img.disallow_def);
    const int32_t type_use = img.type_use;

    // A keyword type header: names itself, and its members lie inside the table.
    auto header_ok = [&](int32_t h) {
        // Type numbers count from 1, so header h is types[h - 1] and its members are h + 1 to h +
        // cl_count. With 50 types in use, header 40 may have at most 10 members, 41 to 50.
        if (h < 1 || h > type_use) return false;
        const cl_value_info &v = types[h - 1].cl_value;
        return v.cl_type == -h && v.cl_count >= 0 && v.cl_count <= type_use - h;
    };
    auto value_type_ok = [&](int32_t t) {
        return t == cl_type_none || (t < 0 && t >= CL_LOWEST_BUILTIN_TYPE) || (t > 0 && header_ok(t));
    };
    auto value_ok = [](const cl_value_info &v) { return terminated(v.cl_default); };

    // Must come before the next two lines, which read the verb header and rely on its count.
    if (!header_ok(img.verb_base)) return false;
    const int32_t verbs_first = img.verb_base + 1;
    const int32_t verbs_last = img.verb_base + types[img.verb_base - 1].cl_value.cl_count;
    for (int32_t k = 1; k <= type_use; ++k) {
        const cl_type_info &t = types[k - 1];
        if (!terminated(t.cl_name) || !terminated(t.cl_label) || !terminated(t.cl_description) ||
            !terminated(t.cl_usage) || !value_ok(t.cl_value))
            return false;
        if (t.cl_unique < 1 || t.cl_unique > CL_SHORT_STRING + 1) return false;
        // 0 is accepted as no syntax reference.
        if (t.cl_syntax < 0 || t.cl_syntax > img.syntax_use) return false;
        const int32_t vt = t.cl_value.cl_type;
        // For a verb, cl_type is a syntax number and not a type, so verbs have to be told apart by
        // position before the type rules apply.
        if (k >= verbs_first && k <= verbs_last) {
            if (vt < 1 || vt > img.syntax_use) return false; // a verb names its syntax
        } else if (vt == -k) {
            // An entry holding its own negated number is a header and must pass as one. This is
            // tested ahead of the built-in types, which are negative as well.
            if (!header_ok(k)) return false;
        } else if (!value_type_ok(vt)) {
            return false;
        }
    }
    for (int32_t k = 1; k <= img.syntax_use; ++k) {
        const cl_syntax_info &x = syntaxes[k - 1];
        if (!terminated(x.cl_image) || !terminated(x.cl_routine) || !header_ok(x.cl_qualifiers))
            return false;
        for (const cl_parameter_info &p : x.cl_parameters)
            if (!terminated(p.cl_label) || !terminated(p.cl_prompt) || !value_ok(p.cl_value) ||
                !value_type_ok(p.cl_value.cl_type))
                return false;
        // 0 means the syntax has no disallow list. Otherwise it names a constant node whose value
        // counts the nodes after it: with 12 nodes in use, a header at 5 may count at most 7,
        // nodes 6 to 12.
        if (x.cl_disallow != 0) {
            if (x.cl_disallow < 1 || x.cl_disallow > img.disallow_use) return false;
            const cl_disallow_node &h = nodes[x.cl_disallow - 1];
            if (h.cl_op != cl_disallow_const || h.u.cl_value < 0 ||
                h.u.cl_value > img.disallow_use - x.cl_disallow)
                return false;
        }
    }
    for (int32_t k = 1; k <= img.disallow_use; ++k) {
        const cl_disallow_node &n = nodes[k - 1];
        // The operator is checked first because it decides which member of the union is read
        // below.
        if (n.cl_op < cl_disallow_and || n.cl_op > cl_disallow_const) return false;
        if (n.cl_op == cl_disallow_const) {
            // Applies the same bound to each constant node, whether or not a syntax refers to it.
            if (n.u.cl_value < 0 || n.u.cl_value > img.disallow_use - k) return false;
        } else if (n.cl_op == cl_disallow_any2) {
            // The value stays below the node's own number, so it cannot exceed the count of nodes
            // before it: node 6 may hold at most 5.
            if (n.u.cl_value < 0 || n.u.cl_value >= k) return false;
        } else if (!terminated(n.u.cl_name)) {
            return false;
        }
    }
    return true;
}
