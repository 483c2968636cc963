#pragma once
// Hands an object built on a control thread to the audio thread and the replaced object back, so
// that the audio thread neither allocates nor frees.
//
//   handoff.publish(std::make_unique<Response>(...));   // control thread: frees what came back
//   if (handoff.adopt(current)) restart();              // audio thread, at a block start
//
// One publishing thread and one adopting thread. `publish` first frees what the audio thread
// handed back, then replaces the value waiting to be adopted (freeing it if the audio thread never
// took it). `adopt` takes the newest published value and parks the one it replaces in a return
// slot; the publisher frees it at its next call, or the handoff's destructor does. Between two
// publishes the audio thread can park at most two values (the one waiting when the publisher last
// collected and the one it then published), so two return slots always leave room and `adopt`
// never has to wait for the publisher. Every step is one atomic exchange, load or store.

#include <array>
#include <atomic>
#include <memory>

namespace kivo::dsp {

template <class T>
class ResponseHandoff {
 public:
  ResponseHandoff() = default;
  ResponseHandoff(const ResponseHandoff&) = delete;
  ResponseHandoff& operator=(const ResponseHandoff&) = delete;
  ~ResponseHandoff() {
    collect();
    std::unique_ptr<T> unadopted(pending_.exchange(nullptr, std::memory_order_acquire));
  }

  // Control thread.
  void publish(std::unique_ptr<T> value) {
    collect();
    std::unique_ptr<T> unadopted(pending_.exchange(value.release(), std::memory_order_acq_rel));
  }

  // Control thread: frees the values the audio thread handed back.
  void collect() {
    for (auto& slot : returned_) std::unique_ptr<T> freed(slot.exchange(nullptr, std::memory_order_acquire));
  }

  // Audio thread: replaces `current` by the newest published value; true when it did.
  bool adopt(std::unique_ptr<T>& current) noexcept {
    if (pending_.load(std::memory_order_relaxed) == nullptr) return false;
    std::atomic<T*>* free_slot = nullptr;
    for (auto& slot : returned_) {
      if (slot.load(std::memory_order_acquire) == nullptr) {
        free_slot = &slot;
        break;
      }
    }
    if (free_slot == nullptr) return false;
    T* next = pending_.exchange(nullptr, std::memory_order_acq_rel);
    if (next == nullptr) return false;
    free_slot->store(current.release(), std::memory_order_release);
    current.reset(next);  // `current` is empty here: nothing is freed
    return true;
  }

 private:
  std::atomic<T*> pending_{nullptr};
  std::array<std::atomic<T*>, 2> returned_{};
};

}  // namespace kivo::dsp
