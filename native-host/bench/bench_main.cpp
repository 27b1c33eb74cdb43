// Entry of the micro-benchmarks: the loggers write to /dev/null, so that the
// trace lines of the steps measured cost what they cost in the host (one
// write each) without filling the terminal.
#include <benchmark/benchmark.h>
#include <fcntl.h>

#include "logging.h"
#include "sys_files.h"

int main(int argc, char** argv) {
  lindenmoor::FileDescriptor sink;
  lindenmoor::Status opened = lindenmoor::openFile("/dev/null", O_WRONLY, 0, &sink);
  if (!opened.ok()) return 1;
  lindenmoor::Init(sink.get(), sink.get());
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
