// (GCC 12 reports its own AVX-512 intrinsics as maybe uninitialised)
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

#include "engines/compute/KernelPath.hpp"
#include "engines/compute/Simd.hpp"

using namespace lark::engines;

namespace {

// Arguments of the softmax's 2^x: every 1/1024 of [−130, 0] (each reduction interval of the
// polynomial many times over, both ends of it, and the clamp below −125), then −∞.
std::vector<float> exp2Arguments() {
    std::vector<float> x;
    for (int i = -130 * 1024; i <= 0; ++i) x.push_back(float(i) / 1024.0f);
    x.push_back(-std::numeric_limits<float>::infinity());
    while (x.size() % 16 != 0) x.push_back(0.0f);
    return x;
}

__attribute__((target("avx2,fma,f16c"))) void exp2Avx2(const std::vector<float>& x, std::vector<float>& y) {
    for (std::size_t i = 0; i < x.size(); i += 8)
        _mm256_storeu_ps(y.data() + i, simd::exp2Negative8(_mm256_loadu_ps(x.data() + i)));
}

__attribute__((target("avx2,fma,f16c,avx512f,avx512bw,avx512vl,avx512dq"))) void exp2Avx512(
    const std::vector<float>& x, std::vector<float>& y) {
    for (std::size_t i = 0; i < x.size(); i += 16)
        _mm512_storeu_ps(y.data() + i, simd::exp2Negative16(_mm512_loadu_ps(x.data() + i)));
}

// Within 2e-7 of 2^x relative (a wrong coefficient is off by 1e-6 or more) where x ≥ −125, and
// exactly 0 below (a hidden key's weight).
void expectExp2(const std::vector<float>& x, const std::vector<float>& y) {
    for (std::size_t i = 0; i < x.size(); ++i) {
        SCOPED_TRACE(::testing::Message() << "2^" << x[i]);
        if (x[i] >= -125.0f) {
            const double want = std::exp2(double(x[i]));
            ASSERT_NEAR(y[i], want, 2e-7 * want);
        } else {
            ASSERT_EQ(y[i], 0.0f);
        }
    }
}

}  // namespace

TEST(Simd, Exp2OfTheSoftmaxsArgumentsOnEveryVectorPath) {
    const std::vector<float> x = exp2Arguments();
    std::vector<float> y(x.size());
    if (!kernelPathSupported(KernelPath::Avx2)) GTEST_SKIP() << "no AVX2 on this CPU";
    exp2Avx2(x, y);
    expectExp2(x, y);
    if (kernelPathSupported(KernelPath::Avx512)) {
        exp2Avx512(x, y);
        expectExp2(x, y);
    }
}
