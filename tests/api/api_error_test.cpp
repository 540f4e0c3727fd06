// The office API's error replies: code, status and body of each variant, and the one log line
// of a failure.
#include <cerrno>
#include <string>

#include <gtest/gtest.h>

#include "src/api/api_error.h"
#include "tests/api/api_test_server.h"

namespace pavlet::testing {
namespace {

// Runs all variants under one log capture, so the closing check for a single line also shows that
// the nine variants before the failure log nothing.
TEST(ApiErrorTest, EachCodeHasItsStatusAndBody) {
  struct Case {
    ApiError error;
    unsigned status;
    std::string body;
  };
  const Case cases[] = {
      {ApiError::invalid_id(), 400, R"({"error":"invalid_id"})"},
      {ApiError::invalid_folder_id(), 400, R"({"error":"invalid_folder_id"})"},
      {ApiError::not_found(), 404, R"({"error":"not_found"})"},
      {ApiError::too_large(), 413, R"({"error":"too_large"})"},
      {ApiError::insufficient_storage(), 507, R"({"error":"insufficient_storage"})"},
      {ApiError::invalid_upload(), 400, R"({"error":"invalid_upload"})"},
      {ApiError::missing_file(), 400, R"({"error":"missing_file"})"},
      {ApiError::invalid_update(), 400, R"({"error":"invalid_update"})"},
      {ApiError::id_taken(), 409, R"({"error":"id_taken"})"},
      {ApiError::failed(IoError::os(EIO)), 500, R"({"error":"failed"})"},
  };
  LogCapture log;
  for (const auto& c : cases) {
    // The body is unique to its row, so it identifies the variant when a check fails.
    SCOPED_TRACE(c.body);
    Response r = api_error_response(c.error);
    EXPECT_EQ(static_cast<unsigned>(r.status()), c.status);
    EXPECT_EQ(r.body(), c.body);
    EXPECT_EQ(r.header(http::field::content_type), "application/json");
  }
  // Only the failure logs, once.
  EXPECT_EQ(log.lines(), std::vector<std::string>{
                             "app_lib::http_server error HTTP request failed: Input/output error"});
}

// Uses another errno than the table above: the logged text changes with it while the body stays
// the same, so the system's detail remains on the host.
TEST(ApiErrorTest, AFailureLogsTheSystemsTextButSendsOnlyItsCode) {
  LogCapture log;
  Response r = api_error_response(ApiError::failed(IoError::os(ENOENT)));
  EXPECT_EQ(r.body(), R"({"error":"failed"})");
  EXPECT_EQ(log.lines(), std::vector<std::string>{"app_lib::http_server error HTTP request "
                                                  "failed: No such file or directory"});
}

TEST(ApiErrorTest, AHandlersResultBecomesItsReply) {
  json::Value ok = json::Value::object();
  // The members are set out of alphabetical order on purpose of the comparison below: the expected
  // body has "id" before "archived", so it also checks that insertion order survives.
  ok["id"] = "k3j4h5g6f7";
  ok["archived"] = false;
  Response good = api_reply(ok);
  EXPECT_EQ(static_cast<unsigned>(good.status()), 200u);
  EXPECT_EQ(good.body(), R"({"id":"k3j4h5g6f7","archived":false})");
  EXPECT_EQ(good.header(http::field::content_type), "application/json");
  // The same function takes the error side of a result and must answer exactly as the error reply
  // does, status included.
  Response bad = api_reply(Err{ApiError::id_taken()});
  EXPECT_EQ(static_cast<unsigned>(bad.status()), 409u);
  EXPECT_EQ(bad.body(), R"({"error":"id_taken"})");
}

// The tests above call the reply functions directly; this one sends a request through a server,
// where the CORS header and the request log are added.
TEST(ApiErrorTest, ErrorRepliesReachTheClientWithCorsAndTheirStatus) {
  ApiHandlers h;
  h.delete_folder =
      api_handler_of([](RouteInput&) { return api_error_response(ApiError::not_found()); });
  TestServer server(api_router(h));
  // Opened once the server stands, so the count below concerns the request.
  LogCapture log;
  RawConn c(server.port());
  // The route takes a JSON body, so the request carries one with its content type in order to get
  // as far as the handler.
  auto r = c.request(make_request("DELETE", "/api/folders", "Content-Type: application/json\r\n",
                                  R"({"id":"abc"})"));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->result_int(), 404);
  EXPECT_EQ(r->body(), R"({"error":"not_found"})");
  EXPECT_EQ(header(*r, "access-control-allow-origin"), "*");
  auto lines = log.lines();
  // Stops the test here if the count differs, since the next line indexes the first entry.
  ASSERT_EQ(lines.size(), 1u);  // the request log only
  // rfind with position 0 is a prefix test. It ends at the parenthesis because the elapsed time
  // varies.
  EXPECT_EQ(lines[0].rfind("app_lib::http_server info HTTP DELETE /api/folders -> 404 (", 0), 0u);
}

}  // namespace
}  // namespace pavlet::testing
