#include "tensor/half.h"

#include <cpuid.h>
#include <immintrin.h>

#include <algorithm>
#include <bit>
#include <cstddef>

namespace kivo::core::half {

namespace {

// The hardware conversion with rounding to nearest even, eight lanes at a time; the tail goes
// through a zero-padded block so no lane reads past the caller's data.
__attribute__((target("avx,f16c"))) void to_half_f16c(const float* in, std::uint16_t* out, std::size_t n) {
  std::size_t i = 0;
  for (; i + 8 <= n; i += 8) {
    __m128i h = _mm256_cvtps_ph(_mm256_loadu_ps(in + i), _MM_FROUND_TO_NEAREST_INT);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out + i), h);
  }
  if (i < n) {
    alignas(32) float block[8] = {};
    alignas(16) std::uint16_t result[8] = {};
    std::copy(in + i, in + n, block);
    _mm_store_si128(reinterpret_cast<__m128i*>(result), _mm256_cvtps_ph(_mm256_load_ps(block), _MM_FROUND_TO_NEAREST_INT));
    std::copy(result, result + (n - i), out + i);
  }
}

__attribute__((target("avx,f16c"))) void to_f32_f16c(const std::uint16_t* in, float* out, std::size_t n) {
  std::size_t i = 0;
  for (; i + 8 <= n; i += 8) {
    __m256 f = _mm256_cvtph_ps(_mm_loadu_si128(reinterpret_cast<const __m128i*>(in + i)));
    _mm256_storeu_ps(out + i, f);
  }
  if (i < n) {
    alignas(16) std::uint16_t block[8] = {};
    alignas(32) float result[8] = {};
    std::copy(in + i, in + n, block);
    _mm256_store_ps(result, _mm256_cvtph_ps(_mm_load_si128(reinterpret_cast<const __m128i*>(block))));
    std::copy(result, result + (n - i), out + i);
  }
}

// Rounds `kept` up by one when the first dropped bit is set and a lower dropped bit or the lowest
// kept bit is set (nearest, ties to even). `dropped` is how many low bits of `value` are cut.
std::uint32_t round_shift(std::uint32_t value, unsigned dropped) {
  const std::uint32_t kept = value >> dropped;
  const std::uint32_t half_bit = 1u << (dropped - 1);
  const bool round = (value & half_bit) != 0;
  const bool sticky = (value & (half_bit - 1)) != 0;
  return kept + ((round && (sticky || (kept & 1u) != 0)) ? 1u : 0u);
}

}  // namespace

std::uint16_t from_f32(float value) {
  const std::uint32_t x = std::bit_cast<std::uint32_t>(value);
  const auto sign = static_cast<std::uint16_t>((x >> 16) & 0x8000u);
  const std::uint32_t exponent = (x >> 23) & 0xFFu;
  const std::uint32_t fraction = x & 0x7FFFFFu;
  if (exponent == 0xFF) {
    if (fraction == 0) return sign | 0x7C00u;
    return static_cast<std::uint16_t>(sign | 0x7C00u | 0x0200u | (fraction >> 13));
  }
  if (exponent >= 143) return sign | 0x7C00u;
  if (exponent >= 113) {
    // Rebias by -112; a carry out of the fraction moves into the exponent (and may reach infinity).
    const std::uint32_t magnitude = ((exponent - 112) << 23) | fraction;
    return static_cast<std::uint16_t>(sign | round_shift(magnitude, 13));
  }
  if (exponent >= 102) {
    return static_cast<std::uint16_t>(sign | round_shift(fraction | 0x800000u, 126 - exponent));
  }
  return sign;
}

float to_f32(std::uint16_t bits) {
  const std::uint32_t sign = static_cast<std::uint32_t>(bits & 0x8000u) << 16;
  const std::uint32_t exponent = (bits >> 10) & 0x1Fu;
  std::uint32_t fraction = bits & 0x3FFu;
  if (exponent == 0x1F) {
    if (fraction == 0) return std::bit_cast<float>(sign | 0x7F800000u);
    return std::bit_cast<float>(sign | 0x7FC00000u | (fraction << 13));
  }
  if (exponent == 0) {
    if (fraction == 0) return std::bit_cast<float>(sign);
    std::uint32_t biased = 113;  // 2^-14, the subnormal scale, as an f32 biased exponent
    while ((fraction & 0x400u) == 0) {
      fraction <<= 1;
      --biased;
    }
    return std::bit_cast<float>(sign | (biased << 23) | ((fraction & 0x3FFu) << 13));
  }
  return std::bit_cast<float>(sign | ((exponent + 112) << 23) | (fraction << 13));
}

// F16C is read from CPUID leaf 1 because clang's __builtin_cpu_supports does not know it; "avx"
// also covers the operating system's saving of the AVX registers.
bool has_f16c() {
  static const bool present = [] {
    unsigned eax = 0, ebx = 0, ecx = 0, edx = 0;
    return __builtin_cpu_supports("avx") && __get_cpuid(1, &eax, &ebx, &ecx, &edx) != 0 && (ecx & bit_F16C) != 0;
  }();
  return present;
}

void convert_to_half(std::span<const float> in, std::span<std::uint16_t> out, bool hardware) {
  if (hardware) {
    to_half_f16c(in.data(), out.data(), in.size());
    return;
  }
  std::transform(in.begin(), in.end(), out.begin(), from_f32);
}

void convert_to_f32(std::span<const std::uint16_t> in, std::span<float> out, bool hardware) {
  if (hardware) {
    to_f32_f16c(in.data(), out.data(), in.size());
    return;
  }
  std::transform(in.begin(), in.end(), out.begin(), to_f32);
}

}  // namespace kivo::core::half
