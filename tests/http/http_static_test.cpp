// The web root through real sockets: index and directory rules, the 404 "index.html" fallback,
// content types, HEAD, byte ranges, conditional requests, and every way out of the root.
#include <sys/stat.h>

#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "src/http/http_date.h"
#include "tests/support/http_test_support.h"

namespace pavlet::testing {
namespace {

namespace fs = std::filesystem;

// This text comes back both with a 200 for "/" and with a 404 for an unknown path, so a test tells
// the two apart by the status, never by the body.
constexpr std::string_view kIndex = "<html>root</html>";

// The standard fixes the sequence of mt19937, so the same seed gives the same bytes on every run.
// Each byte keeps the low eight bits of one draw; with no repeating pattern, a block that is lost,
// doubled or out of order shows in a plain comparison.
std::string random_bytes(std::size_t n, unsigned seed) {
  std::mt19937 gen(seed);
  std::string s(n, '\0');
  for (auto& c : s)
    c = static_cast<char>(gen());
  return s;
}

// The framework builds a new fixture for each test, so each one has its own server, web root and
// cache, and no test sees entries cached by another.
class StaticTest : public ::testing::Test {
 protected:
  // TEST_F constructs the fixture without arguments, so the default is what the tests here run
  // with. The server is made first because the files below go into the root it provides.
  explicit StaticTest(std::shared_ptr<StaticCache> cache = std::make_shared<StaticCache>())
      : server_({}, {}, std::move(cache)) {
    const fs::path& web = server_.web_root();
    put_file(web / "index.html", kIndex);
    put_file(web / "app.js", "console.log(1);");
    put_file(web / "style.css", "body{}");
    put_file(web / "data.xyz", "xyz");
    // The capitals matter: the table below expects image/png for this name, so the lookup of the
    // type must ignore the case of the extension.
    put_file(web / "Photo.PNG", "png");
    fs::create_directories(web / "manual");
    put_file(web / "manual" / "index.html", "<html>manual</html>");
    fs::create_directories(web / "sub");
    // The directory has to exist for the doubled-slash case: a redirect that adds a slash is given
    // for directories only, and without this one the request would get the 404 fallback.
    fs::create_directories(web / "evil.example");
    // Larger than one chunk: streamed from the descriptor.
    big_ = random_bytes(3 * 1024 * 1024 + 17, 7);
    // The size is 3,145,745 bytes. The odd 17 at the end keep it from being a multiple of any
    // power of two above one, so a reader working in such blocks must also handle a short last
    // one.
    put_file(web / "big.bin", big_);
    // Outside the root, and links that lead there.
    put_file(web.parent_path() / "secret.txt", "secret");
    // A relative link is resolved from the directory that holds it, so this one leads to the
    // secret.txt just written beside the web root. The link named inner works the same way and
    // stays inside.
    fs::create_symlink("../secret.txt", web / "leak");
    fs::create_directory_symlink(server_.office_dir(), web / "outdir");
    put_file(server_.office_dir() / "folders.json", "[]");
    fs::create_symlink("app.js", web / "inner");
  }

  // Each call opens its own connection. The head flag is used twice: it picks the method, and it
  // tells the reader to expect no body although Content-Length announces one. A failed exchange is
  // recorded and gives an empty Reply, so the caller's checks fail without dereferencing nothing.
  // Extra headers are raw lines, each ending in CRLF.
  Reply get(std::string_view target, std::string_view headers = "", bool head = false) {
    RawConn c(server_.port());
    auto r = c.request(make_request(head ? "HEAD" : "GET", target, headers), head);
    EXPECT_TRUE(r.has_value()) << target;
    return r ? *r : Reply{};
  }

  std::string last_modified(const fs::path& p) {
    // An HTTP date counts whole seconds, so only tv_sec is used and the nanoseconds of the file's
    // time are dropped.
    struct stat st;
    ::stat(p.c_str(), &st);
    return format_http_date(st.st_mtim.tv_sec);
  }

