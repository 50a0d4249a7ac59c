// Conformance against the web-platform-tests URL data (urltestdata.json):
// each case gives an input, a base and either the expected components or
// "failure". The cases with an http(s) base are the ones the feed parser's
// address resolution depends on, so all of those must pass.

#include <gtest/gtest.h>

#include <fstream>
#include <iostream>
#include <nlohmann/json.hpp>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "url/url.h"

namespace {

constexpr const char* kFixture = OI_SOURCE_DIR "/../shared/fixtures/url/urltestdata.json";

struct Case {
  int index = 0;  // position among the test objects, for finding it in the file
  std::string input;
  std::optional<std::string> base;
  bool failure = false;
  std::vector<std::pair<std::string, std::string>> expected;  // component name, value
};

int hex_value(std::string_view four) {
  int value = 0;
  for (char c : four) {
    value *= 16;
    if (c >= '0' && c <= '9')
      value += c - '0';
    else if (c >= 'a' && c <= 'f')
      value += c - 'a' + 10;
    else if (c >= 'A' && c <= 'F')
      value += c - 'A' + 10;
    else
      return -1;
  }
  return value;
}

// The data uses "\ud800"-style escapes of unpaired surrogates on purpose, and
// the JSON reader rejects them. A browser's string conversion turns them into
// U+FFFD before the URL parser sees them; do the same on the JSON text.
std::string replace_lone_surrogate_escapes(std::string_view json) {
  const auto is_high = [](int v) { return v >= 0xD800 && v <= 0xDBFF; };
  const auto is_low = [](int v) { return v >= 0xDC00 && v <= 0xDFFF; };
  const auto escape_at = [&](std::size_t i) {
    if (i + 6 > json.size() || json[i] != '\\' || json[i + 1] != 'u') return -1;
    return hex_value(json.substr(i + 2, 4));
  };
  std::string out;
  std::size_t i = 0;
  while (i < json.size()) {
    if (json[i] != '\\') {
      out += json[i++];
      continue;
    }
    const int unit = escape_at(i);
    if (is_high(unit) && is_low(escape_at(i + 6))) {
      out.append(json.substr(i, 12));
      i += 12;
    } else if (is_high(unit) || is_low(unit)) {
      out += "\\ufffd";
      i += 6;
    } else {
      out.append(json.substr(i, 2));  // any escape, "\\\\" included, as a whole
      i += 2;
    }
  }
  return out;
}

std::vector<Case> load_cases() {
  std::ifstream file(kFixture, std::ios::binary);
  if (!file) return {};
  std::stringstream text;
  text << file.rdbuf();
  const auto data = nlohmann::json::parse(replace_lone_surrogate_escapes(text.str()));
  std::vector<Case> cases;
  for (const auto& entry : data) {
    if (!entry.is_object()) continue;  // comments
    Case c;
    c.index = static_cast<int>(cases.size());
    c.input = entry.at("input").get<std::string>();
    if (entry.contains("base") && !entry.at("base").is_null())
      c.base = entry.at("base").get<std::string>();
    c.failure = entry.value("failure", false);
    for (const char* name : {"href", "protocol", "username", "password", "host", "hostname", "port",
                             "pathname", "search", "hash"}) {
      if (entry.contains(name)) c.expected.emplace_back(name, entry.at(name).get<std::string>());
    }
    cases.push_back(std::move(c));
  }
  return cases;
}

bool has_http_base(const Case& c) {
  return c.base && (c.base->starts_with("http:") || c.base->starts_with("https:"));
}

// Controls and non-ASCII shown as escapes, so a failure report is readable.
std::string printable(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out = "\"";
  for (char ch : text) {
    const auto byte = static_cast<unsigned char>(ch);
    if (byte < 0x20 || byte >= 0x7F || ch == '"' || ch == '\\') {
      out += "\\x";
      out += kHex[byte >> 4];
      out += kHex[byte & 0xF];
    } else {
      out += ch;
    }
  }
  return out + "\"";
}

// The URL API's component getters, as the data names them.
std::string component(const oi::url::Url& url, const std::string& name) {
  const auto port = url.port() ? std::to_string(*url.port()) : std::string();
  const auto query = url.query().value_or("");
  const auto fragment = url.fragment().value_or("");
  if (name == "href") return url.href();
  if (name == "protocol") return url.scheme() + ":";
  if (name == "username") return url.username();
  if (name == "password") return url.password();
  if (name == "hostname") return url.host();
  if (name == "host") return url.host() + (port.empty() ? "" : ":" + port);
  if (name == "port") return port;
  if (name == "pathname") return url.pathname();
  if (name == "search") return query.empty() ? "" : "?" + query;
  if (name == "hash") return fragment.empty() ? "" : "#" + fragment;
  return "<unknown component " + name + ">";
}

// Empty when the case passes, else what went wrong.
std::string check(const Case& c) {
  std::optional<oi::url::Url> base;
  std::optional<std::string> base_error;
  if (c.base) {
    auto parsed = oi::url::parse(*c.base);
    if (parsed)
      base = std::move(*parsed);
    else
      base_error = parsed.error().message;
  }
  // An unparsable base makes the whole case a failure, as in a browser.
  auto result = base_error ? oi::Result<oi::url::Url>(oi::fail(*base_error))
                           : oi::url::parse(c.input, base ? &*base : nullptr);
  if (c.failure) {
    if (result) return "expected failure, got " + printable(result->href());
    return {};
  }
  if (!result) return "unexpected failure: " + result.error().message;
  std::string problems;
  for (const auto& [name, value] : c.expected) {
    const std::string actual = component(*result, name);
    if (actual != value) {
      problems += "\n    " + name + ": expected " + printable(value) + ", got " + printable(actual);
    }
  }
  return problems;
}

std::string describe(const Case& c) {
  return "case " + std::to_string(c.index) + " input " + printable(c.input) + " base " +
         (c.base ? printable(*c.base) : "none");
}

struct Tally {
  int passed = 0;
  int total = 0;
};

template <class Filter>
Tally run_cases(const std::vector<Case>& cases, Filter filter, bool report_each) {
  Tally tally;
  for (const auto& c : cases) {
    if (!filter(c)) continue;
    ++tally.total;
    const std::string problem = check(c);
    if (problem.empty()) {
      ++tally.passed;
    } else if (report_each) {
      ADD_FAILURE() << describe(c) << ": " << problem;
    }
  }
  return tally;
}

class WebPlatformUrlTests : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { cases_ = new std::vector<Case>(load_cases()); }
  static void TearDownTestSuite() {
    delete cases_;
    cases_ = nullptr;
  }
  static std::vector<Case>* cases_;
};

