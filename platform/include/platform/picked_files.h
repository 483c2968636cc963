#pragma once
// The files and folders the user chose in this process's file dialogs ("plugin:dialog|open" and
// "plugin:dialog|save"). Commands that take a path from the page read or write it only when the
// user handed it over this way (or it lies in the program's own folders): a page cannot name
// /etc/shadow or ~/.ssh and have it read, nor pick where an export lands.
//
// Paths are kept as the dialog gave them (absolute, as GTK reports them), for the life of the
// process. Any thread may call these.

#include <filesystem>

namespace kivo::platform {

enum class PickedFor { kReading, kWriting };

void remember_picked_file(const std::filesystem::path& path, PickedFor use);

// True when `path` (absolute) is a file the user chose for `use`, or lies directly inside a folder
// chosen for reading (a folder pick hands over its files, not what is below them).
bool was_picked(const std::filesystem::path& path, PickedFor use);

}  // namespace kivo::platform
