// exec — restricted command execution for the server's command runner
// (server_env.cpp hands it to connections as their conn_cmds): a shell-free
// tokenizer, the per-user allow-list policy with root-relative path
// arguments, and the child process runner that pumps a command's output into
// channel buffers.
//
// No shell is ever used. Refusals are -1 (or NULL) with one line of reason in
// the caller's `why` buffer, cut to `wc` bytes. exec_policy takes G.mu only
// to copy the rules and roots, and walks the copy (file-system look-ups
// included) with no lock held: callers must not hold it. The tokenizer and
// the runner touch no shared state; one exec_proc belongs to one connection
// thread and is not locked. Each running child has
// a watcher thread of its own that only waits for the exit (without
// collecting it) and then hangs up the exit descriptor, so that the owner can
// sleep in poll on the pipes and that descriptor: a child's end need not
// show on its pipes (a background process may hold them, or the child closed
// them long before).
#pragma once

#include "buf.h"
#include "plat.h"

#include <sys/types.h>

#include <cstddef>

struct share_root; // a configured root (server.h)

// ---- argument vectors ----------------------------------------------------

// An argument vector is EXEC_MAX_ARGS slots of EXEC_ARG_CAP bytes, allocated
// zero-filled by the caller; slot 0 is the program. Every argument is
// NUL-terminated, so it holds at most EXEC_ARG_CAP - 1 bytes.
constexpr int EXEC_MAX_ARGS = 64;
constexpr size_t EXEC_ARG_CAP = 1024;
using exec_arg = char[EXEC_ARG_CAP];
using exec_argv = exec_arg[EXEC_MAX_ARGS]; // 64 KiB: heap-allocate it
constexpr size_t EXEC_REASON_CAP = 256;    // the reason buffer every caller passes

// Splits cmd into at most min(max, EXEC_MAX_ARGS) words, honouring single and
// double quotes and backslash escapes, and refusing every shell feature.
// The number of words (>= 1), or -1 with the reason in why.
[[nodiscard]] int exec_tokenize(const char *cmd, exec_arg *argv, int max, char *why, size_t wc);

// Tokenizes cmd and checks it against the allow-list rules for user. On 0,
// argv holds the final arguments (slot 0 the rule's absolute program, path
// arguments replaced by canonical host paths), *argcp their count and cwd
// the working directory. On -1, why holds the reason; argv and cwd may hold
// partial results and must be ignored.
[[nodiscard]] int exec_policy(const char *user, const char *cmd, exec_arg *argv, int *argcp,
                              char *cwd, size_t cwdcap, char *why, size_t wc);

// ---- pieces of the policy, exposed for tests --------------------------------

// The text after the last "/" (the whole text when there is none).
const char *base_name(const char *path);
// 1 when the client's argv0 names the rule's program: the same text, or the
// program's base name.
int argv0_matches(const char *arg0, const char *rule_argv0);
// 1 when arg matches the class token "@int" or "@word"; 0 for anything else.
int match_class(const char *tok, const char *arg);
// realpath of in into out, which must be shorter than EXEC_ARG_CAP; 0 or -1.
[[nodiscard]] int canon(const char *in, char out[EXEC_ARG_CAP]);
// 1 when the canonical path p lies at or beneath the canonical root.
int under(const char *root, const char *p);
// Resolves a "<root>/<relative>" argument against roots[0..nroots). 1: out is the canonical host path and dir the working directory it
// implies; 0: the argument is an option and simply does not match; -1: reason
// holds why the path is refused.
int resolve_root_path(const share_root *roots, int nroots, const char *arg, char out[EXEC_ARG_CAP],
                      char dir[EXEC_ARG_CAP], char reason[EXEC_REASON_CAP]);

// ---- child process runner --------------------------------------------------

// A running child. pid is also its process group id.
struct exec_proc {
    pid_t pid;
    int out;      // read end of standard output (non-blocking, close-on-exec)
    int err;      // read end of standard error (non-blocking, close-on-exec)
    int out_eof;  // 1 once out reached end of file or failed
    int err_eof;
    int reaped;   // 1 once the exit was collected
    int status;   // shell convention: exit code, 128 + signal, 137 when killed by us
    // The exit watch: done hangs up once the child has exited (the watcher's
    // end, done_w, is closed then); the exit is collected only after the
    // watcher has been joined, so it never waits on a process id reused.
    int done;
    int done_w;
    plat_thread watcher;
    int watching; // 1 until the watcher was joined
};

// Starts argv[0..argc) (argv[0] an absolute program path) in cwd with the
// fixed four-entry environment, standard input /dev/null and its own process
// group. NULL with the reason in why on failure; no process is left behind.
[[nodiscard]] exec_proc *exec_spawn(const exec_arg *argv, int argc, const char *cwd, char *why,
                                    size_t wc);
// Moves at most room bytes of ready output (standard output first) into out
// and errb, never more than they can hold (the rest waits in the pipe), and
// collects the exit without blocking. 1 with *status once the child exited
// and both pipes reached end of file (also seen when the room is used up),
// else 0.
int exec_pump(exec_proc *p, wbuf *out, wbuf *errb, size_t room, int *status);
// 1 when bytes wait in a pipe not yet at its end: output the room did not
// let through. Reads nothing.
int exec_has_output(const exec_proc *p);
// The descriptors whose readiness gives the next exec_pump something to do,
// written to fds (room for EXEC_WAIT_FDS): the pipes not at their end when
// output is true (the caller would give the pump room), and the exit
// descriptor until the exit was collected. Their number.
constexpr int EXEC_WAIT_FDS = 3;
int exec_wait_fds(const exec_proc *p, bool output, int *fds);
// Kills the child's whole process group and collects the child once its
// exit shows, waiting at most EXEC_KILL_WAIT_MS for that (a child stuck in
// the kernel may take longer: exec_free collects it then); status 137 unless
// the exit was already collected. NULL is ignored.
constexpr int EXEC_KILL_WAIT_MS = 2000;
void exec_kill(exec_proc *p);
// Kills what is still running of the group, closes the pipes and frees p.
// A child whose exit does not show within EXEC_KILL_WAIT_MS is left to a
// thread of its own that collects it and frees p then, so the caller never
// waits longer. NULL is ignored.
void exec_free(exec_proc *p);
