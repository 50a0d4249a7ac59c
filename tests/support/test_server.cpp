/*
 * Runs a small HTTP/1.1 server on a loopback port: an acceptor thread starts a thread per
 * connection, which reads requests, records them and answers from the route registered for the
 * request path. A route either calls a handler or serves a BodySource, with byte ranges and an
 * optional Fault: redirect, error status, stall, trickled pieces, mid-body break or a body ended
 * by closing. All shared state lives in State behind one mutex. stop, also run by the destructor,
 * shuts every socket and joins every thread.
 */
#include "support/test_server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <condition_variable>
#include <cstring>
#include <fstream>
#include <map>
#include <mutex>
#include <set>
#include <stdexcept>
#include <thread>

namespace oi::testing {

namespace {

// Body piece size for normal sends; a trickle fault uses its own chunk size instead.
constexpr std::size_t kSendPiece = 256 * 1024;

std::string lower(std::string_view text) {
  std::string out(text);
  for (auto& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// Strips spaces and tabs around a header name or value, and a trailing carriage return.
std::string_view trim(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t' || text.back() == '\r'))
    text.remove_suffix(1);
  return text;
}

// Reason phrase for the status line; statuses not listed get the word Status.
const char* reason(int status) {
  switch (status) {
    case 100:
      return "Continue";
    case 200:
      return "OK";
    case 204:
      return "No Content";
    case 206:
      return "Partial Content";
    case 301:
      return "Moved Permanently";
    case 302:
      return "Found";
    case 303:
      return "See Other";
    case 307:
      return "Temporary Redirect";
    case 308:
      return "Permanent Redirect";
    case 400:
      return "Bad Request";
    case 403:
      return "Forbidden";
    case 404:
      return "Not Found";
    case 416:
      return "Range Not Satisfiable";
    case 500:
      return "Internal Server Error";
    case 503:
      return "Service Unavailable";
    default:
      return "Status";
  }
}

// Loops until every byte is sent, retrying on EINTR; MSG_NOSIGNAL turns a write to a closed peer
// into an error return instead of SIGPIPE.
bool send_all(int fd, const char* data, std::size_t size) {
  while (size > 0) {
    ssize_t n = ::send(fd, data, size, MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    data += n;
    size -= static_cast<std::size_t>(n);
  }
  return true;
}

bool send_all(int fd, std::string_view data) {
  return send_all(fd, data.data(), data.size());
}

// A route answers through handler when set, otherwise from source under fault; break_fired records
// that a one-time break already happened.
struct Route {
  std::optional<BodySource> source;
  std::string content_type;
  Handler handler;
  Fault fault;
  bool break_fired = false;
};

// done is set by the connection thread on exit, so the acceptor can join finished threads without
// waiting.
struct Connection {
  std::thread thread;
  std::shared_ptr<std::atomic<bool>> done;
};

}  // namespace

// Header names compare case-insensitively; the first match wins.
std::optional<std::string> Request::header(std::string_view name) const {
  const std::string wanted = lower(name);
  for (const auto& [key, value] : headers)
    if (lower(key) == wanted) return value;
  return std::nullopt;
}

// Deterministic content for any offset: byte 250 is 250, byte 251 is 0 ^ 1 = 1, byte 252 is 1 ^ 1
// = 0; the pattern repeats every 251 * 16 bytes, so a test can check any received range with
// generated_bytes.
char generated_byte(std::uint64_t offset) {
  return static_cast<char>((offset % 251) ^ ((offset / 251) & 0x0F));
}

std::string generated_bytes(std::uint64_t offset, std::size_t count) {
  std::string out(count, '\0');
  for (std::size_t i = 0; i < count; ++i) out[i] = generated_byte(offset + i);
  return out;
}

BodySource BodySource::bytes(std::string data) {
  // Copies of the source share one buffer; read does no bounds check and relies on respond asking
  // only within size.
  auto shared = std::make_shared<const std::string>(std::move(data));
  return {shared->size(), [shared](std::uint64_t offset, char* out, std::size_t count) {
            std::memcpy(out, shared->data() + offset, count);
          }};
}

BodySource BodySource::file(const std::filesystem::path& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) throw std::runtime_error("cannot open " + path.string());
  // Size is taken once at open; later growth of the file is not served.
  auto size = static_cast<std::uint64_t>(::lseek(fd, 0, SEEK_END));
  // The descriptor closes when the last copy of the source goes away.
  auto handle = std::shared_ptr<int>(new int(fd), [](int* p) {
    ::close(*p);
    delete p;
  });
  return {size, [handle](std::uint64_t offset, char* out, std::size_t count) {
            std::size_t done = 0;
            while (done < count) {
              ssize_t n =
                  ::pread(*handle, out + done, count - done, static_cast<off_t>(offset + done));
              if (n <= 0) break;
              done += static_cast<std::size_t>(n);
            }
            // Bytes past a short read or an error are zero-filled, so the count promised in
            // Content-Length is still sent.
            std::memset(out + done, 0, count - done);
          }};
}

BodySource BodySource::generated(std::uint64_t size) {
  return {size, [](std::uint64_t offset, char* out, std::size_t count) {
            // 251 * 16 bytes repeat; copy from a precomputed period for speed.
            static const std::string period = generated_bytes(0, 251 * 16);
            for (std::size_t i = 0; i < count;) {
              // With the 4016-byte period, offset 4000 and count 100 copy 16 bytes from position
              // 4000, then 84 from the start.
              std::size_t at = static_cast<std::size_t>((offset + i) % period.size());
              std::size_t n = std::min(count - i, period.size() - at);
              std::memcpy(out + i, period.data() + at, n);
              i += n;
            }
          }};
}

// Held through a shared_ptr; the acceptor and connection threads use it by raw pointer, which
// stays valid because stop joins them all.
struct TestServer::State {
  int listen_fd = -1;
  std::uint16_t port = 0;
  std::atomic<bool> stopping{false};
  std::thread acceptor;

  mutable std::mutex mutex;
  std::condition_variable wake;  // interrupts stalls and trickles on stop
  std::map<std::string, Route> routes;
  std::vector<Request> requests;
  // Sockets still being served, so stop can shut them down and unblock their threads.
  std::set<int> open_fds;
  std::vector<Connection> connections;
  // Counts every connection ever accepted, not the ones still open.
  std::size_t accepted = 0;

  void accept_loop();
  void serve_connection(int fd);
  std::optional<Request> read_request(int fd, std::string& buffer);
  bool respond(int fd, const Request& request);
  bool send_body(int fd, const BodySource& source, std::uint64_t first, std::uint64_t count,
                 const Fault& fault, std::optional<std::uint64_t> break_after);
  // Waits for the duration; false when the server stops meanwhile.
  bool pause(std::chrono::milliseconds duration) {
    std::unique_lock lock(mutex);
    // Returns false as soon as stop sets stopping and notifies wake.
    return !wake.wait_for(lock, duration, [&] { return stopping.load(); });
  }
};

void TestServer::State::accept_loop() {
  for (;;) {
    // Blocks until a client connects; stop's shutdown of the listening socket makes it fail and
    // end the loop.
    int fd = ::accept4(listen_fd, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
      if (errno == EINTR || errno == ECONNABORTED) continue;
      return;
    }
    // A connection racing with stop is closed without being served.
    if (stopping) {
      ::close(fd);
      return;
    }
    int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    std::lock_guard lock(mutex);
    // Join connections that ended, so a long benchmark does not pile up threads.
    std::erase_if(connections, [](Connection& c) {
      if (!c.done->load()) return false;
      c.thread.join();
      return true;
    });
    ++accepted;
    open_fds.insert(fd);
    auto done = std::make_shared<std::atomic<bool>>(false);
    // done is shared between the thread and its entry, so a later accept can reap the thread.
    connections.push_back({std::thread([this, fd, done] {
                             serve_connection(fd);
                             done->store(true);
                           }),
                           done});
  }
}

// Serves requests one after another on a kept-alive connection until the peer closes, a request is
// malformed, a response ends the connection, or the server stops.
void TestServer::State::serve_connection(int fd) {
  std::string buffer;
  while (!stopping) {
    auto request = read_request(fd, buffer);
    if (!request) break;
    {
      std::lock_guard lock(mutex);
      // Recorded before responding, so a test that ends from a handler already finds this request
      // in requests().
      requests.push_back(*request);
    }
    if (!respond(fd, *request)) break;
    auto connection = request->header("Connection");
    // A client's Connection: close ends the loop after the response.
    if (connection && lower(*connection) == "close") break;
  }
  {
    std::lock_guard lock(mutex);
    open_fds.erase(fd);
  }
  ::close(fd);
}

// buffer outlives one call: bytes after this request's body stay in it for the next request on the
// connection.
std::optional<Request> TestServer::State::read_request(int fd, std::string& buffer) {
  auto fill = [&]() -> bool {
    char chunk[16384];
    for (;;) {
      ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
      if (n < 0 && errno == EINTR) continue;
      // Zero means the peer closed; either way no full request can be read.
      if (n <= 0) return false;
      buffer.append(chunk, static_cast<std::size_t>(n));
      return true;
    }
  };
  std::size_t head_end;
  while ((head_end = buffer.find("\r\n\r\n")) == std::string::npos)
    if (!fill()) return std::nullopt;
  std::string head = buffer.substr(0, head_end);
  buffer.erase(0, head_end + 4);

  Request request;
  std::size_t line_end = head.find("\r\n");
  std::string_view line = std::string_view(head).substr(0, line_end);
  auto sp1 = line.find(' ');
  // Method and target are split at the first and last space, e.g. GET /a?b=1 HTTP/1.1 gives target
  // /a?b=1, path /a and query b=1; a line with one space is rejected.
  auto sp2 = line.rfind(' ');
  if (sp1 == std::string_view::npos || sp2 == sp1) return std::nullopt;
  request.method = line.substr(0, sp1);
  request.target = line.substr(sp1 + 1, sp2 - sp1 - 1);
  auto q = request.target.find('?');
  request.path = request.target.substr(0, q);
  if (q != std::string::npos) request.query = request.target.substr(q + 1);
  // An absolute-form target (through a proxy) names the path after the authority.
  if (request.path.starts_with("http://")) {
    auto slash = request.path.find('/', 7);
    request.path = slash == std::string::npos ? "/" : request.path.substr(slash);
  }
  while (line_end != std::string::npos) {
    std::size_t start = line_end + 2;
    line_end = head.find("\r\n", start);
    std::string_view header = std::string_view(head).substr(
        start, line_end == std::string::npos ? std::string::npos : line_end - start);
    auto colon = header.find(':');
    if (colon == std::string_view::npos) continue;
    request.headers.emplace_back(std::string(trim(header.substr(0, colon))),
                                 std::string(trim(header.substr(colon + 1))));
  }

  // Answers 100-continue before reading the body, since such a client waits for it before sending.
  if (auto expect = request.header("Expect"); expect && lower(*expect) == "100-continue")
    if (!send_all(fd, "HTTP/1.1 100 Continue\r\n\r\n")) return std::nullopt;

  if (auto te = request.header("Transfer-Encoding");
      te && lower(*te).find("chunked") != std::string::npos) {
    for (;;) {
      std::size_t eol;
      while ((eol = buffer.find("\r\n")) == std::string::npos)
        if (!fill()) return std::nullopt;
      // Chunk sizes are hex; each chunk is followed by CRLF, hence the wait for size + 2 bytes;
      // the zero chunk ends the body.
      std::size_t size = std::stoul(buffer.substr(0, eol), nullptr, 16);
      buffer.erase(0, eol + 2);
      while (buffer.size() < size + 2)
        if (!fill()) return std::nullopt;
      request.body.append(buffer, 0, size);
      buffer.erase(0, size + 2);
      if (size == 0) break;
    }
  } else if (auto length = request.header("Content-Length")) {
    // A request with neither chunking nor Content-Length keeps an empty body.
    std::size_t size = std::stoul(*length);
    while (buffer.size() < size)
      if (!fill()) return std::nullopt;
    request.body = buffer.substr(0, size);
    buffer.erase(0, size);
  }
  return request;
}

namespace {

std::string head_text(int status, const HeaderList& headers) {
  std::string out = "HTTP/1.1 " + std::to_string(status) + " " + reason(status) + "\r\n";
  for (const auto& [name, value] : headers) out += name + ": " + value + "\r\n";
  out += "\r\n";
  return out;
}

bool has_header(const HeaderList& headers, std::string_view name) {
  return std::any_of(headers.begin(), headers.end(),
                     [&](const auto& h) { return lower(h.first) == lower(name); });
}

// "bytes=a-b" or "bytes=a-": the first and last offset asked for.
std::optional<std::pair<std::uint64_t, std::optional<std::uint64_t>>> parse_range(
    const std::string& value) {
  if (!value.starts_with("bytes=")) return std::nullopt;
  std::string offsets = value.substr(6);
  auto dash = offsets.find('-');
  // Rejects suffix ranges such as bytes=-5 and lists with commas; bytes=10- gives {10, none};
  // unparsable numbers give nothing through the catch.
  if (dash == std::string::npos || dash == 0 || offsets.find(',') != std::string::npos)
    return std::nullopt;
  try {
    std::uint64_t first = std::stoull(offsets.substr(0, dash));
    if (dash + 1 == offsets.size()) return std::pair{first, std::optional<std::uint64_t>()};
    return std::pair{first, std::optional<std::uint64_t>(std::stoull(offsets.substr(dash + 1)))};
  } catch (...) {
    return std::nullopt;
  }
}

}  // namespace

// Returns whether the connection may serve another request; false ends serve_connection.
bool TestServer::State::respond(int fd, const Request& request) {
  Route route;
  bool found = false;
  std::optional<std::uint64_t> break_after;
  {
    std::lock_guard lock(mutex);
    auto it = routes.find(request.path);
    if (it != routes.end()) {
      found = true;
      // The route is copied under the lock, so a handler runs unlocked and a concurrent set_fault
      // does not change this response.
      route = it->second;
    }
  }
  // Responses never ask to close by themselves; only close-delimited bodies and failed sends end
  // the connection.
  const bool keep_alive = true;
  auto simple = [&](int status, HeaderList headers, const std::string& body) {
    if (!has_header(headers, "Content-Length"))
      headers.emplace_back("Content-Length", std::to_string(body.size()));
    std::string out = head_text(status, headers);
    // HEAD gets the headers, Content-Length included, without the body.
    if (request.method != "HEAD") out += body;
    return send_all(fd, out) && keep_alive;
  };

  if (!found) return simple(404, {{"Content-Type", "text/plain"}}, "not found");
  if (route.handler) {
    Response response;
    try {
      // A throwing handler becomes a 500 whose body is the exception text.
      response = route.handler(request);
    } catch (const std::exception& e) {
      response = {500, {{"Content-Type", "text/plain"}}, e.what()};
    }
    return simple(response.status, response.headers, response.body);
  }
  const Fault& fault = route.fault;
  const auto range_header = request.header("Range");
  if (fault.redirect_to) {
    std::string location = *fault.redirect_to;
    // A path-only target keeps the query: /a?x=1 redirected to /b goes to /b?x=1.
    if (location.starts_with("/") && !request.query.empty()) location += "?" + request.query;
    return simple(302, {{"Location", location}}, "");
  }
  // With status_only_without_range the error hits only requests without Range, so ranged retries
  // are served normally.
  if (fault.status && (!fault.status_only_without_range || !range_header))
    return simple(*fault.status, {{"Content-Type", "text/plain"}},
                  "error " + std::to_string(*fault.status));
  // A route with neither handler nor source, e.g. one with only a fault set, answers 404.
  if (!route.source) return simple(404, {{"Content-Type", "text/plain"}}, "not found");

  const BodySource& source = *route.source;
  int status = 200;
  std::uint64_t first = 0;
  std::uint64_t count = source.size;
  HeaderList headers{{"Content-Type", route.content_type}, {"Accept-Ranges", "bytes"}};
  if (range_header && !fault.ignore_range) {
    if (auto range = parse_range(*range_header)) {
      // With size 100, bytes=100- starts past the end and gets 416.
      if (range->first >= source.size)
        return simple(416, {{"Content-Range", "bytes */" + std::to_string(source.size)}}, "");
      // bytes=10-500 clamps to 99, giving 206, count 90 and Content-Range bytes 10-99/100;
      // bytes=20-10 leaves the full 200 response.
      std::uint64_t last = std::min(range->second.value_or(source.size - 1), source.size - 1);
      if (last >= range->first) {
        status = 206;
        first = range->first;
        count = last - first + 1;
        headers.emplace_back("Content-Range", "bytes " + std::to_string(first) + "-" +
                                                  std::to_string(last) + "/" +
                                                  std::to_string(source.size));
      }
    }
  }
  // A break applies only if it cuts inside the body and, with break_only_ranged, only to ranged
  // requests.
  if (fault.break_after && *fault.break_after < count &&
      (!fault.break_only_ranged || range_header)) {
    std::lock_guard lock(mutex);
    // The copy in route cannot remember firing, so the flag is set on the live route.
    auto& live = routes[request.path];
    if (fault.break_every_time || !live.break_fired) {
      live.break_fired = true;
      break_after = fault.break_after;
    }
  }
  // A close-delimited body has no length; returning false closes the connection to end it.
  const bool close_delimited = fault.omit_content_length;
  if (close_delimited)
    headers.emplace_back("Connection", "close");
  else
    headers.emplace_back("Content-Length", std::to_string(count));
  if (!send_all(fd, head_text(status, headers))) return false;
  if (request.method == "HEAD") return !close_delimited;
  if (!send_body(fd, source, first, count, fault, break_after)) return false;
  return !close_delimited;
}

bool TestServer::State::send_body(int fd, const BodySource& source, std::uint64_t first,
                                  std::uint64_t count, const Fault& fault,
                                  std::optional<std::uint64_t> break_after) {
  // Trickling sends chunk_bytes per piece, at least one byte.
  std::vector<char> piece(fault.chunk_interval ? std::max<std::size_t>(fault.chunk_bytes, 1)
                                               : kSendPiece);
  std::uint64_t sent = 0;
  bool stalled = false;
  // A break sends only break_after bytes, then returns false so the connection closes.
  const std::uint64_t limit = break_after ? *break_after : count;
  while (sent < limit) {
    if (stopping) return false;
    // The stall happens once per response, when sent reaches stall_after.
    if (fault.stall_after && !stalled && sent >= *fault.stall_after) {
      stalled = true;
      if (!pause(fault.stall_for)) return false;
    }
    std::uint64_t n = std::min<std::uint64_t>(piece.size(), limit - sent);
    // Before the stall a piece stops exactly at stall_after: with stall_after 1000 the first piece
    // is 1000 bytes, not 262144.
    if (fault.stall_after && !stalled) n = std::min(n, *fault.stall_after - sent);
    if (n > 0) {
      source.read(first + sent, piece.data(), static_cast<std::size_t>(n));
      if (!send_all(fd, piece.data(), static_cast<std::size_t>(n))) return false;
      sent += n;
    }
    // Trickle pauses come between pieces, not after the last; a stop during the pause aborts.
    if (fault.chunk_interval && sent < limit && !pause(*fault.chunk_interval)) return false;
  }
  return !break_after;  // a break closes the connection mid-body
}

TestServer::TestServer() : TestServer(0) {}

// Binds only to loopback; port 0 lets the system pick a free port, which getsockname reads back.
TestServer::TestServer(std::uint16_t port) : state_(std::make_shared<State>()) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) throw std::runtime_error("socket failed");
  int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(port);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, 128) != 0) {
    ::close(fd);
    throw std::runtime_error("bind/listen on 127.0.0.1 failed");
  }
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  state_->listen_fd = fd;
  state_->port = ntohs(addr.sin_port);
  state_->acceptor = std::thread([state = state_.get()] { state->accept_loop(); });
}

