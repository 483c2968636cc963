#pragma once
// The process-wide carrier registry, created empty on first use. Callers outside this folder go
// through lock_carrier_registry().

#include "kivo-dsp/carrier_assets.h"

namespace kivo::dsp {

GuardedCarrierRegistry& process_carrier_registry();

}  // namespace kivo::dsp
