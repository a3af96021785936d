/* cldefs.h - command definitions: the records of the definition tables, the result labels,
 * the module's global state, and loading (cl_init) and unloading (cl_end).
 *
 * A utility describes its verbs, syntaxes, qualifiers, parameters, keyword types and forbidden
 * combinations in a ".cld" definition file. cl_init loads the definitions once per process:
 * it maps a compiled image (ORVE_COMMAND_DATA) read-only, or compiles the definition file.
 *
 * Records: text fields are fixed NUL-terminated arrays of 41 (short), 97 (default) and 257
 * bytes; integers are 32-bit; every table is indexed from 1 (entry k is element k - 1). The
 * syntax, type and disallow records hold only indexes, so the same bytes serve in memory and
 * in the image, where they lie at the offsets that cl_master_image gives. The master record in
 * memory (cl_master_record) holds real pointers; the loader fills it from the image's
 * cl_master_image, whose 4392 bytes are the image file's first bytes.
 *
 * Keyword type: a header entry H (cl_value.cl_type = -H, cl_value.cl_count = n, named for the
 * type) followed by its members H+1 .. H+n in byte order of their names. Qualifiers of a syntax
 * (header cl_qualifiers), DEFINE TYPE keywords and the verbs (header verb_base, "$VERB") are
 * all stored so.
 *
 * Results of cl_init: 9 loaded (or already loaded), 201 an image of another version or a
 * damaged image (the mapping is released and the module stays unloaded, so a later cl_init
 * tries again), 170 any other failure; the text is in cl_global_reply. cl_end always gives 9.
 *
 * Not thread-safe by contract: one set of definitions and one set of results per process, in
 * globals without locks. Callers serialise.
 */
#ifndef ORVE_CMDLINE_CLDEFS_H
#define ORVE_CMDLINE_CLDEFS_H

#include <orve/orve_api.h>
#include <orve/orve_types.h>

#include "core/reply.h"
#include "core/symtab.h"

#include <cstddef>
#include <cstdint>

// Capacities of the fixed texts (characters; the arrays hold one more byte for the NUL).
constexpr int CL_SHORT_STRING = 40;
constexpr int CL_DEFAULT_STRING = 96;
constexpr int CL_LONG_STRING = 256;

typedef char cl_short_string[CL_SHORT_STRING + 1];
typedef char cl_default_string[CL_DEFAULT_STRING + 1];
typedef char cl_long_string[CL_LONG_STRING + 1];

// The version text that starts an image: blank padded to 10, no NUL.
constexpr const char CL_VERSION_STRING[] = "6.1-2     ";
constexpr int CL_VERSION_LENGTH = 10;

// Table limits and the sizes used when no option file sets them.
constexpr int32_t CL_SYNTAX_MAX = 8192;
constexpr int32_t CL_TYPE_MAX = 16384;
constexpr int32_t CL_DISALLOW_MAX = 4096;
constexpr int32_t CL_LABEL_MAX = 512;
constexpr int32_t CL_SYNTAX_DEFAULT = 128;
constexpr int32_t CL_TYPE_DEFAULT = 512;
constexpr int32_t CL_DISALLOW_DEFAULT = 64;
constexpr int32_t CL_LABEL_DEFAULT = 64;

// Number of positional parameters of a syntax (P1 .. P8).
constexpr int CL_PARAMETERS = 8;

// Value type codes of cl_value_info.cl_type; a positive value is a keyword type header.
enum cl_value_types : int32_t {
    cl_type_none = 0,
    cl_type_string = -1,
    cl_type_infile = -2,
    cl_type_outfile = -3,
    cl_type_rest_of_line = -4,
    cl_type_expression = -5,
    cl_type_number = -6,
    cl_type_acl = -7,
    cl_type_datetime = -8,
    cl_type_deltatime = -9,
    cl_type_file = -10,
    cl_type_parenthesized_value = -11,
    cl_type_quoted_string = -12,
    cl_type_literal = -13,
    cl_type_uic = -14,
    cl_type_device = -15,
    cl_type_directory = -16,
    cl_type_process = -17,
    cl_type_node = -18,
};
constexpr int32_t CL_LOWEST_BUILTIN_TYPE = cl_type_node;

// Definition and value flags.
constexpr uint32_t CL_NEGATABLE = 0x1;
constexpr uint32_t CL_DEFAULT = 0x2;
constexpr uint32_t CL_NOQUALIFIERS = 0x4;
constexpr uint32_t CL_NOPARAMETERS = 0x8;
constexpr uint32_t CL_BATCH = 0x10;
constexpr uint32_t CL_LOCAL = 0x20;
constexpr uint32_t CL_POSITIONAL = 0x40;
constexpr uint32_t CL_GLOBAL = 0x80;
constexpr uint32_t CL_REQUIRED = 0x100;
constexpr uint32_t CL_LIST = 0x200;
constexpr uint32_t CL_CONCATENATE = 0x400;
constexpr uint32_t CL_NODISALLOWS = 0x800;
constexpr uint32_t CL_PARAMETER = 0x1000;
constexpr uint32_t CL_QUALIFIER = 0x2000;
constexpr uint32_t CL_NOCONCATENATE = 0x4000;
constexpr uint32_t CL_OPEN = 0x8000;
constexpr uint32_t CL_HIDDEN = 0x10000;
constexpr uint32_t CL_WORLD = 0x20000;
constexpr uint32_t CL_CASE_SENSITIVE = 0x40000;
constexpr uint32_t CL_SINGLE_LETTER = 0x80000;
constexpr uint32_t CL_PUMP = 0x100000;

