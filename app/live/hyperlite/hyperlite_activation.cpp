/*
 * Loads a catalogue voice on a thread of its own, swaps it into the live session and answers with
 * a JSON status. Activation resolves the voice's folder, takes the busy flag and then a voice
 * switch lease, joins the loader thread, and commits if the lease is still current under the
 * switch slot's lock. Unload goes through a direct change on the same slot instead. Both raise
 * element 0 of the voice change counter before they touch the live voice and element 1 near their
 * end, and both move the old voice out under the fast-voice slot's lock but destroy it after that
 * lock is gone.
 */
#include "app/live/hyperlite/hyperlite_activation.h"

#include <exception>
#include <mutex>
#include <utility>
#include <variant>

#include "app/library/voice_library/voice_library.h"
#include "app/live/hyperlite/hyperlite_storage.h"
#include "app/live/live_voice/live_voice.h"
#include "app/live/live_voice/live_voice_state.h"
#include "app/voice_setup/app_state/backend_activation.h"
#include "app/voice_setup/app_state/live_parameters.h"
#include "kivo-base/poison_mutex.h"
#include "kivo-audio/conversion_services.h"
#include "kivo-beatrice/bundle.h"
#include "kivo-beatrice/voice.h"
#include "kivo-base/named_thread.h"

namespace kivo::app {
namespace {

using base::json::Value;


// Releases the activation flag on every path once taken.
class ActivationFlag {
 public:
  explicit ActivationFlag(std::atomic<bool>& flag) : flag_(flag) {}
  ActivationFlag(const ActivationFlag&) = delete;
  ActivationFlag& operator=(const ActivationFlag&) = delete;
  ~ActivationFlag() {
    // A guard that lost the race has held_ false and leaves the flag to the activation that owns
    // it.
    if (held_) flag_.store(false);
  }
  // The exchange sets the flag and returns its old value in one step, so of two concurrent callers
  // just one sees false and becomes the holder. Call it once per guard: a second call would read
  // the guard's own true, clear held_ and leave the flag set after destruction.
  bool try_take() { return held_ = !flag_.exchange(true); }

