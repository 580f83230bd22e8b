// The HTTP client against the scripted loopback server: the exact request heads it sends,
// how it reads replies, follows redirects and ends on aborts and broken servers.
#include "net/NMHttp.h"

#include "fixtures/ScriptedServer.h"
#include "platform/Exception.h"
#include "support/TempFolder.h"
#include "support/files.h"
#include "support/loopback.h"
#include "support/waits.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

namespace {

using fixtures::Headers;
using fixtures::Ms;
using fixtures::Reply;
using fixtures::ScriptedHttpServer;
using fixtures::Step;
using support::FileBytes;
using support::OneShot;

const std::string Accept1 = "Accept: www/source, text/html, video/mpeg, image/jpeg, image/x-tiff\r\n";
const std::string Accept2 = "Accept: image/x-rgb, image/x-xbm, image/gif, */*, application/postscript\r\n";
const std::string AgentLine = "User-Agent: ie 6.0.2800.1106IC\r\n";
const std::string TypeLine = "Content-type: application/x-www-form-urlencoded\r\n";
const char* const Completed = "処理を完了しました";

// The component as the main window sets it up.
void SetUpLikeMainWindow(TNMHTTP& http)
{
    http.Port = 0;
    http.ReportLevel = 0;
    http.Body = "Default.htm";
    http.Header = "Head.txt";
    http.HeaderInfo.LocalMailAddress = "ie 6.0.2800.1106IC";
    http.HeaderInfo.UserId = "Internet Explorer";
    http.InputFileMode = true;
    http.OutputFileMode = false;
    http.ProxyPort = 0;
}

std::string Local(int port, const std::string& path)
{
    return "http://127.0.0.1:" + std::to_string(port) + path;
}

class HttpTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        SetUpLikeMainWindow(http_);
        http_.Body = (temp_.Path() / "page.html").string();
        http_.OnStatus = [this](TComponent*, const std::string& status) { statuses_.push_back(status); };
    }

    std::string BodyFile() const { return FileBytes(http_.Body); }
    int CountStatus(const std::string& text) const
    {
        return static_cast<int>(std::count(statuses_.begin(), statuses_.end(), text));
    }
    void ViaProxy(const ScriptedHttpServer& server)
    {
        http_.Proxy = "127.0.0.1";
        http_.ProxyPort = server.Port();
    }

    support::TempFolder temp_;
    TNMHTTP http_;
    std::vector<std::string> statuses_;
};

// ---- request heads ----

struct HeadCase {
    const char* name;
    bool proxy;
    std::string cookie;
    std::string password;
    std::string path;                                    // of the URL
    std::function<std::string(int port)> expectedHead;  // from the port of the server
};

TEST_F(HttpTest, SendsTheExactRequestHeadOfAGalleryGet)
{
    const std::string gallery = "/cgi-bin/gallery.cgi?f=77154";
    // Base64 of "Internet Explorer:correct horse battery staple 0123456789" (57 bytes, two
    // encoder lines), computed with the base64 tool.
    const std::string password = "correct horse battery staple 0123456789";
    const std::string authorization =
        "Authorization: Basic SW50ZXJuZXQgRXhwbG9yZXI6Y29ycmVjdCBob3JzZSBiYXR0ZXJ5IHN0YXBsZSAwMTIzNDU2Nzg5\r\n";
    const std::vector<HeadCase> cases = {
        {"direct", false, "", "", gallery,
         [&](int) {
             return "GET " + gallery + " HTTP/1.0\r\nHost: 127.0.0.1\r\n" + Accept1 + Accept2 + AgentLine +
                    TypeLine + "\r\n";
         }},
        {"through a proxy", true, "", "", gallery,
         [&](int) {
             return "GET http://www.fotoarchive.com" + gallery +
                    " HTTP/1.0\r\nProxy-Connection: Keep-Alive\r\nHost: www.fotoarchive.com\r\n" + Accept1 +
                    Accept2 + AgentLine + TypeLine + "\r\n";
         }},
        {"with a stored cookie", false, "session=abc; path=/", "", gallery,
         [&](int) {
             return "GET " + gallery + " HTTP/1.0\r\nHost: 127.0.0.1\r\n" + Accept1 + Accept2 + AgentLine +
                    "Cookie: session=abc; path=/\r\n" + TypeLine + "\r\n";
         }},
        {"with a long Authorization", false, "", password, "/private/a.jpg",
         [&](int) {
             return "GET /private/a.jpg HTTP/1.0\r\nHost: 127.0.0.1\r\n" + Accept1 + Accept2 + AgentLine +
                    authorization + TypeLine + "\r\n";
         }},
        {"port part of the URL", false, "", "", "",
         [&](int) {
             return "GET / HTTP/1.0\r\nHost: 127.0.0.1\r\n" + Accept1 + Accept2 + AgentLine + TypeLine + "\r\n";
         }},
    };
    for (const HeadCase& c : cases) {
        SCOPED_TRACE(c.name);
        ScriptedHttpServer server({Reply::Status(200, "OK", "<HTML>x")});
        TNMHTTP http;
        SetUpLikeMainWindow(http);
        http.Body = (temp_.Path() / "head.html").string();
        http.HeaderInfo.Cookie = c.cookie;
        http.HeaderInfo.Password = c.password;
        std::string url;
        if (c.proxy) {
            http.Proxy = "127.0.0.1";
            http.ProxyPort = server.Port();
            url = "http://www.fotoarchive.com" + c.path;
        } else {
            url = Local(server.Port(), c.path);
        }
        http.Get(url);
        ASSERT_TRUE(server.WaitForRequests(1, Ms{5000}));
        EXPECT_EQ(server.Request(0), c.expectedHead(server.Port()));
        EXPECT_EQ(FileBytes(http.Body), "<HTML>x");
        EXPECT_EQ(http.ReplyNumber, 200);
        EXPECT_EQ(http.Port, c.proxy ? 80 : server.Port());
    }
}

