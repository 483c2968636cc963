#pragma once
// The slot an effect chain runs from: the chain behind its own lock, what the last holder left it
// as, published so that a watcher or a control thread reads it without taking the lock, and a
// queue of changes that a control thread hands the chain without taking the lock.
//
//   ChainSlot slot;
//   { auto held = slot.lock(); held->prepare(48000); }   // control: one short step, then released
//   { auto held = slot.lock_to_run(); held->process_in_place(block, 48000); }   // the runner
//   ChainSlot::Reading seen = slot.reading();             // any thread, never takes the lock
//   std::vector<dsp::ControlTraceEntry> knobs = slot.macros();   // control, never the chain's lock
//   ChainSlot::Outline laid_out = slot.outline();         // control, never the chain's lock
//   ChainSlot::ControlValues now = slot.control_values(); // control, never the chain's lock
//   dsp::VoicePreset running = slot.effect_settings("Voice");  // control, never the chain's lock
//   slot.queue_edit(edit);                                // control, never the chain's lock
//   slot.queue_replacement(std::move(change));            // control, never the chain's lock
//   slot.queue_reset();                                   // control, never the chain's lock
//   slot.queue_resume();                                  // control, never the chain's lock
//   slot.queue_exchange(std::move(chain), true);          // control, never the chain's lock
//   std::optional<dsp::EffectChain> was = slot.take_replaced();  // control, once it came back
//
// Every release of the lock publishes a `Reading` of the chain as the holder leaves it. The
// publication is a sequence count over atomics: the releasing holder writes it without waiting
// (holders are serialised by the lock); a reader retries while a release is being published, so
// it never mixes two releases. What a holder does now is not in the reading until it releases.
//
// A release of `lock` also copies the macros of the chain's plan and its outline (its effects'
// identities and the plan's bindings, what typed edits address) into a mirror behind a lock of
// its own, which the runner's `lock_to_run` never takes: a control thread that only reads the
// reading, the macros or the outline takes no lock the runner takes. A queued replacement mirrors
// the chain it installs at once, and a queued macro edit the position it moves to. The chain's
// lock inherits priority (kivo-base/inheriting_mutex.h). The reading allocates nothing; the mirror
// allocates on control threads only.
//
// Every release also publishes the values the plan's controls and analysis hold as the holder
// leaves them (`ControlValues`, a fixed-size copy that allocates nothing) through a latest-value
// slot; control threads take it under a lock of their own that no holder of the chain's lock takes.
//
// The outline also keeps each effect's settings (its enabled flag and parameters) as a control
// thread laid them out, and follows every change queued since (typed values, a bypass, a whole
// setting handed over) and every value a control thread hands an effect outside the queue
// (`mirror_effect_param`); what the plan's controls write into effects comes from the published
// control values. `effect_settings` reads them back without the chain's lock, as the running
// effects' `params` would give them.
//
// Queued changes: a typed edit (`dsp::ChainEdit`), a reset of the chain's signal state (from
// silence, or for the voice it ran on before a pause), a replacement laid out whole on the control
// thread (`dsp::ChainReplacement`), or a chain that takes the running one's place whole
// (`queue_exchange`), taken in the order they were queued by whoever next takes the chain's lock,
// before it gets the chain: the runner at block start, or a control thread's `lock`. Taking them
// allocates and frees nothing on the runner: a replacement goes back, with what the chain let go
// of, through a second queue that the next `queue_*` call, `lock` or `take_replaced` on a control
// thread empties and drops (keeping the chain an exchange asked to keep). A change made against a
// chain that no longer runs is dropped and counted in `stale_count`. Producers are serialised by a lock of their own that the runner never takes. The
// first queue holds 256 changes; beyond that they wait, in order, on the control side, and move
// into the queue with the next `queue_*` call, or are taken directly by the next `lock`.

