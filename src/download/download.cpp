/*
 * Downloads one URL into a folder, splitting a large body into byte ranges that are fetched in
 * parallel. download_file names the file after the URL's last path segment and probes the size
 * with a GET that stops at the headers. It then runs download_file_concurrent on a task, which
 * spawns one download_part task per range; each writes through a shared file at its own offsets
 * and sends byte counts on a channel. download_file adds those counts into running progress
 * messages until every sender is gone. It accepts the file only when no part gave up and, if a
 * length was announced, the byte total matches it.
 */
#include "download/download.h"

#include <fcntl.h>
#include <locale.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <clocale>
#include <cstring>
#include <cwctype>
#include <optional>

#include "common/text.h"
#include "main/logging.h"
#include "runtime/task.h"
#include "url/url.h"

namespace oi {

namespace {

// This message is returned for a size probe that keeps failing, a non-2xx or negative probe, and
// an incomplete or missing file.
constexpr const char* kDownloadError = "download error";

std::shared_ptr<spdlog::logger> log() {
  return logging::get(logging::kDownload);
}

// Unicode lower case that does not depend on the process's locale settings.
char32_t to_lower(char32_t c) {
  // ASCII is lowered directly; other code points use a C.UTF-8 locale created once on first use,
  // and they are returned unchanged when that locale cannot be created.
  if (c < 0x80) return (c >= 'A' && c <= 'Z') ? c + ('a' - 'A') : c;
  static const locale_t utf8 = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(0));
  if (utf8 == static_cast<locale_t>(0)) return c;
  return static_cast<char32_t>(towlower_l(static_cast<wint_t>(c), utf8));
}

// Encodes a decoded and lowered code point by its range; for example, U+00C9 gives C3 89.
void append_utf8(std::string& out, char32_t c) {
  if (c < 0x80) {
    out += static_cast<char>(c);
  } else if (c < 0x800) {
    out += static_cast<char>(0xC0 | (c >> 6));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    out += static_cast<char>(0xE0 | (c >> 12));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (c >> 18));
    out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  }
}

bool is_hex(char c) {
  return std::isxdigit(static_cast<unsigned char>(c)) != 0;
}

// Lower case of UTF-8 text; "%XX" escapes are copied unchanged and bytes that
// are not UTF-8 pass through as they are.
std::string lower_case_keeping_escapes(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    auto c = static_cast<unsigned char>(text[i]);
    // The bounds check makes sure both hex digits exist; the escape is copied as it stands, so %4A
    // keeps its upper-case digit.
    if (c == '%' && i + 2 < text.size() && is_hex(text[i + 1]) && is_hex(text[i + 2])) {
      out.append(text.substr(i, 3));
      i += 3;
      continue;
    }
    // The length comes from the lead byte's top bits alone; a continuation byte or F8..FF gives 0.
    // A lead whose continuation bytes are missing or wrong passes through as one raw byte.
    std::size_t len = c < 0x80             ? 1
                      : (c & 0xE0) == 0xC0 ? 2
                      : (c & 0xF0) == 0xE0 ? 3
                      : (c & 0xF8) == 0xF0 ? 4
                                           : 0;
    bool ok = len > 0 && i + len <= text.size();
    char32_t cp = len == 1 ? c : len == 2 ? (c & 0x1F) : len == 3 ? (c & 0x0F) : (c & 0x07);
    for (std::size_t k = 1; ok && k < len; ++k) {
      auto cc = static_cast<unsigned char>(text[i + k]);
      ok = (cc & 0xC0) == 0x80;
      cp = (cp << 6) | (cc & 0x3F);
    }
    if (!ok) {
      out += static_cast<char>(c);
      ++i;
      continue;
    }
    append_utf8(out, to_lower(cp));
    i += len;
  }
  return out;
}

// size is -1 for a non-2xx answer; announced tells a real Content-Length of 0 apart from no header
// at all.
struct SizeProbe {
  std::int64_t size = 0;
  bool announced = false;  // a Content-Length the size was read from
};

