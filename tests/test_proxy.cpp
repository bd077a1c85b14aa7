// SPDX-License-Identifier: BSD-2-Clause
// The PROXY header parser and the trusted-balancer list, on a table of
// headers: complete ones with and without the client's first bytes behind
// them, every proper beginning of each, and the malformed ones.
#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <cstdlib>
#include <string>

#include "../src/server/proxy.h"
#include "testkit.h"

namespace {

const std::string SIG = tk::unhex("0d0a0d0a000d0a515549540a");

// A version 2 header: signature, version/command, family/transport, the
// length of `body`, then `body`.
std::string v2(int vercmd, int famproto, const std::string &body) {
  // Signature first, then one byte each: version in the high nibble and command in the low (0x21
  // gives PROXY_SOURCE below, 0x20 PROXY_LOCAL), then family in the high nibble and transport in
  // the low (0x11 for the IPv4 addresses, 0x21 for IPv6, 0x31 for the 216-byte UNIX body).
  std::string h = SIG;
  h += static_cast<char>(vercmd);
  h += static_cast<char>(famproto);
  // The body length goes out big-endian in two bytes: a 216-byte body gives 0x00 then 0xd8, so
  // that header is 16 + 216 bytes long.
  h += static_cast<char>(body.size() >> 8);
  h += static_cast<char>(body.size() & 0xff);
  return h + body;
}

// 192.0.2.7:4242 -> 198.51.100.1:9001
const std::string V4_ADDRS = tk::unhex("c0000207" "c6336401" "1092" "2329");
// [2001:db8::5]:65535 -> [2001:db8::1]:9001
const std::string V6_ADDRS = tk::unhex("20010db8000000000000000000000005"
                                       "20010db8000000000000000000000001" "ffff" "2329");
// A type-length-value item.
std::string tlv(int type, const std::string &value) {
  // A type byte, then the value's length as two big-endian bytes, then the value: an empty value
  // makes a three-byte item.
  std::string t(1, static_cast<char>(type));
  t += static_cast<char>(value.size() >> 8);
  t += static_cast<char>(value.size() & 0xff);
  return t + value;
}

// Two TLVs: an ALPN of 2 bytes and an empty NOOP.
const std::string TLVS = tk::unhex("010002" "6832" "040000");

// One accepted header: its bytes, the kind proxy_parse must return, and the source address text
// and host-order port the parsed result must carry.
struct Case {
  const char *name;
  std::string bytes;
  ProxyKind want;
  const char *src;  // for PROXY_SOURCE: the address text, "" for none
  unsigned port;
};

// AF_UNSPEC means the header gave no source, which is why the UNKNOWN, UNSPEC, UNIX and LOCAL
// cases expect "".
std::string text(const ProxyHead &h) {
  if (h.src.ss_family == AF_UNSPEC) return "";
  char t[INET6_ADDRSTRLEN];
  proxy_addrtext(&h.src, t, sizeof t);
  return t;
}

// Host-order port for either IP family and 0 for any other family, so the cases without a source
// expect port 0.
unsigned port(const ProxyHead &h) {
  if (h.src.ss_family == AF_INET)
    return ntohs(reinterpret_cast<const sockaddr_in *>(&h.src)->sin_port);
  if (h.src.ss_family == AF_INET6)
    return ntohs(reinterpret_cast<const sockaddr_in6 *>(&h.src)->sin6_port);
  return 0;
}

// Built once and shared by the next two tests. The size-limit case is exactly PROXY_MAX bytes
// long: 16 header bytes, 12 address bytes, a 3-byte TLV head and PROXY_MAX - 31 value bytes.
const std::vector<Case> &valid() {
  static const std::vector<Case> cases = {
      {"v1 TCP4", "PROXY TCP4 192.0.2.7 198.51.100.1 4242 9001\r\n", PROXY_SOURCE, "192.0.2.7", 4242},
      {"v1 TCP6", "PROXY TCP6 2001:db8::5 2001:db8::1 65535 9001\r\n", PROXY_SOURCE, "2001:db8::5",
       65535},
      {"v1 TCP6 mapped", "PROXY TCP6 ::ffff:127.0.0.2 ::1 1 2\r\n", PROXY_SOURCE, "127.0.0.2", 1},
      {"v1 UNKNOWN", "PROXY UNKNOWN\r\n", PROXY_SOURCE, "", 0},
      {"v1 UNKNOWN with junk", "PROXY UNKNOWN ff:: whatever 1 2\r\n", PROXY_SOURCE, "", 0},
      {"v1 longest", "PROXY TCP6 ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff "
                     "ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff 65535 65535\r\n",
       PROXY_SOURCE, "ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff", 65535},
      {"v2 TCP4", v2(0x21, 0x11, V4_ADDRS), PROXY_SOURCE, "192.0.2.7", 4242},
      {"v2 TCP6", v2(0x21, 0x21, V6_ADDRS), PROXY_SOURCE, "2001:db8::5", 65535},
      {"v2 TCP4 with TLVs", v2(0x21, 0x11, V4_ADDRS + TLVS), PROXY_SOURCE, "192.0.2.7", 4242},
      {"v2 UNSPEC", v2(0x21, 0x00, ""), PROXY_SOURCE, "", 0},
      {"v2 UNIX", v2(0x21, 0x31, std::string(216, 'u')), PROXY_SOURCE, "", 0},
      {"v2 LOCAL", v2(0x20, 0x00, ""), PROXY_LOCAL, "", 0},
      {"v2 LOCAL with addresses and TLVs", v2(0x20, 0x11, V4_ADDRS + TLVS), PROXY_LOCAL, "", 0},
      {"v2 at the size limit",
       v2(0x21, 0x11, V4_ADDRS + tlv(4, std::string(PROXY_MAX - 16 - 12 - 3, 'n'))), PROXY_SOURCE,
       "192.0.2.7", 4242},
  };
  return cases;
}

TEST(Proxy, ValidHeadersWithAndWithoutTheClientsBytes) {
  for (const Case &c : valid()) {
    // Guards the table itself: a case over PROXY_MAX would test the size limit rather than a good
    // parse.
    ASSERT_LE(c.bytes.size(), PROXY_MAX) << c.name;
    // The tails are nothing, bytes holding a NUL (the explicit length keeps all 7), and a second
    // signature. h.len must still be the header's own size, so the parser has to stop at the
    // header's end and leave the rest as the client's data.
    for (const std::string &tail : {std::string(), std::string("\r\n\x00junk", 7), SIG}) {
      std::string all = c.bytes + tail;
      ProxyHead h;
      // With every byte 0xee, a case without a source passes only if the parser itself writes
      // AF_UNSPEC, and a stale len shows up as a mismatch.
      memset(&h, 0xee, sizeof h);
      ASSERT_EQ(proxy_parse(reinterpret_cast<const unsigned char *>(all.data()), all.size(), &h),
                c.want)
          << c.name;
      EXPECT_EQ(h.len, c.bytes.size()) << c.name;
      EXPECT_EQ(text(h), c.src) << c.name;
      EXPECT_EQ(port(h), c.port) << c.name;
    }
  }
}

// Every proper beginning of a valid header asks for more, and leaves `h`
// alone: a header that arrives a byte at a time is still read whole.
TEST(Proxy, EveryBeginningAsksForMore) {
  for (const Case &c : valid()) {
    for (size_t n = 0; n < c.bytes.size(); n++) {
      ProxyHead h;
      memset(&h, 0xee, sizeof h);
      // n starts at 0, so even an empty buffer must give PROXY_MORE and not PROXY_INVALID.
      ASSERT_EQ(proxy_parse(reinterpret_cast<const unsigned char *>(c.bytes.data()), n, &h),
                PROXY_MORE)
          << c.name << " cut at " << n;
      // An untouched len reads as all 0xee bytes. The cast cuts the constant to the width of
      // size_t, so the check also holds where size_t is 32 bits.
      EXPECT_EQ(h.len, static_cast<size_t>(0xeeeeeeeeeeeeeeeeULL)) << c.name;
    }
  }
}

TEST(Proxy, InvalidHeaders) {
  // A header one byte over the limit is refused from its first 16 bytes.
  std::string over = SIG + tk::unhex("2111");
  // The declared body of PROXY_MAX - 15 bytes makes the total PROXY_MAX + 1. Only the first 16
  // bytes are given, so the refusal has to come from the declared length alone.
  over += static_cast<char>((PROXY_MAX - 16 + 1) >> 8);
  over += static_cast<char>((PROXY_MAX - 16 + 1) & 0xff);
  struct Bad {
    const char *name;
    std::string bytes;
  } cases[] = {
      {"the client's opening", tk::unhex("8f12a0c3d4e5f601")},
      {"lower-case v1", "proxy TCP4 1.2.3.4 5.6.7.8 1 2\r\n"},
      {"v1 without space", "PROXYTCP4"},
      {"v1 unknown protocol", "PROXY UDP4 1.2.3.4 5.6.7.8 1 2\r\n"},
      {"v1 TCP4 with an IPv6 address", "PROXY TCP4 ::1 ::1 1 2\r\n"},
      {"v1 TCP6 with an IPv4 address", "PROXY TCP6 1.2.3.4 5.6.7.8 1 2\r\n"},
      {"v1 port too big", "PROXY TCP4 1.2.3.4 5.6.7.8 65536 2\r\n"},
      {"v1 port not a number", "PROXY TCP4 1.2.3.4 5.6.7.8 1x 2\r\n"},
      {"v1 port missing", "PROXY TCP4 1.2.3.4 5.6.7.8 1\r\n"},
      {"v1 field extra", "PROXY TCP4 1.2.3.4 5.6.7.8 1 2 3\r\n"},
      {"v1 two spaces", "PROXY TCP4  1.2.3.4 5.6.7.8 1 2\r\n"},
      {"v1 bare LF", "PROXY TCP4 1.2.3.4 5.6.7.8 1 2\n"},
      {"v1 CR without LF", "PROXY TCP4 1.2.3.4 5.6.7.8 1 2\rX"},
      {"v1 control byte", std::string("PROXY TCP4 1.2.3.4\x01")},
      {"v1 without its end in 107 bytes", "PROXY UNKNOWN " + std::string(93, 'x')},
      {"v1 CRLF at 108", "PROXY UNKNOWN " + std::string(92, 'x') + "\r\n"},
      {"bad signature", tk::unhex("0d0a0d0a000d0a515549540b21110000")},
      {"signature cut by other bytes", tk::unhex("0d0a0d0a00") + "GET /"},
      {"v2 version 1", v2(0x11, 0x11, V4_ADDRS)},
      {"v2 command 2", v2(0x22, 0x11, V4_ADDRS)},
      {"v2 family 4", v2(0x21, 0x41, V4_ADDRS)},
      {"v2 transport 3", v2(0x21, 0x13, V4_ADDRS)},
      {"v2 datagram", v2(0x21, 0x12, V4_ADDRS)},
      {"v2 INET without transport", v2(0x21, 0x10, V4_ADDRS)},
      {"v2 UNSPEC family over a stream", v2(0x21, 0x01, "")},
      {"v2 TCP4 addresses short", v2(0x21, 0x11, V4_ADDRS.substr(0, 11))},
      {"v2 TCP6 addresses short", v2(0x21, 0x21, V4_ADDRS)},
      {"v2 UNIX addresses short", v2(0x21, 0x31, std::string(215, 'u'))},
      {"v2 TLV cut in its head", v2(0x21, 0x11, V4_ADDRS + "\x01\x00")},
      {"v2 TLV longer than the header", v2(0x21, 0x11, V4_ADDRS + tk::unhex("0100056832"))},
      {"v2 oversized", over},
      {"v2 longest length", SIG + tk::unhex("2111ffff")},
  };
  // h is left uninitialised here because only the returned kind is checked: a refused header
  // promises nothing about h.
  for (const Bad &c : cases) {
    ProxyHead h;
    EXPECT_EQ(proxy_parse(reinterpret_cast<const unsigned char *>(c.bytes.data()), c.bytes.size(),
                          &h),
              PROXY_INVALID)
        << c.name;
  }
}

TEST(Proxy, TrustedList) {
  ProxyTrust t{};
  char *bad = nullptr;
  // Success returns 1 and leaves bad null. The bad lists below show the form expected: addresses
  // split by single commas, with no spaces, ports or brackets.
  ASSERT_EQ(proxy_trustparse("127.0.0.1,::1,2001:db8::7", &t, &bad), 1);
  EXPECT_EQ(bad, nullptr);
  ASSERT_EQ(t.n, 3);
  struct Peer {
    const char *family, *addr;
    bool trusted;
  } peers[] = {
      {"4", "127.0.0.1", true},   {"6", "::ffff:127.0.0.1", true}, {"4", "127.0.0.2", false},
      {"6", "::1", true},         {"6", "2001:db8::7", true},      {"6", "2001:db8::8", false},
      {"6", "::ffff:127.0.0.2", false},
  };
  // The IPv4-mapped form of a listed IPv4 address is trusted. An unlisted address is not trusted,
  // whether it is mapped or not.
  for (const Peer &p : peers) {
    // Zeroed so the port and every other field stay 0; only the family and the address are filled
    // in.
    sockaddr_storage ss{};
    if (p.family[0] == '4') {
      ss.ss_family = AF_INET;
      ASSERT_EQ(inet_pton(AF_INET, p.addr, &reinterpret_cast<sockaddr_in *>(&ss)->sin_addr), 1);
    } else {
      ss.ss_family = AF_INET6;
      ASSERT_EQ(inet_pton(AF_INET6, p.addr, &reinterpret_cast<sockaddr_in6 *>(&ss)->sin6_addr), 1);
    }
    EXPECT_EQ(proxy_trusted(&t, &ss), p.trusted) << p.addr;
  }
  // The caller owns the parsed array and frees it before t is reused for the next list.
  free(t.addrs);

  // A list that trusts no one of these: an IPv6 one that is not mapped
  // does not match its IPv4 look-alike.
  ASSERT_EQ(proxy_trustparse("::7f00:1", &t, &bad), 1);
  sockaddr_storage lo{};
  lo.ss_family = AF_INET;
  inet_pton(AF_INET, "127.0.0.1", &reinterpret_cast<sockaddr_in *>(&lo)->sin_addr);
  EXPECT_FALSE(proxy_trusted(&t, &lo));
  free(t.addrs);

  struct BadList {
    const char *list, *item;
  } lists[] = {{"", ""},
               {"127.0.0.1,", ""},
               {",127.0.0.1", ""},
               {"127.0.0.1,,::1", ""},
               {"127.0.0.1,haproxy.local", "haproxy.local"},
               {"127.0.0.1:80", "127.0.0.1:80"},
               {"[::1]", "[::1]"},
               {"10.0.0.1 ", "10.0.0.1 "}};
  // Each bad list must fail as a whole: the result is 0, the list is left empty with a null array,
  // and bad holds the offending item for the caller to free. An empty item, from an empty list or
  // a stray comma, is reported as "".
  for (const BadList &b : lists) {
    ProxyTrust u{};
    EXPECT_EQ(proxy_trustparse(b.list, &u, &bad), 0) << b.list;
    EXPECT_EQ(u.n, 0) << b.list;
    EXPECT_EQ(u.addrs, nullptr) << b.list;
    ASSERT_NE(bad, nullptr) << b.list;
    EXPECT_STREQ(bad, b.item) << b.list;
    free(bad);
  }
}

}  // namespace
