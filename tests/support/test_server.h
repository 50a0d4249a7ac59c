// A small HTTP/1.1 server on 127.0.0.1 (ephemeral port) for tests, demos and
// benchmarks. It serves registered bodies by path, with single byte ranges,
// and can be told per path to misbehave: break the connection, ignore Range,
// answer with an error status, omit Content-Length, stall, trickle, redirect.
// Every request is recorded. One thread per connection; keep-alive supported.
//
//   TestServer server;
//   server.serve("/a.zip", "bytes");
//   server.set_fault("/a.zip", Fault{.break_after = 10});
//   client.get(server.url("/a.zip"));
//   server.requests_for("/a.zip")[0].header("Range");
//
// No test framework is needed to use it: tools link it too.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace oi::testing {

using HeaderList = std::vector<std::pair<std::string, std::string>>;

struct Request {
  std::string method;
  std::string target;  // as sent: path and query
  std::string path;
  std::string query;  // without "?"; empty when none
  HeaderList headers;
  std::string body;  // de-chunked

  // Case-insensitive look-up of the first header of that name.
  std::optional<std::string> header(std::string_view name) const;
};

struct Response {
  int status = 200;
  HeaderList headers;  // Content-Length is added unless present
  std::string body;
};

using Handler = std::function<Response(const Request&)>;

// The bytes of a served body, produced by offset so large bodies need not be
// held in memory.
struct BodySource {
  std::uint64_t size = 0;
  std::function<void(std::uint64_t offset, char* out, std::size_t count)> read;

  static BodySource bytes(std::string data);
  static BodySource file(const std::filesystem::path& path);
  // size bytes of generated_byte(offset).
  static BodySource generated(std::uint64_t size);
};

// A byte that depends on its offset (period 251, so shifted copies differ).
char generated_byte(std::uint64_t offset);
std::string generated_bytes(std::uint64_t offset, std::size_t count);

struct Fault {
  // Close the connection after this many body bytes of a response.
  std::optional<std::uint64_t> break_after{};
  bool break_every_time = false;           // else only the first response that gets there
  bool break_only_ranged = false;          // leave requests without Range (a size probe) alone
  bool ignore_range = false;               // answer ranged requests with the whole body and 200
  std::optional<int> status{};             // answer with this status and a short body
  bool status_only_without_range = false;  // ... only for requests without Range
  bool omit_content_length = false;        // body delimited by closing the connection
  // Pause for stall_for after stall_after body bytes, then go on.
  std::optional<std::uint64_t> stall_after{};
  std::chrono::milliseconds stall_for{0};
  // Send chunk_bytes every chunk_interval.
  std::optional<std::chrono::milliseconds> chunk_interval{};
  std::size_t chunk_bytes = 1024;
  // Answer 302 with this location (a path or an absolute URL).
  std::optional<std::string> redirect_to{};
};

class TestServer {
 public:
  TestServer();  // listening when constructed
  // Listens on the given port of 127.0.0.1 (0: an ephemeral one), for a
  // client whose address was fixed at build time.
  explicit TestServer(std::uint16_t port);
  ~TestServer();
  TestServer(const TestServer&) = delete;
  TestServer& operator=(const TestServer&) = delete;

  std::uint16_t port() const;
  std::string base_url() const;  // http://127.0.0.1:PORT
  std::string url(std::string_view path_and_query) const;

  void serve(const std::string& path, std::string body,
             std::string content_type = "application/octet-stream");
  void serve_file(const std::string& path, const std::filesystem::path& file,
                  std::string content_type = "application/octet-stream");
  void serve_source(const std::string& path, BodySource source,
                    std::string content_type = "application/octet-stream");
  // Requests for path (any query) go to the handler; faults do not apply.
  void handle(const std::string& path, Handler handler);
  void set_fault(const std::string& path, Fault fault);
  void clear_fault(const std::string& path);
  void remove(const std::string& path);

  std::vector<Request> requests() const;
  std::vector<Request> requests_for(const std::string& path) const;
  void clear_requests();
  // Connections accepted so far.
  std::size_t connections() const;

  // Stops listening and ends every connection; the destructor calls it.
  void stop();

  struct State;

 private:
  std::shared_ptr<State> state_;
};

}  // namespace oi::testing
