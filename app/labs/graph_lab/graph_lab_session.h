#pragma once
// The graph lab: one graph preset at a time, bound to the live voice. Opening makes the preset the
// running voice; each accepted edit is heard at once, as a live edit of the running graph ("daze")
// or by compiling the edited document and swapping it in ("rebuilt"); macro moves act on the
// running graph; saving stores a new revision or a new preset; closing may put the stored preset
// back.
//
//   auto opened = graph_lab_open(live, clock, paths, events, "dsp-…");        // {"sourceId":…,"view":{…}}
//   auto updated = graph_lab_update(live, events, edited_document);   // {"mode":"daze",…}
//   graph_lab_set_macro(live, "level", 0.25);
//   auto saved = graph_lab_save(paths, "My voice", false);             // the stored file's entry
//   graph_lab_close(live, clock, paths, events, saved->id, true);
//
// At most one session exists, in memory only, behind its own mutex. Lock order: the voice switch
// slot, then the session, then (each briefly) the live effect slot and the active combination. A
// document edit takes no lock of the live effect slot: it is queued to the slot as typed records
// the running graph takes in place (parameter numbers, a shifter's whole setting, bypasses, branch
// gains, blend mixes, the output gain and clarity level, gliding and keeping the modulators
// going), or as a chain compiled here that the engine swaps in at its next block.
// Opening and closing apply presets through the voice switch lease without holding the session;
// saving holds it only to copy from and refresh the session, never while writing files.
//
// Also here: the running voice's macros and control trace, and the key-parameter calibrations of
// presets kept in the settings file.
//
// Threads: command threads; never the audio thread.
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "app/base/commands/command_table.h"
#include "app/labs/graph_lab/graph_lab_view.h"
#include "app/labs/lab/key_params.h"
#include "app/live/live_voice/live_voice.h"
#include "app/presets/preset_library/preset_store.h"
#include "app/voice_setup/session_events/session_events.h"
#include "kivo-base/clock.h"
#include "kivo-base/json.h"
#include "kivo-base/poison_mutex.h"
#include "platform/paths.h"
#include "kivo-dsp/preset_document_v2.h"

namespace kivo::app {

struct LiveVoice;

inline constexpr std::string_view kGraphLabNotOpenText = "Voice Lab is not open";
inline constexpr std::string_view kGraphLabLiveVoiceChangedText = "the live voice changed";

struct GraphLabSession {
  std::string source_id;
  dsp::DspPresetDocumentV2 baseline;  // as opened or last saved
  dsp::DspPresetDocumentV2 working;   // as last accepted
  MacroPositions macro_positions;
  std::uint64_t chain_identity = 0;   // the live chain the lab last installed or attached to
  bool can_update_source = false;
  bool engine_touched = false;
  // The effects of that chain as it was installed or attached to, which the lab's live edits
  // address; none when the lab does not know them.
  std::optional<RunningChainLayout> running;
};

// The process's one session slot.
base::PoisonMutex<std::optional<GraphLabSession>>& graph_lab_session_slot();

// Structural equality of two documents in which a JSON integer and a JSON float differ and NaN
// equals nothing.
bool graph_lab_documents_equal(const dsp::DspPresetDocumentV2& a, const dsp::DspPresetDocumentV2& b);

// Replies as JSON text.
std::expected<std::string, std::string> graph_lab_open(LiveVoice& live, const base::Clock& clock, const platform::Paths& paths,
                                                       const EventSink& events, std::string_view id);
std::expected<std::string, std::string> graph_lab_update(LiveVoice& live, const EventSink& events,
                                                         const base::json::Value& document);
std::expected<void, std::string> graph_lab_set_macro(LiveVoice& live, std::string_view id, double value);
std::expected<DspPresetFileEntry, std::string> graph_lab_save(const platform::Paths& paths, std::string_view name,
                                                              bool save_as_new);
std::expected<void, std::string> graph_lab_close(LiveVoice& live, const base::Clock& clock, const platform::Paths& paths,
                                                 const EventSink& events, std::string_view id, bool restore);

// Records a macro position in the open session (nothing without one). The caller holds no lock of
// the live effect slot.
void record_graph_lab_macro_position(std::string_view id, double position);

// The running voice's macros: [{"id","label","value","default","steps"}…].
std::string voice_macros_text(LiveVoice& live);
// Moves a running macro through the voice switch slot and clears the active combination.
std::expected<void, std::string> set_voice_macro(LiveVoice& live, const EventSink& events,
                                                 std::string_view id, double value);
// The control section of the running graph as it runs, or "null": the values the live slot
// published at the last release of its chain, without the chain's lock.
std::string control_trace_text(LiveVoice& live);

// Binds graph_lab_open, graph_lab_update, graph_lab_set_macro, graph_lab_save, graph_lab_close,
// get_voice_macros, set_voice_macro, get_control_trace and the five calibration commands.
void register_graph_lab_commands(commands::CommandRegistry& registry);

}  // namespace kivo::app
