// Passwords in the user table: only a salted Argon2id string is stored, a
// login is checked by user_password_ok, and an unknown user or one without a
// password costs a verification all the same.
#include "crypto.h"
#include "server.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <string>

namespace {

struct PasswordTest : ::testing::Test {
    void SetUp() override { qzsshs_clear_users(); }
    void TearDown() override { qzsshs_clear_users(); }
};

bool bytes_contain(const void *hay, size_t n, const std::string &needle)
{
    const auto *h = static_cast<const uint8_t *>(hay);
    for (size_t i = 0; i + needle.size() <= n; i++)
        if (std::memcmp(h + i, needle.data(), needle.size()) == 0)
            return true;
    return false;
}

bool all_zero(const void *p, size_t n)
{
    const auto *b = static_cast<const uint8_t *>(p);
    for (size_t i = 0; i < n; i++)
        if (b[i] != 0)
            return false;
    return true;
}

double ms_of(const char *user, const char *pass, int *result)
{
    const auto t0 = std::chrono::steady_clock::now();
    *result = user_password_ok(user, pass, pass != nullptr ? std::strlen(pass) : 0);
    const auto t1 = std::chrono::steady_clock::now();
    return std::chrono::duration<double, std::milli>(t1 - t0).count();
}

const char *const ED_LINE =
    "ssh-ed25519 AAAAC3NzaC1lZDI1NTE5AAAAIA7Vby8TBIB+VDCDJ/jcoLKDcHDNdFfMMp35T3euqRou test";

} // namespace

TEST_F(PasswordTest, TheTableHoldsASaltedHashNeverThePassword)
{
    const std::string pw = "correct horse battery staple";
    ASSERT_EQ(qzsshs_add_user_password("alice", pw.c_str()), 0);
    ASSERT_EQ(qzsshs_add_user_password("bob", pw.c_str()), 0);
    plat_lock lk(G.mu);
    for (int i = 0; i < 2; i++) {
        const user_ent &u = G.users[i];
        EXPECT_FALSE(bytes_contain(&u, sizeof u, pw));
        EXPECT_FALSE(bytes_contain(&u, sizeof u, pw.substr(0, 8)));
        EXPECT_EQ(std::strncmp(u.pass_hash, "$argon2id$", 10), 0) << u.pass_hash;
        // Zero-padded after the string: nothing stale behind it.
        const size_t n = std::strlen(u.pass_hash);
        EXPECT_TRUE(all_zero(u.pass_hash + n, sizeof u.pass_hash - n));
    }
    // The same password for two users gives two different strings.
    EXPECT_STRNE(G.users[0].pass_hash, G.users[1].pass_hash);
}

TEST_F(PasswordTest, OnlyTheRightPasswordOfAUserWithOnePasses)
{
    ASSERT_EQ(qzsshs_add_user_password("alice", "s3cret"), 0);
    ASSERT_EQ(qzsshs_add_user_key("keyonly", ED_LINE), 0);
    const std::string max(256, 'z');
    ASSERT_EQ(qzsshs_add_user_password("long", max.c_str()), 0);
    struct row {
        const char *user;
        std::string pass;
        int ok;
    } rows[] = {
        {"alice", "s3cret", 1},
        {"alice", "s3cre", 0},
        {"alice", "s3cret!", 0},
        {"alice", "S3cret", 0},
        {"alice", "", 0},
        {"alice", std::string("s3cret\0", 7), 0}, // an embedded NUL is part of what was sent
        {"Alice", "s3cret", 0},
        {"nobody", "s3cret", 0},
        {"keyonly", "", 0},
        {"keyonly", "s3cret", 0},
        {"long", max, 1},
        {"long", max.substr(1), 0},
    };
    for (const auto &r : rows) {
        SCOPED_TRACE(std::string(r.user) + " / " + std::to_string(r.pass.size()));
        EXPECT_EQ(user_password_ok(r.user, r.pass.data(), r.pass.size()), r.ok);
    }
    EXPECT_EQ(user_password_ok(nullptr, "s3cret", 6), 0);
    EXPECT_EQ(user_password_ok("alice", nullptr, 0), 0);
    // Removing the user ends its password logins.
    ASSERT_EQ(qzsshs_remove_user("alice"), 0);
    EXPECT_EQ(user_password_ok("alice", "s3cret", 6), 0);
}

