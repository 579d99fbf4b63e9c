// What the operator's commands show of a kept submission, over a real SQLite
// archive: stored text never steers the terminal or the spreadsheet, and a
// webhook's credentials never show.
#include "velloc/archive/archive_commands.h"

#include <gtest/gtest.h>

#include <sstream>
#include <string>

#include "tests/support/cgi_runner.h"
#include "tests/support/served_site.h"
#include "velloc/archive/archive_options.h"
#include "velloc/archive/archive_store.h"
#include "velloc/archive/release.h"
#include "velloc/guard/state_store.h"

namespace {

constexpr char kSqliteDriver[] = "/usr/lib/x86_64-linux-gnu/odbc/libsqlite3odbc.so";

class ArchiveCommandsTest : public ::testing::Test {
 protected:
  ArchiveCommandsTest() {
    std::string error;
    std::string connection =
        std::string("DRIVER=") + kSqliteDriver + ";Database=" + dir_.file("state.db");
    store_ = open_odbc_archive_store(connection, &error);
    EXPECT_NE(nullptr, store_) << error;
    state_ = open_odbc_state_store(connection, &error);
    EXPECT_NE(nullptr, state_) << error;
  }

  // Keeps submission "s1" with the one field VALUE and a webhook call to `target`,
  // delivered at its one `attempt` when given.
  void keep(const std::string& value, const std::string& target,
            const DeliveryAttempt* attempt = nullptr) {
    ArchivedSubmission s;
    s.id = "s1";
    s.status = "accepted";
    s.fields = {{"VALUE", value}};
    Delivery webhook;
    webhook.id = std::string("d1");
    webhook.submission_id = s.id;
    webhook.kind = std::string("webhook");
    webhook.target = target;
    webhook.status = std::string(attempt ? "pending" : "delivered");
    webhook.claim = std::string("c");
    webhook.claimed_until = 1000;
    std::string error;
    ASSERT_TRUE(store_->remove({"s1"}, &error)) << error;
    ASSERT_TRUE(store_->add_submission(s, &error)) << error;
    ASSERT_TRUE(store_->add_delivery(webhook, &error)) << error;
    if (attempt) {
      ASSERT_TRUE(store_->finish_attempt(webhook, *attempt, "delivered", 0, &error)) << error;
    }
  }

  std::string run(ArchiveOptions::Command command, bool json = false) {
    ArchiveOptions options;
    options.command = command;
    options.id = "s1";
    options.json = json;
    std::ostringstream out, err;
    EXPECT_EQ(kArchiveOk, run_archive_command(options, *store_, *state_, 0, out, err)) << err.str();
    return out.str();
  }