  TestServer server_;
  std::string big_;
};

TEST_F(StaticTest, AnswersFilesDirectoriesAndTheClientRoutes) {
  struct Case {
    std::string_view target;
    unsigned status;
    std::string_view content_type;
    std::string_view body;  // "<index>" for the root's index.html
    std::string_view location = "<none>";
  };
  // The rows fix some less obvious rules. A redirect keeps the query after the added slash. %61 is
  // the letter a, so decoding comes before the lookup. "/inner" gets the default type because the
  // type follows the requested name, which has no extension, and not the app.js it links to.
  const Case cases[] = {
      {"/", 200, "text/html", "<index>"},
      {"/index.html", 200, "text/html", "<index>"},
      {"/folders/k3j4h5g6f7", 404, "text/html", "<index>"},
      {"/manual", 307, "<none>", "", "/manual/"},
      {"/manual?lang=en", 307, "<none>", "", "/manual/?lang=en"},
      {"/manual/", 200, "text/html", "<html>manual</html>"},
      {"/manual/index.html", 200, "text/html", "<html>manual</html>"},
      {"/app.js", 200, "text/javascript", "console.log(1);"},
      {"/app.js?v=3", 200, "text/javascript", "console.log(1);"},
      {"/style.css", 200, "text/css", "body{}"},
      {"/data.xyz", 200, "application/octet-stream", "xyz"},
      {"/Photo.PNG", 200, "image/png", "png"},
      {"/%61pp.js", 200, "text/javascript", "console.log(1);"},
      {"/./app.js", 200, "text/javascript", "console.log(1);"},
      {"/sub/", 404, "text/html", "<index>"},     // a directory without index.html
      {"/app.js/", 404, "text/html", "<index>"},  // a file named as a directory
      {"/api/unknown", 404, "text/html", "<index>"},
      {"/api/folders/", 404, "text/html", "<index>"},  // no trailing-slash normalisation
      {"/inner", 200, "application/octet-stream", "console.log(1);"},  // a link inside the root
      // A doubled slash must not turn the redirect into one to another host.
      {"//evil.example", 307, "<none>", "", "/evil.example/"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    Reply r = get(c.target);
    EXPECT_EQ(r.result_int(), c.status);
    EXPECT_EQ(header(r, "content-type"), c.content_type);
    EXPECT_EQ(r.body(), c.body == "<index>" ? kIndex : c.body);
    EXPECT_EQ(header(r, "location"), c.location);
    // The web root is not an API route: no CORS headers.
    EXPECT_EQ(header(r, "access-control-allow-origin"), "<none>");
  }
}

TEST_F(StaticTest, NeverServesAPathOutsideTheRoot) {
  // The escapes stand for a dot (%2e), a slash (%2f), a backslash (%5c) and a zero byte (%00).
  // After decoding, the zero byte would end a C string at "/app.js", a file that exists, so it has
  // to be refused before any such call. The bytes ff fe are not valid UTF-8.
  const std::string_view targets[] = {
      "/../secret.txt",
      "/%2e%2e/secret.txt",
      "/%2E%2E/secret.txt",
      "/manual/%2e%2e/%2e%2e/secret.txt",
      "/..%2fsecret.txt",
      "/%2F..%2Fsecret.txt",
      "/manual/..%5c..%5csecret.txt",
      "/leak",                 // a link to a file outside
      "/outdir/folders.json",  // a link to a directory outside
      "/outdir/",
      "/app.js%00.html",
      "/%ff%fe",
  };
  for (auto t : targets) {
    SCOPED_TRACE(t);
    // The raw request line reaches the server as written: no client-side normalisation.
    Reply r = get(t);
    // The answer is the same as for a path that does not exist, so it does not tell whether
    // something lies at the target.
    EXPECT_EQ(r.result_int(), 404);
    EXPECT_EQ(r.body(), kIndex);
    EXPECT_EQ(r.body().find("secret"), std::string::npos);
  }
}

TEST_F(StaticTest, HeadGivesTheHeadersOfGetWithoutTheBody) {
  // One target of each kind: a small file found through its directory, a streamed file, and the
  // 404 fallback.
  for (std::string_view target : {"/", "/big.bin", "/nothing"}) {
    SCOPED_TRACE(target);
    RawConn c(server_.port());
    auto head = c.request(make_request("HEAD", target), true);
    ASSERT_TRUE(head);
    // The connection goes on: no body bytes were sent that would spoil the next response.
    auto get = c.request(make_request("GET", target));
    ASSERT_TRUE(get);
    EXPECT_EQ(head->result_int(), get->result_int());
    // The length must be that of the body a GET would carry, 3,145,745 for "/big.bin", and not the
    // zero bytes actually sent.
    EXPECT_EQ(header(*head, "content-length"), std::to_string(get->body().size()));
    EXPECT_EQ(header(*head, "content-type"), header(*get, "content-type"));
    EXPECT_TRUE(head->body().empty());
  }
}

TEST_F(StaticTest, StreamsLargeFilesWholeOverOneConnection) {
  // The connection is shared on purpose: one byte too many or too few in a body would shift the
  // start of the next response and break its parsing.
  RawConn c(server_.port());
  for (int i = 0; i < 3; ++i) {
    auto r = c.request(make_request("GET", "/big.bin"));
    ASSERT_TRUE(r);
    EXPECT_EQ(r->result_int(), 200);
    EXPECT_EQ(r->body().size(), big_.size());
    // Comparing inside EXPECT_TRUE keeps a failure from printing two binary strings of 3 MiB each.
    EXPECT_TRUE(r->body() == big_);
  }
}

// Ranges behave the same for a small file held in memory and a large one streamed.
TEST_F(StaticTest, HonoursOneByteRangeAndRefusesOthers) {
  // This must stay equal to what the fixture writes to app.js, since the expected parts are cut
  // from it.
  const std::string small = "console.log(1);";
  for (const auto& [target, content] :
       std::vector<std::pair<std::string, std::string>>{{"/app.js", small}, {"/big.bin", big_}}) {
    const std::size_t n = content.size();
    const std::string total = std::to_string(n);
    struct Case {
      std::string range;
      unsigned status;
      std::string content_range;
      std::string body;
    };
    const Case cases[] = {
        {"bytes=0-9", 206, "bytes 0-9/" + total, content.substr(0, 10)},
        {"bytes=3-", 206, "bytes 3-" + std::to_string(n - 1) + "/" + total, content.substr(3)},
        {"bytes=-4", 206,
         "bytes " + std::to_string(n - 4) + "-" + std::to_string(n - 1) + "/" + total,
         content.substr(n - 4)},
        {"bytes=2-99999999", 206, "bytes 2-" + std::to_string(n - 1) + "/" + total,
         content.substr(2)},
        {"bytes=0-0,4-5", 416, "<none>", "Cannot serve multipart range requests"},
        {"bytes=" + total + "-", 416, "bytes */" + total, ""},
        {"bytes=-0", 416, "bytes */" + total, ""},
        // Not a valid range: ignored, the whole file.
        {"bytes=5-2", 200, "<none>", content},
        {"items=0-1", 200, "<none>", content},
        {"bytes=abc", 200, "<none>", content},
    };
    for (const auto& c : cases) {
      SCOPED_TRACE(target + " " + c.range);
      Reply r = get(target, "Range: " + c.range + "\r\n");
      EXPECT_EQ(r.result_int(), c.status);
      EXPECT_EQ(header(r, "content-range"), c.content_range);
      EXPECT_TRUE(r.body() == c.body);
      // For a part, the length is that of the part and not of the whole file.
      EXPECT_EQ(header(r, "content-length"), std::to_string(c.body.size()));
    }
  }
}

TEST_F(StaticTest, AnswersConditionalRequests) {
  for (std::string_view target : {"/app.js", "/big.bin"}) {
    SCOPED_TRACE(target);
    // The leading slash is cut off because joining a path with an absolute one would discard the
    // web root.
    const std::string lm = last_modified(server_.web_root() / std::string(target.substr(1)));
    Reply plain = get(target);
    EXPECT_EQ(header(plain, "last-modified"), lm);
    EXPECT_EQ(header(plain, "accept-ranges"), "bytes");
    // One minute either way puts the dates clearly on both sides of the file's time, despite the
    // one-second resolution.
    const std::string earlier = format_http_date(*parse_http_date(lm) - 60);
    const std::string later = format_http_date(*parse_http_date(lm) + 60);
    struct Case {
      std::string headers;
      unsigned status;
      bool body;
    };
    // An equal date counts as unmodified, hence 304 for If-Modified-Since and 200 for
    // If-Unmodified-Since. The later date lies in the future, as the file has just been written,
    // and still gives 304. If-Range with the file's own date keeps the range; with another date
    // the range is dropped and the whole file is sent.
    const Case cases[] = {
        {"If-Modified-Since: " + lm + "\r\n", 304, false},
        {"If-Modified-Since: " + later + "\r\n", 304, false},
        {"If-Modified-Since: " + earlier + "\r\n", 200, true},
        {"If-Modified-Since: yesterday\r\n", 200, true},  // unreadable: ignored
        {"If-Unmodified-Since: " + earlier + "\r\n", 412, false},
        {"If-Unmodified-Since: " + lm + "\r\n", 200, true},
        {"If-None-Match: *\r\n", 304, false},
        // An entity tag never matches (none are made): If-Modified-Since is then ignored.
        {"If-None-Match: \"abc\"\r\nIf-Modified-Since: " + lm + "\r\n", 200, true},
        {"Range: bytes=0-1\r\nIf-Range: " + lm + "\r\n", 206, true},
        {"Range: bytes=0-1\r\nIf-Range: " + earlier + "\r\n", 200, true},
    };
    for (const auto& c : cases) {
      SCOPED_TRACE(c.headers);
      Reply r = get(target, c.headers);
      EXPECT_EQ(r.result_int(), c.status);
      EXPECT_EQ(!r.body().empty(), c.body);
      if (c.status == 304) {
        EXPECT_EQ(header(r, "last-modified"), lm);
      }
    }
  }
}

TEST_F(StaticTest, OtherMethodsAre405WithTheAllowList) {
  // The capture starts before the first request, so the lines of every request below would be in
  // it when it is searched at the end.
  LogCapture log;
  for (std::string_view method : {"POST", "PUT", "DELETE", "OPTIONS"}) {
    SCOPED_TRACE(method);
    RawConn c(server_.port());
    auto r = c.request(make_request(method, "/index.html", "", ""));
    ASSERT_TRUE(r);
    EXPECT_EQ(r->result_int(), 405);
    EXPECT_EQ(header(*r, "allow"), "GET,HEAD");
  }
  get("/");
  get("/folders/x");
  // The web root is outside the request log.
  for (const auto& line : log.lines())
    EXPECT_EQ(line.find("HTTP "), std::string::npos) << line;
}

TEST(StaticRootTest, WithoutIndexHtmlAMissingPathIsAnEmpty404) {
  // A plain server is used in place of the fixture, whose constructor would write an index.html.
  TestServer server;
  put_file(server.web_root() / "a.txt", "a");
  RawConn c(server.port());
  auto r = c.request(make_request("GET", "/nothing"));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->result_int(), 404);
  EXPECT_TRUE(r->body().empty());
  // The second request on the same connection shows that the empty 404 was properly delimited, and
  // that the root does serve the files it has.
  auto a = c.request(make_request("GET", "/a.txt"));
  ASSERT_TRUE(a);
  EXPECT_EQ(a->body(), "a");
}

TEST(StaticRootTest, AChangedFileIsServedAnewOnceItsCacheEntryIsStale) {
  // Entries are fresh for no time at all here: every request looks at the disk again.
  TestServer server({}, {}, std::make_shared<StaticCache>(1 << 20, 16, 4, 0ms));
  put_file(server.web_root() / "a.js", "one");
  put_file(server.web_root() / "b.bin", random_bytes(200 * 1024, 1));
  RawConn c(server.port());
  EXPECT_EQ(c.request(make_request("GET", "/a.js"))->body(), "one");
  auto big = c.request(make_request("GET", "/b.bin"))->body();
  // The new text is one byte longer, so an answer that used the remembered size would be cut to
  // "two".
  put_file(server.web_root() / "a.js", "two!");
  // Removing the file first makes the next write create a new one. A removed file stays readable
  // through an open descriptor, so a server that kept its old one would still send the 204,800
  // earlier bytes.
  fs::remove(server.web_root() / "b.bin");
  put_file(server.web_root() / "b.bin", "now small");
  EXPECT_EQ(c.request(make_request("GET", "/a.js"))->body(), "two!");
  EXPECT_EQ(c.request(make_request("GET", "/b.bin"))->body(), "now small");
  fs::remove(server.web_root() / "a.js");
  EXPECT_EQ(c.request(make_request("GET", "/a.js"))->result_int(), 404);
}

TEST(StaticCacheTest, StartsAgainEmptyPastItsBounds) {
  // Builds an entry of one of two kinds: a body of n bytes in memory, or an empty body with an
  // open file. The size is n for both, so a test can tell whether the cache counts the body or the
  // size.
  auto file = [](std::size_t n, bool open) {
    auto f = std::make_shared<CachedFile>();
    f->body.assign(open ? 0 : n, 'x');
    if (open) f->file = std::make_shared<const OpenFile>(-1);
    f->size = n;
    // The time of reading must be recent, or the entry could count as stale under the cache's ten
    // seconds and not be found.
    f->read_at = std::chrono::steady_clock::now();
    return f;
  };
  // The limits are 100 bytes, three entries, one descriptor and ten seconds. The steps below build
  // on each other: 60 and 30 bytes fit, and 20 more make 110, so the cache is emptied and holds
  // only "/c".
  StaticCache cache(100, 3, 1, 10s);
  cache.put("/a", file(60, false));
  cache.put("/b", file(30, false));
  EXPECT_TRUE(cache.find("/a") && cache.find("/b"));
  cache.put("/c", file(20, false));  // 110 bytes: over
  EXPECT_FALSE(cache.find("/a"));
  EXPECT_TRUE(cache.find("/c"));
  // The 5,000 bytes do not count against the limit of 100, because the body is empty: a streamed
  // file costs a descriptor, not memory.
  cache.put("/d", file(5000, true));
  cache.put("/e", file(5000, true));  // a second descriptor: over
  EXPECT_FALSE(cache.find("/d"));
  EXPECT_TRUE(cache.find("/e"));
  cache.put("/e", file(10, false));  // replacing an entry releases what it held
  cache.put("/f", file(10, false));
  // This is the third entry and brings the total to 30 bytes. Reaching the limit of three is
  // allowed; only going past it empties the cache.
  cache.put("/g", file(10, false));
  EXPECT_TRUE(cache.find("/e") && cache.find("/f") && cache.find("/g"));
}

}  // namespace
}  // namespace pavlet::testing

