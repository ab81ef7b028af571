// Admission control with synthetic addresses and a driven clock: allow-list
// parsing and matching, the token bucket per address group, the failure
// records with their back-off, lock-out and replacement, and the connection
// slots with the eviction of connections that have not logged in.
#include "server.h"
#include "support/ssh_client.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>

#include <cstring>
#include <map>
#include <string>
#include <vector>

namespace {

struct addr16 {
    uint8_t b[16];
};

// The 16-byte form of a numeric address text (IPv4 IPv4-mapped).
addr16 A(const char *text)
{
    addr16 a{};
    uint8_t v4[4];
    if (inet_pton(AF_INET, text, v4) == 1) {
        a.b[10] = a.b[11] = 0xff;
        std::memcpy(a.b + 12, v4, 4);
    } else {
        EXPECT_EQ(inet_pton(AF_INET6, text, a.b), 1) << text;
    }
    return a;
}

// A distinct non-loopback IPv4 address per index.
addr16 nth(int i)
{
    std::string t = "10.9." + std::to_string(i / 256) + "." + std::to_string(i % 256);
    return A(t.c_str());
}

constexpr uint64_t T0 = 5'000'000'000ULL; // an arbitrary monotonic start


struct AdmitTest : ::testing::Test {
    void SetUp() override { qzt::reset_admission(); }
    void TearDown() override { qzt::reset_admission(); }
};

std::vector<uint8_t> cidr_snapshot()
{
    plat_lock lk(G.mu);
    std::vector<uint8_t> v(reinterpret_cast<const uint8_t *>(G.cidrs),
                           reinterpret_cast<const uint8_t *>(G.cidrs + MAX_CIDRS));
    v.push_back((uint8_t)G.ncidrs);
    return v;
}

} // namespace

// ---- allow-list ------------------------------------------------------------------

TEST_F(AdmitTest, CidrTextsAreParsedOrRefusedWithTheExactText)
{
    const std::string long79 = "1.2.3.4/" + std::string(71, '8');
    const std::string long80 = "1.2.3.4/" + std::string(72, '8');
    struct row {
        const char *text;
        int rc;
        const char *err = nullptr;  // for failures
        int v6 = 0, bits = 0;       // for successes
        const char *addr = nullptr; // the stored address, host bits kept
    } rows[] = {
        {"192.168.1.77/24", 0, nullptr, 0, 120, "192.168.1.77"},
        {"10.0.0.0/8", 0, nullptr, 0, 104, "10.0.0.0"},
        {"10.0.0.0/8x", 0, nullptr, 0, 104, "10.0.0.0"},
        {"10.0.0.0/ 8", 0, nullptr, 0, 104, "10.0.0.0"},
        {"10.0.0.0/+8", 0, nullptr, 0, 104, "10.0.0.0"},
        {"10.0.0.0/-0", 0, nullptr, 0, 96, "10.0.0.0"},
        {"10.0.0.0/032", 0, nullptr, 0, 128, "10.0.0.0"},
        {"10.1.2.3", 0, nullptr, 0, 128, "10.1.2.3"},
        {"0.0.0.0/0", 0, nullptr, 0, 96, "0.0.0.0"},
        {"fe80::/10", 0, nullptr, 1, 10, "fe80::"},
        {"::/0", 0, nullptr, 1, 0, "::"},
        {"2001:db8::1", 0, nullptr, 1, 128, "2001:db8::1"},
        {"::ffff:10.0.0.0/104", 0, nullptr, 1, 104, "10.0.0.0"},
        {"10.0.0.0/33", -1, "cidr: bad prefix length"},
        {"10.0.0.0/-1", -1, "cidr: bad prefix length"},
        {"10.0.0.0/99999999999999999999", -1, "cidr: bad prefix length"},
        {"::/129", -1, "cidr: bad prefix length"},
        {"10.0.0.0/", -1, "cidr: bad prefix length"},
        // No digit at all is refused too: read as /0 it would admit everyone.
        {"10.0.0.0/x", -1, "cidr: bad prefix length"},
        {"10.0.0.0/ ", -1, "cidr: bad prefix length"},
        {"not-an-ip/8", -1, "cidr: bad address 'not-an-ip'"},
        {"", -1, "cidr: bad address ''"},
        {"/8", -1, "cidr: bad address ''"},
        {"10.0.0/8", -1, "cidr: bad address '10.0.0'"},
        {"10.0.0.0 /8", -1, "cidr: bad address '10.0.0.0 '"},
        {"10.0.0.0/8/9", 0, nullptr, 0, 104, "10.0.0.0"},
        {long79.c_str(), -1, "cidr: bad prefix length"},
        {long80.c_str(), -1, "cidr: bad argument"},
        {nullptr, -1, "cidr: bad argument"},
    };
    for (const auto &r : rows) {
        SCOPED_TRACE(r.text != nullptr ? r.text : "(null)");
        qzsshs_clear_cidr();
        set_err("sentinel");
        const auto before = cidr_snapshot();
        ASSERT_EQ(qzsshs_allow_cidr(r.text), r.rc);
        if (r.rc != 0) {
            EXPECT_STREQ(qzsshs_last_error(), r.err);
            EXPECT_TRUE(cidr_snapshot() == before);
            continue;
        }
        EXPECT_STREQ(qzsshs_last_error(), "sentinel");
        plat_lock lk(G.mu);
        ASSERT_EQ(G.ncidrs, 1);
        EXPECT_EQ(G.cidrs[0].v6, r.v6);
        EXPECT_EQ(G.cidrs[0].bits, r.bits);
        const addr16 want = A(r.addr);
        EXPECT_EQ(std::memcmp(G.cidrs[0].addr, want.b, 16), 0);
    }
}

