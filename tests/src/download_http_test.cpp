// The HTTP client against a scripted loopback server (exact request bytes,
// status and redirect rules, header parsing, hostile and stalled servers) and
// against Python's http.server for real transfers. Resuming has its own file.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "download_nocurl.h"
#include "fixtures/http_download.h"
#include "fixtures/script_server.h"
#include "memleak.h"
#include "streams.h"

namespace {

const char kAgentLine[] = "User-Agent: Velmar HTTP Downloader Class (Mozilla)\r\n";

TEST(DownloadHttp, SendsTheExactRequestAndReadsTheBody) {
  ScriptServer server;
  Answer(server, Ok("hello"));
  Download d(server, "/dir/file.bin?x=1&y=2");
  EXPECT_TRUE(d.Run());
  EXPECT_EQ(d.out.data, "hello");
  ASSERT_EQ(server.Finish(), "");
  // The Host header names the host alone, without the port.
  EXPECT_EQ(server.Received(),
            std::string("GET /dir/file.bin?x=1&y=2 HTTP/1.0\r\nHost: 127.0.0.1\r\n") + kAgentLine +
                "Connection: close\r\n\r\n");
  EXPECT_EQ(d.log.calls, (std::vector<Call>{{0, 5}, {5, 5}}));
}

TEST(DownloadHttp, SendsBasicAuthorizationOnlyWithCredentials) {
  struct Case {
    const char *user, *password, *header;
  } cases[] = {
      {"Aladdin", "open sesame", "Authorization: Basic QWxhZGRpbjpvcGVuIHNlc2FtZQ==\r\n"},
      {"user", "", "Authorization: Basic dXNlcjo=\r\n"},
      {"", "pw", "Authorization: Basic OnB3\r\n"},
      {nullptr, nullptr, ""},
      {"", "", ""},
  };
  for (const Case& c : cases) {
    ScriptServer server;
    Answer(server, Ok("x"));
    Download d(server, "/a", c.user, c.password);
    d.dl.SetUserAgent("Agent/1.0");
    EXPECT_TRUE(d.Run());
    ASSERT_EQ(server.Finish(), "");
    EXPECT_EQ(server.Received(), std::string("GET /a HTTP/1.0\r\nHost: 127.0.0.1\r\nUser-Agent: "
                                             "Agent/1.0\r\nConnection: close\r\n") +
                                     c.header + "\r\n")
        << c.header;
  }
}

// How the server ends its script after the response.
enum End { kClose, kReset, kSilent };

TEST(DownloadHttp, ResponsesAndBrokenServersGiveTheirCodes) {
  const std::string bigHeader = "HTTP/1.0 200 OK\r\nX-Big: " + std::string(20000, 'x') + "\r\n\r\n";
  const std::string partial = "HTTP/1.0 200 OK\r\nContent-Len";
  struct Case {
    std::string response;
    End end;
    int32_t code;
    std::string body;
    int status = -1;               // GetHttpStatus(), when not -1
    const char* detail = nullptr;  // GetErrorDetail(), when given
  } cases[] = {
      {"", kClose, VDL_ERR_INVALID_RESPONSE, ""},  // closed before any status line
      {"HTTP/1.0 20", kClose, VDL_ERR_INVALID_RESPONSE, ""},
      {"\r\nHTTP/1.0 200 OK\r\n\r\nbody", kClose, VDL_ERR_INVALID_RESPONSE, ""},
      {"HTTP/1.0 200 OK\r\n", kClose, VDL_ERR_NONE, ""},  // no headers, no body: success
      {"HTTP/1.0 401 Unauthorized\r\n\r\n", kClose, VDL_ERR_AUTH, "", 401, "server answered 401"},
      {"HTTP/1.0 404 Not Found\r\nContent-Length: 3\r\n\r\nno!", kClose, VDL_ERR_NOT_FOUND, "",
       404},
      {"HTTP/1.0 500 Internal Server Error (ref 2001)\r\n\r\nerror page", kClose,
       VDL_ERR_INVALID_RESPONSE, "", 500, "server answered 500"},
      {"HTTP/1.0 503 Service Unavailable\r\nContent-Length: 4\r\n\r\nbusy", kClose,
       VDL_ERR_INVALID_RESPONSE, "", 503, "server answered 503"},
      // The status is the code in its place, not a number anywhere in the line.
      {"Content-Length: 200\r\n\r\nerror page", kClose, VDL_ERR_INVALID_RESPONSE, "", 0,
       "malformed status line"},
      {"HTTP/1.0 2000 OK\r\n\r\nbody", kClose, VDL_ERR_INVALID_RESPONSE, "", 0},
      {"HTTP/1.0 404200 OK\r\n\r\nbody", kClose, VDL_ERR_INVALID_RESPONSE, "", 0},
      {"HTTP/1.1 200\r\n\r\nbody", kClose, VDL_ERR_NONE, "body", 200},
      // A range that was not asked for, and an answer to one that cannot be had.
      {"HTTP/1.0 206 Partial Content\r\nContent-Range: bytes 0-3/4\r\n\r\nbody", kClose,
       VDL_ERR_INVALID_RESPONSE, "", 206},
      {"HTTP/1.0 416 Range Not Satisfiable\r\n\r\n", kClose, VDL_ERR_INVALID_RESPONSE, "", 416},
      // Redirect codes: a Location decides; without one only 302 passes.
      {"HTTP/1.0 301 Moved Permanently\r\nLocation: /b\r\n\r\n", kClose, VDL_ERR_REDIRECT_OFF, "",
       301},
      {"HTTP/1.0 307 Temporary Redirect\r\n\r\nbody", kClose, VDL_ERR_INVALID_RESPONSE, "", 307},
      {"HTTP/1.0 302 Found\r\n\r\nbody", kClose, VDL_ERR_NONE, "body", 302},
      {"HTTP/1.0 304 Not Modified\r\nLocation: /b\r\n\r\n", kClose, VDL_ERR_INVALID_RESPONSE, "",
       304},
      {"HTTP/1.0 302 Found\r\nLocation: /b\r\n\r\n", kClose, VDL_ERR_REDIRECT_OFF, ""},
      {"HTTP/1.0 200 OK\r\nLocation: /b\r\n\r\nbody", kClose, VDL_ERR_REDIRECT_OFF, ""},
      {"HTTP/1.0 200 OK\r\nContent-Length: -4\r\n\r\nbody", kClose, VDL_ERR_INVALID_RESPONSE, ""},
      {partial, kClose, VDL_ERR_INVALID_RESPONSE, ""},  // a cut header is no body
      {"HTTP/1.0 200 OK\r\nContent-Length: 10\r\n\r\nshort", kClose, VDL_ERR_INVALID_RESPONSE,
       "short"},
      {bigHeader + "body", kClose, VDL_ERR_INVALID_RESPONSE, ""},  // longer than the buffer
      {std::string("HTTP/1.0 200 OK\r\n\0X: 1\r\n\r\nbody", 30), kClose, VDL_ERR_INVALID_RESPONSE,
       ""},
      {"HTTP/1.0 200 OK\r\n", kReset, VDL_ERR_INVALID_RESPONSE, ""},
      {"HTTP/1.0 200 OK\r\n\r\nsome", kReset, VDL_ERR_INVALID_RESPONSE, "some"},
      {"", kSilent, VDL_ERR_TIMEOUT, "", 0, "no data for 300 ms"},
      {partial, kSilent, VDL_ERR_TIMEOUT, "", 200, "no data for 300 ms"},
      {"HTTP/1.0 200 OK\r\nContent-Length: 100\r\n\r\npart", kSilent, VDL_ERR_TIMEOUT, "part"},
  };
  const uint64_t blocks = MemLeakCount();
  for (const Case& c : cases) {
    ScriptServer server;
    server.Accept().ReadRequest().Send(c.response);
    if (c.end == kClose) server.Close();
    if (c.end == kReset) server.Delay(100).Reset();
    if (c.end == kSilent) server.ExpectClosed();
    ASSERT_TRUE(server.Start());
    Download d(server);
    if (c.end == kSilent) d.dl.SetTimeout(300);
    EXPECT_EQ(d.Run(), c.code == VDL_ERR_NONE) << c.response.substr(0, 60);
    EXPECT_EQ(d.code, c.code) << c.response.substr(0, 60);
    EXPECT_EQ(d.out.data, c.body) << c.response.substr(0, 60);
    if (c.status != -1) {
      EXPECT_EQ(d.dl.GetHttpStatus(), c.status) << c.response.substr(0, 60);
    }
    if (c.detail != nullptr) {
      EXPECT_STREQ(d.dl.GetErrorDetail(), c.detail);
    }
    if (c.code == VDL_ERR_NONE) {
      EXPECT_STREQ(d.dl.GetErrorDetail(), "");
    }
  }
  EXPECT_EQ(MemLeakCount(), blocks);  // failing transfers release what they took

  uint16_t port = FreeLoopbackPort();  // nothing listens there
  ASSERT_NE(port, 0);
  VelmarDownloadNoCurl dl(("http://127.0.0.1:" + std::to_string(port) + "/a").c_str(), nullptr,
                          nullptr, nullptr, nullptr);
  StringStream out;
  EXPECT_FALSE(dl.DownloadToStream(&out.stream));
  EXPECT_EQ(dl.GetError(), VDL_ERR_CONNECT);
  EXPECT_EQ(dl.GetHttpStatus(), 0);
}

// A line and its line end may fill the 16384-byte buffer; a longer one is
// refused, and never splits into a header and a body.
TEST(DownloadHttp, HeaderLinesAroundTheBufferSize) {
  struct Case {
    size_t length;  // of the line without its line end
    const char* end;
    bool fits;
  } cases[] = {
      {16381, "\r\n", true}, {16382, "\r\n", true}, {16383, "\r\n", false}, {16382, "\n", true},
      {16383, "\n", true},   {16384, "\n", false},  {16390, "\r\n", false},
  };
  for (const Case& c : cases) {
    const std::string line = "X-Big: " + std::string(c.length - 7, 'x') + c.end;
    ScriptServer server;
    Answer(server, "HTTP/1.0 200 OK\r\n" + line + "Content-Length: 4\r\n\r\nbody");
    Download d(server);
    EXPECT_EQ(d.Run(), c.fits) << c.length;
    EXPECT_EQ(d.code, c.fits ? VDL_ERR_NONE : VDL_ERR_INVALID_RESPONSE) << c.length;
    EXPECT_EQ(d.out.data, c.fits ? "body" : "") << c.length;
    if (c.fits) {
      EXPECT_EQ(d.log.calls, (std::vector<Call>{{0, 4}, {4, 4}})) << c.length;
    }
  }
}

TEST(DownloadHttp, RedirectRules) {
  // Both options off: the Location header is ignored; 302 passes its body,
  // the other redirect codes have none to give.
  for (const char* status : {"302 Found", "301 Moved Permanently"}) {
    ScriptServer server;
    Answer(server, std::string("HTTP/1.0 ") + status + "\r\nLocation: /b\r\n\r\nold");
    Download d(server);
    d.dl.SetFailOnRedirect(false);
    const bool passes = status[2] == '2';
    EXPECT_EQ(d.Run(), passes) << status;
    EXPECT_EQ(d.out.data, passes ? "old" : "") << status;
  }
  {  // A relative Location: the same host and port, credentials and callback.
    ScriptServer server;
    server.Accept().ReadRequest().Send("HTTP/1.0 302 Found\r\nLocation: /b?q=1\r\n\r\n");
    server.Accept().ReadRequest().Send(Ok("moved body")).Close();
    ASSERT_TRUE(server.Start());
    Download d(server, "/a", "u", "p");
    d.dl.SetFollowRedirects(true);
    EXPECT_TRUE(d.Run());
    EXPECT_EQ(d.out.data, "moved body");
    ASSERT_EQ(server.Finish(), "");
    EXPECT_EQ(server.Received(1), std::string("GET /b?q=1 HTTP/1.0\r\nHost: 127.0.0.1\r\n") +
                                      kAgentLine +
                                      "Connection: close\r\nAuthorization: Basic dTpw\r\n\r\n");
    ASSERT_FALSE(d.log.calls.empty());
    EXPECT_EQ(d.log.calls.back(), Call(10, 10));
  }
  {  // An absolute Location to another server gets no credentials and is the
     // last one followed.
    ScriptServer second;
    Answer(second, "HTTP/1.0 302 Found\r\nLocation: /c\r\n\r\n");
    ScriptServer first;
    first.Accept().ReadRequest().Send("HTTP/1.0 200 OK\r\nLocation: " + Url(second, "/b") +
                                      "\r\n\r\n");
    ASSERT_TRUE(first.Start());
    Download d(first, "/a", "u", "p");
    d.dl.SetFollowRedirects(true);
    EXPECT_FALSE(d.Run());
    EXPECT_EQ(d.code, VDL_ERR_REDIRECT_OFF);
    EXPECT_EQ(d.dl.GetHttpStatus(), 302);  // the final response's
    ASSERT_EQ(second.Finish(), "");
    EXPECT_EQ(second.Received().find("Authorization"), std::string::npos);
    EXPECT_EQ(second.Received().find("GET /b HTTP/1.0\r\n"), 0u);
  }
}

// Every redirect code is followed like 302, and a redirect keeps the resume
// offset, the limits and, when it reads no response, the last status.
TEST(DownloadHttp, RedirectsKeepOffsetLimitsAndLastStatus) {
  for (const char* status : {"301 Moved Permanently", "303 See Other", "307 Temporary Redirect",
                             "308 Permanent Redirect"}) {
    ScriptServer server;
    server.Accept().ReadRequest().Send(std::string("HTTP/1.0 ") + status +
                                       "\r\nLocation: /b\r\n\r\n");
    server.Accept().ReadRequest();
    server.Send("HTTP/1.0 206 Partial\r\nContent-Range: bytes 3-5/6\r\n\r\ndef").Close();
    ASSERT_TRUE(server.Start());
    Download d(server);
    d.dl.SetFollowRedirects(true);
    d.dl.SetResumeFrom(3);
    d.dl.SetMaxSize(6);
    EXPECT_TRUE(d.Run()) << status;
    EXPECT_EQ(d.out.data, "def") << status;
    EXPECT_TRUE(d.dl.WasResumed()) << status;
    EXPECT_EQ(d.dl.GetHttpStatus(), 206) << status;
    ASSERT_EQ(server.Finish(), "") << status;
    EXPECT_NE(server.Received(1).find("\r\nRange: bytes=3-\r\n"), std::string::npos) << status;
  }
  {  // The limit goes along too.
    ScriptServer server;
    server.Accept().ReadRequest().Send("HTTP/1.0 302 Found\r\nLocation: /b\r\n\r\n");
    server.Accept().ReadRequest().Send(Ok("0123456789")).Close();
    ASSERT_TRUE(server.Start());
    Download d(server);
    d.dl.SetFollowRedirects(true);
    d.dl.SetMaxSize(9);
    EXPECT_FALSE(d.Run());
    EXPECT_TRUE(d.dl.SizeLimitHit());
    EXPECT_EQ(d.out.data, "");
  }
  {  // A redirect to where nothing listens: the status is the last one read.
    ScriptServer server;
    const std::string nowhere = "http://127.0.0.1:" + std::to_string(FreeLoopbackPort()) + "/b";
    Answer(server, "HTTP/1.0 302 Found\r\nLocation: " + nowhere + "\r\n\r\n");
    Download d(server);
    d.dl.SetFollowRedirects(true);
    EXPECT_FALSE(d.Run());
    EXPECT_EQ(d.code, VDL_ERR_CONNECT);
    EXPECT_EQ(d.dl.GetHttpStatus(), 302);
    EXPECT_EQ(std::string(d.dl.GetErrorDetail()).find("cannot connect to 127.0.0.1 port"), 0u);
  }
}

TEST(DownloadHttp, HeadersSplitAcrossPacketsAndBodyWithoutLength) {
  ScriptServer server;
  server.Accept().ReadRequest().SendSplit(
      "HTTP/1.0 200 OK\r\nServer: slow\r\ncontent-length:  11\r\nContent-Length : 99\r\n\r\n", 7,
      120);
  server.Send("split body!").Close();
  ASSERT_TRUE(server.Start());
  Download d(server);
  EXPECT_TRUE(d.Run());
  EXPECT_EQ(d.out.data, "split body!");
  // The lower-case header with two spaces counts; " :" does not.
  ASSERT_FALSE(d.log.calls.empty());
  EXPECT_EQ(d.log.calls.front(), Call(0, 11));
  EXPECT_EQ(d.log.calls.back(), Call(11, 11));

  std::string body(40000, 'b');
  ScriptServer unsized;
  unsized.Accept().ReadRequest().Send("HTTP/1.0 200 OK\r\nServer: x\r\n\r\n");
  unsized.SendSplit(body, 10000, 30).Close();
  ASSERT_TRUE(unsized.Start());
  Download u(unsized);
  EXPECT_TRUE(u.Run());
  EXPECT_EQ(u.out.data, body);
  ASSERT_FALSE(u.log.calls.empty());
  for (const Call& call : u.log.calls) EXPECT_EQ(call.second, 0);  // total unknown
  EXPECT_EQ(u.log.calls.back().first, 40000);
}

// A CR LF pair split between two packets is one line end: the LF that comes
// later is no empty line ending the headers early.
TEST(DownloadHttp, LineEndSplitBetweenReturnAndFeed) {
  ScriptServer server;
  server.Accept().ReadRequest().Send("HTTP/1.0 200 OK\r").Delay(300);
  server.Send("\nContent-Length: 4\r").Delay(300);
  server.Send("\n\r").Delay(300).Send("\nbody").Close();
  ASSERT_TRUE(server.Start());
  Download d(server);
  EXPECT_TRUE(d.Run());
  EXPECT_EQ(d.code, VDL_ERR_NONE);
  EXPECT_EQ(d.out.data, "body");
  ASSERT_FALSE(d.log.calls.empty());
  EXPECT_EQ(d.log.calls.front(), Call(0, 4));

  // A lone CR as the very last byte before the server closes still ends the
  // status line.
  ScriptServer closing;
  Answer(closing, "HTTP/1.0 200 OK\r");
  Download c(closing);
  EXPECT_TRUE(c.Run());
  EXPECT_EQ(c.out.data, "");
}

// A server that sends header lines without end is cut off.
TEST(DownloadHttp, EndlessHeadersAreRefused) {
  std::string headers = "HTTP/1.0 200 OK\r\n";
  for (int i = 0; i < 1500; i++) headers += "X-Filler: " + std::to_string(i) + "\r\n";
  ScriptServer server;
  Answer(server, headers + "\r\nbody");
  Download d(server);
  EXPECT_FALSE(d.Run());
  EXPECT_EQ(d.code, VDL_ERR_INVALID_RESPONSE);
  EXPECT_EQ(d.out.data, "");
}

TEST(DownloadHttp, CallbackAndStreamCanStopTheTransfer) {
  std::string body(50000, 'c');
  ScriptServer atHeader;
  Answer(atHeader, Ok(body));
  Download a(atHeader);
  a.log.abortAt = 0;
  EXPECT_FALSE(a.Run());
  EXPECT_EQ(a.code, VDL_ERR_CALLBACK_ABORT);
  EXPECT_EQ(a.out.data, "");

  // Without a length the first call comes after the first chunk, which stays.
  ScriptServer afterChunk;
  afterChunk.Accept().ReadRequest().Send("HTTP/1.0 200 OK\r\n\r\n" + body.substr(0, 1000));
  afterChunk.Delay(200).Send(body.substr(1000)).Close();
  ASSERT_TRUE(afterChunk.Start());
  Download c(afterChunk);
  c.log.abortAt = 0;
  EXPECT_FALSE(c.Run());
  EXPECT_EQ(c.code, VDL_ERR_CALLBACK_ABORT);
  ASSERT_EQ(c.log.calls.size(), 1u);
  EXPECT_EQ(c.out.data.size(), static_cast<size_t>(c.log.calls[0].first));
  EXPECT_LT(c.out.data.size(), body.size());
  EXPECT_EQ(c.out.data, body.substr(0, c.out.data.size()));

  ScriptServer refused;
  Answer(refused, Ok(body));
  Download s(refused);
  s.out.acceptLimit = 0;  // a stream that takes nothing
  EXPECT_FALSE(s.Run());
  EXPECT_EQ(s.code, VDL_ERR_WRITE);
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
      {unsized + body, 0, 100, nullptr},  // no limit
  };
  for (const Case& c : cases) {
    ScriptServer server;
    Answer(server, c.response);
    Download d(server);
    d.dl.SetMaxSize(c.limit);
    EXPECT_EQ(d.Run(), c.detail == nullptr) << c.limit;
    EXPECT_EQ(d.out.data, body.substr(0, c.written)) << c.limit;
    EXPECT_EQ(d.dl.SizeLimitHit(), c.detail != nullptr) << c.limit;
    if (c.detail == nullptr) continue;
    EXPECT_EQ(d.code, VDL_ERR_INVALID_RESPONSE);
    EXPECT_STREQ(d.dl.GetErrorDetail(), c.detail);
  }
}

