#pragma once
#include "kivo-base/clock.h"
// The saved audio settings brought into the live state at start, before any audio runs: the
// background scene, the live voice pipeline's preprocessing, route and pitch fields, the live
// parameters the audio thread takes (one publish), and the monitor route (always off at start, on the saved device).
//
//   restore_audio_settings(config, live);   // a setup step; writes nothing back to the file
//
// Unknown saved texts take fixed fallbacks; out-of-range numbers are clamped.
//
// Threads: the main thread during setup.

namespace kivo::app {

struct AppConfig;
struct LiveVoice;

// A refused disabled monitor request ends the start ("disabled monitor configuration must be
// accepted"): it cannot happen while the route state keeps its invariants.
void restore_audio_settings(const AppConfig& config, LiveVoice& live);

}  // namespace kivo::app