TEST_F(AdmitTest, AllowListMatchesPrefixesOverTheMappedForm)
{
    struct row {
        std::vector<const char *> list;
        const char *client;
        int admitted;
    } rows[] = {
        {{}, "127.0.0.1", 1},
        {{}, "127.200.3.4", 1},
        {{}, "::1", 1},
        {{}, "192.168.1.5", 0},
        {{}, "::2", 0},
        {{"192.168.1.0/24"}, "192.168.1.200", 1},
        {{"192.168.1.0/24"}, "192.168.2.1", 0},
        {{"192.168.1.77/24"}, "192.168.1.200", 1},
        {{"192.168.1.77/24"}, "192.168.2.1", 0},
        {{"10.0.0.0/8"}, "::ffff:10.1.2.3", 1}, // an IPv4 client of a dual-stack listener
        {{"10.0.0.0/8"}, "11.0.0.1", 0},
        {{"10.0.0.0/8"}, "::a01:203", 0},       // IPv4-compatible is not IPv4-mapped
        {{"fe80::/10"}, "fe80::1", 1},
        {{"fe80::/10"}, "febf:ffff::1", 1},
        {{"fe80::/10"}, "fec0::1", 0},
        {{"fe80::/10"}, "2001:db8::1", 0},
        {{"::/0"}, "2001:db8::1", 1},
        {{"::/0"}, "203.0.113.9", 1},
        {{"0.0.0.0/0"}, "203.0.113.9", 1},
        {{"0.0.0.0/0"}, "2001:db8::1", 0},
        {{"192.168.1.5"}, "192.168.1.5", 1},
        {{"192.168.1.5"}, "192.168.1.4", 0},
        {{"10.0.0.0/7"}, "11.255.0.1", 1},      // a prefix that ends inside a byte
        {{"10.0.0.0/7"}, "12.0.0.1", 0},
        {{"10.0.0.0/8", "2001:db8::/32"}, "2001:db8:1::5", 1},
        {{"10.0.0.0/8", "2001:db8::/32"}, "2001:db9::5", 0},
    };
    for (const auto &r : rows) {
        SCOPED_TRACE(std::string(r.client) + " against " +
                     (r.list.empty() ? std::string("(empty)") : std::string(r.list[0])));
        qzsshs_clear_cidr();
        for (const char *c : r.list)
            ASSERT_EQ(qzsshs_allow_cidr(c), 0);
        const addr16 a = A(r.client);
        EXPECT_EQ(addr_allowed(a.b) != 0, r.admitted != 0);
    }
}

