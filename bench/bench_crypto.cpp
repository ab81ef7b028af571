// Throughput of the engine's primitives as the packet layer and the key
// exchange use them: 32 KiB packets for hashes and ciphers, the RFC 3526
// groups with 512-bit exponents, and RSA signing without CRT. Hashes and
// ciphers run on both paths: "portable:1" forces the portable code,
// "portable:0" takes the processor's instructions where it has them.
#include "crypto.h"

#include <benchmark/benchmark.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

namespace {

constexpr size_t PACKET = 32 * 1024;

std::vector<uint8_t> random_bytes(size_t n, uint64_t seed)
{
    std::mt19937_64 rng(seed);
    std::vector<uint8_t> b(n);
    for (auto &x : b)
        x = (uint8_t)rng();
    return b;
}

std::vector<uint8_t> unhex(const std::string &h)
{
    std::vector<uint8_t> out;
    for (size_t i = 0; i + 1 < h.size(); i += 2)
        out.push_back((uint8_t)std::stoi(h.substr(i, 2), nullptr, 16));
    return out;
}

// RFC 3526 group 14 (2048-bit) and group 16 (4096-bit) primes.
const char *const GROUP14 =
    "ffffffffffffffffc90fdaa22168c234c4c6628b80dc1cd129024e088a67cc74"
    "020bbea63b139b22514a08798e3404ddef9519b3cd3a431b302b0a6df25f1437"
    "4fe1356d6d51c245e485b576625e7ec6f44c42e9a637ed6b0bff5cb6f406b7ed"
    "ee386bfb5a899fa5ae9f24117c4b1fe649286651ece45b3dc2007cb8a163bf05"
    "98da48361c55d39a69163fa8fd24cf5f83655d23dca3ad961c62f356208552bb"
    "9ed529077096966d670c354e4abc9804f1746c08ca18217c32905e462e36ce3b"
    "e39e772c180e86039b2783a2ec07a28fb5c55df06f4c52c9de2bcbf695581718"
    "3995497cea956ae515d2261898fa051015728e5a8aacaa68ffffffffffffffff";
const char *const GROUP16 =
    "ffffffffffffffffc90fdaa22168c234c4c6628b80dc1cd129024e088a67cc74"
    "020bbea63b139b22514a08798e3404ddef9519b3cd3a431b302b0a6df25f1437"
    "4fe1356d6d51c245e485b576625e7ec6f44c42e9a637ed6b0bff5cb6f406b7ed"
    "ee386bfb5a899fa5ae9f24117c4b1fe649286651ece45b3dc2007cb8a163bf05"
    "98da48361c55d39a69163fa8fd24cf5f83655d23dca3ad961c62f356208552bb"
    "9ed529077096966d670c354e4abc9804f1746c08ca18217c32905e462e36ce3b"
    "e39e772c180e86039b2783a2ec07a28fb5c55df06f4c52c9de2bcbf695581718"
    "3995497cea956ae515d2261898fa051015728e5a8aaac42dad33170d04507a33"
    "a85521abdf1cba64ecfb850458dbef0a8aea71575d060c7db3970f85a6e1e4c7"
    "abf5ae8cdb0933d71e8c94e04a25619dcee3d2261ad2ee6bf12ffa06d98a0864"
    "d87602733ec86a64521f2b18177b200cbbe117577a615d6c770988c0bad946e2"
    "08e24fa074e5ab3143db5bfce0fd108e4b82d120a92108011a723c12a787e6d7"
    "88719a10bdba5b2699c327186af4e23c1a946834b6150bda2583e9ca2ad44ce8"
    "dbbbc2db04de8ef92e8efc141fbecaa6287c59474e6bc05d99b2964fa090c3a2"
    "233ba186515be7ed1f612970cee2d7afb81bdd762170481cd0069127d5b05aa9"
    "93b4ea988d8fddc186ffb7dc90a6c08f4df435c934063199ffffffffffffffff";

// Forces the path named by benchmark argument `arg` for the contexts set up
// while it lives (and for the one-shot hashes run under it).
struct path_guard {
    path_guard(const benchmark::State &st, int arg) { qz_crypto_force_portable((int)st.range(arg)); }
    ~path_guard() { qz_crypto_force_portable(0); }
    path_guard(const path_guard &) = delete;
    path_guard &operator=(const path_guard &) = delete;
};

// ---- hashes --------------------------------------------------------------------

void BM_Sha256(benchmark::State &st)
{
    path_guard g(st, 1);
    const auto data = random_bytes((size_t)st.range(0), 1);
    uint8_t out[32];
    for (auto _ : st) {
        qz_sha256(data.data(), data.size(), out);
        benchmark::DoNotOptimize(out);
    }
    st.SetBytesProcessed((int64_t)st.iterations() * st.range(0));
}
BENCHMARK(BM_Sha256)
    ->ArgNames({"bytes", "portable"})
    ->ArgsProduct({{64, (int64_t)PACKET}, {0, 1}});

// One packet MAC as the transport computes it: sequence number, then packet.
void BM_HmacSha256Packet(benchmark::State &st)
{
    path_guard g(st, 0);
    const auto key = random_bytes(32, 2), pkt = random_bytes(PACKET, 3);
    const uint8_t seq[4] = {0, 0, 0, 7};
    uint8_t mac[32];
    for (auto _ : st) {
        qz_hmac256_ctx h;
        qz_hmac256_init(&h, key.data(), key.size());
        qz_hmac256_update(&h, seq, sizeof seq);
        qz_hmac256_update(&h, pkt.data(), pkt.size());
        qz_hmac256_final(&h, mac);
        benchmark::DoNotOptimize(mac);
    }
    st.SetBytesProcessed((int64_t)(st.iterations() * PACKET));
}
BENCHMARK(BM_HmacSha256Packet)->ArgName("portable")->Arg(0)->Arg(1);

// Two packet MACs computed together, as encrypt-then-MAC pairs two queued
// packets: one keyed state copied per packet, both through the two lanes.
void BM_HmacSha256PacketPair(benchmark::State &st)
{
    path_guard g(st, 0);
    const auto key = random_bytes(32, 2), pa = random_bytes(PACKET, 3), pb = random_bytes(PACKET, 4);
    const uint8_t seq[4] = {0, 0, 0, 7};
    qz_hmac256_ctx keyed;
    qz_hmac256_init(&keyed, key.data(), key.size());
    uint8_t mac[2][32];
    for (auto _ : st) {
        qz_hmac256_ctx a = keyed, b = keyed;
        qz_hmac256_update(&a, seq, sizeof seq);
        qz_hmac256_update(&b, seq, sizeof seq);
        qz_hmac256_update2(&a, pa.data(), pa.size(), &b, pb.data(), pb.size());
        qz_hmac256_final(&a, mac[0]);
        qz_hmac256_final(&b, mac[1]);
        benchmark::DoNotOptimize(mac);
    }
    st.SetBytesProcessed((int64_t)(st.iterations() * 2 * PACKET));
}
BENCHMARK(BM_HmacSha256PacketPair)->ArgName("portable")->Arg(0)->Arg(1);

// ---- ciphers -----------------------------------------------------------------------

void BM_AesCtr(benchmark::State &st)
{
    path_guard g(st, 1);
    const int bits = (int)st.range(0);
    const auto key = random_bytes((size_t)bits / 8, 4), iv = random_bytes(16, 5);
    auto pkt = random_bytes(PACKET, 6);
    qz_aesctr_ctx c;
    qz_aesctr_init(&c, key.data(), bits, iv.data());
    for (auto _ : st) {
        qz_aesctr_xor(&c, pkt.data(), pkt.size());
        benchmark::ClobberMemory();
    }
    st.SetBytesProcessed((int64_t)(st.iterations() * PACKET));
}
BENCHMARK(BM_AesCtr)->ArgNames({"bits", "portable"})->ArgsProduct({{128, 256}, {0, 1}});

void BM_AesGcmSeal(benchmark::State &st)
{
    path_guard g(st, 1);
    const int bits = (int)st.range(0);
    const auto key = random_bytes((size_t)bits / 8, 7), iv = random_bytes(12, 8);
    auto pkt = random_bytes(PACKET, 9);
    const uint8_t aad[4] = {0, 0, 0x80, 0};
    uint8_t tag[16];
    qz_gcm_ctx c;
    qz_gcm_init(&c, key.data(), bits, iv.data());
    for (auto _ : st) {
        qz_gcm_seal(&c, aad, sizeof aad, pkt.data(), pkt.size(), tag);
        benchmark::DoNotOptimize(tag);
        benchmark::ClobberMemory();
    }
    st.SetBytesProcessed((int64_t)(st.iterations() * PACKET));
}
BENCHMARK(BM_AesGcmSeal)->ArgNames({"bits", "portable"})->ArgsProduct({{128, 256}, {0, 1}});

// Opening authenticates the whole packet before decrypting it.
void BM_AesGcmOpen(benchmark::State &st)
{
    path_guard g(st, 1);
    const int bits = (int)st.range(0);
    const auto key = random_bytes((size_t)bits / 8, 7), iv = random_bytes(12, 8);
    const uint8_t aad[4] = {0, 0, 0x80, 0};
    // One sealed packet; each open works on a fresh copy under the same
    // nonce. The copy sits half a page off the original: a source and
    // destination a whole number of pages apart slow the copy down badly.
    auto area = random_bytes(2 * PACKET + 4096, 9);
    uint8_t *ct = area.data(), *d = area.data() + PACKET + 2048;
    qz_gcm_ctx s;
    qz_gcm_init(&s, key.data(), bits, iv.data());
    uint8_t tag[16];
    qz_gcm_seal(&s, aad, sizeof aad, ct, PACKET, tag);
    qz_gcm_ctx o;
    qz_gcm_init(&o, key.data(), bits, iv.data());
    const qz_gcm_ctx fresh = o;
    for (auto _ : st) {
        std::memcpy(d, ct, PACKET);
        o = fresh;
        if (qz_gcm_open(&o, aad, sizeof aad, d, PACKET, tag) != 0) {
            st.SkipWithError("open");
            break;
        }
        benchmark::ClobberMemory();
    }
    st.SetBytesProcessed((int64_t)(st.iterations() * PACKET));
}
BENCHMARK(BM_AesGcmOpen)->ArgNames({"bits", "portable"})->ArgsProduct({{128, 256}, {0, 1}});

// ---- chacha20-poly1305@openssh.com ------------------------------------------------

// Caps the chacha20-poly1305 kernels at the level of benchmark argument
// `arg` (0 portable, 1 AVX2, 2 AVX-512F, 3 AVX-512 IFMA) while it lives.
struct level_guard {
    level_guard(benchmark::State &st, int arg)
    {
        qz_crypto_force_level((int)st.range(arg));
        if (qz_chachapoly_level() != (int)st.range(arg))
            st.SkipWithError("this processor has no kernels of that level");
    }
    ~level_guard() { qz_crypto_force_level(-1); }
    level_guard(const level_guard &) = delete;
    level_guard &operator=(const level_guard &) = delete;
};

// One packet as the transport seals it: the length under K_1, the Poly1305
// key from K_2's block 0, the payload from block 1, the tag. range(1): 1
// for a payload in place, 3 for one framed as a channel's data is (its
// first and last bytes in place, the body read from the channel's buffer).
void BM_ChachaPolySeal(benchmark::State &st)
{
    level_guard g(st, 0);
    const auto k1 = random_bytes(32, 10), k2 = random_bytes(32, 11);
    auto pkt = random_bytes(4 + PACKET + 16, 12);
    const auto body = random_bytes(PACKET, 13);
    constexpr size_t HEAD = 64, TAIL = 24;
    const qz_chachapoly_piece whole{pkt.data() + 4, PACKET};
    const qz_chachapoly_piece framed[3] = {{pkt.data() + 4, HEAD},
                                           {body.data() + HEAD, PACKET - HEAD - TAIL},
                                           {pkt.data() + 4 + PACKET - TAIL, TAIL}};
    const bool split = st.range(1) == 3;
    uint32_t seq = 3;
    for (auto _ : st) {
        qz_chachapoly_seal(k1.data(), k2.data(), seq++, pkt.data(), PACKET, split ? framed : &whole,
                           split ? 3 : 1);
        benchmark::ClobberMemory();
    }
    st.SetBytesProcessed((int64_t)(st.iterations() * PACKET));
}
BENCHMARK(BM_ChachaPolySeal)->ArgNames({"level", "pieces"})->ArgsProduct({{0, 1, 2, 3}, {1, 3}});

// Opening checks the tag over the whole packet, then decrypts it in place;
// each open works on a fresh copy of one sealed packet (the copy, half a
// page off the original, is timed too).
void BM_ChachaPolyOpen(benchmark::State &st)
{
    level_guard g(st, 0);
    const auto k1 = random_bytes(32, 10), k2 = random_bytes(32, 11);
    auto area = random_bytes(2 * (4 + PACKET + 16) + 4096, 12);
    uint8_t *sealed = area.data(), *d = area.data() + 4 + PACKET + 16 + 2048;
    const qz_chachapoly_piece body{sealed + 4, PACKET};
    qz_chachapoly_seal(k1.data(), k2.data(), 3, sealed, PACKET, &body, 1);
    for (auto _ : st) {
        std::memcpy(d, sealed, 4 + PACKET);
        if (qz_chachapoly_open(k1.data(), k2.data(), 3, d, PACKET, sealed + 4 + PACKET) != 0) {
            st.SkipWithError("open");
            break;
        }
        benchmark::ClobberMemory();
    }
    st.SetBytesProcessed((int64_t)(st.iterations() * PACKET));
}
BENCHMARK(BM_ChachaPolyOpen)->ArgName("level")->DenseRange(0, 3);

// The two halves alone, to tell where a packet's cost goes: the keystream
// XOR over 32 KiB and the tag over it.
void BM_Chacha20Alone(benchmark::State &st)
{
    level_guard g(st, 0);
    const auto k = random_bytes(32, 13);
    auto pkt = random_bytes(PACKET, 14);
    uint8_t nonce[8] = {0, 0, 0, 0, 0, 0, 0, 4};
    for (auto _ : st) {
        qz_chacha20_xor(pkt.data(), pkt.data(), PACKET, k.data(), nonce, 1);
        benchmark::ClobberMemory();
    }
    st.SetBytesProcessed((int64_t)(st.iterations() * PACKET));
}
BENCHMARK(BM_Chacha20Alone)->ArgName("level")->DenseRange(0, 3);

void BM_Poly1305Alone(benchmark::State &st)
{
    level_guard g(st, 0);
    const auto k = random_bytes(32, 15);
    const auto pkt = random_bytes(4 + PACKET, 16);
    uint8_t tag[16];
    for (auto _ : st) {
        qz_poly1305(tag, pkt.data(), pkt.size(), k.data());
        benchmark::DoNotOptimize(tag);
    }
    st.SetBytesProcessed((int64_t)(st.iterations() * PACKET));
}
BENCHMARK(BM_Poly1305Alone)->ArgName("level")->DenseRange(0, 3);

// ---- big numbers ---------------------------------------------------------------------

// range(0): 14 or 16 (the group); range(1): 0 for base 2, 1 for a random base.
void BM_ModexpGroup(benchmark::State &st)
{
    const auto pb = unhex(st.range(0) == 14 ? GROUP14 : GROUP16);
    qz_bn p, b, e, r;
    if (qz_bn_from_bytes(&p, pb.data(), pb.size()) != 0) {
        st.SkipWithError("prime");
        return;
    }
    if (st.range(1) == 0) {
        qz_bn_set_u32(&b, 2);
    } else {
        auto bb = random_bytes(pb.size(), 13);
        bb[0] &= 0x7f; // below p
        if (qz_bn_from_bytes(&b, bb.data(), bb.size()) != 0) {
            st.SkipWithError("base");
            return;
        }
    }
    auto eb = random_bytes(64, 14);
    eb[0] |= 0x80; // a full 512-bit exponent
    if (qz_bn_from_bytes(&e, eb.data(), eb.size()) != 0) {
        st.SkipWithError("exponent");
        return;
    }
    for (auto _ : st) {
        if (qz_bn_modexp(&r, &b, &e, &p) != 0) {
            st.SkipWithError("modexp");
            break;
        }
        benchmark::DoNotOptimize(r);
    }
    st.SetItemsProcessed((int64_t)st.iterations());
}
BENCHMARK(BM_ModexpGroup)
    ->ArgNames({"group", "randbase"})
    ->Args({14, 0})
    ->Args({14, 1})
    ->Args({16, 0})
    ->Args({16, 1})
    ->Unit(benchmark::kMillisecond);

// Signing costs one full-length exponentiation (no CRT), whatever the key:
// a random odd modulus with its top bit set and a random exponent of the
// same size do exactly the work of a real key of that size.
void BM_RsaSign(benchmark::State &st)
{
    const size_t k = (size_t)st.range(0) / 8;
    auto n = random_bytes(k, 15), d = random_bytes(k, 16);
    n[0] |= 0x80;
    n[k - 1] |= 1;
    d[0] &= 0x7f;
    const uint8_t msg[32] = {1, 2, 3};
    std::vector<uint8_t> sig(k);
    for (auto _ : st) {
        if (qz_rsa_sign(n.data(), k, d.data(), k, 512, msg, sizeof msg, sig.data()) != (int)k) {
            st.SkipWithError("sign");
            break;
        }
        benchmark::DoNotOptimize(sig.data());
    }
    st.SetItemsProcessed((int64_t)st.iterations());
}
BENCHMARK(BM_RsaSign)->Arg(2048)->Arg(4096)->Unit(benchmark::kMillisecond);

// ---- SHA-3, SHAKE and ML-KEM-768 ------------------------------------------------------

// range(0): 0 SHA3-256, 1 SHA3-512, 2 SHAKE128 squeezing, 3 SHAKE256 squeezing.
// The SHA-3 rows hash range(1) bytes; the SHAKE rows squeeze range(1) bytes
// from a 32-byte seed, as key generation and encapsulation use them.
void BM_Sha3Shake(benchmark::State &st)
{
    const size_t n = (size_t)st.range(1);
    const auto data = random_bytes(n, 17);
    std::vector<uint8_t> out(n < 64 ? 64 : n);
    for (auto _ : st) {
        qz_sha3_ctx c;
        switch (st.range(0)) {
        case 0:
            qz_sha3_256(data.data(), n, out.data());
            break;
        case 1:
            qz_sha3_512(data.data(), n, out.data());
            break;
        default:
            if (st.range(0) == 2)
                qz_shake128_init(&c);
            else
                qz_shake256_init(&c);
            qz_shake_absorb(&c, data.data(), 32);
            qz_shake_squeeze(&c, out.data(), n);
            qz_shake_wipe(&c);
        }
        benchmark::DoNotOptimize(out.data());
    }
    st.SetBytesProcessed((int64_t)(st.iterations() * n));
}
BENCHMARK(BM_Sha3Shake)
    ->ArgNames({"fn", "bytes"})
    ->ArgsProduct({{0, 1, 2, 3}, {1184, (int64_t)PACKET}});

// range(0): 0 key generation, 1 encapsulation (with the key checks), 2
// decapsulation of a valid ciphertext (re-encryption included).
void BM_MlKem768(benchmark::State &st)
{
    const auto d = random_bytes(32, 18), z = random_bytes(32, 19), m = random_bytes(32, 20);
    std::vector<uint8_t> ek(QZ_MLKEM768_EK), dk(QZ_MLKEM768_DK), ct(QZ_MLKEM768_CT), ss(32);
    qz_mlkem768_keygen(d.data(), z.data(), ek.data(), dk.data());
    if (qz_mlkem768_encaps(ek.data(), m.data(), ct.data(), ss.data()) != 0) {
        st.SkipWithError("encaps");
        return;
    }
    for (auto _ : st) {
        switch (st.range(0)) {
        case 0:
            qz_mlkem768_keygen(d.data(), z.data(), ek.data(), dk.data());
            break;
        case 1:
            if (qz_mlkem768_encaps(ek.data(), m.data(), ct.data(), ss.data()) != 0)
                st.SkipWithError("encaps");
            break;
        default:
            qz_mlkem768_decaps(dk.data(), ct.data(), ss.data());
        }
        benchmark::DoNotOptimize(ss.data());
        benchmark::ClobberMemory();
    }
    st.SetItemsProcessed((int64_t)st.iterations());
}
BENCHMARK(BM_MlKem768)->ArgName("op")->Arg(0)->Arg(1)->Arg(2)->Unit(benchmark::kMicrosecond);

// ---- sntrup761 -------------------------------------------------------------------------

// range(0): 0 key generation, 1 encapsulation (what the server does), 2
// decapsulation of a valid ciphertext (re-encryption included). Randomness
// comes from qz_random, as in the product.
void BM_Sntrup761(benchmark::State &st)
{
    std::vector<uint8_t> pk(QZ_SNTRUP761_PK), sk(QZ_SNTRUP761_SK), ct(QZ_SNTRUP761_CT), ss(32);
    if (qz_sntrup761_keygen(pk.data(), sk.data(), qz_random) != 0 ||
        qz_sntrup761_encaps(pk.data(), ct.data(), ss.data(), qz_random) != 0) {
        st.SkipWithError("setup");
        return;
    }
    for (auto _ : st) {
        switch (st.range(0)) {
        case 0:
            if (qz_sntrup761_keygen(pk.data(), sk.data(), qz_random) != 0)
                st.SkipWithError("keygen");
            break;
        case 1:
            if (qz_sntrup761_encaps(pk.data(), ct.data(), ss.data(), qz_random) != 0)
                st.SkipWithError("encaps");
            break;
        default:
            qz_sntrup761_decaps(sk.data(), ct.data(), ss.data());
        }
        benchmark::DoNotOptimize(ss.data());
        benchmark::ClobberMemory();
    }
    st.SetItemsProcessed((int64_t)st.iterations());
}
BENCHMARK(BM_Sntrup761)->ArgName("op")->Arg(0)->Arg(1)->Arg(2)->Unit(benchmark::kMicrosecond);

} // namespace
