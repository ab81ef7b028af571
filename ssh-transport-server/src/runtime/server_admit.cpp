// Admission control: the client address allow-list, the pre-authentication
// rate limit (a token bucket per address group), the per-group record of
// authentication failures with its back-off and lock-out, and the connection
// slots with the eviction of connections that have not logged in.
//
// The allow-list matches the 16-byte address form (IPv4 IPv4-mapped); the
// rest is keyed by the address group (ip_group: an IPv6 client counts by its
// /64). Everything lives in G under G.mu; each call takes the lock once and
// does nothing slow under it. The tracking tables never refuse by being
// full: the rate table reuses its least recently checked entry, the failure
// table its least telling record, never a locked one while another will do.
// Times are monotonic milliseconds; the *_at forms take them explicitly so
// that tests can drive the clock.
#include "server.h"
#include "server_table.h"

#include <arpa/inet.h>

#include <algorithm>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstring>

namespace {

constexpr size_t CIDR_TEXT_MAX = 79;        // 80 bytes and more are refused
constexpr int RATE_CAPACITY = 40;           // tokens of a full bucket
constexpr uint64_t RATE_MS_PER_TOKEN = 50;  // refill 20 tokens per second
constexpr uint64_t RATE_RESET_MS = 3600000; // an hour untouched: a fresh bucket
constexpr int FAIL_LOCK_COUNT = 30;
constexpr uint64_t FAIL_WINDOW_MS = 600000; // a run of failures lasts 10 minutes
constexpr int BACKOFF_MAX_MS = 2000;
constexpr int GROUP_V6_BYTES = 8;           // an IPv6 address counts by its /64

// Builds the 16-byte IPv4-mapped form.
void map_v4(const uint8_t v4[4], uint8_t out[16])
{
    std::memset(out, 0, 10);
    out[10] = 0xff;
    out[11] = 0xff;
    std::memcpy(out + 12, v4, 4);
}

// The prefix after "/", read as atoi reads it but without its undefined
// overflow: blanks, a sign, then decimal digits up to the first other byte.
// -1 when there is no digit at all (a missing prefix never means /0, which
// would open the list to every client); a huge value saturates.
long parse_prefix(const char *s)
{
    while (*s == ' ' || (*s >= '\t' && *s <= '\r'))
        s++;
    bool neg = false;
    if (*s == '+' || *s == '-')
        neg = *s++ == '-';
    if (*s < '0' || *s > '9')
        return -1;
    long v = 0;
    for (; *s >= '0' && *s <= '9'; s++)
        if (v < 1000000)
            v = v * 10 + (*s - '0');
    return neg ? -v : v;
}

bool cidr_match(const cidr_ent &e, const uint8_t addr[16])
{
    int b = e.bits;
    for (int i = 0; i < 16 && b > 0; i++, b -= 8) {
        const uint8_t mask = b >= 8 ? 0xff : (uint8_t)(0xff << (8 - b));
        if (((e.addr[i] ^ addr[i]) & mask) != 0)
            return false;
    }
    return true;
}

uint64_t age(uint64_t now, uint64_t then)
{
    return now > then ? now - then : 0;
}

// The rate entry for the group key: the one holding it, else the first
// unused one, else the least recently checked one (lowest index among
// equals). Caller holds G.mu.
iprate_ent &rate_slot(const uint8_t key[16])
{
    int pick = -1;
    for (int i = 0; i < MAX_IPRATE; i++) {
        const iprate_ent &e = G.iprate[i];
        if (!e.used || std::memcmp(e.addr, key, 16) == 0) {
            pick = i;
            break;
        }
    }
    if (pick < 0) {
        pick = 0;
        for (int i = 1; i < MAX_IPRATE; i++)
            if (G.iprate[i].last_ms < G.iprate[pick].last_ms)
                pick = i;
    }
    return G.iprate[pick];
}

// The failure entry in use for the group key, or NULL. Caller holds G.mu.
ipfail_ent *fail_find(const uint8_t key[16])
{
    for (auto &e : G.ipfail)
        if (e.fails != 0 && std::memcmp(e.addr, key, 16) == 0)
            return &e;
    return nullptr;
}

// How readily a record in use is replaced, lower first: a run that is over
// (its next failure would start afresh anyway), then a running record that
// does not lock, then a locked one. Within the first and last classes the
// oldest latest failure goes first; within the running ones the fewest
// failures, so that single failures from many addresses cannot push out the
// record of an address close to its lock-out.
struct fail_rank {
    int cls;
    int fails;
    uint64_t last_ms;
    bool operator<(const fail_rank &o) const
    {
        if (cls != o.cls)
            return cls < o.cls;
        if (fails != o.fails)
            return fails < o.fails;
        return last_ms < o.last_ms;
    }
};

fail_rank rank_of(const ipfail_ent &e, uint64_t now_ms)
{
    const uint64_t a = age(now_ms, e.last_ms);
    if (a > FAIL_WINDOW_MS)
        return {0, 0, e.last_ms};
    if (e.fails >= FAIL_LOCK_COUNT && a < FAIL_WINDOW_MS)
        return {2, 0, e.last_ms};
    return {1, e.fails, e.last_ms};
}

// The failure entry for the group key, taking a free one when it has none,
// else the one ranked lowest (lowest index among equals). Caller holds G.mu.
ipfail_ent &fail_slot(const uint8_t key[16], uint64_t now_ms)
{
    if (ipfail_ent *e = fail_find(key))
        return *e;
    for (auto &e : G.ipfail)
        if (e.fails == 0)
            return e;
    int pick = 0;
    fail_rank best = rank_of(G.ipfail[0], now_ms);
    for (int i = 1; i < MAX_IPFAIL; i++) {
        const fail_rank r = rank_of(G.ipfail[i], now_ms);
        if (r < best) {
            best = r;
            pick = i;
        }
    }
    return G.ipfail[pick];
}

// ---- connection slots: the choice of a victim ----

// A connection that has not logged in, as the eviction rule sees it.
struct slot_cand {
    uint8_t group[16];
    uint64_t seq;
    int idx;
};

// Sorted by group, then by age, so that each group is one run, oldest first.
bool cand_before(const slot_cand &a, const slot_cand &b)
{
    const int g = std::memcmp(a.group, b.group, 16);
    return g != 0 ? g < 0 : a.seq < b.seq;
}

// Candidates for eviction, filled under G.mu only (so one buffer serves all
// callers and nothing large lives on the accept thread's stack).
slot_cand CANDS[MAX_SLOTS];

// Picks the victim for a newcomer of group grp when the limit is reached:
// the oldest connection of the group holding the most connections not
// logged in (among equals, the group with the oldest such connection),
// provided that group holds more than grp does. Fills the counts of v and
// returns the victim's slot, or -1. Caller holds G.mu.
int pick_victim(const uint8_t grp[16], admit_verdict *v)
{
    int n = 0;
    for (int i = 0; i < MAX_SLOTS; i++) {
        const conn_slot &s = G.slots[i];
        if (s.used && !s.authed && !s.evict) {
            std::memcpy(CANDS[n].group, s.group, 16);
            CANDS[n].seq = s.seq;
            CANDS[n].idx = i;
            n++;
        }
    }
    v->unauthed = n;
    std::sort(CANDS, CANDS + n, cand_before);
    int top = -1, top_count = 0;
    for (int i = 0; i < n;) {
        int j = i + 1;
        while (j < n && std::memcmp(CANDS[j].group, CANDS[i].group, 16) == 0)
            j++;
        const int count = j - i;
        if (std::memcmp(CANDS[i].group, grp, 16) == 0)
            v->own_held = count;
        if (count > top_count || (count == top_count && CANDS[i].seq < CANDS[top].seq)) {
            top = i;
            top_count = count;
        }
        i = j;
    }
    if (top < 0 || top_count <= v->own_held)
        return -1;
    v->victim_held = top_count;
    return CANDS[top].idx;
}

} // namespace

