// The pages' hub and the HTTP server, with a real HTTP client on the loopback: what a slow
// page gets, what a closed page leaves, and what the server refuses.
#include "web/server.h"

#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <httplib.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>

#include "web/hub.h"

namespace vbweb {
namespace {

using namespace std::chrono_literals;

std::string next_now(Hub& hub, int page) { return hub.next(page, 0ms).value_or("(none)"); }

// Waits until `done()` holds; false if it still does not after `limit`. The limit is only a
// bound for a fault (a server that never answers): a loaded or sanitized run is slow, so it
// is far above what any run needs.
template <typename Done>
bool eventually(Done done, std::chrono::milliseconds limit = 60s) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(1ms);
  }
  return true;
}

TEST(WebHub, ANewPageStartsWithItsNumberAndASnapshotThenGetsEveryFrame) {
  Hub hub;
  int page = hub.open_page();
  ASSERT_GT(page, 0);
  EXPECT_TRUE(hub.wants_snapshot());
  hub.publish("frame-before");  // not for a page that has no snapshot yet
  hub.publish_snapshot("snap");
  EXPECT_FALSE(hub.wants_snapshot());
  hub.publish("f1");
  hub.publish("f2");
  EXPECT_EQ(next_now(hub, page), "{\"type\":\"hello\",\"page\":" + std::to_string(page) + "}");
  EXPECT_EQ(next_now(hub, page), "snap");
  EXPECT_EQ(next_now(hub, page), "f1");
  EXPECT_EQ(next_now(hub, page), "f2");
  EXPECT_EQ(next_now(hub, page), "(none)");
}

TEST(WebHub, ASlowPageIsGivenASnapshotAndTheOthersMissNothing) {
  Hub::Limits limits;
  limits.queue_messages = 8;
  Hub hub(limits);
  int slow = hub.open_page(), quick = hub.open_page();
  hub.publish_snapshot("snap0");
  ASSERT_EQ(next_now(hub, slow).substr(0, 8), "{\"type\":");
  ASSERT_EQ(next_now(hub, quick).substr(0, 8), "{\"type\":");
  ASSERT_EQ(next_now(hub, quick), "snap0");
  int got = 0;
  for (int i = 0; i < 50; ++i) {
    hub.publish("f" + std::to_string(i));  // never waits, whatever the slow page does
    EXPECT_EQ(next_now(hub, quick), "f" + std::to_string(i));
    ++got;
    if (hub.wants_snapshot()) hub.publish_snapshot("snap" + std::to_string(i));
  }
  EXPECT_EQ(got, 50);
  EXPECT_GE(hub.snapshots_for_slow_pages(), 1u);
  // The slow page, reading at last, gets a recent snapshot and what followed it, no stale frames.
  std::string first = next_now(hub, slow), second = next_now(hub, slow);
  EXPECT_EQ(first.substr(0, 8), "{\"type\":");
  EXPECT_EQ(second.substr(0, 4), "snap");
  int from = std::stoi(second.substr(4));
  EXPECT_GE(from, 50 - 8);
  for (int i = from + 1; i < 50; ++i) EXPECT_EQ(next_now(hub, slow), "f" + std::to_string(i));
}

TEST(WebHub, AClosedPageLeavesAnInputThatReleasesItsKeysAndAFullQueueRefuses) {
  Hub::Limits limits;
  limits.inputs = 2;
  Hub hub(limits);
  int woken = 0;
  hub.on_input = [&] { ++woken; };
  int page = hub.open_page();
  Input key;
  key.kind = Input::Kind::Key;
  key.page = page;
  key.key = 3;
  key.down = true;
  EXPECT_TRUE(hub.post(key));
  EXPECT_TRUE(hub.post(key));
  EXPECT_FALSE(hub.post(key));  // full: the page is told to try again
  hub.close_page(page);         // taken whatever the bound
  EXPECT_EQ(woken, 3);
  EXPECT_FALSE(hub.has_page(page));
  auto in = hub.take_inputs();
  ASSERT_EQ(in.size(), 3u);
  EXPECT_EQ(in[2].kind, Input::Kind::PageClosed);
  EXPECT_EQ(in[2].page, page);
  EXPECT_EQ(hub.next(page, 0ms), std::string());  // a stream of a closed page ends
}