// The whole text must be an integer, and empty text is rejected; from_chars accepts a leading
// minus, so "-5" parses and later fails the size < 0 check.
std::optional<std::int64_t> parse_int64(std::string_view text) {
  std::int64_t value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size() || text.empty()) return std::nullopt;
  return value;
}

// GET without reading the body: the size from Content-Length of a 2xx
// answer, 0 when there is none, -1 for any other status.
Result<SizeProbe> probe_size(const std::string& url, const HttpClient& client,
                             const Headers& extra) {
  // Only transport failures are retried, up to kSizeProbeAttempts tries in all; a non-2xx answer
  // counts as a successful probe with size -1.
  for (int failures = 0;;) {
    SizeProbe probe;
    auto end =
        client.get_stream(url, extra,
                          {.on_response =
                               [&](const HttpResponse& response) {
                                 if (response.status < 200 || response.status > 299) {
                                   probe.size = -1;
                                 } else if (auto length = response.header("Content-Length")) {
                                   if (auto value = parse_int64(*length)) {
                                     probe.size = *value;
                                     probe.announced = true;
                                   }
                                 }
                                 // Returning false ends the stream after the headers, so no body
                                 // is read.
                                 return false;
                               },
                           .on_chunk = {}});
    if (end) return probe;
    ++failures;
    log()->debug("get total size error {}, retries: {}", url, failures);
    if (failures >= kSizeProbeAttempts) return fail(kDownloadError);
  }
}

}  // namespace

Result<std::string> get_file_name(const std::string& url) {
  auto parsed = url::parse(url);
  if (!parsed) return fail(parsed.error());
  auto segment = parsed->last_path_segment();
  if (!segment) return fail("no file name in url: " + url);
  return lower_case_keeping_escapes(*segment);
}

Split split_parts(std::uint64_t total) {
  Split split;
  std::uint64_t count = 1;
  split.part_size = total;
  // Up to kSinglePartLimit the body is one part. Above it, count = ceil(total / kPartSizeTarget)
  // capped at kMaxParts, and part_size = ceil(total / count). For example, a total of 10 in 3
  // parts gives part_size 4 and parts 0-3, 4-7 and 8-9.
  if (total > kSinglePartLimit) {
    count = std::min((total + kPartSizeTarget - 1) / kPartSizeTarget, kMaxParts);
    split.part_size = (total + count - 1) / count;
  }
  for (std::uint64_t i = 0; i < count; ++i) {
    // end is exclusive and last is inclusive, which matches the end of a Range header.
    std::uint64_t first = i * split.part_size;
    std::uint64_t end = i + 1 == count ? total : (i + 1) * split.part_size;
    split.parts.push_back({first, end - 1});  // wraps for a total of 0
  }
  return split;
}

std::string range_header_value(std::uint64_t current, std::uint64_t last) {
  std::string value = "bytes=" + std::to_string(current) + "-";
  // A last of 0 leaves the range open: (500, 0) gives bytes=500-, while (0, 999) gives
  // bytes=0-999.
  if (last != 0) value += std::to_string(last);
  return value;
}

Result<std::shared_ptr<SharedFile>> SharedFile::create(const std::filesystem::path& path) {
  // O_TRUNC empties an earlier file of the same name, and the parts then fill it by offset.
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return fail(std::string(std::strerror(errno)) + ": " + path.string());
  // Every part task holds this pointer, and the descriptor is closed when the last holder releases
  // it.
  return std::shared_ptr<SharedFile>(new SharedFile(fd));
}

SharedFile::~SharedFile() {
  ::close(fd_);
}

Result<void> SharedFile::write_at(std::uint64_t offset, std::string_view data) {
  while (!data.empty()) {
    // pwrite uses its own offset rather than the descriptor's, so parts can write at once. A short
    // write loops with the offset advanced, and EINTR retries.
    ssize_t n = ::pwrite(fd_, data.data(), data.size(), static_cast<off_t>(offset));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail(std::strerror(errno));
    if (n == 0) return fail("failed to write whole buffer");
    data.remove_prefix(static_cast<std::size_t>(n));
    offset += static_cast<std::uint64_t>(n);
  }
  return {};
}

