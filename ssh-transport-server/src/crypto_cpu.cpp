// crypto_cpu — which implementation a new context takes: the processor's
// AES-NI/PCLMULQDQ and SHA extensions when it has them, else the portable
// code. The processor is asked once (a function-local static, safe under
// concurrent first use); a test-only switch forces the portable path.
#include "crypto.h"

#include <atomic>

#if defined(__x86_64__)
#include <cpuid.h>
#endif

namespace {

// Relaxed is enough: the switch is flipped by a test between its cases, on
// the thread that then sets up contexts; it orders nothing else.
std::atomic<int> force_portable{0};

unsigned detect()
{
#if defined(__x86_64__)
    // Leaf 1 ECX: PCLMULQDQ bit 1, SSSE3 bit 9, SSE4.1 bit 19, AES bit 25.
    // Leaf 7 EBX: SHA bit 29. The kernels use XMM registers only, which
    // every x86-64 kernel saves, so no XGETBV check is needed.
    unsigned a = 0, b = 0, c = 0, d = 0;
    if (__get_cpuid_max(0, nullptr) < 1)
        return 0;
    __cpuid(1, a, b, c, d);
    const bool pclmul = (c >> 1) & 1, ssse3 = (c >> 9) & 1, sse41 = (c >> 19) & 1,
               aes = (c >> 25) & 1;
    unsigned caps = 0;
    if (aes && pclmul && ssse3 && sse41)
        caps |= QZ_ACCEL_AES;
    if (__get_cpuid_max(0, nullptr) >= 7) {
        __cpuid_count(7, 0, a, b, c, d);
        if (((b >> 29) & 1) && ssse3 && sse41)
            caps |= QZ_ACCEL_SHA;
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
    return (caps() & what) == what ? 1 : 0;
}

void qz_crypto_force_portable(int on)
{
    force_portable.store(on != 0 ? 1 : 0, std::memory_order_relaxed);
}
