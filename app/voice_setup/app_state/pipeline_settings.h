#pragma once
// PipelineSettings: the voice pipeline settings in force, one per application run, which the
// application builder makes and manages. The live voice is handed it at set-up; the families below
// the live voice (the devices, the diagnostics, the shell, the control server, the soundboard, the
// Studio and the settings commands) bind to it.
//
//   auto pipeline = kivo::app::PipelineSettings::create();   // the application builder, once
//   hold(pipeline->voice_pipeline_settings)->pitch_shift = 3;
//
// The record starts as the default voice pipeline settings (default_voice_pipeline_config); the
// commands read and replace it whole or a field at a time under its lock, which guards only it.

#include <memory>

#include "app/base/config/marlquist_settings.h"
#include "kivo-base/poison_mutex.h"

namespace kivo::app {

// Takes a lock, recovering a poisoned one (as the families' records are taken).
using base::hold;

struct PipelineSettings {
  static std::shared_ptr<PipelineSettings> create();

  explicit PipelineSettings(MarlquistSettings settings);
  PipelineSettings(const PipelineSettings&) = delete;
  PipelineSettings& operator=(const PipelineSettings&) = delete;

  base::PoisonMutex<MarlquistSettings> voice_pipeline_settings;
};

}  // namespace kivo::app
