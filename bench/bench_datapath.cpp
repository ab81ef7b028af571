// The server's send path for file data, per cipher: CHANNEL_DATA messages of
// 32 KiB framed and protected straight from a channel buffer into the
// connection's output (send_payload_parts), walking through a 4 MiB buffer as
// a download does, so the source is not always in the nearest cache. The
// output is emptied after every 64 messages, as the owner's send would.
#include "bench_keys.h"
#include "conn.h"
#include "server.h"

#include <benchmark/benchmark.h>

#include <cstring>
#include <vector>

namespace {

constexpr size_t MSG = 32768;
constexpr size_t CHAN_BUF = 4u << 20;

void BM_channel_send(benchmark::State &st, int cipher, int mac)
{
    g_init();
    conn *c = conn_new(-1, "127.0.0.1", nullptr);
    c->tx = bench_keys(cipher, mac);
    c->got_version = 1;
    c->kex_count = 1;
    std::vector<uint8_t> buf(CHAN_BUF, 0x3c);
    size_t off = 0;
    int n = 0;
    for (auto _ : st) {
        uint8_t head[9] = {MSG_CHANNEL_DATA, 0, 0, 0, 7, 0, 0, 0x80, 0};
        send_payload_parts(c, head, sizeof head, buf.data() + off, MSG);
        off = (off + MSG) % CHAN_BUF;
        if (++n == 64) {
            c->out.len = 0;
            n = 0;
        }
        if (c->dead) {
            st.SkipWithError(c->why);
            break;
        }
    }
    st.SetBytesProcessed((int64_t)st.iterations() * (int64_t)MSG);
    conn_free(c);
}

} // namespace

BENCHMARK_CAPTURE(BM_channel_send, chacha20_poly1305, CI_CHACHA, MAC_NONE);
BENCHMARK_CAPTURE(BM_channel_send, aes128_gcm, CI_GCM128, MAC_NONE);
BENCHMARK_CAPTURE(BM_channel_send, aes256_gcm, CI_GCM256, MAC_NONE);
BENCHMARK_CAPTURE(BM_channel_send, aes128_ctr_hmac_sha256_etm, CI_CTR128, MAC_HMAC256_ETM);
BENCHMARK_CAPTURE(BM_channel_send, aes256_ctr_hmac_sha256, CI_CTR256, MAC_HMAC256);
