#include "support/mem_env.h"

#include "support/ssh_client.h"

#include "server.h"
#include "support/test_host_key.h"

#include <cstring>

namespace qzt {

namespace {

mem_env *me(void *ud)
{
    return static_cast<mem_env *>(ud);
}

// ---- the fake command runner -------------------------------------------------

struct fake_proc {
    fake_runner *r;
    std::string cmd;
    fake_cmd script;
    size_t out_off = 0;
    size_t err_off = 0;
};

struct fake_plan {
    std::string cmd;
    fake_cmd script;
};

void say(char *why, size_t wc, const std::string &text)
{
    if (wc != 0)
        std::snprintf(why, wc, "%s", text.c_str());
}

int fake_policy(void *ud, const char *, const char *command, void **plan, char *argvlog, size_t logcap,
                char *why, size_t wc)
{
    fake_runner &r = me(ud)->runner;
    r.calls.push_back(std::string("policy:") + command);
    const auto it = r.allowed.find(command);
    if (it == r.allowed.end()) {
        say(why, wc, r.refusal);
        return -1;
    }
    std::snprintf(argvlog, logcap, "%s", it->second.argv.c_str());
    *plan = new fake_plan{command, it->second};
    return 0;
}

void *fake_spawn(void *ud, void *plan, char *why, size_t wc)
{
    fake_runner &r = me(ud)->runner;
    auto *pl = static_cast<fake_plan *>(plan);
    r.calls.push_back("spawn:" + pl->cmd);
    fake_proc *p = nullptr;
    if (r.spawn_fails)
        say(why, wc, r.spawn_refusal);
    else
        p = new fake_proc{&r, pl->cmd, pl->script};
    delete pl;
    r.live += p != nullptr;
    return p;
}

// Moves up to *left bytes of text from *off on into b.
void give(const std::string &text, size_t *off, wbuf *b, size_t *left)
{
    const size_t n = std::min(text.size() - *off, *left);
    wb_put(b, text.data() + *off, n);
    *off += n;
    *left -= n;
}

int fake_pump(void *ud, void *cmd, wbuf *out, wbuf *err, size_t room, int *status)
{
    me(ud)->runner.pumps++;
    auto *p = static_cast<fake_proc *>(cmd);
    size_t left = room;
    give(p->script.out, &p->out_off, out, &left);
    give(p->script.err, &p->err_off, err, &left);
    const bool all = p->out_off == p->script.out.size() && p->err_off == p->script.err.size();
    if (!all || p->script.forever)
        return 0;
    *status = p->script.status;
    return 1;
}

int fake_has_more(void *, const void *cmd)
{
    const auto *p = static_cast<const fake_proc *>(cmd);
    return p->out_off < p->script.out.size() || p->err_off < p->script.err.size();
}

int fake_wait_fds(void *, const void *, bool, int *)
{
    return 0; // the test ticks the connection itself
}

void fake_kill(void *ud, void *cmd)
{
    me(ud)->runner.calls.push_back("kill:" + static_cast<fake_proc *>(cmd)->cmd);
}

void fake_release(void *ud, void *cmd)
{
    auto *p = static_cast<fake_proc *>(cmd);
    me(ud)->runner.calls.push_back("release:" + p->cmd);
    me(ud)->runner.live--;
    delete p;
}

// ---- the rest of the owner -----------------------------------------------------

int draw(void *ud, void *p, size_t n)
{
    mem_env *e = me(ud);
    auto *b = static_cast<uint8_t *>(p);
    for (size_t i = 0; i < n; i++) {
        e->seed ^= e->seed << 13;
        e->seed ^= e->seed >> 7;
        e->seed ^= e->seed << 17;
        b[i] = static_cast<uint8_t>(e->seed);
    }
    e->drawn += n;
    return 0;
}

int password_ok(void *ud, const conn *, const char *user, const char *pass, size_t n, uint64_t)
{
    const auto it = me(ud)->passwords.find(user);
    return it != me(ud)->passwords.end() && it->second == std::string(pass, n) ? 1 : 0;
}

void note_auth(void *ud, const conn *, int what, const char *user, const char *method)
{
    static const char *const names[] = {"ok", "failed", "locked"};
    std::string s = names[what >= 0 && what <= 2 ? what : 2];
    if (user != nullptr)
        s += std::string(":") + user + ":" + method;
    me(ud)->auths.push_back(s);
}

int find_subsystem(void *ud, const char *name, conn_sub *out)
{
    const auto it = me(ud)->subsystems.find(name);
    if (it == me(ud)->subsystems.end())
        return -1;
    *out = it->second;
    return 0;
}

} // namespace

mem_env::mem_env()
{
    cfg = conn_cfg{DEF_IDLE_S, DEF_GRACE_S, DEF_REKEY_BYTES, DEF_REKEY_S, DEF_EXEC_TIMEOUT_MS, DEF_EXEC_MAX_OUT, 0, 1};
}

conn_env mem_env::hooks()
{
    conn_env e{};
    e.now_ms = [](void *ud) { return *me(ud)->clock; };
    e.config = [](void *ud, conn_cfg *out) { *out = me(ud)->cfg; };
    e.host_key = [](void *, int rsa) { return rsa ? nullptr : test_host_key(); };
    e.random = draw;
    e.find_subsystem = find_subsystem;
    e.note_fail = [](void *, const uint8_t *, uint64_t) {};
    e.backoff_ms = [](void *ud, const uint8_t *, uint64_t now) {
        me(ud)->backoff_asked_at.push_back(now);
        return me(ud)->backoff;
    };
    e.locked = [](void *, const uint8_t *, uint64_t) { return 0; };
    e.note_auth = note_auth;
    e.user_has_key = [](void *, const char *, const uint8_t *, size_t) { return 0; };
    e.password_ok = password_ok;
    e.log = [](void *ud, int, const char *line) { me(ud)->log.emplace_back(line); };
    e.cmds = conn_cmds{fake_policy, fake_spawn, fake_pump, fake_has_more, fake_wait_fds, fake_kill, fake_release};
    e.ud = this;
    return e;
}

mem_conn::mem_conn(const char *ip, mem_env *env)
{
    uint8_t a[16];
    mem_addr(ip, a);
    now_ms = 1000000;
    env->clock = &now_ms;
    const conn_env hooks = env->hooks();
    c = conn_new(-1, ip, a, &hooks);
    conn_start(c);
    t = new mem_transport(c);
    t->clock = &now_ms;
}

int mem_env::log_count(const std::string &part) const
{
    int n = 0;
    for (const auto &l : log)
        n += l.find(part) != std::string::npos;
    return n;
}

} // namespace qzt
