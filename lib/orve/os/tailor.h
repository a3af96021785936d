/* tailor.h - the tailor file (logical name -> path), name resolution, environment variables.
 *
 * The tailor list (os_tailor_options) is an option list read once per process, on the first
 * resolution, from: $ORVE_TAILOR when set and not empty; else "<CONFIGROOT>/orve_tailor" with
 * CONFIGROOT when set (even empty), else with getpath_configroot(); an empty directory gives
 * the build's default path (ORVE_DEFAULT_TAILOR). ORVE_TAILOR and CONFIGROOT are ignored in a
 * set-id or privileged process (os_environment_trusted). A missing file leaves the list empty
 * and the next resolution tries again; a file the option reader rejects is fatal.
 *
 * Bootstrap: reading the tailor file goes through the option reader and the line reader,
 * whose tailor substitution resolves names again. While a thread loads a list, its own nested
 * resolutions see the list as it stands (empty at first) and never start a second load. The
 * new list is published when complete; a second thread that loaded in parallel throws its
 * copy away, so the list in use is never half built.
 *
 * os_get_tailor: "NAME:rest" -> value + "/" + rest (value made to end in "/"), "NAME:" ->
 * value, "NAME" -> value ("/" added for ORVE_QUEUE or a prefix of it); a name missing from the
 * list resolves to itself with its first ':' turned into '/'. A leading "~" becomes the home
 * directory. Result 1 when the logical name was found, else 0; every text is cut at 256.
 *
 * resolve(): an environment variable named exactly like the whole name wins unless no_env is
 * set or the process is set-id or privileged.
 */
#ifndef ORVE_OS_TAILOR_H
#define ORVE_OS_TAILOR_H

#include <orve/orve_api.h>
#include <orve/orve_types.h>

#include "os/options.h"

#include <string>

// Fixed default tailor file of the installation (a build setting).
#ifndef ORVE_DEFAULT_TAILOR
#define ORVE_DEFAULT_TAILOR "/opt/orve/config/orve_tailor"
#endif

// Flags the tailor file is read with: no line continuation; a blank next to "=" or in a name is
// refused (no logical name holds a blank, and no path that begins with one is meant).
constexpr int32_t TAILOR_READ_FLAGS = OPT_NO_CONTINUATION | OPT_NO_BLANK_AT_EQUALS;

ORVE_API extern option *os_tailor_options;

ORVE_API void os_init_startup();
ORVE_API void os_init_startup1(option **list);
ORVE_API int os_get_tailor(const vstring *name, vstring *result);
ORVE_API int os_get_tailors(const char *name, vstring *result);
ORVE_API option *os_tailor_options_set(option *new_options);

ORVE_API void resolve(vstring *result, const vstring *name, bool no_env, bool trace);
ORVE_API bool is_directory_path(const vstring *name);
ORVE_API void ensure_directory_path(vstring *value);

ORVE_API int os_get_env(const vstring *name, vstring *value);
ORVE_API void os_set_env(const vstring *name, const vstring *value);
ORVE_API void os_del_env(const vstring *name);

// Longest environment value the library reads (the capacity of a vstring); longer values are
// cut, as they were when read into a vstring.
constexpr size_t OS_ENV_VALUE_MAX = 256;
// Copies the value of the environment variable `name` into `out` (OS_ENV_VALUE_MAX + 1 bytes,
// NUL-terminated) and returns true, or returns false when it is not set. Reads under the same
// mutex as os_set_env and os_del_env: every environment read of the library goes through here,
// so that no reader walks the environment while another thread changes it.
bool os_env_lookup(const char *name, char *out);

// False in a set-id process (AT_SECURE) or one that holds privileges: environment variables
// that give paths are then not believed.
ORVE_API bool os_environment_trusted();

// How the tailor file was chosen (the steps of the search above).
enum class tailor_source { env_tailor, env_configroot, config_root, build_default };
// "named by ORVE_TAILOR", "in CONFIGROOT", ...: how the file was chosen, for error texts.
const char *os_tailor_source_text(tailor_source source);

// The tailor file that os_init_startup1 would read now (steps of the search above), and how
// it was chosen when `source` is not null.
void os_tailor_file_name(vstring *path, tailor_source *source = nullptr);

// When the last load of the process's tailor list found no file it could read (missing,
// unreadable, or a read error), the text that says so: "tailor file /x/orve_tailor cannot be
// read: No such file or directory (named by ORVE_TAILOR)"; otherwise empty. Start-up puts it
// in front of its own failure text, which would otherwise blame the first file it misses.
std::string os_tailor_unread_text();
// Test seam: the default tailor path used when no directory is known (null restores the
// build's setting).
void os_tailor_set_default_path(const char *path);

#endif
