namespace kivo::tts::piper_config_test {}  // namespace kivo::tts::piper_config_test
