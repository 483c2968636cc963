#pragma once
// Proof that device callbacks allocate and free nothing: this test binary replaces the global
// operator new and delete with ones that count the allocations and frees made while the calling
// thread runs inside a device callback, and `GuardedHost` wraps any host so that every data
// callback it hands out runs inside that window, on whatever thread the host calls it.

#include <cstdint>
#include <memory>

#include "kivo-base/audio_device.h"

namespace kivo::audio::testing {

// Allocations made inside guarded callbacks since the program started.
std::uint64_t callback_allocations();
// Frees made inside guarded callbacks since the program started.
std::uint64_t callback_frees();
// Guarded callback invocations since the program started.
std::uint64_t guarded_callbacks();

// Counts what the current thread allocates and frees while it lives, as inside a callback: for
// code that runs on a device thread and is called directly by a test.
class DeviceThreadScope {
 public:
  DeviceThreadScope();
  ~DeviceThreadScope();
  DeviceThreadScope(const DeviceThreadScope&) = delete;
  DeviceThreadScope& operator=(const DeviceThreadScope&) = delete;

 private:
  bool outer_;
};

// Inside a counted scope, what the current thread allocates and frees while this lives is not
// counted: for a stand-in that does another thread's work on the calling thread.
class UncountedScope {
 public:
  UncountedScope();
  ~UncountedScope();
  UncountedScope(const UncountedScope&) = delete;
  UncountedScope& operator=(const UncountedScope&) = delete;

 private:
  bool outer_;
};

// A host whose devices build streams with guarded data callbacks; everything else forwards.
std::unique_ptr<base::audio::AudioHost> guard_callbacks(base::audio::AudioHost& inner);

}  // namespace kivo::audio::testing
