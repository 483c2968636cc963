/*
 * Counts the heap allocations and frees that C++ code makes while a thread is marked as running an
 * audio callback. It replaces the global new and delete operators, which check a per-thread flag
 * and add to process-wide counters. A wrapping audio host puts its own layer around each device it
 * hands out, and that layer sets the flag while a data callback runs. Scope objects set or clear
 * the same flag by hand, and tests read the totals through the accessor functions.
 */
#include "support/callback_alloc_guard.h"

#include <atomic>
#include <cstdlib>
#include <new>

namespace kivo::audio::callback_alloc_guard {

// Per thread, so allocations made by other threads during a callback are not counted. The flag and
// the counters have constant initial values, which lets the operators below run before any static
// constructor has.
thread_local bool in_callback = false;
std::atomic<std::uint64_t> allocations{0};
std::atomic<std::uint64_t> frees{0};
std::atomic<std::uint64_t> callbacks{0};

void counted_free(void* p) noexcept {
  // Deleting null releases nothing and is not counted. Relaxed order is enough because the
  // counters publish no other data.
  if (p != nullptr && in_callback) frees.fetch_add(1, std::memory_order_relaxed);
  std::free(p);
}

// Returns null on failure and leaves it to the calling operator to throw or to pass the null on.
// The request is counted before the outcome is known.
void* counted_alloc(std::size_t size, std::size_t alignment) {
  if (in_callback) allocations.fetch_add(1, std::memory_order_relaxed);
  // operator new must return a non-null pointer even for size 0, while malloc(0) may return null,
  // which would be taken for exhausted memory.
  if (size == 0) size = 1;
  // An alignment of 0 from the plain operators leads to malloc. For larger alignments the size is
  // rounded up to a multiple, as aligned_alloc expects: 100 bytes at alignment 64 become 128.
  void* p = alignment > alignof(std::max_align_t)
                ? std::aligned_alloc(alignment, (size + alignment - 1) / alignment * alignment)
                : std::malloc(size);
  return p;
}

// Must be created on the thread that runs the callback, since the flag is thread-local. The
// destructor clears the flag on a normal return and on an exception alike.
class CallbackScope {
 public:
  CallbackScope() {
    in_callback = true;
    callbacks.fetch_add(1, std::memory_order_relaxed);
  }
  ~CallbackScope() { in_callback = false; }
};

}  // namespace kivo::audio::callback_alloc_guard

void* operator new(std::size_t size) {
  if (void* p = kivo::audio::callback_alloc_guard::counted_alloc(size, 0)) return p;
  throw std::bad_alloc();
}
void* operator new[](std::size_t size) {
  if (void* p = kivo::audio::callback_alloc_guard::counted_alloc(size, 0)) return p;
  throw std::bad_alloc();
}
void* operator new(std::size_t size, std::align_val_t alignment) {
  if (void* p = kivo::audio::callback_alloc_guard::counted_alloc(size, static_cast<std::size_t>(alignment))) return p;
  throw std::bad_alloc();
}
void* operator new[](std::size_t size, std::align_val_t alignment) {
  if (void* p = kivo::audio::callback_alloc_guard::counted_alloc(size, static_cast<std::size_t>(alignment))) return p;
  throw std::bad_alloc();
}
// The nothrow forms hand the null from a failed allocation to the caller, who has to check for it.
void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
  return kivo::audio::callback_alloc_guard::counted_alloc(size, 0);
}
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept {
  return kivo::audio::callback_alloc_guard::counted_alloc(size, 0);
}
// All the delete forms end in the same std::free, which accepts memory from both malloc and
// aligned_alloc, so size and alignment are not needed. New and delete have to stay replaced
// together, or memory could reach an allocator it did not come from.
void operator delete(void* p) noexcept { kivo::audio::callback_alloc_guard::counted_free(p); }
void operator delete[](void* p) noexcept { kivo::audio::callback_alloc_guard::counted_free(p); }
void operator delete(void* p, std::size_t) noexcept { kivo::audio::callback_alloc_guard::counted_free(p); }
void operator delete[](void* p, std::size_t) noexcept { kivo::audio::callback_alloc_guard::counted_free(p); }
void operator delete(void* p, std::align_val_t) noexcept { kivo::audio::callback_alloc_guard::counted_free(p); }
void operator delete[](void* p, std::align_val_t) noexcept { kivo::audio::callback_alloc_guard::counted_free(p); }
void operator delete(void* p, std::size_t, std::align_val_t) noexcept {
  kivo::audio::callback_alloc_guard::counted_free(p);
}
void operator delete[](void* p, std::size_t, std::align_val_t) noexcept {
  kivo::audio::callback_alloc_guard::counted_free(p);
}

