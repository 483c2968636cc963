#pragma once
// The application run's clock as a managed state. The application builder manages the clock the run
// is given, once, under base::Clock; a command that times or dates its work binds it as
// State<const base::Clock>{"clock"} and gets `const base::Clock&`.
//
//   builder.manage(kivo::app::clock_state(clock));   // the application builder, once
//
// The registry does not own the clock, which must outlive the application.

#include <memory>

#include "kivo-base/clock.h"

namespace kivo::app {

inline std::shared_ptr<base::Clock> clock_state(const base::Clock& clock) {
  // The registry keeps its states by non-const pointer; the commands bind this one const and only
  // read it.
  return std::shared_ptr<base::Clock>(std::shared_ptr<void>(), const_cast<base::Clock*>(&clock));
}

}  // namespace kivo::app