#include <array>
#include <atomic>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "kivo-base/inheriting_mutex.h"
#include "kivo-base/json.h"
#include "kivo-base/latest_value.h"
#include "kivo-dsp/chain_edit_queue.h"
#include "kivo-dsp/control_runtime.h"
#include "kivo-dsp/effect_chain.h"
#include "kivo-dsp/graph_analysis.h"
#include "kivo-dsp/graph_plan.h"
#include "kivo-dsp/spsc_ring.h"
#include "kivo-dsp/voice_preset.h"

namespace kivo::audio {

class ChainSlot {
 public:
  // The chain as a release of the lock left it.
  struct Reading {
    std::uint64_t id = 0;
    // The rate of the chain's last accepted block, Hz; 0 before any.
    std::uint32_t sample_rate = 0;
    // The rate `needs_rate_rebuild` was asked about: `sample_rate`, else the rate the chain was
    // last prepared for; 0 when neither (then nothing needs a rebuild).
    std::uint32_t rebuild_checked_rate = 0;
    // Some effect must be rebuilt to run at `rebuild_checked_rate` (`Effect::needs_rate_rebuild`).
    bool needs_rate_rebuild = false;
    bool has_plan = false;
    bool is_auto_ordered = false;  // the plan orders itself (a flat preset compiled as a graph)

    friend bool operator==(const Reading&, const Reading&) = default;
  };

  // The values a graph chain's controls and analysis hold, numbers only: their names are the
  // outline's. Entries past a kind's capacity (beyond what a preset document may hold) are left
  // out and counted in the kind's count alone.
  struct ControlValues {
    static constexpr std::size_t kMaxMacros = 8;
    static constexpr std::size_t kMaxModulators = 8;
    static constexpr std::size_t kMaxBindings = 128;
    struct Binding {
      float base = 0.0f;
      float macro_value = 0.0f;   // base plus every macro offset
      float target_value = 0.0f;
      float applied = 0.0f;       // last value written
    };
    std::uint64_t chain_id = 0;
    std::uint64_t release = 0;  // the count of releases, this one included
    bool has_controls = false;
    bool has_analysis = false;
    std::uint32_t macro_count = 0;
    std::uint32_t modulator_count = 0;
    std::uint32_t binding_count = 0;
    std::array<float, kMaxMacros> macro_values{};
    std::array<float, kMaxModulators> modulator_outputs{};
    std::array<Binding, kMaxBindings> bindings{};
    dsp::AnalysisSnapshot analysis{};  // the newest snapshot, or a default one before any
  };

  // One effect of the chain as a control thread laid it out, in `EffectChain::effects()` order
  // then (a re-sort may move it since; typed edits find it by `effect`).
  struct OutlineEffect {
    std::optional<std::string> instance_id;
    std::string_view type_id;              // the effect's static type id
    const dsp::Effect* effect = nullptr;   // identity only, never dereferenced
    std::vector<std::string> bound_param_keys;  // its parameters the plan's controls bind
    // A native-stereo effect the plan runs in stereo (it was told `set_stereo(true)`).
    bool runs_stereo = false;
    std::span<const dsp::ParamDescriptor> descriptors;  // the effect's own, static
    bool is_enabled = true;
    // As a control thread laid the effect out, then as the changes queued and mirrored since set it.
    base::json::Value params;
    // The release count when a change of `params` was last mirrored: the published values of the
    // plan's controls show that change from two releases on (the one that may have been under way,
    // and the next, which took it).
    std::uint64_t mirrored_release = 0;
  };
  // The effect parameter a binding of the plan's controls writes, by the binding's position.
  struct BoundParam {
    static constexpr std::uint32_t kNoEffect = 0xFFFF'FFFF;
    std::uint32_t effect_position = kNoEffect;  // in `effects`; kNoEffect for a binding of no effect
    std::string param_key;
  };
  // The structure of the chain the slot holds once what is queued is taken: what a live edit
  // addresses. A live edit never changes it.
  struct Outline {
    std::uint64_t chain_id = 0;
    bool has_plan = false;
    bool is_auto_ordered = false;  // the plan orders itself (a flat preset compiled as a graph)
    std::vector<OutlineEffect> effects;
    // Of a graph chain's plan: its branch gains and blends, which typed edits address by position.
    std::vector<dsp::BranchBinding> branch_bindings;
    std::vector<dsp::BlendBinding> blend_bindings;
    // Of the plan's controls: each modulator's id and each binding's target path
    // (`dsp::format_param_target_path`), in the plan's order.
    std::vector<std::string> modulator_ids;
    std::vector<std::string> binding_targets;
    std::vector<BoundParam> bound_params;  // per binding, in the plan's order
    // The control values of the chain when it was laid out.
    ControlValues laid_out_values;
  };

