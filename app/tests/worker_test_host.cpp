// A stand-in for the program entry's worker role: `worker_test_host --kivo-inference-worker`
// runs the inference worker on its standard input and output, as kivo-daze does.
#include <string_view>

#include "app/inference_worker/worker_loop.h"

int main(int argc, char** argv) {
  if (argc == 2 && std::string_view(argv[1]) == "--kivo-inference-worker") return kivo::app::run_inference_worker();
  return 64;
}