// ---- loopback, groups and allow-list ------------------------------------------------

int ip_is_loopback(const uint8_t addr[16])
{
    static constexpr uint8_t zero[15] = {};
    if (std::memcmp(addr, zero, 15) == 0 && addr[15] == 1)
        return 1; // ::1
    return std::memcmp(addr, zero, 10) == 0 && addr[10] == 0xff && addr[11] == 0xff &&
           addr[12] == 127;
}

int ip_is_v4(const uint8_t addr[16])
{
    static constexpr uint8_t mapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
    return std::memcmp(addr, mapped, sizeof mapped) == 0;
}

void ip_group(const uint8_t addr[16], uint8_t out[16])
{
    std::memcpy(out, addr, 16);
    if (!ip_is_v4(addr))
        std::memset(out + GROUP_V6_BYTES, 0, 16 - GROUP_V6_BYTES);
}

int addr_allowed(const uint8_t addr[16])
{
    if (ip_is_loopback(addr))
        return 1;
    g_init();
    plat_lock lk(G.mu);
    for (int i = 0; i < G.ncidrs && i < MAX_CIDRS; i++)
        if (cidr_match(G.cidrs[i], addr))
            return 1;
    return 0; // an empty list admits loopback clients only
}

// ---- pre-authentication rate limit ----------------------------------------------