  class Guard {
   public:
    Guard(Guard&& other) noexcept
        : lock_(std::move(other.lock_)), slot_(other.slot_), mirrors_macros_(other.mirrors_macros_) {}
    Guard& operator=(Guard&&) = delete;
    ~Guard() {
      if (!lock_.owns_lock()) return;
      slot_->publish();
      if (mirrors_macros_) slot_->mirror_macros();
    }

    dsp::EffectChain& operator*() const noexcept { return slot_->chain_; }
    dsp::EffectChain* operator->() const noexcept { return &slot_->chain_; }

   private:
    friend class ChainSlot;
    Guard(std::unique_lock<base::InheritingMutex> held, ChainSlot& slot, bool mirrors_macros)
        : lock_(std::move(held)), slot_(&slot), mirrors_macros_(mirrors_macros) {}
    std::unique_lock<base::InheritingMutex> lock_;
    ChainSlot* slot_;
    bool mirrors_macros_;
  };

  explicit ChainSlot(dsp::EffectChain chain = dsp::EffectChain());
  ChainSlot(const ChainSlot&) = delete;
  ChainSlot& operator=(const ChainSlot&) = delete;

  // Control threads. Waits while another thread holds the lock; takes what is queued and drops
  // what replacements gave back; the release refreshes `macros` and `outline`.
  Guard lock();
  // The thread that runs the chain. Waits while another thread holds the lock; the release
  // publishes the reading and the control values alone and allocates nothing.
  Guard lock_to_run();
  // As `lock_to_run` when nobody holds the lock, else none; never waits.
  std::optional<Guard> try_lock_to_run();

  // The chain as the last release left it (or as it was made); any thread, without the lock.
  Reading reading() const noexcept;
  // `reading().id`, in one atomic read.
  std::uint64_t held_id() const noexcept { return id_.load(std::memory_order_acquire); }
  // The macros of the chain's plan (`dsp::control_trace`) as the last release of `lock` (or the
  // construction) left them; empty without controls. Control threads; allocates.
  std::vector<dsp::ControlTraceEntry> macros() const;
  // The chain's outline as the last release of `lock`, queued replacement (or the construction)
  // left it. Control threads; allocates.
  Outline outline() const;
  // The control values as the last release (or the construction) left them. Control threads.
  ControlValues control_values() const;
  // The effects of the chain the slot holds once what is queued is taken, in the outline's order,
  // as `dsp::snapshot_effects(chain.effects(), name)` of it would give them once it ran: the
  // settings the outline follows, and each parameter a binding of the plan's controls writes at
  // the value the last release published (once that release follows the parameter's last mirrored
  // change). Control threads; never the chain's lock; allocates.
  dsp::VoicePreset effect_settings(std::string_view name) const;
  // Shows `value` as the parameter `key` of the outline's effect `effect` (an identity), for a
  // value a control thread handed that effect outside this slot's queue (the live edit channel);
  // nothing when the outline holds no such effect. Control threads; never the chain's lock.
  void mirror_effect_param(const dsp::Effect* effect, std::string_view key, float value);

  static constexpr std::size_t kQueueCapacity = 256;

