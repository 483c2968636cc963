namespace kivo::tts::g2p_test {}  // namespace kivo::tts::g2p_test