std::vector<Case>* WebPlatformUrlTests::cases_ = nullptr;

TEST_F(WebPlatformUrlTests, FixtureHasTheExpectedHttpCases) {
  ASSERT_FALSE(cases_->empty()) << "cannot read " << kFixture;
  int http = 0;
  int http_failures = 0;
  for (const auto& c : *cases_) {
    if (!has_http_base(c)) continue;
    ++http;
    if (c.failure) ++http_failures;
  }
  EXPECT_EQ(http, 177);
  EXPECT_EQ(http_failures, 45);
}

TEST_F(WebPlatformUrlTests, EveryCaseWithAnHttpBaseMatches) {
  ASSERT_FALSE(cases_->empty()) << "cannot read " << kFixture;
  const Tally tally = run_cases(*cases_, has_http_base, true);
  std::cout << "http(s) bases: passed " << tally.passed << " / " << tally.total << "\n";
  EXPECT_EQ(tally.passed, tally.total);
}

TEST_F(WebPlatformUrlTests, EveryCaseWithAnotherBaseOrNoneMatches) {
  ASSERT_FALSE(cases_->empty()) << "cannot read " << kFixture;
  const auto other = [](const Case& c) { return !has_http_base(c); };
  const Tally tally = run_cases(*cases_, other, true);
  std::cout << "other or no base: passed " << tally.passed << " / " << tally.total << "\n";
  EXPECT_EQ(tally.passed, tally.total);
}

}  // namespace