int ip_rate_allow_at(const uint8_t addr[16], uint64_t now_ms)
{
    if (ip_is_loopback(addr))
        return 1;
    uint8_t key[16];
    ip_group(addr, key);
    g_init();
    plat_lock lk(G.mu);
    iprate_ent &e = rate_slot(key);
    const bool same = e.used && std::memcmp(e.addr, key, 16) == 0;
    if (!same || age(now_ms, e.last_ms) > RATE_RESET_MS) {
        // A new owner starts its own refusal count; the same address keeps it
        // across the hourly reset.
        if (!same)
            e.refused = 0;
        std::memcpy(e.addr, key, 16);
        e.tokens = RATE_CAPACITY;
        e.used = 1;
    }
    // Whole tokens only: last_ms moves to now on every call, so the part of
    // a token not yet earned is dropped.
    const uint64_t earned = age(now_ms, e.last_ms) / RATE_MS_PER_TOKEN;
    if (earned >= 1)
        e.tokens = (int)std::min<uint64_t>(RATE_CAPACITY, (uint64_t)e.tokens + earned);
    e.last_ms = now_ms;
    if (e.tokens <= 0) {
        e.refused++;
        if (G.rate_refused_total < INT_MAX)
            G.rate_refused_total++;
        return 0;
    }
    e.tokens--;
    return 1;
}

int ip_rate_allow(const uint8_t addr[16])
{
    return ip_rate_allow_at(addr, plat_now_ms());
}

long long ip_rate_refused(const uint8_t addr[16])
{
    uint8_t key[16];
    ip_group(addr, key);
    g_init();
    plat_lock lk(G.mu);
    for (const auto &e : G.iprate)
        if (e.used && std::memcmp(e.addr, key, 16) == 0)
            return e.refused;
    return 0;
}

// ---- authentication failures ------------------------------------------------------

// A success never resets the count: only ten minutes without a counted
// failure end a run.
void ip_note_fail_at(const uint8_t addr[16], uint64_t now_ms)
{
    uint8_t key[16];
    ip_group(addr, key);
    g_init();
    plat_lock lk(G.mu);
    ipfail_ent &e = fail_slot(key, now_ms);
    if (e.fails == 0 || std::memcmp(e.addr, key, 16) != 0 ||
        age(now_ms, e.last_ms) > FAIL_WINDOW_MS) {
        std::memcpy(e.addr, key, 16);
        e.fails = 1;
    } else if (e.fails < INT_MAX) {
        e.fails++;
    }
    e.last_ms = now_ms;
}