  testing_support::TempDir dir_;
  std::unique_ptr<ArchiveStore> store_;
  std::unique_ptr<StateStore> state_;
};

// Each stored value, as --show's line and as the export's last CSV cell.
TEST_F(ArchiveCommandsTest, ControlsAreShownEscapedAndOtherTextAsItIs) {
  struct Case {
    std::string value;
    std::string shown;  // after "  VALUE: "
    std::string cell;   // the CSV cell, quotes included
  };
  const Case cases[] = {
      {"plain caf\xC3\xA9 \"q\"", "plain caf\xC3\xA9 \"q\"", "\"plain caf\xC3\xA9 \"\"q\"\"\""},
      {"two\r\nlines\tand tab", "two  lines\\x09and tab", "\"two\r\nlines\tand tab\""},
      {"\x1b[2J\x07"
       "bell",
       "\\x1b[2J\\x07bell", "\"\\x1b[2J\\x07bell\""},
      {"c1 \xC2\x9B"
       "31m del\x7F",
       "c1 \\u009b31m del\\x7f", "\"c1 \\u009b31m del\\x7f\""},
      {"bidi \xE2\x80\xAE"
       "txt.exe \xE2\x81\xA6 \xE2\x80\xA8",
       "bidi \\u202etxt.exe \\u2066 \\u2028", "\"bidi \\u202etxt.exe \\u2066 \\u2028\""},
      {"stray \x9B byte \xFF", "stray \\x9b byte \xFF", "\"stray \x9B byte \xFF\""},
      {"\x1b=cmd", "\\x1b=cmd", "\"\\x1b=cmd\""},
      {"=1+1", "=1+1", "\"'=1+1\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.shown);
    keep(c.value, "https://hooks.example/in");
    std::string shown = run(ArchiveOptions::Command::kShow);
    EXPECT_NE(std::string::npos, shown.find("\n  VALUE: " + c.shown + "\n")) << shown;
    std::string csv = run(ArchiveOptions::Command::kExport);
    EXPECT_TRUE(csv.ends_with("," + c.cell + "\n")) << csv;
  }
}

// Each attempt as --show prints it and as --show --json and the export give it.
TEST_F(ArchiveCommandsTest, EachAttemptShowsWhatTheOtherSideAnswered) {
  struct Case {
    DeliveryAttempt attempt;
    std::string line;  // after the delivery's line
    std::string json;
  };
  const Case cases[] = {
      {{1000, "delivered", "HTTP/1.1 200 OK"},
       "    1970-01-01T00:00:01Z  delivered  HTTP/1.1 200 OK\n",
       "{\"at\": \"1970-01-01T00:00:01Z\", \"result\": \"delivered\", \"reply\": \"HTTP/1.1 "
       "200 OK\"}"},
      // Recorded before replies were kept.
      {{1000, "delivered", ""},
       "    1970-01-01T00:00:01Z  delivered\n",
       "{\"at\": \"1970-01-01T00:00:01Z\", \"result\": \"delivered\", \"reply\": \"\"}"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    keep("x", "https://hooks.example/in", &c.attempt);
    // Appended, not summed: GCC 12 sees a false overlap in the sum.
    std::string shown = "  d1  webhook to https://hooks.example/in  delivered\n";
    shown += c.line;
    EXPECT_TRUE(run(ArchiveOptions::Command::kShow).ends_with(shown));
    EXPECT_NE(std::string::npos, run(ArchiveOptions::Command::kShow, true).find(c.json));
    EXPECT_NE(std::string::npos, run(ArchiveOptions::Command::kExport, true).find(c.json));
  }
}

TEST_F(ArchiveCommandsTest, AWebhooksCredentialsNeverShow) {
  keep("x", "https://hook:pa55@hooks.example/in?key=k3y#top");
  std::string shown = run(ArchiveOptions::Command::kShow);
  EXPECT_NE(std::string::npos,
            shown.find("\n  d1  webhook to https://hooks.example/in?...  delivered\n"))
      << shown;
  for (bool json : {false, true})
    for (auto command : {ArchiveOptions::Command::kShow, ArchiveOptions::Command::kExport}) {
      std::string text = run(command, json);
      EXPECT_EQ(std::string::npos, text.find("pa55")) << text;
      EXPECT_EQ(std::string::npos, text.find("k3y")) << text;
    }
}

// A held submission is taken from its own status only, and once: a confirmation
// link opened again, or a release of a submission that is not spam, runs nothing.
// One awaiting its confirmation is listed as such.
TEST_F(ArchiveCommandsTest, AHeldSubmissionIsTakenFromItsOwnStatusOnce) {
  struct Case {
    std::string status;   // of "s1"; empty: none kept
    std::string outcome;  // an action recorded on it; empty: none
    bool confirm;         // confirm_submission, else release_submission
    int result;
    std::string said;
  };
  const Case cases[] = {
      {"", "", true, kArchiveFailed, "velloc: no submission s1\n"},
      {"spam", "", true, kArchiveFailed,
       "velloc: submission s1 is spam, not awaiting confirmation\n"},
      {"accepted", "confirmation", true, kArchiveDoneAlready,
       "velloc: submission s1 was confirmed already\n"},
      {"accepted", "release", true, kArchiveFailed,
       "velloc: submission s1 is accepted, not awaiting confirmation\n"},
      {"awaiting", "", false, kArchiveFailed, "velloc: submission s1 is awaiting, not spam\n"},
      {"accepted", "release", false, kArchiveDoneAlready,
       "velloc: submission s1 was released already\n"},
  };
  Site site(testing_support::facts_in(dir_));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.status + " " + c.outcome);
    std::string error;
    ASSERT_TRUE(store_->remove({"s1"}, &error)) << error;
    if (!c.status.empty()) {
      ArchivedSubmission s;
      s.id = "s1";
      s.status = c.status;
      ASSERT_TRUE(store_->add_submission(s, &error)) << error;
    }
    if (!c.outcome.empty()) {
      ASSERT_TRUE(store_->add_outcome("s1", {c.outcome, "done", 1, ""}, "", &error)) << error;
    }
    std::ostringstream out, err;
    std::string settings = dir_.file("VELLOC.ini");
    int result = c.confirm ? confirm_submission(site, *store_, "s1", settings, "", out, err)
                           : release_submission(site, *store_, "s1", settings, "", out, err);
    EXPECT_EQ(c.result, result);
    EXPECT_EQ(c.said, err.str());
    EXPECT_EQ("", out.str());
    if (c.status == "awaiting") {
      std::string listed = run(ArchiveOptions::Command::kList);
      EXPECT_NE(std::string::npos, listed.find("  awaiting confirmation  ")) << listed;
    }
  }
}

}  // namespace
