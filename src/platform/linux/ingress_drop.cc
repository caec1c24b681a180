// The early drop described in ingress_drop.h: a classifier program built here instruction by
// instruction, its two hash maps, and one TCX ingress link per device.
#include "platform/linux/ingress_drop.h"

#include <linux/bpf.h>
#include <linux/if_ether.h>
#include <linux/if_packet.h>
#include <netinet/in.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstddef>
#include <cstring>

#include "platform/linux/netns.h"
#include "platform/linux/runtime.h"
#include "platform/log.h"

namespace lumo::plat::linux_backend {

namespace {

// From newer kernel headers than the build may have (TCX came with Linux 6.6).
constexpr uint32_t k_attach_tcx_ingress = 46;  // BPF_TCX_INGRESS
constexpr int32_t k_tcx_next = -1;             // TCX_NEXT: the chain goes on
constexpr int32_t k_tcx_drop = 2;              // TCX_DROP

constexpr uint32_t k_max_addrs = 16384;
constexpr uint32_t k_max_ports = 64;

std::atomic<bool> g_refused{false};

long bpf(int cmd, bpf_attr *attr) {
    return syscall(__NR_bpf, cmd, attr, sizeof(*attr));
}

// ---- the program ----

// Stack layout (offsets from the frame pointer r10): the address key at -24 (the address, then
// its family as a u32: an IPv4 address and an IPv6 one never share a key), the port key at
// -32, the headers read from the packet at -80 (48 bytes).
constexpr int16_t k_addr_key = -24;
constexpr int16_t k_family = k_addr_key + 16;
constexpr int16_t k_port_key = -32;
constexpr int16_t k_hdr = -80;
constexpr int32_t k_hdr_v4 = 24;  // IPv4 header without options and the UDP ports
constexpr int32_t k_hdr_v6 = 44;  // IPv6 header and the UDP ports

bpf_insn insn(uint8_t code, uint8_t dst, uint8_t src, int16_t off, int32_t imm) {
    bpf_insn i{};
    i.code = code;
    i.dst_reg = dst & 0xf;
    i.src_reg = src & 0xf;
    i.off = off;
    i.imm = imm;
    return i;
}

// A little assembler: jumps name labels, resolved once the program is complete.
struct program {
    std::vector<bpf_insn> code;
    std::vector<std::pair<size_t, int>> jumps;  // instruction → label
    std::map<int, size_t> labels;

