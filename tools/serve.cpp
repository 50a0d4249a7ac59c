// oi-serve: serves a release folder on 127.0.0.1 with Range support, for the
// demo and for makers trying their feeds.
//
//   oi-serve DIR [--rate-mib N]
//     Prints the base address (http://127.0.0.1:PORT) on the first line, then
//     serves every file of DIR (recursively) until interrupted. With
//     --rate-mib each connection sends at most N MiB per second, as content
//     networks often limit it, so the stages can be watched.
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <optional>
#include <string>

#include "common/text.h"
#include "support/test_server.h"

namespace fs = std::filesystem;

namespace {

volatile std::sig_atomic_t stop_requested = 0;

void on_signal(int) {
  stop_requested = 1;
}

std::string content_type_of(const fs::path& file) {
  auto ext = file.extension().string();
  if (ext == ".yml" || ext == ".yaml") return "text/yaml; charset=utf-8";
  if (ext == ".html") return "text/html; charset=utf-8";
  return "application/octet-stream";
}

}  // namespace

int main(int argc, char** argv) {
  double rate_mib = 0;
  if (argc == 4 && std::string(argv[2]) == "--rate-mib") rate_mib = std::atof(argv[3]);
  if ((argc != 2 && !(argc == 4 && rate_mib > 0)) || !fs::is_directory(argv[1])) {
    std::cerr << "usage: oi-serve DIR [--rate-mib N]\n";
    return 2;
  }
  std::optional<oi::testing::Fault> throttle;
  if (rate_mib > 0) {
    constexpr std::size_t kChunk = 64 * 1024;
    oi::testing::Fault fault;
    fault.chunk_bytes = kChunk;
    fault.chunk_interval = std::chrono::milliseconds(
        std::max<long>(1, static_cast<long>(1000.0 * kChunk / (rate_mib * 1024 * 1024))));
    throttle = fault;
  }
  fs::path root = fs::canonical(argv[1]);
  oi::testing::TestServer server;
  std::size_t count = 0;
  for (const auto& entry : fs::recursive_directory_iterator(root)) {
    if (!entry.is_regular_file()) continue;
    std::string path = "/" + fs::relative(entry.path(), root).generic_string();
    auto type = content_type_of(entry.path());
    for (const auto& served : {path, oi::text::percent_encode(path, "-._~!$&'()*+,;=:@/")}) {
      server.serve_file(served, entry.path(), type);
      if (throttle) server.set_fault(served, *throttle);
    }
    ++count;
  }
  std::cout << server.base_url() << std::endl;
  std::cerr << "oi-serve: " << count << " files of " << root << " at " << server.base_url()
            << std::endl;

  std::signal(SIGINT, on_signal);
  std::signal(SIGTERM, on_signal);
  while (!stop_requested) pause();
  std::cerr << "oi-serve: " << server.requests().size() << " requests served" << std::endl;
  server.stop();
  return 0;
}
