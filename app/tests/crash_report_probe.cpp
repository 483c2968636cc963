// A program that panics with crash reports enabled, for the ingest test.
//   crash_report_probe <address> thread      a panic on a named thread, caught at its edge
//   crash_report_probe <address> terminate   a panic that nothing catches (the process aborts)
#include <chrono>
#include <string_view>

#include "app/base/crash_reports/crash_reports.h"
#include "kivo-base/named_thread.h"
#include "kivo-base/panic.h"

int main(int argc, char** argv) {
  if (argc != 3) return 64;
  kivo::base::set_current_thread_name("main");
  auto reports = kivo::app::init_crash_reports({.dsn = argv[1], .release = kivo::app::release_id()});
  if (!reports.enabled()) return 65;
  if (std::string_view(argv[2]) == "terminate") {
    kivo::base::panic("probe panic that nothing catches");
  }
  auto worker = kivo::base::NamedThread::start("ui-startup-watchdog", 0, [] {
    (void)kivo::base::catch_panic([] { kivo::base::panic("probe panic on a thread"); });
  });
  if (!worker) return 66;
  worker->join();
  return kivo::app::flush_crash_reports(std::chrono::seconds(10)) ? 0 : 67;
}