struct KindCase {
    const char* name;
    std::function<void(TNMHTTP&, const std::string& url)> run;
    std::string requestLine;
    std::string extraLines;  // between the Content-type line and the empty line
    std::string body;
};

TEST_F(HttpTest, EveryRequestKindSendsItsVerbLinesAndBody)
{
    const std::string upload = (temp_.Path() / "upload.bin").string();
    support::WriteFile(upload, "upload bytes");
    const std::vector<KindCase> cases = {
        {"Options", [](TNMHTTP& h, const std::string& u) { h.Options(u); }, "OPTIONS /r HTTP/1.0", "", ""},
        {"Head", [](TNMHTTP& h, const std::string& u) { h.Head(u); }, "HEAD /r HTTP/1.0", "", ""},
        {"Delete", [](TNMHTTP& h, const std::string& u) { h.Delete(u); }, "DELETE /r HTTP/1.0", "", ""},
        {"Put", [](TNMHTTP& h, const std::string& u) { h.Put(u, "a+b%41"); }, "PUT /r HTTP/1.0",
         "Content-Length: 6\r\n", "a+b%41"},
        {"Patch", [](TNMHTTP& h, const std::string& u) { h.Patch(u, "p"); }, "PATCH /r HTTP/1.0",
         "Content-Length: 1\r\n", "p"},
        {"Trace", [](TNMHTTP& h, const std::string& u) { h.Trace(u, "tt"); }, "TRACE /r HTTP/1.0",
         "Content-Length: 2\r\n", "tt"},
        {"Post decodes its data", [](TNMHTTP& h, const std::string& u) { h.Post(u, "a+b%41"); }, "POST /r HTTP/1.0",
         "Content-Length: 4\r\n", "a bA"},
        {"Copy", [](TNMHTTP& h, const std::string& u) { h.Copy(u, "/dest"); }, "COPY /r HTTP/1.0",
         "URI-header: /dest\r\n", ""},
        {"Move", [](TNMHTTP& h, const std::string& u) { h.Move(u, "/dest"); }, "MOVE /r HTTP/1.0",
         "URI-header: /dest\r\n", ""},
        {"Link sends no body", [](TNMHTTP& h, const std::string& u) { h.Link(u, "<x>"); }, "LINK /r HTTP/1.0",
         "Link: <x>\r\n", ""},
        {"Unlink sends no body", [](TNMHTTP& h, const std::string& u) { h.Unlink(u, "<x>"); }, "UNLINK /r HTTP/1.0",
         "Link: <x>\r\n", ""},
        {"Put from a file",
         [&](TNMHTTP& h, const std::string& u) {
             h.OutputFileMode = true;
             h.Header = (temp_.Path() / "head.txt").string();
             h.Put(u, upload);
         },
         "PUT /r HTTP/1.0", "Content-Length: 12\r\n", "upload bytes"},
    };
    for (const KindCase& c : cases) {
        SCOPED_TRACE(c.name);
        ScriptedHttpServer server({Reply::Status(200, "OK", "done"), Reply::Status(200, "OK", "again")});
        TNMHTTP http;
        SetUpLikeMainWindow(http);
        http.Body = (temp_.Path() / "kind.html").string();
        std::vector<CmdType> kinds;
        http.OnSuccess = [&](CmdType cmd) { kinds.push_back(cmd); };
        c.run(http, Local(server.Port(), "/r"));
        ASSERT_TRUE(server.WaitForRequests(1, Ms{5000}));
        EXPECT_EQ(server.Request(0), c.requestLine + "\r\nHost: 127.0.0.1\r\n" + Accept1 + Accept2 + AgentLine +
                                         TypeLine + c.extraLines + "\r\n");
        EXPECT_EQ(server.RequestBody(0), c.body);
        EXPECT_EQ(FileBytes(http.Body), "done");
        ASSERT_EQ(kinds.size(), 1u);
        EXPECT_NE(kinds[0], CmdType::Get);  // the kind that was sent, not the one reset for the next
        http.Get(Local(server.Port(), "/next"));  // nothing of the previous kind is left over
        EXPECT_EQ(server.Request(1).substr(0, 25), "GET /next HTTP/1.0\r\nHost:");
    }
}

