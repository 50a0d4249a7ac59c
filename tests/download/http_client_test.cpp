/*
 * Tests the HTTP client against a loopback TestServer. Per-path faults on that server (redirects,
 * error statuses, stalls, broken bodies, paced chunks) set up each case. The cases cover plain
 * gets, streaming gets whose handlers can stop at the head, read time-outs, multipart posts, form
 * encoding, one client shared by many threads, and debug logging. Each test makes its client with
 * installer_client or create_default_http_client, then checks both the result and the requests the
 * server recorded. The fixture clears the four proxy variables first, so requests reach the test
 * server directly.
 */
#include "main/http_client.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "support/log_capture.h"
#include "support/test_server.h"

namespace oi {
namespace {

using testing::Fault;
using testing::Request;
using testing::Response;
using testing::TestServer;

// Uses EXPECT_TRUE rather than ASSERT_TRUE because ASSERT_* cannot be used in a function that
// returns a value; callers rely on creation succeeding.
std::shared_ptr<const HttpClient> installer_client(long seconds = 30) {
  auto client = create_http_client(seconds);
  EXPECT_TRUE(client.has_value()) << client.error().message;
  return *client;
}

class HttpClientTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Only the upper- and lower-case HTTP and HTTPS names are cleared; a proxy taken from the
    // shell would route these loopback requests through it.
    for (auto name : {"HTTP_PROXY", "http_proxy", "HTTPS_PROXY", "https_proxy"}) unsetenv(name);
  }
  TestServer server;
};

TEST_F(HttpClientTest, GetSendsUserAgentAndFollowsRedirects) {
  server.serve("/final.txt", "hello", "text/plain");
  // The first hop is a relative redirect and the second an absolute URL, so both forms are
  // followed; the three recorded requests below are start, middle and final.
  server.set_fault("/start", Fault{.redirect_to = "/middle"});
  server.set_fault("/middle", Fault{.redirect_to = server.url("/final.txt")});

  // The query and the extra header must survive every hop, as the loop below checks on each
  // recorded request.
  auto response = installer_client()->get(server.url("/start?x=1"), {{"X-Extra", "1"}});

  ASSERT_TRUE(response.has_value()) << response.error().message;
  EXPECT_EQ(response->status, 200);
  EXPECT_EQ(response->body, "hello");
  EXPECT_EQ(response->header("content-type"), "text/plain");
  auto requests = server.requests();
  ASSERT_EQ(requests.size(), 3u);
  EXPECT_EQ(requests[1].path, "/middle");
  // The original query x=1 is carried onto the relative redirect target.
  EXPECT_EQ(requests[1].query, "x=1");
  for (const auto& r : requests) {
    EXPECT_EQ(r.header("User-Agent"), std::string(kUserAgent));
    EXPECT_EQ(r.header("X-Extra"), "1");
  }
  // Pins the exact length of the user-agent constant, so any change to it shows up here.
  EXPECT_EQ(kUserAgent.size(), 102u);
}

TEST_F(HttpClientTest, RedirectLoopStopsAfterTenFollows) {
  server.set_fault("/loop", Fault{.redirect_to = "/loop"});
  auto response = installer_client()->get(server.url("/loop"));
  ASSERT_FALSE(response.has_value());
  // Eleven requests are the first one plus ten followed redirects; the next redirect is not
  // followed and the call fails.
  EXPECT_EQ(server.requests().size(), 11u);
}

TEST_F(HttpClientTest, ErrorStatusIsAResponseNotAnError) {
  server.set_fault("/missing", Fault{.status = 404});
  auto response = installer_client()->get(server.url("/missing"));
  // A 404 still yields a value, so callers must check status themselves and not rely on has_value.
  ASSERT_TRUE(response.has_value());
  EXPECT_EQ(response->status, 404);
}

TEST_F(HttpClientTest, UnreachableServerIsAnError) {
  std::string url;
  {
    TestServer gone;
    url = gone.url("/x");
  }
  auto response = installer_client()->get(url);
  ASSERT_FALSE(response.has_value());
  // The error message must name the URL that failed.
  EXPECT_NE(response.error().message.find(url), std::string::npos);
}

TEST_F(HttpClientTest, DefaultClientSendsNoUserAgentOfOurs) {
  server.serve("/a", "x");
  ASSERT_TRUE(create_default_http_client()->get(server.url("/a")).has_value());
  // Unlike the client from create_http_client, this one sends no User-Agent header at all.
  EXPECT_FALSE(server.requests()[0].header("User-Agent").has_value());
}

// One decoding case: the Content-Type header, the raw body bytes, and the expected UTF-8 text.
struct TextCase {
  const char* name;
  std::string content_type;
  std::string body;
  std::optional<std::string> text;  // none: decoding fails
};

