// The streaming multipart reader: part heads and data however the body is cut into reads, its
// limits and failures, and a full-size upload through a real socket within a small memory
// bound.
#include <sys/resource.h>

#include <cstdint>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "src/http/http_multipart.h"
#include "tests/support/http_test_support.h"

namespace pavlet::testing {
namespace {

using boost::asio::awaitable;

// A body handed out at most `step` bytes per read, ending with `end` (a clean end, or a failure).
class ChunkedSource final : public BodySource {
 public:
  // Without an end error the source finishes cleanly. A step larger than the body hands the whole
  // of it out in one read, provided the reader's span has room.
  ChunkedSource(std::string body, std::size_t step, std::optional<BodyError> end = std::nullopt)
      : body_(std::move(body)), step_(step), end_(std::move(end)) {}
  // Ignored: this source enforces no size limit itself. A test that needs an over-limit body
  // passes a kTooLarge error as the end instead.
  void set_limit(std::uint64_t) override {}
  awaitable<Result<std::size_t, BodyError>> read_some(std::span<char> out) override {
    // The end is reported only once every byte has gone out, and again on each later call. A count
    // of zero is the clean end, so an injected failure always arrives after the body's data, never
    // in place of it.
    if (at_ == body_.size()) {
      if (end_) co_return Err{*end_};
      co_return std::size_t{0};
    }
    // The smallest of three bounds, so a read may give less than was asked for. With step 5, a
    // 12-byte body and a large span, the reads give 5, 5, 2 and then 0.
    std::size_t n = std::min({step_, out.size(), body_.size() - at_});
    std::memcpy(out.data(), body_.data() + at_, n);
    at_ += n;
    co_return n;
  }

 private:
  std::string body_;
  std::size_t step_;
  std::optional<BodyError> end_;
  std::size_t at_ = 0;
};

struct ReadPart {
  PartHead head;
  std::string data;
};

// What one run over a body gave. A failure does not discard earlier parts: they stay in parts with
// error set beside them, and an unset error means the closing boundary was reached.
struct ReadAll {
  std::vector<ReadPart> parts;
  std::optional<MultipartError> error;
};

// Every part with its data, reading with reads of `read_size`.
awaitable<ReadAll> read_all(BodySource& body, std::string boundary, MultipartLimits limits,
                            std::size_t read_size) {
  MultipartReader reader(body, boundary, limits);
  ReadAll out;
  std::vector<char> buf(read_size);
  for (;;) {
    auto part = co_await reader.next_part();
    if (!part.ok()) {
      out.error = part.error();
      co_return out;
    }
    // An ok result holding no part is the regular end of the multipart body, distinct from the
    // failure handled above.
    if (!*part) co_return out;
    ReadPart p{std::move(**part), {}};
    for (;;) {
      auto n = co_await reader.read(buf);
      if (!n.ok()) {
        // The part whose data failed is kept with the bytes read so far, so parts may end with an
        // incomplete entry when error is set.
        out.parts.push_back(std::move(p));
        out.error = n.error();
        co_return out;
      }
      // Zero ends this part's data only. The outer loop then asks for the next head.
      if (*n == 0) break;
      p.data.append(buf.data(), *n);
    }
    out.parts.push_back(std::move(p));
  }
}

class MultipartTest : public ::testing::Test {
 protected:
  // Runs read_all over a body with the boundary XyZ, which every body given here has to use. The
  // default step exceeds the bodies parsed with it, so they can arrive in one piece; tests about
  // cuts pass a small step.
  ReadAll parse(std::string body, std::size_t step = 1 << 20, MultipartLimits limits = {},
                std::size_t read_size = 4096, std::optional<BodyError> end = std::nullopt) {
    ChunkedSource src(std::move(body), step, std::move(end));
    auto r = rt_.block_on(read_all(src, "XyZ", limits, read_size));
    // This checks that the coroutine itself ran to its end. A multipart failure is not an error
    // here: it comes back inside ReadAll, for the test to examine.
    EXPECT_TRUE(r.ok());
    return r.ok() ? std::move(*r) : ReadAll{};
  }