namespace kivo::audio::testing {

namespace pa = base::audio;

// Totals for the whole process that nothing here resets, so a test should compare the values
// before and after the work it measures.
std::uint64_t callback_allocations() { return callback_alloc_guard::allocations.load(); }
std::uint64_t callback_frees() { return callback_alloc_guard::frees.load(); }

// Marks the current thread by hand without adding to the callback count. The earlier flag value is
// saved and put back, so these scopes can nest if they end in reverse order on the same thread.
DeviceThreadScope::DeviceThreadScope() : outer_(callback_alloc_guard::in_callback) {
  callback_alloc_guard::in_callback = true;
}
DeviceThreadScope::~DeviceThreadScope() { callback_alloc_guard::in_callback = outer_; }
// The opposite of the scope above: pauses counting for work inside a counted region, then restores
// the earlier state.
UncountedScope::UncountedScope() : outer_(callback_alloc_guard::in_callback) {
  callback_alloc_guard::in_callback = false;
}
UncountedScope::~UncountedScope() { callback_alloc_guard::in_callback = outer_; }
std::uint64_t guarded_callbacks() { return callback_alloc_guard::callbacks.load(); }

namespace {

// Stands in for a device and forwards its queries unchanged; only the data callbacks given to the
// build functions are altered.
class GuardedDevice final : public pa::DeviceBackend {
 public:
  explicit GuardedDevice(pa::AudioDevice inner) : inner_(std::move(inner)) {}

  pa::DeviceResult<std::string> name() const override { return inner_.name(); }
  std::string id() const override { return inner_.id(); }
  pa::Direction direction() const override { return inner_.direction(); }
  bool has_supported_config() const override { return inner_.has_supported_config(); }
  pa::DeviceResult<pa::SupportedStreamConfig> default_config() const override {
    // The backend interface has one default_config for both directions, while the wrapped device
    // has two, so its direction decides.
    return inner_.is_capture() ? inner_.default_input_config() : inner_.default_output_config();
  }
  pa::DeviceResult<pa::AudioStream> build_input_stream(const pa::StreamConfig& config, pa::SampleFormat format,
                                                       pa::InputDataCallback data,
                                                       pa::StreamErrorCallback error) override {
    return inner_.build_input_stream(
        config, format,
        [data = std::move(data)](const pa::InputBuffer& buffer, const pa::InputCallbackInfo& info) mutable {
          callback_alloc_guard::CallbackScope scope;
          return data(buffer, info);
        },
        std::move(error));
  }
  pa::DeviceResult<pa::AudioStream> build_output_stream(const pa::StreamConfig& config, pa::SampleFormat format,
                                                        pa::OutputDataCallback data,
                                                        pa::StreamErrorCallback error) override {
    return inner_.build_output_stream(
        config, format,
        [data = std::move(data)](pa::OutputBuffer& buffer, const pa::OutputCallbackInfo& info) mutable {
          callback_alloc_guard::CallbackScope scope;
          return data(buffer, info);
        },
        std::move(error));
  }

 private:
  pa::AudioDevice inner_;
};

// Keeps only a reference to the wrapped host, which must therefore outlive this object.
class GuardedHost final : public pa::AudioHost {
 public:
  explicit GuardedHost(pa::AudioHost& inner) : inner_(inner) {}

  pa::DeviceResult<std::vector<pa::AudioDevice>> devices() override {
    auto devices = inner_.devices();
    // A failed listing is returned as it is, with its error.
    if (!devices) return devices;
    std::vector<pa::AudioDevice> out;
    for (auto& device : *devices) out.push_back(wrap(std::move(device)));
    return out;
  }
  std::optional<pa::AudioDevice> default_input_device() override { return wrap(inner_.default_input_device()); }
  std::optional<pa::AudioDevice> default_output_device() override { return wrap(inner_.default_output_device()); }

 private:
  static pa::AudioDevice wrap(pa::AudioDevice device) {
    return pa::AudioDevice(std::make_shared<GuardedDevice>(std::move(device)));
  }
  static std::optional<pa::AudioDevice> wrap(std::optional<pa::AudioDevice> device) {
    if (!device) return std::nullopt;
    // Passing the device itself, not the optional, selects the overload above; passing the
    // optional would make this function call itself.
    return wrap(std::move(*device));
  }

  pa::AudioHost& inner_;
};

}  // namespace

std::unique_ptr<pa::AudioHost> guard_callbacks(pa::AudioHost& inner) { return std::make_unique<GuardedHost>(inner); }

}  // namespace kivo::audio::testing
