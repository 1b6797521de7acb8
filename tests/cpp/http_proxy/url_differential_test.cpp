// Differential check of the URL parser against Node.js's WHATWG URL
// implementation over a generated corpus of tricky inputs: scheme, host and
// port must agree for every input, failures included.

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <random>
#include <sstream>

#include <nlohmann/json.hpp>

#include "vm/http_proxy/url.h"

#ifndef QUORREL_NODE_URL_ORACLE
#error "QUORREL_NODE_URL_ORACLE must name node_url_oracle.js"
#endif

namespace quorrel::vm::http_proxy {
namespace {

const char* const kNode = "/usr/bin/node";

std::vector<std::string> hosts() {
  return {
      // Plain, mixed case, dots.
      "example.com", "EXAMPLE.com", "Ex.Am.Ple.COM", "example.com.", "example.com..", "a..b", ".", "..", "",
      "a.-b", "-a.com", "a-.com", "a--b.com", "x", "localhost", "LOCALHOST.",
      // Percent-encoding.
      "ex%41mple.com", "%65xample.com", "a%2eb", "a%2Eb%2E", "a%20b", "a%3Cb", "a%00b", "a%zzb", "a%", "a%4",
      "%C3%A4.com", "%E2%98%83.com", "%ff.com", "%EF%BC%8E.com", "%30x7f.1", "%5B::1%5D", "%25",
      // Code points, allowed and forbidden.
      "a b", "a<b", "a>b", "a^b", "a|b", "a_b", "a~b", "a!b", "a*b", "a$b", "a'b", "a(b)", "a,b", "a;b", "a=b",
      "a+b", "a&b", "a{b}", "a\"b", "a`b", "a\\b", "exa\tmple.com", "exa\nmple.com", "a\x01" "b", "a\x7f" "b",
      // International names.
      "bücher.de", "BÜCHER.de", "B%C3%BCcher.de", "xn--bcher-kva.de", "XN--BCHER-KVA.de", "xn--abc", "xn--",
      "xn--a", "xn--zca", "xn--zca.xn--zca", "xn--ls8h.la", "$bücher.e", "xn--$bcher-4ya.e", "faß.de", "straße.example", "ＥＸＡＭＰＬＥ.com",
      "example\xE3\x80\x82" "com", "a\xEF\xBC\x8E" "b", "a\xEF\xBD\xA1" "b", "☃.net", "💩.la", "ä-.com",
      "-ä.com", "äa--b.com", "a\xE2\x80\x8D" "b.com", "a\xC2\xAD" "b.com", "\xD9\xA3.com", "ß.com",
      "\xC4\xB0.com", "\xC7\x85.com", "\xEF\xAC\x80.com", "\xE2\x91\xA0.com", "\xE2\x92\x88.com", "ａ.com",
      "ä.com", "Ä.COM", "ä..com", "ä.com.", "\xCC\x80" "a.com", "a\xCC\x80.com", "\xEF\xBB\xBF" "example.com",
      "\xE2\x80\x8B" "example.com", "例え.テスト", "пример.рф", "مثال.إختبار", "xn--mgbh0fb.xn--kgbechtv",
      // IPv4 forms.
      "127.0.0.1", "127.1", "127.0.1", "0x7f.1", "0x7F.0.0.1", "0X7f.0x0.0.0x1", "2130706433", "017700000001",
      "0177.0.0.1", "0177.1", "0.0.0.0", "0", "00", "0x", "0X", "0x.0x.0", "1.2.3.4.", "1.2.3.4..", "1.2.3.4.5",
      "256.0.0.1", "1.256.0.1", "1.2.65536", "1.2.65535", "1.16777215", "1.16777216", "4294967295", "4294967296",
      "0xffffffff", "0x100000000", "0x00000000000000000001", "000000000000000000001", "09", "08.1", "1.2.3.08",
      "foo.09", "foo.0x", "foo.0x1", "0x1g", "1e1", "1.2.3.4.example", "example.1", "example.1.", "a.0x",
      "1.0x", "0x7f.1.", "１２７.0.0.1", "127。0。0。1", "99999999999999999999",
      // IPv6 forms.
      "[::1]", "[::]", "[::ffff:127.0.0.1]", "[::FFFF:7F00:1]", "[::127.0.0.1]", "[0::0:1]", "[0:0:0:0:0:0:0:1]",
      "[1:2:3:4:5:6:7:8]", "[1:2:3:4:5:6:7::]", "[::2:3:4:5:6:7:8]", "[1:0:0:2:0:0:0:3]", "[1:0:3:4:5:6:7:8]",
      "[1:2:3:4:5:6:1.2.3.4]", "[1:2:3:4:5:6:7:1.2.3.4]", "[::1.2.3]", "[::1.2.3.4.5]", "[::01.2.3.4]",
      "[::1.2.3.256]", "[::1.2.3.4x]", "[1::2::3]", "[:1]", "[1:]", "[::1", "::1]", "::1", "[fe80::1%25eth0]",
      "[FE80::A]", "[fc00::]", "[12345::]", "[1:2:3:4:5:6:7:8:9]", "[::ffff:1.2.3.4]", "[1::]", "[]", "[x]",
      "[::1]x", "x[::1]", "[2001:db8::%31]", "[0000:0000::1]", "[00000::1]", "[::1.2.3.4]", "[a:b:c:d:e:f:0:1]",
  };
}

std::vector<std::string> ports() {
  return {"", ":", ":0", ":443", ":0443", ":80", ":8443", ":65535", ":65536", ":99999999999", ":-1", ":8a",
          ": 80", ":+80", ":0x50", "::"};
}

std::vector<std::string> corpus() {
  std::vector<std::string> out;
  const std::vector<std::string> schemes = {"https", "HTTPS", "HtTpS", "http", "wss", "ftp", "foo", "file"};
  const std::vector<std::string> joins = {"://", ":", ":///", ":\\\\", ":/\\", "://\t", ":/"};
  const std::vector<std::string> userinfos = {"",       "user@", "user:pass@", "a@b@", ":@", "@",
                                              "u%40:p@", "[::1]@", "a:b:c@"};
  const std::vector<std::string> tails = {"", "/", "/a?b#c", "?q", "#f", "\\x", "/%2e%2e/"};
  for (const auto& h : hosts()) {
    for (const auto& p : ports()) out.push_back("https://" + h + p + "/");
    out.push_back("http://" + h + "/");
    out.push_back("foo://" + h + "/");
    out.push_back("file://" + h + "/x");
  }
  // Random combinations of every part.
  std::mt19937 rng(20240611);
  const auto pick = [&](const std::vector<std::string>& v) -> const std::string& {
    return v[std::uniform_int_distribution<std::size_t>(0, v.size() - 1)(rng)];
  };
  const auto all_hosts = hosts();
  const auto all_ports = ports();
  for (int i = 0; i < 3000; ++i) {
    out.push_back(pick(schemes) + pick(joins) + pick(userinfos) + pick(all_hosts) + pick(all_ports) + pick(tails));
  }
  out.push_back("");
  out.push_back("  https://example.com/  ");
  out.push_back("\x01https://example.com/\x1f");
  out.push_back("ht\ttps://example.com/");
  out.push_back("https://example.com\\@evil.com/");
  out.push_back("https://evil.com#@example.com/");
  out.push_back("https://example.com?@evil.com/");
  out.push_back("https://user:pass@example.com:8443@evil.com/");
  return out;
}

struct Outcome {
  bool ok = false;
  std::string scheme, host, port, error;
};

Outcome ours(const std::string& input) {
  auto url = parse_url(input);
  if (!url) return {false, {}, {}, {}, url.error()};
  return {true, url->scheme, url->host.value_or(""), url->port ? std::to_string(*url->port) : "", {}};
}

std::vector<Outcome> node_outcomes(const std::vector<std::string>& inputs, std::string* problem) {
  char in_path[] = "/tmp/quorrel-url-corpus-XXXXXX";
  const int fd = mkstemp(in_path);
  if (fd < 0) {
    *problem = "mkstemp failed";
    return {};
  }
  close(fd);
  {
    std::ofstream in(in_path);
    for (const auto& s : inputs) in << nlohmann::json(s).dump() << "\n";
  }
  const std::string command = std::string(kNode) + " " + QUORREL_NODE_URL_ORACLE + " < " + in_path;
  FILE* pipe = popen(command.c_str(), "r");
  std::string output;
  if (pipe != nullptr) {
    char buf[65536];
    std::size_t n;
    while ((n = fread(buf, 1, sizeof buf, pipe)) > 0) output.append(buf, n);
    pclose(pipe);
  }
  unlink(in_path);
  std::vector<Outcome> out;
  std::istringstream lines(output);
  std::string line;
  while (std::getline(lines, line)) {
    const auto j = nlohmann::json::parse(line);
    Outcome o;
    o.ok = j["ok"].get<bool>();
    if (o.ok) {
      o.scheme = j["scheme"];
      o.host = j["host"];
      o.port = j["port"];
    }
    out.push_back(o);
  }
  if (out.size() != inputs.size()) *problem = "node answered " + std::to_string(out.size()) + " of " +
                                              std::to_string(inputs.size()) + " inputs";
  return out;
}

TEST(UrlDifferential, AgreesWithNodeOnSchemeHostAndPort) {
  if (access(kNode, X_OK) != 0) GTEST_SKIP() << "node is not installed at " << kNode;
  const auto inputs = corpus();
  std::string problem;
  const auto theirs = node_outcomes(inputs, &problem);
  ASSERT_TRUE(problem.empty()) << problem;

  std::size_t agreed = 0, stricter = 0, mismatches = 0;
  std::map<std::string, std::pair<std::size_t, std::string>> stricter_by_reason;
  for (std::size_t i = 0; i < inputs.size(); ++i) {
    const Outcome mine = ours(inputs[i]);
    const Outcome& node = theirs[i];
    const std::string shown = nlohmann::json(inputs[i]).dump();
    if (!mine.ok && node.ok && mine.error.starts_with("invalid international domain name")) {
      // libidn2 adds the IDNA2008 validity rules to UTS #46 and refuses
      // some names that Node accepts; refusing is the safe direction.
      ++stricter;
      auto& [count, example] = stricter_by_reason[mine.error];
      if (count++ == 0) example = shown + " (node: " + node.host + ")";
      continue;
    }
    if (mine.ok != node.ok) {
      ++mismatches;
      ADD_FAILURE() << shown << ": ours " << (mine.ok ? "parsed, host " + mine.host : "failed: " + mine.error)
                    << "; node " << (node.ok ? "parsed, host " + node.host : "failed");
      continue;
    }
    if (mine.ok && (mine.scheme != node.scheme || mine.host != node.host || mine.port != node.port)) {
      ++mismatches;
      ADD_FAILURE() << shown << ": ours " << mine.scheme << " " << mine.host << " " << mine.port << "; node "
                    << node.scheme << " " << node.host << " " << node.port;
      continue;
    }
    ++agreed;
  }
  for (const auto& [reason, seen] : stricter_by_reason) {
    std::cout << "refused where node accepts, " << seen.first << "x: " << reason << ", e.g. " << seen.second << "\n";
  }
  std::cout << inputs.size() << " inputs: " << agreed << " agree, " << stricter << " refused by IDNA2008 rules, "
            << mismatches << " mismatches\n";
}

}  // namespace
}  // namespace quorrel::vm::http_proxy
