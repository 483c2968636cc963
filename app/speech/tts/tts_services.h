#pragma once
// What the speech commands reach outside themselves, as a managed value: the model catalogue (the
// speech engine's built-in one when nothing is managed; fixture entries in tests), the download
// seams and the conversion of speech into a library voice.

#include <vector>

#include "app/inference/model_downloader/model_downloader.h"
#include "app/speech/tts/tts_synthesis.h"
#include "kivo-tts/catalogue.h"

namespace kivo::app {

struct TtsServices {
  std::vector<tts::TtsModelSpec> catalogue;
  DownloadServices downloads{};  // HTTP seams; events default to the window
  SpeechConverter convert{};     // none: the library voice conversion
};

}  // namespace kivo::app
