// libFuzzer entry of one target; KAVEL_FUZZ_BODY names its body.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>

#include "tests/fuzz/fuzz_targets.h"

namespace {

// The target works in a folder of its own, so the paths on the command line
// (inputs, corpus folders, -dict=, -artifact_prefix=) are made absolute first.
char* absolute(const char* flag, const char* path) {
  std::error_code ec;
  const std::string full = flag + std::filesystem::absolute(path, ec).string() +
                           (std::strlen(path) > 0 && path[std::strlen(path) - 1] == '/' ? "/" : "");
  return strdup(full.c_str());
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv) {
  static const char* const path_flags[] = {"-dict=", "-artifact_prefix=", "-exact_artifact_path="};
  for (int i = 1; i < *argc; ++i) {
    char*& arg = (*argv)[i];
    if (arg[0] != '-') {
      arg = absolute("", arg);
      continue;
    }
    for (const char* flag : path_flags)
      if (std::strncmp(arg, flag, std::strlen(flag)) == 0 && arg[std::strlen(flag)] != '/')
        arg = absolute(flag, arg + std::strlen(flag));
  }
  kvfuzz::enter_private_dir();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (const char* problem = kvfuzz::KAVEL_FUZZ_BODY(data, size)) {
    std::fprintf(stderr, "kvfuzz: %s\n", problem);
    std::abort();  // a finding: libFuzzer saves the input
  }
  return 0;
}
