// The HTTP client: URL parsing and escapes, the request bytes it sends
// (directly, through a proxy, to SRV targets) and how it reads responses,
// against a scripted server on 127.0.0.1.
#include <arpa/nameser.h>
#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "http.h"
#include "loopback_server.h"
#include "srv.h"
#include "util.h"

namespace {

struct UriCase {
  const char *url;
  int rc;
  const char *host;
  unsigned port;
  const char *path;
  const char *auth;
};

TEST(HttpUri, ParseTable) {
  const UriCase cases[] = {
      {"http://Example.ORG:8080/pks/lookup", 0, "example.org", 8080, "pks/lookup", nullptr},
      {"http://User:PW@Host/", 0, "host", 80, "", "User:PW"},
      {"http://[::1]:11371/x", 0, "::1", 11371, "x", nullptr},
      {"http://host:", 0, "host", 0, "", nullptr},
      {"http://host:80abc/", 0, "host", 80, "", nullptr},
      {"http://host/a%20b", 0, "host", 80, "a b", nullptr},
      {"http://h%41st", 0, "hAst", 80, "", nullptr},  // lower-cased before unescaping
      {"http:/only/path", 0, "", 80, "only/path", nullptr},
      {"HTTP://host", 0, "host", 80, "", nullptr},
      {"http://", 0, "", 80, "", nullptr},
      {"http://ho st/", K27ERR_BAD_URI, nullptr, 0, nullptr, nullptr},
      {"http://host/`", K27ERR_BAD_URI, nullptr, 0, nullptr, nullptr},
      {"http://host/\x80", K27ERR_BAD_URI, nullptr, 0, nullptr, nullptr},
      {"https://host/", K27ERR_UNSUPPORTED_URI, nullptr, 0, nullptr, nullptr},
      {"ftp://host/", K27ERR_UNSUPPORTED_URI, nullptr, 0, nullptr, nullptr},
      {"http:host", K27ERR_UNSUPPORTED_URI, nullptr, 0, nullptr, nullptr},
      {":host", K27ERR_BAD_URI, nullptr, 0, nullptr, nullptr},
      {"nocolon", K27ERR_BAD_URI, nullptr, 0, nullptr, nullptr},
      {"http://host/%zz", K27ERR_BAD_URI, nullptr, 0, nullptr, nullptr},
      {"http://host/a%0", K27ERR_BAD_URI, nullptr, 0, nullptr, nullptr},
      {"http://host/a%00b", K27ERR_BAD_URI, nullptr, 0, nullptr, nullptr},
      {"http://ho%00st/", K27ERR_BAD_URI, nullptr, 0, nullptr, nullptr},
      {"http://host/?a=%zz", K27ERR_BAD_URI, nullptr, 0, nullptr, nullptr},
      // A port beyond 16 bits, and a host that would decode into header lines.
      {"http://host:70000/", K27ERR_BAD_URI, nullptr, 0, nullptr, nullptr},
      {"http://evil%0D%0AX-Injected:1/", K27ERR_BAD_URI, nullptr, 0, nullptr, nullptr},
  };
  for (const UriCase &c : cases) {
    SCOPED_TRACE(c.url);
    PARSED_URI uri = nullptr;
    ASSERT_EQ(parse_uri(&uri, c.url), c.rc);
    if (c.rc) {
      EXPECT_EQ(uri, nullptr);
      continue;
    }
    EXPECT_STREQ(uri->scheme, "http");
    EXPECT_STREQ(uri->host, c.host);
    EXPECT_EQ(uri->port, c.port);
    EXPECT_STREQ(uri->path, c.path);
    if (c.auth) {
      EXPECT_STREQ(uri->auth, c.auth);
    } else {
      EXPECT_EQ(uri->auth, nullptr);
    }
    release_parsed_uri(uri);
  }
}

TEST(HttpUri, QueryPairsAndRelativePath) {
  PARSED_URI uri;
  ASSERT_EQ(parse_uri(&uri, "http://h/pks/a%3Bb?op=get&q=a%26b&flag&z=x%00y"), 0);
  std::vector<std::string> names;
  for (URI_TUPLE t = uri->query; t; t = t->next) {
    names.push_back(t->name);
  }
  EXPECT_EQ(names, (std::vector<std::string>{"op", "q", "flag", "z"}));
  EXPECT_STREQ(uri->query->next->value, "a&b");
  EXPECT_STREQ(uri->query->next->next->value, "");
  EXPECT_EQ(uri->query->next->next->valuelen, 0u);
  EXPECT_EQ(uri->query->next->next->next->valuelen, 3u);
  // The escaped "&" and ";" go out escaped again, a pair without "=" gets
  // one, and a value is sent up to its zero byte.
  char *rel = build_rel_path(uri);
  EXPECT_STREQ(rel, "pks/a%3Bb?op=get&q=a%26b&flag=&z=x");
  xfree(rel);
  release_parsed_uri(uri);
}

TEST(HttpUri, Escapes) {
  const struct {
    const char *in;
    int n;
    const char *out;
  } removals[] = {{"a%41b", 3, "aAb"}, {"%7e%7E", 2, "~~"}, {"plain", 5, "plain"}, {"bad%4", -1, nullptr},
                  {"bad%g1", -1, nullptr}, {"%", -1, nullptr}};
  for (const auto &r : removals) {
    SCOPED_TRACE(r.in);
    std::string s = r.in;
    EXPECT_EQ(remove_escapes(s.data()), r.n);
    if (r.out) {
      EXPECT_STREQ(s.c_str(), r.out);
    }
  }
  const char *text = "a b`\x80%;x";
  const size_t n = insert_escapes(nullptr, text, "%;");
  std::string out(n, '?');
  EXPECT_EQ(insert_escapes(out.data(), text, "%;"), n);
  EXPECT_EQ(out, "a%20b%60%80%25%3Bx");
}

TEST(HttpUri, Redaction) {
  const char *urls[][2] = {{"http://u:secret@h:1/x", "http://<set>@h:1/x"},
                           {"http://h/path@x", "http://h/path@x"},
                           {"u:secret@proxy", "<set>@proxy"},
                           {"http://h", "http://h"}};
  for (const auto &u : urls) {
    char *s = http_redact_url(u[0]);
    EXPECT_STREQ(s, u[1]);
    xfree(s);
  }
}

// Runs one GET against a server that gives answer; the status, the body
// and the request the server saw.
struct Exchange {
  int open_rc = -1;
  int wait_rc = -1;
  unsigned status = 999;
  int http09 = 0;
  std::string body;
  std::string request;
  unsigned short port = 0;
};

Exchange get_once(const std::string &answer, const std::string &url_fmt, const char *auth = nullptr,
                  const char *proxy_fmt = nullptr, const char *srvtag = nullptr, STRLIST headers = nullptr) {
  LoopbackServer server({answer});
  Exchange ex;
  ex.port = server.port();
  char *url = xasprintf(url_fmt.c_str(), server.port());
  char *proxy = proxy_fmt ? xasprintf(proxy_fmt, server.port()) : nullptr;
  struct http_context hd;
  ex.open_rc = http_open(&hd, HTTP_REQ_GET, url, auth, 0, proxy, srvtag, headers);
  if (!ex.open_rc) {
    ex.wait_rc = http_wait_response(&hd, &ex.status);
    ex.http09 = hd.is_http_0_9;
    char buf[512];
    int n;
    while (!ex.wait_rc && (n = iobuf_read(hd.fp_read, buf, sizeof buf)) > 0) {
      ex.body.append(buf, static_cast<size_t>(n));
    }
    http_close(&hd);
  }
  xfree(url);
  xfree(proxy);
  const auto reqs = server.requests();
  if (!reqs.empty()) {
    ex.request = reqs[0];
  }
  return ex;
}

TEST(HttpClient, DirectRequestBytes) {
  STRLIST headers = nullptr;
  append_to_strlist(&headers, "X-First: 1");
  append_to_strlist(&headers, "X-Second: 2");
  const Exchange ex = get_once("HTTP/1.0 404 Not Found\r\nServer: t\r\n\r\nbody bytes",
                               "http://127.0.0.1:%u/pks/lookup?op=get&search=a%%20b", "user:p%41ss", nullptr,
                               nullptr, headers);
  free_strlist(headers);
  ASSERT_EQ(ex.open_rc, 0);
  ASSERT_EQ(ex.wait_rc, 0);
  EXPECT_EQ(ex.status, 404u);
  EXPECT_EQ(ex.body, "body bytes");
  // The password's escape is removed before encoding: base64("user:pAss").
  EXPECT_EQ(ex.request, "GET /pks/lookup?op=get&search=a%20b HTTP/1.0\r\nHost: 127.0.0.1:" + std::to_string(ex.port) +
                            "\r\nAuthorization: Basic dXNlcjpwQXNz\r\nX-First: 1\r\nX-Second: 2\r\n\r\n");
}

TEST(HttpClient, ProxyRequestLine) {
  // Through a proxy: the absolute URL with ":80", no Host line, the
  // authorization from the URL and the proxy's own.
  const Exchange ex = get_once("HTTP/1.0 200 OK\r\n\r\nok", "http://a:b@keys.example.test/x?y=1",
                               nullptr, "http://pu:pp@127.0.0.1:%u");
  ASSERT_EQ(ex.open_rc, 0);
  EXPECT_EQ(ex.body, "ok");
  EXPECT_EQ(ex.request,
            "GET http://keys.example.test:80/x?y=1 HTTP/1.0\r\nAuthorization: Basic YTpi\r\n"
            "Proxy-Authorization: Basic cHU6cHA=\r\n\r\n");
}

// ---- SRV targets through the resolver seam ----------------------------------
unsigned short srv_port;
int srv_queries;

void put16(std::string &b, unsigned v) {
  b += static_cast<char>(v >> 8);
  b += static_cast<char>(v & 0xff);
}

std::string dns_name(const std::string &name) {
  std::string b;
  size_t start = 0;
  while (start < name.size()) {
    size_t dot = name.find('.', start);
    dot = dot == std::string::npos ? name.size() : dot;
    b += static_cast<char>(dot - start);
    b += name.substr(start, dot - start);
    start = dot + 1;
  }
  return b + '\0';
}

// One SRV record for the asked name: priority 0, weight 0, the test
// server's port, target 127.0.0.1.
int srv_answer(const char *dname, int, int type, unsigned char *answer, int anslen) {
  srv_queries++;
  if (type != T_SRV || std::strcmp(dname, "_pgpkey-http._tcp.keys.example.test")) {
    return -1;
  }
  std::string b;
  for (unsigned v : {0x1234u, 0x8180u, 1u, 1u, 0u, 0u}) {
    put16(b, v);
  }
  b += dns_name(dname);
  put16(b, T_SRV);
  put16(b, C_IN);
  const std::string target = dns_name("127.0.0.1");
  for (unsigned v : {0xc00cu, unsigned{T_SRV}, unsigned{C_IN}, 0u, 300u, static_cast<unsigned>(6 + target.size()), 0u,
                     0u, unsigned{srv_port}}) {
    put16(b, v);
  }
  b += target;
  if (static_cast<int>(b.size()) > anslen) {
    return -1;
  }
  std::memcpy(answer, b.data(), b.size());
  return static_cast<int>(b.size());
}

TEST(HttpClient, SrvTargetPortAndHostLine) {
  LoopbackServer server({"HTTP/1.0 200 OK\r\n\r\nsrv"});
  srv_port = server.port();
  srv_queries = 0;
  dns_set_query_function(srv_answer);
  struct http_context hd;
  // The URL's port is 80, so the Host line carries no port; the SRV
  // record's port is the one connected to.
  ASSERT_EQ(http_open(&hd, HTTP_REQ_GET, "http://keys.example.test/x", nullptr, 0, nullptr, "pgpkey-http", nullptr),
            0);
  unsigned status = 0;
  ASSERT_EQ(http_wait_response(&hd, &status), 0);
  http_close(&hd);
  EXPECT_EQ(status, 200u);
  EXPECT_EQ(server.requests().at(0), "GET /x HTTP/1.0\r\nHost: keys.example.test\r\n\r\n");
  // A tag and name longer than the SRV name limit skip the lookup.
  const std::string longname = std::string(1018 - std::strlen("pgpkey-http"), 'a');
  srv_queries = 0;
  EXPECT_EQ(connect_server(longname.c_str(), 1, 0, "pgpkey-http"), -1);
  EXPECT_EQ(srv_queries, 0);
  dns_set_query_function(nullptr);
}

// A status line and header lines of size bytes together, the empty line
// that ends them included.
std::string header_block(size_t size) {
  std::string h = "HTTP/1.0 200 OK\r\n";
  while (h.size() + 2 < size) {
    const size_t left = size - 2 - h.size();
    const size_t n = left >= 2048 ? 1024 : left;
    h += "X: " + std::string(n - 5, 'a') + "\r\n";
  }
  return h + "\r\n";
}

TEST(HttpClient, ResponseForms) {
  const std::string overlong = "HTTP/1.0 200 " + std::string(HTTP_MAX_LINE + 2048, 'x') + "\r\n\r\nbody";
  const std::string long_line = "HTTP/1.0 200 OK\r\nX: " + std::string(HTTP_MAX_LINE + 2048, 'x') + "\r\n\r\nbody";
  const std::string unended = "HTTP/1.1 200 OK\r\nX-Junk: " + std::string(4 * HTTP_MAX_HEADER, 'a');
  const struct {
    const char *name;
    std::string answer;
    int wait_rc;
    unsigned status;
    int http09;
    const char *body;
  } cases[] = {
      {"status line", "HTTP/1.1 404 Not Found\r\nA: b\r\n\r\nx", 0, 404, 0, "x"},
      {"status only", "HTTP/1.0 503\r\n\r\n", 0, 503, 0, ""},
      {"not three digits: HTTP/0.9", "HTTP/1.0 2000 OK\r\nA: b\r\n\r\nx", 0, 200, 1, "A: b\r\n\r\nx"},
      {"no status field", "HTTP/1.0\r\nrest", 0, 0, 0, "rest"},
      {"body without status line", "first line\nsecond\n", 0, 0, 0, "second\n"},
      {"empty answer", "", -1, 999, 0, ""},
      {"end inside the header", "HTTP/1.0 200 OK\r\nA: b\r\n", -1, 999, 0, ""},
      // The header limit counts every byte of the status and header lines,
      // kept or dropped.
      {"overlong status line", overlong, HTTP_ERR_HEADER_TOO_LONG, 999, 0, ""},
      {"overlong header line, dropped", long_line, 0, 200, 0, "body"},
      {"header block at the limit", header_block(HTTP_MAX_HEADER) + "body", 0, 200, 0, "body"},
      {"header block over the limit", header_block(HTTP_MAX_HEADER + 1) + "body", HTTP_ERR_HEADER_TOO_LONG, 999, 0,
       ""},
      {"header line without an end", unended, HTTP_ERR_HEADER_TOO_LONG, 999, 0, ""},
      {"status line without an end", "HTTP/1.1 200 " + std::string(4 * HTTP_MAX_HEADER, 'a'),
       HTTP_ERR_HEADER_TOO_LONG, 999, 0, ""},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    const Exchange ex = get_once(c.answer, "http://127.0.0.1:%u/");
    ASSERT_EQ(ex.open_rc, 0);
    EXPECT_EQ(ex.wait_rc, c.wait_rc);
    EXPECT_EQ(ex.status, c.status);
    EXPECT_EQ(ex.http09, c.http09);
    EXPECT_EQ(ex.body, c.body);
  }
}

TEST(HttpClient, Failures) {
  struct http_context hd;
  EXPECT_EQ(http_open(&hd, HTTP_REQ_HEAD, "http://127.0.0.1/", nullptr, 0, nullptr, nullptr, nullptr),
            K27ERR_INVALID_ARGUMENT);
  EXPECT_EQ(http_open(&hd, HTTP_REQ_GET, "https://127.0.0.1/", nullptr, 0, nullptr, nullptr, nullptr),
            K27ERR_UNSUPPORTED_URI);
  EXPECT_EQ(hd.initialized, 0);
  // A port nothing listens on: refused, with the reason logged and kept.
  unsigned short dead_port;
  {
    LoopbackServer gone({});
    dead_port = gone.port();
  }
  char *url = xasprintf("http://127.0.0.1:%u/", dead_port);
  testing::internal::CaptureStderr();
  EXPECT_EQ(http_open(&hd, HTTP_REQ_GET, url, nullptr, 0, nullptr, nullptr, nullptr), K27ERR_NETWORK_ERROR);
  EXPECT_EQ(errno, ECONNREFUSED);
  // A bad proxy URL is logged without its password.
  EXPECT_EQ(http_open(&hd, HTTP_REQ_GET, url, nullptr, 0, "http://user:secret@bad host/", nullptr, nullptr),
            K27ERR_NETWORK_ERROR);
  const std::string log = testing::internal::GetCapturedStderr();
  xfree(url);
  EXPECT_NE(log.find("127.0.0.1: Connection refused\n"), std::string::npos) << log;
  EXPECT_NE(log.find("invalid HTTP proxy (http://<set>@bad host/): "), std::string::npos) << log;
  EXPECT_EQ(log.find("secret"), std::string::npos) << log;
}

}  // namespace
