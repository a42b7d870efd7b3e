/*
 * Tests how a resolv.conf file becomes a list of server addresses, and which of those lie off this
 * host. Each parsing test writes its text to a temporary file and hands the path to
 * ReadResolvConf, which gives address and port of each server. A file that cannot be opened is an
 * error, while unknown lines, over-long lines and failed reads just yield fewer servers.
 * OffHostResolvers works on such a list and needs no file.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>

#include "base/text.h"
#include "core/resolver/client.h"

using namespace std::chrono_literals;

namespace keyferry::resolver {
namespace {

class TempFile {
 public:
  // mkstemp writes the chosen name over the X's in place, so name has to be a writable array and
  // path_ can be set only afterwards.
  explicit TempFile(const std::string& content) {
    char name[] = "/tmp/kf-resolv-XXXXXX";
    const int fd = ::mkstemp(name);
    EXPECT_GE(fd, 0);
    ::close(fd);
    path_ = name;
    // Binary mode keeps line ends as the test wrote them. The unnamed stream is closed at the end
    // of this statement, so the content is in the file before the path is used.
    std::ofstream(path_, std::ios::binary) << content;
  }
  ~TempFile() { std::remove(path_.c_str()); }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

// The keyword counts only in lower case, with blanks or tabs allowed around the fields. The length
// limit is tested at its edge: 21 bytes of text and 65535 - 21 of filler make 65535 bytes, which
// are still read.
TEST(ReadResolvConf, TakesTheSecondFieldOfNameserverLinesInOrder) {
  const struct {
    const char* name;
    std::string content;
    std::vector<std::string> want;
  } cases[] = {
      {"ipv4", "nameserver 192.0.2.1\n", {"192.0.2.1:53"}},
      {"ipv6", "nameserver 2001:db8::53\n", {"[2001:db8::53]:53"}},
      {"zone index", "nameserver fe80::1%eth0\n", {"[fe80::1%eth0]:53"}},
      {"everything else ignored",
       "# comment\n; other comment\ndomain example.com\nsearch a b\noptions edns0 trust-ad\n"
       "nameserver 192.0.2.1 extra fields\n\tnameserver\t192.0.2.2  \r\nnameserver\n"
       "Nameserver 192.0.2.3\n nameserver 192.0.2.4\n#nameserver 192.0.2.5\n",
       {"192.0.2.1:53", "192.0.2.2:53", "192.0.2.4:53"}},
      {"duplicates kept and order",
       "nameserver 192.0.2.9\nnameserver ::1\nnameserver 192.0.2.9\n",
       {"192.0.2.9:53", "[::1]:53", "192.0.2.9:53"}},
      {"last line without line end",
       "nameserver 192.0.2.1\nnameserver 192.0.2.2",
       {"192.0.2.1:53", "192.0.2.2:53"}},
      {"no nameserver lines", "search example.com\n", {}},
      {"empty file", "", {}},
      {"line of 64 KiB less one with its line end is read",
       "nameserver 192.0.2.1 " + std::string(65535 - 21, 'x') + "\nnameserver 192.0.2.2\n",
       {"192.0.2.1:53", "192.0.2.2:53"}},
      {"over-long line ends the reading without error",
       "nameserver 192.0.2.1\n# " + std::string(100000, 'x') + "\nnameserver 192.0.2.2\n",
       {"192.0.2.1:53"}},
      {"over-long nameserver line is dropped too",
       "nameserver 192.0.2.1\nnameserver 192.0.2.2 " + std::string(65536, 'x') + "\n",
       {"192.0.2.1:53"}},
  };
  for (const auto& c : cases) {
    TempFile f(c.content);
    auto got = ReadResolvConf(f.path());
    ASSERT_TRUE(got) << c.name << ": " << got.error().message();
    EXPECT_EQ(*got, c.want) << c.name;
  }
}

TEST(ReadResolvConf, GivesEveryServerThePortAsked) {
  TempFile f("nameserver 192.0.2.1\nnameserver 2001:db8::53\n");
  auto other_port = ReadResolvConf(f.path(), 5300);
  ASSERT_TRUE(other_port);
  EXPECT_EQ(*other_port, (std::vector<std::string>{"192.0.2.1:5300", "[2001:db8::53]:5300"}));
}

// Loopback takes in the 127 network, ::1 and the IPv4-mapped form. One address on ports 53 and
// 5300 counts once, and a link-local address stays even with zone index lo.
TEST(OffHostResolvers, NamesEachResolverOffThisHostOnceWithoutItsPort) {
  const std::vector<std::string> servers = {
      "127.0.0.1:53",          "127.53.0.1:53",     "[::1]:53",
      "[::ffff:127.0.0.1]:53", "192.0.2.1:53",      "192.0.2.1:53",
      "192.0.2.1:5300",        "[2001:db8::53]:53", "[fe80::1%lo]:53",
  };
  EXPECT_EQ(OffHostResolvers(servers),
            (std::vector<std::string>{"192.0.2.1", "2001:db8::53", "fe80::1%lo"}));
  EXPECT_TRUE(OffHostResolvers({"127.0.0.1:53"}).empty());
}

TEST(ReadResolvConf, MissingFileIsAnErrorWithTheSystemsCause) {
  auto servers = ReadResolvConf("/nonexistent/resolv.conf");
  ASSERT_FALSE(servers);
  EXPECT_EQ(servers.error().message(),
            "reading /nonexistent/resolv.conf: open /nonexistent/resolv.conf: no such file or "
            "directory");
  ASSERT_NE(servers.error().cause(), nullptr);
  EXPECT_EQ(servers.error().cause()->message(),
            "open /nonexistent/resolv.conf: no such file or directory");

  // A read error after opening ends the reading without an error.
  auto dir = ReadResolvConf("/tmp");
  // On Linux a directory can be opened for reading, and it is the first read that fails.
  ASSERT_TRUE(dir) << dir.error().message();
  EXPECT_TRUE(dir->empty());
}

}  // namespace
}  // namespace keyferry::resolver
