#pragma once
// The labs' workspace the application's tests share: one per process, as the application builder
// makes one.

#include <memory>

#include "app/labs/lab_workspace/lab_workspace.h"

namespace kivo::app::testing {

// The process's LabWorkspace.
inline std::shared_ptr<LabWorkspace> process_lab_workspace() {
  static const std::shared_ptr<LabWorkspace> lab = std::make_shared<LabWorkspace>();
  return lab;
}

}  // namespace kivo::app::testing