struct cl_value_info {
    int32_t cl_type;
    uint32_t cl_flags;
    int32_t cl_count;
    cl_default_string cl_default;
};
static_assert(sizeof(cl_value_info) == 112, "cl_value_info layout");
static_assert(offsetof(cl_value_info, cl_default) == 12, "cl_value_info.cl_default");

struct cl_parameter_info {
    uint32_t cl_flags;
    cl_short_string cl_label;
    cl_value_info cl_value;
    cl_short_string cl_prompt;
};
static_assert(sizeof(cl_parameter_info) == 204, "cl_parameter_info layout");
static_assert(offsetof(cl_parameter_info, cl_label) == 4, "cl_parameter_info.cl_label");
static_assert(offsetof(cl_parameter_info, cl_value) == 48, "cl_parameter_info.cl_value");
static_assert(offsetof(cl_parameter_info, cl_prompt) == 160, "cl_parameter_info.cl_prompt");

struct cl_syntax_info {
    uint32_t cl_flags;
    cl_parameter_info cl_parameters[CL_PARAMETERS];
    int32_t cl_qualifiers;
    cl_default_string cl_image;
    cl_default_string cl_routine;
    int32_t cl_disallow;
};
static_assert(sizeof(cl_syntax_info) == 1840, "cl_syntax_info layout");
static_assert(offsetof(cl_syntax_info, cl_parameters) == 4, "cl_syntax_info.cl_parameters");
static_assert(offsetof(cl_syntax_info, cl_qualifiers) == 1636, "cl_syntax_info.cl_qualifiers");
static_assert(offsetof(cl_syntax_info, cl_image) == 1640, "cl_syntax_info.cl_image");
static_assert(offsetof(cl_syntax_info, cl_routine) == 1737, "cl_syntax_info.cl_routine");
static_assert(offsetof(cl_syntax_info, cl_disallow) == 1836, "cl_syntax_info.cl_disallow");

struct cl_type_info {
    uint32_t cl_flags;
    int32_t cl_unique;
    cl_short_string cl_name;
    int32_t cl_syntax;
    cl_short_string cl_label;
    cl_value_info cl_value;
    cl_short_string cl_description;
    cl_short_string cl_usage;
};
static_assert(sizeof(cl_type_info) == 296, "cl_type_info layout");
static_assert(offsetof(cl_type_info, cl_name) == 8, "cl_type_info.cl_name");
static_assert(offsetof(cl_type_info, cl_syntax) == 52, "cl_type_info.cl_syntax");
static_assert(offsetof(cl_type_info, cl_label) == 56, "cl_type_info.cl_label");
static_assert(offsetof(cl_type_info, cl_value) == 100, "cl_type_info.cl_value");
static_assert(offsetof(cl_type_info, cl_description) == 212, "cl_type_info.cl_description");
static_assert(offsetof(cl_type_info, cl_usage) == 253, "cl_type_info.cl_usage");

enum cl_disallow_ops : int32_t {
    cl_disallow_and = 0,
    cl_disallow_or = 1,
    cl_disallow_any2 = 2,
    cl_disallow_not = 3,
    cl_disallow_neg = 4,
    cl_disallow_nop = 5,
    cl_disallow_leaf = 6,
    cl_disallow_const = 7,
};

struct cl_disallow_node {
    cl_disallow_ops cl_op;
    union {
        cl_short_string cl_name; // a label name (LEAF, and operators that carry an operand)
        int32_t cl_value;        // ANY2: operand count; CONST: nodes after the header
    } u;
};
static_assert(sizeof(cl_disallow_node) == 48, "cl_disallow_node layout");
static_assert(offsetof(cl_disallow_node, u) == 4, "cl_disallow_node.u");

enum cl_label_vtype : int32_t {
    cl_value_not_allowed = 0,
    cl_value_not_specified = 1,
    cl_value_specified = 2,
};

struct cl_label_info {
    cl_label_vtype cl_vtype;
    rp_replyval cl_status;
    int32_t cl_offset;
    int32_t cl_length;
    int32_t cl_prefix;
    uint32_t cl_flags;
};