    void emit(bpf_insn i) { code.push_back(i); }
    void jump(uint8_t op, uint8_t reg, int32_t imm, int label) {
        jumps.emplace_back(code.size(), label);
        emit(insn(BPF_JMP | op | BPF_K, reg, 0, 0, imm));
    }
    void label(int l) { labels[l] = code.size(); }
    void load_map(uint8_t reg, int fd) {
        emit(insn(BPF_LD | BPF_DW | BPF_IMM, reg, BPF_PSEUDO_MAP_FD, 0, fd));
        emit(insn(0, 0, 0, 0, 0));
    }
    std::vector<bpf_insn> finish() {
        for (auto [at, l] : jumps) {
            code[at].off =
                static_cast<int16_t>(static_cast<long>(labels.at(l)) - static_cast<long>(at) - 1);
        }
        return code;
    }
};

enum label { k_pass, k_v4, k_lookup };

// Reads `len` bytes from the network header into the header area; not ours when it cannot.
void read_headers(program &p, int32_t len) {
    p.emit(insn(BPF_ALU64 | BPF_MOV | BPF_X, BPF_REG_1, BPF_REG_6, 0, 0));
    p.emit(insn(BPF_ALU64 | BPF_MOV | BPF_K, BPF_REG_2, 0, 0, 0));
    p.emit(insn(BPF_ALU64 | BPF_MOV | BPF_X, BPF_REG_3, BPF_REG_10, 0, 0));
    p.emit(insn(BPF_ALU64 | BPF_ADD | BPF_K, BPF_REG_3, 0, 0, k_hdr));
    p.emit(insn(BPF_ALU64 | BPF_MOV | BPF_K, BPF_REG_4, 0, 0, len));
    p.emit(insn(BPF_ALU64 | BPF_MOV | BPF_K, BPF_REG_5, 0, 0, BPF_HDR_START_NET));
    p.emit(insn(BPF_JMP | BPF_CALL, 0, 0, 0, BPF_FUNC_skb_load_bytes_relative));
    p.jump(BPF_JNE, BPF_REG_0, 0, k_pass);
}

void load_hdr(program &p, uint8_t size, int16_t at) {
    p.emit(
        insn(BPF_LDX | size | BPF_MEM, BPF_REG_0, BPF_REG_10, static_cast<int16_t>(k_hdr + at), 0));
}

void store_key(program &p, uint8_t size, int16_t at) {
    p.emit(insn(BPF_STX | size | BPF_MEM, BPF_REG_10, BPF_REG_0, at, 0));
}

std::vector<bpf_insn> build_program(int ports_map, int addrs_map) {
    program p;
    p.emit(insn(BPF_ALU64 | BPF_MOV | BPF_X, BPF_REG_6, BPF_REG_1, 0, 0));
    p.emit(insn(BPF_LDX | BPF_W | BPF_MEM, BPF_REG_0, BPF_REG_6, offsetof(__sk_buff, pkt_type), 0));
    p.jump(BPF_JNE, BPF_REG_0, PACKET_HOST, k_pass);
    p.emit(insn(BPF_LDX | BPF_W | BPF_MEM, BPF_REG_0, BPF_REG_6, offsetof(__sk_buff, vlan_present),
                0));
    p.jump(BPF_JNE, BPF_REG_0, 0, k_pass);
    p.emit(insn(BPF_LDX | BPF_W | BPF_MEM, BPF_REG_7, BPF_REG_6, offsetof(__sk_buff, protocol), 0));
    p.emit(insn(BPF_ST | BPF_DW | BPF_MEM, BPF_REG_10, 0, k_addr_key, 0));
    p.emit(insn(BPF_ST | BPF_DW | BPF_MEM, BPF_REG_10, 0, k_addr_key + 8, 0));
    p.jump(BPF_JEQ, BPF_REG_7, htons(ETH_P_IP), k_v4);
    p.jump(BPF_JNE, BPF_REG_7, htons(ETH_P_IPV6), k_pass);

    // IPv6: UDP right after the fixed header.
    read_headers(p, k_hdr_v6);
    load_hdr(p, BPF_B, 0);
    p.emit(insn(BPF_ALU64 | BPF_AND | BPF_K, BPF_REG_0, 0, 0, 0xf0));
    p.jump(BPF_JNE, BPF_REG_0, 0x60, k_pass);
    load_hdr(p, BPF_B, 6);  // next header
    p.jump(BPF_JNE, BPF_REG_0, IPPROTO_UDP, k_pass);
    load_hdr(p, BPF_H, 40 + 2);  // destination port
    store_key(p, BPF_W, k_port_key);
    load_hdr(p, BPF_DW, 24);  // destination address
    store_key(p, BPF_DW, k_addr_key);
    load_hdr(p, BPF_DW, 32);
    store_key(p, BPF_DW, k_addr_key + 8);
    p.emit(insn(BPF_ST | BPF_W | BPF_MEM, BPF_REG_10, 0, k_family, 6));
    p.jump(BPF_JA, 0, 0, k_lookup);

    // IPv4: no options, not a fragment, UDP.
    p.label(k_v4);
    read_headers(p, k_hdr_v4);
    load_hdr(p, BPF_B, 0);
    p.jump(BPF_JNE, BPF_REG_0, 0x45, k_pass);
    load_hdr(p, BPF_H, 6);  // flags and fragment offset
    p.emit(insn(BPF_ALU64 | BPF_AND | BPF_K, BPF_REG_0, 0, 0, htons(0x3fff)));
    p.jump(BPF_JNE, BPF_REG_0, 0, k_pass);
    load_hdr(p, BPF_B, 9);  // protocol
    p.jump(BPF_JNE, BPF_REG_0, IPPROTO_UDP, k_pass);
    load_hdr(p, BPF_H, 20 + 2);  // destination port
    store_key(p, BPF_W, k_port_key);
    load_hdr(p, BPF_W, 16);  // destination address
    store_key(p, BPF_W, k_addr_key);
    p.emit(insn(BPF_ST | BPF_W | BPF_MEM, BPF_REG_10, 0, k_family, 4));

    p.label(k_lookup);
    for (auto [map, key] : {std::pair{ports_map, k_port_key}, std::pair{addrs_map, k_addr_key}}) {
        p.load_map(BPF_REG_1, map);
        p.emit(insn(BPF_ALU64 | BPF_MOV | BPF_X, BPF_REG_2, BPF_REG_10, 0, 0));
        p.emit(insn(BPF_ALU64 | BPF_ADD | BPF_K, BPF_REG_2, 0, 0, key));
        p.emit(insn(BPF_JMP | BPF_CALL, 0, 0, 0, BPF_FUNC_map_lookup_elem));
        p.jump(BPF_JEQ, BPF_REG_0, 0, k_pass);
    }
    p.emit(insn(BPF_ALU64 | BPF_MOV | BPF_K, BPF_REG_0, 0, 0, k_tcx_drop));
    p.emit(insn(BPF_JMP | BPF_EXIT, 0, 0, 0, 0));
    p.label(k_pass);
    p.emit(insn(BPF_ALU64 | BPF_MOV | BPF_K, BPF_REG_0, 0, 0, k_tcx_next));
    p.emit(insn(BPF_JMP | BPF_EXIT, 0, 0, 0, 0));
    return p.finish();
}

// ---- maps and links ----

int create_map(uint32_t key_size, uint32_t max_entries) {
    bpf_attr a{};
    a.map_type = BPF_MAP_TYPE_HASH;
    a.key_size = key_size;
    a.value_size = sizeof(uint32_t);
    a.max_entries = max_entries;
    a.map_flags = BPF_F_NO_PREALLOC;
    int fd = static_cast<int>(bpf(BPF_MAP_CREATE, &a));
    return fd < 0 ? -errno : fd;
}

int map_update(int map, const void *key) {
    const uint32_t one = 1;
    bpf_attr a{};
    a.map_fd = static_cast<uint32_t>(map);
    a.key = reinterpret_cast<uintptr_t>(key);
    a.value = reinterpret_cast<uintptr_t>(&one);
    a.flags = BPF_ANY;
    return bpf(BPF_MAP_UPDATE_ELEM, &a) == 0 ? 0 : -errno;
}

void map_delete(int map, const void *key) {
    bpf_attr a{};
    a.map_fd = static_cast<uint32_t>(map);
    a.key = reinterpret_cast<uintptr_t>(key);
    (void)bpf(BPF_MAP_DELETE_ELEM, &a);
}

int load_program(int ports_map, int addrs_map) {
    const std::vector<bpf_insn> code = build_program(ports_map, addrs_map);
    static const char license[] = "GPL";
    bpf_attr a{};
    a.prog_type = BPF_PROG_TYPE_SCHED_CLS;
    a.insns = reinterpret_cast<uintptr_t>(code.data());
    a.insn_cnt = static_cast<uint32_t>(code.size());
    a.license = reinterpret_cast<uintptr_t>(license);
    std::memcpy(a.prog_name, "lumo_bfd_drop", sizeof("lumo_bfd_drop"));
    int fd = static_cast<int>(bpf(BPF_PROG_LOAD, &a));
    return fd < 0 ? -errno : fd;
}

// The port key: the port's two bytes as the program reads them, a host-order u16 widened.
uint32_t port_key(uint16_t port) {
    const uint16_t wire = htons(port);
    uint16_t raw;
    std::memcpy(&raw, &wire, sizeof(raw));
    return raw;
}

// Whether the drop may be used at all: the option is on and no earlier attempt was refused.
bool ingress_drop_enabled() {
    return current_options().ingress_drop && !g_refused.load(std::memory_order_relaxed);
}

// Whether the program may go on device `dev`: the rings take its passes as the ones that count
// and the kernel hands none of its frames on to another device.
bool ingress_drop_eligible(const device &dev) {
    return dev.master == 0 && dev.kind != "vrf";
}

// The unicast addresses of devices without a master: frames to them the kernel delivers here
// whichever device without a master they arrive on.
std::set<addr_key> wanted_addrs(const link_table &t) {
    std::set<addr_key> out;
    auto plain = [&t](int ifindex) {
        auto d = t.devices.find(ifindex);
        return d != t.devices.end() && ingress_drop_eligible(d->second);
    };
    auto key = [](const void *addr, size_t len, uint32_t family) {
        addr_key k{};
        std::memcpy(k.data(), addr, len);
        std::memcpy(k.data() + 16, &family, sizeof(family));
        return k;
    };
    for (const local_v4 &a : t.addrs.v4) {
        if (plain(a.ifindex)) {
            out.insert(key(&a.addr, sizeof(a.addr), 4));
        }
    }
    for (const local_v6 &a : t.addrs.v6) {
        if (plain(a.ifindex)) {
            out.insert(key(&a.addr, sizeof(a.addr), 6));
        }
    }
    return out;
}

void refuse(const char *what, int err) {
    if (!g_refused.exchange(true)) {
        log_info(
            "lumo platform: BFD datagrams keep the kernel's IP and UDP input: %s refused "
            "(%d)",
            what, err);
    }
}

}  // namespace

int ingress_drop_load(ingress_drop *d, const link_table &t, const std::vector<uint16_t> &ports) {
    d->ports_map = create_map(sizeof(uint32_t), k_max_ports);
    d->addrs_map = d->ports_map >= 0 ? create_map(sizeof(addr_key), k_max_addrs) : d->ports_map;
    if (d->addrs_map < 0) {
        const int err = d->addrs_map;
        refuse("a map", err);
        ingress_drop_close(d);
        return err;
    }
    d->prog = load_program(d->ports_map, d->addrs_map);
    if (d->prog < 0) {
        const int err = d->prog;
        refuse("the program", err);
        ingress_drop_close(d);
        return err;
    }
    ingress_drop_sync_ports(d, ports);
    ingress_drop_sync_links(d, t);
    return 0;
}

void ingress_drop_attach(ingress_drop *d, net *ns, const link_table &t,
                         const std::vector<uint16_t> &ports, int ifindex) {
    auto dev = t.devices.find(ifindex);
    if (!ingress_drop_enabled() || dev == t.devices.end() || !ingress_drop_eligible(dev->second) ||
        d->links.contains(ifindex)) {
        return;
    }
    if (d->prog < 0 && ingress_drop_load(d, t, ports) != 0) {
        return;
    }
    const int prog = d->prog;
    int fd = run_in_namespace(ns, [prog, ifindex] {
        bpf_attr a{};
        a.link_create.prog_fd = static_cast<uint32_t>(prog);
        a.link_create.target_ifindex = static_cast<uint32_t>(ifindex);
        a.link_create.attach_type = k_attach_tcx_ingress;
        int r = static_cast<int>(bpf(BPF_LINK_CREATE, &a));
        return r < 0 ? -errno : r;
    });
    if (fd == -EINVAL || fd == -EPERM || fd == -EOPNOTSUPP || fd == -ENOSYS) {
        refuse("a TCX link", fd);  // no TCX in this kernel, or no right to attach
        return;
    }
    d->links[ifindex] = fd;  // a refusal for this device alone (-ENODEV, a shortage) stays
}

void ingress_drop_sync_ports(ingress_drop *d, const std::vector<uint16_t> &ports) {
    if (d->prog < 0) {
        return;
    }
    for (uint16_t port : d->ports) {
        if (std::find(ports.begin(), ports.end(), port) == ports.end()) {
            const uint32_t k = port_key(port);
            map_delete(d->ports_map, &k);
        }
    }
    d->ports.clear();
    for (uint16_t port : ports) {
        const uint32_t k = port_key(port);
        if (map_update(d->ports_map, &k) == 0) {
            d->ports.push_back(port);
        }
    }
}

void ingress_drop_sync_links(ingress_drop *d, const link_table &t) {
    if (d->prog < 0) {
        return;
    }
    std::set<addr_key> want = wanted_addrs(t);
    for (auto it = d->addrs.begin(); it != d->addrs.end();) {
        if (!want.contains(*it)) {
            map_delete(d->addrs_map, it->data());
            it = d->addrs.erase(it);
        } else {
            ++it;
        }
    }
    for (const auto &k : want) {
        // A full map leaves the address to the kernel's path.
        if (!d->addrs.contains(k) && map_update(d->addrs_map, k.data()) == 0) {
            d->addrs.insert(k);
        }
    }
    bool closed = false;
    for (auto it = d->links.begin(); it != d->links.end();) {
        auto dev = t.devices.find(it->first);
        if (dev == t.devices.end() || !ingress_drop_eligible(dev->second)) {
            if (it->second >= 0) {
                close(it->second);
                closed = true;
            }
            it = d->links.erase(it);
        } else {
            ++it;
        }
    }
    if (closed) {
        descriptor_freed();
    }
}

void ingress_drop_close(ingress_drop *d) {
    bool closed = false;
    for (auto &[ifindex, fd] : d->links) {
        if (fd >= 0) {
            close(fd);
            closed = true;
        }
    }
    d->links.clear();
    for (int *fd : {&d->prog, &d->addrs_map, &d->ports_map}) {
        if (*fd >= 0) {
            close(*fd);
            *fd = -1;
            closed = true;
        }
    }
    d->addrs.clear();
    d->ports.clear();
    if (closed) {
        descriptor_freed();
    }
}

}  // namespace lumo::plat::linux_backend