namespace {

// The library hands a response body over in pieces of at most 16 KiB; one
// positioned write and one byte count per piece would cost a system call and
// a thread wake-up each. Pieces are gathered up to one receive buffer's worth
// and written at the part's current offset together.
class PartWriter {
 public:
  static constexpr std::size_t kBatchBytes = 256 * 1024;

  PartWriter(SharedFile& file, runtime::Sender<std::uint64_t>& bytes, std::uint64_t offset)
      : file_(file), bytes_(bytes), offset_(offset) {
    pending_.reserve(kBatchBytes);
  }

  std::uint64_t offset() const { return offset_; }
  std::uint64_t written() const { return written_; }

  Result<void> add(std::string_view piece) {
    // A large piece that arrives with nothing gathered is written as it is, without a copy.
    // Otherwise it is appended and the batch is written once it reaches kBatchBytes, so a batch
    // can exceed that by up to one piece.
    if (pending_.empty() && piece.size() >= kBatchBytes) return write(piece);
    pending_.append(piece);
    if (pending_.size() >= kBatchBytes) return flush();
    return {};
  }

  // Writes what is gathered; the received bytes count even when the stream
  // broke afterwards, so a resumed request starts behind them.
  Result<void> flush() {
    if (pending_.empty()) return {};
    auto result = write(pending_);
    pending_.clear();
    return result;
  }

 private:
  Result<void> write(std::string_view data) {
    if (auto written = file_.write_at(offset_, data); !written) return written;
    offset_ += data.size();
    written_ += data.size();
    // A failed send means the receiver is gone; download_part treats that as an error and stops
    // the part.
    return bytes_.send(data.size());
  }

  SharedFile& file_;
  runtime::Sender<std::uint64_t>& bytes_;
  std::uint64_t offset_;
  std::uint64_t written_ = 0;
  std::string pending_;
};

}  // namespace

Result<PartOutcome> download_part(const std::string& url, std::shared_ptr<const HttpClient> client,
                                  std::shared_ptr<SharedFile> file,
                                  runtime::Sender<std::uint64_t> bytes, const Headers& extra,
                                  std::uint64_t first, std::uint64_t last) {
  log()->debug("start download {} part: {} {}", url, first, last);
  PartOutcome outcome;
  PartWriter writer(*file, bytes, first);
  // failures counts both transport errors and broken bodies, up to kPartAttempts. Each attempt
  // asks for a Range starting at writer.offset(), so bytes already written are not fetched again.
  for (int failures = 0; failures < kPartAttempts;) {
    Headers headers{{"Range", range_header_value(writer.offset(), last)}};
    headers.insert(headers.end(), extra.begin(), extra.end());
    std::optional<Error> error;  // a failed write, or the byte channel gone
    auto end = client->get_stream(url, headers,
                                  {.on_response = {}, .on_chunk = [&](std::string_view piece) {
                                     auto added = writer.add(piece);
                                     if (!added) error = added.error();
                                     // Returning false stops the stream at this piece.
                                     return added.has_value();
                                   }});
    // Flushing after every attempt, broken or not, puts the gathered bytes on disk before the next
    // Range starts behind them; a write error caught earlier takes precedence over a flush error.
    if (auto flushed = writer.flush(); !flushed && !error) error = flushed.error();
    // A write failure or a closed byte channel ends the part at once as an error, with no further
    // tries.
    if (error) return fail(*error);
    if (!end) {
      ++failures;
      continue;
    }
    if (end->body_error) {
      ++failures;
      log()->info("part retries {}, offset {}, download error: {}", failures, writer.offset(),
                  end->body_error->message);
      continue;
    }
    outcome.completed = true;
    break;
  }
  // When every attempt failed, completed stays false and the part still returns success, with the
  // bytes it did write.
  outcome.written = writer.written();
  log()->debug("end download {} part: {}-{}", url, first, last);
  return outcome;
}