 private:
  std::atomic<bool>& flag_;
  bool held_ = false;
};

// The outcome of a load that ended in an exception. It is also the value the outcome starts with,
// so a thread that stored nothing reads as a failed load and not as a voice.
struct LoadPanicked {};
using LoadOutcome = std::variant<std::unique_ptr<audio::BeatriceFastVoice>, std::string, LoadPanicked>;

// An absent text becomes a default Value, so its key stays in the document; callers need not test
// for a missing key.
Value optional_text(const std::optional<std::string>& text) { return text ? Value(*text) : Value(); }

Value presentation_json(const Presentation& p) {
  Value out = Value::object();
  out["image"] = p.image;
  out["imageSha256"] = optional_text(p.image_sha256);
  out["accentColor"] = p.accent_color;
  out["portraitScale"] = static_cast<double>(p.portrait_scale);
  out["portraitOffsetY"] = static_cast<double>(p.portrait_offset_y);
  out["portraitOrigin"] = optional_text(p.portrait_origin);
  out["reelScale"] = static_cast<double>(p.reel_scale);
  out["reelOffsetY"] = static_cast<double>(p.reel_offset_y);
  out["textColor"] = optional_text(p.text_color);
  out["backgroundTop"] = optional_text(p.background_top);
  out["backgroundBottom"] = optional_text(p.background_bottom);
  // Unlike the optional texts above, this key is left out altogether when there is no source.
  if (p.image_src) out["imageSrc"] = *p.image_src;
  return out;
}

// An empty sink is allowed: the event is then dropped.
void emit_control_state_changed(const VoiceEventSink& events) {
  if (events) events("control-state-changed", Value());
}

// Compares component by component without touching the disk, so a link or a ".." to the same
// folder counts as different. Both paths must end together: "/a/b" and "/a/b/c" agree on every
// shared component, but the second has one left over and the answer is false.
bool same_path(const std::filesystem::path& a, const std::filesystem::path& b) {
  auto left = a.begin();
  auto right = b.begin();
  for (; left != a.end() && right != b.end(); ++left, ++right) {
    if (*left != *right) return false;
  }
  return left == a.end() && right == b.end();
}

void store_block_size(LiveParameterSlot& live_parameters) {
  live_parameters.set(&LiveParameters::block_samples, kFastVoiceBlockSamples);
}

}  // namespace

std::expected<std::unique_ptr<audio::BeatriceFastVoice>, std::string> load_hyperlite_voice_runtime(
    const std::filesystem::path& folder, std::string_view voice_id, std::uint64_t speaker_index,
    std::int32_t default_pitch_shift) {
  auto bundle = beatrice::load_beatrice_bundle(folder);
  if (!bundle) return std::unexpected(bundle.error().display_alternate());
  // The index is unsigned in the catalogue; one of 2^63 or more turns negative in this cast and is
  // refused as out of range instead of picking a speaker.
  auto voice = beatrice::BeatriceVoice::open(std::move(*bundle), static_cast<std::int64_t>(speaker_index),
                                             static_cast<float>(default_pitch_shift));
  if (!voice) return std::unexpected(voice.error().display_alternate());
  return std::make_unique<audio::BeatriceFastVoice>(std::move(*voice), std::string(voice_id));
}

// The lock lasts for this one statement and the caller gets a copy, so the id may already be out
// of date when it is read.
std::optional<std::string> active_fast_voice_id(LiveVoice& live) { return *hold(live.state().fast_voice_id); }

Value hyperlite_status_json(LiveVoice& live, const HyperliteContext& context) {
  // The catalogue is read and every voice's folder resolved anew on each call, so "installed"
  // follows the disk and not a cached answer. That makes this disk work, to be kept off threads
  // that must not wait.
  const Catalogue catalogue = load_beatrice_catalogue(beatrice_catalogue_dir(context.paths), context.download_origin);
  Value voices = Value::array();
  for (const Voice& voice : catalogue.voices) {
    Value entry = Value::object();
    entry["presentation"] = presentation_json(voice.presentation);
    entry["id"] = voice.id;
    entry["name"] = voice.name;
    entry["tone"] = voice.tone;
    entry["accent"] = voice.accent;
    entry["gender"] = voice.gender;
    entry["defaultPitchShift"] = voice.default_pitch_shift;
    entry["installed"] = resolve_hyperlite_voice_dir(context.paths, voice, context.pins).has_value();
    voices.push_back(std::move(entry));
  }
  Value status = Value::object();
  status["contractVersion"] = 1u;
  status["activeVoiceId"] = optional_text(active_fast_voice_id(live));
  status["downloadsAvailable"] = context.downloads_available;
  status["voices"] = std::move(voices);
  return status;
}

namespace {

// Commit steps after the lease was found current, with the slot held by the caller. Only the
// voices.json save can fail, and it comes first.
std::expected<void, std::string> commit_hyperlite_voice(LiveVoice& live, const HyperliteContext& context,
                                                        std::unique_ptr<audio::BeatriceFastVoice> loaded,
                                                        const Voice& voice, bool resource_copy,
                                                        const std::function<void()>& publish_selection) {
  // Looks the voice up a second time, because the catalogue or the files can change while the load
  // runs without the slot's lock. Refusing here leaves the live session as it was, since nothing
  // has been written yet.
  const Catalogue again = load_beatrice_catalogue(beatrice_catalogue_dir(context.paths), context.download_origin);
  const Voice* still = find_catalogue_voice(again, voice.id);
  if (still == nullptr || !resolve_hyperlite_voice_dir(context.paths, *still, context.pins)) {
    return std::unexpected(std::string(kHyperliteVoiceUnavailableText));
  }
  {
    // The lock spans the load, the edit and the save, so a change made by another holder of the
    // lock is not overwritten with a stale copy. The saved active id is cleared because the voice
    // going live is a fast voice and not an entry of this library.
    std::lock_guard library_lock(VOICE_LIBRARY_LOCK);
    const std::filesystem::path path = voice_library_path(context.paths);
    VoiceLibrary library = load_voice_library(path);
    library.active_voice_id.reset();
    if (auto saved = save_voice_library(library, path); !saved) return std::unexpected(saved.error().text());
  }

  (*live.state().voice_change_counter)[0].fetch_add(1);
  // From the counter's first increment just above to its second at the end there is no early
  // return, so a commit that starts also completes the pair.
  live.release_ai_voice();
  // Declared outside the block so that the old voice outlives the slot's lock. Under the lock only
  // pointers are exchanged, and the id is written there too, so whoever holds the slot sees a
  // voice and an id that belong together.
  std::unique_ptr<audio::FastVoice> previous;
  {
    auto slot = live.state().fast_voice_slot->lock();
    previous = std::exchange(*slot, std::move(loaded));
    *hold(live.state().fast_voice_id) = voice.id;
  }
  previous.reset();
  // Raised after the swap, so a reader that sees the new number finds the new voice already in the
  // slot.
  live.state().fast_voice_generation->fetch_add(1);
  live.state().library_voice->set_name(voice.name);
  live.state().live_parameters->set(&LiveParameters::formant_hundredths, 0);
  {
    const BackendActivationStore store = backend_activation_store(*live.state().switching);
    // The new generation is drawn and stored under one lock on the record, so two changes cannot
    // end up with the same number. The record names the CPU with no adapter and no recovery,
    // replacing whatever the previous voice ran on, and load_source is 0 for the resource copy and
    // 4 for a folder found elsewhere.
    auto record = store.lock();
    const std::uint64_t generation = record->next_generation();
    record->active_backend = ActiveBackend{.requested_backend = "cpu",
                                           .active_backend = "cpu",
                                           .recovery = std::nullopt,
                                           .adapter_id = std::nullopt,
                                           .generation = generation,
                                           .mode = BackendActivationMode::kCpu,
                                           .runtime_version = "beatrice-2.0.0-rc.0",
                                           .runtime_family = "beatrice",
                                           .load_source = static_cast<std::uint8_t>(resource_copy ? 0 : 4)};
    record->attempt.value = ActivationAttemptState::Idle{};
    // Raised while the record is still locked and after it is complete, so a new revision does not
    // announce a half-written record.
    store.revision->fetch_add(1);
  }
  store_block_size(*live.state().live_parameters);
  live.state().live_parameters->set(&LiveParameters::pitch_semitones, voice.default_pitch_shift);
  // The flags turn after the slot, the parameters and the backend record describe the new voice; a
  // reader that sees fast_voice_active set finds all of these in place.
  live.state().fast_voice_active->store(true);
  live.state().passthrough_active->store(false);
  live.state().ai_processing_enabled->store(true);
  {
    auto settings = hold(live.state().pipeline->voice_pipeline_settings);
    settings->rvc_model_path.reset();
    settings->pitch_shift = voice.default_pitch_shift;
    settings->block_size_ms = kFastVoiceBlockSamples;
  }
  // Must come before publish_selection: a selection that sets its own combination in the callback
  // would otherwise lose it again here.
  live.state().library_voice->clear_combination();
  // Runs with the switch slot still locked by the caller, so the rest of the selection lands in
  // the same switch and before the counter's closing increment.
  if (publish_selection) publish_selection();
  (*live.state().voice_change_counter)[1].fetch_add(1);
  return {};
}

}  // namespace

std::expected<Value, std::string> run_hyperlite_activation(LiveVoice& live, const HyperliteContext& context, std::string_view voice_id,
                                                           std::optional<VoiceSwitchLease> lease,
                                                           std::function<void()> publish_selection) {
  const Catalogue catalogue = load_beatrice_catalogue(beatrice_catalogue_dir(context.paths), context.download_origin);
  const Voice* found = find_catalogue_voice(catalogue, voice_id);
  if (found == nullptr) return std::unexpected(std::string(kHyperliteVoiceUnknownText));
  const Voice voice = *found;
  const auto folder = resolve_hyperlite_voice_dir(context.paths, voice, context.pins);
  if (!folder) return std::unexpected(std::string(kHyperliteModelMissingText));

  // Unknown and uninstalled voices have been refused by now, so such a request takes neither the
  // flag nor a lease and does not disturb a switch in progress.
  ActivationFlag flag(live.state().fast_voice_activation_busy);
  // The flag comes before the lease, so a second activation is turned away as busy without
  // acquiring a lease of its own.
  if (!flag.try_take()) return std::unexpected(std::string(kHyperliteActivationBusyText));
  // A lease handed in by the caller is used as it is; one is acquired here just when there is
  // none.
  if (!lease) {
    auto acquired = VoiceSwitchLease::acquire(live.state().switching->voice_switch_slot);
    if (!acquired) return std::unexpected(std::string(voice_switch_refusal_text(acquired.error())));
    lease.emplace(std::move(*acquired));
  }
  const auto resource = find_resource_hyperlite_voice(context.paths, voice.id);
  // True when the folder that was resolved is the very one found among the resources; a voice that
  // exists in both places but resolved to the other copy gives false.
  const bool resource_copy = resource && same_path(*resource, *folder);

  LoadOutcome outcome{LoadPanicked{}};
  {
    const HyperliteLoader& loader = context.loader;
    // The lambda refers to outcome and loader, which holds up because the join below comes before
    // either goes out of scope and before outcome is read. The folder, id, speaker and pitch are
    // carried as copies.
    auto thread = base::NamedThread::start(
        "hyperlite-load-" + voice.id, kHyperliteLoaderStackBytes,
        [&outcome, &loader, path = *folder, id = voice.id, speaker = voice.speaker_index,
         pitch = voice.default_pitch_shift]() {
          try {
            auto loaded = loader ? loader(path, id, speaker, pitch) : load_hyperlite_voice_runtime(path, id, speaker, pitch);
            if (loaded) {
              outcome = std::move(*loaded);
            } else {
              outcome = std::move(loaded.error());
            }
          } catch (...) {
            outcome = LoadPanicked{};
          }
        });
    if (!thread) return std::unexpected(std::string(kHyperliteLoaderUnavailableText));
    thread->join();
  }
  if (std::holds_alternative<LoadPanicked>(outcome)) return std::unexpected(std::string(kHyperliteLoadPanickedText));
  // The loader's own text is dropped at this point; the caller receives one fixed message for
  // every load that failed with an error.
  if (std::holds_alternative<std::string>(outcome)) return std::unexpected(std::string(kHyperliteLoadFailedText));
  auto loaded = std::move(std::get<std::unique_ptr<audio::BeatriceFastVoice>>(outcome));

  // Runs before the slot is locked, so whatever it changes is still seen by the lease check and by
  // the second catalogue lookup.
  if (context.before_commit) context.before_commit();
  {
    // The lock is held across both the check and the commit, so the lease cannot go stale between
    // them. On a refusal the freshly loaded voice is destroyed and the live one stays.
    auto held = live.state().switching->voice_switch_slot->lock();
    if (!held) return std::unexpected(std::string(voice_switch_refusal_text(VoiceSwitchRefusal::kUnavailable)));
    if (!lease->is_current(**held)) {
      return std::unexpected(std::string(voice_switch_refusal_text(VoiceSwitchRefusal::kCancelled)));
    }
    auto committed =
        commit_hyperlite_voice(live, context, std::move(loaded), voice, resource_copy, publish_selection);
    if (!committed) return std::unexpected(std::move(committed.error()));
  }
  // The lease is given up before the event goes out, so a listener that reacts with a switch of
  // its own does not meet this one.
  lease.reset();
  emit_control_state_changed(context.events);
  return hyperlite_status_json(live, context);
}

std::expected<Value, std::string> unload_hyperlite_voice(LiveVoice& live, const HyperliteContext& context) {
  std::unique_ptr<audio::FastVoice> previous;
  {
    // Takes neither the busy flag nor a lease: the direct change is either granted for this block
    // or its refusal is returned with nothing altered.
    auto change = VoiceSwitchSlot::begin_direct_change(*live.state().switching->voice_switch_slot);
    if (!change) return std::unexpected(std::string(voice_switch_refusal_text(change.error())));
    (*live.state().voice_change_counter)[0].fetch_add(1);
    // The reverse of the commit's order: the flag goes off before the slot is emptied, so it does
    // not promise a voice that is already gone.
    live.state().fast_voice_active->store(false);
    live.release_ai_voice();
    {
      auto slot = live.state().fast_voice_slot->lock();
      // An empty slot gives a null pointer and the remaining steps run just the same, so unloading
      // with no fast voice loaded is not an error.
      previous = std::move(*slot);
      hold(live.state().fast_voice_id)->reset();
    }
    live.state().fast_voice_generation->fetch_add(1);
    reset_backend_activation(backend_activation_store(*live.state().switching));
    // Without a voice the sound passes through unless the effects still have work: with effects
    // enabled this stores false, with them disabled true.
    live.state().passthrough_active->store(!live.state().dsp_effects_enabled->load());
    live.state().library_voice->clear_combination();
  }
  // Destroyed after both the slot's lock and the direct change have ended, so neither is held
  // during the teardown.
  previous.reset();
  emit_control_state_changed(context.events);
  Value status = hyperlite_status_json(live, context);
  (*live.state().voice_change_counter)[1].fetch_add(1);
  return status;
}

}  // namespace kivo::app
