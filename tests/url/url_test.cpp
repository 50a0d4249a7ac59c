// What the feed parser and the download stage rely on: resolving feed
// addresses against the feed URL, the file name at the end of a URL, and
// replacing the host of a download URL.

#include "url/url.h"

#include <gtest/gtest.h>

#include <optional>
#include <ostream>
#include <string>

namespace {

using oi::url::parse;
using oi::url::Url;

constexpr const char* kFeed = "https://example.com/dir/latest-mac.yml";

Url must_parse(const std::string& text) {
  auto url = parse(text);
  EXPECT_TRUE(url.has_value()) << text << ": " << (url ? "" : url.error().message);
  return url ? *url : Url{};
}

struct Resolution {
  const char* reference;
  const char* expected;
};

void PrintTo(const Resolution& resolution, std::ostream* os) {
  *os << '"' << resolution.reference << '"';
}

class ResolveAgainstFeed : public ::testing::TestWithParam<Resolution> {};

TEST_P(ResolveAgainstFeed, GivesTheBrowsersAddress) {
  const Url base = must_parse(kFeed);
  auto resolved = parse(GetParam().reference, &base);
  ASSERT_TRUE(resolved) << resolved.error().message;
  EXPECT_EQ(resolved->href(), GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(
    FeedReferences, ResolveAgainstFeed,
    ::testing::Values(
        // A file name or sub-path replaces the feed's file name.
        Resolution{"App-1.0.zip", "https://example.com/dir/App-1.0.zip"},
        Resolution{"pkg/a.zip", "https://example.com/dir/pkg/a.zip"},
        // Empty, fragment-only and query-only references keep the file name.
        Resolution{"", "https://example.com/dir/latest-mac.yml"},
        Resolution{"#frag", "https://example.com/dir/latest-mac.yml#frag"},
        Resolution{"?q", "https://example.com/dir/latest-mac.yml?q"},
        Resolution{"../x", "https://example.com/x"},
        Resolution{"%2e%2E/x", "https://example.com/x"},
        Resolution{"../../../x", "https://example.com/x"},
        // Backslashes are slashes in http(s) URLs.
        Resolution{"\\x", "https://example.com/x"},
        Resolution{"\\\\cdn.example\\a.zip", "https://cdn.example/a.zip"},
        // Absolute addresses are normalised: scheme and host case, default port.
        Resolution{"HTTPS://EXAMPLE.com:443/a", "https://example.com/a"},
        Resolution{"//cdn.example:8443/a.zip", "https://cdn.example:8443/a.zip"},
        Resolution{"http://example.com:80/a", "http://example.com/a"},
        // Spaces and non-ASCII are percent-encoded (upper-case hex); existing
        // escapes are kept as written.
        Resolution{"My App 1.0.zip", "https://example.com/dir/My%20App%201.0.zip"},
        Resolution{"caf\xC3\xA9.zip?v=\xC3\xA9'",
                   "https://example.com/dir/caf%C3%A9.zip?v=%C3%A9%27"},
        Resolution{"a%2fb%zz.zip", "https://example.com/dir/a%2fb%zz.zip"},
        // Ill-formed UTF-8 is read as U+FFFD, as when decoding the text.
        Resolution{"a\xFF"
                   "b.zip",
                   "https://example.com/dir/a%EF%BF%BDb.zip"},
        // International host names become their ASCII form; IP hosts are canonical.
        Resolution{"https://B\xC3\xBC"
                   "cher.Example/a",
                   "https://xn--bcher-kva.example/a"},
        Resolution{"https://0x7f.1/a", "https://127.0.0.1/a"},
        Resolution{"https://[0:0::1]:8443/a", "https://[::1]:8443/a"},
        // Surrounding whitespace and embedded newlines or tabs are dropped.
        Resolution{"  pkg/\na.zip\t ", "https://example.com/dir/pkg/a.zip"}));

TEST(UrlParse, SplitsAUrlIntoItsComponents) {
  const Url url = must_parse("HTTPS://us%20er:p@ss@Dl.Example.COM:8443/a/../b/./c.zip?t=1#top");
  EXPECT_EQ(url.scheme(), "https");
  EXPECT_EQ(url.username(), "us%20er");
  EXPECT_EQ(url.password(), "p%40ss");
  EXPECT_EQ(url.host(), "dl.example.com");
  EXPECT_EQ(url.port(), 8443);
  EXPECT_EQ(url.pathname(), "/b/c.zip");
  EXPECT_EQ(url.query(), "t=1");
  EXPECT_EQ(url.fragment(), "top");
  EXPECT_EQ(url.href(), "https://us%20er:p%40ss@dl.example.com:8443/b/c.zip?t=1#top");
}

TEST(UrlParse, OpaquePathUrlsParseAndTakeOnlyAFragmentAsReference) {
  const Url mail = must_parse("mailto:Someone@Example.com");
  EXPECT_TRUE(mail.has_opaque_path());
  EXPECT_EQ(mail.host(), "");
  EXPECT_EQ(mail.pathname(), "Someone@Example.com");

  const Url data = must_parse("data:text/plain,hi there?x");
  EXPECT_EQ(data.pathname(), "text/plain,hi there");
  EXPECT_EQ(data.query(), "x");
  // A space just before the query or fragment is escaped, so the path never
  // ends in a bare space.
  EXPECT_EQ(must_parse("data:a b #c").href(), "data:a b%20#c");

  auto with_fragment = parse("#f", &mail);
  ASSERT_TRUE(with_fragment);
  EXPECT_EQ(with_fragment->href(), "mailto:Someone@Example.com#f");
  EXPECT_FALSE(parse("other", &mail));
}

TEST(UrlParse, RejectsInvalidInputWithAMessageNamingIt) {
  for (const char* text :
       {"App.zip", "https://", "https://exa mple.com/", "https://h:65536/", "https://h:8o/",
        "https://[::1/", "https://1.2.3.256/", "https://a%00b/", "https://xn--/"}) {
    auto url = parse(text);
    ASSERT_FALSE(url) << text << " parsed as " << url->href();
    EXPECT_NE(url.error().message.find(text), std::string::npos) << url.error().message;
  }
}

TEST(UrlLastPathSegment, IsTheFileNameAsWrittenOrNothing) {
  const std::pair<const char*, std::optional<std::string>> cases[] = {
      {"https://h/a/App.ZIP?t=1", "App.ZIP"}, {"https://h/a/My%20App.zip#x", "My%20App.zip"},
      {"https://h/a/", std::nullopt},         {"https://h", std::nullopt},
      {"https://h/", std::nullopt},           {"mailto:x", std::nullopt},
  };
  for (const auto& [text, expected] : cases) {
    EXPECT_EQ(must_parse(text).last_path_segment(), expected) << text;
  }
}

TEST(UrlSetHost, ReplacesOnlyTheHost) {
  Url url = must_parse("https://dl.example.com/a/b.zip?x=1");
  ASSERT_TRUE(url.set_host("alt.example"));
  EXPECT_EQ(url.href(), "https://alt.example/a/b.zip?x=1");

  Url with_credentials = must_parse("https://u:p@dl.example.com:8443/a#f");
  ASSERT_TRUE(with_credentials.set_host("ALT.example"));
  EXPECT_EQ(with_credentials.href(), "https://u:p@alt.example:8443/a#f");
}

TEST(UrlSetHost, TakesAPortAndDropsTheDefaultOne) {
  Url url = must_parse("https://dl.example.com:8443/a");
  ASSERT_TRUE(url.set_host("alt.example:9000"));
  EXPECT_EQ(url.href(), "https://alt.example:9000/a");
  ASSERT_TRUE(url.set_host("alt.example:443"));
  EXPECT_EQ(url.href(), "https://alt.example/a");
  // Whatever follows the host is not part of it.
  ASSERT_TRUE(url.set_host("other.example/ignored?x"));
  EXPECT_EQ(url.href(), "https://other.example/a");
}

TEST(UrlSetHost, FailsAndKeepsTheUrlWhenTheHostIsRejected) {
  Url url = must_parse("https://dl.example.com/a/b.zip?x=1");
  for (const char* bad : {"", "bad host", "a%41<b", "[::1", "1.2.3.999"}) {
    auto result = url.set_host(bad);
    EXPECT_FALSE(result) << bad;
    EXPECT_EQ(url.href(), "https://dl.example.com/a/b.zip?x=1") << bad;
  }
}

TEST(UrlSetHost, FailsForOpaquePathUrls) {
  Url url = must_parse("mailto:x@dl.example.com");
  auto result = url.set_host("alt.example");
  ASSERT_FALSE(result);
  EXPECT_NE(result.error().message.find("mailto:x@dl.example.com"), std::string::npos);
  EXPECT_EQ(url.href(), "mailto:x@dl.example.com");
}

}  // namespace
