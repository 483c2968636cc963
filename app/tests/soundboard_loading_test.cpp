namespace kivo::app::soundboard_loading_test {}
