// Packet protect + unprotect throughput per cipher for 32 KiB payloads: one
// conn frames and protects an IGNORE packet (send_raw_packet), a second conn
// with the matching receive keys verifies, decrypts and dispatches it
// (conn_feed).
#include "conn.h"
#include "server.h"

#include <benchmark/benchmark.h>

#include <cstring>
#include <vector>

namespace {

constexpr size_t PAYLOAD = 32 * 1024;

dirkeys keys_for(int cipher, int mac)
{
    dirkeys k;
    std::memset(&k, 0, sizeof k);
    k.cipher = cipher;
    k.mac = mac;
    uint8_t key[32], iv[16];
    for (int i = 0; i < 32; i++)
        key[i] = (uint8_t)(i * 13 + 5);
    for (int i = 0; i < 16; i++)
        iv[i] = (uint8_t)(i * 3 + 1);
    std::memcpy(k.k1, key, 32);
    std::memcpy(k.k2, iv, 16);
    std::memcpy(k.k2 + 16, key, 16);
    std::memcpy(k.mackey, key, 32);
    if (cipher == CI_GCM128 || cipher == CI_GCM256)
        qz_gcm_init(&k.gcm, key, cipher == CI_GCM128 ? 128 : 256, iv);
    if (cipher == CI_CTR128 || cipher == CI_CTR256)
        qz_aesctr_init(&k.ctr, key, cipher == CI_CTR128 ? 128 : 256, iv);
    return k;
}

void BM_packet(benchmark::State &st, int cipher, int mac)
{
    g_init();
    conn *a = conn_new(-1, "127.0.0.1", nullptr);
    conn *b = conn_new(-1, "127.0.0.1", nullptr);
    a->tx = keys_for(cipher, mac);
    b->rx = keys_for(cipher, mac);
    a->got_version = b->got_version = 1;
    a->kex_count = b->kex_count = 1; // transport ready: an IGNORE is simply dropped
    std::vector<uint8_t> payload(PAYLOAD, 0x5a);
    payload[0] = MSG_IGNORE;
    for (auto _ : st) {
        send_raw_packet(a, payload.data(), payload.size());
        conn_feed(b, a->out.p, a->out.len);
        wb_consume(&a->out, a->out.len);
        if (b->dead) {
            st.SkipWithError(b->why);
            break;
        }
    }
    st.SetBytesProcessed((int64_t)st.iterations() * (int64_t)PAYLOAD);
    conn_free(a);
    conn_free(b);
}

} // namespace

BENCHMARK_CAPTURE(BM_packet, none, CI_NONE, MAC_NONE);
BENCHMARK_CAPTURE(BM_packet, chacha20_poly1305, CI_CHACHA, MAC_NONE);
BENCHMARK_CAPTURE(BM_packet, aes128_gcm, CI_GCM128, MAC_NONE);
BENCHMARK_CAPTURE(BM_packet, aes256_gcm, CI_GCM256, MAC_NONE);
BENCHMARK_CAPTURE(BM_packet, aes128_ctr_hmac_sha256, CI_CTR128, MAC_HMAC256);
BENCHMARK_CAPTURE(BM_packet, aes256_ctr_hmac_sha256_etm, CI_CTR256, MAC_HMAC256_ETM);