TEST_F(AdmitTest, TheListHoldsThirtyTwoAndClearingLeavesLoopbackOnly)
{
    for (int i = 0; i < MAX_CIDRS; i++)
        ASSERT_EQ(qzsshs_allow_cidr(("10.0." + std::to_string(i) + ".0/24").c_str()), 0);
    const auto before = cidr_snapshot();
    EXPECT_EQ(qzsshs_allow_cidr("10.0.99.0/24"), -5);
    EXPECT_STREQ(qzsshs_last_error(), "cidr: table full");
    EXPECT_TRUE(cidr_snapshot() == before);
    EXPECT_TRUE(addr_allowed(A("10.0.31.1").b));

    EXPECT_EQ(qzsshs_clear_cidr(), 0);
    EXPECT_FALSE(addr_allowed(A("10.0.31.1").b));
    EXPECT_TRUE(addr_allowed(A("127.0.0.1").b));
    EXPECT_TRUE(addr_allowed(A("::1").b));
}

TEST(AdmitLoopback, OnlyColonColonOneAndMapped127Count)
{
    struct row {
        const char *a;
        int loop;
    } rows[] = {
        {"127.0.0.1", 1}, {"127.255.255.255", 1}, {"::1", 1},        {"::ffff:127.0.0.2", 1},
        {"128.0.0.1", 0}, {"126.0.0.1", 0},       {"::", 0},         {"::101", 0},
        {"1::1", 0},      {"::7f00:1", 0},        {"fe80::1", 0},    {"0.0.0.0", 0},
    };
    for (const auto &r : rows)
        EXPECT_EQ(ip_is_loopback(A(r.a).b) != 0, r.loop != 0) << r.a;
}

// ---- rate limit ----------------------------------------------------------------------

TEST_F(AdmitTest, ABurstOfFortyPassesThenTokensComeBackAtTwentyPerSecond)
{
    const addr16 a = A("198.51.100.7");
    const long long total0 = qzsshs_rate_refused();
    for (int i = 0; i < 40; i++)
        ASSERT_TRUE(ip_rate_allow_at(a.b, T0)) << i;
    EXPECT_FALSE(ip_rate_allow_at(a.b, T0));
    EXPECT_FALSE(ip_rate_allow_at(a.b, T0 + 49)); // not yet a whole token
    EXPECT_EQ(qzsshs_rate_refused(), total0 + 2);
    EXPECT_EQ(ip_rate_refused(a.b), 2);

    // Every call moves the clock of the bucket: calls 49 ms apart never earn
    // a token back.
    EXPECT_FALSE(ip_rate_allow_at(a.b, T0 + 98));
    // 50 ms after the last check: exactly one token.
    EXPECT_TRUE(ip_rate_allow_at(a.b, T0 + 148));
    EXPECT_FALSE(ip_rate_allow_at(a.b, T0 + 148));
    // 10 tokens after 500 ms.
    uint64_t t = T0 + 648;
    for (int i = 0; i < 10; i++)
        EXPECT_TRUE(ip_rate_allow_at(a.b, t)) << i;
    EXPECT_FALSE(ip_rate_allow_at(a.b, t));
    // Two seconds refill the bucket, and never beyond 40.
    t += 5000;
    for (int i = 0; i < 40; i++)
        ASSERT_TRUE(ip_rate_allow_at(a.b, t)) << i;
    EXPECT_FALSE(ip_rate_allow_at(a.b, t));
    // A bucket untouched for over an hour starts full; the address keeps its
    // count of refusals.
    t += 3600001;
    for (int i = 0; i < 40; i++)
        ASSERT_TRUE(ip_rate_allow_at(a.b, t)) << i;
    EXPECT_EQ(ip_rate_refused(a.b), 6);
    EXPECT_EQ(qzsshs_rate_refused(), total0 + 6);
    // Another address has its own bucket.
    EXPECT_TRUE(ip_rate_allow_at(A("198.51.100.8").b, t));
    EXPECT_EQ(ip_rate_refused(A("198.51.100.8").b), 0);
}