  // Queues `edit` for the chain. Control threads; never takes the chain's lock; waits only on other
  // producers. Drops what earlier replacements gave back.
  void queue_edit(const dsp::ChainEdit& edit);
  // Queues a replacement (prepared for the rate the chain runs at, see `dsp::ChainReplacement`)
  // and mirrors the macros of its plan at once; one in the parameter form keeps the chain and its
  // macros. As `queue_edit`.
  void queue_replacement(std::unique_ptr<dsp::ChainReplacement> change);
  // Queues `EffectChain::reset` of whatever chain the slot holds when it is taken: a chain that
  // is not running now starts its next block from silence. As `queue_edit`.
  void queue_reset();
  // Queues `EffectChain::reset_for_same_input` and then `prime_from_input` of whatever chain the
  // slot holds when it is taken: a chain that goes on with the voice it ran on before a pause
  // joins that voice within its next block. A chain that keeps no input (never prepared) is only
  // reset so. As `queue_edit`.
  void queue_resume();
  // Queues `replacement` to take the place of whatever chain the slot holds when it is taken, whole
  // and at once, as a move of the one chain into the other's place (no handoff, nothing prepared),
  // and mirrors it at once as `queue_replacement` does. With `keeps_replaced` the chain it takes the
  // place of comes back for `take_replaced`, else it is dropped on a control thread. As `queue_edit`.
  void queue_exchange(dsp::EffectChain replacement, bool keeps_replaced);
  // The chain the last exchange queued with `keeps_replaced` took the place of, once it was taken
  // and came back; none before, and none once taken. Control threads; never the chain's lock.
  std::optional<dsp::EffectChain> take_replaced();
  // Withdraws the last exchange queued with `keeps_replaced` while no holder has taken it and no
  // replacement was queued behind it: it is then never installed, the chain it was to replace runs
  // on, and the outline, macros and expected id are again those from before it. True when
  // withdrawn; false when none waits, a replacement waits behind it or a holder took it already
  // (the chain it replaced then comes back to `take_replaced` once taken). Control threads; never
  // the chain's lock.
  bool withdraw_kept_exchange();
  // The chain id the slot holds once what is queued is taken: the id of the last queued
  // replacement while it waits, else `held_id()`. Any thread, without the lock.
  std::uint64_t expected_id() const noexcept;
  // Queued changes not yet taken (may briefly read one high while a change is being queued).
  std::uint64_t queued_count() const noexcept { return queued_.load(std::memory_order_acquire); }
  // Changes dropped because the chain they were made against no longer ran (another id, an effect
  // gone, another rate), since construction.
  std::uint64_t stale_count() const noexcept { return stale_.load(std::memory_order_relaxed); }

 private:
  enum class Reset : std::uint8_t { kNone, kFromSilence, kSameInput };
  struct Change {
    dsp::ChainEdit edit;                                  // when neither of the others
    std::unique_ptr<dsp::ChainReplacement> replacement;
    Reset resets = Reset::kNone;
    bool exchanges = false;  // `replacement->chain` takes the running chain's place whole
    std::uint64_t kept_serial = 0;  // of an exchange that keeps what it replaces; 0 for any other
  };
  // The mirror and the expected id from before an exchange that keeps what it replaces, which a
  // withdrawal brings back.
  struct BeforeKept {
    Outline outline;
    std::vector<dsp::ControlTraceEntry> macros;
    std::uint64_t expected_id = 0;
    std::uint64_t exchange_id = 0;  // the id of the chain the exchange brings
  };
  // The claim on that exchange, `kept_claim_`: its serial times 4 plus one of these.
  static constexpr std::uint64_t kClaimQueued = 1;
  static constexpr std::uint64_t kClaimTaken = 2;
  static constexpr std::uint64_t kClaimWithdrawn = 3;
  using Spent = std::unique_ptr<dsp::ChainReplacement>;

  ChainSlot(dsp::EffectChain chain, dsp::SpscRing<Change>::Ends changes, dsp::SpscRing<Spent>::Ends spent);

