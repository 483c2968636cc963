namespace kivo::tts::supertonic_text_test {}  // namespace kivo::tts::supertonic_text_test