void ip_note_fail(const uint8_t addr[16])
{
    ip_note_fail_at(addr, plat_now_ms());
}

void ip_failures_forget()
{
    g_init();
    plat_lock lk(G.mu);
    std::memset(G.ipfail, 0, sizeof G.ipfail);
}

void ip_rates_forget()
{
    g_init();
    plat_lock lk(G.mu);
    std::memset(G.iprate, 0, sizeof G.iprate);
}

int ip_backoff_ms(const uint8_t addr[16])
{
    uint8_t key[16];
    ip_group(addr, key);
    g_init();
    plat_lock lk(G.mu);
    const ipfail_ent *e = fail_find(key);
    const int f = e != nullptr ? e->fails : 0;
    if (f < 2)
        return 0;
    if (f <= 5)
        return 100 << (f - 2);
    return BACKOFF_MAX_MS;
}

int ip_locked_at(const uint8_t addr[16], uint64_t now_ms)
{
    uint8_t key[16];
    ip_group(addr, key);
    g_init();
    plat_lock lk(G.mu);
    const ipfail_ent *e = fail_find(key);
    return e != nullptr && e->fails >= FAIL_LOCK_COUNT && age(now_ms, e->last_ms) < FAIL_WINDOW_MS;
}

int ip_locked(const uint8_t addr[16])
{
    return ip_locked_at(addr, plat_now_ms());
}

// ---- connection slots ------------------------------------------------------------------

admit_verdict conn_admit(const uint8_t addr[16], const char *ip)
{
    uint8_t grp[16];
    ip_group(addr, grp);
    g_init();
    admit_verdict v;
    plat_lock lk(G.mu);
    v.limit = G.max_conns;
    int used = 0, active = 0, free_idx = -1;
    for (int i = 0; i < MAX_SLOTS; i++) {
        const conn_slot &s = G.slots[i];
        if (!s.used) {
            if (free_idx < 0)
                free_idx = i;
            continue;
        }
        used++;
        if (s.evict)
            v.closing++;
        else
            active++;
    }
    // An evicted connection is woken, sends its DISCONNECT and closes without
    // lingering (one already lingering stops), so its slot is free again
    // within a pass of its thread; until then the evicted take no more than
    // one further limit's worth of slots.
    if (free_idx < 0 || used >= 2 * v.limit)
        return v;
    if (active >= v.limit) {
        const int victim = pick_victim(grp, &v);
        if (active > v.limit || victim < 0)
            return v; // a lowered limit is never met by evicting
        conn_slot &w = G.slots[victim];
        w.evict = 1;
        slot_tell_locked(victim);
        plat_wake(w.wake1 - 1);
        v.victim = victim;
        v.victim_seq = w.seq;
        std::memcpy(v.victim_group, w.group, 16);
        std::snprintf(v.victim_ip, sizeof v.victim_ip, "%s", w.ip);
    }
    conn_slot &s = G.slots[free_idx];
    s = conn_slot{};
    s.used = 1;
    s.seq = ++G.slot_seq;
    std::memcpy(s.group, grp, 16);
    std::snprintf(s.ip, sizeof s.ip, "%.47s", ip != nullptr ? ip : "?");
    slot_tell_locked(free_idx);
    G.nconns++;
    v.slot = free_idx;
    return v;
}

void slot_bind(int slot, const void *c, int wake)
{
    plat_lock lk(G.mu);
    if (slot >= 0 && slot < MAX_SLOTS && G.slots[slot].used) {
        G.slots[slot].c = c;
        G.slots[slot].wake1 = wake >= 0 ? wake + 1 : 0;
    }
}

