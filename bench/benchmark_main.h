#pragma once
// The main of the benchmark programs that also answer a command of their
// own (a chain writer, the watched address) before Google Benchmark's.

#include <benchmark/benchmark.h>

#include <cstdio>
#include <filesystem>
#include <system_error>

namespace qeln::bench {

// Copies the chain file `chain` to `path` (a --write-chain command): 0, or 1
// with the reason on standard error.
inline int copy_chain_file(const std::filesystem::path& chain, const char* path) {
  std::error_code ec;
  std::filesystem::copy_file(chain, path, std::filesystem::copy_options::overwrite_existing, ec);
  if (ec) {
    std::fprintf(stderr, "cannot write %s: %s\n", path, ec.message().c_str());
    return 1;
  }
  return 0;
}

// Google Benchmark's own main: runs the benchmarks the arguments select;
// 1 when an argument is not one of its own.
inline int run_benchmarks(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}

}  // namespace qeln::bench
