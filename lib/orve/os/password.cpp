/* password.cpp - prompt for a password with echo off, keyboard signals kept working.
 *
 * Holds the prompt's process-wide state: ttyfd, the saved (old) and reading (newtty) modes,
 * the four saved handlers and whether a set-up is in force. The handlers make only
 * async-signal-safe calls (tcsetattr, sigaction, kill). Handlers are installed with
 * SA_RESTART, so that the one-byte reads go on after a continue. Contract: password.h.
 */
#include "os/password.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <termios.h>
#include <unistd.h>

volatile int n_tcontflag = 0;

namespace {

// Line editing characters of the prompt.
constexpr unsigned char KEY_BACKSPACE = 8;
constexpr unsigned char KEY_DELETE = 127;
constexpr unsigned char KEY_KILL_LINE = 21; // control-U
constexpr unsigned char KEY_CR = 13;
constexpr unsigned char KEY_LF = 10;

int ttyfd = -1;
struct termios old;
struct termios newtty;
struct sigaction HUPproc, INTproc, TSTPproc, CONTproc;
volatile sig_atomic_t set_up = 0;

void install(int sig, void (*handler)(int), struct sigaction *saved) {
    struct sigaction sa {};
    sa.sa_handler = handler;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = SA_RESTART;
    sigaction(sig, &sa, saved);
}

struct sigaction *saved_handler(int sig) {
    switch (sig) {
    case SIGHUP:
        return &HUPproc;
    case SIGINT:
        return &INTproc;
    case SIGTSTP:
        return &TSTPproc;
    default:
        return nullptr;
    }
}

} // namespace

void quitsig(int sig) {
    const int saved_errno = errno;
    struct sigaction *saved = saved_handler(sig);
    if (sig == SIGTSTP && saved->sa_handler == SIG_IGN) {
        errno = saved_errno;
        return;
    }
    tcsetattr(ttyfd, TCSADRAIN, &old);
    if (saved != nullptr) sigaction(sig, saved, nullptr);
    kill(getpid(), sig);
    errno = saved_errno;
}

void contsig(int) {
    const int saved_errno = errno;
    tcsetattr(ttyfd, TCSADRAIN, &newtty);
    install(SIGTSTP, quitsig, nullptr);
    n_tcontflag = 1;
    errno = saved_errno;
}

int n_tkeyinit(int fd) {
    struct termios t;
    if (tcgetattr(fd, &t) != 0) return -1;
    ttyfd = fd;
    old = t;
    newtty = t;
    newtty.c_lflag &= ~static_cast<tcflag_t>(ICANON | ECHO | ECHOE | ECHOK | ECHONL);
    newtty.c_cc[VMIN] = 1;
    newtty.c_cc[VTIME] = 0;
    install(SIGHUP, quitsig, &HUPproc);
    install(SIGINT, quitsig, &INTproc);
    install(SIGTSTP, quitsig, &TSTPproc);
    install(SIGCONT, contsig, &CONTproc);
    n_tcontflag = 0;
    set_up = 1;
    tcsetattr(fd, TCSAFLUSH, &newtty);
    return static_cast<int>(cfgetospeed(&newtty));
}

void n_tkeydone() {
    if (!set_up) return;
    set_up = 0;
    sigaction(SIGHUP, &HUPproc, nullptr);
    sigaction(SIGINT, &INTproc, nullptr);
    sigaction(SIGTSTP, &TSTPproc, nullptr);
    sigaction(SIGCONT, &CONTproc, nullptr);
    tcsetattr(ttyfd, TCSAFLUSH, &old);
}

int os_get_password(char *buf, int buflen, const char *prompt, int prompt_len) {
    if (prompt_len < 0) prompt_len = 0;
    if (std::printf("%.*s", prompt_len, prompt != nullptr ? prompt : "") < 0 ||
        std::fflush(stdout) != 0)
        return -1;
    n_tkeyinit(STDIN_FILENO); // not a terminal: read with the modes as they are
    int n = 0;
    for (;;) {
        unsigned char c;
        const ssize_t r = read(STDIN_FILENO, &c, 1);
        if (r < 0 && errno == EINTR) continue;
        if (r != 1) break;
        if (c == KEY_BACKSPACE || c == KEY_DELETE) {
            if (n > 0) --n;
        } else if (c == KEY_KILL_LINE) {
            n = 0;
        } else if (c == KEY_CR || c == KEY_LF) {
            break;
        } else if (n < buflen - 1) {
            buf[n++] = static_cast<char>(c);
        }
    }
    if (buflen >= 1) buf[n] = '\0';
    n_tkeydone();
    std::printf("\n");
    std::fflush(stdout);
    return n;
}
