namespace kivo::tts::end_to_end_test {}  // namespace kivo::tts::end_to_end_test
