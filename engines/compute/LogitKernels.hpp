// Kernels over one position's logits (a vocabulary of tens of thousands of floats), for the
// greedy step of a decoding loop:
//
//   firstLargest(x, n)     the index of the first of the largest values (0 for n = 0)
//   expSum(x, n, shift)    Σ e^(x − shift), the terms in fp32 (about 1 ulp each), the sum in
//                          double; x is left as it is, e^−∞ = 0
//
// x holds no NaN (check with firstNonFinite first): a NaN has no place in an order. Each kernel
// takes the current KernelPath (AVX-512, AVX2 and scalar bodies).
#pragma once

#include <cstddef>

namespace lark::engines {

std::size_t firstLargest(const float* x, std::size_t n);
double expSum(const float* x, std::size_t n, float shift);

}  // namespace lark::engines
