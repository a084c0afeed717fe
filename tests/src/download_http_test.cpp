// The HTTP client against a scripted loopback server (exact request bytes,
// status and redirect rules, header parsing, hostile and stalled servers) and
// against Python's http.server for real transfers. Resuming has its own file.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "download_nocurl.h"
#include "fixtures/http_download.h"
#include "fixtures/script_server.h"
#include "memleak.h"

namespace {

const char kAgentLine[] = "User-Agent: Velmar HTTP Downloader Class (Mozilla)\r\n";

TEST(DownloadHttp, SendsTheExactRequestWithBasicAuthorizationOnlyWithCredentials) {
  struct Case {
    const char *path, *user, *password, *agent, *header;
  } cases[] = {
      {"/dir/file.bin?x=1&y=2", nullptr, nullptr, nullptr, ""},
      {"/a", "Aladdin", "open sesame", "Agent/1.0",
       "Authorization: Basic QWxhZGRpbjpvcGVuIHNlc2FtZQ==\r\n"},
      {"/a", "user", "", nullptr, "Authorization: Basic dXNlcjo=\r\n"},
      {"/a", "", "", nullptr, ""},
  };
  for (const Case& c : cases) {
    ScriptServer server;
    Answer(server, Ok("hello"));
    Download d(server, c.path, c.user, c.password);
    if (c.agent != nullptr) d.dl.SetUserAgent(c.agent);
    EXPECT_TRUE(d.Run());
    EXPECT_EQ(d.out.data, "hello");
    EXPECT_EQ(d.log.calls, (std::vector<Call>{{0, 5}, {5, 5}}));
    ASSERT_EQ(server.Finish(), "");
    // The Host header names the host alone, without the port.
    const std::string agent = c.agent ? "User-Agent: " + std::string(c.agent) + "\r\n" : kAgentLine;
    EXPECT_EQ(server.Received(), "GET " + std::string(c.path) + " HTTP/1.0\r\nHost: 127.0.0.1\r\n" +
                                     agent + "Connection: close\r\n" + c.header + "\r\n")
        << c.header;
  }
}

// How the server ends its script after the response.
enum End { kClose, kReset, kSilent };

std::string WithLine(size_t length, const char* end) {  // a header line of `length` characters
  return "HTTP/1.0 200 OK\r\nX-Big: " + std::string(length - 7, 'x') + end +
         "Content-Length: 4\r\n\r\nbody";
}

TEST(DownloadHttp, ResponsesAndBrokenServersGiveTheirCodes) {
  std::string endless = "HTTP/1.0 200 OK\r\n";
  for (int i = 0; i < 1500; i++) endless += "X-Filler: " + std::to_string(i) + "\r\n";
  const std::string partial = "HTTP/1.0 200 OK\r\nContent-Len", unsized = "HTTP/1.0 200 OK\r\n\r\n";
  const std::string big(40000, 'b');
  const int32_t kInvalid = VDL_ERR_INVALID_RESPONSE;
  struct Case {
    std::vector<std::string> pieces;  // of the response, sent 150 ms apart
    End end;
    int32_t code;
    std::string body;
    int status = -1;               // GetHttpStatus(), when not -1
    const char* detail = nullptr;  // GetErrorDetail(), when given
    int64_t total = -1;            // of every progress call, when not -1
  } cases[] = {
      {{""}, kClose, kInvalid, ""},  // closed before any status line
      {{"HTTP/1.0 20"}, kClose, kInvalid, ""},
      {{"\r\nHTTP/1.0 200 OK\r\n\r\nbody"}, kClose, kInvalid, ""},
      {{"HTTP/1.0 200 OK\r\n"}, kClose, VDL_ERR_NONE, "", 200},  // no headers, no body
      {{"HTTP/1.0 200 OK\r"}, kClose, VDL_ERR_NONE, "", 200},    // a last CR ends the line
      {{"HTTP/1.0 401 Unauthorized\r\n\r\n"}, kClose, VDL_ERR_AUTH, "", 401, "server answered 401"},
      {{"HTTP/1.0 404 Not Found\r\nContent-Length: 3\r\n\r\nno!"},
       kClose,
       VDL_ERR_NOT_FOUND,
       "",
       404},
      {{"HTTP/1.0 500 Internal Server Error (ref 2001)\r\n\r\nerror page"},
       kClose,
       kInvalid,
       "",
       500,
       "server answered 500"},
      // The status is the code in its place, not a number anywhere in the line.
      {{"Content-Length: 200\r\n\r\nerror page"}, kClose, kInvalid, "", 0, "malformed status line"},
      {{"HTTP/1.0 206 Partial Content\r\nContent-Range: bytes 0-3/4\r\n\r\nbody"},
       kClose,
       kInvalid,
       "",
       206},  // a range that was not asked for
      // Redirect codes: a Location decides; without one only 302 passes.
      {{"HTTP/1.0 307 Temporary Redirect\r\n\r\nbody"}, kClose, kInvalid, "", 307},
      {{"HTTP/1.0 302 Found\r\n\r\nbody"}, kClose, VDL_ERR_NONE, "body", 302},
      {{"HTTP/1.0 200 OK\r\nLocation: /b\r\n\r\nbody"},
       kClose,
       VDL_ERR_REDIRECT_OFF,
       "",
       200,
       "server answered 200 with a redirect"},
      {{"HTTP/1.0 200 OK\r\nContent-Length: -4\r\n\r\nbody"}, kClose, kInvalid, ""},
      {{partial}, kClose, kInvalid, ""},  // a cut header is no body
      {{"HTTP/1.0 200 OK\r\nContent-Length: 10\r\n\r\nshort"}, kClose, kInvalid, "short"},
      {{std::string("HTTP/1.0 200 OK\r\n\0X: 1\r\n\r\nbody", 30)}, kClose, kInvalid, ""},
      {{endless + "\r\nbody"}, kClose, kInvalid, ""},
      // A line and its line end may fill the 16384-byte buffer, a longer one
      // is refused and never splits into a header and a body.
      {{WithLine(16382, "\r\n")}, kClose, VDL_ERR_NONE, "body", 200, nullptr, 4},
      {{WithLine(16383, "\r\n")}, kClose, kInvalid, ""},
      {{WithLine(16383, "\n")}, kClose, VDL_ERR_NONE, "body", 200, nullptr, 4},
      // Lines across packets; a CR LF split between two is one line end. The
      // lower-case header with two spaces counts; " :" does not.
      {{"HTTP/1.0 200 OK\r", "\nContent-Length: 4\r", "\n\r", "\nbody"},
       kClose,
       VDL_ERR_NONE,
       "body",
       200,
       nullptr,
       4},
      {{"HTTP/1.0 200 OK\r\nSer", "ver: x\r\ncontent-length:  4\r\nContent-Length : 9\r\n\r\n",
        "body"},
       kClose,
       VDL_ERR_NONE,
       "body",
       200,
       nullptr,
       4},
      {{unsized + big.substr(0, 20000), big.substr(20000)},
       kClose,
       VDL_ERR_NONE,
       big,
       200,
       nullptr,
       0},
      {{"HTTP/1.0 200 OK\r\n"}, kReset, kInvalid, ""},
      {{unsized + "some"}, kReset, kInvalid, "some"},
      {{""}, kSilent, VDL_ERR_TIMEOUT, "", 0, "no data for 300 ms"},
      {{partial}, kSilent, VDL_ERR_TIMEOUT, "", 200, "no data for 300 ms"},
      {{"HTTP/1.0 200 OK\r\nContent-Length: 100\r\n\r\npart"}, kSilent, VDL_ERR_TIMEOUT, "part"},
  };
  const uint64_t blocks = MemLeakCount();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.pieces[0].substr(0, 60));
    ScriptServer server;
    server.Accept().ReadRequest();
    for (size_t i = 0; i < c.pieces.size(); i++) server.Delay(i > 0 ? 150 : 0).Send(c.pieces[i]);
    if (c.end == kClose) server.Close();
    if (c.end == kReset) server.Delay(100).Reset();
    if (c.end == kSilent) server.ExpectClosed();
    ASSERT_TRUE(server.Start());
    Download d(server);
    if (c.end == kSilent) d.dl.SetTimeout(300);
    EXPECT_EQ(d.Run(), c.code == VDL_ERR_NONE);
    EXPECT_EQ(d.code, c.code);
    EXPECT_TRUE(d.out.data == c.body);
    if (c.status != -1) {
      EXPECT_EQ(d.dl.GetHttpStatus(), c.status);
    }
    if (c.detail != nullptr || c.code == VDL_ERR_NONE) {
      EXPECT_STREQ(d.dl.GetErrorDetail(), c.detail ? c.detail : "");
    }
    if (c.total == -1) continue;
    ASSERT_FALSE(d.log.calls.empty());
    for (const Call& call : d.log.calls) EXPECT_EQ(call.second, c.total);
    EXPECT_EQ(d.log.calls.back().first, static_cast<int64_t>(c.body.size()));
  }
  EXPECT_EQ(MemLeakCount(), blocks);  // failing transfers release what they took
}

