#pragma once
// The managed situation state: the situation boards lock, the stop generations and recent picks of
// each situation, the outside site's catalogue cache and the one running situation import.
//
//   auto situations = std::make_shared<SituationState>(configured_soundboard_site());
//   std::lock_guard hold(situations->boards_lock);   // every reader and writer of the document
//
// Lock order: the boards lock, then the soundboard library lock (taken inside library calls); the
// stop-generations and recent-picks locks are leaves, the recent-picks lock held from a pick until
// the playback start returns. The catalogue lock serves its waiters in arrival order; the import only
// tries it, and only tries the import permit.
//
// Thread-safe. Everything here lives in memory for the run of the program.

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "app/soundboard/situation_source/situation_site.h"
#include "app/soundboard/situation_source/source_catalogue.h"
#include "kivo-base/clock.h"
#include "kivo-base/poison_mutex.h"

namespace kivo::app {

// A lock whose waiters take it in the order they asked; try_lock never waits.
template <class T>
class FirstComeLock {
 public:
  class Guard {
   public:
    explicit Guard(FirstComeLock* owner) : owner_(owner) {}
    Guard(Guard&& other) noexcept : owner_(std::exchange(other.owner_, nullptr)) {}
    Guard& operator=(Guard&&) = delete;
    ~Guard() {
      if (owner_ != nullptr) owner_->unlock();
    }
    T& operator*() const { return owner_->value_; }
    T* operator->() const { return &owner_->value_; }

   private:
    FirstComeLock* owner_;
  };

  Guard lock() {
    std::unique_lock hold(mutex_);
    const std::uint64_t ticket = next_ticket_++;
    turn_.wait(hold, [&] { return serving_ == ticket; });
    return Guard(this);
  }
  std::optional<Guard> try_lock() {
    std::lock_guard hold(mutex_);
    if (serving_ != next_ticket_) return std::nullopt;
    ++next_ticket_;
    return Guard(this);
  }

 private:
  void unlock() {
    std::lock_guard hold(mutex_);
    ++serving_;
    turn_.notify_all();
  }

  std::mutex mutex_;
  std::condition_variable turn_;
  std::uint64_t next_ticket_ = 0;
  std::uint64_t serving_ = 0;
  T value_{};
};

// The running import: the front end's operation id as sent, and its cancel flag.
struct ActiveSituationImport {
  std::string operation_id{};
  std::shared_ptr<std::atomic<bool>> cancel_requested = std::make_shared<std::atomic<bool>>(false);
};

struct SituationState {
  explicit SituationState(SoundboardSite site_in = configured_soundboard_site(),
                          const base::Clock& clock_in = base::real_clock())
      : site(std::move(site_in)), clock(&clock_in) {}
  SituationState(const SituationState&) = delete;
  SituationState& operator=(const SituationState&) = delete;

  const SoundboardSite site;
  const base::Clock* clock;
  // Test seams of the site's client.
  SourceClientOptions client_options{};

  FirstComeLock<std::optional<std::vector<SourceSituation>>> source_catalogue;
  std::atomic<bool> import_permit{false};  // true while an import holds it
  base::PoisonMutex<std::optional<ActiveSituationImport>> active_import;

  std::mutex boards_lock;  // the situation boards lock
  base::PoisonMutex<std::map<std::string, std::uint64_t>> stop_generations;
  base::PoisonMutex<std::map<std::string, std::vector<std::string>>> recent_picks;
};

}  // namespace kivo::app
