// The AES S-box is built on first use of the portable path, and the
// processor's features are read on first use of any path. Many threads
// making their first key at the same moment must all see a complete table
// and one answer: this program does no AES before the threads of each case
// are released, and the forced-portable case runs first and does not ask
// the processor, so each case exercises exactly its first use.
#include "crypto.h"

#include <gtest/gtest.h>

#include <atomic>
#include <barrier>
#include <cstring>
#include <thread>
#include <vector>

namespace {

const uint8_t key[32] = {0x00, 0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08, 0x09, 0x0a,
                         0x0b, 0x0c, 0x0d, 0x0e, 0x0f, 0x10, 0x11, 0x12, 0x13, 0x14, 0x15,
                         0x16, 0x17, 0x18, 0x19, 0x1a, 0x1b, 0x1c, 0x1d, 0x1e, 0x1f};
const uint8_t pt[16] = {0x00, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77,
                        0x88, 0x99, 0xaa, 0xbb, 0xcc, 0xdd, 0xee, 0xff};
const uint8_t ct128[16] = {0x69, 0xc4, 0xe0, 0xd8, 0x6a, 0x7b, 0x04, 0x30,
                           0xd8, 0xcd, 0xb7, 0x80, 0x70, 0xb4, 0xc5, 0x5a};
const uint8_t ct256[16] = {0x8e, 0xa2, 0xb7, 0xca, 0x51, 0x67, 0x45, 0xbf,
                           0xea, 0xfc, 0x49, 0x90, 0x4b, 0x49, 0x60, 0x89};

// Releases THREADS threads at once into their first key; returns how many
// got the FIPS-197 ciphertext, and how many keys took the accelerated path.
void first_keys_at_once(int &good, int &accel)
{
    constexpr int THREADS = 16;
    std::barrier start(THREADS);
    std::atomic<int> ok{0}, fast{0};
    std::vector<std::thread> ts;
    for (int i = 0; i < THREADS; i++) {
        ts.emplace_back([&, i] {
            const int bits = i % 2 ? 256 : 128;
            start.arrive_and_wait();
            qz_aes_ctx a;
            qz_aes_setkey(&a, key, bits);
            uint8_t out[16];
            qz_aes_encrypt(&a, pt, out);
            if (std::memcmp(out, bits == 128 ? ct128 : ct256, 16) == 0)
                ok.fetch_add(1);
            fast.fetch_add(a.accel);
        });
    }
    for (auto &t : ts)
        t.join();
    good = ok.load();
    accel = fast.load();
}

} // namespace

TEST(AesSbox, ConcurrentFirstUseGivesFips197Output)
{
    qz_crypto_force_portable(1);
    int good = 0, accel = 0;
    first_keys_at_once(good, accel);
    qz_crypto_force_portable(0);
    EXPECT_EQ(good, 16);
    EXPECT_EQ(accel, 0);
}

TEST(AesSbox, ConcurrentFirstFeatureQueryGivesOneAnswer)
{
    int good = 0, accel = 0;
    first_keys_at_once(good, accel);
    EXPECT_EQ(good, 16);
    EXPECT_EQ(accel, qz_crypto_accel(QZ_ACCEL_AES) ? 16 : 0);
}