// Runs a download of "/a" from a server that answers `first`, then, on a
// second connection, `second` when that is not empty.
struct Redirected : Download {
  Redirected(ScriptServer& server, const std::string& first, const std::string& second = "")
      : Download(Start(server, first, second), "/a", "u", "p") {}
  static ScriptServer& Start(ScriptServer& server, const std::string& first,
                             const std::string& second) {
    server.Accept().ReadRequest().Send(first).Close();
    if (!second.empty()) server.Accept().ReadRequest().Send(second).Close();
    EXPECT_TRUE(server.Start());
    return server;
  }
};

TEST(DownloadHttp, RedirectRules) {
  // Both options off: the Location header is ignored; 302 passes its body,
  // the other redirect codes have none to give.
  for (const char* status : {"302 Found", "301 Moved Permanently"}) {
    ScriptServer server;
    Redirected d(server, std::string("HTTP/1.0 ") + status + "\r\nLocation: /b\r\n\r\nold");
    d.dl.SetFailOnRedirect(false);
    const bool passes = status[2] == '2';
    EXPECT_EQ(d.Run(), passes) << status;
    EXPECT_EQ(d.out.data, passes ? "old" : "") << status;
  }
  {  // A relative Location: the same host and port, credentials and callback.
    ScriptServer server;
    Redirected d(server, "HTTP/1.0 302 Found\r\nLocation: /b?q=1\r\n\r\n", Ok("moved body"));
    d.dl.SetFollowRedirects(true);
    EXPECT_TRUE(d.Run());
    EXPECT_EQ(d.out.data, "moved body");
    ASSERT_EQ(server.Finish(), "");
    EXPECT_EQ(server.Received(1), std::string("GET /b?q=1 HTTP/1.0\r\nHost: 127.0.0.1\r\n") +
                                      kAgentLine +
                                      "Connection: close\r\nAuthorization: Basic dTpw\r\n\r\n");
    EXPECT_EQ(d.log.calls.back(), Call(10, 10));
  }
  {  // An absolute Location to another server gets no credentials and is the
     // last one followed; the status is the final response's.
    ScriptServer second, first;
    Answer(second, "HTTP/1.0 302 Found\r\nLocation: /c\r\n\r\n");
    Redirected d(first, "HTTP/1.0 200 OK\r\nLocation: " + Url(second, "/b") + "\r\n\r\n");
    d.dl.SetFollowRedirects(true);
    EXPECT_FALSE(d.Run());
    EXPECT_EQ(d.code, VDL_ERR_REDIRECT_OFF);
    EXPECT_EQ(d.dl.GetHttpStatus(), 302);
    ASSERT_EQ(second.Finish(), "");
    EXPECT_EQ(second.Received().find("GET /b HTTP/1.0\r\n"), 0u);
    EXPECT_EQ(second.Received().find("Authorization"), std::string::npos);
  }
}

