namespace kivo::app::soundboard_view_test {}