TEST_F(AdmitTest, LoopbackIsNeverRateLimitedNorTracked)
{
    for (const char *l : {"127.0.0.1", "::1"}) {
        const addr16 a = A(l);
        for (int i = 0; i < 100; i++)
            ASSERT_TRUE(ip_rate_allow_at(a.b, T0)) << l;
    }
    plat_lock lk(G.mu);
    for (const auto &e : G.iprate)
        EXPECT_EQ(e.used, 0);
}

TEST_F(AdmitTest, AFullRateTableReusesTheLeastRecentlyCheckedEntry)
{
    // Entry 0 is drained first, then 255 more addresses arrive later.
    const addr16 first = nth(0);
    for (int i = 0; i < 41; i++)
        ip_rate_allow_at(first.b, T0);
    EXPECT_EQ(ip_rate_refused(first.b), 1);
    for (int i = 1; i < MAX_IPRATE; i++)
        ASSERT_TRUE(ip_rate_allow_at(nth(i).b, T0 + (uint64_t)i));
    // Address 1 is checked again, so address 2 is now the oldest after 0.
    ASSERT_TRUE(ip_rate_allow_at(nth(1).b, T0 + 1000));

    const addr16 newcomer = nth(500);
    ASSERT_TRUE(ip_rate_allow_at(newcomer.b, T0 + 1001));
    {
        plat_lock lk(G.mu);
        EXPECT_EQ(std::memcmp(G.iprate[0].addr, newcomer.b, 16), 0);
        EXPECT_EQ(G.iprate[0].tokens, 39);
        EXPECT_EQ(G.iprate[0].refused, 0); // the refusals were the old owner's
    }
    EXPECT_EQ(ip_rate_refused(first.b), 0);
    // The drained address comes back with a full bucket, in the oldest slot.
    for (int i = 0; i < 40; i++)
        ASSERT_TRUE(ip_rate_allow_at(first.b, T0 + 1002)) << i;
    plat_lock lk(G.mu);
    EXPECT_EQ(std::memcmp(G.iprate[2].addr, first.b, 16), 0);
    EXPECT_EQ(std::memcmp(G.iprate[1].addr, nth(1).b, 16), 0);
}

// ---- failure records --------------------------------------------------------------------

TEST_F(AdmitTest, BackOffGrowsWithEachFailure)
{
    const addr16 a = A("2001:db8::77");
    EXPECT_EQ(ip_backoff_ms(a.b), 0);
    const int want[] = {0, 100, 200, 400, 800, 2000, 2000, 2000};
    for (int i = 0; i < 8; i++) {
        ip_note_fail_at(a.b, T0 + (uint64_t)i * 1000);
        EXPECT_EQ(ip_backoff_ms(a.b), want[i]) << "failure " << i + 1;
    }
    // Another address of the same /64 is the same client; the next /64 is not.
    EXPECT_EQ(ip_backoff_ms(A("2001:db8::78").b), 2000);
    EXPECT_EQ(ip_backoff_ms(A("2001:db8:0:1::77").b), 0);
}

