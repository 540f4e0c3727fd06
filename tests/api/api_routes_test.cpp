// The router through real sockets: route matching, CORS and preflight, 405 with its allow list,
// path parameters and "Invalid URL", the request log, routes without a handler, and the JSON
// and query readers the handlers get.
#include <atomic>
#include <memory>
#include <regex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "src/api/api_error.h"
#include "src/http/http_readers.h"
#include "tests/api/api_test_server.h"

namespace pavlet::testing {
namespace {

// Compared as one exact string, so the order and spacing of the names matter.
constexpr std::string_view kVary =
    "origin, access-control-request-method, access-control-request-headers";

// Handlers that answer with their own name and what they received, counting their calls.
struct Recorder {
  // Atomic because the server's handlers increment it while the test's own thread reads it.
  std::atomic<int> calls{0};

  ApiHandler echo(std::string name) {
    // The handler keeps a pointer to this recorder, so the recorder must outlive the server. The
    // name is captured by value, because the argument is gone by the time a request arrives.
    return [this, name](ApiState state, RouteInput& in) -> boost::asio::awaitable<Response> {
      ++calls;
      json::Value v = json::Value::object();
      v["handler"] = name;
      v["params"] = in.params;
      v["office"] = state.context.office_id;
      // The key is left out when the route read no JSON, so a test can tell "no body" from a body
      // of null.
      if (in.json) v["json"] = *in.json;
      co_return Response::json(http::status::ok, json::compact(v));
    };
  }

  ApiHandlers all() {
    ApiHandlers h;
    // Fills the slots through the member pointers of the route table, so a route added to the
    // table gets an echo handler without a change here.
    for (const auto& spec : route_table())
      h.*spec.slot = echo(std::string(spec.handler));
    return h;
  }
};

std::vector<std::string> request_log(LogCapture& log) {
  std::vector<std::string> out;
  for (auto& line : log.lines()) {
    // Matches any line with " HTTP " in it, which includes "error HTTP request failed". Tests that
    // count these lines therefore rely on no handler failing.
    if (line.find(" HTTP ") != std::string::npos) out.push_back(line);
  }
  return out;
}

// "app_lib::http_server info HTTP GET /x -> 200 (Nms)" with the milliseconds masked.
// The Content-Type a table case's body needs: multipart for a body of parts with boundary "b",
// JSON for any other body, none without one.
std::string content_type_for(const std::string& body) {
  // Tested before the general case, because a multipart body is not empty either and would be
  // labelled JSON.
  if (body.rfind("--b", 0) == 0) return "Content-Type: multipart/form-data; boundary=b\r\n";
  if (!body.empty()) return "Content-Type: application/json\r\n";
  return "";
}

std::string masked(const std::string& line) {
  // Anchored at the end of the line: "-> 200 (12ms)" becomes "-> 200 (Nms)", while a line without
  // a time stays as it is and fails the comparison.
  return std::regex_replace(line, std::regex(R"(\(\d+ms\)$)"), "(Nms)");
}

class RouterTest : public ::testing::Test {
 protected:
  RouterTest() : server_(api_router(recorder_.all())) {}

  // Opens a new connection for each request. `head` tells the client that no body follows,
  // whatever Content-Length says. Without an answer the test is marked as failed but goes on with
  // an empty reply, so the remaining rows of a table still run.
  Reply send(const std::string& raw, bool head = false) {
    RawConn c(server_.port());
    auto r = c.request(raw, head);
    EXPECT_TRUE(r.has_value());
    return r ? *r : Reply{};
  }

