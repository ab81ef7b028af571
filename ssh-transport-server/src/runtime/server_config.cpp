// The configuration API: users and the guest switch, limits, engine roots,
// the subsystem registry and the command-execution switch, rules and dry run.
//
// Every operation validates its arguments before taking G.mu, changes its
// table under the lock, and sets the error text only after the lock is gone.
// A failing call changes nothing. Used entries of every table form a prefix;
// removal shifts later entries down so the rest keep their order, and the
// slot that falls free is wiped (it may have held a password hash).
#include "conn.h"
#include "crypto.h"
#include "exec.h"
#include "server.h"
#include "server_pwcheck.h"
#include "server_table.h"
#include "server_watch.h"

#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

constexpr size_t USER_MAX = 64;
constexpr size_t PASS_MAX = 256;
constexpr size_t NAME_MAX_LEN = 63;    // root and subsystem names
constexpr size_t PATH_MAX_LEN = 1023;
constexpr size_t ARGV0_MAX = 511;
constexpr size_t PATTERN_MAX = 1023;
constexpr size_t EXEC_CMD_MAX = 4096;
constexpr size_t ARGV_RET_CAP = 8192;

static_assert(sizeof(user_ent::user) == USER_MAX + 1);
static_assert(sizeof(share_root::name) == NAME_MAX_LEN + 1);
static_assert(sizeof(share_root::path) == PATH_MAX_LEN + 1);
static_assert(sizeof(subsys::name) == NAME_MAX_LEN + 1);
static_assert(sizeof(exec_rule::argv0) == ARGV0_MAX + 1);
static_assert(sizeof(exec_rule::pattern) == PATTERN_MAX + 1);

// Result of the last qzsshs_exec_check that got past its argument check.
// One buffer for every caller, as the interface promises.
char s_argv_ret[ARGV_RET_CAP];

// Length of s when it is 1..max bytes long, else 0 (also for NULL).
size_t len_in(const char *s, size_t max)
{
    if (s == nullptr)
        return 0;
    size_t n = strnlen(s, max + 1);
    return n <= max ? n : 0;
}

// Caller holds G.mu.
user_ent *user_find(const char *name)
{
    for (int i = 0; i < G.nusers && i < MAX_USERS; i++)
        if (std::strcmp(G.users[i].user, name) == 0)
            return &G.users[i];
    return nullptr;
}

// Finds the user, or makes a new empty entry for it; NULL when the table is
// full. Caller holds G.mu.
user_ent *user_get(const char *name)
{
    user_ent *u = user_find(name);
    if (u != nullptr || G.nusers >= MAX_USERS)
        return u;
    u = &G.users[G.nusers++];
    qz_wipe(u, sizeof *u);
    std::snprintf(u->user, sizeof u->user, "%s", name);
    return u;
}

// Removes entry i of a prefix table of n entries, keeping the order of the
// rest, and wipes the slot that falls free. Caller holds G.mu.
template <typename T>
void table_remove(T *tab, int &n, int i)
{
    if (i + 1 < n)
        std::memmove(&tab[i], &tab[i + 1], sizeof(T) * (size_t)(n - i - 1));
    n--;
    qz_wipe(&tab[n], sizeof(T));
}

int root_find(const char *name)
{
    for (int i = 0; i < G.nroots && i < MAX_ROOTS; i++)
        if (std::strcmp(G.roots[i].name, name) == 0)
            return i;
    return -1;
}

int sub_find(const char *name)
{
    for (int i = 0; i < G.nsubs && i < MAX_SUBS; i++)
        if (std::strcmp(G.subs[i].name, name) == 0)
            return i;
    return -1;
}

} // namespace

int valid_user(const char *name)
{
    size_t n = len_in(name, USER_MAX);
    if (n == 0)
        return 0;
    for (size_t i = 0; i < n; i++) {
        const auto b = static_cast<unsigned char>(name[i]);
        if (b < 0x21 || b == 0x7f)
            return 0;
    }
    return 1;
}

