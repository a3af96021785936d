/* peer_process.h - starting and ending the outside servers that tests talk to.
 *
 * free_loopback_port(): a TCP port on 127.0.0.1 that nothing listened on a moment ago (also
 * free for UDP); the caller starts its server on it soon after, and retries on a clash.
 * make_suite_dir(prefix): a private directory under $TMPDIR (or /tmp) for a suite's server,
 * kept short so that Unix socket paths fit; remove_tree() removes it.
 * spawn_process(argv, log): fork and exec with stdout and stderr in `log`; the pid or -1.
 * stop_process(pid): SIGTERM, a short wait, then SIGKILL; the child is always reaped.
 * process_alive(pid): true while the child runs (reaps it when it has ended).
 * wait_until(fn, ms): polls fn every few milliseconds until it returns true or ms pass.
 * run_command(argv, out): runs a program to its end, its stdout and stderr in *out; its exit
 * status.
 */
#ifndef ORVE_TEST_PEER_PROCESS_H
#define ORVE_TEST_PEER_PROCESS_H

#include <functional>
#include <string>
#include <sys/types.h>
#include <vector>

namespace orve_test {

int free_loopback_port();
std::string make_suite_dir(const std::string &prefix);
void remove_tree(const std::string &dir);
pid_t spawn_process(const std::vector<std::string> &argv, const std::string &log);
void stop_process(pid_t pid);
bool process_alive(pid_t pid);
bool wait_until(const std::function<bool()> &ready, int ms);
int run_command(const std::vector<std::string> &argv, std::string *out);
// Postfix's smtp-sink (the program `sink`) on a free port of `host`: as nobody when we are root,
// dumping to `dump`, with the options, a backlog of 10, output in `log`. Tries five ports; the
// pid with *port set once the port listens, or -1.
pid_t start_smtp_sink(const std::string &sink, const std::vector<std::string> &options, const std::string &dump,
                      const std::string &host, const std::string &log, int *port);
// A peer that takes its port as the first argument after `program` and prints "ready" once it
// listens (the Python peers of tests/peers): started on a free loopback port with the further
// arguments, its output in `log` (emptied first). Tries five ports; the pid with *port set, or -1.
pid_t start_ready_peer(const std::vector<std::string> &program, const std::vector<std::string> &arguments,
                       const std::string &log, int *port);
// True while something listens on TCP `port` (as ss reports it).
bool tcp_port_listening(int port);
// The full path of `program` (as given when it holds a '/'), looked for on PATH and in the
// sbin directories; empty when there is none.
std::string find_program(const std::string &program);

} // namespace orve_test

#endif
