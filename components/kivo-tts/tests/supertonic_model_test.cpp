namespace kivo::tts::supertonic_model_test {}  // namespace kivo::tts::supertonic_model_test
