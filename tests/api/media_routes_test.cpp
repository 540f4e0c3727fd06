// The media routes over real sockets: uploads (status, code, what is stored and what is left)
// and downloads (the file chosen, its content type, disposition, protective and cache headers,
// ranges and conditions).
#include <atomic>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "api_test_server.h"
#include "src/api/media_routes.h"
#include "src/base/ids.h"
#include "src/base/json_reader.h"
#include "src/http/http_limits.h"
#include "tests/support/http_test_support.h"
#include "tests/support/image_fixtures.h"
#include "tests/support/test_support.h"

namespace pavlet::testing {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;

// The boundary itself begins with dashes; a delimiter line in the body puts two more in front of
// it, while the header carries it as it stands.
constexpr std::string_view kBoundary = "----pavlet-test-boundary";
constexpr std::uint64_t kGiB = 1024ull * 1024 * 1024;

struct Part {
  std::string head;  // header lines, each ending in CRLF
  std::string data;
};

// An absent file name or type leaves out its attribute or header line altogether, which is not the
// same as an empty one. Values go in without any quoting, so a name must not hold a double quote,
// while backslashes pass through raw.
std::string file_part_head(std::string_view name, std::optional<std::string_view> file_name,
                           std::optional<std::string_view> type) {
  std::string h = "Content-Disposition: form-data; name=\"" + std::string(name) + "\"";
  if (file_name) h += "; filename=\"" + std::string(*file_name) + "\"";
  h += "\r\n";
  if (type) h += "Content-Type: " + std::string(*type) + "\r\n";
  return h;
}

// Ends exactly where the part's data begins, so a caller can send its own data after it in pieces
// or break off in the middle.
std::string part_opening(const Part& p) {
  return "--" + std::string(kBoundary) + "\r\n" + p.head + "\r\n";
}

// The CRLF after the data belongs to the next delimiter, not to the file. Without parts the body
// is the closing delimiter alone, which is what the "no parts at all" row of the table sends.
std::string multipart(const std::vector<Part>& parts) {
  std::string body;
  for (const auto& p : parts)
    body += part_opening(p) + p.data + "\r\n";
  return body + "--" + std::string(kBoundary) + "--\r\n";
}

std::string multipart_type() {
  return "Content-Type: multipart/form-data; boundary=" + std::string(kBoundary) + "\r\n";
}

class MediaRoutes : public ::testing::Test {
 protected:
  // fail_step_, env_ and server_ are built in this order and destroyed in reverse, so the server
  // is gone before the environment its handlers use. The callback compares the step's text, not
  // the pointer, and returns EIO for the step named by fail_step_; the empty text it starts with
  // matches no named step.
  MediaRoutes()
      : env_([this](std::string_view step, const fs::path&) {
          return step == fail_step_.load() ? EIO : 0;
        }),
        server_(api_router([this] {
          ApiHandlers h;
          add_media_routes(h, env_);
          return h;
        }())) {
    // Plenty of space by default, so the result does not depend on the disk the tests run on.
    env_.free_bytes = 100 * kGiB;
  }

  const fs::path& office() const { return server_.office_dir(); }
  // Everything stored below the office.
  std::vector<std::string> stored() const { return files_below(office()); }
  void clear_office() {
    fs::remove_all(office() / "index");
    fs::remove_all(office() / "boards");
  }

  std::optional<Reply> upload(std::string_view target, const std::string& body,
                              std::string_view content_type = {}) {
    RawConn conn(server_.port());
    std::string type = content_type.empty() ? multipart_type()
                                            : "Content-Type: " + std::string(content_type) + "\r\n";
    return conn.request(make_request("POST", target, type + "Connection: close\r\n", body));
  }