TEST_F(AdmitTest, IpV6CountsByItsSlash64AndIpV4ByTheWholeAddress)
{
    struct row {
        const char *a, *b;
        bool same;
    } rows[] = {
        {"2001:db8:1:2::1", "2001:db8:1:2:ffff:ffff:ffff:ffff", true},
        {"2001:db8:1:2::1", "2001:db8:1:3::1", false},
        {"fe80::1", "fe80::2", true},
        {"198.51.100.1", "198.51.100.2", false},
        {"::ffff:198.51.100.1", "198.51.100.1", true}, // the mapped form is IPv4
        {"198.51.100.1", "::1", false},                // mapped addresses share ::/64's prefix
        {"::1", "::2", true},
    };
    for (const auto &r : rows) {
        SCOPED_TRACE(std::string(r.a) + " and " + r.b);
        qzt::reset_admission();
        const addr16 a = A(r.a), b = A(r.b);
        // The failure record.
        for (int i = 0; i < 30; i++)
            ip_note_fail_at(a.b, T0 + (uint64_t)i);
        EXPECT_EQ(ip_locked_at(b.b, T0 + 30) != 0, r.same);
        // The rate bucket (loopback addresses are never limited).
        if (ip_is_loopback(a.b) || ip_is_loopback(b.b))
            continue;
        for (int i = 0; i < 40; i++)
            ASSERT_TRUE(ip_rate_allow_at(a.b, T0));
        EXPECT_EQ(ip_rate_allow_at(b.b, T0) == 0, r.same);
        EXPECT_EQ(ip_rate_refused(a.b), r.same ? 1 : 0);
    }
}

TEST_F(AdmitTest, ThirtyFailuresInTenMinuteStepsLockTheAddressForTenMinutes)
{
    const addr16 a = A("203.0.113.5");
    uint64_t t = T0;
    for (int i = 1; i < 30; i++) {
        ip_note_fail_at(a.b, t);
        EXPECT_FALSE(ip_locked_at(a.b, t)) << i;
        t += 600000; // exactly ten minutes still continues the run
    }
    ip_note_fail_at(a.b, t);
    EXPECT_TRUE(ip_locked_at(a.b, t));
    EXPECT_TRUE(ip_locked_at(a.b, t + 599999));
    EXPECT_FALSE(ip_locked_at(a.b, t + 600000));
    EXPECT_FALSE(ip_locked_at(A("203.0.113.6").b, t));
    // A failure while locked extends the lock.
    ip_note_fail_at(a.b, t + 300000);
    EXPECT_TRUE(ip_locked_at(a.b, t + 800000));
    t += 300000;
    // More than ten minutes after the last one, a failure starts over at 1.
    ip_note_fail_at(a.b, t + 600001);
    EXPECT_FALSE(ip_locked_at(a.b, t + 600001));
    EXPECT_EQ(ip_backoff_ms(a.b), 0);
    ip_note_fail_at(a.b, t + 600002);
    EXPECT_EQ(ip_backoff_ms(a.b), 100);
}

TEST_F(AdmitTest, LoopbackIsNotExemptFromTheLockOut)
{
    const addr16 l = A("127.0.0.1");
    for (int i = 0; i < 30; i++)
        ip_note_fail_at(l.b, T0 + (uint64_t)i);
    EXPECT_TRUE(ip_locked_at(l.b, T0 + 30));
    EXPECT_FALSE(ip_locked_at(A("::1").b, T0 + 30)); // a different address
}

TEST_F(AdmitTest, ALockOutStaysWhileOtherAddressesFailOnce)
{
    const addr16 locked = A("203.0.113.9");
    for (int i = 0; i < 30; i++)
        ip_note_fail_at(locked.b, T0 + (uint64_t)i);
    // Close to its lock-out: 29 failures, also kept against the flood.
    const addr16 near = A("2001:db8:5:5::1");
    for (int i = 0; i < 29; i++)
        ip_note_fail_at(near.b, T0 + 100 + (uint64_t)i);
    uint64_t t = T0 + 1000;
    for (int flood : {64, 200}) {
        SCOPED_TRACE(std::to_string(flood) + " other addresses fail once each");
        for (int i = 0; i < flood; i++)
            ip_note_fail_at(nth(1000 + i).b, t++);
        EXPECT_TRUE(ip_locked_at(locked.b, t));
        EXPECT_EQ(ip_backoff_ms(near.b), 2000) << "the record of 29 failures was pushed out";
    }
    // The address that changes inside its /64 still completes its lock-out.
    ip_note_fail_at(A("2001:db8:5:5::abcd").b, t);
    EXPECT_TRUE(ip_locked_at(near.b, t));
    EXPECT_TRUE(ip_locked_at(A("2001:db8:5:5:1:2:3:4").b, t));
    // The lock ends ten minutes after the latest failure, as ever.
    EXPECT_FALSE(ip_locked_at(locked.b, T0 + 29 + 600000));
}