// A server that sends a byte every 100 ms stays below 1000 bytes/s: with a
// one-second window it is cut off in the header or the body phase alike,
// unless the rate check is off.
TEST(DownloadHttp, MinimumRateEndsCrawlingTransfers) {
  const std::string head = "HTTP/1.0 200 OK\r\nX-Pad: " + std::string(40, 'p') + "\r\n\r\n";
  const std::string body(40, 'b');
  struct Case {
    const char* name;
    bool dribbleHead;
    uint32_t rate;
    size_t bodyBytes;  // of the body sent
    bool silent;       // then stays silent, far shorter than the time-out
  } cases[] = {
      {"header phase", true, 1000, 40, false},
      {"body phase", false, 1000, 40, false},
      {"silent body", false, 1000, 0, true},
      {"check off", false, 0, 15, false},
  };
  for (const Case& c : cases) {
    ScriptServer server;
    server.Accept().ReadRequest();
    if (c.dribbleHead) server.SendSplit(head, 1, 100);
    if (!c.dribbleHead) server.Send(head);
    server.SendSplit(body.substr(0, c.bodyBytes), 1, 100);
    if (c.silent) server.ExpectClosed(20000);
    if (!c.silent) server.Close();
    ASSERT_TRUE(server.Start());
    Download d(server);
    d.dl.SetMinimumRate(c.rate, 1);
    d.dl.SetTimeout(5000);  // a receive longer than the window ends with the window
    const bool off = c.rate == 0;
    EXPECT_EQ(d.Run(), off) << c.name;
    EXPECT_EQ(d.code, off ? VDL_ERR_NONE : VDL_ERR_TIMEOUT) << c.name;
    EXPECT_STREQ(d.dl.GetErrorDetail(), off ? "" : "below 1000 bytes/s for 1 s") << c.name;
    if (off) {
      EXPECT_EQ(d.out.data, body.substr(0, c.bodyBytes));
    }
    if (!off) {
      EXPECT_LT(d.out.data.size(), body.size()) << c.name;
    }
  }
}

