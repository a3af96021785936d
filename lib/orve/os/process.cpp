/* process.cpp - commands through the interpreter or an argument vector, the name-lookup
 * plug-in, decimal counters, case folding and the atomic swap.
 *
 * The exec calls fork and then, in the child, touch nothing but the prepared argument vector:
 * execv, write and _exit are all the child calls. The parent learns of a failed execv through
 * a close-on-exec pipe (the child writes its error number into it; a successful execv closes
 * it empty), and writes the reason line itself. Debug lines are formatted and written by the
 * parent just before the fork.
 *
 * Limits: commands are cut at 256 characters; the argument vector holds at most 256 entries
 * and a null one. Plug-in results are clamped to 0..256 characters.
 */
#include "os/process.h"

#include "core/elements.h"
#include "core/format.h"
#include "os/trace.h"
#include "core/vstring.h"
#include "os/filemap.h"
#include "os/osmsg.h"

#include <orve/os_environment.h>

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <vector>
#include <fcntl.h>
#include <pthread.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

// The system's full white-space class.
constexpr bool is_space(unsigned char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

// ASCII case-blind equality of a NUL-terminated text with a lower-case literal.
bool equals_folded(const char *text, const char *lower) {
    for (; *text != '\0' && *lower != '\0'; ++text, ++lower)
        if (lower_case(static_cast<unsigned char>(*text)) != static_cast<unsigned char>(*lower))
            return false;
    return *text == '\0' && *lower == '\0';
}

// A prepared command: the split text, its vector and the program to execute.
struct prepared_command {
    char buf[OS_COMMAND_MAX + 1];
    char *argv[OS_COMMAND_ARGS_MAX + 1];
    int32_t argc;
    bool copy;
    const char *program;
    char *const *envp; // the child's environment, or null for this process's own
};

void prepare(vstring *command, prepared_command *pc) {
    pc->argc = orve::split_command(command, pc->buf, pc->argv);
    pc->copy = equals_folded(pc->argv[0], "copy") || equals_folded(pc->argv[0], "cp");
    pc->program = pc->copy ? "/bin/cp" : pc->argv[0];
}

// Writes, in the parent, the line that a child whose execv failed would have ended with.
void report_exec_failure(const prepared_command &pc, int e) {
    char reason[OS_COMMAND_MAX + 1];
    strprintf(reason, sizeof reason, pc.copy ? "cp failed: %s" : "execv() failed: %s",
              std::strerror(e));
    os_write_message("Exit code = %d (%d) - %s\n", e != 0 ? e : 2, e, reason);
}

// Forks and executes the prepared command. Returns the child's pid, or -1 with *err_no set
// when no child could be created. A failed execv is reported by the parent.
pid_t start_child(const prepared_command &pc, int32_t *err_no) {
    int pfd[2];
    if (pipe2(pfd, O_CLOEXEC) != 0) {
        *err_no = errno;
        return -1;
    }
    pid_t pid = fork();
    if (pid < 0) {
        *err_no = errno;
        close(pfd[0]);
        close(pfd[1]);
        return -1;
    }
    if (pid == 0) {
        // Child: async-signal-safe calls only.
        close(pfd[0]);
        if (pc.envp)
            execve(pc.program, pc.argv, pc.envp);
        else
            execv(pc.program, pc.argv);
        int e = errno;
        ssize_t w;
        do {
            w = write(pfd[1], &e, sizeof e);
        } while (w < 0 && errno == EINTR);
        _exit(e != 0 ? e : 2);
    }
    close(pfd[1]);
    int e = 0;
    ssize_t n;
    do {
        n = read(pfd[0], &e, sizeof e);
    } while (n < 0 && errno == EINTR);
    close(pfd[0]);
    if (n == static_cast<ssize_t>(sizeof e)) report_exec_failure(pc, e);
    return pid;
}

int32_t run_command(vstring *command, int32_t *err_no, bool wait_for_it,
                    char *const *envp = nullptr) {
    prepared_command pc;
    prepare(command, &pc);
    pc.envp = envp;
    if (os_environment.debug) {
        char text[OS_COMMAND_MAX + 1];
        os_write_message("os_exec_command %s running with arguments:",
                         orve::cs_cstr(command, text, sizeof text));
        for (int32_t i = 0; i < pc.argc; ++i) os_write_message("%d: %s\n", i, pc.argv[i]);
    }
    pid_t pid = start_child(pc, err_no);
    if (pid < 0) return -1;
    if (!wait_for_it) return 0;
    int status = 0;
    pid_t r;
    do {
        r = waitpid(pid, &status, 0);
    } while (r < 0 && errno == EINTR);
    if (r < 0) {
        *err_no = errno;
        return -1;
    }
    if (WIFSIGNALED(status)) {
        *err_no = 128 + WTERMSIG(status);
        return -1;
    }
    if (WIFEXITED(status) && WEXITSTATUS(status) != 0) {
        *err_no = WEXITSTATUS(status);
        return -1;
    }
    return 0;
}

int32_t system_command(const char *text, int32_t *err_no) {
    *err_no = 0;
    int r = std::system(text);
    if (r != -1 || errno == ECHILD) return 0;
    *err_no = errno;
    return -1;
}

// The name-lookup plug-in, loaded once per process.
os_name_lookup_routine configurable_name_lookup = nullptr;
os_name_lookup_close_routine configurable_name_lookup_close = nullptr;
int os_name_lookup_initialized = 0;
pthread_mutex_t os_plugin_name_mutex = PTHREAD_MUTEX_INITIALIZER;

// Resolves one routine of the plug-in; null when it cannot be loaded.
void *find_routine(const vstring *object, const vstring *routine) {
    void *value = nullptr;
    int stat = 0;
    if (os_find_image_symbol_v(object, routine, &value, &stat) != 1) {
        if (os_environment.debug)
            debug_write_line("Cannot load lookup symbol %v from %v - status = %d\n", routine,
                             object, stat);
        return nullptr;
    }
    return value;
}

// Loads the plug-in; the caller holds os_plugin_name_mutex.
void load_plugin(const vstring *method) {
    vstring object{}, routine{};
    catelement(&object, 0, '|', method);
    catelement(&routine, 1, '|', method);
    if (object.length > 0 && routine.length > 0) {
        configurable_name_lookup =
            reinterpret_cast<os_name_lookup_routine>(find_routine(&object, &routine));
        catvstrings(&routine, "_close");
        configurable_name_lookup_close =
            reinterpret_cast<os_name_lookup_close_routine>(find_routine(&object, &routine));
    }
    os_name_lookup_initialized = 1;
}

} // namespace

