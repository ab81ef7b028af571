// Configuration calls from several threads at once, against readers that
// use the same tables the way connection threads do. Every loop is bounded.
// Each change must be seen whole: a stable account keeps working throughout
// and the tables end in a consistent state.
#include "server.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace {

const char *const ED_LINE =
    "ssh-ed25519 AAAAC3NzaC1lZDI1NTE5AAAAIA7Vby8TBIB+VDCDJ/jcoLKDcHDNdFfMMp35T3euqRou test";

void *open_fn(const char *, void *, void *) { return nullptr; }
int data_fn(void *, const uint8_t *, int, void *) { return 0; }
const qzsshs_sub_ops ops{open_fn, data_fn, nullptr, nullptr, nullptr};

void mapped(int i, uint8_t out[16])
{
    std::memset(out, 0, 16);
    out[10] = out[11] = 0xff;
    out[12] = 10;
    out[13] = (uint8_t)(i >> 16);
    out[14] = (uint8_t)(i >> 8);
    out[15] = (uint8_t)i;
}

} // namespace

TEST(MtConfig, ConcurrentChangesAreSeenWholeAndLeaveConsistentTables)
{
    qzsshs_clear_users();
    qzsshs_clear_cidr();
    ASSERT_EQ(qzsshs_add_user_password("stable", "stable-pw"), 0);
    ASSERT_EQ(qzsshs_allow_cidr("10.200.0.0/16"), 0);

    constexpr int ROUNDS = 200;
    std::atomic<int> bad{0};
    std::vector<std::thread> th;

    // Two writers churn users by key and by password (few: each hash is slow).
    for (int w = 0; w < 2; w++) {
        th.emplace_back([w, &bad] {
            for (int i = 0; i < ROUNDS; i++) {
                const std::string n = "w" + std::to_string(w) + "-" + std::to_string(i % 20);
                if (qzsshs_add_user_key(n.c_str(), ED_LINE) != 0)
                    bad++;
                if (i % 50 == 0 && qzsshs_add_user_password(n.c_str(), "pw") != 0)
                    bad++;
                if (i % 3 == 2)
                    qzsshs_remove_user(n.c_str()); // may race with the other writer's names: fine
            }
        });
    }
    // Allow-list, limits and subsystem registry, changed and read.
    th.emplace_back([&bad] {
        for (int i = 0; i < ROUNDS; i++) {
            // Fills the list while readers match against it; once full the
            // answer is "table full", never a torn entry.
            const int rc = qzsshs_allow_cidr("192.0.2.0/24");
            if (rc != 0 && rc != -5)
                bad++;
            if (qzsshs_set_limits(1 + i % 1024, i, i) != 0 || qzsshs_set_rekey_limits(0, i) != 0)
                bad++;
            if (qzsshs_register_subsystem(i % 2 ? "a" : "b", &ops, nullptr) != 0)
                bad++;
        }
    });
    // Readers, as the accept and connection threads would be.
    th.emplace_back([&bad] {
        uint8_t a[16];
        for (int i = 0; i < ROUNDS * 5; i++) {
            mapped(200 << 16 | i, a); // 10.200.x.y: allowed by the entry kept throughout
            if (!addr_allowed(a))
                bad++;
            ip_rate_allow(a);
            ip_note_fail(a);
            (void)ip_backoff_ms(a);
            (void)ip_locked(a);
            plat_lock lk(G.mu);
            if (G.max_conns < 1 || G.max_conns > 1024 || G.nusers < 1 || G.nusers > MAX_USERS)
                bad++;
        }
    });
    th.emplace_back([&bad] {
        for (int i = 0; i < 10; i++) {
            if (user_password_ok("stable", "stable-pw", 9) != 1)
                bad++;
            if (user_password_ok("stable", "wrong", 5) != 0)
                bad++;
        }
    });
    for (auto &t : th)
        t.join();
    EXPECT_EQ(bad.load(), 0);

    plat_lock lk(G.mu);
    std::set<std::string> names;
    for (int i = 0; i < G.nusers; i++) {
        EXPECT_TRUE(names.insert(G.users[i].user).second) << "duplicate " << G.users[i].user;
        EXPECT_LE(G.users[i].nkeys, MAX_USER_KEYS);
    }
    for (int i = G.nusers; i < MAX_USERS; i++)
        EXPECT_EQ(G.users[i].user[0], 0) << "slot " << i << " past the prefix is not empty";
    EXPECT_EQ(names.count("stable"), 1u);
    EXPECT_EQ(G.nsubs, 2);
    EXPECT_EQ(G.ncidrs, MAX_CIDRS);
    EXPECT_EQ(G.cidrs[0].bits, 96 + 16);
}
