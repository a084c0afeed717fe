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

using Call = std::pair<int64_t, int64_t>;

const char kAgentLine[] = "User-Agent: Velmar HTTP Downloader Class (Mozilla)\r\n";

std::string Url(const ScriptServer& server, const std::string& path) {
  return "http://127.0.0.1:" + std::to_string(server.Port()) + path;
}

std::string Ok(const std::string& body) {
  return "HTTP/1.0 200 OK\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}

// Starts `server` answering one request with `response`, then closing.
ScriptServer& Answer(ScriptServer& server, const std::string& response) {
  server.Accept().ReadRequest().Send(response).Close();
  EXPECT_TRUE(server.Start());
  return server;
}

// One download from a scripted server into a string, with a progress log.
struct Download {
  explicit Download(ScriptServer& server, const std::string& path = "/f",
                    const char* user = nullptr, const char* password = nullptr)
      : dl(Url(server, path).c_str(), ProgressLog::Callback, user, password, &log) {}
  bool Run() {
    bool ok = dl.DownloadToStream(&out.stream);
    code = dl.GetError();
    return ok;
  }
  ProgressLog log;
  VelmarDownloadNoCurl dl;
  StringStream out;
  int32_t code = -1;
};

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
  } cases[] = {
      {"", kClose, VDL_ERR_INVALID_RESPONSE, ""},  // closed before any status line
      {"HTTP/1.0 20", kClose, VDL_ERR_INVALID_RESPONSE, ""},
      {"\r\nHTTP/1.0 200 OK\r\n\r\nbody", kClose, VDL_ERR_INVALID_RESPONSE, ""},
      {"HTTP/1.0 200 OK\r\n", kClose, VDL_ERR_NONE, ""},  // no headers, no body: success
      {"HTTP/1.0 401 Unauthorized\r\n\r\n", kClose, VDL_ERR_AUTH, ""},
      {"HTTP/1.0 404 Not Found\r\nContent-Length: 3\r\n\r\nno!", kClose, VDL_ERR_NOT_FOUND, ""},
      {"HTTP/1.0 301 Moved Permanently\r\nLocation: /b\r\n\r\n", kClose, VDL_ERR_INVALID_RESPONSE,
       ""},
      {"HTTP/1.0 500 Internal Server Error\r\n\r\n", kClose, VDL_ERR_INVALID_RESPONSE, ""},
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
      {"", kSilent, VDL_ERR_TIMEOUT, ""},
      {partial, kSilent, VDL_ERR_TIMEOUT, ""},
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
  }
  EXPECT_EQ(MemLeakCount(), blocks);  // failing transfers release what they took

  uint16_t port = FreeLoopbackPort();  // nothing listens there
  ASSERT_NE(port, 0);
  VelmarDownloadNoCurl dl(("http://127.0.0.1:" + std::to_string(port) + "/a").c_str(), nullptr,
                          nullptr, nullptr, nullptr);
  StringStream out;
  EXPECT_FALSE(dl.DownloadToStream(&out.stream));
  EXPECT_EQ(dl.GetError(), VDL_ERR_CONNECT);
}

TEST(DownloadHttp, RedirectRules) {
  {  // Both options off: the Location header is ignored.
    ScriptServer server;
    Answer(server, "HTTP/1.0 302 Found\r\nLocation: /b\r\n\r\nold");
    Download d(server);
    d.dl.SetFailOnRedirect(false);
    EXPECT_TRUE(d.Run());
    EXPECT_EQ(d.out.data, "old");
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
    ASSERT_EQ(second.Finish(), "");
    EXPECT_EQ(second.Received().find("Authorization"), std::string::npos);
    EXPECT_EQ(second.Received().find("GET /b HTTP/1.0\r\n"), 0u);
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
