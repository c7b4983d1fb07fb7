/*
 * Pins down how YAML text becomes a Config, from the type of a single scalar up to whole files,
 * with the exact wording of warnings and errors. The tests are tables of cases: a text goes
 * through parse_config_text, and the result is compared either field by field or as the one-line
 * text that describe_config makes of it. Input that cannot be used must throw ConfigError, while
 * unknown keys only add to the warnings of the configuration built. The last tests take the same
 * path from a file on disk through load_config_file, which adds errors of its own for files that
 * cannot be read.
 */
#include "config/yaml_config.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "config/describe_config.hpp"
#include "config/yaml_document.hpp"
#include "config/yaml_scalar_type.hpp"
#include "support/test_support.hpp"

namespace tolvar {
namespace {

using test::describe_config;

// One scalar or collection and the type it must be given. The type decides what a setting does
// later: a setting that wants a string refuses or ignores an integer, even if the text would do.
struct TypeCase {
  std::string name;
  std::string value;  // YAML text after "value: "
  YamlType expected;
};

// The rules are narrower than those of many YAML readers. Only lower-case "true" and "false" are
// booleans, so "yes", "on" and "True" are strings. Quotes or a str tag make a string of whatever
// they hold. Null is accepted in four spellings besides nothing at all, but "nULL" is a string. A
// tag other than str gives YamlType::other, even "!!int 5".
TEST(YamlScalarType, TypesValuesLikeTheConfigurationReadsThem) {
  // Near misses stand beside the good forms on purpose. "0x1F" is an integer, but "0X1F", "-0x1F"
  // and "0x" are strings, because the prefix must be lower case, unsigned and followed by digits.
  // "0443" is an integer despite its zero. "1." and ".5" are floats while "." alone is not, and
  // ".inf" may carry a sign but ".nan" may not.
  const std::vector<TypeCase> cases = {
      {"true", "true", YamlType::boolean},
      {"false", "false", YamlType::boolean},
      {"capitalised True", "True", YamlType::string},
      {"upper-case TRUE", "TRUE", YamlType::string},
      {"False", "False", YamlType::string},
      {"yes", "yes", YamlType::string},
      {"no", "no", YamlType::string},
      {"on", "on", YamlType::string},
      {"off", "off", YamlType::string},
      {"double-quoted true", "\"true\"", YamlType::string},
      {"single-quoted true", "'true'", YamlType::string},
      {"true tagged !!str", "!!str true", YamlType::string},
      {"number tagged !!str", "!!str 5", YamlType::string},
      {"number tagged with the full str tag", "!<tag:yaml.org,2002:str> 5", YamlType::string},
      {"block scalar", "|\n  text\n", YamlType::string},
      {"folded scalar", ">\n  text\n", YamlType::string},
      {"quoted number", "\"8080\"", YamlType::string},
      {"decimal", "8080", YamlType::integer},
      {"leading zero", "0443", YamlType::integer},
      {"negative", "-12", YamlType::integer},
      {"plus sign", "+7", YamlType::integer},
      {"hexadecimal", "0x1F", YamlType::integer},
      {"hexadecimal lower case", "0xbeef", YamlType::integer},
      {"octal", "0o17", YamlType::integer},
      {"upper-case hexadecimal prefix", "0X1F", YamlType::string},
      {"octal digit out of range", "0o8", YamlType::string},
      {"prefix without digits", "0x", YamlType::string},
      {"signed hexadecimal", "-0x1F", YamlType::string},
      {"underscores", "1_000", YamlType::string},
      {"fraction", "1.5", YamlType::floating},
      {"trailing dot", "1.", YamlType::floating},
      {"leading dot", ".5", YamlType::floating},
      {"exponent", "1e3", YamlType::floating},
      {"signed exponent", "-2.5E-3", YamlType::floating},
      {"infinity", ".inf", YamlType::floating},
      {"negative infinity", "-.Inf", YamlType::floating},
      {"upper-case infinity", "+.INF", YamlType::floating},
      {"not a number", ".nan", YamlType::floating},
      {"NaN", ".NaN", YamlType::floating},
      {"signed NaN", "-.nan", YamlType::string},
      {"mixed-case infinity", ".iNf", YamlType::string},
      {"lone dot", ".", YamlType::string},
      {"tilde", "~", YamlType::null},
      {"null", "null", YamlType::null},
      {"Null", "Null", YamlType::null},
      {"NULL", "NULL", YamlType::null},
      {"nothing", "", YamlType::null},
      {"nULL", "nULL", YamlType::string},
      {"quoted null", "\"null\"", YamlType::string},
      {"host name", "example.org", YamlType::string},
      {"host and port", "example.org:8443", YamlType::string},
      {"path", "/srv/www", YamlType::string},
      {"other tag", "!local text", YamlType::other},
      {"integer tag", "!!int 5", YamlType::other},
      {"sequence", "[1, 2]", YamlType::sequence},
      {"mapping", "{a: 1}", YamlType::mapping},
  };
  for (const TypeCase& c : cases) {
    SCOPED_TRACE(c.name);
    // The value is placed behind a key, as it would stand in a configuration, so the empty row
    // becomes "value: " and tests a key with nothing after it. Block scalars bring their own line
    // breaks and indentation.
    const YamlDocument document("value: " + c.value);
    // These two are ASSERT, not EXPECT: they leave the test at once when they fail. The line after
    // them calls front(), which is undefined on an empty list of entries.
    ASSERT_EQ(yaml_type(document.root()), YamlType::mapping);
    ASSERT_EQ(document.root()->entries.size(), 1U);
    EXPECT_EQ(yaml_type(document.root()->entries.front().second), c.expected);
  }
  // A null pointer means that there is no node, which differs from a node holding null. The
  // messages further down keep the two apart: a key that is absent is "found nothing", a key
  // without a value is "found null".
  EXPECT_EQ(yaml_type(nullptr), YamlType::missing);
}

// A name, an input and the text that must come out. Several tests share it, so the meaning of the
// input varies: a number, a whole configuration, or the path of a file to load.
struct TextCase {
  std::string name;
  std::string input;
  std::string expected;
};

// Integers are brought to one decimal spelling, so that two ways of writing a port become the same
// key. Signs and zeros that add nothing go away: "+443" and "0443" give "443", and "-007" gives
// "-7". "-0" loses its sign and becomes "0", and "000" keeps one digit.
TEST(YamlScalarType, IntegerDecimalText) {
  // By hand: 0x1BB is 1*256 + 11*16 + 11 = 443, and 0o673 is 6*64 + 7*8 + 3 = 443. The last row
  // holds eighteen F digits, that is 2^72 - 1, which no 64-bit integer can carry; the conversion
  // must therefore work on the text and neither wrap nor stop at the largest value.
  const std::vector<TextCase> cases = {
      {"plain", "443", "443"},
      {"leading zero", "0443", "443"},
      {"plus sign", "+443", "443"},
      {"zero", "0", "0"},
      {"zeros", "000", "0"},
      {"negative zero", "-0", "0"},
      {"negative", "-7", "-7"},
      {"negative with zeros", "-007", "-7"},
      {"hexadecimal", "0x1BB", "443"},
      {"hexadecimal lower case", "0x1bb", "443"},
      {"hexadecimal zero", "0x0", "0"},
      {"octal", "0o673", "443"},
      {"octal with zeros", "0o000673", "443"},
      {"beyond 64 bits", "123456789012345678901234567890", "123456789012345678901234567890"},
      {"hexadecimal beyond 64 bits", "0xFFFFFFFFFFFFFFFFFF", "4722366482869645213695"},
  };
  for (const TextCase& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(integer_decimal_text(c.input), c.expected);
  }
}

// Turns a text into one line that shows the tables, so a case compares them whole and a setting
// that lands in the wrong field or host is noticed. Warnings are not part of that line, which is
// why they have tests of their own. A ConfigError is not caught here and would end the calling
// test as a failure.
std::string parsed(const std::string& text) {
  return describe_config(parse_config_text(text, "config.yaml"));
}

// A host shows its key, then in braces its name, port, root, resources, redirect target, authfile
// and "temporary" or "permanent"; unset texts leave nothing between the commas. The port is the
// text after the last colon, so "[::1]:8080" gives 8080 and "example.org:" gives an empty port,
// while a key without a colon gets 80. This text is not checked or normalised: "key:0443" keeps
// its zero.
TEST(YamlConfig, BuildsTheTablesFromTheFirstDocument) {
  // The beginning shared by cases that leave the log level at its default, "info". It stops inside
  // the open bracket of the hosts, so an expected text goes on with the hosts, or closes the
  // bracket at once when there are none.
  const std::string head = "file=config.yaml level=info hosts=[";
  // Hosts keep the order of the file, and a repeated host replaces the whole earlier entry but
  // stays in its place. TLS ports are keyed by their decimal text, so 443 and 0443 are one entry
  // and the later one wins; 443 is listed before 8443 even when written after it. Root, resources,
  // redirect target, authfile and redirect_permanent fall back to their defaults on a value of the
  // wrong type, without an error.
  const std::vector<TextCase> cases = {
      {"empty tables", "hosts: {}\nssl: {}\n", head + "] ssl=[]"},
      {"block style empty tables", "hosts:\n  {}\nssl:\n  {}\n", head + "] ssl=[]"},
      {"host with port", "hosts:\n  example.org:8443:\n    root: /srv\nssl: {}\n",
       head + "example.org:8443{example.org:8443,8443,/srv,,,,temporary}] ssl=[]"},
      {"host without port", "hosts:\n  example.org: {root: /srv}\nssl: {}\n",
       head + "example.org{example.org,80,/srv,,,,temporary}] ssl=[]"},
      {"host with two colons", "hosts:\n  \"[::1]:8080\": {}\nssl: {}\n",
       head + "[::1]:8080{[::1]:8080,80,,,,,temporary}] ssl=[]"},
      {"port with leading zero stays text", "hosts:\n  key:0443: {}\nssl: {}\n",
       head + "key:0443{key:0443,0443,,,,,temporary}] ssl=[]"},
      {"empty port part", "hosts:\n  \"example.org:\": {}\nssl: {}\n",
       head + "example.org:{example.org:,,,,,,temporary}] ssl=[]"},
      {"port part is not checked", "hosts:\n  a:b c: {}\nssl: {}\n",
       head + "a:b c{a:b c,b c,,,,,temporary}] ssl=[]"},
      {"quoted number as host key", "hosts:\n  \"8080\": {}\nssl: {}\n",
       head + "8080{8080,80,,,,,temporary}] ssl=[]"},
      {"empty host key", "hosts:\n  \"\": {}\nssl: {}\n", head + "{,80,,,,,temporary}] ssl=[]"},
      {"entry with nothing after the key", "hosts:\n  a.org:\nssl: {}\n",
       head + "a.org{a.org,80,,,,,temporary}] ssl=[]"},
      {"entry that is a text", "hosts:\n  a.org: /srv\nssl: {}\n",
       head + "a.org{a.org,80,,,,,temporary}] ssl=[]"},
      {"entry that is a sequence", "hosts:\n  a.org: [root, /srv]\nssl: {}\n",
       head + "a.org{a.org,80,,,,,temporary}] ssl=[]"},
      {"every setting",
       "hosts:\n  a.org:8080:\n    root: /srv/a\n    resources: /srv/pages\n"
       "    redirect_to: https://b.org/\n    redirect_permanent: true\n"
       "    authfile: /etc/users\nssl: {}\n",
       head + "a.org:8080{a.org:8080,8080,/srv/a,/srv/pages,https://b.org/,/etc/users,permanent}]"
              " ssl=[]"},
      {"settings of other types take their defaults",
       "hosts:\n  a.org:\n    root: 8080\n    resources: true\n    redirect_to: ~\n"
       "    authfile: [a]\n    redirect_permanent: 1\nssl: {}\n",
       head + "a.org{a.org,80,,,,,temporary}] ssl=[]"},
      {"quoted and tagged strings are strings",
       "hosts:\n  a.org:\n    root: \"8080\"\n    resources: !!str true\n    authfile: 'x'\n"
       "ssl: {}\n",
       head + "a.org{a.org,80,8080,true,,x,temporary}] ssl=[]"},
      {"block scalar root", "hosts:\n  a.org:\n    root: |-\n      /srv\nssl: {}\n",
       head + "a.org{a.org,80,/srv,,,,temporary}] ssl=[]"},
      {"redirect target with a space, a tilde and UTF-8 is kept",
       "hosts:\n  a.org: {redirect_to: \"https://b.org/a b~\\u00e9\"}\nssl: {}\n",
       head + "a.org{a.org,80,,,https://b.org/a b~\xc3\xa9,,temporary}] ssl=[]"},
      {"redirect_permanent quoted true",
       "hosts:\n  a.org: {redirect_permanent: \"true\"}\nssl: {}\n",
       head + "a.org{a.org,80,,,,,temporary}] ssl=[]"},
      {"redirect_permanent yes", "hosts:\n  a.org: {redirect_permanent: yes}\nssl: {}\n",
       head + "a.org{a.org,80,,,,,temporary}] ssl=[]"},
      {"redirect_permanent True", "hosts:\n  a.org: {redirect_permanent: True}\nssl: {}\n",
       head + "a.org{a.org,80,,,,,temporary}] ssl=[]"},
      {"redirect_permanent tagged str",
       "hosts:\n  a.org: {redirect_permanent: !!str true}\nssl: {}\n",
       head + "a.org{a.org,80,,,,,temporary}] ssl=[]"},
      {"redirect_permanent false", "hosts:\n  a.org: {redirect_permanent: false}\nssl: {}\n",
       head + "a.org{a.org,80,,,,,temporary}] ssl=[]"},
      {"hosts keep the order of the file",
       "hosts:\n  c.org: {}\n  a.org: {}\n  b.org: {}\nssl: {}\n",
       head + "c.org{c.org,80,,,,,temporary}a.org{a.org,80,,,,,temporary}"
              "b.org{b.org,80,,,,,temporary}] ssl=[]"},
      {"a repeated host key replaces the entry in its place",
       "hosts:\n  a.org: {root: one}\n  b.org: {root: two}\n  a.org: {root: three}\nssl: {}\n",
       head + "a.org{a.org,80,three,,,,temporary}b.org{b.org,80,two,,,,temporary}] ssl=[]"},
      {"a repeated setting counts last", "hosts:\n  a.org: {root: one, root: two}\nssl: {}\n",
       head + "a.org{a.org,80,two,,,,temporary}] ssl=[]"},
      {"aliases", "hosts:\n  a.org: {root: &r /srv}\n  b.org: {root: *r}\nssl: {}\n",
       head + "a.org{a.org,80,/srv,,,,temporary}b.org{b.org,80,/srv,,,,temporary}] ssl=[]"},
      {"an alias of a whole entry",
       "hosts:\n  a.org: &e {root: /srv, resources: /res}\n  b.org: *e\nssl: {}\n",
       head + "a.org{a.org,80,/srv,/res,,,temporary}b.org{b.org,80,/srv,/res,,,temporary}] ssl=[]"},
      {"an alias of a key as a value", "hosts:\n  &k a.org: {root: *k}\nssl: {}\nloglevel: *k\n",
       "file=config.yaml level=a.org hosts=[a.org{a.org,80,a.org,,,,temporary}] ssl=[]"},
      {"an anchor defined again names its last node",
       "hosts:\n  a.org: {root: &r one}\n  b.org: {root: &r two}\n  c.org: {root: *r}\nssl: {}\n",
       head + "a.org{a.org,80,one,,,,temporary}b.org{b.org,80,two,,,,temporary}"
              "c.org{c.org,80,two,,,,temporary}] ssl=[]"},
      {"an entry that holds itself", "hosts:\n  a.org: &e {root: /srv, again: *e}\nssl: {}\n",
       head + "a.org{a.org,80,/srv,,,,temporary}] ssl=[]"},
      {"nested collections before and after the settings",
       "hosts:\n  a.org:\n    x: [1, {y: [2, 3]}, {z: {}}]\n    root: /srv\n    ? {k: v}\n    : w\n"
       "    resources: /res\nssl: {}\n",
       head + "a.org{a.org,80,/srv,/res,,,temporary}] ssl=[]"},
      {"TLS port", "hosts: {}\nssl:\n  443:\n    key: k.pem\n    cert: c.pem\n",
       head + "] ssl=[443{443,k.pem,c.pem}]"},
      {"TLS port with leading zero", "hosts: {}\nssl:\n  0443: {key: k, cert: c}\n",
       head + "] ssl=[443{443,k,c}]"},
      {"TLS port in hexadecimal", "hosts: {}\nssl:\n  0x1BB: {key: k, cert: c}\n",
       head + "] ssl=[443{443,k,c}]"},
      {"TLS port in octal", "hosts: {}\nssl:\n  0o673: {key: k, cert: c}\n",
       head + "] ssl=[443{443,k,c}]"},
      {"TLS port with plus sign", "hosts: {}\nssl:\n  +8443: {key: k, cert: c}\n",
       head + "] ssl=[8443{8443,k,c}]"},
      {"negative TLS port", "hosts: {}\nssl:\n  -1: {key: k, cert: c}\n",
       head + "] ssl=[-1{-1,k,c}]"},
      {"TLS key and cert quoted", "hosts: {}\nssl:\n  443: {key: \"1\", cert: '2'}\n",
       head + "] ssl=[443{443,1,2}]"},
      {"a repeated TLS port replaces the entry",
       "hosts: {}\nssl:\n  443: {key: k1, cert: c1}\n  0443: {key: k2, cert: c2}\n",
       head + "] ssl=[443{443,k2,c2}]"},
      {"host port 0443 and TLS port 0443 differ",
       "hosts:\n  key:0443: {}\nssl:\n  0443: {key: k, cert: c}\n",
       head + "key:0443{key:0443,0443,,,,,temporary}] ssl=[443{443,k,c}]"},
      {"several TLS ports",
       "hosts: {}\nssl:\n  8443: {key: a, cert: b}\n  443: {key: c, cert: d}\n",
       head + "] ssl=[443{443,c,d}8443{8443,a,b}]"},
      {"TLS 1.2 and 1.3",
       "hosts: {}\nssl:\n  443: {key: k, cert: c, protocols: [TLSv1.2, TLSv1.3]}\n",
       head + "] ssl=[443{443,k,c,protocols=TLSv1.2+TLSv1.3}]"},
      {"TLS 1.3 alone", "hosts: {}\nssl:\n  443: {key: k, cert: c, protocols: [TLSv1.3]}\n",
       head + "] ssl=[443{443,k,c,protocols=TLSv1.3}]"},
      {"TLS 1.2 given", "hosts: {}\nssl:\n  443: {key: k, cert: c, protocols: [TLSv1.2]}\n",
       head + "] ssl=[443{443,k,c,protocols=TLSv1.2}]"},
      {"protocols in any order, repeated, as a block sequence",
       "hosts: {}\nssl:\n  443:\n    key: k\n    cert: c\n    protocols:\n      - TLSv1.3\n"
       "      - \"TLSv1.2\"\n      - TLSv1.3\n",
       head + "] ssl=[443{443,k,c,protocols=TLSv1.2+TLSv1.3}]"},
      {"protocols belong to their port",
       "hosts: {}\nssl:\n  443: {key: k, cert: c, protocols: [TLSv1.3]}\n"
       "  8443: {key: k, cert: c}\n",
       head + "] ssl=[443{443,k,c,protocols=TLSv1.3}8443{8443,k,c}]"},
      {"HTTP/2 on", "hosts: {}\nssl:\n  443: {key: k, cert: c, http2: true}\n",
       head + "] ssl=[443{443,k,c,http2}]"},
      {"HTTP/2 off", "hosts: {}\nssl:\n  443: {key: k, cert: c, http2: false}\n",
       head + "] ssl=[443{443,k,c}]"},
      {"HTTP/2 beside protocols, on its own port only",
       "hosts: {}\nssl:\n  443:\n    key: k\n    cert: c\n    protocols: [TLSv1.3]\n"
       "    http2: true\n  8443: {key: k, cert: c}\n",
       head + "] ssl=[443{443,k,c,protocols=TLSv1.3,http2}8443{8443,k,c}]"},
      {"HTTP/3 on a TLS 1.3 port",
       "hosts: {}\nssl:\n  443: {key: k, cert: c, protocols: [TLSv1.3], http3: true}\n",
       head + "] ssl=[443{443,k,c,protocols=TLSv1.3,http3}]"},
      {"HTTP/3 beside TLS 1.2 and HTTP/2",
       "hosts: {}\nssl:\n  443: {key: k, cert: c, protocols: [TLSv1.2, TLSv1.3], http2: true,"
       " http3: true}\n  8443: {key: k, cert: c}\n",
       head + "] ssl=[443{443,k,c,protocols=TLSv1.2+TLSv1.3,http2,http3}8443{8443,k,c}]"},
      {"HTTP/3 off", "hosts: {}\nssl:\n  443: {key: k, cert: c, http3: false}\n",
       head + "] ssl=[443{443,k,c}]"},
      {"HTTP/2 repeated counts last",
       "hosts: {}\nssl:\n  443: {key: k, cert: c, http2: true, http2: false}\n",
       head + "] ssl=[443{443,k,c}]"},
      {"hosts with pairs of their own on a TLS port",
       "hosts:\n  a.org:443: {root: r, key: a.key, cert: a.crt}\n  b.org:443:\n    key: b.key\n"
       "    cert: b.crt\n  c.org:443: {}\nssl:\n  443: {key: k, cert: c}\n",
       head + "a.org:443{a.org:443,443,r,,,,temporary,key=a.key,cert=a.crt}"
              "b.org:443{b.org:443,443,,,,,temporary,key=b.key,cert=b.crt}"
              "c.org:443{c.org:443,443,,,,,temporary}] ssl=[443{443,k,c}]"},
      {"a host without a port on TLS port 80",
       "hosts:\n  a.org: {key: a.key, cert: a.crt}\nssl:\n  80: {key: k, cert: c}\n",
       head + "a.org{a.org,80,,,,,temporary,key=a.key,cert=a.crt}] ssl=[80{80,k,c}]"},
      {"a host pair on a TLS port written in hexadecimal",
       "hosts:\n  a.org:443: {key: a.key, cert: a.crt}\nssl:\n  0x1BB: {key: k, cert: c}\n",
       head + "a.org:443{a.org:443,443,,,,,temporary,key=a.key,cert=a.crt}] ssl=[443{443,k,c}]"},
      {"keys not listed are ignored",
       "extra: [1, 2]\nhosts:\n  a.org: {root: r, other: x}\nssl:\n  443: {key: k, cert: c, "
       "chain: z}\nmore: {a: b}\n",
       head + "a.org{a.org,80,r,,,,temporary}] ssl=[443{443,k,c}]"},
      {"keys are case-sensitive", "hosts:\n  a.org: {Root: r}\nssl: {}\nLoglevel: debug\n",
       head + "a.org{a.org,80,,,,,temporary}] ssl=[]"},
      {"loglevel", "hosts: {}\nssl: {}\nloglevel: debug\n",
       "file=config.yaml level=debug hosts=[] ssl=[]"},
      {"loglevel keeps its case", "hosts: {}\nssl: {}\nloglevel: DEBUG\n",
       "file=config.yaml level=DEBUG hosts=[] ssl=[]"},
      {"loglevel empty text", "hosts: {}\nssl: {}\nloglevel: \"\"\n",
       "file=config.yaml level= hosts=[] ssl=[]"},
      {"loglevel not a string", "hosts: {}\nssl: {}\nloglevel: 5\n", head + "] ssl=[]"},
      {"loglevel null", "hosts: {}\nssl: {}\nloglevel:\n", head + "] ssl=[]"},
      {"a repeated top-level key counts last", "hosts: {a.org: {}}\nssl: {}\nhosts: {b.org: {}}\n",
       head + "b.org{b.org,80,,,,,temporary}] ssl=[]"},
      {"document markers", "%YAML 1.2\n---\nhosts: {}\nssl: {}\n...\n", head + "] ssl=[]"},
      {"two documents: only the first is read",
       "hosts: {a.org: {}}\nssl: {}\n---\nhosts: {b.org: {}}\nloglevel: debug\n",
       head + "a.org{a.org,80,,,,,temporary}] ssl=[]"},
      {"a second document that is not a configuration", "hosts: {}\nssl: {}\n---\n- 1\n",
       head + "] ssl=[]"},
      {"byte order mark", "\xef\xbb\xbfhosts: {}\nssl: {}\n", head + "] ssl=[]"},
      {"UTF-8 host key",
       "hosts:\n  b\xc3\xbc"
       "cher.example: {}\nssl: {}\n",
       head + "b\xc3\xbc"
              "cher.example{b\xc3\xbc"
              "cher.example,80,,,,,temporary}] ssl=[]"},
  };
  // The rows with aliases show that a node is looked up as it stood when the alias was read: after
  // "&r one" and "&r two", "*r" is "two". An entry that contains itself must still be read to its
  // end, so nothing may walk into the values of unknown keys without a bound.
  for (const TextCase& c : cases) {
    SCOPED_TRACE(c.name);
    // The UTF-8 rows split their literals after \xbc because a hexadecimal escape in C++ takes as
    // many hex digits as follow. Joined to "cher", it would swallow the "c" as well.
    EXPECT_EQ(parsed(c.input), c.expected);
  }
}

// A text that is accepted, together with the warnings it must leave.
struct WarningCase {
  std::string name;
  std::string input;
  // The complete list in its order. An empty list is a claim too: it says that the keys in that
  // row are known and must stay silent.
  std::vector<std::string> warnings;
};

// Warnings come level by level and not in the order of the lines: first the top level, then the
// hosts as they stand in the file, then the TLS entries. A replaced host entry is gone from the
// table but its warnings remain. A host is quoted in the message, and a TLS port appears as
// written, so 0x1BB is not turned into 443.
TEST(YamlConfig, UnknownKeysAreNamedWhereTheyStand) {
  // A known key is suggested when it is close: "rot" is one edit from "root", and "authFile"
  // differs from "authfile" in case alone. For "x" the nearest host key, "key", is three edits
  // away and nothing is offered. The candidates belong to the level the key stands on, so adding a
  // key to the configuration can change the suggestions expected here.
  const std::vector<WarningCase> cases = {
      {"only known keys",
       "hosts:\n  a:8080: {root: r, resources: s, redirect_to: t, redirect_permanent: true, "
       "authfile: u}\nssl:\n  443: {key: k, cert: c}\nloglevel: info\n",
       {}},
      {"host key in another case",
       "hosts:\n  \"a:8080\":\n    authFile: users\nssl: {}\n",
       {"conf.yaml: hosts: \"a:8080\": unknown key \"authFile\" ignored (did you mean "
        "\"authfile\"?)"}},
      {"plain host key is quoted too",
       "hosts:\n  a:8080: {rot: /srv}\nssl: {}\n",
       {"conf.yaml: hosts: \"a:8080\": unknown key \"rot\" ignored (did you mean \"root\"?)"}},
      {"nothing close",
       "hosts:\n  a.org: {document_root: /srv}\nssl: {}\n",
       {"conf.yaml: hosts: \"a.org\": unknown key \"document_root\" ignored"}},
      {"top level",
       "Hosts: {}\nhosts: {}\nssl: {}\nlog_level: debug\nextra: [1, 2]\n",
       {"conf.yaml: unknown key \"Hosts\" ignored (did you mean \"hosts\"?)",
        "conf.yaml: unknown key \"log_level\" ignored (did you mean \"loglevel\"?)",
        "conf.yaml: unknown key \"extra\" ignored"}},
      {"TLS entry",
       "hosts: {}\nssl:\n  0x1BB: {key: k, cert: c, Cert: d, chain: z}\n",
       {"conf.yaml: ssl: key 0x1BB: unknown key \"Cert\" ignored (did you mean \"cert\"?)",
        "conf.yaml: ssl: key 0x1BB: unknown key \"chain\" ignored"}},
      {"keys of other types",
       "hosts:\n  a.org: {5: x, ~: y, true: z}\nssl: {}\n",
       {"conf.yaml: hosts: \"a.org\": unknown key 5 ignored",
        "conf.yaml: hosts: \"a.org\": unknown key null ignored",
        "conf.yaml: hosts: \"a.org\": unknown key true ignored"}},
      {"TLS keys of hosts and ports are known",
       "hosts:\n  a:443: {key: k, cert: c}\nssl:\n  443: {key: k, cert: c, protocols: "
       "[TLSv1.3]}\n",
       {}},
      {"http2 is known", "hosts: {}\nssl:\n  443: {key: k, cert: c, http2: true}\n", {}},
      {"http3 is known",
       "hosts: {}\nssl:\n  443: {key: k, cert: c, protocols: [TLSv1.3], http3: true}\n",
       {}},
      {"listing is known", "hosts:\n  a.org: {listing: false}\nssl: {}\n", {}},
      {"listing mistyped",
       "hosts:\n  a.org: {listings: true}\nssl: {}\n",
       {"conf.yaml: hosts: \"a.org\": unknown key \"listings\" ignored (did you mean "
        "\"listing\"?)"}},
      {"http2 mistyped",
       "hosts: {}\nssl:\n  443: {key: k, cert: c, http_2: true}\n",
       {"conf.yaml: ssl: key 443: unknown key \"http_2\" ignored (did you mean \"http2\"?)"}},
      {"a TLS key mistyped",
       "hosts: {}\nssl:\n  443: {key: k, cert: c, protocol: [TLSv1.3]}\n",
       {"conf.yaml: ssl: key 443: unknown key \"protocol\" ignored (did you mean "
        "\"protocols\"?)"}},
      {"keep-alive keys are known",
       "hosts: {}\nssl: {}\nkeepalive_timeout: 5\n"
       "keepalive_requests: 10\n",
       {}},
      {"a keep-alive key mistyped",
       "hosts: {}\nssl: {}\nkeepalive_timout: 5\nkeepalive: 5\n",
       {"conf.yaml: unknown key \"keepalive_timout\" ignored (did you mean "
        "\"keepalive_timeout\"?)",
        "conf.yaml: unknown key \"keepalive\" ignored"}},
      {"a quoted known key is known", "hosts:\n  a.org: {\"root\": r}\nssl: {}\n", {}},
      {"control characters escaped",
       "hosts:\n  \"a\\tb\": {\"ro\\not\": r}\nssl: {}\n",
       {"conf.yaml: hosts: \"a\\tb\": unknown key \"ro\\not\" ignored (did you mean \"root\"?)"}},
      {"entries that are not mappings have no keys",
       "hosts:\n  a.org: /srv\n  b.org: [root]\n  c.org:\nssl: {}\n",
       {}},
      {"every level, top level first",
       "hosts:\n  b.org: {roots: r}\n  a.org: {Root: r}\nssl:\n  443: {key: k, cert: c, "
       "keys: x}\nloglevels: debug\n",
       {"conf.yaml: unknown key \"loglevels\" ignored (did you mean \"loglevel\"?)",
        "conf.yaml: hosts: \"b.org\": unknown key \"roots\" ignored (did you mean \"root\"?)",
        "conf.yaml: hosts: \"a.org\": unknown key \"Root\" ignored (did you mean \"root\"?)",
        "conf.yaml: ssl: key 443: unknown key \"keys\" ignored (did you mean \"key\"?)"}},
      {"a repeated host keeps the warnings of both entries",
       "hosts:\n  a.org: {x: 1}\n  a.org: {y: 2}\nssl: {}\n",
       {"conf.yaml: hosts: \"a.org\": unknown key \"x\" ignored",
        // "key" is two edits from "y".
        "conf.yaml: hosts: \"a.org\": unknown key \"y\" ignored (did you mean \"key\"?)"}},
      {"only the first document counts", "hosts: {}\nssl: {}\n---\nextra: 1\n", {}},
  };
  for (const WarningCase& c : cases) {
    SCOPED_TRACE(c.name);
    // The file name passed in is the one the messages begin with. Reaching the comparison also
    // proves that the unknown keys were not treated as errors.
    EXPECT_EQ(parse_config_text(c.input, "conf.yaml").warnings, c.warnings);
  }
}

// A warning says "ignored", and this holds the reader to it: a misspelt key must not take effect
// through its suggested spelling.
TEST(YamlConfig, UnknownKeysChangeNothingElse) {
  // The same file with and without the unknown keys builds the same tables.
  const std::string with = parsed(
      "hosts:\n  a.org: {root: r, authFile: u}\nssl:\n  443: {key: k, cert: c, chain: z}\n"
      "Loglevel: debug\n");
  // If "authFile" were taken for "authfile", the host would show the user file "u". If "Loglevel"
  // counted as "loglevel", the level would be "debug" here and "info" in the other text.
  EXPECT_EQ(with, parsed("hosts:\n  a.org: {root: r}\nssl:\n  443: {key: k, cert: c}\n"));
}

TEST(YamlConfig, AnErrorLeavesNoWarningBehind) {
  // Warnings are part of the configuration built: an error builds none.
  try {
    // The misspelt "rot" stands before the integer key 8080, so the reader has cause to warn
    // before it meets the error. The caller still sees a ConfigError for the key 8080 alone.
    parse_config_text("hosts:\n  a.org: {rot: r}\n  8080: {}\nssl: {}\n", "conf.yaml");
    ADD_FAILURE() << "no error";
  } catch (const ConfigError& e) {
    // The whole text is compared, so a warning about "rot" added to the message would fail the
    // test.
    EXPECT_EQ(std::string(e.what()),
              "conf.yaml: hosts: key 8080: a host key must be a string, found an integer");
  }
}

// A text that must be refused, and what the refusal must say.
struct FatalCase {
  std::string name;
  std::string input;
  std::string message;  // the whole message, or its beginning when `prefix` is set
  // Set on rows for broken YAML, where the expected text stops before the end of the message: in
  // most of them the file and "invalid YAML at line " are fixed and what follows is left open.
  // Other rows can omit it and are compared in full.
  bool prefix = false;
};

// A message leads to its cause from the outside in: file, table, key, setting, then what was
// wanted and what was found. Hosts and TLS ports are named as written, so that they can be
// searched for in the file. Control characters in a found value are escaped; a raw NUL would
// otherwise cut the text short when it is read back through what().
TEST(YamlConfig, FatalErrorsNameTheFileAndTheKey) {
  // A key that is a collection has no short text to quote, so the message puts this in its place.
  // Scalar keys are shown as they were written, with their quotes or tags.
  const std::string sequence = "(a sequence)";
  // The text is parsed to its end even though only the first document is used: broken YAML after
  // "---" is fatal, while a well-formed second document of another shape is accepted. A null first
  // document is an error even if a good one follows. Hosts are examined before "ssl", so a file
  // with a bad host key and no "ssl" reports the host key.
  const std::vector<FatalCase> cases = {
      {"empty file", "", "config.yaml: no YAML document"},
      {"only a comment", "# nothing here\n", "config.yaml: no YAML document"},
      {"only a document marker", "---\n", "config.yaml: no YAML document"},
      {"null first document", "~\n", "config.yaml: no YAML document"},
      {"null first document before a good one", "---\n---\nhosts: {}\nssl: {}\n",
       "config.yaml: no YAML document"},
      {"broken flow sequence", "hosts: [\n", "config.yaml: invalid YAML at line ", true},
      {"broken mapping", "hosts: a: b\nssl: {}\n", "config.yaml: invalid YAML at line 1, ", true},
      {"tab indentation", "hosts:\n\ta.org: {}\nssl: {}\n", "config.yaml: invalid YAML", true},
      {"broken second document", "hosts: {}\nssl: {}\n---\nb: [\n",
       "config.yaml: invalid YAML at line ", true},
      {"prehash that is not a boolean", "hosts:\n  a.org: {prehash: yes}\nssl: {}\n",
       "config.yaml: hosts: \"a.org\": \"prehash\" must be true or false, found a string"},
      {"prehash with nothing after it", "hosts:\n  a.org: {prehash: }\nssl: {}\n",
       "config.yaml: hosts: \"a.org\": \"prehash\" must be true or false, found null"},
      // yaml-cpp's parser reports empty documents here without end.
      {"a text the parser cannot get past", ", a }\n",
       "config.yaml: invalid YAML at line 1, column 1: the parser makes no progress here"},
      {"a later document the parser cannot get past", "hosts: {}\nssl: {}\n---\n, a }\n",
       "config.yaml: invalid YAML at line 4, column 1: the parser makes no progress here"},
      {"document is a sequence", "- hosts\n- ssl\n",
       "config.yaml: the document must be a mapping with \"hosts\" and \"ssl\", found a sequence"},
      {"document is a text", "hosts\n",
       "config.yaml: the document must be a mapping with \"hosts\" and \"ssl\", found a string"},
      {"document is a number", "8080\n",
       "config.yaml: the document must be a mapping with \"hosts\" and \"ssl\", found an integer"},
      {"no hosts", "ssl: {}\n",
       "config.yaml: \"hosts\" must be a mapping (it may be empty), found nothing"},
      {"hosts null", "hosts:\nssl: {}\n",
       "config.yaml: \"hosts\" must be a mapping (it may be empty), found null"},
      {"hosts a sequence", "hosts: [a.org]\nssl: {}\n",
       "config.yaml: \"hosts\" must be a mapping (it may be empty), found a sequence"},
      {"hosts a text", "hosts: a.org\nssl: {}\n",
       "config.yaml: \"hosts\" must be a mapping (it may be empty), found a string"},
      {"hosts spelt differently", "Hosts: {}\nssl: {}\n",
       "config.yaml: \"hosts\" must be a mapping (it may be empty), found nothing"},
      {"integer host key", "hosts:\n  8080: {}\nssl: {}\n",
       "config.yaml: hosts: key 8080: a host key must be a string, found an integer"},
      {"boolean host key", "hosts:\n  true: {}\nssl: {}\n",
       "config.yaml: hosts: key true: a host key must be a string, found a boolean"},
      {"float host key", "hosts:\n  1.5: {}\nssl: {}\n",
       "config.yaml: hosts: key 1.5: a host key must be a string, found a float"},
      {"null host key", "hosts:\n  ~: {}\nssl: {}\n",
       "config.yaml: hosts: key null: a host key must be a string, found null"},
      {"sequence host key", "hosts:\n  ? [a, b]\n  : {}\nssl: {}\n",
       "config.yaml: hosts: key " + sequence + ": a host key must be a string, found a sequence"},
      {"tagged host key", "hosts:\n  !!int 5: {}\nssl: {}\n",
       "config.yaml: hosts: key !!int 5: a host key must be a string, found a value with an "
       "explicit tag"},
      {"bad host key after good ones", "hosts:\n  a.org: {}\n  80: {}\nssl: {}\n",
       "config.yaml: hosts: key 80: a host key must be a string, found an integer"},
      {"no ssl", "hosts: {}\n",
       "config.yaml: \"ssl\" must be a mapping (it may be empty), found nothing"},
      {"ssl null", "hosts: {}\nssl:\n",
       "config.yaml: \"ssl\" must be a mapping (it may be empty), found null"},
      {"ssl a sequence", "hosts: {}\nssl: [443]\n",
       "config.yaml: \"ssl\" must be a mapping (it may be empty), found a sequence"},
      {"quoted TLS port", "hosts: {}\nssl:\n  \"443\": {key: k, cert: c}\n",
       "config.yaml: ssl: key \"443\": a TLS port must be an integer, found a string"},
      {"TLS port tagged !!str", "hosts: {}\nssl:\n  !!str 443: {key: k, cert: c}\n",
       "config.yaml: ssl: key !!str 443: a TLS port must be an integer, found a string"},
      {"TLS port a word", "hosts: {}\nssl:\n  https: {key: k, cert: c}\n",
       "config.yaml: ssl: key https: a TLS port must be an integer, found a string"},
      {"TLS port a float", "hosts: {}\nssl:\n  443.0: {key: k, cert: c}\n",
       "config.yaml: ssl: key 443.0: a TLS port must be an integer, found a float"},
      {"TLS port null", "hosts: {}\nssl:\n  ~: {key: k, cert: c}\n",
       "config.yaml: ssl: key null: a TLS port must be an integer, found null"},
      {"TLS entry without cert", "hosts: {}\nssl:\n  443:\n    key: k.pem\n",
       "config.yaml: ssl: key 443: \"cert\" must be a string, found nothing"},
      {"TLS entry without key", "hosts: {}\nssl:\n  443:\n    cert: c.pem\n",
       "config.yaml: ssl: key 443: \"key\" must be a string, found nothing"},
      {"TLS entry with nothing after the port", "hosts: {}\nssl:\n  443:\n",
       "config.yaml: ssl: key 443: \"key\" must be a string, found nothing"},
      {"TLS entry that is a text", "hosts: {}\nssl:\n  443: k.pem\n",
       "config.yaml: ssl: key 443: \"key\" must be a string, found nothing"},
      {"TLS key a number", "hosts: {}\nssl:\n  443: {key: 5, cert: c}\n",
       "config.yaml: ssl: key 443: \"key\" must be a string, found an integer"},
      {"TLS cert null", "hosts: {}\nssl:\n  443: {key: k, cert: ~}\n",
       "config.yaml: ssl: key 443: \"cert\" must be a string, found null"},
      {"TLS cert a sequence", "hosts: {}\nssl:\n  443: {key: k, cert: [c]}\n",
       "config.yaml: ssl: key 443: \"cert\" must be a string, found a sequence"},
      {"TLS cert a boolean", "hosts: {}\nssl:\n  443: {key: k, cert: true}\n",
       "config.yaml: ssl: key 443: \"cert\" must be a string, found a boolean"},
      {"port named as written", "hosts: {}\nssl:\n  0x1BB: {key: k}\n",
       "config.yaml: ssl: key 0x1BB: \"cert\" must be a string, found nothing"},
      {"bad TLS entry after a good one",
       "hosts: {}\nssl:\n  443: {key: k, cert: c}\n  8443: {key: k}\n",
       "config.yaml: ssl: key 8443: \"cert\" must be a string, found nothing"},
      {"hosts are checked before ssl", "hosts:\n  1: {}\n",
       "config.yaml: hosts: key 1: a host key must be a string, found an integer"},
      {"redirect target with a line feed",
       "hosts:\n  \"a:8080\": {redirect_to: \"https://a.org/\\r\\nSet-Cookie: x=1\"}\nssl: {}\n",
       "config.yaml: hosts: \"a:8080\": \"redirect_to\" must not hold control characters, found "
       "\"https://a.org/\\r\\nSet-Cookie: x=1\""},
      {"redirect target with a tab",
       "hosts:\n  a.org: {redirect_to: \"https://a.org/\\tx\"}\nssl: {}\n",
       "config.yaml: hosts: \"a.org\": \"redirect_to\" must not hold control characters, found "
       "\"https://a.org/\\tx\""},
      {"redirect target with a NUL", "hosts:\n  a.org: {redirect_to: \"x\\0y\"}\nssl: {}\n",
       "config.yaml: hosts: \"a.org\": \"redirect_to\" must not hold control characters, found "
       "\"x\\x00y\""},
      {"redirect target with DEL", "hosts:\n  a.org: {redirect_to: \"x\\x7Fy\"}\nssl: {}\n",
       "config.yaml: hosts: \"a.org\": \"redirect_to\" must not hold control characters, found "
       "\"x\\x7fy\""},
      {"redirect target with a unit separator",
       "hosts:\n  a.org: {redirect_to: \"x\\x1Fy\"}\nssl: {}\n",
       "config.yaml: hosts: \"a.org\": \"redirect_to\" must not hold control characters, found "
       "\"x\\x1fy\""},
      {"negative keep-alive time", "hosts: {}\nssl: {}\nkeepalive_timeout: -1\n",
       "config.yaml: \"keepalive_timeout\" must be an integer from 0 to 86400 (seconds), found -1"},
      {"keep-alive time over a day", "hosts: {}\nssl: {}\nkeepalive_timeout: 86401\n",
       "config.yaml: \"keepalive_timeout\" must be an integer from 0 to 86400 (seconds), found "
       "86401"},
      {"keep-alive time beyond 64 bits",
       "hosts: {}\nssl: {}\nkeepalive_timeout: 18446744073709551616\n",
       "config.yaml: \"keepalive_timeout\" must be an integer from 0 to 86400 (seconds), found "
       "18446744073709551616"},
      {"keep-alive time as a fraction", "hosts: {}\nssl: {}\nkeepalive_timeout: 1.5\n",
       "config.yaml: \"keepalive_timeout\" must be an integer from 0 to 86400 (seconds), found a "
       "float"},
      {"keep-alive time with a unit", "hosts: {}\nssl: {}\nkeepalive_timeout: 30s\n",
       "config.yaml: \"keepalive_timeout\" must be an integer from 0 to 86400 (seconds), found a "
       "string"},
      {"keep-alive time quoted", "hosts: {}\nssl: {}\nkeepalive_timeout: \"30\"\n",
       "config.yaml: \"keepalive_timeout\" must be an integer from 0 to 86400 (seconds), found a "
       "string"},
      {"keep-alive time with nothing after it", "hosts: {}\nssl: {}\nkeepalive_timeout:\n",
       "config.yaml: \"keepalive_timeout\" must be an integer from 0 to 86400 (seconds), found "
       "null"},
      {"keep-alive time a boolean", "hosts: {}\nssl: {}\nkeepalive_timeout: true\n",
       "config.yaml: \"keepalive_timeout\" must be an integer from 0 to 86400 (seconds), found a "
       "boolean"},
      {"keep-alive time a sequence", "hosts: {}\nssl: {}\nkeepalive_timeout: [30]\n",
       "config.yaml: \"keepalive_timeout\" must be an integer from 0 to 86400 (seconds), found a "
       "sequence"},
      {"no requests per connection", "hosts: {}\nssl: {}\nkeepalive_requests: 0\n",
       "config.yaml: \"keepalive_requests\" must be an integer from 1 to 1000000, found 0"},
      {"negative requests per connection", "hosts: {}\nssl: {}\nkeepalive_requests: -5\n",
       "config.yaml: \"keepalive_requests\" must be an integer from 1 to 1000000, found -5"},
      {"requests per connection over the bound",
       "hosts: {}\nssl: {}\nkeepalive_requests: 0xF4241\n",
       "config.yaml: \"keepalive_requests\" must be an integer from 1 to 1000000, found 0xF4241"},
      {"requests per connection as an exponent", "hosts: {}\nssl: {}\nkeepalive_requests: 1e3\n",
       "config.yaml: \"keepalive_requests\" must be an integer from 1 to 1000000, found a float"},
      {"requests per connection null", "hosts: {}\nssl: {}\nkeepalive_requests: ~\n",
       "config.yaml: \"keepalive_requests\" must be an integer from 1 to 1000000, found null"},
      {"negative drain time", "hosts: {}\nssl: {}\ndrain_timeout: -1\n",
       "config.yaml: \"drain_timeout\" must be an integer from 0 to 86400 (seconds), found -1"},
      {"drain time as text", "hosts: {}\nssl: {}\ndrain_timeout: soon\n",
       "config.yaml: \"drain_timeout\" must be an integer from 0 to 86400 (seconds), found a "
       "string"},
      {"drain time as a fraction", "hosts: {}\nssl: {}\ndrain_timeout: 2.5\n",
       "config.yaml: \"drain_timeout\" must be an integer from 0 to 86400 (seconds), found a "
       "float"},
      {"drain time over a day", "hosts: {}\nssl: {}\ndrain_timeout: 86401\n",
       "config.yaml: \"drain_timeout\" must be an integer from 0 to 86400 (seconds), found "
       "86401"},
      {"an older TLS version", "hosts: {}\nssl:\n  443: {key: k, cert: c, protocols: [TLSv1.1]}\n",
       "config.yaml: ssl: key 443: \"protocols\": each item must be TLSv1.2 or TLSv1.3, found "
       "\"TLSv1.1\""},
      {"an unknown TLS version after a good one",
       "hosts: {}\nssl:\n  443: {key: k, cert: c, protocols: [TLSv1.3, SSLv3]}\n",
       "config.yaml: ssl: key 443: \"protocols\": each item must be TLSv1.2 or TLSv1.3, found "
       "\"SSLv3\""},
      {"a TLS version in another case",
       "hosts: {}\nssl:\n  443: {key: k, cert: c, protocols: [tlsv1.3]}\n",
       "config.yaml: ssl: key 443: \"protocols\": each item must be TLSv1.2 or TLSv1.3, found "
       "\"tlsv1.3\" (did you mean \"TLSv1.3\"?)"},
      {"a TLS version as a number", "hosts: {}\nssl:\n  443: {key: k, cert: c, protocols: [1.3]}\n",
       "config.yaml: ssl: key 443: \"protocols\": each item must be TLSv1.2 or TLSv1.3, found a "
       "float"},
      {"a nested sequence of TLS versions",
       "hosts: {}\nssl:\n  443: {key: k, cert: c, protocols: [[TLSv1.3]]}\n",
       "config.yaml: ssl: key 443: \"protocols\": each item must be TLSv1.2 or TLSv1.3, found a "
       "sequence"},
      {"no TLS version", "hosts: {}\nssl:\n  443: {key: k, cert: c, protocols: []}\n",
       "config.yaml: ssl: key 443: \"protocols\" must be a sequence of TLSv1.2 and TLSv1.3, found "
       "an empty sequence"},
      {"TLS versions as one text",
       "hosts: {}\nssl:\n  443: {key: k, cert: c, protocols: TLSv1.2 TLSv1.3}\n",
       "config.yaml: ssl: key 443: \"protocols\" must be a sequence of TLSv1.2 and TLSv1.3, found "
       "a "
       "string"},
      {"TLS versions null", "hosts: {}\nssl:\n  443: {key: k, cert: c, protocols: }\n",
       "config.yaml: ssl: key 443: \"protocols\" must be a sequence of TLSv1.2 and TLSv1.3, found "
       "null"},
      {"TLS versions as a mapping",
       "hosts: {}\nssl:\n  0x1BB: {key: k, cert: c, protocols: {TLSv1.3: true}}\n",
       "config.yaml: ssl: key 0x1BB: \"protocols\" must be a sequence of TLSv1.2 and TLSv1.3, "
       "found "
       "a mapping"},
      {"http2 yes", "hosts: {}\nssl:\n  443: {key: k, cert: c, http2: yes}\n",
       "config.yaml: ssl: key 443: \"http2\" must be true or false, found a string"},
      {"http2 as a number", "hosts: {}\nssl:\n  0x1BB: {key: k, cert: c, http2: 1}\n",
       "config.yaml: ssl: key 0x1BB: \"http2\" must be true or false, found an integer"},
      {"http2 quoted true", "hosts: {}\nssl:\n  443: {key: k, cert: c, http2: \"true\"}\n",
       "config.yaml: ssl: key 443: \"http2\" must be true or false, found a string"},
      {"http2 with nothing after it", "hosts: {}\nssl:\n  443: {key: k, cert: c, http2: }\n",
       "config.yaml: ssl: key 443: \"http2\" must be true or false, found null"},
      {"http2 as a sequence", "hosts: {}\nssl:\n  443: {key: k, cert: c, http2: [h2]}\n",
       "config.yaml: ssl: key 443: \"http2\" must be true or false, found a sequence"},
      {"http3 yes", "hosts: {}\nssl:\n  443: {key: k, cert: c, protocols: [TLSv1.3], http3: yes}\n",
       "config.yaml: ssl: key 443: \"http3\" must be true or false, found a string"},
      {"http3 as a number",
       "hosts: {}\nssl:\n  443: {key: k, cert: c, protocols: [TLSv1.3], http3: 1}\n",
       "config.yaml: ssl: key 443: \"http3\" must be true or false, found an integer"},
      {"http3 null", "hosts: {}\nssl:\n  443: {key: k, cert: c, protocols: [TLSv1.3], http3: }\n",
       "config.yaml: ssl: key 443: \"http3\" must be true or false, found null"},
      {"http3 without protocols (TLS 1.2 alone)",
       "hosts: {}\nssl:\n  443: {key: k, cert: c, http3: true}\n",
       "config.yaml: ssl: key 443: \"http3\" needs TLSv1.3 in \"protocols\", found none"},
      {"http3 on a TLS 1.2 port",
       "hosts: {}\nssl:\n  443: {key: k, cert: c, protocols: [TLSv1.2], http3: true}\n",
       "config.yaml: ssl: key 443: \"http3\" needs TLSv1.3 in \"protocols\", found TLSv1.2 "
       "alone"},
      {"a host key without its certificate",
       "hosts:\n  a.org:443: {root: r, key: a.key}\nssl:\n  443: {key: k, cert: c}\n",
       "config.yaml: hosts: \"a.org:443\": \"cert\" must be a string when \"key\" is given, found "
       "nothing"},
      {"a host certificate without its key",
       "hosts:\n  a.org:443: {cert: a.crt}\nssl:\n  443: {key: k, cert: c}\n",
       "config.yaml: hosts: \"a.org:443\": \"key\" must be a string when \"cert\" is given, found "
       "nothing"},
      {"a host key that is not a string",
       "hosts:\n  a.org:443: {key: 5, cert: a.crt}\nssl:\n  443: {key: k, cert: c}\n",
       "config.yaml: hosts: \"a.org:443\": \"key\" must be a string, found an integer"},
      {"a host certificate null",
       "hosts:\n  a.org:443: {key: a.key, cert: ~}\nssl:\n  443: {key: k, cert: c}\n",
       "config.yaml: hosts: \"a.org:443\": \"cert\" must be a string, found null"},
      {"a host key that is empty",
       "hosts:\n  a.org:443: {key: \"\", cert: a.crt}\nssl:\n  443: {key: k, cert: c}\n",
       "config.yaml: hosts: \"a.org:443\": \"key\" must be a path, found an empty string"},
      {"a host pair on a plain port",
       "hosts:\n  a.org:8080: {key: a.key, cert: a.crt}\nssl:\n  443: {key: k, cert: c}\n",
       "config.yaml: hosts: \"a.org:8080\": \"key\" and \"cert\" need a TLS port, but port "
       "\"8080\" is not listed under \"ssl\""},
      {"a host pair on a port text that is not the TLS port's",
       "hosts:\n  a.org:0443: {key: a.key, cert: a.crt}\nssl:\n  443: {key: k, cert: c}\n",
       "config.yaml: hosts: \"a.org:0443\": \"key\" and \"cert\" need a TLS port, but port "
       "\"0443\" is not listed under \"ssl\""},
      {"a host pair without a port and no TLS port 80",
       "hosts:\n  a.org: {key: a.key, cert: a.crt}\nssl: {}\n",
       "config.yaml: hosts: \"a.org\": \"key\" and \"cert\" need a TLS port, but port \"80\" is "
       "not listed under \"ssl\""},
      {"the last repeated redirect target counts",
       "hosts:\n  a.org: {redirect_to: \"x\\ty\", redirect_to: ok}\n  b.org: {redirect_to: "
       "\"\\n\"}\nssl: {}\n",
       "config.yaml: hosts: \"b.org\": \"redirect_to\" must not hold control characters, found "
       "\"\\n\""},
  };
  // Numbers are compared with their bounds at full length. 18446744073709551616 is 2^64 and would
  // wrap to 0 in 64 bits, a valid time, so it must be refused before it is narrowed. 0xF4241 is
  // 1000001, one over the limit of requests, and is reported in hexadecimal as it was written.
  for (const FatalCase& c : cases) {
    // A host with a pair of its own is matched to a TLS port by text, using the decimal form of
    // the port under "ssl". So "a.org:443" belongs to an entry written 0x1BB, but "a.org:0443"
    // does not belong to 443 and is refused. A host without a port counts as "80" and needs that
    // port listed.
    SCOPED_TRACE(c.name);
    try {
      // The result is kept so that, when a text is wrongly accepted, the failure can show what was
      // built from it.
      const Config config = parse_config_text(c.input, "config.yaml");
      ADD_FAILURE() << "no error; built " << describe_config(config);
    } catch (const ConfigError& e) {
      // The text is copied into a string because both branches compare strings; comparing the
      // pointer from what() with another pointer would compare addresses.
      const std::string message = e.what();
      if (c.prefix) {
        // substr from 0 gives the whole message when it is shorter than the expected beginning, so
        // a short message fails the comparison instead of throwing. The full message is printed
        // too, since the comparison shows just its first part.
        EXPECT_EQ(message.substr(0, c.message.size()), c.message) << message;
      } else {
        // For TLS versions a suggestion is made for "tlsv1.3", which differs in case, but not for
        // "TLSv1.1", although it is one character from "TLSv1.2". The exact comparison keeps it
        // so: an older version must not be presented as a typing error.
        EXPECT_EQ(message, c.message);
      }
    }
  }
}

// Accepted keep-alive lines and the two numbers they must give. Both numbers stand in every row,
// so setting one also shows that the other kept its default.
struct KeepAliveCase {
  std::string name;
  std::string lines;  // top-level lines after the tables
  // In seconds; 0 turns keep-alive off and is also the default.
  std::uint64_t timeout;
  // At least 1, unlike the time: a limit of 0 is refused among the fatal cases. The default is
  // 1000.
  std::uint64_t requests;
};

// Both ends of each range are accepted here, 0 and 86400 seconds, 1 and 1000000 requests. The
// fatal cases try the values just outside, which fixes the bounds to the exact number. Integers
// may be written in the forms used for ports: 0x3C is 3*16 + 12 = 60, and +007 is 7.
TEST(YamlConfig, KeepAliveSettingsTakeWholeNumbersWithinTheirBounds) {
  const std::vector<KeepAliveCase> cases = {
      {"absent: off, 1000 requests", "", 0, 1000},
      {"a time", "keepalive_timeout: 75\n", 75, 1000},
      {"zero time is off", "keepalive_timeout: 0\n", 0, 1000},
      {"a day", "keepalive_timeout: 86400\n", 86400, 1000},
      {"hexadecimal time", "keepalive_timeout: 0x3C\n", 60, 1000},
      {"leading zeros and a plus sign", "keepalive_timeout: +007\n", 7, 1000},
      {"one request", "keepalive_requests: 1\n", 0, 1},
      {"a million requests", "keepalive_requests: 1000000\n", 0, 1000000},
      {"both", "keepalive_timeout: 5\nkeepalive_requests: 100\n", 5, 100},
      {"a repeated key counts last", "keepalive_timeout: 5\nkeepalive_timeout: 9\n", 9, 1000},
  };
  for (const KeepAliveCase& c : cases) {
    SCOPED_TRACE(c.name);
    // The lines are added at the left margin behind the two tables, which makes them top-level
    // keys. For the first row nothing is added, and the defaults show.
    const Config config = parse_config_text("hosts: {}\nssl: {}\n" + c.lines, "config.yaml");
    EXPECT_EQ(config.keepalive_timeout, c.timeout);
    EXPECT_EQ(config.keepalive_requests, c.requests);
    // The values alone would not reveal a key that is both used and reported as unknown.
    EXPECT_TRUE(config.warnings.empty());
  }
}

// The accepted range is that of the keep-alive time, but the default is 30 and not 0. A 0 in the
// configuration was therefore written by someone and must not be replaced by the default.
TEST(YamlConfig, DrainTimeTakesWholeSecondsAndDefaultsToHalfAMinute) {
  const struct {
    // Empty in the first row, which leaves the key out and asks for the default.
    std::string lines;
    std::uint64_t seconds;
  } cases[] = {
      {"", 30},
      {"drain_timeout: 0\n", 0},
      {"drain_timeout: 120\n", 120},
      {"drain_timeout: 86400\n", 86400},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.lines);
    const Config config = parse_config_text("hosts: {}\nssl: {}\n" + c.lines, "config.yaml");
    // The rows for 0 and 86400 are the two inclusive ends of the range; -1 and 86401 are among the
    // fatal cases.
    EXPECT_EQ(config.drain_timeout, c.seconds);
    EXPECT_TRUE(config.warnings.empty());
  }
}

// One host asks for it, one refuses it and one says nothing. The last two must come out alike, and
// the value of a.org must not carry over to the hosts read after it. Unlike redirect_permanent, a
// value here that is not a boolean is fatal.
TEST(YamlConfig, PrehashIsOnlyWhereItIsTrue) {
  const Config config = parse_config_text(
      "hosts:\n  a.org: {root: /a, prehash: true}\n  b.org: {root: /b, prehash: false}\n"
      "  c.org: {root: /c}\nssl: {}\n",
      "config.yaml");
  // The flags are gathered with their host keys into a plain list, so that one comparison covers
  // the number of hosts, their order and each flag, and a failure prints them together.
  std::vector<std::pair<std::string, bool>> prehash;
  for (const auto& [key, host] : config.hosts) prehash.emplace_back(key, host.prehash);
  // The inner parentheses are needed: the commas between the braces would otherwise be taken by
  // the preprocessor as separating arguments of the macro.
  EXPECT_EQ(prehash, (std::vector<std::pair<std::string, bool>>{
                         {"a.org", true}, {"b.org", false}, {"c.org", false}}));
  EXPECT_TRUE(config.warnings.empty());
}

// Three hosts divide the keys between them. a.org has those for serving files, b.org those for
// redirecting, and c.org a root alone to show the defaults. The patterns that start with "*" are
// quoted because a bare "*" begins an alias in YAML.
TEST(YamlConfig, SiteKeysAreReadWhereGiven) {
  const Config config = parse_config_text(
      "hosts:\n"
      "  a.org:\n"
      "    root: /a\n"
      "    index_pages: true\n"
      "    precompressed: true\n"
      "    listing: true\n"
      "    fallback: /app/index.html\n"
      "    headers:\n"
      "      - {match: \"*.css\", set: {Cache-Control: \"max-age=31536000, immutable\"}}\n"
      "      - match: /about/*\n"
      "        set: {X-Frame-Options: DENY, X-A: \"\"}\n"
      "  b.org: {redirect_to: \"https://a.org/\", redirect_keep_path: true}\n"
      "  c.org: {root: /c}\n"
      "ssl: {}\n",
      "config.yaml");
  // The result of find is dereferenced without a check, which holds because the text above names
  // this host. The reference points into config and is good as long as config lives.
  const HostConfig& a = *config.hosts.find("a.org");
  EXPECT_TRUE(a.index_pages);
  EXPECT_TRUE(a.precompressed);
  EXPECT_TRUE(a.listing);
  EXPECT_EQ(a.fallback, "/app/index.html");
  // Rules keep their order, and so do the fields within a rule. The comma in the Cache-Control
  // value does not split it, and X-A shows that a field may have an empty value. The third member
  // of HeaderRule is left out here and so must match its default, false.
  EXPECT_EQ(a.headers, (std::vector<HeaderRule>{
                           {"*.css", {{"Cache-Control", "max-age=31536000, immutable"}}},
                           {"/about/*", {{"X-Frame-Options", "DENY"}, {"X-A", ""}}},
                       }));
  // Given for b.org alone, so it must be off here and on in the next line.
  EXPECT_FALSE(a.redirect_keep_path);
  EXPECT_TRUE(config.hosts.find("b.org")->redirect_keep_path);
  const HostConfig& c = *config.hosts.find("c.org");
  // Joined with ||, the expression is true as soon as one flag is on, so a failure says that a
  // default is wrong but not which one.
  EXPECT_FALSE(c.index_pages || c.precompressed || c.redirect_keep_path || c.listing);
  EXPECT_TRUE(c.fallback.empty() && c.headers.empty());
  EXPECT_TRUE(config.warnings.empty());
}

// The rule itself is complete, so the stray key costs a warning and not an error. Rules have no
// name to be quoted by and are numbered from 1 in the order of the list.
TEST(YamlConfig, AnUnknownKeyOfAHeaderRuleIsWarnedAbout) {
  const Config config = parse_config_text(
      "hosts:\n  a.org: {headers: [{match: \"*\", set: {X-A: b}, sett: {}}]}\nssl: {}\n",
      "config.yaml");
  // "sett" is one letter more than "set", hence the suggestion. The path names the host, "headers"
  // and the rule, one step deeper than for the other keys of a host.
  EXPECT_EQ(config.warnings, (std::vector<std::string>{
                                 "config.yaml: hosts: \"a.org\": \"headers\": rule 1: unknown key "
                                 "\"sett\" ignored (did you mean \"set\"?)"}));
}

// These keys are strict where older-style settings such as root fall back to a default: a wrong
// type, an empty pattern or a missing partner key stops the load. Most refusals about header
// fields protect the answer itself, since a line break in a value would start a new header line,
// and a field that frames the answer would contradict what the server sends.
TEST(YamlConfig, SiteKeysThatCannotWorkAreFatal) {
  // The path to the host, shared by the rows. Their own texts then start at the key that is at
  // fault.
  const std::string host = "config.yaml: hosts: \"a.org\": ";
  // The same path extended to the first header rule. The row about a second rule builds on the
  // host's path instead, because its number is 2.
  const std::string rule = host + "\"headers\": rule 1: ";
  const struct {
    std::string name;
    std::string entry;  // the host entry of a.org, in flow style
    std::string message;
  } cases[] = {
      {"a value with CR LF", "{headers: [{match: \"*\", set: {X-A: \"a\\r\\nSet-Cookie: b\"}}]}",
       rule + "\"set\": \"X-A\" must not hold control characters, found \"a\\r\\nSet-Cookie: b\""},
      {"a value with a tab", "{headers: [{match: \"*\", set: {X-A: \"a\\tb\"}}]}",
       rule + "\"set\": \"X-A\" must not hold control characters, found \"a\\tb\""},
      {"a name with a space", "{headers: [{match: \"*\", set: {\"X A\": b}}]}",
       rule + "\"set\": \"X A\" is not a field name (letters, digits and !#$%&'*+-.^_`|~ only)"},
      {"a name with a colon", "{headers: [{match: \"*\", set: {\"X:A\": b}}]}",
       rule + "\"set\": \"X:A\" is not a field name (letters, digits and !#$%&'*+-.^_`|~ only)"},
      {"Content-Length", "{headers: [{match: \"*\", set: {Content-Length: \"0\"}}]}",
       rule + "\"set\": \"Content-Length\" cannot be set (the server writes it, or it frames the "
              "answer)"},
      {"a field of the server in another case", "{headers: [{match: \"*\", set: {etag: x}}]}",
       rule + "\"set\": \"etag\" cannot be set (the server writes it, or it frames the answer)"},
      {"Transfer-Encoding", "{headers: [{match: \"*\", set: {Transfer-Encoding: chunked}}]}",
       rule + "\"set\": \"Transfer-Encoding\" cannot be set (the server writes it, or it frames "
              "the answer)"},
      // Connection-specific fields: HTTP/2 clients reject an answer with them.
      {"TE", "{headers: [{match: \"*\", set: {te: trailers}}]}",
       rule + "\"set\": \"te\" cannot be set (the server writes it, or it frames the answer)"},
      {"Trailer", "{headers: [{match: \"*\", set: {Trailer: X-Checksum}}]}",
       rule + "\"set\": \"Trailer\" cannot be set (the server writes it, or it frames the "
              "answer)"},
      {"a value that is not a string", "{headers: [{match: \"*\", set: {Max-Forwards: 3}}]}",
       rule + "\"set\": \"Max-Forwards\" must be a string, found an integer"},
      {"headers not a sequence", "{headers: {match: \"*\"}}",
       host + "\"headers\" must be a sequence of {match, set} rules, found a mapping"},
      {"a rule that is not a mapping", "{headers: [\"*.css\"]}",
       host + "\"headers\": rule 1 must be a mapping with \"match\" and \"set\", found a string"},
      {"a rule without match", "{headers: [{set: {X-A: b}}]}",
       rule + "\"match\" must be a string, found nothing"},
      {"an empty pattern", "{headers: [{match: \"\", set: {X-A: b}}]}",
       rule + "\"match\" must be a pattern without control characters, found \"\""},
      {"an empty set", "{headers: [{match: \"*\", set: {}}]}",
       rule + "\"set\" must be a mapping of field names to values, found an empty mapping"},
      {"the second rule is named", "{headers: [{match: a, set: {X: b}}, {match: b, set: x}]}",
       host + "\"headers\": rule 2: \"set\" must be a mapping of field names to values, found a "
              "string"},
      {"seventeen fields",
       "{headers: [{match: \"*\", set: {A: x, B: x, C: x, D: x, E: x, F: x, G: x, H: x, I: x, J: "
       "x, "
       "K: x, L: x, M: x, N: x, O: x, P: x, Q: x}}]}",
       rule + "\"set\" may hold at most 16 fields, found 17"},
      {"a fallback without its slash", "{fallback: index.html}",
       host + "\"fallback\" must be a target path beginning with \"/\" and staying below the root, "
              "found \"index.html\""},
      {"a fallback above the root", "{fallback: /../index.html}",
       host + "\"fallback\" must be a target path beginning with \"/\" and staying below the root, "
              "found \"/../index.html\""},
      {"a fallback with a line break", "{fallback: \"/a\\nb\"}",
       host + "\"fallback\" must be a target path beginning with \"/\" without control characters, "
              "found \"/a\\nb\""},
      {"a fallback that is not a string", "{fallback: true}",
       host + "\"fallback\" must be a string, found a boolean"},
      {"index_pages not a boolean", "{index_pages: yes}",
       host + "\"index_pages\" must be true or false, found a string"},
      {"listing as a quoted word", "{listing: \"yes\"}",
       host + "\"listing\" must be true or false, found a string"},
      {"listing as a quoted boolean", "{listing: \"true\"}",
       host + "\"listing\" must be true or false, found a string"},
      {"precompressed not a boolean", "{precompressed: 1}",
       host + "\"precompressed\" must be true or false, found an integer"},
      {"redirect_keep_path not a boolean", "{redirect_to: x, redirect_keep_path: }",
       host + "\"redirect_keep_path\" must be true or false, found null"},
      {"redirect_keep_path without a target", "{redirect_keep_path: true}",
       host + "\"redirect_keep_path\" needs \"redirect_to\", found none"},
      {"always not a boolean", "{headers: [{match: \"*\", set: {X-A: b}, always: yes}]}",
       rule + "\"always\" must be true or false, found a string"},
      {"fallback_except without a fallback", "{fallback_except: [\"/assets/*\"]}",
       host + "\"fallback_except\" needs \"fallback\", found none"},
      {"fallback_except not a sequence", "{fallback: /i.html, fallback_except: \"/assets/*\"}",
       host + "\"fallback_except\" must be a sequence of patterns, found a string"},
      {"a fallback_except pattern that is not a string",
       "{fallback: /i.html, fallback_except: [[a]]}",
       host + "\"fallback_except\" must be a sequence of patterns, found a sequence in it"},
      {"an empty fallback_except pattern", "{fallback: /i.html, fallback_except: [\"\"]}",
       host + "\"fallback_except\": a pattern must be a text without control characters, found "
              "\"\""},
      {"a fallback_except pattern with a line break",
       "{fallback: /i.html, fallback_except: [\"/a\\nb\"]}",
       host + "\"fallback_except\": a pattern must be a text without control characters, found "
              "\"/a\\nb\""},
  };
  // Some keys depend on others. redirect_keep_path needs a redirect target and fallback_except
  // needs a fallback, and the message then ends in "found none". When redirect_keep_path is given
  // without a value, the type is what gets reported.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    try {
      // The entry is set in behind "a.org:" in flow style, so a row stays on one line and needs no
      // indentation of its own. Its backslashes are doubled because YAML, not C++, has to read
      // those escapes.
      const Config config =
          parse_config_text("hosts:\n  a.org: " + c.entry + "\nssl: {}\n", "config.yaml");
      ADD_FAILURE() << "no error; built " << describe_config(config);
    } catch (const ConfigError& e) {
      // A value is shown with its escapes, so the message about a CR LF stays on a single line.
      EXPECT_EQ(std::string(e.what()), c.message);
    }
  }
}

