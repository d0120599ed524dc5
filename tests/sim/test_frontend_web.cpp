// The board page's server answering requests without a socket (the fuzz harness's entry): its
// routes, its origin check and its refusal of bad input, as on a connection.
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <memory>
#include <string>
#include <thread>

#include "frontend/web_server.h"

namespace ev40 {
namespace {

TEST(WebServer, AnswersRequestsWithoutASocketThroughItsRoutesAndChecks) {
  WebServer server(0);
  const std::string host = "Host: 127.0.0.1:" + std::to_string(server.port()) + "\r\n";
  const auto post = [&](const std::string& body, const std::string& extra = {}) {
    return "POST /api/input HTTP/1.1\r\n" + host + extra + "Content-Length: " + std::to_string(body.size()) +
           "\r\n\r\n" + body;
  };

  const std::string page = server.answer("GET / HTTP/1.1\r\n" + host + "\r\n");
  EXPECT_EQ(page.rfind("HTTP/1.1 200 OK\r\n", 0), 0U) << page.substr(0, 200);
  EXPECT_NE(page.find("<html"), std::string::npos);

  // Two requests on one connection: both answered, the input taken.
  const std::string two = server.answer(post(R"({"type":"key","key":"E","down":true})") + post(R"({"type":1})"));
  EXPECT_EQ(two.rfind("HTTP/1.1 200 OK\r\n", 0), 0U) << two;
  EXPECT_NE(two.find("HTTP/1.1 400 Bad Request\r\n"), std::string::npos) << two;
  EXPECT_NE(two.find(R"({"error":"no \"type\""})"), std::string::npos) << two;
  const auto inputs = server.take_inputs();
  ASSERT_EQ(inputs.size(), 1U);
  EXPECT_EQ(inputs[0].kind, WebInput::kKey);
  EXPECT_EQ(inputs[0].index, 14U);

  // From elsewhere: refused before any route.
  EXPECT_EQ(server.answer("GET / HTTP/1.1\r\nHost: example.com\r\n\r\n").rfind("HTTP/1.1 403 ", 0), 0U);
  EXPECT_EQ(server.answer(post(R"({"type":"pause"})", "Origin: http://example.com\r\n")).rfind("HTTP/1.1 403 ", 0), 0U);
  EXPECT_TRUE(server.take_inputs().empty());
}

TEST(WebServer, DestroyedRightAfterItWasMadeEndsItsThread) {
  // A run that ends at once (a bad option found after the page was set up, --until 0) destroys
  // the server right away: the destructor must not wait for a listening loop that starts later.
  auto done = std::make_shared<std::promise<void>>();
  auto finished = done->get_future();
  std::thread([done] {
    for (int i = 0; i < 100; ++i) WebServer server(0);
    done->set_value();
  }).detach();  // left behind if it hangs: the test fails instead of waiting for ever
  ASSERT_EQ(finished.wait_for(std::chrono::seconds(60)), std::future_status::ready)
      << "a server destroyed at once never ended its thread";
}

}  // namespace
}  // namespace ev40
