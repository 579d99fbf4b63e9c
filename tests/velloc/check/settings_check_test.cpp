#include "velloc/check/settings_check.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <sstream>

#include "tests/support/cgi_runner.h"

namespace {

using Severity = SettingsProblem::Severity;

// The problems of `settings` (written to VELLOC.ini beside `files`), one line each,
// with the scratch folder left out of the paths. The resolver knows every name but
// `unresolved`, and never answers for slow.test.
std::string problems_of(const std::string& settings,
                        const std::vector<std::pair<std::string, std::string>>& files,
                        const std::vector<std::string>& unresolved, bool sender_alignment = false) {
  testing_support::TempDir dir;
  dir.write("VELLOC.ini", settings);
  for (const auto& [name, content] : files) dir.write(name, content);
  CheckLookups lookups;
  lookups.sender_alignment = sender_alignment;
  lookups.relay_name = [&](const std::string& host, std::chrono::milliseconds) {
    using Outcome = platform::HostLookup::Outcome;
    if (host == "slow.test") return platform::HostLookup{Outcome::kTimedOut, ""};
    if (std::find(unresolved.begin(), unresolved.end(), host) == unresolved.end())
      return platform::HostLookup{};
    return platform::HostLookup{Outcome::kNotFound, "Name or service not known"};
  };
  std::ostringstream out;
  report_problems(check_settings(dir.file("VELLOC.ini"), dir.path(), lookups), false, false, out);
  std::string text = out.str();
  for (std::size_t at; (at = text.find(dir.path() + "/")) != std::string::npos;)
    text.erase(at, dir.path().size() + 1);
  return text;
}

TEST(SettingsCheck, ReportsEachProblemWithItsFileAndLine) {
  const std::string kTemplates = "TEMPLATE_DIR=tpl/\n";
  struct Case {
    std::string settings;
    std::vector<std::pair<std::string, std::string>> files;
    std::string expected;
    std::vector<std::string> unresolved = {};  // the names the resolver does not know
    bool sender_alignment = false;             // a form mail from the visitor is warned of
  };
  const Case cases[] = {
      {"[Velloc]\nSMTP=mail:25\nArchive=1\n", {}, "0 errors, 0 warnings\n"},
      // A DKIM key others may read is judged as a signing run would.
      {"[Velloc]\nDkimKeyFile=k.pem\nDkimDomain=x.test\nDkimSelector=s\n",
       {{"k.pem", "-----BEGIN PRIVATE KEY-----\n"}},
       "VELLOC.ini:2: error: DkimKeyFile=k.pem: the DKIM key file k.pem may be read or changed "
       "by others (mode 0644): make it 0600 or 0400\n1 error, 0 warnings\n"},
      {"[Velloc]\nDkimDomain=x.test\n",
       {},
       "VELLOC.ini:0: error: DkimDomain, DkimSelector and DkimKeyFile must all be set: no mail is "
       "sent until they are\n1 error, 0 warnings\n"},
      // The form mail from the visitor's address fails SPF and DMARC.
      {"[Velloc]\nSMTP=mail:25\n",
       {},
       "VELLOC.ini:0: warning: VisitorReplyTo=0: the form mail is sent from the visitor's "
       "address, which fails SPF and DMARC at every visitor's domain that publishes them; set "
       "VisitorReplyTo=1 to send from DEFAULTSENDER with the visitor in Reply-To\n"
       "0 errors, 1 warning\n",
       {},
       true},
      {"[Velloc]\nSMTP=mail:25\nVisitorReplyTo=1\n", {}, "0 errors, 0 warnings\n", {}, true},
      // The relay: SMTP's host is looked up, an IPv4 address is not, nor the default
      // when SMTP is set; a misspelt [Velloc] leaves the default "mail".
      {"[Velloc]\nSMTP=relay.test:2525\n", {}, "0 errors, 0 warnings\n", {"mail"}},
      {"[Velloc]\nSMTP=192.0.2.7\n", {}, "0 errors, 0 warnings\n", {"192.0.2.7"}},
      {"[Velloc]\nSMTP=nowhere.test:25\n",
       {},
       "VELLOC.ini:2: warning: SMTP=nowhere.test:25: the relay's name does not resolve (Name or "
       "service not known)\n0 errors, 1 warning\n",
       {"nowhere.test"}},
      {"[Velloc]\nsmtp=slow.test\n",
       {},
       "VELLOC.ini:2: warning: smtp=slow.test: the relay's name did not resolve within 5 s\n"
       "0 errors, 1 warning\n"},
      {"[Veloc]\nSMTP=relay.test\n",
       {},
       "VELLOC.ini:1: warning: [Veloc]: unknown section; did you mean [Velloc]?\n"
       "VELLOC.ini:0: warning: no [Velloc] section: every key has its default\n"
       "VELLOC.ini:0: warning: SMTP=mail (the default, as [Velloc] does not set SMTP): the "
       "relay's name does not resolve (Name or service not known)\n0 errors, 3 warnings\n",
       {"mail"}},
      {"\xEF\xBB\xBF[Velloc]\nSMPT=mail\n",
       {},
       "VELLOC.ini:1: warning: byte-order mark at the start of the file (skipped when read; save "
       "the file without it)\nVELLOC.ini:2: warning: SMPT: unknown key; did you mean SMTP?\n"
       "0 errors, 2 warnings\n"},
      {"[Velloc]\r\nArchive=yes\r\nMaxUploads=\r\n",
       {},
       "VELLOC.ini:2: error: Archive=yes: expected 0 or 1\n1 error, 0 warnings\n"},
      {"[Velloc]\n[Form contact]\nInbox=1\nrecipient=a@example.com\n",
       {},
       "VELLOC.ini:3: error: Inbox: only [Velloc] may set this key, not a form profile\n"
       "1 error, 0 warnings\n"},
      {"[Velloc]\nSUBJECT=Hello\n",
       {},
       "VELLOC.ini:2: error: SUBJECT: only a [Form NAME] profile may set this key, not [Velloc]\n"
       "1 error, 0 warnings\n"},
      {"[Velloc]\nSMTP=a\n\n[VELLOC]\nSMTP=b\n[Velocc]\n[Mail]\nSMTP=c\n",
       {},
       "VELLOC.ini:4: error: [VELLOC]: a second section of this name; only the first is read\n"
       "VELLOC.ini:6: warning: [Velocc]: unknown section; did you mean [Velloc]?\n"
       "VELLOC.ini:7: warning: [Mail]: unknown section\n1 error, 2 warnings\n"},
      {"[Velloc]\nSMTP=a\nSMTP=b\nChallengeKey=\"hunter2\"\nInboxSecret=" + std::string(32, 'k') +
           "\n",
       {},
       "VELLOC.ini:3: warning: SMTP: set a second time in this section; only the first is read\n"
       "VELLOC.ini:4: warning: ChallengeKey: a secret shorter than 32 bytes (make one with: "
       "openssl rand -hex 32)\n0 errors, 2 warnings\n"},
      {"[Velloc]\nAllowedRecipients=a@example.com, *\nRedirectHosts=*\nReferers=*\n",
       {},
       "VELLOC.ini:2: warning: AllowedRecipients=a@example.com, *: the list admits every "
       "address\nVELLOC.ini:3: warning: RedirectHosts=*: the list admits every address\n"
       "0 errors, 2 warnings\n"},
      {"[Velloc]\n" + kTemplates + "TEMP=gone\n[Form a]\nTEMPLATE_WEB=thanks.htm\n" +
           "TEMPLATE_MAIL=Mail\\x.txt\nTEMPLATE_MISSING=../secret.htm\n",
       {{"tpl/mail/X.txt", "x"}},
       "VELLOC.ini:3: error: TEMP=gone: no such folder (gone)\n"
       "VELLOC.ini:5: error: TEMPLATE_WEB=thanks.htm: no such template (tpl/thanks.htm)\n"
       "VELLOC.ini:7: error: TEMPLATE_MISSING=../secret.htm: a template name may not hold "
       "\"..\"\n3 errors, 0 warnings\n"},
      {"[Velloc]\n" + kTemplates + "[Form a]\nTEMPLATE_TEXTFILE=rows.ini\n[Form b]\n" +
           "TEMPLATE_TEXTFILE=rows.ini\nTEMPLATE_DATABASE=db.ini\n",
       {{"tpl/rows.ini",
         "[TEMPLATES]\nDETAIL=row.txt\nHEADER=head.txt\nDESTINATION=out/rows.csv\n"
         "ESCAPE=xml\nFOOTR=x\n"},
        {"tpl/head.txt", ""},
        {"tpl/db.ini", "[DATABASE]\nDSN=DRIVER=SQLite3;Database=a.db\nTABEL=t\n[t]\nFIELDS=a\n"}},
       "tpl/rows.ini:2: error: DETAIL=row.txt: no such file (tpl/row.txt)\n"
       "tpl/rows.ini:4: error: DESTINATION=out/rows.csv: no such folder (tpl/out/)\n"
       "tpl/rows.ini:5: error: ESCAPE=xml: expected none, html, csv or json\n"
       "tpl/rows.ini:6: warning: FOOTR: unknown key; did you mean FOOTER?\n"
       "tpl/db.ini:3: warning: TABEL: unknown key; did you mean TABLE?\n"
       "3 errors, 2 warnings\n"},
      // The profiles of forms.d beside the settings, checked after them.
      {"[Velloc]\nSMTP=mail:25\n",
       {{"forms.d/a.ini", "SUBJECT=x\n[Form a]\nSUBJECT=Hi\nInbox=1\n"},
        {"forms.d/b.INI", "[Velloc]\nSMTP=b\n[Form a]\nRECIPIENT=a@example.com\n"},
        {"forms.d/c.txt", "[Mail]\n"}},
       "forms.d/a.ini:1: warning: SUBJECT: outside any [Form NAME] section, so never read\n"
       "forms.d/a.ini:4: error: Inbox: only [Velloc] may set this key, not a form profile\n"
       "forms.d/b.INI:1: warning: [Velloc]: never read in a forms.d file; it belongs in the "
       "settings file\n1 error, 2 warnings\n"},
      // Queue mode needs the archive, where a profile takes either key from [Velloc].
      {"[Velloc]\nSMTP=mail:25\nDelivery=queue\n[Form a]\nArchive=1\n[Form b]\nDelivery=direct\n",
       {},
       "VELLOC.ini:3: error: [Velloc]: Delivery=queue needs Archive=1 (its mail is sent at once "
       "instead)\n1 error, 0 warnings\n"},
      {"[Velloc]\nSMTP=mail:25\nArchive=1\nDelivery=queue\n[Form a]\nArchive=0\n",
       {{"forms.d/c.ini", "[Form c]\nDelivery=queue\nArchive=0\n[Form d]\nSUBJECT=x\n"}},
       "VELLOC.ini:6: error: [Form a]: Delivery=queue needs Archive=1 (its mail is sent at once "
       "instead)\nforms.d/c.ini:2: error: [Form c]: Delivery=queue needs Archive=1 (its mail "
       "is sent at once instead)\n2 errors, 0 warnings\n"},
      // A confirmed sign-up waits in the archive, too.
      {"[Velloc]\nSMTP=mail:25\nConfirmField=email\n[Form a]\nArchive=1\n[Form b]\nSUBJECT=x\n",
       {{"forms.d/c.ini", "[Form c]\nArchive=1\nConfirmField=mail\n[Form d]\nConfirmField=\n"}},
       "VELLOC.ini:3: error: [Velloc]: ConfirmField needs Archive=1 (the held submission is kept "
       "there)\n1 error, 0 warnings\n"},
      {"[Velloc]\nSMTP=mail:25\nArchive=1\nConfirmField=email\n[Form a]\nArchive=0\n",
       {},
       "VELLOC.ini:6: error: [Form a]: ConfirmField needs Archive=1 (the held submission is kept "
       "there)\n1 error, 0 warnings\n"},
      // A profile's rules: each mistake on its line, and every routed address against
      // AllowedRecipients.
      {"[Velloc]\nSMTP=mail:25\nAllowedRecipients=@shop.example\n",
       {{"forms.d/shop.ini",
         "[Form shop]\nRoute=dept: sales -> sales@shop.example\nRoute1=dept: x -> "
         "x@elsewhere.test\n"
         "RouteFallback=office@shop.example\nWhen3=n in 9..1 -> tag a\nValidate=qty integer\n"
         "Validate1=qty: integer 1..10\nWhen=dept: a -> tag b\n"}},
       "forms.d/shop.ini:3: error: Route1=dept: x -> x@elsewhere.test: x@elsewhere.test is not "
       "allowed by AllowedRecipients\nforms.d/shop.ini:5: error: When3=n in 9..1 -> tag a: the "
       "range's low bound is above its high bound\nforms.d/shop.ini:6: error: Validate=qty "
       "integer: write FIELD: CHECK\n3 errors, 0 warnings\n"},
      // Named webhooks: each entry of [Webhooks], which may follow the profiles, as the
      // Webhook keys are checked, and each name a rule calls against it.
      {"[Velloc]\nSMTP=mail:25\n[Form a]\nWhen=a: b -> webhook CRM; webhook gone\n"
       "[Webhooks]\ncrm=https://crm.test/h\nbad name=https://x.test/\nftp=ftp://x.test/\n"
       "plain=http://crm.test/\nlocal=http://127.0.0.1:9/\nempty=\ncrm=https://again.test/\n",
       {{"forms.d/b.ini", "[Webhooks]\nb=https://b.test/\n[Form b]\nWhen=a: b -> webhook b\n"}},
       "VELLOC.ini:4: error: When=a: b -> webhook CRM; webhook gone: no webhook named gone in "
       "[Webhooks]\nVELLOC.ini:7: error: [Webhooks] bad name=https://x.test/: a webhook's name "
       "is letters, digits and \"_-.\"\nVELLOC.ini:8: error: [Webhooks] ftp=ftp://x.test/: "
       "expected an https:// address\nVELLOC.ini:9: warning: [Webhooks] plain=http://crm.test/: "
       "plain http is allowed only to this machine (WebhookAllowPlain=1 allows it)\n"
       "VELLOC.ini:11: error: [Webhooks] empty=: no address\nVELLOC.ini:12: warning: crm: set a "
       "second time in this section; only the first is read\nforms.d/b.ini:1: warning: "
       "[Webhooks]: never read in a forms.d file; it belongs in the settings file\n"
       "forms.d/b.ini:4: error: When=a: b -> webhook b: no webhook named b in [Webhooks]\n"
       "5 errors, 3 warnings\n"},
      {"SMTP=a\n",
       {},
       "VELLOC.ini:1: warning: SMTP: outside any section, so never read; put it below [Velloc]\n"
       "VELLOC.ini:0: warning: no [Velloc] section: every key has its default\n"
       "0 errors, 2 warnings\n"},
  };
  for (const Case& c : cases)
    EXPECT_EQ(c.expected, problems_of(c.settings, c.files, c.unresolved, c.sender_alignment))
        << c.settings;
}

// One version of one file as a long-lived process checks it when the file changed: the
// first error is why the version is not taken; warnings let it be taken. A template a
// settings file names is looked up, not read.
TEST(SettingsCheck, OneVersionOfOneFile) {
  testing_support::TempDir dir;
  dir.write("tpl/rows.ini", "[TEMPLATES]\nDESTINATION=gone/rows.csv\n");
  struct Case {
    std::string content;
    std::size_t problems;
    std::optional<std::size_t> error_line;
    std::string reason;
  };
  const Case cases[] = {
      {"[Velloc]\nSMTP=mail\n", 0, std::nullopt, ""},
      {"\xEF\xBB\xBF[Velloc]\nSMPT=mail\n", 2, std::nullopt, ""},
      {"[Velloc]\nArchive=1\n[Form a]\nInbox=1\nArchive=yes\n", 2, 4,
       "Inbox: only [Velloc] may set this key, not a form profile"},
      {"[Velloc]\nTEMPLATE_DIR=tpl/\n[Form a]\nTEMPLATE_TEXTFILE=rows.ini\n", 0, std::nullopt, ""},
      {"[Velloc]\nTEMPLATE_DIR=tpl/\n[Form a]\nTEMPLATE_WEB=gone.htm\n", 1, 4,
       "TEMPLATE_WEB=gone.htm: no such template (" + dir.path() + "/tpl/gone.htm)"},
      {"[TEMPLATES]\nESCAPE=rot13\nFOOTR=x\n", 2, 2,
       "ESCAPE=rot13: expected none, html, csv or json"},
      {"[DATABASE]\nTABEL=x\n", 1, std::nullopt, ""},
      // A forms.d file on its own cannot know the names of [Webhooks].
      {"[Form a]\nWhen=a: b -> webhook crm\n", 1, std::nullopt, ""},
      {"[Velloc]\n[Form a]\nWhen=a: b -> webhook crm\n", 1, 3,
       "When=a: b -> webhook crm: no webhook named crm in [Webhooks]"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.content);
    std::vector<SettingsProblem> problems = check_settings_text("V.ini", c.content, dir.path());
    EXPECT_EQ(c.problems, problems.size());
    std::optional<platform::IniFault> fault = first_settings_error(problems);
    ASSERT_EQ(c.error_line.has_value(), fault.has_value());
    if (!fault) continue;
    EXPECT_EQ(*c.error_line, fault->line);
    EXPECT_EQ(c.reason, fault->reason);
  }
}

TEST(SettingsCheck, ExitStatusAndJson) {
  std::vector<SettingsProblem> warning = {{Severity::kWarning, "V.ini", 2, "a \"b\""}};
  std::vector<SettingsProblem> error = {{Severity::kError, "V.ini", 3, "c"}};
  std::ostringstream out;
  EXPECT_EQ(0, report_problems({}, false, true, out));
  EXPECT_EQ(0, report_problems(warning, false, false, out));
  EXPECT_EQ(1, report_problems(warning, false, true, out));
  EXPECT_EQ(1, report_problems(error, false, false, out));
  std::ostringstream json;
  EXPECT_EQ(0, report_problems(warning, true, false, json));
  EXPECT_EQ(
      "{\"errors\": 0, \"warnings\": 1, \"status\": 0, \"problems\": [\n"
      "  {\"file\": \"V.ini\", \"line\": 2, \"severity\": \"warning\", \"message\": \"a "
      "\\\"b\\\"\"}\n]}\n",
      json.str());
}

TEST(SettingsCheck, Options) {
  std::string error;
  std::optional<CheckOptions> options =
      parse_check_options({"--check", "--settings", "/etc/V.ini", "--json", "--strict"}, &error);
  ASSERT_TRUE(options);
  EXPECT_EQ("/etc/V.ini", options->settings_file);
  EXPECT_TRUE(options->json && options->strict);
  EXPECT_FALSE(parse_check_options({"--check", "--settings"}, &error));
  EXPECT_EQ("--settings needs a path", error);
  EXPECT_FALSE(parse_check_options({"--check", "--list"}, &error));
  EXPECT_EQ("--check does not take --list", error);
}

}  // namespace
