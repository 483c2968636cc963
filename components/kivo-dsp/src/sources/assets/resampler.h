#pragma once
// Windowed-sinc resampling of carrier assets: each section on its own, 65 taps per output sample
// weighted by a Kaiser window (beta 8) read from one shared 4098-entry table, taps wrapping around
// inside the section so a loop's start draws on its end. Cut-off 0.47 of the lower Nyquist.
//
// Pure; any thread. Allocates the new asset.

#include <cstdint>

#include "kivo-dsp/carrier_assets.h"

namespace kivo::dsp {

// The asset at `rate` Hz: same id and digest, only its sections' samples, end to end, each
// section resampled to max(round(len x rate / asset.rate), 1) samples.
CarrierAsset resample_carrier(const CarrierAsset& asset, std::uint32_t rate);

}  // namespace kivo::dsp
