#pragma once
// The application's deep-link handler: links the desktop hands the running program are parsed and
// acted on by the account's deep-link actions (account/deep_link_actions.h), with the application's
// pending values, its events and its main window as targets.
//
//   install_application_deep_link_handler(app);   // set-up, before the window opens
//   ...
//   allow_deep_links_to_open_window();             // the end of set-up, which opens the window itself

namespace kivo::platform::shell {
class App;
}

namespace kivo::app {

// Installs the application's handler into the process's deep-link slot. Until
// allow_deep_links_to_open_window() is called (the end of set-up, which opens the window itself)
// accepted links only wait as pending values and events.
void install_application_deep_link_handler(platform::shell::App& app);
void allow_deep_links_to_open_window();

}  // namespace kivo::app
