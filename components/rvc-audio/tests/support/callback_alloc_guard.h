#pragma once
// Proof that device callbacks allocate nothing: this test binary replaces the global operator new
// with one that counts the allocations made while the calling thread runs inside a device
// callback, and `GuardedHost` wraps any host so that every data callback it hands out runs inside
// that window, on whatever thread the host calls it.

#include <cstdint>
#include <memory>

#include "platform/audio_device.h"

namespace kivo::audio::testing {

// Allocations made inside guarded callbacks since the program started.
std::uint64_t callback_allocations();
// Guarded callback invocations since the program started.
std::uint64_t guarded_callbacks();

// A host whose devices build streams with guarded data callbacks; everything else forwards.
std::unique_ptr<platform::audio::AudioHost> guard_callbacks(platform::audio::AudioHost& inner);

}  // namespace kivo::audio::testing
