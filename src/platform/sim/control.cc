// The sim's control-channel transport: in-memory agent connections with port ids, privilege
// and bounded receive queues.
#include <algorithm>
#include <cerrno>
#include <cstring>

#include "platform/sim/world.h"

namespace lumo::sim {

// State behind one agent handle. The engine gets only the embedded client, whose transport pointer
// leads back here, so transport_deliver and transport_has_room can reach the queue. Code that
// pushes or pops a message must adjust queued_bytes by the message's size, because the limit is
// checked against that sum.
struct agent::impl {
    plat::nl_client client;
    plat::net *ns = nullptr;
    std::deque<std::vector<uint8_t>> queue;
    size_t queued_bytes = 0;
    // In bytes, not messages. Lowering it drops nothing already queued; it only refuses further
    // deliveries until enough has been read.
    size_t limit = 0;
    bool closed = false;
    std::vector<uint8_t> greeting;
    uint32_t seq = 0x70000000;  // sequence numbers of the agent's own group requests
};

namespace {

agent::impl *impl_of(plat::nl_client *c) {
    return static_cast<agent::impl *>(c->transport);
}

}  // namespace

void reset_control() {
    w().agents.clear();
}

void agent::send(const void *data, size_t len) {
    if (impl_->closed) {
        error("agent %u: send on a closed connection", portid_);
        return;
    }
    plat::sk_buff *skb;
    {
        no_faults nf;  // the sender's buffer, not the engine's
        skb = plat::alloc_skb(static_cast<uint32_t>(len), plat::GFP_KERNEL);
    }
    plat::skb_put_data(skb, data, static_cast<uint32_t>(len));
    plat::nl_client_input_skb(&impl_->client, skb, true);
}

// Still drains what was queued before a close; only the call back into the engine is skipped then.
std::optional<std::vector<uint8_t>> agent::recv() {
    if (impl_->queue.empty()) {
        return std::nullopt;
    }
    std::vector<uint8_t> buf = std::move(impl_->queue.front());
    impl_->queue.pop_front();
    impl_->queued_bytes -= buf.size();
    // The bytes must already be subtracted here, so that transport_has_room sees the freed space
    // if the dump asks for it.
    if (!impl_->closed && impl_->client.dump != nullptr) {
        plat::nl_client_writable(&impl_->client);
    }
    return buf;
}

size_t agent::queued() const {
    return impl_->queue.size();
}

const std::vector<uint8_t> &agent::greeting() const {
    return impl_->greeting;
}

bool agent::closed() const {
    return impl_->closed;
}

namespace {

// Sends one request through the ordinary path and takes its answer off the queue again, so a test
// reading with recv() never meets it. This relies on the answer being queued before send()
// returns.
int group_request(agent::impl *a, uint32_t op, uint32_t group, agent *self) {
    struct {
        lumo_nlmsghdr hdr;
        lumo_group_request req;
    } msg{};
    msg.hdr.nlmsg_len = sizeof(msg);
    msg.hdr.nlmsg_type = LUMO_NLMSG_NOOP;
    msg.hdr.nlmsg_flags = LUMO_NLM_F_REQUEST;
    msg.hdr.nlmsg_seq = ++a->seq;
    msg.hdr.nlmsg_pid = a->client.portid;
    msg.req = {op, group};
    size_t before = a->queue.size();
    self->send(&msg, sizeof(msg));
    if (a->queue.size() == before) {
        return -ENOBUFS;  // the answer did not fit in the queue
    }
    // The answer is the newest entry. With two unread messages queued before the request it is the
    // third, and the two older ones keep their place.
    std::vector<uint8_t> reply = std::move(a->queue.back());
    a->queue.pop_back();
    a->queued_bytes -= reply.size();
    lumo_nlmsghdr hdr;
    lumo_nlmsgerr err;
    if (reply.size() < sizeof(hdr) + sizeof(err)) {
        error("agent %u: short answer to a group request", a->client.portid);
        return -EPROTO;
    }
    // Copied out because a byte vector's contents need not be typed or aligned as these structs.
    std::memcpy(&hdr, reply.data(), sizeof(hdr));
    std::memcpy(&err, reply.data() + sizeof(hdr), sizeof(err));
    if (hdr.nlmsg_type != LUMO_NLMSG_ERROR || hdr.nlmsg_seq != msg.hdr.nlmsg_seq) {
        error("agent %u: group request answered with type %u seq %u", a->client.portid,
              hdr.nlmsg_type, hdr.nlmsg_seq);
        return -EPROTO;
    }
    return err.error;
}

}  // namespace

int agent::join(uint32_t group) {
    return group_request(impl_, LUMO_GROUP_JOIN, group, this);
}

int agent::leave(uint32_t group) {
    return group_request(impl_, LUMO_GROUP_LEAVE, group, this);
}

void agent::set_queue_limit(size_t bytes) {
    impl_->limit = bytes;
    if (!impl_->closed && impl_->client.dump != nullptr) {
        plat::nl_client_writable(&impl_->client);
    }
}

void agent::close() {
    if (impl_->closed) {
        return;
    }
    // Set before the detach, so a delivery attempted meanwhile gets -ECONNREFUSED instead of
    // landing in the queue.
    impl_->closed = true;
    plat::nl_client_detach(&impl_->client);
    plat::net *ns = impl_->ns;
    if (ns->outside_users > 0) {
        --ns->outside_users;
    }
    if (ns != init_net() && ns->outside_users == 0 && ns->sock_refs == 0 && ns->alive &&
        !ns->dying) {
        ns->dying = true;
        w().dying.push_back(ns);
    }
    // Inside an engine callback the namespace only stays queued; tearing it down there would run
    // notifiers in the middle of the caller's work.
    if (w().current == &w().test_ctx) {
        process_dying_nets();
    }
}

agent::~agent() {
    delete impl_;  // at reset: the world goes with it, nothing is called back
}

// Returns null for a dead namespace, one without an endpoint, or a refused attach. The world's
// list owns the agent; the caller borrows the pointer.
agent *connect(plat::net *ns, bool net_admin, uint32_t portid, size_t queue_limit) {
    world &wd = w();
    if (ns == nullptr || !ns->alive || ns->endpoints.empty()) {
        return nullptr;
    }
    plat::nl_sock *sk = ns->endpoints.back();
    if (portid == 0) {
        // Skips zero, which means "choose for me", and ids the endpoint already uses.
        do {
            portid = wd.next_portid++;
        } while (portid == 0 || plat::nl_portid_in_use(sk, portid));
    }
    auto a = std::make_unique<agent>();
    a->impl_ = new agent::impl;
    a->impl_->ns = ns;
    a->impl_->limit = queue_limit;
    a->impl_->client.portid = portid;
    a->impl_->client.net_admin = net_admin;
    a->impl_->client.transport = a->impl_;
    a->portid_ = portid;
    // On refusal the unique_ptr frees the agent and its impl; the namespace's user count has not
    // been raised yet.
    if (!plat::nl_client_attach(sk, &a->impl_->client)) {
        return nullptr;
    }
    ++ns->outside_users;  // the agent's process lives in the namespace
    {
        no_faults nf;
        plat::nl_client_greet(&a->impl_->client);
    }
    if (!a->impl_->queue.empty()) {
        a->impl_->greeting = std::move(a->impl_->queue.front());
        a->impl_->queue.pop_front();
        a->impl_->queued_bytes -= a->impl_->greeting.size();
    }
    wd.agents.push_back(std::move(a));
    return wd.agents.back().get();
}

}  // namespace lumo::sim