// Python's http.server on loopback, serving a temporary directory.
TEST(DownloadHttpReal, DownloadsToFileHandleAndMemory) {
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
  EXPECT_EQ(Sha256Hex(ReadFile(dir.path + "/to-file.bin")), Sha256Hex(content));
  EXPECT_TRUE(!log.calls.empty() && log.calls.back() == Call(size, size));

  // Written at the handle's position; the handle stays open.
  FILE* handle = fopen((dir.path + "/to-handle.bin").c_str(), "w+b");
  ASSERT_NE(handle, nullptr);
  fputs("HEAD", handle);
  VelmarDownloadNoCurl toHandle(url.c_str(), nullptr, nullptr, nullptr, nullptr);
  EXPECT_TRUE(toHandle.DownloadToHandle(handle));
  EXPECT_EQ(fputs("TAIL", handle), 1);
  EXPECT_EQ(fclose(handle), 0);
  EXPECT_EQ(Sha256Hex(ReadFile(dir.path + "/to-handle.bin")), Sha256Hex("HEAD" + content + "TAIL"));

  DataStream* memory = stream_new_memory(size);
  ASSERT_NE(memory, nullptr);
  VelmarDownloadNoCurl toMemory(url.c_str(), nullptr, nullptr, nullptr, nullptr);
  EXPECT_TRUE(toMemory.DownloadToStream(memory));
  MemoryBlock* block = static_cast<MemoryBlock*>(memory->handle);
  EXPECT_EQ(Sha256Hex(std::string(reinterpret_cast<char*>(block->data), content.size())),
            Sha256Hex(content));
  memory->close(memory);

  VelmarDownloadNoCurl missing((url + ".missing").c_str(), nullptr, nullptr, nullptr, nullptr);
  EXPECT_FALSE(missing.DownloadToFile((dir.path + "/missing.bin").c_str()));
  EXPECT_EQ(missing.GetError(), VDL_ERR_NOT_FOUND);
}

}  // namespace