Result<TransferOutcome> download_file_concurrent(const std::filesystem::path& target,
                                                 std::shared_ptr<const HttpClient> client,
                                                 const std::string& url, const Headers& extra,
                                                 std::uint64_t total,
                                                 runtime::Sender<std::uint64_t> bytes) {
  const Split split = split_parts(total);
  log()->debug("{} total_size is: {}, parts is: {}, part_size is: {}", url, total,
               split.parts.size(), split.part_size);
  auto file = SharedFile::create(target);
  if (!file) return fail(file.error());

  std::vector<runtime::Task<Result<PartOutcome>>> parts;
  for (const auto& range : split.parts) {
    // Each task gets its own copy of the file pointer and the sender; the channel stays open while
    // any copy exists.
    parts.push_back(runtime::spawn([url, client, file = *file, bytes, extra, range] {
      return download_part(url, client, file, bytes, extra, range.first, range.last);
    }));
  }
  bytes.reset();  // the channel closes when the last part is done

  TransferOutcome outcome{0, true};
  for (auto& part : parts) {
    auto joined = part.join();
    // A failed join returns its error at once. A part that ended in an error only marks the
    // transfer incomplete and adds no bytes.
    if (!joined) return fail(joined.error());
    if (!*joined || !(*joined)->completed) outcome.completed = false;
    if (*joined) outcome.written += (*joined)->written;
  }
  return outcome;
}

Result<std::string> download_file(const std::string& key, const std::string& url,
                                  const std::filesystem::path& dir,
                                  std::shared_ptr<const HttpClient> client, const Headers& extra,
                                  runtime::Sender<ProgressMessage> progress) {
  auto name = get_file_name(url);
  if (!name) return fail(name.error());
  const std::filesystem::path target = dir / *name;
  log()->info("start download {} to {}", key, text::debug_quoted(target.string()));

  auto probe = probe_size(url, *client, extra);
  if (!probe) return fail(probe.error());
  if (probe->size < 0) return fail(kDownloadError);
  // Without a Content-Length the total is 0, which split_parts turns into one part whose last byte
  // wraps to the largest value, so its Range reaches to the end of the body.
  const auto total = static_cast<std::uint64_t>(probe->size);

  auto [sender, receiver] = runtime::make_channel<std::uint64_t>(kByteChannelCapacity);
  auto transfer =
      runtime::spawn([target, client, url, extra, total, sender = std::move(sender)]() mutable {
        return download_file_concurrent(target, client, url, extra, total, std::move(sender));
      });

  std::uint64_t received = 0;
  std::optional<Error> relay_error;
  // recv ends when every sender copy is gone. Each count adds to received and is sent as the
  // running total: pieces of 262144 and 100000 bytes report 262144, then 362144.
  while (auto count = receiver.recv()) {
    received += *count;
    if (auto sent = progress.send({key, received}); !sent) {
      relay_error = sent.error();
      break;
    }
  }
  if (relay_error) {
    // Closing the byte channel makes every part stop at its next chunk.
    { auto closing = std::move(receiver); }
    (void)transfer.join();
    return fail(*relay_error);
  }

  auto joined = transfer.join();
  if (!joined) return fail(joined.error());
  // A transfer that could not create the file is judged by the checks below.
  const TransferOutcome outcome = joined->value_or(TransferOutcome{received, true});
  // A part that gave up leaves a hole, and a server that ignored Range leaves
  // more bytes than announced: neither file may pass for a whole one, even
  // when no digest is there to check it.
  if (!outcome.completed || (probe->announced && received != total)) {
    log()->info("download {} incomplete: {} of {} bytes written", url, received, total);
    return fail(kDownloadError);
  }
  std::error_code ec;
  // When the file could not be created, nothing was written, and this check fails the download.
  if (!std::filesystem::exists(target, ec)) return fail(kDownloadError);
  return target.string();
}

}  // namespace oi
