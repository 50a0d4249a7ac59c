/*
 * Wraps libcurl in a blocking HTTP client offering GET, streaming GET and multipart POST. Each
 * request takes an easy handle from a small pool in Impl and fills a Transfer that the header,
 * body, progress and debug callbacks share. It then runs perform, which follows redirects itself
 * so that the proxy choice is made again for each hop's scheme. Proxy settings come from
 * HTTP_PROXY and HTTPS_PROXY through create_http_client, are checked in HttpClient::create, and
 * have their credentials masked in debug logging. HttpResponse::text turns a collected body into
 * UTF-8 using a byte-order mark or the Content-Type charset.
 */
#include "main/http_client.h"

#include <curl/curl.h>
#include <iconv.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "common/text.h"
#include "main/logging.h"

namespace oi {

namespace {

// Used for both the connect time-out and the no-data time-out when create_http_client is given no
// value.
constexpr long kDefaultTimeoutSeconds = 30;
// Counts hops followed by perform: ten redirects succeed, and an eleventh fails with
// CURLE_TOO_MANY_REDIRECTS.
constexpr long kMaxRedirects = 10;
// Large receive buffers mean fewer, larger chunks for the download engine.
constexpr long kReceiveBufferBytes = 256 * 1024;
// Handles released beyond this many are freed instead of pooled, closing their connections.
constexpr std::size_t kMaxIdleHandles = 16;

// curl_global_init is not thread-safe: run it once, before the first handle.
void ensure_curl_initialised() {
  // A function-local static is initialised exactly once even with concurrent callers, which is
  // what lets this guard call curl_global_init only once.
  static const bool initialised = [] {
    curl_global_init(CURL_GLOBAL_DEFAULT);
    return true;
  }();
  (void)initialised;
}

std::string lower_ascii(std::string_view text) {
  std::string out(text);
  for (auto& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// Strips spaces and tabs at the front, but also CR and LF at the end, so header lines handed over
// by the library lose their line ending.
std::string_view trim(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() &&
         (text.back() == ' ' || text.back() == '\t' || text.back() == '\r' || text.back() == '\n'))
    text.remove_suffix(1);
  return text;
}

bool valid_text(const char* value) {
  return value != nullptr && text::is_utf8(value);
}

Result<std::string> convert_to_utf8(std::string_view bytes, const std::string& charset) {
  // The output starts at twice the input plus 16 bytes and doubles on E2BIG, keeping the bytes
  // already written. Any other iconv error, such as an invalid or cut-off sequence, fails the
  // whole conversion. For example, 10 Latin-1 bytes get a 36-byte buffer, which is enough since
  // each byte becomes at most two UTF-8 bytes.
  iconv_t cd = iconv_open("UTF-8", charset.c_str());
  if (cd == reinterpret_cast<iconv_t>(-1)) return fail("unsupported charset: " + charset);
  std::string out;
  out.resize(bytes.size() * 2 + 16);
  char* in = const_cast<char*>(bytes.data());
  std::size_t in_left = bytes.size();
  char* dst = out.data();
  std::size_t out_left = out.size();
  bool ok = true;
  while (in_left > 0) {
    if (iconv(cd, &in, &in_left, &dst, &out_left) == static_cast<std::size_t>(-1)) {
      if (errno == E2BIG) {
        std::size_t used = static_cast<std::size_t>(dst - out.data());
        out.resize(out.size() * 2);
        dst = out.data() + used;
        out_left = out.size() - used;
        continue;
      }
      ok = false;
      break;
    }
  }
  iconv_close(cd);
  if (!ok) return fail("error decoding response body: invalid " + charset + " text");
  out.resize(static_cast<std::size_t>(dst - out.data()));
  return out;
}

std::optional<std::string> charset_of(std::string_view content_type) {
  // Scans the parameters after each ';' and returns the first charset, lower-cased and unquoted:
  // 'text/plain; Charset="ISO-8859-1"' gives 'iso-8859-1'. The media type before the first ';' is
  // never matched.
  std::size_t pos = 0;
  while ((pos = content_type.find(';', pos)) != std::string_view::npos) {
    ++pos;
    auto end = content_type.find(';', pos);
    auto param = trim(content_type.substr(pos, end == std::string_view::npos ? end : end - pos));
    auto eq = param.find('=');
    if (eq != std::string_view::npos && lower_ascii(trim(param.substr(0, eq))) == "charset") {
      auto value = trim(param.substr(eq + 1));
      if (value.size() >= 2 && value.front() == '"' && value.back() == '"')
        value = value.substr(1, value.size() - 2);
      return lower_ascii(value);
    }
  }
  return std::nullopt;
}

std::string scheme_of(std::string_view url) {
  auto colon = url.find(':');
  return colon == std::string_view::npos ? std::string() : lower_ascii(url.substr(0, colon));
}

// A proxy address in the form the library takes, or why it cannot be used.
// An address without a scheme is taken as an http proxy.
Result<std::string> normalise_proxy_address(const std::string& address) {
  if (trim(address).empty()) return fail("invalid proxy address: empty");
  std::string candidate = address.find("://") == std::string::npos ? "http://" + address : address;
  CURLU* u = curl_url();
  if (u == nullptr) return fail("invalid proxy address: out of memory");
  CURLUcode rc = curl_url_set(u, CURLUPART_URL, candidate.c_str(), 0);
  std::string scheme;
  std::string host;
  if (rc == CURLUE_OK) {
    char* part = nullptr;
    if (curl_url_get(u, CURLUPART_SCHEME, &part, 0) == CURLUE_OK) scheme = lower_ascii(part);
    curl_free(part);
    part = nullptr;
    if (curl_url_get(u, CURLUPART_HOST, &part, 0) == CURLUE_OK) host = part;
    curl_free(part);
  }
  curl_url_cleanup(u);
  // Error texts use the address with its user name and password removed.
  const std::string shown = proxy_address_for_log(address);
  if (rc != CURLUE_OK) return fail("invalid proxy address " + shown + ": " + curl_url_strerror(rc));
  static constexpr std::array kSchemes = {"http",    "https",  "socks4",
                                          "socks4a", "socks5", "socks5h"};
  if (std::find(kSchemes.begin(), kSchemes.end(), scheme) == kSchemes.end())
    return fail("invalid proxy address " + shown + ": unsupported scheme");
  if (host.empty()) return fail("invalid proxy address " + shown + ": no host");
  return candidate;
}

// Percent-decoded user name and password of a proxy address, to keep them
// out of the library's debug text.
std::vector<std::string> proxy_secrets(const std::string& address) {
  // Keeps each credential both percent-decoded and as written, since the library's debug text may
  // show either form; empty parts are skipped.
  std::vector<std::string> secrets;
  CURLU* u = curl_url();
  if (u == nullptr) return secrets;
  if (curl_url_set(u, CURLUPART_URL, address.c_str(), 0) == CURLUE_OK) {
    for (auto which : {CURLUPART_USER, CURLUPART_PASSWORD}) {
      char* part = nullptr;
      if (curl_url_get(u, which, &part, CURLU_URLDECODE) == CURLUE_OK && part && *part)
        secrets.emplace_back(part);
      curl_free(part);
      part = nullptr;
      if (curl_url_get(u, which, &part, 0) == CURLUE_OK && part && *part)
        secrets.emplace_back(part);
      curl_free(part);
    }
  }
  curl_url_cleanup(u);
  return secrets;
}

struct EasyDeleter {
  void operator()(CURL* easy) const { curl_easy_cleanup(easy); }
};
using EasyHandle = std::unique_ptr<CURL, EasyDeleter>;

}  // namespace

// Idle easy handles, each keeping its own live connections, so later
// requests of this client can reuse a connection. A handle is used by one
// request (one thread) at a time.
struct HttpClient::Impl {
  // Guards idle only. secrets is filled once in the constructor and only read afterwards, by
  // on_debug, where it is replaced by ***.
  std::mutex mutex;
  std::vector<EasyHandle> idle;
  std::vector<std::string> secrets;

