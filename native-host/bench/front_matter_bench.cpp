// Cost of turning a page's front matter into TOML text, which happens on
// every page: a typical front matter and a large nested one (1,000 members).
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include <string>

#include "content_file.h"
#include "json_reader.h"
#include "logging.h"
#include "sys_files.h"
#include "toml_text.h"

namespace lindenmoor {
namespace {

const char kTypical[] =
    R"({"title":"Hello \"world\"","date":"2021-03-04T10:00:00+01:00","draft":false,"weight":3,)"
    R"("tags":["travel","food"],"params":{"author":"Ann","rating":4.5},"menu":[{"name":"main","weight":1}]})";

// 1,000 members: ten sub-tables of 90 values each, every tenth value an array,
// and an array of ten tables of ten members.
std::string largeFrontMatter() {
  std::string json = "{";
  for (int t = 0; t < 10; ++t) {
    json += "\"section " + std::to_string(t) + "\":{";
    for (int m = 0; m < 90; ++m) {
      if (m > 0) json += ",";
      json += "\"key_" + std::to_string(m) + "\":";
      if (m % 10 == 0) {
        json += "[1.5,\"two\",[true,3]]";
      } else if (m % 2 == 0) {
        json += std::to_string(m * 1000.25);
      } else {
        json += "\"value with \\\"quotes\\\", a tab\\t and é " + std::to_string(m) + "\"";
      }
    }
    json += "},";
  }
  json += "\"items\":[";
  for (int i = 0; i < 10; ++i) {
    if (i > 0) json += ",";
    json += "{";
    for (int m = 0; m < 10; ++m) {
      if (m > 0) json += ",";
      json += "\"k" + std::to_string(m) + "\":" + std::to_string(i * 10 + m);
    }
    json += "}";
  }
  json += "]}";
  return json;
}

JsonValue decoded(const std::string& json) {
  JsonValue tree;
  if (!decodeJson(json, JsonTarget::ValueTree, &tree).ok()) abort();
  return tree;
}

void convertAndWrite(benchmark::State& state, const std::string& json) {
  const JsonValue tree = decoded(json);
  size_t bytes = 0;
  for (auto _ : state) {
    TomlTable table;
    if (!convertToTomlTree(tree, &table).ok()) abort();
    std::string text = writeTomlText(table);
    bytes = text.size();
    benchmark::DoNotOptimize(text);
  }
  state.counters["toml_bytes"] = static_cast<double>(bytes);
}

void decodeConvertAndWrite(benchmark::State& state, const std::string& json) {
  for (auto _ : state) {
    JsonValue tree = decoded(json);
    TomlTable table;
    if (!convertToTomlTree(tree, &table).ok()) abort();
    benchmark::DoNotOptimize(writeTomlText(table));
  }
}

// The whole content-file step into a real file, fsync included; the log
// lines go to /dev/null.
void contentFileStep(benchmark::State& state, const std::string& json) {
  FileDescriptor devNull;
  if (!openFile("/dev/null", O_WRONLY, 0, &devNull).ok()) abort();
  Trace.setDestination(devNull.get());
  Error.setDestination(devNull.get());
  char dir[] = "/tmp/lindenmoor-bench-XXXXXX";
  if (mkdtemp(dir) == nullptr) abort();
  const std::string path = std::string(dir) + "/page.md";
  const std::string body(4000, 'x');
  for (auto _ : state) writeContentFile(json, body, path);
  removeAll(dir).ignore();  // a leftover scratch directory changes no figure
  Trace.setDestination(2);
  Error.setDestination(2);
}

BENCHMARK_CAPTURE(convertAndWrite, typical, std::string(kTypical));
BENCHMARK_CAPTURE(convertAndWrite, large, largeFrontMatter());
BENCHMARK_CAPTURE(decodeConvertAndWrite, typical, std::string(kTypical));
BENCHMARK_CAPTURE(decodeConvertAndWrite, large, largeFrontMatter());
BENCHMARK_CAPTURE(contentFileStep, typical, std::string(kTypical))->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace lindenmoor

BENCHMARK_MAIN();
