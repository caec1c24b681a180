// lumo-agent's configuration parser and key files.
#include "agent/config.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <string>
#include <string_view>

#include "lumo/bfd.h"

namespace lumo::agent {
namespace {

// Feeds configuration texts and key files to parse_config, load_config and load_key_file and
// compares the parsed fields, the return codes and the wording of the errors. The fixture makes a
// temporary directory before each test and removes it afterwards; write_file puts files there with
// the mode a test needs. Refused configurations are rows of one table, run through a second
// fixture that writes no files. Tests that index peers or read key bytes first assert the count or
// length, so that a parser failure ends the test instead of reading past the data.
class config_files : public testing::Test {
  protected:
    void SetUp() override {
        // mkdtemp writes the final name over the six X characters, so this has to be a writable
        // array and not a pointer to a literal. If it fails, the assertion in SetUp keeps the test
        // body from running.
        char tmpl[] = "/tmp/lumo-agent-config-XXXXXX";
        ASSERT_NE(::mkdtemp(tmpl), nullptr);
        dir_ = tmpl;
    }
    // The path goes to the shell unquoted, which works because the template holds no blanks or
    // shell characters. The result is dropped: a failed cleanup does not fail a test.
    void TearDown() override { (void)std::system(("rm -rf " + dir_).c_str()); }

    // The temporary stream is destroyed at the end of its statement, so the content is flushed and
    // closed before chmod. Setting the mode afterwards makes it exact whatever the umask is, and
    // lets a 0400 file be written first. The returned path is absolute, as the parser demands of
    // key files.
    std::string write_file(const std::string &name, const std::string &content, mode_t mode) {
        const std::string path = dir_ + "/" + name;
        std::ofstream(path, std::ios::binary) << content;
        EXPECT_EQ(::chmod(path.c_str(), mode), 0);
        return path;
    }