TestServer::~TestServer() {
  stop();
}

void TestServer::stop() {
  auto& s = *state_;
  // exchange makes stop run once; the destructor's call after an explicit stop returns here.
  if (s.stopping.exchange(true)) return;
  ::shutdown(s.listen_fd, SHUT_RDWR);
  s.acceptor.join();
  ::close(s.listen_fd);
  std::vector<Connection> connections;
  {
    std::lock_guard lock(s.mutex);
    // Shutting the sockets down unblocks recv and send in connection threads, which close their
    // own descriptors.
    for (int fd : s.open_fds) ::shutdown(fd, SHUT_RDWR);
    // Taken out under the lock and joined outside it, since exiting threads need the lock.
    connections = std::move(s.connections);
  }
  // Ends any stall or trickle pause early.
  s.wake.notify_all();
  for (auto& c : connections) c.thread.join();
}

std::uint16_t TestServer::port() const {
  return state_->port;
}

std::string TestServer::base_url() const {
  return "http://127.0.0.1:" + std::to_string(state_->port);
}

std::string TestServer::url(std::string_view path_and_query) const {
  return base_url() + std::string(path_and_query);
}

void TestServer::serve(const std::string& path, std::string body, std::string content_type) {
  serve_source(path, BodySource::bytes(std::move(body)), std::move(content_type));
}