  EasyHandle acquire() {
    {
      std::lock_guard lock(mutex);
      if (!idle.empty()) {
        EasyHandle easy = std::move(idle.back());
        idle.pop_back();
        curl_easy_reset(easy.get());
        return easy;
      }
    }
    // Runs outside the lock; the handle may be null when the library cannot create one, which
    // callers report as a setup failure.
    return EasyHandle(curl_easy_init());
  }

  void release(EasyHandle easy) {
    std::lock_guard lock(mutex);
    if (idle.size() < kMaxIdleHandles) idle.push_back(std::move(easy));
  }
};

namespace {

// State of one request across its redirects.
struct Transfer {
  // Borrowed from the calling request; the Transfer lives on that call's stack for the whole of
  // perform.
  const HttpClient::Options* options = nullptr;
  const std::vector<std::string>* secrets = nullptr;
  const StreamHandlers* handlers = nullptr;  // none: the body is collected
  std::shared_ptr<spdlog::logger> http_log;

  std::string current_url;
  HttpResponse response;  // of the current hop; the final one at the end
  // Status of the head being read; on_header uses it to decide whether a blank line ends an
  // interim answer, a redirect or the final head.
  long hop_status = 0;
  std::optional<std::string> redirect_to;  // set when this hop is followed
  bool final_seen = false;                 // the head of the final response arrived
  bool stopped = false;                    // a handler asked to stop
  bool timed_out = false;