// Four hosts cover compression on, on with a list of types, off, and not mentioned. The size
// limits and the folder are top-level keys shared by the hosts, and are checked afterwards with
// and without the keys being given.
TEST(YamlConfig, CompressKeysAreReadWhereGiven) {
  const Config config = parse_config_text(
      "hosts:\n"
      "  a.org: {root: /a, compress: true}\n"
      "  b.org: {root: /b, compress: true, compress_types: [text/CSS, application/json]}\n"
      "  c.org: {root: /c, compress: false}\n"
      "  d.org: {root: /d}\n"
      "ssl: {}\n"
      "compress_cache: 1048576\n",
      "config.yaml");
  const struct {
    std::string host;
    bool compress;
    // Empty when the host names no types. A written empty list is refused elsewhere, so an empty
    // list here stands for the key being absent.
    std::vector<std::string> types;
  } cases[] = {
      {"a.org", true, {}},
      {"b.org", true, {"text/css", "application/json"}},
      {"c.org", false, {}},
      {"d.org", false, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.host);
    // A reference into config, read before the next round of the loop.
    const HostConfig& host = *config.hosts.find(c.host);
    // "compress: false" and no key at all must be indistinguishable, as the rows for c.org and
    // d.org expect the same.
    EXPECT_EQ(host.compress, c.compress);
    EXPECT_EQ(host.compress_types, c.types);
  }
  // A plain number of bytes, here 1 MiB. A unit such as "64M" is not understood and is refused in
  // the test that follows.
  EXPECT_EQ(config.compress_cache, 1048576U);
  EXPECT_TRUE(config.warnings.empty());
  // A second configuration without these keys shows the defaults, which cannot be seen in the
  // first because it sets compress_cache.
  const Config without = parse_config_text("hosts: {a.org: {root: /a}}\nssl: {}\n", "c.yaml");
  EXPECT_EQ(without.compress_cache, default_compress_cache_bytes);
  // Names the number itself, 67108864 bytes or 64 MiB. The line before would still pass if the
  // constant were changed by mistake, since it compares the configuration with that same constant.
  EXPECT_EQ(default_compress_cache_bytes, 64U * 1024 * 1024);
  // No folder by default. An empty path is refused when written, so "" can be relied on to mean
  // that none was given.
  EXPECT_EQ(without.compress_dir, "");
  // The size limit has its default of 1073741824 bytes even without a folder, but writing the
  // limit without a folder is an error.
  EXPECT_EQ(without.compress_dir_size, 1024U * 1024 * 1024);
  // The folder is only a text here. Whether it exists and can be written is looked at when a file
  // is loaded through load_config_file.
  const Config folder = parse_config_text(
      "hosts: {a.org: {root: /a}}\nssl: {}\ncompress_dir: /var/cache/tolvar\n"
      "compress_dir_size: 5000000\n",
      "c.yaml");
  EXPECT_EQ(folder.compress_dir, "/var/cache/tolvar");
  EXPECT_EQ(folder.compress_dir_size, 5000000U);
}