void TestServer::serve_file(const std::string& path, const std::filesystem::path& file,
                            std::string content_type) {
  serve_source(path, BodySource::file(file), std::move(content_type));
}

// Clears any handler so the source is served; an existing fault stays.
void TestServer::serve_source(const std::string& path, BodySource source,
                              std::string content_type) {
  std::lock_guard lock(state_->mutex);
  auto& route = state_->routes[path];
  route.source = std::move(source);
  route.content_type = std::move(content_type);
  route.handler = nullptr;
}

// A handler takes precedence over source and fault.
void TestServer::handle(const std::string& path, Handler handler) {
  std::lock_guard lock(state_->mutex);
  state_->routes[path].handler = std::move(handler);
}

void TestServer::set_fault(const std::string& path, Fault fault) {
  std::lock_guard lock(state_->mutex);
  auto& route = state_->routes[path];
  route.fault = std::move(fault);
  // A new fault may break again even if the previous one already fired.
  route.break_fired = false;
}

void TestServer::clear_fault(const std::string& path) {
  set_fault(path, Fault{});
}

// Removes the fault along with the route, so the path answers 404.
void TestServer::remove(const std::string& path) {
  std::lock_guard lock(state_->mutex);
  state_->routes.erase(path);
}

std::vector<Request> TestServer::requests() const {
  std::lock_guard lock(state_->mutex);
  return state_->requests;
}

std::vector<Request> TestServer::requests_for(const std::string& path) const {
  std::lock_guard lock(state_->mutex);
  std::vector<Request> out;
  for (const auto& r : state_->requests)
    if (r.path == path) out.push_back(r);
  return out;
}

void TestServer::clear_requests() {
  std::lock_guard lock(state_->mutex);
  state_->requests.clear();
}

std::size_t TestServer::connections() const {
  std::lock_guard lock(state_->mutex);
  return state_->accepted;
}

}  // namespace oi::testing
