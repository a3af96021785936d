/* optionfile.h - reading the main option file into the configuration record.
 *
 * mm_read_options_file: ORVE_TABLE:maximum.dat first when mm_environment.maximum_options is
 * set, then ORVE_OPTION_FILE (a missing file is no error and is recorded as a file member with
 * time 0), into one option list in which the first entry of a name wins; then every key of
 * MM_OPTION_RUNS in order, each with its default, range and fallback, even after a failure, so
 * that every field ends defined. True when nothing failed; otherwise mm_global_reply holds the
 * value and text of the last failure found (170 for a file that cannot be opened, with the
 * error pair; 201 for syntax and value errors: a refused line names its file, line number,
 * reason and the line, a number option whose value is no number names the file, the option and
 * the value). The option list is released on every exit.
 *
 * mm_read_options_files prepares the empty per-channel option index (options_hash).
 * mm_read_security_file(doit) reads ORVE_SECURITY_CONFIG_FILE into security_options now when
 * doit is set, else marks it to be read on first use by mm_security_options, which takes the
 * fatal-error path when the file is then unreadable.
 *
 * mm_set_table_size_defaults stores the built-in table sizes that the text start-up sets before
 * the read (the size keys only change them).
 *
 * Threads: everything but mm_security_options runs inside start-up on one thread.
 */
#ifndef ORVE_CONFIG_OPTIONFILE_H
#define ORVE_CONFIG_OPTIONFILE_H

#include <orve/orve_api.h>
#include <orve/orve_types.h>

#include "config/master.h"
#include "os/options.h"

// The file of the maximum options, read ahead of the option file when they are asked for.
inline constexpr char MM_MAXIMUM_FILE[] = "ORVE_TABLE:maximum.dat";
// The reply value of an option file line the reader refuses or a number option's value that is
// no number: the file opened, what it holds is wrong.
constexpr rp_replyval MM_OPTION_LINE_REFUSED = 201;

// Flags the option files are read with.
constexpr int32_t MM_MAXIMUM_FILE_FLAGS = OPT_INCLUDE_FAILS | OPT_NO_INCLUDES | OPT_NO_GROUPS;
constexpr int32_t MM_OPTION_FILE_FLAGS = OPT_INCLUDE_FAILS | OPT_READCONFIG | OPT_NO_GROUPS;
constexpr int32_t MM_SECURITY_FILE_FLAGS =
    OPT_INCLUDE_FAILS | OPT_READCONFIG | OPT_GROUPS_TOP_ONLY;
static_assert(MM_MAXIMUM_FILE_FLAGS == 37 && MM_OPTION_FILE_FLAGS == 41 &&
              MM_SECURITY_FILE_FLAGS == 25);

// Index of the origin mark in the body of a text field (its last spare byte).
constexpr int MM_ORIGIN_MARK = 257;

ORVE_API extern option *mm_config_options;
ORVE_API extern bool mm_security_options_valid;
// Debug level of the configuration layer, set by the calling program.
ORVE_API extern int32_t mm_debug_level;

ORVE_API bool mm_get_option_string(const char *opt, int32_t xopt, vstring *val);
ORVE_API bool mm_get_option_bigstring(const char *opt, int32_t xopt, bigvstring *val);
ORVE_API bool mm_get_option_int(const char *opt, int32_t xopt, int32_t *val);
ORVE_API bool mm_get_option_real(const char *opt, int32_t xopt, double *val);
ORVE_API bool mm_get_option_chars(const char *opt, int32_t xopt, vstring *val);

ORVE_API bool mm_read_options_file();
ORVE_API bool mm_read_options_files();
ORVE_API bool mm_read_security_file(bool doit);
ORVE_API option *mm_security_options();

ORVE_API void mm_set_table_size_defaults(mm_master_record *m);

#endif