  // Stamped by every callback that sees data; on_progress measures the read time-out from it.
  std::chrono::steady_clock::time_point last_activity;
  curl_off_t last_down = 0;
  curl_off_t last_up = 0;

  void touch() { last_activity = std::chrono::steady_clock::now(); }
};

// A Location value resolved against the address it came from.
std::optional<std::string> resolve_reference(const std::string& base, const std::string& location) {
  CURLU* u = curl_url();
  if (u == nullptr) return std::nullopt;
  std::optional<std::string> out;
  if (curl_url_set(u, CURLUPART_URL, base.c_str(), 0) == CURLUE_OK &&
      curl_url_set(u, CURLUPART_URL, location.c_str(), CURLU_URLENCODE) == CURLUE_OK) {
    char* text = nullptr;
    if (curl_url_get(u, CURLUPART_URL, &text, 0) == CURLUE_OK) out = text;
    curl_free(text);
  }
  curl_url_cleanup(u);
  return out;
}

bool is_followed_status(long status) {
  // Only these statuses have their Location followed; any other status, such as 300 or 304, ends
  // the request with that response.
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

std::size_t on_header(char* data, std::size_t size, std::size_t count, void* user) {
  // Called once per header line, status lines and blank end lines included, for every hop. A
  // status line starts a new hop and clears the headers. The blank line then classifies the hop:
  // interim 1xx answers are skipped, a followed redirect with a resolvable Location sets
  // redirect_to, and anything else is the final response passed to on_response. Returning 0 makes
  // the library abort the transfer.
  auto& t = *static_cast<Transfer*>(user);
  const std::size_t n = size * count;
  std::string_view line(data, n);
  t.touch();
  if (line.starts_with("HTTP/")) {
    // A new response head: an interim one, a redirect or the final one.
    t.response.headers.clear();
    t.redirect_to.reset();
    t.hop_status = 0;
    auto sp = line.find(' ');
    // 'HTTP/1.1 302 Found' gives 302. A line without a space leaves 0, which the blank line then
    // treats as a final response.
    if (sp != std::string_view::npos) t.hop_status = std::strtol(line.data() + sp + 1, nullptr, 10);
    return n;
  }
  if (trim(line).empty()) {
    // Interim answers, and the end of trailers after a final response's body.
    if ((t.hop_status >= 100 && t.hop_status < 200) || t.final_seen) return n;
    if (is_followed_status(t.hop_status)) {
      // A redirect without a usable Location is returned as the final response instead of failing.
      if (auto location = t.response.header("Location")) {
        if (auto next = resolve_reference(t.current_url, *location)) {
          t.redirect_to = std::move(next);
          return n;
        }
      }
    }
    t.final_seen = true;
    t.response.status = t.hop_status;
    if (t.handlers && t.handlers->on_response && !t.handlers->on_response(t.response)) {
      t.stopped = true;
      return 0;
    }
    return n;
  }
  // Lines without a colon are dropped.
  auto colon = line.find(':');
  if (colon != std::string_view::npos)
    t.response.headers.emplace_back(std::string(trim(line.substr(0, colon))),
                                    std::string(trim(line.substr(colon + 1))));
  return n;
}

std::size_t on_body(char* data, std::size_t size, std::size_t count, void* user) {
  // With handlers, each chunk goes to on_chunk and nothing is stored; without them the body is
  // collected. Returning 0 aborts the transfer, which perform reports as stopped by the receiver.
  auto& t = *static_cast<Transfer*>(user);
  const std::size_t n = size * count;
  t.touch();
  if (t.redirect_to) return n;  // body of a redirect: not wanted
  if (t.handlers) {
    if (t.handlers->on_chunk && !t.handlers->on_chunk(std::string_view(data, n))) {
      t.stopped = true;
      return 0;
    }
    return n;
  }
  t.response.body.append(data, n);
  return n;
}

// The read time-out: the longest wait for the next data, restarted by every
// byte that moves. The library calls this at least about once a second.
int on_progress(void* user, curl_off_t, curl_off_t down, curl_off_t, curl_off_t up) {
  auto& t = *static_cast<Transfer*>(user);
  // The library's totals restart with each perform call, and perform resets these to match, so any
  // change in either counter counts as activity.
  if (down != t.last_down || up != t.last_up) {
    t.last_down = down;
    t.last_up = up;
    t.touch();
    return 0;
  }
  const auto limit = std::chrono::seconds(t.options->read_timeout_seconds);
  // Returning non-zero aborts the transfer, and timed_out lets perform name the cause. With a
  // 30-second limit, a download that stalls fails about 30 seconds after its last byte, however
  // long it ran before.
  if (std::chrono::steady_clock::now() - t.last_activity >= limit) {
    t.timed_out = true;
    return 1;
  }
  return 0;
}

int on_debug(CURL*, curl_infotype type, char* data, std::size_t size, void* user) {
  if (type != CURLINFO_TEXT) return 0;  // never headers or data: they may carry credentials
  auto& t = *static_cast<Transfer*>(user);
  std::string text(trim(std::string_view(data, size)));
  // Replaces every occurrence of every secret. The search resumes after the three-character mask,
  // so a secret such as '*' cannot match inside a mask it just wrote.
  for (const auto& secret : *t.secrets) {
    for (std::size_t pos = 0; (pos = text.find(secret, pos)) != std::string::npos;) {
      text.replace(pos, secret.size(), "***");
      pos += 3;
    }
  }
  if (!text.empty()) t.http_log->debug("{}", text);
  return 0;
}

void apply_proxy(CURL* easy, const HttpClient::Options& options, const std::string& url) {
  if (!options.proxy_url) return;  // the library's own environment handling
  if (options.proxy_scheme && scheme_of(url) == *options.proxy_scheme)
    curl_easy_setopt(easy, CURLOPT_PROXY, options.proxy_url->c_str());
  else
    curl_easy_setopt(easy, CURLOPT_PROXY, "");  // direct, whatever the environment says
}

struct Outcome {
  CURLcode code = CURLE_OK;
  std::string error;  // set when code is not OK
};

struct SlistDeleter {
  void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};

Outcome perform(CURL* easy, Transfer& t, std::string url, const Headers& headers, curl_mime* mime) {
  // Sets the options shared by every hop once, then runs one curl_easy_perform per hop. The error
  // buffer and header list live only for this call, and the caller frees the mime right after it.
  const auto& o = *t.options;
  char errbuf[CURL_ERROR_SIZE] = {0};
  curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(easy, CURLOPT_FOLLOWLOCATION, 0L);  // followed below, proxy chosen per hop
  curl_easy_setopt(easy, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_2TLS));
  curl_easy_setopt(easy, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(easy, CURLOPT_SSL_VERIFYHOST, 2L);
  curl_easy_setopt(easy, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
  curl_easy_setopt(easy, CURLOPT_BUFFERSIZE, kReceiveBufferBytes);
  if (o.connect_timeout_seconds > 0)
    curl_easy_setopt(easy, CURLOPT_CONNECTTIMEOUT, o.connect_timeout_seconds);
  if (o.user_agent) curl_easy_setopt(easy, CURLOPT_USERAGENT, o.user_agent->c_str());

  std::unique_ptr<curl_slist, SlistDeleter> list;
  for (const auto& [name, value] : headers) {
    // 'Name;' is the library's form for sending a header with an empty value; 'Name:' alone would
    // remove that header instead.
    std::string line = value.empty() ? name + ";" : name + ": " + value;
    list.reset(curl_slist_append(list.release(), line.c_str()));
  }
  if (list) curl_easy_setopt(easy, CURLOPT_HTTPHEADER, list.get());
  if (mime) curl_easy_setopt(easy, CURLOPT_MIMEPOST, mime);

  curl_easy_setopt(easy, CURLOPT_HEADERFUNCTION, on_header);
  curl_easy_setopt(easy, CURLOPT_HEADERDATA, &t);
  curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, on_body);
  curl_easy_setopt(easy, CURLOPT_WRITEDATA, &t);
  // With no read time-out the progress callback is not installed, so no stall limit applies.
  if (o.read_timeout_seconds > 0) {
    curl_easy_setopt(easy, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(easy, CURLOPT_XFERINFOFUNCTION, on_progress);
    curl_easy_setopt(easy, CURLOPT_XFERINFODATA, &t);
  }
  t.http_log = logging::get(logging::kHttp);
  // Verbose output is turned on only when the http logger would print debug lines.
  if (t.http_log->should_log(spdlog::level::debug)) {
    curl_easy_setopt(easy, CURLOPT_VERBOSE, 1L);
    curl_easy_setopt(easy, CURLOPT_DEBUGFUNCTION, on_debug);
    curl_easy_setopt(easy, CURLOPT_DEBUGDATA, &t);
  }

  for (long redirects = 0;; ++redirects) {
    curl_easy_setopt(easy, CURLOPT_URL, url.c_str());
    t.current_url = url;
    apply_proxy(easy, o, url);
    // Each hop starts with a fresh activity stamp and zeroed counters to match the library's
    // per-perform totals.
    t.touch();
    t.last_down = t.last_up = 0;
    t.redirect_to.reset();
    errbuf[0] = '\0';
    CURLcode code = curl_easy_perform(easy);
    if (code != CURLE_OK) {
      Outcome out{code, {}};
      // stopped and timed_out are checked first because the library's own error for an aborted
      // callback does not say why the transfer stopped.
      if (t.stopped)
        out.error = "stopped by the receiver";
      else if (t.timed_out)
        out.error = "operation timed out: no data received for " +
                    std::to_string(o.read_timeout_seconds) + " seconds";
      else
        out.error = errbuf[0] ? std::string(trim(errbuf)) : curl_easy_strerror(code);
      return out;
    }
    if (!t.redirect_to) break;
    if (redirects + 1 > kMaxRedirects) {
      return {CURLE_TOO_MANY_REDIRECTS,
              "too many redirects (more than " + std::to_string(kMaxRedirects) + ") from " + url};
    }
    // After a 301, 302 or 303, a POST continues as a GET without a body; 307 and 308 repeat the
    // POST with the same parts.
    if (mime && (t.hop_status == 301 || t.hop_status == 302 || t.hop_status == 303))
      curl_easy_setopt(easy, CURLOPT_HTTPGET, 1L);
    url = *t.redirect_to;
    // The next hop's body starts empty.
    t.response.body.clear();
  }
  // Drops the handle's pointers to the header list and mime, which are freed once this call
  // returns, before the handle goes back to the pool.
  curl_easy_setopt(easy, CURLOPT_HTTPHEADER, nullptr);
  curl_easy_setopt(easy, CURLOPT_MIMEPOST, nullptr);
  return {};
}

std::string request_error(const std::string& url, const std::string& detail) {
  return "error sending request for url (" + url + "): " + detail;
}

}  // namespace

std::optional<std::string> HttpResponse::header(std::string_view name) const {
  // The match is case-insensitive and the first one wins. The headers are those of the last head
  // read only, since each status line clears them.
  const std::string wanted = lower_ascii(name);
  for (const auto& [key, value] : headers)
    if (lower_ascii(key) == wanted) return value;
  return std::nullopt;
}

Result<std::string> HttpResponse::text() const {
  // A UTF-8 mark takes precedence, then a UTF-16 mark, then the Content-Type charset. With none of
  // these, or with charset utf-8 or utf8, the body must be valid UTF-8. A mark is removed from the
  // result: FF FE 41 00 decodes as UTF-16LE to 'A' whatever the charset says.
  std::string_view bytes = body;
  if (bytes.starts_with("\xEF\xBB\xBF")) {
    bytes.remove_prefix(3);
    if (!text::is_utf8(bytes)) return fail("error decoding response body: invalid UTF-8 text");
    return std::string(bytes);
  }
  if (bytes.starts_with("\xFF\xFE")) return convert_to_utf8(bytes.substr(2), "UTF-16LE");
  if (bytes.starts_with("\xFE\xFF")) return convert_to_utf8(bytes.substr(2), "UTF-16BE");
  auto charset = charset_of(header("Content-Type").value_or(""));
  if (charset && *charset != "utf-8" && *charset != "utf8") return convert_to_utf8(bytes, *charset);
  if (!text::is_utf8(bytes)) return fail("error decoding response body: invalid UTF-8 text");
  return std::string(bytes);
}

Result<std::shared_ptr<const HttpClient>> HttpClient::create(Options options) {
  // Checks and rewrites the proxy address before construction, so a bad address fails here and
  // never reaches a request. The probe handle proves the library can create handles and becomes
  // the pool's first idle handle.
  ensure_curl_initialised();
  if (options.proxy_url) {
    auto normalised = normalise_proxy_address(*options.proxy_url);
    if (!normalised) return fail(normalised.error());
    options.proxy_url = *normalised;
  }
  EasyHandle probe(curl_easy_init());
  if (!probe) return fail("failed to set up the HTTP client");
  auto client = std::make_shared<HttpClient>(std::move(options));
  client->impl_->release(std::move(probe));
  return std::shared_ptr<const HttpClient>(std::move(client));
}

HttpClient::HttpClient(Options options)
    : options_(std::move(options)), impl_(std::make_unique<Impl>()) {
  ensure_curl_initialised();
  if (options_.proxy_url) impl_->secrets = proxy_secrets(*options_.proxy_url);
}

HttpClient::~HttpClient() = default;

Result<HttpResponse> HttpClient::get(const std::string& url, const Headers& headers) const {
  // The handle returns to the pool whether or not the request succeeded. Only library errors fail
  // the call; HTTP error statuses come back as responses.
  EasyHandle easy = impl_->acquire();
  if (!easy) return fail(request_error(url, "failed to set up the request"));
  Transfer t;
  t.options = &options_;
  t.secrets = &impl_->secrets;
  auto out = perform(easy.get(), t, url, headers, nullptr);
  impl_->release(std::move(easy));
  if (out.code != CURLE_OK) return fail(request_error(url, out.error));
  return std::move(t.response);
}

Result<StreamEnd> HttpClient::get_stream(const std::string& url, const Headers& headers,
                                         const StreamHandlers& handlers) const {
  // Fails only when no final head arrived. Once it has, a later error becomes body_error, while a
  // stop by a handler is reported through stopped_by_handler instead. The body is always empty
  // here, because the data went to the handlers.
  EasyHandle easy = impl_->acquire();
  if (!easy) return fail(request_error(url, "failed to set up the request"));
  Transfer t;
  t.options = &options_;
  t.secrets = &impl_->secrets;
  t.handlers = &handlers;
  auto out = perform(easy.get(), t, url, headers, nullptr);
  impl_->release(std::move(easy));
  if (out.code != CURLE_OK && !t.final_seen) return fail(request_error(url, out.error));
  StreamEnd end;
  end.response = std::move(t.response);
  end.response.body.clear();
  end.stopped_by_handler = t.stopped;
  if (out.code != CURLE_OK && !t.stopped)
    end.body_error = Error{"error decoding response body: " + out.error};
  return end;
}

Result<HttpResponse> HttpClient::post_multipart(const std::string& url,
                                                const std::vector<MultipartPart>& parts) const {
  EasyHandle easy = impl_->acquire();
  if (!easy) return fail(request_error(url, "failed to set up the request"));
  // The mime belongs to this handle and is freed after perform. A redirect repeats the same parts
  // unless perform turns it into a GET.
  curl_mime* mime = curl_mime_init(easy.get());
  for (const auto& part : parts) {
    curl_mimepart* p = curl_mime_addpart(mime);
    curl_mime_name(p, part.name.c_str());
    curl_mime_data(p, part.data.data(), part.data.size());
    if (part.filename) curl_mime_filename(p, part.filename->c_str());
  }
  Transfer t;
  t.options = &options_;
  t.secrets = &impl_->secrets;
  auto out = perform(easy.get(), t, url, {}, mime);
  curl_mime_free(mime);
  impl_->release(std::move(easy));
  if (out.code != CURLE_OK) return fail(request_error(url, out.error));
  return std::move(t.response);
}

std::string form_urlencode(const std::vector<std::pair<std::string, std::string>>& pairs) {
  // Letters, digits and * - . _ stay as they are, a space becomes '+', and every other byte
  // becomes %XX in upper-case hex: the pair 'a b' and 'x&y' gives 'a+b=x%26y'. Bytes are encoded
  // one at a time, so a multi-byte UTF-8 character gives one %XX per byte.
  static constexpr char kHex[] = "0123456789ABCDEF";
  auto encode = [](std::string_view text, std::string& out) {
    for (unsigned char c : text) {
      if (std::isalnum(c) || c == '*' || c == '-' || c == '.' || c == '_') {
        out.push_back(static_cast<char>(c));
      } else if (c == ' ') {
        out.push_back('+');
      } else {
        out.push_back('%');
        out.push_back(kHex[c >> 4]);
        out.push_back(kHex[c & 0x0F]);
      }
    }
  };
  std::string out;
  for (const auto& [key, value] : pairs) {
    if (!out.empty()) out.push_back('&');
    encode(key, out);
    out.push_back('=');
    encode(value, out);
  }
  return out;
}

std::string proxy_address_for_log(std::string_view address) {
  std::size_t start = address.find("://");
  start = start == std::string_view::npos ? 0 : start + 3;
  std::size_t end = address.find_first_of("/?#", start);
  if (end == std::string_view::npos) end = address.size();
  std::size_t at = address.substr(start, end - start).rfind('@');
  if (at == std::string_view::npos) return std::string(address);
  return std::string(address.substr(0, start)) + std::string(address.substr(start + at + 1));
}

namespace {

std::optional<std::string> proxy_from_env(const char* upper, const char* lower) {
  // The upper-case variable wins. A value that is not UTF-8 counts as unset, so the lower-case
  // variable is tried next.
  if (const char* value = std::getenv(upper); valid_text(value)) return std::string(value);
  if (const char* value = std::getenv(lower); valid_text(value)) return std::string(value);
  return std::nullopt;
}

}  // namespace

Result<std::shared_ptr<const HttpClient>> create_http_client(std::optional<long> timeout_seconds) {
  // When both variables are set only HTTP_PROXY is used, and through apply_proxy that sends https
  // requests directly. The same number of seconds bounds connecting and each wait for data.
  HttpClient::Options options;
  auto http_proxy = proxy_from_env("HTTP_PROXY", "http_proxy");
  auto https_proxy = proxy_from_env("HTTPS_PROXY", "https_proxy");
  auto log = logging::get(logging::kMain);
  if (http_proxy) {
    log->info("use http proxy: {}", proxy_address_for_log(*http_proxy));
    options.proxy_scheme = "http";
    options.proxy_url = *http_proxy;
  } else if (https_proxy) {
    log->info("use https proxy: {}", proxy_address_for_log(*https_proxy));
    options.proxy_scheme = "https";
    options.proxy_url = *https_proxy;
  }
  const long seconds = timeout_seconds.value_or(kDefaultTimeoutSeconds);
  options.connect_timeout_seconds = seconds;
  options.read_timeout_seconds = seconds;
  options.user_agent = std::string(kUserAgent);
  return HttpClient::create(std::move(options));
}

std::shared_ptr<const HttpClient> create_default_http_client() {
  // Builds the client directly from HttpClient::Options defaults, so create's proxy check and the
  // probe handle are skipped.
  return std::make_shared<const HttpClient>(HttpClient::Options{});
}

}  // namespace oi