int32_t orve::split_command(vstring *command, char *buf, char **argv) {
    c_compress_blanks(command, command);
    int32_t n = orve::cs_len(command);
    if (n > OS_COMMAND_MAX) n = OS_COMMAND_MAX;
    std::memcpy(buf, command->body, static_cast<size_t>(n));
    buf[n] = '\0';

    int32_t argc = 0;
    argv[argc++] = buf;
    int32_t i = 0;
    while (i < n && argc < OS_COMMAND_ARGS_MAX) {
        if (!is_space(static_cast<unsigned char>(buf[i]))) {
            ++i;
            continue;
        }
        buf[i] = '\0';
        if (i + 1 < n && buf[i + 1] == '"') {
            int32_t start = i + 2;
            argv[argc++] = buf + start;
            int32_t q = start;
            while (q < n && buf[q] != '"') ++q;
            if (q >= n) break; // no closing quote: the argument runs to the end
            buf[q] = '\0';
            i = q + 1;
            while (i < n && is_space(static_cast<unsigned char>(buf[i]))) ++i;
            if (i >= n || argc >= OS_COMMAND_ARGS_MAX) break;
            // Text right after the quoted argument starts the next one, a '"' included.
            argv[argc++] = buf + i;
            ++i;
            continue;
        }
        argv[argc++] = buf + i + 1;
        ++i;
    }
    argv[argc] = nullptr;
    return argc;
}

int32_t os_system_command(const vstring *command, int32_t *err_no) {
    char text[OS_COMMAND_MAX + 1];
    orve::cs_cstr(command, text, sizeof text);
    return system_command(text, err_no);
}

