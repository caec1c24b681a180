#include <fcntl.h>
#include <grp.h>
#include <linux/capability.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <sys/wait.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "fixture.h"
#include "lumo/protocol.h"
#include "netns_helpers.h"
#include "platform/linux/transport.h"
#include "platform/net.h"
#include "platform/netlink.h"

namespace lumo::plat::test {
namespace {

// What the endpoint's input function saw.
struct request_seen {
    uint32_t portid;
    bool net_admin;
    uint16_t type;
    uint32_t seq;
};

std::mutex g_mutex;
std::vector<request_seen> g_requests;
constexpr uint16_t k_dump_type = 17;
constexpr uint32_t k_dump_buffers = 2000;
constexpr uint32_t k_dump_payload = 3000;

int dump_step(sk_buff *skb, netlink_callback *cb) {
    if (cb->args[0] >= k_dump_buffers) {
        return 0;
    }
    lumo_nlmsghdr *nlh = nlmsg_put(skb, netlink_portid(cb->skb), cb->nlh->nlmsg_seq, 18,
                                   k_dump_payload, LUMO_NLM_F_MULTI);
    if (nlh == nullptr) {
        return static_cast<int>(skb->len);
    }
    auto counter = static_cast<uint32_t>(cb->args[0]++);
    std::memset(nlmsg_data(nlh), 0, k_dump_payload);
    std::memcpy(nlmsg_data(nlh), &counter, sizeof(counter));
    return static_cast<int>(skb->len);
}

// While set, the first unprivileged request handled waits until g_agent_sent: a test makes
// sure a privileged request is waiting before a flood is handled.
std::atomic<bool> g_hold_unprivileged{false};
std::atomic<bool> g_agent_sent{false};

int handle_message(sk_buff *skb, lumo_nlmsghdr *nlh, void *) {
    if (g_hold_unprivileged.load() && !netlink_net_admin(skb)) {
        for (int i = 0; i < 20000 && !g_agent_sent.load(); ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    }
    {
        std::lock_guard<std::mutex> g(g_mutex);
        g_requests.push_back(
            {netlink_portid(skb), netlink_net_admin(skb), nlh->nlmsg_type, nlh->nlmsg_seq});
    }
    if (nlh->nlmsg_type == k_dump_type) {
        netlink_dump_control control;
        control.dump = dump_step;
        control.min_dump_alloc = 4096;
        return netlink_dump_start(skb->sk, skb, nlh, control);
    }
    return 0;
}

void test_input(sk_buff *skb) {
    (void)netlink_rcv_skb(skb, handle_message);
}

// A client connection to the endpoint named `name` in the caller's namespace.
int connect_to(const std::string &name) {
    int fd = ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::memcpy(addr.sun_path + 1, name.data(), name.size());
    auto len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + name.size());
    if (connect(fd, reinterpret_cast<sockaddr *>(&addr), len) != 0) {
        int err = -errno;
        close(fd);
        return err;
    }
    timeval tv{20, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
    return fd;
}

std::vector<uint8_t> receive(int fd) {
    std::vector<uint8_t> buf(LUMO_MAX_MESSAGE);
    ssize_t n = recv(fd, buf.data(), buf.size(), 0);
    buf.resize(n > 0 ? static_cast<size_t>(n) : 0);
    return buf;
}

lumo_nlmsghdr header_of(const std::vector<uint8_t> &buf) {
    lumo_nlmsghdr h{};
    if (buf.size() >= sizeof(h)) {
        std::memcpy(&h, buf.data(), sizeof(h));
    }
    return h;
}

std::vector<uint8_t> request(uint16_t type, uint32_t seq, size_t payload = 4) {
    std::vector<uint8_t> buf(LUMO_NLMSG_HDRLEN + payload, 0);
    lumo_nlmsghdr h{static_cast<uint32_t>(buf.size()), type, LUMO_NLM_F_REQUEST, seq, 0};
    std::memcpy(buf.data(), &h, sizeof(h));
    return buf;
}

// The greeting's port id, or 0 when the first message is not a greeting.
uint32_t read_greeting(int fd) {
    std::vector<uint8_t> g = receive(fd);
    lumo_nlmsghdr h = header_of(g);
    uint32_t version = 0;
    if (g.size() != LUMO_NLMSG_HDRLEN + sizeof(lumo_greeting) || h.nlmsg_type != LUMO_NLMSG_NOOP) {
        return 0;
    }
    std::memcpy(&version, g.data() + LUMO_NLMSG_HDRLEN, sizeof(version));
    return version == LUMO_PROTOCOL_VERSION ? h.nlmsg_pid : 0;
}

class transport : public backend_test {
  protected:
    void SetUp() override {
        if (!running_as_root()) {
            GTEST_SKIP() << "namespaces need root";
        }
        backend_test::SetUp();
        std::lock_guard<std::mutex> g(g_mutex);
        g_requests.clear();
    }
    void TearDown() override {
        if (sk_ != nullptr) {
            netlink_kernel_release(sk_);
        }
        if (running_as_root()) {
            backend_test::TearDown();
        }
    }
    linux_backend::options options() override {
        linux_backend::options opts = backend_test::options();
        opts.netns_dir = folder_.path();
        opts.control_name = name_;
        opts.client_queue_bytes = queue_bytes_;
        opts.unprivileged_queue_bytes = uid_queue_bytes_;
        opts.max_connections = max_connections_;
        return opts;
    }
    net *initial() {
        struct stat st;
        EXPECT_EQ(stat("/proc/self/ns/net", &st), 0);
        return wait_for_namespace(static_cast<uint32_t>(st.st_ino));
    }
    std::vector<request_seen> requests() {
        std::lock_guard<std::mutex> g(g_mutex);
        return g_requests;
    }

    netns_folder folder_;
    std::string name_ = "lumo_test_" + std::to_string(getpid());
    size_t queue_bytes_ = 8u << 20;
    size_t uid_queue_bytes_ = 1u << 20;
    unsigned max_connections_ = 0;
    nl_sock *sk_ = nullptr;
};

TEST_F(transport, AnEndpointAnswersOnlyInsideItsNamespace) {
    ASSERT_EQ(linux_backend::serve_namespaces(), 0);
    bound_netns ns(folder_.path(), "ctl");
    ASSERT_TRUE(ns.ok());
    net *n = wait_for_namespace(ns.inode());
    ASSERT_NE(n, nullptr);
    sk_ = netlink_kernel_create(n, test_input, 3);
    ASSERT_NE(sk_, nullptr);
    EXPECT_EQ(sock_net(sk_), n);
    uint32_t portid = static_cast<uint32_t>(ns.run([&] {
        int fd = connect_to(name_);
        if (fd < 0) {
            return 0;
        }
        auto id = static_cast<int>(read_greeting(fd));
        close(fd);
        return id;
    }));
    EXPECT_EQ(portid, static_cast<uint32_t>(getpid()));
    // The abstract name lives in that namespace only.
    EXPECT_EQ(connect_to(name_), -ECONNREFUSED);
    netlink_kernel_release(sk_);
    sk_ = nullptr;
}

TEST_F(transport, RequestsArriveInOrderWithTheSendersPortAndPrivilege) {
    sk_ = netlink_kernel_create(initial(), test_input, 3);
    ASSERT_NE(sk_, nullptr);
    int a = connect_to(name_);
    ASSERT_GE(a, 0);
    uint32_t port_a = read_greeting(a);
    EXPECT_EQ(port_a, static_cast<uint32_t>(getpid()));
    // A second connection of the same process gets another, unique port id.
    int b = connect_to(name_);
    ASSERT_GE(b, 0);
    uint32_t port_b = read_greeting(b);
    EXPECT_NE(port_b, 0u);
    EXPECT_NE(port_b, port_a);
    for (uint32_t seq = 1; seq <= 3; ++seq) {
        std::vector<uint8_t> req = request(16, seq);
        ASSERT_EQ(send(a, req.data(), req.size(), 0), static_cast<ssize_t>(req.size()));
    }
    ASSERT_TRUE(eventually([&] { return requests().size() == 3; }));
    std::vector<request_seen> seen = requests();
    for (uint32_t i = 0; i < 3; ++i) {
        EXPECT_EQ(seen[i].seq, i + 1);
        EXPECT_EQ(seen[i].portid, port_a);
        EXPECT_TRUE(seen[i].net_admin);
    }
    close(a);
    close(b);
    // A closed connection's port id is unknown again.
    ASSERT_TRUE(eventually([&] {
        sk_buff *skb = nlmsg_new(4, GFP_KERNEL);
        nlmsg_put(skb, port_a, 0, 18, 4, 0);
        return netlink_unicast(sk_, skb, port_a, true) == -ECONNREFUSED;
    }));
}

// Connects from a child process prepared by `prepare`, sends one request and reports.
void request_from_child(const std::string &name, const std::function<bool()> &prepare) {
    pid_t child = fork();
    if (child == 0) {
        if (!prepare()) {
            _exit(2);
        }
        int fd = connect_to(name);
        if (fd < 0 || read_greeting(fd) == 0) {
            _exit(3);
        }
        std::vector<uint8_t> req = request(16, 77);
        send(fd, req.data(), req.size(), 0);
        // Stay until the request was read: the endpoint checks the peer while it lives.
        char c;
        recv(fd, &c, 1, 0);
        _exit(0);
    }
    ASSERT_GT(child, 0);
    ASSERT_TRUE(eventually([] {
        std::lock_guard<std::mutex> g(g_mutex);
        return !g_requests.empty();
    }));
    kill(child, SIGKILL);
    int status = 0;
    waitpid(child, &status, 0);
}

bool drop_net_admin() {
    __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
    __user_cap_data_struct data[2] = {};
    if (syscall(SYS_capget, &header, data) != 0) {
        return false;
    }
    data[0].effective &= ~(1u << CAP_NET_ADMIN);
    return syscall(SYS_capset, &header, data) == 0;
}

TEST_F(transport, APeerWithoutCapNetAdminIsUnprivileged) {
    sk_ = netlink_kernel_create(initial(), test_input, 3);
    ASSERT_NE(sk_, nullptr);
    request_from_child(name_, drop_net_admin);
    std::vector<request_seen> seen = requests();
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_FALSE(seen[0].net_admin);
}

TEST_F(transport, CapabilitiesHeldOnlyInAUserNamespaceDoNotCount) {
    sk_ = netlink_kernel_create(initial(), test_input, 3);
    ASSERT_NE(sk_, nullptr);
    request_from_child(name_, [] { return unshare(CLONE_NEWUSER) == 0; });
    std::vector<request_seen> seen = requests();
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_FALSE(seen[0].net_admin);
}

// Drops the calling process to uid 65534 with gid `gid` and these supplementary groups; the
// saved uid stays 0 when asked, so that the process can become root again.
bool become_nobody(const std::vector<gid_t> &groups, bool keep_saved_root = false,
                   gid_t gid = 65534) {
    return setgroups(groups.size(), groups.data()) == 0 && setresgid(gid, gid, gid) == 0 &&
           setresuid(65534, 65534, keep_saved_root ? 0 : 65534) == 0;
}

void send_request(int fd, uint32_t seq) {
    std::vector<uint8_t> req = request(16, seq);
    (void)send(fd, req.data(), req.size(), 0);
}

// Runs `body` in a child process; its exit status once it ended.
int in_child(const std::function<int()> &body) {
    pid_t child = fork();
    if (child == 0) {
        _exit(body());
    }
    int status = 0;
    waitpid(child, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// The privilege the endpoint saw on each of the requests `seqs`, once all arrived.
std::vector<bool> privileges_of(const std::vector<uint32_t> &seqs) {
    std::vector<bool> out;
    EXPECT_TRUE(eventually([&] {
        out.clear();
        std::lock_guard<std::mutex> g(g_mutex);
        for (uint32_t seq : seqs) {
            auto it = std::find_if(g_requests.begin(), g_requests.end(),
                                   [seq](const request_seen &r) { return r.seq == seq; });
            if (it == g_requests.end()) {
                return false;
            }
            out.push_back(it->net_admin);
        }
        return true;
    }));
    return out;
}

// Sends `fd` over the socket `sock` (SCM_RIGHTS).
bool pass_fd(int sock, int fd) {
    char byte = 0;
    iovec iov{&byte, 1};
    alignas(cmsghdr) unsigned char control[CMSG_SPACE(sizeof(int))] = {};
    msghdr msg{};
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    msg.msg_control = control;
    msg.msg_controllen = sizeof(control);
    cmsghdr *cm = CMSG_FIRSTHDR(&msg);
    cm->cmsg_level = SOL_SOCKET;
    cm->cmsg_type = SCM_RIGHTS;
    cm->cmsg_len = CMSG_LEN(sizeof(int));
    std::memcpy(CMSG_DATA(cm), &fd, sizeof(fd));
    return sendmsg(sock, &msg, 0) == 1;
}

// The descriptor pass_fd() sent, or -1.
int take_fd(int sock) {
    char byte;
    iovec iov{&byte, 1};
    alignas(cmsghdr) unsigned char control[CMSG_SPACE(sizeof(int))];
    msghdr msg{};
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    msg.msg_control = control;
    msg.msg_controllen = sizeof(control);
    if (recvmsg(sock, &msg, 0) != 1 || CMSG_FIRSTHDR(&msg) == nullptr) {
        return -1;
    }
    int fd;
    std::memcpy(&fd, CMSG_DATA(CMSG_FIRSTHDR(&msg)), sizeof(fd));
    return fd;
}

// A privileged connection is privileged only for senders of its uid: not for a child that
// changed its uid, nor for a process of another uid that was handed the descriptor.
TEST_F(transport, AConnectionSendsUnprivilegedFromAProcessOfAnotherUid) {
    sk_ = netlink_kernel_create(initial(), test_input, 3);
    ASSERT_NE(sk_, nullptr);
    int fd = connect_to(name_);
    ASSERT_GE(fd, 0);
    ASSERT_NE(read_greeting(fd), 0u);
    send_request(fd, 1);
    EXPECT_EQ(in_child([fd] {
                  if (!become_nobody({})) {
                      return 2;
                  }
                  send_request(fd, 2);
                  return 0;
              }),
              0);
    int pair[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0, pair), 0);
    pid_t receiver = fork();
    if (receiver == 0) {
        close(fd);  // only the descriptor passed below
        if (!become_nobody({})) {
            _exit(2);
        }
        int passed = take_fd(pair[1]);
        if (passed < 0) {
            _exit(3);
        }
        send_request(passed, 3);
        _exit(0);
    }
    ASSERT_GT(receiver, 0);
    ASSERT_TRUE(pass_fd(pair[0], fd));
    int status = 0;
    waitpid(receiver, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    close(pair[0]);
    close(pair[1]);
    // The connection's own process is still privileged on it.
    send_request(fd, 4);
    EXPECT_EQ(privileges_of({1, 2, 3, 4}), (std::vector<bool>{true, false, false, true}));
    close(fd);
}

// A process that connects as another user and becomes root afterwards (as an exec of a
// setuid-root program would make it) stays unprivileged on that connection.
TEST_F(transport, RootGainedAfterConnectDoesNotCount) {
    sk_ = netlink_kernel_create(initial(), test_input, 3);
    ASSERT_NE(sk_, nullptr);
    EXPECT_EQ(in_child([this] {
                  if (!become_nobody({}, true)) {
                      return 2;
                  }
                  int fd = connect_to(name_);
                  if (fd < 0 || setresuid(0, 0, 0) != 0 || read_greeting(fd) == 0) {
                      return 3;
                  }
                  send_request(fd, 5);
                  // Stay until the request was read.
                  char c;
                  (void)recv(fd, &c, 1, MSG_DONTWAIT);
                  return 0;
              }),
              0);
    EXPECT_EQ(privileges_of({5}), std::vector<bool>{false});
}

TEST_F(transport, AnOversizedMessageIsRefused) {
    sk_ = netlink_kernel_create(initial(), test_input, 3);
    ASSERT_NE(sk_, nullptr);
    int fd = connect_to(name_);
    ASSERT_GE(fd, 0);
    ASSERT_NE(read_greeting(fd), 0u);
    int sndbuf = 1 << 20;
    setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &sndbuf, sizeof(sndbuf));
    std::vector<uint8_t> big = request(16, 5, LUMO_MAX_MESSAGE + 100);
    ASSERT_EQ(send(fd, big.data(), big.size(), 0), static_cast<ssize_t>(big.size()));
    std::vector<uint8_t> answer = receive(fd);
    lumo_nlmsghdr h = header_of(answer);
    ASSERT_EQ(h.nlmsg_type, LUMO_NLMSG_ERROR);
    ASSERT_GE(answer.size(), LUMO_NLMSG_HDRLEN + sizeof(lumo_nlmsgerr));
    lumo_nlmsgerr err;
    std::memcpy(&err, answer.data() + LUMO_NLMSG_HDRLEN, sizeof(err));
    EXPECT_EQ(err.error, -EMSGSIZE);
    EXPECT_EQ(err.msg.nlmsg_seq, 5u);
    EXPECT_TRUE(requests().empty());
    close(fd);
}

class transport_admin_group : public transport {
  protected:
    static constexpr gid_t k_admin_gid = 4242;
    linux_backend::options options() override {
        linux_backend::options opts = transport::options();
        opts.admin_group = k_admin_gid;
        return opts;
    }
};

// Members of the admin group by their groups at connect are privileged, whatever their uid,
// also when the group is their primary one; others are not.
TEST_F(transport_admin_group, MembersOfTheAdminGroupArePrivileged) {
    sk_ = netlink_kernel_create(initial(), test_input, 3);
    ASSERT_NE(sk_, nullptr);
    struct member_case {
        std::vector<gid_t> groups;
        bool primary;  // the admin group as the primary gid instead
        uint32_t seq;
    };
    const member_case cases[] = {
        {{100, k_admin_gid}, false, 11}, {{}, true, 12}, {{100}, false, 13}};
    for (const member_case &mc : cases) {
        EXPECT_EQ(in_child([&] {
                      if (!become_nobody(mc.groups, false, mc.primary ? k_admin_gid : 65534)) {
                          return 2;
                      }
                      int fd = connect_to(name_);
                      if (fd < 0 || read_greeting(fd) == 0) {
                          return 3;
                      }
                      send_request(fd, mc.seq);
                      return 0;
                  }),
                  0)
            << mc.seq;
    }
    EXPECT_EQ(privileges_of({11, 12, 13}), (std::vector<bool>{true, true, false}));
}

class transport_small_queue : public transport {
  protected:
    void SetUp() override {
        queue_bytes_ = 64 * 1024;
        transport::SetUp();
    }
};

TEST_F(transport_small_queue, UnicastRefusesWhenTheQueueIsFullAndLosesNothing) {
    sk_ = netlink_kernel_create(initial(), test_input, 3);
    ASSERT_NE(sk_, nullptr);
    int fd = connect_to(name_);
    ASSERT_GE(fd, 0);
    uint32_t port = read_greeting(fd);
    ASSERT_NE(port, 0u);
    uint32_t sent = 0;
    int result = 0;
    // The client reads nothing: the socket buffer fills, then the bounded queue.
    while (sent < 100000) {
        sk_buff *skb = nlmsg_new(8000, GFP_KERNEL);
        nlmsg_put(skb, port, sent, 18, 8000, 0);
        result = netlink_unicast(sk_, skb, port, true);
        if (result != 0) {
            break;
        }
        ++sent;
    }
    EXPECT_EQ(result, -EAGAIN);
    EXPECT_GT(sent, 8u);
    for (uint32_t i = 0; i < sent; ++i) {
        lumo_nlmsghdr h = header_of(receive(fd));
        ASSERT_EQ(h.nlmsg_seq, i);
        ASSERT_EQ(h.nlmsg_len, LUMO_NLMSG_HDRLEN + 8000);
    }
    // Drained: the connection takes buffers again.
    ASSERT_TRUE(eventually([&] {
        sk_buff *skb = nlmsg_new(4, GFP_KERNEL);
        nlmsg_put(skb, port, 1, 18, 4, 0);
        return netlink_unicast(sk_, skb, port, true) == 0;
    }));
    close(fd);
}

TEST_F(transport_small_queue, ADumpLargerThanEveryBufferGoesOnAsTheClientReads) {
    sk_ = netlink_kernel_create(initial(), test_input, 3);
    ASSERT_NE(sk_, nullptr);
    int fd = connect_to(name_);
    ASSERT_GE(fd, 0);
    ASSERT_NE(read_greeting(fd), 0u);
    std::vector<uint8_t> req = request(k_dump_type, 9);
    ASSERT_EQ(send(fd, req.data(), req.size(), 0), static_cast<ssize_t>(req.size()));
    uint32_t next = 0;
    bool done = false;
    while (!done) {
        std::vector<uint8_t> buf = receive(fd);
        ASSERT_FALSE(buf.empty());
        size_t off = 0;
        while (off + LUMO_NLMSG_HDRLEN <= buf.size()) {
            lumo_nlmsghdr h;
            std::memcpy(&h, buf.data() + off, sizeof(h));
            ASSERT_GE(h.nlmsg_len, LUMO_NLMSG_HDRLEN);
            ASSERT_EQ(h.nlmsg_seq, 9u);
            if (h.nlmsg_type == LUMO_NLMSG_DONE) {
                done = true;
                break;
            }
            uint32_t counter;
            std::memcpy(&counter, buf.data() + off + LUMO_NLMSG_HDRLEN, sizeof(counter));
            ASSERT_EQ(counter, next);
            ++next;
            off += lumo_nlmsg_align(h.nlmsg_len);
        }
    }
    EXPECT_EQ(next, k_dump_buffers);
    close(fd);
}

TEST_F(transport, ReleasingTheEndpointClosesItsConnections) {
    sk_ = netlink_kernel_create(initial(), test_input, 3);
    ASSERT_NE(sk_, nullptr);
    int fd = connect_to(name_);
    ASSERT_GE(fd, 0);
    ASSERT_NE(read_greeting(fd), 0u);
    netlink_kernel_release(sk_);
    sk_ = nullptr;
    char c;
    EXPECT_EQ(recv(fd, &c, 1, 0), 0);  // end of file
    close(fd);
    EXPECT_EQ(connect_to(name_), -ECONNREFUSED);
}

// An endpoint made while its namespace registers (as the engine makes a VRF's) and what a
// client in the namespace met when it connected right then.
struct made_on_register {
    const bound_netns *ns = nullptr;
    std::string name;
    nl_sock *sk = nullptr;
    int connect_result = 1;
};
made_on_register g_made;

int make_endpoint_on_register(notifier_block *, unsigned long event, void *ptr) {
    net_device *dev = netdev_notifier_info_to_dev(ptr);
    if (event == NETDEV_REGISTER && g_made.ns != nullptr && g_made.sk == nullptr &&
        net_id(dev->nd_net) == g_made.ns->inode()) {
        g_made.sk = netlink_kernel_create(dev->nd_net, test_input, 3);
        g_made.connect_result = g_made.ns->run([] {
            int fd = connect_to(g_made.name);
            if (fd >= 0) {
                close(fd);
            }
            return fd < 0 ? fd : 0;
        });
    }
    return NOTIFY_OK;
}

// Whether a client in the namespace reaches the endpoint and is greeted, within 10 s.
bool greeted_in(const bound_netns &ns, const std::string &name) {
    for (int i = 0; i < 1000; ++i) {
        int id = ns.run([&name] {
            int fd = connect_to(name);
            if (fd < 0) {
                return 0;
            }
            auto portid = static_cast<int>(read_greeting(fd));
            close(fd);
            return portid;
        });
        if (id != 0) {
            return true;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
}

TEST_F(transport, AnEndpointAcceptsOnlyOnceItsNamespaceHasRegistered) {
    // Bound before the watcher starts, so that its first scan registers it.
    bound_netns ns(folder_.path(), "late");
    ASSERT_TRUE(ns.ok());
    g_made = {&ns, name_, nullptr, 1};
    notifier_block nb{make_endpoint_on_register, 0};
    ASSERT_EQ(register_netdevice_notifier(&nb), 0);
    ASSERT_EQ(linux_backend::serve_namespaces(), 0);
    ASSERT_NE(wait_for_namespace(ns.inode()), nullptr);
    unregister_netdevice_notifier(&nb);
    ASSERT_NE(g_made.sk, nullptr);
    sk_ = g_made.sk;
    // During the registration the name is bound but nothing accepts; after it, clients are
    // greeted.
    EXPECT_EQ(g_made.connect_result, -ECONNREFUSED);
    EXPECT_TRUE(greeted_in(ns, name_));
    EXPECT_EQ(linux_backend::endpoint_error(sock_net(sk_)), 0);
    g_made = {};
}

TEST_F(transport, ANameHeldByAnotherSocketIsTakenBackOnceFree) {
    ASSERT_EQ(linux_backend::serve_namespaces(), 0);
    bound_netns ns(folder_.path(), "squatted");
    ASSERT_TRUE(ns.ok());
    net *n = wait_for_namespace(ns.inode());
    ASSERT_NE(n, nullptr);
    const std::string name = name_;
    int squatter = ns.run([&name] {
        int fd = ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        std::memcpy(addr.sun_path + 1, name.data(), name.size());
        auto len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + name.size());
        return bind(fd, reinterpret_cast<sockaddr *>(&addr), len) == 0 ? fd : -errno;
    });
    ASSERT_GE(squatter, 0);
    sk_ = netlink_kernel_create(n, test_input, 3);
    ASSERT_NE(sk_, nullptr);  // the endpoint exists; its name is not served yet
    EXPECT_EQ(linux_backend::endpoint_error(n), -EADDRINUSE);
    close(squatter);
    EXPECT_TRUE(greeted_in(ns, name_));
    EXPECT_EQ(linux_backend::endpoint_error(n), 0);
}

// A connection made by a child process running as `uid` (unprivileged), handed to the caller.
int connect_as(const std::string &name, uid_t uid) {
    int pair[2];
    if (socketpair(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0, pair) != 0) {
        return -errno;
    }
    pid_t child = fork();
    if (child == 0) {
        int fd =
            setresgid(uid, uid, uid) == 0 && setresuid(uid, uid, uid) == 0 ? connect_to(name) : -1;
        _exit(fd >= 0 && pass_fd(pair[1], fd) ? 0 : 1);
    }
    close(pair[1]);
    int status = 0;
    waitpid(child, &status, 0);
    // The child has exited: a failed child leaves nothing to read.
    const int fd = WIFEXITED(status) && WEXITSTATUS(status) == 0 ? take_fd(pair[0]) : -1;
    close(pair[0]);
    if (fd >= 0) {
        fcntl(fd, F_SETFD, FD_CLOEXEC);
        timeval tv{20, 0};
        setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
    }
    return fd;
}

constexpr uid_t k_nobody = 65534;
constexpr uid_t k_other_user = 65533;

// Sends one-message requests asking for an acknowledgement, without reading, until the
// endpoint takes none for half a second (or `limit` went out); returns how many went out.
uint32_t send_until_stalled(int fd, uint32_t limit) {
    uint32_t sent = 0;
    while (sent < limit) {
        std::vector<uint8_t> req = request(20, sent);
        lumo_nlmsghdr h;
        std::memcpy(&h, req.data(), sizeof(h));
        h.nlmsg_flags |= LUMO_NLM_F_ACK;
        std::memcpy(req.data(), &h, sizeof(h));
        if (send(fd, req.data(), req.size(), MSG_DONTWAIT) == static_cast<ssize_t>(req.size())) {
            ++sent;
            continue;
        }
        pollfd p{fd, POLLOUT, 0};
        if (errno != EAGAIN || poll(&p, 1, 500) <= 0) {
            break;
        }
    }
    return sent;
}

// An unprivileged client that does not read its acknowledgements is not read either: its
// requests wait unexecuted in its own socket instead of lumod queueing answer after answer.
// Once it reads, every request is executed and acknowledged, in order, none lost.
TEST_F(transport, AClientThatReadsNoAnswersIsNotReadUntilItDoes) {
    sk_ = netlink_kernel_create(initial(), test_input, 3);
    ASSERT_NE(sk_, nullptr);
    int fd = connect_as(name_, k_nobody);
    ASSERT_GE(fd, 0);
    ASSERT_NE(read_greeting(fd), 0u);
    constexpr uint32_t k_limit = 100000;
    const uint32_t sent = send_until_stalled(fd, k_limit);
    ASSERT_LT(sent, k_limit);
    EXPECT_LT(requests().size(), sent);
    for (uint32_t i = 0; i < sent; ++i) {
        std::vector<uint8_t> ack = receive(fd);
        ASSERT_EQ(ack.size(), LUMO_NLMSG_HDRLEN + sizeof(lumo_nlmsgerr)) << i;
        lumo_nlmsgerr err;
        std::memcpy(&err, ack.data() + LUMO_NLMSG_HDRLEN, sizeof(err));
        ASSERT_EQ(err.error, 0);
        ASSERT_EQ(err.msg.nlmsg_seq, i);
    }
    EXPECT_EQ(requests().size(), sent);
    close(fd);
}

// A buffer of many messages is handled in slices, each message once and in order, and a
// privileged request that arrives meanwhile is served between the slices rather than after
// the whole flood.
TEST_F(transport, APrivilegedRequestIsServedBetweenTheTurnsOfAFlood) {
    sk_ = netlink_kernel_create(initial(), test_input, 3);
    ASSERT_NE(sk_, nullptr);
    int flood = connect_as(name_, k_nobody);
    ASSERT_GE(flood, 0);
    ASSERT_NE(read_greeting(flood), 0u);
    int agent = connect_to(name_);
    ASSERT_GE(agent, 0);
    ASSERT_NE(read_greeting(agent), 0u);
    constexpr uint32_t k_per_buffer = 4000;
    constexpr uint32_t k_buffers = 20;
    // The whole flood fits in the socket, and its first request is held until the agent's
    // request is there too.
    int sndbuf = 16 << 20;
    ASSERT_EQ(setsockopt(flood, SOL_SOCKET, SO_SNDBUFFORCE, &sndbuf, sizeof(sndbuf)), 0);
    g_agent_sent.store(false);
    g_hold_unprivileged.store(true);
    for (uint32_t b = 0; b < k_buffers; ++b) {
        std::vector<uint8_t> buf;
        for (uint32_t i = 0; i < k_per_buffer; ++i) {
            std::vector<uint8_t> req = request(20, b * k_per_buffer + i, 0);
            buf.insert(buf.end(), req.begin(), req.end());
        }
        ASSERT_EQ(send(flood, buf.data(), buf.size(), 0), static_cast<ssize_t>(buf.size()));
    }
    std::vector<uint8_t> req = request(16, 0xA9E47);
    ASSERT_EQ(send(agent, req.data(), req.size(), 0), static_cast<ssize_t>(req.size()));
    g_agent_sent.store(true);
    ASSERT_TRUE(eventually([&] { return requests().size() == k_buffers * k_per_buffer + 1; }));
    g_hold_unprivileged.store(false);
    std::vector<request_seen> seen = requests();
    uint32_t next = 0;
    size_t agent_at = seen.size();
    for (size_t i = 0; i < seen.size(); ++i) {
        if (seen[i].net_admin) {
            EXPECT_EQ(seen[i].seq, 0xA9E47u);
            agent_at = i;
            continue;
        }
        ASSERT_EQ(seen[i].seq, next) << i;
        ++next;
    }
    EXPECT_EQ(next, k_buffers * k_per_buffer);
    // Within the first turn of the flood (at most 64 messages), not after all of it.
    EXPECT_LE(agent_at, 65u);
    close(flood);
    close(agent);
}

class transport_small_share : public transport {
  protected:
    void SetUp() override {
        uid_queue_bytes_ = 256 * 1024;
        transport::SetUp();
    }
};

// Buffers of 8,000 bytes unicast to a connection that does not read, until it refuses one.
uint32_t fill(nl_sock *sk, uint32_t port) {
    uint32_t taken = 0;
    for (; taken < 100000; ++taken) {
        sk_buff *skb = nlmsg_new(8000, GFP_KERNEL);
        nlmsg_put(skb, port, taken, 18, 8000, 0);
        if (netlink_unicast(sk, skb, port, true) != 0) {
            break;
        }
    }
    return taken;
}

// The unprivileged connections of one uid share one bounded queue: once one of them filled
// it, another of that uid takes only what its socket buffer holds, while a connection of
// another uid still gets a share of its own.
TEST_F(transport_small_share, UnprivilegedConnectionsOfOneUidShareTheirQueue) {
    sk_ = netlink_kernel_create(initial(), test_input, 3);
    ASSERT_NE(sk_, nullptr);
    int fds[3] = {connect_as(name_, k_nobody), connect_as(name_, k_nobody),
                  connect_as(name_, k_other_user)};
    uint32_t ports[3];
    for (int i = 0; i < 3; ++i) {
        ASSERT_GE(fds[i], 0);
        ports[i] = read_greeting(fds[i]);
        ASSERT_NE(ports[i], 0u);
    }
    uint32_t first = fill(sk_, ports[0]);
    uint32_t same_uid = fill(sk_, ports[1]);
    uint32_t other_uid = fill(sk_, ports[2]);
    // 256 KiB holds about 30 such buffers, counted with their records.
    EXPECT_LT(first, 1000u);
    EXPECT_GE(other_uid, same_uid + 15) << first;
    for (int fd : fds) {
        close(fd);
    }
}

class transport_few_connections : public transport {
  protected:
    void SetUp() override {
        max_connections_ = 8;
        transport::SetUp();
    }
};

// Whether a connection is refused: closed before any greeting.
bool refused(int fd) {
    char c;
    return recv(fd, &c, 1, 0) == 0;
}

// Connections beyond the limit are closed at once; unprivileged ones get 7 of the 8, so that
// a privileged agent still gets in; a closed connection makes room again.
TEST_F(transport_few_connections, ConnectionsBeyondTheLimitAreRefused) {
    sk_ = netlink_kernel_create(initial(), test_input, 3);
    ASSERT_NE(sk_, nullptr);
    std::vector<int> open_fds;
    for (int i = 0; i < 7; ++i) {
        int fd = connect_as(name_, k_nobody);
        ASSERT_GE(fd, 0);
        ASSERT_NE(read_greeting(fd), 0u) << i;
        open_fds.push_back(fd);
    }
    int beyond = connect_as(name_, k_nobody);
    ASSERT_GE(beyond, 0);
    EXPECT_TRUE(refused(beyond));
    close(beyond);
    int agent = connect_to(name_);
    ASSERT_GE(agent, 0);
    EXPECT_NE(read_greeting(agent), 0u);
    int ninth = connect_to(name_);
    ASSERT_GE(ninth, 0);
    EXPECT_TRUE(refused(ninth));
    close(ninth);
    close(open_fds.back());
    open_fds.pop_back();
    int again = -1;
    ASSERT_TRUE(eventually([&] {
        if (again >= 0) {
            close(again);
        }
        again = connect_to(name_);
        return again >= 0 && read_greeting(again) != 0;
    }));
    close(again);
    close(agent);
    for (int fd : open_fds) {
        close(fd);
    }
}

// Out of descriptors, a connection cannot be accepted for service: it is taken off the
// backlog and closed (the client sees the end at once instead of waiting for a greeting),
// connections already open are served meanwhile, and once descriptors are back new ones are
// served again.
TEST_F(transport, OutOfDescriptorsConnectionsAreRefusedAndOpenOnesServed) {
    sk_ = netlink_kernel_create(initial(), test_input, 3);
    ASSERT_NE(sk_, nullptr);
    int open_fd = connect_to(name_);
    ASSERT_GE(open_fd, 0);
    ASSERT_NE(read_greeting(open_fd), 0u);
    int report[2];
    ASSERT_EQ(pipe2(report, O_CLOEXEC), 0);
    auto exhausted = std::make_unique<descriptors_exhausted>();
    ASSERT_TRUE(exhausted->ok());
    const rlimit saved = exhausted->saved();
    pid_t child = fork();
    if (child == 0) {
        setrlimit(RLIMIT_NOFILE, &saved);
        char answers[5];
        for (char &a : answers) {
            int fd = connect_to(name_);
            if (fd < 0) {
                a = 'x';
                continue;
            }
            char buf[64];
            ssize_t n = recv(fd, buf, sizeof(buf), 0);
            a = n == 0 ? 'r' : n > 0 ? 'g' : 't';  // refused, greeted, timed out
            close(fd);
        }
        _exit(write(report[1], answers, sizeof(answers)) == sizeof(answers) ? 0 : 1);
    }
    std::vector<uint8_t> req = request(16, 5);
    EXPECT_EQ(send(open_fd, req.data(), req.size(), 0), static_cast<ssize_t>(req.size()));
    EXPECT_TRUE(eventually([&] { return requests().size() == 1; }));
    char answers[6] = {};
    ssize_t n = read(report[0], answers, 5);
    int status = 0;
    waitpid(child, &status, 0);
    exhausted.reset();
    close(report[0]);
    close(report[1]);
    EXPECT_EQ(n, 5);
    EXPECT_STREQ(answers, "rrrrr");
    int after = connect_to(name_);
    ASSERT_GE(after, 0);
    EXPECT_NE(read_greeting(after), 0u);
    close(after);
    close(open_fd);
}

}  // namespace
}  // namespace lumo::plat::test