TEST_F(AdmitTest, ReplacementPrefersEndedRunsThenFewestFailuresAndTakesLockedRecordsLast)
{
    // 64 locked records: a newcomer replaces the one locked longest ago.
    for (int i = 0; i < MAX_IPFAIL; i++)
        for (int k = 0; k < 30; k++)
            ip_note_fail_at(nth(i).b, T0 + (uint64_t)i * 100 + (uint64_t)k);
    ip_note_fail_at(nth(0).b, T0 + 10000); // address 0 is locked afresh
    const addr16 a = nth(700);
    ip_note_fail_at(a.b, T0 + 10001);
    EXPECT_FALSE(ip_locked_at(nth(1).b, T0 + 10001));
    EXPECT_TRUE(ip_locked_at(nth(0).b, T0 + 10001));
    EXPECT_TRUE(ip_locked_at(nth(2).b, T0 + 10001));
    // Among unlocked running records the one with the fewest failures goes,
    // however recent: a's single failure, not the older locked records.
    const addr16 b = nth(701);
    ip_note_fail_at(b.b, T0 + 10002);
    EXPECT_EQ(ip_backoff_ms(a.b), 0);
    EXPECT_EQ(ip_backoff_ms(b.b), 0);
    EXPECT_TRUE(ip_locked_at(nth(2).b, T0 + 10002));
    {
        plat_lock lk(G.mu);
        EXPECT_EQ(std::memcmp(G.ipfail[1].addr, b.b, 16), 0);
    }
    // A record whose run ended (ten minutes without a failure) goes first,
    // before the fresh single failure of b.
    const uint64_t late = T0 + 6300 + 600001; // the runs of addresses 2 to 62 have ended
    const addr16 c = nth(702);
    ip_note_fail_at(c.b, late);
    plat_lock lk(G.mu);
    EXPECT_EQ(std::memcmp(G.ipfail[2].addr, c.b, 16), 0) << "address 2's ended run goes first";
    EXPECT_EQ(std::memcmp(G.ipfail[1].addr, b.b, 16), 0);
}

TEST_F(AdmitTest, AFullFailureTableReplacesTheOldestLatestFailure)
{
    for (int i = 0; i < MAX_IPFAIL; i++)
        for (int k = 0; k < 2; k++)
            ip_note_fail_at(nth(i).b, T0 + (uint64_t)i * 10 + (uint64_t)k);
    // Address 0 fails again, so address 1 now holds the oldest latest failure.
    ip_note_fail_at(nth(0).b, T0 + 5000);
    EXPECT_EQ(ip_backoff_ms(nth(0).b), 200);

    const addr16 newcomer = nth(900);
    ip_note_fail_at(newcomer.b, T0 + 6000);
    EXPECT_EQ(ip_backoff_ms(newcomer.b), 0);   // its first failure
    EXPECT_EQ(ip_backoff_ms(nth(1).b), 0);     // evicted
    EXPECT_EQ(ip_backoff_ms(nth(0).b), 200);   // kept
    EXPECT_EQ(ip_backoff_ms(nth(2).b), 100);   // kept
    plat_lock lk(G.mu);
    EXPECT_EQ(std::memcmp(G.ipfail[1].addr, newcomer.b, 16), 0);
    EXPECT_EQ(G.ipfail[1].fails, 1);
}