// Wrong types, missing partners and sizes out of range. "compress_types" needs "compress: true" in
// the same host, and "compress_dir_size" needs "compress_dir", so that a setting without effect is
// not passed over in silence.
TEST(YamlConfig, CompressKeysThatCannotWorkAreFatal) {
  const std::string host = "config.yaml: hosts: \"a.org\": ";
  const struct {
    std::string name;
    // Starts with the indented host line and brings its own "ssl" line, so that a row can go on
    // with top-level keys after the tables.
    std::string text;  // after the hosts and ssl of the file
    std::string message;
  } cases[] = {
      {"compress not a boolean", "  a.org: {compress: yes}\nssl: {}\n",
       host + "\"compress\" must be true or false, found a string"},
      {"compress as an integer", "  a.org: {compress: 1}\nssl: {}\n",
       host + "\"compress\" must be true or false, found an integer"},
      {"compress_types without compress", "  a.org: {compress_types: [text/html]}\nssl: {}\n",
       host + "\"compress_types\" needs \"compress: true\", found none"},
      {"compress_types not a sequence",
       "  a.org: {compress: true, compress_types: text/html}\nssl: {}\n",
       host + "\"compress_types\" must be a sequence of media types, found a string"},
      {"compress_types empty", "  a.org: {compress: true, compress_types: []}\nssl: {}\n",
       host + "\"compress_types\" must be a sequence of media types, found an empty sequence"},
      {"a type that is not a string",
       "  a.org: {compress: true, compress_types: [[text/html]]}\nssl: {}\n",
       host + "\"compress_types\" must be a sequence of media types, found a sequence in it"},
      {"a type without its subtype", "  a.org: {compress: true, compress_types: [text]}\nssl: {}\n",
       host + "\"compress_types\": a media type must be \"type/subtype\", found \"text\""},
      {"a type with parameters",
       "  a.org: {compress: true, compress_types: [\"text/html; charset=utf-8\"]}\nssl: {}\n",
       host + "\"compress_types\": a media type must be \"type/subtype\", found \"text/html; "
              "charset=utf-8\""},
      {"compress_cache negative", "  a.org: {}\nssl: {}\ncompress_cache: -1\n",
       "config.yaml: \"compress_cache\" must be an integer from 0 to 17179869184 (bytes), found "
       "-1"},
      {"compress_cache with a unit", "  a.org: {}\nssl: {}\ncompress_cache: 64M\n",
       "config.yaml: \"compress_cache\" must be an integer from 0 to 17179869184 (bytes), found a "
       "string"},
      {"compress_cache too large", "  a.org: {}\nssl: {}\ncompress_cache: 17179869185\n",
       "config.yaml: \"compress_cache\" must be an integer from 0 to 17179869184 (bytes), found "
       "17179869185"},
      {"compress_dir not a path", "  a.org: {}\nssl: {}\ncompress_dir: [/var/cache]\n",
       "config.yaml: \"compress_dir\" must be a path, found a sequence"},
      {"compress_dir empty", "  a.org: {}\nssl: {}\ncompress_dir: \"\"\n",
       "config.yaml: \"compress_dir\" must be a path, found an empty string"},
      {"compress_dir_size without compress_dir", "  a.org: {}\nssl: {}\ncompress_dir_size: 10\n",
       "config.yaml: \"compress_dir_size\" needs \"compress_dir\", found none"},
      {"compress_dir_size with a unit",
       "  a.org: {}\nssl: {}\ncompress_dir: /v\ncompress_dir_size: 1G\n",
       "config.yaml: \"compress_dir_size\" must be an integer from 0 to 17592186044416 (bytes), "
       "found a string"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    try {
      // Only the "hosts:" line is added here; everything below it comes from the row.
      const Config config = parse_config_text("hosts:\n" + c.text, "config.yaml");
      ADD_FAILURE() << "no error; built " << describe_config(config);
    } catch (const ConfigError& e) {
      EXPECT_EQ(std::string(e.what()), c.message);
    }
  }
}

// The misspelt top-level key stands last in the text but is reported first, as that level is
// examined before the hosts. Neither key takes effect or stops the load.
TEST(YamlConfig, MistypedCompressKeysAreWarnedAbout) {
  const Config config = parse_config_text(
      "hosts:\n  a.org: {compres: true}\nssl: {}\ncompress_cach: 5\n", "config.yaml");
  EXPECT_EQ(config.warnings,
            (std::vector<std::string>{
                "config.yaml: unknown key \"compress_cach\" ignored (did you mean "
                "\"compress_cache\"?)",
                "config.yaml: hosts: \"a.org\": unknown key \"compres\" ignored (did you mean "
                "\"compress\"?)"}));
}

// Header rules can stand under a host and at the top level, and this text has both to show that
// they are kept apart. Which of them wins for a field is not decided while reading: the
// configuration simply carries the two lists.
TEST(YamlConfig, SharedRulesExceptionsAndMediaTypesAreReadWhereGiven) {
  const Config config = parse_config_text(
      "hosts:\n"
      "  a.org:\n"
      "    root: /a\n"
      "    fallback: /index.html\n"
      "    fallback_except: [\"/assets/*\", /favicon.ico]\n"
      "    headers:\n"
      "      - {match: \"*\", set: {X-A: a}, always: true}\n"
      "ssl: {}\n"
      "headers:\n"
      "  - match: \"*\"\n"
      "    always: true\n"
      "    set: {Strict-Transport-Security: max-age=63072000}\n"
      "  - {match: \"*.html\", set: {X-B: b}}\n"
      "media_types:\n"
      "  txt: \"text/plain; charset=utf-8\"\n"
      "  7z: application/x-7z-compressed\n"
      "  webmanifest: application/manifest+json\n",
      "config.yaml");
  const HostConfig& a = *config.hosts.find("a.org");
  // Patterns and plain paths may be mixed in the list and are stored as written, in their order.
  // The bare /favicon.ico needs no quotes, but a "*" at the start would.
  EXPECT_EQ(a.fallback_except, (std::vector<std::string>{"/assets/*", "/favicon.ico"}));
  // One rule and not three: the shared rules are not copied into the host. The last member is the
  // "always" of the rule.
  EXPECT_EQ(a.headers, (std::vector<HeaderRule>{{"*", {{"X-A", "a"}}, true}}));
  // The first rule gives "always" before "set", the order of keys within a rule being free. The
  // second leaves it out and gets false. The age of 63072000 seconds is 730 days.
  EXPECT_EQ(config.headers, (std::vector<HeaderRule>{
                                {"*", {{"Strict-Transport-Security", "max-age=63072000"}}, true},
                                {"*.html", {{"X-B", "b"}}, false}}));
  // Extensions are written without a dot, and "7z" is a string to YAML although it starts with a
  // digit. Here the value may have parameters, so the charset stays part of the type.
  EXPECT_EQ(config.media_types, (MediaTypeOverrides{{"txt", "text/plain; charset=utf-8"},
                                                    {"7z", "application/x-7z-compressed"},
                                                    {"webmanifest", "application/manifest+json"}}));
  EXPECT_TRUE(config.warnings.empty());
}

// The shared rules pass the same checks as those of a host and give the same messages, only
// without the host in the path. For "media_types" the key and the value are both checked.
TEST(YamlConfig, SharedRulesAndMediaTypesThatCannotWorkAreFatal) {
  const struct {
    std::string name;
    std::string text;  // top-level lines after hosts and ssl
    std::string message;
  } cases[] = {
      {"shared headers not a sequence", "headers: {match: \"*\"}\n",
       "config.yaml: \"headers\" must be a sequence of {match, set} rules, found a mapping"},
      {"a shared rule sets a server field", "headers: [{match: \"*\", set: {Date: x}}]\n",
       "config.yaml: \"headers\": rule 1: \"set\": \"Date\" cannot be set (the server writes "
       "it, or it frames the answer)"},
      {"media_types not a mapping", "media_types: [txt]\n",
       "config.yaml: \"media_types\" must be a mapping of extensions to media types, found a "
       "sequence"},
      {"an extension with its dot", "media_types: {.txt: text/plain}\n",
       "config.yaml: media_types: key .txt: an extension must be a text without its dot, without "
       "\"/\", spaces or control characters"},
      {"an extension that is a boolean", "media_types: {true: text/plain}\n",
       "config.yaml: media_types: key true: an extension must be a text without its dot, without "
       "\"/\", spaces or control characters"},
      {"a type without a subtype", "media_types: {txt: text}\n",
       "config.yaml: media_types: key txt: the value must be a media type such as \"text/plain; "
       "charset=utf-8\", found \"text\""},
      {"a type that would split the head", "media_types: {txt: \"text/plain\\r\\nX-A: b\"}\n",
       "config.yaml: media_types: key txt: the value must be a media type such as \"text/plain; "
       "charset=utf-8\", found \"text/plain\\r\\nX-A: b\""},
      {"a type that is not a string", "media_types: {txt: 3}\n",
       "config.yaml: media_types: key txt: the value must be a media type such as \"text/plain; "
       "charset=utf-8\", found an integer"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    try {
      // The tables before the added lines are valid, so an error can only come from the row.
      const Config config =
          parse_config_text("hosts:\n  a.org: {root: /a}\nssl: {}\n" + c.text, "config.yaml");
      ADD_FAILURE() << "no error; built " << describe_config(config);
    } catch (const ConfigError& e) {
      EXPECT_EQ(std::string(e.what()), c.message);
    }
  }
}

// The address must be numeric, so "localhost" is refused and reading the configuration needs no
// name lookup. IPv6 goes in brackets, which are removed from the stored address: "[::1]:9145"
// becomes "::1" and 9145. Without them "::1:9145" cannot be divided with certainty. Brackets
// around an IPv4 address are refused too.
TEST(YamlConfig, TheMetricsAddressIsALiteralAddressAndAPort) {
  const struct {
    // The YAML text behind the key. Addresses that start with a bracket are quoted, because a bare
    // "[" would open a sequence.
    std::string value;
    std::string address;  // empty: a configuration error
    // From 1 to 65535, the range a port has. In rows that expect an error it is 0 and is not
    // looked at.
    std::uint16_t port;
  } cases[] = {
      {"127.0.0.1:9145", "127.0.0.1", 9145},
      {"\"[::1]:9145\"", "::1", 9145},
      {"\"[::]:1\"", "::", 1},
      {"0.0.0.0:65535", "0.0.0.0", 65535},
      {"localhost:9145", "", 0},
      {"127.0.0.1", "", 0},
      {"\"127.0.0.1:\"", "", 0},
      {"127.0.0.1:0", "", 0},
      {"127.0.0.1:65536", "", 0},
      {"127.0.0.1:+80", "", 0},
      {"\"::1:9145\"", "", 0},
      {"\"[127.0.0.1]:9145\"", "", 0},
      {"9145", "", 0},
      {"[a, b]", "", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    const std::string text = "hosts: {}\nssl: {}\nmetrics: " + c.value + "\n";
    // No accepted row has an empty address, so the field can also choose between the two kinds of
    // row.
    if (c.address.empty()) {
      try {
        parse_config_text(text, "config.yaml");
        ADD_FAILURE() << "no error";
      } catch (const ConfigError& e) {
        // rfind with position 0 looks for a match at the very start and nowhere else, so it gives
        // 0 for the right beginning and npos otherwise. What follows "found " differs from row to
        // row and is left open.
        EXPECT_EQ(std::string(e.what()).rfind(
                      "config.yaml: \"metrics\" must be ADDRESS:PORT with a literal address "
                      "(127.0.0.1:9145, [::1]:9145), found ",
                      0),
                  0u)
            << e.what();
      }
      // A refused text has built no configuration, so there is nothing for the comparisons below.
      continue;
    }
    const Config config = parse_config_text(text, "config.yaml");
    EXPECT_EQ(config.metrics_address, c.address);
    EXPECT_EQ(config.metrics_port, c.port);
  }
  // Port 0 is refused when written, so a metrics_port of 0 says that no metrics address was
  // configured.
  EXPECT_EQ(parse_config_text("hosts: {}\nssl: {}\n", "c.yaml").metrics_port, 0);
  // A site's port is never the metrics' too: one of them could not listen.
  try {
    parse_config_text("hosts: {\"a:+8080\": {root: /a}}\nssl: {}\nmetrics: 127.0.0.1:8080\n",
                      "c.yaml");
    ADD_FAILURE() << "no error";
  } catch (const ConfigError& e) {
    EXPECT_EQ(std::string(e.what()),
              "c.yaml: \"metrics\" must not use a port the hosts are served on, found port 8080");
  }
}

// The name is a label for messages and nothing is opened under it, so a path that need not exist
// will do. The space in it shows that the name is put in front unquoted and unchanged.
TEST(YamlConfig, TheFileNameStartsEveryMessage) {
  try {
    parse_config_text("hosts: {}\n", "/etc/tolvar/site one.yaml");
    ADD_FAILURE() << "no error";
  } catch (const ConfigError& e) {
    EXPECT_EQ(std::string(e.what()),
              "/etc/tolvar/site one.yaml: \"ssl\" must be a mapping (it may be empty), found "
              "nothing");
  }
}

// Gives the message of a failed load as a plain value, which lets the caller compare it like any
// other text. If the load succeeds, the text describes what was built, so the comparison fails and
// shows why. The message is copied into the returned string before the exception is gone.
std::string load_error(const std::string& path) {
  try {
    const Config config = load_config_file(path);
    return "no error; built " + describe_config(config);
  } catch (const ConfigError& e) {
    return e.what();
  }
}

// The path kept in the configuration is the one passed in, not a shortened or resolved form of it.
TEST(YamlConfigFile, ReadsTheFileAndKeepsItsPathAsGiven) {
  const test::TempDir dir;
  dir.write("conf/site.yaml", "hosts:\n  a.org:8080: {root: www}\nssl: {}\nloglevel: warning\n");
  // Goes into "conf", back out and in again. It names the same file but would become shorter if it
  // were normalised, and the expected text would then no longer match.
  const std::string path = (dir.path() / "conf" / ".." / "conf" / "site.yaml").string();
  // The root "www" stays relative as well: it is not joined to the folder of the file.
  EXPECT_EQ(describe_config(load_config_file(path)),
            "file=" + path +
                " level=warning hosts=[a.org:8080{a.org:8080,8080,www,,,,temporary}] "
                "ssl=[]");
}

// Covers what can go wrong before the content is understood: the file cannot be opened, is a
// directory, or is not valid UTF-8. The last two rows show that errors in the content come out of
// a load with the full path in front.
TEST(YamlConfigFile, FilesThatCannotBeReadAreFatal) {
  const test::TempDir dir;
  const std::string missing = (dir.path() / "missing.yaml").string();
  const std::string folder = (dir.path() / "folder.yaml").string();
  // A directory can often be opened for reading like a file and fails only later, so it has a
  // message of its own. Its name ends in ".yaml" to show that the name does not matter.
  std::filesystem::create_directory(folder);
  // The byte E9 announces a character of three bytes in UTF-8, but a colon follows, so the text is
  // invalid. As Latin-1 it would be an accented letter; the file is refused and not converted.
  const std::string latin1 = dir.write("latin1.yaml", "hosts:\n  caf\xe9: {}\nssl: {}\n").string();
  // ED A0 80 has the pattern of a three-byte character but stands for U+D800, a surrogate, which
  // UTF-8 does not allow. It sits in a comment, where no setting depends on it, so the check must
  // cover the bytes of the whole file.
  const std::string surrogate =
      dir.write("surrogate.yaml", "hosts: {}\nssl: {}\n# \xed\xa0\x80\n").string();
  const std::string empty = dir.write("empty.yaml", "").string();
  // Good YAML with a TLS entry that lacks its "cert", so the error comes from building the
  // configuration and not from reading the file.
  const std::string broken =
      dir.write("broken.yaml", "hosts: {}\nssl:\n  443: {key: k}\n").string();

  // The inputs are paths, and each expected message starts with the path of its own row. The words
  // "No such file or directory" are those of the system for a missing file.
  const std::vector<TextCase> cases = {
      {"missing", missing,
       missing + ": cannot open the configuration file: No such file or directory"},
      {"a directory", folder, folder + ": cannot read the configuration file: it is a directory"},
      {"not UTF-8", latin1, latin1 + ": the configuration file is not valid UTF-8"},
      {"encoded surrogate", surrogate, surrogate + ": the configuration file is not valid UTF-8"},
      {"empty", empty, empty + ": no YAML document"},
      {"bad content", broken, broken + ": ssl: key 443: \"cert\" must be a string, found nothing"},
  };
  for (const TextCase& c : cases) {
    SCOPED_TRACE(c.name);
    // No try block is needed, as load_error turns both outcomes into text.
    EXPECT_EQ(load_error(c.input), c.expected);
  }
}

}  // namespace
}  // namespace tolvar