  // A multipart body whose one "file" part holds `size` bytes, sent in pieces of 1 MiB: with a
  // Content-Length of the whole body, as a browser sends it, or chunked.
  std::optional<Reply> upload_large(std::string_view target, std::uint64_t size, bool declared) {
    RawConn conn(server_.port());
    const std::string opening =
        part_opening({file_part_head("file", "big.bin", "application/octet-stream"), ""});
    const std::string closing = "\r\n--" + std::string(kBoundary) + "--\r\n";
    std::string head = "POST " + std::string(target) + " HTTP/1.1\r\nHost: 127.0.0.1\r\n" +
                       multipart_type() + "Connection: close\r\n";
    head += declared ? "Content-Length: " + std::to_string(opening.size() + size + closing.size()) +
                           "\r\n\r\n"
                     : "Transfer-Encoding: chunked\r\n\r\n";
    // A chunk is its length in hexadecimal, CRLF, the data and CRLF, so a full piece begins with
    // "100000". An empty piece would read as the last chunk and end the body, but the loop below
    // sends at least one byte each time.
    auto piece = [declared](std::string_view data) {
      if (declared) return std::string(data);
      char length[32];
      std::snprintf(length, sizeof length, "%zx\r\n", data.size());
      return std::string(length) + std::string(data) + "\r\n";
    };
    if (!conn.send(head) || !conn.send(piece(opening))) return std::nullopt;
    const std::string mib(1024 * 1024, 'b');
    for (std::uint64_t sent = 0; sent < size;) {
      // The last piece is whatever is left: a size of 100 MiB plus one byte gives 100 full pieces
      // and one of a single byte.
      std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(mib.size(), size - sent));
      // The server may answer and stop reading once the limit is crossed.
      if (!conn.send(piece(std::string_view(mib).substr(0, n)))) break;
      sent += n;
    }
    (void)conn.send(piece(closing) + (declared ? "" : "0\r\n\r\n"));
    // Reads the reply even if a send in the loop failed, because a refusal in mid-body is one of
    // the answers the tests look for. The long wait leaves time to store the data.
    return conn.read_reply(false, std::chrono::seconds(60));
  }

  // Points at text owned by the test, which must stay alive while the server may compare against
  // it. Atomic because the test sets it while the server's threads may read it.
  std::atomic<const char*> fail_step_{""};
  FaultyEnv env_;
  TestServer server_;
};

std::string error_of(const Reply& r) {
  return json::Value::parse(r.body()).value("error", "");
}

// One row of the upload table: what is sent, and what the host answers and keeps.
struct UploadCase {
  // A row names just the fields that differ from these defaults. C++20 wants them in the order of
  // declaration, which is why cut_body ends a row.
  std::string what{};
  std::string target{};
  std::vector<Part> parts{};
  std::string content_type{};  // empty: multipart with the test boundary
  std::string fail_step{};     // a file step through Env that fails
  std::uint64_t free_bytes = 100 * kGiB;
  unsigned status = 200;
  std::string error{};                    // the code of a failure
  std::string dir{};                      // a success: where it went, below the office
  std::string ext{};                      // a success: the stored name after the id
  std::string file_name{};                // a success: "fileName"
  std::string mime{};                     // a success: "mime"
  std::string data{};                     // a success: what the stored file holds
  std::optional<std::string> cut_body{};  // sent in place of the framed parts
};