// ---- URL parsing ----

class UrlProbe : public TNMHTTP {
public:
    void Parse(const std::string& url)
    {
        url_ = url;
        ParseURL();
    }
};

struct UrlCase {
    std::string url;
    std::string host;  // before
    int port;          // before
    std::string expectedHost;
    int expectedPort;
    std::string expectedPath;
    std::string expectedUrl;
    std::string error;  // message of the exception, when one is expected
};

TEST(HttpParseUrlTest, SplitsHostPortAndPath)
{
    const std::string longPath = "/" + std::string(300, 'p');
    const std::vector<UrlCase> cases = {
        {"http://server/cgi-bin/gallery.cgi?f=12", "", 0, "server", 80, "/cgi-bin/gallery.cgi?f=12",
         "http://server/cgi-bin/gallery.cgi?f=12", ""},
        {"http://server:8080", "", 0, "server", 8080, "/", "http://server:8080/", ""},
        {"http://server/", "", 0, "server", 80, "/", "http://server/", ""},
        {"http://server:8080/a/b", "", 0, "server", 8080, "/a/b", "http://server:8080/a/b", ""},
        {"/cgi-bin/gallery.cgi?m=x", "prev", 8080, "prev", 8080, "/cgi-bin/gallery.cgi?m=x",
         "/cgi-bin/gallery.cgi?m=x", ""},
        {"/cgi?x=a:b", "prev", 8080, "prev", 80, "/cgi?x=a:b", "/cgi?x=a:b", ""},
        {"ftp://files/pub/x", "", 0, "files", 21, "/pub/x", "ftp://files/pub/x", ""},
        {"FTP://files:2121/x", "", 0, "files", 2121, "/x", "FTP://files:2121/x", ""},
        {"gopher://hole/", "", 0, "hole", 70, "/", "gopher://hole/", ""},
        {"https://secure/", "", 8443, "secure", 80, "/", "https://secure/", ""},
        {"server/a.htm", "", 0, "server", 80, "/a.htm", "server/a.htm", ""},
        {"server", "old", 8080, "server", 8080, "/", "server/", ""},
        {"http://server" + longPath, "", 0, "server", 80, longPath.substr(0, 256),
         "http://server" + longPath, ""},
        {"http://server:abc/", "keep", 0, "keep", 0, "", "", "'abc' は正しい整数値ではありません。"},
        {"http://server:/", "keep", 0, "keep", 0, "", "", "'' は正しい整数値ではありません。"},
        {"http://server:99999/", "keep", 0, "keep", 0, "", "", "'99999' は正しいポート番号ではありません。"},
        {"", "keep", 0, "keep", 0, "", "", "URL が空白です"},
    };
    for (const UrlCase& c : cases) {
        SCOPED_TRACE(c.url);
        UrlProbe http;
        http.Host = c.host;
        http.Port = c.port;
        if (!c.error.empty()) {
            try {
                http.Parse(c.url);
                ADD_FAILURE() << "no exception";
            } catch (const Exception& e) {
                EXPECT_EQ(e.Message(), c.error);
                EXPECT_EQ(c.url.empty(), dynamic_cast<const EConvertError*>(&e) == nullptr);
            }
            EXPECT_EQ(http.Host, c.expectedHost);
            continue;
        }
        http.Parse(c.url);
        EXPECT_EQ(http.Host, c.expectedHost);
        EXPECT_EQ(http.Port, c.expectedPort);
        EXPECT_EQ(http.RequestPath(), c.expectedPath);
        EXPECT_EQ(http.URL(), c.expectedUrl);
    }
}

TEST_F(HttpTest, BadUrlsOpenNoConnection)
{
    ScriptedHttpServer server;
    ViaProxy(server);
    EXPECT_THROW(http_.Get(""), Exception);
    EXPECT_THROW(http_.Get("http://server:x/"), EConvertError);
    EXPECT_FALSE(server.WaitForConnections(1, Ms{200}));
}

// ---- outcomes ----

struct OutcomeCase {
    const char* name;
    std::string reply;
    int code;
    bool success;
    bool failure;
    bool authentication;
};

