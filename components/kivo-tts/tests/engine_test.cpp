namespace kivo::tts::engine_test {}  // namespace kivo::tts::engine_test
