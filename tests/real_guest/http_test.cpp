// Guest programs reach HTTPS only through the host proxy. The request goes
// from `quorrel-http` or the `quorrel_http` Python module through the agent
// and the UART to our proxy, which answers it from a local HTTPS server. The
// server listens on 203.0.113.7 (a documentation address, public to the
// proxy's policy) on the loopback device of a network namespace this thread
// enters for the test; the proxy's test seam resolves the test host to it
// and trusts the test CA.
#include <fcntl.h>
#include <sched.h>
#include <unistd.h>

#include <gmock/gmock.h>

#include "local_https_server.h"
#include "real_guest.h"

namespace quorrel::real_guest {
namespace {

constexpr const char* kServerAddress = "203.0.113.7";

// This thread in a network namespace of its own, with the server's address
// on its loopback device; the thread's previous namespace is restored at
// the end of the scope.
class PrivateNetwork {
 public:
  PrivateNetwork() {
    previous_.reset(::open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC));
    if (!previous_) {
      error_ = "cannot open this thread's network namespace";
      return;
    }
    if (::unshare(CLONE_NEWNET) != 0) {
      error_ = "cannot create a network namespace (needs CAP_SYS_ADMIN)";
      return;
    }
    entered_ = true;
    if (!test::run_quietly({"/usr/sbin/ip", "link", "set", "lo", "up"}) ||
        !test::run_quietly({"/usr/sbin/ip", "addr", "add", std::string(kServerAddress) + "/32", "dev", "lo"})) {
      error_ = "cannot configure the namespace's loopback device";
    }
  }
  ~PrivateNetwork() {
    if (entered_) {
      EXPECT_EQ(::setns(previous_.get(), CLONE_NEWNET), 0) << "could not return to the previous namespace";
    }
  }
  PrivateNetwork(const PrivateNetwork&) = delete;
  PrivateNetwork& operator=(const PrivateNetwork&) = delete;

  const std::string& error() const { return error_; }

 private:
  core::UniqueFd previous_;
  bool entered_ = false;
  std::string error_;
};

TEST(RealGuestHttp, GuestProgramsReachALocalHttpsServerThroughTheProxy) {
  auto* vm = shared_guest();
  ASSERT_NE(vm, nullptr);
  PrivateNetwork network;
  if (!network.error().empty()) GTEST_SKIP() << network.error();
  test::TestPki pki;
  ASSERT_TRUE(pki.ok()) << pki.error();
  test::LocalHttpsServer server(pki, kServerAddress);
  ASSERT_TRUE(server.ok()) << "the HTTPS test server did not start";
  const auto address = vm::http_proxy::IpAddress::parse(kServerAddress);
  ASSERT_TRUE(address.has_value());
  vm->set_http_exchange_for_testing(
      [address](const std::string& host,
                std::uint16_t) -> std::expected<std::vector<vm::http_proxy::IpAddress>, std::string> {
        if (host == kTestHttpsHost) return std::vector{*address};
        return std::unexpected("no such host: " + host);
      },
      vm::http_proxy::ExchangeSettings{pki.ca_file()});
  const std::string base = "https://" + std::string(kTestHttpsHost) + ":" + std::to_string(server.port());

  // The command-line client, then a host outside the whitelist.
  const auto cli = sh(*vm, "quorrel-http -X PUT -H 'X-Probe: cli' -d 'from the shell' " + base +
                               "/echo | python3 -c 'import json, sys, base64; d = json.load(sys.stdin); "
                               "print(d[\"method\"], d[\"path\"], {k.lower(): v for k, v in d[\"headers\"]}[\"x-probe\"], "
                               "base64.b64decode(d[\"body_b64\"]).decode())'; "
                               "quorrel-http https://denied.example/; echo rc=$?");
  EXPECT_EQ(cli.stdout_data, "PUT /echo cli from the shell\nrc=1\n");
  EXPECT_EQ(cli.stderr_data, "quorrel-http: DENIED_HOST: domain not in whitelist: denied.example\n");

  // The Python module, a binary body and a status the server chooses.
  const auto py = run(*vm, {"python3", "-c",
                            "import base64, sys, quorrel_http as q\n"
                            "r = q.post(sys.argv[1] + '/echo', body=bytes(range(256)), headers={'x-probe': 'py'})\n"
                            "d = r.json()\n"
                            "print(r.status, d['method'], {k.lower(): v for k, v in d['headers']}['x-probe'], "
                            "base64.b64decode(d['body_b64']) == bytes(range(256)))\n"
                            "print(q.get(sys.argv[1] + '/status/418').status)\n"
                            "try:\n"
                            "    q.get('https://denied.example/')\n"
                            "except q.HttpError as e:\n"
                            "    print(e.code, e.message)\n",
                            base});
  EXPECT_EQ(py.stdout_data, "200 POST py True\n418\nDENIED_HOST domain not in whitelist: denied.example\n");
  EXPECT_EQ(py.stderr_data, "");
  EXPECT_EQ(py.exit_code, 0);
}

}  // namespace
}  // namespace quorrel::real_guest
