namespace kivo::tts::supertonic_synthesis_test {}  // namespace kivo::tts::supertonic_synthesis_test
