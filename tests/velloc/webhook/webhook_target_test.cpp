#include "velloc/webhook/webhook_target.h"

#include <gtest/gtest.h>

namespace {

constexpr char kPlainRefused[] =
    "plain http is allowed only to this machine (WebhookAllowPlain=1 allows it)";

TEST(WebhookTarget, WhichAddressesMayBeCalled) {
  struct Case {
    const char* url;
    bool allow_plain;
    const char* refusal;  // empty: allowed
  };
  const Case cases[] = {
      {"https://hooks.example.com/services/T0/B0/x", false, ""},
      {"HTTPS://Example.COM:8443/x", false, ""},
      {"https://[2001:db8::1]/x", false, ""},
      {"http://127.0.0.1:8080/hook", false, ""},
      {"http://127.255.3.4/hook", false, ""},
      {"http://localhost/hook", false, ""},
      {"http://LOCALHOST:9/hook", false, ""},
      {"http://[::1]:8080/hook", false, ""},
      {"http://[0:0:0:0:0:0:0:1]/hook", false, ""},
      {"http://user:pw@127.0.0.1/hook", false, ""},
      {"http://example.com/hook", false, kPlainRefused},
      {"http://example.com/hook", true, ""},
      {"http://128.0.0.1/hook", false, kPlainRefused},
      {"http://10.0.0.1/hook", false, kPlainRefused},
      {"http://127.0.0.1.example.com/hook", false, kPlainRefused},
      {"http://localhost.example.com/", false, kPlainRefused},
      {"http://127.1/hook", false, kPlainRefused},  // not written as loopback is written
      {"http://[::2]/hook", false, kPlainRefused},
      {"http://[::ffff:127.0.0.1]/hook", false, kPlainRefused},
      {"http://127.0.0.1@example.com/hook", false, kPlainRefused},  // the host is example.com
      {"ftp://127.0.0.1/x", true, "only https and http addresses can be called"},
      {"file:///etc/passwd", true, "no host"},
      {"gopher://example.com/", true, "only https and http addresses can be called"},
      {"example.com/hook", true, "not an address"},
      {"", true, "not an address"},
      {"https:///path", false, "no host"},
      {"https://[]/path", false, "no host"},
      {"https://exa mple.com/", false, "not an address"},
      {"https://example.com/\r\nX: y", false, "not an address"},
  };
  for (const Case& c : cases) {
    WebhookTarget target = decide_webhook_target(c.url, c.allow_plain);
    EXPECT_EQ(c.refusal, target.refusal) << c.url;
    EXPECT_EQ(target.refusal.empty(), target.allowed) << c.url;
  }
  EXPECT_TRUE(decide_webhook_target("http://127.0.0.1/", false).plain);
  EXPECT_FALSE(decide_webhook_target("https://127.0.0.1/", false).plain);
}

TEST(WebhookTarget, AddressAsTheLogShowsIt) {
  const std::pair<const char*, const char*> cases[] = {
      {"https://hooks.example.com/services/x", "https://hooks.example.com/services/x"},
      {"https://user:secret@example.com:8443/p", "https://example.com:8443/p"},
      {"https://a@b@example.com/p", "https://example.com/p"},
      {"https://ntfy.example/topic?auth=tok", "https://ntfy.example/topic?..."},
      {"https://example.com#frag", "https://example.com?..."},
      {"https://example.com?x=1/y", "https://example.com?..."},
      {"not-an-address?key=1", "not-an-address"},
      {"user:pw@host", "host"},
  };
  for (const auto& [url, shown] : cases) EXPECT_EQ(shown, url_without_credentials(url)) << url;
}

}  // namespace
