// oi-feed: the maker's tool for release feeds.
//
//   oi-feed write RELEASE_DIR --version V --installer FILE
//           [--component ROLE:VERSION:FILE[:md5|:sha512|:none]]...
//           [--base-url URL] [--output FEED]
//     Writes latest-mac.yml (into RELEASE_DIR unless --output) with the size
//     and digest of every file: SHA-512 Base64 for the installer file, MD5
//     hex (default), SHA-512 Base64 or nothing per component. With --base-url
//     the addresses are absolute under it, else relative to the feed.
//
//   oi-feed offline RELEASE_DIR FEED --into DIR
//     Lays out an offline bundle: DIR/application/latest-mac.yml with every
//     file it names beside it, so an installer lying in DIR runs with no
//     network. The feed's addresses must be absolute (use --base-url).
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "common/text.h"
#include "parser/feed.h"
#include "util/digest.h"

namespace fs = std::filesystem;

namespace {

struct ComponentArg {
  std::string role;
  std::string version;
  fs::path file;
  std::string digest = "md5";
};

int usage() {
  std::cerr << "usage:\n"
               "  oi-feed write RELEASE_DIR --version V --installer FILE\n"
               "          [--component ROLE:VERSION:FILE[:md5|:sha512|:none]]...\n"
               "          [--base-url URL] [--output FEED]\n"
               "  oi-feed offline RELEASE_DIR FEED --into DIR\n";
  return 2;
}

// YAML double-quoted scalar: safe for any text.
std::string quoted(const std::string& text) {
  std::string out = "\"";
  for (unsigned char c : text) {
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\t':
        out += "\\t";
        break;
      default:
        if (c < 0x20) {
          char buf[8];
          std::snprintf(buf, sizeof buf, "\\x%02x", c);
          out += buf;
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  return out + "\"";
}

std::string address_of(const std::optional<std::string>& base_url, const fs::path& file) {
  // What a URL path segment cannot hold as it is is percent-encoded.
  std::string segment = oi::text::percent_encode(file.filename().string(), "-._~!$&'()*+,;=:@");
  if (!base_url) return segment;
  std::string base = *base_url;
  if (!base.empty() && base.back() != '/') base += '/';
  return base + segment;
}

std::optional<ComponentArg> parse_component(const std::string& argument) {
  std::vector<std::string> fields;
  std::stringstream in(argument);
  for (std::string field; std::getline(in, field, ':');) fields.push_back(field);
  if (fields.size() < 3 || fields.size() > 4 || fields[0].empty()) return std::nullopt;
  ComponentArg arg{fields[0], fields[1], fields[2]};
  if (fields.size() == 4) arg.digest = fields[3];
  if (arg.digest != "md5" && arg.digest != "sha512" && arg.digest != "none") return std::nullopt;
  return arg;
}

oi::Result<std::string> digest_of(const fs::path& file, const std::string& kind) {
  if (kind == "none") return std::string();
  if (kind == "md5") return oi::calc_md5(file.string(), false);
  return oi::calc_sha512(file.string(), true);
}

oi::Result<std::uintmax_t> size_of(const fs::path& file) {
  std::error_code ec;
  auto size = fs::file_size(file, ec);
  if (ec) return oi::fail(file.string() + ": " + ec.message());
  return size;
}

int write_feed(const std::vector<std::string>& args) {
  if (args.empty()) return usage();
  fs::path dir = args[0];
  std::string version;
  fs::path installer;
  std::optional<std::string> base_url;
  std::optional<fs::path> output;
  std::vector<ComponentArg> components;
  for (std::size_t i = 1; i < args.size(); ++i) {
    auto value = [&]() -> std::optional<std::string> {
      if (i + 1 >= args.size()) return std::nullopt;
      return args[++i];
    };
    const std::string& flag = args[i];
    std::optional<std::string> v = value();
    if (!v) return usage();
    if (flag == "--version") {
      version = *v;
    } else if (flag == "--installer") {
      installer = *v;
    } else if (flag == "--base-url") {
      base_url = *v;
    } else if (flag == "--output") {
      output = fs::path(*v);
    } else if (flag == "--component") {
      auto c = parse_component(*v);
      if (!c) return usage();
      components.push_back(*c);
    } else {
      return usage();
    }
  }
  if (version.empty() || installer.empty()) return usage();

  auto resolve = [&](const fs::path& file) { return file.is_absolute() ? file : dir / file; };
  std::ostringstream yaml;
  yaml << "version: " << quoted(version) << "\n";
  auto installer_path = resolve(installer);
  auto installer_size = size_of(installer_path);
  auto installer_digest = oi::calc_sha512(installer_path.string(), true);
  if (!installer_size || !installer_digest) {
    std::cerr << "oi-feed: cannot read " << installer_path << "\n";
    return 1;
  }
  yaml << "files:\n"
       << "  - url: " << quoted(address_of(base_url, installer_path)) << "\n"
       << "    sha512: " << quoted(*installer_digest) << "\n"
       << "    size: " << *installer_size << "\n";
  yaml << "componments:" << (components.empty() ? " []\n" : "\n");
  for (const auto& c : components) {
    auto path = resolve(c.file);
    auto size = size_of(path);
    auto digest = digest_of(path, c.digest);
    if (!size || !digest) {
      std::cerr << "oi-feed: cannot read " << path << "\n";
      return 1;
    }
    yaml << "  - role: " << quoted(c.role) << "\n"
         << "    version: " << quoted(c.version) << "\n"
         << "    url: " << quoted(address_of(base_url, path)) << "\n"
         << "    md5: " << quoted(*digest) << "\n"
         << "    size: " << *size << "\n";
  }

  fs::path target = output.value_or(dir / "latest-mac.yml");
  std::string text = yaml.str();
  if (auto parsed = oi::parse_feed_document(text); !parsed) {
    std::cerr << "oi-feed: the feed written would not parse: " << parsed.error().message << "\n";
    return 1;
  }
  std::FILE* out = std::fopen(target.c_str(), "wb");
  if (!out || std::fwrite(text.data(), 1, text.size(), out) != text.size() ||
      std::fclose(out) != 0) {
    std::cerr << "oi-feed: cannot write " << target << "\n";
    return 1;
  }
  std::cout << target.string() << "\n";
  return 0;
}

int lay_out_offline(const std::vector<std::string>& args) {
  if (args.size() != 4 || args[2] != "--into") return usage();
  fs::path release = args[0];
  fs::path feed = args[1];
  fs::path target = fs::path(args[3]) / "application";
  std::error_code ec;
  fs::create_directories(target, ec);
  if (ec) {
    std::cerr << "oi-feed: cannot create " << target << ": " << ec.message() << "\n";
    return 1;
  }
  fs::copy_file(feed, target / "latest-mac.yml", fs::copy_options::overwrite_existing, ec);
  if (ec) {
    std::cerr << "oi-feed: cannot copy the feed: " << ec.message() << "\n";
    return 1;
  }
  // The installer reads the offline feed exactly like this: every address's
  // last segment names a file beside the feed.
  auto config = oi::parse_yml_from_file(target / "latest-mac.yml");
  if (!config) {
    std::cerr << "oi-feed: " << config.error().message << "\n";
    return 1;
  }
  for (const auto& component : config->componments) {
    fs::path destination = component.url;
    auto name = destination.filename();
    // Names in addresses may carry percent escapes; the release folder holds
    // the decoded name when the escaped one is absent.
    fs::path source = release / name;
    if (!fs::exists(source)) {
      std::string decoded;
      const std::string escaped = name.string();
      for (std::size_t i = 0; i < escaped.size(); ++i) {
        if (escaped[i] == '%' && i + 2 < escaped.size() && std::isxdigit(escaped[i + 1]) &&
            std::isxdigit(escaped[i + 2])) {
          decoded += static_cast<char>(std::strtol(escaped.substr(i + 1, 2).c_str(), nullptr, 16));
          i += 2;
        } else {
          decoded += escaped[i];
        }
      }
      source = release / decoded;
    }
    fs::copy_file(source, destination, fs::copy_options::overwrite_existing, ec);
    if (ec) {
      std::cerr << "oi-feed: cannot copy " << source << ": " << ec.message() << "\n";
      return 1;
    }
  }
  std::cout << target.string() << "\n";
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  if (args.empty()) return usage();
  std::string command = args.front();
  args.erase(args.begin());
  if (command == "write") return write_feed(args);
  if (command == "offline") return lay_out_offline(args);
  return usage();
}
