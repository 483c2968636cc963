namespace kivo::tts::f0_test {}  // namespace kivo::tts::f0_test