TEST_F(HttpTest, ReplyCodesGiveEventsAndTheBodyIsAlwaysSaved)
{
    const std::string body = "<HTML><BODY>page text</BODY></HTML>\r\n";
    const std::vector<OutcomeCase> cases = {
        {"200", fixtures::HttpHead(200, "OK") + body, 200, true, false, false},
        {"404 error page", fixtures::HttpHead(404, "Not Found") + body, 404, false, true, false},
        {"500", fixtures::HttpHead(500, "Internal Server Error") + body, 500, false, true, false},
        {"401", fixtures::HttpHead(401, "Unauthorized") + body, 401, false, true, true},
        {"status line without a number", "HTTP/1.0 OK\r\n\r\n" + body, 0, true, false, false},
        {"404 without a reason", "HTTP/1.0 404\r\n\r\n" + body, 404, false, true, false},
        {"LF line ends", "HTTP/1.0 200 OK\nServer: x\n\n" + body, 200, true, false, false},
    };
    for (const OutcomeCase& c : cases) {
        SCOPED_TRACE(c.name);
        ScriptedHttpServer server({Reply::Raw(c.reply)});
        statuses_.clear();
        http_.ReportLevel = 2;
        std::vector<CmdType> successes, failures;
        int authentications = 0;
        http_.OnSuccess = [&](CmdType cmd) { successes.push_back(cmd); };
        http_.OnFailure = [&](CmdType cmd) { failures.push_back(cmd); };
        http_.OnAuthenticationNeeded = [&](TComponent* sender) {
            EXPECT_EQ(sender, &http_);
            ++authentications;
        };
        http_.Get(Local(server.Port(), "/page.html"));
        EXPECT_EQ(http_.ReplyNumber, c.code);
        EXPECT_EQ(BodyFile(), body);
        EXPECT_EQ(server.RequestCount(), 1);
        EXPECT_EQ(successes, c.success ? std::vector<CmdType>{CmdType::Get} : std::vector<CmdType>{});
        EXPECT_EQ(failures, c.failure ? std::vector<CmdType>{CmdType::Get} : std::vector<CmdType>{});
        EXPECT_EQ(authentications, c.authentication ? 1 : 0);
        EXPECT_EQ(CountStatus(Completed), c.success ? 1 : 0);
        EXPECT_EQ(http_.Header, c.reply.substr(0, c.reply.size() - body.size()));
    }
}

TEST_F(HttpTest, ContentLengthSetsBytesTotalButNeverCutsTheBody)
{
    const std::string body(20000, 'b');
    ScriptedHttpServer server({Reply::Status(200, "OK", body, {{"Content-Length", "    1234"}}),
                               Reply::Status(200, "OK", "text body", {{"Content-Length", "3"}})});
    http_.Get(Local(server.Port(), "/big.jpg"));
    EXPECT_EQ(http_.BytesTotal, 1234);
    EXPECT_EQ(BodyFile(), body);

    // The same for a body taken as text, with the head kept in a file.
    http_.InputFileMode = false;
    http_.OutputFileMode = true;
    http_.Header = (temp_.Path() / "head.txt").string();
    http_.Get(Local(server.Port(), "/small.txt"));
    EXPECT_EQ(http_.Body, "text body");
    EXPECT_EQ(http_.BytesTotal, 3);
    EXPECT_EQ(FileBytes(http_.Header), fixtures::HttpHead(200, "OK", {{"Content-Length", "3"}}));

    // A reset after every announced byte has arrived costs nothing.
    const std::string whole = fixtures::HttpHead(200, "OK", {{"Content-Length", "5"}}) + "hello";
    ScriptedHttpServer resetting({Reply::Steps({Step::Send(whole), Step::Delay(Ms{100}), Step::Reset()})});
    http_.InputFileMode = true;
    http_.Body = (temp_.Path() / "whole.jpg").string();
    http_.Get(Local(resetting.Port(), "/whole.jpg"));
    EXPECT_EQ(BodyFile(), "hello");
}

// ---- the level-2 completion report ----

TEST_F(HttpTest, ReportLevelFiltersTheCompletionReport)
{
    struct Row {
        int level;
        int completions;
        bool othersToo;
    };
    for (const Row& row : {Row{0, 0, false}, Row{1, 0, false}, Row{2, 1, false}, Row{8, 1, true}}) {
        SCOPED_TRACE(row.level);
        ScriptedHttpServer server({Reply::Status(200, "OK", "x")});
        statuses_.clear();
        http_.ReportLevel = row.level;
        http_.Get(Local(server.Port(), "/"));
        EXPECT_EQ(CountStatus(Completed), row.completions);
        EXPECT_EQ(statuses_.size() > static_cast<size_t>(row.completions), row.othersToo);
        if (row.level == 2) {
            EXPECT_EQ(http_.Status, Completed);  // the closing reports are above the level
        }
    }
}

// ---- redirects ----