TEST_F(AdmitTest, ThePlainFormsUseTheMonotonicClock)
{
    const addr16 a = A("192.0.2.44");
    for (int i = 0; i < 30; i++)
        ip_note_fail(a.b);
    EXPECT_TRUE(ip_locked(a.b));
    EXPECT_EQ(ip_backoff_ms(a.b), 2000);
    for (int i = 0; i < 39; i++)
        ASSERT_TRUE(ip_rate_allow(a.b)) << i;
    // The 41st call is refused unless 50 ms passed since the 40th, which
    // the clock read around both calls can rule out.
    const uint64_t before = plat_now_ms();
    ASSERT_TRUE(ip_rate_allow(a.b));
    const int admitted = ip_rate_allow(a.b);
    if (plat_now_ms() - before < 50) {
        EXPECT_FALSE(admitted);
        EXPECT_EQ(ip_rate_refused(a.b), 1);
    }
}

// ---- connection slots --------------------------------------------------------------------

namespace {

// Drives conn_admit and the slot hooks as the accept and connection threads
// do, naming each connection; the server is not running.
struct slot_script {
    std::map<std::string, int> slot;
    std::map<std::string, int> obj; // stands in for the connection object
    admit_verdict last;

    // "" when admitted without an eviction, the victim's name when one was
    // told to end, "refused" otherwise.
    std::string admit(const std::string &name, const char *addr)
    {
        last = conn_admit(A(addr).b, addr);
        if (last.slot < 0)
            return "refused";
        slot[name] = last.slot;
        slot_bind(last.slot, &obj[name]);
        if (last.victim < 0)
            return "";
        for (const auto &[n, i] : slot)
            if (i == last.victim && n != name)
                return n;
        return "?";
    }
    void login(const std::string &name) { slot_note_login(&obj[name]); }
    void release(const std::string &name)
    {
        slot_release(slot[name]);
        slot.erase(name);
    }
    bool evicted(const std::string &name) { return slot_evicted(slot[name]) != 0; }
};

void reset_slots()
{
    slots_forget();
}

struct SlotTest : ::testing::Test {
    void SetUp() override { reset_slots(); }
    void TearDown() override
    {
        reset_slots();
        qzsshs_set_limits(DEF_MAX_CONNS, DEF_IDLE_S, DEF_GRACE_S);
    }
};

} // namespace

