#pragma once
// The effects use the shared complex FFT of kivo-base under their own namespace's name.

#include "kivo-base/complex_fft.h"

namespace kivo::dsp {

using base::ComplexFft;

}  // namespace kivo::dsp
