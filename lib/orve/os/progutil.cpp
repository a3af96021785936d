/* progutil.cpp - argument lookups, small conversions, the library's setlocale and the clean-up
 * of the keyed-database environment's region files.
 *
 * Holds: the program's argument count and vector; the locale mutex, its routines and the
 * platform's setlocale once found.
 * Functions: see progutil.h. Status codes: 1 found / 0 not for the argument lookups.
 * Limits: arguments are read at most 256 characters long; the environment directory at most
 * 255 characters (longer: nothing is removed).
 * Traps: setlocale here replaces the C library's for the whole process; it must never call
 * anything that could call setlocale again while it holds the mutex.
 */
#include "os/progutil.h"

#include <orve/os_environment.h>

#include "core/compare.h"
#include "core/numbers.h"
#include "core/search.h"
#include "core/vstring.h"
#include "os/tailor.h"
#include "platform/p_thread.h"

#include <atomic>
#include <cstring>
#include <dlfcn.h>
#include <glob.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

int program_argc = 0;
char **program_argv = nullptr;

constexpr int ARG_MAX_LEN = 256;
constexpr int32_t DB_HOME_MAX = 255;
constexpr const char REGION_PATTERN[] = "__db.???";

OS_MUTEX os_locale_mutex;

void default_locale_lock() {
    os_lock_mutex(&os_locale_mutex);
}
void default_locale_unlock() {
    os_unlock_mutex(&os_locale_mutex);
}

std::atomic<os_locale_mutex_routine> locale_lock{default_locale_lock};
std::atomic<os_locale_mutex_routine> locale_unlock{default_locale_unlock};

using setlocale_routine = char *(*)(int, const char *);
setlocale_routine platform_setlocale = nullptr;

// Argument i as a counted string, cut at 256.
void argument(int i, vstring *out) {
    const char *a = program_argv[i] ? program_argv[i] : "";
    orve::cs_set(out, a, static_cast<int32_t>(strnlen(a, ARG_MAX_LEN)));
}

bool is_option(const vstring *a) {
    return a->length > 0 && a->body[0] == '-';
}

// 1 with `value` set (or unchanged) when `a` names the prompt, else 0.
int match_prompt(const vstring *a, const vstring *prompt, vstring *value) {
    const int32_t plen = orve::cs_len(prompt);
    if (vstringfind(a, prompt, 1) == 0) return 0;
    if (a->length == plen) return 1;
    if (a->length > plen && a->body[plen] == '=') {
        orve::cs_set(value, a->body + plen + 1, a->length - plen - 1);
        return 1;
    }
    return 0;
}

// Escapes the pattern characters of a literal directory name for glob.
void escape_for_glob(const char *in, std::string *out) {
    for (const char *p = in; *p; ++p) {
        if (*p == '*' || *p == '?' || *p == '[' || *p == ']' || *p == '\\') out->push_back('\\');
        out->push_back(*p);
    }
}

} // namespace

void os_set_program_arguments(int argc, char **argv) {
    program_argc = argv != nullptr && argc > 0 ? argc : 0;
    program_argv = argv;
}

int os_get_arg(vstring *arg, vstring *prompt, int pos) {
    if (orve::cs_len(prompt) == 0) {
        arg->length = 0;
        if (pos < 0 || pos >= program_argc) return 0;
        argument(pos, arg);
        return 1;
    }
    vstring a;
    for (int i = 1; i < program_argc; ++i) {
        argument(i, &a);
        if (match_prompt(&a, prompt, arg)) return 1;
    }
    return 0;
}

int os_find_param(int param, vstring *pvalue) {
    vstring a;
    int count = 0;
    for (int i = 1; i < program_argc; ++i) {
        argument(i, &a);
        if (is_option(&a)) continue;
        if (++count == param) {
            *pvalue = a;
            return 1;
        }
    }
    return 0;
}

int os_find_param_opt(int param, vstring *pvalue, vstring *prompt) {
    vstring a;
    int count = 0;
    for (int i = 1; i < program_argc; ++i) {
        if (param != 0 && count >= param) break;
        argument(i, &a);
        if (!is_option(&a)) {
            ++count;
            continue;
        }
        if (param != 0 && count != param - 1) continue;
        if (match_prompt(&a, prompt, pvalue)) return 1;
    }
    return 0;
}

void os_my_process(vstring *process) {
    process->length = 0;
    catinteger(process, static_cast<int32_t>(getpid()), 16, 0);
    orve::cs_catchar(process, '.');
    catinteger(process, p_thread_self_id_np(), 16, 0);
}

int os_charconv(char ch) {
    const unsigned char c = static_cast<unsigned char>(ch);
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'A' && c <= 'Z') return c - 'A' + 10;
    if (c >= 'a' && c <= 'z') return c - 'a' + 10;
    return OS_CHARCONV_INVALID;
}

unsigned umul(unsigned a, unsigned b) {
    return a * b;
}
unsigned udiv(unsigned a, unsigned b) {
    return a / b;
}
unsigned umod(unsigned a, unsigned b) {
    return a % b;
}
unsigned rshift(unsigned a, unsigned b) {
    return a >> (b % 32);
}

intptr_t os_pointer_to_integer(const void *p) {
    return reinterpret_cast<intptr_t>(p);
}
void *os_file_to_pointer(FILE *file_variable) {
    return file_variable;
}
int32_t *mm_size_record_to_integer_ptr(void *addr) {
    return static_cast<int32_t *>(addr);
}
int32_t *sy_get_value_to_integer(void *addr) {
    return static_cast<int32_t *>(addr);
}

bool vbstreqs(const vstring *vstr, const char *str) {
    return vstreqs(vstr, str);
}

int move_data(int size, const void *src, void *dst) {
    if (size > 0) std::memmove(dst, src, static_cast<size_t>(size));
    return 0;
}

void os_set_locale_mutex_routines(os_locale_mutex_routine lock, os_locale_mutex_routine unlock) {
    locale_lock.store(lock ? lock : default_locale_lock);
    locale_unlock.store(unlock ? unlock : default_locale_unlock);
}

extern "C" ORVE_API char *setlocale(int category, const char *locale) noexcept {
    locale_lock.load()();
    if (platform_setlocale == nullptr)
        platform_setlocale = reinterpret_cast<setlocale_routine>(dlsym(RTLD_NEXT, "setlocale"));
    char *result = platform_setlocale ? platform_setlocale(category, locale) : nullptr;
    locale_unlock.load()();
    return result;
}

int os_remove_tmp_share_file() {
    vstring dir;
    os_get_tailors("ORVE_DB_TMP", &dir);
    if (dir.length < 1 || dir.length > DB_HOME_MAX) return 0;
    char home[DB_HOME_MAX + 1];
    orve::cs_cstr(&dir, home, sizeof home);
    // The region files lie inside the directory, whether or not its name ends in '/'.
    std::string pattern;
    escape_for_glob(home, &pattern);
    if (pattern.back() != '/') pattern.push_back('/');
    pattern += REGION_PATTERN;
    glob_t g{};
    if (glob(pattern.c_str(), GLOB_NOSORT, nullptr, &g) == 0) {
        for (size_t i = 0; i < g.gl_pathc; ++i) {
            struct stat st;
            if (lstat(g.gl_pathv[i], &st) == 0 && S_ISREG(st.st_mode) &&
                unlink(g.gl_pathv[i]) != 0) {
                // A file that cannot go stays; the environment is rebuilt around it.
            }
        }
    }
    globfree(&g);
    return 0;
}

void os_runtime_init() {}

void misc_init_dbinfo(void * /*misc_dbinfo*/) {}
