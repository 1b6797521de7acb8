#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "vm/http_proxy/idna.h"
#include "vm/http_proxy/url.h"
#include "vm/http_proxy/url_host.h"

namespace quorrel::vm::http_proxy {
namespace {

struct UrlCase {
  std::string input;
  // Empty scheme: the input must fail to parse.
  std::string scheme;
  std::optional<std::string> host;
  std::optional<std::uint16_t> port;
  std::string sent;  // serialize_without_fragment(); checked when non-empty
};

TEST(UrlParser, BehavesLikeBrowsers) {
  const std::optional<std::string> no_host;
  const std::optional<std::uint16_t> no_port;
  const UrlCase cases[] = {
      {"https://example.com/", "https", "example.com", no_port, "https://example.com/"},
      {"HTTPS://Example.COM", "https", "example.com", no_port, "https://example.com/"},
      {"  https://example.com/a\tb\nc  ", "https", "example.com", no_port, "https://example.com/abc"},
      {"https:example.com", "https", "example.com", no_port, "https://example.com/"},
      {"https:\\\\example.com\\a\\b", "https", "example.com", no_port, "https://example.com/a/b"},
      {"https:////example.com///x", "https", "example.com", no_port, "https://example.com///x"},
      {"https://example.com:443/", "https", "example.com", no_port, "https://example.com/"},
      {"https://example.com:0443/", "https", "example.com", no_port, ""},
      {"https://example.com:8443", "https", "example.com", 8443, "https://example.com:8443/"},
      {"https://example.com:/", "https", "example.com", no_port, ""},
      {"https://example.com:65535/", "https", "example.com", 65535, ""},
      {"https://example.com:65536/", "", no_host, no_port, ""},
      {"https://example.com:8a/", "", no_host, no_port, ""},
      {"https://example.com:-1/", "", no_host, no_port, ""},
      {"https://example.com./", "https", "example.com.", no_port, ""},
      {"https://user:pa%20ss@example.com/", "https", "example.com", no_port, "https://user:pa%20ss@example.com/"},
      {"https://a@b@example.com/", "https", "example.com", no_port, "https://a%40b@example.com/"},
      {"https://user@/", "", no_host, no_port, ""},
      {"https://@example.com/", "https", "example.com", no_port, "https://example.com/"},
      {"https:///", "", no_host, no_port, ""},
      {"https://", "", no_host, no_port, ""},
      {"https://:443/", "", no_host, no_port, ""},
      {"https://exa mple.com/", "", no_host, no_port, ""},
      {"https://exa%20mple.com/", "", no_host, no_port, ""},
      {"https://ex%41mple.com/", "https", "example.com", no_port, ""},
      {"https://a%2eb/", "https", "a.b", no_port, ""},
      {"https://a<b/", "", no_host, no_port, ""},
      {"https://a%zzb/", "", no_host, no_port, ""},
      {"https://a^b/", "", no_host, no_port, ""},
      {"https://a|b/", "", no_host, no_port, ""},
      {"https://a_b~c!$&'()*+,;=.com/", "https", "a_b~c!$&'()*+,;=.com", no_port, ""},
      // IPv4 in every form URLs allow.
      {"https://127.0.0.1/", "https", "127.0.0.1", no_port, ""},
      {"https://0x7f.1/", "https", "127.0.0.1", no_port, ""},
      {"https://2130706433/", "https", "127.0.0.1", no_port, ""},
      {"https://0177.0.0.1/", "https", "127.0.0.1", no_port, ""},
      {"https://0x7F000001/", "https", "127.0.0.1", no_port, ""},
      {"https://127.1/", "https", "127.0.0.1", no_port, ""},
      {"https://127.0.1/", "https", "127.0.0.1", no_port, ""},
      {"https://1.2.3.4./", "https", "1.2.3.4", no_port, ""},
      {"https://0x/", "https", "0.0.0.0", no_port, ""},
      {"https://%30x7f.1/", "https", "127.0.0.1", no_port, ""},
      {"https://4294967295/", "https", "255.255.255.255", no_port, ""},
      {"https://4294967296/", "", no_host, no_port, ""},
      {"https://1.2.3.256/", "", no_host, no_port, ""},
      {"https://256.1.1.1/", "", no_host, no_port, ""},
      {"https://1.2.3.4.5/", "", no_host, no_port, ""},
      {"https://1.2.3.09/", "", no_host, no_port, ""},
      {"https://foo.09/", "", no_host, no_port, ""},
      {"https://foo.0x1/", "", no_host, no_port, ""},
      {"https://1..2/", "", no_host, no_port, ""},
      {"https://09.example/", "https", "09.example", no_port, ""},
      {"https://0x1g/", "https", "0x1g", no_port, ""},
      {"https://1.2.3.4.example/", "https", "1.2.3.4.example", no_port, ""},
      // IPv6.
      {"https://[::1]/", "https", "[::1]", no_port, ""},
      {"https://[::1]:8443/", "https", "[::1]", 8443, "https://[::1]:8443/"},
      {"https://[0:0:0:0:0:0:0:1]/", "https", "[::1]", no_port, ""},
      {"https://[::FFFF:127.0.0.1]/", "https", "[::ffff:7f00:1]", no_port, ""},
      {"https://[::127.0.0.1]/", "https", "[::7f00:1]", no_port, ""},
      {"https://[2001:DB8:0:0:1:0:0:1]/", "https", "[2001:db8::1:0:0:1]", no_port, ""},
      {"https://[1:0:0:2:0:0:0:3]/", "https", "[1:0:0:2::3]", no_port, ""},
      {"https://[1:2:3:4:5:6:7:8]/", "https", "[1:2:3:4:5:6:7:8]", no_port, ""},
      {"https://[1:0:3:4:5:6:7:8]/", "https", "[1:0:3:4:5:6:7:8]", no_port, ""},
      {"https://[::]/", "https", "[::]", no_port, ""},
      {"https://[::1/", "", no_host, no_port, ""},
      {"https://[::1]x/", "", no_host, no_port, ""},
      {"https://[:1]/", "", no_host, no_port, ""},
      {"https://[1::2::3]/", "", no_host, no_port, ""},
      {"https://[1:2:3:4:5:6:7:8:9]/", "", no_host, no_port, ""},
      {"https://[::1.2.3]/", "", no_host, no_port, ""},
      {"https://[::1.2.3.04]/", "", no_host, no_port, ""},
      {"https://[::1.2.3.256]/", "", no_host, no_port, ""},
      {"https://[1:2:3:4:5:6:7:1.2.3.4]/", "", no_host, no_port, ""},
      {"https://[%3A%3A1]/", "", no_host, no_port, ""},
      {"https://[fe80::1%25eth0]/", "", no_host, no_port, ""},
      // International names.
      {"https://bücher.de/", "https", "xn--bcher-kva.de", no_port, ""},
      {"https://B%C3%BCcher.DE/", "https", "xn--bcher-kva.de", no_port, ""},
      {"https://Faß.de/", "https", "xn--fa-hia.de", no_port, ""},
      {"https://ＥＸＡＭＰＬＥ.com/", "https", "example.com", no_port, ""},
      {"https://example\xE3\x80\x82" "com/", "https", "example.com", no_port, ""},
      {"https://\xEF\xBC\x90\xEF\xBD\x98\xEF\xBC\x97\xEF\xBD\x86.1/", "https", "127.0.0.1", no_port, ""},
      {"https://XN--ZCA.com/", "https", "xn--zca.com", no_port, ""},
      {"https://xn--/", "", no_host, no_port, ""},
      {"https://xn--abc/", "", no_host, no_port, ""},
      {"https://a\xE2\x80\x8D" "b/", "", no_host, no_port, ""},
      {"https://%ff.com/", "", no_host, no_port, ""},
      // Paths and queries as sent.
      {"https://h/a/./b/../c/%2e%2E/d", "https", "h", no_port, "https://h/a/d"},
      {"https://h/a b\"<>`{}^?q=a b'\"#frag", "https", "h", no_port,
       "https://h/a%20b%22%3C%3E%60%7B%7D%5E?q=a%20b%27%22"},
      {"https://h/é?é", "https", "h", no_port, "https://h/%C3%A9?%C3%A9"},
      {"https://h?x", "https", "h", no_port, "https://h/?x"},
      {"https://h/..", "https", "h", no_port, "https://h/"},
      // Other schemes parse too, so that admission can name them.
      {"http://example.com/", "http", "example.com", no_port, ""},
      {"http://example.com:80/", "http", "example.com", no_port, ""},
      {"http://example.com:443/", "http", "example.com", 443, ""},
      {"ftp://example.com:21/", "ftp", "example.com", no_port, ""},
      {"wss://example.com:443/", "wss", "example.com", no_port, ""},
      {"file:///etc/passwd", "file", "", no_port, ""},
      {"file://localhost/etc", "file", "", no_port, ""},
      {"file://Host/x", "file", "host", no_port, ""},
      {"mailto:someone@example.com", "mailto", no_host, no_port, ""},
      {"data:text/plain,hi", "data", no_host, no_port, ""},
      {"foo://Host:99/x", "foo", "Host", 99, ""},
      {"foo://", "foo", "", no_port, ""},
      {"foo://a b/", "", no_host, no_port, ""},
      {"foo://[::1]/", "foo", "[::1]", no_port, ""},
      {"javascript:alert(1)", "javascript", no_host, no_port, ""},
      // Not absolute.
      {"", "", no_host, no_port, ""},
      {"//example.com/", "", no_host, no_port, ""},
      {"/path", "", no_host, no_port, ""},
      {"example.com", "", no_host, no_port, ""},
      {"1https://example.com", "", no_host, no_port, ""},
      {"ht tps://example.com", "", no_host, no_port, ""},
  };
  for (const auto& c : cases) {
    auto url = parse_url(c.input);
    if (c.scheme.empty()) {
      EXPECT_FALSE(url.has_value()) << c.input << " parsed, host " << url->host.value_or("<none>");
      continue;
    }
    ASSERT_TRUE(url.has_value()) << c.input << ": " << url.error();
    EXPECT_EQ(url->scheme, c.scheme) << c.input;
    EXPECT_EQ(url->host, c.host) << c.input;
    EXPECT_EQ(url->port, c.port) << c.input;
    if (!c.sent.empty()) {
      EXPECT_EQ(url->serialize_without_fragment(), c.sent) << c.input;
    }
  }
}

TEST(UrlParser, ErrorTextsNameTheProblem) {
  const std::pair<std::string, std::string> cases[] = {
      {"example.com", "relative URL without a base"},
      {"https://a:99999/", "invalid port number"},
      {"https://1.2.3.999/", "invalid IPv4 address"},
      {"https://[::1/", "invalid IPv6 address"},
      {"https://a<b/", "invalid domain character"},
      {"https:///", "empty host"},
  };
  for (const auto& [input, error] : cases) {
    auto url = parse_url(input);
    ASSERT_FALSE(url.has_value()) << input;
    EXPECT_EQ(url.error(), error) << input;
  }
  EXPECT_THAT(parse_url("https://xn--abc/").error(), ::testing::StartsWith("invalid international domain name"));
}

TEST(UrlParser, DefaultPortsOfSpecialSchemes) {
  EXPECT_EQ(parse_url("https://h/")->port_or_known_default(), 443);
  EXPECT_EQ(parse_url("https://h:8443/")->port_or_known_default(), 8443);
  EXPECT_EQ(parse_url("http://h/")->port_or_known_default(), 80);
  EXPECT_EQ(parse_url("foo://h/")->port_or_known_default(), std::nullopt);
}

TEST(UrlHost, Ipv6SerialisationCompressesTheFirstLongestZeroRun) {
  const std::pair<Ipv6Pieces, std::string> cases[] = {
      {{0, 0, 0, 0, 0, 0, 0, 0}, "::"},
      {{0, 0, 0, 0, 0, 0, 0, 1}, "::1"},
      {{1, 0, 0, 0, 0, 0, 0, 0}, "1::"},
      {{1, 0, 0, 2, 0, 0, 3, 4}, "1::2:0:0:3:4"},
      {{1, 0, 2, 0, 0, 0, 3, 0}, "1:0:2::3:0"},
      {{0xabcd, 1, 2, 3, 4, 5, 6, 0}, "abcd:1:2:3:4:5:6:0"},
  };
  for (const auto& [pieces, text] : cases) {
    EXPECT_EQ(serialize_ipv6(pieces), text);
    EXPECT_EQ(parse_url_ipv6(text).value(), pieces) << text;
  }
}

TEST(Idna, AsciiNamesAreOnlyLowerCasedAndOthersUseUts46) {
  EXPECT_EQ(domain_to_ascii("A-B_c.EXAMPLE").value(), "a-b_c.example");
  EXPECT_EQ(domain_to_ascii("-leading.example").value(), "-leading.example");
  EXPECT_EQ(domain_to_ascii("MÜNCHEN.de").value(), "xn--mnchen-3ya.de");
  EXPECT_EQ(domain_to_ascii("straße.de").value(), "xn--strae-oqa.de");  // non-transitional: ß kept
  EXPECT_EQ(domain_to_ascii("ä!.com").value(), "xn--!-zfa.com");        // no STD3 rules
  EXPECT_FALSE(domain_to_ascii("xn--abc").has_value());
  EXPECT_FALSE(domain_to_ascii("").has_value());
  EXPECT_FALSE(domain_to_ascii(std::string("\xC3\xA4\0x", 4)).has_value());
}

}  // namespace
}  // namespace quorrel::vm::http_proxy
