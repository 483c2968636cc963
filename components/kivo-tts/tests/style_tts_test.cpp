namespace kivo::tts::style_tts_test {}  // namespace kivo::tts::style_tts_test
