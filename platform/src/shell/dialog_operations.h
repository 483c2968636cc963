#pragma once
// "plugin:dialog|open", "plugin:dialog|save" and "plugin:dialog|message" as GTK dialogs on the
// main thread; each answers when the user has closed its dialog.

#include <functional>
#include <map>
#include <string>

#include "platform/page_calls.h"

namespace kivo::platform::shell {

void add_dialog_operations(std::map<std::string, ShellOperation, std::less<>>& ops);

}  // namespace kivo::platform::shell
