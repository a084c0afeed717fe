// The HTTP client against a scripted loopback server (exact request bytes,
// status and redirect rules, header parsing, hostile and stalled servers) and
// against Python's http.server for real transfers.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "download_nocurl.h"
#include "fixtures/script_server.h"
#include "memleak.h"
#include "streams.h"

namespace {

using CallRecord = std::pair<int64_t, int64_t>;
CallRecord Call(int64_t received, int64_t total) { return CallRecord(received, total); }

const char kAgentLine[] = "User-Agent: Velmar HTTP Downloader Class (Mozilla)\r\n";

std::string Url(const ScriptServer& server, const std::string& path) {
  return "http://127.0.0.1:" + std::to_string(server.Port()) + path;
}

std::string Ok(const std::string& body) {
  return "HTTP/1.0 200 OK\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}

// Runs one download of `path` from `server` into `out`.
bool Fetch(ScriptServer& server, const std::string& path, StringStream* out, int32_t* code,
           ProgressLog* log = nullptr, uint64_t timeoutMs = 0) {
  VelmarDownloadNoCurl dl(Url(server, path).c_str(), log ? ProgressLog::Callback : nullptr, nullptr,
                          nullptr, log);
  dl.SetTimeout(timeoutMs);
  bool ok = dl.DownloadToStream(&out->stream);
  *code = dl.GetError();
  return ok;
}

TEST(DownloadHttp, SendsTheExactRequestAndReadsTheBody) {
  ScriptServer server;
  server.Accept().ReadRequest().Send(Ok("hello")).Close();
  ASSERT_TRUE(server.Start());
  StringStream out;
  ProgressLog log;
  int32_t code = -1;
  EXPECT_TRUE(Fetch(server, "/dir/file.bin?x=1&y=2", &out, &code, &log));
  EXPECT_EQ(code, VDL_ERR_NONE);
  EXPECT_EQ(out.data, "hello");
  ASSERT_TRUE(server.Finish()) << server.Error();
  // The Host header names the host alone, without the port.
  EXPECT_EQ(server.Received(),
            std::string("GET /dir/file.bin?x=1&y=2 HTTP/1.0\r\nHost: 127.0.0.1\r\n") + kAgentLine +
                "Connection: close\r\n\r\n");
  ASSERT_EQ(log.calls.size(), 2u);
  EXPECT_EQ(log.calls[0], Call(0, 5));  // at the header
  EXPECT_EQ(log.calls[1], Call(5, 5));
}

TEST(DownloadHttp, SendsBasicAuthorizationOnlyWithCredentials) {
  struct Case {
    const char* user;
    const char* password;
    const char* header;
  } cases[] = {
      {"Aladdin", "open sesame", "Authorization: Basic QWxhZGRpbjpvcGVuIHNlc2FtZQ==\r\n"},
      {"user", "", "Authorization: Basic dXNlcjo=\r\n"},
      {"", "pw", "Authorization: Basic OnB3\r\n"},
      {nullptr, nullptr, nullptr},
      {"", "", nullptr},
  };
  for (const Case& c : cases) {
    ScriptServer server;
    server.Accept().ReadRequest().Send(Ok("x")).Close();
    ASSERT_TRUE(server.Start());
    VelmarDownloadNoCurl dl(Url(server, "/a").c_str(), nullptr, c.user, c.password, nullptr);
    dl.SetUserAgent("Agent/1.0");
    StringStream out;
    EXPECT_TRUE(dl.DownloadToStream(&out.stream));
    ASSERT_TRUE(server.Finish()) << server.Error();
    std::string expected =
        "GET /a HTTP/1.0\r\nHost: 127.0.0.1\r\nUser-Agent: Agent/1.0\r\nConnection: close\r\n";
    if (c.header != nullptr) expected += c.header;
    EXPECT_EQ(server.Received(), expected + "\r\n") << (c.user ? c.user : "(null)");
  }
}

TEST(DownloadHttp, StatusLinesGiveTheirCodes) {
  struct Case {
    const char* response;
    int32_t code;
  } cases[] = {
      {"HTTP/1.0 401 Unauthorized\r\n\r\n", VDL_ERR_AUTH},
      {"HTTP/1.0 404 Not Found\r\nContent-Length: 3\r\n\r\nno!", VDL_ERR_NOT_FOUND},
      {"HTTP/1.0 301 Moved Permanently\r\nLocation: /elsewhere\r\n\r\n", VDL_ERR_INVALID_RESPONSE},
      {"HTTP/1.0 500 Internal Server Error\r\n\r\n", VDL_ERR_INVALID_RESPONSE},
      {"HTTP/1.0 302 Found\r\nLocation: /elsewhere\r\n\r\n", VDL_ERR_REDIRECT_OFF},
      // A Location header counts in a 200 response too.
      {"HTTP/1.0 200 OK\r\nLocation: /elsewhere\r\n\r\nbody", VDL_ERR_REDIRECT_OFF},
      {"\r\nHTTP/1.0 200 OK\r\n\r\nbody", VDL_ERR_INVALID_RESPONSE},  // no status line
      {"HTTP/1.0 200 OK\r\nContent-Length: -4\r\n\r\nbody", VDL_ERR_INVALID_RESPONSE},
  };
  for (const Case& c : cases) {
    ScriptServer server;
    server.Accept().ReadRequest().Send(c.response).Close();
    ASSERT_TRUE(server.Start());
    StringStream out;
    int32_t code = -1;
    EXPECT_FALSE(Fetch(server, "/f", &out, &code)) << c.response;
    EXPECT_EQ(code, c.code) << c.response;
    EXPECT_EQ(out.data, "") << c.response;
  }
}

TEST(DownloadHttp, RedirectRules) {
  // Both options off: the Location header is ignored.
  {
    ScriptServer server;
    server.Accept().ReadRequest().Send("HTTP/1.0 302 Found\r\nLocation: /b\r\n\r\nold").Close();
    ASSERT_TRUE(server.Start());
    VelmarDownloadNoCurl dl(Url(server, "/a").c_str(), nullptr, nullptr, nullptr, nullptr);
    dl.SetFailOnRedirect(false);
    StringStream out;
    EXPECT_TRUE(dl.DownloadToStream(&out.stream));
    EXPECT_EQ(out.data, "old");
    EXPECT_EQ(server.Connections(), 1u);
  }
  // A relative Location is fetched from the same host and port, with the
  // credentials and the callback of the first request.
  {
    ScriptServer server;
    server.Accept().ReadRequest().Send("HTTP/1.0 302 Found\r\nLocation: /b?q=1\r\n\r\n");
    server.Accept().ReadRequest().Send(Ok("moved body")).Close();
    ASSERT_TRUE(server.Start());
    ProgressLog log;
    VelmarDownloadNoCurl dl(Url(server, "/a").c_str(), ProgressLog::Callback, "u", "p", &log);
    dl.SetFollowRedirects(true);
    StringStream out;
    EXPECT_TRUE(dl.DownloadToStream(&out.stream));
    EXPECT_EQ(dl.GetError(), VDL_ERR_NONE);
    EXPECT_EQ(out.data, "moved body");
    ASSERT_TRUE(server.Finish()) << server.Error();
    EXPECT_EQ(server.Received(1), std::string("GET /b?q=1 HTTP/1.0\r\nHost: 127.0.0.1\r\n") +
                                      kAgentLine +
                                      "Connection: close\r\nAuthorization: Basic dTpw\r\n\r\n");
    ASSERT_FALSE(log.calls.empty());
    EXPECT_EQ(log.calls.back(), Call(10, 10));
  }
  // An absolute Location on another server: followed without credentials;
  // the redirected request does not follow a second redirect.
  {
    ScriptServer second;
    second.Accept().ReadRequest().Send("HTTP/1.0 302 Found\r\nLocation: /c\r\n\r\n").Close();
    ASSERT_TRUE(second.Start());
    ScriptServer first;
    first.Accept().ReadRequest().Send("HTTP/1.0 200 OK\r\nLocation: " + Url(second, "/b") +
                                      "\r\n\r\n");
    ASSERT_TRUE(first.Start());
    VelmarDownloadNoCurl dl(Url(first, "/a").c_str(), nullptr, "u", "p", nullptr);
    dl.SetFollowRedirects(true);
    StringStream out;
    EXPECT_FALSE(dl.DownloadToStream(&out.stream));
    EXPECT_EQ(dl.GetError(), VDL_ERR_REDIRECT_OFF);
    ASSERT_TRUE(second.Finish()) << second.Error();
    EXPECT_EQ(second.Received().find("Authorization"), std::string::npos);
    EXPECT_EQ(second.Received().find("GET /b HTTP/1.0\r\n"), 0u);
  }
  // A redirect to another scheme is refused with the new URL's code.
  {
    ScriptServer server;
    server.Accept().ReadRequest().Send("HTTP/1.0 302 Found\r\nLocation: https://h/x\r\n\r\n");
    ASSERT_TRUE(server.Start());
    VelmarDownloadNoCurl dl(Url(server, "/a").c_str(), nullptr, nullptr, nullptr, nullptr);
    dl.SetFollowRedirects(true);
    StringStream out;
    EXPECT_FALSE(dl.DownloadToStream(&out.stream));
    EXPECT_EQ(dl.GetError(), VDL_ERR_INVALID_URL);
  }
}

TEST(DownloadHttp, ReadsHeadersSplitAcrossPackets) {
  ScriptServer server;
  std::string response =
      "HTTP/1.0 200 OK\r\nServer: slow\r\ncontent-length:  11\r\nContent-Length : 99\r\n\r\n";
  server.Accept().ReadRequest().SendSplit(response, 7, 120).Send("split body!").Close();
  ASSERT_TRUE(server.Start());
  StringStream out;
  ProgressLog log;
  int32_t code = -1;
  EXPECT_TRUE(Fetch(server, "/s", &out, &code, &log));
  EXPECT_EQ(code, VDL_ERR_NONE);
  EXPECT_EQ(out.data, "split body!");
  // The lower-case header with two spaces counts; the one with a space
  // before its colon does not.
  ASSERT_FALSE(log.calls.empty());
  EXPECT_EQ(log.calls.front(), Call(0, 11));
  EXPECT_EQ(log.calls.back(), Call(11, 11));
}

TEST(DownloadHttp, BodyWithoutLengthEndsAtClose) {
  std::string body(40000, 'b');
  ScriptServer server;
  server.Accept().ReadRequest().Send("HTTP/1.0 200 OK\r\nServer: x\r\n\r\n");
  server.SendSplit(body, 10000, 30).Close();
  ASSERT_TRUE(server.Start());
  StringStream out;
  ProgressLog log;
  int32_t code = -1;
  EXPECT_TRUE(Fetch(server, "/n", &out, &code, &log));
  EXPECT_EQ(out.data, body);
  ASSERT_FALSE(log.calls.empty());
  for (const auto& call : log.calls) EXPECT_EQ(call.second, 0);  // total unknown
  EXPECT_EQ(log.calls.back().first, 40000);

  // Closed right after the status line: an empty body, and success.
  ScriptServer bare;
  bare.Accept().ReadRequest().Send("HTTP/1.0 200 OK\r\n").Close();
  ASSERT_TRUE(bare.Start());
  StringStream empty;
  EXPECT_TRUE(Fetch(bare, "/e", &empty, &code));
  EXPECT_EQ(code, VDL_ERR_NONE);
  EXPECT_EQ(empty.data, "");
}

TEST(DownloadHttp, CallbackAndStreamCanStopTheTransfer) {
  std::string body(50000, 'c');
  // Aborted at the Content-Length header: nothing written.
  {
    ScriptServer server;
    server.Accept().ReadRequest().Send(Ok(body)).Close();
    ASSERT_TRUE(server.Start());
    StringStream out;
    ProgressLog log;
    log.abortAt = 0;
    int32_t code = -1;
    EXPECT_FALSE(Fetch(server, "/a", &out, &code, &log));
    EXPECT_EQ(code, VDL_ERR_CALLBACK_ABORT);
    EXPECT_EQ(out.data, "");
  }
  // Aborted after the first chunk: that chunk stays in the stream.
  {
    ScriptServer server;
    server.Accept().ReadRequest().Send("HTTP/1.0 200 OK\r\n\r\n" + body.substr(0, 1000));
    server.Delay(200).Send(body.substr(1000)).Close();
    ASSERT_TRUE(server.Start());
    StringStream out;
    ProgressLog log;
    log.abortAt = 0;
    int32_t code = -1;
    EXPECT_FALSE(Fetch(server, "/a", &out, &code, &log));
    EXPECT_EQ(code, VDL_ERR_CALLBACK_ABORT);
    ASSERT_EQ(log.calls.size(), 1u);
    EXPECT_EQ(out.data.size(), static_cast<size_t>(log.calls[0].first));
    EXPECT_LT(out.data.size(), body.size());
    EXPECT_EQ(out.data, body.substr(0, out.data.size()));
  }
  // A stream that accepts no bytes.
  {
    ScriptServer server;
    server.Accept().ReadRequest().Send(Ok(body)).Close();
    ASSERT_TRUE(server.Start());
    StringStream out;
    out.acceptLimit = 0;
    int32_t code = -1;
    EXPECT_FALSE(Fetch(server, "/a", &out, &code));
    EXPECT_EQ(code, VDL_ERR_WRITE);
  }
}

TEST(DownloadHttp, BrokenResponsesFail) {
  // The server closes before any status line.
  {
    ScriptServer server;
    server.Accept().ReadRequest().Close();
    ASSERT_TRUE(server.Start());
    StringStream out;
    int32_t code = -1;
    EXPECT_FALSE(Fetch(server, "/a", &out, &code));
    EXPECT_EQ(code, VDL_ERR_INVALID_RESPONSE);
  }
  // Half a status line, then the server closes.
  {
    ScriptServer server;
    server.Accept().ReadRequest().Send("HTTP/1.0 20").Close();
    ASSERT_TRUE(server.Start());
    StringStream out;
    int32_t code = -1;
    EXPECT_FALSE(Fetch(server, "/a", &out, &code));
    EXPECT_EQ(code, VDL_ERR_INVALID_RESPONSE);
  }
  // Half a header line, then the server closes: those bytes are no body.
  {
    ScriptServer server;
    server.Accept().ReadRequest().Send("HTTP/1.0 200 OK\r\nContent-Len").Close();
    ASSERT_TRUE(server.Start());
    StringStream out;
    int32_t code = -1;
    EXPECT_FALSE(Fetch(server, "/a", &out, &code));
    EXPECT_EQ(code, VDL_ERR_INVALID_RESPONSE);
    EXPECT_EQ(out.data, "");
  }
  // A body that ends short of its announced length keeps what arrived.
  {
    ScriptServer server;
    server.Accept().ReadRequest().Send("HTTP/1.0 200 OK\r\nContent-Length: 10\r\n\r\nshort");
    server.Close();
    ASSERT_TRUE(server.Start());
    StringStream out;
    int32_t code = -1;
    EXPECT_FALSE(Fetch(server, "/a", &out, &code));
    EXPECT_EQ(code, VDL_ERR_INVALID_RESPONSE);
    EXPECT_EQ(out.data, "short");
  }
  // A header line longer than the work buffer.
  {
    ScriptServer server;
    server.Accept().ReadRequest().Send("HTTP/1.0 200 OK\r\nX-Big: " + std::string(20000, 'x') +
                                       "\r\n\r\nbody");
    server.Close();
    ASSERT_TRUE(server.Start());
    StringStream out;
    int32_t code = -1;
    EXPECT_FALSE(Fetch(server, "/a", &out, &code));
    EXPECT_EQ(code, VDL_ERR_INVALID_RESPONSE);
    EXPECT_EQ(out.data, "");
  }
  // The connection is reset in the header phase and in the body phase.
  for (const char* sent : {"HTTP/1.0 200 OK\r\n", "HTTP/1.0 200 OK\r\n\r\nsome"}) {
    ScriptServer server;
    server.Accept().ReadRequest().Send(sent).Delay(100).Reset();
    ASSERT_TRUE(server.Start());
    StringStream out;
    int32_t code = -1;
    EXPECT_FALSE(Fetch(server, "/a", &out, &code)) << sent;
    EXPECT_EQ(code, VDL_ERR_INVALID_RESPONSE) << sent;
  }
  // A header line holding a zero byte is no empty line.
  {
    ScriptServer server;
    server.Accept().ReadRequest().Send(std::string("HTTP/1.0 200 OK\r\n\0X: 1\r\n\r\nbody", 30));
    server.Close();
    ASSERT_TRUE(server.Start());
    StringStream out;
    int32_t code = -1;
    EXPECT_FALSE(Fetch(server, "/a", &out, &code));
    EXPECT_EQ(code, VDL_ERR_INVALID_RESPONSE);
    EXPECT_EQ(out.data, "");
  }
  // Nothing listens on the port.
  {
    uint16_t port = FreeLoopbackPort();
    ASSERT_NE(port, 0);
    std::string url = "http://127.0.0.1:" + std::to_string(port) + "/a";
    VelmarDownloadNoCurl dl(url.c_str(), nullptr, nullptr, nullptr, nullptr);
    StringStream out;
    EXPECT_FALSE(dl.DownloadToStream(&out.stream));
    EXPECT_EQ(dl.GetError(), VDL_ERR_CONNECT);
  }
}

TEST(DownloadHttp, StalledServersTimeOut) {
  // Silent after the request.
  {
    ScriptServer server;
    server.Accept().ReadRequest().Hold(5000);
    ASSERT_TRUE(server.Start());
    StringStream out;
    int32_t code = -1;
    EXPECT_FALSE(Fetch(server, "/a", &out, &code, nullptr, 300));
    EXPECT_EQ(code, VDL_ERR_TIMEOUT);
    EXPECT_STREQ(vdl_error_text(code), "Transfer Timed Out");
  }
  // Silent in the middle of a header line.
  {
    ScriptServer server;
    server.Accept().ReadRequest().Send("HTTP/1.0 200 OK\r\nContent-Len").Hold(5000);
    ASSERT_TRUE(server.Start());
    StringStream out;
    int32_t code = -1;
    EXPECT_FALSE(Fetch(server, "/a", &out, &code, nullptr, 300));
    EXPECT_EQ(code, VDL_ERR_TIMEOUT);
  }
  // Silent in the body: what arrived stays in the stream.
  {
    ScriptServer server;
    server.Accept().ReadRequest().Send("HTTP/1.0 200 OK\r\nContent-Length: 100\r\n\r\npart");
    server.Hold(5000);
    ASSERT_TRUE(server.Start());
    StringStream out;
    int32_t code = -1;
    EXPECT_FALSE(Fetch(server, "/a", &out, &code, nullptr, 300));
    EXPECT_EQ(code, VDL_ERR_TIMEOUT);
    EXPECT_EQ(out.data, "part");
  }
}

// The tracked-allocation report, as text.
std::string TrackedReport() {
  FILE* f = tmpfile();
  if (f == nullptr) return "";
  MemLeakExit(f);
  std::string text;
  rewind(f);
  char chunk[4096];
  size_t n;
  while ((n = fread(chunk, 1, sizeof(chunk), f)) > 0) text.append(chunk, n);
  fclose(f);
  return text;
}

bool ReportOnFirstChunk(int64_t received, int64_t, void* userData) {
  std::string* report = static_cast<std::string*>(userData);
  if (received > 0 && report->empty()) *report = TrackedReport();
  return true;
}

TEST(DownloadHttp, WorkBufferIsTrackedAndReleased) {
  const uint64_t before = MemLeakCount();
  std::string report;
  {
    ScriptServer server;
    server.Accept().ReadRequest().Send(Ok("tracked")).Close();
    ASSERT_TRUE(server.Start());
    VelmarDownloadNoCurl dl(Url(server, "/t").c_str(), ReportOnFirstChunk, nullptr, nullptr,
                            &report);
    StringStream out;
    EXPECT_TRUE(dl.DownloadToStream(&out.stream));
  }
  EXPECT_NE(report.find("(len: 16384), zmalloc, download_nocurl,"), std::string::npos);
  EXPECT_EQ(MemLeakCount(), before);
  // Failing transfers release everything too.
  for (const char* response :
       {"HTTP/1.0 404 Not Found\r\n\r\n", "HTTP/1.0 302 Found\r\nLocation: /x\r\n\r\n",
        "HTTP/1.0 200 OK\r\nContent-Length: 9\r\n\r\nshort"}) {
    ScriptServer server;
    server.Accept().ReadRequest().Send(response).Close();
    ASSERT_TRUE(server.Start());
    StringStream out;
    int32_t code = 0;
    EXPECT_FALSE(Fetch(server, "/f", &out, &code));
  }
  EXPECT_EQ(MemLeakCount(), before);
}

// Python's http.server on loopback, serving a temporary directory.
class DownloadHttpReal : public ::testing::Test {
 protected:
  void SetUp() override {
    dir = MakeTempDir();
    ASSERT_FALSE(dir.empty());
    content = PseudoRandomBytes(5 * 1024 * 1024 + 123, 7);
    ASSERT_TRUE(WriteFile(dir + "/big.bin", content));
    for (int attempt = 0; attempt < 5 && !ready; attempt++) {
      port = FreeLoopbackPort();
      ASSERT_NE(port, 0);
      ASSERT_TRUE(server.Start({"/usr/bin/python3", "-m", "http.server", "--bind", "127.0.0.1",
                                std::to_string(port), "--directory", dir},
                               dir + "/server.log"));
      ready = WaitForPort(port, 10000);
      if (!ready) server.Stop();
    }
    ASSERT_TRUE(ready) << "http.server did not start";
  }
  void TearDown() override {
    server.Stop();
    RemoveTree(dir);
  }
  std::string Url(const std::string& path) {
    return "http://127.0.0.1:" + std::to_string(port) + path;
  }

  std::string dir;
  std::string content;
  uint16_t port = 0;
  bool ready = false;
  PeerProcess server;
};

TEST_F(DownloadHttpReal, DownloadsToFileHandleAndMemory) {
  const std::string expected = Sha256Hex(content);
  {
    ProgressLog log;
    VelmarDownloadNoCurl dl(Url("/big.bin").c_str(), ProgressLog::Callback, nullptr, nullptr, &log);
    ASSERT_EQ(dl.GetError(), VDL_ERR_NONE);
    EXPECT_TRUE(dl.DownloadToFile((dir + "/to-file.bin").c_str())) << dl.GetErrorString();
    EXPECT_EQ(Sha256OfFile(dir + "/to-file.bin"), expected);
    ASSERT_FALSE(log.calls.empty());
    EXPECT_EQ(log.calls.back().first, static_cast<int64_t>(content.size()));
    EXPECT_EQ(log.calls.back().second, static_cast<int64_t>(content.size()));
  }
  {
    // Written at the handle's position; the handle stays open.
    FILE* handle = fopen((dir + "/to-handle.bin").c_str(), "w+b");
    ASSERT_NE(handle, nullptr);
    fputs("HEAD", handle);
    VelmarDownloadNoCurl dl(Url("/big.bin").c_str(), nullptr, nullptr, nullptr, nullptr);
    EXPECT_TRUE(dl.DownloadToHandle(handle)) << dl.GetErrorString();
    EXPECT_EQ(fputs("TAIL", handle), 1);
    EXPECT_EQ(fclose(handle), 0);
    EXPECT_EQ(Sha256OfFile(dir + "/to-handle.bin"), Sha256Hex("HEAD" + content + "TAIL"));
  }
  {
    DataStream* memory = stream_new_memory(static_cast<int64_t>(content.size()));
    ASSERT_NE(memory, nullptr);
    VelmarDownloadNoCurl dl(Url("/big.bin").c_str(), nullptr, nullptr, nullptr, nullptr);
    EXPECT_TRUE(dl.DownloadToStream(memory)) << dl.GetErrorString();
    MemoryBlock* block = static_cast<MemoryBlock*>(memory->handle);
    EXPECT_EQ(Sha256Hex(std::string(reinterpret_cast<char*>(block->data),
                                    static_cast<size_t>(block->size))),
              expected);
    memory->close(memory);
  }
}

TEST_F(DownloadHttpReal, MissingPathIsNotFound) {
  VelmarDownloadNoCurl dl(Url("/no-such-file.bin").c_str(), nullptr, nullptr, nullptr, nullptr);
  EXPECT_FALSE(dl.DownloadToFile((dir + "/missing.bin").c_str()));
  EXPECT_EQ(dl.GetError(), VDL_ERR_NOT_FOUND);
  EXPECT_STREQ(dl.GetErrorString(), "File Not Found");
}

}  // namespace
