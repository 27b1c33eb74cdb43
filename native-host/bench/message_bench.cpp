// Decoding a typical message body: a page of about 10 KB of Markdown with a
// small front matter, as the extension sends it for one save.
#include <benchmark/benchmark.h>
#include <fcntl.h>

#include <string>

#include "logging.h"
#include "message.h"
#include "sys_files.h"

namespace {

// A Markdown body with the characters a page holds: paragraphs, quotes that
// JSON escapes, line feeds, a few non-ASCII letters.
std::string typicalBody(size_t size) {
  const std::string paragraph =
      "## Über den Fluss\n\nThe \"old\" bridge was rebuilt in 1921; see [the archive](/archive/) "
      "for photographs.\tIts arches span 42 m — a record at the time.\n\n";
  std::string text;
  while (text.size() < size) text += paragraph;
  text.resize(size);
  return text;
}

std::string escapeJson(const std::string& text) {
  std::string out;
  lindenmoor::appendJsonString(text, &out);
  return out;
}

std::string typicalMessage() {
  std::string frontMatter =
      R"({"title":"Über den Fluss","date":"2024-05-01T10:00:00+02:00","draft":false,)"
      R"("tags":["history","bridges"],"weight":10})";
  return std::string("{\"multipart\":false,\"multipartid\":\"\",\"multipartnext\":false,") +
         "\"hugocontent\":" + escapeJson(typicalBody(10000)) +
         ",\"hugofrontmatter\":" + escapeJson(frontMatter) +
         R"(,"filepath":"/home/user/site/content/posts/bridge.md","gitpath":"/home/user/site",)"
         R"("publishpath":"/posts/bridge/","publish":true,"offline":false,"protocol":"file"})";
}

void BM_DecodeTypicalMessage(benchmark::State& state) {
  const std::string body = typicalMessage();
  for (auto _ : state) {
    lindenmoor::IncomingMessage message = lindenmoor::decodeMessage(body);
    benchmark::DoNotOptimize(message);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * body.size()));
}
BENCHMARK(BM_DecodeTypicalMessage);

}  // namespace

// The trace lines of decoding cost what they cost in the host (one write
// each) but go to /dev/null.
int main(int argc, char** argv) {
  lindenmoor::FileDescriptor sink;
  if (!lindenmoor::openFile("/dev/null", O_WRONLY, 0, &sink).ok()) return 1;
  lindenmoor::Init(sink.get(), sink.get());
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