namespace pavlet::testing {
namespace {

// The single-file service a media route builds on: the handler picks the file and its type.
TEST(ServeFileTest, AnswersOneFileWithRangesConditionsAndHead) {
  // The handler must be set before the server is made, but the directory is known only afterwards.
  // The shared pointer lets the path be filled in later, and any copy of the handler sees it.
  auto files = std::make_shared<std::filesystem::path>();
  TestRoutes h;
  // A coroutine lambda reaches its captures through the closure object, not through its own frame,
  // so the stored handler must outlive every call that is suspended in it.
  h.serve_index_media = [files](RouteInput& in) -> boost::asio::awaitable<Response> {
    auto answer = co_await serve_file(in.request, *files / in.params[1], "video/mp4");
    if (!answer.ok()) co_return Response(http::status::not_found);
    co_return std::move(*answer);
  };
  TestServer server(h);
  *files = server.office_dir();
  std::string clip = random_bytes(300 * 1024, 3);
  put_file(server.office_dir() / "clip", clip);
  put_file(server.office_dir() / "tiny", "tiny");
  std::filesystem::create_directories(server.office_dir() / "dir");

  RawConn c(server.port());
  // This request comes first because its Last-Modified is sent back below to get the 304.
  auto whole = c.request(make_request("GET", "/media/index/videos/clip"));
  ASSERT_TRUE(whole);
  EXPECT_EQ(whole->result_int(), 200);
  EXPECT_EQ(header(*whole, "content-type"), "video/mp4");
  EXPECT_TRUE(whole->body() == clip);
  auto part =
      c.request(make_request("GET", "/media/index/videos/clip", "Range: bytes=1000-1999\r\n"));
  ASSERT_TRUE(part);
  EXPECT_EQ(part->result_int(), 206);
  EXPECT_EQ(header(*part, "content-range"), "bytes 1000-1999/" + std::to_string(clip.size()));
  // 1000-1999 includes both ends, which makes 1,000 bytes.
  EXPECT_TRUE(part->body() == clip.substr(1000, 1000));
  auto same =
      c.request(make_request("GET", "/media/index/videos/clip",
                             "If-Modified-Since: " + header(*whole, "last-modified") + "\r\n"));
  ASSERT_TRUE(same);
  EXPECT_EQ(same->result_int(), 304);
  auto head = c.request(make_request("HEAD", "/media/index/videos/tiny"), true);
  ASSERT_TRUE(head);
  EXPECT_EQ(header(*head, "content-length"), "4");
  EXPECT_TRUE(head->body().empty());
  // A directory exists but is no file to serve, so serve_file fails for it as it does for a
  // missing name, and the handler turns both into 404.
  for (std::string_view missing : {"/media/index/videos/none", "/media/index/videos/dir"}) {
    auto r = c.request(make_request("GET", missing));
    ASSERT_TRUE(r);
    EXPECT_EQ(r->result_int(), 404) << missing;
  }
}

}  // namespace
}  // namespace pavlet::testing
