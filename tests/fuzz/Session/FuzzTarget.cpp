/*
 * Aborts when the session harness reports a problem, so libFuzzer saves that input as a crash.
 */
#include <cstdio>
#include <cstdlib>

#include "SessionFuzz.h"

// Starting the server here keeps its start-up out of the first input's time.
extern "C" int LLVMFuzzerInitialize(int*, char***) {
  sessionfuzz::Init();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string problem = sessionfuzz::RunOne(data, size);
  if (!problem.empty()) {
    std::fprintf(stderr, "session fuzz: %s\n", problem.c_str());
    std::abort();
  }
  return 0;
}
