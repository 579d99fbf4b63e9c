// The inbox served in-process through the pipeline and its responder, over a
// real SQLite archive: the pages with their filters and paging, downloads,
// exports, hostile values, and the actions with and without their token.
#include "velloc/inbox/inbox_step.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

#include "tests/support/cgi_runner.h"
#include "tests/support/served_site.h"
#include "velloc/archive/archive_store.h"
#include "velloc/archive/sha256.h"
#include "velloc/guard/state_store.h"
#include "velloc/inbox/inbox_access.h"

namespace {

constexpr char kSqliteDriver[] = "/usr/lib/x86_64-linux-gnu/odbc/libsqlite3odbc.so";
constexpr std::int64_t kMinute = 60 * 1000;

std::string digest_of(std::string_view data) {
  Sha256 digest;
  digest.update(data);
  return digest.hex_digest();
}

std::int64_t now_ms() {
  using namespace std::chrono;
  return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
}

class InboxStepTest : public ::testing::Test {
 protected:
  InboxStepTest() : site_(testing_support::facts_in(dir_)) {
    write_settings("InboxSecret=s3cret\n");
    dir_.write("files/cv", "PDF bytes");
    std::string error;
    store_ = open_odbc_archive_store(dsn(), &error);
    EXPECT_NE(nullptr, store_) << error;
    add("s1", 3, "contact", "accepted",
        {{"RECIPIENT", "owner@example.com"},
         {"name", "Ann"},
         {"TEMPLATE_MAIL", "mail.txt"},
         {"email", "ann@example.com"},
         {"message", "Hello there"},
         {"x", "4th"}});
    add("s2", 2, "order", "spam",
        {{"name", "<script>alert(1)</script>"},
         {"phone", "=cmd|' /C calc'!A0"},
         {"note", "caf\xC3\xA9 \xFF"},
         {"DISABLE_MAIL", "1"},
         {"shell",
          "a\x1b]0;x\x07"
          "b\xE2\x80\xAE"
          "c\r\nd\te"}},
        {{"file", "r\xC3\xA9sum\"e.pdf", "application/pdf", 9, digest_of("PDF bytes"),
          dir_.file("files/cv")},
         {"file2", "a.txt", "text/plain; x=<y>", 1, digest_of("b"), dir_.file("gone")}});
    add("s3", 1, "contact", "accepted", {{"name", "Carl"}}, {}, {"big", "call-back"});
    Delivery failed;
    failed.id = "d3";
    failed.submission_id = "s3";
    failed.kind = "form_mail";
    failed.target = "owner@example.com";
    failed.status = "pending";
    failed.claim = "c";
    failed.claimed_until = now_ms() + kMinute;
    EXPECT_TRUE(store_->add_delivery(failed, &error)) << error;
    Delivery webhook = failed;
    webhook.id = "d4";
    webhook.kind = "webhook";
    webhook.target = "https://hook:pa55@hooks.example/in?key=k3y";
    EXPECT_TRUE(store_->add_delivery(webhook, &error)) << error;
    EXPECT_TRUE(store_->finish_attempt(
        failed, {0, "SMTP 550 (permanent)", "550 5.1.1 <owner@example.com>: Recipient rejected"},
        "failed", 0, &error))
        << error;
    // An outcome and an attempt recorded before replies were kept.
    EXPECT_TRUE(store_->add_outcome("s3", {"form_mail", "failed", 0, "see the log"}, "", &error))
        << error;
    EXPECT_TRUE(store_->finish_attempt(webhook, {0, "not sent, see the log (temporary)", ""},
                                       "pending", now_ms() + kMinute, &error))
        << error;
  }

  void write_settings(const std::string& secret_line) {
    dir_.write("VELLOC.ini",
               "[Velloc]\nLOGFILE=" + dir_.file("log.txt") + "\nInbox=1\nInboxUsers=ann\n" +
                   secret_line + "Archive=1\nStateDSN=" + dsn() +
                   "\nProfilesOnly=1\nSMTP=127.0.0.1:1\n[Form order]\nDISABLE_MAIL=1\n");
  }
  std::string dsn() const {
    return std::string("DRIVER=") + kSqliteDriver + ";Database=" + dir_.file("state.db");
  }
  void add(const char* id, int minutes_ago, const char* form, const char* status,
           std::vector<std::pair<std::string, std::string>> fields,
           std::vector<ArchivedUpload> uploads = {}, std::vector<std::string> tags = {}) {
    ArchivedSubmission s;
    s.id = id;
    s.received_at = now_ms() - minutes_ago * kMinute;
    s.keep_until = s.received_at + 1000 * kMinute;
    s.form_profile = form;
    s.remote_address = "192.0.2.1";
    s.status = status;
    s.fields = std::move(fields);
    s.uploads = std::move(uploads);
    s.tags = std::move(tags);
    std::string error;
    ASSERT_TRUE(store_->add_submission(s, &error)) << error;
  }