// Runs each row against an emptied office. A success must leave exactly one file with the sent
// bytes, a failure must leave none, and a failure line in the log is expected for the rows with
// the code "failed" alone.
TEST_F(MediaRoutes, UploadTable) {
  const Part text{file_part_head("file", "notes.txt", "text/plain"), "plain text"};
  // The stored extension comes from the sent name in lower case, Clip.MP4 giving .mp4, while
  // fileName keeps the name as sent, even with a path in it. Of the type, the part before the
  // parameters is lower-cased and charset=UTF-8 is left alone. The part must be called exactly
  // "file", and the first such part counts. With one byte less than 2 GiB free the upload is
  // refused, but a free space that cannot be read does not stop it.
  const UploadCase cases[] = {
      {.what = "a text file in the index",
       .target = "/api/index/media",
       .parts = {text},
       .dir = "index/media/files",
       .ext = ".txt",
       .file_name = "notes.txt",
       .mime = "text/plain",
       .data = "plain text"},
      {.what = "only a part named File",
       .target = "/api/index/media",
       .parts = {{file_part_head("File", "notes.txt", "text/plain"), "x"}},
       .status = 400,
       .error = "missing_file"},
      {.what = "no parts at all",
       .target = "/api/index/media",
       .parts = {},
       .status = 400,
       .error = "missing_file"},
      {.what = "the file after another part",
       .target = "/api/index/media",
       .parts = {{file_part_head("caption", std::nullopt, std::nullopt), "a caption"},
                 {file_part_head("file", "second.txt", "text/plain"), "the second part"},
                 {file_part_head("file", "third.txt", "text/plain"), "never read"}},
       .dir = "index/media/files",
       .ext = ".txt",
       .file_name = "second.txt",
       .mime = "text/plain",
       .data = "the second part"},
      {.what = "a part without file name or type",
       .target = "/api/index/media",
       .parts = {{file_part_head("file", std::nullopt, std::nullopt), "bare"}},
       .dir = "index/media/files",
       .ext = "",
       .file_name = "upload",
       .mime = "application/octet-stream",
       .data = "bare"},
      {.what = "an SVG image gets no copy",
       .target = "/api/index/media",
       .parts = {{file_part_head("file", "d.svg", "image/svg+xml"), "<svg/>"}},
       .dir = "index/media/images",
       .ext = ".svg",
       .file_name = "d.svg",
       .mime = "image/svg+xml",
       .data = "<svg/>"},
      {.what = "a video named .MP4",
       .target = "/api/folders/k3j4h5g6f7/media",
       .parts = {{file_part_head("file", "Clip.MP4", "video/mp4"), "mp4 bytes"}},
       .dir = "boards/k3j4h5g6f7/media/videos",
       .ext = ".mp4",
       .file_name = "Clip.MP4",
       .mime = "video/mp4",
       .data = "mp4 bytes"},
      {.what = "a name without extension, a type with parameters",
       .target = "/api/index/media",
       .parts = {{file_part_head("file", "C:\\docs\\README", "Text/Plain; charset=UTF-8"), "r"}},
       .dir = "index/media/files",
       .ext = "",
       .file_name = "C:\\docs\\README",
       .mime = "text/plain; charset=UTF-8",
       .data = "r"},
      {.what = "a case file that is not listed",
       .target = "/api/folders/zzzz/media",
       .parts = {text},
       .dir = "boards/zzzz/media/files",
       .ext = ".txt",
       .file_name = "notes.txt",
       .mime = "text/plain",
       .data = "plain text"},
      {.what = "an upper-case folder id",
       .target = "/api/folders/ABC/media",
       .parts = {text},
       .status = 400,
       .error = "invalid_folder_id"},
      {.what = "a folder id with a dot",
       .target = "/api/folders/a.b/media",
       .parts = {text},
       .status = 400,
       .error = "invalid_folder_id"},
      {.what = "less than 2 GiB free",
       .target = "/api/index/media",
       .parts = {text},
       .free_bytes = 2 * kGiB - 1,
       .status = 507,
       .error = "insufficient_storage"},
      {.what = "free space that cannot be read",
       .target = "/api/index/media",
       .parts = {text},
       .fail_step = "statvfs",
       .free_bytes = 0,
       .dir = "index/media/files",
       .ext = ".txt",
       .file_name = "notes.txt",
       .mime = "text/plain",
       .data = "plain text"},
      {.what = "a write that fails",
       .target = "/api/index/media",
       .parts = {text},
       .fail_step = "write",
       .status = 500,
       .error = "failed"},
      {.what = "a media directory that cannot be made",
       .target = "/api/folders/k3/media",
       .parts = {text},
       .fail_step = "mkdir",
       .status = 500,
       .error = "failed"},
      {.what = "a body that ends inside the file",
       .target = "/api/index/media",
       .status = 400,
       .error = "invalid_upload",
       .cut_body = part_opening(text) + std::string(70'000, 'c')},
      {.what = "a body that ends before any part",
       .target = "/api/index/media",
       .status = 400,
       .error = "missing_file",
       .cut_body = "--" + std::string(kBoundary) + "\r\nContent-Disp"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    clear_office();
    fail_step_ = c.fail_step.c_str();
    env_.free_bytes = c.free_bytes;
    // A cut body goes out as it is, without a closing delimiter; the one with 70,000 bytes breaks
    // off after file data has already been sent.
    std::string body = c.cut_body ? *c.cut_body : multipart(c.parts);
    LogCapture log;
    auto reply = upload(c.target, body, c.content_type);
    // Reset before the checks, so the injected failure covers the upload and nothing after it.
    fail_step_ = "";
    ASSERT_TRUE(reply);
    ASSERT_EQ(reply->result_int(), c.status) << reply->body();
    EXPECT_EQ(header(*reply, "content-type"), "application/json");
    // Only an internal failure is logged, with its cause; the client sees the code alone.
    std::vector<std::string> failures;
    for (const auto& line : log.lines()) {
      if (line.find("HTTP request failed") != std::string::npos) failures.push_back(line);
    }
    if (c.error == "failed") {
      EXPECT_THAT(failures,
                  ::testing::ElementsAre(
                      "app_lib::http_server error HTTP request failed: Input/output error"));
    } else {
      EXPECT_THAT(failures, ::testing::IsEmpty());
    }
    if (c.status != 200) {
      EXPECT_EQ(error_of(*reply), c.error);
      // A refused or broken-off upload must not leave a partly written file.
      EXPECT_THAT(stored(), ::testing::IsEmpty());
      // For a refused folder id not even the directory may appear, which a list of files would not
      // show.
      EXPECT_FALSE(fs::exists(office() / "boards/ABC"));
      continue;
    }
    json::Value v = json::Value::parse(reply->body());
    std::string id = v["id"];
    // The server makes the id, so the row cannot name it; its form is checked and the value is
    // then used to build the expected reply and path.
    EXPECT_TRUE(is_segment_id(id) && id.size() == 10) << id;
    std::string kind = c.dir.substr(c.dir.rfind('/') + 1);
    EXPECT_EQ(reply->body(), imported_media_json({id, *parse_media_kind(kind), c.file_name, c.mime,
                                                  c.data.size()}));
    // Compares the whole list, so a leftover temporary file or an unwanted board copy, as for the
    // SVG row, would show up.
    EXPECT_EQ(stored(), std::vector<std::string>{c.dir + "/" + id + c.ext});
    EXPECT_EQ(slurp(office() / c.dir / (id + c.ext)), c.data);
  }
}

TEST_F(MediaRoutes, NotMultipartIsTheServersOwnRefusal) {
  auto reply = upload("/api/index/media", "{}", "application/json");
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->result_int(), 400u);
  EXPECT_THAT(reply->body(), HasSubstr("boundary"));
  EXPECT_THAT(stored(), ::testing::IsEmpty());
}

// A declared length over the body limit (the largest file with room for its framing) is
// answered from the header alone: the client that waits for "100 Continue" gets the refusal
// instead and never sends the body.
TEST_F(MediaRoutes, DeclaredLengthOverTheLimitIsRefusedBeforeTheBody) {
  for (std::string_view expect : {"Expect: 100-continue\r\n", ""}) {
    RawConn conn(server_.port());
    // Just the header is sent. A server that waited for the promised body would have nothing to
    // answer, and the read below would come back empty.
    ASSERT_TRUE(conn.send("POST /api/folders/k3/media HTTP/1.1\r\nHost: 127.0.0.1\r\n" +
                          multipart_type() + std::string(expect) +
                          "Content-Length: " + std::to_string(kUploadBodyLimit + 1) + "\r\n\r\n"));
    auto reply = conn.read_reply();
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->result_int(), 413u);
    EXPECT_EQ(reply->body(), R"({"error":"too_large"})");
    EXPECT_THAT(stored(), ::testing::IsEmpty());
    EXPECT_FALSE(fs::exists(office() / "boards"));
  }
}

// 100 MiB of file data is stored whole, sent as a browser sends it (a Content-Length that counts
// the framing too) and chunked; one byte more is refused at the piece that crosses the limit and
// leaves no file.
TEST_F(MediaRoutes, LargestFileAndOneByteMore) {
  for (const bool declared : {true, false}) {
    SCOPED_TRACE(declared ? "with a Content-Length" : "chunked");
    // With a Content-Length the declared body is larger than kMaxMediaBytes because of its
    // framing, and it must still pass: this limit counts the file's bytes alone.
    auto exact = upload_large("/api/index/media", kMaxMediaBytes, declared);
    ASSERT_TRUE(exact);
    ASSERT_EQ(exact->result_int(), 200u) << exact->body();
    json::Value v = json::Value::parse(exact->body());
    EXPECT_EQ(v["size"], kMaxMediaBytes);
    std::string name = std::string(v["id"]) + ".bin";
    EXPECT_EQ(fs::file_size(office() / "index/media/files" / name), kMaxMediaBytes);
    clear_office();

    auto over = upload_large("/api/index/media", kMaxMediaBytes + 1, declared);
    ASSERT_TRUE(over);
    EXPECT_EQ(over->result_int(), 413u);
    EXPECT_EQ(over->body(), R"({"error":"too_large"})");
    EXPECT_THAT(stored(), ::testing::IsEmpty());
    clear_office();
  }
}

// The board copy exists when the answer arrives.
TEST_F(MediaRoutes, ImageUploadAnswersAfterItsBoardCopy) {
  std::string jpeg = jpeg_file(3000, 2000, solid({200, 60, 40, 255}));
  auto reply = upload("/api/folders/k3/media",
                      multipart({{file_part_head("file", "photo.JPG", "image/jpeg"), jpeg}}));
  ASSERT_TRUE(reply);
  ASSERT_EQ(reply->result_int(), 200u);
  std::string id = json::Value::parse(reply->body())["id"];
  // Read straight after the reply without waiting; a copy made in the background could still be
  // missing or half written here.
  auto look = look_at_jpeg(slurp(office() / "boards/k3/media/images" / (id + ".board.jpg")));
  ASSERT_TRUE(look);
  // The longer side is brought down to 2048 and the other follows: 2000 * 2048 / 3000 = 1365.33,
  // stored as 1365.
  EXPECT_EQ(look->width, 2048);
  EXPECT_EQ(look->height, 1365);
}

// ---- downloads ----

class MediaDownloads : public MediaRoutes {
 protected:
  // Puts the files in place directly, so their ids are known to the table. k1 has an original and
  // a board copy, k2 an original alone; d1 and d2 are both .md but of different kinds; n1 has no
  // extension; v1 is 1000 bytes long for the range checks.
  MediaDownloads() {
    put("index/media/images/k1.png", "PNG original");
    put("index/media/images/k1.board.jpg", "JPEG copy");
    put("index/media/images/k2.png", "small PNG");
    put("boards/f1/media/files/d1.md", "# notes");
    put("boards/f1/media/images/d2.md", "# notes as image");
    put("boards/f1/media/files/d3.docx", "docx");
    put("boards/f1/media/files/p1.pdf", "%PDF");
    put("boards/f1/media/images/s1.svg", "<svg/>");
    put("boards/f1/media/files/n1", "no extension");
    put("boards/f1/media/videos/v1.mp4", std::string(1000, 'v'));
    // A directory where a board copy would be: it must be answered with 404, not opened as a file.
    fs::create_directories(office() / "boards/f1/media/images/g1.board.jpg");
  }
  void put(const std::string& rel, const std::string& data) {
    fs::create_directories((office() / rel).parent_path());
    put_file(office() / rel, data);
  }
  std::optional<Reply> get(std::string_view target, std::string_view headers = "",
                           std::string_view method = "GET") {
    RawConn conn(server_.port());
    return conn.request(
        make_request(method, target, std::string(headers) + "Connection: close\r\n"),
        method == "HEAD");
  }
};

// What header() gives for a header that is not there, so a row can demand its absence like any
// other value.
constexpr std::string_view kNone = "<none>";
constexpr std::string_view kForever = "public, max-age=31536000, immutable";

// Rows are filled by position, and a disposition, protective or cache header left out of a row
// must be absent from the reply, as in the 404 rows.
struct DownloadCase {
  std::string target{};
  std::string headers{};  // request header lines
  unsigned status = 0;
  std::string body{};
  std::string_view type = kNone;
  std::string_view disposition = kNone;
  std::string_view nosniff = kNone;
  std::string_view csp = kNone;
  std::string_view cache = kNone;
};

TEST_F(MediaDownloads, DownloadTable) {
  const std::string docx =
      "application/vnd.openxmlformats-officedocument.wordprocessingml.document";
  // A `name` is cut to what follows the last slash or backslash and percent-encoded: one that ends
  // in "%5CReport+M%C3%A4rz.pdf" becomes "Report%20M%C3%A4rz.pdf", the plus sign having been read
  // as a blank. If nothing usable is left, as for "%20%01", the disposition stands without a file
  // name. A well-formed id that names no regular file gives 404, one that breaks the form gives
  // 400, and a dot breaks it whether or not it is written as %2E.
  const DownloadCase cases[] = {
      {"/media/index/images/k1", "", 200, "JPEG copy", "image/jpeg", kNone, kNone, kNone, kForever},
      {"/media/index/images/k1?original=1", "", 200, "PNG original", "image/png", kNone, kNone,
       kNone, kForever},
      {"/media/index/images/k1?original", "", 200, "PNG original", "image/png", kNone, kNone, kNone,
       kForever},
      {"/media/index/images/k2", "", 200, "small PNG", "image/png", kNone, kNone, kNone, kForever},
      {"/media/folders/f1/files/d1", "", 200, "# notes", "text/plain; charset=utf-8", "inline",
       "nosniff", kNone, kForever},
      {"/media/folders/f1/images/d2", "", 200, "# notes as image", "text/markdown; charset=utf-8",
       kNone, kNone, kNone, kForever},
      {"/media/folders/f1/files/d3", "", 200, "docx", docx, "attachment", "nosniff", kNone,
       kForever},
      {"/media/folders/f1/files/d3?original=1&name=Report.docx", "", 200, "docx", docx,
       "attachment; filename*=UTF-8''Report.docx", "nosniff", kNone, kForever},
      {"/media/index/images/k1?name=a%2Fb%2Fc.png", "", 200, "JPEG copy", "image/jpeg",
       "inline; filename*=UTF-8''c.png", kNone, kNone, kForever},
      {"/media/folders/f1/files/p1?name=C%3A%5CUsers%5Cx%5CReport+M%C3%A4rz.pdf", "", 200, "%PDF",
       "application/pdf", "inline; filename*=UTF-8''Report%20M%C3%A4rz.pdf", "nosniff", kNone,
       kForever},
      {"/media/folders/f1/files/p1?name=%20%01", "", 200, "%PDF", "application/pdf", "inline",
       "nosniff", kNone, kForever},
      {"/media/folders/f1/images/s1", "", 200, "<svg/>", "image/svg+xml", kNone, kNone, "sandbox",
       kForever},
      {"/media/folders/f1/files/n1", "", 200, "no extension", "application/octet-stream",
       "attachment", "nosniff", kNone, kForever},
      {"/media/folders/f1/videos/v1", "Range: bytes=0-99\r\n", 206, std::string(100, 'v'),
       "video/mp4", kNone, kNone, kNone, kForever},
      // Refusals of the file service pass unchanged.
      {"/media/folders/f1/videos/v1", "Range: bytes=2000-3000\r\n", 416, "", kNone, kNone, kNone,
       kNone, kNone},
      {"/media/folders/f1/videos/v1", "Range: bytes=0-1,5-9\r\n", 416,
       "Cannot serve multipart range requests", "text/plain; charset=utf-8", kNone, kNone, kNone,
       kNone},
      // What names no stored file, or no file at all.
      {"/media/index/images/zz", "", 404, ""},
      {"/media/folders/f9/images/k1", "", 404, ""},
      {"/media/folders/f1/images/g1", "", 404, ""},
      {"/media/index/Images/k1", "", 400, ""},
      {"/media/index/images/K1", "", 400, ""},
      {"/media/index/images/" + std::string(65, 'a'), "", 400, ""},
      {"/media/folders/ABC/images/k1", "", 400, ""},
      {"/media/folders/a%2Eb/images/k1", "", 400, ""},
      {"/media/index/images/k1.png", "", 400, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target + " " + c.headers);
    auto reply = get(c.target, c.headers);
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->result_int(), c.status);
    EXPECT_EQ(reply->body(), c.body);
    // A refusal without a body is checked for its zero length and not for a type; the 416 row with
    // a text body goes the other way.
    if (c.status >= 400 && c.body.empty()) {
      EXPECT_EQ(header(*reply, "content-length"), "0");
    } else {
      EXPECT_EQ(header(*reply, "content-type"), c.type);
    }
    EXPECT_EQ(header(*reply, "content-disposition"), c.disposition);
    EXPECT_EQ(header(*reply, "x-content-type-options"), c.nosniff);
    EXPECT_EQ(header(*reply, "content-security-policy"), c.csp);
    // Errors must come without the year-long lifetime, or a client could keep a 404 for a file
    // that is stored later.
    EXPECT_EQ(header(*reply, "cache-control"), c.cache);
  }
}

