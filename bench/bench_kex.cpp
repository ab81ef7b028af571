// Complete key exchanges per second on the server side, in memory: a fresh
// conn receives a client's identification, KEXINIT, key-exchange init and
// NEWKEYS, and computes its share, the exchange hash, the host-key
// signature and both directions' keys. The client values are fixed valid
// ones, so the figure is the server's cost per exchange. For the hybrid
// methods the client's KEM key pair is made once, before timing; the server's
// encapsulation to it is part of every exchange.
#include "buf.h"
#include "conn.h"
#include "keys.h"
#include "server.h"
#include "support/test_host_key.h"

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

using bytes = std::vector<uint8_t>;

bytes clear_packet(const wbuf &w)
{
    size_t pad = 8 - ((w.len + 5) % 8);
    if (pad < 4)
        pad += 8;
    bytes p(4 + 1 + w.len + pad, 0);
    be32_store(p.data(), (uint32_t)(1 + w.len + pad));
    p[4] = (uint8_t)pad;
    std::memcpy(p.data() + 5, w.p, w.len);
    return p;
}

// A fresh client KEM public key for a hybrid method (its secret half is not
// needed: the server never learns whether the client could decapsulate).
bytes kem_public_key(const char *kex)
{
    if (std::strncmp(kex, "mlkem768", 8) == 0) {
        uint8_t d[32], z[32];
        bytes ek(QZ_MLKEM768_EK), dk(QZ_MLKEM768_DK);
        if (qz_random(d, sizeof d) != 0 || qz_random(z, sizeof z) != 0)
            std::abort();
        qz_mlkem768_keygen(d, z, ek.data(), dk.data());
        return ek;
    }
    bytes pk(QZ_SNTRUP761_PK), sk(QZ_SNTRUP761_SK);
    if (qz_sntrup761_keygen(pk.data(), sk.data(), qz_random) != 0)
        std::abort();
    return pk;
}

// The client's whole side of one exchange, as received bytes.
bytes client_stream(const char *kex)
{
    bytes in;
    const std::string line = "SSH-2.0-bench\r\n";
    in.insert(in.end(), line.begin(), line.end());
    wbuf w;
    wb_init(&w, 0);
    wb_u8(&w, MSG_KEXINIT);
    uint8_t cookie[16] = {};
    wb_put(&w, cookie, 16);
    wb_cstr(&w, (std::string(kex) + ",kex-strict-c-v00@openssh.com").c_str());
    wb_cstr(&w, "ssh-ed25519");
    wb_cstr(&w, "chacha20-poly1305@openssh.com");
    wb_cstr(&w, "chacha20-poly1305@openssh.com");
    wb_cstr(&w, "hmac-sha2-256");
    wb_cstr(&w, "hmac-sha2-256");
    wb_cstr(&w, "none");
    wb_cstr(&w, "none");
    wb_cstr(&w, "");
    wb_cstr(&w, "");
    wb_u8(&w, 0);
    wb_u32(&w, 0);
    bytes p = clear_packet(w);
    in.insert(in.end(), p.begin(), p.end());
    wb_reset(&w);
    wb_u8(&w, MSG_KEX_INIT);
    uint8_t sec[32], pub[32];
    for (int i = 0; i < 32; i++)
        sec[i] = (uint8_t)(i * 7 + 1);
    crypto_x25519_public_key(pub, sec);
    if (std::strncmp(kex, "curve25519", 10) == 0) {
        wb_str(&w, pub, 32);
    } else if (std::strncmp(kex, "mlkem768", 8) == 0 || std::strncmp(kex, "sntrup761", 9) == 0) {
        bytes v = kem_public_key(kex);
        v.insert(v.end(), pub, pub + 32);
        wb_str(&w, v.data(), v.size());
    } else {
        const uint8_t two = 2; // a valid (if weak) client value: 1 < e < p - 1
        wb_mpint(&w, &two, 1);
    }
    p = clear_packet(w);
    in.insert(in.end(), p.begin(), p.end());
    wb_reset(&w);
    wb_u8(&w, MSG_NEWKEYS);
    p = clear_packet(w);
    in.insert(in.end(), p.begin(), p.end());
    wb_free(&w);
    return in;
}

void BM_kex(benchmark::State &st, const char *kex)
{
    if (qzt::test_host_key() == nullptr)
        std::abort();
    const conn_env env = qzt::host_key_env();
    const bytes in = client_stream(kex);
    for (auto _ : st) {
        conn *c = conn_new(-1, "127.0.0.1", nullptr, &env);
        conn_start(c);
        conn_feed(c, in.data(), in.size());
        if (c->kex_count != 1) {
            st.SkipWithError(c->why);
            conn_free(c);
            break;
        }
        conn_free(c);
    }
    st.counters["kex/s"] = benchmark::Counter((double)st.iterations(), benchmark::Counter::kIsRate);
}

} // namespace

BENCHMARK_CAPTURE(BM_kex, mlkem768x25519, "mlkem768x25519-sha256")->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_kex, sntrup761x25519, "sntrup761x25519-sha512")->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_kex, curve25519, "curve25519-sha256")->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_kex, dh_group14, "diffie-hellman-group14-sha256")->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_kex, dh_group16, "diffie-hellman-group16-sha512")->Unit(benchmark::kMillisecond);