  std::string serve(const std::string& method, const std::string& path, const std::string& query,
                    const std::string& body = "", std::vector<std::string> env = {}) {
    env.insert(env.end(), {"REQUEST_METHOD=" + method, "PATH_INFO=" + path, "QUERY_STRING=" + query,
                           "SCRIPT_NAME=/cgi-bin/velloc", "HTTP_HOST=forms.example",
                           "CONTENT_LENGTH=" + std::to_string(body.size()),
                           "CONTENT_TYPE=application/x-www-form-urlencoded"});
    return testing_support::serve_once(site_, env, body);
  }
  std::string get(const std::string& path, const std::string& query = "") {
    return serve("GET", path, query, "", {"REMOTE_USER=ann"});
  }
  bool kept(const char* id) {
    std::optional<ArchivedSubmission> found;
    std::string error;
    EXPECT_TRUE(store_->find(id, &found, &error)) << error;
    return found.has_value();
  }

  testing_support::TempDir dir_;
  Site site_;
  std::unique_ptr<ArchiveStore> store_;
};

// Each fragment must appear, in the order given; none of `absent` may.
TEST_F(InboxStepTest, PagesAndFilters) {
  struct Case {
    const char* name;
    const char* path;
    const char* query;
    std::vector<std::string> fragments;
    std::vector<std::string> absent;
  };
  const std::string row = "<tr class=\"submission\">";
  const std::string link = "<a href=\"/cgi-bin/velloc/inbox/submission/";
  const Case cases[] = {
      {"newest first, three fields",
       "/inbox",
       "",
       {"Status: 200 OK\n", "Content-Security-Policy: default-src 'none'; style-src 'self'; ",
        "X-Frame-Options: DENY\nReferrer-Policy: same-origin\nCache-Control: no-store\n",
        "Content-Type: text/html; charset=utf-8\n\n", "<svg class=\"chart\"",
        "<title>3 submissions, 1 spam in the last 30 days</title>",
        "<form method=\"get\" class=\"filters\"", link + "s3\">",
        "name=&lt;script&gt;alert(1)&lt;/script&gt;; phone==cmd|&#39; /C calc&#39;!A0; "
        "note=caf\xC3\xA9 \xEF\xBF\xBD</td><td class=\"status status-spam\">spam",
        link + "s2\">", "name=Ann; email=ann@example.com; message=Hello there</td>", link + "s1\">",
        "<span>Page 1</span></p>"},
       {"4th", "<script>", "rel=\"next\"", "rel=\"prev\"", "RECIPIENT=", "TEMPLATE_MAIL="}},
      {"by form", "/inbox", "form=order", {link + "s2\">"}, {link + "s1\"", link + "s3\""}},
      {"spam",
       "/inbox",
       "status=spam",
       {"<option value=\"spam\" selected>", link + "s2\">"},
       {link + "s1\"", link + "s3\""}},
      {"failed delivery",
       "/inbox",
       "status=failed",
       {"call-back</a></td><td class=\"status status-failed\">failed delivery</td>",
        link + "s3\">"},
       {link + "s2\""}},
      {"by tag, each tag a link",
       "/inbox",
       "tag=call-back",
       {"name=Carl <a class=\"tag\" href=\"/cgi-bin/velloc/inbox?tag=big\">big</a> <a "
        "class=\"tag\" href=\"/cgi-bin/velloc/inbox?tag=call-back\">call-back</a></td>",
        link + "s3\">"},
       {link + "s1\"", link + "s2\""}},
      {"search", "/inbox", "q=HELLO", {"value=\"HELLO\"", link + "s1\">"}, {link + "s2\""}},
      {"from tomorrow", "/inbox", "from=2999-01-01", {"No submissions match."}, {row}},
      {"to the epoch", "/inbox", "to=1970-01-01", {"No submissions match."}, {row}},
      {"filters kept in the exports",
       "/inbox",
       "form=a%26b&q=x+y",
       {"/inbox/export.csv?form=a%26b&amp;q=x%20y\">CSV"},
       {}},
      {"one submission",
       "/inbox/submission/s2",
       "",
       {"<h1>Submission s2</h1>",
        "/inbox/submission/s2/release\"><input type=\"hidden\" "
        "name=\"token\" value=\"" +
            inbox_token("s3cret", "ann", "submission/s2/release"),
        "/inbox/submission/s2/resend\"", "/inbox/submission/s2/delete\"",
        "<dl class=\"fields\">\n<dt>name</dt><dd>&lt;script&gt;alert(1)&lt;/script&gt;</dd>",
        "<dt>note</dt><dd>caf\xC3\xA9 \xEF\xBF\xBD</dd>",
        "</dl>\n<h2>Form controls</h2>\n<dl class=\"fields controls\">\n"
        "<dt>DISABLE_MAIL</dt><dd>1</dd>\n</dl>",
        "<a href=\"/cgi-bin/velloc/inbox/upload/s2/1\">r\xC3\xA9sum&quot;e.pdf (application/pdf, "
        "9 bytes)</a>"},
       {"<script>"}},
      {"accepted: no release; a failed delivery's retry",
       "/inbox/submission/s3",
       "",
       {"/inbox/submission/s3/resend\"",
        "<td>form_mail</td><td class=\"status-failed\">failed</td><td>ended by an error</td>",
        "<td>form_mail</td><td>owner@example.com</td>",
        "<td>1970-01-01T00:00:00Z SMTP 550 (permanent): 550 5.1.1 "
        "&lt;owner@example.com&gt;: Recipient rejected</td>",
        "/inbox/delivery/d3/retry\"><input type=\"hidden\" name=\"token\" value=\"" +
            inbox_token("s3cret", "ann", "delivery/d3/retry"),
        "<td>webhook</td><td>https://hooks.example/in?...</td>",
        "<td>1970-01-01T00:00:00Z not sent (temporary)</td>"},
       {"/release\"", "pa55", "k3y", "see the log"}},
      {"no such submission", "/inbox/submission/zz", "", {"Status: 404 Not Found\n"}, {}},
      {"upload",
       "/inbox/upload/s2/1",
       "",
       {"Status: 200 OK\n", "X-Content-Type-Options: nosniff\n",
        "Content-Type: application/pdf\nContent-Disposition: attachment; "
        "filename=\"r__sum_e.pdf\"; filename*=UTF-8''r%C3%A9sum%22e.pdf\n\nPDF bytes"},
       {}},
      {"upload gone", "/inbox/upload/s2/2", "", {"Status: 404 Not Found\n", "file is gone"}, {}},
      {"no such upload", "/inbox/upload/s2/3", "", {"Status: 404 Not Found\n"}, {}},
      {"csv",
       "/inbox/export.csv",
       "form=order",
       {"Content-Type: text/csv; charset=utf-8\nContent-Disposition: attachment; "
        "filename=\"submissions.csv\"",
        "\"s2\",", ",\"'=cmd|' /C calc'!A0\",\"caf\xC3\xA9 \xEF\xBF\xBD\"",
        ",\"a\\x1b]0;x\\x07b\\u202ec\r\nd\te\""},
       {"\"s1\"", "\x1b", "\xE2\x80\xAE"}},
      {"json",
       "/inbox/export.json",
       "",
       {"Content-Type: application/json\n", "[{\"id\": \"s3\"",
        "\"deliveries\": [{\"id\": \"d3\", \"kind\": \"form_mail\"",
        "\"value\": \"\\u003cscript\\u003ealert(1)\\u003c/script\\u003e\"",
        "\"uploads\": [{\"field\": \"file\"", "{\"id\": \"s1\""},
       {"pa55", "k3y"}},
      {"stylesheet", "/inbox/style.css", "", {"Content-Type: text/css; charset=utf-8\n"}, {}},
      {"unknown page", "/inbox/elsewhere", "", {"Status: 404 Not Found\n"}, {}},
  };
  for (const Case& c : cases) {
    std::string page = get(c.path, c.query);
    std::size_t at = 0;
    for (const std::string& fragment : c.fragments) {
      std::size_t found = page.find(fragment, at);
      EXPECT_NE(std::string::npos, found) << c.name << ": " << fragment << "\n" << page;
      if (found != std::string::npos) at = found + fragment.size();
    }
    for (const std::string& fragment : c.absent)
      EXPECT_EQ(std::string::npos, page.find(fragment)) << c.name << ": " << fragment;
  }
}

TEST_F(InboxStepTest, FiftyToAPage) {
  for (int i = 0; i < 50; ++i) {
    std::string id = std::to_string(100 + i);
    add(id.c_str(), 10, "bulk", "accepted", {});
  }
  auto rows = [](const std::string& page) {
    int count = 0;
    for (std::size_t at = page.find("<tr class=\"submission\">"); at != std::string::npos;
         at = page.find("<tr class=\"submission\">", at + 1))
      ++count;
    return count;
  };
  std::string first = get("/inbox");
  EXPECT_EQ(50, rows(first));
  EXPECT_NE(std::string::npos,
            first.find("<a rel=\"next\" href=\"/cgi-bin/velloc/inbox?page=2\">"));
  std::string second = get("/inbox", "page=2");
  EXPECT_EQ(3, rows(second));
  EXPECT_NE(std::string::npos, second.find("<a rel=\"prev\" href=\"/cgi-bin/velloc/inbox\">"));
  EXPECT_EQ(std::string::npos, second.find("rel=\"next\""));
}

// Without InboxSecret the first page that needs one keeps a new secret in the
// state store; every later page, and every worker, signs with that one.
TEST_F(InboxStepTest, WithoutInboxSecretTheStateStoreKeepsOne) {
  write_settings("");
  const std::string page = get("/inbox/submission/s1");
  std::string error;
  auto state = open_odbc_state_store(dsn(), &error);
  ASSERT_NE(nullptr, state) << error;
  std::optional<std::string> secret = state->kept_secret("inbox", "a later candidate", &error);
  ASSERT_TRUE(secret) << error;
  EXPECT_EQ(64u, secret->size());
  EXPECT_EQ(std::string::npos, secret->find_first_not_of("0123456789abcdef")) << *secret;
  const std::string token = inbox_token(*secret, "ann", "submission/s1/delete");
  EXPECT_NE(std::string::npos, page.find("value=\"" + token + "\"")) << page;
  EXPECT_EQ(page, get("/inbox/submission/s1"));
  std::string deleted = serve("POST", "/inbox/submission/s1/delete", "", "token=" + token,
                              {"REMOTE_USER=ann", "HTTP_ORIGIN=http://forms.example"});
  EXPECT_EQ(0u, deleted.find("Status: 303 See Other\n")) << deleted;
  EXPECT_FALSE(kept("s1"));
}

TEST_F(InboxStepTest, AnActionRunsOnlyWithItsTokenFromTheInboxsOrigin) {
  const std::string token = "token=" + inbox_token("s3cret", "ann", "submission/s1/delete");
  const std::vector<std::string> own = {"REMOTE_USER=ann", "HTTP_ORIGIN=http://forms.example"};
  EXPECT_EQ(0u, serve("POST", "/inbox/submission/s1/delete", "", "token=x", own)
                    .find("Status: 403 Forbidden\n"));
  EXPECT_EQ(0u, serve("POST", "/inbox/submission/s1/delete", "", token,
                      {"REMOTE_USER=ann", "HTTP_ORIGIN=http://evil.example"})
                    .find("Status: 403 Forbidden\n"));
  EXPECT_EQ(0u, serve("GET", "/inbox/submission/s1/delete", "", "", own)
                    .find("Status: 405 Method Not Allowed\n"));
  EXPECT_TRUE(kept("s1"));
  std::string deleted = serve("POST", "/inbox/submission/s1/delete", "", token, own);
  EXPECT_EQ(0u, deleted.find("Status: 303 See Other\n")) << deleted;
  EXPECT_NE(std::string::npos, deleted.find("\nLocation: /cgi-bin/velloc/inbox\n\n"));
  EXPECT_FALSE(kept("s1"));

  // A release attaches the files' copies again: the one gone stops it until it is back.
  const std::string release = "token=" + inbox_token("s3cret", "ann", "submission/s2/release");
  EXPECT_EQ(0u, serve("POST", "/inbox/submission/s2/release", "", release, own)
                    .find("Status: 500 Internal Server Error\n"));
  EXPECT_NE(std::string::npos, get("/inbox/submission/s2").find("status-spam\">spam"));
  dir_.write("gone", "b");
  std::string released = serve("POST", "/inbox/submission/s2/release", "", release, own);
  EXPECT_NE(std::string::npos, released.find("\nLocation: /cgi-bin/velloc/inbox/submission/s2\n"))
      << released;
  EXPECT_NE(std::string::npos, get("/inbox/submission/s2").find("status-accepted\">accepted"));
  // Released already: nothing runs again, and the user is told so.
  std::string again = serve("POST", "/inbox/submission/s2/release", "", release, own);
  EXPECT_EQ(0u, again.find("Status: 409 Conflict\n")) << again;
  EXPECT_NE(std::string::npos, again.find("The release was done already: submission s2 was "
                                          "released already"))
      << again;
  // A sender asks for no form profile, ProfilesOnly or not.
  const std::string retry = "token=" + inbox_token("s3cret", "ann", "delivery/d3/retry");
  std::string retried = serve("POST", "/inbox/delivery/d3/retry", "", retry, own);
  EXPECT_EQ(0u, retried.find("Status: 303 See Other\n")) << retried;

  std::string log = dir_.read("log.txt");
  EXPECT_NE(std::string::npos, log.find("Inbox: retry by ann of delivery d3"));
  EXPECT_NE(std::string::npos, log.find("Inbox: delete of submission s1 by ann refused: its "
                                        "token is missing or wrong"));
  EXPECT_NE(std::string::npos, log.find("Inbox: delete by ann of submission s1: deleted s1"));
  EXPECT_NE(std::string::npos, log.find("Inbox: release by ann of submission s2: failed: "
                                        "submission s2 not released: cannot open "));
  EXPECT_NE(std::string::npos, log.find("Inbox: release by ann of submission s2: released s2"));
}

}  // namespace
