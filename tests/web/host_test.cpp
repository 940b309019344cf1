#include "web/host.hpp"

#include <gtest/gtest.h>

#include "io/admission.hpp"

namespace quorvel::web {
namespace {

using namespace std::chrono_literals;

TEST(HostOf, TheHostOfAnAuthorityOrNothing) {
  const struct {
    std::string_view value;
    std::optional<std::string> host;
  } cases[] = {
      {"127.0.0.1", "127.0.0.1"},
      {"127.0.0.1:8090", "127.0.0.1"},
      {" LocalHost.:80 ", "localhost"},
      {"Studio-1.example", "studio-1.example"},
      {"[::1]:8090", "::1"},
      {"[FD00::2]", "fd00::2"},
      {"a%2Db", "a%2db"},
      {"host:", "host"},  // an empty port is allowed
      {"", ""},
      {"::1", std::nullopt},  // an IPv6 address needs its brackets
      {"[::1", std::nullopt},
      {"[::1]x", std::nullopt},
      {"[]", std::nullopt},
      {"host:80:80", std::nullopt},
      {"host:8o", std::nullopt},
      {"two words", std::nullopt},
      {"a/b", std::nullopt},
      {"a@b", std::nullopt},
      {"a%zz", std::nullopt},
      // Edges where a general URL parser reads otherwise.
      {"10.0.0.1.nip.io:8090", "10.0.0.1.nip.io"},  // a name that begins like an address
      {"192.0.2.7.:80", "192.0.2.7"},                // an address with a trailing dot
      {"host:123456", "host"},                       // a port is any run of digits
      {"@b", std::nullopt},                          // no user information at all
      {"a:b@c", std::nullopt},
      {"a@b:80", std::nullopt},
      {"[fe80::1%25eth0]", std::nullopt},  // no zone in a literal
      {"[fe80::1%eth0]:80", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(host_of(c.value), c.host) << c.value;
}

TEST(HostFault, OneHostThatIsAnAuthority) {
  EXPECT_EQ(host_fault({}, true), "Bad request: an HTTP/1.1 request needs a Host header");
  EXPECT_EQ(host_fault({}, false), std::nullopt);
  EXPECT_EQ(host_fault({"a", "a"}, false), "Bad request: more than one Host header");
  EXPECT_EQ(host_fault({"a b"}, true), "Bad request: the Host header is not a host and port");
  EXPECT_EQ(host_fault({"a:1"}, true), std::nullopt);
}

TEST(NamesThisMachine, BindLoopbackAndTheMachinesOwnNamesAndAddresses) {
  int looks = 0;
  admission::Machine machine(
      [&looks] {
        ++looks;
        return admission::Machine::Facts{{"192.0.2.2", "fd00::2"}, {"vm", "vm.studio.lan"}};
      },
      1h);
  const struct {
    std::string_view host, bind;
    bool served;
  } cases[] = {
      {"127.0.0.1", "127.0.0.1", true},
      {"127.0.0.9", "127.0.0.1", true},
      {"::1", "127.0.0.1", true},
      {"::ffff:127.0.0.1", "127.0.0.1", true},
      {"localhost", "127.0.0.1", true},
      {"console.localhost", "127.0.0.1", true},
      {"192.0.2.2", "127.0.0.1", true},
      {"fd00:0::2", "127.0.0.1", true},
      {"vm", "127.0.0.1", true},
      {"vm.studio.lan", "0.0.0.0", true},
      {"0.0.0.0", "0.0.0.0", true},
      {"studio-box", "Studio-Box", true},  // the bind text as configured
      {"0:0::0", "::", true},
      {"rebind.test", "127.0.0.1", false},
      {"localhost.rebind.test", "127.0.0.1", false},
      {"127.0.0.1.rebind.test", "127.0.0.1", false},
      {"vm.rebind.test", "127.0.0.1", false},
      {"0.0.0.0", "127.0.0.1", false},
      {"192.0.2.7", "0.0.0.0", false},
      {"", "127.0.0.1", false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(names_this_machine(c.host, c.bind, machine), c.served) << c.host << " " << c.bind;
  EXPECT_EQ(looks, 1);  // looked up once within its refresh
}

}  // namespace
}  // namespace quorvel::web