// The master record as it lies at the start of an image: the table fields are byte offsets
// from the start of the file; the label fields are unused there.
struct cl_master_image {
    char version_string[CL_VERSION_LENGTH];
    char cl_dummy0[2];
    int32_t syntax_size;
    int32_t syntax_use;
    uint32_t syntax_def;
    int32_t type_size;
    int32_t type_use;
    uint32_t type_def;
    int32_t disallow_size;
    int32_t disallow_use;
    uint32_t disallow_def;
    int32_t label_size;
    uint32_t label_name_def;
    uint32_t label_info_def;
    cl_short_string local_prefix;
    cl_short_string qualifier_list_name;
    int32_t qualifier_list_suffix;
    cl_short_string parameter_list_name;
    int32_t parameter_list_suffix;
    int32_t verb_base;
    cl_short_string cl_ident;
    cl_short_string cl_module;
    hugevstring line_copy;
    int32_t casesensitive;
};
constexpr size_t CL_MASTER_RECORD_SIZE = 4392;
static_assert(sizeof(cl_master_image) == CL_MASTER_RECORD_SIZE, "cl_master_image layout");
static_assert(offsetof(cl_master_image, syntax_size) == 12, "cl_master_image.syntax_size");
static_assert(offsetof(cl_master_image, type_size) == 24, "cl_master_image.type_size");
static_assert(offsetof(cl_master_image, disallow_size) == 36, "cl_master_image.disallow_size");
static_assert(offsetof(cl_master_image, label_size) == 48, "cl_master_image.label_size");
static_assert(offsetof(cl_master_image, local_prefix) == 60, "cl_master_image.local_prefix");
static_assert(offsetof(cl_master_image, qualifier_list_name) == 101, "qualifier_list_name");
static_assert(offsetof(cl_master_image, qualifier_list_suffix) == 144, "qualifier_list_suffix");
static_assert(offsetof(cl_master_image, parameter_list_name) == 148, "parameter_list_name");
static_assert(offsetof(cl_master_image, parameter_list_suffix) == 192, "parameter_list_suffix");
static_assert(offsetof(cl_master_image, verb_base) == 196, "cl_master_image.verb_base");
static_assert(offsetof(cl_master_image, cl_ident) == 200, "cl_master_image.cl_ident");
static_assert(offsetof(cl_master_image, cl_module) == 241, "cl_master_image.cl_module");
static_assert(offsetof(cl_master_image, line_copy) == 284, "cl_master_image.line_copy");
static_assert(offsetof(cl_master_image, casesensitive) == 4388, "cl_master_image.casesensitive");

// The master record in memory: the same fields, with the tables reached through pointers.
struct cl_master_record {
    char version_string[CL_VERSION_LENGTH];
    char cl_dummy0[2];
    int32_t syntax_size;
    int32_t syntax_use;
    cl_syntax_info *syntax_def;
    int32_t type_size;
    int32_t type_use;
    cl_type_info *type_def;
    int32_t disallow_size;
    int32_t disallow_use;
    cl_disallow_node *disallow_def;
    int32_t label_size;
    sy_tableentry *label_name_def;
    cl_label_info *label_info_def;
    cl_short_string local_prefix;
    cl_short_string qualifier_list_name;
    int32_t qualifier_list_suffix;
    cl_short_string parameter_list_name;
    int32_t parameter_list_suffix;
    int32_t verb_base;
    cl_short_string cl_ident;
    cl_short_string cl_module;
    hugevstring line_copy;
    int32_t casesensitive;
};

enum config_states : int32_t { config_unread = 0, config_read = 1, config_mapped = 2 };

struct cl_environment_record {
    bool force_config_read; // never use the compiled image
    bool maximum_options;   // read ORVE_TABLE:maximum_command.dat before the option file
    config_states config_status;
    int32_t debug; // above 4: tokens, labels, file lines; above 5: disallow nodes
};

// The handle through which the public interface names this module (no per-handle state).
typedef void *cl_context;

ORVE_API extern cl_environment_record cl_environment;
ORVE_API extern cl_master_record *cl_master_table;
ORVE_API extern config_states cl_config_read;
ORVE_API extern rp_bufstruct cl_global_reply;

ORVE_API rp_replyval cl_init(vstring *command_file_name, vstring *command_option_name,
                             vstring *compiled_command_name, int32_t debug);
ORVE_API rp_replyval cl_end();

// Entry k (from 1) of each table of the loaded definitions.
inline cl_syntax_info *cl_syntax(cl_master_record *m, int32_t k) { return &m->syntax_def[k - 1]; }
inline cl_type_info *cl_type(cl_master_record *m, int32_t k) { return &m->type_def[k - 1]; }
inline cl_disallow_node *cl_disallow(cl_master_record *m, int32_t k) {
    return &m->disallow_def[k - 1];
}

// Checks a mapped image of `length` bytes: every size, offset, stored index and fixed text.
// True when the loader may use it. The version text is not looked at.
ORVE_API bool cl_image_is_sound(const void *image, size_t length);

#endif