// Every redirect code is followed like 302, and a redirect keeps the resume
// offset, the limits and, when it reads no response, the last status.
TEST(DownloadHttp, RedirectsKeepOffsetLimitsAndLastStatus) {
  const std::string nowhere = "http://127.0.0.1:" + std::to_string(FreeLoopbackPort()) + "/b";
  struct Case {
    const char* status;
    std::string location, second;
    int64_t limit;
    int32_t code;
    std::string body;
    int finalStatus;
  } cases[] = {
      {"301 Moved", "/b", "HTTP/1.0 206 Partial\r\nContent-Range: bytes 3-5/6\r\n\r\ndef", 6,
       VDL_ERR_NONE, "def", 206},
      {"308 Permanent Redirect", "/b",
       "HTTP/1.0 206 Partial\r\nContent-Range: bytes 3-5/6\r\n\r\ndef", 6, VDL_ERR_NONE, "def",
       206},
      {"302 Found", "/b", Ok("0123456789"), 9, VDL_ERR_INVALID_RESPONSE, "", 200},
      {"303 See Other", nowhere, "", 0, VDL_ERR_CONNECT, "", 303},
  };
  for (const Case& c : cases) {
    ScriptServer server;
    Redirected d(server,
                 std::string("HTTP/1.0 ") + c.status + "\r\nLocation: " + c.location + "\r\n\r\n",
                 c.second);
    d.dl.SetFollowRedirects(true);
    d.dl.SetResumeFrom(3);
    d.dl.SetMaxSize(c.limit);
    EXPECT_EQ(d.Run(), c.code == VDL_ERR_NONE) << c.status;
    EXPECT_EQ(d.code, c.code) << c.status;
    EXPECT_EQ(d.out.data, c.body) << c.status;
    EXPECT_EQ(d.dl.WasResumed(), c.code == VDL_ERR_NONE) << c.status;
    EXPECT_EQ(d.dl.SizeLimitHit(), c.limit == 9) << c.status;
    EXPECT_EQ(d.dl.GetHttpStatus(), c.finalStatus) << c.status;
    ASSERT_EQ(server.Finish(), "") << c.status;
    if (!c.second.empty()) {
      EXPECT_NE(server.Received(1).find("\r\nRange: bytes=3-\r\n"), std::string::npos);
    } else {
      EXPECT_EQ(std::string(d.dl.GetErrorDetail()).find("cannot connect to 127.0.0.1 port"), 0u);
    }
  }
}

