#pragma once
// Set-up steps that connect the start to the voice library, the fast-voice artwork, deep links and
// the model-load progress:
//
//   prepare_fast_voice_artwork(paths);            // "<data>/beatrice-catalogue/art" into the asset scope
//   restore_voice_pitch(paths, live_parameters, pipeline, config);   // pitch defaults once, then the selected voice's pitch
//   handle_launch_deep_links(process_command_line());
//   track_model_load_phase(payload, events);      // per "model-load-stage" event
//
// Deep links go to one process-wide handler; until the account module installs its own, a link is
// logged and dropped. The model-load phase is one process-wide byte read by the control state.
//
// Threads: the steps run on the main thread during set-up; the handler slot and the phase may be
// used from any thread.

#include <atomic>
#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>

#include "app/base/config/app_config.h"
#include "app/live/voice_activation/model_load_phase.h"
#include "app/voice_setup/session_events/session_events.h"
#include "kivo-base/json.h"
#include "platform/paths.h"

namespace kivo::app {

class LiveParameterSlot;
struct PipelineSettings;

// Creates the artwork folder and allows it and the files directly inside it in the asset scope. A
// failure logs one warning "Hyperlite artwork cache unavailable: [CODE] ..." and nothing else.
void prepare_fast_voice_artwork(const platform::Paths& paths);

// The voice library's pitch-defaults step, then the selected voice's saved pitch (clamped to the
// saved pitch range) becomes the live pitch and the voice settings' pitch.
void restore_voice_pitch(const platform::Paths& paths, LiveParameterSlot& live_parameters, PipelineSettings& pipeline,
                         const AppConfig& config);

// Makes the program's own folders private (platform::prepare_own_folders; each refusal logged as
// an error), then lets each store sweep what writes killed before they finished left: the voice
// and sound libraries name again the voices and sounds on disk that they lost, then remove what
// unfinished imports left; the song and preset stores remove their temporaries. Before the window
// opens: each reads its own folder and the libraries their documents once.
void prepare_own_folders_and_stores(const platform::Paths& paths);

// ---- deep links

using DeepLinkHandler = std::function<void(const std::string& url)>;

// Replaces the process's deep-link handler; an empty one logs and drops links again.
void install_deep_link_handler(DeepLinkHandler handler);
// Hands `url` to the handler.
void handle_deep_link_url(const std::string& url);
// The "kivorvc://" arguments of a command line that parse as URLs, each handed over in order.
void handle_launch_deep_links(std::span<const std::string> arguments);
// A new-URL notification: a JSON array of URL texts, each handed over in order; any other payload
// is ignored as a whole.
void on_deep_link_urls(const base::json::Value& payload);

}  // namespace kivo::app