TEST_F(HttpTest, RedirectWithCookieIsFollowedAsGetAndOverwritesTheFile)
{
    ScriptedHttpServer server;
    const std::string location = Local(server.Port(), "/b.htm");
    server.Add(Reply::Status(302, "Found", "<HTML>moved, and a longer body than the next one</HTML>",
                             {{"Set-Cookie", "old=1"}, {"Location", location}, {"Set-Cookie", "id=42; path=/"}}));
    server.Add(Reply::Status(200, "OK", "<HTML>b</HTML>"));
    std::vector<std::string> cookiesSeen;
    http_.OnRedirect = [&](bool& handled) {
        cookiesSeen.push_back(http_.HeaderInfo.Cookie);
        EXPECT_FALSE(handled);
    };
    http_.Post(Local(server.Port(), "/a.cgi"), "x=1+2");  // the repetition goes out as GET

    ASSERT_EQ(server.RequestCount(), 2);
    EXPECT_EQ(server.Request(0), "POST /a.cgi HTTP/1.0\r\nHost: 127.0.0.1\r\n" + Accept1 + Accept2 + AgentLine +
                                     TypeLine + "Content-Length: 5\r\n\r\n");
    EXPECT_EQ(server.RequestBody(0), "x=1 2");
    EXPECT_EQ(server.Request(1), "GET /b.htm HTTP/1.0\r\nHost: 127.0.0.1\r\n" + Accept1 + Accept2 + AgentLine +
                                     "Cookie: id=42; path=/\r\n" + TypeLine + "\r\n");
    EXPECT_EQ(cookiesSeen, std::vector<std::string>{"id=42; path=/"});
    EXPECT_EQ(http_.HeaderInfo.Cookie, "id=42; path=/");
    EXPECT_EQ(http_.URL(), location);
    EXPECT_EQ(http_.ReplyNumber, 200);
    EXPECT_EQ(BodyFile(), "<HTML>b</HTML>");
}

TEST_F(HttpTest, BareNameLocationStaysOnTheSameServer)
{
    struct Row {
        const char* name;
        bool proxy;
    };
    for (const Row& row : {Row{"through a proxy", true}, Row{"direct, with a port", false}}) {
        SCOPED_TRACE(row.name);
        ScriptedHttpServer server({Reply::Status(301, "Moved", "", {{"Location", "b.htm"}}),
                                   Reply::Status(200, "OK", "second")});
        TNMHTTP http;
        SetUpLikeMainWindow(http);
        http.Body = (temp_.Path() / "bare.html").string();
        std::string expectedTarget;
        if (row.proxy) {
            http.Proxy = "127.0.0.1";
            http.ProxyPort = server.Port();
            http.Get("http://www.fotoarchive.com/cgi-bin/a.htm");
            expectedTarget = "http://www.fotoarchive.com/b.htm";
        } else {
            http.Get(Local(server.Port(), "/cgi-bin/a.htm"));
            expectedTarget = "/b.htm";
            EXPECT_EQ(http.URL(), Local(server.Port(), "/b.htm"));
        }
        ASSERT_EQ(server.RequestCount(), 2);
        EXPECT_EQ(server.Request(1).substr(0, server.Request(1).find("\r\n")),
                  "GET " + expectedTarget + " HTTP/1.0");
        EXPECT_EQ(FileBytes(http.Body), "second");
    }
}

TEST_F(HttpTest, OnRedirectHandledEndsTheCycle)
{
    ScriptedHttpServer server({Reply::Status(302, "Found", "redirect page",
                                             {{"Location", "http://elsewhere/next.htm"}, {"Set-Cookie", "c=1"}})});
    int calls = 0;
    http_.OnRedirect = [&](bool& handled) {
        ++calls;
        handled = true;
    };
    http_.Get(Local(server.Port(), "/start.htm"));
    EXPECT_EQ(calls, 1);
    EXPECT_EQ(server.RequestCount(), 1);
    EXPECT_EQ(http_.URL(), "http://elsewhere/next.htm");
    EXPECT_EQ(http_.HeaderInfo.Cookie, "c=1");
    EXPECT_EQ(http_.ReplyNumber, 302);
    EXPECT_EQ(BodyFile(), "redirect page");
}

