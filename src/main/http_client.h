// The HTTP client used for the feed and the product's files (libcurl), and the
// one the error report uses with default settings. A client is immutable once
// built and may be used from several threads at once; every request runs on
// the calling thread and blocks it.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/result.h"

namespace oi {

using Headers = std::vector<std::pair<std::string, std::string>>;

inline constexpr std::string_view kUserAgent =
    "Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36 (KHTML, like Gecko) "
    "OnlineInstaller/0.0.1";

struct HttpResponse {
  long status = 0;
  Headers headers;  // of the final response after redirects
  std::string body;

  // Case-insensitive look-up of the first header of that name.
  std::optional<std::string> header(std::string_view name) const;
  // The body as UTF-8 text: a byte-order mark wins, then the charset of
  // Content-Type, else UTF-8. Fails when the body cannot be decoded.
  Result<std::string> text() const;
};

struct MultipartPart {
  std::string name;
  std::string data;
  std::optional<std::string> filename;  // set for a file part
};

struct StreamEnd {
  HttpResponse response;            // body left empty: it went to on_chunk
  std::optional<Error> body_error;  // reading the body failed part-way
  bool stopped_by_handler = false;
};

struct StreamHandlers {
  // Called once when the response head arrived; false stops before the body.
  std::function<bool(const HttpResponse&)> on_response{};
  // Called per received chunk; false aborts the transfer.
  std::function<bool(std::string_view)> on_chunk{};
};

class HttpClient {
 public:
  struct Options {
    long connect_timeout_seconds = 0;  // 0: the library's default
    long read_timeout_seconds = 0;     // longest wait for the next data; 0: none
    std::optional<std::string> user_agent;
    // When set, the proxy for requests of that scheme only ("http" or "https")
    // and no discovery from the environment; when unset the library's own
    // environment handling (http_proxy, NO_PROXY, ...) applies.
    std::optional<std::string> proxy_scheme;
    std::optional<std::string> proxy_url;
  };

  // Fails when the proxy address cannot be used or the library cannot be set up.
  static Result<std::shared_ptr<const HttpClient>> create(Options options);

  explicit HttpClient(Options options);
  ~HttpClient();
  HttpClient(const HttpClient&) = delete;
  HttpClient& operator=(const HttpClient&) = delete;

  const Options& options() const { return options_; }

  // A GET whose whole body is read. An error means no complete response.
  Result<HttpResponse> get(const std::string& url, const Headers& headers = {}) const;

  // A GET whose body is handed over chunk by chunk. An error means that no
  // response arrived at all (the request could not be sent); a failure while
  // the body streams is reported in StreamEnd::body_error.
  Result<StreamEnd> get_stream(const std::string& url, const Headers& headers,
                               const StreamHandlers& handlers) const;

  // POST of a multipart/form-data body, parts in the given order.
  Result<HttpResponse> post_multipart(const std::string& url,
                                      const std::vector<MultipartPart>& parts) const;

  struct Impl;

 private:
  Options options_;
  std::unique_ptr<Impl> impl_;  // connection pool shared by this client's requests
};

// The address without a user name and password, for logs.
std::string proxy_address_for_log(std::string_view address);

// application/x-www-form-urlencoded form of the pairs, joined with '&'.
std::string form_urlencode(const std::vector<std::pair<std::string, std::string>>& pairs);

// The installer's client: proxy from HTTP_PROXY/http_proxy (http only) or
// HTTPS_PROXY/https_proxy (https only), time-outs of timeout_seconds (30 when
// absent), the installer's user agent.
Result<std::shared_ptr<const HttpClient>> create_http_client(
    std::optional<long> timeout_seconds = std::nullopt);

// A client with the library's default settings (error report).
std::shared_ptr<const HttpClient> create_default_http_client();

}  // namespace oi
