namespace kivo::tts::model_session_test {}  // namespace kivo::tts::model_session_test