namespace lumo::plat {

using sim::w;

int transport_listen(nl_sock *sk) {
    sim::might_sleep("netlink_kernel_create");
    sim::world &wd = w();
    uint64_t n = ++wd.netlink_creates;
    if (std::find(wd.netlink_faults.begin(), wd.netlink_faults.end(), n) !=
        wd.netlink_faults.end()) {
        return -ENOMEM;
    }
    if (sk->ns == nullptr || !sk->ns->alive) {
        return -EINVAL;
    }
    sk->ns->endpoints.push_back(sk);
    return 0;
}

// Agents attached to this endpoint end up closed, but their unread messages remain readable.
void transport_unlisten(nl_sock *sk) {
    sim::might_sleep("netlink_kernel_release");
    auto &eps = sk->ns->endpoints;
    eps.erase(std::remove(eps.begin(), eps.end(), sk), eps.end());
    for (auto &a : w().agents) {
        sim::agent::impl *ai = a->state();
        if (!ai->closed && ai->client.owner == sk) {
            nl_client_detach(&ai->client);
            ai->closed = true;
        }
    }
}

// On success the skb is consumed; on an error it stays with the caller. With a limit of 100 and 60
// bytes queued, 40 more fit and 41 give -EAGAIN.
int transport_deliver(nl_client *c, sk_buff *skb) {
    sim::agent::impl *a = sim::impl_of(c);
    if (a->closed) {
        return -ECONNREFUSED;
    }
    if (a->queued_bytes + skb->len > a->limit) {
        return -EAGAIN;
    }
    a->queue.emplace_back(skb->data, skb->data + skb->len);
    a->queued_bytes += skb->len;
    consume_skb(skb);
    return 0;
}

// Uses the same arithmetic as transport_deliver, so both must change together.
bool transport_has_room(nl_client *c, uint32_t bytes) {
    sim::agent::impl *a = sim::impl_of(c);
    return !a->closed && a->queued_bytes + bytes <= a->limit;
}

}  // namespace lumo::plat
