// The engine's defaults: the server's clock, randomness, limits, subsystem
// registry, admission records, user table, log and command runner, as the
// hooks of conn_env that a connection left NULL.
#include "conn.h"
#include "crypto.h"
#include "exec.h"
#include "server.h"
#include "server_pwcheck.h"
#include "server_watch.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

// A hook left NULL gets the server's own.
template <class F>
void fill(F &hook, F own)
{
    if (hook == nullptr)
        hook = own;
}

uint64_t default_now(void *)
{
    return plat_now_ms();
}

// Caller holds G.mu.
void fill_config_locked(conn_cfg *k)
{
    k->idle_s = G.idle_s;
    k->grace_s = G.grace_s;
    k->rekey_bytes = G.rekey_bytes;
    k->rekey_s = G.rekey_s;
    k->exec_timeout_ms = G.exec_timeout_ms;
    k->exec_max_out = G.exec_max_out;
    k->guest = G.guest;
    k->exec_on = G.exec_on;
}

// G's keys are loaded before the server starts and replaced only while no
// connection runs (qzsshs_start), so a connection may keep the record.
const hostkey *default_host_key(void *, int rsa)
{
    g_init();
    plat_lock lk(G.mu);
    if (!rsa)
        return &G.ed;
    return G.have_rsa ? &G.rsa : nullptr;
}

void default_config(void *, conn_cfg *k)
{
    g_init();
    plat_lock lk(G.mu);
    fill_config_locked(k);
}

int default_find_subsystem(void *, const char *name, conn_sub *out)
{
    g_init();
    plat_lock lk(G.mu);
    for (int i = 0; i < G.nsubs && i < MAX_SUBS; i++)
        if (std::strcmp(G.subs[i].name, name) == 0) {
            *out = conn_sub{G.subs[i].ops, G.subs[i].ud};
            return 0;
        }
    return -1;
}

void default_note_fail(void *, const uint8_t addr[16], uint64_t now_ms)
{
    ip_note_fail_at(addr, now_ms);
}

// The back-off grows with the address's failures alone, so the time is not
// needed here.
int default_backoff_ms(void *, const uint8_t addr[16], uint64_t)
{
    return ip_backoff_ms(addr);
}

int default_random(void *, void *p, size_t n)
{
    return qz_random(p, n);
}

int default_locked(void *, const uint8_t addr[16], uint64_t now_ms)
{
    return ip_locked_at(addr, now_ms);
}

void default_note_auth(void *, const conn *c, int what, const char *user, const char *method)
{
    switch (what) {
    case AUTH_EV_OK:
        slot_note_login(c); // no longer counts as a connection that may be evicted
        watch_login(c, method);
        break;
    case AUTH_EV_FAILED:
        watch_login_failed(c, user, method);
        break;
    default:
        watch_lockout(c);
        break;
    }
}

int default_user_has_key(void *, const char *user, const uint8_t *blob, size_t n)
{
    return user_has_key(user, blob, n);
}

int default_password_ok(void *, const conn *c, const char *user, const char *pass, size_t n, uint64_t wait_ms)
{
    static_assert(PWCHECK_NO_LIMIT == CONN_NO_DEADLINE, "the login grace off is no limit on the wait");
    return user_password_check(user, pass, n, wait_ms, slot_seq_of(c));
}

void default_log(void *, int level, const char *line)
{
    slog(level, "%s", line);
}

// ---- the command runner: exec.cpp's policy and child processes -------------

// What the policy allowed, as exec_spawn takes it.
struct cmd_plan {
    exec_argv argv;
    int argc;
    char cwd[EXEC_ARG_CAP];
};

void copy_reason(char *why, size_t wc, const char *reason)
{
    if (wc != 0)
        std::snprintf(why, wc, "%s", reason);
}

// The argument vector for the log: the words joined by spaces.
void join_argv(const cmd_plan *pl, char *log, size_t cap)
{
    size_t pos = 0;
    for (int i = 0; i < pl->argc && pos + 4 < cap; i++) {
        const int w = std::snprintf(log + pos, cap - pos, "%s%s", i ? " " : "", pl->argv[i]);
        if (w < 0)
            break;
        pos += (size_t)w;
        if (pos >= cap)
            pos = cap - 1;
    }
}

int run_policy(void *, const char *user, const char *command, void **plan, char *argvlog, size_t logcap,
               char *why, size_t wc)
{
    auto *pl = static_cast<cmd_plan *>(std::calloc(1, sizeof(cmd_plan)));
    if (pl == nullptr) {
        copy_reason(why, wc, "oom");
        return -1;
    }
    char reason[EXEC_REASON_CAP];
    reason[0] = '\0';
    if (exec_policy(user, command, pl->argv, &pl->argc, pl->cwd, sizeof pl->cwd, reason, sizeof reason) != 0) {
        std::free(pl);
        copy_reason(why, wc, reason);
        return -1;
    }
    join_argv(pl, argvlog, logcap);
    *plan = pl;
    return 0;
}

void *run_spawn(void *, void *plan, char *why, size_t wc)
{
    auto *pl = static_cast<cmd_plan *>(plan);
    char reason[EXEC_REASON_CAP];
    reason[0] = '\0';
    exec_proc *p = exec_spawn(pl->argv, pl->argc, pl->cwd, reason, sizeof reason);
    std::free(pl);
    if (p == nullptr)
        copy_reason(why, wc, reason);
    return p;
}

int run_pump(void *, void *cmd, wbuf *out, wbuf *err, size_t room, int *status)
{
    return exec_pump(static_cast<exec_proc *>(cmd), out, err, room, status);
}

int run_has_more(void *, const void *cmd)
{
    const auto *p = static_cast<const exec_proc *>(cmd);
    return p->reaped || exec_has_output(p);
}

static_assert(EXEC_WAIT_FDS == CONN_CMD_FDS, "a command's descriptors fit the engine's room");

int run_wait_fds(void *, const void *cmd, bool output, int *fds)
{
    return exec_wait_fds(static_cast<const exec_proc *>(cmd), output, fds);
}

void run_kill(void *, void *cmd)
{
    exec_kill(static_cast<exec_proc *>(cmd));
}

void run_release(void *, void *cmd)
{
    auto *p = static_cast<exec_proc *>(cmd);
    exec_kill(p);
    exec_free(p);
}

} // namespace

void config_take(conn_cfg *k, uint64_t *gen)
{
    g_init();
    plat_lock lk(G.mu);
    fill_config_locked(k);
    *gen = G.cfg_gen.load(std::memory_order_relaxed);
}

conn_env conn_env_default()
{
    conn_env e{};
    conn_env_complete(&e);
    return e;
}

void conn_env_complete(conn_env *e)
{
    // The defaults ignore ud.
    fill(e->now_ms, default_now);
    fill(e->config, default_config);
    fill(e->host_key, default_host_key);
    fill(e->random, default_random);
    fill(e->find_subsystem, default_find_subsystem);
    fill(e->note_fail, default_note_fail);
    fill(e->backoff_ms, default_backoff_ms);
    fill(e->locked, default_locked);
    fill(e->note_auth, default_note_auth);
    fill(e->user_has_key, default_user_has_key);
    fill(e->password_ok, default_password_ok);
    fill(e->log, default_log);
    fill(e->cmds.policy, run_policy);
    fill(e->cmds.spawn, run_spawn);
    fill(e->cmds.pump, run_pump);
    fill(e->cmds.has_more, run_has_more);
    fill(e->cmds.wait_fds, run_wait_fds);
    fill(e->cmds.kill, run_kill);
    fill(e->cmds.release, run_release);
}

