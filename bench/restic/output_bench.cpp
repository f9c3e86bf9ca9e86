// How fast the agent reads restic's backup output, in status lines per
// second: readOutput from memory and from a real pipe, side by side with a
// bare line count (the floor) so the decoding cost shows as a ratio.
#include <cstring>
#include <fstream>

#include <benchmark/benchmark.h>

#include "base/files.h"
#include "base/lines.h"
#include "restic/internal.h"
#include "tests/support/tempdir.h"

namespace {

using namespace velmora;
using namespace velmora::restic;

constexpr int kLines = 100000;

// Status lines as restic 0.18 writes them during a backup, then a summary.
const std::string& output() {
  static const std::string text = [] {
    std::string s;
    for (int i = 0; i < kLines; ++i)
      s += R"({"message_type":"status","seconds_remaining":)" + std::to_string(1000 - i % 1000) +
           R"(,"percent_done":0.4561,"total_files":120034,"files_done":)" + std::to_string(i) +
           R"(,"total_bytes":98765432100,"bytes_done":)" + std::to_string(int64_t(i) * 65536) +
           R"(,"current_files":["/srv/datos/proyectos/2024/informe-)" + std::to_string(i) +
           R"(.pdf","/srv/datos/fotos/IMG_)" + std::to_string(i) +
           R"(.jpg"]})"
           "\n";
    s += R"({"message_type":"summary","files_new":2,"data_added_packed":3,"snapshot_id":"d7a025b9"})"
         "\n";
    return s;
  }();
  return text;
}

void BM_CountLines(benchmark::State& state) {
  std::vector<char> buf(64 * 1024);
  for (auto _ : state) {
    StringReader r(output(), buf.size());
    LineSplitter lines(kMaxLine);
    int n = 0;
    LineSink count = [&](std::string_view, bool) { ++n; };
    while (auto got = r.read(buf.data(), buf.size())) {
      if (*got == 0) break;
      lines.write(std::string_view(buf.data(), *got), count);
    }
    lines.finish(count);
    benchmark::DoNotOptimize(n);
  }
  state.SetItemsProcessed(state.iterations() * kLines);
}

void BM_ReadOutput(benchmark::State& state) {
  int64_t seen = 0;
  for (auto _ : state) {
    StringReader r(output(), 64 * 1024);
    auto res = readOutput(r, [&](const Progress& p) { seen += p.FilesDone; });
    if (!res.summary) state.SkipWithError("no summary");
  }
  benchmark::DoNotOptimize(seen);
  state.SetItemsProcessed(state.iterations() * kLines);
}

// The whole way: a child writes the lines into a pipe, the agent reads them.
void BM_ReadOutputFromPipe(benchmark::State& state) {
  velmora::testing::TempDir dir("velmora-bench");
  std::string file = dir.file("output.jsonl");
  std::ofstream(file, std::ios::binary) << output();
  for (auto _ : state) {
    Command c;
    c.program = "cat";
    c.args = {file};
    c.pipeStdout = true;
    auto p = Process::start({}, c);
    if (!p) {
      state.SkipWithError(p.error().text().c_str());
      break;
    }
    int calls = 0;
    auto res = readOutput(**p, [&](const Progress&) { ++calls; });
    if (Error err = (*p)->wait())
      state.SkipWithError(err.text().c_str());
    else if (!res.summary || calls != kLines)
      state.SkipWithError("lines lost");
  }
  state.SetItemsProcessed(state.iterations() * kLines);
}

BENCHMARK(BM_CountLines)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ReadOutput)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ReadOutputFromPipe)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