int32_t os_system_command_str(int32_t *err_no, const char *command) {
    return system_command(command != nullptr ? command : "", err_no);
}

int32_t os_exec_command(vstring *command, int32_t *err_no) {
    return run_command(command, err_no, true);
}

int32_t os_exec_command_env(vstring *command, const char *const *extra_env, int32_t *err_no) {
    // The child's environment is built here, before the fork: ours without the names that
    // extra_env gives, then extra_env.
    std::vector<char *> envp;
    auto named = [&](const char *entry) {
        const char *eq = std::strchr(entry, '=');
        const size_t n = eq ? static_cast<size_t>(eq - entry) : std::strlen(entry);
        for (const char *const *e = extra_env; e && *e; ++e)
            if (std::strncmp(*e, entry, n) == 0 && (*e)[n] == '=') return true;
        return false;
    };
    for (char **e = environ; e && *e; ++e)
        if (!named(*e)) envp.push_back(*e);
    for (const char *const *e = extra_env; e && *e; ++e) envp.push_back(const_cast<char *>(*e));
    envp.push_back(nullptr);
    return run_command(command, err_no, true, envp.data());
}

int32_t os_exec_command_nowait(vstring *command, int32_t *err_no) {
    return run_command(command, err_no, false);
}

void c_compress_blanks(const vstring *vs1, vstring *vs2) {
    char out[vstring::capacity];
    int32_t n = orve::cs_len(vs1);
    int32_t k = 0;
    bool pending = false;
    for (int32_t i = 0; i < n; ++i) {
        char c = vs1->body[i];
        if (is_space(static_cast<unsigned char>(c))) {
            pending = k > 0;
            continue;
        }
        if (pending) out[k++] = ' ';
        pending = false;
        out[k++] = c;
    }
    std::memcpy(vs2->body, out, static_cast<size_t>(k));
    vs2->length = k;
}

void os_increment(char *str, int32_t len) {
    for (int32_t i = len - 1; i >= 0; --i) {
        if (static_cast<unsigned char>(str[i]) >= '9') {
            str[i] = '0';
            continue;
        }
        ++str[i];
        return;
    }
}

void os_to_lower_case(char *str, int32_t size) {
    for (int32_t i = 0; i < size; ++i)
        str[i] = static_cast<char>(lower_case(static_cast<unsigned char>(str[i])));
}

int32_t os_swap(int32_t *word, int32_t value) {
    return __atomic_exchange_n(word, value, __ATOMIC_SEQ_CST);
}

void os_plugin_name_lookup_init(const vstring *name_lookup_method) {
    pthread_mutex_lock(&os_plugin_name_mutex);
    if (os_name_lookup_initialized == 0) load_plugin(name_lookup_method);
    pthread_mutex_unlock(&os_plugin_name_mutex);
}

int32_t os_plugin_name_lookup(const vstring *name_lookup_method, const vstring *arg,
                              vstring *result) {
    pthread_mutex_lock(&os_plugin_name_mutex);
    if (os_name_lookup_initialized == 0) {
        if (os_environment.debug)
            debug_write_line("os_plugin_name_lookup: loading name lookup method %v\n",
                             name_lookup_method);
        load_plugin(name_lookup_method);
    }
    os_name_lookup_routine routine = configurable_name_lookup;
    pthread_mutex_unlock(&os_plugin_name_mutex);
    if (routine == nullptr) return 0;
    int32_t arglen = orve::cs_len(arg);
    int32_t reslen = orve::cs_len(result);
    int r = routine(arg->body, &arglen, result->body, &reslen);
    result->length = reslen < 0 ? 0 : (reslen > vstring::capacity ? vstring::capacity : reslen);
    return r;
}

void os_plugin_name_lookup_close(const vstring * /*name_lookup_method*/) {
    if (os_environment.debug) debug_write_line("os_plugin_name_lookup_close called\n");
    pthread_mutex_lock(&os_plugin_name_mutex);
    os_name_lookup_close_routine close_routine = configurable_name_lookup_close;
    pthread_mutex_unlock(&os_plugin_name_mutex);
    if (close_routine != nullptr) close_routine();
}
