#pragma once
// The default end of the process: stops and joins the process's job threads (waiting at most
// 500 ms), drains the file log (at most 1 s), flushes the standard streams and calls _exit(code),
// so no static destructor races the threads still running.
//
//   kivo::app::end_process(0);   // never returns
//
// Any thread; the file log's writer keeps running until the process ends.

namespace kivo::app {

[[noreturn]] void end_process(int code);

}  // namespace kivo::app