TEST_F(HttpClientTest, TextDecodesByBomThenCharsetThenUtf8) {
  // In the BOM cases the charset disagrees with the BOM or is absent, so passing them shows the
  // BOM wins. The quoted ISO-8859-1 value checks that quotes around a charset are accepted.
  // Invalid UTF-8 without a charset and an unknown charset must both fail.
  const std::vector<TextCase> cases = {
      {"plain utf-8", "text/plain", "gr\xC3\xBC\xC3\x9F", "gr\xC3\xBC\xC3\x9F"},
      {"utf-8 bom", "text/plain; charset=latin1", "\xEF\xBB\xBFok", "ok"},
      {"utf-16le bom", "text/plain", std::string("\xFF\xFEh\0i\0", 6), "hi"},
      {"utf-16be bom", "text/plain; charset=utf-8", std::string("\xFE\xFF\0h\0i", 6), "hi"},
      {"latin1 charset", "text/plain; charset=\"ISO-8859-1\"", "gr\xFC\xDF", "gr\xC3\xBC\xC3\x9F"},
      {"invalid utf-8", "text/yaml", "bad \xC3\x28", std::nullopt},
      {"unknown charset", "text/plain; charset=no-such-thing", "x", std::nullopt},
  };
  for (const auto& c : cases) {
    // Only headers and body are set; text() works on the response alone, with no server involved.
    HttpResponse response;
    response.headers = {{"Content-Type", c.content_type}};
    response.body = c.body;
    auto text = response.text();
    if (c.text) {
      ASSERT_TRUE(text.has_value()) << c.name << ": " << text.error().message;
      EXPECT_EQ(*text, *c.text) << c.name;
    } else {
      EXPECT_FALSE(text.has_value()) << c.name;
    }
  }
}

TEST_F(HttpClientTest, StreamStoppedAtTheHeadReadsNoBody) {
  // A generated body of 64 << 20 = 67108864 bytes; the on_response handler below refuses it at the
  // head.
  server.serve_source("/big", testing::BodySource::generated(64 << 20));
  std::size_t chunks = 0;
  long status = 0;
  auto end = installer_client()->get_stream(
      server.url("/big"), {},
      {.on_response =
           [&](const HttpResponse& r) {
             status = r.status;
             // Returning false ends the transfer before any chunk, and stopped_by_handler records
             // that the handler chose this, not an error.
             return false;
           },
       .on_chunk = [&](std::string_view) { return ++chunks, true; }});
  ASSERT_TRUE(end.has_value()) << end.error().message;
  EXPECT_TRUE(end->stopped_by_handler);
  EXPECT_FALSE(end->body_error.has_value());
  EXPECT_EQ(status, 200);
  // The head was fully received: Content-Length still carries the full 67108864.
  EXPECT_EQ(end->response.header("Content-Length"), std::to_string(64 << 20));
  EXPECT_EQ(chunks, 0u);
}

TEST_F(HttpClientTest, StreamBrokenPartWayIsABodyErrorAfterTheResponse) {
  server.serve_source("/f", testing::BodySource::generated(100000));
  // The connection is cut after 1000 bytes of the body.
  server.set_fault("/f", Fault{.break_after = 1000});
  std::string received;
  // The range starting at offset 5 makes the server answer 206 with a partial body.
  auto end =
      installer_client()->get_stream(server.url("/f"), {{"Range", "bytes=5-"}},
                                     {.on_response = {}, .on_chunk = [&](std::string_view c) {
                                        received.append(c);
                                        return true;
                                      }});
  ASSERT_TRUE(end.has_value()) << end.error().message;
  EXPECT_EQ(end->response.status, 206);
  // A body broken part way is reported inside a successful result, with both the response and
  // body_error present.
  ASSERT_TRUE(end->body_error.has_value());
  // The bytes received match the generated content from offset 5 up to the break.
  EXPECT_EQ(received, testing::generated_bytes(5, 1000));
}

TEST_F(HttpClientTest, StreamWithoutResponseIsAnError) {
  std::string url;
  {
    TestServer gone;
    url = gone.url("/x");
  }
  // With no response at all, get_stream fails outright instead of reporting a body_error; empty
  // handlers are allowed.
  auto end = installer_client()->get_stream(url, {}, {});
  EXPECT_FALSE(end.has_value());
}

