// crypto_paths — runs a crypto test case once per implementation: the
// accelerated path (skipped where the processor lacks it) and the portable
// one forced. Contexts set up in a case take the case's path; the cases
// check the context's flag so that a dispatch fault cannot pass unseen.
#pragma once

#include "crypto.h"

#include <gtest/gtest.h>

#include <ostream>
#include <string>

namespace qzt {

enum class path { accel, portable };

inline void PrintTo(path p, std::ostream *os)
{
    *os << (p == path::accel ? "accel" : "portable");
}

inline std::string path_name(const testing::TestParamInfo<path> &i)
{
    return i.param == path::accel ? "accel" : "portable";
}

// Feature is the QZ_ACCEL_* bit the accelerated path needs.
template <int Feature> class OnPath : public testing::TestWithParam<path> {
protected:
    void SetUp() override
    {
        qz_crypto_force_portable(GetParam() == path::portable);
        if (GetParam() == path::accel && !qz_crypto_accel(Feature))
            GTEST_SKIP() << "this processor has no accelerated path for these cases";
    }
    void TearDown() override { qz_crypto_force_portable(0); }
    int want_accel() const { return GetParam() == path::accel ? 1 : 0; }
};

} // namespace qzt

#define QZ_ON_BOTH_PATHS(suite)                                                          \
    INSTANTIATE_TEST_SUITE_P(Paths, suite, testing::Values(qzt::path::accel, qzt::path::portable), \
                             qzt::path_name)