TEST_F(PasswordTest, UnknownUsersAndUsersWithoutPasswordStillCostAVerification)
{
    ASSERT_EQ(qzsshs_add_user_password("alice", "s3cret"), 0);
    ASSERT_EQ(qzsshs_add_user_key("keyonly", ED_LINE), 0);
    // A rough floor, not a speed target: one Argon2id pass over 16 MiB takes
    // milliseconds on any machine, an answer without it microseconds.
    constexpr double FLOOR_MS = 3.0;
    int r = -1;
    EXPECT_GE(ms_of("alice", "wrong", &r), FLOOR_MS);
    EXPECT_EQ(r, 0);
    EXPECT_GE(ms_of("nobody", "wrong", &r), FLOOR_MS);
    EXPECT_EQ(r, 0);
    EXPECT_GE(ms_of("keyonly", "wrong", &r), FLOOR_MS);
    EXPECT_EQ(r, 0);
    EXPECT_GE(ms_of(nullptr, "wrong", &r), FLOOR_MS);
    EXPECT_EQ(r, 0);
}

TEST_F(PasswordTest, HashesLeaveNoTraceInFreedSlots)
{
    for (const char *n : {"a", "b", "c"})
        ASSERT_EQ(qzsshs_add_user_password(n, "pw-of-user"), 0);
    char old_c[QZ_PWHASH_STRBYTES];
    {
        plat_lock lk(G.mu);
        std::memcpy(old_c, G.users[2].pass_hash, sizeof old_c);
    }
    ASSERT_EQ(qzsshs_remove_user("b"), 0);
    {
        plat_lock lk(G.mu);
        ASSERT_EQ(G.nusers, 2);
        EXPECT_STREQ(G.users[1].pass_hash, old_c); // moved down, still valid
        EXPECT_TRUE(all_zero(&G.users[2], sizeof G.users[2]));
    }
    EXPECT_EQ(user_password_ok("c", "pw-of-user", 10), 1);
    // A new password overwrites the whole old string.
    ASSERT_EQ(qzsshs_add_user_password("c", "other"), 0);
    {
        plat_lock lk(G.mu);
        EXPECT_FALSE(bytes_contain(&G.users[1], sizeof G.users[1], std::string(old_c + 30, 20)));
    }
    ASSERT_EQ(qzsshs_clear_users(), 0);
    plat_lock lk(G.mu);
    EXPECT_TRUE(all_zero(G.users, sizeof G.users));
}

TEST(PasswordFacade, HashStringsVerifyAndRefuseGarbage)
{
    char h1[QZ_PWHASH_STRBYTES], h2[QZ_PWHASH_STRBYTES];
    ASSERT_EQ(qz_pwhash_str(h1, "pw", 2), 0);
    ASSERT_EQ(qz_pwhash_str(h2, "pw", 2), 0);
    EXPECT_STRNE(h1, h2); // fresh salt each time
    EXPECT_NE(std::strstr(h1, "$m=16384,t=2,p=1$"), nullptr) << h1;
    EXPECT_EQ(qz_pwhash_verify(h1, "pw", 2), 0);
    EXPECT_EQ(qz_pwhash_verify(h2, "pw", 2), 0);
    EXPECT_EQ(qz_pwhash_verify(h1, "pw", 1), -1);
    EXPECT_EQ(qz_pwhash_verify(h1, "pW", 2), -1);

    char bad[QZ_PWHASH_STRBYTES];
    std::memset(bad, 0, sizeof bad);
    EXPECT_EQ(qz_pwhash_verify(bad, "", 0), -1); // the empty string
    std::memset(bad, 'a', sizeof bad);
    EXPECT_EQ(qz_pwhash_verify(bad, "pw", 2), -1); // no terminator within the width
    std::memcpy(bad, h1, sizeof bad);
    bad[std::strlen(bad) - 1] ^= 1; // a changed digest
    EXPECT_EQ(qz_pwhash_verify(bad, "pw", 2), -1);
}