// A server on a free loopback port with a one-page site.
class WebServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    server = std::make_unique<WebServer>(hub, Address{"127.0.0.1", 0},
                                         std::vector<Asset>{{"/", "text/html", "<p>board</p>"}});
    server->start();
    client = std::make_unique<httplib::Client>("127.0.0.1", server->port());
    client->set_connection_timeout(2);
    client->set_read_timeout(5);
    origin = "http://127.0.0.1:" + std::to_string(server->port());
  }
  void TearDown() override { server->stop(); }

  httplib::Result post(const std::string& body, httplib::Headers headers = {}) {
    return client->Post("/input", headers, body, "application/json");
  }

  Hub hub;
  std::unique_ptr<WebServer> server;
  std::unique_ptr<httplib::Client> client;
  std::string origin;
};

TEST_F(WebServerTest, ServesThePageAndTakesAValidInputFromItsOwnOrigin) {
  auto page = client->Get("/");
  ASSERT_TRUE(page);
  EXPECT_EQ(page->status, 200);
  EXPECT_EQ(page->body, "<p>board</p>");
  EXPECT_EQ(client->Get("/nothing")->status, 404);
  auto r = post(R"({"type":"pause"})", {{"Origin", origin}});
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  auto in = hub.take_inputs();
  ASSERT_EQ(in.size(), 1u);
  EXPECT_EQ(in[0].kind, Input::Kind::Pause);
}

TEST_F(WebServerTest, RefusesBadInputsWithAReasonAndChangesNothing) {
  int page = hub.open_page();
  std::string key = R"({"type":"key","page":)" + std::to_string(page);
  struct Case {
    const char* what;
    std::string body;
    httplib::Headers headers;
    int status;
  };
  std::vector<Case> cases = {
      {"key 21", key + R"(,"key":21,"down":true})", {}, 400},
      {"bad JSON", "{\"type\":", {}, 400},
      {"wrong type", key + R"(,"key":"5","down":true})", {}, 400},
      {"no such page", R"({"type":"key","page":99,"key":5,"down":true})", {}, 400},
      {"over 1 KiB", R"({"type":"console","text":")" + std::string(2000, 'a') + "\"}", {}, 400},
      {"over 64 KiB", std::string(kMaxBody + 1, ' '), {}, 413},
      {"another site", R"({"type":"reset"})", {{"Origin", "http://example.com"}}, 403},
      {"another site's fetch", R"({"type":"reset"})", {{"Sec-Fetch-Site", "cross-site"}}, 403},
      {"a name of another site", R"({"type":"reset"})", {{"Host", "board.example.com:" + std::to_string(server->port())}}, 403},
  };
  for (const Case& c : cases) {
    auto r = post(c.body, c.headers);
    ASSERT_TRUE(r) << c.what;
    EXPECT_EQ(r->status, c.status) << c.what;
    auto j = nlohmann::json::parse(r->body, nullptr, false);
    ASSERT_TRUE(j.is_object()) << c.what << ": " << r->body;
    EXPECT_TRUE(j["error"].is_string()) << c.what;
  }
  EXPECT_TRUE(hub.take_inputs().empty());
}

