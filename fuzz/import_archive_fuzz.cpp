// The extraction of a downloaded voice archive on arbitrary bytes, read from a file as the import
// does: its layout checks against the archive's own records, then the one model (and index) it
// holds written into a job folder.
//
// Contracts checked:
//  - a refused archive has a message;
//  - an extracted file lies in the job folder with exactly the size the archive states, and
//    nothing else is written outside it.

#include <filesystem>

#include "app/library/vocarium_import/import_jobs.h"
#include "app/library/vocarium_import/import_manifest.h"
#include "fuzz_target.h"

namespace {

namespace fs = std::filesystem;
using kivo::fuzz::check;

void check_extracted(const kivo::app::vocarium::SelectedArchiveFile& file, const fs::path& job) {
  check(file.file.parent_path() == job, "an extracted file lies in the job folder");
  std::error_code error;
  check(fs::file_size(file.file, error) == file.size && !error, "an extracted file has the stated size");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto archive = kivo::fuzz::input_file(data, size, ".zip");
  const fs::path job = kivo::fuzz::input_folder() / "job";
  std::error_code ignored;
  fs::remove_all(job, ignored);
  fs::create_directories(job, ignored);
  kivo::app::vocarium::ImportManifest manifest;
  manifest.compatibility.evidence_state = "local_inspection";
  const auto extracted = kivo::app::vocarium::extract_import_artifact(archive, job, manifest);
  if (!extracted) {
    check(!extracted.error().empty(), "a refused archive has a message");
  } else {
    check_extracted(extracted->model, job);
    if (extracted->index) check_extracted(*extracted->index, job);
  }
  for (const auto& entry : fs::directory_iterator(kivo::fuzz::input_folder(), ignored)) {
    check(entry.path() == archive || entry.path() == job, "nothing is written beside the job folder");
  }
  return 0;
}