// The read time-out is a limit on silence, not on the whole request.
TEST_F(HttpClientTest, StalledBodyTimesOutButSlowSteadyBodyCompletes) {
  server.serve_source("/stalled", testing::BodySource::generated(10000));
  // Sends 100 bytes, then stays silent for 6 s, longer than the 1 s time-out below.
  server.set_fault("/stalled",
                   Fault{.stall_after = 100, .stall_for = std::chrono::milliseconds(6000)});
  server.serve_source("/slow", testing::BodySource::generated(3000));
  // The gaps never exceed 250 ms: 3000 / 200 = 15 chunks, so the transfer lasts well past 1 s yet
  // never trips the limit.
  server.set_fault("/slow", Fault{.chunk_interval = std::chrono::milliseconds(250),
                                  .chunk_bytes = 200});  // about 3.5 s in all
  // One second of allowed silence.
  auto client = installer_client(1);

  auto stalled = client->get(server.url("/stalled"));
  ASSERT_FALSE(stalled.has_value());
  // The message must say timed out, which tells it apart from other failures.
  EXPECT_NE(stalled.error().message.find("timed out"), std::string::npos)
      << stalled.error().message;

  auto slow = client->get(server.url("/slow"));
  ASSERT_TRUE(slow.has_value()) << slow.error().message;
  EXPECT_EQ(slow->body, testing::generated_bytes(0, 3000));
}

TEST_F(HttpClientTest, MultipartPostKeepsPartOrderAndFilePartHasNoContentType) {
  Request seen;
  // Copies the whole request so it can be inspected after the call returns.
  server.handle("/upload", [&](const Request& r) {
    seen = r;
    return Response{200, {}, "ok"};
  });
  // Holds a NUL byte, so the file part must be sent by length and not as a C string.
  std::string binary("\x1f\x8b\0\x01", 4);
  // Parts without a filename become plain fields; the third has one and becomes a file part.
  auto response = create_default_http_client()->post_multipart(
      server.url("/upload"), {{"app_id", "com.x.installer", std::nullopt},
                              {"error_code", "9999", std::nullopt},
                              {"upload1", binary, "abc-mac.zip"}});
  ASSERT_TRUE(response.has_value()) << response.error().message;
  EXPECT_EQ(response->body, "ok");
  EXPECT_EQ(seen.method, "POST");
  auto type = seen.header("Content-Type").value_or("");
  ASSERT_TRUE(type.starts_with("multipart/form-data; boundary=")) << type;
  const std::string& body = seen.body;
  auto app = body.find("name=\"app_id\"\r\n\r\ncom.x.installer\r\n");
  auto code = body.find("name=\"error_code\"\r\n\r\n9999\r\n");
  // The file part's header ends right after the filename, with no Content-Type line before the
  // blank line.
  auto file = body.find("name=\"upload1\"; filename=\"abc-mac.zip\"\r\n\r\n" + binary + "\r\n");
  EXPECT_NE(app, std::string::npos);
  EXPECT_NE(code, std::string::npos);
  ASSERT_NE(file, std::string::npos);
  // Offsets in the body must follow the order in which the parts were given.
  EXPECT_LT(app, code);
  EXPECT_LT(code, file);
}

TEST_F(HttpClientTest, FormUrlencode) {
  // Spaces become +; &, =, ~ and / are percent-encoded; non-ASCII text is encoded byte by byte
  // from its UTF-8 form.
  EXPECT_EQ(form_urlencode({{"appIdentifier", "com.a b.installer"}, {"k&=", "1.0~/é"}}),
            "appIdentifier=com.a+b.installer&k%26%3D=1.0%7E%2F%C3%A9");
}

// Eight threads each make five requests through one shared client, and all 8 × 5 = 40 must return
// the full body.
TEST_F(HttpClientTest, OneClientServesManyThreadsAtOnce) {
  server.serve_source("/f", testing::BodySource::generated(200000));
  auto client = installer_client();
  std::vector<std::thread> threads;
  // Atomic because all eight threads increment it at once.
  std::atomic<int> good{0};
  for (int i = 0; i < 8; ++i)
    threads.emplace_back([&] {
      for (int k = 0; k < 5; ++k) {
        auto r = client->get(server.url("/f"));
        if (r && r->body == testing::generated_bytes(0, 200000)) ++good;
      }
    });
  for (auto& t : threads) t.join();
  EXPECT_EQ(good.load(), 40);
}

TEST_F(HttpClientTest, DebugRecordsGoToTheHttpTargetOnlyAtDebug) {
  server.serve("/a", "x");
  {
    // At Info level the client writes no records at all.
    testing::LogCapture info(logging::Level::Info);
    ASSERT_TRUE(installer_client()->get(server.url("/a")).has_value());
    EXPECT_TRUE(info.records().empty());
  }
  testing::LogCapture debug(logging::Level::Debug);
  ASSERT_TRUE(installer_client()->get(server.url("/a")).has_value());
  auto records = debug.records();
  ASSERT_FALSE(records.empty());
  for (const auto& r : records) {
    EXPECT_EQ(r.target, "http");
    EXPECT_EQ(r.level, "DEBUG");
    // Even at Debug, no message may contain the text User-Agent.
    EXPECT_EQ(r.message.find("User-Agent"), std::string::npos) << r.message;
  }
}

}  // namespace
}  // namespace oi