TEST_F(WebServerTest, AnEventStreamStartsWithHelloAndSnapshotAndItsEndReleasesThePage) {
  std::string got;
  std::atomic<bool> stop{false};
  std::thread reader([&] {
    httplib::Client c("127.0.0.1", server->port());
    c.Get("/events", [&](const char* data, size_t n) {
      got.append(data, n);
      return !stop && got.find("snap") == std::string::npos;
    });
  });
  ASSERT_TRUE(eventually([&] { return hub.wants_snapshot(); }));
  hub.publish_snapshot("\"snap\"");
  reader.join();
  EXPECT_EQ(got.rfind("data: {\"type\":\"hello\",\"page\":", 0), 0u) << got;
  EXPECT_NE(got.find("\n\ndata: \"snap\"\n\n"), std::string::npos) << got;
  // The client went away: the server finds it at its next write and closes the page.
  EXPECT_TRUE(eventually([&] {
    hub.publish("\"frame\"");
    std::this_thread::sleep_for(10ms);
    return hub.pages() == 0;
  }));
  auto in = hub.take_inputs();
  ASSERT_EQ(in.size(), 1u);
  EXPECT_EQ(in[0].kind, Input::Kind::PageClosed);
}

// A page that stops reading (a stalled tab): its socket fills, its writer waits, and the
// board's publishing and the other page go on as before. The board publishes each frame once
// the reading page has the one before, so the reading page is never behind, however slow this
// run is: it must get every frame, while the stalled page is dropped to a snapshot. Had the
// stalled page held back the board or the other page's writer, the reading page would stop
// getting frames and the wait for the next one would run out.
TEST_F(WebServerTest, AStalledPageHoldsBackNeitherTheBoardNorAnotherPage) {
  int raw = socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(raw, 0);
  int small = 4096;
  setsockopt(raw, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(server->port()));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(connect(raw, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  std::string get = "GET /events HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(server->port()) + "\r\n\r\n";
  ASSERT_EQ(send(raw, get.data(), get.size(), 0), static_cast<ssize_t>(get.size()));
  ASSERT_TRUE(eventually([&] { return hub.pages() == 1; }));
  hub.publish_snapshot("\"snap\"");

  // The reading page.
  std::atomic<int> frames{0};
  std::atomic<bool> stop{false};
  std::thread reader([&] {
    httplib::Client c("127.0.0.1", server->port());
    c.set_read_timeout(60);
    std::string buf;
    c.Get("/events", [&](const char* data, size_t n) {
      buf.append(data, n);
      for (size_t at; (at = buf.find("\n\n")) != std::string::npos; buf.erase(0, at + 2))
        if (buf.rfind("data: \"f", 0) == 0) ++frames;
      return !stop;
    });
  });
  ASSERT_TRUE(eventually([&] { return hub.pages() == 2; }));
  hub.publish_snapshot("\"snap\"");

  const std::string big = "\"f" + std::string(200 * 1024, 'x') + "\"";
  const int kFrames = 100;  // 20 MB: far more than the stalled socket and its queue hold
  int published = 0;
  for (; published < kFrames; ++published) {
    hub.publish(big);  // never waits for a page
    if (hub.wants_snapshot()) hub.publish_snapshot("\"snap\"");
    if (!eventually([&] { return frames > published; })) break;
  }
  EXPECT_EQ(published, kFrames) << "the reading page stopped getting frames at " << frames;
  EXPECT_EQ(frames, published);
  EXPECT_GE(hub.snapshots_for_slow_pages(), 1u);  // the stalled page was dropped to a snapshot
  stop = true;
  hub.publish("\"f-last\"");
  reader.join();
  close(raw);
}

TEST_F(WebServerTest, APortInUseIsAnErrorNamingIt) {
  Hub other;
  try {
    WebServer second(other, Address{"127.0.0.1", server->port()}, {});
    FAIL() << "a second server listened on the same port";
  } catch (const std::runtime_error& e) {
    EXPECT_NE(std::string(e.what()).find("127.0.0.1:" + std::to_string(server->port())), std::string::npos);
    EXPECT_NE(std::string(e.what()).find("in use"), std::string::npos) << e.what();
  }
}

}  // namespace
}  // namespace vbweb
