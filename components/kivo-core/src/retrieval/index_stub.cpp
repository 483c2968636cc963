/*
 * Logs a warning naming the requested path and returns a feature-not-available error, whether or
 * not the file exists.
 */
#include "retrieval/index_stub.h"

#include "log_target.h"

namespace kivo::core {

RvcResult<void> load_feature_index(const std::string& path) {
  base::logger(kLogRetrieval)->warn("FAISS support not compiled in. Cannot load index from {}", path);
  return std::unexpected(RvcError::feature_not_available("FAISS support not compiled in. Build with --features faiss"));
}

}  // namespace kivo::core
