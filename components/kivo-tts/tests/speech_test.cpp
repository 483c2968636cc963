namespace kivo::tts::speech_test {}  // namespace kivo::tts::speech_test