int user_password_check(const char *user, const char *pass, size_t n, uint64_t wait_ms, uint64_t owner)
{
    g_init();
    char hash[QZ_PWHASH_STRBYTES] = {};
    bool real = false;
    if (user != nullptr) {
        plat_lock lk(G.mu);
        const user_ent *u = user_find(user);
        if (u != nullptr && u->has_pass) {
            std::memcpy(hash, u->pass_hash, sizeof hash);
            real = true;
        }
    }
    const pwcheck_owner who{owner, owner != 0 ? slot_seq_told : nullptr};
    const int r = pwcheck_verify(real ? hash : nullptr, pass, pass != nullptr ? n : 0, wait_ms, who);
    qz_wipe(hash, sizeof hash);
    if (r == PWCHECK_NOT_CHECKED)
        return -1;
    return real && r == PWCHECK_MATCH ? 1 : 0;
}

int user_password_ok(const char *user, const char *pass, size_t n)
{
    return user_password_check(user, pass, n, PWCHECK_NO_LIMIT) == 1 ? 1 : 0;
}

int user_has_key(const char *user, const uint8_t *blob, size_t n)
{
    g_init();
    plat_lock lk(G.mu);
    const user_ent *u = user_find(user);
    for (int i = 0; u != nullptr && i < u->nkeys && i < MAX_USER_KEYS; i++)
        if (u->keys[i].bloblen == n && std::memcmp(u->keys[i].blob, blob, n) == 0)
            return 1;
    return 0;
}

uint64_t config_gen()
{
    return G.cfg_gen.load(std::memory_order_acquire);
}

void config_changed_locked()
{
    G.cfg_gen.fetch_add(1, std::memory_order_release);
    slots_wake_locked(); // running connections take their limits afresh
}

