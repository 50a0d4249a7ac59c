// Benchmark driver: downloads one URL into a folder with the installer's
// engine and client (as the download stage makes it), or computes the SHA-512
// of a file, so both can be timed against the usual command-line tools.
//
//   bench_download URL DIR        prints the path and the last byte count
//   bench_download --sha512 FILE  prints the hex digest
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>

#include "download/download.h"
#include "util/digest.h"

namespace {

int download(const std::string& url, const std::string& dir) {
  auto client = oi::create_http_client(90);
  if (!client) {
    std::fprintf(stderr, "client: %s\n", client.error().message.c_str());
    return 1;
  }
  auto [sender, receiver] = oi::runtime::make_channel<oi::ProgressMessage>(100);
  std::uint64_t last = 0;
  std::thread consumer([&last, receiver = std::move(receiver)]() mutable {
    while (auto message = receiver.recv()) last = message->second;
  });
  auto path = oi::download_file("bench", url, dir, *client, {}, std::move(sender));
  consumer.join();
  if (!path) {
    std::fprintf(stderr, "download: %s\n", path.error().message.c_str());
    return 1;
  }
  std::printf("%s %llu\n", path->c_str(), static_cast<unsigned long long>(last));
  return 0;
}

int sha512(const std::string& file) {
  auto digest = oi::calc_sha512(file, false);
  if (!digest) {
    std::fprintf(stderr, "sha512: %s\n", digest.error().message.c_str());
    return 1;
  }
  std::printf("%s\n", digest->c_str());
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 3 && std::strcmp(argv[1], "--sha512") == 0) return sha512(argv[2]);
  if (argc == 3) return download(argv[1], argv[2]);
  std::fprintf(stderr, "usage: %s URL DIR | --sha512 FILE\n", argv[0]);
  return 2;
}