TEST_F(MediaDownloads, RangesConditionsAndHeadKeepTheHeaders) {
  auto first = get("/media/folders/f1/files/d1");
  ASSERT_TRUE(first);
  std::string modified = header(*first, "last-modified");
  ASSERT_NE(modified, kNone);

  auto unchanged = get("/media/folders/f1/files/d1", "If-Modified-Since: " + modified + "\r\n");
  ASSERT_TRUE(unchanged);
  // A 304 has no body, yet it must repeat the headers, because a cache may update its stored ones
  // from it.
  EXPECT_EQ(unchanged->result_int(), 304u);
  EXPECT_EQ(header(*unchanged, "content-type"), "text/plain; charset=utf-8");
  EXPECT_EQ(header(*unchanged, "content-disposition"), "inline");
  EXPECT_EQ(header(*unchanged, "x-content-type-options"), "nosniff");
  EXPECT_EQ(header(*unchanged, "cache-control"), kForever);

  auto ranged = get("/media/folders/f1/videos/v1", "Range: bytes=0-99\r\n");
  ASSERT_TRUE(ranged);
  EXPECT_EQ(header(*ranged, "content-range"), "bytes 0-99/1000");

  auto unsatisfiable = get("/media/folders/f1/videos/v1", "Range: bytes=2000-\r\n");
  ASSERT_TRUE(unsatisfiable);
  EXPECT_EQ(header(*unsatisfiable, "content-range"), "bytes */1000");

  // The date is one second after the epoch, so the file just written is newer and the condition
  // fails with 412.
  auto changed =
      get("/media/folders/f1/files/d1", "If-Unmodified-Since: Thu, 01 Jan 1970 00:00:01 GMT\r\n");
  ASSERT_TRUE(changed);
  EXPECT_EQ(changed->result_int(), 412u);
  EXPECT_EQ(header(*changed, "cache-control"), kNone);

  auto head = get("/media/index/images/k1?name=c.jpg", "", "HEAD");
  ASSERT_TRUE(head);
  EXPECT_EQ(head->result_int(), 200u);
  EXPECT_EQ(head->body(), "");
  // The length is that of "JPEG copy", 9 bytes, which GET would send.
  EXPECT_EQ(header(*head, "content-length"), "9");
  EXPECT_EQ(header(*head, "content-type"), "image/jpeg");
  EXPECT_EQ(header(*head, "content-disposition"), "inline; filename*=UTF-8''c.jpg");
  EXPECT_EQ(header(*head, "cache-control"), kForever);
}

TEST_F(MediaDownloads, QueryKeyTwiceIsTheServersOwnRefusal) {
  auto reply = get("/media/index/images/k1?name=a&name=b");
  ASSERT_TRUE(reply);
  // A repeated key is refused; neither value is picked.
  EXPECT_EQ(reply->result_int(), 400u);
  EXPECT_THAT(reply->body(), HasSubstr("duplicate field `name`"));
}

}  // namespace
}  // namespace pavlet::testing
