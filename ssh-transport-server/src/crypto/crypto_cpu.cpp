// crypto_cpu — which implementation a new context takes: the processor's
// AES-NI/PCLMULQDQ (and, on top, VAES/VPCLMULQDQ on 256-bit registers) and
// SHA extensions when it has them, and for chacha20-poly1305 its AVX2,
// AVX-512F and AVX-512 IFMA, else the portable code. The processor is asked
// once (a function-local static, safe under concurrent first use); test-only
// switches force the portable path or cap the vector level.
#include "crypto.h"

#include <atomic>

#if defined(__x86_64__)
#include <cpuid.h>
#endif

namespace {

// Relaxed is enough: the switch is flipped by a test between its cases, on
// the thread that then sets up contexts; it orders nothing else.
std::atomic<int> force_portable{0};
std::atomic<int> force_narrow{0};
std::atomic<int> force_level{-1};

unsigned detect()
{
#if defined(__x86_64__)
    // Leaf 1 ECX: PCLMULQDQ bit 1, SSSE3 bit 9, SSE4.1 bit 19, AES bit 25.
    // Leaf 7 EBX: SHA bit 29. These kernels use XMM registers only, which
    // every x86-64 kernel saves; the wide ones need the YMM state saved too.
    unsigned a = 0, b = 0, c = 0, d = 0;
    if (__get_cpuid_max(0, nullptr) < 1)
        return 0;
    __cpuid(1, a, b, c, d);
    const bool pclmul = (c >> 1) & 1, ssse3 = (c >> 9) & 1, sse41 = (c >> 19) & 1,
               aes = (c >> 25) & 1;
    unsigned caps = 0;
    if (aes && pclmul && ssse3 && sse41)
        caps |= QZ_ACCEL_AES;
    // Leaf 1 ECX: OSXSAVE bit 27, AVX bit 28; XCR0 bits 1 and 2: the system
    // saves the XMM and the upper YMM halves.
    // XCR0 bits 5-7: the opmask registers and both halves of the ZMM state.
    bool ymm = false, zmm = false;
    if (((c >> 27) & 1) && ((c >> 28) & 1)) {
        unsigned lo = 0, hi = 0;
        __asm__ volatile("xgetbv" : "=a"(lo), "=d"(hi) : "c"(0));
        ymm = (lo & 6) == 6;
        zmm = (lo & 0xe6) == 0xe6;
    }
    if (__get_cpuid_max(0, nullptr) >= 7) {
        __cpuid_count(7, 0, a, b, c, d);
        if (((b >> 29) & 1) && ssse3 && sse41)
            caps |= QZ_ACCEL_SHA;
        // Leaf 7 EBX: AVX2 bit 5; ECX: VAES bit 9, VPCLMULQDQ bit 10.
        const bool avx2 = ymm && ((b >> 5) & 1);
        if ((caps & QZ_ACCEL_AES) && avx2 && ((c >> 9) & 1) && ((c >> 10) & 1))
            caps |= QZ_ACCEL_WIDE;
        // Leaf 7 EBX: AVX-512F bit 16, AVX-512 IFMA bit 21.
        if (avx2)
            caps |= QZ_ACCEL_AVX2;
        if (avx2 && zmm && ((b >> 16) & 1)) {
            caps |= QZ_ACCEL_AVX512;
            if ((b >> 21) & 1)
                caps |= QZ_ACCEL_IFMA;
        }
    }
    return caps;
#else
    return 0;
#endif
}

unsigned caps()
{
    static const unsigned c = detect();
    return c;
}

} // namespace

int qz_crypto_accel(unsigned what)
{
    if (force_portable.load(std::memory_order_relaxed) != 0)
        return 0;
    if ((what & QZ_ACCEL_WIDE) && force_narrow.load(std::memory_order_relaxed) != 0)
        return 0;
    // The lowest level that needs each vector bit.
    const int cap = force_level.load(std::memory_order_relaxed);
    if (cap >= 0 && (((what & QZ_ACCEL_AVX2) && cap < QZ_CP_AVX2) ||
                     ((what & QZ_ACCEL_AVX512) && cap < QZ_CP_AVX512) ||
                     ((what & QZ_ACCEL_IFMA) && cap < QZ_CP_AVX512_IFMA)))
        return 0;
    return (caps() & what) == what ? 1 : 0;
}

void qz_crypto_force_narrow(int on)
{
    force_narrow.store(on != 0 ? 1 : 0, std::memory_order_relaxed);
}

void qz_crypto_force_portable(int on)
{
    force_portable.store(on != 0 ? 1 : 0, std::memory_order_relaxed);
}

void qz_crypto_force_level(int level)
{
    force_level.store(level < 0 ? -1 : level, std::memory_order_relaxed);
}