  // Declared before the server, since members are built in order and destroyed in reverse: the
  // server takes its handlers from the recorder and must be gone before it.
  Recorder recorder_;
  TestServer server_;
};

TEST_F(RouterTest, EveryRouteReachesItsHandlerWithItsParameters) {
  struct Case {
    std::string method;
    std::string target;
    std::string body;  // JSON routes get a JSON body, multipart ones a multipart body
    std::string handler;
    std::string params;
  };
  // The smallest useful form: one field, then the closing boundary. The recorder does not look at
  // the parts, so their content does not matter.
  const std::string mp = "--b\r\nContent-Disposition: form-data; name=\"x\"\r\n\r\n1\r\n--b--\r\n";
  const Case cases[] = {
      {"GET", "/api/session", "", "get_session", "[]"},
      {"GET", "/api/health", "", "get_health", "[]"},
      {"GET", "/api/folders", "", "get_folders", "[]"},
      {"POST", "/api/folders", "{\"name\":\"n\"}", "create_folder", "[]"},
      {"PATCH", "/api/folders", "{\"id\":\"a\"}", "patch_folder", "[]"},
      {"DELETE", "/api/folders", "{\"id\":\"a\"}", "delete_folder", "[]"},
      {"GET", "/api/folders/stats", "", "folder_stats", "[]"},
      {"POST", "/api/folders/seeded", mp, "seed_folder", "[]"},
      {"POST", "/api/folders/abc123/media", mp, "upload_folder_media", "[\"abc123\"]"},
      {"POST", "/api/index/media", mp, "upload_index_media", "[]"},
      {"GET", "/media/folders/f1/images/m1", "", "serve_folder_media",
       "[\"f1\",\"images\",\"m1\"]"},
      {"GET", "/media/index/files/m2?name=x", "", "serve_index_media", "[\"files\",\"m2\"]"},
      // Parameters arrive percent-decoded; what they may hold is the handler's to check.
      {"GET", "/media/folders/ab%63/Images/x%2Fy", "", "serve_folder_media",
       "[\"abc\",\"Images\",\"x/y\"]"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + " " + c.target);
    const std::string headers = content_type_for(c.body);
    Reply r =
        send(make_request(c.method, c.target, headers,
                          c.body.empty() ? std::nullopt : std::optional<std::string_view>(c.body)));
    EXPECT_EQ(r.result_int(), 200);
    auto v = json::parse_strict(r.body());
    // Must stop here on bad JSON, because the following lines read the parsed value.
    ASSERT_TRUE(v.ok()) << r.body();
    EXPECT_EQ((*v)["handler"], c.handler);
    // Parameters are compared as an ordered list, in the order they stand in the path. The query
    // of the "m2" row does not appear among them.
    EXPECT_EQ(json::compact((*v)["params"]), c.params);
    EXPECT_EQ((*v)["office"], "office1");
    // Selects the rows with a JSON body. Compact output must equal the text sent, so those bodies
    // are written without spaces.
    if (c.body.rfind("{", 0) == 0) {
      EXPECT_EQ(json::compact((*v)["json"]), c.body);
    }
  }
}

TEST_F(RouterTest, RouteResponsesCarryTheCorsHeaders) {
  Reply r = send(make_request("GET", "/api/health", "Origin: http://10.0.0.7:3883\r\n"));
  EXPECT_EQ(r.result_int(), 200);
  EXPECT_EQ(header(r, "access-control-allow-origin"), "*");
  EXPECT_EQ(header(r, "access-control-expose-headers"), "*");
  EXPECT_EQ(header(r, "vary"), kVary);
  EXPECT_EQ(header(r, "access-control-allow-methods"), "<none>");
  EXPECT_EQ(header(r, "access-control-allow-headers"), "<none>");
  EXPECT_EQ(header(r, "access-control-allow-credentials"), "<none>");
}

TEST_F(RouterTest, PreflightIsAnsweredByTheCorsLayerAlone) {
  LogCapture log;
  for (std::string_view target : {"/api/folders", "/media/index/images/abc", "/api/index/media"}) {
    SCOPED_TRACE(target);
    Reply r = send(make_request("OPTIONS", target,
                                "Origin: pavlet://localhost\r\n"
                                "Access-Control-Request-Method: PATCH\r\n"
                                "Access-Control-Request-Headers: content-type\r\n"
                                "Access-Control-Request-Private-Network: true\r\n"));
    EXPECT_EQ(r.result_int(), 200);
    EXPECT_TRUE(r.body().empty());
    EXPECT_EQ(header(r, "content-length"), "0");
    EXPECT_EQ(header(r, "access-control-allow-origin"), "*");
    EXPECT_EQ(header(r, "access-control-allow-methods"), "*");
    EXPECT_EQ(header(r, "access-control-allow-headers"), "*");
    EXPECT_EQ(header(r, "vary"), kVary);
    // The request asks for private network access, and the answer must not grant it.
    EXPECT_EQ(header(r, "access-control-allow-private-network"), "<none>");
    EXPECT_EQ(header(r, "access-control-allow-credentials"), "<none>");
    EXPECT_EQ(header(r, "access-control-expose-headers"), "<none>");
    EXPECT_EQ(header(r, "access-control-max-age"), "<none>");
  }
  // The recorder has a handler for every route in the table, so a count of zero shows that the
  // preflights were answered before any of them.
  EXPECT_EQ(recorder_.calls.load(), 0);
  auto lines = request_log(log);
  // Preflights are logged like other requests: three targets, three lines.
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(masked(lines[0]), "app_lib::http_server info HTTP OPTIONS /api/folders -> 200 (Nms)");
}

TEST_F(RouterTest, AMethodWithoutHandlerIs405WithTheRoutesAllowList) {
  LogCapture log;
  struct Case {
    std::string method;
    std::string target;
    std::string allow;
  };
  // A GET route also allows HEAD, so both appear in its list. A route with POST alone refuses
  // HEAD, as the "/api/index/media" row shows.
  const Case cases[] = {
      {"PUT", "/api/folders", "GET,HEAD,POST,PATCH,DELETE"},
      {"POST", "/api/session", "GET,HEAD"},
      {"DELETE", "/api/health", "GET,HEAD"},
      {"GET", "/api/folders/seeded", "POST"},
      {"HEAD", "/api/index/media", "POST"},
      {"PATCH", "/api/folders/stats", "GET,HEAD"},
      {"POST", "/media/index/images/x", "GET,HEAD"},
      {"get", "/api/health", "GET,HEAD"},  // methods are case-sensitive
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + " " + c.target);
    // The client must be told about HEAD, or it would wait for a body that is not sent.
    Reply r = send(make_request(c.method, c.target, "", ""), c.method == "HEAD");
    EXPECT_EQ(r.result_int(), 405);
    EXPECT_EQ(header(r, "allow"), c.allow);
    EXPECT_EQ(header(r, "access-control-allow-origin"), "*");
    EXPECT_EQ(header(r, "vary"), kVary);
  }
  EXPECT_EQ(recorder_.calls.load(), 0);
  auto lines = request_log(log);
  ASSERT_EQ(lines.size(), std::size(cases));
  EXPECT_EQ(masked(lines[0]), "app_lib::http_server info HTTP PUT /api/folders -> 405 (Nms)");
  // The last row was sent as "get", and the log keeps the method as received.
  EXPECT_EQ(masked(lines.back()), "app_lib::http_server info HTTP get /api/health -> 405 (Nms)");
}

TEST_F(RouterTest, HeadOfAGetRouteRunsItsHandlerWithoutTheBody) {
  // Both requests share a connection, so body bytes wrongly sent after the HEAD response would
  // spoil the reading of the GET response.
  RawConn c(server_.port());
  auto head = c.request(make_request("HEAD", "/api/health"), true);
  ASSERT_TRUE(head);
  auto get = c.request(make_request("GET", "/api/health"));
  ASSERT_TRUE(get);
  EXPECT_EQ(head->result_int(), 200);
  EXPECT_TRUE(head->body().empty());
  // HEAD must announce the length that GET really sends, although its own body is empty.
  EXPECT_EQ(header(*head, "content-length"), std::to_string(get->body().size()));
  // Two calls show that HEAD ran the handler too and was not answered from the route alone.
  EXPECT_EQ(recorder_.calls.load(), 2);
}

TEST_F(RouterTest, APathParameterThatIsNotUtf8IsAnInvalidUrl) {
  // FF cannot occur in UTF-8, and C3 needs a continuation byte, which 28 is not. The message names
  // the parameter that failed, so the second row expects `folder_id` and not `id`.
  const std::pair<std::string, std::string> cases[] = {
      {"/media/index/images/%FF", "Invalid URL: Invalid UTF-8 in `id`"},
      {"/media/folders/%C3%28/files/a", "Invalid URL: Invalid UTF-8 in `folder_id`"},
  };
  for (const auto& [target, text] : cases) {
    SCOPED_TRACE(target);
    Reply r = send(make_request("GET", target));
    EXPECT_EQ(r.result_int(), 400);
    EXPECT_EQ(r.body(), text);
    EXPECT_EQ(header(r, "content-type"), "text/plain; charset=utf-8");
    EXPECT_EQ(header(r, "access-control-allow-origin"), "*");
  }
  EXPECT_EQ(recorder_.calls.load(), 0);
}

TEST_F(RouterTest, TheRequestLogNamesMethodPathStatusAndTime) {
  LogCapture log;
  send(make_request("GET", "/api/folders?x=1&y=2"));
  // Written by hand to send the target in absolute form. Its scheme, host and query must not show
  // in the logged path.
  send("GET http://127.0.0.1:3883/api/health?probe HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
  send(make_request("GET", "/media/index/images/%61b"));
  send(make_request("GET", "/index.html"));  // the web root: not logged
  auto lines = request_log(log);
  // Four requests were sent and three are logged.
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(masked(lines[0]), "app_lib::http_server info HTTP GET /api/folders -> 200 (Nms)");
  EXPECT_EQ(masked(lines[1]), "app_lib::http_server info HTTP GET /api/health -> 200 (Nms)");
  // The path as received, percent-encoding kept.
  EXPECT_EQ(masked(lines[2]),
            "app_lib::http_server info HTTP GET /media/index/images/%61b -> 200 (Nms)");
}

TEST(RouterMissingHandlerTest, RoutesWithoutAHandlerAnswerAsTheirFailure) {
  TestServer server(api_router({}));  // no handlers at all
  LogCapture log;
  struct Case {
    std::string method;
    std::string target;
    std::string body;
    unsigned status;
    std::string reply;
  };
  // No handler reads this part, so it does without a Content-Disposition header.
  const std::string mp = "--b\r\n\r\nx\r\n--b--\r\n";
  // The failure bodies differ by route: the folder list answers with an empty array, the
  // statistics with an empty object, and the media routes with 404 and no body.
  const Case cases[] = {
      {"GET", "/api/session", "", 500, "{\"error\":\"failed\"}"},
      {"GET", "/api/health", "", 500, "{\"error\":\"failed\"}"},
      {"GET", "/api/folders", "", 500, "[]"},
      {"POST", "/api/folders", "{}", 500, "{\"error\":\"failed\"}"},
      {"PATCH", "/api/folders", "{}", 500, "{\"error\":\"failed\"}"},
      {"DELETE", "/api/folders", "{}", 500, "{\"error\":\"failed\"}"},
      {"GET", "/api/folders/stats", "", 500, "{}"},
      {"POST", "/api/folders/seeded", mp, 500, "{\"error\":\"failed\"}"},
      {"POST", "/api/folders/abc/media", mp, 500, "{\"error\":\"failed\"}"},
      {"POST", "/api/index/media", mp, 500, "{\"error\":\"failed\"}"},
      {"GET", "/media/folders/abc/images/x", "", 404, ""},
      {"GET", "/media/index/images/x", "", 404, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + " " + c.target);
    const std::string headers = content_type_for(c.body);
    RawConn conn(server.port());
    auto r = conn.request(
        make_request(c.method, c.target, headers,
                     c.body.empty() ? std::nullopt : std::optional<std::string_view>(c.body)));
    ASSERT_TRUE(r);
    EXPECT_EQ(r->result_int(), c.status);
    EXPECT_EQ(r->body(), c.reply);
  }
  int failures = 0;
  for (auto& line : log.lines()) {
    // Counts just the missing-handler lines, as the capture holds request lines as well.
    if (line.find("error HTTP request failed: no handler for ") != std::string::npos) ++failures;
  }
  // Ten of the twelve rows answer 500 and log a failure; the two media rows answer 404 without
  // one.
  EXPECT_EQ(failures, 10);
}

TEST(RouterHandlerTest, AHandlerThatThrowsIsAFailedReplyNotALostConnection) {
  ApiHandlers h;
  h.get_health = [](ApiState, RouteInput&) -> boost::asio::awaitable<Response> {
    throw std::runtime_error("boom");
    // Not reached, but its presence makes the lambda a coroutine, so the exception comes out when
    // the router awaits the result and not at the call itself.
    co_return Response();
  };
  TestServer server(api_router(h));
  LogCapture log;
  RawConn c(server.port());
  auto r = c.request(make_request("GET", "/api/health"));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->result_int(), 500);
  EXPECT_EQ(r->body(), "{\"error\":\"failed\"}");
  // Sent on the same client connection, which would be closed had the exception escaped the
  // request.
  auto again = c.request(make_request("GET", "/api/health"));
  ASSERT_TRUE(again);  // the same connection still serves
  bool logged = false;
  for (auto& line : log.lines()) {
    // Searched for among all lines, because the request log writes to the same capture.
    logged =
        logged || line == "app_lib::http_server error HTTP request failed: get_health failed: boom";
  }
  EXPECT_TRUE(logged);
}

// The JSON routes' body reader, before the handler runs.
TEST_F(RouterTest, JsonBodiesAreCheckedBeforeTheHandler) {
  struct Case {
    std::string headers;
    std::optional<std::string> body;
    unsigned status;
    std::string reply_prefix;
  };
  // The content type is matched without regard to case, and "+json" types count as JSON. A wrong
  // type gives 415 even though "{}" would parse, so it is judged before the body. A duplicate key,
  // trailing text and a missing body are all parse failures with 400.
  const Case cases[] = {
      {"Content-Type: application/json\r\n", "{\"id\":\"x\"}", 200, "{\"handler\""},
      {"Content-Type: application/json; charset=utf-8\r\n", "{\"id\":\"x\"}", 200, "{\"handler\""},
      {"Content-Type: Application/JSON\r\n", " {\"id\":\"x\"} ", 200, "{\"handler\""},
      {"Content-Type: application/merge-patch+json\r\n", "{}", 200, "{\"handler\""},
      {"Content-Type: text/plain\r\n", "{}", 415,
       "Expected request with `Content-Type: application/json`"},
      {"", "{}", 415, "Expected request with `Content-Type: application/json`"},
      {"Content-Type: application/json\r\n", "{\"id\":", 400,
       "Failed to parse the request body as JSON: "},
      {"Content-Type: application/json\r\n", "{\"id\":\"a\",\"id\":\"b\"}", 400,
       "Failed to parse the request body as JSON: "},
      {"Content-Type: application/json\r\n", "{} x", 400,
       "Failed to parse the request body as JSON: "},
      {"Content-Type: application/json\r\n", std::nullopt, 400,
       "Failed to parse the request body as JSON: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.headers + c.body.value_or("<no body>"));
    Reply r = send(make_request("PATCH", "/api/folders", c.headers, c.body));
    EXPECT_EQ(r.result_int(), c.status);
    // Compares the beginning alone, because the parser's own detail follows the fixed text.
    EXPECT_EQ(r.body().substr(0, c.reply_prefix.size()), c.reply_prefix);
  }
  // Four rows expect 200, and no refused body may add to the count.
  EXPECT_EQ(recorder_.calls.load(), 4);
}

TEST_F(RouterTest, MultipartRoutesNeedAFormDataBoundary) {
  // Covers no content type, a wrong one, form data without a boundary, and a boundary on another
  // multipart type. All four get the same reply.
  for (std::string_view ct :
       {"", "Content-Type: application/json\r\n", "Content-Type: multipart/form-data\r\n",
        "Content-Type: multipart/mixed; boundary=b\r\n"}) {
    SCOPED_TRACE(ct);
    Reply r = send(make_request("POST", "/api/index/media", ct, "--b--\r\n"));
    EXPECT_EQ(r.result_int(), 400);
    EXPECT_EQ(r.body(), "Invalid `boundary` for `multipart/form-data` request");
  }
  EXPECT_EQ(recorder_.calls.load(), 0);
}

TEST(QueryReaderTest, ReadsKnownKeysAndRefusesOneGivenTwice) {
  ApiHandlers h;
  h.serve_index_media = api_handler_of([](RouteInput& in) {
    auto q = read_query(in.request, {"original", "name"});
    // Both returns of this lambda must have one type, so the reader's error is itself a finished
    // response and is passed on unchanged.
    if (!q.ok()) return std::move(q).error();
    json::Value v = json::Value::object();
    v["original"] = q->has("original");
    // Null marks a missing name, which keeps it apart from "?name=", where the value is an empty
    // string.
    v["name"] = q->get("name") ? json::Value(*q->get("name")) : json::Value(nullptr);
    return Response::json(http::status::ok, json::compact(v));
  });
  TestServer server(api_router(h));
  // A key without "=" counts as present. In "a+b%2Bc" the plus becomes a space and %2B a plus,
  // while the malformed "%zz" stays as written. A repeated key is refused just when it is one of
  // the known ones, as the "x" and "name" rows show.
  const std::pair<std::string, std::string> cases[] = {
      {"", "{\"original\":false,\"name\":null}"},
      {"?original", "{\"original\":true,\"name\":null}"},
      {"?original=1&name=Report%20M%C3%A4rz.pdf",
       "{\"original\":true,\"name\":\"Report März.pdf\"}"},
      {"?name=a+b%2Bc", "{\"original\":false,\"name\":\"a b+c\"}"},
      {"?x=1&x=2&name=", "{\"original\":false,\"name\":\"\"}"},  // unknown keys: ignored
      {"?name=%zz", "{\"original\":false,\"name\":\"%zz\"}"},
      {"?name=a&name=b", "Failed to deserialize query string: duplicate field `name`"},
  };
  for (const auto& [query, reply] : cases) {
    SCOPED_TRACE(query);
    RawConn c(server.port());
    auto r = c.request(make_request("GET", "/media/index/files/abc" + query));
    ASSERT_TRUE(r);
    // The first character of the expected reply decides the status: JSON objects come with 200,
    // the plain error text with 400.
    EXPECT_EQ(r->result_int(), reply.front() == '{' ? 200 : 400);
    EXPECT_EQ(r->body(), reply);
  }
}

TEST(MediaTypeTest, LowerCasesTypeAndParameterNamesAndKeepsValues) {
  // Quotes are dropped when the value can stand without them, as with utf-8, and kept for "a b",
  // which contains a space. Spacing around the semicolon is reduced to one form.
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"image/PNG", "image/png"},
      {"Text/Plain; Charset=UTF-8", "text/plain; charset=UTF-8"},
      {"text/plain;charset=\"utf-8\"", "text/plain; charset=utf-8"},
      {"multipart/form-data; boundary=\"a b\"", "multipart/form-data; boundary=\"a b\""},
      {"video/mp4 ; codecs=avc1", "video/mp4; codecs=avc1"},
  };
  for (auto [in, out] : cases) {
    auto mt = parse_media_type(in);
    ASSERT_TRUE(mt) << in;
    EXPECT_EQ(mt->text(), out);
  }
  // In order: empty text, no slash, no subtype, no type, a parameter without a value, and a quote
  // that is not closed.
  for (std::string_view bad :
       {"", "image", "image/", "/png", "text/plain; charset", "a/b; c=\"d"}) {
    EXPECT_FALSE(parse_media_type(bad)) << bad;
  }
}

}  // namespace
}  // namespace pavlet::testing
