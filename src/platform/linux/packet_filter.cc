// The receive filter described in packet_filter.h.
#include "platform/linux/packet_filter.h"

#include <linux/if_ether.h>
#include <linux/if_packet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cerrno>

#include "platform/linux/frame_check.h"

namespace lumo::plat::linux_backend {

namespace {

// A classic BPF program with symbolic jump targets.
class bpf_program {
  public:
    // Not a label: it marks the branch that continues with the following instruction, which code()
    // encodes as offset 0.
    static constexpr int NEXT = -1;
    int label() {
        labels_.push_back(-1);
        return static_cast<int>(labels_.size()) - 1;
    }
    // Binds to the instruction appended next, so a forward jump can name a label before its place
    // is known.
    void bind(int label) { labels_[label] = static_cast<int>(items_.size()); }
    void stmt(uint16_t code, uint32_t k) { items_.push_back({BPF_STMT(code, k), NEXT, NEXT}); }
    void jump(uint16_t code, uint32_t k, int on_true, int on_false) {
        items_.push_back({BPF_JUMP(code, k, 0, 0), on_true, on_false});
    }
    std::vector<sock_filter> code() const {
        std::vector<sock_filter> out;
        for (size_t i = 0; i < items_.size(); ++i) {
            sock_filter insn = items_[i].insn;
            // BPF counts a jump from the instruction after it: from instruction 4 to a label bound
            // at 7 the offset is 7 - 4 - 1 = 2.
            auto offset = [&](int label) {
                return label == NEXT ? 0 : static_cast<uint8_t>(labels_[label] - i - 1);
            };
            if (BPF_CLASS(insn.code) == BPF_JMP && BPF_OP(insn.code) != BPF_JA) {
                insn.jt = offset(items_[i].on_true);
                insn.jf = offset(items_[i].on_false);
            }
            out.push_back(insn);
        }
        return out;
    }

  private:
    struct item {
        sock_filter insn;
        int on_true;
        int on_false;
    };
    std::vector<item> items_;
    // Instruction index by label, -1 until bind().
    std::vector<int> labels_;
};

}  // namespace

std::vector<sock_filter> build_filter(const std::vector<uint16_t> &ports,
                                      const std::vector<int> &devices, bool aggregates) {
    constexpr auto NEXT = bpf_program::NEXT;
    // Offsets from this base count from the network header, whatever the length of the link header
    // before it.
    const auto net = static_cast<uint32_t>(SKF_NET_OFF);
    bpf_program p;
    int drop = p.label();
    int accept = p.label();
    int v4 = p.label();
    int v6 = p.label();
    p.stmt(BPF_LD | BPF_B | BPF_ABS, SKF_AD_OFF + SKF_AD_PKTTYPE);
    // PACKET_HOST, PACKET_BROADCAST and PACKET_MULTICAST are 0 to 2; PACKET_OTHERHOST (3) and
    // PACKET_OUTGOING (4) are greater and dropped.
    p.jump(BPF_JMP | BPF_JGT | BPF_K, PACKET_MULTICAST, drop, NEXT);
    p.stmt(BPF_LD | BPF_B | BPF_ABS, SKF_AD_OFF + SKF_AD_VLAN_TAG_PRESENT);
    p.jump(BPF_JMP | BPF_JEQ | BPF_K, 0, NEXT, drop);
    p.stmt(BPF_LD | BPF_H | BPF_ABS, SKF_AD_OFF + SKF_AD_PROTOCOL);
    p.jump(BPF_JMP | BPF_JEQ | BPF_K, ETH_P_IP, v4, NEXT);
    p.jump(BPF_JMP | BPF_JEQ | BPF_K, ETH_P_IPV6, v6, drop);
    // Expects the destination port in the accumulator, which the comparisons leave unchanged. The
    // closing return keeps an unmatched IPv4 frame from running on into the IPv6 checks; with no
    // ports it refuses everything.
    auto port_checks = [&] {
        for (uint16_t port : ports) {
            p.jump(BPF_JMP | BPF_JEQ | BPF_K, port, accept, NEXT);
        }
        p.stmt(BPF_RET | BPF_K, 0);
    };
    p.bind(v4);
    p.stmt(BPF_LD | BPF_B | BPF_ABS, net + IPV4_PROTOCOL);
    p.jump(BPF_JMP | BPF_JEQ | BPF_K, IPPROTO_UDP, NEXT, drop);
    // Tested before the port is read, since a later fragment carries payload where the UDP header
    // would be.
    p.stmt(BPF_LD | BPF_H | BPF_ABS, net + IPV4_FRAG_OFF);
    p.jump(BPF_JMP | BPF_JSET | BPF_K, IPV4_FRAGMENT_MASK, drop, NEXT);
    // The low four bits times 4: a first byte of 0x45 gives 20, and options make it more.
    p.stmt(BPF_LDX | BPF_B | BPF_MSH, net);            // X = IPv4 header length
    p.stmt(BPF_LD | BPF_H | BPF_IND, net + UDP_DEST);  // UDP destination port
    port_checks();
    p.bind(v6);
    p.stmt(BPF_LD | BPF_B | BPF_ABS, net + IPV6_NEXT_HEADER);
    p.jump(BPF_JMP | BPF_JEQ | BPF_K, IPPROTO_UDP, NEXT, drop);
    p.stmt(BPF_LD | BPF_H | BPF_ABS, net + IPV6_HEADER_LEN + UDP_DEST);
    port_checks();
    p.bind(accept);
    // The ring of the bonds and teams compares devices even when the list is empty, and then
    // accepts nothing.
    if (aggregates || (!devices.empty() && devices.size() <= k_max_filter_devices)) {
        // The verdict for a listed device; the final return gives the opposite one, 2048 against
        // 0.
        const uint32_t listed = aggregates ? k_snap_len : 0;
        p.stmt(BPF_LD | BPF_W | BPF_ABS, SKF_AD_OFF + SKF_AD_IFINDEX);
        for (int ifindex : devices) {
            // A fresh label per device: a mismatch skips just the return, with the interface index
            // still loaded for the next comparison.
            int other = p.label();
            p.jump(BPF_JMP | BPF_JEQ | BPF_K, static_cast<uint32_t>(ifindex), NEXT, other);
            p.stmt(BPF_RET | BPF_K, listed);
            p.bind(other);
        }
        p.stmt(BPF_RET | BPF_K, k_snap_len - listed);
    } else {
        p.stmt(BPF_RET | BPF_K, k_snap_len);
    }
    p.bind(drop);
    p.stmt(BPF_RET | BPF_K, 0);
    return p.code();
}

// The kernel copies the program during the call, so the vector need not outlive it.
int attach_filter(int fd, const std::vector<sock_filter> &f) {
    sock_fprog prog{static_cast<unsigned short>(f.size()), const_cast<sock_filter *>(f.data())};
    return setsockopt(fd, SOL_SOCKET, SO_ATTACH_FILTER, &prog, sizeof(prog)) == 0 ? 0 : -errno;
}

}  // namespace lumo::plat::linux_backend