void slots_wake_locked()
{
    for (const auto &s : G.slots)
        if (s.used)
            plat_wake(s.wake1 - 1);
}

void slot_tell_locked(int slot)
{
    const conn_slot &s = G.slots[slot];
    G.told[slot].store(s.used && s.evict ? 1 : s.used && s.kick ? 2 : 0, std::memory_order_release);
}

void slot_note_login(const void *c)
{
    if (c == nullptr)
        return;
    g_init();
    plat_lock lk(G.mu);
    for (int i = 0; i < MAX_SLOTS; i++) {
        conn_slot &s = G.slots[i];
        if (s.used && s.c == c) {
            s.authed = 1;
            s.evict = 0; // the login won the race with the eviction
            slot_tell_locked(i);
            return;
        }
    }
}

int slot_evicted(int slot)
{
    return slot >= 0 && slot < MAX_SLOTS && G.told[slot].load(std::memory_order_acquire) == 1;
}

uint64_t slot_seq_of(const void *c)
{
    if (c == nullptr)
        return 0;
    plat_lock lk(G.mu);
    for (const auto &s : G.slots)
        if (s.used && s.c == c)
            return s.seq;
    return 0;
}

bool slot_seq_told(uint64_t seq)
{
    plat_lock lk(G.mu);
    for (const auto &s : G.slots)
        if (s.used && s.seq == seq)
            return s.evict || s.kick;
    return true;
}

void slot_release(int slot)
{
    plat_lock lk(G.mu);
    if (slot < 0 || slot >= MAX_SLOTS || !G.slots[slot].used)
        return;
    G.slots[slot] = conn_slot{};
    slot_tell_locked(slot);
    G.nconns--;
}

void slots_forget()
{
    g_init();
    plat_lock lk(G.mu);
    for (int i = 0; i < MAX_SLOTS; i++) {
        const bool used = G.slots[i].used;
        G.slots[i] = conn_slot{};
        if (used)
            slot_tell_locked(i);
    }
    G.nconns = 0;
}

// ---- the allow-list interface -------------------------------------------------------

extern "C" {

int qzsshs_allow_cidr(const char *cidr)
{
    g_init();
    if (cidr == nullptr || strnlen(cidr, CIDR_TEXT_MAX + 1) > CIDR_TEXT_MAX)
        return table_refuse(-1, "cidr: bad argument");
    char host[CIDR_TEXT_MAX + 1];
    std::snprintf(host, sizeof host, "%s", cidr);
    char *slash = std::strchr(host, '/');
    if (slash != nullptr)
        *slash = 0;

    cidr_ent ent{};
    int maxbits = 0;
    uint8_t v4[4];
    if (inet_pton(AF_INET, host, v4) == 1) {
        map_v4(v4, ent.addr);
        maxbits = 32;
    } else if (inet_pton(AF_INET6, host, ent.addr) == 1) {
        ent.v6 = 1;
        maxbits = 128;
    } else {
        set_err("cidr: bad address '%s'", host);
        return -1;
    }
    long prefix = maxbits;
    if (slash != nullptr) {
        prefix = parse_prefix(slash + 1);
        if (prefix < 0 || prefix > maxbits)
            return table_refuse(-1, "cidr: bad prefix length");
    }
    ent.bits = (int)prefix + (ent.v6 ? 0 : 96);

    return table_op(
        [&] {
            if (G.ncidrs >= MAX_CIDRS)
                return -5;
            G.cidrs[G.ncidrs++] = ent;
            return 0;
        },
        {{-5, "cidr: table full"}});
}

int qzsshs_clear_cidr(void)
{
    g_init();
    plat_lock lk(G.mu);
    std::memset(G.cidrs, 0, sizeof G.cidrs);
    G.ncidrs = 0;
    return 0;
}

long long qzsshs_rate_refused(void)
{
    g_init();
    plat_lock lk(G.mu);
    return G.rate_refused_total;
}

} // extern "C"
