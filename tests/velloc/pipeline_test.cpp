#include "velloc/pipeline.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <ctime>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/clock.h"
#include "tests/support/cgi_runner.h"
#include "tests/support/served_site.h"
#include "velloc/metrics/metrics_store.h"
#include "velloc/request/event_log.h"

namespace {

// One Site serving request after request, as a long-lived process does.
class ServeRequestTest : public ::testing::Test {
 protected:
  ServeRequestTest() : site_(testing_support::facts_in(dir_)) {}

  std::string serve(const char* query, std::vector<std::string> headers = {}) {
    headers.push_back(std::string("QUERY_STRING=") + query);
    if (headers.front().rfind("REQUEST_METHOD=", 0) != 0) headers.push_back("REQUEST_METHOD=GET");
    return testing_support::serve_once(site_, headers);
  }

  testing_support::TempDir dir_;
  Site site_;
};

TEST_F(ServeRequestTest, ASettingsChangeTakesEffectAtTheNextRequest) {
  dir_.write("VELLOC.ini", "[Velloc]\nLOGFILE=NUL\nAllowDebug=0\n");
  const char* form = "DEBUG_VARIABLES=1&DISABLE_MAIL=1&REDIRECT=/done.htm";
  EXPECT_EQ("Location: /done.htm\n\n", serve(form));
  EXPECT_EQ("Location: /done.htm\n\n", serve(form));
  // The same size, so only the file's times or inode can tell the change.
  dir_.write("VELLOC.ini", "[Velloc]\nLOGFILE=NUL\nAllowDebug=1\n");
  EXPECT_EQ(0u, serve(form).find("Content-type: text/html\n\n<PRE>\nForm Data\n"));
  dir_.write("VELLOC.ini", "[Velloc]\nLOGFILE=NUL\nAllowDebug=0\nReferers=elsewhere.example\n");
  EXPECT_NE(std::string::npos, serve(form).find("Insufficent Permissions"));
}

// A worker takes a changed settings file only without an error of `velloc --check`; a
// warning does not stop it. Each problem of a version taken is logged once, at level 1;
// a run of its own logs the problems of its files every time.
TEST_F(ServeRequestTest, AWorkerPassesOverAVersionWithAnError) {
  site_.keep_last_good_settings();
  // Each version replaces the file by rename, as an editor saves it: whole at once.
  auto save = [&](const std::string& content) {
    dir_.write("VELLOC.new", content);
    ASSERT_EQ(0, std::rename(dir_.file("VELLOC.new").c_str(), dir_.file("VELLOC.ini").c_str()));
  };
  const std::string log = "[Velloc]\nLOGFILE=" + dir_.file("log.txt") + "\n";
  auto logged = [&] {
    std::string text = testing_support::read_file(dir_.file("log.txt"));
    std::remove(dir_.file("log.txt").c_str());
    std::string problems;
    for (std::size_t at = 0; (at = text.find("] Settings problem: ", at)) != std::string::npos;)
      problems += text.substr(at + 2, text.find('\n', at) + 1 - at - 2), at += 2;
    for (std::size_t at; (at = problems.find(dir_.path() + "/")) != std::string::npos;)
      problems.erase(at, dir_.path().size() + 1);
    return problems;
  };
  save(log + "AllowDebug=1\nSMPT=x\n");
  const char* form = "DEBUG_VARIABLES=1&DISABLE_MAIL=1&REDIRECT=/done.htm";
  const std::string debug = "Content-type: text/html\n\n<PRE>\nForm Data\n";
  EXPECT_EQ(0u, serve(form).find(debug));
  EXPECT_EQ(0u, serve(form).find(debug));
  EXPECT_EQ("Settings problem: VELLOC.ini:4: warning: SMPT: unknown key; did you mean SMTP?\n",
            logged());
  save(log + "AllowDebug=0\nArchive=yes\n");
  EXPECT_EQ(0u, serve(form).find(debug));
  EXPECT_EQ(0u, serve(form).find(debug));
  EXPECT_EQ("", logged());
  save(log + "AllowDebug=0\nArchiv=1\n");
  EXPECT_EQ("Location: /done.htm\n\n", serve(form));
  EXPECT_EQ("Location: /done.htm\n\n", serve(form));
  EXPECT_EQ("Settings problem: VELLOC.ini:4: warning: Archiv: unknown key; did you mean Archive?\n",
            logged());
  Site cgi(testing_support::facts_in(dir_));
  testing_support::serve_once(cgi, {"QUERY_STRING=DISABLE_MAIL=1", "REQUEST_METHOD=GET"});
  testing_support::serve_once(cgi, {"QUERY_STRING=DISABLE_MAIL=1", "REQUEST_METHOD=GET"});
  const std::string problem =
      "Settings problem: VELLOC.ini:4: warning: Archiv: unknown key; did you mean Archive?\n";
  EXPECT_EQ(problem + problem, logged());
}

// A preflight ends the run once the settings and the profile are read; other
// requests from an allowed origin may read every answer, from another are refused.
TEST_F(ServeRequestTest, CrossOriginRequests) {
  dir_.write("VELLOC.ini",
             "[Velloc]\nLOGFILE=" + dir_.file("log.txt") +
                 "\nLOG_LEVEL=15\nReceiptNumber=5\nMaxFields=5\n"
                 "AllowedOrigins=https://a.example\n[Form p]\nAllowedOrigins=https://p.example\n"
                 "DISABLE_MAIL=1\nREDIRECT=/done.htm\n");
  const std::string preflight_204 =
      "Status: 204 No Content\nAccess-Control-Allow-Origin: https://a.example\n"
      "Access-Control-Allow-Methods: POST\nAccess-Control-Allow-Headers: content-type\n"
      "Access-Control-Max-Age: 600\nVary: Origin\n\n";
  const std::string refused = "Status: 403 Forbidden\n\n";
  const std::string options = "REQUEST_METHOD=OPTIONS";
  const std::string asks = "HTTP_ACCESS_CONTROL_REQUEST_METHOD=POST";
  const std::string wants = "HTTP_ACCESS_CONTROL_REQUEST_HEADERS=content-type";
  const std::string from_a = "HTTP_ORIGIN=https://a.example";
  const std::string from_p = "HTTP_ORIGIN=https://p.example";
  const std::string from_evil = "HTTP_ORIGIN=https://evil.example";
  const char* form = "RECEIPT_NUMBER=1&DISABLE_MAIL=1&REDIRECT=/done.htm";
  struct Case {
    std::string query;
    std::vector<std::string> headers;
    std::string response;
  };
  const Case cases[] = {
      {form, {options, asks, wants, from_a}, preflight_204},
      {form, {options, asks, from_evil}, refused},
      {form, {options, asks}, refused},
      {"FORM_PROFILE=p", {options, asks, from_a}, refused},
      {"FORM_PROFILE=unknown", {options, asks, from_a}, refused},
      {form,
       {from_a, "HTTP_REFERER=https://a.example/f.htm"},
       "Access-Control-Allow-Origin: https://a.example\nVary: Origin\nLocation: /done.htm\n\n"},
      {"FORM_PROFILE=p&DISABLE_MAIL=1&REDIRECT=/done.htm",
       {from_p},
       "Access-Control-Allow-Origin: https://p.example\nVary: Origin\nLocation: /done.htm\n\n"},
      {form,
       {"HTTP_ORIGIN=http://forms.example:8080", "HTTP_HOST=forms.example:8080"},
       "Location: /done.htm\n\n"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.response, serve(c.query.c_str(), c.headers)) << c.query;
    EXPECT_EQ(std::string::npos, dir_.read("log.txt").find("Velloc Failed")) << c.query;
  }
  // Two submissions took a receipt number; the preflights none.
  EXPECT_NE(std::string::npos, dir_.read("VELLOC.ini").find("ReceiptNumber=7"));

  std::string page = serve(form, {from_evil});
  EXPECT_NE(std::string::npos, page.find("Origin Not Allowed!"));
  EXPECT_EQ(std::string::npos, page.find("Access-Control"));
  EXPECT_NE(std::string::npos,
            dir_.read("log.txt").find("] Origin not allowed: https://evil.example\n"));
  EXPECT_NE(std::string::npos, dir_.read("VELLOC.ini").find("ReceiptNumber=8"));

  // A request that cannot be decoded is answered before any profile is known: the
  // site-wide list says who may read the answer.
  std::string undecoded =
      serve("a=1&b=2&c=3&d=4&e=5&f=6", {from_a, "HTTP_ACCEPT=application/json"});
  EXPECT_EQ(0u, undecoded.find("Status: 413 Content Too Large\n"
                               "Access-Control-Allow-Origin: https://a.example\nVary: Origin\n"))
      << undecoded;
  EXPECT_EQ(std::string::npos,
            serve("a=1&b=2&c=3&d=4&e=5&f=6", {from_evil}).find("Access-Control"));
}

// With ProfilesOnly=1 a preflight, which carries no fields, is judged by the
// settings' AllowedOrigins; the post that follows must still name its profile.
TEST_F(ServeRequestTest, PreflightsWithProfilesOnly) {
  dir_.write("VELLOC.ini", "[Velloc]\nLOGFILE=" + dir_.file("log.txt") +
                               "\nProfilesOnly=1\nAllowedOrigins=https://a.example\n"
                               "[Form p]\nDISABLE_MAIL=1\n");
  const std::string preflight_204 =
      "Status: 204 No Content\nAccess-Control-Allow-Origin: https://a.example\n"
      "Access-Control-Allow-Methods: POST\nAccess-Control-Max-Age: 600\nVary: Origin\n\n";
  const std::string refused = "Status: 403 Forbidden\n\n";
  const std::vector<std::string> from_a = {"REQUEST_METHOD=OPTIONS",
                                           "HTTP_ACCESS_CONTROL_REQUEST_METHOD=POST",
                                           "HTTP_ORIGIN=https://a.example"};
  std::vector<std::string> from_evil = from_a;
  from_evil.back() = "HTTP_ORIGIN=https://evil.example";
  const struct {
    const char* query;
    std::vector<std::string> headers;
    std::string response;
  } cases[] = {
      {"", from_a, preflight_204},
      {"FORM_PROFILE=p", from_a, preflight_204},
      {"FORM_PROFILE=unknown", from_a, refused},
      {"", from_evil, refused},
  };
  for (const auto& c : cases) EXPECT_EQ(c.response, serve(c.query, c.headers)) << c.query;
  std::string log = dir_.read("log.txt");
  EXPECT_NE(std::string::npos,
            log.find("] Preflight from an origin not allowed: https://evil.example\n"));
  EXPECT_EQ(std::string::npos, log.find("Unknown form profile")) << log;
  EXPECT_NE(std::string::npos,
            serve("name=x", {"HTTP_ORIGIN=https://a.example"}).find("Unknown Form!"));
  // Without a single field there is no submission to refuse.
  EXPECT_NE(std::string::npos,
            serve("", {"HTTP_ORIGIN=https://a.example"}).find("carried no form fields"));
}

// The path decides the room: the health endpoints and the metrics only while the
// settings turn them on, the form otherwise; a request without any field runs nothing.
TEST_F(ServeRequestTest, TheRouterChoosesOneRoomByPath) {
  dir_.write("VELLOC.ini", "[Velloc]\nLOGFILE=" + dir_.file("log.txt") +
                               "\nLOG_LEVEL=5\nHealth=1\nMetrics=1\n"
                               "MetricsToken=0123456789abcdef0123456789abcdef\n");
  MetricsStore store;
  const std::string health =
      "Status: 200 OK\nContent-Type: application/health+json\n"
      "Cache-Control: no-store\nX-Content-Type-Options: nosniff\n\n";
  const std::string not_found =
      "Status: 404 Not Found\nContent-Type: text/plain; charset=utf-8\n"
      "Cache-Control: no-store\nX-Content-Type-Options: nosniff\n\n"
      "Not Found\n";
  const std::string local = "REMOTE_ADDR=127.0.0.1";
  const struct {
    const char* path;
    std::vector<std::string> headers;
    bool counting;       // the Site counts (a server's worker), or not (a CGI run)
    std::string starts;  // the response begins so
    const char* holds;   // and holds this
  } cases[] = {
      {"/healthz", {local}, false, health + R"({"status":"pass"})", ""},
      {"/readyz",
       {local},
       false,
       health + R"({"status": "pass", "checks": {"settings": [{"status": "pass"}], "store")",
       "\"store\""},
      {"/metrics", {local}, false, not_found, ""},
      {"/metrics",
       {local},
       true,
       "Status: 200 OK\nContent-Type: text/plain; version=0.0.4",
       "velloc_build_info"},
      {"/metrics", {"REMOTE_ADDR=10.1.2.3"}, true, not_found, ""},
      {"/metrics",
       {"REMOTE_ADDR=10.1.2.3", "HTTP_AUTHORIZATION=Bearer 0123456789abcdef0123456789abcdef"},
       true,
       "Status: 200 OK",
       "velloc_submissions_total{form=\"none\",outcome=\"accepted\"} 0"},
      {"",
       {local, "SCRIPT_NAME=/cgi-bin/velloc"},
       false,
       "Content-type: text/html\n\n<HTML>",
       "<A HREF=\"/cgi-bin/velloc/healthz\">"},
      {"",
       {local, "HTTP_ACCEPT=application/json"},
       false,
       "Status: 200 OK\nContent-Type: application/json",
       R"({"ok": true, "service": "velloc")"},
      {"/inbox", {local}, false, "Content-type: text/html\n\n<HTML>", "carried no form fields"},
  };
  for (const auto& c : cases) {
    site_.set_metrics(c.counting ? &store : nullptr, {});
    std::vector<std::string> headers = c.headers;
    headers.push_back(std::string("PATH_INFO=") + c.path);
    std::string response = serve("", headers);
    EXPECT_EQ(0u, response.find(c.starts)) << c.path << "\n" << response;
    EXPECT_NE(std::string::npos, response.find(c.holds)) << c.path << "\n" << response;
  }
  EXPECT_NE(std::string::npos, dir_.read("log.txt").find("] No form fields: nothing done\n"));
  dir_.write("VELLOC.ini", "[Velloc]\nLOGFILE=NUL\n");
  EXPECT_NE(std::string::npos, serve("", {"PATH_INFO=/healthz"}).find("carried no form fields"));
}

// Each step's refusal, as a script that asks for JSON sees it: the status and the
// error code say why, and an incomplete form is answered with its fields even
// where its page would have been a redirect or a template.
TEST_F(ServeRequestTest, EveryRefusalSaysWhyInJson) {
  dir_.write("VELLOC.ini",
             "[Velloc]\nLOGFILE=NUL\nSMTP=127.0.0.1:1\nHoneypotField=website\n"
             "AllowedRecipients=owner@example.com\n[Form shop]\nRECIPIENT=owner@example.com\n");
  const std::pair<const char*, const char*> cases[] = {
      {"FORM_PROFILE=none", "Status: 404 Not Found\n\"error\": \"unknown_form\""},
      {"RECIPIENT=other@example.com", "Status: 403 Forbidden\n\"error\": \"recipient\""},
      {"REQUIRED=name&REDIR_MISSING=/missing.htm&TEMPLATE_MISSING=missing.htm",
       "Status: 422 Unprocessable Content\n\"error\": \"missing_fields\""},
      {"FORM_PROFILE=shop&name=Jo", "Status: 502 Bad Gateway\n\"error\": \"delivery_failed\""},
      {"website=spam&REDIRECT=/done.htm", "Status: 200 OK\n\"ok\": true, \"next\": \"/done.htm\""},
  };
  for (const auto& [form, expected] : cases) {
    std::string response = serve(form, {"HTTP_ACCEPT=application/json"});
    std::string_view wanted(expected);
    std::size_t status_end = wanted.find('\n') + 1;
    EXPECT_EQ(wanted.substr(0, status_end), response.substr(0, status_end)) << form;
    EXPECT_NE(std::string::npos, response.find(wanted.substr(status_end))) << form << response;
  }
  dir_.write("VELLOC.ini", "[Velloc]\nLOGFILE=NUL\nReferers=elsewhere.example\nResponse=json\n");
  EXPECT_EQ(0u, serve("DISABLE_MAIL=1").find("Status: 403 Forbidden\n"));
}

// Log lines carry the Site's time, and each request opens the log by its name again,
// so that a log moved away between two requests is started anew by the next.
TEST_F(ServeRequestTest, TheLogOfEachRequestByTheSiteClock) {
  const std::time_t at = 1112173503;
  platform::FixedClock clock(std::chrono::system_clock::from_time_t(at));
  site_.set_clock(clock);
  dir_.write("VELLOC.ini",
             "[Velloc]\nLOGFILE=" + dir_.file("log.txt") + "\nAllowedOrigins=https://a.example\n");
  std::tm local = {};
  localtime_r(&at, &local);
  const std::string lines =
      format_log_line(local, getpid(), "Origin not allowed: https://evil.example\n") +
      format_log_line(local, getpid(), "Velloc Failed: Origin Not Allowed!");
  serve("NAME=Ann", {"HTTP_ORIGIN=https://evil.example"});
  ASSERT_EQ(0, std::rename(dir_.file("log.txt").c_str(), dir_.file("old.txt").c_str()));
  serve("NAME=Bob", {"HTTP_ORIGIN=https://evil.example"});
  EXPECT_EQ(lines, dir_.read("old.txt"));
  EXPECT_EQ(lines, dir_.read("log.txt"));
}

// A webhook target that takes connections but never answers holds a worker once:
// while its pause lasts, the Site's next submissions do not call it.
TEST_F(ServeRequestTest, AWebhookTargetThatHangsIsNotCalledAgainForAWhile) {
  int listener = socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_LE(0, listener);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  ASSERT_EQ(0, bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address));
  ASSERT_EQ(0, listen(listener, 8));  // connections wait in the backlog, never answered
  ASSERT_EQ(0, getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length));
  const std::string url = "http://127.0.0.1:" + std::to_string(ntohs(address.sin_port)) + "/hook";
  dir_.write("VELLOC.ini", "[Velloc]\nLOGFILE=" + dir_.file("log.txt") +
                               "\nWebhookTimeout=1\nWebhook=" + url + "\n");
  const std::time_t at = 1112173503;
  const std::string failed = "Webhook failed (" + url + "): timed out: ";
  const std::string skipped =
      failed + "not called: its last call timed out less than 60 seconds ago";
  struct Case {
    std::time_t time;
    bool called;
  };
  const Case cases[] = {{at, true}, {at + 1, false}, {at + 59, false}, {at + 60, true}};
  for (const Case& c : cases) {
    platform::FixedClock clock(std::chrono::system_clock::from_time_t(c.time));
    site_.set_clock(clock);
    std::remove(dir_.file("log.txt").c_str());
    serve("NAME=Ann&DISABLE_MAIL=1&REDIRECT=/done.htm");
    std::string log = dir_.read("log.txt");
    EXPECT_NE(std::string::npos, log.find(c.called ? failed : skipped)) << c.time - at << log;
    EXPECT_EQ(c.called, log.find(skipped) == std::string::npos) << c.time - at << log;
  }
  site_.set_clock(platform::system_clock());
  close(listener);
}

}  // namespace