TEST(DownloadHttp, CallbackAndStreamCanStopTheTransfer) {
  const std::string body(50000, 'c');
  struct Case {
    std::string head;  // then the body, its first 1000 bytes 200 ms ahead of the rest
    int abortAt;
    uint64_t acceptLimit;
    int32_t code;
    size_t kept;  // body bytes that reach the stream
  } cases[] = {
      {"HTTP/1.0 200 OK\r\nContent-Length: 50000\r\n\r\n", 0, UINT64_MAX, VDL_ERR_CALLBACK_ABORT,
       0},
      // Without a length the first call comes after the first chunk, which stays.
      {"HTTP/1.0 200 OK\r\n\r\n", 0, UINT64_MAX, VDL_ERR_CALLBACK_ABORT, 1000},
      {"HTTP/1.0 200 OK\r\n\r\n", -1, 0, VDL_ERR_WRITE, 0},  // a stream that takes nothing
  };
  for (const Case& c : cases) {
    ScriptServer server;
    server.Accept().ReadRequest().Send(c.head + body.substr(0, 1000));
    server.Delay(200).Send(body.substr(1000)).Close();
    ASSERT_TRUE(server.Start());
    Download d(server);
    d.log.abortAt = c.abortAt;
    d.out.acceptLimit = c.acceptLimit;
    EXPECT_FALSE(d.Run());
    EXPECT_EQ(d.code, c.code);
    EXPECT_EQ(d.out.data, body.substr(0, c.kept));
    EXPECT_EQ(d.log.calls.size(), c.abortAt == 0 ? 1u : 0u);
  }
}

