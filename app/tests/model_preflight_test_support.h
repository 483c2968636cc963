/*
 * Builds a complete profile on disk under a data folder the caller supplies, and returns it with a
 * request that describes what was written. The model files and voices.json go in first, then the
 * runtime package and its saved state, and last the candidate, the assets and the request drawn
 * from them. The contract probed from the tone voice passes through the library entry into the
 * candidate and on into the request, so the three agree. Most failed steps are reported as gtest
 * expectations, so the functions need a running test around them.
 */
#pragma once
// A profile ready for a model check: the fixture package installed under <data>/runtime-packs in
// provider_ready with device evidence, the fixture pitch tracker and content encoder as the pinned
// core models, and the generated tone voice in voices.json with its probed facts.

#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "app/gpu_runtime/runtime_preflight/model_preflight_assets.h"
#include "app/library/voice_library/voice_library.h"
#include "kivo-base/sha256.h"
#include "kivo-base/uuid.h"
#include "kivo_test_paths.h"
#include "runtime_preflight_test_support.h"
#include "kivo-core/probe.h"
#include "kivo-core/session.h"

namespace kivo::app::testing {

inline std::string core_fixture(const std::string& name) { return std::string(KIVO_CORE_FIXTURE_DIR) + "/" + name; }

// The tone voice's facts as the model probe reads them (on the build's ONNX Runtime).
inline RuntimeRvcModelContract tone_voice_contract() {
  // A function-local static, so the runtime is set up and the model probed once per process; later
  // calls copy the kept result. A failed probe is kept as well, as an empty contract.
  static const RuntimeRvcModelContract contract = [] {
    EXPECT_TRUE(core::init_onnx_runtime(KIVO_ONNXRUNTIME_DEFAULT_LIBRARY));
    auto probe = core::probe_rvc_model(core_fixture("voice_tone_440.onnx"), "v2");
    EXPECT_TRUE(probe);
    if (!probe) return RuntimeRvcModelContract{};
    return RuntimeRvcModelContract{probe->sample_rate, probe->is_half, probe->emb_channels, probe->requires_f0,
                                   probe->version,     probe->input_style, probe->input_count, probe->output_count};
  }();
  return contract;
}

// The path is written relative to the voices folder: the id "tone-voice" gives
// "tone-voice/model.onnx", which is where make_model_check_profile puts the copy.
inline VoiceEntry guide_voice_entry(const std::string& id, const RuntimeRvcModelContract& c) {
  VoiceEntry entry;
  entry.id = id;
  entry.name = "Tone";
  entry.model_path = id + "/model.onnx";
  entry.sample_rate = c.sample_rate;
  entry.created_at = "2026-01-01T00:00:00+00:00";
  entry.source = VoiceSource::kCustom;
  entry.is_half = c.is_half;
  entry.emb_channels = c.emb_channels;
  entry.requires_f0 = c.requires_f0;
  entry.rvc_version = c.rvc_version;
  entry.input_style = c.input_style;
  entry.input_count = c.input_count;
  entry.output_count = c.output_count;
  return entry;
}

struct ModelCheckProfile {
  std::filesystem::path data;   // the application data folder
  std::filesystem::path root;   // canonical <data>/runtime-packs
  InstalledTestPackage package;
  RuntimeSelectionState state;  // provider_ready, as saved
  ModelPreflightCandidate candidate;
  RuntimeModelPreflightRequest request;
};

// The data folder must be fresh for each profile: copy_file without options throws when its target
// exists.
inline ModelCheckProfile make_model_check_profile(const std::filesystem::path& data, bool real_onnxruntime) {
  namespace fs = std::filesystem;
  ModelCheckProfile p;
  p.data = data;
  fs::create_directories(data / "models");
  fs::copy_file(core_fixture("rmvpe_constant.onnx"), data / "models" / "rmvpe.onnx");
  fs::copy_file(core_fixture("contentvec_unit12.onnx"), data / "models" / "contentvec.onnx");
  const std::string id = "tone-voice";
  fs::create_directories(data / "voices" / id);
  fs::copy_file(core_fixture("voice_tone_440.onnx"), data / "voices" / id / "model.onnx");
  VoiceLibrary library;
  library.voices.push_back(guide_voice_entry(id, tone_voice_contract()));
  EXPECT_TRUE(save_voice_library(library, data / "voices.json"));

  p.package = install_test_runtime_package(data, real_onnxruntime);
  // canonical() needs an existing path, so this comes after the install.
  p.root = fs::canonical(p.package.packs);
  // A copy: the changes below reach p.state and the saved file, while p.package.state stays as the
  // install returned it.
  p.state = p.package.state;
  p.state.state = RuntimePackageState::provider_ready;
  p.state.device_selection = RuntimeDeviceSelection{"00000000:00000100", 0, 0};
  EXPECT_TRUE(RuntimeSelectionState::save(p.root / "runtime-state.json", p.state));

  p.candidate = *ModelPreflightCandidate::from_voice(library.voices[0]);
  const auto& pins = pinned_model_identities();
  auto assets = prepare_model_preflight_request(data, p.candidate, pins.pitch, pins.embedder);
  EXPECT_TRUE(assets);
  p.request.nonce = base::uuid_v4();
  p.request.package_version = *p.state.selected_package_version;
  // The digest is taken from the installed version folder, so the request names the manifest that
  // is really on disk.
  p.request.manifest_sha256 = *installed_runtime_manifest_digest(p.package.version_dir);
  p.request.device_selection = *p.state.device_selection;
  if (assets) p.request.assets = *assets;
  // Taken from the candidate rather than probed again, so the request cannot disagree with the
  // voice it is about.
  p.request.rvc_contract = p.candidate.contract;
  return p;
}

}  // namespace kivo::app::testing