extern "C" {

// ---- users and guest ----------------------------------------------------------

int qzsshs_add_user_password(const char *user, const char *pass)
{
    g_init();
    const size_t plen = len_in(pass, PASS_MAX);
    if (!valid_user(user) || plen == 0)
        return table_refuse(-1, "add_user_password: bad user or password");
    // Hashed before the lock: it takes milliseconds and the table never sees
    // the password.
    char hash[QZ_PWHASH_STRBYTES];
    if (qz_pwhash_str(hash, pass, plen) != 0)
        return table_refuse(-5, "add_user_password: out of memory");
    const int rc = table_op(
        [&] {
            user_ent *u = user_get(user);
            if (u == nullptr)
                return -5;
            u->has_pass = 1;
            std::memcpy(u->pass_hash, hash, sizeof hash);
            return 0;
        },
        {{-5, "add_user_password: user table full"}});
    qz_wipe(hash, sizeof hash);
    return rc;
}

int qzsshs_add_user_key(const char *user, const char *line)
{
    g_init();
    if (!valid_user(user) || line == nullptr)
        return table_refuse(-1, "add_user_key: bad argument");
    authkey key;
    std::memset(&key, 0, sizeof key);
    if (key_parse_authorized(line, &key) != 0)
        return table_refuse(-4, "add_user_key: unsupported or malformed key (ssh-ed25519 / ssh-rsa >= 2048 only)");
    return table_op(
        [&] {
            user_ent *u = user_get(user);
            if (u == nullptr || u->nkeys >= MAX_USER_KEYS)
                return -5;
            u->keys[u->nkeys++] = key;
            return 0;
        },
        {{-5, "add_user_key: table full"}});
}

int qzsshs_remove_user(const char *user)
{
    g_init();
    if (user == nullptr)
        return -1;
    return table_op(
        [&] {
            const user_ent *u = user_find(user);
            if (u == nullptr)
                return -6;
            table_remove(G.users, G.nusers, (int)(u - G.users));
            return 0;
        },
        {{-6, "remove_user: no such user"}});
}

int qzsshs_clear_users(void)
{
    g_init();
    plat_lock lk(G.mu);
    qz_wipe(G.users, sizeof G.users);
    G.nusers = 0;
    return 0;
}

int qzsshs_set_guest(int on)
{
    g_init();
    plat_lock lk(G.mu);
    G.guest = on != 0;
    config_changed_locked();
    return 0;
}

// ---- limits -------------------------------------------------------------------


int qzsshs_set_limits(int max_connections, int idle_timeout_s, int login_grace_s)
{
    g_init();
    if (max_connections < 1 || max_connections > MAX_CONN_LIMIT || idle_timeout_s < 0 || login_grace_s < 0)
        return table_refuse(-1, "set_limits: out of range");
    plat_lock lk(G.mu);
    G.max_conns = max_connections;
    G.idle_s = idle_timeout_s;
    G.grace_s = login_grace_s;
    config_changed_locked();
    return 0;
}

int qzsshs_set_rekey_limits(long long bytes, int seconds)
{
    g_init();
    if ((bytes != 0 && bytes < 16384) || seconds < 0)
        return table_refuse(-1, "set_rekey_limits: out of range (bytes 0 or >= 16384)");
    plat_lock lk(G.mu);
    G.rekey_bytes = bytes;
    G.rekey_s = seconds;
    config_changed_locked();
    return 0;
}

int qzsshs_exec_limits(int timeout_ms, int max_out)
{
    g_init();
    if (timeout_ms < 100 || timeout_ms > 3600000 || max_out < 1 || max_out > 268435456)
        return table_refuse(-1, "exec_limits: out of range");
    plat_lock lk(G.mu);
    G.exec_timeout_ms = timeout_ms;
    G.exec_max_out = max_out;
    config_changed_locked();
    return 0;
}

// ---- engine roots -------------------------------------------------------------

int qzsshs_add_root(const char *name, const char *path)
{
    g_init();
    const size_t nl = len_in(name, NAME_MAX_LEN);
    if (nl == 0 || std::strpbrk(name, "/\\") != nullptr || std::strcmp(name, ".") == 0 ||
        std::strcmp(name, "..") == 0 || len_in(path, PATH_MAX_LEN) == 0)
        return table_refuse(-1, "add_root: bad name or path");
    struct stat st;
    if (stat(path, &st) != 0)
        return table_refuse(-3, "add_root: path does not exist");
    return table_op(
        [&] {
            if (root_find(name) >= 0)
                return -2;
            if (G.nroots >= MAX_ROOTS)
                return -5;
            share_root &r = G.roots[G.nroots++];
            std::snprintf(r.name, sizeof r.name, "%s", name);
            std::snprintf(r.path, sizeof r.path, "%s", path);
            r.is_file = !S_ISDIR(st.st_mode);
            return 0;
        },
        {{-2, "add_root: name exists"}, {-5, "add_root: table full"}});
}

int qzsshs_remove_root(const char *name)
{
    g_init();
    if (name == nullptr)
        return -1;
    return table_op(
        [&] {
            const int i = root_find(name);
            if (i < 0)
                return -6;
            table_remove(G.roots, G.nroots, i);
            return 0;
        },
        {{-6, "remove_root: no such root"}});
}

int qzsshs_root_count(void)
{
    g_init();
    plat_lock lk(G.mu);
    return G.nroots;
}

// ---- subsystems -----------------------------------------------------------------

int qzsshs_register_subsystem(const char *name, const qzsshs_sub_ops *ops, void *ud)
{
    g_init();
    if (len_in(name, NAME_MAX_LEN) == 0 || ops == nullptr || ops->open == nullptr || ops->data == nullptr)
        return table_refuse(-1, "register_subsystem: bad argument");
    return table_op(
        [&] {
            int i = sub_find(name);
            if (i < 0 && G.nsubs >= MAX_SUBS)
                return -5;
            // An existing name is overwritten in place. Open channels keep
            // the callbacks they bound when they opened; new ones get these.
            if (i < 0) {
                i = G.nsubs++;
                std::snprintf(G.subs[i].name, sizeof G.subs[i].name, "%s", name);
            }
            G.subs[i].ops = *ops;
            G.subs[i].ud = ud;
            return 0;
        },
        {{-5, "register_subsystem: table full"}});
}

int qzsshs_unregister_subsystem(const char *name)
{
    g_init();
    if (name == nullptr)
        return -1;
    return table_op(
        [&] {
            const int i = sub_find(name);
            if (G.running || G.nconns > 0)
                return -2; // open channels still call the callbacks they bound
            if (i < 0)
                return -6;
            table_remove(G.subs, G.nsubs, i);
            return 0;
        },
        {{-2, "unregister_subsystem: stop the server first"}, {-6, "unregister_subsystem: not registered"}});
}

// ---- command execution ------------------------------------------------------------

int qzsshs_exec_enable(int on)
{
    g_init();
    {
        plat_lock lk(G.mu);
        G.exec_on = on != 0;
        config_changed_locked();
    }
    slog(QZSSHS_LOG_INFO, "exec %s", on != 0 ? "enabled" : "disabled");
    return 0;
}

int qzsshs_exec_allow(const char *user, const char *argv0, const char *pattern)
{
    g_init();
    const bool user_ok = user != nullptr && (std::strcmp(user, "*") == 0 || valid_user(user));
    if (!user_ok || argv0 == nullptr || pattern == nullptr || strnlen(argv0, ARGV0_MAX + 1) > ARGV0_MAX ||
        strnlen(pattern, PATTERN_MAX + 1) > PATTERN_MAX)
        return table_refuse(-1, "exec_allow: bad argument");
    if (argv0[0] != '/')
        return table_refuse(-1, "exec_allow: argv0 must be an absolute path");
    if (std::strstr(argv0, "..") != nullptr)
        return table_refuse(-1, "exec_allow: argv0 must not contain '..'");
    return table_op(
        [&] {
            if (G.nrules >= MAX_RULES)
                return -5;
            exec_rule &r = G.rules[G.nrules++];
            std::snprintf(r.user, sizeof r.user, "%s", user);
            std::snprintf(r.argv0, sizeof r.argv0, "%s", argv0);
            std::snprintf(r.pattern, sizeof r.pattern, "%s", pattern);
            return 0;
        },
        {{-5, "exec_allow: table full"}});
}

int qzsshs_exec_clear(void)
{
    g_init();
    plat_lock lk(G.mu);
    std::memset(G.rules, 0, sizeof G.rules);
    G.nrules = 0;
    return 0;
}

int qzsshs_exec_check(const char *user, const char *command)
{
    g_init();
    if (user == nullptr || command == nullptr) {
        set_err("exec_check: bad argument");
        return -1;
    }
    s_argv_ret[0] = 0;
    auto *argv = static_cast<exec_arg *>(std::calloc(EXEC_MAX_ARGS, EXEC_ARG_CAP));
    if (argv == nullptr)
        return -5;
    if (strnlen(command, EXEC_CMD_MAX + 1) > EXEC_CMD_MAX) {
        std::free(argv);
        set_err("command too long");
        return 126;
    }
    int argc = 0;
    char cwd[EXEC_ARG_CAP] = {};
    char why[EXEC_REASON_CAP] = {};
    // exec_policy takes G.mu itself.
    if (exec_policy(user, command, argv, &argc, cwd, sizeof cwd, why, sizeof why) != 0) {
        std::free(argv);
        set_err("%s", why);
        return 126;
    }
    size_t o = 0;
    for (int i = 0; i < argc && i < EXEC_MAX_ARGS && o < ARGV_RET_CAP - 2; i++) {
        const int k = std::snprintf(s_argv_ret + o, ARGV_RET_CAP - o, "%s\n", argv[i]);
        if (k < 0)
            break;
        o += (size_t)k;
        if (o > ARGV_RET_CAP - 1)
            o = ARGV_RET_CAP - 1; // cut by snprintf
    }
    if (o <= ARGV_RET_CAP - 9)
        std::snprintf(s_argv_ret + o, ARGV_RET_CAP - o, "cwd=%s", cwd);
    std::free(argv);
    return 0;
}

const char *qzsshs_exec_last_argv(void)
{
    return s_argv_ret;
}

} // extern "C"