  // Declared before rt_, so it is constructed first and destroyed last and also spans the
  // runtime's teardown.
  rt::test::Watchdog watchdog_;
  rt::Runtime rt_{rt::RuntimeOptions{.worker_threads = 1}};
};

// Data that looks like the delimiter's start, and CRLFs and dashes of its own.
const std::string kTricky = std::string("a\r\n--XyY\r\n-\r\n--X\r\n\r\n--") + '\0' + "\xff" + "\r";

// Two parts between a preamble and an epilogue, with header names and a media type in mixed case.
// kTricky ends in a CR, so the body holds CR CR LF --XyZ-- there: the first CR is data and only
// the second belongs to the delimiter.
std::string two_part_body() {
  return "preamble to ignore\r\n"
         "--XyZ\r\n"
         "Content-Disposition: form-data; name=\"meta\"\r\n"
         "\r\n"
         "{\"id\":\"k3j4h5g6f7\"}\r\n"
         "--XyZ  \t\r\n"  // padding after the boundary is allowed
         "content-disposition: form-data; name=\"update\"; filename=\"update\"\r\n"
         "Content-Type: Application/Octet-Stream\r\n"
         "\r\n" +
         kTricky +
         "\r\n--XyZ--\r\n"
         "epilogue to ignore";
}

TEST_F(MultipartTest, GivesTheSamePartsHoweverTheBodyIsCut) {
  const std::string body = two_part_body();
  // Steps 1 to 40 are all tried, then 77, 114 and so on. The small ones move the cuts through
  // delimiters and header ends; the large ones bring several of them in one read without making
  // the test slow.
  for (std::size_t step = 1; step <= body.size(); step += (step < 40 ? 1 : 37)) {
    // The caller's buffer varies independently of the source's step: one byte at a time, a size
    // that divides nothing evenly, and more than either part holds.
    for (std::size_t read_size : {std::size_t{1}, std::size_t{7}, std::size_t{4096}}) {
      SCOPED_TRACE("step " + std::to_string(step) + ", reads of " + std::to_string(read_size));
      auto r = parse(body, step, {}, read_size);
      ASSERT_FALSE(r.error) << r.error->message;
      ASSERT_EQ(r.parts.size(), 2u);
      EXPECT_EQ(r.parts[0].head.name, "meta");
      EXPECT_EQ(r.parts[0].head.file_name, std::nullopt);
      EXPECT_EQ(r.parts[0].head.content_type, std::nullopt);
      EXPECT_EQ(r.parts[0].data, "{\"id\":\"k3j4h5g6f7\"}");
      EXPECT_EQ(r.parts[1].head.name, "update");
      EXPECT_EQ(r.parts[1].head.file_name, "update");
      EXPECT_EQ(r.parts[1].head.content_type, "application/octet-stream");
      EXPECT_EQ(r.parts[1].data, kTricky);
    }
  }
}

TEST_F(MultipartTest, ReadsWhatAPartsHeadersSay) {
  // An unset field means the header or parameter was absent, which differs from an empty one:
  // filename="" must give an empty string, not nullopt.
  struct Case {
    std::string headers;
    std::optional<std::string> name;
    std::optional<std::string> file_name;
    std::optional<std::string> content_type;
  };
  // The cases fix these rules: filename* wins over filename and is percent-decoded, so %C3%A4
  // gives ä; type and parameter names are lowercased but values keep their case, so Charset=UTF-8
  // becomes charset=UTF-8; an unparsable type counts as no type, not as a failure.
  const Case cases[] = {
      {"Content-Disposition: form-data; name=\"file\"; filename=\"a.png\"\r\n"
       "Content-Type: Image/PNG\r\n",
       "file", "a.png", "image/png"},
      // Browsers send a file name's backslashes as they are.
      {"Content-Disposition: form-data; name=\"file\"; filename=\"C:\\photos\\a.JPG\"\r\n", "file",
       "C:\\photos\\a.JPG", std::nullopt},
      {"Content-Disposition: form-data; name=\"file\"; filename=\"fallback.pdf\"; "
       "filename*=UTF-8''Report%20M%C3%A4rz.pdf\r\n",
       "file", "Report März.pdf", std::nullopt},
      {"Content-Disposition: form-data; name=file; filename=plain.txt\r\n"
       "Content-Type: text/plain; Charset=UTF-8\r\n",
       "file", "plain.txt", "text/plain; charset=UTF-8"},
      {"Content-Disposition: form-data; filename=\"\"\r\n", std::nullopt, "", std::nullopt},
      {"Content-Type: not a type\r\n", std::nullopt, std::nullopt, std::nullopt},
      {"", std::nullopt, std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.headers);
    // Each header line brings its own CRLF, so the CRLF added here is the blank line that ends the
    // block. With empty headers it directly follows the boundary line.
    auto r = parse("--XyZ\r\n" + c.headers + "\r\ndata\r\n--XyZ--\r\n");
    ASSERT_FALSE(r.error) << r.error->message;
    ASSERT_EQ(r.parts.size(), 1u);
    EXPECT_EQ(r.parts[0].head.name, c.name);
    EXPECT_EQ(r.parts[0].head.file_name, c.file_name);
    EXPECT_EQ(r.parts[0].head.content_type, c.content_type);
    EXPECT_EQ(r.parts[0].data, "data");
  }
}

TEST_F(MultipartTest, NextPartSkipsWhatWasNotRead) {
  // No part's data is read in this test, so next_part has to find the next delimiter itself, five
  // bytes at a time and past the near-delimiters in kTricky.
  ChunkedSource src(two_part_body(), 5);
  auto r = rt_.block_on([&]() -> awaitable<std::vector<std::string>> {
    MultipartReader reader(src, "XyZ");
    std::vector<std::string> names;
    while (true) {
      auto part = co_await reader.next_part();
      if (!part.ok() || !*part) break;
      names.push_back((*part)->name.value_or("?"));
    }
    char c;
    // After the last part a read must give zero bytes rather than fail or hand out the epilogue.
    auto after = co_await reader.read(std::span<char>(&c, 1));
    names.push_back(after.ok() && *after == 0 ? "end" : "more");
    co_return names;
  });
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(*r, (std::vector<std::string>{"meta", "update", "end"}));
}

TEST_F(MultipartTest, RefusesBrokenFraming) {
  using K = MultipartError::Kind;
  // Framing is broken wherever the body ends before the closing boundary, even when it is empty:
  // that is malformed, not a body of zero parts. Also refused are text directly after a boundary
  // and a header line without a colon.
  const std::pair<std::string, K> cases[] = {
      {"no boundary at all", K::kMalformed},
      {"--XyZ\r\nContent-Disposition: form-data; name=\"a\"\r\n\r\ncut off", K::kMalformed},
      {"--XyZ\r\nContent-Disposition: form-data; name=\"a\"", K::kMalformed},  // headers never end
      {"--XyZjunk\r\n\r\nx\r\n--XyZ--", K::kMalformed},
      {"--XyZ\r\nno colon here\r\n\r\nx\r\n--XyZ--", K::kMalformed},
      {"--XyZ\r\n", K::kMalformed},
      {"", K::kMalformed},
  };
  for (const auto& [body, kind] : cases) {
    SCOPED_TRACE(body);
    // Reads of three bytes split the five-byte --XyZ, so the verdict cannot depend on seeing a
    // whole line at once.
    auto r = parse(body, 3);
    ASSERT_TRUE(r.error);
    EXPECT_EQ(r.error->kind, kind) << r.error->message;
  }
}

TEST_F(MultipartTest, KeepsToItsLimits) {
  MultipartLimits limits;
  limits.max_part_header_bytes = 256;
  // The limit is inclusive: three parts pass and the fourth is refused with kLimit.
  limits.max_parts = 3;
  // Far below the 100000 data bytes sent at the end, and below that source's 3000-byte step too,
  // so the data can only pass if the buffer is emptied and refilled many times.
  limits.buffer_bytes = 1024;
  std::string part = "--XyZ\r\nContent-Disposition: form-data; name=\"p\"\r\n\r\nv\r\n";
  auto ok = parse(part + part + part + "--XyZ--\r\n", 64, limits);
  EXPECT_FALSE(ok.error);
  EXPECT_EQ(ok.parts.size(), 3u);
  auto many = parse(part + part + part + part + "--XyZ--\r\n", 64, limits);
  ASSERT_TRUE(many.error);
  EXPECT_EQ(many.error->kind, MultipartError::Kind::kLimit);
  auto fat =
      parse("--XyZ\r\nX-Pad: " + std::string(300, 'p') + "\r\n\r\nv\r\n--XyZ--\r\n", 64, limits);
  // The header line is 7 + 300 = 307 bytes, over the 256 allowed.
  ASSERT_TRUE(fat.error);
  EXPECT_EQ(fat.error->kind, MultipartError::Kind::kLimit);
  // A part's data of any size passes through the fixed buffer.
  auto big = parse("--XyZ\r\n\r\n" + std::string(100000, 'd') + "\r\n--XyZ--", 3000, limits);
  ASSERT_FALSE(big.error);
  EXPECT_EQ(big.parts[0].data.size(), 100000u);
}

// A header block or boundary padding right at the limit is taken or refused alike whether the
// body comes whole or a byte at a time: the refusal once depended on how much a read brought.
TEST_F(MultipartTest, LimitsHoldAlikeHoweverTheBodyIsCut) {
  constexpr std::size_t kLimit = 64;
  MultipartLimits limits;
  limits.max_part_header_bytes = kLimit;
  // The 7 taken off is the length of "X-Pad: ", so len must be at least 7 or the subtraction
  // wraps. The line's CRLF and the blank line are not counted: at 64 there are 57 p's and the
  // block is still taken.
  auto header_block = [](std::size_t len) {  // "X-Pad: ppp...", exactly len bytes
    return "--XyZ\r\nX-Pad: " + std::string(len - 7, 'p') + "\r\n\r\nv\r\n--XyZ--\r\n";
  };
  // Padding after a boundary is held to the same max_part_header_bytes: 64 spaces pass and 65 do
  // not.
  auto padded_boundary = [](std::size_t pad) {
    return "--XyZ" + std::string(pad, ' ') + "\r\n\r\nv\r\n--XyZ--\r\n";
  };
  struct Case {
    std::string name;
    std::string body;
    bool taken;
  };
  const std::vector<Case> cases = {
      {"headers one under the limit", header_block(kLimit - 1), true},
      {"headers at the limit", header_block(kLimit), true},
      {"headers one over the limit", header_block(kLimit + 1), false},
      {"padding at the limit", padded_boundary(kLimit), true},
      {"padding one over the limit", padded_boundary(kLimit + 1), false},
  };
  for (const Case& c : cases) {
    // The first step offers the whole body at once; the others let the CRLFs that end a line or
    // block fall across two reads.
    for (std::size_t step : {c.body.size(), std::size_t{1}, std::size_t{2}, std::size_t{3}}) {
      SCOPED_TRACE(c.name + ", reads of " + std::to_string(step));
      auto r = parse(c.body, step, limits);
      if (c.taken) {
        ASSERT_FALSE(r.error) << r.error->message;
        ASSERT_EQ(r.parts.size(), 1u);
        EXPECT_EQ(r.parts[0].data, "v");
      } else {
        ASSERT_TRUE(r.error);
        EXPECT_EQ(r.error->kind, MultipartError::Kind::kLimit) << r.error->message;
      }
    }
  }
}

TEST_F(MultipartTest, PassesOnTheBodysOwnFailures) {
  // The part is left open, so a clean end here would be kMalformed. The tests show that the
  // source's own error is reported instead, with its kind mapped and, for kBroken, its message
  // kept.
  const std::string start = "--XyZ\r\n\r\nsome data";
  auto too_large = parse(start, 4, {}, 4096, BodyError{BodyError::Kind::kTooLarge, "over"});
  ASSERT_TRUE(too_large.error);
  EXPECT_EQ(too_large.error->kind, MultipartError::Kind::kTooLarge);
  auto broken = parse(start, 4, {}, 4096, BodyError{BodyError::Kind::kBroken, "reset"});
  ASSERT_TRUE(broken.error);
  EXPECT_EQ(broken.error->kind, MultipartError::Kind::kBroken);
  EXPECT_EQ(broken.error->message, "reset");
}

TEST(MultipartBoundaryTest, ComesOnlyFromFormDataWithAUsableBoundary) {
  EXPECT_EQ(MultipartReader::form_data_boundary("multipart/form-data; boundary=abc"), "abc");
  EXPECT_EQ(MultipartReader::form_data_boundary(
                "Multipart/Form-Data; boundary=\"----WebKitFormBoundary7MA4YWxk\""),
            "----WebKitFormBoundary7MA4YWxk");
  // None of these may give a boundary: it is missing, empty or ends with a space, or the type is
  // not form-data. The check below adds length, as 71 characters is one more than a multipart
  // boundary may have.
  for (std::string_view bad : {"multipart/form-data", "multipart/mixed; boundary=abc",
                               "multipart/form-data; boundary=\"\"", "application/json",
                               "multipart/form-data; boundary=\"ends with space \""}) {
    EXPECT_FALSE(MultipartReader::form_data_boundary(bad)) << bad;
  }
  EXPECT_FALSE(
      MultipartReader::form_data_boundary("multipart/form-data; boundary=" + std::string(71, 'b')));
}

// --- A full-size upload through a real socket -------------------------------------------------

std::uint64_t fnv1a(std::uint64_t h, const char* p, std::size_t n) {
  // The running value goes in and comes out, so the result does not depend on how the data is
  // split: the sender hashes pieces of up to 1 MiB and the handler whatever its reads give. The
  // cast to unsigned char keeps bytes above 0x7f from being sign-extended into the upper bits.
  for (std::size_t i = 0; i < n; ++i)
    h = (h ^ static_cast<unsigned char>(p[i])) * 1099511628211ull;
  return h;
}

// The bytes of a file of `size` bytes at `offset`, made up as the test goes.
void fill(std::string& buf, std::uint64_t offset) {
  // Each byte depends only on its position in the file, so pieces filled separately join into one
  // file. Position 0 gives 0x00 and position 1 gives 0xbb. Lost, repeated or swapped pieces would
  // therefore show in the hash.
  for (std::size_t i = 0; i < buf.size(); ++i) {
    std::uint64_t x = offset + i;
    buf[i] = static_cast<char>((x * 2654435761u) >> 13);
  }
}

long max_rss_kib() {
  rusage ru{};
  ::getrusage(RUSAGE_SELF, &ru);
  // On Linux this is the process's peak in KiB. It never falls, so the difference between two
  // calls is how far the peak rose, client and server side together.
  return ru.ru_maxrss;
}

TEST(MultipartUploadTest, AFullSizeFilePassesThroughASmallBuffer) {
  // The handler streams the part named "file" in 256 KiB reads and sums it up.
  TestRoutes h;
  h.upload_index_media = [](RouteInput& in) -> awaitable<Response> {
    MultipartReader& parts = *in.multipart;
    std::vector<char> buf(256 * 1024);
    for (;;) {
      auto part = co_await parts.next_part();
      if (!part.ok()) co_return Response::text(http::status::bad_request, part.error().message);
      if (!*part) co_return Response::text(http::status::bad_request, "no file");
      // Moving on without reading is enough, since next_part skips the data of the "note" part.
      if ((*part)->name != "file") continue;
      std::uint64_t size = 0;
      std::uint64_t hash = 14695981039346656037ull;
      for (;;) {
        auto n = co_await parts.read(buf);
        if (!n.ok()) {
          // The body limit is passed inside the file's data, so it surfaces from read, and this
          // mapping is what turns it into the 413 the test expects.
          co_return Response::text(n.error().kind == MultipartError::Kind::kTooLarge
                                       ? http::status::payload_too_large
                                       : http::status::bad_request,
                                   n.error().message);
        }
        if (*n == 0) break;
        hash = fnv1a(hash, buf.data(), *n);
        size += *n;
      }
      json::Value v = json::Value::object();
      v["size"] = size;
      // Sent as text because a JSON number above 2^53 may lose digits in a reader that holds it as
      // a double.
      v["hash"] = std::to_string(hash);
      v["buffer"] = parts.buffer_capacity();
      co_return Response::json(http::status::ok, json::compact(v));
    }
  };
  TestServer server(h);

  // Sends a multipart body whose file part holds `file_size` bytes, generated as it goes; gives
  // the reply and the file's hash.
  auto upload = [&](std::uint64_t file_size, bool chunked) {
    // The "note" part comes first so that the handler has to skip a part before it reaches the
    // file.
    const std::string head =
        "--b0undary\r\nContent-Disposition: form-data; name=\"note\"\r\n\r\nhello\r\n"
        "--b0undary\r\nContent-Disposition: form-data; name=\"file\"; filename=\"big.bin\"\r\n"
        "Content-Type: application/octet-stream\r\n\r\n";
    const std::string tail = "\r\n--b0undary--\r\n";
    RawConn c(server.port());
    std::string request =
        "POST /api/index/media HTTP/1.1\r\nHost: x\r\n"
        "Content-Type: multipart/form-data; boundary=b0undary\r\n";
    // The declared length must be the exact sum of head, data and tail. The chunked form declares
    // none, so the server can only notice an excess as the bytes arrive.
    request += chunked
                   ? "Transfer-Encoding: chunked\r\n\r\n"
                   : "Content-Length: " + std::to_string(head.size() + file_size + tail.size()) +
                         "\r\n\r\n";
    EXPECT_TRUE(c.send(request));
    auto send_data = [&](const std::string& data) {
      if (!chunked) return c.send(data);
      char len[32];
      // A chunk's size line is hexadecimal: a full 1 MiB piece is announced as 100000.
      std::snprintf(len, sizeof len, "%zx\r\n", data.size());
      return c.send(len + data + "\r\n");
    };
    std::uint64_t hash = 14695981039346656037ull;
    // Sending runs beside the read below because the server may answer before the body is
    // complete. A failed send just ends the thread: an over-limit upload can be cut off midway.
    std::thread sender([&] {
      if (!send_data(head)) return;
      std::string buf(1024 * 1024, '\0');
      for (std::uint64_t at = 0; at < file_size; at += buf.size()) {
        // The last piece may be shorter. 104,857,600 bytes make exactly 100 full pieces;
        // 106,000,000 make 101 and one of 93,824 bytes.
        buf.resize(static_cast<std::size_t>(std::min<std::uint64_t>(1024 * 1024, file_size - at)));
        fill(buf, at);
        hash = fnv1a(hash, buf.data(), buf.size());
        if (!send_data(buf)) return;
      }
      // A chunked body needs the zero-length chunk as its end; without it the server would keep
      // waiting for more.
      if (send_data(tail) && chunked) c.send("0\r\n\r\n");
    });
    auto reply = c.read_reply(false, 60s);
    // The sender updates hash without a lock, so it may be read only after this join.
    sender.join();
    return std::make_pair(reply, hash);
  };

  const long rss_before = max_rss_kib();
  const std::uint64_t full = 104'857'600;  // the largest file a media upload takes
  auto [reply, hash] = upload(full, false);
  ASSERT_TRUE(reply);
  ASSERT_EQ(reply->result_int(), 200) << reply->body();
  auto v = json::parse_strict(reply->body());
  ASSERT_TRUE(v.ok());
  EXPECT_EQ((*v)["size"], full);
  EXPECT_EQ((*v)["hash"], std::to_string(hash));
  // The reader's own buffer stays within 128 KiB although the handler asks for 256 KiB at a time.
  EXPECT_LE((*v)["buffer"].get<std::size_t>(), 128u * 1024);
  // The whole upload never sat in memory: the process grew by far less than the file. (Under
  // AddressSanitizer freed memory stays resident in its quarantine, so the bound says nothing.)
#ifndef __SANITIZE_ADDRESS__
  EXPECT_LT(max_rss_kib() - rss_before, 32 * 1024);
#else
  (void)rss_before;
#endif

  // Past the route's 101 MiB body limit (no length declared), the reader fails.
  auto [over, unused] = upload(106'000'000, true);
  // 101 MiB is 105,906,176 bytes, so the limit is passed only near the end of the upload, while
  // the sender may still be busy; the reply has to arrive all the same.
  ASSERT_TRUE(over);
  EXPECT_EQ(over->result_int(), 413) << over->body();
}

}  // namespace
}  // namespace pavlet::testing