    std::string dir_;
};

TEST_F(config_files, FullConfigurationIsRead) {
    // The mode matters: load_key_file refuses a key that group or others can access. The newline
    // is there to be stripped, which the length check at the end of the test confirms.
    const std::string key = write_file("md5.key", "s3cret-md5\n", 0600);
    // The layout varies on purpose: blanks after a value, an indented key, '=' with and without
    // spaces, a comment and empty lines. The second peer leaves out the intervals and the
    // multiplier so that its defaults show.
    const std::string text =
        "# two peers\n"
        "[agent]\n"
        "status-socket = /run/test/agent.sock\n"
        "\n"
        "[peer r1]\n"
        "local = 192.0.2.1\n"
        "remote = 192.0.2.2   \n"
        "interface = veth0\n"
        "desired-min-tx-ms = 300\n"
        "required-min-rx-ms = 200\n"
        "detect-mult = 5\n"
        "\n"
        "[peer r2-v6]\n"
        "  local = 2001:db8::1\n"
        "remote=2001:db8::2\n"
        "mode = multihop\n"
        "auth = meticulous-keyed-md5\n"
        "auth-key-id = 7\n"
        "auth-key-file = " +
        key + "\n";
    agent_config cfg;
    std::string error;
    ASSERT_EQ(parse_config(text, &cfg, &error), 0) << error;
    EXPECT_EQ(cfg.status_socket, "/run/test/agent.sock");
    ASSERT_EQ(cfg.peers.size(), 2u);

    const peer_config &r1 = cfg.peers[0];
    EXPECT_EQ(r1.name, "r1");
    EXPECT_FALSE(r1.local.v6);
    EXPECT_EQ(address_string(r1.local), "192.0.2.1");
    EXPECT_EQ(address_string(r1.remote), "192.0.2.2");
    EXPECT_EQ(r1.mode, hop_mode::SINGLE_HOP);
    EXPECT_EQ(r1.interface, "veth0");
    // Milliseconds in the text, microseconds in the result: 300 * 1000 = 300000.
    EXPECT_EQ(r1.desired_min_tx_us, 300000u);
    EXPECT_EQ(r1.required_min_rx_us, 200000u);
    EXPECT_EQ(r1.detect_mult, 5);
    EXPECT_EQ(r1.auth_type, LUMO_AUTH_NONE);
    // The line of the section header, counted from 1 with comments and empty lines included:
    // comment 1, [agent] 2, status-socket 3, empty 4, [peer r1] 5.
    EXPECT_EQ(r1.line, 5);

    const peer_config &r2 = cfg.peers[1];
    EXPECT_TRUE(r2.remote.v6);
    EXPECT_EQ(address_string(r2.remote), "2001:db8::2");
    EXPECT_EQ(r2.mode, hop_mode::MULTIHOP);
    EXPECT_EQ(r2.desired_min_tx_us, 1000000u) << "default";
    EXPECT_EQ(r2.detect_mult, 3) << "default";
    EXPECT_EQ(r2.auth_type, LUMO_AUTH_METICULOUS_KEYED_MD5);
    EXPECT_EQ(r2.auth_key_id, 7);
    // Fatal on a mismatch because the next line uses len as the end of the range it copies.
    ASSERT_EQ(r2.key.len, 10) << "trailing newline is not part of the key";
    EXPECT_EQ(std::string(r2.key.bytes.begin(), r2.key.bytes.begin() + r2.key.len), "s3cret-md5");
}

TEST_F(config_files, EmptyTextHasDefaultsAndNoPeers) {
    agent_config cfg;
    std::string error;
    ASSERT_EQ(parse_config("# nothing\n\n", &cfg, &error), 0);
    EXPECT_EQ(cfg.status_socket, DEFAULT_STATUS_SOCKET);
    EXPECT_TRUE(cfg.peers.empty());
}

TEST_F(config_files, NamespacesAndMicroBfdMembersAreRead) {
    // All four peers have the same two addresses and still are distinct sessions. m0 and m1 differ
    // only in interface, which counts in micro-bfd mode; blue and here differ only in namespace.
    // The table of refusals has the opposite case: two single-hop peers, one with an interface and
    // one without, are duplicates.
    const std::string text =
        "[agent]\nnetns-dir = /run/test-netns\nlink-level-tx = off\n"
        "[peer m0]\nlocal = 10.0.0.1\nremote = 10.0.0.2\nmode = micro-bfd\ninterface = m0\n"
        "netns = red\n"
        // The same addresses on another member, or in another namespace, are other sessions.
        "[peer m1]\nlocal = 10.0.0.1\nremote = 10.0.0.2\nmode = micro-bfd\ninterface = m1\n"
        "netns = red\n"
        "[peer blue]\nlocal = 10.0.0.1\nremote = 10.0.0.2\nnetns = blue\n"
        "[peer here]\nlocal = 10.0.0.1\nremote = 10.0.0.2\n";
    agent_config cfg;
    std::string error;
    ASSERT_EQ(parse_config(text, &cfg, &error), 0) << error;
    EXPECT_EQ(cfg.netns_dir, "/run/test-netns");
    EXPECT_FALSE(cfg.link_level_tx);
    ASSERT_EQ(cfg.peers.size(), 4u);
    EXPECT_EQ(cfg.peers[0].mode, hop_mode::MICRO_BFD);
    EXPECT_EQ(cfg.peers[0].interface, "m0");
    EXPECT_EQ(cfg.peers[0].netns, "red");
    EXPECT_EQ(cfg.peers[2].netns, "blue");
    EXPECT_EQ(cfg.peers[3].netns, "") << "the agent's own namespace";
    // A fresh object, since cfg already holds the values set above. Parsing an empty text also
    // shows that no section is mandatory.
    agent_config defaults;
    ASSERT_EQ(parse_config("", &defaults, &error), 0);
    EXPECT_EQ(defaults.netns_dir, DEFAULT_NETNS_DIR);
    EXPECT_TRUE(defaults.link_level_tx) << "auto by default";
}

struct bad_case {
    // Becomes part of the test's name, so it must be unique in the table and hold only letters,
    // digits and underscores.
    const char *name;
    // A string_view with its own length, because the NulByte row has a NUL inside the text; a
    // plain C string would end there and hide the fault.
    std::string_view text;
    // Only the beginning of the expected message; a row may stop early where the rest of the
    // wording is not of interest.
    const char *error;
};

using namespace std::string_view_literals;

const bad_case BAD[] = {
    {"KeyOutsideSection", "local = 10.0.0.1\n"sv, "line 1: 'local' outside a section"},
    {"UnknownSection", "[router]\n"sv, "line 1: unknown section 'router'"},
    {"UnclosedHeader", "[peer p\n"sv, "line 1: section header without ']'"},
    {"BadPeerName", "[peer a/b]\n"sv, "line 1: peer name 'a/b' must be"},
    {"DuplicatePeer", "[peer p]\nlocal = 10.0.0.1\nremote = 10.0.0.2\n[peer p]\n"sv,
     "line 4: peer 'p' is defined twice"},
    {"NoEquals", "[peer p]\nlocal 10.0.0.1\n"sv, "line 2: expected 'key = value'"},
    {"EmptyValue", "[peer p]\nlocal =\n"sv, "line 2: 'local' has no value"},
    {"UnknownKey", "[peer p]\ncolour = red\n"sv, "line 2: unknown key 'colour' in [peer p]"},
    {"UnknownAgentKey", "[agent]\nverbose = 1\n"sv, "line 2: unknown key 'verbose' in [agent]"},
    {"RelativeStatusSocket", "[agent]\nstatus-socket = run/x\n"sv,
     "line 2: 'status-socket' must be an absolute path"},
    {"DuplicateKey", "[peer p]\nlocal = 10.0.0.1\nlocal = 10.0.0.3\n"sv,
     "line 3: 'local' is set twice"},
    {"BadAddress", "[peer p]\nremote = 10.0.0.300\n"sv,
     "line 2: 'remote' is not an IPv4 or IPv6 address: '10.0.0.300'"},
    {"HostName", "[peer p]\nremote = router.example\n"sv, "line 2: 'remote' is not an IPv4"},
    {"MissingRemote", "[peer p]\nlocal = 10.0.0.1\n"sv,
     "line 1: peer 'p': 'local' and 'remote' are required"},
    {"MixedFamilies", "[peer p]\nlocal = 10.0.0.1\nremote = 2001:db8::2\n"sv,
     "line 1: peer 'p': 'local' and 'remote' are of different address families"},
    {"LinkLocalWithoutInterface", "[peer p]\nlocal = fe80::1\nremote = fe80::2\n"sv,
     "line 1: peer 'p': a link-local remote address needs 'interface'"},
    {"LinkLocalMultihop",
     "[peer p]\nlocal = fe80::1\nremote = fe80::2\ninterface = e0\nmode = multihop\n"sv,
     "line 1: peer 'p': a link-local remote address cannot be multihop"},
    {"BadMode", "[peer p]\nmode = twohop\n"sv, "line 2: 'mode' must be"},
    {"IntervalZero", "[peer p]\ndesired-min-tx-ms = 0\n"sv,
     "line 2: 'desired-min-tx-ms' must be an integer from 1 to 60000"},
    {"IntervalTooLarge", "[peer p]\nrequired-min-rx-ms = 60001\n"sv,
     "line 2: 'required-min-rx-ms' must be an integer from 1 to 60000"},
    {"IntervalNotANumber", "[peer p]\ndesired-min-tx-ms = 300ms\n"sv,
     "line 2: 'desired-min-tx-ms' must be an integer"},
    {"IntervalNegative", "[peer p]\ndesired-min-tx-ms = -5\n"sv,
     "line 2: 'desired-min-tx-ms' must be an integer"},
    {"DetectMultZero", "[peer p]\ndetect-mult = 0\n"sv, "line 2: 'detect-mult' must be"},
    {"DetectMultTooLarge", "[peer p]\ndetect-mult = 256\n"sv, "line 2: 'detect-mult' must be"},
    {"BadAuth", "[peer p]\nauth = md4\n"sv, "line 2: 'auth' must be none, simple"},
    {"KeyIdTooLarge", "[peer p]\nauth-key-id = 256\n"sv, "line 2: 'auth-key-id' must be"},
    {"RelativeKeyFile", "[peer p]\nauth-key-file = keys/p.key\n"sv,
     "line 2: 'auth-key-file' must be an absolute path"},
    {"AuthWithoutKeyFile", "[peer p]\nlocal = 10.0.0.1\nremote = 10.0.0.2\nauth = keyed-sha1\n"sv,
     "line 1: peer 'p': authentication needs 'auth-key-file'"},
    {"KeyFileWithoutAuth",
     "[peer p]\nlocal = 10.0.0.1\nremote = 10.0.0.2\nauth-key-file = /nonexistent\n"sv,
     "line 1: peer 'p': 'auth-key-file' without 'auth'"},
    {"MissingKeyFile",
     "[peer p]\nlocal = 10.0.0.1\nremote = 10.0.0.2\nauth = simple\n"
     "auth-key-file = /nonexistent/p.key\n"sv,
     "line 1: peer 'p': key file '/nonexistent/p.key': No such file or directory"},
    {"BadInterfaceName", "[peer p]\ninterface = a-very-long-interface-name\n"sv,
     "line 2: 'interface' is not a valid interface name"},
    {"NulByte", "[peer p]\nlocal = 10.0.0.1\0\n"sv, "line 2: NUL byte in the line"},
    {"BadNetns", "[peer p]\nnetns = ../x\n"sv, "line 2: 'netns' is not a valid namespace name"},
    {"RelativeNetnsDir", "[agent]\nnetns-dir = run/netns\n"sv,
     "line 2: 'netns-dir' must be an absolute path"},
    {"LinkLevelTxValue", "[agent]\nlink-level-tx = on\n"sv,
     "line 2: 'link-level-tx' must be 'auto' or 'off'"},
    {"MicroBfdWithoutMember", "[peer p]\nlocal = 10.0.0.1\nremote = 10.0.0.2\nmode = micro-bfd\n"sv,
     "line 1: peer 'p': micro-bfd needs 'interface' (the member link)"},
    {"SameEndpointsTwice",
     "[peer a]\nlocal = 10.0.0.1\nremote = 10.0.0.2\n"
     "[peer b]\nlocal = 10.0.0.1\nremote = 10.0.0.2\ninterface = e1\n"sv,
     "line 4: peer 'b': same addresses, mode, namespace and interface as peer 'a'"},
    {"SameMemberTwice",
     "[peer a]\nlocal = 10.0.0.1\nremote = 10.0.0.2\nmode = micro-bfd\ninterface = m0\n"
     "[peer b]\nlocal = 10.0.0.1\nremote = 10.0.0.2\nmode = micro-bfd\ninterface = m0\n"sv,
     "line 6: peer 'b': same addresses"},
};

// Separate from config_files because no row needs a real file: the key files named in the table
// are meant not to exist.
class bad_config : public testing::TestWithParam<bad_case> {};

TEST_P(bad_config, IsRefusedWithLineAndReason) {
    const bad_case &c = GetParam();
    agent_config cfg;
    // A marker that no row sets, so the last check can tell an untouched result from one reset to
    // defaults or filled in part.
    cfg.status_socket = "/untouched";
    std::string error;
    EXPECT_NE(parse_config(c.text, &cfg, &error), 0);
    // Searching backwards from position 0 can only match at the very start, so this is a "starts
    // with" test: it gives 0 on a match and npos otherwise.
    EXPECT_EQ(error.rfind(c.error, 0), 0u) << "got: " << error;
    EXPECT_EQ(cfg.status_socket, "/untouched") << "nothing changes on a refusal";
}

// Names each test after its row, for example all/bad_config.IsRefusedWithLineAndReason/NulByte,
// where the default would be a bare index.
INSTANTIATE_TEST_SUITE_P(all, bad_config, testing::ValuesIn(BAD),
                         [](const auto &info) { return std::string(info.param.name); });

TEST_F(config_files, KeyFileChecks) {
    // Must outlive the table below, which keeps only a pointer to its characters.
    const std::string long_key(200, 'k');
    struct {
        const char *name;
        const char *content;
        mode_t mode;
        // The limit the caller passes in, 16 or 20 here. The 17-byte key fails against 16, while a
        // key of exactly 20 bytes passes against 20.
        size_t max_len;
        int result;
        const char *error_part;
    } cases[] = {
        {"ok", "abc", 0600, 16, 0, ""},
        {"owner_read_only", "abc\n", 0400, 16, 0, ""},
        {"group_readable", "abc", 0640, 16, -EPERM, "must not be accessible to group or others"},
        {"world_readable", "abc", 0604, 16, -EPERM, "must not be accessible to group or others"},
        {"empty", "", 0600, 16, -EINVAL, "must hold 1 to 16 bytes"},
        {"only_newline", "\n", 0600, 16, -EINVAL, "must hold 1 to 16 bytes"},
        {"too_long_for_md5", "0123456789abcdefX", 0600, 16, -EINVAL, "must hold 1 to 16 bytes"},
        {"sha1_length", "0123456789abcdefghij", 0600, 20, 0, ""},
        {"far_too_long", long_key.c_str(), 0600, 20, -EINVAL, "must hold 1 to 20"},
    };
    for (const auto &c : cases) {
        // Each row has its own file name, so no row has to overwrite the read-only file of
        // another.
        const std::string path = write_file(c.name, c.content, c.mode);
        auth_key key;
        std::string error;
        EXPECT_EQ(load_key_file(path, c.max_len, &key, &error), c.result) << c.name;
        // For accepted keys error_part is empty, and an empty string is found in any text, so the
        // check then passes whatever error holds.
        EXPECT_NE(error.find(c.error_part), std::string::npos) << c.name << ": " << error;
        if (c.result != 0) {
            EXPECT_EQ(key.len, 0) << c.name;
            // The file's content must not turn up in the message. An empty content would be found
            // in every string, so that row looks for a byte 0x01 instead.
            EXPECT_EQ(error.find(c.content[0] ? c.content : "\x01"), std::string::npos)
                << "the key never appears in a message";
        }
    }
}

TEST_F(config_files, KeyFileMustBeARegularFileAndNotASymlink) {
    const std::string target = write_file("real.key", "abc", 0600);
    // The target alone would be accepted, having the same content and mode as the "ok" row above,
    // so the refusal can only come from the link.
    const std::string link = dir_ + "/link.key";
    ASSERT_EQ(::symlink(target.c_str(), link.c_str()), 0);
    auth_key key;
    std::string error;
    EXPECT_EQ(load_key_file(link, 16, &key, &error), -ELOOP);
    // mkdtemp creates the directory with mode 0700, so it is refused for its type and not for its
    // permissions.
    EXPECT_EQ(load_key_file(dir_, 16, &key, &error), -EINVAL);
    EXPECT_NE(error.find("is not a regular file"), std::string::npos) << error;
    // The expected code is -EINVAL and not -ENOENT: a relative path is refused for its form,
    // whether or not such a file exists.
    EXPECT_EQ(load_key_file("relative.key", 16, &key, &error), -EINVAL);
}

TEST_F(config_files, LoadConfigPrefixesThePath) {
    // Mode 0644 is accepted here; the strict permission check applies to key files, not to the
    // configuration.
    const std::string path = write_file("agent.conf", "[peer p]\nbogus = 1\n", 0644);
    agent_config cfg;
    std::string error;
    EXPECT_EQ(load_config(path, &cfg, &error), -EINVAL);
    // Compared whole, which fixes the path prefix, the separator and the parser's message behind
    // it.
    EXPECT_EQ(error, path + ": line 2: unknown key 'bogus' in [peer p]");
    EXPECT_EQ(load_config(dir_ + "/missing.conf", &cfg, &error), -ENOENT);
    EXPECT_NE(error.find("No such file"), std::string::npos);
}

}  // namespace
}  // namespace lumo::agent