  // Under the lock, by the releasing holder.
  void publish() noexcept;
  void mirror_macros();
  // Under the lock, by the new holder: applies what is queued. `on_control` also takes the changes
  // waiting on the control side and drops what replacements give back on this thread.
  void take_queued(bool on_control) noexcept;
  // One change; false when a replacement's leftovers found no room to go back (it is then kept in
  // `spent_waiting_` and nothing more is taken this time).
  bool take(Change& change, bool on_control) noexcept;
  // Under `macros_mutex_`: a typed edit's or a whole setting's values in the outline.
  void mirror_edit(const dsp::ChainEdit& edit);
  void mirror_donor(const dsp::ChainReplacement& change);
  // Under `producer_mutex_`.
  void drop_spent();
  void enqueue(Change change);
  void enqueue_held(Change change);
  // Control threads: drops what a replacement gave back, keeping the chain an exchange with
  // `keeps_replaced` handed back.
  void drop(Spent spent);
  // The mirror of a replacement that gives the chain another id, taking `macros_mutex_`.
  void mirror_replacement(const dsp::EffectChain& next, std::span<const dsp::Effect* const> kept);

  base::InheritingMutex mutex_;
  dsp::EffectChain chain_;
  // Odd while a release is being published.
  std::atomic<std::uint64_t> sequence_{0};
  std::atomic<std::uint64_t> id_{0};
  std::atomic<std::uint32_t> sample_rate_{0};
  std::atomic<std::uint32_t> rebuild_checked_rate_{0};
  std::atomic<std::uint8_t> flags_{0};
  // Taken under the chain's lock by a releasing control thread, and alone by `macros`; never by
  // the runner.
  mutable std::mutex macros_mutex_;
  std::vector<dsp::ControlTraceEntry> macros_;
  Outline outline_;  // under `macros_mutex_`
  // Written by the releasing holder; taken under `control_values_mutex_`, which no holder of the
  // chain's lock takes.
  mutable base::LatestValue<ControlValues> control_values_;
  mutable std::mutex control_values_mutex_;
  ControlValues control_values_scratch_;  // under the chain's lock
  std::atomic<std::uint64_t> releases_{0};  // written by the releasing holder

  // Taken by producers only, never by a holder of the chain's lock but `lock`'s (chain lock first).
  std::mutex producer_mutex_;
  dsp::SpscProducer<Change> changes_in_;      // under `producer_mutex_`
  std::deque<Change> changes_waiting_;        // under `producer_mutex_`: the queue was full
  dsp::SpscConsumer<Change> changes_out_;     // under the chain's lock
  dsp::SpscProducer<Spent> spent_in_;         // under the chain's lock
  Spent spent_waiting_;                       // under the chain's lock
  dsp::SpscConsumer<Spent> spent_out_;        // under `producer_mutex_`
  // The exchange whose replaced chain is kept (identity only), and that chain once it came back.
  std::atomic<const dsp::ChainReplacement*> keeps_replaced_{nullptr};
  // Whoever takes that exchange claims it first (queued to taken), a withdrawal claims it for
  // itself (queued to withdrawn): one of the two wins, without a lock.
  std::atomic<std::uint64_t> kept_claim_{0};
  std::uint64_t kept_serial_ = 0;           // under `producer_mutex_`
  std::optional<BeforeKept> before_kept_;  // under `producer_mutex_`
  std::mutex replaced_mutex_;  // taken alone, by control threads
  std::optional<dsp::EffectChain> replaced_;  // under `replaced_mutex_`
  std::atomic<std::uint64_t> queued_{0};
  std::atomic<std::uint64_t> stale_{0};
  std::atomic<std::uint64_t> expected_id_{0};
  std::atomic<std::uint64_t> replacements_queued_{0};
  std::atomic<std::uint64_t> replacements_taken_{0};  // published after `id_` by the release
  std::uint64_t replacements_taken_held_ = 0;          // under the chain's lock
};

}  // namespace kivo::audio
