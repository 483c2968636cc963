/*
 * Seeds the shared settings record with the default pipeline settings and moves it in behind its
 * mutex.
 */
#include "app/voice_setup/app_state/pipeline_settings.h"

#include <utility>

namespace kivo::app {

std::shared_ptr<PipelineSettings> PipelineSettings::create() {
  return std::make_shared<PipelineSettings>(default_voice_pipeline_config());
}

PipelineSettings::PipelineSettings(MarlquistSettings settings) : voice_pipeline_settings(std::move(settings)) {}

}  // namespace kivo::app
