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

enum class Function { Exp, Exp2 };

// Every 1/steps of [lo, hi] (each reduction interval of the polynomial many times over, both
// ends of it, and the flush to 0 below the range), then −∞, padded to whole vectors.
std::vector<float> arguments(int lo, int hi, int steps) {
    std::vector<float> x;
    for (int i = lo * steps; i <= hi * steps; ++i) x.push_back(float(i) / float(steps));
    x.push_back(-std::numeric_limits<float>::infinity());
    while (x.size() % 16 != 0) x.push_back(0.0f);
    return x;
}

__attribute__((target("avx2,fma,f16c"))) void onAvx2(Function f, const std::vector<float>& x, std::vector<float>& y) {
    for (std::size_t i = 0; i < x.size(); i += 8) {
        const __m256 v = _mm256_loadu_ps(x.data() + i);
        _mm256_storeu_ps(y.data() + i, f == Function::Exp ? simd::exp8(v) : simd::exp2Softmax8(v));
    }
}

__attribute__((target("avx2,fma,f16c,avx512f,avx512bw,avx512vl,avx512dq"))) void onAvx512(
    Function f, const std::vector<float>& x, std::vector<float>& y) {
    for (std::size_t i = 0; i < x.size(); i += 16) {
        const __m512 v = _mm512_loadu_ps(x.data() + i);
        _mm512_storeu_ps(y.data() + i, f == Function::Exp ? simd::exp16(v) : simd::exp2Softmax16(v));
    }
}

struct Case {
    const char* name;
    Function function;
    std::vector<float> x;
    double (*reference)(double);
    float lowest;      // below it the result is exactly 0 (a hidden key's weight)
    double tolerance;  // relative, at and above `lowest`
};

}  // namespace

// e^x and the softmax's 2^x (x ≤ 64) against the double-precision functions on every vector path.
// The tolerances: 2^x within 2e-7 (a wrong coefficient is off by 1e-6 or more), e^x within 3e-7
// (about 2 ulp; the polynomial's terms in a wrong order, or one of its lower coefficients wrong
// in the third digit, are off by 1e-6 or more).
TEST(Simd, ExpAndExp2OnEveryVectorPath) {
    if (!kernelPathSupported(KernelPath::Avx2)) GTEST_SKIP() << "no AVX2 on this CPU";
    const Case cases[] = {
        {"e^x", Function::Exp, arguments(-90, 88, 256), [](double v) { return std::exp(v); }, -87.33654f, 3e-7},
        {"2^x", Function::Exp2, arguments(-130, 64, 1024), [](double v) { return std::exp2(v); }, -125.0f, 2e-7},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<float> y(c.x.size());
        for (const KernelPath path : {KernelPath::Avx2, KernelPath::Avx512}) {
            if (!kernelPathSupported(path)) continue;
            SCOPED_TRACE(std::string(kernelPathName(path)));
            (path == KernelPath::Avx2 ? onAvx2 : onAvx512)(c.function, c.x, y);
            for (std::size_t i = 0; i < c.x.size(); ++i) {
                SCOPED_TRACE(::testing::Message() << "at " << c.x[i]);
                if (c.x[i] >= c.lowest) {
                    const double want = c.reference(double(c.x[i]));
                    ASSERT_NEAR(y[i], want, c.tolerance * want);
                } else {
                    ASSERT_EQ(y[i], 0.0f);
                }
            }
        }
    }
}
