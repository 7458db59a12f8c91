// The transfer layer over the HTTP client, against a scripted server on
// 127.0.0.1: error texts, header order, POST layout, bodies in blocks, the
// proxy choice and what verbose output may show.
#include <cstdlib>
#include <cstring>
#include <string>

#include <gtest/gtest.h>

#include "curl-shim.h"
#include "loopback_server.h"
#include "util.h"

namespace {

struct curl_deleter {
  void operator()(CURL *c) const { curl_easy_cleanup(c); }
};
using curl_ptr = std::unique_ptr<CURL, curl_deleter>;

// Collects the body; takes at most limit bytes per call.
struct Sink {
  std::string data;
  size_t limit = SIZE_MAX;
  int calls = 0;
};

size_t sink_writer(const void *data, size_t size, size_t nmemb, void *userp) {
  auto *s = static_cast<Sink *>(userp);
  const size_t n = std::min(size * nmemb, s->limit);
  s->data.append(static_cast<const char *>(data), n);
  s->calls++;
  return n;
}

std::string url_for(const LoopbackServer &server, const char *path) {
  return "http://127.0.0.1:" + std::to_string(server.port()) + path;
}

unsigned short dead_port() {
  LoopbackServer gone({});
  return gone.port();
}

struct Handle {
  curl_ptr curl{curl_easy_init()};
  char errors[CURL_ERROR_SIZE] = "";
  Sink sink;
  std::string url;
  Handle() {
    curl_easy_setopt(curl.get(), CURLOPT_ERRORBUFFER, static_cast<void *>(errors));
    curl_easy_setopt(curl.get(), CURLOPT_WRITEFUNCTION, sink_writer);
    curl_easy_setopt(curl.get(), CURLOPT_FILE, static_cast<void *>(&sink));
    curl_easy_setopt(curl.get(), CURLOPT_PROXY, static_cast<const void *>(""));
  }
  CURLcode get(const std::string &u) {
    url = u;
    curl_easy_setopt(curl.get(), CURLOPT_URL, static_cast<const void *>(url.c_str()));
    return curl_easy_perform(curl.get());
  }
};

TEST(CurlShim, Escape) {
  const struct {
    const char *in;
    int len;
    const char *out;
  } cases[] = {{"a b@c=d", 0, "a%20b%40c%3Dd"}, {"Az09", 0, "Az09"}, {"-._~/\n", 0, "%2D%2E%5F%7E%2F%0A"},
               {"abcdef", 3, "abc"}, {"ab\0cd", 5, "ab"}, {"\xff", 0, "%FF"}};
  for (const auto &c : cases) {
    char *s = curl_easy_escape(nullptr, c.in, c.len);
    EXPECT_STREQ(s, c.out);
    curl_free(s);
  }
}

TEST(CurlShim, GetHeadersAndBodyInBlocks) {
  // A body of 5000 bytes without a line feed arrives whole.
  std::string body(5000, 'k');
  body[0] = '\x99';
  LoopbackServer server({"HTTP/1.0 200 OK\r\n\r\n" + body});
  Handle h;
  EXPECT_STREQ(h.errors, "okay");
  struct curl_slist *headers = curl_slist_append(nullptr, "Pragma: no-cache");
  ASSERT_EQ(curl_slist_append(headers, "Cache-Control: no-cache"), headers);
  curl_easy_setopt(h.curl.get(), CURLOPT_HTTPHEADER, static_cast<void *>(headers));
  curl_easy_setopt(h.curl.get(), CURLOPT_USERPWD, static_cast<const void *>("u:p"));
  EXPECT_EQ(h.get(url_for(server, "/pks/lookup?op=get&search=0x12")), CURLE_OK);
  curl_slist_free_all(headers);
  EXPECT_EQ(h.sink.data, body);
  EXPECT_STREQ(h.errors, "okay");
  EXPECT_EQ(h.curl->status, 200u);
  // Appended lines go out in the reverse order.
  EXPECT_EQ(server.requests().at(0), "GET /pks/lookup?op=get&search=0x12 HTTP/1.0\r\nHost: 127.0.0.1:" +
                                         std::to_string(server.port()) +
                                         "\r\nAuthorization: Basic dTpw\r\nCache-Control: no-cache\r\n"
                                         "Pragma: no-cache\r\n\r\n");
}

TEST(CurlShim, PostLayout) {
  LoopbackServer server({"HTTP/1.0 200 OK\r\n\r\nstored", "HTTP/1.0 500 Oops\r\n\r\n"});
  Handle h;
  struct curl_slist *headers = curl_slist_append(nullptr, "X-Extra: 1");
  curl_easy_setopt(h.curl.get(), CURLOPT_HTTPHEADER, static_cast<void *>(headers));
  curl_easy_setopt(h.curl.get(), CURLOPT_POST, 1L);
  curl_easy_setopt(h.curl.get(), CURLOPT_POSTFIELDS, static_cast<const void *>("keytext=a%20b"));
  curl_easy_setopt(h.curl.get(), CURLOPT_FAILONERROR, 1L);
  EXPECT_EQ(h.get(url_for(server, "/pks/add")), CURLE_OK);
  EXPECT_EQ(h.get(url_for(server, "/pks/add")), CURLE_HTTP_RETURNED_ERROR);
  EXPECT_STREQ(h.errors, "url returned error 500");
  curl_slist_free_all(headers);
  EXPECT_EQ(h.sink.calls, 0);  // a POST reads no body
  EXPECT_EQ(server.requests().at(0), "POST /pks/add HTTP/1.0\r\nHost: 127.0.0.1:" + std::to_string(server.port()) +
                                         "\r\nX-Extra: 1\r\nContent-Type: application/x-www-form-urlencoded\r\n"
                                         "Content-Length: 13\r\n\r\nkeytext=a%20b");
}

TEST(CurlShim, ErrorResults) {
  LoopbackServer server({"HTTP/1.0 404 Not Found\r\n\r\nmissing", "HTTP/1.0 404 Not Found\r\n\r\nmissing",
                         "", "HTTP/1.0 200 OK\r\n\r\nabcdef",
                         "HTTP/1.0 200 OK\r\nX: " + std::string(HTTP_MAX_HEADER, 'a') + "\r\n\r\nbody"});
  Handle h;
  // Without fail-on-error an error page is a body like any other.
  EXPECT_EQ(h.get(url_for(server, "/")), CURLE_OK);
  EXPECT_EQ(h.sink.data, "missing");
  curl_easy_setopt(h.curl.get(), CURLOPT_FAILONERROR, 1L);
  h.sink.data.clear();
  EXPECT_EQ(h.get(url_for(server, "/")), CURLE_HTTP_RETURNED_ERROR);
  EXPECT_STREQ(h.errors, "url returned error 404");
  EXPECT_EQ(h.sink.data, "");
  EXPECT_EQ(h.get(url_for(server, "/")), CURLE_COULDNT_CONNECT);  // no status line at all
  EXPECT_STREQ(h.errors, "couldn't connect: eof");
  h.sink.limit = 2;
  EXPECT_EQ(h.get(url_for(server, "/")), CURLE_WRITE_ERROR);
  EXPECT_STREQ(h.errors, "write error");
  // A header over the client's limit is named as such, and no body is read.
  h.sink = Sink{};
  EXPECT_EQ(h.get(url_for(server, "/")), CURLE_HEADER_TOO_LONG);
  EXPECT_STREQ(h.errors, "header too long");
  EXPECT_EQ(h.sink.data, "");

  testing::internal::CaptureStderr();
  EXPECT_EQ(h.get("http://127.0.0.1:" + std::to_string(dead_port()) + "/"), CURLE_COULDNT_CONNECT);
  testing::internal::GetCapturedStderr();
  EXPECT_STREQ(h.errors, "couldn't connect: Connection refused");
  EXPECT_EQ(h.get("https://127.0.0.1/"), CURLE_UNSUPPORTED_PROTOCOL);
  EXPECT_STREQ(h.errors, "unsupported protocol");
}

TEST(CurlShim, ProxyChoiceAndVerboseOutput) {
  LoopbackServer server({"HTTP/1.0 200 OK\r\n\r\nvia proxy", "HTTP/1.0 200 OK\r\n\r\ndirect"});
  const std::string proxy = "http://puser:psecret@127.0.0.1:" + std::to_string(server.port());
  ::setenv("http_proxy", proxy.c_str(), 1);
  Handle h;
  curl_easy_setopt(h.curl.get(), CURLOPT_PROXY, static_cast<const void *>(nullptr));
  char *log = nullptr;
  size_t loglen = 0;
  FILE *mem = open_memstream(&log, &loglen);
  curl_easy_setopt(h.curl.get(), CURLOPT_STDERR, static_cast<void *>(mem));
  curl_easy_setopt(h.curl.get(), CURLOPT_VERBOSE, 1L);
  curl_easy_setopt(h.curl.get(), CURLOPT_USERPWD, static_cast<const void *>("user:secret"));
  // No proxy option: the environment's proxy is used.
  EXPECT_EQ(h.get("http://keys.example.test:11371/x"), CURLE_OK);
  EXPECT_EQ(h.sink.data, "via proxy");
  EXPECT_EQ(server.requests().at(0).substr(0, server.requests().at(0).find("\r\n")),
            "GET http://keys.example.test:11371/x HTTP/1.0");
  // The empty proxy text means none, whatever the environment says.
  ::setenv("http_proxy", ("http://127.0.0.1:" + std::to_string(dead_port())).c_str(), 1);
  curl_easy_setopt(h.curl.get(), CURLOPT_PROXY, static_cast<const void *>(""));
  h.sink.data.clear();
  EXPECT_EQ(h.get(url_for(server, "/y")), CURLE_OK);
  EXPECT_EQ(h.sink.data, "direct");
  ::unsetenv("http_proxy");
  curl_easy_setopt(h.curl.get(), CURLOPT_USERPWD, static_cast<const void *>(nullptr));
  const std::string dead = std::to_string(dead_port());
  testing::internal::CaptureStderr();
  h.get("http://u:urlsecret@127.0.0.1:" + dead + "/z");
  testing::internal::GetCapturedStderr();
  std::fclose(mem);
  const std::string shown(log, loglen);
  std::free(log);
  EXPECT_EQ(shown,
            "* HTTP proxy is <set>\n* HTTP URL is \"http://keys.example.test:11371/x\"\n* HTTP auth is <set>\n"
            "* HTTP method is GET\n"
            "* HTTP proxy is <none>\n* HTTP URL is \"" + url_for(server, "/y") + "\"\n* HTTP auth is <set>\n"
            "* HTTP method is GET\n"
            "* HTTP proxy is <none>\n* HTTP URL is \"http://<set>@127.0.0.1:" + dead +
            "/z\"\n* HTTP auth is <none>\n* HTTP method is GET\n");
}

}  // namespace