TEST_F(SlotTest, EvictionTakesTheOldestOfTheBiggestGroupAndNeverALogin)
{
    const char *A1 = "198.51.100.1", *B1 = "198.51.100.2", *C1 = "198.51.100.3", *D1 = "198.51.100.4";
    const char *V6a = "2001:db8:0:1::1", *V6b = "2001:db8:0:1::2", *V6c = "2001:db8:0:1:ffff::3";
    const char *V6other = "2001:db8:0:2::1";
    struct step {
        char op;          // 'a' admit, 'l' login, 'r' release
        const char *name;
        const char *addr = nullptr; // for 'a'
        const char *want = nullptr; // for 'a': "" admitted, "refused", or the victim's name
    };
    struct scenario {
        const char *what;
        int limit;
        std::vector<step> steps;
    } scenarios[] = {
        {"below the limit, one address takes every slot",
         4, {{'a', "a0", A1, ""}, {'a', "a1", A1, ""}, {'a', "a2", A1, ""}, {'a', "a3", A1, ""},
             {'a', "a4", A1, "refused"}}},
        {"silent connections of one address make room for others up to an even share",
         4, {{'a', "a0", A1, ""}, {'a', "a1", A1, ""}, {'a', "a2", A1, ""}, {'a', "a3", A1, ""},
             {'a', "b0", B1, "a0"}, {'a', "b1", B1, "a1"}, {'a', "b2", B1, "refused"},
             {'a', "a4", A1, "refused"}, {'a', "c0", C1, "a2"}}},
        {"a logged-in connection is never evicted",
         2, {{'a', "a0", A1, ""}, {'l', "a0"}, {'a', "b0", B1, ""}, {'l', "b0"},
             {'a', "c0", C1, "refused"}, {'r', "b0"}, {'a', "c0", C1, ""},
             {'a', "d0", D1, "c0"}, {'l', "d0"}, {'a', "c1", C1, "refused"}}},
        {"among equal groups the one with the oldest connection gives way",
         4, {{'a', "a0", A1, ""}, {'a', "b0", B1, ""}, {'a', "a1", A1, ""}, {'a', "b1", B1, ""},
             {'a', "c0", C1, "a0"}, {'a', "c1", C1, "b0"}}},
        {"an IPv6 client counts by its /64, whatever address it picks",
         3, {{'a', "x0", V6a, ""}, {'a', "x1", V6b, ""}, {'a', "x2", V6c, ""},
             {'a', "y0", V6other, "x0"}, {'a', "x3", "2001:db8:0:1::99", "refused"},
             {'a', "z0", A1, "x1"}}},
        {"a login that wins the race keeps its connection, and the limit holds",
         2, {{'a', "a0", A1, ""}, {'a', "a1", A1, ""}, {'a', "b0", B1, "a0"}, {'l', "a0"},
             {'a', "c0", C1, "refused"}, {'r', "a0"}, {'a', "c0", C1, "a1"}}},
        {"evicted connections still closing take at most one more limit's worth",
         2, {{'a', "a0", A1, ""}, {'a', "a1", A1, ""}, {'a', "b0", B1, "a0"}, {'a', "c0", C1, "a1"},
             {'a', "d0", D1, "refused"}, {'r', "a0"}, {'a', "d0", D1, "b0"}}},
    };
    for (const auto &sc : scenarios) {
        SCOPED_TRACE(sc.what);
        reset_slots();
        ASSERT_EQ(qzsshs_set_limits(sc.limit, 600, 60), 0);
        slot_script s;
        for (size_t i = 0; i < sc.steps.size(); i++) {
            const step &st = sc.steps[i];
            SCOPED_TRACE("step " + std::to_string(i) + " " + st.op + " " + st.name);
            if (st.op == 'l') {
                s.login(st.name);
                EXPECT_FALSE(s.evicted(st.name));
            } else if (st.op == 'r') {
                s.release(st.name);
            } else {
                const std::string got = s.admit(st.name, st.addr);
                EXPECT_EQ(got, st.want);
                EXPECT_EQ(s.last.limit, sc.limit);
                if (!got.empty() && got != "refused") {
                    EXPECT_TRUE(s.evicted(got));
                }
            }
        }
        plat_lock lk(G.mu);
        EXPECT_EQ(G.nconns, (int)s.slot.size());
    }
}

TEST_F(SlotTest, TheVerdictCarriesTheCountsOfItsLogLine)
{
    ASSERT_EQ(qzsshs_set_limits(3, 600, 60), 0);
    slot_script s;
    ASSERT_EQ(s.admit("a0", "198.51.100.1"), "");
    ASSERT_EQ(s.admit("a1", "198.51.100.1"), "");
    ASSERT_EQ(s.admit("b0", "2001:db8::1"), "");
    ASSERT_EQ(s.admit("c0", "198.51.100.3"), "a0");
    EXPECT_EQ(s.last.unauthed, 3);
    EXPECT_EQ(s.last.victim_held, 2);
    EXPECT_EQ(s.last.own_held, 0);
    EXPECT_STREQ(s.last.victim_ip, "198.51.100.1");
    EXPECT_EQ(s.last.closing, 0);
    ASSERT_EQ(s.admit("b1", "2001:db8::2"), "refused"); // a1, b0, c0: one each
    EXPECT_EQ(s.last.unauthed, 3);
    EXPECT_EQ(s.last.own_held, 1);
    EXPECT_EQ(s.last.closing, 1);
    // A slot is free again once its thread ends; a stranger's release is harmless.
    s.release("a0");
    slot_release(-1);
    slot_release(MAX_SLOTS);
    plat_lock lk(G.mu);
    EXPECT_EQ(G.nconns, 3);
}
