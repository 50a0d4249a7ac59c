// Benchmark driver for event delivery to a real page (run under xvfb-run).
//
//   bench_events rate N               emits N events from a worker thread;
//                                     prints the events per second the page
//                                     received (first emit to the page's count)
//   bench_events download SIZE [--headless | --idle-window]
//                                     downloads SIZE bytes from a loopback
//                                     server with the installer's engine and
//                                     emits one install_state_changed per
//                                     progress message to the page; with
//                                     --headless there is no window and the
//                                     events go nowhere, with --idle-window
//                                     the window is open but gets no events;
//                                     prints MiB/s
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>

#include "download/download.h"
#include "main/events.h"
#include "main/http_client.h"
#include "platform/shell.h"
#include "platform/webkitgtk/gtk_shell.h"
#include "support/temp_dir.h"
#include "support/test_server.h"

namespace oi::bench {
// The files handed to the shell as config.files; the window loads index.html from them.
std::span<const shell::EmbeddedFile> events_page();
}

namespace {

using Clock = std::chrono::steady_clock;
using nlohmann::json;

// An AppHandle that drops every event. It is the target in the headless and idle-window modes, so
// those runs still build each payload but deliver none.
struct NullApp final : oi::AppHandle {
  void emit(std::string_view, std::string) override {}
};

// Downloads size bytes and emits one event per progress message; the
// seconds the download took.
double download(std::uint64_t size, std::shared_ptr<oi::AppHandle> app) {
  // Static, so the server outlives each call. The route is registered only on the first call, with
  // that call's size.
  static oi::testing::TestServer server;
  static bool served = false;
  if (!served) {
    server.serve_source("/big.bin", oi::testing::BodySource::generated(size));
    served = true;
  }
  oi::testing::TempDir dir("bench-events");
  auto client = oi::create_http_client(90);
  if (!client) std::abort();
  // The relay thread turns each progress message into one install_state_changed event, so the page
  // gets as many events as download_file sends messages.
  auto [sender, receiver] = oi::runtime::make_channel<oi::ProgressMessage>(100);
  std::uint64_t events = 0;
  std::thread relay([&, receiver = std::move(receiver)]() mutable {
    while (auto message = receiver.recv()) {
      // The percentage is bytes received so far over size: 262144 of 1048576 bytes gives 25.0.
      oi::InstallStatePayload payload{oi::InstallState::Downloading, std::nullopt,
                                      100.0 * static_cast<double>(message->second) / size, size};
      app->emit(oi::kInstallStateChanged, oi::to_json(payload));
      ++events;
    }
  });
  // The clock starts after the server and client are set up, so the time covers the size probe,
  // the transfer and the relay emitting its last events.
  auto start = Clock::now();
  auto path = oi::download_file("bench", server.url("/big.bin"), dir.path(), *client, {},
                                std::move(sender));
  // The relay ends once download_file has dropped the sender, so this join waits until every
  // progress event has been emitted.
  relay.join();
  double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  if (!path) {
    std::fprintf(stderr, "download failed: %s\n", path.error().message.c_str());
    std::exit(1);
  }
  std::fprintf(stderr, "%llu progress events\n", static_cast<unsigned long long>(events));
  return seconds;
}

// Opens one bridged window on the embedded page and runs the GTK loop. The page's bench_ready
// command fires start. bench_done carries the page's count, which goes to on_done before the shell
// exits with 0. The result is the shell's exit status, or 1 when it could not run.
int run_with_window(const std::function<void(oi::shell::Shell&)>& start,
                    std::function<void(oi::shell::Shell&, long)> on_done) {
  oi::shell::AppConfig config;
  oi::shell::WindowConfig window;
  window.label = "main";
  window.page = "index.html";
  window.title = "event bench";
  window.width = 586;
  window.height = 380;
  window.bridge = true;
  config.windows.push_back(window);
  config.files = oi::bench::events_page();
  config.commands = [&](oi::shell::Shell& shell, std::string_view command, std::string_view args,
                        oi::shell::Reply reply) {
    // Every command is answered with null first, whatever it is.
    reply(std::string("null"));
    if (command == "bench_ready") start(shell);
    if (command == "bench_done") {
      // The count arrives as a JSON string, as in {"count":"5000"}, and is read with std::stol.
      on_done(shell, std::stol(json::parse(args)["count"].get<std::string>()));
      shell.exit(0);
    }
  };
  auto status = oi::shell::gtk::run(std::move(config));
  if (!status) {
    std::fprintf(stderr, "%s\n", status.error().message.c_str());
    return 1;
  }
  return *status;
}

int rate(long n) {
  // start is written on the emitting thread just before the first emit and read in on_done, so the
  // rate is the page's count over the time from that emit to bench_done.
  Clock::time_point start;
  return run_with_window(
      [&](oi::shell::Shell& shell) {
        // The emitter is detached from the GTK thread, so the main loop delivers events while they
        // are still being emitted.
        std::thread([&start, n, app = shell.app_handle()] {
          start = Clock::now();
          for (long i = 0; i < n; ++i) {
            // Every 1000th event (i = 0, 1000, 2000 and so on) carries show true; the rest carry
            // false.
            app->emit("bench", json{{"i", i}, {"show", i % 1000 == 0}}.dump());
          }
          app->emit("bench_end", "null");
          std::fprintf(stderr, "emitting took %.3f s\n",
                       std::chrono::duration<double>(Clock::now() - start).count());
        }).detach();
      },
      [&](oi::shell::Shell&, long count) {
        double seconds = std::chrono::duration<double>(Clock::now() - start).count();
        std::printf("events %ld received %ld seconds %.3f events/s %.0f\n", n, count, seconds,
                    count / seconds);
      });
}

int download_bench(std::uint64_t size, bool headless, bool idle_window) {
  // MiB/s is size / seconds / 1048576: 104857600 bytes in 2.0 s gives 50.0.
  auto report = [size](double seconds, const char* mode) {
    std::printf("%s bytes %llu seconds %.3f MiB/s %.1f\n", mode,
                static_cast<unsigned long long>(size), seconds, size / seconds / 1048576.0);
  };
  // Headless mode opens no window; it downloads on this thread and returns 0 at once.
  if (headless) {
    report(download(size, std::make_shared<NullApp>()), "headless");
    return 0;
  }
  double seconds = 0;
  return run_with_window(
      [&](oi::shell::Shell& shell) {
        // seconds is set on the download thread before bench_end is emitted, and on_done reads it
        // when the page reports back.
        std::thread([&seconds, size, idle_window, app = shell.app_handle()] {
          // With an idle window the page gets no progress events at all.
          seconds = download(size, idle_window ? std::make_shared<NullApp>() : app);
          app->emit("bench_end", "null");
        }).detach();
      },
      [&](oi::shell::Shell&, long count) {
        report(seconds, idle_window ? "idle-window" : "window");
        std::printf("page received %ld events\n", count);
      });
}

}  // namespace

int main(int argc, char** argv) {
  // N is read with std::atol, so text that is not a number gives 0 events.
  if (argc == 3 && std::strcmp(argv[1], "rate") == 0) return rate(std::atol(argv[2]));
  if ((argc == 3 || argc == 4) && std::strcmp(argv[1], "download") == 0) {
    // A fourth argument other than the two flags selects neither mode, so the run uses the window
    // mode.
    bool headless = argc == 4 && std::strcmp(argv[3], "--headless") == 0;
    bool idle = argc == 4 && std::strcmp(argv[3], "--idle-window") == 0;
    // SIZE is read in decimal bytes; text that is not a number gives 0.
    return download_bench(std::strtoull(argv[2], nullptr, 10), headless, idle);
  }
  std::fprintf(stderr, "usage: %s rate N | download SIZE [--headless | --idle-window]\n", argv[0]);
  return 2;
}