TEST_F(HttpTest, EndlessRedirectsStopAtTheBound)
{
    struct Row {
        const char* name;
        Headers headers;
    };
    const std::vector<Row> rows = {
        {"to itself", {{"Location", "http://www.fotoarchive.com/loop.htm"}}},
        {"without a location", {}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        ScriptedHttpServer server([&](const std::string&, int i) {
            return Reply::Status(302, "Found", "hop " + std::to_string(i), row.headers);
        });
        ViaProxy(server);
        try {
            http_.Get("http://www.fotoarchive.com/loop.htm");
            ADD_FAILURE() << "no exception";
        } catch (const Exception& e) {
            EXPECT_EQ(e.Message(), "リダイレクトの回数が上限 (20 回) を超えました");
        }
        EXPECT_EQ(server.RequestCount(), 1 + TNMHTTP::MaxRepetitions);
        EXPECT_EQ(BodyFile(), "hop " + std::to_string(TNMHTTP::MaxRepetitions));
    }
    // The component stays usable.
    ScriptedHttpServer server({Reply::Status(200, "OK", "fine")});
    ViaProxy(server);
    http_.Get("http://www.fotoarchive.com/a.htm");
    EXPECT_EQ(BodyFile(), "fine");
}

// A value with a control character is not taken, and a cookie goes back only to its host.
TEST_F(HttpTest, ServerTextsReachRequestsOnlyWhenSafe)
{
    ScriptedHttpServer server({
        Reply::Raw("HTTP/1.0 302 Found\r\nSet-Cookie: id=1\r\r\nLocation: http://www.fotoarchive.com/b.htm\r\r\n\r\n"),
        Reply::Raw("HTTP/1.0 302 Found\r\nSet-Cookie: id=7\r\nLocation: http://www.pixhaven.com/c.htm\r\n\r\n"),
        Reply::Status(200, "OK", "elsewhere"),
        Reply::Status(200, "OK", "home"),
    });
    ViaProxy(server);
    http_.Get("http://www.fotoarchive.com/a.htm");
    http_.Get("http://www.fotoarchive.com/d.htm");

    ASSERT_EQ(server.RequestCount(), 4);
    EXPECT_EQ(server.Request(1).substr(0, server.Request(1).find('\r')), "GET http://www.fotoarchive.com/a.htm HTTP/1.0");
    EXPECT_EQ(server.Request(1).find("Cookie"), std::string::npos);
    EXPECT_EQ(server.Request(2).find("Cookie"), std::string::npos);
    EXPECT_NE(server.Request(3).find("\r\nCookie: id=7\r\n"), std::string::npos);
}

// ---- broken servers ----

struct BrokenCase {
    const char* name;
    Reply reply;
    std::string error;
};

TEST_F(HttpTest, ServerThatBreaksTheHeadMakesGetRaise)
{
    const std::string filler = "X-Filler: " + std::string(1000, 'f') + "\r\n";
    std::vector<std::string> huge;
    for (int i = 0; i < 1100; ++i)
        huge.push_back(filler);
    const std::vector<BrokenCase> cases = {
        {"close before any byte", Reply::Steps({Step::Close()}), "接続が閉じられました"},
        {"close inside a header line", Reply::Raw("HTTP/1.0 200 OK\r\nContent-Le"),
         "応答ヘッダの途中で接続が閉じられました"},
        {"close inside the status line", Reply::Raw("HTTP/1.0 20"), "応答ヘッダの途中で接続が閉じられました"},
        {"close before the empty line", Reply::Raw("HTTP/1.0 200 OK\r\nServer: x\r\n"), "接続が閉じられました"},
        {"head above 1 MiB",
         Reply::Steps({Step::Send("HTTP/1.0 200 OK\r\n"), Step::SendPieces(huge, Ms{0}), Step::Stall(Ms{20000})}),
         "応答ヘッダが大きすぎます (1 MiB 超)"},
    };
    for (const BrokenCase& c : cases) {
        SCOPED_TRACE(c.name);
        ScriptedHttpServer server({c.reply});
        try {
            http_.Get(Local(server.Port(), "/"));
            ADD_FAILURE() << "no exception";
        } catch (const ESockError& e) {
            EXPECT_THAT(e.Message(), ::testing::StartsWith(c.error + ": reply to GET / from 127.0.0.1:"));
        }
        EXPECT_FALSE(http_.Connected);
    }
}

TEST_F(HttpTest, RefusedConnectionRaisesWithoutEvents)
{
    const int port = support::FreeLoopbackPort();
    bool anyEvent = false;
    http_.OnFailure = [&](CmdType) { anyEvent = true; };
    http_.OnSuccess = [&](CmdType) { anyEvent = true; };
    EXPECT_THROW(http_.Get(Local(port, "/")), ESockError);
    EXPECT_FALSE(anyEvent);
}

// ---- Abort ----

TEST_F(HttpTest, AbortDuringTheHeadRaises)
{
    ScriptedHttpServer server(
        {Reply::Steps({Step::Send("HTTP/1.0 200 OK\r\nServer: x\r\nX-Par"), Step::Stall(Ms{20000})})});
    OneShot abort([&] { return http_.BufferedCount() > 0; }, [&] { http_.Abort(); });
    try {
        http_.Get(Local(server.Port(), "/"));
        ADD_FAILURE() << "no exception";
    } catch (const EAbortError& e) {
        EXPECT_EQ(e.Message(), "ソケット読込失敗");
    }
    EXPECT_TRUE(abort.Fired());
    EXPECT_FALSE(http_.Connected);
}

TEST_F(HttpTest, AbortDuringTheBodyKeepsThePartialFile)
{
    const std::uint64_t sent = 50000;
    ScriptedHttpServer server({Reply::Steps({Step::Send(fixtures::HttpHead(200, "OK", {{"Content-Length", "99999"}})),
                                             Step::SendGenerated(sent), Step::Stall(Ms{20000})})});
    OneShot abort([&] { return http_.TransferActive && http_.BytesRecvd >= static_cast<long long>(sent); },
                     [&] { http_.Abort(); });
    try {
        http_.Get(Local(server.Port(), "/big.jpg"));
        ADD_FAILURE() << "no exception";
    } catch (const EAbortError& e) {
        EXPECT_EQ(e.Message(), "ソケット送信失敗");
    }
    EXPECT_TRUE(abort.Fired());
    EXPECT_EQ(http_.BytesTotal, 99999);
    EXPECT_EQ(BodyFile(), fixtures::Pattern(0, sent));
    EXPECT_EQ(CountStatus(Completed), 0);
}

TEST_F(HttpTest, AbortWhileIdleDoesNotDisturbTheNextGet)
{
    OneShot abort(10, [&] { http_.Abort(); });
    ASSERT_TRUE(support::PumpUntil([&] { return abort.Fired(); }));

    ScriptedHttpServer server({Reply::Status(200, "OK", "after abort")});
    http_.Get(Local(server.Port(), "/"));
    EXPECT_EQ(BodyFile(), "after abort");

    // Nor does an abort that ended a request leave anything behind for the next one.
    ScriptedHttpServer stalled({Reply::Steps({Step::Send("HTTP/1.0 200 OK\r\nX: y"), Step::Stall(Ms{20000})}),
                                Reply::Status(200, "OK", "fresh")});
    OneShot second([&] { return http_.BufferedCount() > 0; }, [&] { http_.Abort(); });
    EXPECT_THROW(http_.Get(Local(stalled.Port(), "/")), EAbortError);
    http_.Get(Local(stalled.Port(), "/"));
    EXPECT_EQ(http_.ReplyNumber, 200);
    EXPECT_EQ(BodyFile(), "fresh");
}

// ---- persistent connections ----

// An HTTP/1.1 reply with its head lines; `keep` leaves the connection open for the next request.
Reply Http11(const std::string& lines, const std::string& body, bool keep = true, const std::string& interim = "")
{
    Reply reply = Reply::Raw(interim + "HTTP/1.1 200 OK\r\n" + lines + "\r\n" + body);
    reply.keepOpen = keep;
    return reply;
}

struct KeepAliveCase {
    const char* name;
    bool keepAlive;
    std::vector<Reply> replies;
    std::vector<std::string> outcomes;  // per GET: the body, or "!" and the start of the error
    std::vector<int> connections;       // the connection of each request head the server read
};

TEST_F(HttpTest, KeepAliveReusesConnectionsAndReadsEachReplyToItsEnd)
{
    const std::string two = "Content-Length: 3\r\n";
    const std::vector<KeepAliveCase> cases = {
        {"reuse", true, {Http11(two, "one"), Http11(two, "two")}, {"one", "two"}, {0, 0}},
        {"chunked", true, {Http11("Transfer-Encoding: chunked\r\n", "4;x=1\r\nWiki\r\n5\r\npedia\r\n0\r\nT: y\r\n\r\n"),
                           Http11(two, "two")}, {"Wikipedia", "two"}, {0, 0}},
        {"bad chunk size", true, {Http11("Transfer-Encoding: chunked\r\n", "4x\r\nWiki\r\n0\r\n\r\n")},
         {"!チャンクの大きさが読めません: reply to GET /0"}, {0}},
        {"chunk cut short", true, {Http11("Transfer-Encoding: chunked\r\n", "a\r\nWiki", false)},
         {"!チャンク形式の応答本体の途中で接続が閉じられました: reply to GET /0"}, {0}},
        {"Connection: close", true, {Http11(two + "Connection: close\r\n", "one"), Http11(two, "two")},
         {"one", "two"}, {0, 1}},
        {"idle close", true, {Http11(two, "one"), Reply::Steps({Step::Close()}), Http11(two, "two")},
         {"one", "two"}, {0, 0, 1}},
        {"reset mid-reply", true,
         {Http11(two, "one"), Reply::Steps({Step::Send("HTTP/1.1 200 OK\r\nContent-Length: 9\r\n\r\nabc"),
                                            Step::Delay(Ms{100}), Step::Reset()})},
         {"one", "!10054:Connection reset by peer: reply to GET /1"}, {0, 0}},
        {"off", false, {Reply::Status(200, "OK", "one"), Reply::Status(200, "OK", "two")}, {"one", "two"}, {0, 1}},
        {"interim replies first", true,
         {Http11(two, "one", true, "HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 103 Early Hints\r\nLink: </a.css>\r\n\r\n"),
          Http11(two, "two")},
         {"one", "two"}, {0, 0}},
        {"no status code", true, {Reply::Raw("HTTP/1.1 OK\r\n" + two + "\r\none"), Http11(two, "two")},
         {"!unusable reply: HTTP/1.1 OK", "two"}, {0, 1}},
        {"bytes after the body", true, {Http11(two, "oneHTTP/1.1 200 OK\r\n" + two + "\r\nbad"), Http11(two, "two")},
         {"one", "two"}, {0, 1}},
        // A proxy that keeps the connection after a sized reply: the body ends at its length,
        // not at a close that comes only at the proxy's idle time-out.
        {"sized reply on a connection the proxy keeps", false,
         {Reply::Steps({Step::Send("HTTP/1.1 200 OK\r\n" + two + "Proxy-Connection: keep-alive\r\n\r\noneXYZ"),
                        Step::Stall(Ms{3000})}),
          Reply::Steps({Step::Send("HTTP/1.0 200 OK\r\n" + two + "Connection: keep-alive\r\n\r\ntwoXYZ"),
                        Step::Stall(Ms{3000})})},
         {"one", "two"}, {0, 1}},
    };
    for (const KeepAliveCase& c : cases) {
        SCOPED_TRACE(c.name);
        ScriptedHttpServer server(c.replies);
        http_.KeepAlive = c.keepAlive;
        for (size_t i = 0; i < c.outcomes.size(); ++i) {
            const std::string& outcome = c.outcomes[i];
            try {
                http_.Get(Local(server.Port(), "/" + std::to_string(i)));
                EXPECT_EQ(BodyFile(), outcome);
            } catch (const ESockError& e) {
                EXPECT_THAT("!" + e.Message(), ::testing::StartsWith(outcome));
            }
        }
        http_.Disconnect();
        const std::string port = std::to_string(server.Port());
        const std::string rest = Accept1 + Accept2 + AgentLine + TypeLine + "\r\n";
        const auto sequence = server.Sequence();
        ASSERT_EQ(sequence.size(), c.connections.size());
        for (size_t k = 0; k < sequence.size(); ++k) {
            EXPECT_EQ(sequence[k].first, c.connections[k]);
            EXPECT_THAT(sequence[k].second, ::testing::EndsWith(c.keepAlive ? " HTTP/1.1\r\nHost: 127.0.0.1:" + port + "\r\n" + rest
                                                                          : " HTTP/1.0\r\nHost: 127.0.0.1\r\n" + rest));
        }
        EXPECT_EQ(server.Connections(), c.connections.back() + 1);
    }
}

// Bytes a server sends on a kept connection while it is idle are no reply to the next request:
// that request goes over a fresh connection, whether passes of the loop have read them or they
// still wait in the socket.
TEST_F(HttpTest, KeptConnectionThatBroughtUnaskedBytesIsNotReused)
{
    for (const bool passes : {true, false}) {
        SCOPED_TRACE(passes ? "read by passes of the loop" : "still in the socket");
        Reply first = Reply::Steps({Step::Send("HTTP/1.1 200 OK\r\nContent-Length: 3\r\n\r\none"),
                                    Step::Delay(Ms{20}), Step::Send("HTTP/1.1 200 OK\r\nContent-Length: 3\r\n\r\nbad")});
        first.keepOpen = true;
        ScriptedHttpServer server({first, Http11("Content-Length: 3\r\n", "two")});
        http_.KeepAlive = true;
        http_.Get(Local(server.Port(), "/0"));
        EXPECT_EQ(BodyFile(), "one");
        const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(500);
        while (std::chrono::steady_clock::now() < until) {
            if (passes)
                platform::WaitPass(50);
            else
                std::this_thread::sleep_for(Ms{50});
        }

        http_.Get(Local(server.Port(), "/1"));

        EXPECT_EQ(BodyFile(), "two");
        EXPECT_EQ(server.Connections(), 2);
        http_.Disconnect();
    }
}

TEST_F(HttpTest, HeaderFileThatCannotBeCreatedRaises)
{
    ScriptedHttpServer server({Reply::Status(200, "OK", "x")});
    http_.OutputFileMode = true;
    http_.Header = (temp_.Path() / "missing" / "head.txt").string();
    try {
        http_.Get(Local(server.Port(), "/"));
        ADD_FAILURE() << "no exception";
    } catch (const EInOutError& e) {
        EXPECT_EQ(e.Message(), "ファイル " + http_.Header + " を作成できません");
    }
    EXPECT_FALSE(http_.Connected);
}

}  // namespace
