// Packet protect + unprotect throughput per cipher for 32 KiB payloads: one
// conn frames and protects an IGNORE packet (send_raw_packet), a second conn
// with the matching receive keys verifies, decrypts and dispatches it
// (conn_feed).
#include "bench_keys.h"
#include "conn.h"
#include "server.h"

#include <benchmark/benchmark.h>

#include <cstring>
#include <vector>

namespace {

constexpr size_t PAYLOAD = 32 * 1024;

void BM_packet(benchmark::State &st, int cipher, int mac)
{
    g_init();
    conn *a = conn_new(-1, "127.0.0.1", nullptr);
    conn *b = conn_new(-1, "127.0.0.1", nullptr);
    a->tx = bench_keys(cipher, mac);
    b->rx = bench_keys(cipher, mac);
    a->got_version = b->got_version = 1;
    a->kex_count = b->kex_count = 1; // transport ready: an IGNORE is simply dropped
    std::vector<uint8_t> payload(PAYLOAD, 0x5a);
    payload[0] = MSG_IGNORE;
    for (auto _ : st) {
        send_raw_packet(a, payload.data(), payload.size());
        conn_out_seal(a);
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