TEST(DownloadHttp, SizeLimitStopsTheBody) {
  const std::string body(100, 'z');
  const std::string unsized = "HTTP/1.0 200 OK\r\n\r\n";
  struct Case {
    std::string response;
    int64_t limit;
    size_t written;      // bytes that reach the target
    const char* detail;  // null: the transfer succeeds
  } cases[] = {
      {Ok(body), 99, 0, "announced 100 bytes, limit 99"},
      {Ok(body), 100, 100, nullptr},
      {unsized + body + "!", 100, 100, "body goes past the limit of 100 bytes"},
      {unsized + body, 100, 100, nullptr},
  };
  for (const Case& c : cases) {
    ScriptServer server;
    Answer(server, c.response);
    Download d(server);
    d.dl.SetMaxSize(c.limit);
    EXPECT_EQ(d.Run(), c.detail == nullptr) << c.response;
    EXPECT_EQ(d.out.data, body.substr(0, c.written)) << c.response;
    EXPECT_EQ(d.dl.SizeLimitHit(), c.detail != nullptr) << c.response;
    EXPECT_EQ(d.code, c.detail ? VDL_ERR_INVALID_RESPONSE : VDL_ERR_NONE);
    EXPECT_STREQ(d.dl.GetErrorDetail(), c.detail ? c.detail : "");
  }
}

// A server that sends a byte every 100 ms stays below 1000 bytes/s: with a
// one-second window it is cut off in the header or the body phase alike, and
// a silent one within the window, far shorter than the time-out.
TEST(DownloadHttp, MinimumRateEndsCrawlingTransfers) {
  const std::string head = "HTTP/1.0 200 OK\r\nX-Pad: " + std::string(40, 'p') + "\r\n\r\n";
  const std::string body(40, 'b');
  for (int phase = 0; phase < 3; phase++) {
    ScriptServer server;
    server.Accept().ReadRequest().Send(head, phase == 0 ? 1 : SIZE_MAX, 100);
    if (phase < 2) server.Send(body, 1, 100).Close();
    if (phase == 2) server.ExpectClosed();
    ASSERT_TRUE(server.Start());
    Download d(server);
    d.dl.SetMinimumRate(1000, 1);
    d.dl.SetTimeout(5000);
    EXPECT_FALSE(d.Run()) << phase;
    EXPECT_EQ(d.code, VDL_ERR_TIMEOUT) << phase;
    EXPECT_STREQ(d.dl.GetErrorDetail(), "below 1000 bytes/s for 1 s") << phase;
    EXPECT_LT(d.out.data.size(), body.size()) << phase;
  }
}

// Python's http.server on loopback, serving a temporary directory.
TEST(DownloadHttpReal, DownloadsToFileAndHandle) {
  TempDir dir;
  const std::string content = PseudoRandomBytes(5 * 1024 * 1024 + 123, 7);
  const int64_t size = static_cast<int64_t>(content.size());
  ASSERT_TRUE(WriteFile(dir.path + "/big.bin", content));
  PeerProcess server;
  uint16_t port = server.StartOnFreePort({"/usr/bin/python3", "-m", "http.server", "--bind",
                                          "127.0.0.1", "{port}", "--directory", dir.path},
                                         dir.path + "/server.log");
  ASSERT_NE(port, 0) << "http.server did not start";
  const std::string url = "http://127.0.0.1:" + std::to_string(port) + "/big.bin";

  ProgressLog log;
  VelmarDownloadNoCurl toFile(url.c_str(), ProgressLog::Callback, nullptr, nullptr, &log);
  EXPECT_TRUE(toFile.DownloadToFile((dir.path + "/to-file.bin").c_str()));
  EXPECT_TRUE(ReadFile(dir.path + "/to-file.bin") == content);
  EXPECT_TRUE(!log.calls.empty() && log.calls.back() == Call(size, size));

  // Written at the handle's position; the handle stays open.
  FILE* handle = fopen((dir.path + "/to-handle.bin").c_str(), "w+b");
  ASSERT_NE(handle, nullptr);
  fputs("HEAD", handle);
  VelmarDownloadNoCurl toHandle(url.c_str(), nullptr, nullptr, nullptr, nullptr);
  EXPECT_TRUE(toHandle.DownloadToHandle(handle));
  EXPECT_EQ(fputs("TAIL", handle), 1);
  EXPECT_EQ(fclose(handle), 0);
  EXPECT_TRUE(ReadFile(dir.path + "/to-handle.bin") == "HEAD" + content + "TAIL");

  VelmarDownloadNoCurl missing((url + ".missing").c_str(), nullptr, nullptr, nullptr, nullptr);
  EXPECT_FALSE(missing.DownloadToFile((dir.path + "/missing.bin").c_str()));
  EXPECT_EQ(missing.GetError(), VDL_ERR_NOT_FOUND);
}

}  // namespace
